// The drive: the tree owner with its runners, its session and its log. The
// mount thread and the file-system operations stand on this class; the server
// drive fills in the abstract operations (key seeds, cache directory, thread
// classes, write-error questions).
//
// Construction is two-step because the runners' threads come from virtual
// operations: the most-derived constructor ends with Construct(), and the
// most-derived destructor starts with Destroy().
#pragma once

#include <atomic>
#include <memory>

#include "Common/Log.h"
#include "dvdrv/Reader.h"
#include "dvdrv/Session.h"
#include "dvdrv/Tree.h"
#include "dvdrv/Writer.h"

namespace dvdrv {

// Saving the session failed; the drive unmounts.
inline constexpr int32_t kSaveSessionErrorCode = 0x40002;
inline constexpr const char* kSaveSessionErrorText = "Failed to save session to disk (%s)";

class TDrive : public TTreeOwner {
 public:
  explicit TDrive(TClock& Clock);
  ~TDrive() override;

  // Creates the reader (ReaderThreadCount threads), the writer, and the
  // cleaner, updater and linker when their thread classes exist; then the root.
  void Construct();
  // Stops and frees the runners and dismantles the tree. Idempotent.
  void Destroy();

  std::unique_ptr<TReader> ReaderRunner;
  std::unique_ptr<TWriter> WriterRunner;
  std::unique_ptr<TSingleRunner> CleanerRunner;
  std::unique_ptr<TSingleRunner> UpdaterRunner;
  std::unique_ptr<TSingleRunner> LinkerRunner;
  std::atomic<bool> Offline{false};
  TFolder* Root = nullptr;  // the drive holds one reference
  // The last failure; under the drive lock.
  int32_t ErrorCode = 0;
  std::string ErrorText;

  // Thread classes.
  virtual std::unique_ptr<TReaderThread> NewReaderThread(TReader& Reader, int32_t ThreadNumber) = 0;
  virtual std::unique_ptr<TWriterThread> NewWriterThread(TWriter& Writer) = 0;
  virtual std::unique_ptr<TRunnerThread> NewCleanerThread(TSingleRunner& Runner) { return nullptr; }
  virtual std::unique_ptr<TRunnerThread> NewUpdaterThread(TSingleRunner& Runner) { return nullptr; }
  virtual std::unique_ptr<TRunnerThread> NewLinkerThread(TSingleRunner& Runner) { return nullptr; }
  virtual int32_t ReaderThreadCount() = 0;

  // Notifications to the host; nothing here.
  virtual void NotifyMountState() {}
  virtual void NotifyOfflineChanged() {}
  virtual void NotifyInSync() {}
  virtual void NotifyQueueDrained() {}
  // Whether the writer retries a failed request.
  virtual bool HandleWriteError(TWriterRequest& Request) = 0;

  // The drive log (lines are written whole from any thread).
  bool OpenLog(const std::string& FileName, int32_t& Code, std::string& Text);
  void CloseLog() { LogFile.Close(); }
  void Log(const std::string& Text) override;
  void LogFmt(std::string_view Fmt, std::initializer_list<Common::TFormatArg> Args) override;
  void LogSeparator() override;

  // Dismantles every node and the queue, then makes a new root.
  void ClearNodes() override;

  // Reads "Session" (or, when it is missing or damaged, a complete
  // "Session.new" left by an interrupted save), empties the tree when neither
  // could be used, queues the upload of every modified file that has none
  // queued, then checks the cache directory. 0, 1 or 2 as LoadFromFile.
  int32_t LoadSession();
  // Writes "Session.new", flushes it, renames it over "Session". On failure
  // the drive unmounts with code 0x40002.
  bool SaveSession();
  // Queues an upload for every live modified file with a local parent and no
  // write request queued, so that no change stays local.
  void QueueUnsavedWrites();
  // The tree's part of the shutdown before the last save: unsaved writes are
  // queued, and the cache files of live files are kept.
  void PrepareShutdownSave();

  // Runner groups.
  bool InitializeRunners(int32_t& Code, std::string& Text);
  void StartRunners();
  void StopRunners();
  void WaitRunnersIdle();
  void FinalizeRunners();

  // Changes Offline and tells the host when mounted.
  void SetOffline(bool Flag);
  // Every file that is neither modified nor open loses its cached content.
  void ClearCache();

 protected:
  // A failed save unmounts the drive (the mount thread does it); nothing here.
  virtual void UnmountAfterError() {}
  int32_t MountState() const { return mountState_; }
  std::atomic<int32_t> mountState_{0};
  Common::TLogFile LogFile;

 private:
  int32_t LoadSessionFile(const std::string& Path);
  bool destroyed_ = false;
};

}  // namespace dvdrv
