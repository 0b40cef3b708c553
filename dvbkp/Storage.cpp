/*
 * Carries out storage actions on either the server or the local file system, and retries them.
 * TStorageRunner turns each call into a TStorageAction and hands it to an IStorageExecutor's
 * Execute, which returns success or an error code and text. Failures are logged and retried after
 * a delay up to MaxNetworkErrors times, and a set stop flag throws EBackupError. TServerStorage
 * replaces files by uploading to a TEMP scratch file and renaming it over them. Once the server
 * turns out to lack a copy command, it extends files by uploading their whole new content, and
 * keeps recently known contents in held_ so an extend need not download first.
 */
#include "dvbkp/Storage.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <dirent.h>

#include "Common/Error.h"
#include "Common/Format.h"
#include "Platform/Files.h"
#include "Platform/Text.h"

namespace dvbkp {
namespace {

using Common::Format;

// Text for the failure log line; both listing kinds share one phrase, and the empty string is
// returned only for a value outside the enum.
const char* KindName(TStorageKind kind) {
  switch (kind) {
    case skReadFile: return "read remote file";
    case skWriteFile: return "write remote file";
    case skDeleteFile: return "delete remote file";
    case skCreateFolder: return "create remote directory";
    case skDeleteFolder: return "delete remote directory";
    case skListFolders:
    case skListFiles: return "list remote directory";
  }
  return "";
}

const char* KindSuccess(TStorageKind kind) {
  switch (kind) {
    case skReadFile: return "Data successfully read";
    case skWriteFile: return "Data successfully written";
    case skDeleteFile: return "File successfully deleted";
    case skCreateFolder: return "Directory successfully created";
    case skDeleteFolder: return "Directory successfully deleted";
    case skListFolders:
    case skListFiles: return "Directory successfully listed";
  }
  return "";
}

class TSystemClock : public IClock {
 public:
  int64_t NowMs() override {
    using namespace std::chrono;
    // A steady clock never jumps with wall-clock changes; its values only mean something as
    // differences, as WaitFrom uses them.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  }
  void SleepMs(int64_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};

// Empty parts are left out: ("S", "", "x") gives "S/x" and ("S", "F", "") gives "S/F".
std::string Join(const std::string& base, const std::string& folder, const std::string& name, char separator) {
  std::string path = base;
  if (!folder.empty()) path += separator + folder;
  if (!name.empty()) path += separator + name;
  return path;
}

}  // namespace

IClock& SystemClock() {
  // One instance, created on first use.
  static TSystemClock clock;
  return clock;
}

// Time already spent since StartMs counts, and sleeps last at most 1 s so Stopped is polled at
// least once a second: DelayMs 2500 from now sleeps 1000, 1000, then 500. It returns early once
// Stopped is true.
void WaitFrom(IClock& Clock, int64_t StartMs, int64_t DelayMs, const std::function<bool()>& Stopped) {
  while (!Stopped()) {
    int64_t left = DelayMs - (Clock.NowMs() - StartMs);
    if (left <= 0) return;
    Clock.SleepMs(left < 1000 ? left : 1000);
  }
}

// --- server ------------------------------------------------------------------------

TServerStorage::TServerStorage(TClient& client, std::string stationFolder, ITaskLog* log)
    : client_(client), station_(std::move(stationFolder)), scratch_(station_ + "/TEMP"), log_(log) {}

// Forgetting first subtracts any old entry, so heldBytes_ stays the sum of held sizes. Content is
// cached only while withoutCopy_ is set and only if it fits kHeldBytes on its own; when adding it
// would exceed the budget, the whole cache is emptied rather than trimmed.
void TServerStorage::Hold(const std::string& file, std::string content) {
  Forget(file, false);
  if (!withoutCopy_ || content.size() > kHeldBytes) return;
  if (heldBytes_ + content.size() > kHeldBytes) {
    held_.clear();
    heldBytes_ = 0;
  }
  heldBytes_ += content.size();
  held_[file] = std::move(content);
}

// For a folder, every key under path + "/" is removed; held_ is ordered, so those keys are
// contiguous from lower_bound. The trailing slash keeps "/a/b" from matching "/a/bc/x".
void TServerStorage::Forget(const std::string& path, bool folder) {
  if (!folder) {
    auto it = held_.find(path);
    if (it == held_.end()) return;
    heldBytes_ -= it->second.size();
    held_.erase(it);
    return;
  }
  const std::string prefix = path + "/";
  for (auto it = held_.lower_bound(prefix); it != held_.end() && it->first.compare(0, prefix.size(), prefix) == 0;) {
    heldBytes_ -= it->second.size();
    it = held_.erase(it);
  }
}

// Builds the whole new content here: a held copy is used only when its length equals the size the
// server reports; otherwise the file is downloaded and must have exactly that size. The chunk is
// appended, uploaded to scratch, renamed over the file, and the result is held for the next
// extend.
bool TServerStorage::ExtendWithoutCopy(TStorageAction& a, const std::string& file, TClient::TError& e) {
  int64_t size = -1;
  if (!client_.FileSize(file, size, e)) return false;
  std::string content;
  auto it = held_.find(file);
  if (it != held_.end() && int64_t(it->second.size()) == size) {
    content = it->second;
    if (log_) log_->LogFmt("Extending %s without a server copy: its content is known here, no download", {file});
  } else {
    if (!client_.GetBinary(file, content, nullptr, e)) return false;
    if (int64_t(content.size()) != size) {
      e.Code = Common::errReceiveFile.Code;
      e.Text = Format("%s: %d bytes read, the server gave its size as %d", {file, int64_t(content.size()), size});
      return false;
    }
    if (log_) log_->LogFmt("Extending %s without a server copy: downloaded its %d bytes first", {file, size});
  }
  content.append(static_cast<const char*>(a.Data), size_t(a.Length));
  Forget(file, false);  // unknown until the rename is through
  if (!client_.PutBinary(content.data(), int32_t(content.size()), scratch_, a.Progress, e) ||
      !client_.Rename(scratch_, file, e))
    return false;
  Hold(file, std::move(content));
  return true;
}

// Four paths: an unrecorded replace uploads straight to the target; a replace goes through scratch
// and rename; appending to a missing file stores the chunk as a new file through scratch;
// appending to an existing file copies it to scratch on the server, appends and renames, or falls
// back to ExtendWithoutCopy.
bool TServerStorage::Write(TStorageAction& a, const std::string& file, TClient::TError& e) {
  auto replaced = [&](bool ok) {
    if (ok && withoutCopy_) Hold(file, std::string(static_cast<const char*>(a.Data), size_t(a.Length)));
    return ok;
  };
  if (a.Replace && a.Unrecorded) return replaced(client_.PutBinary(a.Data, a.Length, file, a.Progress, e));
  if (a.Replace) {
    Forget(file, false);  // unknown until the rename is through
    return replaced(client_.PutBinary(a.Data, a.Length, scratch_, a.Progress, e) && client_.Rename(scratch_, file, e));
  }
  bool exists = false;
  if (!client_.FileExists(file, exists, e)) return false;
  if (exists && a.Retried && a.ExpectedSizeBefore >= 0) {
    // The rename of an earlier attempt may have gone through with its reply
    // lost: appending again would store the chunk twice.
    int64_t size = -1;
    if (!client_.FileSize(file, size, e)) return false;
    // ExpectedSizeBefore 1000 and Length 200 with a server size of 1200 count as already done; any
    // other size falls through and appends again.
    if (size == a.ExpectedSizeBefore + a.Length) return true;
  }
  if (!exists)
    return replaced(client_.PutBinary(a.Data, a.Length, scratch_, a.Progress, e) && client_.Rename(scratch_, file, e));
  if (!withoutCopy_) {
    if (client_.Copy(file, scratch_, e))
      return client_.AppendBinary(a.Data, a.Length, scratch_, a.Progress, e) && client_.Rename(scratch_, file, e);
    if (e.Code != Common::errNoCopyCommand.Code) return false;
    // Stays set for the life of this object, so later extends skip the copy attempt.
    withoutCopy_ = true;
    if (log_)
      log_->Log("The server has no copy command (neither CPFR nor SITE CPFR): files are extended by uploading "
                "their whole new content to TEMP and renaming it over them");
    // A failed command drops the connection: log in again for the rest.
    e = {};
    if (!client_.Connect(e)) return false;
  }
  return ExtendWithoutCopy(a, file, e);
}

std::string TServerStorage::PathOf(const std::string& folder, const std::string& name) const {
  return Join(station_, folder, name, '/');
}

bool TServerStorage::Absent(const std::string& path, bool folder, TClient::TError& e) {
  // A tolerated deletion succeeds when the object is gone, not merely because
  // it was tried: a failed check keeps the failure.
  TClient::TError check;
  bool exists = true;
  // exists starts true so an unanswered check never counts as absent.
  bool ok = folder ? client_.DirectoryExists(path, exists, check) : client_.FileExists(path, exists, check);
  if (!ok) e = check;
  return ok && !exists;
}

// Every action connects first. On success code and text are cleared even if e was filled by an
// intermediate failure, such as a failed fast read.
bool TServerStorage::Execute(TStorageAction& a, int32_t& code, std::string& text) {
  TClient::TError e;
  std::string file = Join(station_, a.Folder, a.Name, '/');
  std::string folder = Join(station_, a.Folder, "", '/');
  bool ok = client_.Connect(e);
  if (ok) {
    switch (a.Kind) {
      case skReadFile: {
        bool exists = false;
        a.Target->clear();
        if (a.KnownSize >= 0 && client_.GetBinaryOfSize(file, a.KnownSize, *a.Target, a.Progress, e) &&
            int64_t(a.Target->size()) == a.KnownSize)
          break;
        // Missing, another size, or a failure: asked as any other object.
        e = {};
        a.Target->clear();
        // Connects again, since an earlier failed command may have dropped the connection. A
        // missing file ends as success with an empty Target.
        ok = client_.Connect(e) && client_.FileExists(file, exists, e) &&
             (!exists || client_.GetBinary(file, *a.Target, a.Progress, e));
        // Index reads (no progress) are what later extends start from.
        if (ok && exists && withoutCopy_ && !a.Progress) Hold(file, *a.Target);
        break;
      }
      case skWriteFile:
        ok = Write(a, file, e);
        break;
      case skDeleteFile:
        // Dropped from the cache before the attempt, so a held copy never outlives its file even
        // when deletion fails.
        Forget(file, false);
        ok = client_.DeleteFile(file, e) || (a.Tolerant && Absent(file, false, e));
        break;
      case skCreateFolder: {
        Forget(folder, true);
        bool exists = false;
        // An unrecorded folder is first simply created; otherwise, or if that fails, an existing
        // folder is removed and created anew so it starts empty.
        ok = (a.Unrecorded && client_.CreateDirectory(folder, e)) ||
             (client_.DirectoryExists(folder, exists, e) && (!exists || client_.RemoveDirectory(folder, e)) &&
              client_.CreateDirectory(folder, e));
        break;
      }
      case skDeleteFolder:
        Forget(folder, true);
        ok = client_.RemoveDirectory(folder, e) || (a.Tolerant && Absent(folder, true, e));
        break;
      case skListFolders: {
        bool exists = false;
        a.Folders->clear();
        std::vector<std::pair<std::string, bool>> entries;
        // A missing station folder lists as empty and succeeds.
        ok = client_.DirectoryExists(station_, exists, e) && (!exists || client_.List(station_, entries, e));
        for (auto& [name, isDirectory] : entries)
          if (isDirectory) a.Folders->push_back(name);
        break;
      }
      case skListFiles: {
        bool exists = false;
        a.Folders->clear();
        std::vector<std::pair<std::string, bool>> entries;
        // Only non-directory entries are collected, into Folders.
        ok = client_.DirectoryExists(folder, exists, e) && (!exists || client_.List(folder, entries, e));
        for (auto& [name, isDirectory] : entries)
          if (!isDirectory) a.Folders->push_back(name);
        break;
      }
    }
  }
  code = e.Code;
  text = e.Text;
  if (ok) {
    code = 0;
    text.clear();
  }
  return ok;
}

// --- local -------------------------------------------------------------------------

TLocalStorage::TLocalStorage(std::string stationFolder) : station_(std::move(stationFolder)) {}

std::string TLocalStorage::PathOf(const std::string& folder, const std::string& name) const {
  return Join(station_, folder, name, '/');
}


// Each kind maps to POSIX calls; a failing call reports code 1 with the system message through
// fail, except folder deletion, which reports errDeleteDirectory.
bool TLocalStorage::Execute(TStorageAction& a, int32_t& code, std::string& text) {
  std::string file = Join(station_, a.Folder, a.Name, '/');
  std::string folder = Join(station_, a.Folder, "", '/');
  auto fail = [&](int error) {
    code = 1;
    text = Common::FillText("System error (%s)", Platform::SystemErrorMessage(error));
    return false;
  };
  code = 0;
  text.clear();
  switch (a.Kind) {
    case skReadFile:
      if (Platform::ReadWholeFile(file, *a.Target) || errno == ENOENT) return true;  // absent reads as empty
      return fail(errno);
    case skWriteFile: {
      if (a.Replace) {
        // Complete in the scratch file first, then put in place (or straight
        // in place when nothing records the target yet).
        std::string scratch = a.Unrecorded ? file : station_ + "/TEMP";
        // O_TRUNC drops any earlier scratch content; the mode is still reduced by the process
        // umask.
        int fd = ::open(scratch.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) return fail(errno);
        // fsync puts the data on disk before the rename makes it the target; errno is saved at
        // once, before close can change it.
        bool ok = Platform::WriteAll(fd, a.Data, size_t(a.Length)) && ::fsync(fd) == 0;
        int error = errno;
        // A close failure counts only if writing had succeeded, so the first error is the one
        // reported.
        if (::close(fd) != 0 && ok) {
          ok = false;
          error = errno;
        }
        if (!ok) return fail(error);
        // On POSIX rename replaces an existing target in one step.
        if (scratch != file && ::rename(scratch.c_str(), file.c_str()) != 0) return fail(errno);
        return true;
      }
      int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
      if (fd < 0) return fail(errno);
      bool ok = Platform::WriteAll(fd, a.Data, size_t(a.Length));
      int error = errno;
      if (::close(fd) != 0 && ok) {
        ok = false;
        error = errno;
      }
      return ok ? true : fail(error);
    }
    case skDeleteFile:
      if (::unlink(file.c_str()) == 0 || (a.Tolerant && errno == ENOENT)) return true;
      return fail(errno);
    case skCreateFolder:
      // An existing folder makes mkdir fail with EEXIST.
      return ::mkdir(folder.c_str(), 0777) == 0 ? true : fail(errno);
    case skDeleteFolder: {
      struct stat st;
      // lstat checks the path itself, so a dangling symbolic link still counts as present.
      if (a.Tolerant && ::lstat(folder.c_str(), &st) != 0 && errno == ENOENT) return true;
      if (Platform::RemoveTree(folder)) return true;
      code = Common::errDeleteDirectory.Code;
      text = Common::FillText(Common::errDeleteDirectory.Text, Platform::SystemErrorMessage(errno));
      return false;
    }
    case skListFolders:
    case skListFiles: {
      a.Folders->clear();
      const std::string& listed = a.Kind == skListFolders ? station_ : folder;
      DIR* dir = ::opendir(listed.c_str());
      // A missing folder lists as empty.
      if (!dir) return errno == ENOENT ? true : fail(errno);
      bool folders = a.Kind == skListFolders;
      while (struct dirent* e = ::readdir(dir)) {
        std::string name = e->d_name;
        struct stat st;
        // stat follows symbolic links, so a link to a directory counts as a folder; entries whose
        // stat fails are left out.
        if (name != "." && name != ".." && ::stat((listed + "/" + name).c_str(), &st) == 0 &&
            bool(S_ISDIR(st.st_mode)) == folders)
          a.Folders->push_back(name);
      }
      ::closedir(dir);
      return true;
    }
  }
  // Reached only for a kind outside the enum.
  return fail(EINVAL);
}

// --- runner ------------------------------------------------------------------------

TStorageRunner::TStorageRunner(IStorageExecutor& executor, ITaskLog& log, IClock& clock,
                               const std::atomic<bool>& stop, TRetrySettings settings, ITransferMonitor* monitor)
    : executor_(executor), log_(log), clock_(clock), stop_(stop), settings_(settings), monitor_(monitor) {}

void TStorageRunner::CheckStop() {
  if (stop_.load()) throw EBackupError(kCanceledByUserCode, kCanceledByUserText);
}

// BeforeAction runs at most once per nesting: actions it runs itself skip it, and TReset clears
// the flag even if it throws. A non-null Progress only asks for progress and is replaced by the
// monitor's counter; reads and writes without progress are index jobs, ended by TEndJob on any
// exit, throws included.
void TStorageRunner::Run(TStorageAction& a) {
  if (Inspect) Inspect(a);
  if (BeforeAction && !inBeforeAction_) {
    inBeforeAction_ = true;
    struct TReset {
      bool& flag;
      ~TReset() { flag = false; }
    } reset{inBeforeAction_};
    BeforeAction();
  }
  bool indexJob = false;
  if (monitor_) {
    if (a.Progress) a.Progress = monitor_->TransferProgress();
    if (!a.Progress && (a.Kind == skReadFile || a.Kind == skWriteFile)) indexJob = monitor_->BeginIndexJob();
  }
  struct TEndJob {
    ITransferMonitor* monitor;
    bool active;
    ~TEndJob() {
      if (active) monitor->EndIndexJob();
    }
  } endJob{monitor_, indexJob};
  auto resetProgress = [&] {
    if (monitor_) monitor_->ResetTransferProgress();
  };

  // At least one attempt even when MaxNetworkErrors is zero or negative.
  int attempts = settings_.MaxNetworkErrors < 1 ? 1 : settings_.MaxNetworkErrors;
  resetProgress();
  for (int attempt = 1;; ++attempt) {
    CheckStop();
    int32_t code = 0;
    std::string text;
    if (executor_.Execute(a, code, text)) break;
    a.Tolerant = true;  // a retried deletion can only succeed
    // Lets a retried append detect that the earlier attempt already landed.
    a.Retried = true;
    resetProgress();
    log_.LogFmt("Failed to %s. Error code: %.8x. Error details: %s", {KindName(a.Kind), code, text});
    CheckStop();
    // Quota errors are never retried.
    if (code == kQuotaExceededCode) throw EBackupError(kQuotaExceededCode, "Quota limit exceeded");
    if (attempt >= attempts) {
      log_.Log("Too much errors, giving up");
      throw EBackupError(code, text);
    }
    // The delay is in milliseconds and shown in minutes: 90000 prints 1.5.
    log_.LogFmt("Trying again in %f min...", {settings_.DelayAfterNetworkError / 60000.0});
    // A stop during the wait ends it early, and the CheckStop after it throws.
    WaitFrom(clock_, clock_.NowMs(), settings_.DelayAfterNetworkError, [&] { return stop_.load(); });
    CheckStop();
    log_.LogSeparator();
  }
  resetProgress();
  log_.Log(KindSuccess(a.Kind));
  CheckStop();
}

// dummy's address only marks that progress is wanted; it outlives Run, which may swap in the
// monitor's counter.
std::string TStorageRunner::Read(const std::string& folder, const std::string& name, bool withProgress,
                                 int64_t knownSize) {
  std::string content;
  TStorageAction a;
  a.Kind = skReadFile;
  a.KnownSize = knownSize;
  a.Folder = folder;
  a.Name = name;
  a.Target = &content;
  int32_t dummy = 0;
  a.Progress = withProgress ? &dummy : nullptr;
  Run(a);
  return content;
}

void TStorageRunner::Write(const std::string& folder, const std::string& name, const void* data, int32_t length,
                           bool replace, bool withProgress, int64_t expectedSizeBefore, bool unrecorded) {
  TStorageAction a;
  a.Kind = skWriteFile;
  a.Folder = folder;
  a.Name = name;
  a.Data = data;
  a.Length = length;
  a.Replace = replace;
  a.ExpectedSizeBefore = expectedSizeBefore;
  a.Unrecorded = unrecorded;
  int32_t dummy = 0;
  a.Progress = withProgress ? &dummy : nullptr;
  Run(a);
}

// tolerant lets a missing file count as deleted.
void TStorageRunner::DeleteFile(const std::string& folder, const std::string& name, bool tolerant) {
  TStorageAction a;
  a.Kind = skDeleteFile;
  a.Folder = folder;
  a.Name = name;
  a.Tolerant = tolerant;
  Run(a);
}

// unrecorded lets the server create the folder directly before falling back to emptying an
// existing one.
void TStorageRunner::CreateFolder(const std::string& folder, bool unrecorded) {
  TStorageAction a;
  a.Kind = skCreateFolder;
  a.Folder = folder;
  a.Unrecorded = unrecorded;
  Run(a);
}

void TStorageRunner::DeleteFolder(const std::string& folder, bool tolerant) {
  TStorageAction a;
  a.Kind = skDeleteFolder;
  a.Folder = folder;
  a.Tolerant = tolerant;
  Run(a);
}

std::vector<std::string> TStorageRunner::ListFolders() {
  std::vector<std::string> folders;
  TStorageAction a;
  a.Kind = skListFolders;
  a.Folders = &folders;
  Run(a);
  return folders;
}

}  // namespace dvbkp

namespace dvbkp {

// The file names come back through the action's Folders pointer.
std::vector<std::string> TStorageRunner::ListFiles(const std::string& folder) {
  std::vector<std::string> files;
  TStorageAction a;
  a.Kind = skListFiles;
  a.Folder = folder;
  a.Folders = &files;
  Run(a);
  return files;
}

}  // namespace dvbkp
