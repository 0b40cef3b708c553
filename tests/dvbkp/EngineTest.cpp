// Backups end to end through the BK_ exports, with the local-folder client as
// the account: the engine, the transfer library and real files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <fstream>
#include <random>
#include <sstream>

#include "Platform/Messages.h"
#include "Platform/Text.h"
#include "RepositoryFixture.h"
#include "TestBuffers.h"
#include "dvbkp/Backup.h"
#include "dvbkp/StationName.h"
#include "dvbkp/dvbkp.h"

using namespace dvbkp;
using TestSupport::TScratchFolder;

namespace {

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Random(size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (char& c : s) c = char(g());
  return s;
}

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
  }
  static void Read(Common::TBackupEngineConfiguration p) { BK_Read(p, 0); }

  int64_t Uploaded() { return Engine()->Monitor().BytesUploaded.load(); }

  // The snapshot tree as "path size" lines.
  std::vector<std::string> Listing(int snapshot) {
    std::vector<std::string> out;
    BK_Lock();
    std::function<void(TBackupNode, std::string)> walk = [&](TBackupNode n, std::string path) {
      path += Platform::Utf16ToUtf8(BK_GetNodeName(n));
      if (BK_GetNodeType(n) == 1) {
        out.push_back(path + " " + std::to_string(BK_GetNodeSize(n)));
        return;
      }
      for (int i = 0; i < BK_GetSubNodeCount(n); ++i) walk(BK_GetSubNode(n, i), path + "/");
    };
    for (int r = 0; r < BK_GetBackupRootCount(snapshot); ++r) walk(BK_GetBackupRoot(snapshot, r), "");
    BK_Unlock();
    for (std::string& line : out) line = line.substr(source_.size());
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
  std::string big = Random(2621440, 1);  // 2.5 MiB: three pieces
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
    WriteFile(source_ + "/changing.bin", Random(100000, uint32_t(round + 10)));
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

}  // namespace
