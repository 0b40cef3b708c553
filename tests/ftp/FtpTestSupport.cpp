/*
 * Builds the fixtures the FTP tests share: a connection aimed at the emulator, seeded test bytes,
 * a temporary folder and loopback TCP servers. TLoopbackServer accepts on one thread and hands
 * each socket to its own worker, which runs the callback and then closes the socket. TSocksProxy
 * plugs its SOCKS 4, 4A and 5 handshake into that callback and then relays bytes until both sides
 * close. ReadLine and ReadN wait at most 5 s per poll, so a silent peer ends a worker instead of
 * holding up the destructor's joins for good.
 */
#include "tests/ftp/FtpTestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

namespace FtpTest {

std::unique_ptr<Platform::TFtpConnection> NewConnection(const TestSupport::TServiceEmulator& emulator, bool tls,
                                                        bool passive) {
  auto c = std::make_unique<Platform::TFtpConnection>();
  c->Hostname = "127.0.0.1";
  c->Port = emulator.FtpPort();
  c->Username = "alice";
  c->Password = "secret";
  c->AuthSsl = tls;
  c->Passive = passive;
  c->ExtraCaFile = emulator.CaFile();
  return c;
}

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> v(n);
  // The shift drops the low 13 bits of each 32-bit draw and the uint8_t cast keeps the next eight,
  // so each byte is bits 13 to 20; the same seed always gives the same bytes.
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(gen() >> 13);
  return v;
}

std::vector<uint8_t> TextBytes(size_t n) {
  std::string line = "Le service stocke les fichiers de l'utilisateur. 0123456789\n";
  std::vector<uint8_t> v(n);
  // The 60-byte line repeats, so byte i is line[i % 60]; n = 130 gives two full lines and ten more
  // bytes, and the repetition is what compresses well.
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(line[i % line.size()]);
  return v;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

TScratchDir::TScratchDir() {
  char tmpl[] = "/tmp/dravel-ftp-XXXXXX";
  // mkdtemp replaces the six X's with a unique suffix and creates the folder; it edits the
  // template in place, hence the writable char array.
  path_ = mkdtemp(tmpl);
}
TScratchDir::~TScratchDir() { std::filesystem::remove_all(path_); }

int ListenOnLoopback(int backlog, int& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd, backlog);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

TLoopbackServer::TLoopbackServer(std::function<void(int)> serve) : serve_(std::move(serve)) {
  listenFd_ = ListenOnLoopback(16, port_);
  // The acceptor polls with a 50 ms timeout instead of blocking in accept, so it sees stop_ within
  // about 50 ms.
  acceptor_ = std::thread([this] {
    while (!stop_) {
      pollfd p{listenFd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Only this thread touches workers_ until the destructor joins it, so the vector needs no
      // lock.
      workers_.emplace_back([this, fd] {
        serve_(fd);
        close(fd);
      });
    }
  });
}

TLoopbackServer::~TLoopbackServer() {
  // The acceptor is joined first so workers_ stops growing before it is walked; each worker then
  // finishes its callback, and the listener is closed last.
  stop_ = true;
  acceptor_.join();
  for (auto& w : workers_) w.join();
  close(listenFd_);
}

bool SendText(int fd, const std::string& text) {
  return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size());
}

// Reads one byte per recv so nothing after the newline is consumed and the next reader finds it;
// "220 ok\r\n" yields "220 ok", while a timeout or closed peer returns false.
bool ReadLine(int fd, std::string& line) {
  line.clear();
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return false;
    char c;
    if (recv(fd, &c, 1, 0) != 1) return false;
    if (c == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return true;
    }
    line += c;
  }
}

