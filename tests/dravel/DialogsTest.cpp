// The write-error, conflict, shutdown and publication dialogs driven through
// the dialog seam over a drive library whose queues the test sets; the web
// page addresses; the file manager's requests over the per-user socket.
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include <QScreen>

#include <gtest/gtest.h>

#include "DialogFakes.h"
#include "Common/SharedMemory.h"
#include "Dravel/FormShutDownDialog.h"
#include "Dravel/FormSynchronizeDialog.h"
#include "Dravel/FormWriteErrorDialog.h"
#include "Dravel/FormWriteSynchronizeDialog.h"
#include "Dravel/UnitLocalizeForms.h"
#include "Dravel/UnitMainMenu.h"
#include "Dravel/UnitMutex.h"
#include "Dravel/UnitPublish.h"
#include "Dravel/UnitWeb.h"
#include "QtSupport.h"
#include "TestBuffers.h"

using namespace Dravel;

namespace DravelTest {
namespace {

using TestSupport::ReadFile;

// Each test gets its own temporary folder under which the dialogs see mounted drives; `services`
// bundles the fixture's fakes by address, so those members must outlive any dialog a test builds
// from it.
class Dialogs : public ::testing::Test {
 protected:
  // `TestApplication` runs first so that a Qt application exists before any widget is built. The
  // two environment variables are set before `services` exists, so drive paths resolve under
  // `<folder>/mnt` and web pages start with the example base.
  void SetUp() override {
    TestApplication();
    // `mkdtemp` replaces the six X characters in place with a unique suffix and creates the
    // folder, so parallel runs do not share mounts.
    char tmpl[] = "/tmp/dravel-dialogs-XXXXXX";
    folder = ::mkdtemp(tmpl);
    ::setenv("DRAVEL_MOUNT_ROOT", (folder + "/mnt").c_str(), 1);
    ::setenv("SELVO_WEB_BASE", "https://web.example", 1);
    // The last member is left empty here, while the screenshot program passes a lambda that does
    // nothing.
    services = TDialogServices{&drives, &dialogs, &opener, &texts, {}};
  }
  // Removes the whole temporary tree, including the `mnt`, `run`, `User`, `Log` and `Cache`
  // folders that the tests create.
  void TearDown() override { std::filesystem::remove_all(folder); }
  std::string folder;
  TFakeDriveLibrary drives;
  TScriptedDialogs dialogs;
  TRecordingOpener opener;
  TLocalizer texts;
  TDialogServices services;
};

// ---- web pages ----

TEST(WebPage, PublicationAndSharingUrlsForAKnownSession) {
  // The session number `0x1234ABCD` comes back as exactly eight hex digits, "1234ABCD", after
  // `session=`.
  const std::string login = "&login=alice&session=1234ABCD&auth=9f02a83d8a49ca7018e0d108354be13c";
  const std::string path = "JTJGYWxpY2UlMkZQaG90b3MlMkZ2YWNhbmNlcytkJTI3JUMzJUE5dCVDMyVBOSUyRXR4dA%3D%3D";
  // The backslash-separated path used here and the slash-separated one on the sharing line below
  // produce the same encoded `filepath`, so both separators are accepted.
  EXPECT_EQ(ItemPageUrl("https://www.selvo.fr", ipPublication, "alice", "secret", "Photos\\vacances d'été.txt",
                        0x1234ABCD),
            "https://www.selvo.fr/embed.php?page=filelink&filepath=" + path + login);
  EXPECT_EQ(ItemPageUrl("https://www.selvo.fr", ipSharing, "alice", "secret", "Photos/vacances d'été.txt", 0x1234ABCD),
            "https://www.selvo.fr/embed.php?page=sharingfolder&filepath=" + path + login);
  // Eight digits always; a name that would add to the query stays one value.
  EXPECT_EQ(WebLoginSuffix("bob", "", 0), "&login=bob&session=00000000&auth=2ce724d0c8ecbaac893474f1946bd453");
  // The first 22 characters are enough to show that `&` and `=` in a login are percent-encoded
  // (`%26`, `%3D`), so they cannot start a new query parameter.
  EXPECT_EQ(WebLoginSuffix("a&b=c", "", 0).substr(0, 22), "&login=a%26b%3Dc&sessi");
  // Sixty-four draws are a sample, not a proof, that new sessions stay below `0x70000000`.
  for (int i = 0; i < 64; ++i) EXPECT_LT(NewWebSession(), 0x70000000u);
}

// Unreserved punctuation is encoded too, in uppercase hex, and a space becomes `+`. `é` is two
// UTF-8 bytes, so it gives two escapes, and an empty string stays empty.
TEST(WebPage, UrlFormKeepsOnlyLettersAndDigits) {
  const std::pair<std::string, std::string> cases[] = {
      {"abcXYZ019", "abcXYZ019"}, {"a b", "a+b"}, {"/._-~", "%2F%2E%5F%2D%7E"}, {"é", "%C3%A9"}, {"", ""}};
  for (const auto& [text, form] : cases) EXPECT_EQ(UrlForm(text), form) << text;
}

// ---- the file manager's requests ----

TEST_F(Dialogs, OnlyItemsOfActiveDrivesAreFound) {
  // The slot is reset to its defaults first, so nothing set up earlier for slot 3 leaks into this
  // test.
  drives.Slots[3] = {};
  drives.Slots[3].State = 2;
  drives.Slots[3].Letter = 'K';
  // State 1 is not enough: the cases below expect the M drive to be rejected, and only K (state 2)
  // to be found.
  drives.Slots[4].State = 1;  // still mounting
  drives.Slots[4].Letter = 'M';
  const std::string root = folder + "/mnt";
  struct TCase {
    std::string Path;
    bool Found;
    std::string Node;
  };
  // Paths are accepted either under the mount root or as `X:\`, with the letter in either case. A
  // trailing slash is dropped from the node path. The drive root alone, `.`, `..`, empty elements,
  // a relative `K:a` and an embedded NUL (kept by the explicit length of 6) are all refused.
  const TCase cases[] = {
      {root + "/K/a/b.txt", true, "a/b.txt"},
      {root + "/K/dossier/", true, "dossier"},
      {"K:\\a\\b.txt", true, "a/b.txt"},
      {"k:\\a", true, "a"},
      {root + "/M/a", false, ""},
      {root + "/Q/a", false, ""},
      {root + "/K", false, ""},
      {root + "/K/", false, ""},
      {root + "/K/../K/a", false, ""},
      {root + "/K/a/./b", false, ""},
      {root + "/K/a//b", false, ""},
      {root + "/KK/a", false, ""},
      {root + "/K/a\\b.txt", false, ""},  // a name, not two elements
      {folder + "/other/K/a", false, ""},
      {"K:a", false, ""},
      {root + std::string("/K/a\0b", 6), false, ""},
  };
  // When a case is refused, `item` is not checked, so its contents after a refusal are not part of
  // the contract.
  for (const TCase& c : cases) {
    TDriveItem item;
    EXPECT_EQ(FindDriveItem(drives, c.Path, item), c.Found) << c.Path;
    if (c.Found) {
      EXPECT_EQ(item.Slot, 3) << c.Path;
      EXPECT_EQ(item.NodePath, c.Node) << c.Path;
    }
  }
}

// `offered` is how many menu items were shown. Any index outside `[0, offered)`, negative
// included, maps to 0.
TEST(PublishMenu, AnIndexOutsideTheOfferedItemsIsNoMessage) {
  // With one item, index 0 gives `0x709`. With two, indices 0 and 1 give `0x709` and `0x70A`.
  // Three offered items still give 0 for index 2, and zero offered items give 0 for everything.
  const std::tuple<int, int, uint32_t> cases[] = {{1, 0, 0x709}, {1, 1, 0},     {2, 0, 0x709}, {2, 1, 0x70A},
                                                  {2, 2, 0},     {2, -1, 0},    {0, 0, 0},     {3, 2, 0}};
  for (const auto& [offered, index, message] : cases)
    EXPECT_EQ(MenuItemMessage(offered, index), message) << offered << " " << index;
}

// A client of the per-user socket written by hand: whatever bytes a test wants.
std::string Converse(const std::string& Socket, const std::string& Bytes, size_t Expect) {
  // A fresh connection per call, so each conversation starts with the server reading a new
  // message.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // `snprintf` truncates a socket path too long for `sun_path` instead of overflowing it.
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", Socket.c_str());
  std::string answer;
  // Reading happens only if the connection succeeds and every byte goes out in one `write`.
  // Otherwise the answer stays empty, which the caller cannot tell apart from a server that closed
  // without replying.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::write(fd, Bytes.data(), Bytes.size()) == ssize_t(Bytes.size())) {
    // A three-second receive timeout stops the loop below if the server keeps the socket open but
    // never sends `Expect` bytes. Reading also stops at end of file or on an error.
    timeval t{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    char buffer[64];
    ssize_t n;
    while (answer.size() < Expect && (n = ::read(fd, buffer, sizeof buffer)) > 0) answer.append(buffer, size_t(n));
  }
  ::close(fd);
  return answer;
}

// The four bytes of `v` in the host's byte order, as the socket protocol reads a word here.
std::string Word(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

TEST_F(Dialogs, SocketRequestsCarryTheirOwnPath) {
  // The socket lives under `<folder>/run`, so the fixture's teardown removes it. `Acquire` must
  // succeed before the socket path can be used.
  TSingleInstance instance(folder + "/run");
  int error = 0;
  ASSERT_TRUE(instance.Acquire(error));
  std::vector<std::pair<uint32_t, std::string>> requests;
  std::vector<uint32_t> plain;
  // Every path request is recorded and answered with 7, so a 7 in the reply shows the path handler
  // ran.
  instance.PathHandler = [&](uint32_t m, const std::string& p) {
    requests.push_back({m, p});
    return 7u;
  };
  // Plain requests are echoed back, so the reply shows which message was handled.
  instance.Handler = [&](uint32_t m) {
    plain.push_back(m);
    return m;
  };
  // The client blocks in its own thread while this thread processes Qt events, for at most five
  // seconds, so the instance can read and answer. `join` waits even if the deadline passed; the
  // client's own three-second timeout bounds that wait.
  auto run = [&](const std::string& bytes, size_t expect) {
    std::string answer;
    std::atomic<bool> done{false};
    std::thread client([&] {
      answer = Converse(instance.SocketPath(), bytes, expect);
      done = true;
    });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done && std::chrono::steady_clock::now() < end) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    client.join();
    return answer;
  };
  // A non-ASCII path: the length word counts UTF-8 bytes (`size()`), not characters. Worked bytes
  // for the first run: 4 (message) + 4 (length) + path + 4 (plain message); the reply is 8 bytes,
  // 7 then `0x501`.
  const std::string path = "/home/u/Selvo/K/été.txt";
  // Two requests in one write, the path one first: each is read whole.
  EXPECT_EQ(run(Word(0x709) + Word(uint32_t(path.size())) + path + Word(0x501), 8), Word(7) + Word(0x501));
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0], std::make_pair(0x709u, path));
  EXPECT_EQ(plain, std::vector<uint32_t>{0x501});
  // A length beyond the bound ends the conversation: what follows is not read
  // as another message.
  EXPECT_EQ(run(Word(0x70A) + Word(kMaxRequestPath + 1) + Word(0x501), 4), "");
  // Neither handler saw the oversized request or the `0x501` that followed it, so the counts from
  // the first run are unchanged.
  EXPECT_EQ(requests.size(), 1u);
  EXPECT_EQ(plain.size(), 1u);
}

