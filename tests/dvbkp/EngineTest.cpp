// Backups end to end through the BK_ exports, with the local-folder client as
// the account: the engine, the transfer library and real files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <fcntl.h>
#include <cstring>
#include <utime.h>

#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include <fstream>
#include <random>
#include <sstream>

#include "Platform/Files.h"
#include "Platform/Messages.h"
#include "Platform/Text.h"
#include "RepositoryFixture.h"
#include "TestBuffers.h"
#include "dvbkp/Backup.h"
#include "dvbkp/CRC.h"
#include "dvbkp/Integrity.h"
#include "dvbkp/StationName.h"
#include "dvbkp/dvbkp.h"
#include "tools/checker/Checker.h"
#include "ServiceEmulator.h"

using namespace dvbkp;
using TestSupport::ReadFile;
using TestSupport::TScratchFolder;
using TestSupport::WriteFile;

namespace {



using TestSupport::RandomBytes;

class EngineTest : public ::testing::Test {
 protected:
  EngineTest() {
    account_ = scratch_.path() + "/account";
    source_ = scratch_.path() + "/data";
    mkdir(account_.c_str(), 0700);
    mkdir(source_.c_str(), 0700);
    // The local client's root is the current directory when its handle opens.
    if (chdir(account_.c_str()) != 0) abort();
  }
  ~EngineTest() override { BK_Clear(); }

  Common::TBackupEngineConfiguration Params() {
    Common::TBackupEngineConfiguration p{};
    p.NotifyWindow = queue_.Handle();
    p.Station = "PC1";
    p.LogFolder = logs_.c_str();
    p.MaxBackups = maxBackups;
    p.MaxBackupAge = 0;
    selection_[0] = Platform::Utf8ToUtf16(source_);
    for (int i = 0; i < 4; ++i) p.Selection[i] = selection_[i].c_str();
    mask_ = Platform::Utf8ToUtf16(mask);
    p.IgnoreMask = mask_.c_str();
    p.MaxDiskErrors = 2;
    p.DelayAfterDiskError = 0;
    p.MaxNetworkErrors = 2;
    p.DelayAfterNetworkError = 0;
    p.SettingsText = "";
    p.Client.ClientKind = Common::ckLocal;
    p.Client.AccountName = "jdoe";
    return p;
  }

  // Runs one task and waits for its end message; returns the messages seen.
  std::vector<uint32_t> Run(void (*start)(Common::TBackupEngineConfiguration)) {
    std::vector<uint32_t> seen;
    queue_.Pump([](const Platform::TMessage&) { return intptr_t(0); });  // what earlier tasks left
    start(Params());
    for (int i = 0; i < 600 && (seen.empty() || seen.back() != BKM_TASKFINISHED); ++i)
      queue_.WaitAndPump(
          [&](const Platform::TMessage& m) {
            seen.push_back(m.Msg);
            return intptr_t(0);
          },
          100);
    return seen;
  }
  void Backup() {
    auto seen = Run(&BK_Write);
    ASSERT_EQ(seen, (std::vector<uint32_t>{BKM_TASKSTARTED, BKM_TASKFINISHED}));
    ASSERT_EQ(BK_GetErrorCode(), 0) << BK_GetErrorText();
    EXPECT_EQ(Engine()->StorageActionsUnderLock(), 0);
  }
  static void Read(Common::TBackupEngineConfiguration p) { BK_Read(p, 0); }

  int64_t Uploaded() { return Engine()->Monitor().BytesUploaded.load(); }

  // Readies a local client (kind 2) on the account, as the checker uses it.
  static void OpenAccount(TClient& client) {
    TClient::TError e;
    Common::TClientConfiguration config{};
    config.ClientKind = Common::ckLocal;
    config.AccountName = "jdoe";
    ASSERT_TRUE(client.Initialize(e) && client.SetConfiguration(config, e));
  }

  // The repository as the checker sees it: no finding after a task that ended.
  void ExpectClean() {
    TClient client(Common::ckLocal);
    ASSERT_NO_FATAL_FAILURE(OpenAccount(client));
    std::vector<std::string> findings = dvtools::CheckRepository(client, "PC1");
    std::string all;
    for (const std::string& f : findings) all += f + "\n";
    EXPECT_TRUE(findings.empty()) << all;
  }

