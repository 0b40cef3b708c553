// Storage actions against a real local-folder client loaded from the transfer
// library, with failures injected around it.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "RepositoryFixture.h"
#include "TestBuffers.h"
#include "dvbkp/Index.h"
#include "dvbkp/Integrity.h"
#include "dvbkp/StationName.h"
#include "dvbkp/Storage.h"

using namespace dvbkp;
using namespace dvbkp::test;
using TestSupport::ReadFile;
using TestSupport::TScratchFolder;
using TestSupport::WriteFile;

namespace {

// The local-folder client, with switches that make an operation fail.
class TFaultyClient : public TClient {
 public:
  // Each failure counter below is decremented once per injected failure, so setting it to N makes
  // the next N calls fail and later calls reach the real local-folder client; tests set 100 to
  // make every retry fail.
  TFaultyClient() : TClient(2) {}
  int putFailures = 0;        // PutBinary writes half of the data, then fails
  int appendFailures = 0;     // AppendBinary fails before writing
  int lostRenameReplies = 0;  // Rename happens, but the reply says it failed
  int deleteFailures = 0;
  // Every injected failure reports this code, and the runner's retry decision reads it:
  // QuotaEndsAtOnceAndStopEndsTheWait switches it to 0x2070D and then sees only one put instead of
  // three.
  int32_t failureCode = 0x20706;
  bool noCopyCommand = false;  // Copy fails as on a server without a copy command
  // Call counters that tests compare before and after an action, e.g. three puts for a runner with
  // three attempts, or zero gets when an extend needs no download.
  int puts = 0, appends = 0, gets = 0;

  bool Copy(const std::string& from, const std::string& to, TError& e) override {
    if (!noCopyCommand) return TClient::Copy(from, to, e);
    e.Code = 0x20710;
    e.Text = "The server has no copy command";
    return false;
  }
  bool GetBinary(const std::string& path, std::string& target, int32_t* progress, TError& e) override {
    ++gets;
    return TClient::GetBinary(path, target, progress, e);
  }

  // The failing branch still writes the first half of the data, so the target is left as a cut
  // connection would leave it; tests then check that the stored file keeps its previous content.
  bool PutBinary(const void* data, int32_t length, const std::string& path, int32_t* progress, TError& e) override {
    ++puts;
    if (putFailures > 0) {
      --putFailures;
      TClient::PutBinary(data, length / 2, path, progress, e);
      return Fail(e);
    }
    return TClient::PutBinary(data, length, path, progress, e);
  }
  bool AppendBinary(const void* data, int32_t length, const std::string& path, int32_t* progress,
                    TError& e) override {
    ++appends;
    if (appendFailures > 0) {
      --appendFailures;
      return Fail(e);
    }
    return TClient::AppendBinary(data, length, path, progress, e);
  }
  // The rename is really carried out before the failure is reported, so a retry meets a file that
  // already has the new content; LostRenameReplyDoesNotAppendTwice checks that the retry does not
  // add the chunk a second time.
  bool Rename(const std::string& from, const std::string& to, TError& e) override {
    bool ok = TClient::Rename(from, to, e);
    if (ok && lostRenameReplies > 0) {
      --lostRenameReplies;
      return Fail(e);
    }
    return ok;
  }
  bool DeleteFile(const std::string& path, TError& e) override {
    if (deleteFailures > 0) {
      --deleteFailures;
      return Fail(e);
    }
    return TClient::DeleteFile(path, e);
  }

