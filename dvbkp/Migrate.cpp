// The migration task: backups of the earlier layout under "/.Backup" become
// snapshots of the repository, oldest first, reusing the piece mechanics of the
// write task; then the old data is deleted.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "Common/Format.h"
#include "Platform/Fd.h"
#include "Platform/Text.h"
#include "dvbkp/Backup.h"
#include "dvbkp/Session.h"

namespace dvbkp {

using Common::Format;
using Platform::Utf16ToUtf8;
using Platform::Utf8ToUtf16;

namespace {
// Lowercases byte by byte for case-insensitive ordering of snapshot names; the cast to unsigned
// char keeps bytes above 0x7F from reaching std::tolower as negative values.
std::string Lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The scratch file: made private (0600, a name nobody else had) in the
// temporary folder when the task starts. A failed download removes it; it is
// made again the same way, and anything found in its place that is not the
// engine's own regular file (a link put there meanwhile) is not written to.
std::string MakeScratch() {
  // mkstemp replaces the six X's inside name itself, so the returned string is the path of the
  // file it actually created.
  std::string name = (std::filesystem::temp_directory_path() / "TEMPFILE-XXXXXX").string();
  Platform::TFd fd(::mkstemp(name.data()));
  if (!fd.Valid()) throw EBackupError(1, "Failed to create temp file: " + Platform::SystemErrorMessage(errno));
  return name;
}
}  // namespace

// Ready to be written by the engine alone: made again (0600, O_EXCL) after a
// failed download removed it, or the engine's own private regular file.
static bool PrepareScratch(const std::string& scratch) {
  // O_EXCL with O_NOFOLLOW makes creation fail with EEXIST if anything, including a symbolic link,
  // already sits at the path; on success the result is whether closing the new descriptor
  // succeeded.
  Platform::TFd fd(::open(scratch.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.Valid()) return fd.Close();
  // Any other open error is reported with errno left as open set it, which the caller puts into
  // its log message.
  if (errno != EEXIST) return false;
  struct stat st;
  // lstat inspects a link itself rather than its target.
  if (::lstat(scratch.c_str(), &st) != 0) return false;
  // Rejects anything that is not a regular file, is owned by another user or grants any group or
  // other permission; mode 0644 gives 0644 & 077 = 044, which is nonzero, so it is refused. errno
  // is set so the caller's message names a reason.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077)) {
    errno = EPERM;
    return false;
  }
  return true;
}

void TBackupManager::SetConfirmation(TBackupConfirm confirm) {
  THostLock lock(lock_);
  confirm_ = confirm;
}

// The callback is copied under the lock and called without it, so the host can call back into the
// engine while it answers.
bool TEngineContext::Confirm(const std::string& title, const std::string& text) {
  TBackupConfirm confirm;
  {
    TEngineLock lock(lock_);
    confirm = confirm_;
  }
  // No callback counts as a refusal. Only the low byte of the answer is tested: a return of 0x100
  // means no, 0x101 means yes.
  return confirm && (confirm(title.c_str(), text.c_str()) & 0xFF) != 0;
}

// Collects the names of old snapshot folders under the station's old root, keeping only
// directories with a matching name that also contain a session file. A null Station is treated as
// an empty string.
void TMigrateTask::FindOldSnapshots() {
  oldSnapshots_.clear();
  c_.migrateIndex_ = 0;
  c_.migrateCount_ = 0;
  oldRoot_ = OldLayoutRoot(c_.params_.Station ? c_.params_.Station : "");
  c_.Log("Enumerating existing old version backup data on server...");
  TClient::TError e;
  bool exists = false;
  std::vector<std::pair<std::string, bool>> entries;
  // When the root does not exist, List is skipped and entries stay empty, which ends in the
  // "Nothing to migrate" error below.
  if (!c_.client_->DirectoryExists(oldRoot_, exists, e) || (exists && !c_.client_->List(oldRoot_, entries, e))) {
    c_.LogFmt("Backup enumeration failed. Error Code: %.8x. Error details: \"%s\"", {e.Code, e.Text});
    throw EBackupError(e.Code, e.Text);
  }
  for (auto& [name, isDirectory] : entries) {
    if (!isDirectory || !IsOldSnapshotName(name)) continue;
    bool session = false;
    if (!c_.client_->FileExists(OldSessionPath(oldRoot_, name), session, e)) {
      c_.LogFmt("Backup enumeration failed. Error Code: %.8x. Error details: \"%s\"", {e.Code, e.Text});
      throw EBackupError(e.Code, e.Text);
    }
    if (!session) continue;
    oldSnapshots_.push_back(name);
    c_.LogFmt("Found new backup folder: %s, reading data...", {name});
  }
  // Case-insensitive name order is the order in which Run migrates the snapshots.
  std::sort(oldSnapshots_.begin(), oldSnapshots_.end(),
            [](const std::string& a, const std::string& b) { return Lower(a) < Lower(b); });
  if (oldSnapshots_.empty()) {
    c_.Log("No old version backup folders were found, operation canceled");
    throw EBackupError(0x60106, "Nothing to migrate for this station name");
  }
  // migrateCount_ is set only once at least one snapshot was found; both counters were reset at
  // the top.
  c_.migrateCount_ = int32_t(oldSnapshots_.size());
  c_.LogFmt("Old version backup data successfully loaded, %d old backups to migrate", {int32_t(oldSnapshots_.size())});
}

// Wipes the station folder after the user confirms, then clears the in-memory model to match. The
// engine lock is taken only after the storage calls, so it is never held across them.
void TMigrateTask::PrepareTarget() {
  c_.Log("A backup directory (new version) has been detected, asking for overwrite confirmation");
  if (!c_.Confirm("Warning", "A backup directory (new version) has been detected. Confirm overwriting it?"))
    throw EBackupError(kCanceledByUserCode, kCanceledByUserText);
  c_.Log("Deleting data for overwriting...");
  TClient::TError e;
  if (!c_.client_->RemoveDirectory(c_.stationFolder_, e) || !c_.client_->CreateDirectory(c_.stationFolder_, e)) {
    c_.LogFmt("Failed to delete data. Error code: %.8x. Error details: %s", {e.Code, e.Text});
    throw EBackupError(e.Code, e.Text);
  }
  TEngineLock lock(c_.lock_);
  c_.model_.Clear();  // the repository that was there is gone
  c_.Log("Data successfully deleted");
}

void TMigrateTask::ReaderThread(const TOldSession& session) {
  // On Linux, setpriority with a thread id lowers only this scanning thread to nice 19.
  setpriority(PRIO_PROCESS, pid_t(syscall(SYS_gettid)), 19);
  // made maps each old folder index to the folder created for it; it stays null for folders that
  // were skipped.
  std::vector<TFolder*> made(session.Folders.size(), nullptr);
  // The flag is set under wakeMutex_ before notifying, so a waiter that checks wakeSet_ under the
  // same mutex cannot miss a wake-up.
  auto wake = [&] {
    {
      std::lock_guard<std::mutex> w(wakeMutex_);
      wakeSet_ = true;
    }
    wake_.notify_all();
  };
  TOldSessionVisitor visitor;
  visitor.OnFolder = [&](int32_t index, int) {
    // After a stop request, remaining entries are left unmade, so their children and files are
    // skipped too.
    if (scanStop_ || c_.StopRequested()) return;
    const TOldFolder& old = session.Folders[size_t(index)];
    TEngineLock lock(c_.lock_);
    TFolder* parent = old.Parent >= 0 ? made[size_t(old.Parent)] : nullptr;
    if (old.Parent >= 0 && !parent) return;  // below a folder that could not be made
    std::u16string name = Utf8ToUtf16(old.Name);
    // A name already used by a folder or file under the same parent, or by a root, is skipped
    // rather than merged.
    if (parent ? (parent->Folders.Find(name) || parent->Files.Find(name)) : newBackup_->Roots.Find(name) != nullptr)
      return;
    TFolder* folder = NewFolder(newBackup_, parent, name, 0x90);
    folder->State = stComplete;
    made[size_t(index)] = folder;
  };
  visitor.OnFile = [&](int32_t index, const TOldFile& old) {
    if (scanStop_ || c_.StopRequested()) return;
    TEngineLock lock(c_.lock_);
    // index identifies the folder holding the file, not the file itself.
    TFolder* folder = made[size_t(index)];
    std::u16string wide = Utf8ToUtf16(old.Name);
    if (!folder || folder->Files.Find(wide) || folder->Folders.Find(wide)) return;
    TFile* previous = PreviousVersion(folder, wide);
    // A complete previous version from the same old object pair is attached to the new folder
    // without downloading anything again.
    if (previous && (previous->State & stComplete) && previous->HasOld && previous->OldA == old.A &&
        previous->OldB == old.B) {
      previous->Parent = folder;
      c_.model_.AttachFile(folder, previous);
      wake();
      return;
    }
    // Downloaded, then stored: twice its size in the job volume.
    TFile* file = QueueNewFile(folder, wide, TLocalFile{old.Size, old.Date, 0x80}, previous,
                               Utf16ToUtf8(folder->FullPath() + kPathSeparator + wide), 2);
    file->OldA = old.A;
    file->OldB = old.B;
    file->HasOld = true;
    wake();
  };
  WalkOldSession(session, visitor);
  // scanEnded_ is set before the final wake-up so the consumer sees the end of the scan once it
  // wakes.
  scanEnded_ = true;
  wake();
}

bool TMigrateTask::DownloadOldFile(TFile* file, const std::string& scratch) {
  // The remote object path is built from the two old identifiers under the old root.
  std::string remote = oldRoot_ + "/" + ObjectName(int32_t(file->OldA)) + "/" + ObjectName(int32_t(file->OldB));
  c_.LogFmt("Downloading remote file \"%s\"...", {remote});
  c_.CheckLockFree("download of " + remote);
  TClient::TError e;
  bool exists = false;
  if (!c_.client_->Connect(e) || !c_.client_->FileExists(remote, exists, e)) {
    c_.LogFmt("Failed to download data. Error code: %.8x. Error details: %s", {e.Code, e.Text});
    return false;
  }
  // A missing object fails at once, without retries.
  if (!exists) {
    c_.Log("File is missing, marking it as error");
    return false;
  }
  // At least one attempt: MaxNetworkErrors 0 gives one try, 3 gives up to three GetFile calls with
  // waits between them.
  int attempts = std::max(1, c_.params_.MaxNetworkErrors);
  for (int attempt = 1;; ++attempt) {
    int64_t progress = 0;
    // Prepared again on every attempt because a failed download may have removed the scratch file.
    if (!PrepareScratch(scratch)) {
      c_.LogFmt("Failed to download data. Error code: %.8x. Error details: %s",
             {1, "The temporary file " + scratch + " cannot be used: " + Platform::SystemErrorMessage(errno)});
      return false;
    }
    if (c_.client_->GetFile(remote, scratch, &progress, e)) {
      c_.Log("File successfully downloaded");
      return true;
    }
    c_.LogFmt("Failed to download file. Error code: %.8x. Error details: %s", {e.Code, e.Text});
    if (attempt >= attempts || c_.StopRequested()) {
      c_.Log("Too much errors, giving up");
      return false;
    }
    // The delay is in milliseconds and logged in minutes: 90000 logs 1.5.
    c_.LogFmt("Trying again in %f min...", {c_.params_.DelayAfterNetworkError / 60000.0});
    // The wait ends early when a stop is requested.
    WaitFrom(*c_.clock_, c_.clock_->NowMs(), c_.params_.DelayAfterNetworkError, [&] { return c_.StopRequested(); });
  }
}

void TMigrateTask::DeleteOldData() {
  bool errors;
  {
    TEngineLock lock(c_.lock_);
    // Errors recorded while migrating only trigger a confirmation; they do not prevent deletion.
    errors = c_.fileErrors_.Groups() || c_.folderErrors_.Groups();
  }
  // The host is asked without the engine lock: it may read the engine meanwhile.
  if (errors) {
    c_.Log("Migration was successful, but some specific file errors occured. Asking for delete confirmation");
    if (!c_.Confirm("Warning",
                 "Migration was successful, but some specific file errors occured. Confirm deleting backup data for "
                 "old version?\r\r"))
      throw EBackupError(kCanceledByUserCode, kCanceledByUserText);
  }
  c_.Log("Deleting backup data for old version...");
  c_.CheckLockFree("deletion of " + oldRoot_);
  TClient::TError e;
  bool ok = c_.client_->Connect(e);
  // With a named station the whole old root is removed; without one, only directories that look
  // like old snapshots are removed, and any other content in the root is left.
  if (ok && c_.params_.Station && *c_.params_.Station) {
    ok = c_.client_->RemoveDirectory(oldRoot_, e);
  } else if (ok) {
    std::vector<std::pair<std::string, bool>> entries;
    ok = c_.client_->List(oldRoot_, entries, e);
    for (auto& [name, isDirectory] : entries) {
      // Deletion stops at the first failure; later folders stay on the server.
      if (!ok) break;
      if (!isDirectory || !IsOldSnapshotName(name)) continue;
      c_.LogFmt("Deleting folder %s/%s...", {oldRoot_, name});
      ok = c_.client_->RemoveDirectory(oldRoot_ + "/" + name, e);
    }
  }
  if (!ok) {
    c_.LogFmt("Failed to delete old version data. Error code: %.8x. Error details: %s", {e.Code, e.Text});
    c_.Log("THE OLD VERSION DATA MUST BE DELETED MANUALLY!!!");
    throw EBackupError(e.Code,
                       "The migration was complete but an error occured during old data deletion\r\nWARNING: THE OLD "
                       "DATA MUST NOW BE DELETED MANUALLY!!!\r\n\r\n" +
                           e.Text);
  }
  c_.Log("Old version data successfully deleted");
}

TMigrateTask::~TMigrateTask() {
  // After the reader thread (joined by the write task's wind-down).
  if (!scratch_.empty()) std::remove(scratch_.c_str());
}

void TMigrateTask::Run() {
  scratch_ = MakeScratch();
  const std::string& scratch = scratch_;
  // As in the write task, the engine lock is taken only around changes of
  // the model and the queue: never across a download, a storage action, a
  // wait or a call to the host.
  newBackup_ = nullptr;
  TOldSession session;  // read by the reader thread: outlives it
  // EndUploads(true) runs on every exit from Run, including thrown errors.
  struct TFinally {
    TMigrateTask* task;
    ~TFinally() { task->EndUploads(true); }
  } finally{this};

  BeginUploads();
  c_.LoadModel();
  c_.index_->LoadMainIndex(true);  // a corrupted index is written back compact
  c_.index_->SetDeferred(true);
  // Resumes from migrateIndex_, which FindOldSnapshots reset to zero; it is advanced after a
  // session is read and before its files, so it counts snapshots that have been started.
  while (c_.migrateIndex_ < int32_t(oldSnapshots_.size())) {
    const std::string name = oldSnapshots_[size_t(c_.migrateIndex_.load())];
    c_.LogFmt("Loading branch %s content", {name});
    std::string bytes;
    TClient::TError e;
    c_.CheckLockFree("download of " + OldSessionPath(oldRoot_, name));
    // The whole old session file is downloaded into memory before it is parsed.
    if (!c_.client_->Connect(e) || !c_.client_->GetBinary(OldSessionPath(oldRoot_, name), bytes, nullptr, e)) {
      c_.Log("Failed to download data");
      c_.Log(e.Text);
      throw EBackupError(e.Code, e.Text);
    }
    c_.Log("Data successfully downloaded");
    try {
      session = ReadOldSession(bytes);
    } catch (const EOldSessionCorrupted& x) {
      // A corrupt session aborts the whole migration, naming the snapshot.
      throw EBackupError(-1, Format("Old backup %s cannot be read: %s", {name, x.what()}));
    }
    c_.migrateIndex_ += 1;

    TBackup* backup;
    {
      TEngineLock guard(c_.lock_);
      auto made = std::make_unique<TBackup>();
      made->Date = session.Date;
      // The new backup is appended to the model and becomes the target of the reader thread; the
      // queue is emptied for this snapshot.
      backup = newBackup_ = c_.model_.Backups.emplace_back(std::move(made)).get();
      queue_.clear();
    }
    c_.LogFmt("Appending new backup to main index (date: %.6f)...", {session.Date});
    // The backup is recorded in the index before its files and updated as complete after them.
    c_.index_->AppendBackup(backup, ckBackupAdd, 0);

    // Flags are reset before the thread starts so the consumer does not see the previous
    // snapshot's end.
    scanEnded_ = false;
    scanStop_ = false;
    wakeSet_ = false;
    // The thread holds session by reference; StopScan must finish it before the next iteration
    // overwrites session.
    scan_ = std::thread([this, &session] { ReaderThread(session); });
    while (TFile* file = NextQueued()) {
      {
        TEngineLock guard(c_.lock_);
        c_.monitor_.CurrentJob = work_[file].Path;
      }
      bool downloaded = DownloadOldFile(file, scratch);
      // After a failed download any leftover scratch file is removed; if that removal fails the
      // migration stops.
      if (!downloaded && ::access(scratch.c_str(), F_OK) == 0 && std::remove(scratch.c_str()) != 0)
        throw EBackupError(1, "Failed to delete temp file: " + Platform::SystemErrorMessage(errno));
      c_.ResetTransferProgress();
      // The file's size counts as done whether or not its download succeeded.
      c_.monitor_.DoneVolume += file->Size;
      ProcessFile(file, &scratch);
    }
    StopScan();
    c_.CheckStop();
    c_.Log("Finalizing new backup state...");
    // The complete flag is added to the stored state byte of the backup.
    c_.index_->AppendBackup(backup, ckBackupUpdate, uint8_t(backup->State | stComplete));
    collector_.AttachUnchanged(backup);  // held back: no storage action
    collector_.Collect();
    c_.index_->Flush();
    TEngineLock guard(c_.lock_);
    newBackup_ = nullptr;
  }
  // Old data is deleted only after every snapshot has gone through; any earlier error skips this
  // step.
  DeleteOldData();
}

}  // namespace dvbkp
