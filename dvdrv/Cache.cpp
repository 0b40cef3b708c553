// Cache numbers, cache files and their scrambling: the cache side of the tree.
#include "dvdrv/Cache.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "Common/Error.h"
#include "Platform/Text.h"
#include "dvdrv/Tree.h"

namespace dvdrv {

void TKeyTable::Fill(int64_t SeedA, int64_t SeedB) {
  uint64_t state = uint64_t(Common::XorInt64(SeedA, SeedB));
  for (size_t i = 0; i < kKeyTableSize; ++i) {
    key_[i] = uint8_t(state);
    state = state * kCacheKeyMultiplier + 1;
  }
}

void TKeyTable::Apply(void* Buffer, size_t Length, int64_t Offset) const {
  uint8_t* p = static_cast<uint8_t*>(Buffer);
  size_t k = size_t(uint64_t(Offset) % kKeyTableSize);
  // Runs up to the end of the table, 16 bytes a step: every byte read from or
  // written to the cache passes here, and a byte loop (which -O2 does not
  // vectorize) held a large copy to a quarter of the disk's pace.
  while (Length > 0) {
    const size_t n = std::min(Length, size_t(kKeyTableSize) - k);
    const uint8_t* key = &key_[k];
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
      uint64_t a[2], b[2];
      std::memcpy(a, p + i, 16);
      std::memcpy(b, key + i, 16);
      a[0] ^= b[0];
      a[1] ^= b[1];
      std::memcpy(p + i, a, 16);
    }
    for (; i < n; ++i) p[i] ^= key[i];
    p += n;
    Length -= n;
    k = 0;
  }
}

std::string CacheFileName(int32_t Number) { return Common::Format("%.8x", {Number}); }