  // Sets a file's modification time, seconds since the epoch.
  void Touch(const std::string& path, time_t when) {
    struct timespec times[2] = {{when, 0}, {when, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
  }

  // The snapshot tree as "path size" lines.
  std::vector<std::string> Listing(int snapshot) {
    std::vector<std::string> out;
    BK_Lock();
    // Paths below the root, which is left out of them.
    std::function<void(TBackupNode, std::string)> walk = [&](TBackupNode n, std::string path) {
      if (BK_GetNodeType(n) == 1) {
        out.push_back(path + " " + std::to_string(BK_GetNodeSize(n)));
        return;
      }
      for (int i = 0; i < BK_GetSubNodeCount(n); ++i) {
        TBackupNode child = BK_GetSubNode(n, i);
        walk(child, path + "/" + Platform::Utf16ToUtf8(BK_GetNodeName(child)));
      }
    };
    for (int r = 0; r < BK_GetBackupRootCount(snapshot); ++r) walk(BK_GetBackupRoot(snapshot, r), "");
    BK_Unlock();
    return out;
  }

  TScratchFolder scratch_;
  std::string account_, source_, logs_ = "/tmp";
  Platform::TMessageQueue queue_;
  std::u16string selection_[4], mask_;
  int maxBackups = 10;
  std::string mask;
};

TEST_F(EngineTest, BackupsStoreOnlyWhatChanged) {
  mkdir((source_ + "/sub").c_str(), 0700);
  std::string big = RandomBytes(2621440, 1);  // 2.5 MiB: three pieces
  WriteFile(source_ + "/big.bin", big);
  WriteFile(source_ + "/sub/empty", "");
  WriteFile(source_ + "/sub/note.txt", "hello");
  WriteFile(source_ + "/skip.tmp", "masked");
  mask = "*.tmp;~*";
  Backup();
  EXPECT_EQ(Uploaded(), 2621440 + 5);
  EXPECT_EQ(BK_GetBackupCount(), 1);
  EXPECT_EQ(BK_GetBackupState(0) & stComplete, stComplete);
  // Subfolders come first, then files, each in name order.
  EXPECT_EQ(Listing(0), (std::vector<std::string>{"/sub/empty 0", "/sub/note.txt 5", "/big.bin 2621440"}));

  // Nothing changed: nothing is uploaded, and the snapshot shares everything.
  Backup();
  EXPECT_EQ(Uploaded(), 0);
  EXPECT_EQ(Listing(1), Listing(0));

  // Only the last 100 bytes change: only the third piece goes up.
  big.replace(big.size() - 100, 100, std::string(100, 'x'));
  WriteFile(source_ + "/big.bin", big);
  Backup();
  EXPECT_EQ(Uploaded(), 524288);

  // A new station loaded from the account sees the same three snapshots.
  BK_Clear();
  auto seen = Run(&EngineTest::Read);
  ASSERT_EQ(BK_GetErrorCode(), 0) << BK_GetErrorText();
  EXPECT_EQ(BK_GetBackupCount(), 3);
  EXPECT_EQ(Listing(2), Listing(0));
  struct stat st;
  EXPECT_EQ(stat((account_ + "/.Backup2/" + StationFolderName("PC1") + "/Index").c_str(), &st), 0);
}

TEST_F(EngineTest, RetentionKeepsTheNewestAndDropsUnneededPieces) {
  maxBackups = 2;
  WriteFile(source_ + "/stable.bin", "stable");
  for (int round = 0; round < 4; ++round) {
    WriteFile(source_ + "/changing.bin", RandomBytes(100000, uint32_t(round + 10)));
    Backup();
  }
  EXPECT_EQ(BK_GetBackupCount(), 2);
  EXPECT_EQ(Engine()->Monitor().SnapshotsDeleted.load(), 1);
  // Two versions of the changing file remain: two pieces, plus the stable one.
  std::string station = account_ + "/.Backup2/" + StationFolderName("PC1");
  int pieces = 0;
  for (const auto& h : Engine()->Model().Hives) pieces += int(h->Pieces.Count());
  EXPECT_EQ(pieces, 3);
  EXPECT_EQ(Engine()->Model().Files.Count(), 3u) << DumpRepository(Engine()->Model());
}

TEST_F(EngineTest, ReadTwiceConnectsOnceAndMessagesComeInOrder) {
  WriteFile(source_ + "/a", "a");
  Backup();
  auto seen = Run(&EngineTest::Read);
  EXPECT_EQ(seen, (std::vector<uint32_t>{BKM_TASKSTARTED, BKM_TASKFINISHED}));
  EXPECT_EQ(BK_GetErrorCode(), 0);
  EXPECT_EQ(BK_IsReady(), 1);
  EXPECT_EQ(BK_GetState(), btIdle);
}

TEST_F(EngineTest, ReadingAnotherStationNeverShowsTheLoadedOne) {
  WriteFile(source_ + "/a", "a");
  Backup();
  EXPECT_EQ(BK_GetBackupCount(), 1);
  Common::TBackupEngineConfiguration p = Params();
  p.Station = "PC2";
  BK_Read(p, 0);
  for (int i = 0; i < 300 && BK_GetState() != btIdle; ++i) usleep(10000);
  EXPECT_EQ(BK_GetErrorCode(), 0) << BK_GetErrorText();
  EXPECT_EQ(BK_GetBackupCount(), 0);  // PC2 has no repository
}

TEST_F(EngineTest, DeleteRemovesTheStation) {
  WriteFile(source_ + "/a", "a");
  Backup();
  Run(&BK_Delete);
  EXPECT_EQ(BK_GetErrorCode(), 0) << BK_GetErrorText();
  EXPECT_EQ(BK_IsReady(), 0);
  struct stat st;
  EXPECT_NE(stat((account_ + "/.Backup2/" + StationFolderName("PC1")).c_str(), &st), 0);
  const char* names = nullptr;
  int32_t code = -5;
  const char* text = nullptr;
  EXPECT_EQ(BK_EnumerateBackupNames(Params(), &names, &code, &text), 1);
  EXPECT_STREQ(names, "");
}

TEST_F(EngineTest, ClockShiftsAndAttributeChangesAreNotUploads) {
  WriteFile(source_ + "/a.txt", "contents");
  WriteFile(source_ + "/b.txt", "other");
  Touch(source_ + "/a.txt", 1300000000);
  Backup();
  Touch(source_ + "/a.txt", 1300000000 + 3600);  // a daylight saving change
  chmod((source_ + "/b.txt").c_str(), 0444);      // read-only bit only
  Backup();
  EXPECT_EQ(Uploaded(), 0);
  EXPECT_EQ(Engine()->Monitor().FilesModified.load(), 0);
  TFolder* root = Engine()->Model().Backups.back()->Roots.At(0);
  EXPECT_EQ(root->Files.Find(u"b.txt")->Attributes & 0x01, 0x01u);  // the new attributes are kept
  Touch(source_ + "/a.txt", 1300000000 + 5 * 3600);  // four hours from the stored date: a change
  Backup();
  EXPECT_EQ(Engine()->Monitor().FilesModified.load(), 1);
  ExpectClean();
}

TEST_F(EngineTest, MasksAndExclusions) {
  for (const char* dir : {"/Data", "/Data/Old", "/DataSets", "/x.tmp"}) mkdir((source_ + dir).c_str(), 0700);
  for (const char* file : {"/Data/keep", "/Data/Old/gone", "/DataSets/kept", "/report.tmp", "/~lock", "/x.tmp/inside",
                           "/skipped-by-list"})
    WriteFile(source_ + file, "x");
  mask = "*.tmp;~*";
  selection_[Common::stDisabledFolders] = Platform::Utf8ToUtf16(source_ + "/Data/Old");
  selection_[Common::stDisabledFiles] = Platform::Utf8ToUtf16(source_ + "/skipped-by-list");
  Common::TBackupEngineConfiguration p = Params();
  p.Selection[Common::stDisabledFolders] = selection_[Common::stDisabledFolders].c_str();
  p.Selection[Common::stDisabledFiles] = selection_[Common::stDisabledFiles].c_str();
  BK_Write(p);
  for (int i = 0; i < 300 && BK_GetState() != btIdle; ++i) usleep(10000);
  queue_.Pump([](const Platform::TMessage&) { return intptr_t(0); });
  ASSERT_EQ(BK_GetErrorCode(), 0) << BK_GetErrorText();
  EXPECT_EQ(Listing(0), (std::vector<std::string>{"/Data/keep 1", "/DataSets/kept 1", "/x.tmp/inside 1"}));
  ExpectClean();
}

TEST_F(EngineTest, AFileRenamedAndRenamedBackShowsItsOwnVersion) {
  WriteFile(source_ + "/a.txt", "first");
  WriteFile(source_ + "/b.txt", "second");
  Backup();
  rename((source_ + "/a.txt").c_str(), (source_ + "/c.txt").c_str());
  Backup();
  rename((source_ + "/c.txt").c_str(), (source_ + "/a.txt").c_str());
  Backup();
  EXPECT_EQ(Listing(2), (std::vector<std::string>{"/a.txt 5", "/b.txt 6"}));
  EXPECT_EQ(Listing(1), (std::vector<std::string>{"/b.txt 6", "/c.txt 5"}));
  BK_Clear();
  Run(&EngineTest::Read);
  EXPECT_EQ(Listing(2), (std::vector<std::string>{"/a.txt 5", "/b.txt 6"}));
  ExpectClean();
}

TEST_F(EngineTest, AgeRuleRemovesOldSnapshotsOldestFirst) {
  WriteFile(source_ + "/a.txt", "a");
  for (int i = 0; i < 3; ++i) {
    WriteFile(source_ + "/v.txt", std::to_string(i));
    Backup();
  }
  // The three snapshots are made 40, 35 and 1 days old, in the loaded model.
  double now = Platform::Now();
  {
    TEngineLock lock(Engine()->Lock());
    Engine()->Model().Backups[0]->Date = now - 40;
    Engine()->Model().Backups[1]->Date = now - 35;
    Engine()->Model().Backups[2]->Date = now - 1;
  }
  Common::TBackupEngineConfiguration p = Params();
  p.MaxBackupAge = 30;
  BK_Write(p);
  for (int i = 0; i < 300 && BK_GetState() != btIdle; ++i) usleep(10000);
  ASSERT_EQ(BK_GetErrorCode(), 0) << BK_GetErrorText();
  EXPECT_EQ(BK_GetBackupCount(), 2);
  EXPECT_EQ(Engine()->Monitor().SnapshotsDeleted.load(), 2);
  EXPECT_NEAR(BK_GetBackupDate(0), now - 1, 1e-6);
  ExpectClean();
}

TEST_F(EngineTest, StopEndsTheTaskAndTheNextBackupCompletes) {
  for (int i = 0; i < 20; ++i) WriteFile(source_ + "/f" + std::to_string(i), RandomBytes(2 * 1048576, uint32_t(i)));
  BK_Write(Params());
  usleep(20000);
  BK_Stop();
  EXPECT_EQ(BK_GetErrorCode(), 0x60001);
  EXPECT_STREQ(BK_GetErrorText(), "Canceled by user");
  EXPECT_EQ(BK_GetState(), btIdle);
  Backup();
  EXPECT_EQ(Listing(BK_GetBackupCount() - 1).size(), 20u);
  ExpectClean();
}

TEST_F(EngineTest, AReportGoesToTheHostAndToTheService) {
  TestSupport::TServiceEmulator service;
  setenv("SELVO_WEB_BASE", ("http://127.0.0.1:" + std::to_string(service.HttpPort())).c_str(), 1);
  WriteFile(source_ + "/a.txt", "a");
  Common::TBackupEngineConfiguration p = Params();
  p.SendReport = 1;
  p.LogFolder = scratch_.path().c_str();
  std::vector<Platform::TMessage> seen;
  BK_Write(p);
  for (int i = 0; i < 300 && (seen.empty() || seen.back().Msg != BKM_TASKFINISHED); ++i)
    queue_.WaitAndPump(
        [&](const Platform::TMessage& m) {
          seen.push_back(m);
          if (m.Msg == BKM_REPORT) seen.back().Text = reinterpret_cast<const char*>(m.WParam);
          return intptr_t(0);
        },
        100);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].Msg, BKM_REPORT);
  ASSERT_TRUE(seen[1].Text.has_value());
  EXPECT_NE(seen[1].Text->find("Statut:       la sauvegarde a r\xC3\xA9ussi"), std::string::npos) << *seen[1].Text;
  std::string records;
  for (int i = 0; i < 100 && records.find("DravelZLibBackupReportv2") == std::string::npos; ++i) {
    usleep(50000);
    records = service.Records();
  }
  EXPECT_NE(records.find("DravelZLibBackupReportv2"), std::string::npos);
  unsetenv("SELVO_WEB_BASE");
  ExpectClean();
}

// A task interrupted at any storage action, as by a crash (nothing more is
// written), leaves a repository that the next backup completes cleanly. Pieces
// and hive folders go out before the index chunks that record them, so the
// next backup must also find and remove what the cut task left unrecorded:
// the recovering backup runs on the same data, on no data keeping the older
// snapshots (nothing it writes reuses the cut task's names), and on the first
// version of "a" again.
TEST_F(EngineTest, InterruptedAtEveryStorageActionTheNextBackupIsClean) {
  maxBackups = 1;  // the old snapshot goes in the same task: its pieces are deleted in two phases
  enum TRecovery { rcSameData, rcNoData, rcFirstVersion };
  auto scenario = [&](int crashAt, TRecovery recovery) -> int {
    std::string reset = "rm -rf '" + account_ + "'/.Backup2 '" + source_ + "'/*";
    if (std::system(reset.c_str()) != 0) ADD_FAILURE();
    BK_Clear();
    CreateEngine().SetStorageInspector(nullptr);
    WriteFile(source_ + "/a", RandomBytes(1500000, 1));
    Touch(source_ + "/a", 1600000000);
    WriteFile(source_ + "/b", "bee");
    Backup();
    WriteFile(source_ + "/a", RandomBytes(1500000, 2));
    WriteFile(source_ + "/c", "sea");
    WriteFile(source_ + "/d", RandomBytes(2100000, 3));
    unlink((source_ + "/b").c_str());
    int actions = 0;
    bool crashed = false;
    Engine()->SetStorageInspector([&](const TStorageAction&) {
      if (crashed || ++actions == crashAt) {
        crashed = true;
        throw EBackupError(-2, "interrupted");
      }
    });
    Run(&BK_Write);
    Engine()->SetStorageInspector(nullptr);
    BK_Clear();  // what was in memory is gone, as after a crash
    std::vector<std::string> expected{"/a 1500000", "/c 3", "/d 2100000"};
    if (recovery == rcNoData) {
      // The older snapshots stay: the hive of "a" keeps its folder, with
      // whatever the cut task put there.
      if (std::system(("rm -rf '" + source_ + "'/*").c_str()) != 0) ADD_FAILURE();
      expected.clear();
      maxBackups = 10;
    } else if (recovery == rcFirstVersion) {
      if (std::system(("rm -rf '" + source_ + "'/*").c_str()) != 0) ADD_FAILURE();
      WriteFile(source_ + "/a", RandomBytes(1500000, 1));
      Touch(source_ + "/a", 1600000000);
      expected = {"/a 1500000"};
    }
    Backup();
    maxBackups = 1;
    if (crashAt > 0) {
      EXPECT_EQ(Listing(BK_GetBackupCount() - 1), expected) << crashAt;
      ExpectClean();
    }
    return actions;
  };
  int total = scenario(0, rcSameData);
  ASSERT_GT(total, 10);
  RecordProperty("storage_actions", total);
  for (TRecovery recovery : {rcSameData, rcNoData, rcFirstVersion})
    for (int n = 1; n <= total; ++n) {
      SCOPED_TRACE("recovery " + std::to_string(int(recovery)) + ", interrupted at action " + std::to_string(n) +
                   " of " + std::to_string(total));
      scenario(n, recovery);
      if (HasFailure()) return;
    }
}

// A backup over four connections cut at a random moment: the lanes are then
// at different points of their pieces, hive folders and hive indexes, and no
// storage action runs after the cut (the held-back records are lost, as in a
// crash). The next backup finds every file, and the checker finds the
// repository clean.
TEST_F(EngineTest, ACutAtARandomMomentOfAParallelBackupLeavesARepositoryTheNextBackupMakesClean) {
  BK_SetConnections(4);
  auto reset = [&] {
    if (std::system(("rm -rf '" + account_ + "'/.Backup2 '" + source_ + "'/*").c_str()) != 0) ADD_FAILURE();
    BK_Clear();
    CreateEngine().SetStorageInspector(nullptr);
    // An earlier snapshot, so that the cut task also adds pieces to recorded hives.
    WriteFile(source_ + "/big", RandomBytes(3 * 1048576, 1));
    for (int i = 0; i < 30; ++i) WriteFile(source_ + "/old" + std::to_string(i), RandomBytes(3000, uint32_t(i)));
    Backup();
    WriteFile(source_ + "/big", RandomBytes(3 * 1048576 + 5, 2));
    WriteFile(source_ + "/large", RandomBytes(5 * 1048576, 3));
    for (int i = 0; i < 10; ++i) WriteFile(source_ + "/old" + std::to_string(i), RandomBytes(4000, uint32_t(50 + i)));
    for (int i = 0; i < 150; ++i) {
      std::string folder = source_ + "/n" + std::to_string(i % 5);
      mkdir(folder.c_str(), 0700);
      WriteFile(folder + "/f" + std::to_string(i), RandomBytes(500 + size_t(i) * 37, uint32_t(100 + i)));
    }
  };
  // How long the backup takes uncut: the cuts fall anywhere within it.
  reset();
  CreateEngine().SetStorageInspector([&](const TStorageAction& a) {
    if (a.Kind == skWriteFile && a.Name != "Index") std::this_thread::sleep_for(std::chrono::microseconds(300));
  });
  auto start = std::chrono::steady_clock::now();
  Backup();
  CreateEngine().SetStorageInspector(nullptr);
  const auto full = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  const std::vector<std::string> expected = Listing(BK_GetBackupCount() - 1);
  ASSERT_EQ(expected.size(), 30u + 2 + 150);
  std::mt19937 random(24);
  int cutInside = 0;
  for (int round = 0; round < 12; ++round) {
    reset();
    const auto delay = std::chrono::microseconds(std::uniform_int_distribution<int64_t>(0, full.count())(random));
    SCOPED_TRACE("cut after " + std::to_string(delay.count()) + " us of " + std::to_string(full.count()));
    std::atomic<bool> cut{false};
    CreateEngine().SetStorageInspector([&](const TStorageAction& a) {
      if (cut) throw EBackupError(-2, "cut");
      // Pieces take a while, as over a network: the lanes have a backlog when
      // the task records what it queued.
      if (a.Kind == skWriteFile && a.Name != "Index") std::this_thread::sleep_for(std::chrono::microseconds(300));
    });
    std::thread cutter([&] {
      std::this_thread::sleep_for(delay);
      cut = true;
    });
    Run(&BK_Write);
    cutter.join();
    cutInside += BK_GetErrorCode() == -2;
    CreateEngine().SetStorageInspector(nullptr);
    BK_Clear();  // what was in memory is gone, as after a crash
    Backup();
    EXPECT_EQ(Listing(BK_GetBackupCount() - 1), expected);
    ExpectClean();
    if (HasFailure()) return;
  }
  RecordProperty("cuts_inside_the_task", cutInside);
  EXPECT_GT(cutInside, 3);  // most cuts land while the task runs
}

// The host's calls answer at once while a write task waits between two
// attempts of a storage action, or moves a large file; a stop ends either
// early. (Bounds are generous: this is about blocking, not speed.)
TEST_F(EngineTest, HostCallsAnswerDuringRetryWaitsAndLongWritesAndStopEndsThem) {
  using Clock = std::chrono::steady_clock;
  auto seconds = [](Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); };
  const std::string station = account_ + "/.Backup2/" + StationFolderName("PC1");
  struct TCase {
    const char* name;
    bool retryWait;  // else a long write
  };
  for (TCase c : {TCase{"retry wait of an index write", true}, TCase{"long piece uploads", false}}) {
    SCOPED_TRACE(c.name);
    BK_Clear();
    if (std::system(("rm -rf '" + account_ + "'/.Backup2 '" + source_ + "'/*").c_str()) != 0) ADD_FAILURE();
    for (int i = 0; i < 5; ++i) WriteFile(source_ + "/small" + std::to_string(i), "small file");
    if (!c.retryWait) WriteFile(source_ + "/large", RandomBytes(40 * 1048576, 9));
    std::atomic<bool> reached{false};
    int indexWrites = 0;
    CreateEngine().SetStorageInspector([&](const TStorageAction& a) {
      if (a.Kind != skWriteFile) return;
      if (c.retryWait && a.Folder.empty() && a.Name == "Index" && ++indexWrites == 2) {
        // The commit after the uploads: its scratch file cannot be made.
        mkdir((station + "/TEMP").c_str(), 0700);
        reached = true;
      } else if (!c.retryWait && a.Name != "Index") {
        reached = true;
        usleep(100000);  // a slow line: 40 pieces take 4 s
      }
    });
    Common::TBackupEngineConfiguration p = Params();
    p.MaxNetworkErrors = 3;
    p.DelayAfterNetworkError = 60000;
    BK_Write(p);
    for (int i = 0; i < 200 && !reached; ++i) usleep(20000);
    ASSERT_TRUE(reached);
    usleep(300000);  // well inside the wait or the uploads
    auto start = Clock::now();
    EXPECT_EQ(BK_GetState(), btWrite);
    EXPECT_LT(seconds(start), 0.5);
    start = Clock::now();
    BK_GetSpeed();
    EXPECT_LT(seconds(start), 0.5);
    start = Clock::now();
    BK_Lock();
    BK_GetBackupCount();
    BK_Unlock();
    EXPECT_LT(seconds(start), 0.5);
    start = Clock::now();
    BK_Stop();
    EXPECT_LT(seconds(start), 0.5);
    EXPECT_EQ(BK_GetState(), btIdle);
    EXPECT_EQ(BK_GetErrorCode(), 0x60001) << BK_GetErrorText();
    CreateEngine().SetStorageInspector(nullptr);
    rmdir((station + "/TEMP").c_str());
    Backup();  // and the repository is sound
    ExpectClean();
  }
}

