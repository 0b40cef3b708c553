// The system integration: autorun and the extension's files registered and
// removed (twice, partly, in the user's Thunar file), the setup log, the
// uninstall mode of the real program, the FUSE readiness on a folder standing
// for "/" and on this machine, and the privileged helper's refusals.
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Dravel/UnitAuthority.h"
#include "Dravel/UnitFuseReadiness.h"
#include "Dravel/UnitIntegration.h"
#include "Dravel/UnitMisc.h"
#include "tools/authority/Authority.h"

namespace fs = std::filesystem;
using namespace Dravel;

namespace {

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Every file below a folder with its mode and content.
std::map<std::string, std::string> Tree(const fs::path& root) {
  std::map<std::string, std::string> files;
  if (!fs::exists(root)) return files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    struct stat st {};
    ::stat(e.path().c_str(), &st);
    files[fs::relative(e.path(), root).string()] = std::to_string(st.st_mode & 07777) + ":" + Read(e.path());
  }
  return files;
}

class IntegrationTest : public ::testing::Test {
 protected:
  fs::path dir;
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("dravel-integration-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  TIntegrationPlaces Places() {
    TIntegrationPlaces p;
    p.Executable = "/opt/Dravel 1/bin/Dravel";
    p.Dvpub = "/opt/it's \"here\"/bin/dvpub";
    p.ConfigHome = (dir / "config").string();
    p.DataHome = (dir / "data").string();
    return p;
  }
};

const char* const kUserActions =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<actions>\n<action>\n\t<icon>utilities-terminal</icon>\n"
    "\t<name>Open Terminal Here</name>\n\t<unique-id>1234-1</unique-id>\n\t<command>exo-open --working-directory "
    "%f --launch TerminalEmulator</command>\n\t<patterns>*</patterns>\n\t<directories/>\n</action>\n</actions>\n";

// Registering twice leaves the same files; removing takes ours away and
// gives the user's Thunar file back as it was, byte for byte.
TEST_F(IntegrationTest, RegisteringTwiceLeavesTheSameFilesAndRemovingTakesThemAway) {
  for (bool userFile : {true, false}) {
    SCOPED_TRACE(userFile ? "with the user's own Thunar actions" : "without a Thunar file");
    fs::remove_all(dir / "config");
    fs::remove_all(dir / "data");
    if (userFile) Write(dir / "config/Thunar/uca.xml", kUserActions);
    const auto before = Tree(dir);
    TXdgIntegration integration(Places(), nullptr);
    EXPECT_FALSE(integration.IsRegistered(ioContextMenu));
    ASSERT_TRUE(integration.Register(ioContextMenu, true));
    EXPECT_TRUE(integration.IsRegistered(ioContextMenu));
    const auto once = Tree(dir);
    ASSERT_TRUE(integration.Register(ioContextMenu, true));
    EXPECT_EQ(Tree(dir), once);

    for (const std::string& f : integration.ExtensionFiles()) {
      struct stat st {};
      ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
      // Dolphin wants its per-user menus executable; Nemo's actions are plain files.
      EXPECT_EQ(st.st_mode & 0777, f.find("/kio/") != std::string::npos ? 0755u : 0644u) << f;
    }
    const std::string nemo = Read(integration.ExtensionFiles()[1]);
    EXPECT_NE(nemo.find("Exec='/opt/it'\\\\''s \"here\"/bin/dvpub' share %F\n"), std::string::npos) << nemo;
    EXPECT_NE(nemo.find("Selection=s\nExtensions=dir;\n"), std::string::npos) << nemo;
    // Nemo asks the tray program before it shows the item, with the path quoted.
    EXPECT_NE(nemo.find("Quote=double\nConditions=exec '/opt/it'\\\\''s \"here\"/bin/dvpub' query %F;\n"),
              std::string::npos)
        << nemo;
    const std::string dolphin = Read(integration.ExtensionFiles()[2]);
    EXPECT_NE(dolphin.find("Exec=\"/opt/it's \\\\\"here\\\\\"/bin/dvpub\" publish %f"), std::string::npos) << dolphin;
    const std::string uca = Read(dir / "config/Thunar/uca.xml");
    EXPECT_NE(uca.find("<command>'/opt/it'\\''s &quot;here&quot;/bin/dvpub' publish %f</command>"), std::string::npos)
        << uca;
    EXPECT_EQ(uca.find("<unique-id>dravel-share</unique-id>") != std::string::npos, true);
    if (userFile) {
      EXPECT_NE(uca.find("Open Terminal Here"), std::string::npos);
    }

    ASSERT_TRUE(integration.Register(ioContextMenu, false));
    EXPECT_FALSE(integration.IsRegistered(ioContextMenu));
    auto after = Tree(dir);
    EXPECT_EQ(after, before);
    ASSERT_TRUE(integration.Register(ioContextMenu, false));  // nothing left: nothing to do
  }
}

