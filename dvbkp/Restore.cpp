// The restore task: stored file versions written back to the local disk, at
// the paths they were saved from or below another folder, as the host's two
// filters choose. Every piece and the whole content are checked against their
// CRC-32 on the way; a file that existed is written complete under a temporary
// name and then renamed over it, a new one is removed again when it could not
// be written whole: a failure or a stop leaves the destination as it was.
//
// Paths come from the repository and are not trusted: names are checked, roots
// are collapsed before they are joined, and below the destination every folder
// is opened relative to its parent without following symbolic links, so that
// nothing is created outside the destination whatever the repository or the
// destination holds.
//
// Snapshots share the folder and file objects that did not change: the queue
// pass keeps what each snapshot restores in a plan of its own (TRestoreStep),
// so that choosing one snapshot never depends on what another one chose.
//
// The task runs without the engine lock: it only reads the model, which no
// other thread changes while a task runs, and takes the lock for the short
// model changes it makes (a hive index read on first need) and for the job
// text and error lists.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>

#include "Common/Format.h"
#include "Platform/Fd.h"
#include "Platform/Files.h"
#include "Platform/Text.h"
#include "Platform/Time.h"
#include "dvbkp/Backup.h"
#include "dvbkp/CRC.h"

namespace dvbkp {

using Common::Format;
using Platform::Utf16ToUtf8;

namespace {

// A name read from the repository that could lead out of its folder.
bool UnsafeName(const std::string& name) {
  return name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
         name.find('\0') != std::string::npos;
}

// The last component of a root's path, with the characters no file name should
// hold replaced; "/" gives "_".
std::string SafeRootName(const std::string& path) {
  std::string name = path;
  size_t slash = name.find_last_of("/\\", name.size() > 1 ? name.size() - 2 : 0);
  if (slash != std::string::npos && slash + 1 < name.size()) name = name.substr(slash + 1);
  for (char& c : name)
    if (std::string("\"*:<>?|").find(c) != std::string::npos) c = '_';
  if (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.back() = '_';
  return name.empty() ? "_" : name;
}

// Folds "." and ".." parts into the path without looking at the disk. False
// for a relative path that climbs above its start, or one that ends up empty.
bool CollapsePath(const std::string& path, std::string& out) {
  const bool absolute = !path.empty() && path[0] == '/';
  std::vector<std::string> parts;
  for (size_t at = 0; at <= path.size();) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(at, end - at);
    at = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty())
        parts.pop_back();
      else if (!absolute)
        return false;
      continue;
    }
    parts.push_back(std::move(part));
  }
  out = absolute ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
  return !out.empty();
}

// Path lies strictly below Folder (both collapsed).
bool Below(const std::string& path, const std::string& folder) {
  if (folder == "/") return path.size() > 1 && path[0] == '/';
  return path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

constexpr int kFolderOpen = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// The times futimens and utimensat take to date a restored file or link: the
// access time left as it is, the modification time the saved date.
std::array<struct timespec, 2> SavedTimes(Platform::TDateTime date) {
  double unix = Platform::LocalDateTimeToUnix(date);
  std::array<struct timespec, 2> times;
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = time_t(std::floor(unix));
  times[1].tv_nsec = long(std::llround((unix - std::floor(unix)) * 1e9)) % 1000000000L;
  return times;
}

}  // namespace

void TBackupManager::SetRestore(TRestoreFolderFilter folders, TRestoreFileFilter files,
                                const std::u16string& destination) {
  THostLock lock(lock_);
  folderFilter_ = folders;
  fileFilter_ = files;
  restoreBase_ = Utf16ToUtf8(destination);
}

bool TRestoreTask::RestoreTarget(TFolder* folder, const std::string& base, bool root, TRestoreTarget& target) {
  const std::string name = Utf16ToUtf8(folder->NameText());
  if (!root) {
    if (UnsafeName(name)) return false;
    target.Path = base + "/" + name;
    target.Name = name;
    return true;
  }
  // A root is named by the full path it was saved from; "/src/sub/.." is "/src".
  std::string collapsed;
  if (!CollapsePath(name, collapsed)) return false;
  if (base.empty()) {
    // Back where it was saved from: only an absolute path says where that is.
    if (collapsed[0] != '/') return false;
    target.Path = collapsed;
    target.Name = collapsed;
    return true;
  }
  std::string safe = SafeRootName(collapsed);
  if (UnsafeName(safe)) return false;
  target.Path = (base == "/" ? "" : base) + "/" + safe;
  target.Name = safe;
  return Below(target.Path, base);
}

