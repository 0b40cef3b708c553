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
#include "Platform/Status.h"
#include "dvdrv/FileSystem.h"
#include "dvdrv/Reader.h"
#include "dvdrv/Session.h"
#include "dvdrv/Tree.h"
#include "dvdrv/Writer.h"

namespace dvdrv {

class TDokan;
class TMountThread;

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
  int32_t ErrorCode GUARDED_BY(DriveLock) = 0;
  std::string ErrorText GUARDED_BY(DriveLock);
  // The last failure, read under the lock.
  Platform::TStatus LastError() EXCLUDES(DriveLock) {
    TLockGuard guard(*this);
    return {ErrorCode, ErrorText};
  }

  // Thread classes.
  virtual std::unique_ptr<TReaderThread> NewReaderThread(TReader& Reader, int32_t ThreadNumber) = 0;
  virtual std::unique_ptr<TWriterThread> NewWriterThread(TWriter& Writer) = 0;
  virtual std::unique_ptr<TRunnerThread> NewCleanerThread(TSingleRunner& Runner) { return nullptr; }
  virtual std::unique_ptr<TRunnerThread> NewUpdaterThread(TSingleRunner& Runner) { return nullptr; }
  virtual std::unique_ptr<TRunnerThread> NewLinkerThread(TSingleRunner& Runner) { return nullptr; }
  virtual int32_t ReaderThreadCount() = 0;
  // The drive's identity: an upper-case letter.
  virtual char DriveLetter() { return 'S'; }
  // Callback threads the host runs at least.
  virtual int32_t DokanThreadCount() { return 4; }
  // Where the host shows the drive (letter L: <MountRoot>/L).
  virtual std::string MountPoint() { return std::string(); }
  // The account name the volume shows ("<user>@Selvo").
  virtual std::string VolumeUser() { return std::string(); }
  // Days the server clock is ahead of the local one; node times are in the
  // server's clock.
  virtual TDateTime ServerOffset() { return 0; }
  // The file-system host the mount thread hands the drive to.
  virtual TDokan& Dokan();

  // Runs in the mount thread before the host: the runners are made ready
  // (and started when online and not told to stop).
  virtual bool InitializeDrive(TMountThread* Thread, int32_t& ErrorCode, std::string& ErrorText)
      EXCLUDES(DriveLock);
  // Runs in the mount thread after the wind-down, without the drive lock:
  // the runners' threads end their work, the session is saved.
  virtual void ShutdownDrive() EXCLUDES(DriveLock);
  // Whether the server can be reached at start-up, after the linker set the
  // drive offline (called without the drive lock). Online by default.
  virtual bool StartOnline() { return true; }

  // ---- mount ----
  // 0 not mounted, 1 mounting, 2 mounted.
  int32_t MountState() const { return mountState_; }
  // Mount (true) or unmount (false); Wait: unmounting waits for the mount
  // thread to end. Never from the mount thread itself.
  void SetMounted(bool Mount, bool Wait) EXCLUDES(DriveLock);
  void Mount() EXCLUDES(DriveLock) { SetMounted(true, false); }
  // First thing of every callback: the first one marks the drive mounted.
  void EnterCallback() EXCLUDES(DriveLock);
  // The running mount thread, or nil.
  TMountThread* MountThread GUARDED_BY(DriveLock) = nullptr;
  // Whether a mount thread runs (mounting, mounted, or winding down).
  bool HasMountThread() EXCLUDES(DriveLock) {
    TLockGuard guard(*this);
    return MountThread != nullptr;
  }
  // Tells the linker that a transfer could not reach the server.
  void ReportConnectionLost();
  std::atomic<bool> ConnectionLost{false};