// A half-registered state (a file removed by hand) reads as not registered,
// and registering again completes it.
TEST_F(IntegrationTest, APartlyRegisteredExtensionIsCompleted) {
  TXdgIntegration integration(Places(), nullptr);
  ASSERT_TRUE(integration.Register(ioContextMenu, true));
  const auto whole = Tree(dir);
  fs::remove(integration.ExtensionFiles()[2]);
  EXPECT_FALSE(integration.IsRegistered(ioContextMenu));
  ASSERT_TRUE(integration.Register(ioContextMenu, true));
  EXPECT_EQ(Tree(dir), whole);
  // A Thunar file that is not an actions file is left alone, and the failure said.
  Write(dir / "config/Thunar/uca.xml", "not xml");
  errno = 0;
  EXPECT_FALSE(integration.Register(ioContextMenu, true));
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(Read(dir / "config/Thunar/uca.xml"), "not xml");
}

// Each operation in the setup log, under its line of '=', in a file made at
// the first message.
TEST_F(IntegrationTest, SetupLogHoldsEachOperation) {
  TSetupLog log((dir / "log").string());
  TXdgIntegration integration(Places(), &log);
  EXPECT_TRUE(log.FileName().empty());
  EXPECT_FALSE(fs::exists(dir / "log"));
  ASSERT_TRUE(integration.Register(ioAutorun, true));
  ASSERT_TRUE(integration.Register(ioContextMenu, true));
  ASSERT_TRUE(integration.Register(ioAutorun, false));
  ASSERT_FALSE(log.FileName().empty());
  EXPECT_EQ(fs::path(log.FileName()).parent_path(), dir / "log");
  EXPECT_EQ(fs::path(log.FileName()).filename().string().rfind("Setup-", 0), 0u);
  std::string text = Read(log.FileName());
  std::vector<std::string> lines;
  std::stringstream s(text);
  for (std::string l; std::getline(s, l);) lines.push_back(l);
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0].rfind("======================== ", 0), 0u);
  EXPECT_EQ(lines[0].size(), 25u + 19u + 25u);
  EXPECT_EQ(lines[1], "Registering autorun...");
  EXPECT_EQ(lines[2], "Wrote file \"" + integration.AutostartFile() + "\"");
  EXPECT_EQ(lines[4], "Registering shell extension into explorer...");
  EXPECT_EQ(lines[lines.size() - 2], "Unregistering autorun...");
  EXPECT_EQ(lines.back(), "Deleted file \"" + integration.AutostartFile() + "\"");
  struct stat st {};
  ASSERT_EQ(::stat(log.FileName().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// "Dravel -uninstall" removes autorun and the extension's files, logs it, and ends.
TEST_F(IntegrationTest, UninstallModeRemovesWhatWasRegistered) {
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  TXdgIntegration integration(DRAVEL_PROGRAM);
  Write(dir / "config/Thunar/uca.xml", kUserActions);
  ASSERT_TRUE(integration.Register(ioAutorun, true));
  ASSERT_TRUE(integration.Register(ioContextMenu, true));
  std::string command = "env QT_QPA_PLATFORM=offscreen XDG_STATE_HOME='" + (dir / "state").string() +
                        "' XDG_RUNTIME_DIR='" + (dir / "run").string() + "' '" DRAVEL_PROGRAM "' -uninstall";
  fs::create_directories(dir / "run");
  ::chmod((dir / "run").c_str(), 0700);
  int status = std::system(command.c_str());
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("XDG_DATA_HOME");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(integration.AutorunRegistered());
  for (const std::string& f : integration.ExtensionFiles()) EXPECT_FALSE(fs::exists(f)) << f;
  EXPECT_EQ(Read(dir / "config/Thunar/uca.xml"), kUserActions);
  std::string logs;
  for (const auto& e : fs::directory_iterator(dir / "state/dravel/log")) logs += Read(e.path());
  EXPECT_NE(logs.find("Unregistering autorun..."), std::string::npos) << logs;
  EXPECT_NE(logs.find("Unregistering shell extension from explorer..."), std::string::npos) << logs;
}

// A folder standing for "/" with what each case leaves in it.
struct TFakeSystem {
  bool Device = true, DeviceIsFile = false, FileSystem = true, Module = true, Mounter = true, Setuid = true,
       AllowOther = false;
};

void Build(const fs::path& root, const TFakeSystem& s) {
  fs::create_directories(root / "dev");
  fs::create_directories(root / "proc");
  fs::create_directories(root / "usr/bin");
  fs::create_directories(root / "etc");
  if (s.Device && !s.DeviceIsFile) {
    ASSERT_EQ(::mknod((root / "dev/fuse").c_str(), S_IFCHR | 0666, makedev(10, 229)), 0);
    ::chmod((root / "dev/fuse").c_str(), 0666);
  }
  if (s.DeviceIsFile) Write(root / "dev/fuse", "");
  Write(root / "proc/filesystems", std::string("nodev\tsysfs\nnodev\tfusectl\n") + (s.FileSystem ? "nodev\tfuse\n" : "") +
                                       "\text4\n\tfuseblk\n");
  if (s.Module) fs::create_directories(root / "sys/module/fuse");
  if (s.Mounter) {
    Write(root / "usr/bin/fusermount3", "#!/bin/true\n");
    ::chmod((root / "usr/bin/fusermount3").c_str(), s.Setuid ? 04755 : 0755);
  }
  Write(root / "etc/fuse.conf", s.AllowOther ? "user_allow_other\n" : "# mount_max = 1000\n#user_allow_other\n");
}

// The readiness checks, each component's state and lines, on a stand-in root.
TEST_F(IntegrationTest, ReadinessOnAFakeSystemRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a device node needs root";
  struct TCase {
    const char* Name;
    TFakeSystem System;
    bool AsRoot;
    int Driver, Mounter;
    const char* Missing;  // what FuseReady names, "" when ready
  } cases[] = {
      {"ready", {}, false, kServiceRunning, kServiceRunning, ""},
      {"no device", {.Device = false}, false, kServiceStopped, kServiceRunning, "/dev/fuse"},
      {"device is a plain file", {.DeviceIsFile = true}, false, kServiceStopped, kServiceRunning, "/dev/fuse"},
      {"no kernel file system", {.FileSystem = false, .Module = false}, false, kServiceStopped, kServiceRunning,
       "fuse (kernel)"},
      {"no mounter", {.Mounter = false}, false, kServiceRunning, kServiceNotInstalled, "fusermount3"},
      {"mounter not setuid", {.Setuid = false}, false, kServiceRunning, kServiceStopped, "fusermount3 (setuid root)"},
      {"mounter not setuid, as root", {.Setuid = false}, true, kServiceRunning, kServiceRunning, ""},
      {"nothing", {.Device = false, .FileSystem = false, .Module = false, .Mounter = false}, false,
       kServiceNotInstalled, kServiceNotInstalled, "/dev/fuse"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::path root = dir / "root";
    fs::remove_all(root);
    Build(root, c.System);
    TFuseReadiness r = CheckFuse(root.string());
    r.RunningAsRoot = c.AsRoot;
    EXPECT_EQ(ComponentState(r, fcDriver), c.Driver);
    EXPECT_EQ(ComponentState(r, fcMounter), c.Mounter);
    int error = 0;
    std::string what;
    EXPECT_EQ(FuseReady(r, error, what), *c.Missing == 0);
    EXPECT_EQ(what, c.Missing);
    EXPECT_EQ(r.UserAllowOther, false);
    std::vector<std::string> lines;
    ComponentProperties(r, fcDriver, lines);
    ComponentProperties(r, fcMounter, lines);
    ASSERT_EQ(lines.size(), 14u);
    EXPECT_EQ(lines[0], "Service name=fuse");
    EXPECT_EQ(lines[7], "Service name=fusermount3");
    for (const std::string& l : lines) EXPECT_NE(l.find('='), std::string::npos) << l;
    EXPECT_EQ(lines[11], c.System.Mounter ? "Path=" + (root / "usr/bin/fusermount3").string() : "Path=<undefined>");
    if (c.Driver == kServiceRunning) {
      EXPECT_EQ(lines[6], "Device=/dev/fuse (character device 10:229, crw-rw-rw-)");
    }
    // What the helper would be asked to do about it.
    auto repairs = FuseRepairCommands(r);
    EXPECT_EQ(std::count(repairs.begin(), repairs.end(), std::pair<int, int>(9, 0)), c.Driver != kServiceRunning);
    EXPECT_EQ(std::count(repairs.begin(), repairs.end(), std::pair<int, int>(5, 1)),
              c.System.Mounter && !c.System.Setuid);
  }
  // user_allow_other read from fuse.conf, commented or not.
  fs::remove_all(dir / "root");
  Build(dir / "root", {.AllowOther = true});
  TFuseReadiness r = CheckFuse((dir / "root").string());
  EXPECT_TRUE(r.UserAllowOther);
}

// The same checks on this machine, where the drive's tests mount for real.
TEST_F(IntegrationTest, ReadinessOnThisMachine) {
  TFuseReadiness r = CheckFuse();
  std::vector<std::string> lines;
  ComponentProperties(r, fcDriver, lines);
  ComponentProperties(r, fcMounter, lines);
  for (const std::string& l : lines) std::printf("  %s\n", l.c_str());
  int error = 0;
  std::string what;
  EXPECT_TRUE(FuseReady(r, error, what)) << what << ": " << error;
  EXPECT_EQ(ComponentState(r, fcDriver), kServiceRunning);
  EXPECT_EQ(ComponentState(r, fcMounter), kServiceRunning);
  EXPECT_TRUE(r.MounterSetuidRoot) << r.Mounter;  // Debian's fuse3 installs it setuid
}

int RunHelper(const std::string& Arguments, std::string* Output = nullptr, const char* Env = "") {
  std::string out = fs::temp_directory_path() / ("dravel-authority-out-" + std::to_string(::getpid()));
  int status = std::system(("env " + std::string(Env) + " '" DRAVEL_AUTHORITY "' " + Arguments + " >'" + out +
                            "' 2>&1")
                               .c_str());
  if (Output) *Output = Read(out);
  fs::remove(out);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The helper takes the designed numbers it has a step for, and nothing else:
// no unknown command, no per-user command, no argument that is not 0 or 1, no
// path, no other root when run through pkexec.
TEST_F(IntegrationTest, HelperRefusesUnknownCommandsAndForeignPaths) {
  const std::vector<std::vector<std::string>> refused = {
      {},           {"42", "0"},   {"0", "0"},      {"1", "1"},         {"3", "1"},       {"4", "0"},
      {"2", "1"},   {"6", "1"},    {"8", "0"},      {"10", "0"},        {"5", "0"},       {"9", "1"},
      {"9", "2"},   {"11", "-1"},  {"x", "1"},      {"9", "/dev/fuse"}, {"5", "1", "/tmp/x"},
      {"5"},        {"--root"},    {"--root", "relative", "5", "1"},    {"--root", "/tmp/../etc", "5", "1"},
      {"99999", "0"}};
  for (const auto& args : refused) {
    Authority::TRequest r;
    std::string error;
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    EXPECT_FALSE(Authority::ParseRequest(args, false, r, error)) << joined;
    EXPECT_FALSE(error.empty()) << joined;
  }
  Authority::TRequest r;
  std::string error;
  for (const std::vector<std::string>& ok : std::vector<std::vector<std::string>>{
           {"5", "1"}, {"7", "0"}, {"9", "0"}, {"11", "1"}, {"11", "0"}, {"--root", "/tmp", "9", "0"}})
    EXPECT_TRUE(Authority::ParseRequest(ok, false, r, error)) << error;
  EXPECT_FALSE(Authority::ParseRequest({"--root", "/tmp", "9", "0"}, true, r, error));

  // The program itself: refusals exit with EINVAL and change nothing.
  std::string output;
  EXPECT_EQ(RunHelper("42 0", &output), EINVAL);
  EXPECT_NE(output.find("Unknown command: 42"), std::string::npos) << output;
  EXPECT_EQ(RunHelper("--root '" + dir.string() + "' 9 0", &output, "PKEXEC_UID=1000"), EINVAL);
  EXPECT_NE(output.find("pkexec"), std::string::npos) << output;
  EXPECT_FALSE(fs::exists(dir / "dev"));
}

// The program's side: the helper's exit status comes back as errno (pkexec's
// refusals as EACCES), and what it prints goes to the setup log.
TEST_F(IntegrationTest, HelperOutcomeAndMessagesReachTheCaller) {
  struct TCase {
    int Status;
    int Errno;
  } cases[] = {{0, 0}, {13, 13}, {40, 40}, {126, EACCES}, {127, EACCES}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Status);
    fs::path program = dir / "helper";
    Write(program, "#!/bin/sh\necho \"asked $1 $2\"\necho second line\nexit " + std::to_string(c.Status) + "\n");
    ::chmod(program.c_str(), 0755);
    // A program that is not root starts the helper through pkexec: a stand-in on PATH.
    fs::path bin = dir / "bin";
    Write(bin / "pkexec", "#!/bin/sh\nexec \"$@\"\n");
    ::chmod((bin / "pkexec").c_str(), 0755);
    std::string path = std::getenv("PATH");
    ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
    TSetupLog log((dir / "log").string());
    errno = 0;
    bool ok = SendAuthorityCommand(program.string(), 9, 0, &log);
    int error = errno;
    ::setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(ok, c.Status == 0);
    if (!ok) {
      EXPECT_EQ(error, c.Errno);
    }
    EXPECT_EQ(Read(log.FileName()), "asked 9 0\nsecond line\n");
    fs::remove_all(dir / "log");
  }
  errno = 0;
  EXPECT_FALSE(SendAuthorityCommand("", 9, 0, nullptr));
  EXPECT_EQ(errno, ENOENT);
}

// Its steps act on its own places below the root, never through a link to
// somewhere else.
TEST_F(IntegrationTest, HelperStepsStayInTheirOwnPlaces) {
  if (::geteuid() != 0) GTEST_SKIP() << "the helper's steps run as root";
  fs::path root = dir / "root";
  Build(root, {.Device = false, .Setuid = false});
  const std::string at = "--root '" + root.string() + "' ";
  std::string output;

  // The mounter setuid again; the device made; user_allow_other switched.
  EXPECT_EQ(RunHelper(at + "5 1", &output), 0) << output;
  struct stat st {};
  ASSERT_EQ(::stat((root / "usr/bin/fusermount3").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 04755u);
  EXPECT_EQ(RunHelper(at + "9 0", &output), 0) << output;
  ASSERT_EQ(::lstat((root / "dev/fuse").c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(st.st_rdev, makedev(10, 229));
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  EXPECT_EQ(ComponentState(CheckFuse(root.string()), fcDriver), kServiceRunning);
  EXPECT_EQ(RunHelper(at + "11 1", &output), 0) << output;
  EXPECT_EQ(Read(root / "etc/fuse.conf"), "# mount_max = 1000\nuser_allow_other\n");
  EXPECT_EQ(RunHelper(at + "11 1", &output), 0) << output;
  EXPECT_EQ(Read(root / "etc/fuse.conf"), "# mount_max = 1000\nuser_allow_other\n");
  EXPECT_EQ(RunHelper(at + "11 0", &output), 0) << output;
  EXPECT_EQ(Read(root / "etc/fuse.conf"), "# mount_max = 1000\n#user_allow_other\n");

  // Links out of its places are refused, and what they point at is untouched.
  Write(dir / "outside/victim", "x");
  ::chmod((dir / "outside/victim").c_str(), 0644);
  fs::remove(root / "usr/bin/fusermount3");
  fs::create_symlink(dir / "outside/victim", root / "usr/bin/fusermount3");
  EXPECT_EQ(RunHelper(at + "5 1", &output), ELOOP) << output;
  ASSERT_EQ(::stat((dir / "outside/victim").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  fs::remove_all(root / "usr");
  fs::create_directories(dir / "outside/bin");
  Write(dir / "outside/bin/fusermount3", "x");
  ::chmod((dir / "outside/bin/fusermount3").c_str(), 0755);
  fs::create_directory_symlink(dir / "outside", root / "usr");
  EXPECT_EQ(RunHelper(at + "5 1", &output), ELOOP) << output;
  ASSERT_EQ(::stat((dir / "outside/bin/fusermount3").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  fs::remove(root / "etc/fuse.conf");
  fs::create_symlink(dir / "outside/victim", root / "etc/fuse.conf");
  EXPECT_EQ(RunHelper(at + "11 1", &output), ELOOP) << output;
  EXPECT_EQ(Read(dir / "outside/victim"), "x");
  // Something else where the device goes stays as it is.
  fs::remove(root / "dev/fuse");
  Write(root / "dev/fuse", "");
  EXPECT_EQ(RunHelper(at + "9 0", &output), EEXIST) << output;
  // Loading the module is for the machine's own root only.
  fs::remove_all(root / "sys");
  EXPECT_EQ(RunHelper(at + "7 0", &output), ENOTSUP) << output;
}

// The language files are found beside the build tree's program and where
// the package installs them.
TEST_F(IntegrationTest, LanguageFilesFoundInTheBuildTreeAndOnceInstalled) {
  ::unsetenv("DRAVEL_LANG_DIR");
  Write(dir / "usr/bin/Dravel", "");
  fs::create_directories(dir / "usr/share/dravel/Lang");
  EXPECT_EQ(ComputeFolders((dir / "usr/bin/Dravel").string()).Language, (dir / "usr/share/dravel/Lang/").string());
  Write(dir / "build/Dravel/Dravel", "");
  fs::create_directories(dir / "build/Lang");
  EXPECT_EQ(ComputeFolders((dir / "build/Dravel/Dravel").string()).Language, (dir / "build/Lang/").string());
}

}  // namespace
