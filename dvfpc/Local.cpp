/*
 * Carries out the client operations on the local file system with POSIX calls, using the paths it
 * is given as they stand. Any failure throws EClientError with the error's code and its text
 * followed by the system message. EnumFilesAndDirs fills entries_ once, and the index getters then
 * read from it until the next listing. Dates cross between Unix seconds and TDateTime through
 * LocalFileDate and LocalFileTime. Meta reports on the disk that holds the working directory.
 */
#include "dvfpc/Local.h"

#include <cerrno>
#include <cmath>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <memory>

#include "Platform/Fd.h"
#include "Platform/Text.h"

namespace dvfpc {
namespace {

using Platform::TFd;
using Platform::Utf16ToUtf8;

// Size of each read and write step in CopyFile; one buffer of this size is allocated per copy.
constexpr size_t kCopyChunk = 65536;

}  // namespace

// Subtracts the platform's standard bias before converting. LocalFileTime adds the same bias back,
// so the two undo each other.
TDateTime LocalFileDate(double UnixSeconds) {
  return Platform::UnixToDateTime(UnixSeconds - double(Platform::StandardBiasSeconds()));
}

double LocalFileTime(TDateTime Date) {
  return Platform::DateTimeToUnix(Date) + double(Platform::StandardBiasSeconds());
}

// root_ is the working directory at construction, with trailing slashes cut: "/home/u/" becomes
// "/home/u". A lone "/" becomes empty, so that appending "/a" gives "/a" and not "//a". If getcwd
// fails, root_ is empty.
TLocalClient::TLocalClient() {
  std::unique_ptr<char, decltype(&free)> cwd(getcwd(nullptr, 0), &free);
  std::string root = cwd ? cwd.get() : "";
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (root == "/") root.clear();
  root_ = Platform::Utf8ToUtf16(root);
}

// Precondition: RemotePath is non-empty and absolute. The result is simply root_ followed by it.
void TLocalClient::TranslatePath(const std::u16string& RemotePath, std::u16string& Path) {
  Common::Assert(!RemotePath.empty(), "Local", 515);
  Common::Assert(RemotePath[0] == u'/', "Local", 516);
  Path = root_ + RemotePath;
}

// The message is the error's text, then "\r\nSystem message: ", then the text for SystemError. The
// code comes from Error.
void TLocalClient::Fail(const Common::TErrorDef& Error, int SystemError) {
  throw EClientError(*this, std::string(Error.Text) + "\r\nSystem message: " + Platform::SystemErrorMessage(SystemError),
                     Error.Code);
}

// statvfs runs only when Used or Quota is asked for. Sizes are block counts times f_frsize.
// Example: 1000 blocks of 4096 with 200 available gives Quota 4096000 and Used 3276800. Blocks
// reserved for root count as used, because f_bavail leaves them out. ServerTime is the local
// clock.
void LocalDiskMeta(TClient& Client, int64_t* Used, int64_t* Quota, TDateTime* ServerTime) {
  if (Used || Quota) {
    struct statvfs vfs;
    if (::statvfs(".", &vfs) != 0) {
      int error = errno;
      throw EClientError(Client,
                         std::string(Common::errAccountInformation.Text) + "\r\nSystem message: " +
                             Platform::SystemErrorMessage(error),
                         Common::errAccountInformation.Code);
    }
    int64_t total = int64_t(vfs.f_blocks) * int64_t(vfs.f_frsize);
    int64_t available = int64_t(vfs.f_bavail) * int64_t(vfs.f_frsize);
    if (Used) *Used = total - available;
    if (Quota) *Quota = total;
  }
  if (ServerTime) *ServerTime = Platform::Now();
}

void TLocalClient::Meta(int64_t* Used, int64_t* Quota, TDateTime* ServerTime) {
  LocalDiskMeta(*this, Used, Quota, ServerTime);
}

// Copies the number of bytes fstat reported at open, chunk by chunk. For example, 150000 bytes go
// as 65536, 65536 and 18928. A directory source fails with EISDIR. The target is truncated, or
// appended to when Append is set. Close is checked because a write error can show up only then.
void TLocalClient::CopyFile(const std::u16string& Source, const std::u16string& Target, bool Append,
                            const Common::TErrorDef& Error) {
  TFd in(::open(Utf16ToUtf8(Source).c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.Valid()) Fail(Error, errno);
  struct stat st;
  if (::fstat(in.Get(), &st) != 0) Fail(Error, errno);
  if (S_ISDIR(st.st_mode)) Fail(Error, EISDIR);
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (Append ? O_APPEND : O_TRUNC);
  TFd out(::open(Utf16ToUtf8(Target).c_str(), flags, 0666));
  if (!out.Valid()) Fail(Error, errno);
  std::unique_ptr<char[]> buffer(new char[kCopyChunk]);
  int64_t left = st.st_size;
  while (left > 0) {
    size_t chunk = size_t(std::min<int64_t>(left, int64_t(kCopyChunk)));
    if (!Platform::ReadExact(in.Get(), buffer.get(), chunk)) Fail(Error, errno);
    if (!Platform::WriteAll(out.Get(), buffer.get(), chunk)) Fail(Error, errno);
    left -= int64_t(chunk);
  }
  if (!out.Close()) Fail(Error, errno);
}

// Local copies report no progress, so the progress pointer is ignored here and in the other
// transfers.
void TLocalClient::PutFile(const std::u16string& LocalPath, const std::u16string& RemotePath, int64_t*) {
  CopyFile(LocalPath, RemotePath, false, Common::errSendFile);
}

void TLocalClient::AppendFile(const std::u16string& LocalPath, const std::u16string& RemotePath, int64_t*) {
  CopyFile(LocalPath, RemotePath, true, Common::errSendFile);
}

void TLocalClient::GetFile(const std::u16string& RemotePath, const std::u16string& LocalPath, int64_t*) {
  CopyFile(RemotePath, LocalPath, false, Common::errReceiveFile);
}

// An empty buffer still creates or truncates the target file. With Append set, the data goes after
// the existing bytes.
void TLocalClient::WriteBuffer(IReadBuffer* Data, const std::u16string& Target, bool Append) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (Append ? O_APPEND : O_TRUNC);
  TFd out(::open(Utf16ToUtf8(Target).c_str(), flags, 0666));
  if (!out.Valid()) Fail(Common::errSendFile, errno);
  int32_t size = Data->GetSize();
  if (size > 0 && !Platform::WriteAll(out.Get(), Data->GetData(), size_t(size))) Fail(Common::errSendFile, errno);
  if (!out.Close()) Fail(Common::errSendFile, errno);
}

void TLocalClient::PutBinary(IReadBuffer* Data, const std::u16string& RemotePath, int32_t*) {
  WriteBuffer(Data, RemotePath, false);
}

void TLocalClient::AppendBinary(IReadBuffer* Data, const std::u16string& RemotePath, int32_t*) {
  WriteBuffer(Data, RemotePath, true);
}

void TLocalClient::GetBinary(const std::u16string& RemotePath, IWriteBuffer* Data, int32_t*) {
  TFd in(::open(Utf16ToUtf8(RemotePath).c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.Valid()) Fail(Common::errReceiveFile, errno);
  struct stat st;
  if (::fstat(in.Get(), &st) != 0) Fail(Common::errReceiveFile, errno);
  if (S_ISDIR(st.st_mode)) Fail(Common::errReceiveFile, EISDIR);
  // A buffer holds at most 2 GiB - 1 bytes (its size is a 32-bit Integer).
  if (st.st_size > INT32_MAX) Fail(Common::errReceiveFile, EFBIG);
  // The buffer is sized before reading, so GetData has room for every byte.
  int32_t size = int32_t(st.st_size);
  Data->SetSize(size);
  if (size > 0 && !Platform::ReadExact(in.Get(), Data->GetData(), size_t(size))) Fail(Common::errReceiveFile, errno);
}

void TLocalClient::RenameRemoteFile(const std::u16string& OldPath, const std::u16string& NewPath) {
  // rename() replaces an existing target atomically: the backup engine replaces
  // and extends files by renaming its scratch file over them.
  if (::rename(Utf16ToUtf8(OldPath).c_str(), Utf16ToUtf8(NewPath).c_str()) != 0)
    Fail(Common::errRenameRemoteFile, errno);
}

void TLocalClient::DeleteRemoteFile(const std::u16string& Path) {
  if (::unlink(Utf16ToUtf8(Path).c_str()) != 0) Fail(Common::errDeleteRemoteFile, errno);
}

void TLocalClient::CreateRemoteDirectory(const std::u16string& Path) {
  if (::mkdir(Utf16ToUtf8(Path).c_str(), 0777) != 0) Fail(Common::errCreateRemoteDir, errno);
}

// Without Recursive, rmdir succeeds only on an empty directory. With it, lstat is used so that a
// link to a directory counts as not a directory and fails with ENOTDIR. Failures here are reported
// under errDeleteDirectory, with the system message filled into its text.
void TLocalClient::RemoveRemoteDirectory(const std::u16string& Path, bool Recursive) {
  std::string path = Utf16ToUtf8(Path);
  if (!Recursive) {
    if (::rmdir(path.c_str()) != 0) Fail(Common::errRemoveRemoteDir, errno);
    return;
  }
  struct stat st;
  int error = 0;
  if (::lstat(path.c_str(), &st) != 0)
    error = errno;
  else if (!S_ISDIR(st.st_mode))
    error = ENOTDIR;
  // FTW_PHYS: symbolic links are removed, never followed out of the tree.
  else if (!Platform::RemoveTree(path))
    error = errno;
  if (error)
    throw EClientError(*this, Common::FillText(Common::errDeleteDirectory.Text, Platform::SystemErrorMessage(error)),
                       Common::errDeleteDirectory.Code);
}

// The size comes from opening the file and calling fstat, so a path that cannot be opened raises
// errRemoteFileSize.
int64_t TLocalClient::GetRemoteFileSize(const std::u16string& Path) {
  TFd in(::open(Utf16ToUtf8(Path).c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.Valid()) Fail(Common::errRemoteFileSize, errno);
  struct stat st;
  if (::fstat(in.Get(), &st) != 0) Fail(Common::errRemoteFileSize, errno);
  return st.st_size;
}

// Nanoseconds become the fraction of a second before the bias is applied.
TDateTime TLocalClient::GetRemoteFileDate(const std::u16string& Path) {
  struct stat st;
  if (::stat(Utf16ToUtf8(Path).c_str(), &st) != 0) Fail(Common::errGetRemoteFileDate, errno);
  return LocalFileDate(double(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9);
}

// stat follows links, so a broken link is neither a file nor a directory.
bool TLocalClient::FileExists(const std::u16string& Path) {
  struct stat st;
  return ::stat(Utf16ToUtf8(Path).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool TLocalClient::DirectoryExists(const std::u16string& Path) {
  struct stat st;
  return ::stat(Utf16ToUtf8(Path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Only the modification time is set. The time is split into whole seconds and rounded nanoseconds.
// Example: 100.9999999996 rounds to 1000000000 ns, which carries to 101 s and 0 ns. Flag 0 means a
// link's target is changed.
void TLocalClient::SetRemoteFileDateTime(const std::u16string& Path, TDateTime Date) {
  double unix = LocalFileTime(Date);
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;  // access time unchanged
  double whole = std::floor(unix);
  times[1].tv_sec = time_t(whole);
  times[1].tv_nsec = long(std::llround((unix - whole) * 1e9));
  if (times[1].tv_nsec >= 1000000000L) {
    times[1].tv_sec += 1;
    times[1].tv_nsec -= 1000000000L;
  }
  if (::utimensat(AT_FDCWD, Utf16ToUtf8(Path).c_str(), times, 0) != 0) Fail(Common::errSetRemoteFileDate, errno);
}

void TLocalClient::CopyRemoteFile(const std::u16string& SourcePath, const std::u16string& TargetPath) {
  CopyFile(SourcePath, TargetPath, false, Common::errCopyRemoteFile);
}

// entries_ is cleared first, so a failed listing leaves no stale indices. errno is reset before
// each readdir call so that the end of the directory can be told apart from an error. Directories
// get size 0. The count returned is the number of entries kept.
int32_t TLocalClient::EnumFilesAndDirs(const std::u16string& Path) {
  entries_.clear();
  std::string path = Utf16ToUtf8(Path);
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> dir(::opendir(path.c_str()));
  if (!dir) Fail(Common::errEnumRemoteDir, errno);
  int dirFd = dirfd(dir.get());
  while (true) {
    errno = 0;
    struct dirent* e = ::readdir(dir.get());
    if (!e) {
      if (errno) Fail(Common::errEnumRemoteDir, errno);
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // A link is shown as what it points at; a broken link as itself.
    if (::fstatat(dirFd, e->d_name, &st, 0) != 0 && ::fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
      continue;  // gone since it was listed
    TLocalEntry entry;
    entry.Name = Platform::Utf8ToUtf16(name);
    entry.Attributes = Platform::AttributesFromMode(name, st.st_mode);
    entry.Size = S_ISDIR(st.st_mode) ? 0 : int64_t(st.st_size);
    entry.WriteTimeUnix = double(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
    entries_.push_back(std::move(entry));
  }
  return int32_t(entries_.size());
}

// An index outside the last listing gives null. The getters then return an empty name, false or 0.
const TLocalEntry* TLocalClient::Entry(int32_t Index) const {
  if (Index < 0 || size_t(Index) >= entries_.size()) return nullptr;
  return &entries_[size_t(Index)];
}

void TLocalClient::GetFileName(int32_t Index, std::u16string& Name) {
  const TLocalEntry* e = Entry(Index);
  Name = e ? e->Name : std::u16string();
}

bool TLocalClient::GetIsFile(int32_t Index) {
  const TLocalEntry* e = Entry(Index);
  return e && !(e->Attributes & Platform::kAttributeDirectory);
}

bool TLocalClient::GetIsDirectory(int32_t Index) {
  const TLocalEntry* e = Entry(Index);
  return e && (e->Attributes & Platform::kAttributeDirectory);
}

int64_t TLocalClient::GetFileSize(int32_t Index) {
  const TLocalEntry* e = Entry(Index);
  return e ? e->Size : 0;
}

TDateTime TLocalClient::GetFileDate(int32_t Index) {
  const TLocalEntry* e = Entry(Index);
  // The date is converted when it is read, from the Unix time stored at listing.
  return e ? LocalFileDate(e->WriteTimeUnix) : 0;
}

}  // namespace dvfpc
