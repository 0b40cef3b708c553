// Restores that stay inside their destination, modes under the umask, counts of
// what reached the disk, an engine that answers its host while a task works,
// and backups that list what they leave out. The engine runs through its
// exports with the local-folder client as the account and real files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include "Platform/Files.h"
#include "Platform/Messages.h"
#include "Platform/Text.h"
#include "Platform/Time.h"
#include "RepositoryFixture.h"
#include "TestBuffers.h"
#include "dvbkp/Backup.h"
#include "dvbkp/StationName.h"
#include "dvbkp/dvbkp.h"

using namespace dvbkp;
using TestSupport::ReadFile;
using TestSupport::TScratchFolder;
using TestSupport::WriteFile;

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

uint8_t AllFolders(int32_t, TBackupNode) { return 1; }
uint8_t AllFiles(int32_t, TBackupNode, double, double, int64_t, int64_t) { return 1; }

// Every path below Root ("rel/" for folders), links shown as "rel -> target".
std::vector<std::string> Tree(const std::string& root) {
  std::vector<std::string> out;
  std::function<void(const std::string&, const std::string&)> walk = [&](const std::string& dir,
                                                                        const std::string& rel) {
    std::vector<Platform::TFileInfo> entries;
    Platform::ListFolder(dir, entries);
    for (const auto& e : entries) {
      if (S_ISLNK(e.Mode)) {
        char target[4096] = {};
        ssize_t n = readlink((dir + "/" + e.Name).c_str(), target, sizeof target - 1);
        out.push_back(rel + e.Name + " -> " + std::string(target, n > 0 ? size_t(n) : 0));
      } else if (e.IsDirectory) {
        out.push_back(rel + e.Name + "/");
        walk(dir + "/" + e.Name, rel + e.Name + "/");
      } else {
        out.push_back(rel + e.Name);
      }
    }
  };
  walk(root, "");
  std::sort(out.begin(), out.end());
  return out;
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : mode_t(-1);
}

class RestoreSafetyTest : public ::testing::Test {
 public:
  RestoreSafetyTest() {
    account_ = scratch_.path() + "/account";
    source_ = scratch_.path() + "/data";
    logs_ = scratch_.path() + "/logs/";
    mkdir(account_.c_str(), 0700);
    mkdir(source_.c_str(), 0700);
    mkdir(logs_.c_str(), 0700);
    if (chdir(account_.c_str()) != 0) abort();  // the local client's root
  }
  ~RestoreSafetyTest() override {
    CreateEngine().SetStorageInspector(nullptr);
    BK_Clear();
  }

  Common::TBackupEngineConfiguration Params() {
    Common::TBackupEngineConfiguration p{};
    p.NotifyWindow = queue_.Handle();
    p.Station = "PC1";
    p.LogFolder = logs_.c_str();
    p.SaveConnectionLogs = saveLogs_;
    p.MaxBackups = 10;
    selection_[0] = Platform::Utf8ToUtf16(selected_.empty() ? source_ : selected_);
    for (int i = 0; i < 4; ++i) p.Selection[i] = selection_[i].c_str();
    p.IgnoreMask = mask_.c_str();
    p.MaxDiskErrors = 2;
    p.DelayAfterDiskError = 0;
    p.MaxNetworkErrors = networkAttempts_;
    p.DelayAfterNetworkError = networkDelay_;
    p.SettingsText = "";
    p.Client.ClientKind = Common::ckLocal;
    p.Client.AccountName = "jdoe";
    return p;
  }

