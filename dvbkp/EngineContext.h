// What every task of the backup engine works over: the repository model and
// its lock, the index store, the storage of the running task, the progress
// monitor, the error lists, the parameters and the task log. The manager
// (Backup.h) is the one context of the process; each task (Tasks.h) is an
// object of its own over it. doc/architecture.md has the rules.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Common/Configuration.h"
#include "Common/Log.h"
#include "Platform/ThreadSafety.h"
#include "dvbkp/Client.h"
#include "dvbkp/EngineLock.h"
#include "dvbkp/Errors.h"
#include "dvbkp/Index.h"
#include "dvbkp/Repository.h"
#include "dvbkp/Storage.h"
#include "dvbkp/Transfers.h"
#include "dvbkp/WindowsErrors.h"
#include "dvbkp/dvbkp.h"

namespace dvbkp {

using TBackupTask = int32_t;

// Progress and statistics of the running task. Counters are atomic: the host
// reads them from its own thread while the task runs.
struct TJobMonitor {
  std::atomic<int32_t> Phase{0};
  std::atomic<bool> ScanFinished{false};
  std::atomic<int32_t> JobCount{0};
  std::atomic<int64_t> JobVolume{0}, DoneVolume{0};
  std::atomic<int64_t> QuotaTotal{0}, QuotaUsed{0}, RepositorySize{0};
  std::atomic<int32_t> TransferProgress{0};
  std::string CurrentJob;  // under the engine lock
  TDateTime StartDate = 0;
  std::atomic<int64_t> QuotaUsedAtStart{0}, RepositorySizeAtStart{0};
  std::atomic<int32_t> SnapshotsBefore{0}, SnapshotsCreated{0}, SnapshotsDeleted{0};
  std::atomic<int64_t> BytesUploaded{0}, BytesDeleted{0};
  std::atomic<int32_t> FilesScanned{0}, FilesNew{0}, FilesModified{0}, FilesDeleted{0};
  std::atomic<int32_t> CountByKind[4] = {};
  std::atomic<int64_t> VolumeScanned{0}, VolumeNew{0}, VolumeModified{0}, VolumeDeleted{0};
  std::atomic<int64_t> VolumeByKind[4] = {};
  void Reset();
};

inline constexpr size_t kMaxListEntries = 1000000;

// Paths grouped by error code, each group sorted, each path once; at most a
// million entries, then one truncation line.
class TErrorCodeList {
 public:
  void Add(int32_t code, const std::string& path);
  void Clear();
  size_t Groups() const { return groups_.size(); }
  size_t Entries() const { return count_; }
  const std::map<int32_t, std::set<std::string>>& Items() const { return groups_; }

 private:
  std::map<int32_t, std::set<std::string>> groups_;
  size_t count_ = 0;
};

// A sorted list of paths with the same limit.
class TPathSet {
 public:
  void Add(const std::string& path);
  void Clear();
  const std::set<std::string>& Items() const { return items_; }
  size_t Count() const { return count_; }  // paths added, also those past the limit

 private:
  std::set<std::string> items_;
  size_t count_ = 0;
};

enum TStatKind { skScanned = 0, skNew = 1, skModified = 2, skDeleted = 3 };

// Selection lists and filters of a write task.
struct TSelection {
  std::set<std::string> EnabledFolders, EnabledFiles, DisabledFolders, DisabledFiles;
  std::vector<std::string> EnabledFoldersInOrder, EnabledFilesInOrder;
};

// The clock a task waits with: the one set for the engine, except that a wait
// on the real clock ends as soon as the task is asked to stop.
class TWakeableClock : public IClock {
 public:
  IClock* Inner = &SystemClock();
  int64_t NowMs() override { return Inner->NowMs(); }
  void SleepMs(int64_t ms) override;
  // Ends the sleeps in progress and those that would start, until Rearm.
  void Wake();
  void Rearm();

 private:
  std::mutex mutex_;
  std::condition_variable woken_;
  bool awake_ = false;
};

// What the scan learned of a local file (or an old description said of one).
struct TLocalFile {
  int64_t Size = 0;
  TDateTime Date = 0;
  uint32_t Attributes = 0;
  uint32_t Mode = 0;  // st_mode; a symbolic link's size is its target's length
};

// The shared state of the engine's tasks. Only the task's threads change the
// model while a task runs; the host reads it under the engine lock (BK_Lock).
//
// Lock order: the engine lock (lock_), then the manager's task slot mutex,
// then the inspector's and the log file's own mutexes. The engine lock is
// never held across a storage action, a local read or write, a wait or a call
// into the host.
class TEngineContext : public ITaskLog, public ITransferMonitor {
 public:
  ~TEngineContext() override = default;

