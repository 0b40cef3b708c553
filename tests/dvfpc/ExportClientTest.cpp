// The export archive client on its own: files collected in memory, committed
// by renames or at the end, refusals for committed files, key records and the
// speed shown to the host. Archives are read back with the archive reader.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "ExportKeys.h"
#include "TestBuffers.h"
#include "dvfpc/RSA.h"
#include "tools/export/ArchiveReader.h"

using namespace dvfpc;
using ExportTest::Keys;
using TestSupport::ReadFile;
using TestSupport::TReadBuffer;
using TestSupport::TScratchFolder;

namespace {

int64_t SizeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

class ExportClientTest : public ::testing::Test {
 protected:
  TScratchFolder folder_;
  TRSAExportClient client_;
  std::string base_ = folder_.path() + "/archive";

  void Configure(const std::string& keyFile) {
    Common::TClientConfiguration config{};
    config.ClientKind = Common::ckExport;
    config.Username = base_.c_str();
    config.Password = keyFile.c_str();
    client_.SetConfiguration(config);
  }
  void Put(const std::u16string& name, const std::string& bytes) {
    TReadBuffer data(bytes);
    client_.PutBinary(&data, name, nullptr);
  }
  // The archive's files as the reader sees them, in the order they were written.
  std::vector<std::pair<std::string, std::string>> ReadBack() {
    dvtools::TArchiveReader reader(base_, Keys().Main.Private);
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& e : reader.Entries()) {
      std::string path = folder_.path() + "/out";
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      reader.Extract(e, fd);
      ::close(fd);
      files.emplace_back(e.Name, ReadFile(path));
    }
    return files;
  }
  std::string FailureText(const std::function<void()>& operation) {
    client_.ClearError();
    try {
      operation();
    } catch (const EClientError& e) {
      EXPECT_EQ(e.Code, -1);
      return client_.ErrorText();
    } catch (const std::exception& e) {
      return e.what();  // a stream's error: the exports give it code -1
    }
    return "(no failure)";
  }
};

using Files = std::vector<std::pair<std::string, std::string>>;

}  // namespace

TEST_F(ExportClientTest, IndexRenamesWaitForFinalizeOtherRenamesWriteAtOnce) {
  Configure(Keys().Main.Public);
  Put(u"/s/TEMP", "index bytes");
  client_.RenameRemoteFile(u"/s/TEMP", u"/s/Index");
  EXPECT_EQ(SizeOf(base_ + ".000"), 0);  // nothing written for the index yet
  EXPECT_TRUE(client_.FileExists(u"/s/Index"));
  EXPECT_FALSE(client_.FileExists(u"/s/TEMP"));
  ASSERT_NE(client_.Find("/s/Index"), nullptr);
  EXPECT_FALSE(client_.Find("/s/Index")->Committed);

  Put(u"/s/TEMP", "piece one");
  client_.RenameRemoteFile(u"/s/TEMP", u"/s/00000001/00000001");
  EXPECT_EQ(SizeOf(base_ + ".000"), 9);  // written by the rename
  EXPECT_TRUE(client_.Find("/s/00000001/00000001")->Committed);
  Put(u"/s/00000001/Index", "hive index");  // put alone commits nothing

  client_.Finalize();
  // Uncommitted files go last to first in name order.
  EXPECT_EQ(ReadBack(), (Files{{"/s/00000001/00000001", "piece one"},
                               {"/s/Index", "index bytes"},
                               {"/s/00000001/Index", "hive index"}}));
  EXPECT_FALSE(client_.FileExists(u"/s/Index"));  // the list is emptied
}

TEST_F(ExportClientTest, RenameOntoAnUncommittedTargetReplacesIt) {
  Configure(Keys().Main.Public);
  Put(u"/a/Index", "old index");
  Put(u"/a/TEMP", "new index");
  client_.RenameRemoteFile(u"/a/TEMP", u"/a/Index");
  EXPECT_FALSE(client_.FileExists(u"/a/TEMP"));
  EXPECT_EQ(client_.Find("/a/Index")->Content, "new index");

  Put(u"/b", "old b");
  Put(u"/c", "new b");
  client_.RenameRemoteFile(u"/c", u"/b");
  client_.Finalize();
  EXPECT_EQ(ReadBack(), (Files{{"/b", "new b"}, {"/a/Index", "new index"}}));
}