  // Starts a task; Wait() then pumps its messages until it has ended.
  void Start(void (*start)(Common::TBackupEngineConfiguration)) {
    queue_.Pump([](const Platform::TMessage&) { return intptr_t(0); });
    start(Params());
  }
  bool Wait(int seconds = 60) {
    bool finished = false;
    for (int i = 0; i < seconds * 10 && !finished; ++i)
      queue_.WaitAndPump(
          [&](const Platform::TMessage& m) {
            finished = finished || m.Msg == BKM_TASKFINISHED;
            return intptr_t(0);
          },
          100);
    return finished;
  }
  void Backup() {
    Start(&BK_Write);
    ASSERT_TRUE(Wait());
    ASSERT_EQ(BK_GetErrorCode(), 0) << BK_GetErrorText();
  }
  static void StartRestore(Common::TBackupEngineConfiguration p) {
    BK_Restore(p, &AllFolders, &AllFiles, destination_.c_str());
  }
  void Restore(const std::string& destination) {
    destination_ = Platform::Utf8ToUtf16(destination);
    Start(&StartRestore);
    ASSERT_TRUE(Wait());
  }
  // A new, empty scratch folder "box" holding an empty "dest" to restore into.
  std::string EmptyBox() {
    const std::string box = scratch_.path() + "/box";
    Platform::RemoveTree(box);
    mkdir(box.c_str(), 0700);
    mkdir((box + "/dest").c_str(), 0700);
    return box;
  }
  std::string Errors() { return BK_GetErrors("F", "D", "%s (code %d):"); }
  // The task log of the last task that kept one.
  std::string LastLog() {
    std::vector<Platform::TFileInfo> files;
    Platform::ListFolder(logs_, files);
    std::sort(files.begin(), files.end(), [](auto& a, auto& b) { return a.Name < b.Name; });
    return files.empty() ? "" : ReadFile(logs_ + files.back().Name);
  }
  void ClearLogs() { Platform::RemoveTree(logs_), mkdir(logs_.c_str(), 0700); }
  // Renames the saved names in the loaded model, as a crafted index would.
  void Rename(const std::function<void(TRepository&)>& change) {
    TEngineLock lock(Engine()->Lock());
    change(Engine()->Model());
  }

  TScratchFolder scratch_;
  std::string account_, source_, logs_, selected_;
  Platform::TMessageQueue queue_;
  std::u16string selection_[4], mask_;
  uint8_t saveLogs_ = 0;
  int32_t networkAttempts_ = 2, networkDelay_ = 0;
  static std::u16string destination_;
};
std::u16string RestoreSafetyTest::destination_;

// --- paths -------------------------------------------------------------------------

TEST_F(RestoreSafetyTest, EveryPathStaysInsideTheDestination) {
  struct TCase {
    const char* what;
    std::function<void(RestoreSafetyTest&)> prepare;  // after the backup: crafted names, planted links
    std::vector<std::string> expected;                // the tree of box/ afterwards
    bool refused;                                     // an error is listed
  };
  // The saved tree: data/sub/a.txt and data/top.txt; box/ holds dest/ and
  // nothing else unless something escaped.
  auto rootName = [](const char16_t* text) {
    return [text](RestoreSafetyTest& t) {
      t.Rename([&](TRepository& r) { r.Backups.back()->Roots.At(0)->Name->Text = text; });
    };
  };
  const std::vector<TCase> cases = {
      {"saved root ending in ..", [](RestoreSafetyTest& t) { t.selected_ = t.source_ + "/sub/.."; },
       {"dest/", "dest/data/", "dest/data/sub/", "dest/data/sub/a.txt", "dest/data/top.txt"}, false},
      {"root that is only ..", rootName(u".."), {"dest/"}, true},
      {"relative root climbing out", rootName(u"../../escaped"), {"dest/"}, true},
      {"root /", rootName(u"/"), {"dest/", "dest/_/", "dest/_/sub/", "dest/_/sub/a.txt", "dest/_/top.txt"}, false},
      {"root with .. inside", rootName(u"/x/../../y/.."),
       {"dest/", "dest/_/", "dest/_/sub/", "dest/_/sub/a.txt", "dest/_/top.txt"}, false},
      {"file named ..",
       [](RestoreSafetyTest& t) {
         t.Rename([](TRepository& r) { r.Backups.back()->Roots.At(0)->Files.Find(u"top.txt")->Name->Text = u".."; });
       },
       {"dest/", "dest/data/", "dest/data/sub/", "dest/data/sub/a.txt"}, true},
      {"folder named ../..",
       [](RestoreSafetyTest& t) {
         t.Rename([](TRepository& r) { r.Backups.back()->Roots.At(0)->Folders.At(0)->Name->Text = u"../.."; });
       },
       {"dest/", "dest/data/", "dest/data/top.txt"}, true},
      {"planted link where a folder goes",
       [](RestoreSafetyTest& t) {
         mkdir((t.scratch_.path() + "/box/dest/data").c_str(), 0700);
         symlink("../..", (t.scratch_.path() + "/box/dest/data/sub").c_str());
       },
       {"dest/", "dest/data/", "dest/data/sub -> ../..", "dest/data/top.txt"}, true},
      {"planted link where the root goes",
       [](RestoreSafetyTest& t) { symlink("..", (t.scratch_.path() + "/box/dest/data").c_str()); },
       {"dest/", "dest/data -> .."}, true},
      {"planted link where a file goes",
       [](RestoreSafetyTest& t) {
         mkdir((t.scratch_.path() + "/box/dest/data").c_str(), 0700);
         WriteFile(t.scratch_.path() + "/box/outside.txt", "untouched");
         symlink("../../outside.txt", (t.scratch_.path() + "/box/dest/data/top.txt").c_str());
       },
       // The link is replaced by the file; what it pointed to stays as it was.
       {"dest/", "dest/data/", "dest/data/sub/", "dest/data/sub/a.txt", "dest/data/top.txt", "outside.txt"}, false},
  };
  mkdir((source_ + "/sub").c_str(), 0700);
  WriteFile(source_ + "/sub/a.txt", "in sub");
  WriteFile(source_ + "/top.txt", "on top");
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string box = EmptyBox();
    BK_Clear();
    Platform::RemoveTree(account_ + "/.Backup2");
    selected_.clear();
    // The saved root is chosen before the backup; names are changed in the
    // loaded model and links planted after it.
    const bool beforeBackup = c.what == std::string("saved root ending in ..");
    if (beforeBackup) c.prepare(*this);
    Backup();
    if (!beforeBackup) c.prepare(*this);
    Restore(box + "/dest");
    EXPECT_EQ(Tree(box), c.expected);
    EXPECT_EQ(BK_GetErrorCount() != 0, c.refused) << Errors();
    if (c.expected.back() == "outside.txt") {
      EXPECT_EQ(ReadFile(box + "/outside.txt"), "untouched");
    }
  }
}

