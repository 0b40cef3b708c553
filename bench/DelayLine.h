// A delay line for benchmarks over a network with latency, in user space (the
// kernel's netem is not available everywhere): a TCP forwarder listening on
// one loopback address for a set of ports, each connection forwarded to the
// same port on another address. Every chunk read in either direction is held
// for the delay and then written on, so the line adds latency without capping
// throughput (the chunks in flight are bounded by 64 MiB per direction).
// End of data (a FIN, or a reset) is passed on after the same delay as a FIN.
// Connection set-up itself is not delayed: the forwarder's kernel answers
// the handshake at once.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Bench {

class TDelayLine {
 public:
  // Listens on ListenAddress:port for every port given, forwarding to
  // TargetAddress:port; throws std::runtime_error when a port cannot be bound.
  TDelayLine(const std::string& ListenAddress, const std::string& TargetAddress, const std::vector<int>& Ports,
             int DelayMs);
  ~TDelayLine();
  TDelayLine(const TDelayLine&) = delete;
  TDelayLine& operator=(const TDelayLine&) = delete;

  // Each direction's delay, for chunks read from now on.
  void SetDelayMs(int Ms) { DelayMs_ = Ms; }
  int DelayMs() const { return DelayMs_; }

 private:
  void AcceptLoop();
  void Forward(int From, int To, std::atomic<int>* Ends);
  std::string Target_;
  std::atomic<int> DelayMs_;
  std::vector<std::pair<int, int>> Listeners_;  // fd, port
  int StopFd_ = -1;
  std::atomic<int> Running_{0};
  std::thread Acceptor_;
};

// Round-trip time (ms) of one FTP command (NOOP) on a new control connection
// to Address:Port: the median of Count.
double FtpRoundTripMs(const std::string& Address, int Port, int Count = 5);

// Throughput (MB/s) of Mib MiB sent through a delay line from Address to
// TargetAddress (a sink of our own on a free port).
double DelayLineThroughput(const std::string& Address, const std::string& TargetAddress, int DelayMs, int Mib);

}  // namespace Bench
