/*
 * Relays TCP connections with an added delay, for benchmarks over a slow link. TDelayLine listens
 * on one address at each given port and joins every accepted client to the target address at that
 * same port. Each direction gets its own detached thread, which holds every received chunk for
 * DelayMs before writing it on. One eventfd stops the acceptor and all forwarders. FtpRoundTripMs
 * and DelayLineThroughput measure a line: the median NOOP reply time, and the rate of a one-way
 * bulk transfer.
 */
#include "bench/DelayLine.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <stdexcept>

namespace Bench {
namespace {

using Clock = std::chrono::steady_clock;
// The most one recv takes, so it is also the largest chunk queued as one unit.
constexpr size_t kChunk = 256 * 1024;
// Once this many bytes wait in one direction, the forwarder stops reading, so a long delay cannot
// grow the queue without bound.
constexpr size_t kInFlight = 64 * 1024 * 1024;

sockaddr_in Address(const std::string& Ip, int Port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(Port));
  // Only dotted IPv4 text is accepted; anything else throws.
  if (inet_pton(AF_INET, Ip.c_str(), &a.sin_addr) != 1) throw std::runtime_error("bad address " + Ip);
  return a;
}

// Port 0 lets the system pick a free port, which DelayLineThroughput reads back with getsockname.
int Listen(const std::string& Ip, int Port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = Address(Ip, Port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0) {
    const std::string why = std::strerror(errno);
    close(fd);
    throw std::runtime_error("delay line cannot listen on " + Ip + ":" + std::to_string(Port) + ": " + why);
  }
  return fd;
}

int ConnectTo(const sockaddr_in& A) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Returns -1 rather than throwing, so one failed target connection drops only that client.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&A), sizeof A) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool WriteAll(int Fd, const char* Data, size_t Size) {
  while (Size > 0) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE; a partial send
    // just continues the loop.
    ssize_t n = send(Fd, Data, Size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    Data += n;
    Size -= size_t(n);
  }
  return true;
}

}  // namespace

TDelayLine::TDelayLine(const std::string& ListenAddress, const std::string& TargetAddress,
                       const std::vector<int>& Ports, int DelayMs)
    : Target_(TargetAddress), DelayMs_(DelayMs) {
  try {
    // All listeners open before any thread starts; if one port fails, the ones already open are
    // closed and the exception passes on.
    for (int port : Ports) Listeners_.emplace_back(Listen(ListenAddress, port), port);
  } catch (...) {
    for (auto& [fd, port] : Listeners_) close(fd);
    throw;
  }
  StopFd_ = eventfd(0, EFD_CLOEXEC);
  Acceptor_ = std::thread([this] { AcceptLoop(); });
}

TDelayLine::~TDelayLine() {
  uint64_t one = 1;
  (void)!write(StopFd_, &one, sizeof one);
  Acceptor_.join();
  // Forwarding threads see the stop within one poll slice and end.
  while (Running_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (auto& [fd, port] : Listeners_) close(fd);
  close(StopFd_);
}

void TDelayLine::AcceptLoop() {
  std::vector<pollfd> fds;
  for (auto& [fd, port] : Listeners_) fds.push_back({fd, POLLIN, 0});
  fds.push_back({StopFd_, POLLIN, 0});
  for (;;) {
    // The stop fd sits last in fds, so every entry before it is a listener whose index matches
    // Listeners_.
    if (poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR) return;
    if (fds.back().revents) return;
    for (size_t i = 0; i + 1 < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      int client = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      int one = 1;
      setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      int server = ConnectTo(Address(Target_, Listeners_[i].second));
      if (server < 0) {
        close(client);
        continue;
      }
      // A receiver that takes nothing for 10 s ends its direction, so that
      // no forwarding thread outlives the line for long.
      const timeval stall{10, 0};
      setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &stall, sizeof stall);
      setsockopt(server, SOL_SOCKET, SO_SNDTIMEO, &stall, sizeof stall);
      // Both directions share the two sockets; the last to finish closes them.
      auto* ends = new std::atomic<int>(2);
      Running_ += 2;
      std::thread([this, client, server, ends] { Forward(client, server, ends); }).detach();
      std::thread([this, client, server, ends] { Forward(server, client, ends); }).detach();
    }
  }
}

