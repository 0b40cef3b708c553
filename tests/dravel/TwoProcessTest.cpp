// Two starts of the real program for the same user: the second hands over to
// the first and ends; the first ends cleanly on request.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

// Passed to posix_spawn, so each child inherits the XDG, Qt and service variables set below.
extern char** environ;
namespace fs = std::filesystem;

namespace {

// Runs args[0] by its path, with no shell and no PATH search, with args as its argv and its stdout
// and stderr sent to /dev/null; returns the child's pid, or -1 when spawning fails.
pid_t Start(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The exit status, or -1 when the process did not end within Seconds.
int WaitFor(pid_t pid, int Seconds) {
  // One poll every 50 ms, so Seconds * 20 polls last about Seconds seconds; a child ended by a
  // signal gives 128 plus its number, 143 for SIGTERM.
  for (int i = 0; i < Seconds * 20; ++i) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return -1;
}

}  // namespace

TEST(TwoProcessTest, SecondStartHandsOverToTheFirst) {
  // The test is skipped where /dev/fuse cannot be opened for reading and writing.
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "FUSE is not usable here";
  fs::path dir = fs::temp_directory_path() / ("dravel-two-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "run");
  fs::permissions(dir / "run", fs::perms::owner_all);
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // The version report of the first start stays on this machine (nothing listens there).
  ::setenv("SELVO_WEB_BASE", "http://127.0.0.1:9", 1);
  ::setenv("DRAVEL_LANG_DIR", (dir / "lang").c_str(), 1);

  pid_t first = Start({DRAVEL_PROGRAM, "-autorun"});
  ASSERT_GT(first, 0);
  fs::path socket = dir / "run" / "dravel" / "dravel.socket";
  // Up to 200 polls of 50 ms, about 10 s; the socket shows the first instance is listening, which
  // the second start needs to hand over.
  for (int i = 0; i < 200 && !fs::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(fs::exists(socket));
  EXPECT_EQ(fs::status(dir / "run" / "dravel").permissions() & fs::perms::all, fs::perms::owner_all);

  pid_t second = Start({DRAVEL_PROGRAM});
  ASSERT_GT(second, 0);
  int status = WaitFor(second, 20);
  // A child still running is killed and reaped so it does not outlive the test.
  if (status < 0) ::kill(second, SIGKILL), ::waitpid(second, nullptr, 0);
  EXPECT_EQ(status, 0) << "the second start should hand over and end silently";
  // waitpid with WNOHANG returns 0 while the first child is still running.
  EXPECT_EQ(::waitpid(first, nullptr, WNOHANG), 0) << "the first instance keeps running";

  // The folders the program makes under the redirected homes must be open to their owner only.
  for (const char* folder : {"config/dravel", "state/dravel/log", "cache/dravel"})
    EXPECT_EQ(fs::status(dir / folder).permissions() & fs::perms::all, fs::perms::owner_all) << folder;

  ::kill(first, SIGTERM);
  status = WaitFor(first, 20);
  if (status < 0) ::kill(first, SIGKILL), ::waitpid(first, nullptr, 0);
  EXPECT_EQ(status, 0);
  // Ending cleanly on SIGTERM also removes the socket.
  EXPECT_FALSE(fs::exists(socket));
  fs::remove_all(dir);
}
