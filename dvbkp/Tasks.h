// The engine's tasks, one class each, over the shared engine context
// (EngineContext.h): the write task (a new snapshot), the collection (count
// and age rules, what no snapshot needs, the rollback of what a task did not
// record), the migration of the old layout (a write task whose files come from
// the old backups) and the restore. The manager (Backup.h) runs one at a time
// between its prologue and epilogue. A task object lives for one task: its
// queues and plans start empty and go with it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dvbkp/EngineContext.h"

namespace dvbkp {

struct TOldSession;

// A task's body, run by the manager between the prologue and the epilogue.
class TTask {
 public:
  explicit TTask(TEngineContext& context) : c_(context) {}
  virtual ~TTask() = default;
  TTask(const TTask&) = delete;
  TTask& operator=(const TTask&) = delete;
  virtual void Run() = 0;

 protected:
  TEngineContext& c_;
};

// Attaching unchanged items to a new snapshot, the count and age rules, and
// the collection of what no snapshot needs any more. StaleDirty: hives left
// dirty by an earlier task, whose folders may hold unrecorded pieces.
class TCollector {
 public:
  TCollector(TEngineContext& context, std::set<int32_t>& staleDirty) : c_(context), staleDirty_(staleDirty) {}
  // Each takes the engine lock around its changes of the model, never across
  // an index write or a storage action. NewBackup is cleared when the count
  // and age rules remove it.
  void AttachUnchanged(TBackup* backup) EXCLUDES(c_.lock_);
  void ApplyRetention(TBackup*& newBackup) EXCLUDES(c_.lock_);
  void Collect() EXCLUDES(c_.lock_);
  // What the task did not record leaves the model.
  void DropUnrecorded(TBackup* backup) EXCLUDES(c_.lock_);

 private:
  // The model's part of AttachUnchanged: the new folders to record in order,
  // the reused folders and files, the files whose mode is not recorded.
  void Attach(TBackup* backup, std::vector<TFolder*>& fresh, std::vector<TFolder*>& reusedFolders,
              std::vector<TFile*>& reusedFiles, std::vector<TFile*>& modes) REQUIRES(c_.lock_);
  void RemoveUnrecordedPieces(THive* hive) EXCLUDES(c_.lock_);
  TEngineContext& c_;
  std::set<int32_t>& staleDirty_;
};

// The write task: a scan thread walks the selection and queues the files that
// changed; the task thread stores them. The engine lock is held only around
// changes of the model and the queue.
class TWriteTask : public TTask {
 public:
  explicit TWriteTask(TEngineContext& context) : TTask(context), collector_(context, staleDirty_) {}
  ~TWriteTask() override;
  void Run() override;

 protected:
  // --- the scan ---
  void ScanThread();
  void ScanFolder(TFolder* folder, const std::string& path);
  void ScanSingleFile(const std::string& entry);
  void AcceptFile(TFolder* folder, const std::string& name, const TLocalFile& info) EXCLUDES(c_.lock_);
  TFile* PreviousVersion(TFolder* folder, const std::u16string& name) const REQUIRES(c_.lock_);
  TFile* QueueNewFile(TFolder* folder, const std::u16string& name, const TLocalFile& info, TFile* previous,
                      const std::string& path, int volumeFactor) REQUIRES(c_.lock_);
  TFolder* NewFolder(TBackup* backup, TFolder* parent, const std::u16string& name, uint32_t attributes)
      REQUIRES(c_.lock_);
  TNodeText* NameFor(const std::u16string& text) REQUIRES(c_.lock_);
  bool FolderExcluded(const std::string& path) const;
  bool MaskMatches(const std::string& name) const;

  // --- the uploads ---
  void ProcessFile(TFile* file, const std::string* scratch = nullptr) EXCLUDES(c_.lock_);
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
  void StopScan();
  // The upload loop shared with the migration: the next queued file (waiting
  // while the scan goes on), nullptr once both are done; and the wind-down
  // whatever ended the loop.
  void BeginUploads();
  TFile* NextQueued() EXCLUDES(c_.lock_);
  void EndUploads(bool migrating) EXCLUDES(c_.lock_);

  TCollector collector_;
  std::vector<TFile*> queue_ GUARDED_BY(c_.lock_);  // top is the back
  // Files whose hive's dirty mark is not committed yet, and those hives.
  std::vector<TFile*> waiting_ GUARDED_BY(c_.lock_);
  std::set<const THive*> dirtyPending_ GUARDED_BY(c_.lock_);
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
  std::map<TFile*, TFileWork> work_ GUARDED_BY(c_.lock_);
  bool modelLost_ = false;  // a main index append failed: clear once the scan has stopped
  int64_t lastCommitMs_ = 0;
  static constexpr int64_t kCommitMinBytes = 65536;
  static constexpr int64_t kCommitIntervalMs = 5000;
  // Hives left dirty by an earlier task: their folders may hold pieces that
  // an interruption left unrecorded.
  std::set<int32_t> staleDirty_;
};

// The migration: backups of the earlier layout become snapshots, oldest
// first, through the write task's upload loop; then the old data goes.
class TMigrateTask : public TWriteTask {
 public:
  explicit TMigrateTask(TEngineContext& context) : TWriteTask(context) {}
  ~TMigrateTask() override;
  void Run() override;
  // Steps of the prologue: the old snapshots of the station, and the
  // confirmation before an existing repository is overwritten.
  void FindOldSnapshots();
  void PrepareTarget();

 private:
  void ReaderThread(const TOldSession& session);
  bool DownloadOldFile(TFile* file, const std::string& scratch);
  void DeleteOldData();
  std::string scratch_;
  std::string oldRoot_;
  std::vector<std::string> oldSnapshots_;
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

// The restore task: the chosen snapshots' files back to their places or below
// a destination.
class TRestoreTask : public TTask {
 public:
  using TTask::TTask;
  void Run() override;

 private:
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

  TRestoreFolderFilter folderFilter_ = nullptr;
  TRestoreFileFilter fileFilter_ = nullptr;
  int32_t restoreFolders_ = 0, restoreFiles_ = 0;
  // Folders and files queued, with where they go: a folder or file that
  // several chosen snapshots share is restored once.
  std::set<std::pair<const TNode*, std::string>> restoreQueued_;
  // The files in the order they are taken, what the lanes were asked to read
  // for each, and how far the reading ahead has gone.
  std::vector<TFile*> restoreOrder_;
  std::vector<std::vector<std::pair<std::string, std::string>>> restoreKeys_;
  size_t restoreCursor_ = 0, discardFrom_ = 0, aheadUntil_ = 0;
  size_t aheadPiece_ = 0;  // the next piece of file aheadUntil_ to ask for
  std::set<const THive*> aheadFailed_;
};

}  // namespace dvbkp
