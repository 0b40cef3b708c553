// Waiting in tests for what other threads or processes do, and whether real
// mounts can be made here.
#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>

namespace TestSupport {

// Polls Ready every 10 ms until it holds (true) or Ms milliseconds pass (false).
inline bool Until(const std::function<bool()>& Ready, int Ms = 15000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms);
  while (!Ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Whether a program is on the PATH.
inline bool HaveProgram(const std::string& Name) {
  return std::system(("command -v " + Name + " >/dev/null 2>&1").c_str()) == 0;
}

// Whether this machine can mount FUSE file systems (/dev/fuse usable and
// fusermount3 present).
inline bool HaveFuse() { return ::access("/dev/fuse", R_OK | W_OK) == 0 && HaveProgram("fusermount3"); }

}  // namespace TestSupport