// A hive folder that the main index does not name, beside an unfinished
// snapshot, is what a cut task leaves: the next backup deletes it. When the
// main index itself was found cut, records after the cut are lost too and the
// folder may hold the only copy of their data: it stays.
TEST_F(EngineTest, UnrecordedHiveFoldersGoUnlessTheIndexWasCut) {
  const std::string station = account_ + "/.Backup2/" + StationFolderName("PC1");
  for (bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "main index cut" : "main index whole");
    BK_Clear();
    if (std::system(("rm -rf '" + account_ + "'/.Backup2 '" + source_ + "'/*").c_str()) != 0) ADD_FAILURE();
    WriteFile(source_ + "/a", "alpha");
    Backup();
    BK_Clear();
    // An unfinished snapshot (chunk 17, state 0) as an extend leaves it, with
    // its integrity record; or, cut, as an earlier version left a main index
    // without records.
    std::string chunk("\x0e\x00\x00\x00\x11\x00", 6);
    double date = 46000.5;
    chunk.append(reinterpret_cast<const char*>(&date), 8);
    std::string index = ReadFile(station + "/Index");
    if (cut)
      index = test::WithoutIntegrityRecords(index) + chunk + std::string("\x20\x00\x00", 3);
    else
      index += chunk + IntegrityRecord(chunk, int64_t(index.size()));
    WriteFile(station + "/Index", index);
    mkdir((station + "/0000000A").c_str(), 0700);
    WriteFile(station + "/0000000A/00000000", "data of a lost record");
    Backup();
    struct stat st;
    EXPECT_EQ(stat((station + "/0000000A/00000000").c_str(), &st) == 0, cut);
    if (!cut) ExpectClean();
  }
}

