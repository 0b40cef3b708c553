// Backups through the engine's BK_ exports into a local account folder
// (transfer client kind 2), checked by the repository checker after each run;
// then the same through the dravel-cli command.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <fstream>
#include <random>
#include <thread>
#include <atomic>
#include <cstring>
#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "ExportKeys.h"
#include "ServiceEmulator.h"
#include "TestBuffers.h"
#include "dvbkp/Client.h"
#include "dvbkp/StationName.h"
#include "dvbkp/dvbkp.h"
#include "tools/checker/Checker.h"
#include "tools/cli/Host.h"

using TestSupport::TScratchFolder;
namespace fs = std::filesystem;

namespace {

// A folder outside the account folder, removed at the end.
struct TSourceFolder {
  TSourceFolder() {
    char tmpl[] = "/tmp/dravel-source-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TSourceFolder() { fs::remove_all(path); }
  void Write(const std::string& name, const std::string& bytes) const {
    fs::create_directories(fs::path(path + "/" + name).parent_path());
    std::ofstream(path + "/" + name, std::ios::binary | std::ios::trunc) << bytes;
  }
  std::string path;
};

using TestSupport::RandomBytes;
using TestSupport::ReadFile;

// The dravel-cli runs that follow log in to the emulation as alice (--ftp).
void LoginAsAlice(const TestSupport::TServiceEmulator& emulator) {
  emulator.SetEnvironment();
  setenv("SELVO_USER", "alice", 1);
  setenv("SELVO_PASSWORD", "secret", 1);
}

std::vector<std::string> Check(const std::string& station) {
  dvbkp::TClient client(2);  // the account is the current directory
  return dvtools::CheckRepository(client, station);
}

int32_t SnapshotCount() {
  BK_Lock();
  int32_t n = BK_GetBackupCount();
  BK_Unlock();
  return n;
}

TEST(BackupEndToEndTest, BackupsThroughTheExportsLeaveACleanRepository) {
  TScratchFolder account;
  TSourceFolder source;
  source.Write("notes.txt", "pain, lait");
  source.Write("vide.txt", "");
  source.Write("Photos/grande.raw", RandomBytes(2621440, 1));  // three pieces
  source.Write("Brouillons/idee.txt", "left out");
  source.Write("rapport.tmp", "left out by the mask");

  dvtools::TToolAccount local;
  local.Kind = Common::ckLocal;
  local.LocalFolder = account.path();
  dvcli::TBackupOptions options;
  options.Station = "PC1";
  options.Folders = {source.path};
  options.ExcludedFolders = {source.path + "/Brouillons"};
  options.Mask = "*.tmp";
  options.Keep = 2;
  dvcli::TEngineParameters parameters(local, options);
  auto write = [](const Common::TBackupEngineConfiguration& p) { BK_Write(p); };

  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    if (run > 0) source.Write("Photos/grande.raw", RandomBytes(2621440, 1 + run).substr(0, 2000000) +
                                                      RandomBytes(621440, 1));
    dvcli::TTaskOutcome outcome = dvcli::RunTask(parameters, write, dvcli::pmNone, nullptr);
    ASSERT_EQ(outcome.Code, 0) << outcome.Text;
    EXPECT_EQ(outcome.ErrorGroups, 0) << dvcli::OutcomeText(outcome);
    EXPECT_EQ(SnapshotCount(), run == 0 ? 1 : 2);  // --keep 2 removes the oldest on the third run
    EXPECT_EQ(Check("PC1"), std::vector<std::string>{});
  }

  // Nothing excluded or masked reached the repository.
  BK_Lock();
  ASSERT_EQ(BK_GetBackupRootCount(1), 1);
  TBackupNode root = BK_GetBackupRoot(1, 0);
  std::vector<std::u16string> names;
  for (int32_t i = 0; i < BK_GetSubNodeCount(root); ++i) names.push_back(BK_GetNodeName(BK_GetSubNode(root, i)));
  BK_Unlock();
  EXPECT_EQ(names, (std::vector<std::u16string>{u"Photos", u"notes.txt", u"vide.txt"}));