TEST_F(Dialogs, ContextMenuQueryOffersPublishingAndSharingOnActiveDrivesOnly) {
  Common::TSharedBlock block{};
  // The query writes into the block that the global pointer addresses, so a local block is put in
  // its place. The old pointer is put back at the end; only `EXPECT`s come before that, so the
  // restore always runs.
  Common::TSharedBlock* saved = Common::SharedBlock;
  Common::SharedBlock = &block;
  drives.Slots[0].State = 2;
  drives.Slots[0].Letter = 'K';
  std::filesystem::create_directories(folder + "/mnt/K/Dossier");
  std::ofstream(folder + "/mnt/K/Dossier/a.txt") << "a";
  // A file offers one item (publish), and slot 1 of the block stays empty.
  EXPECT_EQ(ContextMenuQuery(drives, texts, folder + "/mnt/K/Dossier/a.txt"), 1u);
  EXPECT_STREQ(block.Caption[0], "Publier sur Selvo");
  EXPECT_STREQ(block.Verb[0], "PublishOnSelvo");
  EXPECT_STREQ(block.Caption[1], "");
  // A folder offers two items, publish then share.
  EXPECT_EQ(ContextMenuQuery(drives, texts, folder + "/mnt/K/Dossier"), 2u);
  EXPECT_STREQ(block.Verb[1], "ShareOnSelvo");
  Common::TSharedBlock before = block;
  // The L drive is not active: nothing is offered, and the `memcmp` below shows the block was not
  // written at all, so a refused query leaves the previous menu untouched.
  EXPECT_EQ(ContextMenuQuery(drives, texts, folder + "/mnt/L/Dossier"), 0u);
  EXPECT_EQ(std::memcmp(&before, &block, sizeof block), 0);
  Common::SharedBlock = saved;
}

