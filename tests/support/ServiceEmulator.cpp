/*
 * Starts a Python service emulator as a child process with a fresh folder under /tmp. It learns
 * the emulator's FTP port, HTTP control port and CA file from the state file the emulator writes.
 * The constructor polls for that file and throws when the file is malformed, the child exits first
 * or 20 s pass. Reset, SetFaults, Records and FtpLog each send one HTTP request through Control.
 * Stop, also called by the destructor, ends the child and deletes the folder. FreeLoopbackPort
 * lets the kernel pick an unused loopback port.
 */
#include "tests/support/ServiceEmulator.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace TestSupport {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kStartTimeout = std::chrono::seconds(20);
constexpr auto kStopTimeout = std::chrono::seconds(10);
constexpr int kControlTimeoutSeconds = 10;

// The raw text of one field of the flat JSON object the emulator writes
// (a number, or a string without escapes); empty when it is missing.
std::string JsonField(const std::string& Text, const std::string& Name) {
  // Example: for {"ftp_port": 2121, "ca_file": "/tmp/a/ca.pem"}, asking for ftp_port skips the
  // colon and space and returns 2121, read up to the comma; asking for ca_file returns the text
  // between its quotes.
  size_t at = Text.find("\"" + Name + "\"");
  if (at == std::string::npos) return {};
  at = Text.find(':', at);
  if (at == std::string::npos) return {};
  ++at;
  while (at < Text.size() && Text[at] == ' ') ++at;
  if (at < Text.size() && Text[at] == '"') {
    size_t end = Text.find('"', at + 1);
    return end == std::string::npos ? std::string() : Text.substr(at + 1, end - at - 1);
  }
  // An unquoted value runs to the next comma or closing brace, and atoi stops at any trailing
  // text.
  size_t end = Text.find_first_of(",}", at);
  return end == std::string::npos ? std::string() : Text.substr(at, end - at);
}

std::string ReadFile(const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Removes a folder even where a read-only share made parts of it unwritable.
void RemoveTree(const std::string& Folder) {
  // Each directory gets owner rwx when it is visited, before the iterator descends into it, so
  // remove_all can delete inside folders made read-only. Errors are ignored.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(Folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(Folder, ec);
}

}  // namespace

