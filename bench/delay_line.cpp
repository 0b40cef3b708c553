// The delay line of bench/DelayLine.h as a program of its own, for the shell
// benchmarks: forwards ListenAddress:port to TargetAddress:port for every port
// given, holding each chunk DelayMs in each direction, until it is told to
// stop (SIGTERM, SIGINT) or the process that started it is gone.
//
//   bench_delay_line LISTEN_ADDRESS TARGET_ADDRESS DELAY_MS PORT...
//
// Prints "ready" once every port listens, then, when the first port is an FTP
// control port, the round trip of a NOOP through the line.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <vector>

#include "bench/DelayLine.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s LISTEN_ADDRESS TARGET_ADDRESS DELAY_MS PORT...\n", argv[0]);
    return 2;
  }
  std::vector<int> ports;
  for (int i = 4; i < argc; ++i) ports.push_back(std::atoi(argv[i]));
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // the line's threads never take them
  try {
    Bench::TDelayLine line(argv[1], argv[2], ports, std::atoi(argv[3]));
    std::printf("ready\n");
    std::printf("FTP round trip through the line: %.1f ms\n", Bench::FtpRoundTripMs(argv[1], ports[0]));
    std::fflush(stdout);
    // No line outlives the benchmark that started it, even if it crashed.
    const pid_t parent = getppid();
    for (;;) {
      timespec slice{0, 200 * 1000 * 1000};
      if (sigtimedwait(&stop, nullptr, &slice) > 0 || getppid() != parent) break;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