// ---- the write-error dialog ----

TEST_F(Dialogs, WriteErrorAnswers) {
  // The cache file stands for the content that failed to upload; a kept copy must reproduce it
  // byte for byte.
  const std::string cacheFile = folder + "/OutPacket";
  std::ofstream(cacheFile) << "the lost content";
  // `Presses` drives the one showing. `Boxes` answers the message boxes in order, and `Saves`
  // gives the names returned by the "save as" dialog. `BoxesShown` counts every box, error boxes
  // included.
  struct TCase {
    const char* Name;
    int32_t Type;
    std::vector<std::string> Presses;
    std::deque<TBoxResult> Boxes;
    std::deque<std::string> Saves;
    int32_t Status;
    size_t BoxesShown;
    bool Copied;
  };
  const std::string target = folder + "/copie.txt";
  // Type 2 (a folder) is abandoned with no question. For type 1, Abandon asks whether to keep a
  // copy: No abandons, Cancel returns to the form, and Yes asks for a name. An empty name, or a
  // copy that fails (a second box), leaves the form open for the next press. With no press, the
  // fake closes the window and the answer is `wsDisconnect`.
  const TCase cases[] = {
      {"folder abandoned at once", 2, {"ButtonAbandon"}, {}, {}, wsAbandon, 0, false},
      {"upload abandoned without a copy", 1, {"ButtonAbandon"}, {brNo}, {}, wsAbandon, 1, false},
      {"cancel returns to the dialog", 1, {"ButtonAbandon", "ButtonRetry"}, {brCancel}, {}, wsRetry, 1, false},
      {"cancelled save keeps it open", 1, {"ButtonAbandon", "ButtonDisconnect"}, {brYes}, {""}, wsDisconnect, 1, false},
      {"failed copy keeps it open", 1, {"ButtonAbandon", "ButtonRetry"}, {brYes}, {folder + "/none/x.txt"}, wsRetry, 2,
       false},
      {"copy kept", 1, {"ButtonAbandon"}, {brYes}, {target}, wsAbandon, 1, true},
      {"window closed", 1, {}, {}, {}, wsDisconnect, 0, false},
  };
  // A new dialog per case, but the fixture's `drives` and `dialogs` are shared, so the lists that
  // each case reads are reset first. `SavePresets` is not reset, which is why the check after the
  // loop uses `back()`.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::filesystem::remove(target);
    drives.Slots[2].User = "alice";
    TFakeDriveLibrary::TWriteQuestion q{c.Type, 2, "451 Disk error", "/Photos/plage.jpg", cacheFile};
    TFormWriteErrorDialog dialog(services);
    // One element: the presses for a single showing.
    dialogs.Presses = {c.Presses};
    dialogs.BoxAnswers = c.Boxes;
    dialogs.SaveNames = c.Saves;
    dialogs.Boxes.clear();
    drives.WriteAnswers.clear();
    EXPECT_EQ(dialog.Answer(&q), c.Status);
    // Whatever the path through boxes and saves, the library receives exactly one answer per
    // question, carrying the same status that `Answer` returns.
    ASSERT_EQ(drives.WriteAnswers.size(), 1u);
    EXPECT_EQ(drives.WriteAnswers[0], std::make_pair(static_cast<void*>(&q), c.Status));
    EXPECT_EQ(dialogs.Boxes.size(), c.BoxesShown);
    if (c.Copied) EXPECT_EQ(ReadFile(target), "the lost content");
    else EXPECT_FALSE(std::filesystem::exists(target));
    // The default language here is the built-in one, so titles and headings are compared in
    // French. The account name comes from the question's slot, 2.
    EXPECT_EQ(dialog.windowTitle().toStdString(), "Erreur d'écriture sur le compte alice@Selvo");
    const std::string heading = dialog.findChild<QLabel*>("LabelHeading")->text().toStdString();
    EXPECT_EQ(heading, c.Type == 2 ? "Impossible de créer le répertoire \"/Photos/plage.jpg\"."
                                   : "Impossible de copier le fichier \"/Photos/plage.jpg\".");
  }
  // The "save as" dialog is offered the last element of the remote path as its name.
  EXPECT_EQ(dialogs.SavePresets.back(), "plage.jpg");
}

