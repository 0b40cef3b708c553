// The least a FUSE file system can do: a view of a folder, each call passed to
// the file underneath (a pread or pwrite per request on the descriptor kept on
// the open handle), pages kept between opens and the same 1 MiB request and
// readahead sizes as the drive. bench_drive_vs_disk mounts it beside the
// drive to show what any file system served through FUSE reaches on this
// kernel, for every case it measures.
//
//   bench_plain_fuse SOURCE MOUNTPOINT   (stays until the mount point is unmounted)
#define FUSE_USE_VERSION 312
#include <fuse.h>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

std::string source;

std::string Under(const char* Path) { return source + Path; }

int GetAttr(const char* Path, struct stat* St, fuse_file_info*) {
  return ::lstat(Under(Path).c_str(), St) == 0 ? 0 : -errno;
}

int Open(const char* Path, fuse_file_info* Fi) {
  int fd = ::open(Under(Path).c_str(), Fi->flags & ~O_CREAT);
  if (fd < 0) return -errno;
  Fi->fh = static_cast<uint64_t>(fd);
  Fi->keep_cache = 1;
  return 0;
}

int Create(const char* Path, mode_t Mode, fuse_file_info* Fi) {
  int fd = ::open(Under(Path).c_str(), Fi->flags | O_CREAT, Mode);
  if (fd < 0) return -errno;
  Fi->fh = static_cast<uint64_t>(fd);
  return 0;
}

int Write(const char*, const char* Buffer, size_t Size, off_t Offset, fuse_file_info* Fi) {
  ssize_t n = ::pwrite(static_cast<int>(Fi->fh), Buffer, Size, Offset);
  return n < 0 ? -errno : static_cast<int>(n);
}

int Fsync(const char*, int DataOnly, fuse_file_info* Fi) {
  const int fd = static_cast<int>(Fi->fh);
  return (DataOnly ? ::fdatasync(fd) : ::fsync(fd)) == 0 ? 0 : -errno;
}

int Truncate(const char* Path, off_t Size, fuse_file_info* Fi) {
  const int r = Fi ? ::ftruncate(static_cast<int>(Fi->fh), Size) : ::truncate(Under(Path).c_str(), Size);
  return r == 0 ? 0 : -errno;
}

int Utimens(const char* Path, const struct timespec Times[2], fuse_file_info*) {
  return ::utimensat(AT_FDCWD, Under(Path).c_str(), Times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

int Chmod(const char* Path, mode_t Mode, fuse_file_info*) {
  return ::chmod(Under(Path).c_str(), Mode) == 0 ? 0 : -errno;
}

int Unlink(const char* Path) { return ::unlink(Under(Path).c_str()) == 0 ? 0 : -errno; }
int Mkdir(const char* Path, mode_t Mode) { return ::mkdir(Under(Path).c_str(), Mode) == 0 ? 0 : -errno; }
int Rmdir(const char* Path) { return ::rmdir(Under(Path).c_str()) == 0 ? 0 : -errno; }

int Rename(const char* From, const char* To, unsigned int Flags) {
  if (Flags) return -EINVAL;
  return ::rename(Under(From).c_str(), Under(To).c_str()) == 0 ? 0 : -errno;
}

int Readdir(const char* Path, void* Buffer, fuse_fill_dir_t Fill, off_t, fuse_file_info*, fuse_readdir_flags) {
  DIR* dir = ::opendir(Under(Path).c_str());
  if (!dir) return -errno;
  while (dirent* e = ::readdir(dir)) Fill(Buffer, e->d_name, nullptr, 0, fuse_fill_dir_flags(0));
  ::closedir(dir);
  return 0;
}

int Statfs(const char* Path, struct statvfs* St) { return ::statvfs(Under(Path).c_str(), St) == 0 ? 0 : -errno; }

int Read(const char*, char* Buffer, size_t Size, off_t Offset, fuse_file_info* Fi) {
  ssize_t n = ::pread(static_cast<int>(Fi->fh), Buffer, Size, Offset);
  return n < 0 ? -errno : static_cast<int>(n);
}

int Release(const char*, fuse_file_info* Fi) {
  ::close(static_cast<int>(Fi->fh));
  return 0;
}

void* Init(fuse_conn_info* Conn, fuse_config* Config) {
  Config->entry_timeout = Config->attr_timeout = 60;
  Config->kernel_cache = 0;
  Config->auto_cache = 0;
  Conn->max_read = Conn->max_write = Conn->max_readahead = 1u << 20;
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  source = argv[1];
  fuse_operations ops{};
  ops.getattr = GetAttr;
  ops.open = Open;
  ops.create = Create;
  ops.read = Read;
  ops.write = Write;
  ops.fsync = Fsync;
  ops.truncate = Truncate;
  ops.utimens = Utimens;
  ops.chmod = Chmod;
  ops.unlink = Unlink;
  ops.mkdir = Mkdir;
  ops.rmdir = Rmdir;
  ops.rename = Rename;
  ops.readdir = Readdir;
  ops.statfs = Statfs;
  ops.release = Release;
  ops.init = Init;
  char* argvFuse[] = {argv[0], const_cast<char*>("-o"), const_cast<char*>("max_read=1048576,fsname=plain,subtype=plain")};
  fuse_args args = FUSE_ARGS_INIT(3, argvFuse);
  fuse* f = fuse_new(&args, &ops, sizeof ops, nullptr);
  if (!f) return 1;
  if (fuse_mount(f, argv[2]) != 0) return 1;
  fuse_loop_config* config = fuse_loop_cfg_create();
  fuse_loop_cfg_set_max_threads(config, 16);
  int result = fuse_loop_mt(f, config);
  fuse_loop_cfg_destroy(config);
  fuse_unmount(f);
  fuse_destroy(f);
  return result == 0 ? 0 : 1;
}
