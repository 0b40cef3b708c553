// Sessions of the FTP engine: connect-failure reasons, the connected flag,
// listings and their times, simple commands and quotes, the conversation log,
// and servers that misbehave.
#include <csignal>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "tests/ftp/FtpTestSupport.h"
#include "tests/support/EmulatorSuite.h"
#include "tests/support/TestProcess.h"

using namespace FtpTest;
using Platform::TFtpConnection;

namespace {

class FtpSession : public TestSupport::TEmulatorSuite {
 protected:
};

// Serves a login (any user and password), then hands over to `then`.
std::function<void(int)> LoginThen(std::function<void(int)> then) {
  return [then](int fd) {
    std::string line;
    SendText(fd, "220 scripted\r\n");
    while (ReadLine(fd, line)) {
      // The verb is the text before the first blank, or the whole line when there is no blank.
      std::string verb = line.substr(0, line.find(' '));
      // Answers USER, PASS and FEAT positively and anything else before TYPE with 500. After TYPE
      // it runs `then` on the control socket and ends when `then` returns.
      if (verb == "USER") SendText(fd, "331 pw\r\n");
      else if (verb == "PASS") SendText(fd, "230 in\r\n");
      else if (verb == "FEAT") SendText(fd, "211 none\r\n");
      else if (verb == "TYPE") {
        SendText(fd, "200 ok\r\n");
        then(fd);
        return;
      } else SendText(fd, "500 ?\r\n");
    }
  };
}

// The client's data connection to a scripted server's data listener, within
// 3 s; -1 after a 425 on the control connection when none came.
int AcceptData(int dataListen, int control) {
  // Waits up to 3000 ms for the client to connect to the data listener.
  pollfd p{dataListen, POLLIN, 0};
  if (poll(&p, 1, 3000) <= 0) {
    SendText(control, "425 nobody came\r\n");
    return -1;
  }
  return accept(dataListen, nullptr, nullptr);
}

// Points the client at a scripted loopback server with any credentials; the 2 s timeouts keep the
// failing cases short.
std::unique_ptr<TFtpConnection> ScriptedClient(int port) {
  auto c = std::make_unique<TFtpConnection>();
  c->Hostname = "127.0.0.1";
  c->Port = port;
  c->Username = "u";
  c->Password = "p";
  c->ConnectTimeout = 2;
  c->ReadTimeout = 2;
  return c;
}

TEST_F(FtpSession, ConnectFailureReasons) {
  // A listener whose backlog is full: further connection attempts get no answer.
  int full = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(full, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // A backlog of 0, plus the four non-blocking connects below, fills the queue. Later attempts
  // then get no answer, so the connect-timeout case hits its 1 s limit instead of a refusal.
  listen(full, 0);
  socklen_t len = sizeof a;
  // Reads back the port the kernel picked for the unset port.
  getsockname(full, reinterpret_cast<sockaddr*>(&a), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(f);
  }
  // Gives the filler connects time to settle in the queue before any case runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  TLoopbackServer silent([](int fd) {
    std::string line;
    // Waits for a line the client never sends, since the client is itself waiting for a greeting,
    // so no 220 ever arrives.
    ReadLine(fd, line);  // says nothing for 5 s
  });
  TLoopbackServer noTls([](int fd) {
    std::string line;
    SendText(fd, "220 no TLS here\r\n");
    while (ReadLine(fd, line)) SendText(fd, "500 unknown\r\n");
  });

