// The backup engine: one manager per process, holding the repository model of
// one station, running one task at a time in a thread of its own.
//
// Locks, in the order they may be taken: the engine lock (re-entrant) guards
// the model, the upload queue, the job text and the error lists, and is held
// only while they change (never across storage actions, local file I/O, waits
// or calls into the host); the task slot's mutex guards the running task and
// its client, so that stopping a task and asking its state never wait for the
// engine lock; the log file's own mutex comes last. Messages to the host are
// posted with no lock held. doc/backup-engine.md has the rules in full.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Common/Configuration.h"
#include "Common/Log.h"
#include "dvbkp/Client.h"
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

class TBackupThread;

// Leaves a held lock for the length of a scope and takes it again at the end,
// also when the scope is left by an exception.
template <class TLock>
class TUnlocked {
 public:
  explicit TUnlocked(TLock& lock) : lock_(lock) { lock_.unlock(); }
  ~TUnlocked() { lock_.lock(); }
  TUnlocked(const TUnlocked&) = delete;
  TUnlocked& operator=(const TUnlocked&) = delete;

 private:
  TLock& lock_;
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

// Where a folder of the snapshot goes: the path shown in logs and error lists,
// and the name to open relative to its parent (a root restored in place: its
// full path).
struct TRestoreTarget {
  std::string Path;
  std::string Name;
};

// One folder of one snapshot that the queue pass selected, with its selected
// files and subfolders. Snapshots share unchanged folder and file objects, so
// what a snapshot restores is kept here, per snapshot, and never as marks on
// the shared objects (which the next snapshot's pass would clear).
struct TRestoreStep {
  TFolder* Folder = nullptr;
  TRestoreTarget Target;
  std::vector<TFile*> Files;
  std::vector<TRestoreStep> Subfolders;
};

// What the scan learned of a local file (or an old description said of one).
struct TLocalFile {
  int64_t Size = 0;
  TDateTime Date = 0;
  uint32_t Attributes = 0;
  uint32_t Mode = 0;  // st_mode; a symbolic link's size is its target's length
};

class TBackupManager : public ITaskLog, public ITransferMonitor {
 public:
  TBackupManager();
  ~TBackupManager() override;

  // --- the host's calls ---
  void StartTask(TBackupTask kind, const Common::TBackupEngineConfiguration* params);
  // Asked before a migration overwrites a repository or deletes old data; no
  // callback answers no.
  void SetConfirmation(TBackupConfirm confirm);
  int32_t MigrateIndex() const { return migrateIndex_; }
  int32_t MigrateCount() const { return migrateCount_; }
  // The restore task's filters and destination (empty: the paths items were saved from).
  void SetRestore(TRestoreFolderFilter folders, TRestoreFileFilter files, const std::u16string& destination);
  // Copies the parameters and starts the last task kind again; nothing while a task runs.
  void Restart(const Common::TBackupEngineConfiguration& params);
  void Stop();
  TBackupTask State();
  bool TaskRunning();
  void Clear();
  TEngineMutex& Lock() { return lock_; }
  int32_t ErrorCode() const { return errorCode_; }
  const std::string& ErrorText() const { return errorText_; }
  TRepository& Model() { return model_; }
  TJobMonitor& Monitor() { return monitor_; }
  int32_t Speed();
  void AssignBandwidthLimits(int32_t upload, int32_t download);
  // Connections a task uses at once for its transfers (1 to kMaxConnections).
  void SetConnections(int32_t count);
  int32_t Connections() const { return connections_; }
  static constexpr int32_t kDefaultConnections = 4;
  static constexpr int32_t kMaxConnections = 16;
  int32_t ErrorCount();
  const std::string& ErrorReport(const std::string& fileHeader, const std::string& folderHeader,
                                 const std::string& groupFormat);
  const std::string& CurrentJobText();
  bool EnumerateStations(const Common::TBackupEngineConfiguration& params, bool old, std::string& names,
                         int32_t& code, std::string& text);

  // Storage waits and the clock, replaceable by tests.
  void SetClock(IClock* clock) { wakeable_.Inner = clock ? clock : &SystemClock(); }
  // Sees every storage action of the next tasks first (tests interrupt tasks with it).
  void SetStorageInspector(std::function<void(const TStorageAction&)> inspect) { inspect_ = std::move(inspect); }
  // Storage actions of the last task that started while their thread held the
  // engine lock (its rules allow none; each is also logged).
  int32_t StorageActionsUnderLock() const { return actionsUnderLock_; }
  // Notes a transfer of the task's own client (outside the storage runner)
  // that starts now: counted like a storage action under the engine lock.
  void CheckLockFree(const std::string& what);

