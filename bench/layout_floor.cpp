// The least a first backup of many small files costs on this file system,
// with no engine at all: every file of a source tree read (open, fstat, one
// pread, close), then, per mode,
//   read    nothing more;
//   pack    its bytes appended to one pack file per thread (what a packing
//           tool writes: a few large files);
//   layout  what this system's repository format makes per new file: its hive
//           folder (mkdir), its piece file and its hive index file (each open,
//           one write, close), straight to their final names.
// The files are split over THREADS threads. Prints the wall and CPU seconds of
// each mode, so that the backup's figures can be read against the floor the
// format sets.
//
//   bench_layout_floor SOURCE SCRATCH [THREADS, default 4]
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

void Collect(const std::string& folder, std::vector<std::string>& files) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) return;
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = folder + "/" + name;
    if (e->d_type == DT_DIR)
      Collect(path, files);
    else if (e->d_type == DT_REG)
      files.push_back(path);
  }
  closedir(dir);
}

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

bool WriteNew(const std::string& path, const char* data, size_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  bool ok = write(fd, data, size) == ssize_t(size);
  return close(fd) == 0 && ok;
}

// Runs one mode over all files; false when an I/O call failed.
bool Run(const std::string& mode, const std::vector<std::string>& files, const std::string& target, int threads) {
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  auto work = [&](int lane) {
    std::vector<char> buffer(1 << 20);
    int pack = -1;
    if (mode == "pack") {
      pack = open((target + "/pack" + std::to_string(lane)).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (pack < 0) failed = true;
    }
    const std::string index(120, 'i');  // a fresh hive's compact index is about this size
    for (size_t i; !failed && (i = next.fetch_add(1)) < files.size();) {
      int fd = open(files[i].c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
      struct stat st {};
      if (fd < 0 || fstat(fd, &st) != 0 || size_t(st.st_size) > buffer.size()) {
        failed = true;
        break;
      }
      ssize_t got = pread(fd, buffer.data(), size_t(st.st_size), 0);
      close(fd);
      if (got != st.st_size) failed = true;
      if (mode == "pack" && write(pack, buffer.data(), size_t(got)) != got) failed = true;
      if (mode == "layout") {
        std::string hive = target + "/" + std::to_string(i);
        if (mkdir(hive.c_str(), 0777) != 0 || !WriteNew(hive + "/1", buffer.data(), size_t(got)) ||
            !WriteNew(hive + "/Index", index.data(), index.size()))
          failed = true;
      }
    }
    if (pack >= 0) close(pack);
  };
  std::vector<std::thread> lanes;
  for (int t = 0; t < threads; ++t) lanes.emplace_back(work, t);
  for (auto& t : lanes) t.join();
  return !failed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s SOURCE SCRATCH [THREADS]\n", argv[0]);
    return 2;
  }
  const std::string source = argv[1], scratch = argv[2];
  const int threads = argc > 3 ? std::max(1, std::atoi(argv[3])) : 4;
  std::vector<std::string> files;
  Collect(source, files);
  std::printf("%zu files, %d threads\n%-8s %10s %10s\n", files.size(), threads, "mode", "wall s", "cpu s");
  for (const char* mode : {"read", "pack", "layout"}) {
    std::string target = scratch + "/" + mode;
    if (mkdir(target.c_str(), 0777) != 0) {
      std::perror(target.c_str());
      return 1;
    }
    sync();
    double cpu = CpuSeconds();
    auto start = std::chrono::steady_clock::now();
    bool ok = Run(mode, files, target, threads);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ok) {
      std::fprintf(stderr, "%s: an I/O call failed\n", mode);
      return 1;
    }
    std::printf("%-8s %10.3f %10.3f\n", mode, wall, CpuSeconds() - cpu);
  }
  return 0;
}
