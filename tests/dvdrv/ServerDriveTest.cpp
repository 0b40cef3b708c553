// The server drive against the local service emulation, on a real mount:
// start-up (first mount, offline start, bad password, account lines, proxy
// fallback), listings merged into the tree, downloads resumed with REST,
// uploads staged in "/.Packet", the two questions and the linker. Needs
// /dev/fuse and fusermount3; skipped otherwise.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <csignal>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utime.h>

#include <gtest/gtest.h>

#include "Platform/Files.h"
#include "Platform/Messages.h"
#include "ServiceEmulator.h"
#include "TestBuffers.h"
#include "TestProcess.h"
#include "dvdrv/Dokan.h"
#include "dvdrv/FTP.h"
#include "TestWait.h"

namespace DriveTest {
namespace {

namespace fs = std::filesystem;
using dvdrv::TFTPDrive;

using TestSupport::HaveFuse;
using TestSupport::Until;
using TestSupport::RandomBytes;

using TestSupport::Occurrences;
using TestSupport::ReadFile;

void WriteFile(const std::string& Path, const std::string& Bytes) {
  fs::create_directories(fs::path(Path).parent_path());
  std::ofstream(Path, std::ios::binary) << Bytes;
}

using TestSupport::SetAge;

class ServerDrive : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (HaveFuse()) emulator_ = new TestSupport::TServiceEmulator();
  }
  static void TearDownTestSuite() {
    delete emulator_;
    emulator_ = nullptr;
  }

  TestSupport::TScratchFolder scratch;
  Common::TMountConfiguration config{};
  Platform::TMessageQueue messages;
  std::vector<Platform::TMessage> seen;
  std::string cacheFolder, logFolder, user = "alice", password = "secret";
  std::unique_ptr<TFTPDrive> drive;
  TestSupport::TServiceEmulator* server = nullptr;
  // Answers given to questions: message number to the status to store.
  std::map<uint32_t, int32_t> answers;
  // The error texts of the write-error questions asked.
  std::vector<std::string> questionTexts;

  void SetUp() override {
    if (!emulator_) GTEST_SKIP() << "no real mount: /dev/fuse or fusermount3 missing";
    emulator_->Reset();
    UseServer(emulator_);
    ::setenv("DRAVEL_MOUNT_ROOT", (scratch.path() + "/mnt").c_str(), 1);
    cacheFolder = scratch.path() + "/cache/";
    logFolder = scratch.path() + "/log/";
    config.NotifyWindow = messages.Handle();
    config.DriveLetter = 'K';
    config.CacheStrategy = 1;
    config.CacheFolder = cacheFolder.c_str();
    config.CacheSizeDiskPercentage = 10;
    config.SaveConnectionLogs = 1;
    config.LogFolder = logFolder.c_str();
    config.Client.ClientKind = Common::ckFTP;
    config.Client.Username = user.c_str();
    config.Client.Password = password.c_str();
    for (int i = 0; i < 16; ++i) config.Client.CacheKeyDigest[i] = uint8_t(i * 7 + 1);
    config.Client.Passive = 1;
  }
  void TearDown() override { drive.reset(); }

  void UseServer(TestSupport::TServiceEmulator* s) {
    server = s;
    s->SetEnvironment();
  }

  std::string Home() { return server->HomeOf(user); }
  std::string Mnt() { return scratch.path() + "/mnt/K"; }

  // Handles the messages that came; questions are answered from `answers`.
  void Pump() {
    messages.Pump([&](const Platform::TMessage& m) -> intptr_t {
      seen.push_back(m);
      if (m.Msg == dvdrv::kMsgWriteError)
        questionTexts.push_back(reinterpret_cast<dvdrv::TRequeueWriteRequest*>(m.LParam)->ErrorText);
      auto it = answers.find(m.Msg);
      if (it != answers.end()) {
        if (m.Msg == dvdrv::kMsgWriteError) {
          auto* q = reinterpret_cast<dvdrv::TRequeueWriteRequest*>(m.LParam);
          q->Status = it->second;
          q->Drive->Answer();
        } else {
          auto* q = reinterpret_cast<dvdrv::TSyncWrite*>(m.LParam);
          q->Status = it->second;
          q->Drive->Answer();
        }
      }
      return 0;
    });
  }
  bool Saw(uint32_t Msg) {
    Pump();
    for (auto& m : seen)
      if (m.Msg == Msg) return true;
    return false;
  }
  const Platform::TMessage* Last(uint32_t Msg) {
    for (auto it = seen.rbegin(); it != seen.rend(); ++it)
      if (it->Msg == Msg) return &*it;
    return nullptr;
  }

  void Mount() {
    drive = std::make_unique<TFTPDrive>(config, 0);
    drive->Mount();
  }
  // Mounted and answering (state 2 comes with the first callback).
  void MountAndWait() {
    Mount();
    ASSERT_TRUE(Until([&] {
      Pump();
      struct stat st;
      return dvdrv::IsMountPoint(Mnt()) && ::stat(Mnt().c_str(), &st) == 0 && drive->MountState() == 2;
    })) << "error " << std::hex << drive->LastError().Code << " " << drive->LastError().Text;
  }
  void Unmount() {
    if (drive) drive->SetMounted(false, true);
  }
  bool QueueEmpty() {
    Pump();
    dvdrv::TLockGuard guard(*drive);
    return drive->WriterRunner->Queue.empty();
  }
  std::string Log() { return TestSupport::ReadFolder(logFolder); }
  // Lists a folder of the drive again now, as the updater would later.
  void Relist(const std::string& Name) {
    dvdrv::TReaderListRequest* r;
    {
      dvdrv::TLockGuard guard(*drive);
      dvdrv::TFolder* folder = drive->Root;
      if (!Name.empty()) folder = static_cast<dvdrv::TFolder*>(drive->Root->FindLocalChild(Name));
      ASSERT_NE(folder, nullptr);
      r = drive->ReaderRunner->RequestListing(folder);
    }
    ASSERT_NE(r, nullptr);
    dvdrv::WaitRequest(r);
  }

  // `dravel-cli mount m` on the emulation at MountRoot, its cache in the
  // scratch folder, reading no terminal; its standard error goes to Errors
  // when given.
  pid_t StartCommandLineHost(const std::string& MountRoot, const std::string& Errors = "",
                             const std::vector<std::string>& More = {}) {
    WriteFile(scratch.path() + "/password", password + "\n");
    std::vector<std::string> args = {DRAVEL_CLI, "mount", "m", "--ftp", "--plain", "--user", user, "--password-file",
                                     scratch.path() + "/password", "--mount-root", MountRoot};
    if (std::find(More.begin(), More.end(), "--cache") == More.end())
      args.insert(args.end(), {"--cache", scratch.path() + "/clicache"});
    args.insert(args.end(), More.begin(), More.end());
    return TestSupport::StartProgram(args, Errors);
  }

  // The folder at a drive-relative path ("a/b"; "" for the root).
  dvdrv::TFolder* FolderAt(const std::string& Path) {
    dvdrv::TFolder* folder = drive->Root;
    std::stringstream parts(Path);
    std::string part;
    while (folder && std::getline(parts, part, '/'))
      if (!part.empty()) folder = dynamic_cast<dvdrv::TFolder*>(folder->FindLocalChild(part));
    return folder;
  }
  // Asks for a listing of a folder and returns at once with the request.
  dvdrv::TReaderListRequest* AskListing(const std::string& Path) {
    dvdrv::TLockGuard guard(*drive);
    dvdrv::TFolder* folder = FolderAt(Path);
    return folder ? drive->ReaderRunner->RequestListing(folder) : nullptr;
  }
  // The names in a folder, sorted, with "/" after folders.
  static std::set<std::string> Names(const std::string& Folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(Folder, ec))
      names.insert(e.path().filename().string() + (e.is_directory() ? "/" : ""));
    return names;
  }

  static inline TestSupport::TServiceEmulator* emulator_ = nullptr;
};