TServiceEmulator::TServiceEmulator(TEmulatorOptions Options) {
  char pattern[] = "/tmp/dravel-emulator-XXXXXX";
  if (!mkdtemp(pattern)) throw std::runtime_error(std::string("mkdtemp failed: ") + std::strerror(errno));
  Folder_ = pattern;
  Root_ = Folder_ + "/root";
  const std::string stateFile = Folder_ + "/state.json";

  // Each account becomes one argument of the form user:password:quota, for example bob:pw:1000,
  // and each shared user becomes its own --shares-of pair.
  std::vector<std::string> args = {"/usr/bin/python3", std::string(DRAVEL_SOURCE_DIR) + "/tools/selvo_emulator.py",
                                   "--root", Root_, "--state-file", stateFile};
  for (const TEmulatorAccount& a : Options.Accounts) {
    args.push_back("--account");
    args.push_back(a.User + ":" + a.Password + ":" + std::to_string(a.Quota));
  }
  for (const std::string& user : Options.SharesOf) {
    args.push_back("--shares-of");
    args.push_back(user);
  }
  std::vector<char*> argv;
  // argv points into args, which outlives the posix_spawn call. posix_spawn takes a full path and
  // does not search PATH.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // posix_spawn reports failure in its return value, not in errno, hence strerror(rc).
  int rc = posix_spawn(&Pid_, argv[0], nullptr, nullptr, argv.data(), environ);
  if (rc != 0) {
    Pid_ = -1;
    RemoveTree(Folder_);
    throw std::runtime_error(std::string("cannot start the emulator: ") + std::strerror(rc));
  }

  const auto deadline = Clock::now() + kStartTimeout;
  std::string failure = "the emulator did not start within 20 s";
  for (;;) {
    std::string state = fs::exists(stateFile) ? ReadFile(stateFile) : std::string();
    // The first non-empty read is final: all three fields must be present and both ports positive,
    // or startup fails without further polling.
    if (!state.empty()) {
      FtpPort_ = std::atoi(JsonField(state, "ftp_port").c_str());
      HttpPort_ = std::atoi(JsonField(state, "http_port").c_str());
      CaFile_ = JsonField(state, "ca_file");
      if (FtpPort_ > 0 && HttpPort_ > 0 && !CaFile_.empty()) return;
      failure = "unreadable emulator state file: " + state;
      break;
    }
    int status = 0;
    // A child that has already exited is reaped here and Pid_ is cleared, so Stop only deletes the
    // folder.
    if (waitpid(Pid_, &status, WNOHANG) == Pid_) {
      Pid_ = -1;
      failure = "the emulator exited at start (status " + std::to_string(status) + ")";
      break;
    }
    if (Clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A constructor that throws gets no destructor call, so Stop ends the child and deletes the
  // folder here.
  Stop();
  throw std::runtime_error(failure);
}

TServiceEmulator::~TServiceEmulator() { Stop(); }

// Sends SIGTERM to the child alone, not a process group. It then polls every 10 ms for up to 10 s
// before sending SIGKILL and waiting. A second call finds Pid_ at -1 and Folder_ empty and does
// nothing.
void TServiceEmulator::Stop() {
  if (Pid_ > 0) {
    kill(Pid_, SIGTERM);
    const auto deadline = Clock::now() + kStopTimeout;
    bool exited = false;
    while (!exited && Clock::now() < deadline) {
      exited = waitpid(Pid_, nullptr, WNOHANG) == Pid_;
      if (!exited) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!exited) {
      kill(Pid_, SIGKILL);
      waitpid(Pid_, nullptr, 0);
    }
    Pid_ = -1;
  }
  if (!Folder_.empty()) RemoveTree(Folder_);
  Folder_.clear();
}

std::string TServiceEmulator::HomeOf(const std::string& User) const { return Root_ + "/" + User; }

// Overwrites any existing values, so code that reads these variables reaches this emulator.
void TServiceEmulator::SetEnvironment() const {
  ::setenv("SELVO_FTP_HOST", "127.0.0.1", 1);
  ::setenv("SELVO_FTP_PORT", std::to_string(FtpPort_).c_str(), 1);
  ::setenv("SELVO_CA_FILE", CaFile_.c_str(), 1);
}

void TServiceEmulator::SetFaults(const std::string& Json) { Control("POST", "/_emu/faults", Json); }

void TServiceEmulator::Reset() { Control("POST", "/_emu/reset", "{}"); }

std::string TServiceEmulator::Records() { return Control("GET", "/_emu/records", ""); }

std::string TServiceEmulator::FtpLog() { return Control("GET", "/_emu/ftp_log", ""); }

// Uses a new connection for each request and sends Connection: close, so the reply ends when the
// emulator closes. Each send and receive times out after 10 s.
std::string TServiceEmulator::Control(const std::string& Method, const std::string& Path, const std::string& Body) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  // Closer closes the socket on every return and throw.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  timeval timeout{kControlTimeoutSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(uint16_t(HttpPort_));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error("cannot reach the emulator's control port: " + std::string(std::strerror(errno)));

  std::string request = Method + " " + Path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (Method == "POST")
    request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(Body.size()) + "\r\n";
  request += "\r\n" + Body;
  for (size_t sent = 0; sent < request.size();) {
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would kill the test
    // process. The loop covers partial sends.
    ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("control request not sent");
    sent += size_t(n);
  }
  // The emulator closes the connection after its answer.
  std::string reply;
  char buffer[16384];
  for (;;) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0) throw std::runtime_error("no answer from the emulator's control port");
    if (n == 0) break;
    reply.append(buffer, size_t(n));
  }
  // The status digit at index 9 must be 2: "HTTP/1.1 204" passes, while "HTTP/1.1 400" throws with
  // the code and body. A reply with no blank line has an empty body.
  size_t headerEnd = reply.find("\r\n\r\n");
  if (reply.compare(0, 9, "HTTP/1.1 ") != 0 && reply.compare(0, 9, "HTTP/1.0 ") != 0)
    throw std::runtime_error("bad answer from the emulator: " + reply.substr(0, 100));
  std::string body = headerEnd == std::string::npos ? std::string() : reply.substr(headerEnd + 4);
  if (reply[9] != '2') throw std::runtime_error(Method + " " + Path + " refused: " + reply.substr(9, 3) + " " + body);
  return body;
}

int FreeLoopbackPort() {
  // Binding to port 0 makes the kernel pick an unused port, which getsockname reads back. The
  // socket closes before the port is returned, so the port can be taken again before the caller
  // binds it.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

}  // namespace TestSupport
