// Loads the built transfer library the way its host does: by file name, every
// FP_ export resolved by name, then the host's calling order on a local folder.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "Common/Configuration.h"
#include "TestBuffers.h"

using Common::IReadBuffer;
using Common::IWriteBuffer;
using Common::TClientConfiguration;
using TestSupport::TReadBuffer;
using TestSupport::TScratchFolder;
using TestSupport::TWriteBuffer;

namespace {

typedef void* H;
typedef const char16_t* W;

struct TFP {
  void (*Open)(int32_t, H*);
  void (*Close)(H*);
  int32_t (*GetErrorCode)(H);
  const char* (*GetErrorText)(H);
  uint8_t (*Initialize)(H);
  uint8_t (*Finalize)(H);
  uint8_t (*SetConfiguration)(H, TClientConfiguration);
  uint8_t (*Connect)(H);
  void (*Disconnect)(H);
  uint8_t (*Meta)(H, int64_t*, int64_t*, double*);
  uint8_t (*PutFile)(H, W, W, int64_t*);
  uint8_t (*AppendFile)(H, W, W, int64_t*);
  uint8_t (*GetFile)(H, W, W, int64_t*);
  uint8_t (*PutBinary)(H, IReadBuffer*, W, int32_t*);
  uint8_t (*AppendBinary)(H, IReadBuffer*, W, int32_t*);
  uint8_t (*GetBinary)(H, W, IWriteBuffer*, int32_t*);
  uint8_t (*RenameRemoteFile)(H, W, W);
  uint8_t (*DeleteRemoteFile)(H, W);
  uint8_t (*CreateRemoteDirectory)(H, W);
  uint8_t (*RemoveRemoteDirectory)(H, W, int32_t);
  uint8_t (*GetRemoteFileSize)(H, W, int64_t*);
  uint8_t (*GetRemoteFileDate)(H, W, double*);
  uint8_t (*FileExists)(H, W, uint8_t*);
  uint8_t (*DirectoryExists)(H, W, uint8_t*);
  uint8_t (*SetRemoteFileDateTime)(H, W, double);
  uint8_t (*CopyRemoteFile)(H, W, W);
  void (*AssignBandwidthLimits)(H, int32_t, int32_t);
  uint8_t (*EnumFilesAndDirs)(H, W, int32_t*);
  W (*GetFileName)(H, int32_t);
  uint8_t (*GetIsFile)(H, int32_t);
  uint8_t (*GetIsDirectory)(H, int32_t);
  int64_t (*GetFileSize)(H, int32_t);
  double (*GetFileDate)(H, int32_t);
  int32_t (*GetSpeed)(H);
};

class Library {
 public:
  Library() {
    handle_ = dlopen(DVFPC_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!handle_) throw std::runtime_error(dlerror());
#define BIND(name) Bind(fp.name, "FP_" #name)
    BIND(Open); BIND(Close); BIND(GetErrorCode); BIND(GetErrorText); BIND(Initialize); BIND(Finalize);
    BIND(SetConfiguration); BIND(Connect); BIND(Disconnect); BIND(Meta); BIND(PutFile); BIND(AppendFile);
    BIND(GetFile); BIND(PutBinary); BIND(AppendBinary); BIND(GetBinary); BIND(RenameRemoteFile);
    BIND(DeleteRemoteFile); BIND(CreateRemoteDirectory); BIND(RemoveRemoteDirectory); BIND(GetRemoteFileSize);
    BIND(GetRemoteFileDate); BIND(FileExists); BIND(DirectoryExists); BIND(SetRemoteFileDateTime);
    BIND(CopyRemoteFile); BIND(AssignBandwidthLimits); BIND(EnumFilesAndDirs); BIND(GetFileName);
    BIND(GetIsFile); BIND(GetIsDirectory); BIND(GetFileSize); BIND(GetFileDate); BIND(GetSpeed);
#undef BIND
  }
  ~Library() { dlclose(handle_); }
  TFP fp{};

 private:
  template <class F>
  void Bind(F& slot, const char* name) {
    void* symbol = dlsym(handle_, name);
    if (!symbol) throw std::runtime_error(std::string("missing export ") + name);
    slot = reinterpret_cast<F>(symbol);
  }
  void* handle_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }  // ASCII paths

class ExportsTest : public ::testing::Test {
 protected:
  Library lib_;
  TFP& fp = lib_.fp;
};

}  // namespace