  // ITaskLog: one line of the task log (standard output in the base engine).
  void WriteLogLine(const std::string& text) override;
  // ITransferMonitor
  int32_t* TransferProgress() override;
  void ResetTransferProgress() override;
  bool BeginIndexJob() override;
  void EndIndexJob() override;

  // Statistics of one finished item.
  void Report(const std::string& path, TStatKind kind, int32_t code, bool success, int64_t size);
  void AddFileError(int32_t code, const std::string& path);
  void AddFolderError(int32_t code, const std::string& path);
  // An item the backup leaves out because it is neither a regular file nor a
  // folder (Mode: its st_mode); listed, not counted as a failure.
  void Skipped(const std::string& path, unsigned mode);
  // The skipped items of the last backup: their paths one a line, and their count.
  const std::string& SkippedText(int32_t& count);
  // The files and bytes the last restore wrote to the disk.
  int32_t RestoredFiles(int64_t& bytes) const {
    bytes = restoredBytes_;
    return restoredFiles_;
  }

 protected:
  // --- the task frame ---
  void RunTask(std::shared_ptr<TBackupThread> thread, TBackupTask kind);
  void Prologue(TBackupTask kind);
  void Epilogue(TBackupTask kind);
  // The report of a write task: to the host (0x805) and to the service.
  void SendTaskReport();
  void CheckStop();
  bool StopRequested() const;

  // Runs a task body between the prologue and the epilogue; the epilogue runs
  // whatever happened, with the outcome already in the last error.
  template <class Body>
  void Framed(TBackupTask kind, Body&& body) {
    Caught([&] {
      Prologue(kind);
      body();
    });
    Epilogue(kind);
  }
  // Runs Body; whatever it raises becomes the last error: an EBackupError its
  // code and text, a damaged index 1392 (the file is corrupt), anything else -1
  // with its message.
  template <class Body>
  void Caught(Body&& body) {
    try {
      body();
    } catch (const EBackupError& e) {
      SetLastError(e.Code, e.Text);
    } catch (const EIndexDamaged& e) {
      SetLastError(kErrorFileCorrupt, e.what());
    } catch (const std::exception& e) {
      SetLastError(-1, e.what());
    } catch (...) {
      SetLastError(-1, "Unknown error");
    }
  }
  void SetLastError(int32_t code, const std::string& text);
  // Who the loaded model belongs to: account, client kind, station, local root.
  std::string ModelOwner() const;

  // --- tasks ---
  void ReadTask();
  void WriteTask();
  void DeleteTask();
  void RestoreTask();
  void MigrateTask();
  void ReadQuota();
  // The transfer lanes of a write or restore task: Connections() connections
  // of their own beside the task's client (none for one connection, or for a
  // client kind that writes one archive). Closed by the epilogue.
  void OpenLanes();
  void CloseLanes();
  // The bandwidth limits of one lane: the task's limits shared among them.
  void ApplyLaneLimits();

  // --- migration (Migrate.cpp) ---
  void FindOldSnapshots();
  void PrepareMigrationTarget();
  void ReaderThread(const struct TOldSession& session);
  bool DownloadOldFile(TFile* file, const std::string& scratch);
  bool PrepareScratch(const std::string& scratch);
  void DeleteOldData();
  bool Confirm(const std::string& title, const std::string& text);

  // --- restore (Restore.cpp) ---
  bool RestoreTarget(TFolder* folder, const std::string& base, bool root, TRestoreTarget& target);
  // False when the folder is not restored (not complete, not chosen, or a
  // name that cannot be used); Step then holds what is.
  bool QueueRestore(int32_t snapshot, TFolder* folder, const std::string& base, bool root, TRestoreStep& step);
  void RestoreFolder(const TRestoreStep& step, int parentFd);
  void RestoreFile(TFile* file, int folderFd, const std::string& destinationFolder);
  // A saved symbolic link, made as a link at Name (Target: the free name it is
  // made under first when something is at Name).
  void RestoreLink(TFile* file, int folderFd, const std::string& path, const std::string& name,
                   const std::string& target, bool exists);
  // Downloads the file's pieces in order, checking each and the whole content
  // against their CRC-32, and hands each to Write; false (the file listed as an
  // error) when a check or Write fails.
  bool FetchContent(TFile* file, const std::string& path, const std::function<bool(const std::string&)>& write);
  // Asks the lanes for the hive indexes and pieces of the files that follow
  // File in the restore's order, within a window of files and bytes.
  void ReadAhead(TFile* file);
  static constexpr size_t kReadAheadFiles = 512;
  static constexpr size_t kReadAheadBytesPerLane = size_t(8) << 20;
  // Lists the file at Path as corrupted (1392) and logs Why.
  void FileCorrupted(const std::string& path, const std::string& why);