  dvcli::TTaskOutcome deleted =
      dvcli::RunTask(parameters, [](const Common::TBackupEngineConfiguration& p) { BK_Delete(p); }, dvcli::pmNone,
                     nullptr);
  EXPECT_EQ(deleted.Code, 0) << deleted.Text;
  dvbkp::TClient client(2);
  EXPECT_TRUE(dvtools::ListStations(client).empty());
}

// The same backups over FTP (client kind 1) into an account of the service
// emulation, checked through the same client kind.
TEST(BackupEndToEndTest, BackupsOverFtpLeaveACleanRepository) {
  TestSupport::TServiceEmulator emulator;  // alice / secret / 100 MiB
  emulator.SetEnvironment();
  TScratchFolder work;
  TSourceFolder source;
  source.Write("notes.txt", "pain, lait");
  source.Write("vide.txt", "");
  source.Write("Photos/grande.raw", RandomBytes(2621440, 7));  // three pieces

  dvtools::TToolAccount ftp;
  ftp.Kind = Common::ckFTP;
  ftp.User = "alice";
  ftp.Password = "secret";
  ftp.Encryption = true;
  dvcli::TBackupOptions options;
  options.Station = "PC1";
  options.Folders = {source.path};
  options.Keep = 2;
  dvcli::TEngineParameters parameters(ftp, options);
  auto write = [](const Common::TBackupEngineConfiguration& p) { BK_Write(p); };
  auto check = [&] {
    dvbkp::TClient client(Common::ckFTP);
    dvbkp::TClient::TError e;
    Common::TClientConfiguration config = dvtools::ClientConfiguration(ftp);
    EXPECT_TRUE(client.Initialize(e) && client.SetConfiguration(config, e)) << e.Text;
    return dvtools::CheckRepository(client, "PC1");
  };

  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    if (run > 0) source.Write("Photos/grande.raw", RandomBytes(2621440, 8).substr(0, 1000000) +
                                                      RandomBytes(2621440, 7).substr(1000000));
    dvcli::TTaskOutcome outcome = dvcli::RunTask(parameters, write, dvcli::pmNone, nullptr);
    ASSERT_EQ(outcome.Code, 0) << outcome.Text;
    EXPECT_EQ(outcome.ErrorGroups, 0) << dvcli::OutcomeText(outcome);
    EXPECT_EQ(SnapshotCount(), run + 1);
    EXPECT_EQ(check(), std::vector<std::string>{});
  }
  // The repository really is on the service's side.
  EXPECT_TRUE(fs::is_directory(emulator.HomeOf("alice") + "/.Backup2"));
}