  struct Case {
    const char* Name;
    std::function<void(TFtpConnection&)> Setup;
    int Reason;
  } cases[] = {
      {"empty host name", [](TFtpConnection& c) { c.Hostname.clear(); }, 1},
      {"unknown host", [](TFtpConnection& c) { c.Hostname = "unknown-host.invalid"; }, 2},
      {"connection refused", [](TFtpConnection& c) { c.Port = TestSupport::FreeLoopbackPort(); }, 7},
      {"connect timeout", [&](TFtpConnection& c) { c.Port = ntohs(a.sin_port); c.ConnectTimeout = 1; }, 6},
      {"abort check", [&](TFtpConnection& c) {
         c.Port = silent.Port();
         // Asks to abort at the first check, which ends the connect to the silent server with
         // reason 4 before any timeout.
         c.OnAbortCheck = [](bool& abort) { abort = true; };
       }, 4},
      {"no greeting", [&](TFtpConnection& c) { c.Port = silent.Port(); c.ConnectTimeout = 1; }, 200},
      {"AUTH TLS refused", [&](TFtpConnection& c) { c.Port = noTls.Port(); c.AuthSsl = true; }, 201},
      {"certificate authority file missing",
       [](TFtpConnection& c) {
         c.AuthSsl = true;
         // A CA file that does not exist gives reason 101, which is kept apart from 104 for a
         // certificate that fails verification.
         c.ExtraCaFile = "/nonexistent.pem";
       },
       101},
      {"certificate not trusted", [](TFtpConnection& c) { c.AuthSsl = true; c.ExtraCaFile.clear(); }, 104},
      {"wrong password", [](TFtpConnection& c) { c.Password = "wrong"; }, 301},
      {"wrong password over TLS", [](TFtpConnection& c) { c.Password = "wrong"; c.AuthSsl = true; }, 301},
      {"unknown user", [](TFtpConnection& c) { c.Username = "mallory"; }, 301},
  };
  // The expected codes are: 1 empty host, 2 unresolvable (.invalid names never resolve), 7
  // refused, 6 timeout, 4 aborted, 200 no greeting, 201 AUTH TLS refused, 101 CA file, 104
  // untrusted, and 301 login refused.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Name);
    auto c = NewConnection(*emulator_);
    k.Setup(*c);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(c->Connect());
    EXPECT_EQ(c->ConnectFailReason(), k.Reason) << c->SessionLog();
    EXPECT_FALSE(c->IsConnected());
    // Every failing case must come back within 8 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  }
  // This fault makes the emulator refuse logins, so even valid credentials yield 301.
  emulator_->SetFaults(R"({"refuse_login": true})");
  auto c = NewConnection(*emulator_);
  EXPECT_FALSE(c->Connect());
  EXPECT_EQ(c->ConnectFailReason(), 301);
  // After Reset the same object connects, and its fail reason goes back to 0.
  emulator_->Reset();
  EXPECT_TRUE(c->Connect());
  EXPECT_EQ(c->ConnectFailReason(), 0);
  // Closed only now, so the backlog stays full for the whole loop.
  for (int f : fillers) close(f);
  close(full);
}

TEST_F(FtpSession, ConnectedFlagFollowsTheServer) {
  // After login the server waits 200 ms, sends 421, and then its handler ends.
  TLoopbackServer idleClose(LoginThen([](int fd) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    SendText(fd, "421 Idle timeout, closing control connection.\r\n");
  }));
  auto c = ScriptedClient(idleClose.Port());
  ASSERT_TRUE(c->Connect()) << c->SessionLog();
  EXPECT_TRUE(c->IsConnected());
  bool closed = false;
  // Polls for up to 2 s (100 x 20 ms) for IsConnected to notice the close, without sending any
  // command.
  for (int i = 0; i < 100 && !closed; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    closed = !c->IsConnected();
  }
  EXPECT_TRUE(closed);
  EXPECT_NE(c->SessionLog().find("421 Idle timeout"), std::string::npos);

  // Against the emulator, Disconnect clears the flag at once.
  auto e = NewConnection(*emulator_, true);
  ASSERT_TRUE(e->Connect());
  EXPECT_TRUE(e->IsConnected());
  e->Disconnect();
  EXPECT_FALSE(e->IsConnected());
  // Commands fail once the session is disconnected.
  EXPECT_FALSE(e->ChangeRemoteDir("/"));
  EXPECT_TRUE(e->Connect()) << "a disconnected object connects again";
}