  // Reads the main index into a fresh model without the engine lock and puts
  // it in place under the lock; nothing when the model is loaded.
  void LoadModel();

  // --- snapshot creation (Write.cpp) ---
  void ScanThread();
  void ScanFolder(TFolder* folder, const std::string& path);
  void ScanSingleFile(const std::string& entry);
  void AcceptFile(TFolder* folder, const std::string& name, const TLocalFile& info);
  TFile* PreviousVersion(TFolder* folder, const std::u16string& name) const;
  TFile* QueueNewFile(TFolder* folder, const std::u16string& name, const TLocalFile& info, TFile* previous,
                      const std::string& path, int volumeFactor);
  void ProcessFile(TFile* file, const std::string* scratch = nullptr);
  void RecordFolderChain(TFolder* folder);
  void RecordName(TNodeText* name);
  void RecordHive(THive* hive);
  void StorePiece(THive* hive, TPiece* piece, const char* data);
  void MarkDirtyAhead(THive* hive);
  void CommitUploads();
  // A queued file whose hive must be marked dirty before new pieces go into
  // its folder: the mark is held back with the other chunks and the file waits
  // for the next commit, so that modified files share commits.
  bool WaitsForDirtyMark(TFile* file);
  void ProcessWaiting();
  bool CommitDue() const;
  void RemoveUnrecordedHiveFolders();
  void RemoveUnrecordedPieces(THive* hive);
  // Runs Body without the engine lock: in a write task the lock is not held
  // there at all; a migration leaves the one it holds.
  template <class Body>
  void Outside(Body&& body) {
    if (lockFreeTask_) {
      body();
    } else {
      TUnlocked<TEngineMutex> released(lock_);
      body();
    }
  }
  void AttachUnchanged(TBackup* backup);
  void DropUnrecorded(TBackup* backup);
  void StopScan(std::unique_lock<TEngineMutex>& lock);
  // The upload loop shared by the write and migration tasks: the next queued
  // file (waiting while the scan goes on), nullptr once both are done; and the
  // wind-down whatever ended the loop.
  void BeginUploads();
  TFile* NextQueued(std::unique_lock<TEngineMutex>& lock);
  void EndUploads(std::unique_lock<TEngineMutex>& lock, bool migrating);
  TFolder* NewFolder(TBackup* backup, TFolder* parent, const std::u16string& name, uint32_t attributes);
  TNodeText* NameFor(const std::u16string& text);
  bool FolderExcluded(const std::string& path) const;
  bool MaskMatches(const std::string& name) const;

  // --- retention (Collect.cpp) ---
  void ApplyRetention();
  void Collect();

  // Parameters, with the defaults of a manager without them.
  int32_t MaxBackups() const;
  int32_t MaxBackupAge() const;
  uint32_t IgnoredAttributes() const;
  int64_t IgnoreSize() const;
  int32_t MaxDiskErrors() const;
  int32_t DelayAfterDiskError() const;

  TEngineMutex lock_;
  std::mutex taskMutex_;                   // the task slot: thread_ and client_
  std::mutex enumerationMutex_;            // station enumerations, one at a time
  std::shared_ptr<TBackupThread> thread_;  // the running task, under the task slot's mutex
  TBackupTask lastKind_ = btIdle;
  int32_t errorCode_ = 0;
  std::string errorText_;

  TRepository model_;
  std::string modelOwner_;  // account, kind and station the loaded model belongs to

  Common::TBackupEngineConfiguration params_{};
  Common::TBackupConfigurationStringStorage strings_;
  bool hasParams_ = false;
  TSelection selection_;

  TJobMonitor monitor_;
  TErrorCodeList fileErrors_, folderErrors_;
  TPathSet skipped_;
  std::string skippedText_;
  TPathSet kindPaths_[4];
  TErrorCodeList kindErrors_[4];