bool PrepareCacheDirectory(const std::string& Path, int32_t& ErrorCode, std::string& ErrorText) {
  struct stat st;
  if (::stat(Path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  // Missing parents too (a fresh account has no ~/.cache yet), each private.
  for (size_t slash = Path.find('/', 1); slash != std::string::npos; slash = Path.find('/', slash + 1)) {
    const std::string parent = Path.substr(0, slash);
    if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) break;
  }
  bool ok = ::mkdir(Path.c_str(), 0700) == 0 || (errno == EEXIST && ::stat(Path.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
  Common::CheckLastError(ok, ErrorCode, Common::errCreateCacheDirectory.Code, Common::errCreateCacheDirectory.Text,
                         ErrorText);
  return ok;
}

bool CreateTransferFile(const std::string& Path, int32_t& ErrorCode, std::string& ErrorText) {
  const Platform::TFd fd(::open(Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  Common::CheckLastError(fd.Valid(), ErrorCode, Common::errCreateTempFile.Code, Common::errCreateTempFile.Text,
                         ErrorText);
  return fd.Valid();
}

namespace {

bool FileExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool ReadFull(int fd, void* buffer, size_t length, int64_t offset) {
  uint8_t* p = static_cast<uint8_t*>(buffer);
  while (length > 0) {
    ssize_t n = ::pread(fd, p, length, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    p += n;
    length -= size_t(n);
    offset += n;
  }
  return true;
}

bool WriteFull(int fd, const void* buffer, size_t length, int64_t offset) {
  const uint8_t* p = static_cast<const uint8_t*>(buffer);
  while (length > 0) {
    ssize_t n = ::pwrite(fd, p, length, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    p += n;
    length -= size_t(n);
    offset += n;
  }
  return true;
}

int64_t FileSize(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 ? int64_t(st.st_size) : -1;
}

// ---- holes ----
//
// Zeros of the content that were never written (a file extended by a
// truncate, or by a write past its end) stay holes of the cache file where its
// file system keeps holes: a hole reads as zeros of the content, every other
// byte is scrambled. A write into a hole writes scrambled zeros around its
// bytes up to kHoleGranule boundaries, so that no block the file system
// allocates for it holds plain zeros that would read as scrambled bytes.
constexpr int64_t kHoleGranule = 64 * 1024;

// The hole-free parts of [From, To) as (start, end) pairs, in order.
std::vector<std::pair<int64_t, int64_t>> DataRanges(int fd, int64_t From, int64_t To) {
  std::vector<std::pair<int64_t, int64_t>> out;
  if (From >= To) return out;
  // The common case in one call: no hole before To.
  const off_t firstHole = ::lseek(fd, off_t(From), SEEK_HOLE);
  if (firstHole < 0 ? errno != ENXIO : firstHole >= To) {
    out.emplace_back(From, To);
    return out;
  }
  for (int64_t at = From; at < To;) {
    const off_t data = ::lseek(fd, off_t(at), SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;                 // only a hole from here on
      out.emplace_back(at, To);                  // no hole support: all data
      break;
    }
    if (data >= To) break;
    const off_t hole = ::lseek(fd, data, SEEK_HOLE);
    const int64_t end = hole < 0 ? To : std::min<int64_t>(hole, To);
    out.emplace_back(int64_t(data), end);
    at = end;
  }
  return out;
}

// The hole parts of [From, To).
std::vector<std::pair<int64_t, int64_t>> HoleRanges(int fd, int64_t From, int64_t To) {
  std::vector<std::pair<int64_t, int64_t>> out;
  int64_t at = From;
  for (auto& [start, end] : DataRanges(fd, From, To)) {
    if (start > at) out.emplace_back(at, start);
    at = end;
  }
  if (at < To) out.emplace_back(at, To);
  return out;
}

// Reads [Offset, Offset + Length) of the cache file as plain content.
bool ReadPlain(TTreeOwner& Owner, int fd, uint8_t* Buffer, size_t Length, int64_t Offset) {
  const int64_t to = Offset + int64_t(Length);
  if (Length == 0) return true;
  const auto ranges = DataRanges(fd, Offset, to);
  // Not all data: holes, or a cache file that ends before To (it lost
  // bytes: the read fails rather than give zeros).
  if (ranges.size() != 1 || ranges[0] != std::make_pair(Offset, to)) {
    const int64_t size = FileSize(fd);
    if (size < 0) return false;
    if (size < to) {
      errno = EIO;
      return false;
    }
  }
  int64_t at = Offset;
  for (auto& [start, end] : ranges) {
    std::memset(Buffer + (at - Offset), 0, size_t(start - at));
    if (!ReadFull(fd, Buffer + (start - Offset), size_t(end - start), start)) return false;
    Owner.UnscrambleBlock(Buffer + (start - Offset), size_t(end - start), start);
    at = end;
  }
  std::memset(Buffer + (at - Offset), 0, size_t(to - at));
  return true;
}

bool FillZeros(TTreeOwner& Owner, int fd, int64_t From, int64_t To);

// Scrambled zeros over the hole parts of [From, To).
bool FillHoles(TTreeOwner& Owner, int fd, int64_t From, int64_t To) {
  for (auto& [start, end] : HoleRanges(fd, From, To))
    if (!FillZeros(Owner, fd, start, end)) return false;
  return true;
}

// Extends the cache file from From (its end) to To with zeros of the content:
// a hole where the file system keeps one, scrambled zeros otherwise.
bool ExtendWithZeros(TTreeOwner& Owner, int fd, int64_t From, int64_t To) {
  const int64_t granule = (From + kHoleGranule - 1) / kHoleGranule * kHoleGranule;
  if (To - From <= kHoleGranule) return FillZeros(Owner, fd, From, To);
  if (::ftruncate(fd, off_t(To)) != 0) return false;
  // The file system keeps the new part as a hole, or it is not sparse here.
  if (!DataRanges(fd, granule, To).empty()) return FillZeros(Owner, fd, From, To);
  // The tail of the last block was zeroed by the file system: scrambled zeros.
  return FillZeros(Owner, fd, From, std::min(granule, To));
}

// Before a write of [From, To) into a file whose end is End: the holes around
// it, up to the granule boundaries, get scrambled zeros.
bool PadHoles(TTreeOwner& Owner, int fd, int64_t From, int64_t To, int64_t End) {
  const int64_t head = From / kHoleGranule * kHoleGranule;
  const int64_t tail = std::min(End, (To + kHoleGranule - 1) / kHoleGranule * kHoleGranule);
  return FillHoles(Owner, fd, head, std::min(From, End)) && (To >= tail || FillHoles(Owner, fd, To, tail));
}

// Applies Transform to [From, To) of the open file, block by block.
template <class Transform>
bool TransformRange(int fd, int64_t From, int64_t To, Transform transform) {
  std::vector<uint8_t> block(kCacheBlockSize);
  for (int64_t at = From; at < To;) {
    size_t n = size_t(std::min<int64_t>(int64_t(kCacheBlockSize), To - at));
    if (!ReadFull(fd, block.data(), n, at)) return false;
    transform(block.data(), n, at);
    if (!WriteFull(fd, block.data(), n, at)) return false;
    at += int64_t(n);
  }
  return true;
}

}  // namespace

// ---- cache numbers ----

void TTreeOwner::AssignCacheNumber(TFile* File, int32_t Number) {
  const bool fresh = Number == 0;
  if (!fresh) {
    auto it = std::lower_bound(CacheFiles.begin(), CacheFiles.end(), Number,
                               [](TFile* f, int32_t n) { return f->CacheNumber < n; });
    if (it != CacheFiles.end() && (*it)->CacheNumber == Number)
      InternalError((*it)->LocalName + " --- " + File->LocalName);
    CacheFiles.insert(it, File);
  } else {
    // The lowest free number: numbers are distinct and sorted, so
    // CacheNumber - position only grows, and the first gap is found by
    // halving (a listing of thousands of new files asks once per file).
    size_t lo = 0, hi = CacheFiles.size();
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      if (int64_t(mid) + 1 >= CacheFiles[mid]->CacheNumber)
        lo = mid + 1;
      else
        hi = mid;
    }
    const size_t i = lo;
    Number = int32_t(i + 1);
    CacheFiles.insert(CacheFiles.begin() + ptrdiff_t(i), File);
  }
  File->CacheNumber = Number;
  File->CacheName = CacheFileName(Number);
  if (fresh) {
    std::string path = GetCacheDirectory() + File->CacheName;
    if (FileExists(path)) DeleteCacheFile(path);  // a leftover of an earlier session
  }
}

void TTreeOwner::ReleaseCacheNumber(TFile* File) {
  if (File->CacheNumber == 0) return;
  std::string path = GetCacheDirectory() + File->CacheName;
  if (!File->KeepCache && FileExists(path)) DeleteCacheFile(path);
  auto it = std::find(CacheFiles.begin(), CacheFiles.end(), File);
  if (it != CacheFiles.end()) CacheFiles.erase(it);
  File->CacheName.clear();
  File->CacheNumber = 0;
}

int32_t TTreeOwner::CacheFileCount() {
  return int32_t(CacheFiles.size());
}

// ---- start-up check ----

namespace {
bool IsCacheFileName(const char* name) {
  size_t n = 0;
  for (; name[n]; ++n)
    if (n >= 8) return false;
  return n == 8;
}
bool AllHexDigits(const std::string& name) {
  return std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}
}  // namespace

void TTreeOwner::CheckCacheDirectory() {
  std::string dir = GetCacheDirectory();
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (IsCacheFileName(e->d_name)) names.push_back(e->d_name);
    ::closedir(d);
  }
  for (const std::string& name : names) {
    struct stat st;
    if (::lstat((dir + name).c_str(), &st) != 0) continue;
    TFile* claimant = nullptr;
    for (size_t i = Nodes.size(); i-- > 0;) {
      if (Nodes[i]->IsFolder()) continue;
      TFile* f = static_cast<TFile*>(Nodes[i]);
      if (f->CacheName == name) {
        claimant = f;
        break;
      }
    }
    if (claimant) {
      int64_t size = int64_t(st.st_size);
      if (size == claimant->CachedSize) continue;
      // The cache file goes with the node.
      TRef<TNode> hold(claimant);
      std::string localName = claimant->LocalName;
      int64_t cached = claimant->CachedSize;
      TDateTime modified = claimant->LastWriteTime;
      claimant->Discard();
      LogFmt("Cache change --- File lost: \"%s\" (%d Bytes, modified on %s). The file cached data is corrupted (%d "
             "Bytes instead of %d)",
             {localName, cached, DateTimeText(modified), size, cached});
    } else if (AllHexDigits(name)) {
      LogFmt("Unused cache file deleted: \"%s\"", {name});
      DeleteCacheFile(dir + name);
    }
  }
}

// ---- content pins ----

void TTreeOwner::AwaitContent(const std::function<bool()>& Ready) {
  while (!Ready()) {
    uint64_t seen;
    {
      Platform::TMutexLock lock(contentMutex_);
      seen = contentReleases_;
    }
    // Every release happens under the drive lock, after the look above: it
    // moves the count, so none is missed.
    TUnlockGuard unlocked(*this);
    Platform::TMutexLock lock(contentMutex_);
    contentReleased_.Wait(contentMutex_, [&] {
      contentMutex_.AssertHeld();
      return contentReleases_ != seen;
    });
  }
}

void TTreeOwner::ContentReleased() {
  {
    Platform::TMutexLock lock(contentMutex_);
    ++contentReleases_;
  }
  contentReleased_.NotifyAll();
}

// A pin on a file's cache file (TFile), taken under the drive lock (waiting
// for it with the lock left) and let go under the lock at scope end, so that
// no way out of an operation leaves the file pinned.
class TContentPin {
 public:
  enum TKind { pkRead, pkChange, pkTail, pkCopy };
  TContentPin(TFile* File, TKind Kind) REQUIRES(DriveLock) : file_(File), kind_(Kind) {
    TTreeOwner& owner = *file_->Owner;
    switch (kind_) {
      case pkRead:
        owner.AwaitContent([f = file_] { return !f->ContentChanging && f->ChangesWaiting == 0; });
        ++file_->ContentReaders;
        break;
      case pkChange:
        ++file_->ChangesWaiting;
        owner.AwaitContent(
            [f = file_] { return !f->ContentChanging && !f->TailChanging && f->ContentReaders == 0; });
        --file_->ChangesWaiting;
        file_->ContentChanging = true;
        // A copy running meanwhile sees the change coming.
        ++file_->ModifyCount;
        break;
      case pkTail:
        owner.AwaitContent([f = file_] { return !f->ContentChanging && !f->TailChanging; });
        file_->TailChanging = true;
        break;
      case pkCopy:
        ++file_->ContentCopies;
        break;
    }
    file_->AddRef();
  }
  ~TContentPin() {
    file_->Owner->AssertHeld();
    switch (kind_) {
      case pkRead:
        --file_->ContentReaders;
        break;
      case pkChange:
        file_->ContentChanging = false;
        break;
      case pkTail:
        file_->TailChanging = false;
        break;
      case pkCopy:
        --file_->ContentCopies;
        break;
    }
    file_->Owner->ContentReleased();
    file_->Release();
  }
  TContentPin(const TContentPin&) = delete;
  TContentPin& operator=(const TContentPin&) = delete;

 private:
  TFile* const file_;
  const TKind kind_;
};

// ---- whole-file transforms ----

bool TTreeOwner::CopyOutPlain(TFile* File, const std::string& TargetPath, int32_t& ErrorCode,
                              std::string& ErrorText) {
  TContentPin pin(File, TContentPin::pkCopy);
  const std::string source = File->CachePath();
  const int64_t expected = File->Size;
  const uint64_t changes = File->ModifyCount;
  int64_t copied = 0;
  bool ok = false, missing = false;
  int error = 0;
  {
    TUnlockGuard unlocked(*this);
    Platform::TFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    missing = !in.Valid() && errno == ENOENT;
    Platform::TFd out(!in.Valid() && !missing
                          ? -1
                          : ::open(TargetPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ok = out.Valid();
    std::vector<uint8_t> block(kCacheBlockSize);
    const int64_t size = in.Valid() ? FileSize(in.Get()) : 0;
    ok = ok && size >= 0;
    while (ok && in.Valid() && copied < size) {
      const size_t n = size_t(std::min<int64_t>(int64_t(block.size()), size - copied));
      // Unscrambled on the way: the copy is written once. A hole stays one.
      const bool hole = DataRanges(in.Get(), copied, copied + int64_t(n)).empty();
      if (!hole &&
          (!ReadPlain(*this, in.Get(), block.data(), n, copied) || !WriteFull(out.Get(), block.data(), n, copied))) {
        ok = false;
        break;
      }
      copied += int64_t(n);
      CopyOutProgress(File, copied);
    }
    if (ok && ::ftruncate(out.Get(), off_t(copied)) != 0) ok = false;
    // A write error the file system reports late shows at the close.
    if (ok && !out.Close()) ok = false;
    error = errno;
  }
  const bool changed = File->ModifyCount != changes || File->ContentChanging;
  if (ok && !changed && copied != expected) {
    // A cache file that lost bytes never goes out as the file's content.
    ok = false;
    error = missing ? ENOENT : EIO;
  }
  if (!ok) {
    errno = error;
    Common::CheckLastError(false, ErrorCode, Common::errCopyCachedData.Code, Common::errCopyCachedData.Text,
                           ErrorText);
  }
  return ok;
}

bool TTreeOwner::ScrambleTail(TFile* File) {
  TContentPin pin(File, TContentPin::pkTail);
  const std::string path = File->CachePath();
  const int64_t from = File->CachedSize;
  int64_t size = -1;
  bool ok;
  {
    TUnlockGuard unlocked(*this);
    Platform::TFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    size = fd.Valid() ? FileSize(fd.Get()) : -1;
    ok = size >= 0 &&
         TransformRange(fd.Get(), std::min(from, size), size,
                        [this](uint8_t* p, size_t n, int64_t offset) { ScrambleBlock(p, n, offset); }) &&
         fd.Close();
  }
  if (ok && !File->Discarded) File->SetCachedSize(size);
  return ok;
}

bool TTreeOwner::StoreDownload(TFile* File, const std::string& PlainPath, int& Error, bool Partial) {
  TContentPin pin(File, TContentPin::pkTail);
  const std::string path = File->CachePath();
  const int64_t from = File->CachedSize, size = File->Size;
  int64_t to = size;
  bool ok = true;
  {
    TUnlockGuard unlocked(*this);
    Platform::TFd in(::open(PlainPath.c_str(), O_RDONLY | O_CLOEXEC));
    Platform::TFd out(in.Valid() ? ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600) : -1);
    ok = out.Valid();
    const int64_t have = ok ? FileSize(in.Get()) : -1;
    if (ok && Partial && have >= from && have <= size) to = have;
    if (ok && have != to) {
      ok = false;
      errno = EIO;  // not the file the tree knows
    }
    // The cache file ends where the stored bytes end.
    if (ok && ::ftruncate(out.Get(), off_t(to)) != 0) ok = false;
    std::vector<uint8_t> block(kCacheBlockSize * 16);
    for (int64_t at = from; ok && at < to;) {
      size_t n = size_t(std::min<int64_t>(int64_t(block.size()), to - at));
      ok = ReadFull(in.Get(), block.data(), n, at);
      if (!ok) break;
      ScrambleBlock(block.data(), n, at);
      ok = WriteFull(out.Get(), block.data(), n, at);
      at += int64_t(n);
    }
    if (ok && !out.Close()) ok = false;
    Error = ok ? 0 : errno;
  }
  if (ok && File->Discarded) {
    ok = false;
    Error = EIO;
  }
  if (ok) File->SetCachedSize(to);
  return ok;
}

// ---- TFile ----

TFile* TFile::Create(TTreeOwner* Owner, TFolder* ServerParent, TFolder* LocalParent, const std::string& ServerName,
                     const std::string& LocalName, TDateTime Creation, TDateTime LastWrite, TDateTime LastAccess,
                     int64_t Size, int32_t CacheNumber) {
  TFile* file = Owner->NewFile();
  return Built(file, [&] {
    Owner->AssertHeld();
    file->Construct(ServerParent, LocalParent, ServerName, LocalName, Creation, LastWrite, LastAccess, Size);
    if (CacheNumber >= 0) Owner->AssignCacheNumber(file, CacheNumber);
  });
}

TFile* TFile::CreateLocal(TTreeOwner* Owner, TDateTime Time, const std::string& Name, TFolder* LocalParent) {
  TFile* file = Owner->NewFile();
  return Built(file, [&] {
    Owner->AssertHeld();
    file->Construct(nullptr, LocalParent, "", Name, Time, Time, Time, 0);
    Owner->AssignCacheNumber(file, 0);
    file->MarkModified();
    // The empty cache file: a new file is uploaded from it.
    file->OpenCache();
    file->CloseCache();
  });
}

TFile* TFile::CreateFromServer(TTreeOwner* Owner, int64_t Size, TDateTime Creation, TDateTime LastWrite,
                               TDateTime LastAccess, const std::string& Name, TFolder* Parent) {
  return Create(Owner, Parent, Parent, Name, Name, Creation, LastWrite, LastAccess, Size, 0);
}

void TFile::Discard() {
  TRef<TNode> hold(this);
  TNode::Discard();
  if (ContentBusy() || KeepCache || CacheName.empty()) return;
  CloseCache();
  Owner->DeleteCacheFile(CachePath());
  SetCachedSize(0);
}

TFile::~TFile() {
  Owner->UnderLock([this] {
    Owner->AssertHeld();
    CloseCache();
    Owner->AdjustCacheUsage(0, CachedSize);
    Owner->ReleaseCacheNumber(this);
  });
}

std::string TFile::CachePath() { return Owner->GetCacheDirectory() + CacheName; }

bool TFile::OpenCache() {
  if (!CacheHandle.Valid()) CacheHandle.Reset(::open(CachePath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  return CacheHandle.Valid();
}

void TFile::CloseCache() {
  CacheHandle.Reset();
}

void TFile::SetCachedSize(int64_t NewSize) {
  Owner->AdjustCacheUsage(NewSize, CachedSize);
  CachedSize = NewSize;
}

void TFile::MarkModified() {
  Touch();
  Modified = true;
  ++ModifyCount;
  LastWriteTime = Owner->CurrentTime();
}

void TFile::DropCacheIfIdle() {
  if (Modified || !Handles.empty() || ContentBusy()) return;
  CloseCache();
  if (!CacheName.empty()) Owner->DeleteCacheFile(CachePath());
  SetCachedSize(0);
}

void TFile::ResetContent() {
  TContentPin pin(this, TContentPin::pkChange);
  CloseCache();
  const std::string path = CacheName.empty() ? std::string() : CachePath();
  if (!path.empty()) {
    TUnlockGuard unlocked(*Owner);
    ::unlink(path.c_str());
  }
  SetCachedSize(0);
  Size = 0;
  MarkModified();
}

bool TFile::ReadContent(void* Buffer, size_t Length, int64_t Offset, size_t& Done, int& Error) {
  Done = 0;
  TContentPin pin(this, TContentPin::pkRead);
  const int64_t end = std::min(Offset + int64_t(Length), Size);
  const size_t wanted = Offset < end ? size_t(end - Offset) : 0;
  // What the file holds but the cache does not is never read as something else.
  bool ok = wanted == 0 || CachedSize >= Offset + int64_t(wanted);
  if (!ok) Error = EIO;
  const std::string path = CachePath();
  if (ok && wanted > 0) {
    TUnlockGuard unlocked(*Owner);
    const Platform::TFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ok = fd.Valid() && ReadPlain(*Owner, fd.Get(), static_cast<uint8_t*>(Buffer), wanted, Offset);
    if (!ok) Error = errno;
  }
  if (ok && Discarded) {
    ok = false;
    Error = EIO;
  }
  if (ok) Done = wanted;
  return ok;
}

namespace {

// Zeros of the content are stored scrambled like every other byte.
bool FillZeros(TTreeOwner& Owner, int fd, int64_t From, int64_t To) {
  std::vector<uint8_t> block(kCacheBlockSize);
  for (int64_t at = From; at < To;) {
    size_t n = size_t(std::min<int64_t>(int64_t(kCacheBlockSize), To - at));
    std::fill(block.begin(), block.begin() + ptrdiff_t(n), 0);
    Owner.ScrambleBlock(block.data(), n, at);
    if (!WriteFull(fd, block.data(), n, at)) return false;
    at += int64_t(n);
  }
  return true;
}

}  // namespace

bool TFile::WriteContent(const void* Buffer, size_t Length, int64_t Offset, bool ToEnd, int& Error) {
  TContentPin pin(this, TContentPin::pkChange);
  CloseCache();
  bool ok = !Discarded && CachedSize >= Size;
  if (!ok) Error = EIO;
  const int64_t end = CachedSize;
  if (ToEnd) Offset = end;
  const std::string path = CachePath();
  if (ok) {
    TUnlockGuard unlocked(*Owner);
    std::vector<uint8_t> data(static_cast<const uint8_t*>(Buffer), static_cast<const uint8_t*>(Buffer) + Length);
    Owner->ScrambleBlock(data.data(), data.size(), Offset);
    Platform::TFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ok = fd.Valid() && (Offset <= end || ExtendWithZeros(*Owner, fd.Get(), end, Offset)) &&
         PadHoles(*Owner, fd.Get(), Offset, Offset + int64_t(Length), std::max(end, Offset)) &&
         WriteFull(fd.Get(), data.data(), data.size(), Offset) && fd.Close();
    if (!ok) Error = errno;
  }
  if (ok && Discarded) {
    // The file left the tree while the bytes went to its cache file.
    ok = false;
    Error = EIO;
  }
  if (ok) {
    const int64_t size = std::max(end, Offset + int64_t(Length));
    SetCachedSize(size);
    Size = size;
    MarkModified();
  }
  return ok;
}

bool TFile::SetContentSize(int64_t NewSize, int& Error) {
  TContentPin pin(this, TContentPin::pkChange);
  CloseCache();
  // Bytes past what is cached cannot be kept, nor can zeros go after them.
  bool ok = !Discarded && (CachedSize >= Size || NewSize <= CachedSize);
  if (!ok) Error = EIO;
  const int64_t end = CachedSize;
  const std::string path = CachePath();
  if (ok) {
    TUnlockGuard unlocked(*Owner);
    Platform::TFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ok = fd.Valid() &&
         (NewSize > end ? ExtendWithZeros(*Owner, fd.Get(), end, NewSize) : ::ftruncate(fd.Get(), NewSize) == 0) &&
         fd.Close();
    if (!ok) Error = errno;
  }
  if (ok && Discarded) {
    ok = false;
    Error = EIO;
  }
  if (ok) {
    SetCachedSize(NewSize);
    Size = NewSize;
    MarkModified();
  }
  return ok;
}

}  // namespace dvdrv
