/*
 * Implements the throttle, rate meter and MODE Z codec declared in the header. A sender asks
 * TFtpThrottle::Next for a chunk size, writes at most that, and reports the count with Used, since
 * the pacing only knows bytes it is told about. TFtpRateMeter is started, fed each transferred
 * count through Add, and stopped. The deflater and inflater each wrap one zlib stream and append
 * all produced output to the caller's string.
 */
#include "Platform/FtpData.h"

#include <algorithm>
#include <thread>

namespace Platform {

size_t TFtpThrottle::Next(size_t wanted, const TFtpWaitControl& control) {
  for (;;) {
    int64_t limit = limit_.load(std::memory_order_relaxed);
    auto now = Clock::now();
    if (limit != current_) {
      current_ = limit;
      start_ = now;
      used_ = 0;
    }
    if (limit <= 0) return wanted;
    // Chunks of a twentieth of a second keep the pace smooth at any rate.
    size_t chunk = std::min<size_t>(wanted, size_t(std::max<int64_t>(1024, limit / 20)));
    double elapsed = std::chrono::duration<double>(now - start_).count();
    // With a limit of 100000 bytes/s chunks are 5000 bytes, and a period's first chunk is always
    // allowed; if 55000 bytes would be used after 0.4 s against 45000 allowed, the wait is 0.1 s,
    // made 101 ms and capped at kFtpWaitSliceMs so the loop rereads the limit and cancellation
    // between slices.
    double allowed = double(limit) * elapsed + double(chunk);
    if (double(used_) + double(chunk) <= allowed) return chunk;
    double waitSec = (double(used_) + double(chunk) - allowed) / double(limit);
    int waitMs = std::clamp(int(waitSec * 1000.0) + 1, 1, kFtpWaitSliceMs);
    if (control.Cancelled && control.Cancelled()) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
  }
}

void TFtpRateMeter::Start() {
  windowStart_ = Clock::now();
  windowBytes_ = 0;
  rate_.store(0, std::memory_order_relaxed);
}

void TFtpRateMeter::Add(size_t n) {
  windowBytes_ += int64_t(n);
  auto now = Clock::now();
  double elapsed = std::chrono::duration<double>(now - windowStart_).count();
  if (elapsed >= 0.25) {
    int64_t fresh = int64_t(double(windowBytes_) / elapsed);
    int64_t old = rate_.load(std::memory_order_relaxed);
    // Smooth over about a second: a quarter of the new window, three quarters of the past.
    rate_.store(old == 0 ? fresh : (fresh + 3 * old) / 4, std::memory_order_relaxed);
    windowStart_ = now;
    windowBytes_ = 0;
  }
}

TFtpDeflater::TFtpDeflater() { ok_ = deflateInit(&z_, 6) == Z_OK; }
TFtpDeflater::~TFtpDeflater() {
  if (ok_) deflateEnd(&z_);
}

bool TFtpDeflater::Compress(const void* in, size_t len, bool finish, std::string& out) {
  z_.next_in = static_cast<Bytef*>(const_cast<void*>(in));
  z_.avail_in = uInt(len);
  char buf[65536];
  for (;;) {
    z_.next_out = reinterpret_cast<Bytef*>(buf);
    z_.avail_out = sizeof buf;
    int rc = deflate(&z_, finish ? Z_FINISH : Z_NO_FLUSH);
    if (rc == Z_STREAM_ERROR) return false;
    out.append(buf, sizeof buf - z_.avail_out);
    // Without finish the loop ends once all input is consumed and deflate left room in the buffer;
    // with finish only when the stream end is written.
    if (finish ? rc == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0)) return true;
  }
}

TFtpInflater::TFtpInflater() { ok_ = inflateInit(&z_) == Z_OK; }
TFtpInflater::~TFtpInflater() {
  if (ok_) inflateEnd(&z_);
}

bool TFtpInflater::Decompress(const void* in, size_t len, std::string& out) {
  // Empty input succeeds even after the stream has ended.
  if (len == 0) return true;
  if (ended_) return false;
  z_.next_in = static_cast<Bytef*>(const_cast<void*>(in));
  z_.avail_in = uInt(len);
  char buf[65536];
  for (;;) {
    z_.next_out = reinterpret_cast<Bytef*>(buf);
    z_.avail_out = sizeof buf;
    int rc = inflate(&z_, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return false;
    out.append(buf, sizeof buf - z_.avail_out);
    if (rc == Z_STREAM_END) {
      ended_ = true;
      return z_.avail_in == 0;
    }
    if (z_.avail_in == 0 && z_.avail_out != 0) return true;
    // Reached with input left and output room unused: zlib could make no progress, so the data is
    // refused.
    if (rc == Z_BUF_ERROR && z_.avail_out != 0) return false;
  }
}

}  // namespace Platform
