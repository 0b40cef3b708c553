// The drive on a real FUSE mount over the local-folder backend: POSIX file
// operations, trees copied in and out and compared, read-only shares, the
// mount state, and the write queue across unmounts. Needs /dev/fuse and
// fusermount3 (and runs as root in the test machines); skipped otherwise.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <csignal>
#include <functional>
#include <future>
#include <random>
#include <sys/stat.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "FakeDrive.h"
#include "dvdrv/Dokan.h"
#include "dvdrv/Local.h"
#include "TestBuffers.h"

namespace DriveTest {
namespace {

namespace fs = std::filesystem;

bool HaveFuse(std::string& why) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    why = "/dev/fuse is missing or not usable";
    return false;
  }
  if (std::system("command -v fusermount3 >/dev/null 2>&1") != 0) {
    why = "fusermount3 is not installed (Debian package fuse3)";
    return false;
  }
  return true;
}

int Sh(const std::string& command) { return std::system(("/bin/sh -c '" + command + "' >/dev/null 2>&1").c_str()); }

using TestSupport::RandomBytes;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;  // many times slower: smaller files
#else
constexpr bool kSanitized = false;
#endif

// The local drive with a look into its upload copies.
class TWatchedDrive : public TLocalDrive {
 public:
  using TLocalDrive::TLocalDrive;
  std::function<void(TFile* File, int64_t Copied)> DuringCopyOut;
  void CopyOutProgress(TFile* File, int64_t Copied) override {
    if (DuringCopyOut) DuringCopyOut(File, Copied);
  }
};

class MountTest : public ::testing::Test {
 protected:
  TestSupport::TScratchFolder scratch;
  TLocalDriveSettings settings;
  std::unique_ptr<TWatchedDrive> drive;
  std::string mnt;

  void SetUp() override {
    std::string why;
    if (!HaveFuse(why)) GTEST_SKIP() << "no real mount: " << why;
    settings.Letter = 'T';
    settings.Username = "tester";
    settings.ServerFolder = scratch.path() + "/server";
    settings.CacheFolder = scratch.path() + "/cache/";
    settings.MountRoot = scratch.path() + "/mnt";
    settings.LogFolder = scratch.path() + "/log";
    mnt = settings.MountRoot + "/T";
    fs::create_directories(settings.ServerFolder);
  }
  void TearDown() override { Unmount(); }

  // A host in a child process: it mounts, lets the root be listed, then its
  // server stalls, so that nothing written later reaches the server before
  // the host is killed. Without its cleaner, no full save follows the first
  // one.
  void StartStalledHost(pid_t& child, bool cleaner = true) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      TLocalDrive host(settings);
      host.Mount();
      while (!IsMountPoint(mnt)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ::access((mnt + "/probe").c_str(), F_OK);
      host.Server.LatencyMs = 600000;
      if (!cleaner) {
        TLockGuard guard(host);
        host.CleanerRunner->SetActive(false);
      }
      char c = 1;
      if (::write(ready[1], &c, 1) != 1) ::_exit(1);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
  }

  // Kills the host; its mount is then gone from the kernel's view.
  void KillHost(pid_t child) {
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::umount2(mnt.c_str(), MNT_DETACH);
  }

  void Mount(int latencyMs = 0) {
    drive = std::make_unique<TWatchedDrive>(settings);
    drive->Server.LatencyMs = latencyMs;
    drive->Mount();
    ASSERT_TRUE(WaitUntil([&] { return IsMountPoint(mnt) || drive->MountState() == 0; }));
    ASSERT_TRUE(IsMountPoint(mnt)) << drive->LastError().Text;
  }
  void Unmount() {
    if (!drive) return;
    drive->SetMounted(false, true);
    drive.reset();
    EXPECT_FALSE(IsMountPoint(mnt));
  }
  // Everything written is on the server: nothing queued and nothing modified
  // (a close() queues its upload only when the kernel releases the file).
  bool Drained() {
    return WaitUntil([&] {
      TLockGuard guard(*drive);
      if (!drive->WriterRunner->Queue.empty()) return false;
      for (int32_t i = 0; i < drive->NodeCount(); ++i) {
        TNode* node = drive->NodeAt(i);
        if (!node->IsFolder() && !node->Discarded && static_cast<TFile*>(node)->Modified) return false;
      }
      return true;
    });
  }
  std::string M(const std::string& rel) { return mnt + "/" + rel; }
  std::string S(const std::string& rel) { return settings.ServerFolder + "/" + rel; }
};

