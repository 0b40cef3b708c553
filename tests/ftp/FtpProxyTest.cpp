// The FTP engine through proxies: HTTP CONNECT (tinyproxy, Basic
// authentication), SOCKS 4, 4A and 5 (dante), and SOCKS 5 with user and
// password plus SOCKS 4 user ids (the test's own small SOCKS server). Control
// and data connections both go through the tunnel.
#include <gtest/gtest.h>

#include <fstream>

#include "Platform/FtpProxy.h"
#include "tests/ftp/FtpTestSupport.h"
#include "tests/support/EmulatorSuite.h"

using namespace FtpTest;
using Platform::TFtpConnection;

namespace {

class FtpProxy : public TestSupport::TEmulatorSuite {
 protected:

  // A round trip through whatever route the connection is set to.
  void ExpectWorkingSession(TFtpConnection& c, const std::string& name) {
    // Uploads 300000 random bytes and reads them back. It then checks the copy the server stored
    // in the user's home, and that the root folder lists at least one entry.
    ASSERT_TRUE(c.Connect()) << c.SessionLog();
    const auto data = RandomBytes(300000, 12);
    ASSERT_TRUE(c.PutBytes("/" + name, data)) << c.SessionLog();
    std::vector<uint8_t> back;
    ASSERT_TRUE(c.GetBytes("/" + name, back)) << c.SessionLog();
    EXPECT_EQ(back.size(), data.size());
    EXPECT_TRUE(back == data);
    EXPECT_EQ(ReadFile(emulator_->HomeOf("alice") + "/" + name).size(), data.size());
    EXPECT_GE(c.GetDirCount(), 1);
    c.Disconnect();
  }

  TScratchDir scratch_;
};

TEST_F(FtpProxy, HttpConnectWithBasicAuthentication) {
  int port = TestSupport::FreeLoopbackPort();
  // The proxy listens on a free loopback port and demands Basic authentication with these
  // credentials.
  std::ofstream(scratch_ / "tinyproxy.conf") << "User nobody\nGroup nogroup\nPort " << port
                                              << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 50\n"
                                                 "Allow 127.0.0.1\nBasicAuth proxyuser pr0xy-pa55\nLogLevel Critical\n";
  TChildProcess tinyproxy({"tinyproxy", "-d", "-c", scratch_ / "tinyproxy.conf"});
  ASSERT_TRUE(WaitForPort(port)) << "tinyproxy did not start";

  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    // Active mode is asked for, yet the session must still work, because through a proxy the data
    // connections run passive.
    auto c = NewConnection(*emulator_, tls, /*passive=*/false);  // a proxy makes data passive
    c->ProxyHostname = "127.0.0.1";
    c->ProxyPort = port;
    c->ProxyUsername = "proxyuser";
    c->ProxyPassword = "wrong";
    // With the wrong password no method works, so the result is 0; forcing HTTP CONNECT then fails
    // with reason 102.
    EXPECT_EQ(c->DetermineProxyMethod(), 0);
    c->ProxyMethod = Platform::kFtpProxyHttpConnect;
    EXPECT_FALSE(c->Connect());
    EXPECT_EQ(c->ConnectFailReason(), 102);
    c->ProxyPassword = "pr0xy-pa55";
    // With the right password a working method is found, and it is kept for the session.
    int method = c->DetermineProxyMethod();
    EXPECT_GT(method, 0);
    c->ProxyMethod = method;
    ExpectWorkingSession(*c, tls ? "http-tls.bin" : "http.bin");
    std::string log = c->SessionLog();
    EXPECT_NE(log.find("HTTP proxy tunnel open"), std::string::npos);
    // Neither the password nor the Base64 of "user:password" sent in the Basic header may appear
    // in the log.
    EXPECT_EQ(log.find("pr0xy-pa55"), std::string::npos);
    EXPECT_EQ(log.find(Platform::Base64Encode("proxyuser:pr0xy-pa55")), std::string::npos);
  }
}

