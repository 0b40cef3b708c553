/*
 * These tests exercise TLocalClient, which maps remote paths starting with a slash onto the folder
 * that was current when the client was built. It reports each failure by throwing EClientError and
 * keeps the same code in ErrorCode. The fixture makes a scratch folder before the client, so every
 * test runs in a fresh directory. Remote turns a remote path into the client's on-disk path, and
 * Disk names the same file directly, so client operations can be checked against files read
 * straight from disk. Further tests cover failure codes and texts, recursive removal, dates under
 * a fixed time zone, listing bounds, copy, metadata and the mode-to-attribute mapping.
 */
#include "dvfpc/Local.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <sys/stat.h>

#include "Platform/Text.h"
#include "TestBuffers.h"

using namespace dvfpc;
using Platform::Utf8ToUtf16;
using TestSupport::TReadBuffer;
using TestSupport::ReadFile;
using TestSupport::TScratchFolder;
using TestSupport::WriteFile;
using TestSupport::TWriteBuffer;

namespace {



class LocalClientTest : public ::testing::Test {
 protected:
  TScratchFolder folder_;  // current directory before the client is made
  // Declared after folder_ because members are built in declaration order, so the client is made
  // once the scratch folder is current.
  TLocalClient client_;

  // Uses the client's own translation, so results can be passed straight back into client calls.
  std::u16string Remote(const char* path) {
    std::u16string out;
    client_.TranslatePath(Utf8ToUtf16(path), out);
    return out;
  }
  std::string Disk(const char* name) { return folder_.path() + "/" + name; }

  // Runs an operation that must fail; returns the error code it left.
  template <class F>
  int32_t FailureCode(F&& f) {
    // The thrown code must equal ErrorCode, so each failure is checked in both places.
    try {
      f();
    } catch (const EClientError& e) {
      EXPECT_EQ(e.Code, client_.ErrorCode());
      return e.Code;
    }
    // f returned normally, so the test fails, and 0 is returned, which matches none of the
    // expected codes.
    ADD_FAILURE() << "no failure";
    return 0;
  }
};

}  // namespace

TEST_F(LocalClientTest, TranslatesUnderTheFolderItWasMadeIn) {
  EXPECT_EQ(Platform::Utf16ToUtf8(Remote("/a/b.txt")), folder_.path() + "/a/b.txt");
  std::u16string out;
  // A path without a leading slash is rejected by an assertion, not translated.
  EXPECT_THROW(client_.TranslatePath(u"a/b.txt", out), Common::EAssertionFailed);
  try {
    client_.TranslatePath(u"", out);
  } catch (const Common::EAssertionFailed& e) {
    EXPECT_STREQ(e.what(), "Assertion failed (Local, line 515)");
  }
}

TEST_F(LocalClientTest, FileTransfersAndBuffers) {
  WriteFile(Disk("src"), std::string(200000, 'x') + "tail");
  client_.PutFile(Utf8ToUtf16(Disk("src")), Remote("/stored"), nullptr);
  EXPECT_EQ(ReadFile(Disk("stored")), ReadFile(Disk("src")));
  client_.AppendFile(Utf8ToUtf16(Disk("src")), Remote("/stored"), nullptr);
  // 200000 x characters plus "tail" make 200004 bytes, and appending the same source once doubles
  // that.
  EXPECT_EQ(ReadFile(Disk("stored")).size(), 2 * 200004u);
  client_.GetFile(Remote("/stored"), Utf8ToUtf16(Disk("back")), nullptr);
  EXPECT_EQ(ReadFile(Disk("back")), ReadFile(Disk("stored")));

  // The explicit length 8 keeps the leading NUL and the 0xff byte as part of the data.
  TReadBuffer data(std::string("\0binary\xff", 8));
  client_.PutBinary(&data, Remote("/blob"), nullptr);
  client_.AppendBinary(&data, Remote("/blob"), nullptr);
  // Appending to a file that does not exist creates it holding just the 8 bytes.
  client_.AppendBinary(&data, Remote("/created-by-append"), nullptr);
  TWriteBuffer out;
  client_.GetBinary(Remote("/blob"), &out, nullptr);
  EXPECT_EQ(out.str(), std::string("\0binary\xff\0binary\xff", 16));
  EXPECT_EQ(ReadFile(Disk("created-by-append")).size(), 8u);
  EXPECT_EQ(data.refs(), 1);  // the library never touches reference counts
  EXPECT_EQ(out.refs(), 1);
}

TEST_F(LocalClientTest, EmptyFileGivesAnEmptyBuffer) {
  WriteFile(Disk("empty"), "");
  TWriteBuffer out;
  client_.GetBinary(Remote("/empty"), &out, nullptr);
  EXPECT_EQ(out.str(), "");
  // Even for an empty file, the buffer records exactly one size call.
  EXPECT_EQ(out.sizeCalls(), 1);
}

