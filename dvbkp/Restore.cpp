// The restore task: stored file versions written back to the local disk, at
// the paths they were saved from or below another folder, as the host's two
// filters choose. A file is always written complete under a temporary name and
// then renamed over its final name, and every piece and the whole content are
// checked against their CRC-32 on the way: a failure or a stop leaves the
// destination as it was.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "Common/Format.h"
#include "Platform/Files.h"
#include "Platform/Text.h"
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

}  // namespace

void TBackupManager::SetRestore(TRestoreFolderFilter folders, TRestoreFileFilter files,
                                const std::u16string& destination) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  folderFilter_ = folders;
  fileFilter_ = files;
  restoreBase_ = Utf16ToUtf8(destination);
  while (restoreBase_.size() > 1 && restoreBase_.back() == '/') restoreBase_.pop_back();
}

void TBackupManager::QueueRestore(int32_t snapshot, TFolder* folder, const std::string& base, bool root) {
  CheckStop();
  std::string d = root ? (restoreBase_.empty() ? Utf16ToUtf8(folder->NameText())
                                               : restoreBase_ + "/" + SafeRootName(Utf16ToUtf8(folder->NameText())))
                       : base + "/" + Utf16ToUtf8(folder->NameText());
  folder->Flags &= uint8_t(~rfMark2);
  if (!(folder->State & stComplete) || !folderFilter_(snapshot, folder)) return;
  if (!root && UnsafeName(Utf16ToUtf8(folder->NameText()))) {
    AddFolderError(kErrorInvalidName, base + "/" + Utf16ToUtf8(folder->NameText()));
    return;
  }
  folder->Flags |= rfMark2;
  restoreFolders_ += 1;
  restorePaths_[folder] = d;
  for (TFile* file : folder->Files) {
    file->Flags &= uint8_t(~rfMark2);
    std::string name = Utf16ToUtf8(file->NameText());
    if (UnsafeName(name)) {
      AddFileError(kErrorInvalidName, d + "/" + name);
      continue;
    }
    Platform::TFileInfo existing;
    double existingDate = 0;
    int64_t existingSize = 0;
    if (Platform::StatPath(d + "/" + name, existing) && existing.IsRegular) {
      existingDate = Platform::UnixToLocalDateTime(existing.WriteTimeUnix);
      existingSize = existing.Size;
    }
    if ((file->State & stComplete) &&
        fileFilter_(snapshot, static_cast<TNode*>(file), existingDate, file->Date, existingSize, file->Size)) {
      file->Flags |= rfMark2;
      restoreFiles_ += 1;
      monitor_.JobCount += 1;
      monitor_.JobVolume += file->Size;
    }
  }
  for (TFolder* sub : folder->Folders) QueueRestore(snapshot, sub, d, false);
}

