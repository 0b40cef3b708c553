// One tray program per user: a lock file held with flock() and a Unix-domain
// socket beside it, both in the user's runtime folder (0700). A second start
// sends message 0x501 over the socket; the running instance opens its drive
// control panel and answers 0x501. Only peers of the same user are served.
// The file manager's requests (0x708 menu query, 0x709 publish, 0x70A share)
// carry the path they are about: after the message, a 32-bit length and that
// many bytes of UTF-8 (at most kMaxRequestPath).
#pragma once

#include <QLocalServer>
#include <QObject>
#include <cstdint>
#include <functional>
#include <string>

#include "Platform/Fd.h"

namespace Dravel {

inline constexpr uint32_t kShowPanelMessage = 0x501;
inline constexpr uint32_t kMaxRequestPath = 4096;

// Whether a message is followed by a path on the socket.
bool CarriesPath(uint32_t Message);

class TSingleInstance : public QObject {
  Q_OBJECT
 public:
  explicit TSingleInstance(std::string RuntimeFolder, QObject* Parent = nullptr);
  ~TSingleInstance() override;

  // True when this process is now the only instance (and listens). Error holds
  // errno when the folder or the lock could not be made.
  bool Acquire(int& Error);
  // Sends Message to the running instance; its answer, or 0 when none came
  // within TimeoutMs.
  uint32_t SendToRunning(uint32_t Message, int TimeoutMs);
  // The same for a message that carries a path.
  uint32_t SendToRunning(uint32_t Message, const std::string& Path, int TimeoutMs);

  // What the running instance does with a message; returns the answer.
  std::function<uint32_t(uint32_t)> Handler;
  // The same for the messages that carry a path.
  std::function<uint32_t(uint32_t, const std::string&)> PathHandler;

  std::string SocketPath() const { return folder_ + "dravel.socket"; }
  std::string LockPath() const { return folder_ + "dravel.lock"; }

 private:
  void Serve();
  std::string folder_;
  Platform::TFd lock_;
  QLocalServer server_;
};

}  // namespace Dravel