// A full account is told as such, not as a connection problem, and the
// window with its details shown stays on a short screen.
TEST_F(Dialogs, WriteErrorSaysWhenTheAccountIsFullAndFitsTheScreen) {
  // The first case is recognized as a full account by its error code alone, the second by the
  // server's text with code 0, and the third by neither.
  struct TCase {
    const char* Name;
    int32_t Code;
    const char* Text;
    bool Full;
  } cases[] = {
      {"quota code", 0x2070D, "Quota limit exceeded", true},
      {"server reply", 0, "552 Quota exceeded: not enough space", true},
      {"connection lost", 0x20101, "Connection reset by peer", false},
  };
  // Only the error code the dialog reads is overridden; every other call goes to the fake drive
  // library.
  struct TFake : TFakeDriveLibrary {
    int32_t Code = 0;
    int32_t GetWriteRequestErrorCode(void*) override { return Code; }
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TFake fake;
    fake.Code = c.Code;
    fake.Slots[0].User = "alice";
    // A 300-character name makes the details and heading as wide as possible, to test that the
    // window still fits the screen.
    TFakeDriveLibrary::TWriteQuestion q{1, 0, c.Text, "/Videos/" + std::string(300, 'v') + ".mkv", ""};
    TDialogServices s{&fake, &dialogs, &opener, &texts, {}};
    TFormWriteErrorDialog dialog(s);
    bool checked = false;
    // Everything is checked inside the showing, while the form is filled. `dialogs` is shared, so
    // `Modal` is cleared after each case, because it captures this iteration's locals by
    // reference.
    dialogs.Modal = [&](QDialog* d) {
      auto& form = dynamic_cast<TFormWriteErrorDialog&>(*d);
      EXPECT_EQ(form.AccountFull(), c.Full);
      const QString question = form.findChild<QLabel*>("LabelQuestion")->text();
      EXPECT_EQ(question.startsWith(QString::fromUtf8("Le disque est plein")), c.Full) << question.toStdString();
      EXPECT_EQ(question.contains(QString::fromUtf8("connectivité")), !c.Full) << question.toStdString();
      form.show();
      form.SetDetailsShown(true);
      QCoreApplication::processEvents();
      // The frame, including the details box, must lie within the screen's available area, both in
      // height and in position.
      const QRect area = form.screen()->availableGeometry();
      EXPECT_LE(form.frameGeometry().height(), area.height());
      EXPECT_GE(form.frameGeometry().top(), area.top());
      EXPECT_LE(form.frameGeometry().bottom(), area.bottom());
      form.hide();
      checked = true;
      // Returning the form's own retry code makes `Answer` report `wsRetry`, as checked just
      // below.
      return int(TFormWriteErrorDialog::kRetryResult);
    };
    EXPECT_EQ(dialog.Answer(&q), wsRetry);
    EXPECT_TRUE(checked);
    dialogs.Modal = nullptr;
  }
  // `IsAccountFullError` works from text alone too: "Disk full" counts as full, while a data
  // connection failure with code 0 does not.
  EXPECT_TRUE(IsAccountFullError(0, "Disk full"));
  EXPECT_FALSE(IsAccountFullError(0, "425 Can't open data connection"));
}

// `CloseWithRetry` fires 50 ms into a real `exec`, so the form ends as if its retry was pressed.
TEST_F(Dialogs, WriteErrorDialogAnswersRetryWhenTheDriveComesBackAndZeroOnFailure) {
  TFakeDriveLibrary::TWriteQuestion q{1, 0, "error", "/a.txt", ""};
  TFormWriteErrorDialog dialog(services);
  dialogs.Modal = [&](QDialog* form) {
    QTimer::singleShot(50, &dialog, [&] { dialog.CloseWithRetry(); });
    return form->exec();
  };
  EXPECT_EQ(dialog.Answer(&q), wsRetry);
  // Nothing open: nothing to close.
  dialog.CloseWithRetry();
  // The dialog seam throwing (no display) still gives an answer, `wsDisconnect`, and the library
  // gets it, which makes two answers in all.
  dialogs.Modal = [](QDialog*) -> int { throw std::runtime_error("no display"); };
  EXPECT_EQ(dialog.Answer(&q), wsDisconnect);
  EXPECT_EQ(drives.WriteAnswers.size(), 2u);
  // The details box grows and shrinks the window.
  const int height = dialog.height();
  // The height is compared before and after, so showing the details grows the window and hiding
  // them restores the exact height. The details button reads "<<" while they are shown.
  dialog.SetDetailsShown(true);
  EXPECT_GT(dialog.height(), height);
  EXPECT_EQ(dialog.findChild<QPushButton*>("ButtonDetails")->text(), "<<");
  dialog.SetDetailsShown(false);
  EXPECT_EQ(dialog.height(), height);
}

// The data module with the two question dialogs, over the test's fakes.
struct TMenuRig {
  // A tray host that ignores every call, so the data module can run without a system tray.
  struct THost : ITrayHost {
    void SetIcon(const QIcon&) override {}
    void SetToolTip(const QString&) override {}
    void SetVisible(bool) override {}
    void ShowMessage(const QString&, const QString&, int, int) override {}
    void SetMenu(QMenu*) override {}
  } host;
  TFixedClock clock;
  TConfiguration configuration;
  // The two dialogs are declared before `menu`, so they are built before it and destroyed after
  // it. The hooks below hold `this` and call them, and they stay valid for as long as `menu`
  // exists.
  TFormWriteErrorDialog writeError;
  TFormWriteSynchronizeDialog conflict;
  std::unique_ptr<TDataModuleMainMenu> menu;

