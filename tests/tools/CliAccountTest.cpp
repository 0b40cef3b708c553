// The command-line tools' account options and error text: FTP is encrypted
// unless --plain says otherwise, and a failed task shows the error and the
// server's last reply rather than the whole conversation.
#include <gtest/gtest.h>

#include "tools/cli/Host.h"
#include "tools/common/ToolAccount.h"

namespace {

TEST(CliAccountTest, FtpUsesTlsUnlessPlainIsAsked) {
  struct {
    std::vector<std::string> args;
    bool encryption;
  } cases[] = {{{"--ftp"}, true}, {{"--ftp", "--tls"}, true}, {{"--ftp", "--plain"}, false},
               {{"--plain", "--ftp"}, false}};
  for (const auto& c : cases) {
    dvtools::TToolAccount account;
    std::string error;
    for (size_t i = 0; i < c.args.size(); ++i) ASSERT_TRUE(dvtools::TakeAccountOption(c.args, i, account, error));
    EXPECT_TRUE(error.empty());
    account.User = "u";
    account.Password = "p";
    const Common::TClientConfiguration config = dvtools::ClientConfiguration(account);
    EXPECT_EQ(config.Encryption, c.encryption ? 1 : 0) << c.args.back();
  }
  // Compression goes with plain FTP only.
  dvtools::TToolAccount account;
  account.Kind = Common::ckFTP;
  account.Compression = true;
  EXPECT_EQ(dvtools::ClientConfiguration(account).Compression, 0);
  account.Encryption = false;
  EXPECT_EQ(dvtools::ClientConfiguration(account).Compression, 1);
}

TEST(CliAccountTest, ErrorDetailsShowTheServersLastReply) {
  struct {
    const char* text;
    const char* shown;
  } cases[] = {
      {"Failed to send file\r\nConnecting to 127.0.0.1 port 21\r\nResponse: 220 Ready\r\n--> USER a\r\n"
       "Response: 331 Password\r\n--> STOR /x\r\nResponse: 150 Opening\r\nResponse: 552 Quota exceeded\r\n"
       "Connection closed\r\n",
       "Failed to send file\nLast reply of the server: 552 Quota exceeded"},
      {"Failed to get remote file size\r\n--> SIZE /a\r\nsizeResponse: 550 /a: No such file\r\n",
       "Failed to get remote file size\nLast reply of the server: 550 /a: No such file"},
      {"Failed to change dir\r\n--> CWD /a\r\nResponse15: 550 missing\r\n",
       "Failed to change dir\nLast reply of the server: 550 missing"},
      // No conversation (a local error): the text alone.
      {"Canceled by user", "Canceled by user"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(dvcli::ErrorDetails(c.text), c.shown) << c.text;
}

}  // namespace
