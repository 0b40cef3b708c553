// Helpers of the FTP engine's tests: a connection set up for the emulator,
// deterministic test data, a scratch folder, a tiny scripted server for the
// misbehaviours the emulator cannot show, and a SOCKS 4/4A/5 proxy.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Ftp.h"
#include "tests/support/ServiceEmulator.h"

namespace FtpTest {

std::unique_ptr<Platform::TFtpConnection> NewConnection(const TestSupport::TServiceEmulator& emulator,
                                                        bool tls = false, bool passive = true);

// Bytes that do not compress (seeded pseudo-random) or compress well.
std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed);
std::vector<uint8_t> TextBytes(size_t n);

std::vector<uint8_t> ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::vector<uint8_t>& data);

class TScratchDir {
 public:
  TScratchDir();
  ~TScratchDir();
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A listening TCP socket on 127.0.0.1 (SO_REUSEADDR, close-on-exec) on a port
// the system picks, returned in `port`.
int ListenOnLoopback(int backlog, int& port);

// A TCP listener on 127.0.0.1 whose connections are served by `serve` on a
// thread each. The destructor closes the listener and joins the threads.
class TLoopbackServer {
 public:
  explicit TLoopbackServer(std::function<void(int fd)> serve);
  ~TLoopbackServer();
  int Port() const { return port_; }

 private:
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> workers_;
  std::function<void(int)> serve_;
};

// Line helpers for scripted servers (bounded waits of 5 s).
bool SendText(int fd, const std::string& text);
bool ReadLine(int fd, std::string& line);

// A SOCKS proxy speaking 4, 4A and 5 (no authentication, or user/password
// when `user` is set), relaying both ways. Counts the tunnels it opened.
class TSocksProxy {
 public:
  TSocksProxy(std::string user = "", std::string password = "");
  int Port() const { return server_->Port(); }
  int Tunnels() const { return tunnels_.load(); }
  // The last SOCKS version and whether the last request named a host (4A, 5 domain).
  int LastVersion() const { return lastVersion_.load(); }
  bool LastByName() const { return lastByName_.load(); }

 private:
  void Serve(int fd);
  std::string user_, password_;
  std::atomic<int> tunnels_{0}, lastVersion_{0};
  std::atomic<bool> lastByName_{false};
  std::unique_ptr<TLoopbackServer> server_;
};

// A process started from the tests (tinyproxy, sockd), stopped by the destructor.
class TChildProcess {
 public:
  TChildProcess(const std::vector<std::string>& argv);
  ~TChildProcess();
  bool Running() const;

 private:
  int pid_ = -1;
};

// Waits (at most 10 s) until 127.0.0.1:port accepts connections.
bool WaitForPort(int port);

}  // namespace FtpTest