TEST_F(FtpProxy, SocksFourAndFiveThroughDante) {
  int port = TestSupport::FreeLoopbackPort();
  std::ofstream(scratch_ / "danted.conf")
      << "logoutput: /dev/null\ninternal: 127.0.0.1 port = " << port
      << "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\nuser.privileged: root\n"
         "user.unprivileged: nobody\nclient pass {\n from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n"
         "socks pass {\n from: 127.0.0.0/8 to: 0.0.0.0/0\n command: connect\n}\n";
  TChildProcess dante({"danted", "-f", scratch_ / "danted.conf"});
  ASSERT_TRUE(WaitForPort(port)) << "danted did not start";

  struct Case {
    const char* Name;
    int Version;
    bool RemoteDns;
  } cases[] = {{"SOCKS 4", 4, false}, {"SOCKS 5", 5, false}, {"SOCKS 5 by name", 5, true}};
  // Dante has no SOCKS 4A; the test's own proxy covers it (SocksCredentials).
  for (const Case& k : cases) {
    for (bool tls : {false, true}) {
      SCOPED_TRACE(std::string(k.Name) + (tls ? " TLS" : " plain"));
      auto c = NewConnection(*emulator_, tls);
      c->Hostname = "localhost";  // the proxy or we resolve it; the certificate names it
      c->SocksHostname = "127.0.0.1";
      c->SocksPort = port;
      c->SocksVersion = k.Version;
      // With RemoteDns set, the proxy resolves "localhost"; otherwise the client resolves it
      // before opening the tunnel.
      c->SocksRemoteDns = k.RemoteDns;
      ExpectWorkingSession(*c, "socks.bin");
      EXPECT_NE(c->SessionLog().find(k.Version == 4 ? "SOCKS 4 proxy tunnel" : "SOCKS 5 proxy tunnel"),
                std::string::npos);
    }
  }
}

TEST_F(FtpProxy, SocksCredentials) {
  // This test proxy demands the given user and password, and counts the tunnels it opens.
  TSocksProxy proxy("sockuser", "s0cks-pa55");
  struct Case {
    const char* Name;
    int Version;
    bool RemoteDns;
    const char* Password;
    bool Works;
  } cases[] = {
      {"SOCKS 5 user and password", 5, false, "s0cks-pa55", true},
      {"SOCKS 5 by name", 5, true, "s0cks-pa55", true},
      {"SOCKS 5 wrong password", 5, false, "nope", false},
      {"SOCKS 4 user id", 4, false, "", true},
      {"SOCKS 4A user id", 4, true, "", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Name);
    auto c = NewConnection(*emulator_, true);
    c->Hostname = "localhost";
    c->SocksHostname = "127.0.0.1";
    c->SocksPort = proxy.Port();
    c->SocksVersion = k.Version;
    c->SocksRemoteDns = k.RemoteDns;
    c->SocksUsername = "sockuser";
    c->SocksPassword = k.Password;
    // Counting from here keeps this case's tunnels apart from those of earlier cases.
    int before = proxy.Tunnels();
    if (k.Works) {
      ExpectWorkingSession(*c, "creds.bin");
      // Upload, download and listing each open a data connection, so together with the control
      // connection there are at least four tunnels.
      EXPECT_GE(proxy.Tunnels() - before, 4) << "control and every data connection";
      EXPECT_EQ(proxy.LastVersion(), k.Version);
      EXPECT_EQ(proxy.LastByName(), k.RemoteDns);
    } else {
      // A wrong SOCKS 5 password gives reason 102, the same as a refused HTTP proxy.
      EXPECT_FALSE(c->Connect());
      EXPECT_EQ(c->ConnectFailReason(), 102);
    }
    // Checked in the working and the failing cases alike.
    EXPECT_EQ(c->SessionLog().find("s0cks-pa55"), std::string::npos);
  }
}

}  // namespace