TEST_F(FtpSession, ListingsShowDotEntriesWithTimesThatAgreeWithMdtmAndMfmt) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    auto c = NewConnection(*emulator_, tls);
    ASSERT_TRUE(c->Connect());
    // Accepts a folder that already exists.
    ASSERT_TRUE(c->CreateRemoteDir("/list") || c->ChangeRemoteDir("/list"));
    ASSERT_TRUE(c->ChangeRemoteDir("/list"));
    ASSERT_TRUE(c->PutBytes(".hidden", RandomBytes(1234, 8)));
    ASSERT_TRUE(c->PutBytes("plain name.txt", {}));
    ASSERT_TRUE(c->CreateRemoteDir(".dotdir")) << c->SessionLog();
    // 2009-12-31 23:59:59 UTC as the service states it.
    Platform::TDateTime when = 0;
    ASSERT_TRUE(Platform::TryEncodeDateTime({2009, 12, 31, 23, 59, 59, 0}, when));
    // The time is set as UTC, and MDTM reports the same wall-clock digits.
    ASSERT_TRUE(c->SetRemoteFileDateTime(when, ".hidden"));
    EXPECT_EQ(c->Quote("MDTM /list/.hidden"), "213 20091231235959");

    int n = c->GetDirCount();
    // Exactly three entries are expected, because "." and ".." never appear.
    ASSERT_EQ(n, 3) << c->SessionLog();
    std::map<std::string, int> index;
    for (int i = 0; i < n; ++i) index[c->GetFilename(i)] = i;
    ASSERT_EQ(index.count(".hidden"), 1u);
    ASSERT_EQ(index.count(".dotdir"), 1u);
    ASSERT_EQ(index.count("plain name.txt"), 1u);
    EXPECT_EQ(index.count("."), 0u);
    EXPECT_EQ(index.count(".."), 0u);
    int h = index[".hidden"];
    EXPECT_FALSE(c->GetIsDirectory(h));
    EXPECT_TRUE(c->GetIsDirectory(index[".dotdir"]));
    EXPECT_EQ(c->GetEntrySize(h), 1234);
    EXPECT_EQ(c->GetEntrySizeText(h), "1234");
    // The listing's modification time matches the value set through SetRemoteFileDateTime, to the
    // second.
    EXPECT_DOUBLE_EQ(Platform::DateTimeToUnix(c->GetLastModifiedTime(h)), Platform::DateTimeToUnix(when));
    EXPECT_NE(c->GetCreateTime(h), 0);
    EXPECT_NE(c->GetLastAccessTime(h), 0);
    // A file written just now carries the current UTC time (not local time).
    double now = double(time(nullptr));
    // A 120 s tolerance allows for delays, but not for an offset of a whole hour or more.
    EXPECT_NEAR(Platform::DateTimeToUnix(c->GetLastModifiedTime(index["plain name.txt"])), now, 120);
    // Out of range indexes answer empty values.
    EXPECT_EQ(c->GetFilename(n), "");
    // Both n and -1 lie outside 0..n-1.
    EXPECT_EQ(c->GetFilename(-1), "");

    // A pattern other than "-a" filters by name.
    c->ListPattern = "*.txt";
    // Only "plain name.txt" matches *.txt.
    EXPECT_EQ(c->GetDirCount(), 1);
    // "-a" lists every entry again.
    c->ListPattern = "-a";
    // The whole tree of the current directory goes; the directory stays.
    ASSERT_TRUE(c->CreateRemoteDir(".dotdir/inner"));
    ASSERT_TRUE(c->PutBytes(".dotdir/inner/deep.bin", {1, 2}));
    // DeleteTree must remove the nested folder and its file as well as the top-level entries.
    ASSERT_TRUE(c->DeleteTree()) << c->SessionLog();
    EXPECT_EQ(c->GetDirCount(), 0);
    ASSERT_TRUE(c->ChangeRemoteDir("/"));
    ASSERT_TRUE(c->RemoveRemoteDir("/list"));
  }
}

TEST_F(FtpSession, ListFallbackReadsTheServersUnixFormat) {
  // The same folder through MLSD and, with MLSD refused, through LIST -a.
  auto c = NewConnection(*emulator_);
  ASSERT_TRUE(c->Connect());
  ASSERT_TRUE(c->CreateRemoteDir("/fallback"));
  ASSERT_TRUE(c->ChangeRemoteDir("/fallback"));
  ASSERT_TRUE(c->PutBytes(".dot file", RandomBytes(4321, 14)));
  ASSERT_TRUE(c->PutBytes("name with  two blanks", {}));
  ASSERT_TRUE(c->CreateRemoteDir("sub dir"));
  struct TSeen {
    bool Dir;
    int64_t Size;
    double Modified;
  };
  // Records each entry by name, so the two listings can be compared whatever their order.
  auto snapshot = [&] {
    std::map<std::string, TSeen> seen;
    int n = c->GetDirCount();
    for (int i = 0; i < n; ++i)
      seen[c->GetFilename(i)] = {c->GetIsDirectory(i), c->GetEntrySize(i),
                                 Platform::DateTimeToUnix(c->GetLastModifiedTime(i))};
    return seen;
  };
  auto mlsd = snapshot();
  // MLSD now answers 502, so the next listing has to go through LIST.
  emulator_->SetFaults(R"({"error_reply": {"command": "MLSD", "reply": "502 Not implemented."}})");
  auto list = snapshot();
  ASSERT_NE(c->SessionLog().find("MLSD refused; listing with LIST"), std::string::npos);
  ASSERT_EQ(mlsd.size(), 3u);
  ASSERT_EQ(list.size(), 3u);
  for (const auto& [name, m] : mlsd) {
    SCOPED_TRACE(name);
    ASSERT_EQ(list.count(name), 1u);
    EXPECT_EQ(list[name].Dir, m.Dir);
    // Sizes are compared for files only.
    if (!m.Dir) {
      EXPECT_EQ(list[name].Size, m.Size);
    }
    // LIST shows minutes only.
    EXPECT_NEAR(list[name].Modified, m.Modified, 60.0);
  }
  // The fault is cleared before clean-up, so DeleteTree lists through MLSD again.
  emulator_->Reset();
  ASSERT_TRUE(c->DeleteTree());
  ASSERT_TRUE(c->ChangeRemoteDir("/"));
  ASSERT_TRUE(c->RemoveRemoteDir("/fallback"));
}