  static TConfigurationEnvironment Environment(const std::string& Folder) {
    TConfigurationEnvironment env;
    env.UserFolder = Folder + "/User/";
    env.LogFolder = Folder + "/Log/";
    env.CacheFolder = Folder + "/Cache/";
    return env;
  }
  // The configuration folders live under the test folder, so nothing touches the user's real
  // settings.
  TMenuRig(const std::string& Folder, const TDialogServices& Services)
      : configuration(Environment(Folder)), writeError(Services), conflict(Services) {
    TMainMenuServices m;
    m.Configuration = &configuration;
    m.Localizer = Services.Localizer;
    m.TrayHost = &host;
    m.Drives = Services.Drives;
    m.Clock = &clock;
    // The module's questions are routed to this rig's dialogs: write errors return their status,
    // and conflicts are answered by the dialog itself with the slot.
    m.Hooks.AskWriteError = [this](void* request) { return writeError.Answer(request); };
    m.Hooks.CloseWriteErrorDialog = [this] { writeError.CloseWithRetry(); };
    m.Hooks.AskSyncConflict = [this](int slot, void* request) { conflict.Answer(request, slot); };
    menu = std::make_unique<TDataModuleMainMenu>(m);
  }
  // The request pointer travels in the message's last parameter. The pointed-to question must stay
  // alive until the module handles the message.
  void Post(uint32_t Msg, void* Request) {
    Platform::PostMessage(menu->TrayWindow(), Msg, 0, reinterpret_cast<intptr_t>(Request));
  }
};

// Processes events in slices of up to 20 ms until `Done` returns true or `Ms` have passed. The
// default never ends early.
void RunEventsFor(int Ms, const std::function<bool()>& Done = [] { return false; }) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms);
  while (!Done() && std::chrono::steady_clock::now() < end) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// The data module answers the drive library's questions one at a time: one
// that comes while another is open waits, and every one is answered once.
TEST_F(Dialogs, QuestionsThatMeetAreAnsweredInTurn) {
  // `open` and `most` count nested showings: if a question arriving mid-dialog opened its own
  // dialog inside the running loop, `most` would reach 2.
  TMenuRig rig(folder, services);
  TFakeDriveLibrary::TWriteQuestion first{3, 0, "e", "/a", ""}, third{2, 0, "e", "/c", ""};
  TFakeDriveLibrary::TSyncQuestion second{"/b", 46000, 46000.5};
  int open = 0, most = 0;
  dialogs.Modal = [&](QDialog* form) {
    most = std::max(most, ++open);
    // Only during the first showing are the other two questions posted, and 300 ms of events run
    // while that dialog is still open.
    if (dialogs.Showings == 1) {
      // While the first question is open, two more arrive and the loop runs.
      rig.Post(0x70B, &second);
      rig.Post(0x703, &third);
      RunEventsFor(300);
    }
    --open;
    // A conflict answered with Yes is recorded as 0, and a write error answered with its retry
    // code as `wsRetry`, as the expectations below show.
    return form == &rig.conflict ? int(QDialogButtonBox::Yes) : TFormWriteErrorDialog::kRetryResult;
  };
  rig.Post(0x703, &first);
  RunEventsFor(5000, [&] { return dialogs.Showings >= 3; });
  EXPECT_EQ(dialogs.Showings, 3);
  EXPECT_EQ(most, 1);
  // The write errors are answered in the order they were posted, with the conflict shown between
  // them, and each question is answered exactly once.
  EXPECT_EQ(drives.WriteAnswers, (std::vector<std::pair<void*, int32_t>>{{&first, wsRetry}, {&third, wsRetry}}));
  EXPECT_EQ(drives.SyncAnswers, (std::vector<std::pair<void*, int32_t>>{{&second, 0}}));
}

// A drive that comes back online while its write error is shown: the
// question is answered with a retry.
TEST_F(Dialogs, BackOnlineAnswersTheOpenWriteErrorWithARetry) {
  TMenuRig rig(folder, services);
  TFakeDriveLibrary::TWriteQuestion question{1, 0, "e", "/a", ""};
  dialogs.Modal = [&](QDialog* form) {
    // `0x702` is posted before `exec` starts, so it is handled by the dialog's own event loop. The
    // test expects it to close the form with a retry.
    Platform::PostMessage(rig.menu->TrayWindow(), 0x702, 0, 0);
    // A fallback that rejects after three seconds, so a message that had no effect fails the check
    // below instead of hanging.
    QTimer::singleShot(3000, form, [form] { form->reject(); });  // the message never came
    return form->exec();
  };
  rig.Post(0x703, &question);
  RunEventsFor(5000, [&] { return !drives.WriteAnswers.empty(); });
  EXPECT_EQ(drives.WriteAnswers, (std::vector<std::pair<void*, int32_t>>{{&question, wsRetry}}));
}

// ---- the conflict dialog ----

TEST_F(Dialogs, ConflictIsAskedUntilAChoiceIsMade) {
  // The question names slot 1, so the text uses that slot's user and drive letter.
  TFormWriteSynchronizeDialog dialog(services);
  drives.Slots[1].User = "alice";
  drives.Slots[1].Letter = 'K';
  TFakeDriveLibrary::TSyncQuestion q{"/notes.txt", 46000.25, 46000.5};
  // The first showing presses nothing and the window is closed. The second only ticks "remember",
  // which is not a choice. The third picks the older version, so three showings produce one
  // answer.
  dialogs.Presses = {{}, {"CheckBoxRemember"}, {"ButtonOlder"}};
  dialog.Answer(&q, 1);
  EXPECT_EQ(dialogs.Showings, 3);
  ASSERT_EQ(drives.SyncAnswers.size(), 1u);
  EXPECT_EQ(drives.SyncAnswers[0].second, 1);  // this computer's version goes to the server
  const std::string text = dialog.findChild<QLabel*>("LabelText")->text().toStdString();
  // The text shows the file at its local mount path, built from the mount root, the drive letter
  // and the remote path.
  EXPECT_NE(text.find("Le fichier \"" + folder + "/mnt/K/notes.txt\" du compte alice@Selvo a été modifié sur cette "
                      "machine le "),
            std::string::npos)
      << text;
  // The remembered choice answers from now on.
  dialog.Answer(&q, 1);
  // Because "remember" stayed ticked when the choice was made, the second question is answered
  // without a showing and with the same choice.
  EXPECT_EQ(dialogs.Showings, 3);
  EXPECT_EQ(drives.SyncAnswers[1].second, 1);
  // `Ask` also answers from the remembered choice: false, the same as the choice that keeps this
  // computer's version.
  EXPECT_TRUE(dialog.Ask("f", "alice", 2, 1) == false);
}