  // The running task's storage, from the prologue to the epilogue.
  std::unique_ptr<TClient> client_;  // published and cleared under the task slot's mutex
  std::unique_ptr<IStorageExecutor> executor_;
  std::unique_ptr<TStorageRunner> storage_;
  std::unique_ptr<TIndexStore> index_;
  struct TLane {
    std::unique_ptr<TClient> Client;
    std::unique_ptr<TServerStorage> Executor;
    std::unique_ptr<TStorageRunner> Runner;
  };
  std::vector<TLane> lanes_;             // clients published and cleared under the task slot's mutex
  std::unique_ptr<TTransferPool> pool_;  // over lanes_, while a write or restore task runs
  std::atomic<int32_t> connections_{kDefaultConnections};
  std::atomic<bool> lanesStop_{false};  // the task's stop, and the end of the lanes
  int32_t uploadLimit_ = -1, downloadLimit_ = -1;  // assigned while a task runs (-1: the parameters')
  std::mutex inspectMutex_;  // the inspector sees one action at a time, whichever lane runs it
  std::string stationFolder_;
  std::shared_ptr<std::atomic<bool>> stop_;
  TWakeableClock wakeable_;
  IClock* clock_;  // the wakeable clock
  std::function<void(const TStorageAction&)> inspect_;
  std::atomic<int32_t> actionsUnderLock_{0};

  Common::TLogFile log_;
  bool logCreated_ = false;
  std::string logName_;
  bool indexJobSet_ = false;

  // The write task's queue and scan thread.
  std::vector<TFile*> queue_;  // top is the back
  std::vector<TFile*> waiting_;            // files whose hive's dirty mark is not committed yet
  std::set<const THive*> dirtyPending_;    // hives whose dirty mark is held back
  std::thread scan_;
  std::atomic<bool> scanEnded_{false};
  std::atomic<bool> scanStop_{false};
  std::mutex wakeMutex_;
  std::condition_variable wake_;
  bool wakeSet_ = false;
  TBackup* newBackup_ = nullptr;
  std::vector<char> readBuffer_;
  struct TFileWork {
    int Errors = 0;
    int64_t LastFailureMs = 0;
    std::string Path;  // for the error lists, without touching the file object
    bool Modified = false;
    int64_t Size = 0;
  };
  bool modelLost_ = false;  // a main index append failed: clear once the scan has stopped
  bool lockFreeTask_ = false;  // the running write task holds the engine lock only around model changes
  int64_t lastCommitMs_ = 0;
  static constexpr int64_t kCommitMinBytes = 65536;
  static constexpr int64_t kCommitIntervalMs = 5000;
  // Hives left dirty by an earlier task: their folders may hold pieces that
  // an interruption left unrecorded.
  std::set<int32_t> staleDirty_;
  std::map<TFile*, TFileWork> work_;
  // Files a stopped task left queued, reported when the model is cleared.
  struct TPendingFile {
    std::string Path;
    bool Modified;
    int64_t Size;
  };
  std::vector<TPendingFile> stoppedQueue_;

  std::string errorsText_, currentJobCopy_;

  TRestoreFolderFilter folderFilter_ = nullptr;
  TRestoreFileFilter fileFilter_ = nullptr;
  std::string restoreBase_;
  int32_t restoreFolders_ = 0, restoreFiles_ = 0;
  // Folders and files queued by the restore in work, with where they go: a
  // folder or file that several chosen snapshots share is restored once.
  std::set<std::pair<const TNode*, std::string>> restoreQueued_;
  // The restore's files in the order it takes them, what the lanes were asked
  // to read for each, and how far the reading ahead has gone.
  std::vector<TFile*> restoreOrder_;
  std::vector<std::vector<std::pair<std::string, std::string>>> restoreKeys_;
  size_t restoreCursor_ = 0, discardFrom_ = 0, aheadUntil_ = 0;
  size_t aheadPiece_ = 0;  // the next piece of file aheadUntil_ to ask for
  std::set<const THive*> aheadFailed_;
  // What reached the disk in the last restore.
  std::atomic<int32_t> restoredFiles_{0};
  std::atomic<int64_t> restoredBytes_{0};

  TBackupConfirm confirm_ = nullptr;
  std::string oldRoot_;
  std::vector<std::string> oldSnapshots_;
  std::atomic<int32_t> migrateIndex_{0}, migrateCount_{0};
};

// The process's engine, made by the first task or enumeration.
TBackupManager* Engine();
TBackupManager& CreateEngine();

}  // namespace dvbkp