 private:
  // The text imitates a server reply; RetriesThenGivesUpWithTheServersError expects exactly this
  // code and text in the final EBackupError and in each logged failure.
  bool Fail(TError& e) {
    e.Code = failureCode;
    e.Text = "Failed to send file\r\n421 Connection lost";
    return false;
  }
};

// A clock that never really waits: SleepMs only advances now, and the runner sleeps in 1000 ms
// steps, so a 300000 ms retry delay costs 300 calls.
class TFakeClock : public IClock {
 public:
  int64_t now = 0;
  int sleeps = 0;
  // With -1 the stop flag is never set, since sleeps starts at 0 and only grows; a positive value
  // raises *stop on that call, which acts as a user cancel in the middle of a wait.
  int stopAfterSleeps = -1;
  std::atomic<bool>* stop = nullptr;
  int64_t NowMs() override { return now; }
  void SleepMs(int64_t ms) override {
    now += ms;
    if (++sleeps == stopAfterSleeps) *stop = true;
  }
};


class StorageTest : public ::testing::Test {
 protected:
  // Creates the local station folder that the client sees under its root, so Station() is where
  // the files written through storage_ appear and can be read back directly.
  StorageTest() {
    mkdir((folder_.path() + "/.Backup2").c_str(), 0700);
    mkdir(Station().c_str(), 0700);
  }
  std::string Station() const { return folder_.path() + "/.Backup2/" + StationFolderName("PC1"); }
  // The delay is in milliseconds; the defaults give one attempt with no wait, so any injected
  // failure is thrown at once.
  TStorageRunner Runner(int attempts = 1, int delay = 0) {
    return TStorageRunner(storage_, log_, clock_, stop_, TRetrySettings{attempts, delay});
  }

