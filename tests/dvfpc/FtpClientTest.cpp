// The FTP client (kind 1) through the FP_ exports of the built library, against
// the local service emulation: the host's calling order plain and with TLS, and
// the cases where the backup engine depends on exact codes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <set>
#include <functional>
#include <atomic>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "FPLibrary.h"
#include "Platform/Time.h"
#include "ServiceEmulator.h"

using namespace FPTest;
using TestSupport::TServiceEmulator;
namespace fs = std::filesystem;

namespace {

// One constant so the connect-failure and proxy tests can search every error text for it and
// require that it never shows up.
constexpr const char* kPassword = "s3cr&t-Pw";

// The commands the emulator received, oldest first.
std::vector<std::string> Commands(TServiceEmulator& emulator) {
  const std::string log = emulator.FtpLog();
  // Each match is the value of a "command" key in the emulator's log; the pattern allows backslash
  // escapes inside the value, and the replace below turns each \" back into a quote, so CPFR
  // "/source" compares exactly as the client sent it.
  static const std::regex command(R"re("command": "((?:[^"\\]|\\.)*)")re");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), command); it != std::sregex_iterator(); ++it)
    out.push_back(std::regex_replace((*it)[1].str(), std::regex(R"(\\")"), "\""));
  return out;
}

size_t CountStartingWith(const std::vector<std::string>& commands, const std::string& prefix) {
  size_t n = 0;
  // rfind with position 0 only tries a match at the very start, so this is a starts-with test; the
  // bool adds as 0 or 1. Example: "USER" counts "USER x" but not "XUSER".
  for (const auto& c : commands) n += c.rfind(prefix, 0) == 0;
  return n;
}

// Waits up to ten seconds for a condition; false when it never held.
template <class F>
bool WaitFor(F&& condition) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last check after the deadline, so a condition that came true during the final 10 ms sleep
  // still counts.
  return condition();
}

// An HTTP CONNECT proxy on the loopback interface that tunnels the first
// connection (the probe that decides the proxy method) and refuses every later
// one, so that the real session through it fails.
class TOneShotProxy {
 public:
  TOneShotProxy() {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port zero in the address lets the kernel pick a free loopback port; without a listening
    // proxy the test cannot run, hence abort rather than a test failure.
    if (bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_, 8) != 0) abort();
    socklen_t len = sizeof a;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    // The chosen port is read back with getsockname so Port() can hand it to the client
    // configuration.
    port_ = ntohs(a.sin_port);
    // The thread starts only after port_ is set, so Port() is valid as soon as the constructor
    // returns.
    thread_ = std::thread([this] { Serve(); });
  }
  ~TOneShotProxy() {
    // Serve and Relay check stop_ between their 50 ms polls, so setting it before join ends both
    // loops instead of leaving the thread blocked.
    stop_ = true;
    thread_.join();
    close(listen_);
  }
  int Port() const { return port_; }
  int Connections() const { return connections_.load(); }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      // The short timeout is what lets the loop notice stop_; a timeout or poll error just goes
      // round again.
      if (poll(&p, 1, 50) <= 0) continue;
      int client = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      // The count rises before the request is read, so Connections() includes refused attempts as
      // well as the tunnelled probe.
      const int n = ++connections_;
      std::string request;
      char buffer[4096];
      // Reads until the blank line that ends the request headers, capped at 8192 bytes and at 5 s
      // of silence, so a client that stops sending ends the read.
      while (request.find("\r\n\r\n") == std::string::npos && request.size() < 8192) {
        pollfd q{client, POLLIN, 0};
        if (poll(&q, 1, 5000) <= 0) break;
        ssize_t got = recv(client, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        request.append(buffer, size_t(got));
      }
      std::smatch m;
      if (n == 1 && std::regex_search(request, m, std::regex(R"(^CONNECT [^ ]*:(\d+) )"))) {
        int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(std::stoi(m[1].str())));
        if (connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
          // The 200 goes out only after the onward connect succeeded; when that connect fails the
          // client is closed with no reply at all.
          const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
          send(client, ok.data(), ok.size(), MSG_NOSIGNAL);
          Relay(client, server);
        }
        close(server);
      } else {
        // Every later connection, and a first one that is not a CONNECT, gets 403, which is how
        // the real session through the proxy fails.
        const std::string no = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
        send(client, no.data(), no.size(), MSG_NOSIGNAL);
      }
      close(client);
    }
  }
  // Bytes are copied both ways until either side's recv returns 0 or less, or stop_ is set;
  // POLLHUP and POLLERR are also read so a closed peer shows up as that recv result.
  void Relay(int a, int b) {
    char buffer[16384];
    while (!stop_) {
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (poll(p, 2, 50) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t got = recv(p[i].fd, buffer, sizeof buffer, 0);
        if (got <= 0) return;
        send(i == 0 ? b : a, buffer, size_t(got), MSG_NOSIGNAL);
      }
    }
  }

  int listen_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  // Incremented on the proxy thread and read by the test thread through Connections(), hence
  // atomic.
  std::atomic<int> connections_{0};
  std::thread thread_;
};

class FtpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    TestSupport::TEmulatorOptions options;
    // The account's quota is 100 << 20 = 104857600 bytes, far above anything the tests upload
    // unless a test sets a smaller quota.
    options.Accounts = {{"alice", kPassword, int64_t(100) << 20}};
    emulator_ = new TServiceEmulator(options);
    // The same call is made again after cases that overwrite environment variables with setenv,
    // which puts the suite's values back.
    emulator_->SetEnvironment();
  }
  static void TearDownTestSuite() {
    delete emulator_;
    emulator_ = nullptr;
  }
  void SetUp() override {
    // Each test starts with a fresh emulator log and faults and an empty home folder, keeping only
    // the Partages entry; the calling-order test also calls SetUp itself between passes.
    emulator_->Reset();
    for (const auto& entry : fs::directory_iterator(emulator_->HomeOf("alice")))
      if (entry.path().filename() != "Partages") fs::remove_all(entry.path());
  }
  void TearDown() override {
    // Close sets h_ back to nullptr, so a test that closed its own handle skips this, while one
    // stopped by a failed ASSERT still gets its handle closed.
    if (h_) fp.Close(&h_);
  }

  // Passive mode, integrity checking on and no proxy; integrity checking is what makes XCRC
  // commands appear in the log that the tests inspect.
  static TClientConfiguration Config(bool encryption = false) {
    TClientConfiguration c{};
    c.AccountName = "alice";
    c.ClientKind = 1;
    c.Username = "alice";
    c.Password = kPassword;
    c.Passive = 1;
    c.Encryption = encryption;
    c.CheckDataIntegrity = 1;
    c.ProxyType = 0;
    return c;
  }
  // A configured handle.
  H Open(const TClientConfiguration& config = Config()) {
    // Open, Initialize, SetConfiguration is the host's order; no Connect is made here, and the
    // first operation logs in by itself, as Put right after Open shows.
    fp.Open(1, &h_);
    EXPECT_NE(h_, nullptr);
    EXPECT_EQ(fp.Initialize(h_), 1);
    EXPECT_EQ(fp.SetConfiguration(h_, config), 1) << fp.GetErrorText(h_);
    return h_;
  }
  std::string Text() { return fp.GetErrorText(h_); }
  std::string Home() { return emulator_->HomeOf("alice"); }
  void Put(const std::string& remote, const std::string& bytes) {
    TReadBuffer data(bytes);
    // An ASSERT inside this void helper returns only from the helper, so the calling test carries
    // on after a failed upload.
    ASSERT_EQ(fp.PutBinary(h_, &data, Wide(remote).c_str(), nullptr), 1) << Text();
  }

  static TServiceEmulator* emulator_;
  Library lib_;
  TFP& fp = lib_.fp;
  H h_ = nullptr;
};
TServiceEmulator* FtpClientTest::emulator_ = nullptr;

TEST_F(FtpClientTest, HostCallingOrderPlainAndEncrypted) {
  for (bool encryption : {false, true}) {
    SCOPED_TRACE(encryption ? "TLS" : "plain");
    // The fixture already ran SetUp once; calling it again empties the tree and the log left by
    // the plain pass before the TLS pass.
    SetUp();
    TScratchFolder folder;
    THostOrderExpectations expect;
    // Dates are in days, so 0.5 / 86400, about 5.8e-6, is half a second either way.
    expect.DateTolerance = 0.5 / 86400;  // the server keeps whole seconds
    // The failed removal's text must carry the RMD line the client sent and the server's 550
    // reply.
    expect.RemoveDirDetail = "--> RMD /station\r\nResponse: 550";
    expect.CancelSticks = true;
    RunHostCallingOrder(fp, Config(encryption), folder.path(), expect);
    const auto commands = Commands(*emulator_);
    // Every login (failed commands drop the connection) is encrypted or none is.
    EXPECT_EQ(CountStartingWith(commands, "AUTH TLS"), encryption ? CountStartingWith(commands, "USER") : 0u);
    EXPECT_GE(CountStartingWith(commands, "XCRC"), 2u);  // the integrity check is on
    // The copy and the recursive removal each go out once in the service's own spelling, with no
    // fallback form.
    EXPECT_EQ(CountStartingWith(commands, "CPFR \"/station/index\""), 1u);
    EXPECT_EQ(CountStartingWith(commands, "RMDIR \"/station\""), 1u);
  }
}

TEST_F(FtpClientTest, EmptyUploadsGoWithoutXcrcAndTheNextTransferHasItBack) {
  TScratchFolder folder;
  { std::ofstream(folder.path() + "/empty.bin"); }
  const std::u16string empty = Wide(folder.path() + "/empty.bin");
  struct {
    const char* name;
    std::function<uint8_t(TFP&, H)> emptyUpload;
  } cases[] = {
      {"PutFile", [&](TFP& f, H h) { return f.PutFile(h, empty.c_str(), u"/empty", nullptr); }},
      {"PutBinary", [&](TFP& f, H h) {
         TReadBuffer none("");
         return f.PutBinary(h, &none, u"/empty", nullptr);
       }},
  };
  Open();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Resetting per case clears the command log, so the expected list below holds only this case's
    // four transfers.
    emulator_->Reset();
    ASSERT_EQ(c.emptyUpload(fp, h_), 1) << Text();
    Put("/full", "some bytes");
    TWriteBuffer got;
    ASSERT_EQ(fp.GetBinary(h_, u"/empty", &got, nullptr), 1) << Text();
    EXPECT_EQ(got.str(), "");  // an empty file empties the buffer
    EXPECT_EQ(got.sizeCalls(), 1);
    std::vector<std::string> transfers;
    for (const auto& command : Commands(*emulator_))
      if (command.rfind("STOR", 0) == 0 || command.rfind("RETR", 0) == 0 || command.rfind("XCRC", 0) == 0)
        transfers.push_back(command);
    // The empty upload sends no XCRC while "/full" is checked again, so skipping the check applies
    // to the one empty transfer only; the empty download is not checked either.
    EXPECT_EQ(transfers, (std::vector<std::string>{"STOR /empty", "STOR /full", "XCRC /full", "RETR /empty"}));
  }
}