  // ---- file-system operations ----
  // Each returns 0 or a Windows error code (CreateFile: -183 when it opened
  // an existing node). Paths are the drive's ("a\b", the root ""); the
  // callback table (FileSystem.h) wraps them.
  int32_t CreateFile(const std::string& Path, uint32_t Access, uint32_t ShareMode, uint32_t Disposition,
                     uint32_t Flags, TDokanFileInfo* Info) EXCLUDES(DriveLock);
  int32_t OpenDirectory(const std::string& Path, TDokanFileInfo* Info) EXCLUDES(DriveLock);
  int32_t CreateDirectory(const std::string& Path, TDokanFileInfo* Info) EXCLUDES(DriveLock);
  int32_t Cleanup(const std::string& Path, TDokanFileInfo* Info) EXCLUDES(DriveLock);
  int32_t CloseFile(const std::string& Path, TDokanFileInfo* Info) EXCLUDES(DriveLock);
  int32_t ReadFile(const std::string& Path, void* Buffer, uint32_t Length, uint32_t* Read, int64_t Offset,
                   TDokanFileInfo* Info) EXCLUDES(DriveLock);
  int32_t WriteFile(const std::string& Path, const void* Buffer, uint32_t Length, uint32_t* Written,
                    int64_t Offset, TDokanFileInfo* Info) EXCLUDES(DriveLock);
  int32_t FlushFileBuffers(const std::string& Path, TDokanFileInfo* Info) EXCLUDES(DriveLock);
  int32_t GetFileInformation(const std::string& Path, TByHandleFileInformation* Information,
                             TDokanFileInfo* Info) EXCLUDES(DriveLock);
  int32_t FindFiles(const std::string& Path, const TFillFindData& Fill, TDokanFileInfo* Info) EXCLUDES(DriveLock);
  int32_t DeleteFile(const std::string& Path, TDokanFileInfo* Info) EXCLUDES(DriveLock);
  int32_t DeleteDirectory(const std::string& Path, TDokanFileInfo* Info) EXCLUDES(DriveLock);
  int32_t MoveFile(const std::string& Existing, const std::string& New, bool Replace, TDokanFileInfo* Info) EXCLUDES(DriveLock);
  // MoveFile's work under the drive lock; Moved is the node that changed place.
  int32_t MoveNode(const std::string& Existing, const std::string& New, bool Replace, TDokanFileInfo* Info,
                   TRef<TNode>& Moved) EXCLUDES(DriveLock);
  int32_t SetEndOfFile(const std::string& Path, int64_t Length, TDokanFileInfo* Info) EXCLUDES(DriveLock);
  int32_t SetAllocationSize(const std::string& Path, int64_t Length, TDokanFileInfo* Info) EXCLUDES(DriveLock);
  // Times given as nil or zero stay as they are. A new modification time
  // goes to the server's copy too.
  int32_t SetFileTime(const std::string& Path, const Platform::TFileTime* Creation,
                      const Platform::TFileTime* LastAccess, const Platform::TFileTime* LastWrite,
                      TDokanFileInfo* Info) EXCLUDES(DriveLock);
  // Whether a file may grow from OldSize to NewSize on the account: 0, or
  // kErrorFileTooLarge past the whole quota, kErrorDiskFull past its free part.
  int32_t RoomFor(int64_t NewSize, int64_t OldSize) REQUIRES(DriveLock);
  int32_t GetDiskFreeSpace(uint64_t* FreeBytesAvailable, uint64_t* TotalBytes, uint64_t* TotalFreeBytes) EXCLUDES(DriveLock);
  int32_t GetVolumeInformation(char* VolumeName, uint32_t VolumeNameSize, uint32_t* SerialNumber,
                               uint32_t* MaxComponentLength, uint32_t* FileSystemFlags, char* FileSystemName,
                               uint32_t FileSystemNameSize) EXCLUDES(DriveLock);
  // A node time as the file time the host shows (local time of this machine).
  Platform::TFileTime NodeFileTime(TDateTime Time);

  // Notifications to the host; nothing here.
  virtual void NotifyMountState() {}
  virtual void NotifyOfflineChanged() REQUIRES(DriveLock) {}
  virtual void NotifyInSync() {}
  virtual void NotifyQueueDrained() {}
  // Whether the writer retries a failed request.
  virtual bool HandleWriteError(TWriterRequest& Request) REQUIRES(DriveLock) = 0;