TEST_F(LocalClientTest, RenameReplacesAnExistingTarget) {
  WriteFile(Disk("scratch"), "new index");
  WriteFile(Disk("index"), "old index");
  client_.RenameRemoteFile(Remote("/scratch"), Remote("/index"));
  EXPECT_EQ(ReadFile(Disk("index")), "new index");
  EXPECT_FALSE(client_.FileExists(Remote("/scratch")));
}

TEST_F(LocalClientTest, ExistenceNeverFails) {
  WriteFile(Disk("file"), "1");
  mkdir(Disk("dir").c_str(), 0700);
  struct Case {
    const char* path;
    bool file, dir;
  } cases[] = {{"/file", true, false}, {"/dir", false, true}, {"/missing", false, false}, {"/file/below", false, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(client_.FileExists(Remote(c.path)), c.file) << c.path;
    EXPECT_EQ(client_.DirectoryExists(Remote(c.path)), c.dir) << c.path;
  }
}

TEST_F(LocalClientTest, FailuresCarryCodeAndSystemMessage) {
  WriteFile(Disk("file"), "1");
  mkdir(Disk("full").c_str(), 0700);
  // full holds a file, so removing it without recursion must fail.
  WriteFile(Disk("full/inner"), "1");
  TWriteBuffer out;
  TReadBuffer in("x");
  struct Case {
    const char* name;
    std::function<void()> run;
    int32_t code;
  } cases[] = {
      {"put missing source", [&] { client_.PutFile(Utf8ToUtf16(Disk("nope")), Remote("/t"), nullptr); }, 0x20706},
      {"put into missing folder", [&] { client_.PutBinary(&in, Remote("/no/such/t"), nullptr); }, 0x20706},
      {"get missing", [&] { client_.GetFile(Remote("/nope"), Utf8ToUtf16(Disk("t")), nullptr); }, 0x20707},
      {"get binary of a folder", [&] { client_.GetBinary(Remote("/full"), &out, nullptr); }, 0x20707},
      {"rename missing", [&] { client_.RenameRemoteFile(Remote("/nope"), Remote("/t")); }, 0x20705},
      {"delete missing", [&] { client_.DeleteRemoteFile(Remote("/nope")); }, 0x20704},
      {"delete a folder", [&] { client_.DeleteRemoteFile(Remote("/full")); }, 0x20704},
      {"create existing", [&] { client_.CreateRemoteDirectory(Remote("/full")); }, 0x20701},
      {"remove non-empty", [&] { client_.RemoveRemoteDirectory(Remote("/full"), false); }, 0x20703},
      {"remove missing tree", [&] { client_.RemoveRemoteDirectory(Remote("/nope"), true); }, 0x207},
      {"remove file as tree", [&] { client_.RemoveRemoteDirectory(Remote("/file"), true); }, 0x207},
      {"size missing", [&] { client_.GetRemoteFileSize(Remote("/nope")); }, 0x20709},
      {"date missing", [&] { client_.GetRemoteFileDate(Remote("/nope")); }, 0x2070B},
      {"set date missing", [&] { client_.SetRemoteFileDateTime(Remote("/nope"), 40000); }, 0x2070A},
      {"copy missing", [&] { client_.CopyRemoteFile(Remote("/nope"), Remote("/t")); }, 0x2070C},
      {"list missing", [&] { client_.EnumFilesAndDirs(Remote("/nope")); }, 0x20708},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FailureCode(c.run), c.code) << c.name;
    // Failures of recursive removal use the shorter code 0x207 and a different text prefix, which
    // has no system-message part.
    if (c.code == 0x207)
      EXPECT_EQ(client_.ErrorText().rfind("Failed to delete directory (", 0), 0u) << c.name;
    else
      EXPECT_NE(client_.ErrorText().find("\r\nSystem message: "), std::string::npos) << c.name;
  }
  FailureCode([&] { client_.DeleteRemoteFile(Remote("/nope")); });
  // The text is a fixed prefix for the operation, then CR LF, "System message: " and the system's
  // message for the error.
  EXPECT_EQ(client_.ErrorText(), "Failed to delete remote file\r\nSystem message: No such file or directory");
}

TEST_F(LocalClientTest, RecursiveRemovalStaysInsideTheTree) {
  mkdir(Disk("tree").c_str(), 0700);
  mkdir(Disk("tree/sub").c_str(), 0700);
  WriteFile(Disk("tree/sub/f"), "1");
  mkdir(Disk("outside").c_str(), 0700);
  WriteFile(Disk("outside/keep"), "1");
  // The link points outside the tree. Removal must delete the link, not follow it, so outside/keep
  // survives.
  ASSERT_EQ(symlink(Disk("outside").c_str(), Disk("tree/link").c_str()), 0);
  client_.RemoveRemoteDirectory(Remote("/tree"), true);
  EXPECT_FALSE(client_.DirectoryExists(Remote("/tree")));
  EXPECT_TRUE(client_.FileExists(Remote("/outside/keep")));
}