TEST_F(FtpClientTest, RemoteDatesNeedFourteenDigits) {
  Platform::TDateTime lastSecondOf2009 = 0;
  // The expected date is built by the platform's own encoder, so the successful case can be
  // compared exactly instead of within a tolerance.
  ASSERT_TRUE(Platform::TryEncodeDateTime({2009, 12, 31, 23, 59, 59, 0}, lastSecondOf2009));
  struct {
    const char* reply;
    bool ok;
  } cases[] = {
      {"213 20091231235959", true},
      {"213 2009123123595", false},    // thirteen digits
      {"213 200912312359590", false},  // fifteen
      {"213 20091331235959", false},   // month 13
      {"213 20090231120000", false},   // 31 February
      {"213 2009123123595x", false},
      {"550 No such file", false},
  };
  Open();
  Put("/dated", "x");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    // Each pass makes the emulator answer the next MDTM once with the given reply; only fourteen
    // digits forming a real date may succeed, and every other reply must give date 0, code 0x2070B
    // and a text quoting the reply.
    emulator_->SetFaults(std::string(R"({"error_reply": {"command": "MDTM", "times": 1, "reply": ")") + c.reply +
                         "\"}}");
    double date = 99;
    EXPECT_EQ(fp.GetRemoteFileDate(h_, u"/dated", &date), c.ok ? 1 : 0);
    if (c.ok) {
      EXPECT_EQ(date, lastSecondOf2009);
    } else {
      EXPECT_EQ(date, 0);
      EXPECT_EQ(fp.GetErrorCode(h_), 0x2070B);
      EXPECT_EQ(Text().rfind("Failed to get remote file date\r\n", 0), 0u) << Text();
      EXPECT_NE(Text().find(c.reply), std::string::npos) << Text();  // the log shows the answer
    }
  }
}

TEST_F(FtpClientTest, CopiesAcceptOnlyTheExactAnswer) {
  const char* answers[] = {"250 Copy done", "250 copy successful", "552 Quota exceeded", "200 OK"};
  Open();
  Put("/source", "to copy");
  // A 250 code alone is not enough: each of these replies, two of them with code 250, must fail
  // with 0x2070C and quote the server's answer after "Server answer: ".
  for (const char* answer : answers) {
    SCOPED_TRACE(answer);
    emulator_->SetFaults(std::string(R"({"error_reply": {"command": "SITE CPTO", "times": 1, "reply": ")") + answer +
                         "\"}}");
    EXPECT_EQ(fp.CopyRemoteFile(h_, u"/source", u"/target"), 0);
    EXPECT_EQ(fp.GetErrorCode(h_), 0x2070C);
    EXPECT_EQ(Text().rfind(std::string("Failed to copy remote file\r\nServer answer: ") + answer + "\r\n", 0), 0u)
        << Text();
  }
  // When the first step is refused there is no answer to quote, so this failure has the same code
  // but no "Server answer" part.
  EXPECT_EQ(fp.CopyRemoteFile(h_, u"/missing", u"/target"), 0);  // CPFR refused
  EXPECT_EQ(fp.GetErrorCode(h_), 0x2070C);
  EXPECT_EQ(Text().find("Server answer"), std::string::npos);
  // The faults were set with "times": 1, so none is left and this copy must succeed and put the
  // bytes in the home folder.
  EXPECT_EQ(fp.CopyRemoteFile(h_, u"/source", u"/target"), 1) << Text();
  EXPECT_EQ(ReadFile(Home() + "/target"), "to copy");
}

