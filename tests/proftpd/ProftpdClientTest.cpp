// The transfer library's FTP client through its FP_ exports against a stock
// ProFTPD, plain and TLS (1.2 and 1.3, session reuse required): the host's
// whole calling order, which takes the stock spellings of the service's own
// commands (SITE CPFR/CPTO, SITE RMDIR, the server time from a file's date).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>

#include "FPLibrary.h"
#include "Platform/Text.h"
#include "tests/support/Proftpd.h"

using namespace FPTest;
using TestSupport::TProftpd;
namespace fs = std::filesystem;

namespace {

using TVariant = TestSupport::TProftpdVariant;

// Each test instance starts its own ProFTPD with the variant's TLS protocols and points the
// library at it through environment variables, so a test sees only the files it wrote itself.
class ProftpdClient : public ::testing::TestWithParam<TVariant> {
 protected:
  void SetUp() override {
    // A non-empty reason means no ProFTPD can be run here, and the test is skipped rather than
    // failed.
    if (std::string why = TProftpd::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    TestSupport::TProftpdOptions o;
    o.TlsProtocols = GetParam().Protocols;
    server_ = std::make_unique<TProftpd>(o);
    // The overwrite flag is 1 so each instance replaces the host, port and CA file left by the
    // previous variant.
    setenv("SELVO_FTP_HOST", "127.0.0.1", 1);
    setenv("SELVO_FTP_PORT", std::to_string(server_->Port()).c_str(), 1);
    setenv("SELVO_CA_FILE", server_->CaFile().c_str(), 1);
  }
  // Passive mode with integrity checking on; only the encryption setting changes between variants.
  TClientConfiguration Config() const {
    TClientConfiguration c{};
    c.AccountName = "alice";
    c.ClientKind = 1;
    c.Username = "alice";
    c.Password = "secret";
    c.Passive = 1;
    c.Encryption = GetParam().Tls;
    c.CheckDataIntegrity = 1;
    c.ProxyType = 0;
    return c;
  }
  std::unique_ptr<TProftpd> server_;
  Library lib_;
  // Declared after lib_, so lib_ is already built when this reference is bound.
  TFP& fp = lib_.fp;
};

TEST_P(ProftpdClient, HostCallingOrder) {
  TScratchFolder folder;
  THostOrderExpectations expect;
  // Dates are counted in days, so half a second is 0.5/86400, about 0.0000058 of a day.
  expect.DateTolerance = 0.5 / 86400;
  // The text the session log is expected to hold when the RMD of the station folder is refused.
  expect.RemoveDirDetail = "--> RMD /station\r\nResponse: 550";
  expect.CancelSticks = true;
  RunHostCallingOrder(fp, Config(), folder.path(), expect);
  // The run must leave no station folder behind in the server's home.
  EXPECT_FALSE(fs::exists(server_->Home() + "/station"));
  // The file written to read the server's clock is gone again.
  for (const auto& entry : fs::directory_iterator(server_->Home()))
    EXPECT_EQ(entry.path().filename().string().rfind(".dravel-clock", 0), std::string::npos) << entry.path();
}

TEST_P(ProftpdClient, QuotaAndServerTimeFromAStockServer) {
  H h = nullptr;
  fp.Open(1, &h);
  ASSERT_EQ(fp.Initialize(h), 1);
  ASSERT_EQ(fp.SetConfiguration(h, Config()), 1) << fp.GetErrorText(h);
  ASSERT_EQ(fp.Connect(h), 1) << fp.GetErrorText(h);
  TReadBuffer data(std::string(5000, 'q'));
  ASSERT_EQ(fp.PutBinary(h, &data, u"/q.bin", nullptr), 1) << fp.GetErrorText(h);
  int64_t used = -1, quota = 0;
  double now = 0;
  ASSERT_EQ(fp.Meta(h, &used, &quota, &now), 1) << fp.GetErrorText(h);
  // A fresh server per test means the single 5000-byte upload is all the space used.
  EXPECT_EQ(quota, server_->Options().QuotaBytes);
  EXPECT_EQ(used, 5000);
  // The server's clock (UTC), read from a file it has just written.
  const double utcNow = double(std::time(nullptr)) / 86400.0 + 25569.0;
  EXPECT_NEAR(now, utcNow, 120.0 / 86400);
  fp.Close(&h);
}

TEST_P(ProftpdClient, ManyCheckedTransfersOnOneHandleAndOddNames) {
  H h = nullptr;
  fp.Open(1, &h);
  ASSERT_EQ(fp.Initialize(h), 1);
  ASSERT_EQ(fp.SetConfiguration(h, Config()), 1) << fp.GetErrorText(h);
  ASSERT_EQ(fp.Connect(h), 1) << fp.GetErrorText(h);
  TScratchFolder folder;
  const std::u16string local = Wide(folder.path() + "/local.bin"), back = Wide(folder.path() + "/back.bin");
  // Files and buffers alternate, each checked with XCRC (CheckDataIntegrity).
  for (int i = 0; i < 25; ++i) {
    SCOPED_TRACE(i);
    // Sizes run from 1 byte (i = 0) to 98377 bytes (i = 24), and the first byte is set to i.
    std::string bytes(size_t(1 + i * 4099), char('A' + i));
    bytes[0] = char(i);
    { std::ofstream(folder.path() + "/local.bin", std::ios::binary) << bytes; }
    // Only five remote names are used, so from round five on every upload overwrites a file left
    // there five rounds earlier.
    const std::u16string remote = Wide("/many-" + std::to_string(i % 5));
    ASSERT_EQ(fp.PutFile(h, local.c_str(), remote.c_str(), nullptr), 1) << fp.GetErrorText(h);
    ASSERT_EQ(fp.GetFile(h, remote.c_str(), back.c_str(), nullptr), 1) << fp.GetErrorText(h);
    EXPECT_EQ(ReadFile(folder.path() + "/back.bin"), bytes);
    // The extra "!" makes the buffer upload differ from the file just uploaded to the same name,
    // so reading back the older content would fail.
    TReadBuffer data(bytes + "!");
    ASSERT_EQ(fp.PutBinary(h, &data, remote.c_str(), nullptr), 1) << fp.GetErrorText(h);
    TWriteBuffer got;
    ASSERT_EQ(fp.GetBinary(h, remote.c_str(), &got, nullptr), 1) << fp.GetErrorText(h);
    EXPECT_EQ(got.str(), bytes + "!");
  }
  // Names the listing must give back exactly.
  const std::vector<std::string> names = {" leading", "trailing ", "two  spaces", "-dash", "été", "a;b"};
  ASSERT_EQ(fp.CreateRemoteDirectory(h, u"/odd"), 1) << fp.GetErrorText(h);
  for (const std::string& n : names) {
    TReadBuffer data(n);
    const std::u16string remote = u"/odd/" + Platform::Utf8ToUtf16(n);
    ASSERT_EQ(fp.PutBinary(h, &data, remote.c_str(), nullptr), 1) << n << ": " << fp.GetErrorText(h);
  }
  int32_t count = 0;
  ASSERT_EQ(fp.EnumFilesAndDirs(h, u"/odd", &count), 1) << fp.GetErrorText(h);
  std::set<std::string> listed;
  for (int32_t i = 0; i < count; ++i) {
    listed.insert(Platform::Utf16ToUtf8(fp.GetFileName(h, i)));
    EXPECT_TRUE(fp.GetIsFile(h, i));
  }
  // Comparing sets ignores listing order, but two entries with the same name would count only
  // once.
  EXPECT_EQ(listed, std::set<std::string>(names.begin(), names.end()));
  // With the third argument set to 1, the folder is removed while it still holds the six files, as
  // the check below confirms.
  EXPECT_EQ(fp.RemoveRemoteDirectory(h, u"/odd", 1), 1) << fp.GetErrorText(h);
  EXPECT_FALSE(fs::exists(server_->Home() + "/odd"));
  fp.Close(&h);
}

// Each instantiation is named after its variant's Name.
INSTANTIATE_TEST_SUITE_P(Variants, ProftpdClient, ::testing::ValuesIn(TestSupport::kProftpdVariants),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
