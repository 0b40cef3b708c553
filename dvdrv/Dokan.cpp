// The file-system host on Linux: the drive's callback table served through
// the high-level libfuse 3 API (paths in, like the table; libfuse keeps the
// inode numbers). doc/drive-mount.md says which mount options and why.
#define FUSE_USE_VERSION 312
#include "dvdrv/Dokan.h"

#include <fuse3/fuse.h>
#include <fuse3/fuse_lowlevel.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "dvdrv/Drive.h"

extern char** environ;

namespace dvdrv {

namespace {

// The kernel's largest request: reads and writes of 1 MiB.
constexpr unsigned kMaxTransfer = 1u << 20;
// How long the kernel trusts an entry or attributes: as long as the tree
// trusts a listing of a folder in use (the updater lists it again after a
// minute); changes the tree makes on its own are pushed to the kernel through
// the invalidation thread.
constexpr double kEntryTimeout = 60.0;
constexpr double kAttrTimeout = 60.0;

struct TErrnoOf {
  int32_t Code;
  int Errno;
};
// The one table from Windows result codes to errno.
constexpr TErrnoOf kErrnoTable[] = {
    {kErrorFileNotFound, ENOENT},      {kErrorPathNotFound, ENOENT},  {kErrorAccessDenied, EACCES},
    {kErrorInvalidHandle, EBADF},      {kErrorInvalidAccess, EBADF},  {kErrorWriteFault, EIO},
    {kErrorReadFault, EIO},            {kErrorGenFailure, EIO},       {kErrorSharingViolation, EBUSY},
    {kErrorFileExists, EEXIST},        {kErrorInvalidParameter, EINVAL}, {kErrorDiskFull, ENOSPC},
    {kErrorInvalidName, EINVAL},       {kErrorDirNotEmpty, ENOTEMPTY}, {kErrorAlreadyExists, EEXIST},
    {kErrorFileTooLarge, EFBIG},       {kErrorFilenameExcedRange, ENAMETOOLONG},
};

// One served drive.
struct TFuseMount {
  TDokanOptions Options;
  const TDokanOperations* Ops = nullptr;
  std::string MountPoint;
  struct fuse* Fuse = nullptr;
  bool Mounted = false;
  bool Stop = false;
  uid_t Uid = 0;
  gid_t Gid = 0;

  // Open handles' records, released if the session ends with them open.
  std::mutex OpenMutex;
  std::set<TDokanFileInfo*> Open;

