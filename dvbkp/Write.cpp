// The write task: a new snapshot of the selection. A scan thread walks the
// selection and queues the files that changed; the task thread reads them in
// blocks of 1 MiB and stores each block as a piece unless the previous version
// holds the same bytes at the same position.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <cmath>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include "Common/Format.h"
#include "Common/Utils.h"
#include "Platform/Fd.h"
#include "Platform/Files.h"
#include "Platform/Text.h"
#include "dvbkp/Backup.h"
#include "dvbkp/CRC.h"

namespace dvbkp {

using Common::Format;
using Platform::Utf16ToUtf8;
using Platform::Utf8ToUtf16;

namespace {

constexpr int32_t kBlockSize = 1048576;
constexpr uint32_t kRelevantAttributes = 0x116;  // hidden, system, directory, temporary

// Equal dates, or the same instant seen through a clock shifted by one or two hours.
bool SameDate(TDateTime a, TDateTime b) { return Common::SameTimeModuloHours(a, b); }

// A symbolic link is saved as a file whose content is its target: its size is
// the target's length (read without following it).
TLocalFile FromInfo(const Platform::TFileInfo& info, const std::string& path) {
  int64_t size = info.Size;
  if (S_ISLNK(info.Mode)) {
    char target[4097];
    ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    size = n > 0 ? int64_t(n) : 0;
  }
  return {size, Platform::UnixToLocalDateTime(info.WriteTimeUnix), info.Attributes, info.Mode};
}

// The kind of file (regular, link) a mode gives; 0, saved by an earlier
// version, is a regular file.
unsigned KindOf(uint32_t mode) { return mode ? (mode & S_IFMT) : S_IFREG; }

std::string DateText(TDateTime t) { return Platform::ShortDateTimeText(t); }

// Masks: "*" any run of characters, "?" exactly one, everything else equal.
bool Fits(const std::string& name, size_t n, const std::string& mask, size_t m) {
  while (m < mask.size()) {
    if (mask[m] == '*') {
      for (size_t k = n; k <= name.size(); ++k)
        if (Fits(name, k, mask, m + 1)) return true;
      return false;
    }
    if (n >= name.size() || (mask[m] != '?' && mask[m] != name[n])) return false;
    ++n;
    ++m;
  }
  return n == name.size();
}

}  // namespace

bool TWriteTask::MaskMatches(const std::string& name) const {
  std::string masks = Utf16ToUtf8(Platform::WideFromPointer(c_.params_.IgnoreMask));
  size_t start = 0;
  while (start <= masks.size()) {
    size_t end = masks.find(';', start);
    if (end == std::string::npos) end = masks.size();
    std::string part = masks.substr(start, end - start);
    if (!part.empty() && Fits(name, 0, part, 0)) return true;
    start = end + 1;
  }
  return false;
}

bool TWriteTask::FolderExcluded(const std::string& path) const {
  std::string candidate = path + "/";
  for (const std::string& entry : c_.selection_.DisabledFolders)
    if (!entry.empty() && candidate.compare(0, entry.size() + 1, entry + "/") == 0) return true;
  return false;
}

TNodeText* TWriteTask::NameFor(const std::u16string& text) {
  if (TNodeText* t = c_.model_.FindText(text)) return t;
  return c_.model_.NewText(text);
}

TFolder* TWriteTask::NewFolder(TBackup* backup, TFolder* parent, const std::u16string& name, uint32_t attributes) {
  auto f = std::make_unique<TFolder>();
  f->ID = c_.model_.Folders.FirstFreeId();
  f->Name = NameFor(name);
  f->Attributes = attributes;
  TFolder* folder = c_.model_.Folders.Add(std::move(f));
  c_.model_.SetFolderParent(folder, parent);
  if (!parent) backup->Roots.Add(folder);
  backup->Folders.Add(folder);
  return folder;
}

// --- scan thread ------------------------------------------------------------------------

void TWriteTask::ScanThread() {
  setpriority(PRIO_PROCESS, pid_t(syscall(SYS_gettid)), 19);
  auto stopped = [&] { return scanStop_.load() || c_.StopRequested(); };
  for (const std::string& entry : c_.selection_.EnabledFoldersInOrder) {
    if (stopped()) break;
    if (entry.size() <= 1 || FolderExcluded(entry)) continue;
    TFolder* root;
    Platform::TFileInfo info;  // read before the lock: no disk access under it
    uint32_t attributes = Platform::StatPath(entry, info) ? info.Attributes : 0xFFFFFFFF;
    {
      TEngineLock lock(c_.lock_);
      if (newBackup_->Roots.Find(Utf8ToUtf16(entry))) continue;
      root = NewFolder(newBackup_, nullptr, Utf8ToUtf16(entry), attributes);
    }
    ScanFolder(root, entry);
  }
  for (const std::string& entry : c_.selection_.EnabledFilesInOrder) {
    if (stopped()) break;
    ScanSingleFile(entry);
  }
  if (!stopped()) c_.monitor_.ScanFinished = true;
  scanEnded_ = true;
  {
    std::lock_guard<std::mutex> lock(wakeMutex_);
    wakeSet_ = true;
  }
  wake_.notify_all();
}

void TWriteTask::ScanFolder(TFolder* folder, const std::string& path) {
  std::vector<Platform::TFileInfo> entries;
  if (!Platform::ListFolder(path, entries)) {
    // Also a listing that broke off part-way: the folder stays incomplete.
    c_.AddFolderError(WindowsErrorFromErrno(errno), path);
    return;
  }
  {
    TEngineLock lock(c_.lock_);
    folder->State |= stComplete;
  }
  for (const Platform::TFileInfo& e : entries) {
    if (scanStop_ || c_.StopRequested()) return;
    std::u16string name = Utf8ToUtf16(e.Name);
    std::string full = path + "/" + e.Name;
    if (e.IsDirectory) {
      if (FolderExcluded(full) || (e.Attributes & c_.IgnoredAttributes())) continue;
      TFolder* sub;
      {
        TEngineLock lock(c_.lock_);
        if (folder->Files.Find(name) || folder->Folders.Find(name)) continue;
        if (newBackup_->Folders.Find(Utf8ToUtf16(full))) continue;
        sub = NewFolder(newBackup_, folder, name, e.Attributes);
      }
      ScanFolder(sub, full);
    } else if (e.IsRegular || S_ISLNK(e.Mode)) {
      // Links are saved as links; pipes, sockets and devices are never opened.
      if (c_.selection_.DisabledFiles.count(full) || (e.Attributes & c_.IgnoredAttributes())) continue;
      if (c_.IgnoreSize() != 0 && e.Size > c_.IgnoreSize()) continue;
      if (MaskMatches(e.Name)) continue;
      {
        TEngineLock lock(c_.lock_);
        if (folder->Files.Find(name) || folder->Folders.Find(name)) continue;
      }
      AcceptFile(folder, e.Name, FromInfo(e, full));
    } else if (!c_.selection_.DisabledFiles.count(full) && !(e.Attributes & c_.IgnoredAttributes()) &&
               !MaskMatches(e.Name)) {
      c_.Skipped(full, e.Mode);  // what the user left out anyway is not listed
    }
  }
}

void TWriteTask::ScanSingleFile(const std::string& entry) {
  size_t slash = entry.find_last_of('/');
  if (slash == std::string::npos) return;
  std::string folderPath = entry.substr(0, slash), name = entry.substr(slash + 1);
  if (folderPath.empty() || name.empty() || MaskMatches(name)) return;
  Platform::TFileInfo info;
  if (!Platform::StatPath(entry, info)) {
    int32_t code = WindowsErrorFromErrno(errno);
    c_.AddFileError(code, entry);
    c_.Report(entry, skScanned, code, false, 0);
    return;
  }
  const bool link = S_ISLNK(info.Mode);
  if (!info.IsRegular && !info.IsDirectory && !link) c_.Skipped(entry, info.Mode);
  if ((!info.IsRegular && !link) || (info.Attributes & c_.IgnoredAttributes())) return;
  if (c_.IgnoreSize() != 0 && info.Size > c_.IgnoreSize()) return;
  TFolder* folder;
  Platform::TFileInfo parent;  // read before the lock: no disk access under it
  const uint32_t attributes = Platform::StatPath(folderPath, parent) ? parent.Attributes : 0xFFFFFFFF;
  {
    TEngineLock lock(c_.lock_);
    folder = newBackup_->Folders.Find(Utf8ToUtf16(folderPath));
    if (!folder) {
      folder = NewFolder(newBackup_, nullptr, Utf8ToUtf16(folderPath), attributes);
      folder->State = stComplete;
    }
    std::u16string wide = Utf8ToUtf16(name);
    if (folder->Files.Find(wide) || folder->Folders.Find(wide)) return;
  }
  AcceptFile(folder, name, FromInfo(info, entry));
}

void TWriteTask::AcceptFile(TFolder* folder, const std::string& name, const TLocalFile& info) {
  TEngineLock lock(c_.lock_);
  std::u16string wide = Utf8ToUtf16(name);
  std::string path = Utf16ToUtf8(folder->FullPath()) + "/" + name;
  c_.monitor_.FilesScanned += 1;
  c_.monitor_.VolumeScanned += info.Size;
  c_.ReportLocked(path, skScanned, 0, true, info.Size);

  TFile* previous = PreviousVersion(folder, wide);
  bool unchanged = previous && previous->Size == info.Size && SameDate(previous->Date, info.Date) &&
                   (previous->Attributes & kRelevantAttributes) == (info.Attributes & kRelevantAttributes) &&
                   KindOf(previous->Mode) == KindOf(info.Mode) && (previous->State & stComplete);
  if (unchanged) {
    previous->Parent = folder;
    previous->Date = info.Date;
    previous->Attributes = info.Attributes;
    previous->Mode = info.Mode;
    c_.model_.AttachFile(folder, previous);
    return;
  }
  QueueNewFile(folder, wide, info, previous, path, 1);
  if (previous) {
    c_.monitor_.FilesModified += 1;
    c_.monitor_.VolumeModified += info.Size;
  } else {
    c_.monitor_.FilesNew += 1;
    c_.monitor_.VolumeNew += info.Size;
  }
  {
    std::lock_guard<std::mutex> w(wakeMutex_);
    wakeSet_ = true;
  }
  wake_.notify_all();
}

TFile* TWriteTask::PreviousVersion(TFolder* folder, const std::u16string& name) const {
  // The nearest older snapshot holding the same folder path and, in it, the name.
  for (size_t i = c_.model_.Backups.size() - 1; i-- > 0;) {
    TFolder* older = c_.model_.Backups[i]->Folders.Find(folder->FullPath());
    if (older) {
      if (TFile* f = older->Files.Find(name)) return f;
    }
  }
  return nullptr;
}

TFile* TWriteTask::QueueNewFile(TFolder* folder, const std::u16string& name, const TLocalFile& info,
                                    TFile* previous, const std::string& path, int volumeFactor) {
  auto f = std::make_unique<TFile>();
  f->ID = c_.model_.Files.FirstFreeId();
  f->Name = NameFor(name);
  f->Parent = folder;
  f->Size = info.Size;
  f->Date = info.Date;
  f->Attributes = info.Attributes;
  f->Mode = info.Mode;
  f->Previous = previous;
  TFile* file = c_.model_.Files.Add(std::move(f));
  c_.model_.SetFileHive(file, previous && previous->Hive ? previous->Hive : c_.model_.NewHive());
  c_.model_.AttachFile(folder, file);
  TFileWork& work = work_[file];
  work.Path = path;
  work.Modified = previous != nullptr;
  work.Size = info.Size;
  queue_.push_back(file);
  c_.monitor_.JobCount += 1;
  c_.monitor_.JobVolume += volumeFactor * info.Size;
  return file;
}

// --- recording ---------------------------------------------------------------------------
//
// The write task and the migration hold the engine lock only while they change
// the model or the queue: every storage action, local read and wait runs
// without it, so that the host's calls answer at once.

void TEngineContext::RecordName(TNodeText* name) {
  if (!name || name->Recorded()) return;
  Log("Appending new filename to main index...");
  index_->AppendText(name);
}

void TEngineContext::RecordFolderChain(TFolder* folder) {
  if (!folder || folder->Recorded()) return;
  RecordFolderChain(folder->Parent);
  RecordName(folder->Name);
  LogFmt("Appending new folder to main index (%s)", {Utf16ToUtf8(folder->FullPath())});
  index_->AppendFolder(folder, folder->State);
}

void TWriteTask::RecordHive(THive* hive) {
  bool isNew;
  {
    TEngineLock lock(c_.lock_);
    // A hive is complete once its folder exists; one recorded without that
    // (an interruption right after its record) gets its folder now.
    if (hive->Recorded() && (hive->State & stComplete)) return;
    isNew = !hive->Recorded();
  }
  if (isNew) {
    c_.LogFmt("Appending new hive to main index (%.8x)...", {hive->ID});
    c_.index_->AppendHive(hive, ckHivesAdd, 0);
  }
  c_.LogFmt("Creating new hive folder and index (%.8x)...", {hive->ID});
  // Held back, the hive's record reaches the main index after its folder:
  // until then nothing records the folder, and it is made without a look-up.
  bool unrecorded = isNew && c_.index_->Grouped();
  if (c_.pool_ && c_.index_->Grouped()) {
    // Before the pieces that go in it (the pool keeps a folder's order), and
    // on the storage before the commit that records it.
    TStorageAction a;
    a.Kind = skCreateFolder;
    a.Folder = ObjectName(hive->ID);
    a.Unrecorded = unrecorded;
    c_.pool_->Submit(std::move(a));
  } else {
    c_.storage_->CreateFolder(ObjectName(hive->ID), unrecorded);
  }
  if (unrecorded) c_.index_->AddFresh(hive);
  c_.index_->AppendHive(hive, ckHiveUpdate, uint8_t(hive->State | stComplete));
}

void TWriteTask::MarkDirtyAhead(THive* hive) {
  // New pieces of a recorded hive are put in its folder before its index names
  // them: the main index says first that the hive is dirty, so that the next
  // collection lists the folder if they are left there unrecorded. One write
  // marks every recorded hive the queue will touch.
  std::vector<THive*> hives{hive};
  {
    TEngineLock lock(c_.lock_);
    for (TFile* f : queue_)
      if (f->Hive) hives.push_back(f->Hive);
  }
  std::set<THive*> seen;
  for (THive* h : hives) {
    if (!seen.insert(h).second || !h->Recorded() || (h->State & stDirty) || c_.index_->IsFresh(h)) continue;
    c_.LogFmt("Updating hive %.8x state in main index...", {h->ID});
    c_.index_->AppendHive(h, ckHiveUpdate, uint8_t(h->State | stDirty));
  }
  CommitUploads();
}

void TWriteTask::CommitUploads() {
  c_.index_->Commit();
  lastCommitMs_ = c_.clock_->NowMs();
  TEngineLock lock(c_.lock_);
  dirtyPending_.clear();
}

bool TWriteTask::WaitsForDirtyMark(TFile* file) {
  THive* hive;
  {
    TEngineLock lock(c_.lock_);
    hive = file->Hive;
    if (!hive || !hive->Recorded() || c_.index_->IsFresh(hive)) return false;
    if (hive->State & stDirty) {
      if (!dirtyPending_.count(hive)) return false;
      waiting_.push_back(file);
      return true;
    }
    dirtyPending_.insert(hive);
    waiting_.push_back(file);
  }
  c_.LogFmt("Updating hive %.8x state in main index...", {hive->ID});
  c_.index_->AppendHive(hive, ckHiveUpdate, uint8_t(hive->State | stDirty));
  return true;
}

void TWriteTask::ProcessWaiting() {
  // Their hives' marks are written now.
  while (true) {
    TFile* file;
    {
      TEngineLock lock(c_.lock_);
      if (waiting_.empty()) return;
      file = waiting_.front();
      waiting_.erase(waiting_.begin());
    }
    ProcessFile(file);
    c_.CheckStop();
  }
}

void TWriteTask::StorePiece(THive* hive, TPiece* piece, const char* data) {
  RecordHive(hive);
  if (!(hive->State & stDirty) && !c_.index_->IsFresh(hive)) {
    if (c_.index_->Grouped()) {
      MarkDirtyAhead(hive);
    } else {
      c_.LogFmt("Updating hive %.8x state in main index...", {hive->ID});
      c_.index_->AppendHive(hive, ckHiveUpdate, uint8_t(hive->State | stDirty));
    }
  }
  if (piece->Recorded()) {
    c_.monitor_.DoneVolume += piece->Size;
    return;
  }
  c_.LogFmt("Appending new piece to hive %.8x index (%.8x)...", {hive->ID, piece->ID});
  c_.index_->AppendPiece(hive, piece, ckPiecesAdd, 0);
  c_.LogFmt("Uploading piece %.8x to hive folder %.8x...", {piece->ID, hive->ID});
  // The piece file is written in place: its index names it only once it is
  // complete (held back), or with state 0 (an upload not finished) until then.
  if (c_.pool_ && c_.index_->Grouped()) {
    // On one of the lanes, while the next blocks are read; the commit that
    // records the piece waits for it.
    TStorageAction a;
    a.Kind = skWriteFile;
    a.Folder = ObjectName(hive->ID);
    a.Name = ObjectName(piece->ID);
    a.Length = int32_t(piece->Size);
    a.Unrecorded = true;
    int32_t progress = 0;
    a.Progress = &progress;
    c_.pool_->Submit(std::move(a), std::string(data, piece->Size));
  } else {
    {
      c_.storage_->Write(ObjectName(hive->ID), ObjectName(piece->ID), data, int32_t(piece->Size), true, true, -1, true);
    }
  }
  {
    TEngineLock lock(c_.lock_);
    hive->Size += piece->Size;
    c_.model_.Size += piece->Size;
  }
  c_.monitor_.DoneVolume += piece->Size;
  c_.monitor_.RepositorySize += piece->Size;
  c_.monitor_.QuotaUsed += piece->Size;
  c_.monitor_.BytesUploaded += piece->Size;
  c_.LogFmt("Finalizing piece %.8x in hive index %.8x...", {piece->ID, hive->ID});
  c_.index_->AppendPiece(hive, piece, ckPieceUpdate, uint8_t(piece->State | stComplete));
}

// --- one queued file --------------------------------------------------------------------------

void TWriteTask::ProcessFile(TFile* file, const std::string* scratch) {
  std::string folderPath, name, source;
  int64_t doneAtStart;
  TStatKind kind;
  TFileWork* workPtr;
  bool link = false;         // a symbolic link: its content is its target
  bool givenUp = false;
  std::string linkTarget;
  {
    TEngineLock lock(c_.lock_);
    workPtr = &work_[file];  // map nodes stay put while the scan adds others
    doneAtStart = c_.monitor_.DoneVolume;
    folderPath = file->Parent ? Utf16ToUtf8(file->Parent->FullPath()) : "";
    name = Utf16ToUtf8(file->NameText());
    // A migrated file is read from the scratch file its old content was downloaded to.
    source = scratch ? *scratch : folderPath + "/" + name;
    kind = file->Previous ? skModified : skNew;
    link = !scratch && S_ISLNK(file->Mode);
  }
  TFileWork& work = *workPtr;

  // The index store changes the objects under the lock; what is read here
  // (recorded flags, parents, names) only this thread changes.
  c_.RecordName(file->Name);
  c_.RecordFolderChain(file->Parent);
  RecordHive(file->Hive);
  {
    TEngineLock lock(c_.lock_);
    c_.monitor_.CurrentJob = source;
  }

  if (work.Errors > 0) {
    WaitFrom(*c_.clock_, work.LastFailureMs, c_.DelayAfterDiskError(), [&] { return c_.StopRequested(); });
    c_.CheckStop();
  }
  c_.LogFmt("File %s has changed, processing it now", {source});
  c_.LogFmt("  File size: %d", {file->Size});
  c_.LogFmt("  File date: %s", {DateText(file->Date)});
  c_.LogFmt("  File attributes: %.8x", {file->Attributes});
  c_.Log("Opening file for reading...");
  int fd = -1;
  int openError = 0;
  struct stat st {};
  bool statted = false, statOk = false;
  int statError = 0;
  {
    // Never waits on what replaced the file since the scan (a pipe would block
    // the task): opened without blocking, then checked to be a regular file.
    // A link is opened as itself (O_PATH), never followed, and read as its target.
    fd = link ? ::open(source.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)
              : ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    openError = errno;
    if (fd >= 0) {
      statted = ::fstat(fd, &st) == 0;
      statOk = statted && (link ? S_ISLNK(st.st_mode) : S_ISREG(st.st_mode));
      statError = statOk ? 0 : statted ? EINVAL : errno;
      if (statOk && link) {
        char target[4097];
        ssize_t n = ::readlinkat(fd, "", target, sizeof target);
        if (n > 0 && size_t(n) < sizeof target) {
          linkTarget.assign(target, size_t(n));
          st.st_size = n;
        } else {
          statOk = false;
          statError = n < 0 ? errno : ENAMETOOLONG;
        }
      }
    }
  }
  const Platform::TFd owner(fd);  // closed on every path out
  bool readable = fd >= 0;
  if (!readable) {
    c_.LogFmt("Failed to open file (%s)", {Platform::SystemErrorMessage(openError)});
  } else {
    c_.Log("File successfully opened, reading attributes...");
    if (!statOk) {
      c_.LogFmt("Failed to read attributes (%s)", {Platform::SystemErrorMessage(statError)});
      if (statted && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) c_.Skipped(source, st.st_mode);  // no longer a file
      readable = false;
      openError = 0;  // opened, but not read: the file stays incomplete
    } else {
      TLocalFile now{int64_t(st.st_size),
                     Platform::UnixToLocalDateTime(double(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9),
                     Platform::AttributesFromMode(name, st.st_mode), uint32_t(st.st_mode)};
      bool changed, recorded;
      {
        TEngineLock lock(c_.lock_);
        changed = now.Size != file->Size || !SameDate(now.Date, file->Date) || now.Attributes != file->Attributes;
        if (scratch) {
          // The described date and attributes stay; only a size that differs is a change.
          now.Date = file->Date;
          now.Attributes = file->Attributes;
          changed = now.Size != file->Size;
        }
        if (now.Size != file->Size) {
          c_.monitor_.JobVolume += now.Size - file->Size;
          c_.monitor_.VolumeScanned += now.Size - file->Size;
          file->Size = now.Size;
        }
        file->Date = now.Date;
        file->Attributes = now.Attributes;
        if (!scratch) file->Mode = now.Mode;
        recorded = file->Recorded();
      }
      c_.Log("Attributes successfully read");
      c_.Log(changed ? "File attributes mismatch initial enumeration. New values:"
                  : "File attributes similar to initial enumeration:");
      c_.Log(source);
      c_.LogFmt("  File size: %d", {file->Size});
      c_.LogFmt("  File date: %s", {DateText(file->Date)});
      c_.LogFmt("  File attributes: %.8x", {file->Attributes});
      if (!recorded) {
        c_.LogFmt("Appending new file to main index (%s\\%s)", {folderPath, name});
        c_.index_->AppendFile(file, ckFilesAdd, 0);
      } else if (changed) {
        c_.LogFmt("Updating file attributes in main index (%s\\%s)", {folderPath, name});
        c_.index_->AppendFile(file, ckFileUpdate, file->State);
      }
    }
  }

  if (fd < 0) {
    work.Errors += 1;
    work.LastFailureMs = c_.clock_->NowMs();
    if (work.Errors < c_.MaxDiskErrors()) {
      c_.LogFmt("File %s\\%s requeued for later processing", {folderPath, name});
      TEngineLock lock(c_.lock_);
      queue_.insert(queue_.begin(), file);  // to the bottom; still counted as a job
      return;
    }
    c_.LogFmt("Too much errors for file %s\\%s, giving up", {folderPath, name});
    int32_t code = WindowsErrorFromErrno(openError);
    c_.AddFileError(code, source);
    c_.Report(source, kind, code, false, file->Size);
    givenUp = !scratch;
  } else if (readable) {
    uint32_t crc = 0;
    int64_t position = 0;
    size_t pieceIndex = 0;
    bool ok = true;
    if (readBuffer_.size() < size_t(kBlockSize)) readBuffer_.resize(kBlockSize);
    const int64_t size = file->Size;  // changed by this thread only
    while (!c_.StopRequested() && ok && position < size) {
      int32_t block = int32_t(std::min<int64_t>(kBlockSize, size - position));
      c_.LogFmt("Reading %d bytes from opened file (position: %d)...", {block, position});
      int readError = 0;
      uint32_t blockCrc = 0;
      {
        int32_t got = 0;
        if (link) {
          // The whole target was read with the link.
          if (position + block <= int64_t(linkTarget.size())) {
            std::memcpy(readBuffer_.data(), linkTarget.data() + position, size_t(block));
            got = block;
          } else {
            readError = EIO;
          }
        }
        while (readError == 0 && got < block) {
          ssize_t n = ::pread(fd, readBuffer_.data() + got, size_t(block - got), position + got);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) {
            readError = n == 0 ? EIO : errno;  // the file got shorter than it was
            break;
          }
          got += int32_t(n);
        }
        if (readError == 0) {
          blockCrc = Crc32(readBuffer_.data(), size_t(block));
          crc = Crc32Combine(crc, blockCrc, size_t(block));
        }
      }
      if (readError == 0) {
        c_.Log("Data successfully read");
        c_.index_->LoadHive(file->Hive, true);  // reads without the lock in a write task
        TPiece* piece = nullptr;
        {
          TEngineLock lock(c_.lock_);
          if (file->Previous && pieceIndex < file->Previous->Pieces.size()) {
            TPiece* old = file->Previous->Pieces[pieceIndex];
            if ((old->State & stComplete) && old->Crc == blockCrc && old->Size == uint32_t(block)) piece = old;
          }
          if (!piece) piece = c_.model_.NewPiece(file->Hive, uint32_t(block), blockCrc);
        }
        StorePiece(file->Hive, piece, readBuffer_.data());
        c_.LogFmt("Linking piece %.8x to file %s\\%s in hive %.8x index...", {piece->ID, folderPath, name, file->Hive->ID});
        c_.index_->AppendLink(file->Hive, file, {piece});
        TEngineLock lock(c_.lock_);
        file->Pieces.push_back(piece);
      } else {
        int32_t code = WindowsErrorFromErrno(readError);
        c_.AddFileError(code, source);
        c_.LogFmt("Failed to read data (%s)", {Platform::SystemErrorMessage(readError)});
        c_.Report(source, kind, code, false, file->Size);
        ok = false;
      }
      ++pieceIndex;
      position += block;
    }
    if (ok && !c_.StopRequested()) {
      {
        TEngineLock lock(c_.lock_);
        file->Crc = crc;  // zlib's value is already the complement of the running CRC
      }
      c_.LogFmt("Finalizing new file in main index (%s\\%s)", {folderPath, name});
      c_.index_->AppendFile(file, ckFileUpdate, uint8_t(file->State | stComplete));
      c_.Report(source, kind, 0, true, file->Size);
    }
  }
  c_.monitor_.JobCount -= 1;
  c_.monitor_.DoneVolume = doneAtStart + file->Size;
  TEngineLock lock(c_.lock_);
  work_.erase(file);
  // A file given up before anything recorded it leaves the snapshot, so that
  // the collection removes the hive made for it.
  if (givenUp && !file->Recorded()) c_.model_.RemoveFile(file);
}

// --- the task ----------------------------------------------------------------------------------

void TWriteTask::StopScan() {
  scanStop_ = true;
  // The scan takes the engine lock to create objects: this thread never holds
  // it here.
  if (scan_.joinable()) scan_.join();
}

TWriteTask::~TWriteTask() {
  scanStop_ = true;
  if (scan_.joinable()) scan_.join();
}

void TWriteTask::BeginUploads() {
  modelLost_ = false;
  c_.index_->OnMainIndexLost = [this] { modelLost_ = true; };
}

TFile* TWriteTask::NextQueued() {
  while (true) {
    c_.CheckStop();
    bool ended = scanEnded_;  // read first: every file the scan queued is then in the queue
    {
      TEngineLock guard(c_.lock_);
      if (!queue_.empty()) {
        TFile* file = queue_.back();
        queue_.pop_back();
        return file;
      }
    }
    if (ended) return nullptr;
    std::unique_lock<std::mutex> w(wakeMutex_);
    wake_.wait_for(w, std::chrono::milliseconds(500), [&] { return wakeSet_; });
    wakeSet_ = false;
  }
}

void TWriteTask::EndUploads(bool migrating) {
  StopScan();
  {
    TEngineLock guard(c_.lock_);
    queue_.insert(queue_.begin(), waiting_.begin(), waiting_.end());
    waiting_.clear();
    dirtyPending_.clear();
    for (TFile* f : queue_) {
      const TFileWork& w = work_[f];
      if (migrating) {
        c_.fileErrors_.Add(kErrorCancelled, w.Path);
        c_.ReportLocked(w.Path, w.Modified ? skModified : skNew, kErrorCancelled, false, w.Size);
      } else {
        c_.stoppedQueue_.push_back({w.Path, w.Modified, w.Size});  // listed when the model is cleared
      }
    }
    queue_.clear();
    work_.clear();
  }
  if (c_.index_->HasPending()) {
    try {
      // Writes what is held back (a stop or a failure usually prevents it).
      if (c_.index_->Grouped()) c_.index_->SetGrouped(false);
      c_.index_->SetDeferred(false);
    } catch (...) {
      c_.LogFmt("Writing the held-back index records failed: %s", {CurrentExceptionText()});
      modelLost_ = true;
    }
  }
  if (c_.index_->HasPending()) modelLost_ = true;  // held back and never written
  try {
    c_.index_->SetGrouped(false);
    c_.index_->SetDeferred(false);
  } catch (...) {
    c_.LogFmt("Writing the held-back index records failed: %s", {CurrentExceptionText()});
    modelLost_ = true;
  }
  if (c_.pool_) {
    // Nothing the lanes still write may be named by what follows, and
    // nothing runs once the task is over.
    try {
      c_.pool_->Wait();
    } catch (...) {
      // The task's own error says it already when the lanes ended it.
      c_.LogFmt("Transfers ended with: %s", {CurrentExceptionText()});
      modelLost_ = modelLost_ || c_.index_->HasPending();
    }
  }
  c_.index_->OnMainIndexLost = nullptr;
  if (modelLost_) {
    TEngineLock lock(c_.lock_);
    c_.model_.Clear();  // the next task reloads the index
  } else {
    collector_.DropUnrecorded(newBackup_);
  }
  modelLost_ = false;
  newBackup_ = nullptr;
}

bool TWriteTask::CommitDue() const {
  // Few storage actions, and few bytes copied by the extends of the main
  // index: a commit waits until the held-back chunks are a quarter of the
  // index (at least 64 KiB, a few hundred files), or for a few seconds.
  int64_t pending = c_.index_->PendingBytes();
  if (!c_.index_->HasPending()) return false;
  if (pending >= std::max<int64_t>(kCommitMinBytes, c_.model_.IndexSize / 4)) return true;
  return c_.clock_->NowMs() - lastCommitMs_ >= kCommitIntervalMs;
}

void TWriteTask::RemoveUnrecordedHiveFolders() {
  // A write task that was interrupted may have left hive folders that its
  // commits never recorded; it also left its snapshot unfinished, which is
  // what tells the next task to look.
  bool interrupted = false;
  {
    TEngineLock lock(c_.lock_);
    for (const auto& b : c_.model_.Backups) interrupted = interrupted || !(b->State & stComplete);
  }
  if (!interrupted) return;
  if (c_.index_->FoundCorrupted) {
    // Hives recorded after the cut are unknown too: their folders hold the only
    // copy of what they stored, so nothing is deleted on the model's word.
    c_.Log("Main index was corrupted: unrecorded hive folders are left in place");
    return;
  }
  for (const std::string& folder : c_.storage_->ListFolders()) {
    if (!IsObjectName(folder)) continue;
    int32_t id = int32_t(std::stoul(folder, nullptr, 16));
    bool known;
    {
      TEngineLock lock(c_.lock_);
      known = c_.model_.Hives.Find(id) != nullptr;
    }
    if (known) continue;
    c_.LogFmt("Deleting unrecorded hive folder %s...", {folder});
    c_.storage_->DeleteFolder(folder, true);
  }
}

void TWriteTask::Run() {
  c_.ReadQuota();
  newBackup_ = nullptr;
  struct TFinally {
    TWriteTask* task;
    ~TFinally() { task->EndUploads(false); }
  } finally{this};

  BeginUploads();
  c_.index_->LoadMainIndex(true);
  {
    TEngineLock guard(c_.lock_);
    c_.monitor_.RepositorySize = c_.model_.Size;
    c_.monitor_.Phase = 1;
    c_.monitor_.QuotaUsedAtStart = c_.monitor_.QuotaUsed.load();
    c_.monitor_.RepositorySizeAtStart = c_.model_.Size;
    c_.monitor_.SnapshotsBefore = int32_t(c_.model_.Backups.size());
    staleDirty_.clear();
    for (const auto& h : c_.model_.Hives)
      if (h->State & stDirty) staleDirty_.insert(h->ID);
  }
  c_.index_->SetDeferred(true);
  c_.OpenLanes();
  RemoveUnrecordedHiveFolders();
  collector_.Collect();

  {
    TEngineLock guard(c_.lock_);
    auto backup = std::make_unique<TBackup>();
    backup->Date = Platform::Now();
    newBackup_ = c_.model_.Backups.emplace_back(std::move(backup)).get();
  }
  c_.LogFmt("Appending new backup to main index (date: %s)...", {DateText(newBackup_->Date)});
  c_.index_->AppendBackup(newBackup_, ckBackupAdd, 0);
  // Recorded before any data goes out: an unfinished snapshot in the index
  // is what tells the next task to look for unrecorded hive folders.
  c_.index_->Flush();
  c_.monitor_.Phase = 2;
  c_.monitor_.SnapshotsCreated = 1;

  {
    TEngineLock guard(c_.lock_);
    queue_.clear();
  }
  scanEnded_ = false;
  scanStop_ = false;
  wakeSet_ = false;
  c_.index_->SetGrouped(true);
  lastCommitMs_ = c_.clock_->NowMs();
  scan_ = std::thread([this] { ScanThread(); });
  while (true) {
    while (TFile* file = NextQueued()) {
      if (!WaitsForDirtyMark(file)) ProcessFile(file);
      if (CommitDue()) {
        CommitUploads();
        ProcessWaiting();
      }
    }
    {
      TEngineLock guard(c_.lock_);
      if (waiting_.empty()) break;
    }
    // What waits for its hive's mark (a file it requeues goes round again).
    CommitUploads();
    ProcessWaiting();
  }
  c_.monitor_.Phase = 3;
  StopScan();
  c_.CheckStop();
  c_.index_->SetGrouped(false);

  c_.Log("Finalizing new backup state...");
  c_.index_->AppendBackup(newBackup_, ckBackupUpdate, uint8_t(newBackup_->State | stComplete));
  collector_.AttachUnchanged(newBackup_);  // held back: no storage action
  collector_.ApplyRetention(newBackup_);
  collector_.Collect();
  int64_t current = c_.model_.IndexSize + c_.index_->PendingBytes();
  std::string compact;
  {
    TEngineLock guard(c_.lock_);
    compact = BuildCompactMainIndex(c_.model_);
  }
  // Rewritten whole only once what was appended since its last rewrite is a
  // quarter of it: a small change costs a small write, and rewrites stay a
  // fixed share of what was appended.
  int64_t compactSize = int64_t(compact.size());
  if (current - compactSize >= std::max<int64_t>(kCommitMinBytes, compactSize / 4)) {
    c_.LogFmt("Main index is too big (current size: %d bytes)", {current});
    c_.LogFmt("Rewriting it to reduce data overhead (new size: %d bytes)", {compactSize});
    c_.index_->WriteCompactMainIndex();
  } else {
    c_.LogFmt("Main index kept (current size: %d bytes, compact size: %d bytes)", {current, compactSize});
    c_.index_->Flush();
  }
  c_.monitor_.Phase = 4;
}

}  // namespace dvbkp
