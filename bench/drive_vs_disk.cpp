// The drive on a real mount (local-folder backend, no latency) beside the bare
// disk and beside bench_plain_fuse (the least a FUSE file system does: each
// call passed to the file underneath), in one run: sequential write and read
// of one large file with dd, a tree of small files created and listed, and
// sqlite3 with one transaction per row. Prints each time and the ratios
// drive/disk and drive/plain FUSE (1.0: as fast; the plain FUSE column is the
// limit of any FUSE file system on this kernel, the goal is 0.8 of it).
//
//   build/bench/bench_drive_vs_disk [MiB, default 1024] [small files, default 10000]
//                                   [sqlite3 transactions, default 3000]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "dvdrv/Dokan.h"
#include "dvdrv/Local.h"

namespace fs = std::filesystem;

namespace {

double Seconds(const std::function<void()>& Work) {
  auto start = std::chrono::steady_clock::now();
  Work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void Run(const std::string& Command) {
  if (std::system((Command + " >/dev/null 2>&1").c_str()) != 0) std::fprintf(stderr, "failed: %s\n", Command.c_str());
}

void CreateSmall(const std::string& Folder, int Count) {
  fs::create_directories(Folder);
  for (int i = 0; i < Count; ++i) {
    std::string path = Folder + "/f" + std::to_string(i);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) continue;
    std::string text = "file " + std::to_string(i) + "\n";
    if (::write(fd, text.data(), text.size()) < 0) {
    }
    ::close(fd);
  }
}

// Times on the bare disk, through plain FUSE and on the drive.
void Row(const char* What, double Bare, double Plain, double Drive, double Mib) {
  if (Mib > 0)
    std::printf("%-30s %10.1f MiB/s %15s %10.1f MiB/s %10.1f MiB/s %8.2f %8.2f\n", What, Mib / Bare, "", Mib / Plain,
                Mib / Drive, Bare / Drive, Plain / Drive);
  else
    std::printf("%-30s %12.2f s %15s %12.2f s %12.2f s %8.2f %8.2f\n", What, Bare, "", Plain, Drive, Bare / Drive,
                Plain / Drive);
}

// Times of one read of each file: bare disk, bare disk in 4 KiB pages, plain
// FUSE, drive; throughput and the CPU seconds the reader spent.
void ReadRow(const char* What, const double (&Wall)[4], const double (&Cpu)[4], double Mib) {
  std::printf("%-30s %10.1f MiB/s %10.1f MiB/s %10.1f MiB/s %10.1f MiB/s %8.2f %8.2f\n", What, Mib / Wall[0],
              Mib / Wall[1], Mib / Wall[2], Mib / Wall[3], Wall[0] / Wall[3], Wall[2] / Wall[3]);
  std::printf("%-30s %12.3f s %12.3f s %12.3f s %12.3f s %8.2f %8.2f\n", "  (CPU of the reader)", Cpu[0], Cpu[1],
              Cpu[2], Cpu[3], Cpu[0] / Cpu[3], Cpu[2] / Cpu[3]);
}

// User and system time of the children waited for so far.
double ChildrenCpu() {
  struct rusage usage;
  ::getrusage(RUSAGE_CHILDREN, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// bench_plain_fuse serving Source at Mountpoint, in the foreground.
pid_t MountPlain(const std::string& Source, const std::string& Mountpoint) {
  fs::create_directories(Mountpoint);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(PLAIN_FUSE, PLAIN_FUSE, Source.c_str(), Mountpoint.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int i = 0; i < 500 && !dvdrv::IsMountPoint(Mountpoint); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  const int mib = argc > 1 ? std::atoi(argv[1]) : 1024;
  const int files = argc > 2 ? std::atoi(argv[2]) : 10000;
  const int transactions = argc > 3 ? std::atoi(argv[3]) : 3000;
  char tmpl[] = "/var/tmp/dravel-bench-XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  dvdrv::TLocalDriveSettings settings;
  settings.Letter = 'B';
  settings.Username = "bench";
  settings.ServerFolder = root + "/server";
  settings.CacheFolder = root + "/cache/";
  settings.MountRoot = root + "/mnt";
  settings.CacheLimit = int64_t(4) << 30;
  const std::string bare = root + "/bare", mnt = settings.MountRoot + "/B";
  fs::create_directories(bare);
  fs::create_directories(settings.ServerFolder);
  auto drive = std::make_unique<dvdrv::TLocalDrive>(settings);
  drive->Mount();
  while (!dvdrv::IsMountPoint(mnt)) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  std::printf("%-30s %15s %15s %15s %15s %8s %8s\n", "case", "bare disk", "disk, 4K pages", "plain FUSE", "drive",
              "d/disk", "d/FUSE");
  const std::string count = std::to_string(mib);
  auto dd = [&](const std::string& from, const std::string& to) {
    Run("dd if=" + from + " of=" + to + " bs=1M count=" + count);
  };
  {
    int fd = ::open((mnt + "/probe").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0 && ::write(fd, "probe", 5) < 0) {
    }
    if (fd >= 0) ::close(fd);
  }
  // Plain FUSE serves the bare folder; what it writes lands there, under
  // names of its own.
  const std::string plain = root + "/plain";
  pid_t plainPid = MountPlain(bare, plain);
  Run("sync");
  double bareWrite = Seconds([&] { dd("/dev/zero", bare + "/big"); Run("sync"); });
  double plainWrite = Seconds([&] { dd("/dev/zero", plain + "/pbig"); Run("sync"); });
  double driveWrite = Seconds([&] { dd("/dev/zero", mnt + "/big"); Run("sync"); });
  Row("sequential write", bareWrite, plainWrite, driveWrite, mib);
  fs::remove(bare + "/pbig");
  // The same content written in 4 KiB blocks: ext4 then keeps it in 4 KiB
  // pages, as the kernel keeps every FUSE file, where a file written in 1 MiB
  // blocks sits in large folios that reads copy out with far less work.
  Run("dd if=/dev/zero of=" + bare + "/big4k bs=4k count=" + std::to_string(int64_t(mib) * 256));
  // The reads are measured once the upload of what was written is done.
  // Meanwhile a small file on the mount is looked at, opened and read over
  // and over: the upload copies the large file out of the cache, which must
  // not hold up other calls.
  // The close of the file reaches the drive after dd has exited (the kernel
  // sends it on its own), so the upload is done only once the server folder
  // holds the whole file, and nothing is left to upload.
  const std::string uploaded = settings.ServerFolder + "/big";
  auto drained = [&] {
    std::error_code error;
    if (fs::file_size(uploaded, error) != uintmax_t(mib) << 20) return false;
    dvdrv::TLockGuard guard(*drive);
    if (!drive->WriterRunner->Queue.empty()) return false;
    for (int32_t i = 0; i < drive->NodeCount(); ++i) {
      dvdrv::TNode* node = drive->NodeAt(i);
      if (!node->IsFolder() && static_cast<dvdrv::TFile*>(node)->Modified) return false;
    }
    return true;
  };
  double longestCall = 0;
  double upload = Seconds([&] {
    while (!drained()) {
      longestCall = std::max(longestCall, Seconds([&] {
                               struct stat st;
                               ::stat((mnt + "/probe").c_str(), &st);
                               char buffer[64];
                               int fd = ::open((mnt + "/probe").c_str(), O_RDONLY);
                               if (fd >= 0 && ::read(fd, buffer, sizeof buffer) < 0) {
                               }
                               if (fd >= 0) ::close(fd);
                             }));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::printf("%-30s %15s %12.2f s\n", "(upload to the server)", "", upload);
  std::printf("%-30s %15s %12.1f ms\n", "(longest stat+open+read", "", longestCall * 1000);
  std::printf("%-30s\n", "  of a small file meanwhile)");
  // Each of the four in turn, Rounds times, each round starting with the
  // next one; the best time of each. Reads from the page cache vary by a
  // factor of two from one moment to the next on a shared machine (the place
  // in the round included), whichever file system serves them.
  auto reads = [&](const char* What, int Rounds) {
    const std::string files[4] = {bare + "/big", bare + "/big4k", plain + "/big", mnt + "/big"};
    double best[4] = {1e9, 1e9, 1e9, 1e9}, cpu[4] = {1e9, 1e9, 1e9, 1e9};
    for (int i = 0; i < Rounds; ++i)
      for (int k = 0; k < 4; ++k) {
        const int which = (i + k) % 4;
        const double before = ChildrenCpu();
        best[which] = std::min(best[which], Seconds([&] { dd(files[which], "/dev/null"); }));
        cpu[which] = std::min(cpu[which], ChildrenCpu() - before);
      }
    ReadRow(What, best, cpu, mib);
  };
  // The first read through the plain mount fills its pages; the drive's are
  // filled by the write.
  dd(plain + "/big", "/dev/null");
  dd(bare + "/big4k", "/dev/null");
  reads("sequential read (warm, 1st)", 1);
  reads("sequential read (warm, best 6)", 6);
  // Cold: the kernel forgets its pages; the drive reads its cache file.
  Run("sync; echo 1 > /proc/sys/vm/drop_caches");
  reads("sequential read (cold)", 1);

  double bareCreate = Seconds([&] { CreateSmall(bare + "/tree", files); });
  double plainCreate = Seconds([&] { CreateSmall(plain + "/ptree", files); });
  double driveCreate = Seconds([&] { CreateSmall(mnt + "/tree", files); });
  Row(("create " + std::to_string(files) + " files").c_str(), bareCreate, plainCreate, driveCreate, 0);
  double bareList = Seconds([&] { Run("ls -l " + bare + "/tree"); });
  double plainList = Seconds([&] { Run("ls -l " + plain + "/ptree"); });
  double driveList = Seconds([&] { Run("ls -l " + mnt + "/tree"); });
  Row(("list " + std::to_string(files) + " files").c_str(), bareList, plainList, driveList, 0);

  // sqlite3, one transaction per row (each commit writes and syncs the
  // database and makes and deletes its journal).
  const std::string script = root + "/transactions.sql";
  {
    std::string text = "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);\n";
    for (int i = 0; i < transactions; ++i)
      text += "BEGIN; INSERT INTO t(v) VALUES('row " + std::to_string(i) + "'); COMMIT;\n";
    std::FILE* out = std::fopen(script.c_str(), "w");
    if (out) {
      std::fwrite(text.data(), 1, text.size(), out);
      std::fclose(out);
    }
  }
  auto sqlite = [&](const std::string& Folder) {
    fs::create_directories(Folder);
    return Seconds([&] { Run("sqlite3 " + Folder + "/t.db < " + script); });
  };
  double bareSql = sqlite(bare + "/db"), plainSql = sqlite(plain + "/pdb"), driveSql = sqlite(mnt + "/db");
  Row(("sqlite3, " + std::to_string(transactions) + " transactions").c_str(), bareSql, plainSql, driveSql, 0);

  Run("fusermount3 -u " + plain);
  ::waitpid(plainPid, nullptr, 0);

  drive->SetMounted(false, true);
  drive.reset();
  fs::remove_all(root);
  return 0;
}
