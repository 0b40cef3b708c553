// The FTP engine against a stock ProFTPD: plain, TLS 1.2 and TLS 1.3 (data
// connections must resume the control session), many transfers in a row on
// one control session, MODE Z, XCRC-checked transfers and odd names.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>

#include "Platform/Ftp.h"
#include "tests/ftp/FtpTestSupport.h"
#include "tests/ftp/PipelineScenario.h"
#include "tests/support/Proftpd.h"
#include "tests/support/TestWait.h"

using namespace FtpTest;
using Platform::TFtpConnection;
using TestSupport::TProftpd;

namespace {

using TVariant = TestSupport::TProftpdVariant;

// One server per TLS setting, shared by the tests of the run.
TProftpd& ServerFor(const TVariant& v) {
  static std::map<std::string, std::unique_ptr<TProftpd>> servers;
  auto& s = servers[v.Protocols];
  if (!s) {
    TestSupport::TProftpdOptions o;
    o.TlsProtocols = v.Protocols;
    s = std::make_unique<TProftpd>(o);
  }
  return *s;
}

class ProftpdEngine : public ::testing::TestWithParam<TVariant> {
 protected:
  void SetUp() override {
    if (std::string why = TProftpd::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    server_ = &ServerFor(GetParam());
    folder_ = std::string("t") + std::to_string(counter_++) + "-" + GetParam().Name;
    std::filesystem::create_directories(server_->Home() + "/" + folder_);
    server_->GiveToUser(server_->Home() + "/" + folder_);
  }
  std::unique_ptr<TFtpConnection> Connection() {
    auto c = std::make_unique<TFtpConnection>();
    c->Hostname = "127.0.0.1";
    c->Port = server_->Port();
    c->Username = "alice";
    c->Password = "secret";
    c->AuthSsl = GetParam().Tls;
    c->ExtraCaFile = server_->CaFile();
    // ProFTPD lingers 10 s for a data connection the client keeps open; a
    // client that waits for the final reply first runs into these limits.
    c->ReadTimeout = 4;
    c->IdleTimeoutMs = 4000;
    return c;
  }
  std::string Remote(const std::string& name) const { return "/" + folder_ + "/" + name; }
  std::string Local(const std::string& name) const { return server_->Home() + "/" + folder_ + "/" + name; }
  std::string Diagnose(TFtpConnection& c) const { return c.SessionLog() + "\n--- server logs ---\n" + server_->Logs(); }

  TProftpd* server_ = nullptr;
  std::string folder_;
  TScratchDir scratch_;
  static inline int counter_ = 0;
};

TEST_P(ProftpdEngine, ManyTransfersInARowOnOneControlSession) {
  auto c = Connection();
  ASSERT_TRUE(c->Connect()) << Diagnose(*c);
  ASSERT_TRUE(c->ChangeRemoteDir("/" + folder_)) << Diagnose(*c);
  // Downloads, uploads and listings alternate: each kind must leave the next
  // data connection acceptable to the server (closed, TLS session resumable).
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    const auto data = RandomBytes(size_t(1000 + i * 7919), uint32_t(i));
    const std::string name = "f" + std::to_string(i) + ".bin";
    ASSERT_TRUE(c->PutBytes(Remote(name), data)) << Diagnose(*c);
    std::vector<uint8_t> back;
    ASSERT_TRUE(c->GetBytes(Remote(name), back)) << Diagnose(*c);
    EXPECT_EQ(back, data);
    ASSERT_EQ(c->GetDirCount(), i + 1) << Diagnose(*c);
    WriteFile(scratch_ / "up.bin", data);
    ASSERT_TRUE(c->PutFile(scratch_ / "up.bin", Remote(name))) << Diagnose(*c);
    ASSERT_TRUE(c->GetFile(Remote(name), scratch_ / "down.bin")) << Diagnose(*c);
    EXPECT_EQ(ReadFile(scratch_ / "down.bin"), data);
  }
  if (GetParam().Tls) {
    const std::string log = c->SessionLog();
    EXPECT_EQ(log.find("New TLS session on the data connection"), std::string::npos) << log;
  }
  EXPECT_TRUE(c->IsConnected());
}

TEST_P(ProftpdEngine, PipelinedQueriesAndPassiveRepliesSentAhead) {
  auto c = Connection();
  ASSERT_TRUE(c->Connect()) << Diagnose(*c);
  RunPipelineScenario(*c, "/" + folder_, "/" + folder_ + "/missing");
}

TEST_P(ProftpdEngine, StoppedDownloadsKeepTheLogin) {
  const auto big = RandomBytes(size_t(16) << 20, 5);
  WriteFile(Local("big.bin"), big);
  server_->GiveToUser(Local("big.bin"));
  const auto small = RandomBytes(5000, 6);
  WriteFile(Local("small.bin"), small);
  server_->GiveToUser(Local("small.bin"));
  auto c = Connection();
  ASSERT_TRUE(c->Connect()) << Diagnose(*c);
  c->ClearSessionLog();
  c->BandwidthThrottleDown = 4000000;  // the large download is still running when it is stopped
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(c->AsyncGetFileStart(Remote("big.bin"), scratch_ / "big.bin"));
    TestSupport::Until([&] { return c->AsyncBytesReceived() > 0 || c->AsyncFinished(); }, 10000);
    c->AsyncAbort();
    c->AsyncWait(std::chrono::seconds(10));
    ASSERT_TRUE(c->AsyncFinished());
    std::vector<uint8_t> back;
    ASSERT_TRUE(c->GetBytes(Remote("small.bin"), back)) << Diagnose(*c);
    EXPECT_EQ(back, small);
  }
  const std::string log = c->SessionLog();
  EXPECT_NE(log.find("--> ABOR"), std::string::npos) << log;
  EXPECT_EQ(log.find("--> USER"), std::string::npos) << "no new login: " << log;
}