  TScratchFolder folder_;  // the local client's root, made current before the client
  TFaultyClient client_;
  // storage_ addresses the station folder by its encoded name, StationFolderName("PC1"), under
  // kBackupRoot.
  TServerStorage storage_{client_, std::string(kBackupRoot) + "/" + StationFolderName("PC1"), &log_};
  TLogLines log_;
  TFakeClock clock_;
  // Shared by every runner and, once a test sets clock_.stop, raised by the fake clock.
  std::atomic<bool> stop_{false};
};

TEST_F(StorageTest, ReadsWritesAndFolders) {
  TStorageRunner runner = Runner();
  EXPECT_EQ(runner.Read("", "Index"), "");  // no index yet: empty, not an error
  runner.Write("", "Index", "abc", 3, false);  // extending a missing file creates it
  runner.Write("", "Index", "def", 3, false);
  EXPECT_EQ(runner.Read("", "Index"), "abcdef");
  runner.Write("", "Index", "new", 3, true);
  EXPECT_EQ(ReadFile(Station() + "/Index"), "new");

  runner.CreateFolder("00000000");
  runner.Write("00000000", "00000001", "piece", 5, true, true);
  runner.CreateFolder("00000000");  // an existing hive folder is replaced by an empty one
  EXPECT_EQ(runner.Read("00000000", "00000001"), "");
  EXPECT_EQ(runner.ListFolders(), std::vector<std::string>{"00000000"});
  runner.DeleteFolder("00000000", false);
  EXPECT_TRUE(runner.ListFolders().empty());
  EXPECT_TRUE(log_.Has("Data successfully written"));
  EXPECT_TRUE(log_.Has("Directory successfully created"));
}

TEST_F(StorageTest, InterruptedWritesKeepThePreviousContent) {
  TStorageRunner runner = Runner();
  runner.Write("", "Index", "complete", 8, true);
  client_.putFailures = 1;
  EXPECT_THROW(runner.Write("", "Index", "replacement", 11, true), EBackupError);
  EXPECT_EQ(ReadFile(Station() + "/Index"), "complete");
  client_.appendFailures = 1;
  EXPECT_THROW(runner.Write("", "Index", "+more", 5, false), EBackupError);
  EXPECT_EQ(ReadFile(Station() + "/Index"), "complete");
}

// Without a copy command an extend uploads the whole new content to TEMP and
// renames it: a cut upload leaves the previous content, a retry after a lost
// reply stores the new bytes once, and the content this client wrote last
// spares the next extend a download, unless the file changed meanwhile.
TEST_F(StorageTest, ExtendsWithoutACopyCommandKeepThePreviousContent) {
  client_.noCopyCommand = true;
  // once has a single attempt, so the cut upload throws; twice has two, so it can retry after the
  // lost rename reply.
  TStorageRunner once = Runner(), twice = Runner(2);
  const std::string index = Station() + "/Index";
  once.Write("", "Index", "complete", 8, true);
  client_.putFailures = 1;
  // The last argument is the size the file held before this extend: the 8 bytes of "complete".
  EXPECT_THROW(once.Write("", "Index", "+more", 5, false, false, 8), EBackupError);
  EXPECT_EQ(ReadFile(index), "complete");
  EXPECT_TRUE(log_.Has("The server has no copy command (neither CPFR nor SITE CPFR): files are extended by "
                       "uploading their whole new content to TEMP and renaming it over them"));

  client_.lostRenameReplies = 1;
  twice.Write("", "Index", "+more", 5, false, false, 8);
  EXPECT_EQ(ReadFile(index), "complete+more");

  // Downloads is the number of GetBinary calls the extend should make to fetch the current content
  // before uploading the whole new file.
  struct TStep {
    const char* Name;
    std::string Behind;  // written over the file from outside first, if any
    const char* Bytes;
    int Downloads;
  };
  // The steps run in order on the same runner: a download is expected when the client has no
  // record of the content or the file was replaced from outside, and none when this client wrote
  // the content last.
  const TStep steps[] = {
      {"content unknown here", "", "!", 1},
      {"content written here last", "", "?", 0},
      {"changed behind the client's back", "other", "#", 1},
      {"written here again", "", "$", 0},
  };
  std::string expected = "complete+more";
  for (const TStep& step : steps) {
    SCOPED_TRACE(step.Name);
    // Rewriting the file from outside also resets expected, so the size passed next is 5 ("other")
    // rather than the 14 bytes this client last wrote.
    if (!step.Behind.empty()) WriteFile(index, expected = step.Behind);
    const int gets = client_.gets;
    // The first step passes 13, the size of "complete+more".
    twice.Write("", "Index", step.Bytes, 1, false, false, int64_t(expected.size()));
    expected += step.Bytes;
    EXPECT_EQ(ReadFile(index), expected);
    EXPECT_EQ(client_.gets - gets, step.Downloads);
  }
  // After every extend, TEMP has been renamed away, so no temporary file is left in the station
  // folder.
  EXPECT_FALSE(std::ifstream(Station() + "/TEMP").good());
}

TEST_F(StorageTest, RetriesThenGivesUpWithTheServersError) {
  // Three attempts mean two waits of 300000 ms each; the log shows 300000 / 60000 as "5.00 min".
  TStorageRunner runner = Runner(3, 300000);
  // More failures than attempts, so every put fails and the runner gives up.
  client_.putFailures = 100;
  try {
    runner.Write("", "Index", "x", 1, true);
    FAIL();
  } catch (const EBackupError& e) {
    EXPECT_EQ(e.Code, 0x20706);
    EXPECT_EQ(e.Text, "Failed to send file\r\n421 Connection lost");
  }
  EXPECT_EQ(client_.puts, 3);
  EXPECT_EQ(log_.Count("Trying again in 5.00 min..."), 2);
  EXPECT_EQ(log_.Count("Too much errors, giving up"), 1);
  EXPECT_EQ(log_.Count("Failed to write remote file. Error code: 00020706. Error details: Failed to send file\r\n"
                       "421 Connection lost"),
            3);
  // 2 waits × 300000 ms = 600000 ms, done as 600 sleeps of 1000 ms.
  EXPECT_EQ(clock_.now, 600000);  // waited in one-second steps, never really
  EXPECT_EQ(clock_.sleeps, 600);
}

TEST_F(StorageTest, QuotaEndsAtOnceAndStopEndsTheWait) {
  {
    TStorageRunner runner = Runner(3, 300000);
    client_.putFailures = 100;
    // With this code the runner makes no second attempt and reports its own text instead of the
    // server's.
    client_.failureCode = 0x2070D;
    try {
      runner.Write("", "Index", "x", 1, true);
      FAIL();
    } catch (const EBackupError& e) {
      EXPECT_EQ(e.Code, 0x2070D);
      EXPECT_EQ(e.Text, "Quota limit exceeded");
    }
    EXPECT_EQ(client_.puts, 1);
  }
  {
    client_.failureCode = 0x20706;
    // puts is reset so that this block counts only its own attempts; sleeps keeps growing, so the
    // stop point is set relative to its current value.
    client_.puts = 0;
    clock_.stop = &stop_;
    // The cancel comes 10 sleeps into the first wait, before any second put, and its error
    // replaces the server's.
    clock_.stopAfterSleeps = clock_.sleeps + 10;
    TStorageRunner runner = Runner(3, 300000);
    try {
      runner.Write("", "Index", "x", 1, true);
      FAIL();
    } catch (const EBackupError& e) {
      EXPECT_EQ(e.Code, 0x60001);
      EXPECT_EQ(e.Text, "Canceled by user");
    }
    EXPECT_EQ(client_.puts, 1);
  }
}

TEST_F(StorageTest, LostRenameReplyDoesNotAppendTwice) {
  // The 1000 ms delay is logged as 1000 / 60000 ≈ 0.0167, rounded to "0.02 min".
  TStorageRunner runner = Runner(3, 1000);
  runner.Write("", "Index", "chunk1", 6, false);
  client_.lostRenameReplies = 1;
  runner.Write("", "Index", "chunk2", 6, false, false, 6);  // the index held 6 bytes before
  EXPECT_EQ(ReadFile(Station() + "/Index"), "chunk1chunk2");
  EXPECT_EQ(log_.Count("Trying again in 0.02 min..."), 1);
}

TEST_F(StorageTest, ToleratedDeletionsSucceedOnlyWhenTheObjectIsGone) {
  // A tolerated deletion of a missing object succeeds without logging a failure.
  TStorageRunner runner = Runner(2, 1000);
  runner.DeleteFile("", "never-existed", true);
  runner.DeleteFolder("FFFFFFFF", true);
  // Not tolerated: the first attempt fails, the retry finds the file gone.
  runner.DeleteFile("", "never-existed", false);
  EXPECT_EQ(log_.Count("Failed to delete remote file. Error code: 00020704. Error details: Failed to delete remote "
                       "file\r\nSystem message: No such file or directory"),
            1);
  // A file that stays is not reported as deleted.
  runner.Write("", "piece", "p", 1, true);
  // Five failures outlast the two attempts, so even a tolerated deletion throws while the file
  // still exists.
  client_.deleteFailures = 5;
  EXPECT_THROW(runner.DeleteFile("", "piece", true), EBackupError);
  EXPECT_EQ(ReadFile(Station() + "/piece"), "p");
}

TEST_F(StorageTest, MissingIndexBesideHiveFoldersIsAnError) {
  TStorageRunner runner = Runner();
  TRepository model;
  {
    TIndexStore index(model, runner, log_);
    index.LoadMainIndex(true);  // a new station: empty repository
    EXPECT_TRUE(model.Loaded());
    EXPECT_TRUE(model.Backups.empty());
  }
  // A hive folder with no main index next to it makes LoadMainIndex throw an error whose text
  // names the folder.
  mkdir((Station() + "/00000003").c_str(), 0700);
  model.Clear();
  TIndexStore index(model, runner, log_);
  try {
    index.LoadMainIndex(true);
    FAIL();
  } catch (const EBackupError& e) {
    EXPECT_EQ(e.Code, -1);
    EXPECT_NE(e.Text.find("00000003"), std::string::npos);
  }
  EXPECT_FALSE(model.Loaded());
}

TEST_F(StorageTest, CorruptedIndexIsRewrittenCompactOnLoad) {
  TStorageRunner runner = Runner();
  std::string good = Chunk(ckTextsAdd, U32(1) + TextRec(0, u"C:\\Data")) + Chunk(ckBackupAdd, BackupRec(1, 40000));
  // Two extra bytes follow the valid chunks; the load must treat them as damage, drop them and
  // rewrite the index.
  runner.Write("", "Index", (good + "\x20\x00").data(), int32_t(good.size() + 2), true);
  TRepository model;
  TIndexStore index(model, runner, log_);
  index.LoadMainIndex(true);
  EXPECT_FALSE(model.Corrupted());
  EXPECT_TRUE(log_.Has("Rewriting main index..."));
  // Rewritten with its integrity record.
  std::string sealed = good + IntegrityRecord(good, 0);
  EXPECT_EQ(ReadFile(Station() + "/Index"), sealed);
  // IndexSize follows the rewritten file, integrity record included.
  EXPECT_EQ(model.IndexSize, int64_t(sealed.size()));
}

TEST_F(StorageTest, FailedAppendsRollBack) {
  TStorageRunner runner = Runner();
  TRepository model;
  TIndexStore index(model, runner, log_);
  index.LoadMainIndex(false);
  THive* hive = model.NewHive();
  index.AppendHive(hive, ckHivesAdd, 0);
  runner.CreateFolder(ObjectName(hive->ID));
  TPiece* piece = model.NewPiece(hive, 10, 1);
  index.AppendPiece(hive, piece, ckPiecesAdd, 0);
  EXPECT_EQ(hive->IndexSize, 22 + 37);  // the chunk and its integrity record

  client_.appendFailures = 1;  // a hive append fails: the hive is reset, the model stays
  EXPECT_THROW(index.AppendPiece(hive, piece, ckPieceUpdate, stComplete), EBackupError);
  EXPECT_TRUE(hive->Pieces.Empty());
  EXPECT_FALSE(hive->Flags & rfLoaded);
  EXPECT_EQ(model.Hives.Count(), 1u);

  client_.appendFailures = 1;  // a main index append fails: the model is cleared
  EXPECT_THROW(index.AppendHive(hive, ckHiveUpdate, stComplete), EBackupError);
  EXPECT_EQ(model.Hives.Count(), 0u);
  EXPECT_FALSE(model.Loaded());
}

}  // namespace