// Saved links come back as links to where they pointed, whatever they point
// at; a link planted in the destination is replaced (where a saved link or
// file goes) or refused (where a folder goes), never followed.
TEST_F(RestoreSafetyTest, SavedLinksComeBackAsLinksAndPlantedLinksAreNeverFollowed) {
  const std::string outside = scratch_.path() + "/outside";
  mkdir(outside.c_str(), 0700);
  WriteFile(outside + "/victim", "untouched");
  mkdir((source_ + "/dir").c_str(), 0700);
  WriteFile(source_ + "/dir/inner.txt", "inner");
  WriteFile(source_ + "/kept.txt", "kept");
  symlink("kept.txt", (source_ + "/relative").c_str());
  symlink((outside + "/victim").c_str(), (source_ + "/absolute").c_str());
  symlink("dir", (source_ + "/to-dir").c_str());
  symlink("missing/nowhere", (source_ + "/dangling").c_str());
  saveLogs_ = 1;
  Backup();
  const std::vector<std::string> saved = {"dest/",
                                          "dest/data/",
                                          "dest/data/absolute -> " + outside + "/victim",
                                          "dest/data/dangling -> missing/nowhere",
                                          "dest/data/dir/",
                                          "dest/data/dir/inner.txt",
                                          "dest/data/kept.txt",
                                          "dest/data/relative -> kept.txt",
                                          "dest/data/to-dir -> dir"};
  struct TCase {
    const char* what;
    std::function<void(const std::string& data)> plant;  // in the destination, before the restore
    std::vector<std::string> expected;
    bool refused;
  };
  std::vector<std::string> refusedDir = saved;
  refusedDir.erase(std::find(refusedDir.begin(), refusedDir.end(), "dest/data/dir/inner.txt"));
  *std::find(refusedDir.begin(), refusedDir.end(), "dest/data/dir/") = "dest/data/dir -> " + outside;
  const std::vector<TCase> cases = {
      {"nothing planted", [](const std::string&) {}, saved, false},
      {"a link where a saved link goes",
       [&](const std::string& data) {
         mkdir(data.c_str(), 0700);
         symlink((outside + "/victim").c_str(), (data + "/relative").c_str());
       },
       saved, false},
      {"a link where a saved file goes",
       [&](const std::string& data) {
         mkdir(data.c_str(), 0700);
         symlink((outside + "/victim").c_str(), (data + "/kept.txt").c_str());
       },
       saved, false},
      {"a link where a saved folder goes",
       [&](const std::string& data) {
         mkdir(data.c_str(), 0700);
         symlink(outside.c_str(), (data + "/dir").c_str());
       },
       refusedDir, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string box = EmptyBox();
    c.plant(box + "/dest/data");
    Restore(box + "/dest");
    EXPECT_EQ(Tree(box), c.expected);
    EXPECT_EQ(BK_GetErrorCount() != 0, c.refused) << Errors();
    if (c.refused) {
      EXPECT_NE(Errors().find("(code 1921):"), std::string::npos) << Errors();
    }
    EXPECT_EQ(Tree(outside), std::vector<std::string>{"victim"});
    EXPECT_EQ(ReadFile(outside + "/victim"), "untouched");
  }

  // A link whose target changed, and a file that became a link: the next
  // snapshot holds them as they are now.
  unlink((source_ + "/relative").c_str());
  symlink("dir/inner.txt", (source_ + "/relative").c_str());
  unlink((source_ + "/kept.txt").c_str());
  symlink("dir", (source_ + "/kept.txt").c_str());
  Backup();
  BK_Clear();
  const std::string again = scratch_.path() + "/again";
  Restore(again);
  EXPECT_EQ(BK_GetErrorCount(), 0) << Errors();
  std::vector<std::string> tree = Tree(again);
  EXPECT_NE(std::find(tree.begin(), tree.end(), "data/relative -> dir/inner.txt"), tree.end());
  EXPECT_NE(std::find(tree.begin(), tree.end(), "data/kept.txt -> dir"), tree.end());
}

// Indexes written by a version without integrity records (every record taken
// out) are read and restored as before, and the log says they are unverified;
// the next backup adds records to what it writes.
TEST_F(RestoreSafetyTest, IndexesWithoutIntegrityRecordsAreReadUnverified) {
  WriteFile(source_ + "/a.txt", "alpha");
  mkdir((source_ + "/sub").c_str(), 0700);
  WriteFile(source_ + "/sub/b.txt", "beta");
  saveLogs_ = 1;
  Backup();
  const std::string station = account_ + "/.Backup2/" + StationFolderName("PC1");
  for (const auto& entry : std::filesystem::recursive_directory_iterator(station)) {
    if (entry.path().filename() != "Index") continue;
    std::string bytes = ReadFile(entry.path()), plain = test::WithoutIntegrityRecords(bytes);
    ASSERT_LT(plain.size(), bytes.size()) << entry.path();
    WriteFile(entry.path(), plain);
  }
  BK_Clear();
  ClearLogs();
  Restore(scratch_.path() + "/out");
  EXPECT_EQ(BK_GetErrorCode(), 0) << BK_GetErrorText();
  EXPECT_EQ(BK_GetErrorCount(), 0) << Errors();
  EXPECT_EQ(ReadFile(scratch_.path() + "/out/data/sub/b.txt"), "beta");
  std::string log = LastLog();
  EXPECT_NE(log.find("Main index " + station.substr(account_.size()) +
                     "/Index has no integrity records (written by an earlier version): read unverified"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("/Index) has no integrity records"), std::string::npos) << log;

  WriteFile(source_ + "/a.txt", "alpha, changed");
  Backup();
  EXPECT_NE(ReadFile(station + "/Index").find("DVINT"), std::string::npos);
}

TEST_F(RestoreSafetyTest, MissingDestinationIsMadeWithItsParentsAndCountsAreWhatReachedTheDisk) {
  WriteFile(source_ + "/a.txt", std::string(1000, 'a'));
  WriteFile(source_ + "/b.txt", std::string(234, 'b'));
  Backup();
  Restore(scratch_.path() + "/new/deeper/dest");
  EXPECT_EQ(BK_GetErrorCode(), 0) << BK_GetErrorText();
  EXPECT_EQ(ReadFile(scratch_.path() + "/new/deeper/dest/data/b.txt"), std::string(234, 'b'));
  int64_t bytes = 0;
  EXPECT_EQ(BK_GetRestoredFiles(&bytes), 2);
  EXPECT_EQ(bytes, 1234);

  // A destination that cannot be made: the task fails before restoring anything.
  WriteFile(scratch_.path() + "/plain", "a file where a folder should be");
  Restore(scratch_.path() + "/plain/dest");
  EXPECT_NE(BK_GetErrorCode(), 0);
  EXPECT_NE(std::string(BK_GetErrorText()).find(scratch_.path() + "/plain/dest"), std::string::npos)
      << BK_GetErrorText();
  EXPECT_EQ(BK_GetRestoredFiles(&bytes), 0);
  EXPECT_EQ(bytes, 0);

  // A file that fails is not counted: one piece damaged.
  TFile* a = Engine()->Model().Backups[0]->Roots.At(0)->Files.Find(u"a.txt");
  std::string piece = account_ + "/.Backup2/" + StationFolderName("PC1") + "/" + ObjectName(a->Hive->ID) + "/" +
                      ObjectName(a->Pieces[0]->ID);
  WriteFile(piece, std::string(1000, 'x'));
  Restore(scratch_.path() + "/again");
  EXPECT_EQ(BK_GetRestoredFiles(&bytes), 1);
  EXPECT_EQ(bytes, 234);
  // Nothing of the damaged file is left: it was new there.
  EXPECT_EQ(Tree(scratch_.path() + "/again"), (std::vector<std::string>{"data/", "data/b.txt"}));
}

// --- modes -------------------------------------------------------------------------

TEST_F(RestoreSafetyTest, FilesGetTheirSavedModesUnderTheUmask) {
  WriteFile(source_ + "/key", "private");
  chmod((source_ + "/key").c_str(), 0600);
  WriteFile(source_ + "/readonly", "read me");
  chmod((source_ + "/readonly").c_str(), 0444);
  WriteFile(source_ + "/script", "#!/bin/sh\n");
  chmod((source_ + "/script").c_str(), 0755);
  mkdir((source_ + "/folder").c_str(), 0700);
  WriteFile(source_ + "/folder/inside", "x");
  mkdir((source_ + "/locked").c_str(), 0500);
  saveLogs_ = 1;
  Backup();
  chmod((source_ + "/locked").c_str(), 0700);

  struct TCase {
    mode_t umask;
    mode_t key, readonly, script, folder, locked;
  };
  for (const TCase& c : {TCase{077, 0600, 0400, 0700, 0700, 0500}, TCase{022, 0600, 0444, 0755, 0755, 0555},
                         TCase{002, 0600, 0444, 0755, 0775, 0555}}) {
    SCOPED_TRACE(c.umask);
    std::string to = scratch_.path() + "/restored" + std::to_string(c.umask);
    ClearLogs();
    mode_t previous = ::umask(c.umask);
    Restore(to);
    ::umask(previous);
    EXPECT_EQ(BK_GetErrorCount(), 0) << Errors();
    EXPECT_EQ(ModeOf(to + "/data/key"), c.key);
    EXPECT_EQ(ModeOf(to + "/data/readonly"), c.readonly);
    EXPECT_EQ(ModeOf(to + "/data/script"), c.script);
    EXPECT_EQ(ModeOf(to + "/data/folder"), c.folder);
    EXPECT_EQ(ModeOf(to + "/data/locked"), c.locked);
    // Only the read-only folder had an attribute to set.
    std::string log = LastLog();
    size_t said = 0;
    for (size_t at = log.find("Folder attributes successfully restored"); at != std::string::npos;
         at = log.find("Folder attributes successfully restored", at + 1))
      ++said;
    EXPECT_EQ(said, 1u);
  }

  // Over an existing file the saved mode wins over the replaced file's.
  std::string to = scratch_.path() + "/restored18";
  chmod((to + "/data/script").c_str(), 0700);
  chmod((to + "/data/key").c_str(), 0755);
  mode_t previous = ::umask(022);
  Restore(to);
  ::umask(previous);
  EXPECT_EQ(ModeOf(to + "/data/script"), mode_t(0755));
  EXPECT_EQ(ModeOf(to + "/data/key"), mode_t(0600));
}

// --- the task log ------------------------------------------------------------------

TEST_F(RestoreSafetyTest, RestoreLogShowsDatesAsText) {
  WriteFile(source_ + "/a.txt", "dated");
  struct timespec times[2] = {{1257430029, 0}, {1257430029, 0}};
  utimensat(AT_FDCWD, (source_ + "/a.txt").c_str(), times, 0);
  Backup();
  saveLogs_ = 1;
  Restore(scratch_.path() + "/out");
  std::string log = LastLog();
  std::string expected = "  File date: " + Platform::ShortDateTimeText(Platform::UnixToLocalDateTime(1257430029));
  EXPECT_NE(log.find(expected + "\r\n"), std::string::npos) << log;
  EXPECT_NE(expected.find("2009"), std::string::npos) << expected;  // the full year, not a day count
}

// --- answering the host while a task works --------------------------------------------

// Times a call from the host's side.
template <class F>
double Timed(F&& f) {
  auto start = Clock::now();
  f();
  return SecondsSince(start);
}

// What the host asks while a task works: each answers at once, also those that
// take the engine lock.
void ExpectResponsive(int32_t kind) {
  EXPECT_LT(Timed([&] { EXPECT_EQ(BK_GetState(), kind); }), 0.5);
  EXPECT_LT(Timed([] { BK_GetSpeed(); }), 0.5);
  EXPECT_LT(Timed([] { BK_GetErrorCount(); }), 0.5);
  EXPECT_LT(Timed([] {
              BK_Lock();
              BK_GetCurrentJob();
              BK_Unlock();
            }),
            0.5);
}

// Storage that takes its time: each action of the kind waits (up to a bound)
// until the task is stopped.
std::function<void(const TStorageAction&)> Slow(std::function<bool(const TStorageAction&)> which,
                                                std::atomic<int>* seen, int milliseconds) {
  return [which, seen, milliseconds](const TStorageAction& a) {
    if (!which(a)) return;
    *seen += 1;
    auto start = Clock::now();
    while (BK_GetState() != btIdle && SecondsSince(start) * 1000 < milliseconds)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  };
}

TEST_F(RestoreSafetyTest, HostCallsAnswerDuringALongRestoreAndTheStopEndsItEarly) {
  const int kFiles = 300;
  for (int i = 0; i < kFiles; ++i) WriteFile(source_ + "/f" + std::to_string(1000 + i), std::string(100 + i, 'x'));
  Backup();
  std::atomic<int> pieces{0};
  CreateEngine().SetStorageInspector(
      Slow([](const TStorageAction& a) { return a.Kind == skReadFile && a.Name != kIndexName; }, &pieces, 20));
  std::string to = scratch_.path() + "/out";
  destination_ = Platform::Utf8ToUtf16(to);
  Start(&StartRestore);
  for (int i = 0; i < 500 && pieces < 20; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(pieces.load(), 20);
  ExpectResponsive(btRestore);
  EXPECT_LT(Timed([] { BK_Stop(); }), 0.5);
  ASSERT_TRUE(Wait());
  EXPECT_EQ(BK_GetErrorCode(), kCanceledByUserCode);
  int64_t bytes = 0;
  int32_t restored = BK_GetRestoredFiles(&bytes);
  EXPECT_LT(restored, kFiles / 2);
  // What is there is whole; nothing half-written or temporary stays.
  std::vector<std::string> tree = Tree(to + "/data");
  EXPECT_EQ(int32_t(tree.size()), restored);
  for (const std::string& name : tree) EXPECT_EQ(ReadFile(to + "/data/" + name).size(), 100 + std::stoul(name.substr(1)) - 1000);
}

TEST_F(RestoreSafetyTest, HostCallsAnswerDuringALongIndexLoad) {
  WriteFile(source_ + "/a.txt", "x");
  Backup();
  BK_Clear();
  std::atomic<int> loads{0};
  CreateEngine().SetStorageInspector(
      Slow([](const TStorageAction& a) { return a.Kind == skReadFile && a.Name == kIndexName && a.Folder.empty(); },
           &loads, 5000));
  Start([](Common::TBackupEngineConfiguration p) { BK_Read(p, 0); });
  for (int i = 0; i < 500 && loads == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(loads.load(), 1);
  ExpectResponsive(btRead);
  EXPECT_LT(Timed([] { EXPECT_EQ(BK_IsReady(), 0); }), 0.5);
  EXPECT_LT(Timed([] { BK_Stop(); }), 0.5);
  ASSERT_TRUE(Wait());
  EXPECT_EQ(BK_GetErrorCode(), kCanceledByUserCode);
}

TEST_F(RestoreSafetyTest, HostCallsAnswerDuringARetryWait) {
  WriteFile(source_ + "/a.txt", "stored");
  Backup();
  // The piece becomes something that cannot be opened for reading (a socket):
  // each attempt fails and the engine waits a minute before the next one.
  TFile* a = Engine()->Model().Backups[0]->Roots.At(0)->Files.Find(u"a.txt");
  std::string piece = account_ + "/.Backup2/" + StationFolderName("PC1") + "/" + ObjectName(a->Hive->ID) + "/" +
                      ObjectName(a->Pieces[0]->ID);
  unlink(piece.c_str());
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string shortName = scratch_.path() + "/s";
  ASSERT_LT(shortName.size(), sizeof address.sun_path);
  strcpy(address.sun_path, shortName.c_str());
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(rename(shortName.c_str(), piece.c_str()), 0);
  networkAttempts_ = 3;
  networkDelay_ = 60000;
  saveLogs_ = 1;
  std::atomic<int> reads{0};
  CreateEngine().SetStorageInspector(
      Slow([](const TStorageAction& a) { return a.Kind == skReadFile && a.Name != kIndexName; }, &reads, 0));
  destination_ = Platform::Utf8ToUtf16(scratch_.path() + "/out");
  Start(&StartRestore);
  auto waiting = [&] { return LastLog().find("Trying again in") != std::string::npos; };
  for (int i = 0; i < 500 && !waiting(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(waiting()) << LastLog();
  ExpectResponsive(btRestore);
  EXPECT_LT(Timed([] { BK_Stop(); }), 0.5);
  ASSERT_TRUE(Wait());
  EXPECT_EQ(BK_GetErrorCode(), kCanceledByUserCode);
  close(s);
}

// --- what a backup leaves out ---------------------------------------------------------

TEST_F(RestoreSafetyTest, SpecialFilesAreListedAsSkippedNotAsErrors) {
  WriteFile(source_ + "/kept.txt", "kept");
  symlink("kept.txt", (source_ + "/link").c_str());
  mkfifo((source_ + "/pipe").c_str(), 0600);
  mkfifo((source_ + "/masked.tmp").c_str(), 0600);  // left out by the mask: not listed
  mask_ = u"*.tmp";
  saveLogs_ = 1;
  Backup();
  EXPECT_EQ(BK_GetErrorCount(), 0) << Errors();
  int32_t count = 0;
  std::string items = BK_GetSkippedItems(&count);
  EXPECT_EQ(count, 1);  // the link is saved as a link
  EXPECT_EQ(items, source_ + "/pipe\r\n");
  std::string log = LastLog();
  EXPECT_NE(log.find("1 item(s) skipped, neither regular files, symbolic links nor folders (not saved, not errors):\r\n  " + source_ +
                     "/pipe\r\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Skipping " + source_ + "/pipe"), std::string::npos);
}

TEST_F(RestoreSafetyTest, AQueuedFileReplacedByAPipeDoesNotBlockTheBackup) {
  WriteFile(source_ + "/changing", "a file now, a pipe when it is read");
  WriteFile(source_ + "/kept", "stays");
  const std::string pipe = source_ + "/changing";
  // The hive folder of a new file is made right before the file is opened, on
  // the task's own connection when there is only one (a lane would make it
  // while the task thread goes on).
  CreateEngine().SetConnections(1);
  struct TRestoreConnections {
    ~TRestoreConnections() { CreateEngine().SetConnections(TBackupManager::kDefaultConnections); }
  } restore;
  CreateEngine().SetStorageInspector([&](const TStorageAction& a) {
    if (a.Kind == skCreateFolder && ModeOf(pipe) != mode_t(-1) && !S_ISFIFO(ModeOf(pipe))) {
      unlink(pipe.c_str());
      mkfifo(pipe.c_str(), 0600);
    }
  });
  Start(&BK_Write);
  bool finished = Wait(20);
  if (!finished) {
    // Let a blocked task go before failing.
    int fd = open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) close(fd);
  }
  ASSERT_TRUE(finished);
  EXPECT_EQ(BK_GetErrorCode(), 0) << BK_GetErrorText();
  int32_t count = 0;
  EXPECT_EQ(std::string(BK_GetSkippedItems(&count)), pipe + "\r\n");
}

TEST(DateTextTest, FullYearInTheUsersFormat) {
  Platform::TDateTime date = 0;
  ASSERT_TRUE(Platform::TryEncodeDateTime({2009, 11, 5, 14, 7, 9, 0}, date));
  std::string text = Platform::ShortDateTimeText(date);
  EXPECT_NE(text.find("2009"), std::string::npos) << text;
  if (Platform::ShortDateTimeFormat() == "%d/%m/%Y %H:%M:%S") {
    EXPECT_EQ(text, "05/11/2009 14:07:09");
  }
}

}  // namespace
