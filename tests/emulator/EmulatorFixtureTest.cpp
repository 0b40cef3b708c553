// The test fixture starts the service emulation and a client reaches it: one
// login over a raw socket, and the service's replies read by the shared
// parsers the libraries use.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "Common/Utils.h"
#include "Platform/Time.h"
#include "tests/support/ServiceEmulator.h"

namespace {

// A minimal FTP control connection: one command, one complete reply.
class TRawControl {
 public:
  // SO_RCVTIMEO of 10 s makes recv fail instead of hanging when the emulator stays silent.
  // Connected reports connect's result, and Fd is closed by the destructor either way.
  explicit TRawControl(int Port) {
    Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval timeout{10, 0};
    setsockopt(Fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(Port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Connected = connect(Fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~TRawControl() { close(Fd); }

  // The reply's lines joined with "\n"; a multi-line reply ends with the line
  // that starts with its code and a space.
  std::string Reply() {
    std::string text;
    std::string code;
    for (;;) {
      // Pending keeps the bytes after the last complete line, because one recv can carry several
      // lines or only part of one.
      size_t eol = Pending.find("\r\n");
      if (eol == std::string::npos) {
        char buffer[4096];
        ssize_t n = recv(Fd, buffer, sizeof buffer, 0);
        // On close, timeout or error, the lines gathered so far are returned together with any
        // unterminated rest.
        if (n <= 0) return text + Pending;
        Pending.append(buffer, size_t(n));
        continue;
      }
      std::string line = Pending.substr(0, eol);
      Pending.erase(0, eol + 2);
      text += line + "\n";
      // The code comes from the first line. For "230-Hello", "x", "230 Done", only the third line
      // ends the reply, and the joined text is "230-Hello\nx\n230 Done\n".
      if (code.empty()) code = line.substr(0, 3);
      if (line.size() >= 4 && line.compare(0, 3, code) == 0 && line[3] == ' ') return text;
    }
  }

  std::string Command(const std::string& Line) {
    std::string wire = Line + "\r\n";
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // kill the test; the send result is not checked, and Reply then reads whatever arrives.
    send(Fd, wire.data(), wire.size(), MSG_NOSIGNAL);
    return Reply();
  }

  bool Connected = false;

 private:
  int Fd = -1;
  std::string Pending;
};

TEST(ServiceEmulatorTest, ClientLogsInAndReadsTheServiceReplies) {
  TestSupport::TEmulatorOptions options;
  // Alice's third value comes back as the quota total below (5000000), and her used figure starts
  // at 0.
  options.Accounts = {{"alice", "secret", 5000000}, {"bob", "pw", 1000}};
  options.SharesOf = {"bob"};
  TestSupport::TServiceEmulator emulator(options);
  EXPECT_TRUE(std::filesystem::is_directory(emulator.HomeOf("alice") + "/Partages"));
  EXPECT_TRUE(std::filesystem::is_regular_file(emulator.CaFile()));

  {
    TRawControl control(emulator.FtpPort());
    ASSERT_TRUE(control.Connected);
    EXPECT_EQ(control.Reply().substr(0, 4), "220 ");
    EXPECT_EQ(control.Command("USER alice").substr(0, 4), "331 ");
    EXPECT_EQ(control.Command("PASS secret").substr(0, 4), "230 ");

    std::string quota = control.Command("site QUOTA");
    int64_t used = -1, total = -1;
    ASSERT_TRUE(Common::ParseQuotaReply(quota, used, total)) << quota;
    EXPECT_EQ(used, 0);
    EXPECT_EQ(total, 5000000);
    Platform::TDateTime serverTime = 0;
    ASSERT_TRUE(Common::ParseServerTime(quota, serverTime)) << quota;
    // The server time in the quota reply must lie within 10 s of this machine's clock.
    EXPECT_LT(std::fabs(Platform::DateTimeToUnix(serverTime) - double(std::time(nullptr))), 10.0);
  }
  {
    TRawControl control(emulator.FtpPort());
    control.Reply();
    control.Command("USER bob");
    control.Command("PASS pw");
    EXPECT_EQ(control.Command("CWD /Partages/Lecture seule").substr(0, 3), "250");
    std::string reply = control.Command("CWD .");
    int32_t rights = 0;
    // The reply to "CWD ." inside bob's share is parsed for rights, and the test expects 1.
    ASSERT_TRUE(Common::ParseRights(reply, rights)) << reply;
    EXPECT_EQ(rights, 1);
  }

  // The refuse_login fault applies to the next login: the correct password now gets 530.
  emulator.SetFaults(R"({"refuse_login": true})");
  {
    TRawControl control(emulator.FtpPort());
    control.Reply();
    control.Command("USER alice");
    EXPECT_EQ(control.Command("PASS secret"), "530 Login incorrect.\n");
  }
  std::string log = emulator.FtpLog();
  // The log masks the password and must never contain it.
  EXPECT_NE(log.find("PASS ******"), std::string::npos);
  EXPECT_EQ(log.find("secret"), std::string::npos);
  emulator.Reset();
  // After Reset, the earlier commands no longer appear in the log.
  EXPECT_EQ(emulator.FtpLog().find("PASS"), std::string::npos);
}

}  // namespace
