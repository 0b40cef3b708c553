// The least a FUSE file system can do: a read-only view of a folder, each read
// a pread of the file underneath, pages kept between opens and the same 1 MiB
// request and readahead sizes as the drive. bench_drive_vs_disk mounts it
// beside the drive to show what any file system served through FUSE reaches on
// this kernel.
//
//   bench_plain_fuse SOURCE MOUNTPOINT   (stays until the mount point is unmounted)
#define FUSE_USE_VERSION 312
#include <fuse.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string source;

std::string Under(const char* Path) { return source + Path; }

int GetAttr(const char* Path, struct stat* St, fuse_file_info*) {
  return ::lstat(Under(Path).c_str(), St) == 0 ? 0 : -errno;
}

int Open(const char* Path, fuse_file_info* Fi) {
  if ((Fi->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
  int fd = ::open(Under(Path).c_str(), O_RDONLY);
  if (fd < 0) return -errno;
  Fi->fh = static_cast<uint64_t>(fd);
  Fi->keep_cache = 1;
  return 0;
}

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
  ops.read = Read;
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