TEST_F(FtpSession, CommandsAndQuotes) {
  auto c = NewConnection(*emulator_);
  ASSERT_TRUE(c->Connect());
  // The quota reply arrives whole: every line, CR LF between, none at the end.
  std::string quota = c->Quote("SITE QUOTA");
  // rfind(..., 0) == 0 tests for a prefix.
  EXPECT_EQ(quota.rfind("200-", 0), 0u) << quota;
  EXPECT_NE(quota.find("\r\n   Uploaded bytes:"), std::string::npos);
  EXPECT_NE(quota.find("\r\n Current Time:"), std::string::npos);
  EXPECT_NE(quota.find("\r\n200 "), std::string::npos);
  EXPECT_NE(quota.substr(quota.size() - 2), "\r\n");
  EXPECT_EQ(c->Quote("NOOP").rfind("200", 0), 0u);
  EXPECT_EQ(c->Quote("MDTM /missing").rfind("550", 0), 0u) << "a negative reply is still the reply";

  EXPECT_TRUE(c->SendCommand("NOOP"));
  EXPECT_FALSE(c->SendCommand("BOGUS"));
  ASSERT_TRUE(c->PutBytes("/a.txt", {'a'}));
  // CPFR answers 350, an intermediate reply, and SendCommand still returns true for it.
  EXPECT_TRUE(c->SendCommand("CPFR \"/a.txt\"")) << "350 counts as positive";
  EXPECT_EQ(c->Quote("SITE CPTO \"/b.txt\""), "250 Copy successful");
  // The copy holds the one byte that was written to /a.txt.
  EXPECT_EQ(c->GetSizeText("/b.txt"), "1");
  EXPECT_EQ(c->GetSize("/b.txt"), 1);
  // A missing file gives "" from the text form and -1 from the number form.
  EXPECT_EQ(c->GetSizeText("/missing"), "");
  EXPECT_EQ(c->GetSize("/missing"), -1);
  EXPECT_TRUE(c->RenameRemoteFile("/b.txt", "/c.txt"));
  // The second rename fails because /b.txt has already moved; the repeated delete and create below
  // fail in the same way.
  EXPECT_FALSE(c->RenameRemoteFile("/b.txt", "/d.txt"));
  EXPECT_TRUE(c->DeleteRemoteFile("/c.txt"));
  EXPECT_FALSE(c->DeleteRemoteFile("/c.txt"));
  EXPECT_TRUE(c->CreateRemoteDir("/d"));
  EXPECT_FALSE(c->CreateRemoteDir("/d"));
  EXPECT_TRUE(c->ChangeRemoteDir("/d"));
  EXPECT_FALSE(c->ChangeRemoteDir("/nowhere"));
  EXPECT_TRUE(c->ChangeRemoteDir("/"));
  EXPECT_TRUE(c->RemoveRemoteDir("/d"));
  // None of the refused commands closed the session.
  EXPECT_TRUE(c->IsConnected());
}

// ---- The certificate names the server -------------------------------------------------

