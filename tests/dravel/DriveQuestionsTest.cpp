// The tray program's dialogs over the real drive library, mounted on the
// service emulation: a write error and a newer server copy made on the
// emulation, answered through the dialog seam as a person would, and the
// effect of each answer seen on the server; an item published from the file
// manager's request, its page fetched from the emulation's web server.
// Needs /dev/fuse and fusermount3; skipped otherwise.
#include <QCheckBox>
#include <QCoreApplication>
#include <QTabWidget>
#include <QTimer>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <fcntl.h>
#include <unistd.h>
#include <utime.h>

#include <gtest/gtest.h>

#include "DialogFakes.h"
#include "Dravel/FormShutDownDialog.h"
#include "Dravel/FormSynchronizeDialog.h"
#include "Dravel/FormWriteErrorDialog.h"
#include "Dravel/FormWriteSynchronizeDialog.h"
#include "Dravel/UnitPlatform.h"
#include "Platform/FtpProxy.h"
#include "Platform/Http.h"
#include "Platform/Messages.h"
#include "QtSupport.h"
#include "ServiceEmulator.h"
#include "TestBuffers.h"
#include "TestWait.h"

using namespace Dravel;

namespace DravelTest {
namespace {

using TestSupport::ReadFile;

bool Exists(const std::string& Path) { return ::access(Path.c_str(), F_OK) == 0; }

using TestSupport::SetAge;

class DriveQuestions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (TestSupport::HaveFuse())
      emulator_ = new TestSupport::TServiceEmulator();
  }
  static void TearDownTestSuite() {
    delete emulator_;
    emulator_ = nullptr;
  }
  static inline TestSupport::TServiceEmulator* emulator_ = nullptr;

  TestSupport::TScratchFolder scratch;
  Platform::TMessageQueue window;
  std::unique_ptr<TDriveExports> drives;
  TScriptedDialogs dialogs;
  TRecordingOpener opener;
  TLocalizer texts;
  TDialogServices services;
  std::string cache, logs, user = "alice", password = "secret";
  Common::TMountConfiguration config{};
  std::vector<Platform::TMessage> seen;
  // What to do with a question when it comes (the data module's part).
  std::function<void(const Platform::TMessage&)> OnQuestion;
  int32_t slot = -1;

  void SetUp() override {
    if (!emulator_) GTEST_SKIP() << "no real mount: /dev/fuse or fusermount3 missing";
    TestApplication();
    emulator_->Reset();
    ::setenv("DRAVEL_DVDRV", DVDRV_LIBRARY, 1);
    emulator_->SetEnvironment();
    ::setenv("SELVO_WEB_BASE", ("http://127.0.0.1:" + std::to_string(emulator_->HttpPort())).c_str(), 1);
    ::setenv("DRAVEL_MOUNT_ROOT", (scratch.path() + "/mnt").c_str(), 1);
    drives = std::make_unique<TDriveExports>("/nonexistent/");
    ASSERT_TRUE(drives->Loaded());
    services = TDialogServices{drives.get(), &dialogs, &opener, &texts, {}};
    cache = scratch.path() + "/cache/";
    logs = scratch.path() + "/log/";
    config.NotifyWindow = window.Handle();
    config.DriveLetter = 'K';
    config.CacheStrategy = 1;
    config.CacheFolder = cache.c_str();
    config.CacheSizeDiskPercentage = 10;
    config.LogFolder = logs.c_str();
    config.Client.ClientKind = 1;
    config.Client.Username = user.c_str();
    config.Client.Password = password.c_str();
    config.Client.Passive = 1;
    config.Client.Encryption = 1;
  }
  void TearDown() override {
    if (drives) drives->UnmountAll();
  }