bool TRestoreTask::QueueRestore(int32_t snapshot, TFolder* folder, const std::string& base, bool root,
                                  TRestoreStep& step) {
  c_.CheckStop();
  if (!(folder->State & stComplete) || !folderFilter_(snapshot, folder)) return false;
  TRestoreTarget target;
  if (!RestoreTarget(folder, base, root, target)) {
    c_.AddFolderError(kErrorInvalidName, root ? Utf16ToUtf8(folder->NameText())
                                           : base + "/" + Utf16ToUtf8(folder->NameText()));
    return false;
  }
  const std::string& d = target.Path;
  step.Folder = folder;
  step.Target = target;
  // A folder or file that several chosen snapshots share, going to the same
  // place, counts and is restored once.
  if (restoreQueued_.insert({folder, d}).second) restoreFolders_ += 1;
  for (TFile* file : folder->Files) {
    std::string name = Utf16ToUtf8(file->NameText());
    if (UnsafeName(name)) {
      c_.AddFileError(kErrorInvalidName, d + "/" + name);
      continue;
    }
    // Only a regular file counts as something there (a link is not looked through).
    double existingDate = 0;
    int64_t existingSize = 0;
    struct stat st;
    if (::lstat((d + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      existingDate = Platform::UnixToLocalDateTime(double(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9);
      existingSize = st.st_size;
    }
    if ((file->State & stComplete) &&
        fileFilter_(snapshot, static_cast<TNode*>(file), existingDate, file->Date, existingSize, file->Size) &&
        restoreQueued_.insert({file, d + "/" + name}).second) {
      step.Files.push_back(file);
      restoreFiles_ += 1;
      c_.monitor_.JobCount += 1;
      c_.monitor_.JobVolume += file->Size;
    }
  }
  for (TFolder* sub : folder->Folders) {
    TRestoreStep child;
    if (QueueRestore(snapshot, sub, d, false, child)) step.Subfolders.push_back(std::move(child));
  }
  return true;
}

void TRestoreTask::RestoreFolder(const TRestoreStep& step, int parentFd) {
  c_.CheckStop();
  TFolder* folder = step.Folder;
  const TRestoreTarget& target = step.Target;
  const std::string& d = target.Path;
  // Below the destination nothing is followed: a link planted where a folder
  // goes is refused. A root restored in place is the user's own path.
  const int follow = parentFd == AT_FDCWD ? 0 : O_NOFOLLOW;
  Platform::TFd fd(::openat(parentFd, target.Name.c_str(), kFolderOpen | follow));
  bool created = false;
  if (fd.Get() < 0 && errno == ENOENT) {
    c_.LogFmt("Restoring folder %s...", {d});
    if (::mkdirat(parentFd, target.Name.c_str(), 0777) == 0) {
      created = true;
      c_.Log("Folder successfully restored");
    }
    if (created || errno == EEXIST) fd.Reset(::openat(parentFd, target.Name.c_str(), kFolderOpen | follow));
  }
  if (fd.Get() < 0) {
    int error = errno;
    struct stat st;
    if (follow && ::fstatat(parentFd, target.Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      error = ELOOP;
    c_.AddFolderError(WindowsErrorFromErrno(error), d);
    if (error == ELOOP)
      c_.LogFmt("Failed to restore folder (%s is a symbolic link, which a restore does not follow)", {d});
    else
      c_.LogFmt("Failed to restore folder (%s)", {Platform::SystemErrorMessage(error)});
    return;
  }
  for (TFile* file : step.Files) RestoreFile(file, fd.Get(), d);
  for (const TRestoreStep& sub : step.Subfolders) RestoreFolder(sub, fd.Get());
  // Read-only is the only folder attribute a folder here can take; it is set
  // once the content is in, which it would otherwise keep out.
  if (created && (folder->Attributes & Platform::kAttributeReadOnly)) {
    c_.LogFmt("Restoring folder attributes (%.8x)...", {folder->Attributes});
    struct stat st;
    if (::fstat(fd.Get(), &st) == 0 && ::fchmod(fd.Get(), st.st_mode & 07555) == 0)
      c_.Log("Folder attributes successfully restored");
    else
      c_.LogFmt("Failed to restore folder attributes (%s)", {Platform::SystemErrorMessage(errno)});
  }
}

void TRestoreTask::ReadAhead(TFile* file) {
  if (!c_.pool_) return;
  size_t at = restoreCursor_;
  while (at < restoreOrder_.size() && restoreOrder_[at] != file) ++at;
  if (at == restoreOrder_.size()) return;
  restoreCursor_ = at;
  // What the files passed by left unread (a folder that could not be made, a
  // file refused) is dropped.
  for (; discardFrom_ < at; ++discardFrom_) {
    for (const auto& [folder, name] : restoreKeys_[discardFrom_]) c_.pool_->Discard(folder, name);
    restoreKeys_[discardFrom_].clear();
  }
  if (aheadUntil_ < at) {
    aheadUntil_ = at;
    aheadPiece_ = 0;
  }
  const size_t budget = c_.pool_->Lanes() * kReadAheadBytesPerLane;
  bool waitsForIndex = false;  // pieces are asked for in the order they are written
  for (size_t j = aheadUntil_; j < restoreOrder_.size() && j < at + kReadAheadFiles; ++j) {
    TFile* f = restoreOrder_[j];
    THive* hive = f->Hive;
    if (!hive || aheadFailed_.count(hive)) {
      if (!waitsForIndex) aheadUntil_ = j + 1;
      continue;
    }
    const std::string folder = ObjectName(hive->ID);
    if (!(hive->Flags & rfLoaded)) {
      if (c_.pool_->Arrived(folder, kIndexName)) {
        try {
          c_.index_->LoadHive(hive, false);
        } catch (...) {
          // Its file reads it again and reports the failure as its own.
          c_.LogFmt("Hive %.8x index read ahead cannot be used: %s", {hive->ID, CurrentExceptionText()});
          aheadFailed_.insert(hive);
          continue;
        }
      } else {
        if (!c_.pool_->Requested(folder, kIndexName)) {
          c_.pool_->Prefetch(folder, kIndexName);
          restoreKeys_[j].emplace_back(folder, kIndexName);
        }
        waitsForIndex = true;
        continue;
      }
    }
    if (waitsForIndex) continue;
    // A large file's pieces are asked for a window at a time, as it is written.
    for (size_t k = j == aheadUntil_ ? aheadPiece_ : 0; k < f->Pieces.size(); ++k) {
      if (c_.pool_->PendingReadBytes() >= budget) {
        aheadUntil_ = j;
        aheadPiece_ = k;
        return;
      }
      TPiece* piece = f->Pieces[k];
      c_.pool_->Prefetch(folder, ObjectName(piece->ID), int32_t(piece->Size));
      restoreKeys_[j].emplace_back(folder, ObjectName(piece->ID));
    }
    aheadUntil_ = j + 1;
    aheadPiece_ = 0;
  }
}

void TRestoreTask::RestoreFile(TFile* file, int folderFd, const std::string& d) {
  c_.CheckStop();
  ReadAhead(file);
  const int64_t doneAtStart = c_.monitor_.DoneVolume;
  const std::string name = Utf16ToUtf8(file->NameText());
  const std::string p = d + "/" + name;
  {
    TEngineLock lock(c_.lock_);
    c_.monitor_.CurrentJob = p;
  }
  struct TFinishJob {
    TEngineContext* m;
    int64_t done;
    int64_t size;
    ~TFinishJob() {
      m->monitor_.JobCount -= 1;
      m->monitor_.DoneVolume = done + size;
    }
  } finish{&c_, doneAtStart, file->Size};

  if (file->Hive) {
    try {
      c_.index_->LoadHive(file->Hive, false);
    } catch (const EIndexDamaged& x) {
      // Its pieces cannot be trusted: the file is listed, the others go on.
      c_.AddFileError(kErrorFileCorrupt, p);
      c_.LogFmt("File %s not restored: %s", {p, x.what()});
      return;
    }
  }
  int64_t stored = 0;
  for (TPiece* piece : file->Pieces) stored += piece->Size;
  if (!file->Hive || !(file->State & stComplete) || stored != file->Size) {
    FileCorrupted(p, Format("Stored pieces add up to %d bytes, the file has %d", {stored, file->Size}));
    return;
  }

  // Something at p (a file, or a link, which is replaced and not followed):
  // the content goes to the first free p.<n> first.
  struct stat existing;
  const bool exists = ::fstatat(folderFd, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
  std::string target = name;
  if (exists) {
    struct stat st;
    for (int n = 1;; ++n) {
      target = name + "." + std::to_string(n);
      if (::fstatat(folderFd, target.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) break;
    }
  }
  const std::string t = d + "/" + target;
  if (S_ISLNK(file->Mode)) {
    RestoreLink(file, folderFd, p, name, target, exists);
    return;
  }
  c_.LogFmt("Restoring file %s...", {p});
  c_.LogFmt("  File size: %d", {file->Size});
  c_.LogFmt("  File date: %s", {Platform::ShortDateTimeText(file->Date)});
  c_.LogFmt("  File attributes: %.8x", {file->Attributes});
  if (exists)
    c_.LogFmt("Destination file already exists, opening temporary file %s for writing...", {t});
  else
    c_.LogFmt("Opening destination file %s for writing...", {p});
  // The saved permission bits (0666 when none were saved: the mode a new file
  // gets), under the user's umask.
  const mode_t createMode = file->Mode ? mode_t(file->Mode & 0777) : 0666;
  Platform::TFd fd(::openat(folderFd, target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, createMode));
  if (fd.Get() < 0) {
    int error = errno;
    c_.LogFmt("Failed to open file (%s)", {Platform::SystemErrorMessage(error)});
    c_.AddFileError(WindowsErrorFromErrno(error), p);
    return;
  }
  // Whatever ends this function before the file is in place (a failure, a
  // stop, a storage error) removes what it created.
  struct TDiscard {
    int folder;
    const std::string& name;
    Platform::TFd& fd;
    bool keep = false;
    ~TDiscard() {
      if (keep) return;
      fd.Reset();
      ::unlinkat(folder, name.c_str(), 0);
    }
  } discard{folderFd, target, fd};

  c_.Log("File successfully opened");
  bool written = FetchContent(file, p, [&](const std::string& data) {
    c_.LogFmt("Writing %d bytes into opened file...", {int64_t(data.size())});
    if (!Platform::WriteAll(fd.Get(), data.data(), data.size())) {
      int error = errno;
      c_.AddFileError(WindowsErrorFromErrno(error), p);
      c_.LogFmt("Failed to write data (%s)", {Platform::SystemErrorMessage(error)});
      return false;
    }
    c_.Log("Data successfully written");
    return true;
  });
  if (!written) return;

  // Attributes first, then the date, both through the open file: setting the
  // date needs no write access. Read-only takes the write bits away. A file
  // saved without its mode (by an earlier version) that replaces an executable
  // keeps the executable bits the replaced file had; a new one has none.
  c_.Log("  -Restoring Win32 attributes...");
  const bool keepExecutable = !file->Mode && exists && S_ISREG(existing.st_mode) && (existing.st_mode & 0111);
  struct stat now;
  if ((keepExecutable || (file->Attributes & Platform::kAttributeReadOnly)) && ::fstat(fd.Get(), &now) == 0) {
    mode_t mode = now.st_mode & 0777;
    if (keepExecutable) mode |= existing.st_mode & 0111 & ((mode & 0444) >> 2);
    if (file->Attributes & Platform::kAttributeReadOnly) mode &= mode_t(~0222);
    if (mode != (now.st_mode & 0777) && ::fchmod(fd.Get(), mode) != 0)
      c_.LogFmt("Failed to restore Win32 filesystem attributes (%s), but the file data was successfully restored",
             {Platform::SystemErrorMessage(errno)});
  }
  c_.Log("  -Restoring file date...");
  const auto times = SavedTimes(file->Date);
  bool dated = ::futimens(fd.Get(), times.data()) == 0;
  int dateError = errno;
  if (!fd.Close()) {
    int error = errno;
    c_.AddFileError(WindowsErrorFromErrno(error), p);
    c_.LogFmt("Failed to write data (%s)", {Platform::SystemErrorMessage(error)});
    return;
  }
  if (exists) {
    c_.LogFmt("Replacing destination file %s by newly generated temporary copy...", {p});
    if (::renameat(folderFd, target.c_str(), folderFd, name.c_str()) != 0) {
      int error = errno;
      c_.AddFileError(WindowsErrorFromErrno(error), p);
      c_.LogFmt("Failed to move new file (%s)", {Platform::SystemErrorMessage(error)});
      return;
    }
  } else {
    c_.Log("Finalizing restored file...");
  }
  discard.keep = true;
  c_.restoredFiles_ += 1;
  c_.restoredBytes_ += file->Size;
  if (!dated) {
    c_.AddFileError(WindowsErrorFromErrno(dateError), p);
    c_.LogFmt("Failed to restore file date (%s), but the file data was successfully restored",
           {Platform::SystemErrorMessage(dateError)});
    return;
  }
  c_.Log("File successfully restored");
}

bool TRestoreTask::FetchContent(TFile* file, const std::string& p,
                                  const std::function<bool(const std::string&)>& write) {
  uint32_t crc = 0;
  for (TPiece* piece : file->Pieces) {
    c_.CheckStop();
    c_.LogFmt("Downloading piece %.8x from hive folder %.8x...", {piece->ID, file->Hive->ID});
    ReadAhead(file);  // the next pieces, and the files after this one
    std::string data;
    if (!c_.pool_ || !c_.pool_->Take(ObjectName(file->Hive->ID), ObjectName(piece->ID), data))
      data = c_.storage_->Read(ObjectName(file->Hive->ID), ObjectName(piece->ID), true, piece->Size);
    c_.monitor_.DoneVolume += piece->Size;
    uint32_t pieceCrc = Crc32(data.data(), data.size());
    if (data.size() != piece->Size || pieceCrc != piece->Crc) {
      c_.AddFileError(kErrorFileCorrupt, p);
      c_.Log("Piece data size mismatches attributes stored in hive index:");
      c_.LogFmt("  Size in hive index: %d", {int64_t(piece->Size)});
      c_.LogFmt("  Piece data size: %d", {int64_t(data.size())});
      c_.Log("This indicates corruption of the piece. File has been marked as corrupted");
      return false;
    }
    crc = Crc32Combine(crc, pieceCrc, int64_t(data.size()));
    if (!write(data)) return false;
  }
  if (crc != file->Crc) {
    FileCorrupted(p, Format("Restored content CRC %.8x differs from the stored %.8x", {crc, file->Crc}));
    return false;
  }
  return true;
}

void TRestoreTask::FileCorrupted(const std::string& path, const std::string& why) {
  c_.AddFileError(kErrorFileCorrupt, path);
  c_.Log(why);
  c_.Log("This indicates corruption of the piece. File has been marked as corrupted");
}

void TRestoreTask::RestoreLink(TFile* file, int folderFd, const std::string& p, const std::string& name,
                                 const std::string& target, bool exists) {
  // A link comes back as a link to where it pointed: made under a free name
  // relative to its folder, renamed over whatever is at its name (a link
  // planted there is replaced, never followed), dated without following it.
  c_.LogFmt("Restoring symbolic link %s...", {p});
  std::string pointsTo;
  if (file->Size > 65536) {
    c_.AddFileError(kErrorFileCorrupt, p);
    c_.LogFmt("A link's target cannot hold %d bytes. File has been marked as corrupted", {file->Size});
    return;
  }
  if (!FetchContent(file, p, [&](const std::string& data) {
        pointsTo += data;
        return true;
      }))
    return;
  if (pointsTo.empty() || pointsTo.find('\0') != std::string::npos) {
    c_.AddFileError(kErrorFileCorrupt, p);
    c_.Log("The saved link target is empty or holds a NUL. File has been marked as corrupted");
    return;
  }
  if (::symlinkat(pointsTo.c_str(), folderFd, target.c_str()) != 0) {
    int error = errno;
    c_.AddFileError(WindowsErrorFromErrno(error), p);
    c_.LogFmt("Failed to create symbolic link (%s)", {Platform::SystemErrorMessage(error)});
    return;
  }
  if (exists && ::renameat(folderFd, target.c_str(), folderFd, name.c_str()) != 0) {
    int error = errno;
    ::unlinkat(folderFd, target.c_str(), 0);
    c_.AddFileError(WindowsErrorFromErrno(error), p);
    c_.LogFmt("Failed to move new file (%s)", {Platform::SystemErrorMessage(error)});
    return;
  }
  const auto times = SavedTimes(file->Date);
  if (::utimensat(folderFd, name.c_str(), times.data(), AT_SYMLINK_NOFOLLOW) != 0)
    c_.LogFmt("Failed to restore file date (%s), but the link was successfully restored",
           {Platform::SystemErrorMessage(errno)});
  c_.restoredFiles_ += 1;
  c_.restoredBytes_ += file->Size;
  c_.Log("Symbolic link successfully restored");
}

void TRestoreTask::Run() {
  TRestoreFolderFilter folders;
  TRestoreFileFilter files;
  std::string base;
  {
    TEngineLock lock(c_.lock_);
    folders = c_.folderFilter_;
    files = c_.fileFilter_;
    base = c_.restoreBase_;
    c_.restoredFiles_ = 0;
    c_.restoredBytes_ = 0;
  }
  if (!folders || !files) throw EBackupError(-1, "Restore needs its two filters");
  folderFilter_ = folders;
  fileFilter_ = files;
  bool loadedBefore;
  {
    TEngineLock lock(c_.lock_);
    loadedBefore = c_.model_.Loaded();
  }
  c_.LoadModel();
  // A model read by an earlier task: the index it came from must still be
  // whole and the same.
  if (loadedBefore) c_.index_->VerifyMainIndex();
  restoreFolders_ = restoreFiles_ = 0;
  restoreQueued_.clear();

  // The destination and its parents exist before anything is restored, or
  // the task ends here.
  Platform::TFd baseFd;
  if (!base.empty()) {
    std::string collapsed;
    if (!CollapsePath(base, collapsed)) throw EBackupError(-1, "Invalid restore destination folder: " + base);
    base = collapsed;
    if (Platform::MakeFolders(base)) baseFd.Reset(::open(base.c_str(), kFolderOpen));
    if (baseFd.Get() < 0) {
      int error = errno;
      c_.LogFmt("Failed to create destination folder %s (%s)", {base, Platform::SystemErrorMessage(error)});
      throw EBackupError(WindowsErrorFromErrno(error),
                         Format("Failed to create destination folder %s (%s)",
                                {base, Platform::SystemErrorMessage(error)}));
    }
  }
  struct TForget {
    TRestoreTask* m;
    ~TForget() { m->restoreQueued_.clear(); }
  } forget{this};

  c_.Log("Queuing items to restore...");
  // Per snapshot, oldest first, the roots it restores.
  std::vector<TRestoreStep> plan;
  for (size_t i = 0; i < c_.model_.Backups.size(); ++i)
    for (TFolder* root : c_.model_.Backups[i]->Roots) {
      TRestoreStep step;
      if (QueueRestore(int32_t(i), root, base, true, step)) plan.push_back(std::move(step));
    }
  c_.Log("Items successfully queued:");
  c_.LogFmt("  - %d folders to restore", {restoreFolders_});
  c_.LogFmt("  - %d files to restore", {restoreFiles_});
  // The order files are restored in: the lanes read their hive indexes and
  // pieces ahead of it.
  restoreOrder_.clear();
  std::function<void(const TRestoreStep&)> order = [&](const TRestoreStep& step) {
    for (TFile* f : step.Files) restoreOrder_.push_back(f);
    for (const TRestoreStep& sub : step.Subfolders) order(sub);
  };
  for (const TRestoreStep& step : plan) order(step);
  restoreKeys_.assign(restoreOrder_.size(), {});
  restoreCursor_ = discardFrom_ = aheadUntil_ = aheadPiece_ = 0;
  aheadFailed_.clear();
  struct TForgetOrder {
    TRestoreTask* m;
    ~TForgetOrder() {
      m->restoreOrder_.clear();
      m->restoreKeys_.clear();
      m->aheadFailed_.clear();
    }
  } forgetOrder{this};
  c_.OpenLanes();
  c_.Log("Restoring queued items...");
  for (const TRestoreStep& step : plan) RestoreFolder(step, base.empty() ? AT_FDCWD : baseFd.Get());
  c_.LogFmt("Items restored: %d files, %d bytes", {c_.restoredFiles_.load(), c_.restoredBytes_.load()});
}

}  // namespace dvbkp