// When the program leaves, its loop ends every dialog at once: the question
// is not asked again and again; this computer's version is kept.
TEST_F(Dialogs, ConflictOpenWhileTheProgramLeaves) {
  TFormWriteSynchronizeDialog dialog(services);
  // A rejected showing counts as no answer but ends the asking: `Ask` returns false (the local
  // version is kept) after a single showing.
  dialogs.Modal = [](QDialog*) { return int(QDialog::Rejected); };  // ended from outside
  EXPECT_FALSE(dialog.Ask("f", "alice", 2, 1));
  EXPECT_EQ(dialogs.Showings, 1);
  // Nothing was remembered: the next conflict is asked.
  dialog.findChild<QCheckBox*>("CheckBoxRemember")->setChecked(true);
  dialogs.Modal = nullptr;
  // "Remember" was ticked by hand after the rejected showing, yet the next conflict is still
  // shown, so a rejection stored no choice.
  dialogs.Presses = {{"ButtonNewer"}};
  EXPECT_TRUE(dialog.Ask("f", "alice", 2, 1));
  EXPECT_EQ(dialogs.Showings, 2);
}

TEST_F(Dialogs, ConflictTextGivesBothDatesAndTimes) {
  // 2025-12-13 at 06:00:00 for the local change, 18:30:15 for the server's.
  const TDateTime local = 46004.25, server = 46004.0 + (18 * 3600 + 30 * 60 + 15) / 86400.0;
  // `TDateTime` counts days, so the fraction is the time of day. Worked: 0.25 day is 06:00:00, and
  // (18·3600 + 30·60 + 15) / 86400 = 66615 / 86400 day is 18:30:15.
  TFormWriteSynchronizeDialog dialog(services);
  // The server time comes before the local time in the arguments, yet the last check expects the
  // local time to appear first in the text.
  const std::string text = dialog.QuestionText("K:/a.txt", "bob", server, local);
  EXPECT_NE(text.find("06:00:00"), std::string::npos) << text;
  EXPECT_NE(text.find("18:30:15"), std::string::npos) << text;
  EXPECT_NE(text.find("13"), std::string::npos) << text;
  EXPECT_LT(text.find("06:00:00"), text.find("18:30:15"));
}

// ---- the shutdown dialog ----

TEST_F(Dialogs, ShutDownDialogClosesItselfWhenTheQueueDrains) {
  // One active slot with queued uploads, so the dialog shows one page captioned with the account.
  drives.Slots[5].State = 2;
  drives.Slots[5].User = "alice";
  drives.Slots[5].Count = 2;
  drives.Slots[5].Volume = 3000;
  bool ended = false;
  TShutDownActions actions;
  actions.Terminate = [&] { ended = true; };
  TFormShutDownDialog dialog(services, actions);
  QString caption;
  // The caption is read while the form is shown. The timer then empties the queue, and `exec`
  // returns only when the dialog notices this and closes itself.
  dialogs.Modal = [&](QDialog* form) {
    caption = dialog.Pages().tabText(0);
    // The last upload ends while the dialog waits.
    QTimer::singleShot(200, form, [&] {
      drives.Slots[5].Count = 0;
      drives.Slots[5].Volume = 0;
    });
    return form->exec();
  };
  // `Show` returns true, and closing on its own counts as going ahead: every drive is unmounted
  // (-1), the program is ended, and the pages are removed.
  EXPECT_TRUE(dialog.Show(smExit, -1));
  EXPECT_EQ(dialogs.Showings, 1);
  EXPECT_EQ(caption, "alice@Selvo");
  EXPECT_EQ(drives.Unmounted, std::vector<int32_t>{-1});
  EXPECT_TRUE(ended);
  EXPECT_EQ(dialog.Pages().count(), 0);
}

