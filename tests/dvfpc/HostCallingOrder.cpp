/*
 * Drives one handle of the FP library through a fixed sequence of calls against a remote store,
 * checking each return value and the handle's error pair. The handle is opened, initialized,
 * configured and connected first. Every later call takes that handle, and Finalize then Close
 * release it, leaving the pointer null. Transfers, renames, copies, dates, existence checks and
 * the listing all work on files made earlier in the same run, so the steps must keep their order.
 * Client kinds differ only through THostOrderExpectations: the date tolerance, the detail in the
 * remove-directory error text, and whether a cancel persists after Disconnect.
 */
#include "FPLibrary.h"

namespace FPTest {

void RunHostCallingOrder(TFP& fp, const TClientConfiguration& config, const std::string& Folder,
                         const THostOrderExpectations& expect) {
  {
    // 150000 filler bytes plus the three-byte marker make a 150003-byte file. The stream is a
    // temporary, so it is flushed and closed before the next statement.
    std::ofstream(Folder + "/upload.bin", std::ios::binary) << std::string(150000, '\x5a') << "end";
  }
  H h = nullptr;
  fp.Open(config.ClientKind, &h);
  ASSERT_NE(h, nullptr);
  // ASSERT ends the run at once if setup fails, because every later call needs an initialized,
  // connected handle.
  ASSERT_EQ(fp.Initialize(h), 1);
  ASSERT_EQ(fp.SetConfiguration(h, config), 1) << fp.GetErrorText(h);
  ASSERT_EQ(fp.Connect(h), 1) << fp.GetErrorText(h);
  // A successful Connect leaves error code 0 and empty error text, which later steps compare
  // against.
  EXPECT_EQ(fp.GetErrorCode(h), 0);
  EXPECT_STREQ(fp.GetErrorText(h), "");

  const std::u16string local = Wide(Folder + "/upload.bin");
  const std::u16string back = Wide(Folder + "/download.bin");
  EXPECT_EQ(fp.CreateRemoteDirectory(h, u"/station"), 1) << fp.GetErrorText(h);
  // Created only after its parent /station exists.
  EXPECT_EQ(fp.CreateRemoteDirectory(h, u"/station/hive"), 1);
  int64_t progress = 0;
  EXPECT_EQ(fp.PutFile(h, local.c_str(), u"/station/hive/data", &progress), 1) << fp.GetErrorText(h);
  // Appending the same local file doubles the remote file to 300006 bytes, so the download below
  // must equal the upload twice over.
  EXPECT_EQ(fp.AppendFile(h, local.c_str(), u"/station/hive/data", nullptr), 1) << fp.GetErrorText(h);
  EXPECT_EQ(fp.GetFile(h, u"/station/hive/data", back.c_str(), nullptr), 1) << fp.GetErrorText(h);
  EXPECT_EQ(ReadFile(Folder + "/download.bin"), ReadFile(Folder + "/upload.bin") + ReadFile(Folder + "/upload.bin"));

  TReadBuffer index("index v2");
  EXPECT_EQ(fp.PutBinary(h, &index, u"/station/index.new", nullptr), 1);
  TReadBuffer more(" +more");
  EXPECT_EQ(fp.AppendBinary(h, &more, u"/station/index.new", nullptr), 1);
  TReadBuffer old("index v1");
  EXPECT_EQ(fp.PutBinary(h, &old, u"/station/index", nullptr), 1);
  // After this rename, /station/index must hold "index v2 +more" (8 + 6 = 14 bytes), not the older
  // "index v1", and /station/index.new is gone.
  EXPECT_EQ(fp.RenameRemoteFile(h, u"/station/index.new", u"/station/index"), 1)  // over an existing file
      << fp.GetErrorText(h);
  TWriteBuffer got;
  int32_t progress32 = 0;
  EXPECT_EQ(fp.GetBinary(h, u"/station/index", &got, &progress32), 1) << fp.GetErrorText(h);
  EXPECT_EQ(got.str(), "index v2 +more");
  EXPECT_EQ(index.refs(), 1);  // the library never touches the buffers' references
  EXPECT_EQ(got.refs(), 1);
  EXPECT_EQ(fp.CopyRemoteFile(h, u"/station/index", u"/station/index.copy"), 1) << fp.GetErrorText(h);

  int64_t size = -1;
  EXPECT_EQ(fp.GetRemoteFileSize(h, u"/station/index", &size), 1);
  // 14 is the length of "index v2 +more". Copying to index.copy leaves the source unchanged.
  EXPECT_EQ(size, 14);
  const double date = 40178.5;  // 2009-12-31 12:00
  EXPECT_EQ(fp.SetRemoteFileDateTime(h, u"/station/index", date), 1) << fp.GetErrorText(h);
  double readBack = 0;
  EXPECT_EQ(fp.GetRemoteFileDate(h, u"/station/index", &readBack), 1) << fp.GetErrorText(h);
  // The tolerance comes from the expectations, so a client that stores coarser times can still
  // pass.
  EXPECT_NEAR(readBack, date, expect.DateTolerance);

  uint8_t exists = 0;
  EXPECT_EQ(fp.DirectoryExists(h, u"/station", &exists), 1);
  EXPECT_EQ(exists, 1);
  EXPECT_EQ(fp.FileExists(h, u"/station/index", &exists), 1);
  EXPECT_EQ(exists, 1);
  int32_t count = 0;
  ASSERT_EQ(fp.EnumFilesAndDirs(h, u"/station", &count), 1);
  // Three entries remain: the directory hive and the files index and index.copy, since the rename
  // removed index.new.
  ASSERT_EQ(count, 3);
  int files = 0, dirs = 0;
  for (int i = 0; i < count; ++i) {
    std::u16string name = fp.GetFileName(h, i);
    if (fp.GetIsDirectory(h, i)) {
      ++dirs;
      EXPECT_EQ(name, u"hive");
    } else {
      ++files;
      EXPECT_TRUE(fp.GetIsFile(h, i));
      // Both files hold the same 14 bytes, because index.copy was copied from index.
      EXPECT_EQ(fp.GetFileSize(h, i), 14);
      if (name == u"index") {
        EXPECT_NEAR(fp.GetFileDate(h, i), date, expect.DateTolerance);
      }
    }
  }
  EXPECT_EQ(files, 2);
  EXPECT_EQ(dirs, 1);
  // Index 3 is one past the last entry, and the name returned there is empty.
  EXPECT_EQ(fp.GetFileName(h, 3)[0], u'\0');

  // The error pair after a failure, and its reset by the next guarded call.
  EXPECT_EQ(fp.RemoveRemoteDirectory(h, u"/station", 0), 0);
  // /station still holds hive and index, so the non-recursive removal fails and leaves this code
  // on the handle.
  EXPECT_EQ(fp.GetErrorCode(h), 0x20703);
  const std::string removeText = fp.GetErrorText(h);
  EXPECT_EQ(removeText.rfind("Failed to remove remote dir\r\n", 0), 0u) << removeText;
  EXPECT_NE(removeText.find(expect.RemoveDirDetail), std::string::npos) << removeText;
  // A successful call resets the error pair left by the failed removal.
  EXPECT_EQ(fp.DeleteRemoteFile(h, u"/station/index.copy"), 1);
  EXPECT_EQ(fp.GetErrorCode(h), 0);
  EXPECT_STREQ(fp.GetErrorText(h), "");
  EXPECT_EQ(fp.FileExists(h, u"/station/index.copy", &exists), 1);
  EXPECT_EQ(exists, 0);
  // Only the low byte of the 32-bit Boolean counts.
  EXPECT_EQ(fp.RemoveRemoteDirectory(h, u"/station", 0x100), 0);
  // 0x101 has low byte 1, so this removal is recursive and deletes /station together with hive and
  // index.
  EXPECT_EQ(fp.RemoveRemoteDirectory(h, u"/station", 0x101), 1);
  EXPECT_EQ(fp.DirectoryExists(h, u"/station", &exists), 1);
  EXPECT_EQ(exists, 0);

  int64_t used = 0, quota = 0;
  double now = 0;
  EXPECT_EQ(fp.Meta(h, &used, &quota, &now), 1) << fp.GetErrorText(h);
  EXPECT_GT(quota, 0);
  // now is in the same day-based scale as the date set above.
  EXPECT_GT(now, 40000.0);
  fp.AssignBandwidthLimits(h, 1000, 1000);
  EXPECT_EQ(fp.GetSpeed(h), 0);  // no transfer running
  fp.Disconnect(h);
  // When a cancel persists, Disconnect leaves the handle cancelled, so the next Connect fails with
  // the user-cancel code and text.
  if (expect.CancelSticks) {
    EXPECT_EQ(fp.Connect(h), 0);
    EXPECT_EQ(fp.GetErrorCode(h), 0x60001);
    EXPECT_STREQ(fp.GetErrorText(h), "Canceled by user");
  } else {
    EXPECT_EQ(fp.Connect(h), 1);  // nothing to cancel
  }
  EXPECT_EQ(fp.Finalize(h), 1);
  fp.Close(&h);
  EXPECT_EQ(h, nullptr);
}

}  // namespace FPTest
