/*
 * Reads file metadata with lstat or fstatat and turns it into TFileInfo, whose Windows-style
 * attribute bits come from AttributesFromMode. StatPath and ListFolder share that conversion, and
 * neither follows symbolic links. The descriptor helpers retry reads and writes that EINTR cuts
 * short. A failing helper returns false with errno describing the failure, and errno is saved
 * across any close that follows.
 */
#include "Platform/Files.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <unistd.h>
#include <sys/stat.h>

#include "Platform/Fd.h"

namespace Platform {
namespace {

// Size counts only for regular files, so links, devices and folders report 0. The write time keeps
// nanoseconds: tv_sec 100 and tv_nsec 500000000 give 100.5.
void Fill(TFileInfo& info, const std::string& name, const struct stat& st) {
  info.Name = name;
  info.Attributes = AttributesFromMode(name, st.st_mode);
  info.IsDirectory = S_ISDIR(st.st_mode);
  info.IsRegular = S_ISREG(st.st_mode);
  info.Mode = st.st_mode;
  info.Size = info.IsRegular ? int64_t(st.st_size) : 0;
  info.WriteTimeUnix = double(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
}

}  // namespace

uint32_t AttributesFromMode(const std::string& Name, unsigned Mode) {
  uint32_t a = 0;
  if (S_ISDIR(Mode)) a |= kAttributeDirectory;
  if (!(Mode & S_IWUSR)) a |= kAttributeReadOnly;
  if (!Name.empty() && Name[0] == '.') a |= kAttributeHidden;
  if (S_ISREG(Mode)) a |= kAttributeArchive;
  // Bits add up: a regular file named "a" with permissions 0444 gets ReadOnly and Archive, 0x21.
  // Normal appears only when no other bit applied.
  return a ? a : kAttributeNormal;
}

bool StatPath(const std::string& Path, TFileInfo& Info) {
  struct stat st;
  if (::lstat(Path.c_str(), &st) != 0) return false;
  size_t slash = Path.find_last_of('/');
  Fill(Info, slash == std::string::npos ? Path : Path.substr(slash + 1), st);
  return true;
}

bool ListFolder(const std::string& Path, std::vector<TFileInfo>& Entries) {
  Entries.clear();
  DIR* dir = ::opendir(Path.c_str());
  if (!dir) return false;
  int fd = dirfd(dir);
  bool ok = true;
  while (true) {
    // errno is cleared first because readdir returns null both at the end and on error, and only
    // an error sets errno.
    errno = 0;
    struct dirent* e = ::readdir(dir);
    if (!e) {
      ok = errno == 0;
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    TFileInfo info;
    Fill(info, name, st);
    Entries.push_back(std::move(info));
  }
  int saved = errno;
  ::closedir(dir);
  errno = saved;
  return ok;
}

bool WriteAll(int Fd, const void* Data, size_t Count) {
  const char* p = static_cast<const char*>(Data);
  while (Count > 0) {
    ssize_t n = ::write(Fd, p, Count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    p += n;
    Count -= size_t(n);
  }
  return true;
}

bool ReadExact(int Fd, void* Buffer, size_t Count) {
  char* p = static_cast<char*>(Buffer);
  while (Count > 0) {
    ssize_t n = ::read(Fd, p, Count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;  // the file ended before its size said it would
      return false;
    }
    p += n;
    Count -= size_t(n);
  }
  return true;
}

bool ReadWholeFile(const std::string& Path, std::string& Content) {
  Content.clear();
  TFd fd(::open(Path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return false;
  char buffer[65536];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // A read error ends the loop and keeps in Content what was read so far. A read of zero bytes
    // is the end of the file.
    if (n < 0) ok = false;
    if (n <= 0) break;
    Content.append(buffer, size_t(n));
  }
  int saved = errno;
  fd.Reset();
  errno = saved;
  return ok;
}

namespace {
int RemoveEntry(const char* path, const struct stat*, int type, struct FTW*) {
  // Under FTW_DEPTH a folder arrives after its contents, tagged FTW_DP, so rmdir finds it empty.
  // Anything else, a link included, is unlinked. Returning -1 stops the walk at the first failure.
  return (type == FTW_DP ? ::rmdir(path) : ::unlink(path)) == 0 ? 0 : -1;
}
}  // namespace

bool RemoveTree(const std::string& Path) {
  errno = 0;
  if (::nftw(Path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS) == 0) return true;
  // A failure that left errno at 0 gets EIO, so the caller always sees an error code.
  if (errno == 0) errno = EIO;
  return false;
}

bool MakeFolders(const std::string& Path, unsigned Mode) {
  // Each prefix that ends just before a "/" is made in turn, then the whole path, starting past
  // the root: "/a/b" makes "/a" and then "/a/b". A level that already exists is passed over.
  for (size_t at = 1; at <= Path.size(); ++at) {
    if (at < Path.size() && Path[at] != '/') continue;
    const std::string part = Path.substr(0, at);
    if (::mkdir(part.c_str(), mode_t(Mode)) != 0 && errno != EEXIST) return false;
  }
  struct stat st;
  // EEXIST also covers a file in the way, so the final stat confirms a folder. stat follows links,
  // so a link to a folder counts.
  if (::stat(Path.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  return true;
}

}  // namespace Platform