TEST_F(Dialogs, ShutDownModes) {
  // A session manager that records calls, so each mode shows which system action, if any, it asked
  // for.
  struct TSession : ISessionManager {
    std::vector<std::string> Calls;
    bool Reboot() override { return Calls.push_back("reboot"), true; }
    bool Shutdown() override { return Calls.push_back("shutdown"), true; }
    bool Logout() override { return Calls.push_back("logout"), true; }
  };
  // `Ask` is the exit-confirmation setting. `Queued` sets the file count and `Queued * 1000`
  // bytes. `GoAhead` is what `Show` returns. `Boxes` counts message boxes, `Showings` the dialog
  // showings, `Unmounted` the slots passed to unmount, and `Session` the calls to the session
  // manager.
  struct TCase {
    const char* Name;
    int Mode;
    int32_t Slot;
    bool Ask, Offline;
    int32_t Queued;
    std::vector<std::string> Presses;
    bool GoAhead;
    int Showings;
    std::vector<int32_t> Unmounted;
    std::vector<std::string> Session;
    size_t Boxes;
  };
  // Without pending uploads, or with confirmation off, or with only offline drives, the modes go
  // ahead without a showing. Offline queues get one box instead. Showing the state never unmounts
  // anything, and "Now" goes ahead while "Cancel" or "Close" does not.
  const TCase cases[] = {
      {"exit without uploads", smExit, -1, true, false, 0, {}, true, 0, {-1}, {}, 0},
      {"exit without confirmation", smExit, -1, false, false, 4, {}, true, 0, {-1}, {}, 0},
      // An offline drive's uploads are no page, but the user hears they stay here.
      {"offline drive is not pending", smUnmount, -1, true, true, 4, {}, true, 0, {-1}, {}, 1},
      {"exit while offline with uploads", smExit, -1, true, true, 4, {}, true, 0, {-1}, {}, 1},
      {"state while offline with uploads", smShowState, -1, true, true, 4, {}, true, 0, {}, {}, 1},
      {"one drive unmounted now", smUnmount, 5, true, false, 4, {"ButtonNow"}, true, 1, {5}, {}, 0},
      {"log-off cancelled", smLogOff, -1, true, false, 4, {"ButtonCancel"}, false, 1, {}, {}, 0},
      {"log-off now", smLogOff, -1, true, false, 4, {"ButtonNow"}, true, 1, {-1}, {"logout"}, 0},
      {"shutdown now", smShutDown, -1, true, false, 4, {"ButtonNow"}, true, 1, {-1}, {"shutdown"}, 0},
      {"restart now", smReboot, -1, true, false, 4, {"ButtonNow"}, true, 1, {-1}, {"reboot"}, 0},
      {"state with nothing pending", smShowState, -1, true, false, 0, {}, true, 0, {}, {}, 1},
      {"state shown whatever the setting", smShowState, -1, false, false, 4, {"ButtonClose"}, false, 1, {}, {}, 0},
  };
  // Every case builds its own fakes and scripted dialogs, so counts start at zero.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TFakeDriveLibrary fake;
    fake.Slots[5].State = 2;
    fake.Slots[5].User = "alice";
    fake.Slots[5].Count = c.Queued;
    fake.Slots[5].Volume = c.Queued * 1000;
    fake.Slots[5].Offline = c.Offline;
    TScriptedDialogs scripted;
    scripted.Presses = {c.Presses};
    TSession session;
    int backupStops = 0, ends = 0, writeErrorsClosed = 0;
    // A backup library that only counts stops, so the test can check that stops follow program
    // ends.
    struct TBackup : IBackupLibrary {
      int& Stops;
      explicit TBackup(int& s) : Stops(s) {}
      int32_t State() override { return 0; }
      void Stop() override { ++Stops; }
      void AssignBandwidthLimits(int32_t, int32_t) override {}
    } backup(backupStops);
    TShutDownActions actions;
    actions.AskForExitConfirmation = [&] { return c.Ask; };
    actions.CloseWriteErrorDialog = [&] { ++writeErrorsClosed; };
    actions.Backup = &backup;
    actions.Session = &session;
    actions.Terminate = [&] { ++ends; };
    TDialogServices s{&fake, &scripted, &opener, &texts, {}};
    TFormShutDownDialog dialog(s, actions);
    EXPECT_EQ(dialog.Show(c.Mode, c.Slot), c.GoAhead);
    EXPECT_EQ(scripted.Showings, c.Showings);
    EXPECT_EQ(fake.Unmounted, c.Unmounted);
    EXPECT_EQ(session.Calls, c.Session);
    EXPECT_EQ(scripted.Boxes.size(), c.Boxes);
    if (c.Offline && c.Queued > 0 && !scripted.Boxes.empty()) {
      const std::string& box = scripted.Boxes[0];
      // Worked: four files of 1000 bytes are 4000 bytes, about 3.9 Ko, so the box lists the
      // account with "4 fichier(s), 3" before the rest of the size.
      EXPECT_NE(box.find("alice@Selvo (4 fichier(s), 3"), std::string::npos) << box;
      EXPECT_NE(box.find(c.Mode == smShowState ? "hors-ligne" : "prochain démarrage"), std::string::npos) << box;
    }
    EXPECT_EQ(ends, c.Mode == smExit && c.GoAhead ? 1 : 0);
    // The backup is stopped only when the program itself ends, so the two counts match in every
    // case.
    EXPECT_EQ(backupStops, ends);
    // The open write-error dialog is closed once whenever the action goes ahead, except in the
    // state view.
    EXPECT_EQ(writeErrorsClosed, c.GoAhead && c.Mode != smShowState ? 1 : 0);
    // The session counts as ending only when a reboot, shutdown or logout was requested.
    EXPECT_EQ(dialog.SessionEnding(), !c.Session.empty());
  }
}

TEST_F(Dialogs, EndOfSessionIsRefusedWhileUploadsWait) {
  drives.Slots[0].State = 2;
  drives.Slots[0].Count = 1;
  TShutDownActions actions;
  TFormShutDownDialog dialog(services, actions);
  // A critical end of session is allowed at once, even with one upload waiting.
  EXPECT_TRUE(dialog.QueryEndSession(true, true));  // a critical end cannot wait
  dialogs.Presses = {{"ButtonCancel"}};
  // A non-critical end is refused while uploads wait. The scripted Cancel answers the dialog that
  // this opens.
  EXPECT_FALSE(dialog.QueryEndSession(true, false));
  // The dialog then opens for a log-off; cancelled, the session goes on.
  QCoreApplication::processEvents();
  // Checked after events have run, so a showing started from a queued event is counted. The
  // cancelled log-off left the session running and unmounted nothing.
  EXPECT_EQ(dialogs.Showings, 1);
  EXPECT_FALSE(dialog.SessionEnding());
  EXPECT_TRUE(drives.Unmounted.empty());
  drives.Slots[0].Count = 0;
  // With the queue empty, the same request is allowed.
  EXPECT_TRUE(dialog.QueryEndSession(true, false));
}

TEST_F(Dialogs, ProgressNeverPassesTheWholeAndSpeedIsSmoothed) {
  TShutDownFrame frame(0, 0, texts);
  // A frame built with zero volume keeps its whole at 1, never at 0.
  EXPECT_EQ(frame.Total(), 1);  // never below 1
  struct TStep {
    int64_t Volume, Progress;
    int32_t Speed;
    int64_t Total;
    int Percent;
    double Smoothed;
  };
  // The whole only grows, to the largest volume seen. The expected values fit done = whole −
  // volume + progress. Worked: in step 3, 3000 − 3000 + 500 = 500 of 3000, which is 16.7%, shown
  // as 17. In step 4, 3000 − 2000 + 2000 = 3000, which is 100%. The smoothed speed rises only from
  // 1000 to 1200 on a 2000 sample, and a zero sample leaves it unchanged.
  const TStep steps[] = {
      {1000, 0, 0, 1000, 0, 0},          // the queue at the start
      {1000, 500, 1000, 1000, 50, 1000},  // half of it sent
      {3000, 500, 2000, 3000, 17, 1200},  // the queue grew: the total with it
      {2000, 2000, 0, 3000, 100, 1200},   // no speed now: the last one stays
  };
  for (const TStep& s : steps) {
    TQueueSample sample;
    sample.Volume = s.Volume;
    sample.Progress = s.Progress;
    sample.Speed = s.Speed;
    sample.Count = 1;
    frame.Refresh(sample);
    EXPECT_EQ(frame.Total(), s.Total);
    EXPECT_EQ(frame.Percent(), s.Percent);
    EXPECT_DOUBLE_EQ(frame.SmoothedSpeed(), s.Smoothed);
  }
  // Sizes are in units of 1024: 3000 / 1024 = 2.93 Ko, for both done and whole.
  EXPECT_EQ(frame.ProgressText(), "2.93 Ko / 2.93 Ko");
  // The smoothed 1200 bytes/s / 1024 = 1.17 Ko/s.
  EXPECT_EQ(frame.SpeedText(), "1.17 Ko/s");
  // Nothing is left after step 4, so the time left is zero.
  EXPECT_EQ(frame.TimeLeftText(), "00:00:00");
}