  // Kernel invalidations, from a thread of their own.
  std::shared_ptr<struct TNotices> Notices;
  std::thread NoticeThread;
};

// Shared with the drive's notice hook, which a thread leaving the drive lock
// may still be running after the hook was taken away.
struct TNotices {
  std::mutex Mutex;
  std::condition_variable Signal;
  std::deque<std::pair<TShellChange, std::string>> Paths;
  bool End = false;
  void Push(TShellChange Change, const std::string& Path) {
    std::lock_guard<std::mutex> lock(Mutex);
    if (End) return;
    Paths.emplace_back(Change, Path);
    Signal.notify_one();
  }
};

std::mutex registryMutex;
std::map<char16_t, TFuseMount*> registry;

// Set on libfuse's worker threads by their first call: only there does
// fuse_interrupted() look at a request (the call the thread serves).
thread_local bool tServing = false;

TFuseMount* Current() {
  tServing = true;
  return static_cast<TFuseMount*>(fuse_get_context()->private_data);
}

// Whether the kernel interrupted the call this thread serves (its caller got
// a signal while waiting).
bool Interrupted() { return tServing && fuse_interrupted() != 0; }

// A call whose caller was interrupted and that did not succeed ends with
// EINTR: the wait was given up, whatever the drive answered after it.
int Errno(int32_t Result) {
  if (Result >= 0) return 0;
  return Interrupted() ? -EINTR : -ErrnoOfWindowsError(-Result);
}

TDokanFileInfo* NewInfo(TFuseMount* m) {
  auto* info = new TDokanFileInfo;
  info->DokanOptions = &m->Options;
  return info;
}

TDokanFileInfo* InfoOf(struct fuse_file_info* fi) {
  return fi ? reinterpret_cast<TDokanFileInfo*>(uintptr_t(fi->fh)) : nullptr;
}

void Keep(TFuseMount* m, TDokanFileInfo* info, struct fuse_file_info* fi) {
  fi->fh = uint64_t(uintptr_t(info));
  std::lock_guard<std::mutex> lock(m->OpenMutex);
  m->Open.insert(info);
}

void Forget(TFuseMount* m, TDokanFileInfo* info) {
  {
    std::lock_guard<std::mutex> lock(m->OpenMutex);
    m->Open.erase(info);
  }
  delete info;
}

// A record for one call without an open handle; released at scope end.
struct TTemporary {
  explicit TTemporary(TFuseMount* m, const char* path) : M(m), Path(path) { Info.DokanOptions = &m->Options; }
  ~TTemporary() { M->Ops->CloseFile(Path, &Info); }
  TFuseMount* M;
  const char* Path;
  TDokanFileInfo Info;
};

timespec TimeOf(const Platform::TFileTime& t) {
  if (t.Value() == 0) return {};
  double unix = Platform::FileTimeToUnix(t);
  timespec ts;
  ts.tv_sec = time_t(unix);
  ts.tv_nsec = long((unix - double(ts.tv_sec)) * 1e9);
  if (ts.tv_nsec < 0) ts.tv_nsec = 0;
  return ts;
}

mode_t ModeOf(uint32_t Attributes) {
  if (Attributes & kAttributeDirectory) return S_IFDIR | 0755;
  return S_IFREG | ((Attributes & kAttributeReadOnly) ? 0444 : 0644);
}

void FillStat(TFuseMount* m, uint32_t Attributes, uint64_t Size, const Platform::TFileTime& Access,
              const Platform::TFileTime& Write, const Platform::TFileTime& Creation, struct stat* st) {
  std::memset(st, 0, sizeof *st);
  st->st_mode = ModeOf(Attributes);
  st->st_nlink = (Attributes & kAttributeDirectory) ? 2 : 1;
  st->st_uid = m->Uid;
  st->st_gid = m->Gid;
  st->st_size = off_t(Size);
  st->st_blocks = blkcnt_t((Size + 511) / 512);
  st->st_blksize = kMaxTransfer;
  st->st_atim = TimeOf(Access);
  st->st_mtim = TimeOf(Write);
  st->st_ctim = TimeOf(Write.Value() ? Write : Creation);
}

// ---- operations ----

void* OpInit(struct fuse_conn_info* conn, struct fuse_config* cfg) {
  cfg->entry_timeout = kEntryTimeout;
  cfg->attr_timeout = kAttrTimeout;
  cfg->negative_timeout = 0;  // names that a listing adds show at once
  cfg->hard_remove = 0;       // an open file that is unlinked stays readable
  cfg->use_ino = 0;
  cfg->kernel_cache = 0;      // per open: keep_cache when the content did not change
  cfg->auto_cache = 0;
  conn->max_write = kMaxTransfer;
  conn->max_read = kMaxTransfer;
  conn->max_readahead = kMaxTransfer;
  conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
  conn->want &= ~unsigned(FUSE_CAP_WRITEBACK_CACHE);
  // The drive tells the kernel itself when content changed (keep_cache per
  // open, invalidations); a changed modification time alone (every write
  // sets it) must not throw the pages away.
  conn->want &= ~unsigned(FUSE_CAP_AUTO_INVAL_DATA);
  // Reads are sent by the reading process itself, which waits for them in a
  // way a signal interrupts: a read held up by a slow download ends with
  // EINTR. (The kernel's background reads would wait unkillably for a
  // signal other than SIGKILL, and are never interrupted.)
  conn->want &= ~unsigned(FUSE_CAP_ASYNC_READ);
  return fuse_get_context()->private_data;
}

// A path of the mount in the drive's form: each "\\" of a name is the
// character the tree holds it as (the drive's paths separate names by "\\").
// The mount shows names as the server has them (ServerNameOf), and its paths
// separate them by "/": a mount path in the tree's form is TreeNameOf of it.
struct TInside {
  const char* Original;
  std::string Mapped;  // only for a path that holds a "\\"
  explicit TInside(const char* P) : Original(P) {
    if (P && std::strchr(P, '\\')) Mapped = TreeNameOf(P);
  }
  const char* Path() const { return Mapped.empty() ? Original : Mapped.c_str(); }
};

int OpGetattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  TInside inside(path);
  path = inside.Path();
  TFuseMount* m = Current();
  TByHandleFileInformation information;
  int32_t r;
  if (TDokanFileInfo* info = InfoOf(fi)) {
    r = m->Ops->GetFileInformation(path, &information, info);
  } else {
    TTemporary t(m, path);
    r = m->Ops->GetFileInformation(path, &information, &t.Info);
  }
  if (r < 0) return Errno(r);
  FillStat(m, information.FileAttributes,
           (uint64_t(information.FileSizeHigh) << 32) | information.FileSizeLow, information.LastAccessTime,
           information.LastWriteTime, information.CreationTime, st);
  return 0;
}

uint32_t AccessOf(int flags) {
  switch (flags & O_ACCMODE) {
    case O_WRONLY:
      return kFileWriteData;
    case O_RDWR:
      return kFileReadData | kFileWriteData;
    default:
      return kFileReadData;
  }
}

int OpenWith(const char* path, struct fuse_file_info* fi, uint32_t Disposition) {
  TInside inside(path);
  path = inside.Path();
  TFuseMount* m = Current();
  TDokanFileInfo* info = NewInfo(m);
  info->WriteToEndOfFile = (fi->flags & O_APPEND) != 0;
  int32_t r = m->Ops->CreateFile(path, AccessOf(fi->flags), kFileShareRead | kFileShareWrite | kFileShareDelete,
                                 Disposition, 0, info);
  if (r < 0) {
    m->Ops->CloseFile(path, info);
    delete info;
    return Errno(r);
  }
  fi->keep_cache = info->KeepCache ? 1 : 0;
  Keep(m, info, fi);
  return 0;
}

int OpOpen(const char* path, struct fuse_file_info* fi) {
  TInside inside(path);
  path = inside.Path();
  return OpenWith(path, fi, (fi->flags & O_TRUNC) ? kTruncateExisting : kOpenExisting);
}

// A name that holds the character the drive keeps "\\" as cannot be told
// from one that holds "\\": the drive makes none.
bool BadName(const char* path) { return std::strstr(path, kBackslashInside) != nullptr; }

int OpCreate(const char* path, mode_t, struct fuse_file_info* fi) {
  TInside inside(path);
  path = inside.Path();
  if (BadName(inside.Original)) return -EINVAL;
  uint32_t disposition = (fi->flags & O_EXCL) ? kCreateNew : (fi->flags & O_TRUNC) ? kCreateAlways : kOpenAlways;
  return OpenWith(path, fi, disposition);
}

int OpRead(const char* path, char* buf, size_t size, off_t off, struct fuse_file_info* fi) {
  TInside inside(path);
  path = inside.Path();
  TFuseMount* m = Current();
  uint32_t done = 0;
  int32_t r = m->Ops->ReadFile(path, buf, uint32_t(size), &done, off, InfoOf(fi));
  return r < 0 ? Errno(r) : int(done);
}

int OpWrite(const char* path, const char* buf, size_t size, off_t off, struct fuse_file_info* fi) {
  TInside inside(path);
  path = inside.Path();
  TFuseMount* m = Current();
  uint32_t done = 0;
  int32_t r = m->Ops->WriteFile(path, buf, uint32_t(size), &done, off, InfoOf(fi));
  return r < 0 ? Errno(r) : int(done);
}

// Every close() of a descriptor flushes (the release that follows comes
// later, when the kernel lets go of the file).
int OpFlush(const char* path, struct fuse_file_info* fi) {
  TInside inside(path);
  path = inside.Path();
  int32_t r = Current()->Ops->FlushFileBuffers(path, InfoOf(fi));
  return r == -kErrorInvalidAccess ? 0 : Errno(r);
}

int OpFsync(const char* path, int, struct fuse_file_info* fi) {
  TInside inside(path);
  path = inside.Path();
  int32_t r = Current()->Ops->FlushFileBuffers(path, InfoOf(fi));
  // A handle without write access has nothing to flush.
  return r == -kErrorInvalidAccess ? 0 : Errno(r);
}

int OpRelease(const char* path, struct fuse_file_info* fi) {
  TInside inside(path);
  path = inside.Path();
  TFuseMount* m = Current();
  TDokanFileInfo* info = InfoOf(fi);
  m->Ops->Cleanup(path, info);
  m->Ops->CloseFile(path, info);
  Forget(m, info);
  return 0;
}

int OpOpendir(const char* path, struct fuse_file_info* fi) {
  TInside inside(path);
  path = inside.Path();
  TFuseMount* m = Current();
  TDokanFileInfo* info = NewInfo(m);
  int32_t r = m->Ops->OpenDirectory(path, info);
  if (r < 0) {
    m->Ops->CloseFile(path, info);
    delete info;
    return Errno(r);
  }
  Keep(m, info, fi);
  return 0;
}

int OpReaddir(const char* path, void* buf, fuse_fill_dir_t filler, off_t, struct fuse_file_info* fi,
              enum fuse_readdir_flags) {
  TInside inside(path);
  path = inside.Path();
  TFuseMount* m = Current();
  filler(buf, ".", nullptr, 0, fuse_fill_dir_flags(0));
  filler(buf, "..", nullptr, 0, fuse_fill_dir_flags(0));
  TFillFindData fill = [&](const TFindData& d, TDokanFileInfo*) {
    struct stat st;
    std::memset(&st, 0, sizeof st);
    st.st_mode = ModeOf(d.FileAttributes);
    return filler(buf, ServerNameOf(d.FileName).c_str(), &st, 0, fuse_fill_dir_flags(0));
  };
  return Errno(m->Ops->FindFiles(path, fill, InfoOf(fi)));
}

int OpReleasedir(const char* path, struct fuse_file_info* fi) { return OpRelease(path, fi); }

int OpMkdir(const char* path, mode_t) {
  TInside inside(path);
  path = inside.Path();
  if (BadName(inside.Original)) return -EINVAL;
  TFuseMount* m = Current();
  TTemporary t(m, path);
  return Errno(m->Ops->CreateDirectory(path, &t.Info));
}

int OpUnlink(const char* path) {
  TInside inside(path);
  path = inside.Path();
  TFuseMount* m = Current();
  TTemporary t(m, path);
  int32_t r = m->Ops->CreateFile(path, kDeleteAccess, kFileShareRead | kFileShareWrite | kFileShareDelete,
                                 kOpenExisting, 0, &t.Info);
  if (r < 0) return Errno(r);
  if (t.Info.IsDirectory) return -EISDIR;
  r = m->Ops->DeleteFile(path, &t.Info);
  if (r < 0) return Errno(r);
  t.Info.DeleteOnClose = true;
  return Errno(m->Ops->Cleanup(path, &t.Info));
}

int OpRmdir(const char* path) {
  TInside inside(path);
  path = inside.Path();
  TFuseMount* m = Current();
  TTemporary t(m, path);
  int32_t r = m->Ops->OpenDirectory(path, &t.Info);
  if (r < 0) return r == -kErrorPathNotFound ? -ENOTDIR : Errno(r);
  r = m->Ops->DeleteDirectory(path, &t.Info);
  if (r < 0) return Errno(r);
  t.Info.DeleteOnClose = true;
  return Errno(m->Ops->Cleanup(path, &t.Info));
}

int OpRename(const char* from, const char* to, unsigned int flags) {
  TInside insideFrom(from), insideTo(to);
  from = insideFrom.Path();
  to = insideTo.Path();
  if ((flags & RENAME_EXCHANGE) || BadName(insideTo.Original)) return -EINVAL;
  TFuseMount* m = Current();
  TTemporary t(m, from);
  return Errno(m->Ops->MoveFile(from, to, !(flags & RENAME_NOREPLACE), &t.Info));
}

int OpTruncate(const char* path, off_t size, struct fuse_file_info* fi) {
  TInside inside(path);
  path = inside.Path();
  TFuseMount* m = Current();
  if (TDokanFileInfo* info = InfoOf(fi)) return Errno(m->Ops->SetEndOfFile(path, size, info));
  TTemporary t(m, path);
  return Errno(m->Ops->SetEndOfFile(path, size, &t.Info));
}

// A time of utimens as a file time; false for UTIME_OMIT (left as it is).
bool FileTimeOf(const struct timespec& Time, Platform::TFileTime& Out) {
  if (Time.tv_nsec == UTIME_OMIT) return false;
  struct timespec t = Time;
  if (Time.tv_nsec == UTIME_NOW) ::clock_gettime(CLOCK_REALTIME, &t);
  Out = Platform::UnixToFileTime(double(t.tv_sec) + double(t.tv_nsec) / 1e9);
  return true;
}

int OpUtimens(const char* path, const struct timespec tv[2], struct fuse_file_info* fi) {
  TInside inside(path);
  path = inside.Path();
  TFuseMount* m = Current();
  // No times given: both now.
  static const struct timespec kNow[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
  if (!tv) tv = kNow;
  Platform::TFileTime access, write;
  const Platform::TFileTime* a = FileTimeOf(tv[0], access) ? &access : nullptr;
  const Platform::TFileTime* w = FileTimeOf(tv[1], write) ? &write : nullptr;
  if (TDokanFileInfo* info = InfoOf(fi)) return Errno(m->Ops->SetFileTime(path, nullptr, a, w, info));
  TTemporary t(m, path);
  return Errno(m->Ops->SetFileTime(path, nullptr, a, w, &t.Info));
}

int OpChmod(const char* path, mode_t mode, struct fuse_file_info* fi) {
  TInside inside(path);
  path = inside.Path();
  TFuseMount* m = Current();
  TTemporary t(m, path);
  return Errno(m->Ops->SetFileAttributes(path, uint32_t(mode), fi ? InfoOf(fi) : &t.Info));
}

int OpChown(const char*, uid_t, gid_t, struct fuse_file_info*) { return 0; }

int OpStatfs(const char* path, struct statvfs* st) {
  TInside inside(path);
  path = inside.Path();
  TFuseMount* m = Current();
  TTemporary t(m, path);
  uint64_t available = 0, total = 0, free = 0;
  int32_t r = m->Ops->GetDiskFreeSpace(&available, &total, &free, &t.Info);
  if (r < 0) return Errno(r);
  char volume[64], system[16];
  uint32_t serial = 0, maxName = 0, flags = 0;
  r = m->Ops->GetVolumeInformation(volume, sizeof volume, &serial, &maxName, &flags, system, sizeof system, &t.Info);
  if (r < 0) return Errno(r);
  std::memset(st, 0, sizeof *st);
  st->f_bsize = 4096;
  st->f_frsize = 4096;
  st->f_blocks = fsblkcnt_t(total / 4096);
  st->f_bfree = fsblkcnt_t(free / 4096);
  st->f_bavail = fsblkcnt_t(available / 4096);
  st->f_fsid = serial;
  st->f_namemax = std::min<unsigned long>(maxName, kMaxNameBytes);
  return 0;
}

struct fuse_operations MakeOperations() {
  struct fuse_operations o;
  std::memset(&o, 0, sizeof o);
  o.init = OpInit;
  o.getattr = OpGetattr;
  o.open = OpOpen;
  o.create = OpCreate;
  o.read = OpRead;
  o.write = OpWrite;
  o.flush = OpFlush;
  o.fsync = OpFsync;
  o.release = OpRelease;
  o.opendir = OpOpendir;
  o.readdir = OpReaddir;
  o.releasedir = OpReleasedir;
  o.mkdir = OpMkdir;
  o.unlink = OpUnlink;
  o.rmdir = OpRmdir;
  o.rename = OpRename;
  o.truncate = OpTruncate;
  o.utimens = OpUtimens;
  o.chmod = OpChmod;
  o.chown = OpChown;
  o.statfs = OpStatfs;
  return o;
}

// ---- invalidation ----

void NoticeLoop(TFuseMount* m) {
  TNotices& n = *m->Notices;
  std::unique_lock<std::mutex> lock(n.Mutex);
  while (true) {
    n.Signal.wait(lock, [&n] { return n.End || !n.Paths.empty(); });
    if (n.End) return;
    auto [change, path] = std::move(n.Paths.front());
    n.Paths.pop_front();
    lock.unlock();
    // "\\a\\b\\" of the drive is "/a/b" of the mount.
    std::string local;
    for (char c : path) local += c == '\\' ? '/' : c;
    local = ServerNameOf(local);
    while (local.size() > 1 && local.back() == '/') local.pop_back();
    if (local.empty()) local = "/";
    struct fuse_session* se = fuse_get_session(m->Fuse);
    if (change == TShellChange::scRemoveItem) {
      // The name leaves its folder's entries. The folder's inode number is
      // the one the mount shows (libfuse's node id).
      size_t slash = local.rfind('/');
      std::string folder = local.substr(0, slash), name = local.substr(slash + 1);
      fuse_ino_t parent = FUSE_ROOT_ID;
      struct stat st;
      if (!folder.empty()) parent = ::stat((m->MountPoint + folder).c_str(), &st) == 0 ? st.st_ino : 0;
      if (parent != 0 && !name.empty()) fuse_lowlevel_notify_inval_entry(se, parent, name.c_str(), name.size());
    } else if (local == "/") {
      fuse_lowlevel_notify_inval_inode(se, FUSE_ROOT_ID, 0, 0);
    } else {
      fuse_invalidate_path(m->Fuse, local.c_str());
    }
    lock.lock();
  }
}

bool Run(const std::vector<std::string>& Args) {
  std::vector<char*> argv;
  for (const std::string& a : Args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool InPath(const char* Name) {
  const char* path = ::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + Name;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// Ends the kernel side of a mount: a plain unmount when nothing is open;
// otherwise the connection is aborted (pending calls fail) and the mount is
// detached (lazy).
void KernelUnmount(const std::string& MountPoint) {
  if (::geteuid() != 0) {
    Run({"fusermount3", "-u", "-z", "--", MountPoint});
    return;
  }
  if (::umount2(MountPoint.c_str(), UMOUNT_NOFOLLOW) == 0 || errno != EBUSY) return;
  ::umount2(MountPoint.c_str(), MNT_FORCE | UMOUNT_NOFOLLOW);
  ::umount2(MountPoint.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
}

class TFuseDokan final : public TDokan {
 public:
  int32_t Main(const TDokanOptions& Options, const std::string& MountPoint, const TDokanOperations& Operations,
               const std::atomic<bool>& Stop) override;
  void Unmount(char16_t DriveLetter) override;
  // The kernel has no time limit on calls; an interrupt is what gives one up.
  bool ResetTimeout(uint32_t, TDokanFileInfo*) override { return !Interrupted(); }
};

int32_t TFuseDokan::Main(const TDokanOptions& Options, const std::string& MountPoint,
                         const TDokanOperations& Operations, const std::atomic<bool>& Stop) {
  if (Options.DriveLetter < u'A' || Options.DriveLetter > u'Z' || MountPoint.empty()) return kDokanDriveLetterError;
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return kDokanDriverInstallError;
  if (::geteuid() != 0 && !InPath("fusermount3")) return kDokanStartError;
  std::error_code ec;
  std::filesystem::create_directories(MountPoint, ec);
  struct stat st;
  if (::stat(MountPoint.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return kDokanDriveLetterError;
  if (IsMountPoint(MountPoint)) return kDokanMountError;

  TFuseMount m;
  m.Options = Options;
  m.Ops = &Operations;
  m.MountPoint = MountPoint;
  m.Uid = ::getuid();
  m.Gid = ::getgid();
  TDrive* drive = Options.GlobalContext;
  std::string options = "fsname=" + drive->VolumeUser() + "@Selvo,subtype=dravel,default_permissions,max_read=" +
                        std::to_string(kMaxTransfer);
  std::string program = "dravel";
  std::vector<char*> argv = {program.data(), const_cast<char*>("-o"), options.data()};
  struct fuse_args args = FUSE_ARGS_INIT(int(argv.size()), argv.data());
  struct fuse_operations ops = MakeOperations();
  m.Fuse = fuse_new(&args, &ops, sizeof ops, &m);
  fuse_opt_free_args(&args);
  if (!m.Fuse) return kDokanError;
  {
    std::lock_guard<std::mutex> lock(registryMutex);
    if (Stop || registry.count(Options.DriveLetter)) {
      fuse_destroy(m.Fuse);
      return Stop ? kDokanSuccess : kDokanMountError;
    }
    registry[Options.DriveLetter] = &m;
  }
  if (fuse_mount(m.Fuse, MountPoint.c_str()) != 0) {
    std::lock_guard<std::mutex> lock(registryMutex);
    registry.erase(Options.DriveLetter);
    fuse_destroy(m.Fuse);
    return kDokanMountError;
  }
  bool stopNow;
  {
    std::lock_guard<std::mutex> lock(registryMutex);
    m.Mounted = true;
    stopNow = m.Stop || Stop;
  }
  m.Notices = std::make_shared<TNotices>();
  m.NoticeThread = std::thread(NoticeLoop, &m);
  drive->SetShellNotifyHook(
      [notices = m.Notices](TShellChange Change, const std::string& Path) { notices->Push(Change, Path); });
  int loop = 0;
  if (!stopNow) {
    struct fuse_loop_config* config = fuse_loop_cfg_create();
    const unsigned threads = std::max<unsigned>(Options.ThreadCount, 1);
    fuse_loop_cfg_set_idle_threads(config, threads);
    fuse_loop_cfg_set_max_threads(config, std::max<unsigned>(threads * 4, 16));
    loop = fuse_loop_mt(m.Fuse, config);
    fuse_loop_cfg_destroy(config);
  }
  drive->SetShellNotifyHook(nullptr);
  {
    std::lock_guard<std::mutex> lock(m.Notices->Mutex);
    m.Notices->End = true;
    m.Notices->Signal.notify_one();
  }
  m.NoticeThread.join();
  // Handles still open when the session ended: closing them queues the
  // upload of what was written through them.
  std::set<TDokanFileInfo*> open;
  {
    std::lock_guard<std::mutex> lock(m.OpenMutex);
    open.swap(m.Open);
  }
  for (TDokanFileInfo* info : open) {
    Operations.CloseFile("", info);
    delete info;
  }
  {
    std::lock_guard<std::mutex> lock(registryMutex);
    registry.erase(Options.DriveLetter);
  }
  if (IsMountPoint(MountPoint)) KernelUnmount(MountPoint);
  fuse_unmount(m.Fuse);
  fuse_destroy(m.Fuse);
  return loop == 0 || stopNow ? kDokanSuccess : kDokanError;
}

void TFuseDokan::Unmount(char16_t DriveLetter) {
  std::string mountPoint;
  {
    std::lock_guard<std::mutex> lock(registryMutex);
    auto it = registry.find(DriveLetter);
    if (it == registry.end()) return;
    it->second->Stop = true;
    if (!it->second->Mounted) return;
    fuse_exit(it->second->Fuse);
    mountPoint = it->second->MountPoint;
  }
  KernelUnmount(mountPoint);
}

}  // namespace

TDokan& FuseDokan() {
  static TFuseDokan dokan;
  return dokan;
}

int ErrnoOfWindowsError(int32_t Code) {
  for (const TErrnoOf& e : kErrnoTable)
    if (e.Code == Code) return e.Errno;
  return EIO;
}

namespace {

// A field of mountinfo as it names the file: a space, a tab, a newline or a
// "\\" in a name is written as "\\" and three octal digits.
std::string MountField(const std::string& Field) {
  std::string decoded;
  for (size_t i = 0; i < Field.size(); ++i) {
    if (Field[i] == '\\' && i + 3 < Field.size()) {
      decoded += char(std::stoi(Field.substr(i + 1, 3), nullptr, 8));
      i += 3;
    } else {
      decoded += Field[i];
    }
  }
  return decoded;
}

// Whether a mount of /proc/self/mountinfo is at Path and satisfies Wanted
// (type, source). Only the parent of Path is resolved: looking at the mount
// point itself would call into the drive mounted there.
template <class F>
bool MountedAt(const std::string& Path, F Wanted) {
  std::error_code ec;
  std::filesystem::path path(Path);
  while (path.has_filename() == false && path.has_parent_path() && path != path.root_path())
    path = path.parent_path();
  std::filesystem::path parent = std::filesystem::canonical(path.parent_path(), ec);
  std::string wanted = ec ? Path : (parent / path.filename()).string();
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    // id parent major:minor root mountpoint options ... - fstype source options
    std::istringstream fields(line);
    std::string id, parent, device, root, point, word;
    if (!(fields >> id >> parent >> device >> root >> point)) continue;
    if (MountField(point) != wanted) continue;
    while (fields >> word && word != "-") {
    }
    std::string type, source;
    fields >> type >> source;
    if (Wanted(type, MountField(source))) return true;
  }
  return false;
}

}  // namespace

bool ClearDeadMount(const std::string& MountPoint, const std::string& Source) {
  const bool ours = MountedAt(MountPoint, [&](const std::string& Type, const std::string& From) {
    return Type == "fuse.dravel" && From == Source;
  });
  if (!ours) return false;
  // A live drive answers; a dead one (its process gone) says ENOTCONN. Asked
  // with statfs, which the kernel always sends to the drive: a stat may be
  // answered from attributes the kernel still keeps (for up to a minute).
  struct statvfs st;
  if (::statvfs(MountPoint.c_str(), &st) == 0 || errno != ENOTCONN) return false;
  KernelUnmount(MountPoint);
  return !IsMountPoint(MountPoint);
}

bool IsMountPoint(const std::string& Path) {
  return MountedAt(Path, [](const std::string&, const std::string&) { return true; });
}

}  // namespace dvdrv