TEST_P(ProftpdEngine, ChecksumCheckedTransfersAndCompression) {
  auto c = Connection();
  c->AutoXcrc = true;
  ASSERT_TRUE(c->Connect()) << Diagnose(*c);
  const auto file = RandomBytes(3 * 1024 * 1024 + 17, 5);
  const auto text = TextBytes(500000);
  WriteFile(scratch_ / "up.bin", file);
  ASSERT_TRUE(c->PutFile(scratch_ / "up.bin", Remote("file.bin"))) << Diagnose(*c);
  EXPECT_EQ(ReadFile(Local("file.bin")), file);
  ASSERT_TRUE(c->PutBytes(Remote("text.txt"), text)) << Diagnose(*c);
  EXPECT_EQ(ReadFile(Local("text.txt")), text);
  // Downloads plain and compressed. (ProFTPD 1.3.8's mod_deflate loses
  // compressed uploads beyond a few hundred KiB: "incorrect data check", or
  // no reply at all; compressed uploads are tested against the emulation.)
  for (bool modeZ : {false, true}) {
    SCOPED_TRACE(modeZ ? "MODE Z" : "MODE S");
    if (modeZ) {
      ASSERT_TRUE(c->SetModeZ()) << Diagnose(*c);
    }
    ASSERT_TRUE(c->GetFile(Remote("file.bin"), scratch_ / "down.bin")) << Diagnose(*c);
    EXPECT_EQ(ReadFile(scratch_ / "down.bin"), file);
    std::vector<uint8_t> back;
    ASSERT_TRUE(c->GetBytes(Remote("text.txt"), back)) << Diagnose(*c);
    EXPECT_EQ(back, text);
    if (modeZ) {
      EXPECT_LT(c->LastTransferWireBytes(), int64_t(text.size()) / 10);
    }
    ASSERT_TRUE(c->ChangeRemoteDir("/" + folder_)) << Diagnose(*c);
    EXPECT_EQ(c->GetDirCount(), 2) << Diagnose(*c);
  }
  const std::string log = c->SessionLog();
  size_t checked = 0;
  for (size_t at = 0; (at = log.find("CRC-32 checked", at)) != std::string::npos; ++at) ++checked;
  EXPECT_EQ(checked, 6u) << log;
  // A resumed download checks the whole file.
  auto half = file;
  half.resize(file.size() / 2);
  WriteFile(scratch_ / "part.bin", half);
  c->RestartNext = true;
  ASSERT_TRUE(c->GetFile(Remote("file.bin"), scratch_ / "part.bin")) << Diagnose(*c);
  EXPECT_EQ(ReadFile(scratch_ / "part.bin"), file);
}

TEST_P(ProftpdEngine, OddNamesComeBackExactlyFromListings) {
  const std::vector<std::string> names = {" leading space", "trailing space ", "  two  spaces  ", "-dash",
                                          "été €.txt", "semi;colon", "quote\"d", "a b\tc", "100%"};
  for (const std::string& n : names) WriteFile(Local(n), {'x'});
  std::filesystem::create_directories(Local(" dir with space"));
  server_->GiveToUser(Local(""));
  auto c = Connection();
  ASSERT_TRUE(c->Connect()) << Diagnose(*c);
  ASSERT_TRUE(c->ChangeRemoteDir("/" + folder_)) << Diagnose(*c);
  const int count = c->GetDirCount();
  ASSERT_EQ(count, int(names.size()) + 1) << Diagnose(*c);
  std::map<std::string, bool> seen;
  for (int i = 0; i < count; ++i) seen[c->GetFilename(i)] = c->GetIsDirectory(i);
  for (const std::string& n : names) EXPECT_TRUE(seen.count(n) && !seen[n]) << "[" << n << "]";
  EXPECT_TRUE(seen.count(" dir with space") && seen[" dir with space"]);
  // And each name reaches the file it names, both ways, checked where the
  // server can name the path in XCRC.
  c->AutoXcrc = true;
  for (const std::string& n : names) {
    std::vector<uint8_t> back;
    EXPECT_TRUE(c->GetBytes(n, back) && back == std::vector<uint8_t>{'x'}) << "[" << n << "]" << Diagnose(*c);
    EXPECT_TRUE(c->PutBytes(n, {'y', 'z'})) << "[" << n << "]" << Diagnose(*c);
    EXPECT_EQ(ReadFile(Local(n)), (std::vector<uint8_t>{'y', 'z'})) << "[" << n << "]";
  }
}

INSTANTIATE_TEST_SUITE_P(Variants, ProftpdEngine, ::testing::ValuesIn(TestSupport::kProftpdVariants),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