// The storage actions of a backup grow with the number of files, not with its
// square: a new small file costs its hive folder, its piece and its hive index;
// the main index is written a few times per task, whatever the number of files.
TEST_F(EngineTest, StorageActionsPerNewFileStayConstant) {
  for (int files : {200, 800}) {
    SCOPED_TRACE(std::to_string(files) + " files");
    BK_Clear();
    if (std::system(("rm -rf '" + account_ + "'/.Backup2 '" + source_ + "'/*").c_str()) != 0) ADD_FAILURE();
    for (int i = 0; i < files; ++i) {
      std::string folder = source_ + "/d" + std::to_string(i % 7);
      mkdir(folder.c_str(), 0700);
      WriteFile(folder + "/f" + std::to_string(i), RandomBytes(100 + size_t(i), uint32_t(i)));
    }
    std::map<std::string, int> count;
    CreateEngine().SetStorageInspector([&](const TStorageAction& a) {
      bool main = a.Folder.empty() && a.Name == "Index";
      std::string what = a.Kind == skCreateFolder ? "hive folder"
                         : a.Kind != skWriteFile  ? "other"
                         : main                   ? "main index"
                         : a.Name == "Index"      ? "hive index"
                                                  : "piece";
      count[what] += 1;
      if (!main && a.Kind == skWriteFile) {
        EXPECT_TRUE(a.Unrecorded) << a.Folder << "/" << a.Name;
      }
    });
    Backup();
    CreateEngine().SetStorageInspector(nullptr);
    EXPECT_EQ(count["hive folder"], files);
    EXPECT_EQ(count["piece"], files);
    EXPECT_EQ(count["hive index"], files);
    EXPECT_LE(count["main index"], 12);  // the snapshot, a few commits, the rewrite
    EXPECT_LE(count["other"], 4);        // the index load
    ExpectClean();
  }
}

