// Real applications on a real mount of the server drive: `dravel-cli mount`
// on the service emulation, used by git, make, sqlite3, rsync, tar, parallel
// writers and a folder-heavy script as a user would. Each workload is checked
// on the drive by the application itself, then on the server once the
// drive's queue has carried it there (the server's copy compared with the
// drive's, and checked again by the application). Needs /dev/fuse,
// fusermount3, git, make, cc, sqlite3 and rsync; skipped otherwise.
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ServiceEmulator.h"
#include "TestBuffers.h"
#include "TestProcess.h"
#include "TestWait.h"
#include "dvdrv/Dokan.h"

namespace DriveTest {
namespace {

namespace fs = std::filesystem;
using TestSupport::Until;

// Runs a bash script with `set -euo pipefail`; its output goes to the test's,
// with the command that failed, unless Quiet.
int Bash(const std::string& Script, const std::string& Environment, bool Quiet = false) {
  // The script's name carries the process id, so test binaries running at once keep apart; within
  // one process the calls run one after another and each removes its file before returning, so
  // reusing the name is harmless.
  const std::string file = fs::temp_directory_path() / ("workload-" + std::to_string(::getpid()) + ".sh");
  {
    // The inner scope closes the ofstream before bash runs, so the whole script is on disk when it
    // is read.
    std::ofstream out(file);
    out << "set -euo pipefail\n";
    // The ERR trap prints the failing command to stderr; when Quiet discards all output, the trap
    // is left out.
    if (!Quiet) out << "trap 'echo \"failed: $BASH_COMMAND\" >&2' ERR\n";
    // Environment goes first so that M, S and T are set before the script uses them; under set -u
    // an unset one would end the script.
    out << Environment << Script;
  }
  // Quiet drops both streams; otherwise stderr is joined to stdout, so the trap's message appears
  // among the command's own output.
  const int status = std::system(("bash " + file + (Quiet ? " >/dev/null 2>&1" : " 2>&1")).c_str());
  fs::remove(file);
  // std::system gives a wait status; a script ended by a signal yields -1, which callers comparing
  // with 0 count as a failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Folder is the top folder under the drive that the workload fills and that ExpectOnServer
// compares; both scripts run with Environment() put before them.
struct TWorkload {
  const char* Name;
  const char* Folder;
  const char* OnDrive;   // the workload, checked on the drive
  const char* OnServer;  // checked again on the server's copy
};

// gtest prints a parameter in its messages through PrintTo; printing only the name keeps the long
// scripts out of them.
void PrintTo(const TWorkload& Workload, std::ostream* Out) { *Out << Workload.Name; }

class Workload : public ::testing::TestWithParam<TWorkload> {
 protected:
  // The emulator is made once and shared by every instance; if FUSE or any listed program is
  // missing it stays null and each SetUp skips.
  static void SetUpTestSuite() {
    if (!TestSupport::HaveFuse()) return;
    for (const char* p : {"git", "make", "cc", "sqlite3", "rsync", "tar", "diff"})
      if (!TestSupport::HaveProgram(p)) return;
    TestSupport::TEmulatorOptions options;
    // The account's name and password are the ones SetUp passes to the mount command and writes to
    // the password file.
    options.Accounts = {{"alice", "secret", int64_t(2) << 30}};
    emulator_ = new TestSupport::TServiceEmulator(options);
  }
  static void TearDownTestSuite() {
    delete emulator_;
    emulator_ = nullptr;
  }

  // Each test mounts afresh with its own cache, mount root and log folder, so the log the test
  // searches holds only its own workload.
  void SetUp() override {
    if (!emulator_) GTEST_SKIP() << "no real mount, or git, make, cc, sqlite3 or rsync missing";
    emulator_->SetEnvironment();
    TestSupport::WriteFile(scratch.path() + "/password", "secret\n");
    host_ = TestSupport::StartProgram({DRAVEL_CLI, "mount", "w", "--ftp", "--plain", "--user", "alice",
                                       "--password-file", scratch.path() + "/password", "--cache",
                                       scratch.path() + "/cache", "--mount-root", scratch.path() + "/mnt",
                                       "--log-folder", scratch.path() + "/log"});
    // StartProgram gives the child's pid; when the start fails host_ is negative and TearDown does
    // nothing.
    ASSERT_GE(host_, 0);
    // Both conditions are needed: the path is a mount point and a stat on it succeeds, so the
    // mount answers requests before any script runs; the wait is bounded by 20000.
    ASSERT_TRUE(Until([&] {
      struct stat st;
      return dvdrv::IsMountPoint(Drive()) && ::stat(Drive().c_str(), &st) == 0;
    }, 20000));
  }
  void TearDown() override {
    // host_ stays -1 when SetUp skipped before starting the program, so there is nothing to stop.
    if (host_ <= 0) return;
    ::kill(host_, SIGTERM);
    // waitpid reaps the mount program after SIGTERM; only a normal exit with status 0 passes, so
    // an unmount that fails or crashes fails the test.
    int status = 0;
    ::waitpid(host_, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  // The same path SetUp waits on: the mount root given to the mount command, plus W.
  std::string Drive() { return scratch.path() + "/mnt/W"; }
  std::string Server() { return emulator_->HomeOf("alice"); }
  std::string Environment() {
    // M is the drive, S the account's home on the emulated server, T a work folder off the drive;
    // single quotes keep paths with spaces whole.
    return "export M='" + Drive() + "' S='" + Server() + "' T='" + scratch.path() + "/work'\nmkdir -p \"$T\"\n";
  }
  // The server's copy of a folder of the drive equals it, once the queue
  // has carried everything there (bounded wait).
  void ExpectOnServer(const std::string& Folder) {
    // On a difference the script sleeps a second before failing, so Until retries about once a
    // second instead of running diff back to back.
    const std::string script = "diff -r -q \"$M/" + Folder + "\" \"$S/" + Folder + "\" || { sleep 1; exit 1; }\n";
    // Quiet hides the differences expected while the queue is still uploading; 240000 bounds how
    // long the queue may take.
    const bool same = Until([&] { return Bash(script, Environment(), true) == 0; }, 240000);
    EXPECT_TRUE(same) << Folder << " differs on the server";
    // Only when the wait gives up is diff run again with output, cut to its first 20 lines.
    if (!same) Bash("diff -r \"$M/" + Folder + "\" \"$S/" + Folder + "\" | head -20\n", Environment());
  }
  // The whole log folder as one string, searched by the test for texts that must not appear.
  std::string Log() { return TestSupport::ReadFolder(scratch.path() + "/log"); }

  TestSupport::TScratchFolder scratch;
  pid_t host_ = -1;
  static inline TestSupport::TServiceEmulator* emulator_ = nullptr;
};

// The server check runs only after the trees matched; a failing drive script stops the test before
// any wait on the server.
TEST_P(Workload, RunsOnTheDriveAndItsWorkReachesTheServer) {
  const TWorkload& w = GetParam();
  ASSERT_EQ(Bash(w.OnDrive, Environment()), 0) << "on the drive";
  ExpectOnServer(w.Folder);
  EXPECT_EQ(Bash(w.OnServer, Environment()), 0) << "on the server";
  // Nothing on the server was taken for lost or found anew meanwhile.
  const std::string log = Log();
  // On failure the first 4000 characters of the log are shown.
  EXPECT_EQ(log.find(" lost: "), std::string::npos) << log.substr(0, 4000);
  EXPECT_EQ(log.find("New file found"), std::string::npos);
  EXPECT_EQ(log.find("Error --- "), std::string::npos);
}

// Worked counts: git has 1 first commit plus 30 notes, 31; sqlite3 inserts 2000 rows, each in its
// own transaction; the tree has 25 folders of 40 files, 1000; the writers make 8 times 60 files,
// 480, file i holding i * 997 bytes; of 300 folders the 100 with i % 3 == 0 are removed, leaving
// 200; server times may differ by at most 2 seconds.
const TWorkload kWorkloads[] = {
      {"git clone, fsck and make", "git",
       R"sh(src="$T/repo"; mkdir -p "$src"; cd "$src"
git init -q; git config user.email dev@example.org; git config user.name dev
printf '#include "util.h"\n#include <stdio.h>\nint main(void) { printf("%%s\\n", greeting()); return 0; }\n' > main.c
printf 'const char* greeting(void);\n' > util.h
printf '#include "util.h"\nconst char* greeting(void) { return "hello from the drive"; }\n' > util.c
printf 'hello: main.o util.o\n\tcc -o $@ main.o util.o\n%%.o: %%.c util.h\n\tcc -c -o $@ $<\n' > Makefile
git add .; git commit -qm first
for i in $(seq 1 30); do echo "line $i" >> notes.txt; git add notes.txt; git commit -qm "note $i"; done
git clone -q "$src" "$M/git/clone"
cd "$M/git/clone"; git fsck --full --strict; make -s
cp hello "$T/hello"; chmod +x "$T/hello"; test "$("$T/hello")" = "hello from the drive"
test -z "$(git status --porcelain --untracked-files=no)"; test "$(git rev-list --count HEAD)" = 31
)sh",
       R"sh(git --git-dir="$S/git/clone/.git" fsck --full --strict
test "$(git --git-dir="$S/git/clone/.git" rev-list --count HEAD)" = 31
)sh"},
      {"sqlite3 transactions", "db",
       R"sh(mkdir -p "$M/db"
{ echo "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);"
  for i in $(seq 1 2000); do echo "BEGIN; INSERT INTO t(v) VALUES('row $i'); COMMIT;"; done; } | sqlite3 "$M/db/t.db"
test "$(sqlite3 "$M/db/t.db" 'PRAGMA integrity_check;')" = ok
test "$(sqlite3 "$M/db/t.db" 'SELECT count(*) FROM t;')" = 2000
)sh",
       R"sh(test "$(sqlite3 "$S/db/t.db" 'PRAGMA integrity_check;')" = ok
test "$(sqlite3 "$S/db/t.db" 'SELECT count(*) FROM t;')" = 2000
)sh"},
      {"rsync -a and tar x", "copies",
       R"sh(src="$T/tree"
for d in $(seq 1 25); do mkdir -p "$src/d$d"; for f in $(seq 1 40); do echo "file $d/$f" > "$src/d$d/f$f.txt"; done; done
touch -d '2015-06-01 10:00' "$src/d1/f1.txt"
mkdir -p "$M/copies"
rsync -a "$src/" "$M/copies/rsync/"
diff -r "$src" "$M/copies/rsync"
# Times and sizes were kept: a second run finds nothing to copy.
test -z "$(rsync -a --itemize-changes "$src/" "$M/copies/rsync/" | grep -v '^\.d' || true)"
test "$(stat -c %Y "$M/copies/rsync/d1/f1.txt")" = "$(stat -c %Y "$src/d1/f1.txt")"
tar cf "$T/tree.tar" -C "$src" .
mkdir -p "$M/copies/tar"; tar xf "$T/tree.tar" -C "$M/copies/tar"
diff -r "$src" "$M/copies/tar"
)sh",
       R"sh(test "$(find "$S/copies/rsync" -type f | wc -l)" = 1000
# In the server's clock: the offset is measured to the second, the date sent
# to the second.
cd "$T/tree"
find . -type f | while read -r f; do
  d=$(( $(stat -c %Y "$S/copies/rsync/$f") - $(stat -c %Y "$f") )); test "${d#-}" -le 2 || { echo "$f: $d s"; exit 1; }
done
)sh"},
      {"8 parallel writers", "parallel",
       R"sh(for w in $(seq 1 8); do
  ( mkdir -p "$M/parallel/w$w"
    for i in $(seq 1 60); do head -c $((i * 997)) /dev/urandom > "$M/parallel/w$w/f$i"; done ) &
done
wait
test "$(find "$M/parallel" -type f | wc -l)" = 480
)sh",
       R"sh(test "$(find "$S/parallel" -type f | wc -l)" = 480
)sh"},
      {"300 folders made, renamed and removed", "folders",
       R"sh(mkdir -p "$M/folders"; cd "$M/folders"
for i in $(seq 1 300); do
  mkdir "d$i"; echo "a $i" > "d$i/a"; mv "d$i/a" "d$i/b"
  case $((i % 3)) in 0) rm -r "d$i" ;; 1) mv "d$i" "r$i" ;; esac
done
test "$(ls | wc -l)" = 200
for i in $(seq 1 300); do
  case $((i % 3)) in 0) test ! -e "d$i" ;; 1) test "$(cat "r$i/b")" = "a $i" ;; 2) test "$(cat "d$i/b")" = "a $i" ;; esac
done
)sh",
       R"sh(test "$(ls "$S/folders" | wc -l)" = 200
)sh"},
};

// Each test is named after its workload's Folder, so the five folder names must differ.
INSTANTIATE_TEST_SUITE_P(Applications, Workload, ::testing::ValuesIn(kWorkloads),
                         [](const ::testing::TestParamInfo<TWorkload>& Info) { return std::string(Info.param.Folder); });

}  // namespace
}  // namespace DriveTest