  // ITaskLog: one line of the task log (the password masked).
  void WriteLogLine(const std::string& text) override;
  bool Logging() const override { return log_.LogOpen(); }
  // ITransferMonitor
  int32_t* TransferProgress() override;
  void ResetTransferProgress() override;
  bool BeginIndexJob() override EXCLUDES(lock_);
  void EndIndexJob() override EXCLUDES(lock_);

  // Statistics of one finished item.
  void Report(const std::string& path, TStatKind kind, int32_t code, bool success, int64_t size) EXCLUDES(lock_);
  void ReportLocked(const std::string& path, TStatKind kind, int32_t code, bool success, int64_t size)
      REQUIRES(lock_);
  void AddFileError(int32_t code, const std::string& path) EXCLUDES(lock_);
  void AddFolderError(int32_t code, const std::string& path) EXCLUDES(lock_);
  // An item the backup leaves out because it is neither a regular file nor a
  // folder (Mode: its st_mode); listed, not counted as a failure.
  void Skipped(const std::string& path, unsigned mode) EXCLUDES(lock_);

  void CheckStop();
  bool StopRequested() const;
  // Notes a transfer of the task's own client (outside the storage runner)
  // that starts now: counted like a storage action under the engine lock.
  void CheckLockFree(const std::string& what);
  // Reads the main index into a fresh model without the engine lock and puts
  // it in place under the lock; nothing when the model is loaded.
  void LoadModel() EXCLUDES(lock_);
  void ReadQuota();
  // Records a name, and a folder with its parents and names, in the main
  // index (held back while the store defers).
  void RecordName(TNodeText* name);
  void RecordFolderChain(TFolder* folder);
  // Asked before a migration overwrites a repository or deletes old data; no
  // callback answers no. Never under the engine lock.
  bool Confirm(const std::string& title, const std::string& text) EXCLUDES(lock_);
  // The transfer lanes of a write or restore task (published in the
  // manager's task slot; closed by the epilogue).
  virtual void OpenLanes() = 0;

  // Parameters, with the defaults of a manager without them.
  int32_t MaxBackups() const;
  int32_t MaxBackupAge() const;
  uint32_t IgnoredAttributes() const;
  int64_t IgnoreSize() const;
  int32_t MaxDiskErrors() const;
  int32_t DelayAfterDiskError() const;

  // --- the engine lock and what it guards ---
  TEngineMutex lock_;
  TRepository model_;       // changed under lock_; read by the task's own threads between changes
  std::string modelOwner_;  // account, kind and station the loaded model belongs to
  TJobMonitor monitor_;     // counters atomic; CurrentJob under lock_
  TErrorCodeList fileErrors_ GUARDED_BY(lock_), folderErrors_ GUARDED_BY(lock_);
  TPathSet skipped_ GUARDED_BY(lock_);
  TPathSet kindPaths_[4] GUARDED_BY(lock_);
  TErrorCodeList kindErrors_[4] GUARDED_BY(lock_);
  // Files a stopped task left queued, reported when the model is cleared.
  struct TPendingFile {
    std::string Path;
    bool Modified;
    int64_t Size;
  };
  std::vector<TPendingFile> stoppedQueue_ GUARDED_BY(lock_);
  // What the host set for the next tasks.
  TBackupConfirm confirm_ GUARDED_BY(lock_) = nullptr;
  TRestoreFolderFilter folderFilter_ GUARDED_BY(lock_) = nullptr;
  TRestoreFileFilter fileFilter_ GUARDED_BY(lock_) = nullptr;
  std::string restoreBase_ GUARDED_BY(lock_);

  // --- set between tasks (StartTask), read by the task ---
  Common::TBackupEngineConfiguration params_{};
  Common::TBackupConfigurationStringStorage strings_;
  bool hasParams_ = false;
  TSelection selection_;

  // --- the running task's storage, from the prologue to the epilogue (task thread) ---
  std::unique_ptr<TClient> client_;  // published and cleared under the task slot's mutex
  std::unique_ptr<IStorageExecutor> executor_;
  std::unique_ptr<TStorageRunner> storage_;
  std::unique_ptr<TIndexStore> index_;
  std::unique_ptr<TTransferPool> pool_;  // over the lanes, while a write or restore task runs
  std::string stationFolder_;
  std::shared_ptr<std::atomic<bool>> stop_;
  TWakeableClock wakeable_;
  IClock* clock_ = &wakeable_;
  Common::TLogFile log_;

  // --- what the host reads at any time ---
  std::atomic<int32_t> actionsUnderLock_{0};
  std::atomic<int32_t> restoredFiles_{0};
  std::atomic<int64_t> restoredBytes_{0};
  std::atomic<int32_t> migrateIndex_{0}, migrateCount_{0};
};

}  // namespace dvbkp