// Listing the stations talks to the server for as long as it takes: meanwhile
// the engine lock stays free for the host's other calls.
TEST(BackupEndToEndTest, StationEnumerationLeavesTheEngineLockFree) {
  TestSupport::TServiceEmulator emulator;
  emulator.SetEnvironment();
  for (int i = 0; i < 40; ++i)
    fs::create_directories(emulator.HomeOf("alice") + "/.Backup2/" + dvbkp::StationFolderName("PC" + std::to_string(i)));
  emulator.SetFaults(R"({"data_rate_limit": 1500})");  // a listing of about 2 s

  dvtools::TToolAccount ftp;
  ftp.Kind = Common::ckFTP;
  ftp.User = "alice";
  ftp.Password = "secret";
  dvcli::TEngineParameters parameters(ftp, dvcli::TBackupOptions{});
  Common::TBackupEngineConfiguration record = parameters.Record(nullptr);
  std::atomic<bool> done{false};
  const char* names = nullptr;
  std::thread enumeration([&] {
    int32_t code = 0;
    const char* text = nullptr;
    EXPECT_EQ(BK_EnumerateBackupNames(record, &names, &code, &text), 1) << text;
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto started = std::chrono::steady_clock::now();
  BK_Lock();
  BK_GetBackupCount();
  BK_Unlock();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  bool stillListing = !done;
  enumeration.join();
  EXPECT_TRUE(stillListing) << "the listing ended too soon to tell";
  EXPECT_LT(seconds, 0.5);
  EXPECT_EQ(std::count(names, names + strlen(names), '\n'), 39);
}

int RunProgram(const std::string& program, const std::string& arguments, std::string* output = nullptr) {
  std::string file = fs::temp_directory_path() / ("dravel-cli-output-" + std::to_string(getpid()));
  int status = std::system((program + " " + arguments + " >'" + file + "' 2>&1").c_str());
  if (output) {
    std::ifstream in(file);
    output->assign(std::istreambuf_iterator<char>(in), {});
  }
  fs::remove(file);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(BackupEndToEndTest, CommandLineBackupListAndCheck) {
  TScratchFolder account;
  TSourceFolder source;
  source.Write("a.txt", "alpha");
  source.Write("sub/b.bin", RandomBytes(1048577, 7));
  const std::string local = "--local '" + account.path() + "' --station PC2";
  std::string out;
  EXPECT_EQ(RunProgram(DRAVEL_CLI, local + " backup '" + source.path + "'", &out), 0) << out;
  EXPECT_EQ(RunProgram(DRAVEL_CLI, local + " snapshots --tree", &out), 0) << out;
  EXPECT_NE(out.find("#0  "), std::string::npos) << out;
  EXPECT_NE(out.find("complet"), std::string::npos) << out;
  EXPECT_NE(out.find("b.bin  1.00 Mo"), std::string::npos) << out;
  EXPECT_EQ(RunProgram(DRAVEL_CLI, "--local '" + account.path() + "' stations", &out), 0) << out;
  EXPECT_EQ(out, "PC2\n");
  EXPECT_EQ(RunProgram(DRAVEL_CHECK, local, &out), 0) << out;
  EXPECT_EQ(RunProgram(DRAVEL_CLI, local + " backup '" + source.path + "/missing'", &out), 2) << out;
  EXPECT_EQ(RunProgram(DRAVEL_CLI, local + " delete", &out), 0) << out;
  EXPECT_EQ(RunProgram(DRAVEL_CHECK, local, &out), 2) << out;  // no repository any more
}

TEST(BackupEndToEndTest, CommandLineSavesLinksListsSkippedPipesAndRestoresIntoANewFolder) {
  TScratchFolder account;
  TSourceFolder source;
  source.Write("a.txt", "alpha");
  source.Write("sub/b.txt", "beta!");
  fs::create_symlink("a.txt", source.path + "/link");
  ASSERT_EQ(mkfifo((source.path + "/pipe").c_str(), 0600), 0);
  const std::string local = "--local '" + account.path() + "' --station PC2";
  std::string out;
  EXPECT_EQ(RunProgram(DRAVEL_CLI, local + " --quiet backup '" + source.path + "'", &out), 0) << out;
  EXPECT_NE(out.find("1 élément(s) ignoré(s)"), std::string::npos) << out;
  EXPECT_NE(out.find("  " + source.path + "/pipe\n"), std::string::npos) << out;
  // The destination and its parents do not exist yet.
  const std::string to = account.path() + "/restored/deep/down";
  EXPECT_EQ(RunProgram(DRAVEL_CLI, local + " --quiet restore --to '" + to + "'", &out), 0) << out;
  EXPECT_NE(out.find("3 fichier(s) restauré(s) sur 3, 15 Octets."), std::string::npos) << out;
  std::string leaf = fs::path(source.path).filename().string();
  std::ifstream in(to + "/" + leaf + "/sub/b.txt");
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "beta!");
  EXPECT_TRUE(fs::is_symlink(to + "/" + leaf + "/link"));
  EXPECT_EQ(fs::read_symlink(to + "/" + leaf + "/link"), "a.txt");
}

}  // namespace

namespace {

// A backup written into an encrypted export archive, read back with
// dravel-export and the private key: what comes out is the station's
// repository, which restores the saved tree as a local account does.
TEST(BackupEndToEndTest, ABackupIntoAnExportArchiveComesBackThroughDravelExport) {
  TScratchFolder work;
  TSourceFolder source;
  source.Write("a.txt", "alpha");
  source.Write("sub/b.bin", RandomBytes(1048577, 9));
  source.Write("run.sh", "#!/bin/sh\n");
  fs::permissions(source.path + "/run.sh", fs::perms(0755));
  fs::create_symlink("sub/b.bin", source.path + "/link");
  const ExportTest::TKeyFiles keys = ExportTest::MakeKeys(work.path(), "usb");
  const std::string archive = work.path() + "/usb/backup";
  const std::string account = "--archive '" + archive + "' --public-key '" + keys.Public + "' --station PC3";
  std::string out;
  // The archive's folder must exist; the archive is for backups only.
  EXPECT_EQ(RunProgram(DRAVEL_CLI, account + " --quiet backup '" + source.path + "'", &out), 2) << out;
  EXPECT_NE(out.find("the folder of the archive " + archive + " does not exist"), std::string::npos) << out;
  fs::create_directory(work.path() + "/usb");
  EXPECT_EQ(RunProgram(DRAVEL_CLI, account + " snapshots", &out), 2) << out;
  EXPECT_EQ(RunProgram(DRAVEL_CLI, account + " --quiet backup '" + source.path + "'", &out), 0) << out;
  EXPECT_TRUE(fs::exists(archive + ".fat"));

  const std::string repository = work.path() + "/repository";
  EXPECT_EQ(RunProgram(DRAVEL_EXPORT, "extract '" + archive + "' --key '" + keys.Private + "' --to '" + repository + "'",
                       &out),
            0)
      << out;
  const std::string local = "--local '" + repository + "' --station PC3";
  EXPECT_EQ(RunProgram(DRAVEL_CHECK, local, &out), 0) << out;
  const std::string to = work.path() + "/restored";
  EXPECT_EQ(RunProgram(DRAVEL_CLI, local + " --quiet restore --to '" + to + "'", &out), 0) << out;
  const std::string leaf = fs::path(source.path).filename().string();
  for (const char* name : {"a.txt", "sub/b.bin", "run.sh"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ReadFile(to + "/" + leaf + "/" + name), ReadFile(source.path + "/" + name));
  }
  EXPECT_EQ(fs::status(to + "/" + leaf + "/run.sh").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_EQ(fs::read_symlink(to + "/" + leaf + "/link"), "sub/b.bin");
}

// Every folder ("name/") and file (name and bytes) below Root.
std::map<std::string, std::string> TreeBytes(const std::string& root) {
  std::map<std::string, std::string> out;
  if (!fs::is_directory(root)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    std::string rel = entry.path().string().substr(root.size() + 1);
    if (entry.is_directory())
      out[rel + "/"] = "";
    else
      out[rel] = TestSupport::ReadFile(entry.path().string());
  }
  return out;
}

// One backup of a series: files written (name, bytes) and paths removed first.
struct TSeriesStep {
  std::vector<std::pair<std::string, std::string>> Write;
  std::vector<std::string> Remove;
};
struct TSnapshotSeries {
  const char* Name;
  std::vector<TSeriesStep> Steps;
};

// Snapshots share the folders and files that did not change between them:
// restoring any one of a series gives back exactly the tree it saved.
TEST(BackupEndToEndTest, RestoringEachSnapshotOfASeriesGivesItsTree) {
  const std::string big = RandomBytes(1500000, 11);  // two pieces
  std::string bigChanged = big;
  bigChanged.replace(1200000, 5, "12345");
  const TSnapshotSeries series[] = {
      {"unchanged",
       {{{{"a.txt", "alpha"}, {"sub/b.bin", big}, {"sub/deeper/c.txt", "gamma"}, {"empty/", ""}}, {}}, {}, {}}},
      {"changed",
       {{{{"a.txt", "one"}, {"sub/big.bin", big}, {"sub/same.txt", "same"}}, {}},
        {{{"a.txt", "two!"}, {"sub/big.bin", bigChanged}}, {}},
        {{{"a.txt", "three"}}, {}}}},
      {"deleted",
       {{{{"a.txt", "alpha"}, {"sub/b.txt", "beta"}, {"gone/c.txt", "gamma"}, {"gone/deep/d.txt", "delta"}}, {}},
        {{}, {"sub/b.txt"}},
        {{}, {"gone"}},
        {{}, {"a.txt", "sub"}}}},
      {"re-added",
       {{{{"a.txt", "x"}, {"sub/b.txt", "beta"}}, {}},
        {{}, {"a.txt", "sub"}},
        {{{"a.txt", "x"}, {"sub/b.txt", "beta"}}, {}},
        {{{"a.txt", "longer now"}}, {}}}},
  };
  for (const TSnapshotSeries& s : series) {
    SCOPED_TRACE(s.Name);
    TScratchFolder account;
    TSourceFolder source;
    const std::string local = "--local '" + account.path() + "' --station PC3 --quiet";
    std::vector<std::map<std::string, std::string>> saved;
    std::string out;
    for (const TSeriesStep& step : s.Steps) {
      for (const std::string& gone : step.Remove) fs::remove_all(source.path + "/" + gone);
      for (const auto& [name, bytes] : step.Write) {
        if (name.back() == '/')
          fs::create_directories(source.path + "/" + name);
        else
          source.Write(name, bytes);
      }
      saved.push_back(TreeBytes(source.path));
      ASSERT_EQ(RunProgram(DRAVEL_CLI, local + " backup '" + source.path + "'", &out), 0) << out;
    }
    const std::string leaf = fs::path(source.path).filename().string();
    for (size_t i = 0; i < saved.size(); ++i) {
      SCOPED_TRACE("snapshot " + std::to_string(i));
      const std::string to = account.path() + "/restored-" + std::to_string(i);
      ASSERT_EQ(RunProgram(DRAVEL_CLI, local + " restore --snapshot " + std::to_string(i) + " --to '" + to + "'", &out),
                0)
          << out;
      EXPECT_EQ(TreeBytes(to + "/" + leaf), saved[i]) << out;
    }
    // Without --snapshot: the newest one.
    const std::string to = account.path() + "/restored-newest";
    ASSERT_EQ(RunProgram(DRAVEL_CLI, local + " restore --to '" + to + "'", &out), 0) << out;
    EXPECT_EQ(TreeBytes(to + "/" + leaf), saved.back()) << out;
    EXPECT_EQ(RunProgram(DRAVEL_CHECK, "--local '" + account.path() + "' --station PC3", &out), 0) << out;
  }
}

// A backup that the quota cuts leaves an unfinished snapshot: a restore
// without --snapshot takes the newest complete one, and an unfinished one only
// when it is named, with a warning.
TEST(BackupEndToEndTest, RestoreTakesTheNewestCompleteSnapshotUnlessAnUnfinishedOneIsNamed) {
  TestSupport::TServiceEmulator emulator;
  LoginAsAlice(emulator);
  TScratchFolder work;
  TSourceFolder source;
  source.Write("a.txt", "first");
  const std::string ftp = "--ftp --station PC4 --quiet";
  std::string out;
  ASSERT_EQ(RunProgram(DRAVEL_CLI, ftp + " backup '" + source.path + "'", &out), 0) << out;

  // The second backup's snapshot is recorded, then its data meets the quota.
  source.Write("a.txt", "second");
  source.Write("big.bin", RandomBytes(3000000, 5));
  emulator.SetFaults(R"({"quota_bytes": {"alice": 1500000}})");
  EXPECT_EQ(RunProgram(DRAVEL_CLI, ftp + " backup '" + source.path + "'", &out), 1) << out;
  emulator.Reset();
  ASSERT_EQ(RunProgram(DRAVEL_CLI, ftp + " snapshots", &out), 0) << out;
  ASSERT_NE(out.find("#1  "), std::string::npos) << out;
  ASSERT_NE(out.find("inachevé"), std::string::npos) << out;

  const std::string leaf = fs::path(source.path).filename().string();
  const std::string newest = work.path() + "/newest", named = work.path() + "/named";
  ASSERT_EQ(RunProgram(DRAVEL_CLI, ftp + " restore --to '" + newest + "'", &out), 0) << out;
  EXPECT_NE(out.find("Restauration du cliché 0 "), std::string::npos) << out;
  EXPECT_NE(out.find("1 fichier(s) restauré(s) sur 1"), std::string::npos) << out;
  EXPECT_EQ(TreeBytes(newest + "/" + leaf), (std::map<std::string, std::string>{{"a.txt", "first"}}));

  RunProgram(DRAVEL_CLI, ftp + " restore --snapshot 1 --to '" + named + "'", &out);
  EXPECT_NE(out.find("Attention: le cliché 1 est inachevé"), std::string::npos) << out;
  EXPECT_NE(out.find("Restauration du cliché 1 "), std::string::npos) << out;
}

// The service's copy commands, and an emulation that has none and no quota
// command either (as a stock server without those modules): backup, second
// backup, check and restore work both ways, the task log says how the indexes
// were extended, and the summary says when the quota is unknown.
TEST(BackupEndToEndTest, BackupsWithAndWithoutServerCopyCommands) {
  for (bool copyCommands : {true, false}) {
    SCOPED_TRACE(copyCommands ? "copy commands" : "no copy command");
    TestSupport::TServiceEmulator emulator;
    if (!copyCommands)
      emulator.SetFaults(R"({"no_copy_commands": true,
                             "error_reply": {"command": "SITE QUOTA", "reply": "500 Unknown command"}})");
    LoginAsAlice(emulator);
    TScratchFolder work;
    TSourceFolder source;
    for (int i = 0; i < 40; ++i) source.Write("lettres/l" + std::to_string(i) + ".txt", "lettre " + std::to_string(i));
    source.Write("photos/grande.raw", RandomBytes(2200000, 9));
    const std::string logs = work.path() + "/logs";
    const std::string ftp = "--ftp --station PC5 --quiet";
    std::string out;
    ASSERT_EQ(RunProgram(DRAVEL_CLI, ftp + " --log-folder '" + logs + "' backup '" + source.path + "'", &out), 0)
        << out;
    source.Write("lettres/l7.txt", "changée");
    source.Write("nouveau.bin", RandomBytes(70000, 4));
    fs::remove(source.path + "/lettres/l8.txt");
    ASSERT_EQ(RunProgram(DRAVEL_CLI, ftp + " --log-folder '" + logs + "' backup '" + source.path + "'", &out), 0)
        << out;
    EXPECT_NE(out.find(copyCommands ? "utilisés sur 100.00 Mo." : "utilisés sur un quota inconnu"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("-1 Octets"), std::string::npos) << out;
    EXPECT_EQ(RunProgram(DRAVEL_CHECK, "--ftp --station PC5", &out), 0) << out;
    std::string log;
    for (const auto& e : fs::directory_iterator(logs)) log += TestSupport::ReadFile(e.path().string());
    EXPECT_EQ(log.find("The server has no copy command") != std::string::npos, !copyCommands) << log;
    if (!copyCommands) {
      EXPECT_NE(log.find("without a server copy"), std::string::npos) << log;
    }
    const std::string to = work.path() + "/restored";
    ASSERT_EQ(RunProgram(DRAVEL_CLI, ftp + " restore --to '" + to + "'", &out), 0) << out;
    EXPECT_EQ(TreeBytes(to + "/" + fs::path(source.path).filename().string()), TreeBytes(source.path));
  }
}

// dravel-cli holds the account's password (from a file or the environment):
// it runs not dumpable, so that no core dump holds the password and its /proc
// files, its environment among them, belong to root rather than to the user
// who runs it. A plain program run the same way is the yardstick.
TEST(BackupEndToEndTest, CommandLineHoldsThePasswordInAProcessThatIsNotDumpable) {
  const passwd* nobody = ::getpwnam("nobody");
  if (!nobody || ::geteuid() != 0) GTEST_SKIP() << "needs root and the user nobody";
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  // A server that takes the connection and never greets: the tool waits there
  // with the password loaded, until it is stopped.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t length = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length);
  const std::string port = std::to_string(ntohs(a.sin_port));

  struct TCase {
    const char* Name;
    std::vector<std::string> Argv;
    bool Connects;
    uid_t ProcOwner;
  };
  const TCase cases[] = {
      {"a plain program", {"/bin/sleep", "30"}, false, uid},
      {"dravel-cli", {DRAVEL_CLI, "--ftp", "--plain", "--quiet", "stations"}, true, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("SELVO_FTP_HOST", "127.0.0.1", 1);
      ::setenv("SELVO_FTP_PORT", port.c_str(), 1);
      ::setenv("SELVO_USER", "alice", 1);
      ::setenv("SELVO_PASSWORD", "a secret of alice", 1);
      if (::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(126);
      std::vector<char*> argv;
      for (const std::string& arg : c.Argv) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    int accepted = -1;
    if (c.Connects) {
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 20000) == 1) accepted = ::accept(listener, nullptr, nullptr);
      EXPECT_GE(accepted, 0) << "the tool never connected";
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    struct stat st {};
    EXPECT_EQ(::stat(("/proc/" + std::to_string(pid) + "/environ").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.ProcOwner);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (accepted >= 0) ::close(accepted);
  }
  ::close(listener);
}

}  // namespace
