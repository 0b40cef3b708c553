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
    ::setenv("SELVO_FTP_HOST", "127.0.0.1", 1);
    ::setenv("SELVO_FTP_PORT", std::to_string(s->FtpPort()).c_str(), 1);
    ::setenv("SELVO_CA_FILE", s->CaFile().c_str(), 1);
  }

  std::string Home() { return server->HomeOf(user); }
  std::string Mnt() { return scratch.path() + "/mnt/K"; }

  // Handles the messages that came; questions are answered from `answers`.
  void Pump() {
    messages.Pump([&](const Platform::TMessage& m) -> intptr_t {
      seen.push_back(m);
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
    })) << "error " << std::hex << drive->ErrorCode << " " << drive->ErrorText;
  }
  void Unmount() {
    if (drive) drive->SetMounted(false, true);
  }
  bool QueueEmpty() {
    Pump();
    dvdrv::TLockGuard guard(*drive);
    return drive->WriterRunner->Queue.empty();
  }
  std::string Log() {
    std::string all;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(logFolder, ec)) all += ReadFile(e.path());
    return all;
  }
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

// A new file is not created empty on the server before its upload: the upload
// through "/.Packet" and the rename create it. A file created without being
// written still reaches the server empty.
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
    if (c.NewName) EXPECT_EQ(ReadFile(Home() + "/" + c.NewName), c.Name);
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
    if (!c.Replaced) EXPECT_NE(Log().find("Server file has a newer date"), std::string::npos);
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
  auto logins = [&] {
    const std::string ftp = server->FtpLog();
    size_t n = 0;
    for (size_t at = ftp.find("\"command\": \"USER alice\""); at != std::string::npos;
         at = ftp.find("\"command\": \"USER alice\"", at + 1))
      ++n;
    return n;
  };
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
  WriteFile(scratch.path() + "/password", password + "\n");
  const std::string mnt = scratch.path() + "/climnt";
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl(DRAVEL_CLI, DRAVEL_CLI, "mount", "m", "--ftp", "--plain", "--user", user.c_str(), "--password-file",
            (scratch.path() + "/password").c_str(), "--cache", (scratch.path() + "/clicache").c_str(), "--mount-root",
            mnt.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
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

}  // namespace
}  // namespace DriveTest
