// The shell worker threads: the desktop's opener given each target as one
// argument, its failures brought back to the caller, the caller's event loop
// running with its windows disabled while it waits, and .desktop shortcuts.
#include <QApplication>
#include <QFileDialog>
#include <QTimer>
#include <QWidget>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Dravel/UnitIntegration.h"
#include "Dravel/UnitPlatform.h"
#include "Dravel/UnitShell.h"
#include "QtSupport.h"

namespace fs = std::filesystem;
using namespace Dravel;

namespace {

class ShellTest : public ::testing::Test {
 protected:
  fs::path dir;
  void SetUp() override {
    TestApplication();
    dir = fs::temp_directory_path() / ("dravel-shell-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // A stand-in for xdg-open: records its arguments (NUL after each) and ends
  // with Status after Seconds.
  std::string FakeOpener(int Status, const char* Seconds = "0") {
    fs::path script = dir / ("opener-" + std::to_string(Status));
    std::ofstream(script) << "#!/bin/sh\n: > \"$0.args\"\nfor a; do printf '%s\\0' \"$a\" >> \"$0.args\"; done\n"
                          << "sleep " << Seconds << "\nexit " << Status << "\n";
    fs::permissions(script, fs::perms::owner_all);
    return script.string();
  }
  static std::vector<std::string> ArgumentsOf(const std::string& Opener) {
    std::ifstream in(Opener + ".args", std::ios::binary);
    std::vector<std::string> out;
    std::string a;
    while (std::getline(in, a, '\0')) out.push_back(a);
    return out;
  }
  static std::string Read(const fs::path& File) {
    std::ifstream in(File);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

class TCounter : public IModalCounter {
 public:
  int Level = 0;
  void BeginModal() override { ++Level; }
  void EndModal() override { --Level; }
};

}  // namespace

// Whatever a name or address holds, the opener sees it whole, as one argument.
TEST_F(ShellTest, OpenerGetsTheTargetAsOneArgument) {
  TDesktopOpener opener;
  opener.Shell().Opener = FakeOpener(0);
  const std::string cases[][2] = {
      {"/home/jo/My files/a \"quoted\" 'name'; rm -rf ~ $(id) `id` & | > x.txt",
       "/home/jo/My files/a \"quoted\" 'name'; rm -rf ~ $(id) `id` & | > x.txt"},
      {"https://example.invalid/a b?q=\"x\";y&z=%20#frag", "https://example.invalid/a b?q=\"x\";y&z=%20#frag"},
      {"/tmp/S/Dossier partagé\nsecond line", "/tmp/S/Dossier partagé\nsecond line"},
      // Not one of the opener's options.
      {"--help", "./--help"},
  };
  for (const auto& [target, seen] : cases) {
    errno = EBADF;
    EXPECT_TRUE(target.rfind("http", 0) == 0 ? opener.OpenUrl(target) : opener.OpenFolder(target)) << target;
    EXPECT_EQ(ArgumentsOf(opener.Shell().Opener), std::vector<std::string>{seen}) << target;
  }
}

// The opener's failures reach the caller as its result and errno.
TEST_F(ShellTest, OpenerFailuresComeBackToTheCaller) {
  TShell shell;
  struct {
    std::string Opener;
    bool Ok;
    int Error;
  } cases[] = {
      {FakeOpener(2), false, ENOENT},   // no such file
      {FakeOpener(3), false, ENOEXEC},  // no handler for it
      {FakeOpener(4), false, EIO},      // the handler failed
      {(dir / "no-such-opener").string(), false, ENOENT},
  };
  for (const auto& c : cases) {
    shell.Opener = c.Opener;
    TShellResult r = shell.Open("/tmp/some file");
    EXPECT_EQ(r.Ok, c.Ok) << c.Opener;
    EXPECT_EQ(r.Error, c.Error) << c.Opener;
  }
  EXPECT_EQ(shell.Open("").Error, EINVAL);
  // A handler that keeps the opener waiting has started: success.
  shell.Opener = FakeOpener(9, "3");
  shell.OpenerWaitMs = 200;
  TShellResult r = shell.Open("https://example.invalid/");
  EXPECT_TRUE(r.Ok);
  EXPECT_EQ(r.Error, 0);
}

// While the call runs on its own thread, the caller's event loop runs, its
// windows are disabled and the modal counter raised; all comes back after.
TEST_F(ShellTest, CallerWaitsWithItsLoopRunningAndWindowsDisabled) {
  TCounter counter;
  TShell shell(&counter);
  QWidget window;
  window.show();
  bool ticked = false, disabledMeanwhile = false;
  int levelMeanwhile = 0;
  QTimer::singleShot(50, [&] {
    ticked = true;
    disabledMeanwhile = !window.isEnabled();
    levelMeanwhile = counter.Level;
  });
  const std::thread::id caller = std::this_thread::get_id();
  std::thread::id ranOn;
  TShellResult r = shell.RunWaiting([&] {
    ranOn = std::this_thread::get_id();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    errno = EACCES;
    return false;
  });
  const int callersErrno = errno;
  EXPECT_FALSE(r.Ok);
  EXPECT_EQ(r.Error, EACCES);
  EXPECT_EQ(callersErrno, EACCES);
  EXPECT_NE(ranOn, caller);
  EXPECT_TRUE(ticked);
  EXPECT_TRUE(disabledMeanwhile);
  EXPECT_EQ(levelMeanwhile, 1);
  EXPECT_TRUE(window.isEnabled());
  EXPECT_EQ(counter.Level, 0);
  // A call that ends at once still returns (its end is not lost).
  EXPECT_TRUE(shell.RunWaiting([] { return true; }).Ok);
  // A program started with its arguments as they are, no shell between.
  fs::path marker = dir / "started; touch injected";
  TShellResult started = shell.Execute("touch", {marker.string()}, dir.string());
  EXPECT_TRUE(started.Ok);
  for (int i = 0; i < 100 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(dir / "injected"));
  EXPECT_EQ(shell.Execute((dir / "missing").string(), {}, "").Error, ENOENT);
}

TEST_F(ShellTest, ShortcutCreatedAndDeleted) {
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  TShell shell;
  std::string startup;
  ASSERT_TRUE(shell.SpecialFolder(sfStartup, startup).Ok);
  EXPECT_EQ(startup, (dir / "config" / "autostart").string());

  TShellResult r = shell.Shortcut(true, sfStartup, "Dravel", "/opt/my dravel/Dravel",
                                  {"-autorun", "50% \"x\" $HOME \\ `id`"}, "/opt/my dravel");
  ASSERT_TRUE(r.Ok) << r.Error;
  EXPECT_EQ(Read(dir / "config" / "autostart" / "Dravel.desktop"),
            "[Desktop Entry]\nVersion=1.0\nName=Dravel\nType=Application\n"
            "Exec=\"/opt/my dravel/Dravel\" \"-autorun\" \"50%% \\\\\"x\\\\\" \\\\$HOME \\\\\\\\ \\\\`id\\\\`\"\n"
            "Path=/opt/my dravel\n");
  EXPECT_FALSE(fs::exists(dir / "config" / "autostart" / "Dravel.desktop.tmp"));

  // A folder as target: a link to it.
  fs::create_directories(dir / "mnt" / "S drive");
  ASSERT_TRUE(shell.Shortcut(true, sfStartup, "jo@Selvo (S)", (dir / "mnt" / "S drive").string(), {}, "").Ok);
  std::string link = Read(dir / "config" / "autostart" / "jo@Selvo (S).desktop");
  EXPECT_NE(link.find("Type=Link\nURL=file://" + dir.string() + "/mnt/S%20drive\n"), std::string::npos) << link;

  EXPECT_TRUE(shell.Shortcut(false, sfStartup, "Dravel", "", {}, "").Ok);
  EXPECT_FALSE(fs::exists(dir / "config" / "autostart" / "Dravel.desktop"));
  TShellResult again = shell.Shortcut(false, sfStartup, "Dravel", "", {}, "");
  EXPECT_FALSE(again.Ok);
  EXPECT_EQ(again.Error, ENOENT);

  // A name cannot lead out of its folder; a folder without counterpart fails.
  for (const char* name : {"../escaped", "a/b", "..", ""}) {
    TShellResult bad = shell.Shortcut(true, sfStartup, name, "/bin/true", {}, "");
    EXPECT_FALSE(bad.Ok) << name;
    EXPECT_EQ(bad.Error, EINVAL) << name;
  }
  EXPECT_FALSE(fs::exists(dir / "config" / "escaped.desktop"));
  EXPECT_EQ(shell.Shortcut(true, sfSendTo, "x", "/bin/true", {}, "").Error, ENOENT);
  std::string path;
  EXPECT_TRUE(shell.SpecialFolder(sfDrives, path).Ok);
  EXPECT_EQ(path, "/");
  ::unsetenv("XDG_CONFIG_HOME");
}

// Autorun is the autostart entry, written as the shortcuts are.
TEST_F(ShellTest, AutorunEntryIsAShortcutToTheProgram) {
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  TXdgIntegration integration("/opt/Dravel 100%/bin/Dravel");
  EXPECT_FALSE(integration.IsRegistered(ioAutorun));
  ASSERT_TRUE(integration.Register(ioAutorun, true));
  EXPECT_TRUE(integration.IsRegistered(ioAutorun));
  EXPECT_EQ(Read(integration.AutostartFile()),
            "[Desktop Entry]\nVersion=1.0\nName=Dravel\nType=Application\n"
            "Exec=\"/opt/Dravel 100%%/bin/Dravel\" \"-autorun\"\n");
  ASSERT_TRUE(integration.Register(ioAutorun, false));
  EXPECT_FALSE(integration.IsRegistered(ioAutorun));
  EXPECT_TRUE(integration.Register(ioAutorun, false));  // already gone: nothing to do
  ::unsetenv("XDG_CONFIG_HOME");
}

// The folder browser: a folder the caller refuses keeps it open there; the
// modal counter is raised while it shows.
TEST_F(ShellTest, FolderBrowserAsksAgainForARefusedFolder) {
  fs::create_directories(dir / "refused");
  fs::create_directories(dir / "taken");
  TCounter counter;
  TShell shell(&counter);
  std::vector<std::string> offered;
  std::vector<int> levels;
  // Answers the next folder browser with Pick (empty: cancel) once it shows,
  // then goes on with Then.
  std::function<void(fs::path, int, std::function<void()>)> answer = [&](fs::path pick, int triesLeft,
                                                                        std::function<void()> then) {
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    if (!dialog) {
      if (triesLeft > 0) QTimer::singleShot(20, [=] { answer(pick, triesLeft - 1, then); });
      return;
    }
    levels.push_back(counter.Level);
    if (pick.empty()) {
      dialog->reject();
    } else {
      // In a folder browser, OK with nothing selected chooses the folder shown.
      dialog->setDirectory(QString::fromStdString(pick.string()));
      static_cast<QDialog*>(dialog)->accept();  // QFileDialog::accept, as OK does
    }
    if (then) QTimer::singleShot(50, then);
  };
  QTimer::singleShot(20, [&] { answer(dir / "refused", 250, [&] { answer(dir / "taken", 250, {}); }); });
  std::string chosen;
  ASSERT_TRUE(shell.BrowseForFolder(nullptr, "Choose", dir.string(), chosen, [&](const std::string& folder) {
    offered.push_back(folder);
    return folder != (dir / "refused").string();
  }));
  EXPECT_EQ(chosen, (dir / "taken").string());
  EXPECT_EQ(offered, (std::vector<std::string>{(dir / "refused").string(), (dir / "taken").string()}));
  EXPECT_EQ(levels, (std::vector<int>{1, 1}));
  EXPECT_EQ(counter.Level, 0);

  // Cancelled: false, nothing chosen.
  QTimer::singleShot(20, [&] { answer(fs::path(), 250, {}); });
  chosen.clear();
  EXPECT_FALSE(shell.BrowseForFolder(nullptr, "Choose", dir.string(), chosen));
  EXPECT_TRUE(chosen.empty());
}