  // Runs the program's loop (Qt events and the drive's messages) until Ready.
  bool Until(const std::function<bool()>& Ready, int Ms = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms);
    for (;;) {
      window.Pump([&](const Platform::TMessage& m) -> intptr_t {
        seen.push_back(m);
        if ((m.Msg == 0x703 || m.Msg == 0x70B) && OnQuestion) OnQuestion(m);
        return 0;
      });
      QCoreApplication::processEvents();
      if (Ready()) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  int Count(uint32_t Msg) {
    int n = 0;
    for (auto& m : seen) n += m.Msg == Msg;
    return n;
  }
  std::string Home() { return emulator_->HomeOf(user); }
  std::string Mnt() { return scratch.path() + "/mnt/K"; }
  void MountAndWait() {
    slot = drives->Mount(config);
    ASSERT_GE(slot, 0);
    ASSERT_TRUE(Until([&] {
      std::ifstream probe(Mnt() + "/.");
      return drives->GetMountState(slot) == 2;
    }));
  }
  void Write(const std::string& Path, const std::string& Bytes) { std::ofstream(Path, std::ios::binary) << Bytes; }
};

TEST_F(DriveQuestions, EachWriteErrorAnswerReachesTheDrive) {
  struct TCase {
    const char* Name;
    std::vector<std::string> Presses;
    std::deque<TBoxResult> Boxes;
    bool SaveCopy;
    int32_t Status;
    bool OnServer;
  };
  const TCase cases[] = {
      {"retry", {"ButtonRetry"}, {}, false, wsRetry, true},
      // "Annuler" in the copy question goes back to the dialog; the second
      // "Abandonner" keeps a copy and gives the upload up.
      {"abandon", {"ButtonAbandon", "ButtonAbandon"}, {brCancel, brYes}, true, wsAbandon, false},
      {"disconnect", {"ButtonDisconnect"}, {}, false, wsDisconnect, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TFormWriteErrorDialog dialog(services);
    const std::string name = std::string("failing-") + c.Name + ".txt";
    const std::string copy = scratch.path() + "/kept-" + c.Name + ".txt";
    dialogs.Presses = {c.Presses};
    dialogs.BoxAnswers = c.Boxes;
    dialogs.SaveNames = {copy};
    dialogs.OpenAfterPress.clear();
    int32_t status = -1;
    std::string heading;
    OnQuestion = [&](const Platform::TMessage& m) {
      status = dialog.Answer(reinterpret_cast<void*>(m.LParam));
      heading = dialog.windowTitle().toStdString();
    };
    MountAndWait();
    // The file exists on the server; sending its new content fails twice.
    Write(Mnt() + "/" + name, "first");
    ASSERT_TRUE(Until([&] { return ReadFile(Home() + "/" + name) == "first" && drives->GetWriteQueueCount(slot) == 0; }));
    emulator_->SetFaults(R"({"error_reply": {"command": "STOR", "reply": "451 Disk error", "times": 2}})");
    Write(Mnt() + "/" + name, std::string("content of ") + c.Name);
    ASSERT_TRUE(Until([&] { return status != -1; }));
    EXPECT_EQ(status, c.Status);
    EXPECT_EQ(heading, "Erreur d'écriture sur le compte alice@Selvo");
    if (c.SaveCopy) {
      EXPECT_EQ(dialogs.OpenAfterPress, (std::vector<bool>{true, false}));
      ASSERT_FALSE(dialogs.SavePresets.empty());
      EXPECT_EQ(dialogs.SavePresets.back(), name);
      EXPECT_EQ(ReadFile(copy), std::string("content of ") + c.Name);
    } else {
      EXPECT_FALSE(Exists(copy));
    }
    if (c.Status == wsDisconnect) {
      // The drive stops; the upload stays in its session for the next mount.
      ASSERT_TRUE(Until([&] { return drives->GetMountState(slot) == 0; }));
      EXPECT_EQ(ReadFile(Home() + "/" + name), "first");
    } else {
      ASSERT_TRUE(Until([&] { return drives->GetWriteQueueCount(slot) == 0; }));
      EXPECT_EQ(ReadFile(Home() + "/" + name), c.OnServer ? std::string("content of ") + c.Name : "first");
    }
    drives->UnmountAll();
    emulator_->Reset();
    seen.clear();
  }
}

// A copy larger than the account's free space is refused on the drive (no
// space left); one the server refuses afterwards, its account having filled
// up meanwhile, is asked as a full account, not as a connection problem.
TEST_F(DriveQuestions, FullAccountRefusedOrToldAsSuch) {
  emulator_->SetFaults(R"({"quota_bytes": {"alice": 4096}})");
  MountAndWait();
  {
    const std::string big(64 * 1024, 'x');
    const int fd = ::open((Mnt() + "/too-big.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const ssize_t written = ::write(fd, big.data(), big.size());
    const int writeError = written < 0 ? errno : 0;
    const int closed = ::close(fd);
    const int closeError = closed != 0 ? errno : 0;
    // No space left, or (larger than the whole quota, as here) too large.
    auto refused = [](int e) { return e == ENOSPC || e == EFBIG; };
    EXPECT_TRUE(refused(writeError) || refused(closeError))
        << "write " << written << " errno " << writeError << ", close " << closed << " errno " << closeError;
  }
  drives->UnmountAll();
  emulator_->Reset();
  seen.clear();

  TFormWriteErrorDialog dialog(services);
  bool full = false;
  int32_t status = -1;
  dialogs.Modal = [&](QDialog*) {
    full = dialog.AccountFull();
    return int(TFormWriteErrorDialog::kAbandonResult);
  };
  dialogs.BoxAnswers = {brNo};  // no copy kept
  OnQuestion = [&](const Platform::TMessage& m) { status = dialog.Answer(reinterpret_cast<void*>(m.LParam)); };
  MountAndWait();
  emulator_->SetFaults(R"({"quota_full": true})");
  Write(Mnt() + "/late.txt", "the account filled up meanwhile");
  ASSERT_TRUE(Until([&] { return status != -1; }));
  EXPECT_TRUE(full);
  EXPECT_EQ(status, wsAbandon);
  // Nothing left asking: an open question would keep the drive (and the
  // library) from unmounting.
  emulator_->Reset();
  ASSERT_TRUE(Until([&] { return drives->GetWriteQueueCount(slot) == 0; }));
  drives->UnmountAll();
  ASSERT_TRUE(Until([&] { return drives->GetMountState(slot) == 0 && drives->GetUsername(slot).empty(); }));
  dialogs.Modal = nullptr;
  OnQuestion = nullptr;
}

TEST_F(DriveQuestions, ConflictChoiceReachesTheServerAndIsRememberedOnlyWhenMade) {
  TFormWriteSynchronizeDialog dialog(services);
  OnQuestion = [&](const Platform::TMessage& m) { dialog.Answer(reinterpret_cast<void*>(m.LParam), int32_t(m.WParam)); };
  const std::string names[] = {"first.txt", "second.txt", "third.txt"};
  for (const std::string& n : names) {
    Write(Home() + "/" + n, "server");
    SetAge(Home() + "/" + n, -600);
  }
  MountAndWait();
  for (const std::string& n : names) ASSERT_EQ(ReadFile(Mnt() + "/" + n), "server");
  auto conflict = [&](const std::string& n) {
    // Someone else changes the server copy; then this computer changes the file.
    Write(Home() + "/" + n, "theirs");
    SetAge(Home() + "/" + n, 10);
    const int before = Count(0x70B);
    Write(Mnt() + "/" + n, "mine");
    EXPECT_TRUE(Until([&] { return Count(0x70B) > before && drives->GetWriteQueueCount(slot) == 0; }));
  };

  // Closed without a choice (the box checked): asked again; the newer version is kept.
  dialogs.Presses = {{"CheckBoxRemember"}, {"ButtonNewer"}};
  conflict(names[0]);
  EXPECT_EQ(dialogs.Showings, 2);
  EXPECT_EQ(ReadFile(Home() + "/" + names[0]), "theirs");
  EXPECT_TRUE(dialog.findChild<QCheckBox*>("CheckBoxRemember")->isChecked());

  // The choice made with the box checked answers the next conflict without a dialog.
  dialogs.Presses = {{"ButtonOlder"}};
  dialogs.Showings = 0;
  dialog.findChild<QCheckBox*>("CheckBoxRemember")->setChecked(false);
  conflict(names[1]);
  EXPECT_EQ(dialogs.Showings, 1);
  EXPECT_EQ(ReadFile(Home() + "/" + names[1]), "mine");
  dialog.findChild<QCheckBox*>("CheckBoxRemember")->setChecked(true);
  dialogs.Presses.clear();
  dialogs.Showings = 0;
  conflict(names[2]);
  EXPECT_EQ(dialogs.Showings, 0);
  EXPECT_EQ(ReadFile(Home() + "/" + names[2]), "mine");
}

TEST_F(DriveQuestions, ShutDownDialogWaitsForTheUploadThenUnmounts) {
  config.Client.UploadLimit = 400000;  // bytes per second: a few seconds of upload
  MountAndWait();
  const std::string content = std::string(1200000, 'u');
  Write(Mnt() + "/big.bin", content);
  ASSERT_TRUE(Until([&] { return drives->GetWriteQueueCount(slot) > 0; }));
  bool sawPage = false;
  dialogs.Modal = [&](QDialog* form) {
    sawPage = static_cast<TFormShutDownDialog*>(form)->Pages().count() == 1;
    // The drive's messages still arrive while the dialog waits.
    QTimer pump;
    QObject::connect(&pump, &QTimer::timeout, [&] { window.Pump([](const Platform::TMessage&) { return 0; }); });
    pump.start(50);
    return form->exec();
  };
  TShutDownActions actions;
  TFormShutDownDialog dialog(services, actions);
  EXPECT_TRUE(dialog.Show(smUnmount, slot));
  EXPECT_TRUE(sawPage);
  // It went ahead by itself: everything reached the server, then the drive went.
  EXPECT_EQ(ReadFile(Home() + "/big.bin"), content);
  EXPECT_EQ(drives->GetMountState(slot), 0);
}

TEST_F(DriveQuestions, PublishedItemOpensItsPageOnceOnTheServer) {
  TFormSynchronizeDialog dialog(services);
  MountAndWait();
  ::mkdir((Mnt() + "/Photos été").c_str(), 0755);
  Write(Mnt() + "/Photos été/plage 1.jpg", std::string(200000, 'x'));
  // Only requests for items of an active drive are followed.
  EXPECT_FALSE(dialog.Request(0x709, scratch.path() + "/elsewhere/plage 1.jpg"));
  EXPECT_FALSE(dialog.Request(0x709, scratch.path() + "/mnt/Q/Photos été/plage 1.jpg"));
  EXPECT_FALSE(dialog.Request(0x70A, Mnt() + "/Photos été/plage 1.jpg"));  // sharing is for folders
  EXPECT_FALSE(dialog.Request(0x70B, Mnt() + "/Photos été/plage 1.jpg"));
  ASSERT_TRUE(dialog.Request(0x709, Mnt() + "/Photos été/plage 1.jpg"));
  ASSERT_TRUE(Until([&] { return !opener.Urls.empty() && !dialog.isVisible(); }));
  ASSERT_EQ(opener.Urls.size(), 1u);
  EXPECT_EQ(ReadFile(Home() + "/Photos été/plage 1.jpg").size(), 200000u);
  // The browser's request reaches the emulation, whose web login accepts it.
  Platform::THttpResponse page = Platform::HttpGet(opener.Urls[0]);
  ASSERT_TRUE(page.Done) << page.Error;
  EXPECT_EQ(page.Status, 200);
  const std::string records = emulator_->Records();
  EXPECT_NE(records.find("\"login_valid\": true"), std::string::npos) << records;
  EXPECT_NE(records.find("\"filelink\""), std::string::npos);
  const std::string filepath = Platform::Base64Encode("%2Falice%2FPhotos+%C3%A9t%C3%A9%2Fplage+1%2Ejpg");
  EXPECT_NE(records.find("\"" + filepath + "\""), std::string::npos) << records;
}

}  // namespace
}  // namespace DravelTest
