#include "Common/Configuration.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Common/Error.h"

using namespace Common;

TEST(ConfigurationTest, FieldOrderIsThePublishedLayout) {
  // On x86_64 pointer cells take eight bytes; the order of the cells never changes.
  EXPECT_EQ(offsetof(TClientConfiguration, ClientKind), 8u);
  EXPECT_EQ(offsetof(TClientConfiguration, CacheKeyDigest), 32u);
  EXPECT_EQ(offsetof(TClientConfiguration, ProxyURL), 80u);
  EXPECT_EQ(offsetof(TClientConfiguration, DownloadLimit), 116u);
  EXPECT_EQ(offsetof(TMountConfiguration, Client), 40u);
  EXPECT_EQ(offsetof(TBackupEngineConfiguration, Selection), 48u);
  EXPECT_EQ(offsetof(TBackupEngineConfiguration, IgnoreSize), 88u);
  EXPECT_EQ(offsetof(TBackupEngineConfiguration, Client), 128u);
}

TEST(ConfigurationTest, CopiesSurviveTheCallersStrings) {
  std::string account = "jdoe", user = "jdoe", password = "pw", proxy = "proxy.example", puser = "pu", ppass = "pp";
  std::string cache = "/home/jdoe/.cache/dravel/amRvZQ", logs = "/home/jdoe/.local/state/dravel/logs/";
  TMountConfiguration mount{};
  mount.CacheFolder = cache.c_str();
  mount.LogFolder = logs.c_str();
  mount.Client.ClientKind = ckFTP;
  mount.Client.AccountName = account.c_str();
  mount.Client.Username = user.c_str();
  mount.Client.Password = password.c_str();
  mount.Client.ProxyURL = proxy.c_str();
  mount.Client.ProxyUsername = puser.c_str();
  mount.Client.ProxyPassword = ppass.c_str();

  TMountConfiguration copy = mount;
  TDriveConfigurationStringStorage storage;
  CopyMountConfiguration(copy, storage);
  for (std::string* s : {&account, &user, &password, &proxy, &puser, &ppass, &cache, &logs}) s->assign(s->size(), 'X');

  EXPECT_STREQ(copy.CacheFolder, "/home/jdoe/.cache/dravel/amRvZQ");
  EXPECT_STREQ(copy.LogFolder, "/home/jdoe/.local/state/dravel/logs/");
  EXPECT_STREQ(copy.Client.AccountName, "jdoe");
  EXPECT_STREQ(copy.Client.Password, "pw");
  EXPECT_STREQ(copy.Client.ProxyURL, "proxy.example");
  EXPECT_STREQ(copy.Client.ProxyPassword, "pp");
}

TEST(ConfigurationTest, NullTextsBecomeEmptyStrings) {
  TBackupEngineConfiguration backup{};
  backup.Client.ClientKind = ckFTP;
  TBackupConfigurationStringStorage storage;
  CopyBackupConfiguration(backup, storage);
  ASSERT_NE(backup.Station, nullptr);
  EXPECT_STREQ(backup.Station, "");
  ASSERT_NE(backup.Selection[stDisabledFiles], nullptr);
  EXPECT_EQ(backup.Selection[stDisabledFiles][0], u'\0');
  EXPECT_STREQ(backup.Client.Username, "");
}

TEST(ConfigurationTest, KindTwoNeverReadsTheCellsItIgnores) {
  TClientConfiguration config{};
  config.ClientKind = ckLocal;
  config.AccountName = "local";
  // Garbage that would crash if read as a string.
  config.Username = reinterpret_cast<const char*>(uintptr_t(0x10));
  config.Password = reinterpret_cast<const char*>(uintptr_t(0x20));
  config.ProxyURL = reinterpret_cast<const char*>(uintptr_t(0x30));
  TClientConfigurationStringStorage storage;
  CopyClientConfiguration(config, storage);
  EXPECT_STREQ(config.AccountName, "local");
  EXPECT_EQ(config.Username, reinterpret_cast<const char*>(uintptr_t(0x10)));
}

TEST(ConfigurationTest, KindThreeCopiesIntoItsOwnSlots) {
  TClientConfiguration config{};
  config.ClientKind = ckExport;
  config.Username = "/archive/base";
  config.Password = "/keys/public.pem";
  TClientConfigurationStringStorage storage;
  CopyClientConfiguration(config, storage);
  EXPECT_EQ(storage.ExportUsername, "/archive/base");
  EXPECT_EQ(storage.ExportPassword, "/keys/public.pem");
  EXPECT_TRUE(storage.Username.empty());
}

TEST(ConfigurationTest, UnknownKindIsAnAssertionNamingUnitAndLine) {
  TClientConfiguration config{};
  config.ClientKind = 7;
  TClientConfigurationStringStorage storage;
  try {
    CopyClientConfiguration(config, storage);
    FAIL() << "no assertion";
  } catch (const EAssertionFailed& e) {
    EXPECT_STREQ(e.what(), "Assertion failed (Configuration, line 167)");
  }
}

TEST(ConfigurationTest, ProxyServerParsing) {
  struct Case {
    const char* value;
    const char* host;
    int port;
  } cases[] = {
      {"proxy.example:8080", "proxy.example", 8080},
      {"proxy.example", "", 80},          // no colon: first five characters are no number
      {"3128", "", 3128},                 // no colon, digits: taken as the port
      {"host:12345678", "host", 12345},   // cut to five digits
      {"host:", "host", 80},
      {"host:80a", "host", 80},
      {":8080", "", 8080},
  };
  for (const Case& c : cases) {
    std::string host = "stale";
    int32_t port = 0;
    ParseProxyServer(c.value, host, port);
    EXPECT_EQ(host, c.host) << c.value;
    EXPECT_EQ(port, c.port) << c.value;
  }
}

class SystemProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : kNames) unsetenv(n);
  }
  void TearDown() override {
    for (const char* n : kNames) unsetenv(n);
  }
  static constexpr const char* kNames[] = {"ftp_proxy", "FTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                           "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
};

TEST_F(SystemProxyTest, NoVariableMeansNoProxy) {
  std::string host = "x";
  int32_t port = 1;
  EXPECT_FALSE(DetectSystemProxy(host, port));
  EXPECT_EQ(host, "");
  EXPECT_EQ(port, 80);
}

TEST_F(SystemProxyTest, SchemeCredentialsAndPathAreStripped) {
  setenv("http_proxy", "http://user:pass@proxy.example:3128/", 1);
  std::string host;
  int32_t port = 0;
  EXPECT_TRUE(DetectSystemProxy(host, port));
  EXPECT_EQ(host, "proxy.example");
  EXPECT_EQ(port, 3128);
}

TEST_F(SystemProxyTest, FtpProxyWinsOverHttpProxy) {
  setenv("http_proxy", "http://web:1", 1);
  setenv("ftp_proxy", "ftpgw:2121", 1);
  std::string host;
  int32_t port = 0;
  EXPECT_TRUE(DetectSystemProxy(host, port));
  EXPECT_EQ(host, "ftpgw");
  EXPECT_EQ(port, 2121);
}

TEST_F(SystemProxyTest, HostWithoutPortStillAnswersTrue) {
  setenv("all_proxy", "socks.example", 1);
  std::string host = "x";
  int32_t port = 0;
  EXPECT_TRUE(DetectSystemProxy(host, port));
  EXPECT_EQ(host, "");
  EXPECT_EQ(port, 80);
}