TEST_F(FtpClientTest, StockSpellingsOnlyWhenTheServerDoesNotKnowTheCommand) {
  Open();
  auto tree = [&] {
    fs::create_directories(Home() + "/tree/sub");
    std::ofstream(Home() + "/tree/a.txt") << "a";
    std::ofstream(Home() + "/tree/sub/b.txt") << "b";
  };
  const double date = Platform::UnixToDateTime(1262303999.0);  // 2009-12-31 23:59:59 UTC
  // Each run resets the emulator, sets the given faults, rebuilds the tree that a successful run
  // removed, uploads "/source" and then calls copy, recursive remove with flags 0x101, date set
  // and Meta in that order.
  auto conversation = [&](const std::string& fault) {
    emulator_->Reset();
    if (!fault.empty()) emulator_->SetFaults(fault);
    tree();
    Put("/source", "copy me");
    struct {
      uint8_t copy, remove, setDate, meta;
      int32_t copyCode;
    } r{};
    r.copy = fp.CopyRemoteFile(h_, u"/source", u"/target");
    r.copyCode = fp.GetErrorCode(h_);
    r.remove = fp.RemoveRemoteDirectory(h_, u"/tree", 0x101);
    r.setDate = fp.SetRemoteFileDateTime(h_, u"/source", date);
    int64_t used = 0, quota = 0;
    double now = 0;
    r.meta = fp.Meta(h_, &used, &quota, &now);
    return r;
  };

  // The service: exactly its own conversation.
  auto r = conversation("");
  EXPECT_TRUE(r.copy && r.remove && r.setDate && r.meta) << Text();
  auto commands = Commands(*emulator_);
  EXPECT_EQ(CountStartingWith(commands, "CPFR \"/source\""), 1u);
  EXPECT_EQ(CountStartingWith(commands, "RMDIR \"/tree\""), 1u);
  EXPECT_EQ(CountStartingWith(commands, "MFMT 20091231235959 /source"), 1u);
  // With the service answering normally, none of the fallback spellings appear, nor the clock file
  // or any per-file RMD or DELE.
  for (const char* stock : {"SITE CPFR", "SITE RMDIR", "MDTM 2", "STOR .dravel-clock", "RMD ", "DELE "})
    EXPECT_EQ(CountStartingWith(commands, stock), 0u) << stock;

  // Refusals other than "unknown command" are failures, without fallbacks.
  r = conversation(R"({"error_reply": [{"command": "RMDIR", "reply": "550 Permission denied"},
                                       {"command": "MFMT", "reply": "550 Permission denied"}]})");
  // A 550 is a refusal rather than an unknown command, so both calls fail with no SITE RMDIR or
  // MDTM retry and the tree stays on disk.
  EXPECT_FALSE(r.remove || r.setDate);
  commands = Commands(*emulator_);
  EXPECT_EQ(CountStartingWith(commands, "SITE RMDIR"), 0u);
  EXPECT_EQ(CountStartingWith(commands, "MDTM 2"), 0u);
  EXPECT_TRUE(fs::exists(Home() + "/tree/sub/b.txt"));
  // The refused removal left the tree behind; removing it here lets the next conversation build it
  // again.
  fs::remove_all(Home() + "/tree");

  // 500/502: the stock spellings; this server knows neither SITE RMDIR nor
  // SITE CPFR, so the tree goes file by file and the copy fails with a code
  // of its own.
  r = conversation(R"({"error_reply": [{"command": "RMDIR", "reply": "500 Unknown command"},
                                       {"command": "CPFR", "reply": "500 Unknown command"},
                                       {"command": "MFMT", "reply": "502 Not implemented"}]})");
  EXPECT_FALSE(r.copy);
  // Neither CPFR spelling is known, so the copy fails with 0x20710, a code apart from the 0x2070C
  // of a refused copy.
  EXPECT_EQ(r.copyCode, 0x20710);
  EXPECT_TRUE(r.remove) << Text();
  EXPECT_TRUE(r.setDate) << Text();
  EXPECT_FALSE(fs::exists(Home() + "/tree"));
  commands = Commands(*emulator_);
  EXPECT_EQ(CountStartingWith(commands, "SITE CPFR /source"), 1u);
  EXPECT_EQ(CountStartingWith(commands, "SITE RMDIR /tree"), 1u);
  // The date set falls back to MDTM with the fourteen-digit time before the path, and reading it
  // back must land within half a second.
  EXPECT_EQ(CountStartingWith(commands, "MDTM 20091231235959 /source"), 1u);
  double back = 0;
  EXPECT_EQ(fp.GetRemoteFileDate(h_, u"/source", &back), 1) << Text();
  EXPECT_NEAR(back, date, 0.5 / 86400);
}

TEST_F(FtpClientTest, AServerWithoutQuotaCommandSkipsTheQuotaCheck) {
  Open();
  emulator_->SetFaults(R"({"error_reply": [{"command": "SITE QUOTA", "reply": "500 Unknown command"},
                                           {"command": "STOR", "times": 1, "reply": "451 Disk error"}]})");
  TReadBuffer data("piece");
  EXPECT_EQ(fp.PutBinary(h_, &data, u"/piece", nullptr), 0);
  // The connect after a failed upload would check the quota: unknown, so it
  // goes on.
  uint8_t exists = 7;
  EXPECT_EQ(fp.FileExists(h_, u"/piece", &exists), 1) << Text();
  // With the quota command unknown, the pending check lets the connection go on, so the same
  // upload now succeeds.
  EXPECT_EQ(fp.PutBinary(h_, &data, u"/piece", nullptr), 1) << Text();
}

TEST_F(FtpClientTest, AFailedUploadOrCopyMakesTheNextConnectCheckTheQuota) {
  struct {
    const char* name;
    const char* fault;
    std::function<uint8_t(TFP&, H)> failing;
  } cases[] = {
      {"upload", R"({"error_reply": {"command": "STOR", "times": 1, "reply": "451 Disk error"}})",
       [](TFP& f, H h) {
         TReadBuffer data("new piece");
         return f.PutBinary(h, &data, u"/piece", nullptr);
       }},
      {"copy", R"({"error_reply": {"command": "SITE CPTO", "times": 1, "reply": "552 Quota exceeded"}})",
       [](TFP& f, H h) { return f.CopyRemoteFile(h, u"/base", u"/copy"); }},
  };
  Open();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    emulator_->Reset();
    // Ten thousand bytes give the account a known usage, which Meta reads with null cells for
    // quota and time.
    Put("/base", std::string(10000, 'b'));
    int64_t used = 0;
    ASSERT_EQ(fp.Meta(h_, &used, nullptr, nullptr), 1) << Text();
    emulator_->SetFaults(c.fault);
    EXPECT_EQ(c.failing(fp, h_), 0);
    // 500 KiB left: not enough for the next connect.
    emulator_->SetFaults(R"({"quota_bytes": {"alice": )" + std::to_string(used + 512000) + "}}");
    uint8_t exists = 7;
    EXPECT_EQ(fp.FileExists(h_, u"/base", &exists), 0);
    EXPECT_EQ(fp.GetErrorCode(h_), 0x2070D);
    EXPECT_STREQ(fp.GetErrorText(h_), "Quota limit exceeded");
    EXPECT_EQ(fp.FileExists(h_, u"/base", &exists), 0);  // still pending
    EXPECT_EQ(fp.GetErrorCode(h_), 0x2070D);
    // With room again the check passes once and is then over.
    emulator_->SetFaults(R"({"quota_bytes": {"alice": )" + std::to_string(used + (4 << 20)) + "}}");
    EXPECT_EQ(fp.FileExists(h_, u"/base", &exists), 1) << Text();
    EXPECT_EQ(exists, 1);
    // Even with only 1000 bytes free this succeeds, which shows the check ran once and is not
    // repeated.
    emulator_->SetFaults(R"({"quota_bytes": {"alice": )" + std::to_string(used + 1000) + "}}");
    EXPECT_EQ(fp.FileExists(h_, u"/base", &exists), 1) << Text();
  }
}