TEST_F(ExportClientTest, PutAppendCopyAndDeleteBuildTheContent) {
  Configure(Keys().Main.Public);
  Put(u"/x", "abc");
  TReadBuffer more("def");
  client_.AppendBinary(&more, u"/x", nullptr);
  client_.AppendBinary(&more, u"/new", nullptr);  // created by the append
  client_.CopyRemoteFile(u"/x", u"/y");
  Put(u"/gone", "deleted before the end");
  client_.DeleteRemoteFile(u"/gone");
  client_.DeleteRemoteFile(u"/never there");  // ignored
  Put(u"/empty", "");
  client_.Finalize();
  EXPECT_EQ(ReadBack(), (Files{{"/y", "abcdef"}, {"/x", "abcdef"}, {"/new", "def"}, {"/empty", ""}}));
}

TEST_F(ExportClientTest, CommittedFilesAndUnsupportedOperationsFailWithTheirTexts) {
  Configure(Keys().Main.Public);
  Put(u"/done", "committed");
  client_.RenameRemoteFile(u"/done", u"/done2");
  Put(u"/open", "not yet");
  TReadBuffer data("x");
  struct {
    std::function<void()> operation;
    std::string text;
  } cases[] = {
      {[&] { client_.PutBinary(&data, u"/done2", nullptr); }, "Cannot rewrite file: file already encrypted"},
      {[&] { client_.AppendBinary(&data, u"/done2", nullptr); }, "Cannot write file: file already encrypted"},
      {[&] { client_.CopyRemoteFile(u"/missing", u"/t"); }, "Cannot copy file: file does not exist"},
      {[&] { client_.CopyRemoteFile(u"/done2", u"/t"); }, "Cannot copy file: source file already encrypted"},
      {[&] { client_.CopyRemoteFile(u"/open", u"/done2"); }, "Cannot copy file: destination file already encrypted"},
      {[&] { client_.RenameRemoteFile(u"/missing", u"/t"); }, "Cannot rename file: file does not exist"},
      {[&] { client_.RenameRemoteFile(u"/done2", u"/t"); }, "Cannot rename file: source file already encrypted/done2"},
      {[&] { client_.RenameRemoteFile(u"/open", u"/done2"); },
       "Cannot rename file: destination file already encrypted"},
      {[&] { client_.DeleteRemoteFile(u"/done2"); }, "Cannot delete file: file already encrypted"},
      {[&] { client_.PutFile(u"/l", u"/r", nullptr); }, "PutFile: operation not supported"},
      {[&] { client_.AppendFile(u"/l", u"/r", nullptr); }, "AppendFile: operation not supported"},
      {[&] { client_.GetFile(u"/r", u"/l", nullptr); }, "GetFile: operation not supported"},
      {[&] {
         TestSupport::TWriteBuffer out;
         client_.GetBinary(u"/open", &out, nullptr);
       },
       "GetBinary: operation not supported"},
      {[&] { client_.EnumFilesAndDirs(u"/"); }, "EnumFilesAndDirs: operation not supported"},
  };
  for (const auto& c : cases) EXPECT_EQ(FailureText(c.operation), c.text);
  // None of them changed the archive: the open file is still there to commit.
  EXPECT_EQ(client_.Find("/open")->Content, "not yet");
  EXPECT_EQ(client_.GetRemoteFileSize(u"/open"), -1);
  EXPECT_FALSE(client_.DirectoryExists(u"/"));
  std::u16string name = u"stale";
  client_.GetFileName(0, name);
  EXPECT_TRUE(name.empty());
  EXPECT_EQ(client_.GetFileSize(0), -1);
  client_.Finalize();
  EXPECT_EQ(ReadBack(), (Files{{"/done2", "committed"}, {"/open", "not yet"}}));
}

TEST_F(ExportClientTest, AKeyFileThatCannotServeFailsBeforeAnythingIsWritten) {
  TestSupport::WriteFile(base_ + ".000", "an earlier archive");
  TestSupport::WriteFile(base_ + ".001", "its second piece");
  TestSupport::WriteFile(folder_.path() + "/notakey.pem", "hello");
  for (std::string key : {folder_.path() + "/missing.pem", folder_.path() + "/notakey.pem", Keys().Main.Private}) {
    try {
      Configure(key);
      ADD_FAILURE() << key;
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(key), std::string::npos) << e.what();
    }
    EXPECT_EQ(ReadFile(base_ + ".000"), "an earlier archive");
    EXPECT_EQ(ReadFile(base_ + ".001"), "its second piece");
    EXPECT_EQ(SizeOf(base_ + ".fat"), -1);
  }
  // The client can still be configured with a good key afterwards.
  Configure(Keys().Main.Certificate);
  EXPECT_EQ(SizeOf(base_ + ".001"), -1);
  client_.Finalize();
  EXPECT_TRUE(ReadBack().empty());
}