// A changed backup costs what changed: its main index writes (each an extend
// that copies the whole index) do not grow with the number of modified files,
// and a small change leaves the index in place instead of rewriting it whole.
TEST_F(EngineTest, AChangedBackupWritesTheMainIndexAFewTimesWhateverTheChange) {
  for (int files = 0; files < 600; ++files) {
    std::string folder = source_ + "/d" + std::to_string(files % 13);
    mkdir(folder.c_str(), 0700);
    WriteFile(folder + "/f" + std::to_string(files), RandomBytes(200 + size_t(files), uint32_t(files)));
  }
  Backup();
  for (int modified : {4, 120}) {
    SCOPED_TRACE(std::to_string(modified) + " modified files");
    for (int i = 0; i < modified; ++i) {
      int n = (i * 37 + modified) % 600;
      WriteFile(source_ + "/d" + std::to_string(n % 13) + "/f" + std::to_string(n), RandomBytes(333, uint32_t(i + 7)));
    }
    int extends = 0, rewrites = 0;
    CreateEngine().SetStorageInspector([&](const TStorageAction& a) {
      if (a.Kind == skWriteFile && a.Folder.empty() && a.Name == "Index") (a.Replace ? rewrites : extends) += 1;
    });
    Backup();
    CreateEngine().SetStorageInspector(nullptr);
    EXPECT_LE(extends, 5);  // the snapshot, the dirty marks, the last commit, the end
    if (modified < 10) {
      EXPECT_EQ(rewrites, 0);
    }
    ExpectClean();
  }
}

TEST_F(EngineTest, AFileThatCannotBeOpenedIsTriedAgainThenListed) {
  WriteFile(source_ + "/gone", "vanishes between the scan and the upload");
  WriteFile(source_ + "/kept", "stays");
  // The hive folder of a new file is made right before the file is opened, on
  // the task's own connection when there is only one (a lane would make it
  // while the task thread goes on).
  CreateEngine().SetConnections(1);
  CreateEngine().SetStorageInspector([&](const TStorageAction& a) {
    if (a.Kind == skCreateFolder) unlink((source_ + "/gone").c_str());
  });
  Run(&BK_Write);
  CreateEngine().SetStorageInspector(nullptr);
  CreateEngine().SetConnections(TBackupManager::kDefaultConnections);
  EXPECT_EQ(BK_GetErrorCode(), 0) << BK_GetErrorText();
  EXPECT_EQ(BK_GetErrorCount(), 1);
  std::string errors = BK_GetErrors("FILES", "FOLDERS", "- \"%s\" (code %d):");
  EXPECT_NE(errors.find("(code 2):\r\n" + source_ + "/gone\r\n"), std::string::npos) << errors;
  EXPECT_EQ(Listing(0), (std::vector<std::string>{"/kept 5"}));
  ExpectClean();
}

// --- restore ---------------------------------------------------------------------

int32_t restoreSnapshot = -1;  // the snapshot the filters select, -1 for every one
uint8_t SelectedFolder(int32_t snapshot, TBackupNode) { return restoreSnapshot < 0 || snapshot == restoreSnapshot; }
uint8_t SelectedFile(int32_t snapshot, TBackupNode, double, double, int64_t, int64_t) {
  return restoreSnapshot < 0 || snapshot == restoreSnapshot;
}