TEST_F(ExportsTest, OnlyFPFunctionsAreExported) {
  void* h = dlopen(DVFPC_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(dlsym(h, "_ZN6Common6FormatESt17basic_string_viewIcSt11char_traitsIcEESt16initializer_listINS_10TFormatArgEE"), nullptr);
  dlclose(h);
}

TEST_F(ExportsTest, UnsupportedKindsLeaveTheHandleNull) {
  for (int kind : {0, 1, 3, 4, -1}) {
    H handle = nullptr;
    fp.Open(kind, &handle);
    EXPECT_EQ(handle, nullptr) << kind;
  }
  H handle = nullptr;
  fp.Close(&handle);  // closing a null handle does nothing
  EXPECT_EQ(handle, nullptr);
}

TEST_F(ExportsTest, HostCallingOrderOnALocalFolder) {
  TScratchFolder folder;  // the host picks the folder by making it current first
  {
    std::ofstream(folder.path() + "/upload.bin", std::ios::binary) << std::string(150000, '\x5a') << "end";
  }
  H h = nullptr;
  fp.Open(2, &h);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(fp.Initialize(h), 1);
  TClientConfiguration config{};
  config.ClientKind = 2;
  config.AccountName = "jdoe";
  ASSERT_EQ(fp.SetConfiguration(h, config), 1);
  ASSERT_EQ(fp.Connect(h), 1);
  EXPECT_EQ(fp.GetErrorCode(h), 0);
  EXPECT_STREQ(fp.GetErrorText(h), "");

  const std::u16string local = Wide(folder.path() + "/upload.bin");
  const std::u16string back = Wide(folder.path() + "/download.bin");
  EXPECT_EQ(fp.CreateRemoteDirectory(h, u"/station"), 1);
  EXPECT_EQ(fp.CreateRemoteDirectory(h, u"/station/hive"), 1);
  int64_t progress = 0;
  EXPECT_EQ(fp.PutFile(h, local.c_str(), u"/station/hive/data", &progress), 1);
  EXPECT_EQ(fp.AppendFile(h, local.c_str(), u"/station/hive/data", nullptr), 1);
  EXPECT_EQ(fp.GetFile(h, u"/station/hive/data", back.c_str(), nullptr), 1);
  EXPECT_EQ(ReadFile(folder.path() + "/download.bin"), ReadFile(folder.path() + "/upload.bin") +
                                                            ReadFile(folder.path() + "/upload.bin"));

  TReadBuffer index("index v2");
  EXPECT_EQ(fp.PutBinary(h, &index, u"/station/index.new", nullptr), 1);
  TReadBuffer more(" +more");
  EXPECT_EQ(fp.AppendBinary(h, &more, u"/station/index.new", nullptr), 1);
  TReadBuffer old("index v1");
  EXPECT_EQ(fp.PutBinary(h, &old, u"/station/index", nullptr), 1);
  EXPECT_EQ(fp.RenameRemoteFile(h, u"/station/index.new", u"/station/index"), 1);  // over an existing file
  TWriteBuffer got;
  int32_t progress32 = 0;
  EXPECT_EQ(fp.GetBinary(h, u"/station/index", &got, &progress32), 1);
  EXPECT_EQ(got.str(), "index v2 +more");
  EXPECT_EQ(fp.CopyRemoteFile(h, u"/station/index", u"/station/index.copy"), 1);

  int64_t size = -1;
  EXPECT_EQ(fp.GetRemoteFileSize(h, u"/station/index", &size), 1);
  EXPECT_EQ(size, 14);
  const double date = 40178.5;  // 2009-12-31 12:00
  EXPECT_EQ(fp.SetRemoteFileDateTime(h, u"/station/index", date), 1);
  double readBack = 0;
  EXPECT_EQ(fp.GetRemoteFileDate(h, u"/station/index", &readBack), 1);
  EXPECT_NEAR(readBack, date, 1e-9);

  uint8_t exists = 0;
  EXPECT_EQ(fp.DirectoryExists(h, u"/station", &exists), 1);
  EXPECT_EQ(exists, 1);
  EXPECT_EQ(fp.FileExists(h, u"/station/index", &exists), 1);
  EXPECT_EQ(exists, 1);
  int32_t count = 0;
  ASSERT_EQ(fp.EnumFilesAndDirs(h, u"/station", &count), 1);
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
      EXPECT_EQ(fp.GetFileSize(h, i), 14);
      if (name == u"index") {
        EXPECT_NEAR(fp.GetFileDate(h, i), date, 1e-9);
      }
    }
  }
  EXPECT_EQ(files, 2);
  EXPECT_EQ(dirs, 1);
  EXPECT_EQ(fp.GetFileName(h, 3)[0], u'\0');

  // The error pair after a failure, and its reset by the next guarded call.
  EXPECT_EQ(fp.RemoveRemoteDirectory(h, u"/station", 0), 0);
  EXPECT_EQ(fp.GetErrorCode(h), 0x20703);
  EXPECT_EQ(std::string(fp.GetErrorText(h)).rfind("Failed to remove remote dir\r\nSystem message: ", 0), 0u);
  EXPECT_EQ(fp.DeleteRemoteFile(h, u"/station/index.copy"), 1);
  EXPECT_EQ(fp.GetErrorCode(h), 0);
  EXPECT_STREQ(fp.GetErrorText(h), "");
  EXPECT_EQ(fp.FileExists(h, u"/station/index.copy", &exists), 1);
  EXPECT_EQ(exists, 0);
  // Only the low byte of the 32-bit Boolean counts.
  EXPECT_EQ(fp.RemoveRemoteDirectory(h, u"/station", 0x100), 0);
  EXPECT_EQ(fp.RemoveRemoteDirectory(h, u"/station", 0x101), 1);
  EXPECT_EQ(fp.DirectoryExists(h, u"/station", &exists), 1);
  EXPECT_EQ(exists, 0);

  int64_t used = 0, quota = 0;
  double now = 0;
  EXPECT_EQ(fp.Meta(h, &used, &quota, &now), 1);
  EXPECT_GT(quota, 0);
  fp.AssignBandwidthLimits(h, 1000, 1000);
  EXPECT_EQ(fp.GetSpeed(h), 0);
  fp.Disconnect(h);
  EXPECT_EQ(fp.Connect(h), 1);  // a local client has nothing to cancel
  EXPECT_EQ(fp.Finalize(h), 1);
  fp.Close(&h);
  EXPECT_EQ(h, nullptr);
}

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
  EXPECT_EQ(fp.FileExists(h, u"/missing", &exists), 1);
  EXPECT_EQ(exists, 0);
  fp.Close(&h);
}

TEST_F(ExportsTest, AssertionsReachTheHostAsCodeMinusOne) {
  TScratchFolder folder;
  H h = nullptr;
  fp.Open(2, &h);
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