// Runs a program to its end; true when it exits with status 0.
bool RunToEnd(const std::vector<std::string>& args, const std::string& errorFile) {
  const pid_t child = TestSupport::StartProgram(args, errorFile);
  int status = 0;
  // Returns false when the child never started, did not end normally, or ended with a nonzero
  // status.
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A test certificate authority and server certificates it issues, in a
// scratch folder: what a client trusts, and names it may or may not accept.
class TTestAuthority {
 public:
  TTestAuthority() {
    // The configuration gives the authority's self-signed certificate CA:TRUE and key-cert-sign
    // usage.
    WriteText(dir_ / "openssl.cnf",
              "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = unused\n"
              "[authority]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign,cRLSign\n"
              "subjectKeyIdentifier = hash\n");
    // ok_ records whether the authority's key and certificate were both produced.
    ok_ = Openssl({"-keyout", dir_ / "ca.key", "-out", CaFile(), "-subj", "/CN=Dravel test authority",
                   "-config", dir_ / "openssl.cnf", "-extensions", "authority"});
  }
  bool Ok() const { return ok_; }
  std::string CaFile() const { return dir_ / "ca.pem"; }
  std::string Errors() const {
    const std::vector<uint8_t> text = ReadFile(dir_ / "errors");
    return std::string(text.begin(), text.end());
  }

  // Issues a server certificate whose subject alternative names are `names`
  // (e.g. "DNS:localhost,IP:127.0.0.1"); its subject's common name is no host
  // name, so that only those names count. Returns the file stem
  // (stem.pem, stem.key), or "" when openssl failed.
  std::string Issue(const std::string& stem, const std::string& names) {
    // The certificate is an end-entity certificate for server authentication, and the given names
    // are its only subject alternative names.
    WriteText(dir_ / (stem + ".cnf"),
              "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = unused\n"
              "[server]\nbasicConstraints = critical,CA:FALSE\nkeyUsage = critical,digitalSignature\n"
              "extendedKeyUsage = serverAuth\nsubjectAltName = " + names + "\n");
    const std::string base = dir_ / stem;
    // -CA and -CAkey make the authority sign the new certificate instead of the certificate
    // signing itself.
    if (!Openssl({"-keyout", base + ".key", "-out", base + ".pem", "-subj", "/CN=Dravel test server", "-config",
                  base + ".cnf", "-extensions", "server", "-CA", CaFile(), "-CAkey", dir_ / "ca.key"}))
      return "";
    return base;
  }

 private:
  static void WriteText(const std::string& path, const std::string& text) {
    WriteFile(path, std::vector<uint8_t>(text.begin(), text.end()));
  }
  bool Openssl(std::vector<std::string> args) {
    // Every certificate gets a new P-256 key, left unencrypted (-nodes) and valid for two days.
    // openssl's error output goes to the file that Errors() reads.
    std::vector<std::string> argv = {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                     "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunToEnd(argv, dir_ / "errors");
  }
  TScratchDir dir_;
  bool ok_ = false;
};

// A scripted FTPS server presenting the certificate `stem`.pem: AUTH TLS, then
// a login over TLS that takes any user and password.
class TTlsServer {
 public:
  explicit TTlsServer(const std::string& stem) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    // ready_ becomes true only when both the certificate chain and the matching key load.
    if (ctx_ && SSL_CTX_use_certificate_chain_file(ctx_, (stem + ".pem").c_str()) == 1 &&
        SSL_CTX_use_PrivateKey_file(ctx_, (stem + ".key").c_str(), SSL_FILETYPE_PEM) == 1)
      ready_ = true;
    // A client that refuses the certificate hangs up while the handshake
    // still writes to it: that write fails, it must not end the test.
    std::signal(SIGPIPE, SIG_IGN);
    // Each accepted connection runs Serve, which uses ctx_, so ctx_ is set up before the server
    // starts.
    server_ = std::make_unique<TLoopbackServer>([this](int fd) { Serve(fd); });
  }
  ~TTlsServer() {
    // The server is stopped first, so that no Serve is still using ctx_ when it is freed.
    server_.reset();
    SSL_CTX_free(ctx_);
  }
  bool Ready() const { return ready_; }
  int Port() const { return server_->Port(); }
  // Handshakes that completed.
  int Handshakes() const { return handshakes_.load(); }

 private:
  void Serve(int fd) {
    // The 5 s receive bound ends a session whose client stops answering.
    timeval bound{5, 0};  // a client that stops answering ends the session
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    std::string line;
    SendText(fd, "220 scripted TLS\r\n");
    // The first command must be AUTH TLS; any other first line ends the session before TLS.
    if (!ReadLine(fd, line) || line != "AUTH TLS" || !SendText(fd, "234 go ahead\r\n")) return;
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    // Only a completed handshake is counted, so a client that rejects the certificate leaves the
    // count at 0.
    if (SSL_accept(ssl) == 1) {
      ++handshakes_;
      auto reply = [&](const char* text) { SSL_write(ssl, text, int(strlen(text))); };
      char ch = 0;
      line.clear();
      // Reads one byte at a time and acts at each LF; the verb runs up to the first blank or CR.
      while (SSL_read(ssl, &ch, 1) == 1) {
        if (ch != '\n') {
          line += ch;
          continue;
        }
        const std::string verb = line.substr(0, line.find_first_of(" \r"));
        line.clear();
        if (verb == "USER") reply("331 pw\r\n");
        else if (verb == "PASS") reply("230 in\r\n");
        else if (verb == "FEAT") reply("211 none\r\n");
        else if (verb == "PBSZ" || verb == "PROT" || verb == "TYPE") reply("200 ok\r\n");
        else if (verb == "QUIT") { reply("221 bye\r\n"); break; }
        else reply("500 ?\r\n");
      }
      SSL_shutdown(ssl);
    }
    // Freed whether or not the handshake succeeded.
    SSL_free(ssl);
  }
  SSL_CTX* ctx_ = nullptr;
  bool ready_ = false;
  // Atomic because Serve runs on the server's thread while the test reads the count.
  std::atomic<int> handshakes_{0};
  std::unique_ptr<TLoopbackServer> server_;
};

TEST(FtpTls, ACertificateOfATrustedAuthorityMustNameTheHostOrItsAddress) {
  TTestAuthority authority;
  ASSERT_TRUE(authority.Ok()) << authority.Errors();
  struct Case {
    const char* Name;
    const char* Names;     // what the certificate carries
    const char* Hostname;  // what the client dials
    const char* Mismatch;  // the verification error, or nullptr when the session opens
  } cases[] = {
      {"name and address: by name", "DNS:localhost,IP:127.0.0.1", "localhost", nullptr},
      {"name and address: by address", "DNS:localhost,IP:127.0.0.1", "127.0.0.1", nullptr},
      {"another name: by name", "DNS:other.example,IP:192.0.2.7", "localhost", "hostname mismatch"},
      {"another name: by address", "DNS:other.example,IP:192.0.2.7", "127.0.0.1", "IP address mismatch"},
      {"the name only: by address", "DNS:localhost", "127.0.0.1", "IP address mismatch"},
      {"the address only: by name", "IP:127.0.0.1", "localhost", "hostname mismatch"},
  };
  // A new stem for each case keeps every certificate in its own files.
  int serial = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Name);
    const std::string stem = authority.Issue("server" + std::to_string(serial++), k.Names);
    ASSERT_FALSE(stem.empty()) << authority.Errors();
    TTlsServer server(stem);
    ASSERT_TRUE(server.Ready());
    auto c = ScriptedClient(server.Port());
    c->Hostname = k.Hostname;
    c->AuthSsl = true;
    // The client trusts the test authority, so only the names in the certificate decide the
    // outcome.
    c->ExtraCaFile = authority.CaFile();
    const bool connected = c->Connect();
    if (!k.Mismatch) {
      EXPECT_TRUE(connected) << c->SessionLog();
      EXPECT_EQ(c->ConnectFailReason(), 0);
      EXPECT_EQ(server.Handshakes(), 1);
      c->Disconnect();
      continue;
    }
    EXPECT_FALSE(connected);
    // A name mismatch fails with reason 104, like any other untrusted certificate.
    EXPECT_EQ(c->ConnectFailReason(), 104) << c->SessionLog();
    EXPECT_NE(c->SessionLog().find(std::string("Certificate not trusted: ") + k.Mismatch), std::string::npos)
        << c->SessionLog();
    // The client stops before login, so USER is never sent.
    EXPECT_EQ(c->SessionLog().find("--> USER"), std::string::npos) << "no credentials cross a refused session";
    // The client abandons the handshake, so the server's SSL_accept never succeeds.
    EXPECT_EQ(server.Handshakes(), 0);
  }
}