// "relative path size mtime crc" of every file and "relative path/" of every folder.
std::vector<std::string> Manifest(const std::string& root) {
  std::vector<std::string> out;
  std::function<void(const std::string&, const std::string&)> walk = [&](const std::string& dir, const std::string& rel) {
    std::vector<Platform::TFileInfo> entries;
    Platform::ListFolder(dir, entries);
    for (const auto& e : entries) {
      if (e.IsDirectory) {
        out.push_back(rel + e.Name + "/");
        walk(dir + "/" + e.Name, rel + e.Name + "/");
      } else {
        std::string bytes = ReadFile(dir + "/" + e.Name);
        out.push_back(rel + e.Name + " " + std::to_string(e.Size) + " " + std::to_string(int64_t(e.WriteTimeUnix)) +
                      " " + std::to_string(Crc32(bytes.data(), bytes.size())) + ((e.Attributes & 1) ? " ro" : ""));
      }
    }
  };
  walk(root, "");
  std::sort(out.begin(), out.end());
  return out;
}

class RestoreTest : public EngineTest {
 protected:
  void Restore(const std::string& destination) {
    destination_ = Platform::Utf8ToUtf16(destination);
    restore_ = true;
    auto seen = Run(&RestoreTest::StartRestore);
    restore_ = false;
    ASSERT_EQ(seen.back(), BKM_TASKFINISHED);
  }
  static void StartRestore(Common::TBackupEngineConfiguration p) {
    BK_Restore(p, &SelectedFolder, &SelectedFile, current_->destination_.c_str());
  }
  void SetUp() override {
    current_ = this;
    restoreSnapshot = -1;
  }
  std::u16string destination_;
  bool restore_ = false;
  static RestoreTest* current_;
};
RestoreTest* RestoreTest::current_ = nullptr;

TEST_F(RestoreTest, VariedTreeComesBackElsewhereAndInPlace) {
  std::string deep = source_;
  for (int i = 0; i < 25; ++i) {
    deep += "/d" + std::to_string(i);
    mkdir(deep.c_str(), 0700);
  }
  WriteFile(deep + "/bottom.txt", "deep down");
  WriteFile(source_ + "/empty", "");
  WriteFile(source_ + "/large.bin", RandomBytes(3 * 1048576 + 17, 5));
  WriteFile(source_ + "/\xC3\xA9t\xC3\xA9 caf\xC3\xA9.txt", "accents");
  WriteFile(source_ + "/readonly.txt", "do not touch");
  chmod((source_ + "/readonly.txt").c_str(), 0444);
  Touch(source_ + "/large.bin", 1234567890);
  const std::vector<std::string> original = Manifest(source_);
  Backup();

  std::string elsewhere = scratch_.path() + "/restored";
  mkdir(elsewhere.c_str(), 0700);
  Restore(elsewhere);
  EXPECT_EQ(BK_GetErrorCode(), 0) << BK_GetErrorText();
  EXPECT_EQ(BK_GetErrorCount(), 0) << BK_GetErrors("F", "D", "%s %d");
  std::string leaf = source_.substr(source_.find_last_of('/') + 1);
  EXPECT_EQ(Manifest(elsewhere + "/" + leaf), original);

  // In place, over the same files, and where the tree was removed.
  std::system(("chmod -R u+w '" + source_ + "' && rm -rf '" + source_ + "'/*").c_str());
  Restore("");
  EXPECT_EQ(BK_GetErrorCount(), 0) << BK_GetErrors("F", "D", "%s %d");
  EXPECT_EQ(Manifest(source_), original);
}

TEST_F(RestoreTest, ExistingFilesAreReplacedWholeAndNothingIsLeftBehind) {
  WriteFile(source_ + "/a.txt", "stored version");
  Backup();
  WriteFile(source_ + "/a.txt", "newer local version");
  WriteFile(source_ + "/a.txt.1", "unrelated file that happens to have that name");
  Restore("");
  EXPECT_EQ(BK_GetErrorCount(), 0);
  EXPECT_EQ(ReadFile(source_ + "/a.txt"), "stored version");
  EXPECT_EQ(ReadFile(source_ + "/a.txt.1"), "unrelated file that happens to have that name");
  struct stat st;
  EXPECT_NE(stat((source_ + "/a.txt.2").c_str(), &st), 0);
}

TEST_F(RestoreTest, DamagedStorageKeepsTheOldFile) {
  WriteFile(source_ + "/a.txt", "stored version, long enough");
  WriteFile(source_ + "/b.txt", "second file");
  WriteFile(source_ + "/c.txt", "third file");
  WriteFile(source_ + "/d.txt", "fourth file, whole");
  Backup();
  WriteFile(source_ + "/a.txt", "local");
  WriteFile(source_ + "/b.txt", "local b");
  WriteFile(source_ + "/c.txt", "local c");
  std::string station = account_ + "/.Backup2/" + StationFolderName("PC1");
  TFolder* root = Engine()->Model().Backups[0]->Roots.At(0);
  TFile* a = root->Files.Find(u"a.txt");
  TFile* b = root->Files.Find(u"b.txt");
  TFile* c = root->Files.Find(u"c.txt");
  // a: its piece altered (same size); b: its hive index gone; c: one bit of its
  // hive index flipped (its pieces cannot be trusted).
  std::string piece = station + "/" + ObjectName(a->Hive->ID) + "/" + ObjectName(a->Pieces[0]->ID);
  std::string bytes = ReadFile(piece);
  bytes[3] ^= 0x55;
  WriteFile(piece, bytes);
  unlink((station + "/" + ObjectName(b->Hive->ID) + "/Index").c_str());
  std::string hiveIndex = station + "/" + ObjectName(c->Hive->ID) + "/Index";
  bytes = ReadFile(hiveIndex);
  bytes[9] ^= 0x08;
  WriteFile(hiveIndex, bytes);
  BK_Clear();
  Restore("");
  std::string errors = BK_GetErrors("F", "D", "%s (code %d):");
  EXPECT_NE(errors.find("(code 1392):\r\n" + source_ + "/a.txt\r\n" + source_ + "/b.txt\r\n" + source_ + "/c.txt\r\n"),
            std::string::npos)
      << errors;
  EXPECT_EQ(ReadFile(source_ + "/a.txt"), "local");
  EXPECT_EQ(ReadFile(source_ + "/b.txt"), "local b");
  EXPECT_EQ(ReadFile(source_ + "/c.txt"), "local c");
  EXPECT_EQ(ReadFile(source_ + "/d.txt"), "fourth file, whole");
  struct stat st;
  EXPECT_NE(stat((source_ + "/a.txt.1").c_str(), &st), 0);
}

