// A drive whose server is a local folder. Its reader and writer threads carry
// out their requests on that folder, with latency and failures injectable per
// server path, so that every callback and thread of the drive runs for real
// without a network: the command-line host mounts it, and the tests build
// their trees on it.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "dvdrv/Cache.h"
#include "dvdrv/Drive.h"
#include "dvdrv/Maintenance.h"

namespace dvdrv {

// The folder standing in for the server.
class TLocalServer {
 public:
  explicit TLocalServer(std::string Root);
  const std::string Root;
  // Every server operation waits this long first (outside the drive lock),
  // and fails when its thread is deactivated meanwhile.
  std::atomic<int> LatencyMs{0};
  // Called in the writer thread, outside the drive lock, while an upload runs.
  std::function<void()> DuringUpload;
  // The next Times operations on Path fail.
  void FailNext(const std::string& Path, int Times);
  bool ShouldFail(const std::string& Path);
  bool Pause(const std::atomic<bool>& Active) const;
  std::string Read(const std::string& Path) const;
  void Write(const std::string& Path, const std::string& Bytes) const;

 private:
  std::mutex mutex_;
  std::map<std::string, int> failures_;
};

class TLocalReaderThread : public TReaderThread {
 public:
  TLocalReaderThread(TReader& Reader, int32_t Number, TLocalServer& Server)
      : TReaderThread(Reader, Number), Server(Server) {}
  bool Download(TReaderReadRequest& Request) override REQUIRES(DriveLock);
  bool ListFolder(TReaderListRequest& Request) override REQUIRES(DriveLock);
  TLocalServer& Server;
};

class TLocalWriterThread : public TWriterThread {
 public:
  TLocalWriterThread(TWriter& Writer, TLocalServer& Server) : TWriterThread(Writer), Server(Server) {}
  bool Upload(TWriterWriteRequest& Request) override REQUIRES(DriveLock);
  bool CreateOnServer(TWriterCreateRequest& Request) override REQUIRES(DriveLock);
  bool DeleteOnServer(TWriterDeleteRequest& Request) override REQUIRES(DriveLock);
  bool MoveOnServer(TWriterMoveRequest& Request) override REQUIRES(DriveLock);
  TLocalServer& Server;
};

// The linker of the local drive: the folder is reachable while it exists.
class TLocalLinkerThread : public TLinkerThread {
 public:
  TLocalLinkerThread(TSingleRunner& Runner, TLocalServer& Server) : TLinkerThread(Runner), Server(Server) {}
  bool CheckConnectivity() override;
  TLocalServer& Server;
};

struct TLocalDriveSettings {
  char Letter = 'S';
  std::string Username = "user";
  std::string ServerFolder;  // the folder standing in for the account
  std::string CacheFolder;   // ends with "/"
  std::string MountRoot;     // letter L mounts at MountRoot/L
  std::string LogFolder;     // empty: no log
  int64_t SeedA = 0x0123456789ABCDEFLL, SeedB = 0x0FEDCBA987654321LL;
  int32_t ReaderThreads = 4;
  int32_t DokanThreads = 4;
  int32_t CacheStrategy = 1;  // 0 minimal, 1 smart, 2 total
  int64_t CacheLimit = 256ll << 20;
  int64_t QuotaTotal = 10ll << 30;
  bool WithLinker = true;  // the linker checks that the folder exists
};

// The drive on a local folder. Its session and cache live in CacheFolder as
// the server drive's do; the quota figures are given.
class TLocalDrive : public TDrive {
 public:
  TLocalDrive(const TLocalDriveSettings& Settings, TClock& Clock = SystemClock());
  ~TLocalDrive() override { Destroy(); }

  TLocalDriveSettings Settings;
  TLocalServer Server;
  TKeyTable Keys;
  int64_t SessionId = 0;

  void SaveState(IRecord& Writer) override REQUIRES(DriveLock);
  void LoadState(IRecord& Reader) override REQUIRES(DriveLock);
  int64_t KeySeedA() override { return Settings.SeedA; }
  int64_t KeySeedB() override { return Settings.SeedB; }
  std::string GetCacheDirectory() override { return Settings.CacheFolder; }
  bool IsFullCache() override { return Settings.CacheStrategy == 2; }
  void ScrambleBlock(void* Buffer, size_t Length, int64_t Offset) override { Keys.Apply(Buffer, Length, Offset); }
  void UnscrambleBlock(void* Buffer, size_t Length, int64_t Offset) override { Keys.Apply(Buffer, Length, Offset); }
  std::unique_ptr<TReaderThread> NewReaderThread(TReader& Reader, int32_t Number) override;
  std::unique_ptr<TWriterThread> NewWriterThread(TWriter& Writer) override;
  std::unique_ptr<TRunnerThread> NewCleanerThread(TSingleRunner& Runner) override;
  std::unique_ptr<TRunnerThread> NewUpdaterThread(TSingleRunner& Runner) override;
  std::unique_ptr<TRunnerThread> NewLinkerThread(TSingleRunner& Runner) override;
  int32_t ReaderThreadCount() override { return Settings.ReaderThreads; }
  int32_t DokanThreadCount() override { return Settings.DokanThreads; }
  char DriveLetter() override { return Settings.Letter; }
  std::string MountPoint() override;
  std::string VolumeUser() override { return Settings.Username; }
  // The local drive gives up a failed write at once.
  bool HandleWriteError(TWriterRequest& Request) override REQUIRES(DriveLock) { return false; }

  // Prepares the cache folder, opens the log, loads the session (a new
  // session identifier when none could be read), then the runners.
  bool InitializeDrive(TMountThread* Thread, int32_t& ErrorCode, std::string& ErrorText) override;
  // The runners end, every change still local is queued, the session saved.
  void ShutdownDrive() override;
  // The folder standing in for the server exists.
  bool StartOnline() override;
};

}  // namespace dvdrv