TEST_F(FtpClientTest, ExistenceChecksTellMissingFromBroken) {
  struct {
    const char* name;
    std::function<uint8_t(TFP&, H, const char16_t*, uint8_t*)> check;
    const char* command;
    int32_t brokenCode;
  } checks[] = {
      {"FileExists", [](TFP& f, H h, const char16_t* p, uint8_t* e) { return f.FileExists(h, p, e); }, "SIZE",
       0x2070E},
      {"DirectoryExists", [](TFP& f, H h, const char16_t* p, uint8_t* e) { return f.DirectoryExists(h, p, e); },
       "CWD", 0x2070F},
  };
  struct {
    const char* name;
    std::string fault;  // set after a first, answered 550
    int expected;       // 1 exists, 0 missing, -1 fails
  } situations[] = {
      {"present", "", 1},
      {"missing", "", 0},
      {"refused otherwise", R"({"error_reply": {"command": "%C", "times": 1, "reply": "451 Local error"}})", -1},
      {"connection lost", R"({"drop_control_after_bytes": 1})", -1},
  };
  Open();
  Put("/present", "here");
  ASSERT_EQ(fp.CreateRemoteDirectory(h_, u"/present.d"), 1);
  for (auto& c : checks) {
    for (auto& s : situations) {
      SCOPED_TRACE(std::string(c.name) + ", " + s.name);
      uint8_t exists = 7;
      // Leave a 550 of each kind in the conversation first.
      ASSERT_EQ(fp.FileExists(h_, u"/nothing", &exists), 1);
      ASSERT_EQ(fp.DirectoryExists(h_, u"/nothing", &exists), 1);
      // The handle is connected before the fault is set, so the check runs on an open session.
      ASSERT_EQ(fp.Connect(h_), 1);
      std::string fault = s.fault;
      // %C becomes SIZE or CWD, so the one-off 451 reply hits exactly the command the check under
      // test sends.
      if (auto at = fault.find("%C"); at != std::string::npos) fault.replace(at, 2, c.command);
      if (!fault.empty()) emulator_->SetFaults(fault);
      // Only the "present" situation uses an existing path, and the directory check needs the
      // folder rather than the file.
      const std::u16string path = s.expected == 1 ? (c.command == std::string("CWD") ? u"/present.d" : u"/present")
                                                  : u"/absent";
      const uint8_t result = c.check(fp, h_, path.c_str(), &exists);
      // A missing path succeeds with exists 0; a reply other than 550 or a dropped connection must
      // fail with exists cleared and the check's own code.
      if (s.expected < 0) {
        EXPECT_EQ(result, 0);
        EXPECT_EQ(exists, 0);
        EXPECT_EQ(fp.GetErrorCode(h_), c.brokenCode) << Text();
      } else {
        EXPECT_EQ(result, 1) << Text();
        EXPECT_EQ(exists, s.expected);
      }
      emulator_->Reset();
    }
  }
}

TEST_F(FtpClientTest, ListingsShowThePathAskedForAfterAReconnect) {
  Open();
  ASSERT_EQ(fp.CreateRemoteDirectory(h_, u"/a"), 1);
  Put("/a/one", "1");
  Put("/a/two", "2");
  Put("/top", "t");
  uint8_t exists = 0;
  ASSERT_EQ(fp.DirectoryExists(h_, u"/a", &exists), 1);
  ASSERT_EQ(exists, 1);
  // The connection breaks; the next operation logs in again, in the home folder.
  emulator_->SetFaults(R"({"drop_control_after_bytes": 1})");
  // The control connection drops during this call, so it fails and the next call has to log in
  // again.
  EXPECT_EQ(fp.FileExists(h_, u"/top", &exists), 0);
  int32_t count = -1;
  // After that login the listing must be of "/a" and not of the home folder the new session starts
  // in; the two names below show which folder was listed.
  ASSERT_EQ(fp.EnumFilesAndDirs(h_, u"/a", &count), 1) << Text();
  ASSERT_EQ(count, 2);
  std::set<std::u16string> names{fp.GetFileName(h_, 0), fp.GetFileName(h_, 1)};
  EXPECT_EQ(names, (std::set<std::u16string>{u"one", u"two"}));
  EXPECT_EQ(fp.EnumFilesAndDirs(h_, u"/no/such/folder", &count), 0);
  EXPECT_EQ(count, -1);
  EXPECT_EQ(fp.GetErrorCode(h_), 0x20708);
  // Index 0 reads as not a file after the failed listing, so nothing of the earlier listing of
  // "/a" is still served.
  EXPECT_FALSE(fp.GetIsFile(h_, 0));  // the failed listing left nothing behind
}

