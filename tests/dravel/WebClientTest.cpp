// The update check, the version report and the web pages, over libcurl on
// worker threads, against the service emulation (and a listener that never
// answers, for the timeout).
#include <QCoreApplication>
#include <arpa/inet.h>
#include <chrono>
#include <filesystem>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "DialogFakes.h"
#include "Settings/UnitConfiguration.h"
#include "Dravel/UnitLocalize.h"
#include "Dravel/UnitWeb.h"
#include "Dravel/UnitWebClient.h"
#include "EmulatorSuite.h"
#include "MainMenuSupport.h"
#include "QtSupport.h"

using namespace Dravel;
using namespace DravelTest;

namespace {

// A clock whose current time the test sets by hand through NowValue; the client reads it through
// the shared pointer, so a change here affects the client's next call.
class TSetClock : public IClock {
 public:
  TDateTime NowValue = 46000;
  TDateTime Now() override { return NowValue; }
  int64_t TickMs() override { return 0; }
  int64_t IdleMs() override { return -1; }
};

// Each test gets a fresh configuration in a folder named after the process id, plus the service
// emulation from the base suite.
class WebClient : public TestSupport::TEmulatorSuite {
 protected:
  void SetUp() override {
    // The base suite runs first because emulator_ is read below for its HTTP port.
    TEmulatorSuite::SetUp();
    TestApplication();
    folder_ = std::filesystem::temp_directory_path() / ("dravel-web-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_ / "User");
    configuration_ = std::make_unique<TConfiguration>(FolderEnvironment(folder_, "tester"));
    base_ = "http://127.0.0.1:" + std::to_string(emulator_->HttpPort());
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // Builds a fresh set of services on each call, so a test can change a field such as WebBase or
  // the timeouts for one client only; Own is the version the client takes as its own.
  TWebClientServices Services(const std::string& Own = "0.1.0.0") {
    TWebClientServices s;
    s.Configuration = configuration_.get();
    s.Localizer = &texts_;
    s.Dialogs = &dialogs_;
    s.Opener = &opener_;
    s.Clock = &clock_;
    s.WebBase = base_;
    s.OwnVersion = Own;
    return s;
  }
  // Runs the GUI thread's events until the client has nothing under way (at most 20 s).
  static void Wait(TWebClient& Client) {
    // Events are pumped because results made on the worker threads reach the client's signals only
    // through the GUI thread's event loop; the last processEvents delivers what was posted just as
    // Pending reached zero.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Client.Pending() > 0 && std::chrono::steady_clock::now() < end) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    QCoreApplication::processEvents();
  }

  std::filesystem::path folder_;
  std::unique_ptr<TConfiguration> configuration_;
  TLocalizer texts_;
  TScriptedDialogs dialogs_;
  TRecordingOpener opener_;
  TSetClock clock_;
  std::string base_;
};

// Wraps Text as a JSON string, escaping only CR, LF, quote and backslash: a"b followed by CR LF
// becomes "a\"b\r\n", so a reply with line breaks fits into the fault setting.
std::string JsonText(const std::string& Text) {
  std::string out = "\"";
  for (char c : Text) {
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else if (c == '"' || c == '\\') out += std::string("\\") + c;
    else out += c;
  }
  return out + "\"";
}

}  // namespace

TEST_F(WebClient, UpdateOfferedOnlyForAVersionNotLowerWithAnHttpsPageOfTheService) {
  // The only page an update may open: https, on the emulator's host and port; the recording opener
  // keeps it, nothing fetches it.
  const std::string page = "https://127.0.0.1:" + std::to_string(emulator_->HttpPort()) + "/telecharger";
  struct TCase {
    const char* Name;
    std::string Own, Reply;
    bool Manual;
    bool Offered;
    size_t Boxes;  // boxes shown
  } cases[] = {
      {"one line never offers", "0.1.0.0", "9.0.0.0\r\n", true, false, 1},
      {"one line, silent", "0.1.0.0", "9.0.0.0", false, false, 0},
      {"equal version offers", "0.1.0.0", "0.1.0.0\r\n" + page + "\r\n", false, true, 1},
      {"newer version offers", "0.1.0.0", "0.2.0.0\n" + page, false, true, 1},
      {"older version, manual", "0.2.0.0", "0.1.0.0\r\n" + page, true, false, 1},
      {"1.10 is lower than 1.9 as text", "1.9.0.0", "1.10.0.0\r\n" + page, false, false, 0},
      {"plain http is never opened", "0.1.0.0", "9.0.0.0\r\nhttp://127.0.0.1/setup\r\n", true, false, 1},
      {"another host is never opened", "0.1.0.0", "9.0.0.0\r\nhttps://downloads.example/setup\r\n", false, false, 0},
      {"a user part hiding another host", "0.1.0.0", "9.0.0.0\r\nhttps://127.0.0.1@downloads.example/x\r\n", false,
       false, 0},
  };
  // Each case starts from a reset emulator that answers the version request with Reply, and a Yes
  // for the first box, so an offered update goes on to open the page.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    emulator_->Reset();
    emulator_->SetFaults("{\"version_reply\": " + JsonText(c.Reply) + "}");
    dialogs_.Boxes.clear();
    dialogs_.BoxAnswers = {brYes};
    opener_.Urls.clear();
    // The half-day fraction makes the saved LastUpdateCheck traceable to this clock value.
    clock_.NowValue = 46000.5;
    TWebClient client(Services(c.Own));
    bool answered = false, offered = false;
    // The first value tells whether the service answered, the second whether an update was
    // offered.
    QObject::connect(&client, &TWebClient::UpdateCheckDone, [&](bool a, bool o) {
      answered = a;
      offered = o;
    });
    client.CheckForUpdates(c.Manual);
    Wait(client);
    EXPECT_TRUE(answered);
    EXPECT_EQ(offered, c.Offered);
    EXPECT_EQ(dialogs_.Boxes.size(), c.Boxes);
    // An offer opens exactly the page once, after a box whose text names the new version.
    if (c.Offered) {
      ASSERT_EQ(opener_.Urls.size(), 1u);
      EXPECT_EQ(opener_.Urls[0], page);
      EXPECT_NE(dialogs_.Boxes[0].find("Nouvelle version"), std::string::npos) << dialogs_.Boxes[0];
    } else {
      EXPECT_TRUE(opener_.Urls.empty());
      if (c.Boxes) {
        // Without an offer, a box can only be the no-update notice, shown for a manual check.
        EXPECT_NE(dialogs_.Boxes[0].find("Pas de mise à jour"), std::string::npos) << dialogs_.Boxes[0];
      }
    }
    // Saved before the request, alone.
    EXPECT_DOUBLE_EQ(configuration_->Main.LastUpdateCheck, 46000.5);
    const std::string records = emulator_->Records();
    // Every version request, offered or not, carries the access code.
    EXPECT_NE(records.find(std::string("seccode=") + kVersionAccessCode), std::string::npos) << records;
  }
}

// A server that takes the connection and never answers, and one that is not
// there: the check ends by itself, silently, even when asked by hand.
TEST_F(WebClient, TimeoutAndNoServerShowNothing) {
  // Bound to port 0 on loopback, so the kernel picks a free port; the listener never accepts, so
  // the connection completes in the backlog and no reply ever comes.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const int silentPort = ntohs(address.sin_port);
  // A port with nobody listening: the emulation's, once stopped, is not ours to
  // take; a second socket bound and closed gives one.
  int closed = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in other{};
  other.sin_family = AF_INET;
  other.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(closed, reinterpret_cast<sockaddr*>(&other), sizeof other);
  length = sizeof other;
  ::getsockname(closed, reinterpret_cast<sockaddr*>(&other), &length);
  // The port is read back from the kernel and then released by closing the socket, so a connect
  // there is refused at once.
  const int deadPort = ntohs(other.sin_port);
  ::close(closed);

  for (int port : {silentPort, deadPort}) {
    SCOPED_TRACE(port == silentPort ? "never answers" : "nobody there");
    TWebClientServices s = Services();
    s.WebBase = "http://127.0.0.1:" + std::to_string(port);
    // Short timeouts keep both cases well under the 10 s bound checked below.
    s.Http.ConnectTimeoutMs = 1000;
    s.Http.TimeoutMs = 1500;
    TWebClient client(s);
    // answered starts true so the check below proves the signal itself reported no answer.
    bool done = false, answered = true;
    QObject::connect(&client, &TWebClient::UpdateCheckDone, [&](bool a, bool) {
      done = true;
      answered = a;
    });
    dialogs_.Boxes.clear();
    const auto start = std::chrono::steady_clock::now();
    client.CheckForUpdates(true);
    Wait(client);
    EXPECT_TRUE(done);
    EXPECT_FALSE(answered);
    // A failed check shows no box even when asked for by hand.
    EXPECT_TRUE(dialogs_.Boxes.empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
  ::close(listener);
}

// The report names the version and each user once, sorted without regard
// to case, in the URL form; the main timer sends it once a week and checks
// for updates once a day from 5 s after the start.
TEST_F(WebClient, VersionReportAndTheMainTimer) {
  // Three account names, two of them the same but for case, so only one of those two may appear in
  // the report.
  TDriveConfiguration& d = configuration_->Drive;
  d.AccountMode = 2;
  d.Accounts = 3;
  d.Account(0).Username = "bob";
  d.Account(1).Username = "Alice";
  d.Account(2).Username = "BOB";
  configuration_->Backup.Username = "carol&x=1";
  TWebClient client(Services("0.1.0.0"));
  bool sent = false;
  QObject::connect(&client, &TWebClient::ReportDone, [&](bool a) { sent = a; });
  client.SendVersionReport();
  Wait(client);
  EXPECT_TRUE(sent);
  const std::string records = emulator_->Records();
  // In the query, dots and the backup name's & and = are percent-encoded (. as %2E, & as %26, = as
  // %3D), and the case duplicate is gone.
  EXPECT_NE(records.find("\"raw_query\": \"version=0%2E1%2E0%2E0&user0=Alice&user1=bob&user2=carol%26x%3D1\""),
            std::string::npos)
      << records;

  emulator_->Reset();
  // The clock counts in days: the last check half a day ago is still today, the last report ten
  // days ago is due.
  clock_.NowValue = 46010.0;
  configuration_->Main.LastUpdateCheck = 46009.5;  // today: not again
  configuration_->Main.LastVersionPost = 46000.0;  // ten days ago
  // 6000 ms after the start is past the 5 s delay, so only the weekly report goes out.
  client.MainTimerTick(6000);
  Wait(client);
  // The report's time is taken from the clock.
  EXPECT_DOUBLE_EQ(configuration_->Main.LastVersionPost, 46010.0);
  std::string seen = emulator_->Records();
  EXPECT_NE(seen.find("/dravelreport.php"), std::string::npos);
  EXPECT_EQ(seen.find("/version.php"), std::string::npos);

  emulator_->Reset();
  // Two days since the last check makes one due, but 3000 ms is before the 5 s delay.
  configuration_->Main.LastUpdateCheck = 46008.0;
  client.MainTimerTick(3000);  // too early after the start
  Wait(client);
  EXPECT_EQ(emulator_->Records().find("/version.php"), std::string::npos);
  client.MainTimerTick(6000);
  Wait(client);
  seen = emulator_->Records();
  EXPECT_NE(seen.find("/version.php"), std::string::npos);
  // LastVersionPost was just set to the current clock value, so no report is due.
  EXPECT_EQ(seen.find("/dravelreport.php"), std::string::npos);  // a week has not passed
}

TEST(WebPages, AlbumMigrationAndServiceAddresses) {
  // The session number is written as eight uppercase hex digits, 0x1234ABCD as 1234ABCD and 1 as
  // 00000001; rfind at 0 only checks the URL's start, leaving the auth value unchecked.
  const std::string album = PhotoAlbumUrl("https://www.selvo.fr", "ann", "pw", 0x1234ABCD);
  EXPECT_EQ(album.rfind("https://www.selvo.fr/embed.php?page=album&login=ann&session=1234ABCD&auth=", 0), 0u) << album;
  EXPECT_EQ(MigrationRequestUrl("https://w", "PC de Ann", "ann", "pw", 1).rfind(
                "https://w/MigrateBackupRequest.php?station=PC+de+Ann&login=ann&session=00000001&auth=", 0),
            0u);
  struct {
    const char* Url;
    bool Accepted;
  } cases[] = {
      {"https://www.selvo.fr/telecharger", true},  {"https://WWW.Selvo.fr:8443/x", true},
      {"http://www.selvo.fr/x", false},            {"https://www.selvo.fr.evil.example/x", false},
      {"https://www.selvo.fr@evil.example/", false}, {"https://www.selvo.fr/x y", false},
      {"ftp://www.selvo.fr/x", false},             {"www.selvo.fr/x", false},
  };
  // Accepted: https with the base's host in any case and with any port; refused: other schemes, no
  // scheme, a longer host, a user part before another host and a space in the path.
  for (auto c : cases) EXPECT_EQ(IsServiceAddress(c.Url, "https://www.selvo.fr"), c.Accepted) << c.Url;
}