TEST_F(ServerDrive, FirstMountNeedsTheServer) {
  struct TCase {
    const char* Name;
    std::function<void()> Prepare;
    int32_t Code;
  };
  const TCase cases[] = {
      {"bad password", [&] { password = "wrong"; }, 0x20402},
      {"server down", [&] { ::setenv("SELVO_FTP_PORT", std::to_string(TestSupport::FreeLoopbackPort()).c_str(), 1); },
       0x20107},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    c.Prepare();
    config.Client.Password = password.c_str();
    Mount();
    ASSERT_TRUE(Until([&] { return !drive->HasMountThread(); }));
    Pump();
    EXPECT_EQ(drive->MountState(), 0);
    {
      dvdrv::TLockGuard guard(*drive);
      EXPECT_EQ(drive->ErrorCode, c.Code) << drive->ErrorText;
    }
    // 0x701 with 1, then with 0.
    std::vector<intptr_t> states;
    for (auto& m : seen)
      if (m.Msg == dvdrv::kMsgMountState) states.push_back(m.LParam);
    EXPECT_EQ(states, (std::vector<intptr_t>{1, 0}));
    EXPECT_NE(Log().find("Unable to connect to server"), std::string::npos);
    EXPECT_FALSE(TFTPDrive::LetterReserved('K'));
    drive.reset();
    seen.clear();
    password = "secret";
    UseServer(emulator_);
  }
}

TEST_F(ServerDrive, AccountLinesAndStagedUpload) {
  emulator_->SetFaults(R"({"clock_skew_seconds": 3600})");
  MountAndWait();
  EXPECT_FALSE(drive->Offline);
  const std::string log = Log();
  EXPECT_NE(log.find("Total quota space: 104857600 Bytes"), std::string::npos) << log;
  EXPECT_NE(log.find("Used quota space: "), std::string::npos);
  EXPECT_NE(log.find("Time returned by server: \""), std::string::npos);
  // The quota reply's clock is an hour ahead (to the second).
  EXPECT_TRUE(log.find("Estimated time difference between server time and client time: 00:59:5") != std::string::npos ||
              log.find("Estimated time difference between server time and client time: 01:00:0") != std::string::npos)
      << log;
  EXPECT_NE(log.find("Drive letter: K"), std::string::npos);
  // Smart cache: a tenth of the room free for the user where the cache lives.
  struct statvfs room;
  ASSERT_EQ(::statvfs(cacheFolder.c_str(), &room), 0);
  const double tenth = double(room.f_bavail) * double(room.f_frsize) / 10;
  {
    dvdrv::TLockGuard guard(*drive);
    EXPECT_NEAR(double(drive->CacheLimit), tenth, tenth * 0.05 + double(64 << 20));
  }
  EXPECT_NE(log.find("Online mode activated"), std::string::npos);

  // A file written on the drive reaches the server through a staging file
  // that is renamed into place and dated.
  const std::string content = RandomBytes(300000, 1);
  WriteFile(Mnt() + "/dir/a.bin", content);
  ASSERT_TRUE(Until([&] { return ReadFile(Home() + "/dir/a.bin") == content && QueueEmpty(); }, 20000));
  const std::string ftp = server->FtpLog();
  EXPECT_NE(ftp.find("STOR /.Packet/"), std::string::npos) << ftp;
  EXPECT_NE(ftp.find("RNFR /.Packet/"), std::string::npos);
  EXPECT_NE(ftp.find("RNTO /dir/a.bin"), std::string::npos);
  EXPECT_NE(ftp.find("MFMT "), std::string::npos);
  // The date the server holds is the file's time on the drive, in the
  // server's clock (an hour ahead here).
  struct stat onServer, onDrive;
  ASSERT_EQ(::stat((Home() + "/dir/a.bin").c_str(), &onServer), 0);
  ASSERT_EQ(::stat((Mnt() + "/dir/a.bin").c_str(), &onDrive), 0);
  EXPECT_NEAR(double(onServer.st_mtime), double(onDrive.st_mtime) + 3600, 2.0);
  EXPECT_TRUE(Saw(dvdrv::kMsgTransfer));
  // Nothing stays in the staging folder.
  int staged = 0;
  for (auto& e : fs::directory_iterator(Home() + "/.Packet")) staged += e.is_regular_file();
  EXPECT_EQ(staged, 0);
}

// Stock servers give the clock no line of the quota reply, or have no quota
// command: the drive mounts all the same, its clock from a file's date, and
// the log says where the time came from.
TEST_F(ServerDrive, ServerTimeWithoutAClockLineInTheQuotaReply) {
  struct TCase {
    const char* Faults;
    const char* Source;
  };
  const TCase cases[] = {
      {R"({"clock_skew_seconds": 3600})", "Server time from the quota reply"},
      {R"({"quota_without_clock": true})", "Server time from the date of a file just written (no time in the quota reply)"},
      {R"({"error_reply": {"command": "SITE QUOTA", "reply": "500 Command \"SITE QUOTA\" not understood."}})",
       "Server time from the date of a file just written (no quota command)"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Faults);
    emulator_->Reset();
    emulator_->SetFaults(c.Faults);
    MountAndWait();
    const std::string log = Log();
    EXPECT_NE(log.find(c.Source), std::string::npos) << log;
    EXPECT_NE(log.find("Time returned by server: \""), std::string::npos) << log;
    Unmount();
    drive.reset();
    fs::remove_all(logFolder);
  }
}