TEST_F(LocalClientTest, DatesReadBackUnchanged) {
  const char* saved = std::getenv("TZ");
  // A zone with summer-time rules makes local-time conversion matter. The previous TZ value is
  // restored at the end.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  WriteFile(Disk("f"), "1");
  // One date in summer time, one in winter time, one with milliseconds.
  for (double date : {40000.5, 40180.25, 39000.5 + 123.0 / 86400000}) {
    client_.SetRemoteFileDateTime(Remote("/f"), date);
    EXPECT_NEAR(client_.GetRemoteFileDate(Remote("/f")), date, 1e-9);
    // f is the only entry in the folder, so the listing holds one item and index 0 is f.
    ASSERT_EQ(client_.EnumFilesAndDirs(Remote("/")), 1);
    EXPECT_NEAR(client_.GetFileDate(0), date, 1e-9);
  }
  if (saved) setenv("TZ", saved, 1); else unsetenv("TZ");
  tzset();
}

TEST_F(LocalClientTest, ListingAndItsBounds) {
  WriteFile(Disk(".hidden"), "12345");
  mkdir(Disk("sub").c_str(), 0700);
  // The dot-file is listed, and a count of 2 shows that no "." or ".." entries are included.
  ASSERT_EQ(client_.EnumFilesAndDirs(Remote("/")), 2);
  std::map<std::string, int> byName;
  for (int i = 0; i < 2; ++i) {
    std::u16string name;
    client_.GetFileName(i, name);
    byName[Platform::Utf16ToUtf8(name)] = i;
  }
  ASSERT_TRUE(byName.count(".hidden") && byName.count("sub"));
  EXPECT_TRUE(client_.GetIsFile(byName[".hidden"]));
  EXPECT_EQ(client_.GetFileSize(byName[".hidden"]), 5);
  EXPECT_TRUE(client_.GetIsDirectory(byName["sub"]));
  EXPECT_FALSE(client_.GetIsFile(byName["sub"]));
  // -1, exactly the count, and a far larger index all fall outside the listing. Each getter gives
  // zero or false, and the name is cleared instead of being left as "stale".
  for (int index : {-1, 2, 1000000}) {
    std::u16string name = u"stale";
    client_.GetFileName(index, name);
    EXPECT_EQ(name, u"");
    EXPECT_FALSE(client_.GetIsFile(index));
    EXPECT_FALSE(client_.GetIsDirectory(index));
    EXPECT_EQ(client_.GetFileSize(index), 0);
    EXPECT_EQ(client_.GetFileDate(index), 0);
  }
}

TEST_F(LocalClientTest, CopyMetaAndLimits) {
  WriteFile(Disk("a"), "alpha");
  WriteFile(Disk("b"), "to be overwritten");
  client_.CopyRemoteFile(Remote("/a"), Remote("/b"));
  EXPECT_EQ(ReadFile(Disk("b")), "alpha");
  EXPECT_EQ(client_.GetRemoteFileSize(Remote("/b")), 5);

  int64_t used = -1, quota = -1;
  // Null pointers skip the outputs they stand for, so this call fills only used and quota.
  client_.Meta(&used, &quota, nullptr);
  EXPECT_GT(quota, 0);
  EXPECT_GE(used, 0);
  EXPECT_LE(used, quota);
  Platform::TDateTime now = 0;
  client_.Meta(nullptr, nullptr, &now);
  // 1.0 / 1440 of a day is one minute.
  EXPECT_NEAR(now, Platform::Now(), 1.0 / 1440);

  Common::TClientConfiguration config{};
  config.ClientKind = Common::ckLocal;
  config.UploadLimit = 7;
  client_.SetConfiguration(config);
  client_.AssignBandwidthLimits(1000, 2000);
  // Assigning bandwidth limits afterwards leaves the stored UploadLimit of 7 unchanged.
  EXPECT_EQ(client_.Configuration().UploadLimit, 7);
  EXPECT_EQ(client_.GetSpeed(), 0);
}

TEST(AttributesTest, DerivedFromMode) {
  struct Case {
    const char* name;
    unsigned mode;
    uint32_t attributes;
  } cases[] = {
      {"a", S_IFDIR | 0755, 0x10},   {"a", S_IFREG | 0644, 0x20}, {".a", S_IFREG | 0644, 0x22},
      {"a", S_IFREG | 0444, 0x21},   {"a", S_IFIFO | 0644, 0x80}, {".d", S_IFDIR | 0555, 0x13},
  };
  // The cases show 0x10 for a directory, 0x20 for a regular file, 0x80 for a FIFO, plus 0x02 for a
  // leading dot and 0x01 when no write bit is set. For example, ".d" with mode 0555 gives 0x10 +
  // 0x02 + 0x01 = 0x13.
  for (const Case& c : cases) EXPECT_EQ(Platform::AttributesFromMode(c.name, c.mode), c.attributes) << c.name << " " << c.mode;
}