TEST_F(ExportClientTest, ConfiguredOnlyOnce) {
  Configure(Keys().Main.Public);
  try {
    Configure(Keys().Main.Public);
    ADD_FAILURE();
  } catch (const Common::EAssertionFailed& e) {
    EXPECT_NE(std::string(e.what()).find("RSA"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("463"), std::string::npos);
  }
}

TEST_F(ExportClientTest, ANewKeyAfterSixteenMebibytesCommittedByRenames) {
  Configure(Keys().Main.Public);
  EXPECT_EQ(client_.LastKeyPosition(), 0);
  const std::string big(TRSAExportClient::kRenameKeyPeriod, 'b');
  Put(u"/T", big);
  client_.RenameRemoteFile(u"/T", u"/first");  // exactly the period: no new key
  EXPECT_EQ(client_.LastKeyPosition(), 0);
  Put(u"/T", "1");
  client_.RenameRemoteFile(u"/T", u"/second");  // one byte more: a new key
  EXPECT_EQ(client_.LastKeyPosition(), client_.DataWritten());
  Put(u"/T", "after");
  client_.RenameRemoteFile(u"/T", u"/third");
  client_.Finalize();

  dvtools::TArchiveReader reader(base_, Keys().Main.Private);
  ASSERT_EQ(reader.Entries().size(), 3u);
  EXPECT_EQ(reader.Entries()[0].Seed, reader.Entries()[1].Seed);
  EXPECT_NE(reader.Entries()[1].Seed, reader.Entries()[2].Seed);
  EXPECT_EQ(reader.Entries()[2].Offset, int64_t(big.size()) + 1);
  // Runs of equal bytes do not show through the mask.
  std::string masked = ReadFile(base_ + ".000").substr(0, 8192);
  EXPECT_EQ(masked.find(std::string(64, 'b')), std::string::npos);
  EXPECT_EQ(ReadBack()[2], (std::pair<std::string, std::string>{"/third", "after"}));
}

TEST_F(ExportClientTest, AFailedWriteKeepsTheFilesAndTheArchiveWhole) {
  Configure(Keys().Main.Public);
  Put(u"/T", "small first");
  client_.RenameRemoteFile(u"/T", u"/first");
  const std::string big(2 << 20, 'x');
  Put(u"/target", "earlier content");
  Put(u"/T", big);
  // A file size limit makes the data write fail part way, as a full disk would.
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &previous);
  rlimit limit{}, saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  limit = saved;
  limit.rlim_cur = 1 << 20;
  setrlimit(RLIMIT_FSIZE, &limit);
  std::string text = FailureText([&] { client_.RenameRemoteFile(u"/T", u"/target"); });
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &previous, nullptr);
  EXPECT_EQ(text, "Stream write error. File too large");
  // Both files are as they were; the data is cut back to where it stood.
  EXPECT_EQ(client_.Find("/T")->Content, big);
  EXPECT_EQ(client_.Find("/target")->Content, "earlier content");
  EXPECT_FALSE(client_.Find("/target")->Committed);
  EXPECT_EQ(SizeOf(base_ + ".000"), 11);
  EXPECT_EQ(client_.DataWritten(), 11);
  // The next try goes through, and the archive reads back whole.
  client_.RenameRemoteFile(u"/T", u"/target");
  client_.Finalize();
  EXPECT_EQ(ReadBack(), (Files{{"/first", "small first"}, {"/target", big}}));
}

TEST(SpeedMeter, WeightsTheLastElevenSamples) {
  TSpeedMeter meter;
  meter.Account(1000, 0.5);
  EXPECT_EQ(meter.Speed(), 0);  // not a second yet
  meter.Account(1000, 0.5);
  EXPECT_EQ(meter.Speed(), 0);  // exactly one second is not more than one
  meter.Account(200, 0.25);     // 2200 bytes in 1.25 s: sample 1760, weight 10
  EXPECT_EQ(meter.Speed(), 320);  // 10 * 1760 * 2 / 110
  meter.Account(5500, 1.1);       // sample 5000 weighs 10, the older one 9
  EXPECT_EQ(meter.Speed(), 1197);  // (10 * 5000 + 9 * 1760) * 2 / 110 = 1197.09
  for (int i = 0; i < 10; ++i) meter.Account(0, 2);  // the old samples age out
  EXPECT_EQ(meter.Speed(), 0);
}
