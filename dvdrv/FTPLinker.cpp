/*
 * Holds the linker thread's own server connection and uses it to tell whether the server can be
 * reached. Initialize creates it and Finalize drops it; Deactivate disconnects it. Each of these
 * takes connectionLock_. CheckConnectivity probes with a configure and connect only while the
 * drive is offline.
 */
#include "Common/Constants.h"
#include "Common/FtpSettings.h"
#include "dvdrv/FTP.h"

namespace dvdrv {

bool TFTPLinkerThread::Initialize(int32_t& ErrorCode, std::string& ErrorText) {
  TLinkerThread::Initialize(ErrorCode, ErrorText);
  auto connection = Drive.CreateConnection(ErrorCode, ErrorText);
  if (!connection) return false;
  std::lock_guard<std::mutex> g(connectionLock_);
  connection_ = std::move(connection);
  return true;
}

void TFTPLinkerThread::Finalize() {
  // Declared before the guard, so the connection is destroyed after the mutex is released.
  std::unique_ptr<Platform::TFtpConnection> gone;
  std::lock_guard<std::mutex> g(connectionLock_);
  gone = std::move(connection_);
}

void TFTPLinkerThread::Deactivate() {
  TLinkerThread::Deactivate();
  std::lock_guard<std::mutex> g(connectionLock_);
  if (connection_) connection_->Disconnect();
}

bool TFTPLinkerThread::CheckConnectivity() {
  bool reachable = true;
  // With fast detection on, a failed network check decides the answer without touching the
  // connection.
  if (Drive.Settings.Client.FastNetworkDetection && !Common::NetworkConnected(Common::ServiceFtpHost())) {
    reachable = false;
  } else if (Drive.Offline) {
    Platform::TFtpConnection* c = nullptr;
    {
      std::lock_guard<std::mutex> g(connectionLock_);
      c = connection_.get();
    }
    // The object lives until Finalize, which runs once this thread is idle.
    int32_t code = 0;
    std::string text;
    // A missing connection counts as unreachable, and Connect runs only after Configure succeeds.
    reachable = c && Drive.Configure(*c, code, text) && Drive.Connect(*c, code, text, false);
    // The probe never keeps the session open, whatever its result.
    if (c) c->Disconnect();
  }
  return reachable;
}

}  // namespace dvdrv
