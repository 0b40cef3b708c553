// Text formatting in the style the whole system uses for its messages and logs:
//   %s  a text            %d  a signed decimal number (%.4d: at least 4 digits)
//   %u  unsigned decimal   %x  upper-case hexadecimal (%.8x: at least 8 digits)
//   %.2f a fixed-point number                           %%  a percent sign
// A 32-bit argument prints in hexadecimal as its 32-bit pattern. Arguments that
// are missing print nothing; conversions it does not know are copied as they are.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace Common {

class TFormatArg {
 public:
  enum Kind { kText, kInt32, kInt64, kUInt64, kFloat };
  TFormatArg(const char* s) : kind_(kText), text_(s ? s : "") {}
  TFormatArg(const std::string& s) : kind_(kText), text_(s) {}
  TFormatArg(std::string_view s) : kind_(kText), text_(s) {}
  TFormatArg(int32_t v) : kind_(kInt32), int_(v) {}
  TFormatArg(uint32_t v) : kind_(kInt32), int_(int32_t(v)) {}
  TFormatArg(int64_t v) : kind_(kInt64), int_(v) {}
  TFormatArg(long long v) : kind_(kInt64), int_(v) {}
  TFormatArg(uint64_t v) : kind_(kUInt64), int_(int64_t(v)) {}
  TFormatArg(double v) : kind_(kFloat), float_(v) {}

  Kind kind() const { return kind_; }
  std::string_view text() const { return text_; }
  int64_t integer() const { return kind_ == kFloat ? int64_t(float_) : int_; }
  double number() const { return kind_ == kFloat ? float_ : double(int_); }

 private:
  Kind kind_;
  std::string_view text_;
  int64_t int_ = 0;
  double float_ = 0;
};

std::string Format(std::string_view fmt, std::initializer_list<TFormatArg> args);

// The units and the decimal mark of the size texts. Units are binary (1 Ko =
// 1024 bytes) in every language. The tray program sets those of the user's
// language (French "Go", "Mo", "Ko", "Octets", ","; English "GB", "MB", "KB",
// "bytes", ".") on its GUI thread when the language changes; the command-line
// tools keep these defaults.
struct TSizeUnits {
  std::string Giga = "Go", Mega = "Mo", Kilo = "Ko", Bytes = "Octets";
  char Decimal = '.';
};
void SetSizeUnits(const TSizeUnits& Units);
const TSizeUnits& SizeUnits();

// A byte count as the user reads it: "%.2f Go", "%.2f Mo", "%.2f Ko" above 2^30,
// 2^20 and 1024 bytes (strictly), else "%.0f Octets", in the units and with the
// decimal mark of SizeUnits().
std::string SizeText(int64_t Bytes);
// A number of seconds as "hh:nn:ss"; above one day ">24:00:00".
std::string DurationText(int64_t Seconds);

}  // namespace Common
