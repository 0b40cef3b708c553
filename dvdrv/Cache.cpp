// Cache numbers, cache files and their scrambling: the cache side of the tree.
#include "dvdrv/Cache.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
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
  // Runs up to the end of the table: a plain loop the compiler vectorizes.
  while (Length > 0) {
    const size_t n = std::min(Length, size_t(kKeyTableSize) - k);
    const uint8_t* key = &key_[k];
    for (size_t i = 0; i < n; ++i) p[i] ^= key[i];
    p += n;
    Length -= n;
    k = 0;
  }
}

std::string CacheFileName(int32_t Number) { return Common::Format("%.8x", {Number}); }

bool PrepareCacheDirectory(const std::string& Path, int32_t& ErrorCode, std::string& ErrorText) {
  struct stat st;
  if (::stat(Path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  bool ok = ::mkdir(Path.c_str(), 0700) == 0;
  Common::CheckLastError(ok, ErrorCode, Common::errCreateCacheDirectory.Code, Common::errCreateCacheDirectory.Text,
                         ErrorText);
  return ok;
}

bool CreateTransferFile(const std::string& Path, int32_t& ErrorCode, std::string& ErrorText) {
  int fd = ::open(Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  Common::CheckLastError(fd >= 0, ErrorCode, Common::errCreateTempFile.Code, Common::errCreateTempFile.Text,
                         ErrorText);
  if (fd < 0) return false;
  ::close(fd);
  return true;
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
  TLockGuard guard(*this);
  const bool fresh = Number == 0;
  if (!fresh) {
    auto it = std::lower_bound(CacheFiles.begin(), CacheFiles.end(), Number,
                               [](TFile* f, int32_t n) { return f->CacheNumber < n; });
    if (it != CacheFiles.end() && (*it)->CacheNumber == Number)
      InternalError((*it)->LocalName + " --- " + File->LocalName);
    CacheFiles.insert(it, File);
  } else {
    size_t i = 0;
    while (i < CacheFiles.size() && int64_t(i) + 1 >= CacheFiles[i]->CacheNumber) ++i;
    Number = int32_t(i + 1);
    CacheFiles.insert(CacheFiles.begin() + ptrdiff_t(i), File);
  }
  File->CacheNumber = Number;
  File->CacheName = CacheFileName(Number);
  if (fresh) {
    std::string path = GetCacheDirectory() + File->CacheName;
    if (FileExists(path)) ::unlink(path.c_str());  // a leftover of an earlier session
  }
}

void TTreeOwner::ReleaseCacheNumber(TFile* File) {
  TLockGuard guard(*this);
  if (File->CacheNumber == 0) return;
  std::string path = GetCacheDirectory() + File->CacheName;
  if (!File->KeepCache && FileExists(path)) ::unlink(path.c_str());
  auto it = std::find(CacheFiles.begin(), CacheFiles.end(), File);
  if (it != CacheFiles.end()) CacheFiles.erase(it);
  File->CacheName.clear();
  File->CacheNumber = 0;
}

int32_t TTreeOwner::CacheFileCount() {
  TLockGuard guard(*this);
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
  TLockGuard guard(*this);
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
      ::unlink((dir + name).c_str());
    }
  }
}

// ---- whole-file transforms ----

bool TTreeOwner::CopyOutPlain(TFile* File, const std::string& TargetPath, int32_t& ErrorCode,
                              std::string& ErrorText) {
  TLockGuard guard(*this);
  std::string source = File->CachePath();
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  int out = in < 0 ? -1 : ::open(TargetPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool copied = in >= 0 && out >= 0;
  std::vector<uint8_t> block(kCacheBlockSize);
  int64_t at = 0;
  while (copied) {
    ssize_t n = ::read(in, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (n > 0 && !WriteFull(out, block.data(), size_t(n), at))) copied = false;
    if (n <= 0) break;
    at += n;
  }
  int error = errno;
  if (in >= 0) ::close(in);
  if (!copied) {
    if (out >= 0) ::close(out);
    errno = error;
    Common::CheckLastError(false, ErrorCode, Common::errCopyCachedData.Code, Common::errCopyCachedData.Text,
                           ErrorText);
    return false;
  }
  int64_t size = FileSize(out);
  bool ok = size >= 0 && TransformRange(out, 0, size, [this](uint8_t* p, size_t n, int64_t offset) {
              UnscrambleBlock(p, n, offset);
            });
  error = errno;
  ::close(out);
  if (!ok) {
    errno = error;
    Common::CheckLastError(false, ErrorCode, Common::errAccessCachedData.Code, Common::errAccessCachedData.Text,
                           ErrorText);
  }
  return ok;
}

bool TTreeOwner::ScrambleTail(TFile* File) {
  TLockGuard guard(*this);
  if (!File->OpenCache()) return false;
  int64_t size = FileSize(File->CacheHandle);
  if (size < 0) {
    File->CloseCache();
    return false;
  }
  bool ok = TransformRange(File->CacheHandle, std::min(File->CachedSize, size), size,
                           [this](uint8_t* p, size_t n, int64_t offset) { ScrambleBlock(p, n, offset); });
  if (ok) File->SetCachedSize(size);
  File->CloseCache();
  return true;
}

// ---- TFile ----

TFile* TFile::Create(TTreeOwner* Owner, TFolder* ServerParent, TFolder* LocalParent, const std::string& ServerName,
                     const std::string& LocalName, TDateTime Creation, TDateTime LastWrite, TDateTime LastAccess,
                     int64_t Size, int32_t CacheNumber) {
  TFile* file = Owner->NewFile();
  return Built(file, [&] {
    file->Construct(ServerParent, LocalParent, ServerName, LocalName, Creation, LastWrite, LastAccess, Size);
    if (CacheNumber >= 0) Owner->AssignCacheNumber(file, CacheNumber);
  });
}

TFile* TFile::CreateLocal(TTreeOwner* Owner, TDateTime Time, const std::string& Name, TFolder* LocalParent) {
  TLockGuard guard(*Owner);
  TFile* file = Owner->NewFile();
  return Built(file, [&] {
    file->Construct(nullptr, LocalParent, "", Name, Time, Time, Time, 0);
    Owner->AssignCacheNumber(file, 0);
    file->MarkModified();
    file->OpenCache();
  });
}

TFile* TFile::CreateFromServer(TTreeOwner* Owner, int64_t Size, TDateTime Creation, TDateTime LastWrite,
                               TDateTime LastAccess, const std::string& Name, TFolder* Parent) {
  return Create(Owner, Parent, Parent, Name, Name, Creation, LastWrite, LastAccess, Size, 0);
}

TFile::~TFile() {
  CloseCache();
  Owner->AdjustCacheUsage(0, CachedSize);
  Owner->ReleaseCacheNumber(this);
}

std::string TFile::CachePath() { return Owner->GetCacheDirectory() + CacheName; }

bool TFile::OpenCache() {
  if (CacheHandle < 0) CacheHandle = ::open(CachePath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  return CacheHandle >= 0;
}

void TFile::CloseCache() {
  if (CacheHandle >= 0) ::close(CacheHandle);
  CacheHandle = -1;
}

void TFile::SetCachedSize(int64_t NewSize) {
  Owner->AdjustCacheUsage(NewSize, CachedSize);
  CachedSize = NewSize;
}

void TFile::MarkModified() {
  Modified = true;
  ++ModifyCount;
  LastWriteTime = Owner->CurrentTime();
}

void TFile::DropCacheIfIdle() {
  TLockGuard guard(*Owner);
  if (Modified || !Handles.empty()) return;
  CloseCache();
  if (!CacheName.empty()) ::unlink(CachePath().c_str());
  SetCachedSize(0);
}

void TFile::ResetContent() {
  TLockGuard guard(*Owner);
  CloseCache();
  if (!CacheName.empty()) ::unlink(CachePath().c_str());
  SetCachedSize(0);
  Size = 0;
  MarkModified();
}

bool TFile::ReadContent(void* Buffer, size_t Length, int64_t Offset, size_t& Done, int& Error) {
  TLockGuard guard(*Owner);
  Done = 0;
  if (!OpenCache()) {
    Error = errno;
    return false;
  }
  uint8_t* p = static_cast<uint8_t*>(Buffer);
  bool ok = true;
  while (Done < Length) {
    ssize_t n = ::pread(CacheHandle, p + Done, Length - Done, Offset + int64_t(Done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error = errno;
      ok = false;
    }
    if (n <= 0) break;
    Done += size_t(n);
  }
  Owner->UnscrambleBlock(p, Done, Offset);
  CloseCache();
  return ok;
}

bool TFile::FillZeros(int64_t From, int64_t To, int& Error) {
  // Zeros of the content are stored scrambled like every other byte.
  std::vector<uint8_t> block(kCacheBlockSize);
  for (int64_t at = From; at < To;) {
    size_t n = size_t(std::min<int64_t>(int64_t(kCacheBlockSize), To - at));
    std::fill(block.begin(), block.begin() + ptrdiff_t(n), 0);
    Owner->ScrambleBlock(block.data(), n, at);
    if (!WriteFull(CacheHandle, block.data(), n, at)) {
      Error = errno;
      return false;
    }
    at += int64_t(n);
  }
  return true;
}

bool TFile::WriteContent(const void* Buffer, size_t Length, int64_t Offset, bool ToEnd, int& Error) {
  TLockGuard guard(*Owner);
  if (!OpenCache()) {
    Error = errno;
    return false;
  }
  int64_t end = FileSize(CacheHandle);
  bool ok = end >= 0;
  if (!ok) Error = errno;
  if (ok && ToEnd) Offset = end;
  if (ok && Offset > end) ok = FillZeros(end, Offset, Error);
  if (ok) {
    std::vector<uint8_t> data(static_cast<const uint8_t*>(Buffer), static_cast<const uint8_t*>(Buffer) + Length);
    Owner->ScrambleBlock(data.data(), data.size(), Offset);
    ok = WriteFull(CacheHandle, data.data(), data.size(), Offset);
    if (!ok) Error = errno;
  }
  if (ok) {
    int64_t size = FileSize(CacheHandle);
    SetCachedSize(size);
    Size = size;
    MarkModified();
  }
  CloseCache();
  return ok;
}

bool TFile::SetContentSize(int64_t NewSize, int& Error) {
  TLockGuard guard(*Owner);
  if (!OpenCache()) {
    Error = errno;
    return false;
  }
  int64_t end = FileSize(CacheHandle);
  bool ok = end >= 0;
  if (!ok) Error = errno;
  if (ok && NewSize > end)
    ok = FillZeros(end, NewSize, Error);
  else if (ok && ::ftruncate(CacheHandle, NewSize) != 0) {
    Error = errno;
    ok = false;
  }
  if (ok) {
    SetCachedSize(NewSize);
    Size = NewSize;
    MarkModified();
  }
  CloseCache();
  return ok;
}

}  // namespace dvdrv