TEST_F(FtpClientTest, AnEmptyRemoteFileEmptiesTheBuffer) {
  Open();
  Put("/empty", "");
  TWriteBuffer got;  // starts with stale contents
  int32_t progress = 5;
  ASSERT_EQ(fp.GetBinary(h_, u"/empty", &got, &progress), 1) << Text();
  EXPECT_EQ(got.str(), "");
  EXPECT_EQ(got.sizeCalls(), 1);
  TWriteBuffer missing;
  EXPECT_EQ(fp.GetBinary(h_, u"/missing", &missing, nullptr), 0);
  // A missing remote file fails the download with 0x20707.
  EXPECT_EQ(fp.GetErrorCode(h_), 0x20707);
}

TEST_F(FtpClientTest, ConnectFailuresNameTheirCauseAndNeverThePassword) {
  struct {
    const char* name;
    std::function<void()> arrange;
    int32_t code;
    const char* text;
  } cases[] = {
      {"login refused", [] { emulator_->SetFaults(R"({"refuse_login": true})"); }, 0x20402, "Invalid password"},
      {"untrusted certificate", [] { setenv("SELVO_CA_FILE", "", 1); }, 0x20205,
       "Failed to obtain remote certificate"},
      {"nothing listening", [] { setenv("SELVO_FTP_PORT", "1", 1); }, 0x20107, "Connect rejected"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case sets its cause first and then connects with TLS; the text must start with the
    // cause and a CRLF and hold neither the password nor the string FTP.
    c.arrange();
    Open(Config(/*encryption=*/true));
    EXPECT_EQ(fp.Connect(h_), 0);
    EXPECT_EQ(fp.GetErrorCode(h_), c.code);
    EXPECT_EQ(Text().rfind(std::string(c.text) + "\r\n", 0), 0u) << Text();
    EXPECT_EQ(Text().find(kPassword), std::string::npos) << Text();
    EXPECT_EQ(Text().find("FTP"), std::string::npos) << Text();  // the cleaned log
    fp.Close(&h_);
    // Reset and SetEnvironment undo the case's fault and its setenv before the next case runs.
    emulator_->Reset();
    emulator_->SetEnvironment();
  }
}

TEST_F(FtpClientTest, AProxyThatFailsTheSessionIsLeftOnceAndOnlyOnce) {
  for (bool loginRefused : {false, true}) {
    SCOPED_TRACE(loginRefused ? "login refused" : "server fine");
    emulator_->Reset();
    TOneShotProxy proxy;
    TClientConfiguration config = Config();
    config.ProxyType = 2;
    config.ProxyProtocol = 0;
    config.ProxyURL = "127.0.0.1";
    config.ProxyPort = proxy.Port();
    config.ProxyUsername = "proxyuser";
    config.ProxyPassword = "proxy-pw";
    Open(config);
    ASSERT_EQ(proxy.Connections(), 1);  // the probe went through: a proxy method is set
    if (loginRefused) emulator_->SetFaults(R"({"refuse_login": true})");
    EXPECT_EQ(fp.Connect(h_), loginRefused ? 0 : 1) << Text();
    EXPECT_EQ(proxy.Connections(), 2);  // one session attempt through the proxy, then direct
    // Exactly one USER: the session through the proxy never reached the server, so the only login
    // is the direct one.
    EXPECT_EQ(CountStartingWith(Commands(*emulator_), "USER"), 1u);
    if (loginRefused) {
      EXPECT_EQ(fp.GetErrorCode(h_), 0x20402);
      EXPECT_EQ(Text().find("proxy-pw"), std::string::npos);
      EXPECT_EQ(Text().find(kPassword), std::string::npos);
      // No proxy method is left to clear: the next connect goes direct at once.
      emulator_->Reset();
      EXPECT_EQ(fp.Connect(h_), 1) << Text();
      EXPECT_EQ(proxy.Connections(), 2);
    }
    fp.Close(&h_);
  }
}

TEST_F(FtpClientTest, DisconnectFromAnotherThreadStopsAPutUntilReinitialized) {
  TScratchFolder folder;
  // 4 << 20 = 4194304 bytes; at the 200000-byte limit the upload would take about 21 s unless
  // cancelled.
  const std::string bytes(4 << 20, 'p');
  { std::ofstream(folder.path() + "/big.bin", std::ios::binary) << bytes; }
  const std::u16string big = Wide(folder.path() + "/big.bin");
  TClientConfiguration config = Config();
  config.UploadLimit = 200000;  // some twenty seconds unless stopped
  Open(config);
  ASSERT_EQ(fp.Connect(h_), 1);
  int64_t progress = 0;
  std::atomic<bool> done{false};
  std::atomic<int> speedSeen{0};
  // The canceller waits for some progress and then for a non-zero speed, changes the limits during
  // the transfer and disconnects; done ends both waits early if the upload finishes first.
  std::thread canceller([&] {
    // progress is written by the library through the pointer passed to PutFile, so the other
    // thread reads it through atomic_ref.
    WaitFor([&] { return std::atomic_ref<int64_t>(progress).load() > 0 || done; });
    WaitFor([&] { return (speedSeen = fp.GetSpeed(h_)) > 0 || done; });
    fp.AssignBandwidthLimits(h_, 100000, 100000);
    fp.Disconnect(h_);
  });
  const uint8_t result = fp.PutFile(h_, big.c_str(), u"/big", &progress);
  done = true;
  canceller.join();
  EXPECT_EQ(result, 0);
  // The stopped upload fails with 0x20706, its progress lies strictly between 0 and the file size,
  // and the speed falls back to 0 once no transfer runs.
  EXPECT_EQ(fp.GetErrorCode(h_), 0x20706) << Text();
  EXPECT_GT(speedSeen.load(), 0) << Text();
  EXPECT_GT(progress, 0);
  EXPECT_LT(progress, int64_t(bytes.size()));
  EXPECT_EQ(fp.GetSpeed(h_), 0);
  emulator_->Reset();
  // The cancel sticks through Connect, operations and Finalize; only Initialize clears it, and the
  // configuration survives that.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(fp.Connect(h_), 0);
    EXPECT_EQ(fp.GetErrorCode(h_), 0x60001);
    EXPECT_STREQ(fp.GetErrorText(h_), "Canceled by user");
  }
  uint8_t exists = 0;
  EXPECT_EQ(fp.FileExists(h_, u"/big", &exists), 0);
  EXPECT_EQ(fp.GetErrorCode(h_), 0x60001);
  ASSERT_EQ(fp.Finalize(h_), 1);
  EXPECT_EQ(fp.Connect(h_), 0);  // still cancelled until initialized again
  ASSERT_EQ(fp.Initialize(h_), 1);
  EXPECT_EQ(fp.Connect(h_), 1) << Text();  // the configuration is kept
  Put("/small", "after the cancel");
  EXPECT_EQ(ReadFile(Home() + "/small"), "after the cancel");
}