namespace {

// TLocalStorage works directly in the given folder, with no .Backup2 or station subfolder, and
// reports its own codes with system error text.
TEST(LocalStorageTest, StationFolderOnALocalDisk) {
  TScratchFolder folder;
  TLocalStorage storage(folder.path());
  TLogLines log;
  std::atomic<bool> stop{false};
  // The real clock is harmless here because there is a single attempt with no delay.
  TStorageRunner runner(storage, log, SystemClock(), stop, TRetrySettings{1, 0});
  EXPECT_EQ(runner.Read("", "Index"), "");
  runner.Write("", "Index", "ab", 2, false);
  runner.Write("", "Index", "cd", 2, false);
  EXPECT_EQ(runner.Read("", "Index"), "abcd");
  runner.Write("", "Index", "new", 3, true);
  EXPECT_EQ(ReadFile(folder.path() + "/Index"), "new");
  runner.CreateFolder("00000000");
  runner.Write("00000000", "00000000", "piece", 5, true);
  EXPECT_EQ(runner.ListFolders(), std::vector<std::string>{"00000000"});
  runner.DeleteFile("00000000", "missing", true);
  try {
    runner.DeleteFile("00000000", "missing", false);
    FAIL();
  } catch (const EBackupError& e) {
    EXPECT_EQ(e.Code, 1);
    EXPECT_EQ(e.Text, "System error (No such file or directory)");
  }
  runner.DeleteFolder("00000000", false);
  EXPECT_TRUE(runner.ListFolders().empty());
  try {
    runner.DeleteFolder("00000000", false);
    FAIL();
  } catch (const EBackupError& e) {
    EXPECT_EQ(e.Code, 0x207);
    EXPECT_EQ(e.Text, "Failed to delete directory (No such file or directory)");
  }
  // Tolerated deletion of a folder that is already gone succeeds.
  runner.DeleteFolder("00000000", true);
}

}  // namespace
