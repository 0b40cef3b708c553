// Loads the built transfer library the way its host does: by file name, every
// FP_ export resolved by name, then the host's calling order on a local folder.
#include <gtest/gtest.h>

#include "FPLibrary.h"

using namespace FPTest;

namespace {

// Each test builds its own Library, so the shared object is opened and every FP_ export is bound
// again for each test; fp is a reference into that table and lives exactly as long as lib_.
class ExportsTest : public ::testing::Test {
 protected:
  Library lib_;
  TFP& fp = lib_.fp;
};

}  // namespace

TEST_F(ExportsTest, OnlyFPFunctionsAreExported) {
  // A second dlopen of the same file only raises the loader's reference count, so the dlclose
  // below leaves the fixture's copy loaded and bound.
  void* h = dlopen(DVFPC_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr);
  // The named internal symbol must not resolve through this handle, so only the FP_ entry points
  // are visible to the host.
  EXPECT_EQ(dlsym(h, "_ZN6Common6FormatESt17basic_string_viewIcSt11char_traitsIcEESt16initializer_listINS_10TFormatArgEE"), nullptr);
  dlclose(h);
}

TEST_F(ExportsTest, UnsupportedKindsLeaveTheHandleNull) {
  // Kinds outside 1 to 3, including zero and negatives, must leave the handle cell at nullptr
  // rather than writing a half-made handle.
  for (int kind : {0, 4, -1}) {
    H handle = nullptr;
    fp.Open(kind, &handle);
    EXPECT_EQ(handle, nullptr) << kind;
  }
  for (int kind : {1, 2, 3}) {
    H handle = nullptr;
    fp.Open(kind, &handle);
    EXPECT_NE(handle, nullptr) << kind;
    fp.Close(&handle);
    EXPECT_EQ(handle, nullptr);
  }
  H handle = nullptr;
  fp.Close(&handle);  // closing a null handle does nothing
  EXPECT_EQ(handle, nullptr);
}

TEST_F(ExportsTest, HostCallingOrderOnALocalFolder) {
  TScratchFolder folder;  // the host picks the folder by making it current first
  TClientConfiguration config{};
  config.ClientKind = 2;
  config.AccountName = "jdoe";
  THostOrderExpectations expect;
  expect.RemoveDirDetail = "System message: ";
  RunHostCallingOrder(fp, config, folder.path(), expect);
}

// Each failing call must write its output cell before returning 0: size and date become 0 and the
// listing count becomes -1, replacing the 99 the test put there, with the code the host expects
// for that call.
TEST_F(ExportsTest, FailuresZeroTheOutputCellsFirst) {
  TScratchFolder folder;
  H h = nullptr;
  fp.Open(2, &h);
  int64_t size = 99;
  EXPECT_EQ(fp.GetRemoteFileSize(h, u"/missing", &size), 0);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(fp.GetErrorCode(h), 0x20709);
  double date = 99;
  EXPECT_EQ(fp.GetRemoteFileDate(h, u"/missing", &date), 0);
  EXPECT_EQ(date, 0);
  int32_t count = 99;
  EXPECT_EQ(fp.EnumFilesAndDirs(h, u"/missing", &count), 0);
  EXPECT_EQ(count, -1);
  EXPECT_EQ(fp.GetErrorCode(h), 0x20708);
  uint8_t exists = 7;
  // A missing file is not a failure for FileExists: the call returns 1 and the exists cell is
  // cleared from 7 to 0.
  EXPECT_EQ(fp.FileExists(h, u"/missing", &exists), 1);
  EXPECT_EQ(exists, 0);
  fp.Close(&h);
}

TEST_F(ExportsTest, AssertionsReachTheHostAsCodeMinusOne) {
  TScratchFolder folder;
  H h = nullptr;
  fp.Open(2, &h);
  // A relative path and an unknown client kind both reach the host as code -1, with a text naming
  // the check that failed instead of a crash.
  EXPECT_EQ(fp.DeleteRemoteFile(h, u"relative/path"), 0);
  EXPECT_EQ(fp.GetErrorCode(h), -1);
  EXPECT_STREQ(fp.GetErrorText(h), "Assertion failed (Local, line 516)");
  TClientConfiguration config{};
  config.ClientKind = 9;
  EXPECT_EQ(fp.SetConfiguration(h, config), 0);
  EXPECT_EQ(fp.GetErrorCode(h), -1);
  EXPECT_STREQ(fp.GetErrorText(h), "Assertion failed (Configuration, line 167)");
  fp.Close(&h);
}