// ---- the publication dialog ----

TEST_F(Dialogs, PublicationFollowsTheItemUntilItIsOnTheServer) {
  // The password is set because the page address carries an authentication built from the account.
  drives.Slots[0].State = 2;
  drives.Slots[0].Letter = 'K';
  drives.Slots[0].User = "alice";
  drives.Slots[0].Password = "secret";
  // A reference into the fake's status table, so the test can move the item between states later.
  // Here 2 keeps it waiting, 1 puts it on the server, and 0 makes it missing.
  auto& node = drives.Slots[0].NodeStatus["Photos/plage.jpg"];
  node = 2;
  drives.Slots[0].NodeQueue["Photos/plage.jpg"] = {2, 5000};
  TFormSynchronizeDialog dialog(services);
  const std::string path = folder + "/mnt/K/Photos/plage.jpg";
  // While the item is still waiting, the request shows the dialog with a page for it and opens
  // nothing yet.
  ASSERT_TRUE(dialog.Request(0x709, path));
  // A second request for the same path adds no page.
  ASSERT_TRUE(dialog.Request(0x709, path));  // the same item twice: one page
  EXPECT_EQ(dialog.Pages().count(), 1);
  EXPECT_EQ(dialog.Pages().tabText(0), "plage.jpg");
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_EQ(dialog.findChild<QPushButton*>("ButtonCancelItem")->text().toStdString(),
            "Annuler la publication de cet élément");
  EXPECT_TRUE(opener.Urls.empty());
  node = 1;
  // One tick sees the item on the server: the page opens with the web base from `SetUp`, and the
  // dialog hides once no page is left.
  dialog.TimerTick();
  ASSERT_EQ(opener.Urls.size(), 1u);
  // `rfind(…, 0)` returns 0 only when the address starts with the expected prefix.
  EXPECT_EQ(opener.Urls[0].rfind("https://web.example/embed.php?page=filelink&filepath=", 0), 0u) << opener.Urls[0];
  EXPECT_NE(opener.Urls[0].find("&login=alice&session="), std::string::npos);
  EXPECT_FALSE(dialog.isVisible());
  // Already on the server: the page opens at once, no window.
  ASSERT_TRUE(dialog.Request(0x709, path));
  // A request for an item already on the server opens its page directly, without showing the
  // dialog.
  EXPECT_EQ(opener.Urls.size(), 2u);
  EXPECT_FALSE(dialog.isVisible());
  // Deleted while it waits: the user is told, the page goes.
  node = 2;
  // The item is waiting again, so this request adds a page; then the item disappears before the
  // next tick.
  ASSERT_TRUE(dialog.Request(0x709, path));
  node = 0;
  dialog.TimerTick();
  // The box title is the program name, and the text names the local path. No address is opened for
  // a deleted item.
  EXPECT_EQ(dialogs.Boxes, std::vector<std::string>{"Dravel: L'élément \"" + path + "\" n'existe pas ou a été supprimé."});
  EXPECT_EQ(dialog.Pages().count(), 0);
  EXPECT_EQ(opener.Urls.size(), 2u);
}

// ---- languages ----

TEST_F(Dialogs, EnglishReachesEveryDialog) {
  // Loads the shipped language files from the source tree, so the English texts are the real ones.
  texts.EnumerateLanguages(DRAVEL_SOURCE_DIR "/Lang", "English");
  TFormWriteErrorDialog writeError(services);
  TFormWriteSynchronizeDialog conflict(services);
  TShutDownActions actions;
  TFormShutDownDialog shutDown(services, actions);
  TFormSynchronizeDialog publication(services);
  // The language is applied once to the four dialogs built before it.
  ApplyLanguage(texts, texts.IndexOf("English"), {&writeError, &conflict, &shutDown, &publication});
  EXPECT_EQ(writeError.findChild<QPushButton*>("ButtonRetry")->text(), "Retry");
  EXPECT_EQ(conflict.windowTitle(), "Cache synchronization conflict");
  EXPECT_EQ(shutDown.windowTitle(), "Transfers in progress...");
  EXPECT_EQ(publication.findChild<QPushButton*>("ButtonCancelAll")->text(), "Cancel all");
  // Pages made later speak the language too.
  drives.Slots[0].State = 2;
  drives.Slots[0].Count = 1;
  dialogs.Presses = {{"ButtonCancel"}};
  // The shutdown pages are built when `Show` runs, after the language was applied, so their
  // captions are checked during the showing.
  dialogs.Modal = [&](QDialog*) {
    EXPECT_EQ(shutDown.findChild<QLabel*>("LabelFilesLeftCaption")->text(), "Files left:");
    EXPECT_EQ(shutDown.findChild<QPushButton*>("ButtonNow")->text(), "Exit now");
    return int(QDialog::Rejected);
  };
  // One active slot with one queued file makes `Show` open the dialog, which the `Modal` above
  // answers.
  shutDown.Show(smExit, -1);
}

}  // namespace
}  // namespace DravelTest