// Every byte of a small repository's main index flipped in turn (one bit, a
// different one from byte to byte), damaged before the index is loaded or
// after (the restore reads it again): the load, the restore or the check fails
// clearly, or the restore gives back exactly the saved tree. Never wrong bytes
// with success.
TEST_F(RestoreTest, AFlippedBitOfTheMainIndexFailsClearlyOrRestoresTheRightBytes) {
  mkdir((source_ + "/sub").c_str(), 0700);
  mkdir((source_ + "/sub/deep").c_str(), 0700);
  WriteFile(source_ + "/a.txt", "alpha");
  WriteFile(source_ + "/sub/b.txt", "beta");
  WriteFile(source_ + "/sub/c.txt", "gamma, deleted later");
  WriteFile(source_ + "/sub/deep/d.bin", RandomBytes(3000, 1));
  Backup();
  WriteFile(source_ + "/a.txt", "alpha, changed");
  WriteFile(source_ + "/sub/new.txt", "added");
  unlink((source_ + "/sub/c.txt").c_str());
  Backup();
  const std::vector<std::string> expected = Manifest(source_);
  const std::string leaf = source_.substr(source_.find_last_of('/') + 1);
  const std::string index = account_ + "/.Backup2/" + StationFolderName("PC1") + "/Index";
  const std::string original = ReadFile(index);
  ASSERT_GT(original.size(), 200u);
  restoreSnapshot = 1;

  TClient client(Common::ckLocal);
  ASSERT_NO_FATAL_FAILURE(OpenAccount(client));

  const std::string to = scratch_.path() + "/flipped";
  for (size_t at = 0; at < original.size(); ++at) {
    SCOPED_TRACE("byte " + std::to_string(at));
    BK_Clear();
    const bool loadedFirst = at % 2 == 1;
    if (loadedFirst) {
      WriteFile(index, original);
      Run(&EngineTest::Read);
      ASSERT_EQ(BK_GetErrorCode(), 0) << BK_GetErrorText();
    }
    std::string damaged = original;
    damaged[at] = char(damaged[at] ^ (1 << (at % 8)));
    WriteFile(index, damaged);
    Platform::RemoveTree(to);
    mkdir(to.c_str(), 0700);
    Restore(to);
    if (BK_GetErrorCode() == 0 && BK_GetErrorCount() == 0) {
      EXPECT_EQ(Manifest(to + "/" + leaf), expected);
      continue;
    }
    // A clear failure: the index named, nothing restored.
    EXPECT_EQ(BK_GetErrorCode(), kErrorFileCorrupt);
    EXPECT_NE(std::string(BK_GetErrorText()).find(".Backup2/" + StationFolderName("PC1") + "/Index is "),
              std::string::npos)
        << BK_GetErrorText();
    EXPECT_EQ(Manifest(to), std::vector<std::string>{});
    EXPECT_FALSE(dvtools::CheckRepository(client, "PC1").empty());
  }
  WriteFile(index, original);
  BK_Clear();
  ExpectClean();
}

TEST_F(RestoreTest, NamesThatLeadOutOfTheDestinationAreRefused) {
  WriteFile(source_ + "/evil", "payload");
  Backup();
  {
    // A crafted index: the file is called "..".
    TEngineLock lock(Engine()->Lock());
    Engine()->Model().Backups[0]->Roots.At(0)->Files.At(0)->Name->Text = u"..";
  }
  std::string elsewhere = scratch_.path() + "/restored";
  mkdir(elsewhere.c_str(), 0700);
  Restore(elsewhere);
  std::string errors = BK_GetErrors("F", "D", "%s (code %d):");
  EXPECT_NE(errors.find("(code 123):"), std::string::npos) << errors;
  std::vector<Platform::TFileInfo> written;
  ASSERT_TRUE(Platform::ListFolder(elsewhere + "/data", written));
  EXPECT_TRUE(written.empty());  // not even a temporary file
}

// --- migration ---------------------------------------------------------------------

// Writes an old snapshot description.
class TOldDescription {
 public:
  TOldDescription& U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes += char(v >> (8 * i));
    return *this;
  }
  TOldDescription& I64(int64_t v) { return U32(uint32_t(uint64_t(v))).U32(uint32_t(uint64_t(v) >> 32)); }
  TOldDescription& Date(double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    return I64(int64_t(bits));
  }
  TOldDescription& Str(const std::string& s) {
    U32(uint32_t(s.size()));
    bytes += s;
    return *this;
  }
  std::string bytes;
};

uint8_t answer = 0;
int questions = 0;
uint8_t Answer(const char*, const char*) {
  ++questions;
  return answer;
}

class MigrationTest : public EngineTest {
 protected:
  void SetUp() override {
    old_ = account_ + "/.Backup/" + OldStationFolderName("PC1");
    questions = 0;
    answer = 0;
    BK_SetConfirmation(&Answer);
  }
  void TearDown() override { BK_SetConfirmation(nullptr); }
  // One old snapshot: root "C:\\Docs" with file a.txt (A, B) and sub/b.txt (A, B2).
  void OldSnapshot(const std::string& name, double date, uint32_t a, uint32_t b, const std::string& contentA,
                   uint32_t b2, const std::string& contentB) {
    std::system(("mkdir -p '" + old_ + "/" + name + "' '" + old_ + "/" + ObjectName(int32_t(a)) + "'").c_str());
    TOldDescription d;
    d.Date(date).U32(1).Str("C:\\Docs");
    d.U32(1).Str("sub").U32(0).U32(1).Str("b.txt").I64(int64_t(contentB.size())).Date(date).U32(a).U32(b2);
    d.U32(1).Str("a.txt").I64(int64_t(contentA.size())).Date(date).U32(a).U32(b);
    WriteFile(old_ + "/" + name + "/Session", d.bytes);
    WriteFile(old_ + "/" + ObjectName(int32_t(a)) + "/" + ObjectName(int32_t(b)), contentA);
    WriteFile(old_ + "/" + ObjectName(int32_t(a)) + "/" + ObjectName(int32_t(b2)), contentB);
  }
  std::string old_;
};