TEST_F(FtpClientTest, CrossThreadCallsNeverMeetAHalfMadeConnection) {
  // The owner makes and unmakes the connection object over and over while
  // another thread asks for the speed, changes the limits and disconnects, as
  // the host's progress timer and its cancel button do.
  Open();
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0}, speedsSeen{0};
  std::thread other([&] {
    for (int i = 0; !stop; ++i) {
      if (fp.GetSpeed(h_) != 0) ++speedsSeen;
      fp.AssignBandwidthLimits(h_, i % 5000, i % 7000);
      // Every sixteenth round also disconnects, so cancels land at varied points of the remake
      // loop.
      if (i % 16 == 0) fp.Disconnect(h_);
      ++rounds;
    }
  });
  ASSERT_TRUE(WaitFor([&] { return rounds.load() > 0; }));
  int failures = 0;
  std::string firstFailure;
  auto check = [&](const char* call, uint8_t result) {
    if (result == 1) return;
    // Only the first failure's text is kept, so the final message shows where things first went
    // wrong.
    if (failures++ == 0) firstFailure = std::string(call) + ": " + Text();
  };
  // A hundred remakes at least, and on until the other thread has made fifty
  // rounds among them (a busy machine may hold it back), ten seconds at most.
  const int roundsBefore = rounds.load();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // At least 100 rounds of Finalize, Initialize and SetConfiguration, then more while the other
  // thread has made fewer than 50 rounds, but never past the ten-second deadline.
  for (int i = 0; i < 100 || (rounds.load() - roundsBefore < 50 && std::chrono::steady_clock::now() < until); ++i) {
    check("Finalize", fp.Finalize(h_));
    check("Initialize", fp.Initialize(h_));
    check("SetConfiguration", fp.SetConfiguration(h_, Config()));
  }
  const int roundsDuring = rounds.load() - roundsBefore;
  stop = true;
  other.join();
  EXPECT_EQ(failures, 0) << firstFailure;
  EXPECT_GT(roundsDuring, 0) << "the other thread ran while the connection was remade";
  EXPECT_EQ(speedsSeen.load(), 0) << "no transfer ran, so there is no speed to tell";
  // A Disconnect cancels until the next Initialize; after it the connection
  // is whole: it logs in and moves a file.
  ASSERT_EQ(fp.Finalize(h_), 1) << Text();
  ASSERT_EQ(fp.Initialize(h_), 1) << Text();
  ASSERT_EQ(fp.Connect(h_), 1) << Text();
  Put("/after", "after the cross-thread calls");
  EXPECT_EQ(ReadFile(Home() + "/after"), "after the cross-thread calls");
}