namespace {

// Loops over partial receives until exactly n bytes arrive; a 5 s silence, an error or the end of
// stream returns false with the buffer partly filled.
bool ReadN(int fd, void* buf, size_t n) {
  char* p = static_cast<char*>(buf);
  while (n) {
    pollfd pf{fd, POLLIN, 0};
    if (poll(&pf, 1, 5000) <= 0) return false;
    ssize_t r = recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

// Reads a NUL-terminated field such as the SOCKS 4 user id or 4A host name, stopping at the NUL,
// at 256 bytes or on a failed read; the NUL is not kept.
std::string ReadZ(int fd) {
  std::string s;
  char c;
  while (s.size() < 256 && ReadN(fd, &c, 1) && c) s += c;
  return s;
}

// When one side ends, the other is half-closed with SHUT_WR so it sees the end too, while the
// other direction keeps flowing until it ends as well; 30 s without traffic or a short send stops
// the relay.
void Relay(int a, int b) {
  char buf[65536];
  bool aOpen = true, bOpen = true;
  while (aOpen || bOpen) {
    pollfd p[2] = {{a, short(aOpen ? POLLIN : 0), 0}, {b, short(bOpen ? POLLIN : 0), 0}};
    if (poll(p, 2, 30000) <= 0) return;
    for (int i = 0; i < 2; ++i) {
      if (!p[i].revents) continue;
      int from = i ? b : a, to = i ? a : b;
      ssize_t n = recv(from, buf, sizeof buf, 0);
      if (n <= 0) {
        shutdown(to, SHUT_WR);
        (i ? bOpen : aOpen) = false;
        continue;
      }
      if (send(to, buf, size_t(n), MSG_NOSIGNAL) != n) return;
    }
  }
}

int ConnectTo(const std::string& host, int port) {
  addrinfo hints{}, *res = nullptr;
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return -1;
  int fd = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
    close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  return fd;
}

}  // namespace

TSocksProxy::TSocksProxy(std::string user, std::string password)
    : user_(std::move(user)), password_(std::move(password)) {
  // server_ is declared and built last, after the credentials Serve reads, because workers may
  // call Serve as soon as the acceptor starts.
  server_ = std::make_unique<TLoopbackServer>([this](int fd) { Serve(fd); });
}

void TSocksProxy::Serve(int fd) {
  unsigned char v;
  if (!ReadN(fd, &v, 1)) return;
  std::string host;
  int port = 0;
  if (v == 4) {
    unsigned char h[7];
    // h holds command, big-endian port and IPv4 address; only command 1 (CONNECT) is served, and
    // port bytes 0x1F 0x90 give 8080.
    if (!ReadN(fd, h, 7) || h[0] != 1) return;
    port = h[1] << 8 | h[2];
    std::string id = ReadZ(fd);
    // SOCKS 4A marks a named host with the address 0.0.0.x, x not zero; the name follows the user
    // id.
    bool byName = h[3] == 0 && h[4] == 0 && h[5] == 0 && h[6] != 0;
    if (byName) {
      host = ReadZ(fd);
    } else {
      char s[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, h + 3, s, sizeof s);
      host = s;
    }
    lastVersion_ = 4;
    lastByName_ = byName;
    // With a user set, a different user id is refused without connecting; 0x5a grants the request
    // and 0x5b rejects it.
    int out = !user_.empty() && id != user_ ? -1 : ConnectTo(host, port);
    unsigned char reply[8] = {0, uint8_t(out >= 0 ? 0x5a : 0x5b), 0, 0, 0, 0, 0, 0};
    SendText(fd, std::string(reinterpret_cast<char*>(reply), 8));
    if (out < 0) return;
    ++tunnels_;
    Relay(fd, out);
    close(out);
    return;
  }
  if (v != 5) return;
  unsigned char n;
  if (!ReadN(fd, &n, 1)) return;
  std::string methods(n, '\0');
  if (!ReadN(fd, methods.data(), n)) return;
  // Method 0 is no authentication and 2 is user/password; the client must offer the one matching
  // whether a user is set, or it gets 0xFF and the session ends.
  unsigned char want = user_.empty() ? 0 : 2;
  if (methods.find(char(want)) == std::string::npos) {
    SendText(fd, std::string("\x05\xff", 2));
    return;
  }
  SendText(fd, std::string("\x05", 1) + char(want));
  if (want == 2) {
    unsigned char ver, len;
    if (!ReadN(fd, &ver, 1) || !ReadN(fd, &len, 1)) return;
    std::string u(len, '\0');
    if (!ReadN(fd, u.data(), len) || !ReadN(fd, &len, 1)) return;
    std::string p(len, '\0');
    if (!ReadN(fd, p.data(), len)) return;
    bool ok = u == user_ && p == password_;
    SendText(fd, std::string("\x01", 1) + char(ok ? 0 : 1));
    if (!ok) return;
  }
  unsigned char h[4];
  // The header is version, command, reserved and address type; only CONNECT goes on, and the
  // last-request fields are set before connecting, so a failed upstream still records them.
  if (!ReadN(fd, h, 4) || h[1] != 1) return;
  lastVersion_ = 5;
  lastByName_ = h[3] == 3;
  if (h[3] == 1) {
    unsigned char a[4];
    if (!ReadN(fd, a, 4)) return;
    char s[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, a, s, sizeof s);
    host = s;
  } else if (h[3] == 3) {
    unsigned char len;
    if (!ReadN(fd, &len, 1)) return;
    host.resize(len);
    if (!ReadN(fd, host.data(), len)) return;
  } else {
    return;
  }
  unsigned char pb[2];
  if (!ReadN(fd, pb, 2)) return;
  port = pb[0] << 8 | pb[1];
  int out = ConnectTo(host, port);
  // The second byte is the status, changed to 5 when the upstream connect failed; the bound
  // address and port in the reply are fixed.
  std::string reply("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00", 10);
  if (out < 0) reply[1] = 5;
  SendText(fd, reply);
  if (out < 0) return;
  ++tunnels_;
  Relay(fd, out);
  close(out);
}

TChildProcess::TChildProcess(const std::vector<std::string>& argv) {
  // In the child, stdout and stderr go to /dev/null, and 127 is the exit status when execvp cannot
  // start the program.
  pid_ = fork();
  if (pid_ == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 1);
    dup2(null, 2);
    execvp(args[0], args.data());
    _exit(127);
  }
}

bool TChildProcess::Running() const {
  return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0;
}

TChildProcess::~TChildProcess() {
  if (pid_ <= 0) return;
  // SIGTERM first, then up to 100 checks 50 ms apart (5 s); a child still alive then gets SIGKILL
  // and a blocking wait reaps it.
  kill(pid_, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    usleep(50000);
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}


bool WaitForPort(int port) {
  // Up to 200 attempts 50 ms apart; each probe connection is closed at once.
  for (int i = 0; i < 200; ++i) {
    int fd = ConnectTo("127.0.0.1", port);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    usleep(50000);
  }
  return false;
}

}  // namespace FtpTest
