// Queries sent ahead of each other and an EPSV sent ahead of a transfer, the
// same steps against any server (the emulation, ProFTPD): one round trip for
// the queries, the transfer uses the passive reply sent ahead, and a STOR that
// fails after it is reported, its size not recorded, the session kept; a
// query sent with an RNTO is answered whatever the rename's outcome.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/Ftp.h"
#include "tests/ftp/FtpTestSupport.h"

namespace FtpTest {

inline size_t CountOf(const std::string& Log, const std::string& What) {
  size_t n = 0;
  for (size_t at = Log.find(What); at != std::string::npos; at = Log.find(What, at + 1)) ++n;
  return n;
}

// Folder: an existing folder of the account ("/f"); Missing: a folder that does not exist.
inline void RunPipelineScenario(Platform::TFtpConnection& c, const std::string& Folder, const std::string& Missing) {
  const std::string file = Folder + "/p.bin";
  const auto data = RandomBytes(70000, 5);
  ASSERT_TRUE(c.PutBytes(file, data)) << c.SessionLog();
  auto epsvs = [&] { return CountOf(c.SessionLog(), "--> EPSV"); };

  // Queries whose failure changes nothing the others do, then a download.
  std::vector<Platform::TFtpReply> replies;
  size_t before = epsvs();
  ASSERT_TRUE(c.QueryPipelined({"SIZE " + file, "MDTM " + file, "SIZE " + Folder + "/none.bin"}, replies, true))
      << c.SessionLog();
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0].Code, 213);
  EXPECT_EQ(replies[0].Text(), "213 70000");
  EXPECT_EQ(replies[1].Code, 213);
  EXPECT_EQ(replies[2].Code / 100, 5) << "a missing file stays missing in a pipeline";
  c.ExpectSize(file, 70000);
  std::vector<uint8_t> back;
  ASSERT_TRUE(c.GetBytes(file, back)) << c.SessionLog();
  EXPECT_EQ(back, data);
  EXPECT_EQ(epsvs() - before, 1u) << "the download used the EPSV sent ahead\n" << c.SessionLog();

  // A STOR that fails after an EPSV sent ahead: reported, nothing recorded.
  const std::string lost = Missing + "/x.bin";
  before = epsvs();
  ASSERT_TRUE(c.QueryPipelined({"MDTM " + lost}, replies, true)) << c.SessionLog();
  EXPECT_EQ(replies[0].Code / 100, 5);
  EXPECT_FALSE(c.PutBytes(lost, data)) << c.SessionLog();
  EXPECT_EQ(epsvs() - before, 1u) << c.SessionLog();
  EXPECT_TRUE(c.IsConnected()) << c.SessionLog();
  EXPECT_EQ(c.GetSize(lost), -1) << "the failed upload's size is not taken as known\n" << c.SessionLog();

  // A rename with a query sent with its RNTO: the query is answered whether
  // the rename is done or refused.
  ASSERT_TRUE(c.RenameRemoteFileAndQuery(file, Folder + "/r.bin", "SIZE " + Folder + "/r.bin", replies))
      << c.SessionLog();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].Text(), "213 70000");
  EXPECT_FALSE(c.RenameRemoteFileAndQuery(file, Folder + "/s.bin", "SIZE " + Folder + "/r.bin", replies))
      << "the source is gone";
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].Text(), "213 70000");
  EXPECT_FALSE(c.RenameRemoteFileAndQuery(Folder + "/r.bin", Missing + "/t.bin", "SIZE " + Folder + "/r.bin",
                                          replies))
      << "the target folder is missing";
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].Text(), "213 70000") << "a refused RNTO leaves the file where it was";
  EXPECT_TRUE(c.IsConnected());

  // Another command between: the passive reply sent ahead is not used.
  ASSERT_TRUE(c.QueryPipelined({"MDTM " + file}, replies, true)) << c.SessionLog();
  ASSERT_TRUE(c.ChangeRemoteDir(Folder)) << c.SessionLog();
  before = epsvs();
  const auto more = RandomBytes(5000, 6);
  ASSERT_TRUE(c.PutBytes(Folder + "/q.bin", more)) << c.SessionLog();
  ASSERT_TRUE(c.GetBytes(Folder + "/q.bin", back)) << c.SessionLog();
  EXPECT_EQ(back, more);
  EXPECT_EQ(epsvs() - before, 2u) << c.SessionLog();

  // A size asked before a download takes the download's EPSV along; neither
  // is asked twice. A missing file: asked once, reported missing.
  ASSERT_TRUE(c.ChangeRemoteDir(Folder)) << c.SessionLog();
  before = epsvs();
  const std::string sizeLine = "--> SIZE " + Folder + "/q.bin";
  const size_t sizes = CountOf(c.SessionLog(), sizeLine);
  EXPECT_EQ(c.GetSizeTextBeforeDownload(Folder + "/q.bin"), "5000") << c.SessionLog();
  ASSERT_TRUE(c.GetBytes(Folder + "/q.bin", back)) << c.SessionLog();
  EXPECT_EQ(back, more);
  EXPECT_EQ(epsvs() - before, 1u) << c.SessionLog();
  EXPECT_EQ(CountOf(c.SessionLog(), sizeLine) - sizes, 1u) << c.SessionLog();
  EXPECT_EQ(c.GetSizeTextBeforeDownload(Folder + "/gone.bin"), "");
  EXPECT_TRUE(c.IsConnected());
}

}  // namespace FtpTest
