// The tray program's side of the file manager's requests, in the test's own
// process: the tray's TSingleInstance listening on the per-user socket of a
// private runtime folder, answering queries with the tray's ContextMenuQuery
// over a fake drive library (drive S active), and recording the publish and
// share requests. The drive's items are real files under a private mount root
// (DRAVEL_MOUNT_ROOT). The extension's calls block, so they run on another
// thread while this one serves the socket (OffThread).
#pragma once

#include <QCoreApplication>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <thread>
#include <utility>
#include <vector>

#include "Common/SharedMemory.h"
#include "Dravel/UnitLocalize.h"
#include "Dravel/UnitMutex.h"
#include "Dravel/UnitPublish.h"
#include "tests/dravel/FakeDrives.h"

namespace DvpubTest {

inline QCoreApplication& TestApplication() {
  static int argc = 1;
  static char name[] = "dvpub_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app = new QCoreApplication(argc, argv);
  return *app;
}

// Runs Work on another thread while this one serves the tray's socket.
template <class F>
auto OffThread(F Work) {
  auto done = std::async(std::launch::async, std::move(Work));
  while (done.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  return done.get();
}

class TTrayRig {
 public:
  // BlockName: the shared block the tray writes into (the default one, or a
  // private one for this test).
  explicit TTrayRig(const std::string& BlockName) : blockName_(BlockName) {
    TestApplication();
    char pattern[] = "/tmp/dvpub-test-XXXXXX";
    Root = ::mkdtemp(pattern);
    Runtime = Root + "/run";
    ::mkdir(Runtime.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", Runtime.c_str(), 1);
    MountRoot = Root + "/mnt";
    ::setenv("DRAVEL_MOUNT_ROOT", MountRoot.c_str(), 1);
    std::filesystem::create_directories(MountRoot + "/S/Dossier");
    std::ofstream(MountRoot + "/S/Dossier/a.txt") << "a";
    std::filesystem::create_directories(Root + "/elsewhere");
    std::ofstream(Root + "/elsewhere/b.txt") << "b";
    Drives.Mounted(0, "demo", "pw", 'S');
    Common::CloseSharedBlock();
    // A block this rig makes is removed again; the user's own one stays.
    const int existing = ::shm_open(blockName_.c_str(), O_RDONLY, 0);
    madeBlock_ = existing < 0;
    if (existing >= 0) ::close(existing);
    Common::OpenSharedBlock(false, blockName_);
    std::memset(Common::SharedBlock, 0, sizeof(Common::TSharedBlock));
  }
  ~TTrayRig() {
    Stop();
    Common::CloseSharedBlock();
    if (madeBlock_) ::shm_unlink(blockName_.c_str());
    std::filesystem::remove_all(Root);
  }

  // Starts the tray's listening side; false when it could not.
  bool Start() {
    instance_ = std::make_unique<Dravel::TSingleInstance>(Runtime + "/dravel/");
    int error = 0;
    if (!instance_->Acquire(error) || error != 0) return false;
    instance_->PathHandler = [this](uint32_t message, const std::string& path) -> uint32_t {
      std::lock_guard<std::mutex> lock(mutex_);
      Requests.emplace_back(message, path);
      if (message == Dravel::kContextMenuQuery) return Dravel::ContextMenuQuery(Drives, Texts, path);
      return 1;
    };
    return true;
  }
  void Stop() { instance_.reset(); }

  std::vector<std::pair<uint32_t, std::string>> TakeRequests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(Requests, {});
  }

  std::string SocketPath() const { return Runtime + "/dravel/dravel.socket"; }

  std::string Root, Runtime, MountRoot;
  DravelTest::TFakeDriveLibrary Drives;
  Dravel::TLocalizer Texts;
  std::vector<std::pair<uint32_t, std::string>> Requests;

 private:
  std::string blockName_;
  bool madeBlock_ = false;
  std::mutex mutex_;
  std::unique_ptr<Dravel::TSingleInstance> instance_;
};

}  // namespace DvpubTest