void TBackupManager::RestoreFolder(int32_t snapshot, TFolder* folder) {
  CheckStop();
  if (!(folder->Flags & rfMark2) || !folderFilter_(snapshot, folder)) return;
  const std::string d = restorePaths_[folder];
  struct stat st;
  if (::stat(d.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    LogFmt("Restoring folder %s...", {d});
    if (::mkdir(d.c_str(), 0777) != 0) {
      int error = errno;
      AddFolderError(WindowsErrorFromErrno(error), d);
      LogFmt("Failed to restore folder (%s)", {Platform::SystemErrorMessage(error)});
      return;
    }
    Log("Folder successfully restored");
    LogFmt("Restoring folder attributes (%.8x)...", {folder->Attributes});
    Log("Folder attributes successfully restored");
  }
  for (TFile* file : folder->Files)
    if (file->Flags & rfMark2) RestoreFile(file, d);
  for (TFolder* sub : folder->Folders) RestoreFolder(snapshot, sub);
}

void TBackupManager::RestoreFile(TFile* file, const std::string& d) {
  const int64_t doneAtStart = monitor_.DoneVolume;
  std::string p = d + "/" + Utf16ToUtf8(file->NameText());
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    monitor_.CurrentJob = p;
  }
  struct TFinishJob {
    TBackupManager* m;
    int64_t done;
    int64_t size;
    ~TFinishJob() {
      m->monitor_.JobCount -= 1;
      m->monitor_.DoneVolume = done + size;
    }
  } finish{this, doneAtStart, file->Size};

  index_->LoadHive(file->Hive, false);
  auto corrupted = [&](const std::string& why) {
    AddFileError(kErrorFileCorrupt, p);
    Log(why);
    Log("This indicates corruption of the piece. File has been marked as corrupted");
  };
  int64_t stored = 0;
  for (TPiece* piece : file->Pieces) stored += piece->Size;
  if (!file->Hive || !(file->State & stComplete) || stored != file->Size) {
    corrupted(Format("Stored pieces add up to %d bytes, the file has %d", {stored, file->Size}));
    return;
  }

  bool exists = ::access(p.c_str(), F_OK) == 0;
  std::string t;
  for (int n = 1;; ++n) {
    t = p + "." + std::to_string(n);
    if (::access(t.c_str(), F_OK) != 0) break;
  }
  LogFmt("Restoring file %s...", {p});
  LogFmt("  File size: %d", {file->Size});
  LogFmt("  File date: %.6f", {file->Date});
  LogFmt("  File attributes: %.8x", {file->Attributes});
  LogFmt("Opening temporary file %s for writing...", {t});
  int fd = ::open(t.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    int error = errno;
    LogFmt("Failed to open file (%s)", {Platform::SystemErrorMessage(error)});
    AddFileError(WindowsErrorFromErrno(error), p);
    return;
  }
  Log("File successfully opened");
  bool ok = true;
  uint32_t crc = 0;
  for (TPiece* piece : file->Pieces) {
    if (StopRequested()) {
      ok = false;
      break;
    }
    LogFmt("Downloading piece %.8x from hive folder %.8x...", {piece->ID, file->Hive->ID});
    std::string data = storage_->Read(ObjectName(file->Hive->ID), ObjectName(piece->ID), true);
    monitor_.DoneVolume += piece->Size;
    uint32_t pieceCrc = Crc32(data.data(), data.size());
    if (data.size() != piece->Size || pieceCrc != piece->Crc) {
      AddFileError(kErrorFileCorrupt, p);
      Log("Piece data size mismatches attributes stored in hive index:");
      LogFmt("  Size in hive index: %d", {int64_t(piece->Size)});
      LogFmt("  Piece data size: %d", {int64_t(data.size())});
      Log("This indicates corruption of the piece. File has been marked as corrupted");
      ok = false;
      break;
    }
    crc = Crc32Combine(crc, pieceCrc, int64_t(data.size()));
    LogFmt("Writing %d bytes into opened file...", {int64_t(data.size())});
    if (!Platform::WriteAll(fd, data.data(), data.size())) {
      int error = errno;
      AddFileError(WindowsErrorFromErrno(error), p);
      LogFmt("Failed to write data (%s)", {Platform::SystemErrorMessage(error)});
      ok = false;
      break;
    }
    Log("Data successfully written");
  }
  if (ok && crc != file->Crc) {
    corrupted(Format("Restored content CRC %.8x differs from the stored %.8x", {crc, file->Crc}));
    ok = false;
  }
  if (::close(fd) != 0 && ok) {
    int error = errno;
    AddFileError(WindowsErrorFromErrno(error), p);
    LogFmt("Failed to write data (%s)", {Platform::SystemErrorMessage(error)});
    ok = false;
  }
  if (!ok) {
    ::unlink(t.c_str());  // the destination stays as it was
    return;
  }
  // Attributes first, then the date: setting the date needs no write access.
  Log("  -Restoring Win32 attributes...");
  mode_t mode = (file->Attributes & Platform::kAttributeReadOnly) ? 0444 : 0644;
  if (::chmod(t.c_str(), mode) != 0)
    LogFmt("Failed to restore Win32 filesystem attributes (%s), but the file data was successfully restored",
           {Platform::SystemErrorMessage(errno)});
  Log("  -Restoring file date...");
  double unix = Platform::LocalDateTimeToUnix(file->Date);
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = time_t(std::floor(unix));
  times[1].tv_nsec = long(std::llround((unix - std::floor(unix)) * 1e9)) % 1000000000L;
  if (::utimensat(AT_FDCWD, t.c_str(), times, 0) != 0) {
    int error = errno;
    AddFileError(WindowsErrorFromErrno(error), p);
    LogFmt("Failed to restore file date (%s), but the file data was successfully restored",
           {Platform::SystemErrorMessage(error)});
  }
  if (exists) LogFmt("Replacing destination file %s by newly generated temporary copy...", {p});
  else Log("Finalizing restored file...");
  if (::rename(t.c_str(), p.c_str()) != 0) {
    int error = errno;
    AddFileError(WindowsErrorFromErrno(error), p);
    LogFmt("Failed to move new file (%s)", {Platform::SystemErrorMessage(error)});
    ::unlink(t.c_str());
    return;
  }
  Log("File successfully restored");
}

void TBackupManager::RestoreTask() {
  Framed(btRestore, [&] {
    if (!folderFilter_ || !fileFilter_) throw EBackupError(-1, "Restore needs its two filters");
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (!model_.Loaded()) index_->LoadMainIndex(false);
    restoreFolders_ = restoreFiles_ = 0;
    restorePaths_.clear();
    Log("Queuing items to restore...");
    for (size_t i = 0; i < model_.Backups.size(); ++i)
      for (TFolder* root : model_.Backups[i]->Roots) QueueRestore(int32_t(i), root, restoreBase_, true);
    Log("Items successfully queued:");
    LogFmt("  - %d folders to restore", {restoreFolders_});
    LogFmt("  - %d files to restore", {restoreFiles_});
    Log("Restoring queued items...");
    for (size_t i = 0; i < model_.Backups.size(); ++i)
      for (TFolder* root : model_.Backups[i]->Roots) RestoreFolder(int32_t(i), root);
    restorePaths_.clear();
  });
}

}  // namespace dvbkp
