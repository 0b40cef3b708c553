/*
 * Implements the file-manager side of the tray conversation: locating the per-user socket,
 * checking that its folder and owner are this user's, and sending one framed request. SendRequest
 * fixes one deadline at entry; the connect retries and WaitFor, through WriteAll and ReadAll, all
 * measure what is left of it with Left, so the whole exchange ends by TimeoutMs. Fail stores the
 * English reason only when a caller passed an Error string.
 */
#include "dvpub/TrayChannel.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "Platform/Fd.h"

namespace dvpub {

std::string DefaultSocketPath() {
  // The same folder the tray program chooses for its lock file and socket.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string folder;
  if (runtime && *runtime == '/') {
    folder = runtime;
    if (folder.back() != '/') folder += '/';
    folder += "dravel/";
  } else {
    // Without an absolute XDG_RUNTIME_DIR the folder is named by uid, so uid 1000 gives
    // /tmp/dravel-1000/dravel.socket.
    folder = "/tmp/dravel-" + std::to_string(::getuid()) + "/";
  }
  return folder + "dravel.socket";
}

namespace {

using Clock = std::chrono::steady_clock;

bool Fail(std::string* Error, const std::string& Text) {
  if (Error) *Error = Text;
  return false;
}

std::string SystemText(const char* What) { return std::string(What) + ": " + std::strerror(errno); }

// Milliseconds left before Deadline, at least 0.
int Left(Clock::time_point Deadline) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - Clock::now()).count();
  return ms > 0 ? int(ms) : 0;
}

// Waits for Events on Fd until Deadline; false on timeout or error.
bool WaitFor(int Fd, short Events, Clock::time_point Deadline) {
  for (;;) {
    pollfd p{Fd, Events, 0};
    int n = ::poll(&p, 1, Left(Deadline));
    // A hang-up or error also counts as ready, so the following send or recv meets the failure and
    // returns it instead of waiting out the deadline.
    if (n > 0) return (p.revents & (Events | POLLHUP | POLLERR)) != 0;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace

// The socket's folder and the socket itself belong to this user, and nobody
// else may enter the folder: then no one else can have put a socket there.
bool CheckSocketPlace(const std::string& Socket, std::string* Error) {
  const size_t slash = Socket.rfind('/');
  if (Socket.empty() || Socket[0] != '/' || slash == std::string::npos)
    return Fail(Error, "the socket path is not absolute: " + Socket);
  const std::string folder = slash == 0 ? "/" : Socket.substr(0, slash);
  struct stat st {};
  // lstat does not follow a symbolic link, so a link in place of the folder or the socket is
  // refused by the type checks.
  if (::lstat(folder.c_str(), &st) != 0) return Fail(Error, SystemText(folder.c_str()));
  // The permission bits must be exactly 0700: 0750 or 0600 is refused.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 0777) != 0700)
    return Fail(Error, folder + " is not a folder of this user with mode 0700");
  if (::lstat(Socket.c_str(), &st) != 0) return Fail(Error, SystemText(Socket.c_str()));
  if (!S_ISSOCK(st.st_mode) || st.st_uid != ::getuid()) return Fail(Error, Socket + " is not a socket of this user");
  return true;
}

namespace {

bool WriteAll(int Fd, const char* Data, size_t Size, Clock::time_point Deadline) {
  while (Size > 0) {
    // MSG_NOSIGNAL turns a peer that has closed into an EPIPE error instead of a signal that would
    // end the file manager.
    ssize_t n = ::send(Fd, Data, Size, MSG_NOSIGNAL);
    if (n > 0) {
      Data += n;
      Size -= size_t(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitFor(Fd, POLLOUT, Deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

bool ReadAll(int Fd, char* Data, size_t Size, Clock::time_point Deadline) {
  while (Size > 0) {
    ssize_t n = ::recv(Fd, Data, Size, 0);
    if (n > 0) {
      Data += n;
      Size -= size_t(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitFor(Fd, POLLIN, Deadline)) return false;
    } else {
      return false;  // closed before the answer, or an error
    }
  }
  return true;
}

void PutLittleEndian(std::string& Out, uint32_t Value) {
  for (int i = 0; i < 4; ++i) Out.push_back(char((Value >> (8 * i)) & 0xFF));
}

}  // namespace

bool SendRequest(const TTrayChannel& Channel, uint32_t Message, const std::string& Path, uint32_t& Answer,
                 std::string* Error) {
  Answer = 0;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(Channel.TimeoutMs);
  const std::string socketPath = Channel.SocketPath.empty() ? DefaultSocketPath() : Channel.SocketPath;
  // Checked before any socket work, so an overlong or zero-holding path fails without touching the
  // socket.
  if (Path.size() > kMaxRequestPath || Path.find('\0') != std::string::npos)
    return Fail(Error, "the path is longer than the tray program reads, or holds a zero byte");
  if (!CheckSocketPlace(socketPath, Error)) return false;

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must also hold the terminating zero copied below, so a path exactly as long as the
  // field is refused.
  if (socketPath.size() >= sizeof address.sun_path) return Fail(Error, "the socket path is too long: " + socketPath);
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);

  // Non-blocking, so connect, send and recv never wait past the deadline; WaitFor does the
  // waiting.
  Platform::TFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.Valid()) return Fail(Error, SystemText("socket"));
  // A full backlog refuses at once (EAGAIN): the tray program is busy, so
  // try again until the deadline.
  while (::connect(s.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return Fail(Error, SystemText("connect"));
    if (Left(deadline) == 0) return Fail(Error, "the tray program did not accept in time");
    ::poll(nullptr, 0, std::min(10, Left(deadline)));
  }
  struct ucred peer {};
  socklen_t length = sizeof peer;
  // The peer's credentials come from the kernel, so a socket this user owns but another user's
  // process serves is still refused.
  if (::getsockopt(s.Get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::getuid())
    return Fail(Error, "the program on the socket is not this user's");

  std::string request;
  PutLittleEndian(request, Message);
  // Only the three item messages carry the path: for 0x708 and "/a" the request is 08 07 00 00, 02
  // 00 00 00, '/', 'a', ten bytes; any other message is its four bytes alone.
  if (Message >= kContextMenuQuery && Message <= kShareMessage) {
    PutLittleEndian(request, uint32_t(Path.size()));
    request += Path;
  }
  if (!WriteAll(s.Get(), request.data(), request.size(), deadline))
    return Fail(Error, "the request could not be sent in time");
  unsigned char bytes[4];
  if (!ReadAll(s.Get(), reinterpret_cast<char*>(bytes), 4, deadline))
    return Fail(Error, "the tray program did not answer in time");
  // Bytes 01 00 00 00 give an answer of 1.
  Answer = uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
  return true;
}

}  // namespace dvpub