TEST(FtpShares, RightsReplyOfCwdDotArrivesWhole) {
  TestSupport::TEmulatorOptions options;
  // The emulator gives this user shared folders, whose CWD replies carry a rights line.
  options.SharesOf = {"alice"};
  TestSupport::TServiceEmulator emulator(options);
  auto c = NewConnection(emulator, true);
  ASSERT_TRUE(c->Connect());
  struct Case {
    const char* Folder;
    const char* Rights;
  } cases[] = {{"/Partages/Lecture seule", "- Rights : '1'"}, {"/Partages/Modifiable", "- Rights : '2'"}};
  for (const Case& k : cases) {
    ASSERT_TRUE(c->ChangeRemoteDir(k.Folder)) << c->SessionLog();
    std::string reply = c->Quote("CWD .");
    EXPECT_EQ(reply.rfind("250-", 0), 0u) << reply;
    // The rights line must sit between the first line and the closing "250 " line, which proves
    // the whole multi-line reply came back.
    EXPECT_NE(reply.find(std::string("\r\n") + k.Rights + "\r\n250 "), std::string::npos) << reply;
  }
  ASSERT_TRUE(c->ChangeRemoteDir("/"));
  // Outside a share the reply has no rights line.
  EXPECT_EQ(c->Quote("CWD .").find("Rights"), std::string::npos);
}