  // The drive log (lines are written whole from any thread).
  bool OpenLog(const std::string& FileName, int32_t& Code, std::string& Text);
  void CloseLog() { LogFile.Close(); }
  void Log(const std::string& Text) override;
  void LogFmt(std::string_view Fmt, std::initializer_list<Common::TFormatArg> Args) override;
  void LogSeparator() override;
  // In a catch block that goes on: "Exception in <Where>: <text>" goes to
  // the drive log, and a broken invariant also to the standard error.
  void ReportCaught(const std::string& Where);

  // Dismantles every node and the queue, then makes a new root.
  void ClearNodes() override REQUIRES(DriveLock);

  // Reads "Session" (or, when it is missing or damaged, a complete
  // "Session.new" left by an interrupted save), empties the tree when neither
  // could be used, queues the upload of every modified file that has none
  // queued, then checks the cache directory. 0, 1 or 2 as LoadFromFile.
  int32_t LoadSession() EXCLUDES(DriveLock);
  // A full save: writes "Session.new", makes it reach the disk, renames it
  // over "Session" and makes the rename reach the disk, so that the file is
  // never torn; then empties the journal. The bytes are taken under the drive
  // lock and written outside it when the caller does not hold it. On failure
  // the drive unmounts with code 0x40002.
  bool SaveSession() EXCLUDES(DriveLock);
  // Records a modified file in the session before close() returns: a record
  // appended to the journal (no fsync: a killed host loses nothing, a machine
  // crash may lose what the next full save would have made durable), or a
  // full save when the journal cannot express the change. Failure as
  // SaveSession.
  bool SaveFileState(TFile* File) EXCLUDES(DriveLock);
  // Records a node deleted or renamed (and the node whose name it took) in
  // the session before the call returns, as SaveFileState does for a file:
  // a killed host brings back neither a deleted file (a database's hot
  // "-journal") nor an old name. Called without the drive lock.
  bool SaveNodeState(TNode* Node) EXCLUDES(DriveLock);
  // Something the session records changed (the write queue, a download, a
  // journal record): written by the next full save, at the latest by the
  // cleaner's next pass.
  void SessionChanged() { sessionChanged_ = true; }
  // A full save when something changed since the last one.
  bool SaveSessionIfChanged() EXCLUDES(DriveLock);
  // Queues an upload for every live modified file with a local parent and no
  // write request queued, so that no change stays local.
  void QueueUnsavedWrites() REQUIRES(DriveLock);
  // The tree's part of the shutdown before the last save: unsaved writes are
  // queued, and the cache files of live files are kept.
  void PrepareShutdownSave() REQUIRES(DriveLock);
  // The shutdown's last save (after PrepareShutdownSave), unless the drive
  // failed: the session on disk is then the last good one.
  void SaveAtShutdown() EXCLUDES(DriveLock);

  // Runner groups.
  bool InitializeRunners(int32_t& Code, std::string& Text) EXCLUDES(DriveLock);
  void StartRunners() REQUIRES(DriveLock);
  void StopRunners() REQUIRES(DriveLock);
  void WaitRunnersIdle() EXCLUDES(DriveLock);
  void FinalizeRunners() EXCLUDES(DriveLock);

  // Changes Offline and tells the host when mounted.
  void SetOffline(bool Flag) REQUIRES(DriveLock);
  // Every file that is neither modified nor open loses its cached content.
  void ClearCache() EXCLUDES(DriveLock);

 protected:
  // A failed save unmounts the drive without waiting: the mount thread is
  // told to stop at once, the host's unmount is asked for once the lock is
  // left.
  virtual void UnmountAfterError() REQUIRES(DriveLock);
  // The host's unmount asked for under the lock, now.
  void Left() override;
  std::atomic<int32_t> mountState_{0};
  Common::TLogFile LogFile;
  std::atomic<bool> unmountWhenLeft_{false};

