// Backups through the engine's BK_ exports into a local account folder
// (transfer client kind 2), checked by the repository checker after each run;
// then the same through the dravel-cli command.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <atomic>
#include <cstring>
#include <algorithm>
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
  setenv("SELVO_FTP_HOST", "127.0.0.1", 1);
  setenv("SELVO_FTP_PORT", std::to_string(emulator.FtpPort()).c_str(), 1);
  setenv("SELVO_CA_FILE", emulator.CaFile().c_str(), 1);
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
  setenv("SELVO_FTP_HOST", "127.0.0.1", 1);
  setenv("SELVO_FTP_PORT", std::to_string(emulator.FtpPort()).c_str(), 1);
  setenv("SELVO_CA_FILE", emulator.CaFile().c_str(), 1);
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

}  // namespace