TEST_F(FtpSession, ConversationLog) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    auto c = NewConnection(*emulator_, tls);
    c->Password = "s3cr3t-Pa55";
    // Reset first, so that only the wrong password makes this connect fail.
    emulator_->Reset();
    EXPECT_FALSE(c->Connect());
    c->Password = "secret";
    ASSERT_TRUE(c->Connect());
    c->GetSize("/missing");
    c->ChangeRemoteDir("/missing");
    std::string log = c->SessionLog();
    EXPECT_NE(log.find("--> USER alice"), std::string::npos);
    EXPECT_NE(log.find("--> PASS ****"), std::string::npos);
    // The right password is "secret", so neither password may show anywhere in the log.
    EXPECT_EQ(log.find("secret"), std::string::npos) << log;
    EXPECT_EQ(log.find("s3cr3t"), std::string::npos);
    // What the client libraries look for to tell "missing" from "broken".
    EXPECT_NE(log.find("sizeResponse: 550"), std::string::npos);
    EXPECT_NE(log.find("Response15: 550"), std::string::npos);

    // Line breaks or NUL in an argument never reach the server.
    ASSERT_TRUE(c->PutBytes("/victim.txt", {1}));
    // Each argument below carries CR, LF or NUL and must be refused before anything is sent.
    EXPECT_FALSE(c->ChangeRemoteDir("/x\r\nDELE /victim.txt"));
    // The length 14 keeps the NUL after "/x" inside the string.
    EXPECT_FALSE(c->DeleteRemoteFile(std::string("/x\0/victim.txt", 14)));
    EXPECT_FALSE(c->RenameRemoteFile("/victim.txt", "/y\nDELE /victim.txt"));
    EXPECT_FALSE(c->SendCommand("NOOP\r\nDELE /victim.txt"));
    EXPECT_EQ(c->Quote("NOOP\nDELE /victim.txt"), "");
    std::vector<uint8_t> data;
    EXPECT_FALSE(c->GetBytes("/victim.txt\r\nDELE /victim.txt", data));
    // The file is still there, and the emulator's log shows that no DELE ever arrived.
    EXPECT_EQ(c->GetSize("/victim.txt"), 1);
    EXPECT_EQ(emulator_->FtpLog().find("DELE"), std::string::npos);
    EXPECT_TRUE(c->IsConnected());

    c->ClearSessionLog();
    EXPECT_EQ(c->SessionLog(), "");
    c->Quote("NOOP");
    EXPECT_NE(c->SessionLog().find("--> NOOP"), std::string::npos);
  }
}

TEST_F(FtpSession, MisbehavingServersAreHandledWithinBounds) {
  TLoopbackServer endlessLine([](int fd) {
    // Sends 100 blocks of 64 KiB, 6.4 MiB with no line break, or stops earlier when the client
    // stops reading.
    std::string junk(64 * 1024, 'x');
    for (int i = 0; i < 100 && SendText(fd, junk); ++i) {
    }
  });
  TLoopbackServer endlessReply([](int fd) {
    SendText(fd, "220-hello\r\n");
    // Sends up to 5000 continuation lines of about 506 bytes each, none of which closes the 220
    // reply.
    std::string line = "220-" + std::string(500, 'y') + "\r\n";
    for (int i = 0; i < 5000 && SendText(fd, line); ++i) {
    }
  });
  for (int port : {endlessLine.Port(), endlessReply.Port()}) {
    auto c = ScriptedClient(port);
    EXPECT_FALSE(c->Connect());
    // Both servers count as giving no greeting (200), and the log stays under 300000 bytes.
    EXPECT_EQ(c->ConnectFailReason(), 200);
    EXPECT_LT(c->SessionLog().size(), 300000u);
  }

  // A passive reply naming an internal host: the data connection goes to the
  // server's own address instead.
  int dataPort = 0;
  const int dataListen = ListenOnLoopback(1, dataPort);
  // Atomic because the server's thread reads it while the test sets it.
  std::atomic<bool> publicHost{false};
  TLoopbackServer redirect(LoginThen([&](int fd) {
    std::string line;
    while (ReadLine(fd, line)) {
      if (line == "EPSV") {
        // Refusing EPSV makes the client fall back to PASV.
        SendText(fd, "500 no EPSV\r\n");
      } else if (line == "PASV") {
        std::string host = publicHost ? "192,0,2,1," : "10,9,8,7,";
        // Encodes dataPort as p1 = port / 256 and p2 = port % 256.
        SendText(fd, "227 Entering Passive Mode (" + host + std::to_string(dataPort / 256) + "," +
                         std::to_string(dataPort % 256) + ")\r\n");
      } else if (line.rfind("LIST", 0) == 0) {
        // The listener is on loopback, so a listing arrives only when the client has replaced the
        // reply's host with the server's address.
        int d = AcceptData(dataListen, fd);
        // AcceptData has already sent 425 here, so the loop simply waits for the next command.
        if (d < 0) continue;
        SendText(fd, "150 here\r\n");
        SendText(d, "-rw-r--r-- 1 o g 5 Jan 1 2020 from-loopback\r\n");
        close(d);
        SendText(fd, "226 done\r\n");
      } else {
        SendText(fd, "500 ?\r\n");
      }
    }
  }));
  auto c = ScriptedClient(redirect.Port());
  ASSERT_TRUE(c->Connect());
  ASSERT_EQ(c->GetDirCount(), 1) << c->SessionLog();
  EXPECT_EQ(c->GetFilename(0), "from-loopback");
  EXPECT_NE(c->SessionLog().find("using the server's address"), std::string::npos);
  c->Disconnect();

  // PassiveUseHostAddr: even a public address in the reply is replaced.
  publicHost = true;
  c = ScriptedClient(redirect.Port());
  // Even the public host in the reply is replaced by the control connection's address, 127.0.0.1.
  c->PassiveUseHostAddr = true;
  ASSERT_TRUE(c->Connect());
  EXPECT_EQ(c->GetDirCount(), 1) << c->SessionLog();
  EXPECT_NE(c->SessionLog().find("Data connection to 127.0.0.1"), std::string::npos);
  c->Disconnect();
  close(dataListen);
}