 private:
  friend class TMountThread;
  int32_t LoadSessionFile(const std::string& Path) REQUIRES(DriveLock);
  // One write of the session files: a full save's bytes or a journal record.
  struct TSessionWrite {
    bool Full = false;
    std::string Bytes;
    bool Done = false;   // under sessionFileMutex_
    std::string Error;   // under sessionFileMutex_
  };
  // Queued under the drive lock, in the order the bytes were taken: a record
  // refers to the objects of the full save before it.
  void QueueSessionWrite(std::shared_ptr<TSessionWrite> Write) EXCLUDES(sessionQueueMutex_);
  // Writes everything queued up to and including Write (unless another
  // thread did); "" or the failure of Write.
  std::string WriteSessionQueue(const std::string& Directory, const std::shared_ptr<TSessionWrite>& Write)
      EXCLUDES(DriveLock, sessionFileMutex_);
  std::string WriteSessionFile(const std::string& Directory, const std::string& Bytes) REQUIRES(sessionFileMutex_);
  std::string AppendJournal(const std::string& Record) REQUIRES(sessionFileMutex_);
  void CloseJournal() REQUIRES(sessionFileMutex_);
  // After a failed write: the drive unmounts with the message.
  void SessionWriteFailed(const std::string& Message) EXCLUDES(DriveLock);
  std::atomic<bool> sessionChanged_{false};
  TSessionTable sessionTable_ GUARDED_BY(DriveLock);
  Platform::TMutex sessionQueueMutex_;  // innermost: guards sessionQueue_ only
  std::vector<std::shared_ptr<TSessionWrite>> sessionQueue_ GUARDED_BY(sessionQueueMutex_);
  // One thread writes the session files at a time, in queue order. Taken
  // without the drive lock (at start-up and tear-down also with it); never
  // the drive lock while holding this one.
  Platform::TMutex sessionFileMutex_ ACQUIRED_AFTER(DriveLock);
  Platform::TFd journalFd_ GUARDED_BY(sessionFileMutex_);  // the open journal (none: no record can go there)
  int64_t journalSize_ GUARDED_BY(sessionFileMutex_) = 0;
  // Every mount thread made, joined when it has ended (by the next SetMounted
  // and by the destruction).
  void ReapMountThreads(bool All) REQUIRES(DriveLock);
  std::vector<std::unique_ptr<TMountThread>> mountThreads_ GUARDED_BY(DriveLock);
  bool destroyed_ = false;

  // Operation helpers (FileSystem operations in DriveOperations.cpp).
  struct TLookup;
  friend struct TLookup;
  // Each runs under the drive lock; a wait for the reader leaves it.
  bool EnsureListed(TFolder* Folder, TDokanFileInfo* Info) REQUIRES(DriveLock);
  TRef<TFolder> LookupParent(const std::string& Path, std::string& LastName, TDokanFileInfo* Info)
      REQUIRES(DriveLock);
  bool Resolve(const std::string& Path, TDokanFileInfo* Info, TLookup& Result) REQUIRES(DriveLock);
  void ReleaseContext(TDokanFileInfo* Info, bool Keep) REQUIRES(DriveLock);
  int32_t OpenTemporary(TDokanFileInfo* Info, uint8_t Access) REQUIRES(DriveLock);
  bool WaitContent(TFile* File, int64_t Target, TDokanFileInfo* Info) REQUIRES(DriveLock);
  // SetEndOfFile, and SetAllocationSize (which only ever shrinks the content).
  int32_t Resize(const std::string& Path, int64_t Length, TDokanFileInfo* Info, bool OnlyShrink)
      EXCLUDES(DriveLock);
  void DetachForDelete(TNode* Node) REQUIRES(DriveLock);
  // An entry came or went in the folder: its modification (and change) time is now.
  void EntriesChanged(TFolder* Folder) REQUIRES(DriveLock);
  void FillInformation(TNode* Node, bool ReadOnlyParent, uint32_t& Attributes, Platform::TFileTime& Creation,
                       Platform::TFileTime& LastAccess, Platform::TFileTime& LastWrite, uint64_t& Size)
      REQUIRES(DriveLock);
};

}  // namespace dvdrv