TEST_F(MountTest, FilesAndFoldersBehaveAsOnADisk) {
  Mount();
  ASSERT_EQ(::mkdir(M("d").c_str(), 0755), 0) << strerror(errno);
  WriteFileBytes(M("d/f"), "hello");
  EXPECT_EQ(ReadFileBytes(M("d/f")), "hello");
  {
    int fd = ::open(M("d/f").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, " world", 6), 6);
    ::close(fd);
  }
  EXPECT_EQ(ReadFileBytes(M("d/f")), "hello world");
  ASSERT_EQ(::truncate(M("d/f").c_str(), 5), 0);
  EXPECT_EQ(ReadFileBytes(M("d/f")), "hello");
  ASSERT_EQ(::truncate(M("d/f").c_str(), 8), 0);
  EXPECT_EQ(ReadFileBytes(M("d/f")), std::string("hello\0\0\0", 8));
  struct stat st;
  ASSERT_EQ(::stat(M("d/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 8);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The times shown are this machine's: a new file is from just now.
  EXPECT_LT(std::abs(double(st.st_mtime - ::time(nullptr))), 120.0);

  ASSERT_EQ(::rename(M("d/f").c_str(), M("d/g").c_str()), 0);
  EXPECT_NE(::access(M("d/f").c_str(), F_OK), 0);
  WriteFileBytes(M("d/h"), "other");
  ASSERT_EQ(::rename(M("d/g").c_str(), M("d/h").c_str()), 0);
  EXPECT_EQ(ReadFileBytes(M("d/h")), std::string("hello\0\0\0", 8));
  EXPECT_EQ(::rmdir(M("d").c_str()), -1);
  EXPECT_EQ(errno, ENOTEMPTY);
  ASSERT_EQ(::unlink(M("d/h").c_str()), 0);
  EXPECT_EQ(::unlink(M("d/h").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
  ASSERT_EQ(::rmdir(M("d").c_str()), 0);
  EXPECT_NE(::access(M("d").c_str(), F_OK), 0);
  EXPECT_EQ(::mkdir(M("..x/..").c_str(), 0755), -1);

  WriteFileBytes(M("kept"), "on the server");
  // fsync of a descriptor opened read-only succeeds, as on a disk (the drive
  // itself answers "invalid access" for a handle that cannot write).
  {
    int fd = ::open(M("kept").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::fsync(fd), 0) << strerror(errno);
    EXPECT_EQ(::fdatasync(fd), 0) << strerror(errno);
    EXPECT_EQ(::close(fd), 0);
  }
  // Two names cannot swap places: the server has no such move.
  WriteFileBytes(M("swap"), "swap");
  EXPECT_EQ(::renameat2(AT_FDCWD, M("kept").c_str(), AT_FDCWD, M("swap").c_str(), RENAME_EXCHANGE), -1);
  EXPECT_EQ(errno, EINVAL);
  ASSERT_TRUE(Drained());
  EXPECT_EQ(ReadFileBytes(S("kept")), "on the server");
  EXPECT_EQ(ReadFileBytes(S("swap")), "swap");
  EXPECT_FALSE(fs::exists(S("d")));

  struct statvfs vfs;
  ASSERT_EQ(::statvfs(mnt.c_str(), &vfs), 0);
  EXPECT_EQ(uint64_t(vfs.f_blocks) * vfs.f_frsize, uint64_t(settings.QuotaTotal));
}

TEST_F(MountTest, FilesMovedIntoNewFoldersReachThemOnTheServer) {
  // Files the server has, moved into folders made just before (one nested):
  // each move waits for its folder's creation, queued behind it.
  WriteFileBytes(S("a"), "first");
  WriteFileBytes(S("b"), "second");
  Mount();
  ASSERT_EQ(ReadFileBytes(M("a")), "first");
  ASSERT_EQ(ReadFileBytes(M("b")), "second");
  // A slow server: the requests queue up behind the first creation.
  drive->Server.LatencyMs = 200;
  ASSERT_EQ(::mkdir(M("new").c_str(), 0755), 0) << strerror(errno);
  ASSERT_EQ(::mkdir(M("new/inner").c_str(), 0755), 0) << strerror(errno);
  ASSERT_EQ(::rename(M("a").c_str(), M("new/a").c_str()), 0) << strerror(errno);
  ASSERT_EQ(::rename(M("b").c_str(), M("new/inner/b").c_str()), 0) << strerror(errno);
  ASSERT_TRUE(Drained());
  drive->Server.LatencyMs = 0;
  EXPECT_EQ(ReadFileBytes(S("new/a")), "first");
  EXPECT_EQ(ReadFileBytes(S("new/inner/b")), "second");
  EXPECT_FALSE(fs::exists(S("a")));
  EXPECT_FALSE(fs::exists(S("b")));
  EXPECT_EQ(ReadFileBytes(M("new/a")), "first");
}

TEST_F(MountTest, TreesCopiedInAndOutCompareEqual) {
  // A tree with a large file, empty files and folders, some already on the
  // server (they are listed and downloaded through the mount).
  const std::string src = scratch.path() + "/src";
  fs::create_directories(src + "/a/b/c");
  fs::create_directories(src + "/empty-folder");
  WriteFileBytes(src + "/large", RandomBytes(6 << 20, 1));
  WriteFileBytes(src + "/empty", "");
  WriteFileBytes(src + "/a/b/c/empty", "");
  for (int i = 0; i < 40; ++i) WriteFileBytes(src + "/a/b/small" + std::to_string(i), RandomBytes(size_t(i) * 997, i));
  fs::create_directories(S("pre/inner"));
  WriteFileBytes(S("pre/inner/big"), RandomBytes(3 << 20, 7));
  WriteFileBytes(S("pre/zero"), "");

  Mount();
  EXPECT_EQ(Sh("cp -r " + src + " " + M("copy")), 0);
  EXPECT_EQ(Sh("diff -r " + src + " " + M("copy")), 0);
  const std::string back = scratch.path() + "/back";
  EXPECT_EQ(Sh("cp -r " + M("pre") + " " + back), 0);
  EXPECT_EQ(Sh("diff -r " + S("pre") + " " + back), 0);
  // tar into and out of the mount.
  ASSERT_EQ(::mkdir(M("tarred").c_str(), 0755), 0);
  EXPECT_EQ(Sh("tar -C " + src + " -cf - . | tar -C " + M("tarred") + " -xf -"), 0);
  const std::string untarred = scratch.path() + "/untarred";
  fs::create_directories(untarred);
  EXPECT_EQ(Sh("tar -C " + M("tarred") + " -cf - . | tar -C " + untarred + " -xf -"), 0);
  EXPECT_EQ(Sh("diff -r " + src + " " + untarred), 0);
  if (Sh("command -v rsync") == 0) {
    EXPECT_EQ(Sh("rsync -a " + src + "/ " + M("synced")), 0);
    EXPECT_EQ(Sh("rsync -a --checksum " + M("synced") + "/ " + scratch.path() + "/resynced"), 0);
    EXPECT_EQ(Sh("diff -r " + src + " " + scratch.path() + "/resynced"), 0);
  }
  ASSERT_TRUE(Drained());
  EXPECT_EQ(Sh("diff -r " + src + " " + S("copy")), 0);

  // After a remount the tree comes from the session and the cache.
  Unmount();
  Mount();
  EXPECT_EQ(Sh("diff -r " + src + " " + M("copy")), 0);
  EXPECT_EQ(Sh("diff -r " + S("pre") + " " + M("pre")), 0);
}

TEST_F(MountTest, ReadOnlySharesRefuseWrites) {
  fs::create_directories(S("Partages/inner"));
  WriteFileBytes(S("Partages/doc"), "shared");
  WriteFileBytes(S("Partages/inner/deep"), "deep");
  Mount();
  EXPECT_EQ(ReadFileBytes(M("Partages/doc")), "shared");
  struct stat st;
  ASSERT_EQ(::stat(M("Partages/doc").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0222, 0u);
  auto refused = [&](int result) { return result == -1 && (errno == EACCES || errno == EPERM); };
  EXPECT_TRUE(refused(::open(M("Partages/doc").c_str(), O_WRONLY)));
  EXPECT_TRUE(refused(::open(M("Partages/new").c_str(), O_WRONLY | O_CREAT, 0644)));
  EXPECT_TRUE(refused(::unlink(M("Partages/doc").c_str())));
  EXPECT_TRUE(refused(::unlink(M("Partages/inner/deep").c_str())));
  EXPECT_TRUE(refused(::mkdir(M("Partages/new").c_str(), 0755)));
  EXPECT_TRUE(refused(::rename(M("Partages/doc").c_str(), M("moved").c_str())));
  EXPECT_TRUE(refused(::rmdir(M("Partages/inner").c_str())));
  EXPECT_EQ(ReadFileBytes(S("Partages/doc")), "shared");
  EXPECT_TRUE(fs::exists(S("Partages/inner/deep")));
}

TEST_F(MountTest, TheDriveIsMountedOnlyOnceTheKernelCallsIn) {
  Mount();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(drive->MountState(), 1);
  struct stat st;
  ASSERT_EQ(::stat(M("").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(drive->MountState(), 2);
}

TEST_F(MountTest, PendingUploadsSurviveAnUnmountAndAreSentAfterTheNextMount) {
  Mount();
  EXPECT_NE(::access(M("closed").c_str(), F_OK), 0);  // the root is listed
  drive->Server.LatencyMs = 60000;  // from now on nothing gets through
  WriteFileBytes(M("closed"), "written and closed");
  int fd = ::open(M("open").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "still open", 10), 10);
  // Unmounting with a file open and a transfer under way.
  auto start = std::chrono::steady_clock::now();
  Unmount();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ::close(fd);
  EXPECT_FALSE(fs::exists(S("closed")));
  Mount();
  ASSERT_TRUE(Drained());
  EXPECT_EQ(ReadFileBytes(S("closed")), "written and closed");
  EXPECT_EQ(ReadFileBytes(S("open")), "still open");
  EXPECT_EQ(ReadFileBytes(M("open")), "still open");
}

}  // namespace
}  // namespace DriveTest

namespace DriveTest {
namespace {

TEST_F(MountTest, AfterTheHostIsKilledTheNextMountSendsWhatWasWritten) {
  pid_t child = 0;
  ASSERT_NO_FATAL_FAILURE(StartStalledHost(child));
  WriteFileBytes(M("saved"), "survives the crash");
  KillHost(child);
  EXPECT_FALSE(fs::exists(S("saved")));
  Mount();
  ASSERT_TRUE(Drained());
  EXPECT_EQ(ReadFileBytes(S("saved")), "survives the crash");
  EXPECT_EQ(ReadFileBytes(M("saved")), "survives the crash");
}

TEST_F(MountTest, AfterTheHostIsKilledEveryClosedFileAndAQueuedFolderAreSent) {
  // Many closes in a row, each saving the session, and a folder whose creation
  // only changed the write queue: the cleaner's pass writes that change.
  pid_t child = 0;
  ASSERT_NO_FATAL_FAILURE(StartStalledHost(child));
  constexpr int kFiles = 300;
  ASSERT_EQ(::mkdir(M("many").c_str(), 0755), 0);
  for (int i = 0; i < kFiles; ++i) WriteFileBytes(M("many/f" + std::to_string(i)), "file " + std::to_string(i));
  const std::string session = settings.CacheFolder + "Session";
  // Once the uploads the closes queued are saved, the session rests (the
  // cleaner passes every second).
  auto savedAt = fs::last_write_time(session);
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    if (fs::last_write_time(session) == savedAt) break;
    savedAt = fs::last_write_time(session);
  }
  ASSERT_EQ(::mkdir(M("later").c_str(), 0755), 0);
  EXPECT_TRUE(WaitUntil([&] { return fs::last_write_time(session) != savedAt; }));
  KillHost(child);
  EXPECT_FALSE(fs::exists(S("many")));
  Mount();
  ASSERT_TRUE(Drained());
  for (int i = 0; i < kFiles; ++i)
    ASSERT_EQ(ReadFileBytes(S("many/f" + std::to_string(i))), "file " + std::to_string(i)) << i;
  EXPECT_TRUE(fs::is_directory(S("later")));
}

TEST_F(MountTest, AfterTheHostIsKilledFilesClosedSinceTheLastFullSaveAreSent) {
  // Only the first close saves the whole session; the others are records of
  // the journal, in folders that no save has seen yet.
  pid_t child = 0;
  ASSERT_NO_FATAL_FAILURE(StartStalledHost(child, false));
  WriteFileBytes(M("first"), "saved in full");
  ASSERT_EQ(::mkdir(M("deep").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(M("deep/er").c_str(), 0755), 0);
  constexpr int kFiles = 50;
  for (int i = 0; i < kFiles; ++i) WriteFileBytes(M("deep/er/f" + std::to_string(i)), "file " + std::to_string(i));
  WriteFileBytes(M("first"), "written again");
  EXPECT_GT(fs::file_size(settings.CacheFolder + "Session.journal"), 20u);
  KillHost(child);
  EXPECT_FALSE(fs::exists(S("deep")));
  Mount();
  ASSERT_TRUE(Drained());
  EXPECT_EQ(ReadFileBytes(S("first")), "written again");
  for (int i = 0; i < kFiles; ++i)
    ASSERT_EQ(ReadFileBytes(S("deep/er/f" + std::to_string(i))), "file " + std::to_string(i)) << i;
}

}  // namespace
}  // namespace DriveTest

namespace DriveTest {
namespace {

TEST_F(MountTest, ASlowDownloadHoldsUpNeitherListingsNorOtherFiles) {
  fs::create_directories(S("slow"));
  fs::create_directories(S("other"));
  const std::string big = RandomBytes(2 << 20, 3);
  WriteFileBytes(S("slow/big"), big);
  WriteFileBytes(S("other/a"), "a");
  WriteFileBytes(S("slow/second"), RandomBytes(1 << 20, 5));
  const std::string local = scratch.path() + "/local";
  WriteFileBytes(local, RandomBytes(3 << 20, 4));
  Mount();
  // Listings first, then every transfer takes a second and a half.
  ASSERT_EQ(Sh("ls " + M("slow") + " " + M("other")), 0);
  drive->Server.LatencyMs = 1500;
  std::string readBack;
  std::thread reader([&] { readBack = ReadFileBytes(M("slow/big")); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Sh("ls -l " + M("other") + " " + M("")), 0);
  auto listed = std::chrono::steady_clock::now() - start;
  reader.join();
  EXPECT_TRUE(readBack == big);
  EXPECT_LT(listed, std::chrono::milliseconds(3000));

  // Two processes at once: one writes a file in, one reads a file out.
  EXPECT_EQ(Sh("cp " + local + " " + M("written") + " & cat " + M("slow/second") + " > " + scratch.path() +
               "/out & wait"),
            0);
  EXPECT_TRUE(ReadFileBytes(M("written")) == ReadFileBytes(local));
  EXPECT_TRUE(ReadFileBytes(scratch.path() + "/out") == ReadFileBytes(S("slow/second")));
  drive->Server.LatencyMs = 0;
  ASSERT_TRUE(Drained());
  EXPECT_TRUE(ReadFileBytes(S("written")) == ReadFileBytes(local));
}

TEST_F(MountTest, OfflineTheDriveShowsOnlyWhatItCanRead) {
  WriteFileBytes(S("cached"), "in the cache");
  WriteFileBytes(S("remote"), "only on the server");
  Mount();
  EXPECT_EQ(ReadFileBytes(M("cached")), "in the cache");
  struct stat st;
  ASSERT_EQ(::stat(M("remote").c_str(), &st), 0);  // the kernel trusts this entry for a minute
  // The server folder disappears: the linker takes the drive offline; what is
  // only partly here leaves the drive.
  fs::rename(settings.ServerFolder, settings.ServerFolder + ".away");
  // The linker looks every five seconds.
  ASSERT_TRUE(WaitUntil([&] { return drive->Offline.load(); }));
  EXPECT_EQ(ReadFileBytes(M("cached")), "in the cache");
  // The kernel was told at once.
  EXPECT_NE(::access(M("remote").c_str(), F_OK), 0);
  EXPECT_NE(Sh("ls " + M("") + " | grep -q remote"), 0);
  fs::rename(settings.ServerFolder + ".away", settings.ServerFolder);
}

}  // namespace
}  // namespace DriveTest

namespace DriveTest {
namespace {

TEST_F(MountTest, AFileTheDriveDropsLeavesTheKernelsCacheAtOnce) {
  fs::create_directories(S("sub"));
  WriteFileBytes(S("sub/gone"), "cannot be downloaded");
  Mount();
  struct stat st;
  ASSERT_EQ(::stat(M("sub/gone").c_str(), &st), 0);  // the kernel now trusts this entry for a minute
  fs::remove(S("sub/gone"));
  // Gone from the server meanwhile: the download fails: a read error, never a short or empty read.
  int fd = ::open(M("sub/gone").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char buffer[64];
  EXPECT_EQ(::read(fd, buffer, sizeof buffer), -1);
  EXPECT_EQ(errno, EIO);
  ::close(fd);
  // The failed download dropped the file; the kernel was told at once (it
  // would trust its entry for a minute otherwise).
  EXPECT_TRUE(WaitUntil([&] { return ::stat(M("sub/gone").c_str(), &st) != 0; }));
}

}  // namespace
}  // namespace DriveTest

namespace DriveTest {
namespace {

TEST_F(MountTest, TheCommandLineHostUnmountsCleanlyOnSigterm) {
  WriteFileBytes(S("greeting"), "hello");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDERR_FILENO);
    ::execl(DRAVEL_CLI, DRAVEL_CLI, "mount", "t", "--local", settings.ServerFolder.c_str(), "--cache",
            settings.CacheFolder.c_str(), "--mount-root", settings.MountRoot.c_str(), nullptr);
    ::_exit(127);
  }
  ASSERT_TRUE(WaitUntil([&] { return IsMountPoint(mnt); }));
  EXPECT_EQ(ReadFileBytes(M("greeting")), "hello");
  WriteFileBytes(M("written"), "through the command");
  ::kill(child, SIGTERM);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(IsMountPoint(mnt));
  // The session was saved: the next mount knows the file and sends it.
  EXPECT_TRUE(fs::exists(settings.CacheFolder + "Session"));
  Mount();
  ASSERT_TRUE(Drained());
  EXPECT_EQ(ReadFileBytes(S("written")), "through the command");
}

}  // namespace
}  // namespace DriveTest

namespace DriveTest {
namespace {

// A large file is copied out of the cache for its upload without the drive
// lock: while the copy is held in its middle, opens, stats, listings, reads
// and writes of other files answer. Then, with a copy running freely, the
// longest pause of a stat, an open and a small read is printed.
TEST_F(MountTest, OtherFilesAnswerWhileALargeFileIsCopiedForItsUpload) {
  WriteFileBytes(S("small"), "small file");
  Mount();
  ASSERT_EQ(ReadFileBytes(M("small")), "small file");
  // The copy waits a quarter through until the test lets it go, at the
  // latest when the test's body ends (the hold outlives it).
  struct THold {
    std::promise<void> Copying, Resume;
    std::shared_future<void> Resumed = Resume.get_future().share();
    std::atomic<bool> Armed{true}, Released{false};
    void LetGo() {
      if (!Released.exchange(true)) Resume.set_value();
    }
  };
  auto hold = std::make_shared<THold>();
  struct TLetGo {
    std::shared_ptr<THold> Hold;
    ~TLetGo() { Hold->LetGo(); }
  } letGo{hold};
  const int64_t mib = kSanitized ? 32 : 256;
  drive->DuringCopyOut = [hold, mib](TFile*, int64_t Copied) {
    if (Copied < (mib << 20) / 4 || !hold->Armed.exchange(false)) return;
    std::shared_future<void> resumed = hold->Resumed;
    hold->Copying.set_value();
    resumed.wait_for(std::chrono::seconds(60));
  };
  const std::string block = RandomBytes(1 << 20, 11);
  {
    int fd = ::open(M("big").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    for (int i = 0; i < mib; ++i) ASSERT_EQ(::write(fd, block.data(), block.size()), ssize_t(block.size()));
    ASSERT_EQ(::close(fd), 0);
  }
  ASSERT_EQ(hold->Copying.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto calls = [&](int round) {
    struct stat st;
    EXPECT_EQ(::stat(M("small").c_str(), &st), 0);
    EXPECT_EQ(::stat(M("big").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, off_t(mib) << 20);
    EXPECT_EQ(ReadFileBytes(M("small")), "small file");
    EXPECT_EQ(Sh("ls " + M("")), 0);
    WriteFileBytes(M("new" + std::to_string(round)), "written meanwhile");
  };
  std::atomic<bool> answered{false};
  std::thread caller([&] {
    calls(0);
    answered = true;
  });
  EXPECT_TRUE(WaitUntil([&] { return answered.load(); })) << "calls waited for the copy";
  hold->LetGo();
  caller.join();

  // The file changes by one byte and is copied again, freely this time: the
  // longest pause of a stat, an open and a small read meanwhile.
  ASSERT_TRUE(Drained());
  {
    int fd = ::open(M("big").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "!", 1), 1);
    ASSERT_EQ(::close(fd), 0);
  }
  auto sent = [&] {
    std::error_code ec;
    return fs::file_size(S("big"), ec) == (uintmax_t(mib) << 20) + 1;
  };
  std::chrono::steady_clock::duration longest{};
  for (int round = 0; round < 100000 && !sent(); ++round) {
    auto start = std::chrono::steady_clock::now();
    struct stat st;
    EXPECT_EQ(::stat(M("small").c_str(), &st), 0);
    EXPECT_EQ(ReadFileBytes(M("small")), "small file");
    longest = std::max(longest, std::chrono::steady_clock::now() - start);
  }
  const long long longestMs = std::chrono::duration_cast<std::chrono::milliseconds>(longest).count();
  RecordProperty("longest_pause_ms", int(longestMs));
  std::printf("longest stat+open+read while a %d MiB file was copied for its upload: %lld ms\n", int(mib),
              longestMs);
  ASSERT_TRUE(Drained());
  EXPECT_EQ(Sh("cmp " + M("big") + " " + S("big")), 0);
  EXPECT_EQ(ReadFileBytes(S("new0")), "written meanwhile");
}

// The linker's start-up sets the drive offline; the drive goes online at once
// only when its server answers, otherwise when the linker finds it.
TEST_F(MountTest, ADriveWhoseServerIsAwayStartsOfflineAndComesOnlineWhenItAnswers) {
  WriteFileBytes(S("there"), "on the server");
  drive = std::make_unique<TWatchedDrive>(settings);
  const std::string away = settings.ServerFolder + ".away";
  fs::rename(settings.ServerFolder, away);
  drive->Mount();
  ASSERT_TRUE(WaitUntil([&] { return IsMountPoint(mnt) || drive->MountState() == 0; }));
  ASSERT_TRUE(IsMountPoint(mnt)) << drive->LastError().Text;
  EXPECT_TRUE(drive->Offline.load());
  fs::rename(away, settings.ServerFolder);
  // The linker looks every five seconds.
  EXPECT_TRUE(WaitUntil([&] { return !drive->Offline.load(); }));
  EXPECT_EQ(ReadFileBytes(M("there")), "on the server");
}

volatile sig_atomic_t gSignals = 0;
void CountSignal(int) { gSignals = gSignals + 1; }

// A process blocked in read() on a download that takes long gets a signal:
// the kernel interrupts the call, the callback stops waiting and the read
// ends with EINTR at once; the download goes on in the background.
TEST_F(MountTest, AReadWaitingForASlowDownloadEndsWithEintrOnASignal) {
  WriteFileBytes(S("slow"), RandomBytes(1 << 20, 9));
  Mount();
  ASSERT_EQ(Sh("ls " + M("")), 0);
  drive->Server.LatencyMs = 30000;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = CountSignal;  // no SA_RESTART: an interrupted read returns
    ::sigaction(SIGUSR1, &sa, nullptr);
    int fd = ::open(M("slow").c_str(), O_RDONLY);
    if (fd < 0) ::_exit(3);
    char c = 1;
    if (::write(ready[1], &c, 1) != 1) ::_exit(4);
    char buffer[4096];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::_exit(n < 0 && errno == EINTR ? 0 : n < 0 ? 1 : 2);
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  // The read is waiting for the download by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto start = std::chrono::steady_clock::now();
  ::kill(child, SIGUSR1);
  int status = -1;
  const bool returned = WaitUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; });
  if (!returned) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  ASSERT_TRUE(returned) << "the read did not return";
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_LT(took, std::chrono::seconds(5));
  // The drive goes on serving.
  drive->Server.LatencyMs = 0;
  EXPECT_EQ(Sh("ls " + M("")), 0);
}

}  // namespace
}  // namespace DriveTest
