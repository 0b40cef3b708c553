#include "Dravel/UnitMutex.h"

#include <QLocalSocket>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Dravel/UnitMisc.h"

namespace Dravel {

TSingleInstance::TSingleInstance(std::string RuntimeFolder, QObject* Parent)
    : QObject(Parent), folder_(std::move(RuntimeFolder)) {
  if (!folder_.empty() && folder_.back() != '/') folder_ += '/';
  connect(&server_, &QLocalServer::newConnection, this, &TSingleInstance::Serve);
}

TSingleInstance::~TSingleInstance() {
  if (lock_ >= 0) {
    server_.close();
    ::unlink(SocketPath().c_str());
    ::close(lock_);
  }
}

bool TSingleInstance::Acquire(int& Error) {
  Error = 0;
  if (!CreatePrivateFolder(folder_)) {
    Error = errno;
    return false;
  }
  int fd = ::open(LockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    Error = errno;
    return false;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    Error = errno == EWOULDBLOCK ? 0 : errno;
    ::close(fd);
    return false;
  }
  lock_ = fd;
  // The lock is ours: a socket left by an instance that died is stale.
  ::unlink(SocketPath().c_str());
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_.listen(QString::fromStdString(SocketPath()))) Error = EADDRINUSE;
  return true;
}

void TSingleInstance::Serve() {
  while (QLocalSocket* peer = server_.nextPendingConnection()) {
    connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
    struct ucred cred {};
    socklen_t length = sizeof cred;
    if (::getsockopt(int(peer->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 ||
        cred.uid != ::getuid()) {
      peer->abort();
      continue;
    }
    connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
      while (peer->bytesAvailable() >= 4) {
        uint32_t message = 0;
        peer->read(reinterpret_cast<char*>(&message), 4);
        uint32_t answer = Handler ? Handler(message) : 0;
        peer->write(reinterpret_cast<const char*>(&answer), 4);
        peer->flush();
      }
    });
  }
}

uint32_t TSingleInstance::SendToRunning(uint32_t Message, int TimeoutMs) {
  QLocalSocket socket;
  socket.connectToServer(QString::fromStdString(SocketPath()));
  if (!socket.waitForConnected(TimeoutMs)) return 0;
  socket.write(reinterpret_cast<const char*>(&Message), 4);
  if (!socket.waitForBytesWritten(TimeoutMs)) return 0;
  while (socket.bytesAvailable() < 4)
    if (!socket.waitForReadyRead(TimeoutMs)) return 0;
  uint32_t answer = 0;
  socket.read(reinterpret_cast<char*>(&answer), 4);
  return answer;
}

}  // namespace Dravel
