// The outcome of an operation inside the libraries: a code (0 for success)
// and its English text. Only the exported functions turn it into the pair of
// a code and a text that their callers get.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace Platform {

struct [[nodiscard]] TStatus {
  int32_t Code = 0;
  std::string Text;

  TStatus() = default;
  TStatus(int32_t code, std::string text) : Code(code), Text(std::move(text)) {}
  static TStatus Success() { return {}; }

  bool Ok() const { return Code == 0; }
  bool Failed() const { return Code != 0; }
};

}  // namespace Platform