TEST_F(MigrationTest, OldSnapshotsBecomeSnapshotsInOrderAndTheOldDataGoes) {
  OldSnapshot("00000001", 39000.5, 1, 1, "first a", 2, "same b");
  OldSnapshot("00000002", 39001.5, 1, 3, "second a, longer", 2, "same b");
  OldSnapshot("00000003", 39002.5, 1, 3, "second a, longer", 2, "same b");
  const char* names = nullptr;
  int32_t code = 0;
  const char* text = nullptr;
  EXPECT_EQ(BK_EnumerateOldBackupNames(Params(), &names, &code, &text), 1);
  EXPECT_STREQ(names, "PC1");

  Run(&BK_Write);  // refused while old data is there
  EXPECT_EQ(BK_GetErrorCode(), 0x60105);
  EXPECT_STREQ(BK_GetErrorText(), "Account maintenance is in progress, please try again later");

  Run(&BK_Migrate);
  ASSERT_EQ(BK_GetErrorCode(), 0) << BK_GetErrorText();
  EXPECT_EQ(BK_GetMigrateStorageCount(), 3);
  EXPECT_EQ(BK_GetMigrateStorageIndex(), 3);
  ASSERT_EQ(BK_GetBackupCount(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(BK_GetBackupDate(i), 39000.5 + i);
  EXPECT_EQ(Listing(0), (std::vector<std::string>{"/sub/b.txt 6", "/a.txt 7"}));
  EXPECT_EQ(Listing(2), (std::vector<std::string>{"/sub/b.txt 6", "/a.txt 16"}));
  // Each distinct old content is stored once.
  EXPECT_EQ(Engine()->Model().Files.Count(), 3u);
  struct stat st;
  EXPECT_NE(stat(old_.c_str(), &st), 0);
  EXPECT_EQ(questions, 0);
  ExpectClean();

  BK_Clear();
  Run(&EngineTest::Read);
  EXPECT_EQ(Listing(1), (std::vector<std::string>{"/sub/b.txt 6", "/a.txt 16"}));
}

// The migration follows the engine's lock rule: the engine lock is held only
// while the model changes, never while the storage or the account is reached.
TEST_F(MigrationTest, NoStorageActionRunsUnderTheEngineLock) {
  WriteFile(source_ + "/kept", "kept");
  Backup();
  OldSnapshot("00000001", 39000.5, 1, 1, "first a", 2, "same b");
  OldSnapshot("00000002", 39001.5, 1, 3, "second a, longer", 2, "same b");
  OldSnapshot("00000003", 39002.5, 1, 4, "third a", 2, "same b");
  answer = 1;  // overwrite the repository that is there
  std::atomic<int> actions{0};
  Engine()->SetStorageInspector([&](const TStorageAction&) { actions += 1; });
  Run(&BK_Migrate);
  Engine()->SetStorageInspector(nullptr);
  ASSERT_EQ(BK_GetErrorCode(), 0) << BK_GetErrorText();
  ASSERT_EQ(BK_GetBackupCount(), 3);
  EXPECT_GT(actions.load(), 10);
  EXPECT_EQ(Engine()->StorageActionsUnderLock(), 0);
  ExpectClean();
}

// The text the host got stays what it was while later tasks replace the
// engine's error (and clear it).
TEST_F(MigrationTest, AnErrorTextTheHostHoldsSurvivesTheNextTasks) {
  Run(&BK_Migrate);
  ASSERT_EQ(BK_GetErrorCode(), 0x60106);
  const char* held = BK_GetErrorText();
  const std::string expected = "Nothing to migrate for this station name";
  ASSERT_EQ(held, expected);
  WriteFile(source_ + "/kept", "kept");
  Backup();  // clears the error
  OldSnapshot("00000001", 39000.5, 1, 1, "a", 2, "b");
  Run(&BK_Write);  // another error
  ASSERT_EQ(BK_GetErrorCode(), 0x60105);
  EXPECT_EQ(held, expected);
}

TEST_F(MigrationTest, DeclinedOverwriteChangesNothingAndNoOldDataIsAnError) {
  Run(&BK_Migrate);
  EXPECT_EQ(BK_GetErrorCode(), 0x60106);
  EXPECT_STREQ(BK_GetErrorText(), "Nothing to migrate for this station name");

  WriteFile(source_ + "/kept", "kept");
  Backup();
  OldSnapshot("00000001", 39000.5, 1, 1, "a", 2, "b");
  Run(&BK_Migrate);
  EXPECT_EQ(BK_GetErrorCode(), 0x60001);
  EXPECT_EQ(questions, 1);
  struct stat st;
  EXPECT_EQ(stat((old_ + "/00000001/Session").c_str(), &st), 0);
  BK_Clear();
  std::system(("mv '" + account_ + "/.Backup' '" + scratch_.path() + "/old'").c_str());
  Run(&EngineTest::Read);
  EXPECT_EQ(Listing(0), (std::vector<std::string>{"/kept 4"}));
}

// Asked with the engine lock free: another thread reaches the engine meanwhile.
// Also notes the scratch files of the temporary folder and their modes.
bool lockFreeWhileAsked = false;
std::string temporaryFolder;
std::vector<std::string> scratchFiles;
uint8_t AnswerAfterLooking(const char*, const char*) {
  ++questions;
  // Detached: were the lock held, it would wait for this answer, not block it.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread([done] {
    BK_GetErrorCount();
    *done = true;
  }).detach();
  for (int i = 0; i < 200 && !*done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  lockFreeWhileAsked = *done;
  std::vector<Platform::TFileInfo> files;
  Platform::ListFolder(temporaryFolder, files);
  for (const auto& f : files) {
    struct stat st;
    stat((temporaryFolder + "/" + f.Name).c_str(), &st);
    scratchFiles.push_back(f.Name.substr(0, 9) + " " + std::to_string(st.st_mode & 0777));
  }
  return 0;
}

TEST_F(MigrationTest, ConfirmationIsAskedWithoutTheEngineLockAndTheScratchFileIsPrivate) {
  OldSnapshot("00000001", 39000.5, 1, 1, "a", 2, "b");
  unlink((old_ + "/" + ObjectName(1) + "/" + ObjectName(2)).c_str());  // b.txt is missing
  temporaryFolder = scratch_.path() + "/tmp";
  mkdir(temporaryFolder.c_str(), 0777);
  const char* previous = getenv("TMPDIR");
  std::string saved = previous ? previous : "";
  setenv("TMPDIR", temporaryFolder.c_str(), 1);
  BK_SetConfirmation(&AnswerAfterLooking);
  Run(&BK_Migrate);
  if (previous) setenv("TMPDIR", saved.c_str(), 1); else unsetenv("TMPDIR");
  EXPECT_EQ(questions, 1);
  EXPECT_EQ(BK_GetErrorCode(), 0x60001);  // declined: the old data stays
  EXPECT_TRUE(lockFreeWhileAsked);
  // There while a download is kept (it may have been removed after a failed one).
  EXPECT_LE(scratchFiles.size(), 1u);
  for (const std::string& f : scratchFiles) EXPECT_EQ(f, "TEMPFILE- " + std::to_string(0600));
  std::vector<Platform::TFileInfo> left;
  Platform::ListFolder(temporaryFolder, left);
  EXPECT_TRUE(left.empty());
}

}  // namespace