// A new file is not created empty on the server before its upload: the upload
// through "/.Packet" and the rename create it. A file created without being
// written still reaches the server empty.
TEST_F(ServerDrive, NewFilesAreCreatedByTheirUpload) {
  MountAndWait();
  const std::string content = RandomBytes(4096, 3);
  WriteFile(Mnt() + "/written.bin", content);
  int fd = ::open((Mnt() + "/touched.txt").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ::close(fd);
  fd = ::open((Mnt() + "/created-for-reading.txt").c_str(), O_CREAT | O_RDONLY, 0644);
  ASSERT_GE(fd, 0);
  ::close(fd);
  ASSERT_TRUE(Until([&] { return QueueEmpty() && fs::exists(Home() + "/created-for-reading.txt"); }, 20000));
  EXPECT_EQ(ReadFile(Home() + "/written.bin"), content);
  EXPECT_TRUE(fs::exists(Home() + "/touched.txt"));
  EXPECT_EQ(fs::file_size(Home() + "/touched.txt"), 0u);
  EXPECT_EQ(fs::file_size(Home() + "/created-for-reading.txt"), 0u);
  std::string ftp = server->FtpLog();
  EXPECT_EQ(ftp.find("STOR /written.bin"), std::string::npos) << ftp;
  EXPECT_EQ(ftp.find("STOR /touched.txt"), std::string::npos) << ftp;

  // The upload of a new file fails until the host answers; meanwhile the file
  // is renamed or deleted on the drive. The server ends with the file under
  // its new name only, or never sees it.
  struct TCase {
    const char* Name;
    const char* NewName;  // null: deleted
  };
  for (const TCase& c : {TCase{"renamed-from.txt", "renamed-to.txt"}, TCase{"deleted.txt", nullptr}}) {
    SCOPED_TRACE(c.Name);
    seen.clear();
    emulator_->Reset();
    emulator_->SetFaults(
        R"({"error_reply": {"command": "STOR", "match": "/.Packet/", "reply": "451 Disk error", "times": 2}})");
    WriteFile(Mnt() + "/" + c.Name, c.Name);
    ASSERT_TRUE(Until([&] { return Saw(dvdrv::kMsgWriteError); }, 20000));
    if (c.NewName)
      ASSERT_EQ(::rename((Mnt() + "/" + c.Name).c_str(), (Mnt() + "/" + c.NewName).c_str()), 0);
    else
      ASSERT_EQ(::unlink((Mnt() + "/" + c.Name).c_str()), 0);
    auto* q = reinterpret_cast<dvdrv::TRequeueWriteRequest*>(Last(dvdrv::kMsgWriteError)->LParam);
    q->Status = 2;  // try again
    q->Drive->Answer();
    ASSERT_TRUE(Until([&] { return QueueEmpty(); }, 20000));
    EXPECT_FALSE(fs::exists(Home() + "/" + c.Name));
    if (c.NewName) {
      EXPECT_EQ(ReadFile(Home() + "/" + c.NewName), c.Name);
    }
    ftp = server->FtpLog();
    EXPECT_EQ(ftp.find(std::string("STOR /") + c.Name), std::string::npos) << ftp;
    EXPECT_EQ(ftp.find("RNFR /renamed"), std::string::npos) << ftp;
    EXPECT_EQ(ftp.find("DELE /deleted"), std::string::npos) << ftp;
  }
}

// Three drives mounted at once log in at least two seconds apart: the server
// sees their first commands that far apart, in whatever order they came.
TEST_F(ServerDrive, DrivesMountedAtOnceStartTwoSecondsApart) {
  TestSupport::TEmulatorOptions options;
  options.Accounts = {{"d1", "pw1"}, {"d2", "pw2"}, {"d3", "pw3"}};
  TestSupport::TServiceEmulator own(options);
  UseServer(&own);
  struct TSlot {
    std::string User, Password, Cache, Logs;
    Common::TMountConfiguration Config;
    std::unique_ptr<TFTPDrive> Drive;
  };
  std::vector<TSlot> slots(3);
  for (int i = 0; i < 3; ++i) {
    TSlot& s = slots[size_t(i)];
    s.User = "d" + std::to_string(i + 1);
    s.Password = "pw" + std::to_string(i + 1);
    s.Cache = scratch.path() + "/cache" + std::to_string(i) + "/";
    s.Logs = scratch.path() + "/log" + std::to_string(i) + "/";
    s.Config = config;
    s.Config.DriveLetter = char('L' + i);
    s.Config.CacheFolder = s.Cache.c_str();
    s.Config.LogFolder = s.Logs.c_str();
    s.Config.Client.Username = s.User.c_str();
    s.Config.Client.Password = s.Password.c_str();
  }
  for (int i = 0; i < 3; ++i) slots[size_t(i)].Drive = std::make_unique<TFTPDrive>(slots[size_t(i)].Config, i);
  for (TSlot& s : slots) s.Drive->Mount();
  ASSERT_TRUE(Until(
      [&] {
        Pump();
        for (TSlot& s : slots) {
          // State 2 comes with the first callback.
          const std::string mnt = scratch.path() + "/mnt/" + char(s.Config.DriveLetter);
          struct stat st;
          if (!dvdrv::IsMountPoint(mnt) || ::stat(mnt.c_str(), &st) != 0 || s.Drive->MountState() != 2) return false;
        }
        return true;
      },
      30000));
  // The first "USER" of each account, in the server's clock.
  const std::string ftp = own.FtpLog();
  std::vector<double> first;
  for (TSlot& s : slots) {
    const size_t at = ftp.find("\"command\": \"USER " + s.User + "\"");
    ASSERT_NE(at, std::string::npos) << ftp;
    const size_t time = ftp.find("\"time\": ", at);
    ASSERT_NE(time, std::string::npos) << ftp;
    first.push_back(std::strtod(ftp.c_str() + time + 8, nullptr));
  }
  std::sort(first.begin(), first.end());
  // No upper bound: a busy machine only makes the gaps longer.
  EXPECT_GE(first[1] - first[0], 1.95);
  EXPECT_GE(first[2] - first[1], 1.95);
  for (TSlot& s : slots) s.Drive.reset();
}

TEST_F(ServerDrive, ListingMergeKeepsCloseDatesAndHidesServiceFolders) {
  for (const char* name : {".Packet/x", ".Backup/x", ".Backup2/x", ".backup/x"}) WriteFile(Home() + "/" + name, "x");
  WriteFile(Home() + "/docs/kept.txt", "kept");
  WriteFile(Home() + "/docs/changed.txt", "changed");
  MountAndWait();
  std::set<std::string> names;
  for (auto& e : fs::directory_iterator(Mnt())) names.insert(e.path().filename());
  EXPECT_EQ(names.count(".Packet") + names.count(".Backup") + names.count(".Backup2"), 0u);
  EXPECT_EQ(names.count(".backup"), 1u);
  EXPECT_EQ(ReadFile(Mnt() + "/docs/kept.txt"), "kept");
  EXPECT_EQ(ReadFile(Mnt() + "/docs/changed.txt"), "changed");
  // A few seconds newer on the server: the same file; minutes: a new one.
  struct stat st;
  ASSERT_EQ(::stat((Home() + "/docs/kept.txt").c_str(), &st), 0);
  const int64_t age = int64_t(st.st_mtime) - ::time(nullptr);
  SetAge(Home() + "/docs/kept.txt", age + 3);
  SetAge(Home() + "/docs/changed.txt", age + 180);
  Relist("docs");
  const std::string log = Log();
  EXPECT_EQ(log.find("File lost: \"/docs/kept.txt\""), std::string::npos) << log;
  EXPECT_NE(log.find("Cache change --- File lost: \"/docs/changed.txt\" (7 Bytes"), std::string::npos) << log;
  EXPECT_NE(log.find("Server file has a different date"), std::string::npos);
  EXPECT_NE(log.find("Cache change --- New file found: \"/docs/changed.txt\""), std::string::npos);
  {
    dvdrv::TLockGuard guard(*drive);
    auto* docs = static_cast<dvdrv::TFolder*>(drive->Root->FindLocalChild("docs"));
    auto* kept = static_cast<dvdrv::TFile*>(docs->FindLocalChild("kept.txt"));
    EXPECT_EQ(kept->CachedSize, 4);  // still the cached node
  }
  EXPECT_EQ(ReadFile(Mnt() + "/docs/changed.txt"), "changed");
}

// Listings asked for before local changes and merged after them (the server
// sends them late): what was created, renamed, written or deleted meanwhile on
// the drive stays as the drive has it, on the drive and on the server; nothing
// deleted comes back, nothing the server holds is reported lost.
TEST_F(ServerDrive, AListingOlderThanLocalChangesLosesAndResurrectsNothing) {
  for (const char* name : {"keep.txt", "old.txt", "ren.txt", "mod.txt", "sub/x1", "sub/x2", "sub/deep/x3"})
    WriteFile(Home() + "/race/" + name, std::string("server ") + name);
  MountAndWait();
  ASSERT_EQ(ReadFile(Mnt() + "/race/sub/deep/x3"), "server sub/deep/x3");
  ASSERT_EQ(ReadFile(Mnt() + "/race/mod.txt"), "server mod.txt");
  ASSERT_TRUE(Until([&] { return QueueEmpty(); }));
  std::set<std::string> expected{"keep.txt", "renamed.txt", "mod.txt", "newdir/"};
  for (int i = 0; i < 12; ++i) expected.insert("new" + std::to_string(i));
  const std::pair<const char*, std::function<void()>> phases[] = {
      {"files made, renamed, written and deleted",
       [&] {
         for (int i = 0; i < 12; ++i) WriteFile(Mnt() + "/race/new" + std::to_string(i), "new " + std::to_string(i));
         WriteFile(Mnt() + "/race/newdir/inside.txt", "inside");
         fs::rename(Mnt() + "/race/ren.txt", Mnt() + "/race/renamed.txt");
         fs::remove(Mnt() + "/race/old.txt");
         WriteFile(Mnt() + "/race/mod.txt", "changed on the drive");
       }},
      {"rm -r", [&] { fs::remove_all(Mnt() + "/race/sub"); }},
  };
  const size_t logged = Log().size();
  for (const auto& [name, change] : phases) {
    SCOPED_TRACE(name);
    // The listing leaves with the folder as it is now and comes back late.
    emulator_->SetFaults(R"({"listing_delay_seconds": 8})");
    const size_t before = Occurrences(server->FtpLog(), "MLSD");
    dvdrv::TReaderListRequest* listing = AskListing("race");
    ASSERT_NE(listing, nullptr);
    const bool asked = Until([&] { return Occurrences(server->FtpLog(), "MLSD") > before; }, 10000);
    emulator_->SetFaults(R"({"listing_delay_seconds": null})");
    const bool drained = asked && (change(), Until([&] { return QueueEmpty(); }, 20000));
    // The race is real: the listing is still on its way.
    const bool late = drained && !listing->DoneEvent->Wait(0);
    dvdrv::WaitRequest(listing);
    ASSERT_TRUE(asked);
    ASSERT_TRUE(drained);
    ASSERT_TRUE(late) << "the listing came back before the changes were on the server";
  }
  EXPECT_EQ(Names(Mnt() + "/race"), expected);
  EXPECT_EQ(Names(Home() + "/race"), expected);
  EXPECT_EQ(ReadFile(Mnt() + "/race/mod.txt"), "changed on the drive");
  EXPECT_EQ(ReadFile(Home() + "/race/mod.txt"), "changed on the drive");
  EXPECT_EQ(ReadFile(Mnt() + "/race/newdir/inside.txt"), "inside");
  // Since the listings were asked for: nothing taken for lost or found anew.
  const std::string log = Log().substr(logged);
  EXPECT_EQ(log.find(" lost: "), std::string::npos) << log;
  EXPECT_EQ(log.find("New file found"), std::string::npos) << log;
  EXPECT_EQ(log.find("New directory found"), std::string::npos) << log;

  // Listed again now, the drive still agrees with the server.
  Relist("race");
  EXPECT_EQ(Names(Mnt() + "/race"), expected);
  EXPECT_EQ(Log().substr(logged).find(" lost: "), std::string::npos);
}

TEST_F(ServerDrive, DownloadResumesWithRest) {
  const std::string content = RandomBytes(3 << 20, 2);
  WriteFile(Home() + "/big.bin", content);
  emulator_->SetFaults(R"({"data_rate_limit": 2000000})");
  MountAndWait();
  int fd = ::open((Mnt() + "/big.bin").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::string head(65536, '\0');
  ASSERT_EQ(::pread(fd, head.data(), head.size(), 0), ssize_t(head.size()));
  EXPECT_EQ(head, content.substr(0, head.size()));
  int64_t cached;
  {
    dvdrv::TLockGuard guard(*drive);
    cached = static_cast<dvdrv::TFile*>(drive->Root->FindLocalChild("big.bin"))->CachedSize;
  }
  EXPECT_GT(cached, 0);
  EXPECT_LT(cached, int64_t(content.size()));
  emulator_->SetFaults(R"({"data_rate_limit": null})");
  std::string tail(65536, '\0');
  ASSERT_EQ(::pread(fd, tail.data(), tail.size(), off_t(content.size() - tail.size())), ssize_t(tail.size()));
  ::close(fd);
  EXPECT_EQ(tail, content.substr(content.size() - tail.size()));
  EXPECT_EQ(ReadFile(Mnt() + "/big.bin"), content);
  const std::string ftp = server->FtpLog();
  EXPECT_NE(ftp.find("REST " + std::to_string(cached)), std::string::npos) << ftp;
}

TEST_F(ServerDrive, PartlyCachedFileDownloadedCompressedReadsBackWhole) {
  // Text compresses, so the second session asks for compressed transfers.
  std::string content;
  for (int i = 0; content.size() < (3u << 20); ++i) content += "line " + std::to_string(i) + " of a text file\n";
  WriteFile(Home() + "/text.txt", content);
  emulator_->SetFaults(R"({"data_rate_limit": 2000000})");
  MountAndWait();
  {
    int fd = ::open((Mnt() + "/text.txt").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::string head(65536, '\0');
    ASSERT_EQ(::pread(fd, head.data(), head.size(), 0), ssize_t(head.size()));
    ::close(fd);
  }
  drive.reset();  // the partly cached content stays with the session
  emulator_->SetFaults(R"({"data_rate_limit": null})");
  emulator_->Reset();
  config.Client.Compression = 1;
  MountAndWait();
  {
    dvdrv::TLockGuard guard(*drive);
    auto* file = static_cast<dvdrv::TFile*>(drive->Root->FindLocalChild("text.txt"));
    ASSERT_NE(file, nullptr);
    EXPECT_GT(file->CachedSize, 0);
    EXPECT_LT(file->CachedSize, file->Size);
  }
  // A compressed session cannot resume: the download starts at byte 0 and
  // what was cached before is replaced, not left in front of it.
  EXPECT_TRUE(ReadFile(Mnt() + "/text.txt") == content);
  const std::string ftp = server->FtpLog();
  EXPECT_NE(ftp.find("MODE Z"), std::string::npos);
  EXPECT_EQ(ftp.find("REST "), std::string::npos);
}

TEST_F(ServerDrive, NewerServerCopyAsksBeforeItIsReplaced) {
  struct TCase {
    int32_t Answer;
    bool Replaced;
  };
  for (const TCase& c : {TCase{0, false}, TCase{1, true}}) {
    SCOPED_TRACE(c.Answer);
    const std::string name = "conflict" + std::to_string(c.Answer) + ".txt";
    WriteFile(Home() + "/" + name, "server");
    SetAge(Home() + "/" + name, -600);
    MountAndWait();
    // From the second mount on the root comes from the session: the file
    // shows once the updater has listed it again.
    ASSERT_TRUE(Until([&] { return ReadFile(Mnt() + "/" + name) == "server"; })) << Log();
    // Someone else writes the server copy; it is now newer than ours.
    WriteFile(Home() + "/" + name, "theirs");
    SetAge(Home() + "/" + name, 10);  // ten seconds newer than the change made now
    answers[dvdrv::kMsgSyncWrite] = c.Answer;
    WriteFile(Mnt() + "/" + name, "mine");
    ASSERT_TRUE(Until([&] { return Saw(dvdrv::kMsgSyncWrite) && QueueEmpty(); }, 20000));
    EXPECT_EQ(ReadFile(Home() + "/" + name), c.Replaced ? "mine" : "theirs");
    // Given up: the drive shows the server's copy again.
    EXPECT_EQ(ReadFile(Mnt() + "/" + name), c.Replaced ? "mine" : "theirs");
    if (!c.Replaced) {
      EXPECT_NE(Log().find("Server file has a newer date"), std::string::npos);
    }
    drive.reset();
    seen.clear();
  }
}

TEST_F(ServerDrive, TwoFailuresAskAndEachAnswerDoesWhatItSays) {
  struct TCase {
    int32_t Answer;
    bool OnServer;     // the file reached the server
    bool StillQueued;  // the request stays for the next mount
  };
  for (const TCase& c : {TCase{2, true, false}, TCase{1, false, false}, TCase{0, false, true}}) {
    SCOPED_TRACE(c.Answer);
    const std::string name = "failing" + std::to_string(c.Answer) + ".txt";
    MountAndWait();
    emulator_->SetFaults(R"({"error_reply": {"command": "STOR", "reply": "451 Disk error", "times": 2}})");
    answers[dvdrv::kMsgWriteError] = c.Answer;
    WriteFile(Mnt() + "/" + name, "content");
    ASSERT_TRUE(Until([&] { return Saw(dvdrv::kMsgWriteError); }, 20000));
    const auto* m = Last(dvdrv::kMsgWriteError);
    ASSERT_NE(m, nullptr);
    if (c.Answer == 0) {
      // Stop: the drive unmounts, the upload waits in the session.
      ASSERT_TRUE(Until([&] { return !drive->HasMountThread(); }, 20000));
      drive.reset();
      emulator_->Reset();
      seen.clear();
      MountAndWait();
    }
    ASSERT_TRUE(Until([&] { return fs::exists(Home() + "/" + name) == (c.OnServer || c.StillQueued) && QueueEmpty(); },
                      20000));
    drive.reset();
    seen.clear();
    emulator_->Reset();
  }
}

// A file that left the server behind the drive's back (another client, or an
// upload a killed host never finished) is deleted at once: no retry, no question.
TEST_F(ServerDrive, DeletingAFileTheServerNoLongerHasIsDone) {
  MountAndWait();
  WriteFile(Mnt() + "/gone.txt", "content");
  ASSERT_TRUE(Until([&] { return fs::exists(Home() + "/gone.txt") && QueueEmpty(); }, 20000));
  fs::remove(Home() + "/gone.txt");
  ASSERT_EQ(::unlink((Mnt() + "/gone.txt").c_str()), 0);
  ASSERT_TRUE(Until([&] { return QueueEmpty(); }, 20000));
  EXPECT_FALSE(Saw(dvdrv::kMsgWriteError));
  EXPECT_NE(Log().find("File successfully deleted"), std::string::npos) << Log();
}

TEST_F(ServerDrive, ValidSessionMountsOfflineWithTheServerDown) {
  auto own = std::make_unique<TestSupport::TServiceEmulator>();
  UseServer(own.get());
  MountAndWait();
  WriteFile(Mnt() + "/keep.txt", "kept offline");
  ASSERT_TRUE(Until([&] { return ReadFile(own->HomeOf(user) + "/keep.txt") == "kept offline"; }, 20000));
  drive.reset();
  own.reset();  // the server is gone
  seen.clear();
  MountAndWait();
  EXPECT_TRUE(drive->Offline);
  EXPECT_EQ(ReadFile(Mnt() + "/keep.txt"), "kept offline");
  const std::string log = Log();
  EXPECT_NE(log.find("Session authentification OK"), std::string::npos);
  EXPECT_NE(log.find("Unable to connect to server"), std::string::npos);
  EXPECT_NE(log.find("Offline mode activated"), std::string::npos);
  dvdrv::TLockGuard guard(*drive);
  EXPECT_EQ(drive->ErrorCode, 0);
}

TEST_F(ServerDrive, LossOfTheServerGoesOfflineAndItsReturnOnline) {
  MountAndWait();
  ASSERT_FALSE(drive->Offline);
  emulator_->SetFaults(R"({"refuse_login": true, "drop_control_after_bytes": 1})");
  WriteFile(Mnt() + "/while-away.txt", "queued");
  ASSERT_TRUE(Until([&] { return drive->Offline.load(); }, 20000));
  EXPECT_TRUE(Saw(dvdrv::kMsgOffline));
  EXPECT_NE(Log().find("Connectivity with server lost. Switching to offline mode..."), std::string::npos);
  emulator_->SetFaults(R"({"refuse_login": null})");
  ASSERT_TRUE(Until([&] { return !drive->Offline.load(); }, 20000));
  EXPECT_NE(Log().find("Connectivity with server restored. Switching to online mode."), std::string::npos);
  EXPECT_TRUE(Until([&] { return ReadFile(Home() + "/while-away.txt") == "queued"; }, 20000));
}

TEST_F(ServerDrive, RefusingProxyIsRetriedOnceWithoutIt) {
  static const std::string proxy = "127.0.0.1";
  config.Client.ProxyType = Common::ptManual;
  config.Client.ProxyProtocol = Common::ppSocks5;
  config.Client.ProxyURL = proxy.c_str();
  config.Client.ProxyPort = TestSupport::FreeLoopbackPort();
  MountAndWait();
  EXPECT_FALSE(drive->Offline);
  const std::string log = Log();
  EXPECT_NE(log.find("Connection through proxy failed (127.0.0.1)"), std::string::npos) << log;
  EXPECT_NE(log.find("Trying again without proxy..."), std::string::npos);
  // The drive goes on without the proxy: one retry line, not one per thread.
  EXPECT_EQ(log.find("Trying again without proxy...", log.find("Trying again without proxy...") + 1),
            std::string::npos);
}

TEST_F(ServerDrive, StaleStagingFilesOfOtherSessionsAreRemoved) {
  WriteFile(Home() + "/.Packet/0000000000000001.00000001", "old");
  WriteFile(Home() + "/.Packet/0000000000000002.00000001", "recent");
  SetAge(Home() + "/.Packet/0000000000000001.00000001", -40 * 86400);
  SetAge(Home() + "/.Packet/0000000000000002.00000001", -86400);
  MountAndWait();
  EXPECT_FALSE(fs::exists(Home() + "/.Packet/0000000000000001.00000001"));
  EXPECT_TRUE(fs::exists(Home() + "/.Packet/0000000000000002.00000001"));
}

TEST_F(ServerDrive, DownloadEndingAfterALocalRewriteIsThrownAway) {
  const std::string old = RandomBytes(2 << 20, 3);
  WriteFile(Home() + "/rewritten.bin", old);
  emulator_->SetFaults(R"({"data_rate_limit": 400000})");
  MountAndWait();
  // A read far into the file waits for a slow download...
  std::thread reader([&] {
    int fd = ::open((Mnt() + "/rewritten.bin").c_str(), O_RDONLY);
    if (fd < 0) return;
    char block[4096];
    (void)::pread(fd, block, sizeof block, off_t(old.size() - sizeof block));
    ::close(fd);
  });
  ASSERT_TRUE(Until([&] { return server->FtpLog().find("RETR /rewritten.bin") != std::string::npos; }));
  // ...while the file is rewritten here.
  WriteFile(Mnt() + "/rewritten.bin", "new content");
  reader.join();
  EXPECT_TRUE(Until([&] { return Log().find("Download request canceled (the file changed on this computer meanwhile)") !=
                                 std::string::npos; }));
  emulator_->SetFaults(R"({"data_rate_limit": null})");
  EXPECT_EQ(ReadFile(Mnt() + "/rewritten.bin"), "new content");
  EXPECT_TRUE(Until([&] { return ReadFile(Home() + "/rewritten.bin") == "new content"; }, 20000));
  EXPECT_EQ(ReadFile(Mnt() + "/rewritten.bin"), "new content");
}

TEST_F(ServerDrive, ReadersKeepTheirLoginAcrossManyDownloads) {
  // Small files read whole, and large ones read at their head only, whose
  // downloads the readers stop once they hold enough.
  const int count = 12;
  std::vector<std::string> small, large;
  for (int i = 0; i < count; ++i) {
    small.push_back(RandomBytes(3000 + i, uint32_t(100 + i)));
    large.push_back(RandomBytes(3 << 20, uint32_t(200 + i)));
    WriteFile(Home() + "/s" + std::to_string(i) + ".bin", small.back());
    WriteFile(Home() + "/l" + std::to_string(i) + ".bin", large.back());
  }
  emulator_->SetFaults(R"({"data_rate_limit": 4000000})");
  MountAndWait();
  auto logins = [&] { return Occurrences(server->FtpLog(), "\"command\": \"USER alice\""); };
  const size_t before = logins();
  for (int i = 0; i < count; ++i) {
    EXPECT_EQ(ReadFile(Mnt() + "/s" + std::to_string(i) + ".bin"), small[size_t(i)]);
    int fd = ::open((Mnt() + "/l" + std::to_string(i) + ".bin").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::string head(65536, '\0');
    ASSERT_EQ(::pread(fd, head.data(), head.size(), 0), ssize_t(head.size()));
    ::close(fd);
    EXPECT_EQ(head, large[size_t(i)].substr(0, head.size()));
  }
  emulator_->SetFaults(R"({"data_rate_limit": null})");
  // At most one login per reader thread for all these downloads.
  EXPECT_LE(logins() - before, 4u) << server->FtpLog();
  EXPECT_NE(server->FtpLog().find("ABOR"), std::string::npos);
}

TEST_F(ServerDrive, FailedTreeDeleteReportsRemoveRemoteDir) {
  WriteFile(Home() + "/tree/sub/a.txt", "a");
  MountAndWait();
  ASSERT_EQ(ReadFile(Mnt() + "/tree/sub/a.txt"), "a");
  emulator_->SetFaults(R"({"error_reply": {"command": "RMD", "reply": "550 Refused"}})");
  answers[dvdrv::kMsgWriteError] = 1;
  std::error_code ec;
  fs::remove_all(Mnt() + "/tree", ec);
  ASSERT_TRUE(Until([&] { return Saw(dvdrv::kMsgWriteError); }, 20000));
  // The record lives as long as the drive.
  auto* q = reinterpret_cast<dvdrv::TRequeueWriteRequest*>(Last(dvdrv::kMsgWriteError)->LParam);
  EXPECT_EQ(q->RequestType, 3);
  EXPECT_EQ(q->ErrorCode, 0x20703);
  EXPECT_NE(q->ErrorText.find("Failed to remove remote dir"), std::string::npos);
}

TEST_F(ServerDrive, SharesFollowTheirRights) {
  TestSupport::TEmulatorOptions options;
  options.SharesOf = {"alice"};
  TestSupport::TServiceEmulator own(options);
  UseServer(&own);
  MountAndWait();
  const std::string shares = Mnt() + "/Partages";
  EXPECT_EQ(ReadFile(shares + "/Lecture seule/Bienvenue.txt").empty(), false);
  // The shares folder itself and a read-only share refuse new files; a
  // read-write share takes them, and they reach the server.
  for (const char* where : {"", "/Lecture seule"}) {
    SCOPED_TRACE(where);
    errno = 0;
    int fd = ::open((shares + where + "/new.txt").c_str(), O_CREAT | O_WRONLY, 0644);
    EXPECT_LT(fd, 0);
    EXPECT_EQ(errno, EACCES);
    if (fd >= 0) ::close(fd);
  }
  errno = 0;
  int existing = ::open((shares + "/Lecture seule/Bienvenue.txt").c_str(), O_WRONLY);
  EXPECT_LT(existing, 0);
  EXPECT_EQ(errno, EACCES);
  if (existing >= 0) ::close(existing);
  WriteFile(shares + "/Modifiable/new.txt", "shared");
  EXPECT_TRUE(Until([&] { return ReadFile(own.HomeOf(user) + "/Partages/Modifiable/new.txt") == "shared"; }, 20000));
  const std::string ftp = own.FtpLog();
  EXPECT_NE(ftp.find("CWD ."), std::string::npos);
  drive.reset();
}

TEST_F(ServerDrive, CommandLineHostMountsTheService) {
  const std::string mnt = scratch.path() + "/climnt";
  const pid_t child = StartCommandLineHost(mnt);
  ASSERT_GE(child, 0);
  const bool mounted = Until([&] { return dvdrv::IsMountPoint(mnt + "/M"); }, 20000);
  if (mounted) WriteFile(mnt + "/M/from-cli/note.txt", "via the command line");
  const bool uploaded =
      mounted && Until([&] { return ReadFile(Home() + "/from-cli/note.txt") == "via the command line"; }, 20000);
  ::kill(child, SIGTERM);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(mounted);
  EXPECT_TRUE(uploaded);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(dvdrv::IsMountPoint(mnt + "/M"));
}

// Run from a script, with no terminal to ask: a change that failed twice is
// retried after a pause, a server copy newer than the drive's is replaced by
// the drive's (which exists nowhere else); each is said on the standard error
// and the drive stays mounted.
TEST_F(ServerDrive, CommandLineHostWithoutATerminalLosesNothingAndStaysMounted) {
  WriteFile(Home() + "/shared.txt", "server copy");
  const std::string mnt = scratch.path() + "/climnt", errors = scratch.path() + "/stderr.txt";
  const pid_t child = StartCommandLineHost(mnt, errors);
  ASSERT_GE(child, 0);
  const std::string drv = mnt + "/M";
  const bool mounted = Until([&] { return dvdrv::IsMountPoint(drv); }, 20000);
  struct TCase {
    const char* Name;
    std::function<void()> Prepare;
    const char* File;
    const char* Said;
  };
  const TCase cases[] = {
      {"an upload refused twice", [&] {
         emulator_->SetFaults(R"({"error_reply": {"command": "STOR", "reply": "451 Disk error", "times": 2}})");
       }, "refused.txt", "retrying in 5 s"},
      {"a newer copy on the server", [&] {
         ASSERT_EQ(ReadFile(drv + "/shared.txt"), "server copy");
         SetAge(Home() + "/shared.txt", 3600);
       }, "shared.txt", "is newer than this one"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    if (!mounted) break;
    c.Prepare();
    const std::string content = std::string("from the drive: ") + c.Name;
    WriteFile(drv + "/" + c.File, content);
    EXPECT_TRUE(Until([&] { return ReadFile(Home() + "/" + c.File) == content; }, 30000));
    EXPECT_NE(ReadFile(errors).find(c.Said), std::string::npos) << ReadFile(errors);
    EXPECT_TRUE(dvdrv::IsMountPoint(drv));
    EXPECT_EQ(ReadFile(drv + "/" + c.File), content);
  }
  ::kill(child, SIGTERM);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(mounted);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFile(errors);
}

// A small disk (a 24 MiB tmpfs) at Path for a cache that fills up; unmounted
// when it ends.
struct TSmallDisk {
  explicit TSmallDisk(std::string Where) : Path(std::move(Where)) {
    fs::create_directories(Path);
    Mounted = ::mount("tmpfs", Path.c_str(), "tmpfs", 0, "size=24m") == 0;
  }
  ~TSmallDisk() {
    if (Mounted) ::umount2(Path.c_str(), MNT_DETACH);
  }
  std::string Path;
  bool Mounted = false;
};

// A large file whose upload keeps failing waits for an answer no one gives
// (the pause doubles); deleting it ends that wait at once: its cache file and
// the upload's copy leave the small cache disk right away, and new files fit
// again. An upload stopped because its file went is logged as put back, not
// as a failure.
TEST_F(ServerDrive, DeletingAFileWhoseUploadWaitsForAnAnswerFreesItsCacheAtOnce) {
  const std::string small = scratch.path() + "/small";
  const TSmallDisk disk(small);
  if (!disk.Mounted) GTEST_SKIP() << "no tmpfs mount here";
  auto freeBytes = [&] {
    struct statvfs room;
    return ::statvfs(small.c_str(), &room) == 0 ? int64_t(room.f_bavail) * int64_t(room.f_frsize) : -1;
  };
  const std::string mnt = scratch.path() + "/climnt", drv = mnt + "/M", errors = scratch.path() + "/stderr.txt",
                    logs = scratch.path() + "/clilog";
  emulator_->SetFaults(R"({"error_reply": {"command": "STOR", "reply": "451 Disk error"}})");
  const pid_t child = StartCommandLineHost(mnt, errors, {"--cache", small + "/cache", "--log-folder", logs});
  ASSERT_GE(child, 0);
  struct TStop {
    pid_t Child;
    ~TStop() {
      ::kill(Child, SIGTERM);
      ::waitpid(Child, nullptr, 0);
    }
  } stopLater{child};
  ASSERT_TRUE(Until([&] { return dvdrv::IsMountPoint(drv); }, 20000));
  const int64_t empty = freeBytes();
  const std::string block(1 << 20, 'b');
  {
    std::ofstream out(drv + "/big.bin", std::ios::binary);
    for (int i = 0; i < 9; ++i) out << block;
  }
  // The second question waits 10 s: the file is deleted in that wait.
  ASSERT_TRUE(Until([&] { return ReadFile(errors).find("retrying in 10 s") != std::string::npos; }, 30000))
      << ReadFile(errors);
  EXPECT_LT(freeBytes(), empty - (8 << 20)) << "the cache holds the file while its upload waits";
  const auto removed = std::chrono::steady_clock::now();
  ASSERT_EQ(::unlink((drv + "/big.bin").c_str()), 0);
  EXPECT_TRUE(Until([&] { return freeBytes() > empty - (1 << 20); }, 3000))
      << "free " << freeBytes() << " of " << empty;
  EXPECT_LT(std::chrono::steady_clock::now() - removed, std::chrono::seconds(3));
  // New writes fit, and reach the server once it takes them.
  emulator_->SetFaults(R"({"error_reply": null})");
  {
    std::ofstream out(drv + "/after.bin", std::ios::binary);
    for (int i = 0; i < 9; ++i) out << block;
    out.close();
    EXPECT_TRUE(out.good());
  }
  EXPECT_TRUE(Until([&] {
    std::error_code ec;
    return fs::file_size(Home() + "/after.bin", ec) == uint64_t(9 << 20);
  }, 30000));
  EXPECT_FALSE(fs::exists(Home() + "/big.bin"));
  fs::remove(drv + "/after.bin");
  EXPECT_TRUE(Until([&] { return !fs::exists(Home() + "/after.bin"); }, 10000));

  // An upload stopped in the middle because its file was deleted.
  emulator_->SetFaults(R"({"data_rate_limit": 1048576})");
  {
    std::ofstream out(drv + "/slow.bin", std::ios::binary);
    for (int i = 0; i < 6; ++i) out << block;
  }
  // 6 s at that rate: it is under way after 2 s.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_EQ(::unlink((drv + "/slow.bin").c_str()), 0);
  std::string log;
  EXPECT_TRUE(Until([&] {
    log = TestSupport::ReadFolder(logs);
    return log.find("Request to upload file canceled (requeued)") != std::string::npos;
  }, 10000)) << log;
  emulator_->SetFaults(R"({"data_rate_limit": null})");
  const size_t at = log.find("Request to upload file canceled (requeued)");
  if (at != std::string::npos) {
    const std::string after = log.substr(at, 300);
    EXPECT_EQ(after.find("Failed to send file"), std::string::npos) << after;
  }
  EXPECT_TRUE(dvdrv::IsMountPoint(drv));
}

// A host killed (kill -9) leaves its mount dead ("Transport endpoint is not
// connected"): the next start clears it and mounts on the same letter.
TEST_F(ServerDrive, CommandLineHostClearsItsDeadMountAfterACrash) {
  const std::string mnt = scratch.path() + "/climnt", drv = mnt + "/M";
  pid_t child = StartCommandLineHost(mnt);
  ASSERT_GE(child, 0);
  const bool mounted = Until([&] { return dvdrv::IsMountPoint(drv); }, 20000);
  if (mounted) WriteFile(drv + "/before.txt", "before the crash");
  const bool sent = mounted && Until([&] { return ReadFile(Home() + "/before.txt") == "before the crash"; }, 20000);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(mounted);
  ASSERT_TRUE(sent);
  struct stat st;
  ASSERT_TRUE(dvdrv::IsMountPoint(drv));
  EXPECT_NE(::stat(drv.c_str(), &st), 0);
  EXPECT_EQ(errno, ENOTCONN);

  child = StartCommandLineHost(mnt);
  ASSERT_GE(child, 0);
  EXPECT_TRUE(Until([&] { return ::stat(drv.c_str(), &st) == 0 && ReadFile(drv + "/before.txt") == "before the crash"; },
                    20000));
  WriteFile(drv + "/after.txt", "after the crash");
  EXPECT_TRUE(Until([&] { return ReadFile(Home() + "/after.txt") == "after the crash"; }, 20000));
  ::kill(child, SIGTERM);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(dvdrv::IsMountPoint(drv));
}

// sqlite3 syncs its database and makes, syncs and deletes its "-journal" in
// every transaction; each sync is recorded in the session before it returns.
// A host killed right after the last commit brings every transaction back.
TEST_F(ServerDrive, ADatabaseSyncedOnTheDriveSurvivesAKilledHost) {
  if (!TestSupport::HaveProgram("sqlite3")) GTEST_SKIP() << "no sqlite3";
  const std::string mnt = scratch.path() + "/climnt", drv = mnt + "/M", logs = scratch.path() + "/clilog";
  pid_t child = StartCommandLineHost(mnt, "", {"--log-folder", logs});
  ASSERT_GE(child, 0);
  const bool mounted = Until([&] { return dvdrv::IsMountPoint(drv); }, 20000);
  const std::string db = drv + "/t.db";
  const std::string fill = "{ echo 'CREATE TABLE t(v TEXT);'; for i in $(seq 1 300); do echo \"BEGIN; INSERT INTO t "
                           "VALUES('row $i'); COMMIT;\"; done; } | sqlite3 '" + db + "'";
  const int filled = mounted ? std::system(fill.c_str()) : -1;
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(mounted);
  ASSERT_EQ(filled, 0);

  child = StartCommandLineHost(mnt, "", {"--log-folder", logs});
  ASSERT_GE(child, 0);
  auto query = [](const std::string& Db, const std::string& Sql) {
    std::string out;
    if (FILE* p = ::popen(("sqlite3 '" + Db + "' '" + Sql + "' 2>&1").c_str(), "r")) {
      char buffer[256];
      while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
      ::pclose(p);
    }
    return out;
  };
  // The kernel may still show the dead mount's attributes for a while.
  std::string count;
  EXPECT_TRUE(Until([&] {
    count = query(db, "SELECT count(*) FROM t;");
    return count.rfind("Error", 0) != 0;
  }, 20000));
  EXPECT_EQ(count, "300\n") << TestSupport::ReadFolder(logs);
  EXPECT_EQ(query(db, "PRAGMA integrity_check;"), "ok\n");
  std::error_code ec;
  EXPECT_FALSE(fs::exists(db + "-journal", ec));
  // And on the server once the queue drained.
  EXPECT_TRUE(Until([&] { return query(Home() + "/t.db", "SELECT count(*) FROM t;") == "300\n"; }, 30000));
  EXPECT_EQ(query(Home() + "/t.db", "PRAGMA integrity_check;"), "ok\n");
  ::kill(child, SIGTERM);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Dates set on the drive (touch -d, cp -p, rsync -a) stay on the drive and
// reach the server's copy; a folder's modification and change times follow
// the entries made and removed in it.
TEST_F(ServerDrive, TimesSetOnTheDriveReachTheServerAndFoldersFollowTheirEntries) {
  WriteFile(Home() + "/times/old.txt", "on the server");
  MountAndWait();
  const std::string dir = Mnt() + "/times";
  ASSERT_EQ(ReadFile(dir + "/old.txt"), "on the server");
  const time_t when = 1262347200;  // 2010-01-01 12:00 UTC
  const timespec dates[2] = {{when, 0}, {when, 0}};
  struct TCase {
    const char* Name;
    std::function<void(const std::string&)> Do;
  };
  const TCase cases[] = {
      {"old.txt", [&](const std::string& p) { EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), dates, 0), 0); }},
      {"copied.txt",  // written, dated, then closed, as cp -p does
       [&](const std::string& p) {
         const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
         ASSERT_GE(fd, 0);
         EXPECT_EQ(::write(fd, "copied", 6), 6);
         EXPECT_EQ(::futimens(fd, dates), 0);
         ::close(fd);
       }},
      {"touched.txt",  // created empty, dated afterwards
       [&](const std::string& p) {
         ::close(::open(p.c_str(), O_CREAT | O_WRONLY, 0644));
         ASSERT_TRUE(Until([&] { return QueueEmpty(); }));
         EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), dates, 0), 0);
       }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    c.Do(dir + "/" + c.Name);
    struct stat st;
    ASSERT_EQ(::stat((dir + "/" + c.Name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, when);
    // In the server's clock: the offset measured at the start is known to
    // the second, and the date is sent to the second.
    EXPECT_TRUE(Until([&] {
      struct stat server;
      return QueueEmpty() && ::stat((Home() + "/times/" + c.Name).c_str(), &server) == 0 &&
             std::abs(server.st_mtime - when) <= 2;
    }, 20000));
  }
  // A later listing keeps the dates.
  Relist("times");
  struct stat st;
  ASSERT_EQ(::stat((dir + "/old.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, when);

  // Each entry made, renamed or removed moves the folder's times on.
  const std::pair<const char*, std::function<void()>> steps[] = {
      {"file made", [&] { WriteFile(dir + "/made.txt", "made"); }},
      {"folder made", [&] { fs::create_directory(dir + "/made"); }},
      {"renamed out", [&] { fs::rename(dir + "/made.txt", Mnt() + "/out.txt"); }},
      {"renamed in", [&] { fs::rename(Mnt() + "/out.txt", dir + "/in.txt"); }},
      {"removed", [&] { fs::remove(dir + "/in.txt"); }},
  };
  auto times = [&] {
    struct stat folder;
    EXPECT_EQ(::stat(dir.c_str(), &folder), 0);
    return std::make_pair(folder.st_mtim, folder.st_ctim);
  };
  auto later = [](timespec a, timespec b) { return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec); };
  for (const auto& [name, step] : steps) {
    SCOPED_TRACE(name);
    const auto before = times();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the clock moves on
    step();
    const auto after = times();
    EXPECT_TRUE(later(after.first, before.first));
    EXPECT_TRUE(later(after.second, before.second));
  }
}

// Sizes the account cannot hold are refused at once; within the account, a
// huge file costs no room in the cache (its zeros stay holes); a full cache
// disk fails the writes with ENOSPC and nothing else: the drive stays, what
// was saved stays, and once there is room again everything goes on.
TEST_F(ServerDrive, HugeSizesAndAFullCacheDiskFailTheCallAndNothingElse) {
  const std::string small = scratch.path() + "/small";
  const TSmallDisk disk(small);
  if (!disk.Mounted) GTEST_SKIP() << "no tmpfs mount here";
  cacheFolder = small + "/cache/";
  config.CacheFolder = cacheFolder.c_str();
  emulator_->SetFaults(R"({"quota_bytes": {"alice": 209715200}})");
  WriteFile(Home() + "/used.bin", std::string(4096, 'u'));
  MountAndWait();
  const std::string big = Mnt() + "/big.bin";
  WriteFile(big, "start");
  int64_t total;
  {
    dvdrv::TLockGuard guard(*drive);
    total = drive->QuotaTotal;
  }
  ASSERT_EQ(total, 209715200);
  const std::pair<int64_t, int> refused[] = {{999999999999999, EFBIG}, {total + 1, EFBIG}, {total, ENOSPC}};
  for (const auto& [size, error] : refused) {
    errno = 0;
    EXPECT_EQ(::truncate(big.c_str(), off_t(size)), -1) << size;
    EXPECT_EQ(errno, error) << size;
  }
  // 40 MB on a 24 MB cache disk: holes.
  const off_t huge = 40 << 20, mark = 30 << 20;
  ASSERT_EQ(::truncate(big.c_str(), huge), 0) << strerror(errno);
  {
    const int fd = ::open(big.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::pwrite(fd, "marked", 6, mark), 6);
    ::close(fd);
  }
  auto readAt = [](const std::string& Path, off_t At, size_t Length) {
    std::string out(Length, '?');
    const int fd = ::open(Path.c_str(), O_RDONLY);
    const ssize_t n = fd >= 0 ? ::pread(fd, out.data(), Length, At) : -1;
    if (fd >= 0) ::close(fd);
    out.resize(n > 0 ? size_t(n) : 0);
    return out;
  };
  const std::string zeros(8, '\0');
  for (const std::string& where : {big, Home() + "/big.bin"}) {
    SCOPED_TRACE(where);
    if (where != big) {
      ASSERT_TRUE(Until([&] {
        std::error_code ec;
        return QueueEmpty() && fs::file_size(Home() + "/big.bin", ec) == uint64_t(huge);
      }, 30000));
    }
    EXPECT_EQ(readAt(where, 0, 5), "start");
    EXPECT_EQ(readAt(where, 4096, 8), zeros);
    EXPECT_EQ(readAt(where, mark - 8, 8), zeros);
    EXPECT_EQ(readAt(where, mark, 6), "marked");
    EXPECT_EQ(readAt(where, huge - 8, 8), zeros);
  }
  struct statvfs room;
  ASSERT_EQ(::statvfs(small.c_str(), &room), 0);
  EXPECT_GT(double(room.f_bavail) * double(room.f_frsize), double(16 << 20));

  // The cache disk fills up: the write fails with ENOSPC, the drive stays.
  // (The upload of what was written cannot be copied out either: it is given
  // up when asked.)
  answers[dvdrv::kMsgWriteError] = 1;
  const std::string filler = Mnt() + "/filler.bin";
  const int fd = ::open(filler.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  const std::string block(1 << 20, 'f');
  int error = 0;
  for (int i = 0; i < 64 && !error; ++i)
    if (::write(fd, block.data(), block.size()) < 0) error = errno;
  ::close(fd);
  EXPECT_EQ(error, ENOSPC);
  struct stat st;
  EXPECT_EQ(::stat(Mnt().c_str(), &st), 0);
  EXPECT_EQ(drive->MountState(), 2);
  // Room again: new files go on to the server; the session saved at the
  // unmount brings everything back at the next mount.
  fs::remove(filler);
  ASSERT_TRUE(Until([&] { return QueueEmpty(); }, 30000));
  // The filler's cache file and its staged upload copy are freed by the
  // drive's threads, a moment after the queue empties.
  ASSERT_TRUE(Until([&] {
    struct statvfs now;
    return ::statvfs(small.c_str(), &now) == 0 && double(now.f_bavail) * double(now.f_frsize) > double(8 << 20);
  }, 20000));

  {
    const int out = ::open((Mnt() + "/after.txt").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(out, 0) << strerror(errno);
    EXPECT_EQ(::write(out, "room again", 10), 10) << strerror(errno);
    EXPECT_EQ(::close(out), 0) << strerror(errno);
  }
  EXPECT_TRUE(Until([&] { return ReadFile(Home() + "/after.txt") == "room again"; }, 20000)) << Log();
  Unmount();
  drive.reset();
  MountAndWait();
  EXPECT_EQ(ReadFile(Mnt() + "/after.txt"), "room again");
  EXPECT_EQ(readAt(Home() + "/big.bin", mark, 6), "marked");
  drive.reset();
}

// Names the drive cannot store are refused when made; a server that keeps
// another name than the one sent is reported with what it did.
TEST_F(ServerDrive, NamesTheServerCannotKeepAreRefusedOrReported) {
  MountAndWait();
  const std::string longest(255, 'n'), tooLong(256, 'n');
  WriteFile(Mnt() + "/" + longest, "longest");
  WriteFile(Mnt() + "/short", "short");
  struct TCase {
    const char* Name;
    std::function<int()> Do;
  };
  const TCase cases[] = {
      {"create", [&] { return ::open((Mnt() + "/" + tooLong).c_str(), O_CREAT | O_WRONLY, 0644); }},
      {"mkdir", [&] { return ::mkdir((Mnt() + "/" + tooLong).c_str(), 0755); }},
      {"rename", [&] { return ::rename((Mnt() + "/short").c_str(), (Mnt() + "/" + tooLong).c_str()); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    errno = 0;
    EXPECT_EQ(c.Do(), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
  }
  EXPECT_TRUE(Until([&] { return QueueEmpty() && ReadFile(Home() + "/" + longest) == "longest"; }, 20000));

  // A "\\" in a name goes through both ways.
  WriteFile(Home() + "/from\\server.txt", "server side");
  Relist("");
  EXPECT_EQ(Names(Mnt()).count("from\\server.txt"), 1u);
  EXPECT_EQ(ReadFile(Mnt() + "/from\\server.txt"), "server side");
  WriteFile(Mnt() + "/back\\slash/in\\side.txt", "drive side");
  fs::rename(Mnt() + "/short", Mnt() + "/re\\named");
  EXPECT_EQ(Names(Mnt() + "/back\\slash"), std::set<std::string>{"in\\side.txt"});
  EXPECT_TRUE(Until([&] {
    return QueueEmpty() && ReadFile(Home() + "/back\\slash/in\\side.txt") == "drive side" &&
           ReadFile(Home() + "/re\\named") == "short";
  }, 20000));
  Relist("");
  EXPECT_EQ(ReadFile(Mnt() + "/re\\named"), "short");
  // A name holding the character the drive keeps "\\" as is refused.
  errno = 0;
  EXPECT_LT(::open((Mnt() + "/private\xEF\x81\x9C.txt").c_str(), O_CREAT | O_WRONLY, 0644), 0);
  EXPECT_EQ(errno, EINVAL);

  // A server that turns a trailing space into "_".
  emulator_->SetFaults(R"({"rewrite_names": true})");
  WriteFile(Mnt() + "/trailing ", "sent");
  ASSERT_TRUE(Until([&] { return Saw(dvdrv::kMsgWriteError); }, 20000));
  ASSERT_FALSE(questionTexts.empty());
  EXPECT_NE(questionTexts.back().find("\"/trailing \" became \"/trailing_\""), std::string::npos) << questionTexts.back();
  EXPECT_EQ(Log().find("File successfully uploaded (4 bytes)"), std::string::npos);
  EXPECT_NE(Log().find("became"), std::string::npos);
}

// Stopped after its rename put the upload in place but before the drive knew
// it was done, the next mount finds the drive's own copy on the server (same
// size, the date it sent) and asks nothing.
TEST_F(ServerDrive, AnUploadStoppedAfterItsRenameIsKnownAsTheDrivesOwn) {
  MountAndWait();
  // The rename is done, then the drive cannot see the file at its place.
  emulator_->SetFaults(R"({"error_reply": {"command": "MDTM", "reply": "550 Not now.", "match": "/own.bin"}})");
  const std::string content = RandomBytes(200000, 5);
  const std::string path = Mnt() + "/own.bin";
  {
    std::ofstream out(path, std::ios::binary);
    out << content;
  }
  SetAge(path, -3600);
  ASSERT_TRUE(Until([&] { return ReadFile(Home() + "/own.bin") == content && Saw(dvdrv::kMsgWriteError); }, 20000)) << Log();
  Unmount();
  drive.reset();
  emulator_->SetFaults(R"({"error_reply": null})");
  MountAndWait();
  ASSERT_TRUE(Until([&] { return QueueEmpty(); }, 20000));
  EXPECT_FALSE(Saw(dvdrv::kMsgSyncWrite));
  struct stat server;
  ASSERT_EQ(::stat((Home() + "/own.bin").c_str(), &server), 0);
  EXPECT_NEAR(double(server.st_mtime), double(::time(nullptr) - 3600), 60.0);
  EXPECT_EQ(ReadFile(Home() + "/own.bin"), content);
}

}  // namespace
}  // namespace DriveTest