TEST_F(FtpClientTest, AccountMetadataFromTheQuotaReply) {
  // The quota is set before Open, so the first SITE QUOTA reply already carries 5000000 bytes.
  emulator_->SetFaults(R"({"quota_bytes": {"alice": 5000000}})");
  Open();
  Put("/some", std::string(1234, 's'));
  int64_t used = 0, quota = 0;
  double serverTime = 0;
  ASSERT_EQ(fp.Meta(h_, &used, &quota, &serverTime), 1) << Text();
  // SetUp emptied the home folder, so usage is exactly the one 1234-byte upload.
  EXPECT_EQ(used, 1234);
  EXPECT_EQ(quota, 5000000);
  // The server's clock, as stated: UTC.
  const double utcNow = Platform::UnixToDateTime(double(time(nullptr)));
  // 120.0 / 86400 is two minutes in days.
  EXPECT_NEAR(serverTime, utcNow, 120.0 / 86400);
  // A reply without the usage line is a failure; a server that does not know
  // the command has no quota to tell: unknown (used 0, quota -1).
  emulator_->SetFaults(R"({"error_reply": {"command": "SITE QUOTA", "times": 1, "reply": "200 nothing here"}})");
  EXPECT_EQ(fp.Meta(h_, &used, &quota, nullptr), 0);
  EXPECT_EQ(fp.GetErrorCode(h_), 0x30002);
  EXPECT_STREQ(fp.GetErrorText(h_), "Failed to retrieve account quota");
  emulator_->SetFaults(R"({"error_reply": {"command": "SITE QUOTA", "times": 1, "reply": "500 Unknown command"}})");
  EXPECT_EQ(fp.Meta(h_, &used, &quota, nullptr), 1) << fp.GetErrorText(h_);
  EXPECT_EQ(used, 0);
  EXPECT_EQ(quota, -1);
  // A clock line that does not read fails; without a clock line the time
  // comes from the date of an empty file the client writes and removes.
  emulator_->SetFaults(
      R"({"error_reply": {"command": "SITE QUOTA", "times": 1, "reply": "200-x\r\n Current Time: soon\r\n200 y"}})");
  EXPECT_EQ(fp.Meta(h_, nullptr, nullptr, &serverTime), 0);
  EXPECT_EQ(fp.GetErrorCode(h_), 0x30003);
  // For both a reply with no usage line and an unknown command, the time must come from a
  // temporary file: exactly one STOR and one DELE of a clock file.
  for (const char* reply : {"200 nothing here", "500 Unknown command"}) {
    SCOPED_TRACE(reply);
    emulator_->Reset();
    emulator_->SetFaults(std::string(R"({"error_reply": {"command": "SITE QUOTA", "times": 1, "reply": ")") + reply +
                         "\"}}");
    serverTime = 0;
    EXPECT_EQ(fp.Meta(h_, nullptr, nullptr, &serverTime), 1) << fp.GetErrorText(h_);
    EXPECT_NEAR(serverTime, Platform::UnixToDateTime(double(time(nullptr))), 120.0 / 86400);
    const auto commands = Commands(*emulator_);
    EXPECT_EQ(CountStartingWith(commands, "STOR .dravel-clock-"), 1u);
    EXPECT_EQ(CountStartingWith(commands, "DELE .dravel-clock-"), 1u);
  }
  // No clock file may be left in the home folder after the runs above.
  for (const auto& entry : fs::directory_iterator(Home()))
    EXPECT_EQ(entry.path().filename().string().rfind(".dravel-clock", 0), std::string::npos);
}

TEST_F(FtpClientTest, ProgressCountsTheBytesOfTheRunningTransfer) {
  TScratchFolder folder;
  const std::string bytes(300000, 'q');
  { std::ofstream(folder.path() + "/file.bin", std::ios::binary) << bytes; }
  Open();
  int64_t progress64 = 0;
  ASSERT_EQ(fp.PutFile(h_, Wide(folder.path() + "/file.bin").c_str(), u"/file", &progress64), 1) << Text();
  // Progress must end at the full 300000 bytes in each direction, through the 64-bit cell for
  // files and the 32-bit cell for GetBinary.
  EXPECT_EQ(progress64, int64_t(bytes.size()));
  progress64 = 0;
  ASSERT_EQ(fp.GetFile(h_, u"/file", Wide(folder.path() + "/back.bin").c_str(), &progress64), 1) << Text();
  EXPECT_EQ(progress64, int64_t(bytes.size()));
  int32_t progress32 = 0;
  TWriteBuffer got;
  ASSERT_EQ(fp.GetBinary(h_, u"/file", &got, &progress32), 1) << Text();
  EXPECT_EQ(progress32, int32_t(bytes.size()));
  EXPECT_EQ(got.str(), bytes);
}

}  // namespace

namespace {
void WriteLocal(const std::string& path, const std::string& bytes) {
  // Writes straight into the emulator's home folder, bypassing the client; the ASSERTs return only
  // from this helper.
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  std::fclose(f);
}
}  // namespace

// A server that knows no SIZE: a download is held to the size the file's
// folder listing gives, and one that grows past it on the way fails instead of
// reading on.
TEST_F(FtpClientTest, WithoutSizeADownloadIsHeldToTheListedSize) {
  Open();
  const std::string content(1000, 'a');
  Put("/listed", content);
  // The fault has no count, so SIZE stays unknown for the rest of the test and the size comes from
  // the folder listing.
  emulator_->SetFaults(R"({"error_reply": {"command": "SIZE", "reply": "500 Unknown command"}})");
  TWriteBuffer got;
  ASSERT_EQ(fp.GetBinary(h_, u"/listed", &got, nullptr), 1) << Text();
  EXPECT_EQ(got.str(), content);

  // The file grows to 256 KiB after the listing gave its 1000 bytes.
  emulator_->SetFaults(R"({"error_reply": {"command": "SIZE", "reply": "500 Unknown command"},
                           "listing_delay_seconds": 0.5})");
  // Listing commands are counted before the download so the grow thread can tell when a new MLSD
  // or LIST has started.
  const size_t listings = CountStartingWith(Commands(*emulator_), "MLSD") + CountStartingWith(Commands(*emulator_), "LIST");
  std::thread grow([&] {
    WaitFor([&] {
      return CountStartingWith(Commands(*emulator_), "MLSD") + CountStartingWith(Commands(*emulator_), "LIST") >
             listings;
    });
    // The file is rewritten on disk to 256 KiB after the listing began, so the listed 1000 bytes
    // no longer match what the server sends.
    WriteLocal(Home() + "/listed", std::string(256 * 1024, 'b'));
  });
  TWriteBuffer grown;
  const uint8_t ok = fp.GetBinary(h_, u"/listed", &grown, nullptr);
  grow.join();
  EXPECT_EQ(ok, 0) << "read " << grown.str().size() << " bytes";
  EXPECT_EQ(fp.GetErrorCode(h_), 0x20707);
  // The download may read at most 64 KiB past the listed size before failing with 0x20707: 1000 +
  // 65536 = 66536 bytes.
  EXPECT_LE(grown.str().size(), 1000u + 64 * 1024);
}