// A server that sends more than the size it gave (a RETR that never ends):
// the download stops a little past that size and fails, in memory and into a
// file alike.
TEST_F(FtpSession, DownloadsStopSoonAfterTheAnnouncedSize) {
  int dataPort = 0;
  const int dataListen = ListenOnLoopback(4, dataPort);
  std::atomic<int64_t> sent{0};
  TLoopbackServer endless(LoginThen([&](int fd) {
    std::string line;
    while (ReadLine(fd, line)) {
      if (line == "EPSV") {
        SendText(fd, "229 Entering Extended Passive Mode (|||" + std::to_string(dataPort) + "|)\r\n");
      } else if (line.rfind("SIZE", 0) == 0) {
        // Announces 1000 bytes for any file.
        SendText(fd, "213 1000\r\n");
      } else if (line.rfind("RETR", 0) == 0) {
        int d = AcceptData(dataListen, fd);
        if (d < 0) continue;
        SendText(fd, "150 here it comes\r\n");
        // At most 256 MiB, until the client goes away.
        const std::string block(64 * 1024, 'z');
        // Writes up to 4096 blocks of 64 KiB; sent counts only the blocks that SendText reported
        // as written.
        for (int i = 0; i < 4096 && SendText(d, block); ++i) sent += int64_t(block.size());
        close(d);
        SendText(fd, "226 done\r\n");
      } else {
        SendText(fd, "500 ?\r\n");
      }
    }
  }));
  TScratchDir dir;
  for (bool intoFile : {false, true}) {
    SCOPED_TRACE(intoFile ? "into a file" : "in memory");
    // Reset for each case, so each bound is checked on its own.
    sent = 0;
    auto c = ScriptedClient(endless.Port());
    ASSERT_TRUE(c->Connect()) << c->SessionLog();
    std::vector<uint8_t> bytes;
    // GetFile writes into the scratch folder and GetBytes into memory; both must fail.
    const bool ok = intoFile ? c->GetFile("endless.bin", dir / "endless.bin") : c->GetBytes("endless.bin", bytes);
    EXPECT_FALSE(ok);
    EXPECT_NE(c->SessionLog().find("more than the 1000 bytes it announced"), std::string::npos) << c->SessionLog();
    const size_t kept = intoFile ? std::filesystem::file_size(dir / "endless.bin") : bytes.size();
    // The client may keep up to one 64 KiB block past the 1000 announced bytes.
    EXPECT_LE(kept, 1000u + 64 * 1024);
    // Staying under 64 MiB of the server's possible 256 MiB shows that the client closed the data
    // connection early.
    EXPECT_LT(sent.load(), int64_t(64) << 20) << "the client read on";
    c->Disconnect();
  }
  close(dataListen);
}

}  // namespace
