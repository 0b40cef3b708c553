// Pieces of the data path of the FTP engine: the bandwidth throttle, the rate
// meter and the MODE Z codec (an RFC 1950 zlib stream each way).
#pragma once

#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "Platform/FtpSocket.h"

namespace Platform {

// Holds a transfer to a byte rate that may change at any moment from any
// thread (0 = no limit). The limit is read before every chunk; a change starts
// a new accounting period, so it takes effect at once rather than averaging
// with the past.
class TFtpThrottle {
 public:
  explicit TFtpThrottle(const std::atomic<int64_t>& limit) : limit_(limit) {}
  // The size of the next chunk (at most `wanted`), after waiting until the
  // limit allows it. 0 when the wait was cancelled.
  size_t Next(size_t wanted, const TFtpWaitControl& control);
  void Used(size_t n) { used_ += int64_t(n); }

 private:
  using Clock = std::chrono::steady_clock;
  const std::atomic<int64_t>& limit_;
  int64_t current_ = -1;  // the limit of the running period
  Clock::time_point start_;
  int64_t used_ = 0;
};

// Bytes per second over the recent past, written by the transferring thread
// and read from any thread.
class TFtpRateMeter {
 public:
  void Start();
  void Add(size_t n);
  void Stop() { rate_.store(0, std::memory_order_relaxed); }
  int64_t Rate() const { return rate_.load(std::memory_order_relaxed); }

 private:
  using Clock = std::chrono::steady_clock;
  std::atomic<int64_t> rate_{0};
  Clock::time_point windowStart_;
  int64_t windowBytes_ = 0;
};

// zlib stream compression for MODE Z. Output is appended to a string buffer
// that the caller drains.
class TFtpDeflater {
 public:
  TFtpDeflater();
  ~TFtpDeflater();
  TFtpDeflater(const TFtpDeflater&) = delete;
  TFtpDeflater& operator=(const TFtpDeflater&) = delete;
  bool Ok() const { return ok_; }
  // finish: the input is the last one; the stream end is written.
  bool Compress(const void* in, size_t len, bool finish, std::string& out);

 private:
  z_stream z_{};
  bool ok_ = false;
};

class TFtpInflater {
 public:
  TFtpInflater();
  ~TFtpInflater();
  TFtpInflater(const TFtpInflater&) = delete;
  TFtpInflater& operator=(const TFtpInflater&) = delete;
  bool Ok() const { return ok_; }
  // False on corrupt data or data after the stream end.
  bool Decompress(const void* in, size_t len, std::string& out);
  bool Ended() const { return ended_; }

 private:
  z_stream z_{};
  bool ok_ = false;
  bool ended_ = false;
};

}  // namespace Platform
