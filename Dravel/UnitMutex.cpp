/*
 * Keeps one tray program per user and carries messages from later starts to it. Acquire makes the
 * private folder, takes an exclusive non-blocking flock on the lock file, then listens on the
 * socket. A second start calls SendToRunning instead, which writes the message (plus a length and
 * the path for the path-carrying ones) and waits for a four-byte answer. Serve accepts only peers
 * of the same user and passes each complete request to Handler or PathHandler, writing back what
 * they return.
 */
#include "Dravel/UnitMutex.h"

#include <QLocalSocket>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Dravel/UnitMisc.h"

namespace Dravel {

TSingleInstance::TSingleInstance(std::string RuntimeFolder, QObject* Parent)
    : QObject(Parent), folder_(std::move(RuntimeFolder)) {
  // A trailing slash is ensured so that SocketPath and LockPath can append their file names
  // directly.
  if (!folder_.empty() && folder_.back() != '/') folder_ += '/';
  connect(&server_, &QLocalServer::newConnection, this, &TSingleInstance::Serve);
}

TSingleInstance::~TSingleInstance() {
  // Only the holder of the lock removes the socket, so an instance whose Acquire failed never
  // unlinks the running instance's socket.
  if (lock_.Valid()) {
    server_.close();
    ::unlink(SocketPath().c_str());
    lock_.Reset();
  }
}

bool TSingleInstance::Acquire(int& Error) {
  Error = 0;
  if (!CreatePrivateFolder(folder_)) {
    Error = errno;
    return false;
  }
  Platform::TFd fd(::open(LockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.Valid()) {
    Error = errno;
    return false;
  }
  if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
    // EWOULDBLOCK means another instance holds the lock: the result is false with Error 0, which
    // tells it apart from a real failure.
    Error = errno == EWOULDBLOCK ? 0 : errno;
    return false;
  }
  lock_ = std::move(fd);
  // The lock is ours: a socket left by an instance that died is stale.
  ::unlink(SocketPath().c_str());
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  // The lock already makes this the only instance, so the result stays true; Error then reports
  // that the socket is not listening.
  if (!server_.listen(QString::fromStdString(SocketPath()))) Error = EADDRINUSE;
  return true;
}

void TSingleInstance::Serve() {
  while (QLocalSocket* peer = server_.nextPendingConnection()) {
    connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
    struct ucred cred {};
    socklen_t length = sizeof cred;
    // SO_PEERCRED gives the connecting process's uid; a peer of another user, or one whose
    // credentials cannot be read, is dropped.
    if (::getsockopt(int(peer->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 ||
        cred.uid != ::getuid()) {
      peer->abort();
      continue;
    }
    connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
      // A request is handled once it has fully arrived; a length beyond the
      // bound ends the conversation, never read as further messages.
      for (;;) {
        uint32_t message = 0;
        // peek leaves the bytes in the buffer, so a request that has only partly arrived is tried
        // again, whole, on the next readyRead.
        if (peer->peek(reinterpret_cast<char*>(&message), 4) < 4) return;
        uint32_t answer = 0;
        if (!CarriesPath(message)) {
          peer->read(4);
          answer = Handler ? Handler(message) : 0;
        } else {
          char head[8];
          if (peer->peek(head, 8) < 8) return;
          uint32_t length = 0;
          std::memcpy(&length, head + 4, 4);
          if (length > kMaxRequestPath) {
            peer->abort();
            return;
          }
          if (peer->bytesAvailable() < qint64(8 + length)) return;
          peer->read(8);
          const std::string path = peer->read(length).toStdString();
          answer = PathHandler ? PathHandler(message, path) : 0;
        }
        peer->write(reinterpret_cast<const char*>(&answer), 4);
        peer->flush();
      }
    });
  }
}

bool CarriesPath(uint32_t Message) { return Message >= 0x708 && Message <= 0x70A; }

uint32_t TSingleInstance::SendToRunning(uint32_t Message, int TimeoutMs) {
  return SendToRunning(Message, std::string(), TimeoutMs);
}

uint32_t TSingleInstance::SendToRunning(uint32_t Message, const std::string& Path, int TimeoutMs) {
  if (CarriesPath(Message) && Path.size() > kMaxRequestPath) return 0;
  QLocalSocket socket;
  socket.connectToServer(QString::fromStdString(SocketPath()));
  if (!socket.waitForConnected(TimeoutMs)) return 0;
  socket.write(reinterpret_cast<const char*>(&Message), 4);
  if (CarriesPath(Message)) {
    const uint32_t length = uint32_t(Path.size());
    socket.write(reinterpret_cast<const char*>(&length), 4);
    socket.write(Path.data(), qint64(Path.size()));
  }
  if (!socket.waitForBytesWritten(TimeoutMs)) return 0;
  while (socket.bytesAvailable() < 4)
    if (!socket.waitForReadyRead(TimeoutMs)) return 0;
  uint32_t answer = 0;
  socket.read(reinterpret_cast<char*>(&answer), 4);
  return answer;
}

}  // namespace Dravel
