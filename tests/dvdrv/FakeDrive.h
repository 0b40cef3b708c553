// A drive whose server is a local folder: the reader and writer threads carry
// out their requests on that folder, with latency and failures injectable per
// server path. Tests build trees on it, run its runners, and save and load
// its sessions in a scratch cache folder.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "TestBuffers.h"
#include "dvdrv/Cache.h"
#include "dvdrv/Drive.h"
#include "dvdrv/Dokan.h"
#include "dvdrv/Local.h"

namespace DriveTest {

using namespace dvdrv;

// The test drive's server is the local backend's folder.
using TFakeServer = TLocalServer;
using TFakeReaderThread = TLocalReaderThread;
using TFakeWriterThread = TLocalWriterThread;

class TTestDrive : public TDrive {
 public:
  TTestDrive(const std::string& CacheDirectory, TClock& Clock, TFakeServer* Server, int32_t Readers = 2,
             int64_t SeedA = 0x0123456789ABCDEFLL, int64_t SeedB = 0x0FEDCBA987654321LL,
             bool Maintenance = false);
  ~TTestDrive() override { Destroy(); }

  TKeyTable Keys;
  int64_t SessionId = 0x1122334455667788LL;
  std::atomic<int> RetriesLeft{0};
  std::atomic<int> WriteErrors{0};
  std::atomic<int> QueueDrained{0};

  void SaveState(IRecord& Writer) override REQUIRES(DriveLock);
  void LoadState(IRecord& Reader) override REQUIRES(DriveLock);
  int64_t KeySeedA() override { return seedA_; }
  int64_t KeySeedB() override { return seedB_; }
  std::string GetCacheDirectory() override { return cacheDirectory_; }
  bool FullCache = false;
  bool IsFullCache() override { return FullCache; }
  std::unique_ptr<TRunnerThread> NewCleanerThread(TSingleRunner& Runner) override;
  std::unique_ptr<TRunnerThread> NewUpdaterThread(TSingleRunner& Runner) override;
  std::atomic<int> InSyncNotices{0};
  void NotifyInSync() override { InSyncNotices++; }
  void ScrambleBlock(void* Buffer, size_t Length, int64_t Offset) override {
    if (DuringScramble) DuringScramble();
    Keys.Apply(Buffer, Length, Offset);
  }
  void UnscrambleBlock(void* Buffer, size_t Length, int64_t Offset) override {
    if (DuringScramble) DuringScramble();
    Keys.Apply(Buffer, Length, Offset);
  }
  // Set while no other thread runs: called by every (un)scrambling, which a
  // content read or write does without the drive lock.
  std::function<void()> DuringScramble;
  // Called by CopyOutPlain after each block, without the drive lock.
  std::function<void(TFile* File, int64_t Copied)> DuringCopyOut;
  void CopyOutProgress(TFile* File, int64_t Copied) override {
    if (DuringCopyOut) DuringCopyOut(File, Copied);
  }
  std::unique_ptr<TReaderThread> NewReaderThread(TReader& Reader, int32_t Number) override;
  std::unique_ptr<TWriterThread> NewWriterThread(TWriter& Writer) override;
  int32_t ReaderThreadCount() override { return readers_; }
  bool HandleWriteError(TWriterRequest& Request) override REQUIRES(DriveLock);
  void NotifyQueueDrained() override { QueueDrained++; }
  void NotifyMountState() override { MountStateNotices++; }
  // The file-system host: a test's own, or the FUSE one.
  TDokan* TestDokan = nullptr;
  TDokan& Dokan() override { return TestDokan ? *TestDokan : TDrive::Dokan(); }
  std::atomic<int> MountStateNotices{0};

  // Test helpers, each under the drive lock.
  TFolder* AddFolder(TFolder* Parent, const std::string& Name) EXCLUDES(DriveLock);
  // A file known to both views with Content cached (scrambled).
  TFile* AddFile(TFolder* Parent, const std::string& Name, const std::string& Content = "") EXCLUDES(DriveLock);
  // "create:a write:b" of the write queue.
  std::string QueueText() EXCLUDES(DriveLock);
  // NodeCount, read under the lock.
  int32_t CountNodes() EXCLUDES(DriveLock) {
    TLockGuard guard(*this);
    return NodeCount();
  }
  size_t QueueSize() EXCLUDES(DriveLock);

 private:
  std::string cacheDirectory_;
  TFakeServer* server_;
  int32_t readers_;
  int64_t seedA_, seedB_;
  bool maintenance_;
};

// Raw bytes of a file, or "" when missing.
std::string ReadFileBytes(const std::string& Path);
void WriteFileBytes(const std::string& Path, const std::string& Bytes);
// Polls Done (with a real pause) up to about ten seconds.
bool WaitUntil(const std::function<bool()>& Done);

}  // namespace DriveTest

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace DriveTest {

// A scratch cache folder, a fake server and a drive on a manual clock; every
// object of the tree must be gone once the drive is.
class DriveFixture : public ::testing::Test {
 protected:
  TestSupport::TScratchFolder scratch;
  const std::string cacheDir = scratch.path() + "/cache/";
  TFakeServer server{scratch.path() + "/server"};
  TManualClock clock;
  std::unique_ptr<TTestDrive> drive;

  void SetUp() override {
    int32_t code = 0;
    std::string text;
    ASSERT_TRUE(PrepareCacheDirectory(cacheDir, code, text)) << text;
    drive = MakeDrive();
  }
  std::unique_ptr<TTestDrive> MakeDrive(int32_t readers = 2, int64_t seedA = 0x0123456789ABCDEFLL,
                                        int64_t seedB = 0x0FEDCBA987654321LL) {
    return std::make_unique<TTestDrive>(cacheDir, clock, &server, readers, seedA, seedB);
  }
  // The shutdown's part of the tree, the last save, and the tear-down.
  void ShutDown(std::unique_ptr<TTestDrive>& d) {
    {
      TLockGuard guard(*d);
      d->PrepareShutdownSave();
    }
    ASSERT_TRUE(d->SaveSession()) << d->LastError().Text;
    d.reset();
  }
  void TearDown() override {
    drive.reset();
    EXPECT_EQ(TReferred::LiveCount(), 0) << "reference counts not balanced";
  }
  std::string Cache(const std::string& name) { return cacheDir + name; }
  bool Exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
  }
  int Mode(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? int(st.st_mode & 0777) : -1;
  }
};

}  // namespace DriveTest
