// The server drive on a real mount while its server is killed in the middle
// of an upload and of a download, then started again on the same port and
// folder: nothing written is lost or garbled, the queue drains after the
// reconnection, and a read that could not be served fails with an error
// rather than returning short data.
#include <chrono>
#include <cstring>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Platform/Files.h"
#include "Platform/Messages.h"
#include "ServiceEmulator.h"
#include "TestBuffers.h"
#include "dvdrv/Dokan.h"
#include "dvdrv/FTP.h"
#include "TestWait.h"

namespace DriveTest {
namespace {

namespace fs = std::filesystem;

using TestSupport::Until;

using TestSupport::RandomBytes;

using TestSupport::ReadFile;

int64_t FileSize(const std::string& Path) {
  struct stat st;
  return ::stat(Path.c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
}

// The emulation as a process of this test, on a fixed port and folder, so
// that it can be killed and started again as the same service.
class TServer {
 public:
  TServer(std::string Folder, int Port) : folder_(std::move(Folder)), port_(Port) {}
  ~TServer() { Kill(); }
  void Start() {
    const std::string state = folder_ + "/state.json";
    ::unlink(state.c_str());
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string script = std::string(DRAVEL_SOURCE_DIR) + "/tools/selvo_emulator.py";
      const std::string port = std::to_string(port_), root = folder_ + "/root";
      ::execl("/usr/bin/python3", "/usr/bin/python3", script.c_str(), "--root", root.c_str(), "--state-file",
              state.c_str(), "--ftp-port", port.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    Until([&] { return FileSize(state) > 0; }, 20000);
  }
  // No goodbye to anyone: connections just break.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::string Home() const { return folder_ + "/root/alice"; }

 private:
  std::string folder_;
  int port_;
  pid_t pid_ = -1;
};

class ServerFault : public ::testing::Test {
 protected:
  TestSupport::TScratchFolder scratch;
  Common::TMountConfiguration config{};
  Platform::TMessageQueue messages;
  std::string cache, user = "alice", password = "secret";
  std::unique_ptr<TServer> server;
  std::unique_ptr<dvdrv::TFTPDrive> drive;

  void SetUp() override {
    if (!TestSupport::HaveFuse())
      GTEST_SKIP() << "no real mount";
    const int port = TestSupport::FreeLoopbackPort();
    server = std::make_unique<TServer>(scratch.path(), port);
    server->Start();
    ::setenv("SELVO_FTP_HOST", "127.0.0.1", 1);
    ::setenv("SELVO_FTP_PORT", std::to_string(port).c_str(), 1);
    ::setenv("DRAVEL_MOUNT_ROOT", (scratch.path() + "/mnt").c_str(), 1);
    cache = scratch.path() + "/cache/";
    config.NotifyWindow = messages.Handle();
    config.DriveLetter = 'F';
    config.CacheStrategy = 1;
    config.CacheFolder = cache.c_str();
    config.CacheSizeDiskPercentage = 10;
    config.Client.ClientKind = Common::ckFTP;
    config.Client.Username = user.c_str();
    config.Client.Password = password.c_str();
    config.Client.Passive = 1;
    drive = std::make_unique<dvdrv::TFTPDrive>(config, 0);
    drive->Mount();
    ASSERT_TRUE(Until(
        [&] {
          struct stat st;
          return dvdrv::IsMountPoint(Mnt()) && ::stat(Mnt().c_str(), &st) == 0 && drive->MountState() == 2;
        },
        15000));
  }
  void TearDown() override {
    drive.reset();
    server.reset();
  }
  std::string Mnt() { return scratch.path() + "/mnt/F"; }
  bool QueueEmpty() {
    messages.Pump([](const Platform::TMessage&) -> intptr_t { return 0; });
    dvdrv::TLockGuard guard(*drive);
    return drive->WriterRunner->Queue.empty();
  }
};

TEST_F(ServerFault, ServerKilledDuringAnUploadAndStartedAgain) {
  const std::string content = RandomBytes(24 << 20, 11);
  { std::ofstream(Mnt() + "/big.bin", std::ios::binary) << content; }
  // Killed once the staging file holds part of the upload.
  ASSERT_TRUE(Until(
      [&] {
        std::error_code ec;
        for (auto& e : fs::directory_iterator(server->Home() + "/.Packet", ec))
          if (e.is_regular_file() && FileSize(e.path()) > (2 << 20)) return true;
        return false;
      },
      30000));
  server->Kill();
  ASSERT_TRUE(Until([&] { return drive->Offline.load(); }, 20000));
  // Offline, the file is still all here.
  EXPECT_TRUE(ReadFile(Mnt() + "/big.bin") == content);
  server->Start();
  ASSERT_TRUE(Until([&] { return !drive->Offline.load(); }, 20000));
  ASSERT_TRUE(Until([&] { return QueueEmpty(); }, 60000));
  EXPECT_TRUE(ReadFile(server->Home() + "/big.bin") == content);
  EXPECT_TRUE(ReadFile(Mnt() + "/big.bin") == content);
}

TEST_F(ServerFault, ServerKilledDuringADownloadAndStartedAgain) {
  const std::string content = RandomBytes(24 << 20, 12);
  {
    std::ofstream out(server->Home() + "/big.bin", std::ios::binary);
    out << content;
  }
  ASSERT_EQ(::access((Mnt() + "/big.bin").c_str(), F_OK), 0);
  // A program reads the whole file while the server goes away under it.
  std::string got;
  int error = 0;
  std::thread reader([&] {
    int fd = ::open((Mnt() + "/big.bin").c_str(), O_RDONLY);
    if (fd < 0) {
      error = errno;
      return;
    }
    std::vector<char> block(1 << 20);
    for (;;) {
      ssize_t n = ::read(fd, block.data(), block.size());
      if (n < 0) {
        error = errno;
        break;
      }
      if (n == 0) break;
      got.append(block.data(), size_t(n));
    }
    ::close(fd);
  });
  ASSERT_TRUE(Until(
      [&] {
        for (int i = 1; i <= 4; ++i)
          if (FileSize(cache + "InPacket" + std::to_string(i)) > (2 << 20)) return true;
        return false;
      },
      30000));
  server->Kill();
  reader.join();
  // Either it all came before the end, or the read failed: never short data.
  if (error == 0)
    EXPECT_TRUE(got == content) << got.size();
  else
    EXPECT_TRUE(got.size() < content.size() && content.compare(0, got.size(), got) == 0);
  server->Start();
  ASSERT_TRUE(Until([&] { return !drive->Offline.load(); }, 20000));
  // Back online, the file shows again after the next listing and reads whole.
  ASSERT_TRUE(Until([&] { return ::access((Mnt() + "/big.bin").c_str(), F_OK) == 0; }, 20000));
  EXPECT_TRUE(ReadFile(Mnt() + "/big.bin") == content);
}

}  // namespace
}  // namespace DriveTest