// Each chunk is stamped due at receive time plus the current delay and written once that time
// passes, so the order of bytes is kept.
void TDelayLine::Forward(int From, int To, std::atomic<int>* Ends) {
  struct TChunk {
    Clock::time_point Due;
    std::string Data;  // empty: the end of the data
  };
  std::deque<TChunk> queue;
  size_t queued = 0;
  bool ended = false;
  std::string buffer(kChunk, '\0');
  for (;;) {
    const auto now = Clock::now();
    int timeout = 100;
    if (!queue.empty())
      timeout = int(std::max<int64_t>(
          0, std::chrono::duration_cast<std::chrono::microseconds>(queue.front().Due - now).count() + 999) / 1000);
    // fd -1 makes poll skip the source after its end, and no POLLIN while the queue is full pauses
    // reading.
    pollfd fds[2] = {{ended ? -1 : From, short(queued < kInFlight ? POLLIN : 0), 0}, {StopFd_, POLLIN, 0}};
    if (poll(fds, 2, std::min(timeout, 100)) < 0 && errno != EINTR) break;
    if (fds[1].revents) break;
    if (!ended && fds[0].revents) {
      ssize_t n = recv(From, buffer.data(), buffer.size(), 0);
      // Any other error, like a return of 0, is queued as the end of the data, so it still arrives
      // after the delay.
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      const auto due = Clock::now() + std::chrono::milliseconds(DelayMs_.load());
      if (n > 0) {
        queue.push_back({due, buffer.substr(0, size_t(n))});
        queued += size_t(n);
      } else {
        queue.push_back({due, {}});
        ended = true;
      }
    }
    bool failed = false, done = false;
    while (!queue.empty() && queue.front().Due <= Clock::now()) {
      TChunk& c = queue.front();
      if (c.Data.empty()) {
        // A half-close, so the receiver sees end of file while the other direction keeps running.
        shutdown(To, SHUT_WR);
        done = true;
      } else if (!WriteAll(To, c.Data.data(), c.Data.size())) {
        failed = true;
      }
      queued -= c.Data.size();
      queue.pop_front();
      if (failed || done) break;
    }
    if (failed) {
      // The receiver is gone: the sender learns it through a reset.
      shutdown(From, SHUT_RDWR);
      break;
    }
    if (done) break;
  }
  if (--*Ends == 0) {
    close(From);
    close(To);
    delete Ends;
  }
  --Running_;
}

double FtpRoundTripMs(const std::string& Ip, int Port, int Count) {
  int fd = ConnectTo(Address(Ip, Port));
  if (fd < 0) return -1;
  auto readReply = [&] {
    std::string line;
    char c;
    while (recv(fd, &c, 1, 0) == 1) {
      line += c;
      if (c == '\n') {
        // An FTP reply ends with the line whose fourth character is a space; lines of a multi-line
        // reply use a dash there and are skipped.
        if (line.size() >= 4 && line[3] == ' ') return true;
        line.clear();
      }
    }
    return false;
  };
  std::vector<double> times;
  if (readReply())
    for (int i = 0; i < Count; ++i) {
      const auto t0 = Clock::now();
      if (!WriteAll(fd, "NOOP\r\n", 6) || !readReply()) break;
      times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
  WriteAll(fd, "QUIT\r\n", 6);
  close(fd);
  if (times.empty()) return -1;
  std::sort(times.begin(), times.end());
  // The median: with five times, the third fastest.
  return times[times.size() / 2];
}

double DelayLineThroughput(const std::string& Ip, const std::string& TargetIp, int DelayMs, int Mib) {
  // The sink's system-chosen port is also the line's listening port on Ip, since the line forwards
  // to the same port.
  int sink = Listen(TargetIp, 0);
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  getsockname(sink, reinterpret_cast<sockaddr*>(&bound), &len);
  const int port = ntohs(bound.sin_port);
  size_t received = 0;
  std::thread reader([&] {
    int fd = accept4(sink, nullptr, nullptr, SOCK_CLOEXEC);
    std::string buf(kChunk, '\0');
    ssize_t n;
    while ((n = recv(fd, buf.data(), buf.size(), 0)) > 0) received += size_t(n);
    close(fd);
  });
  double rate = -1;
  {
    // Scoped so the line's threads are stopped before the sink closes.
    TDelayLine line(Ip, TargetIp, {port}, DelayMs);
    int fd = ConnectTo(Address(Ip, port));
    const std::string block(kChunk, 'x');
    const auto t0 = Clock::now();
    for (size_t sent = 0; fd >= 0 && sent < size_t(Mib) << 20; sent += block.size())
      if (!WriteAll(fd, block.data(), block.size())) break;
    if (fd >= 0) {
      shutdown(fd, SHUT_WR);
      char c;
      // Waits until the sink's close comes back through the line, so the time includes the delayed
      // delivery of the last byte.
      while (recv(fd, &c, 1, 0) > 0) {
      }
      close(fd);
    }
    reader.join();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    // Decimal megabytes per second: 64 MiB, 67108864 bytes, in 2 s gives about 33.6. A short
    // delivery leaves -1.
    if (received == size_t(Mib) << 20) rate = double(received) / s / 1e6;
  }
  close(sink);
  return rate;
}

}  // namespace Bench
