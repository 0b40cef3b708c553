// The tray's data module over the seams: tray state per drive state, the menu
// per mode, the drive notifications, mounting with the login dialog, the limit
// of 32 drives, and applying changed drive options with the cache folder.
#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <memory>
#include <mutex>
#include <chrono>
#include <thread>
#include <QTest>

#include <gtest/gtest.h>

#include "MainMenuSupport.h"
#include "Common/Format.h"
#include "Dravel/FormDriveConfigurationDialog.h"
#include "Dravel/UnitMisc.h"

namespace fs = std::filesystem;
using namespace Dravel;
using namespace DravelTest;

namespace {

Platform::TMessage Msg(uint32_t Number, uintptr_t W, intptr_t L) {
  Platform::TMessage m;
  m.Msg = Number;
  m.WParam = W;
  m.LParam = L;
  return m;
}

// Fills the login dialog with a password and presses OK.
std::function<int(QDialog*)> EnterPassword(const std::string& Password, QString* Title = nullptr) {
  return [=](QDialog* d) {
    auto& login = dynamic_cast<TFormLoginDialog&>(*d);
    if (Title) *Title = login.TitleLabel()->text();
    login.PasswordEdit()->setText(QString::fromStdString(Password));
    return int(QDialog::Accepted);
  };
}

bool Visible(TDataModuleMainMenu& m, const char* Name) { return m.Item(Name)->isVisible(); }

}  // namespace

TEST(MainMenuTest, TooltipAndIconSetFollowTheDriveStates) {
  TLocalizer texts;
  struct TCase {
    const char* Name;
    std::vector<std::pair<int, std::string>> Slots;  // state, user ("!" suffix: offline)
    int32_t Transfers;
    const char* Tip;
    TTrayIconSet Set;
  } cases[] = {
      {"nothing mounted", {}, 0, "Dravel\nDisques inactifs", tsInactive},
      {"one online", {{2, "alice"}}, 0, "Dravel\nDisques actifs (en ligne): alice@Selvo", tsOnline},
      {"transfers running", {{2, "alice"}}, 3, "Dravel\nDisques actifs (en ligne): alice@Selvo", tsSynchronize},
      {"offline only", {{2, "alice!"}}, 0, "Dravel\nDisques actifs (hors-ligne): alice@Selvo", tsOffline},
      {"two activating, one active: connection until both end",
       {{1, "alice"}, {1, "bob"}, {2, "carol"}},
       0,
       "Dravel\nDisques en cours d'activation: alice@Selvo, bob@Selvo\nDisques actifs (en ligne): carol@Selvo",
       tsConnection},
      {"one of two still activating", {{2, "alice"}, {1, "bob"}}, 0,
       "Dravel\nDisques en cours d'activation: bob@Selvo\nDisques actifs (en ligne): alice@Selvo", tsConnection},
      {"online and offline", {{2, "alice!"}, {2, "bob"}}, 0,
       "Dravel\nDisques actifs (en ligne): bob@Selvo\nDisques actifs (hors-ligne): alice@Selvo", tsOnline},
      {"an ended drive waiting for its release counts as inactive", {{0, "alice"}}, 0, "Dravel\nDisques inactifs",
       tsInactive},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.Name);
    TFakeDriveLibrary drives;
    int slot = 0;
    for (const auto& [state, user] : k.Slots) {
      bool offline = user.back() == '!';
      drives.Fill(slot++, state, offline ? user.substr(0, user.size() - 1) : user, "pw", 'S', 0, "", offline);
    }
    TTrayState t = ComputeTrayState(drives, texts, k.Transfers);
    EXPECT_EQ(t.ToolTip, k.Tip);
    EXPECT_EQ(t.IconSet, k.Set);
  }
}

TEST(MainMenuTest, MenuItemsPerModeAndState) {
  struct TCase {
    const char* Name;
    int Mode;
    bool Account0Mounted;
    bool BackupActive;
    int BackupState;
    std::vector<const char*> Shown, Hidden;
  } cases[] = {
      {"drive disabled", 0, false, true, 0,
       {"MenuItemControlPanel", "MenuItemBackupSaveNow", "MenuItemBackupRestore", "MenuItemExit"},
       {"MenuItemMountDrive", "MenuItemUnmountDrive", "MenuItemOptions", "MenuItemQuickConnect", "MenuItemTransfert",
        "MenuItemUnmountAll", "MenuItemBackupStop", "MenuItemHelp", "MenuItemAssistance", "MenuItemOpenDrive"}},
      {"single account, inactive", 1, false, true, 2,
       {"MenuItemMountDrive", "MenuItemOptions", "MenuItemTransfert", "MenuItemBackupStop"},
       {"MenuItemUnmountDrive", "MenuItemQuickConnect", "MenuItemUnmountAll", "MenuItemBackupSaveNow"}},
      {"single account, active", 1, true, false, 0,
       {"MenuItemUnmountDrive", "MenuItemOptions", "MenuItemTransfert", "MenuItemOpenDrive", "MenuItemAbout"},
       {"MenuItemMountDrive", "MenuItemBackupSaveNow", "MenuItemBackupStop", "MenuItemBackupRestore",
        "MenuItemAssistance"}},
      {"several accounts, one active", 2, true, true, 0,
       {"MenuItemQuickConnect", "MenuItemUnmountAll", "MenuItemTransfert"},
       {"MenuItemMountDrive", "MenuItemUnmountDrive", "MenuItemOptions"}},
      {"several accounts, none active", 2, false, true, 0, {"MenuItemQuickConnect", "MenuItemTransfert"},
       {"MenuItemUnmountAll"}},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.Name);
    TMainMenuRig rig;
    rig.Accounts(k.Mode, {{"alice", "pw", true, 0, false}, {"bob", "pw", true, 'T', false}});
    rig.Configuration->Backup.Active = k.BackupActive;
    rig.Backup.StateValue = k.BackupState;
    if (k.Account0Mounted) rig.FakeDrives.Mounted(4, "alice");
    TDataModuleMainMenu& m = rig.Start();
    m.PrepareMenu();
    for (const char* name : k.Shown) EXPECT_TRUE(Visible(m, name)) << name;
    for (const char* name : k.Hidden) EXPECT_FALSE(Visible(m, name)) << name;
    EXPECT_EQ(m.Item("MenuItemTransfert")->isEnabled(), k.Account0Mounted);
    // The cache strategy: in the options submenu, or third in the top menu.
    QAction* cache = m.Item("MenuItemCacheStrategy");
    if (k.Mode == 2) {
      EXPECT_EQ(m.PopupMenu().actions().indexOf(cache), 3);
    } else {
      EXPECT_EQ(m.Item("MenuItemOptions")->menu()->actions().indexOf(cache), 1);
    }
  }
}

TEST(MainMenuTest, AccountItemsInSeveralAccountsMode) {
  TMainMenuRig rig;
  rig.Accounts(2, {{"alice", "pw", true, 0, false}, {"bob", "pw", true, 'T', false}, {"carol", "pw", true, 'U', false}});
  rig.FakeDrives.Mounted(0, "alice");
  rig.FakeDrives.Slots[0].Offline = true;
  TDataModuleMainMenu& m = rig.Start();
  rig.MountedFolders.insert(m.MountPointOf('T'));  // bob's letter is taken by another volume
  m.PrepareMenu();
  m.PrepareMenu();  // a second opening replaces the items of the first
  QList<QAction*> all = m.PopupMenu().actions();
  int options = all.indexOf(m.Item("MenuItemOptions"));
  ASSERT_GE(options, 3);
  struct TExpect {
    const char* Caption;
    int Image;
    const char* First;
    bool Enabled;
    int Items;
  } expect[] = {{"alice@Selvo", 3, "Désactiver le disque", true, 3},
                {"bob@Selvo", 0, "Activer le disque", false, 2},
                {"carol@Selvo", 0, "Activer le disque", true, 2}};
  for (int i = 0; i < 3; ++i) {
    QAction* item = all[options - 3 + i];
    SCOPED_TRACE(expect[i].Caption);
    EXPECT_EQ(item->text(), QString::fromUtf8(expect[i].Caption));
    EXPECT_EQ(item->property("ImageIndex").toInt(), expect[i].Image);
    ASSERT_NE(item->menu(), nullptr);
    QList<QAction*> sub = item->menu()->actions();
    ASSERT_EQ(sub.size(), expect[i].Items);
    EXPECT_EQ(sub[0]->text(), QString::fromUtf8(expect[i].First));
    EXPECT_EQ(sub[0]->isEnabled(), expect[i].Enabled);
    if (expect[i].Items == 3) {
      EXPECT_EQ(sub[1]->text(), QString::fromUtf8("Ouvrir le dossier du disque"));
    }
    EXPECT_EQ(sub.back()->text(), QString::fromUtf8("Configurer l'album photo Selvo"));
  }
  EXPECT_EQ(all.size(), m.PopupMenu().actions().size());
  // Deactivating alice asks the shutdown dialog for her slot.
  all[options - 3]->menu()->actions()[0]->trigger();
  ASSERT_EQ(rig.ShutDowns.size(), 1u);
  EXPECT_EQ(rig.ShutDowns[0], std::make_pair(int(smUnmount), 0));
}

TEST(MainMenuTest, DriveLettersAndLimitsOffered) {
  TMainMenuRig rig;
  rig.Accounts(1, {{"alice", "pw", true, 'S', false}});
  rig.Configuration->Drive.UploadLimit = 7000;
  rig.Configuration->Drive.DownloadLimit = 2000000000;
  rig.FakeDrives.Mounted(0, "alice", "pw", 'S');
  TDataModuleMainMenu& m = rig.Start();
  // S is mounted (alice's drive); D is another volume.
  rig.MountedFolders = {m.MountPointOf('S'), m.MountPointOf('D')};
  m.PrepareMenu();
  QMenu* letters = m.Item("MenuItemDriveLetter")->menu();
  QStringList offered;
  QString checked;
  for (QAction* a : letters->actions().mid(2)) {
    offered << a->text();
    if (a->isChecked()) checked = a->text();
  }
  // Each letter shows as the folder its drive appears in.
  EXPECT_EQ(offered.size(), 23);  // C..Z without D
  EXPECT_FALSE(offered.contains(QString::fromStdString(m.MountPointOf('D'))));
  EXPECT_TRUE(offered.contains(QString::fromStdString(m.MountPointOf('S'))));
  EXPECT_EQ(checked, QString::fromStdString((rig.Folder / "mnt" / "S").string()));
  auto checkedText = [](QMenu* menu) {
    for (QAction* a : menu->actions())
      if (a->isChecked()) return a->text();
    return QString();
  };
  EXPECT_EQ(checkedText(m.Item("MenuItemUploadLimit")->menu()), "5 Ko/s");
  EXPECT_EQ(checkedText(m.Item("MenuItemDownloadLimit")->menu()), "1 Go/s");
  EXPECT_EQ(checkedText(m.Item("MenuItemCacheStrategy")->menu()), "Intelligente");

  // The bandwidth table both ways.
  struct {
    int64_t Value;
    int Index;
  } steps[] = {{-5, 0},       {0, 0},     {999, 0},          {1000, 1},          {1024, 1},
               {7000, 2},     {200000, 7}, {204800, 7},       {1000000, 9},       {1048575, 8},
               {1000000000, 18}, {1073741824, 18}, {int64_t(1) << 40, 18}};
  for (auto s : steps) EXPECT_EQ(BandwidthIndex(s.Value), s.Index) << s.Value;
  // Binary steps: what the menu says is what the speed texts show.
  EXPECT_EQ(BandwidthValue(2), 5 * 1024);
  EXPECT_EQ(BandwidthValue(7), 200 * 1024);
  EXPECT_EQ(BandwidthCaption(rig.Texts, 7).toStdString(), "200 Ko/s");
  EXPECT_EQ(Common::SizeText(BandwidthValue(7)).substr(0, 3), "200");
  EXPECT_EQ(BandwidthValue(19), 0);
  EXPECT_EQ(BandwidthValue(-1), 0);

  // Choosing a step from the menu: saved, and given to both libraries; the
  // connection is unchanged, so nothing is mounted again; the other settings
  // stay as they were.
  QAction* step = nullptr;
  for (QAction* a : m.Item("MenuItemUploadLimit")->menu()->actions())
    if (a->text() == "100 Ko/s") step = a;
  ASSERT_NE(step, nullptr);
  step->trigger();
  EXPECT_EQ(rig.Configuration->Drive.UploadLimit, 102400);
  EXPECT_EQ(rig.Configuration->Drive.DownloadLimit, 2000000000);
  EXPECT_EQ(rig.FakeDrives.UnmountAllCalls(), 0);
  ASSERT_FALSE(rig.FakeDrives.Bandwidth.empty());
  EXPECT_EQ(rig.FakeDrives.Bandwidth.back(), std::make_pair(102400, 2000000000));
  ASSERT_FALSE(rig.Backup.Bandwidth.empty());
  EXPECT_EQ(rig.Backup.Bandwidth.back(), std::make_pair(102400, 2000000000));
  std::ifstream saved(rig.Configuration->SettingsFileName());
  std::string file((std::istreambuf_iterator<char>(saved)), {});
  EXPECT_NE(file.find("UploadLimit=102400"), std::string::npos);
}

// The three ways a mount ends (message 0x701 with state 0).
TEST(MainMenuTest, MountEndedNormallyRefusedOrFailed) {
  struct TCase {
    const char* Name;
    int32_t Code;
    bool AccountKnown;
    bool LoginAnswered;
    bool FailureShown;
    bool Remounted;
  } cases[] = {
      {"normal end", 0, true, false, false, false},
      {"password refused, new one entered", 0x20402, true, true, false, true},
      {"drive login refused, new one entered", 0x40001, true, true, false, true},
      {"password refused, login cancelled", 0x20402, true, false, true, false},
      {"other error", 0x201, true, false, true, false},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.Name);
    TMainMenuRig rig;
    rig.Accounts(1, {{"alice", "old", true, 0, true}});
    rig.FakeDrives.Fill(5, 0, "alice", "old", 'S', k.Code, "Failed to create cache directory (denied)");
    QString title;
    if (k.LoginAnswered) rig.Dialogs.Modal = EnterPassword("new", &title);
    TDataModuleMainMenu& m = rig.Start();
    m.HandleMessage(Msg(0x701, 5, 0));
    QCoreApplication::processEvents();  // answered once the delivery has returned
    // The slot is released in every case.
    ASSERT_FALSE(rig.FakeDrives.Unmounted.empty());
    EXPECT_EQ(rig.FakeDrives.Unmounted.back(), 5);
    bool refused = k.Code == 0x20402 || k.Code == 0x40001;
    EXPECT_EQ(rig.Dialogs.Executed.size(), refused ? 1u : 0u);
    if (k.LoginAnswered) {
      EXPECT_TRUE(title.startsWith(QString::fromUtf8("Mot de passe ou nom d'utilisateur incorrect.\n"))) << title.toStdString();
      EXPECT_EQ(rig.Login->TitleLabel()->palette().color(QPalette::WindowText), QColor(Qt::red));
    }
    bool remounted = rig.FakeDrives.Slots[0].Filled;
    EXPECT_EQ(remounted, k.Remounted);
    if (remounted) {
      EXPECT_EQ(rig.FakeDrives.Slots[0].Password, "new");
    }
    if (k.Remounted) {
      EXPECT_TRUE(rig.Tray.Balloons.isEmpty());  // no failure to tell
    }
    if (k.FailureShown) {
      ASSERT_FALSE(rig.Tray.Balloons.isEmpty());
      EXPECT_EQ(rig.Tray.Balloons.back(),
                QString::fromUtf8("Dravel drive - Erreur|Impossible d'activer le disque alice@Selvo.\nCliquer ici pour "
                                  "plus d'information.|3|60000"));
      EXPECT_EQ(m.LastBalloonKind(), 2);
      EXPECT_EQ(rig.MountError->Details().toStdString(),
                std::string(k.Code == 0x201 ? "Error code: 0x00000201" : "Error code: 0x00020402") +
                    "\nDetails: Failed to create cache directory (denied).");
      m.BalloonClicked();  // the details, modally
      EXPECT_EQ(rig.Dialogs.Executed.back(), "FormMountErrorDialog");
    } else if (k.Code == 0) {
      ASSERT_FALSE(rig.Tray.Balloons.isEmpty());
      EXPECT_EQ(rig.Tray.Balloons.back(), QString::fromUtf8("Dravel drive|Le disque a été désactivé|1|3000"));
      size_t shown = rig.Dialogs.Executed.size();
      m.BalloonClicked();  // after a normal end: nothing
      EXPECT_EQ(rig.Dialogs.Executed.size(), shown);
      EXPECT_TRUE(rig.Opener.Urls.empty());
      EXPECT_TRUE(rig.Opener.Folders.empty());
    }
  }
}

TEST(MainMenuTest, RefusedLoginOfAnUnknownAccountRunsQuickConnect) {
  TMainMenuRig rig;
  rig.Accounts(2, {{"alice", "pw", true, 0, true}});
  rig.FakeDrives.Fill(3, 0, "visitor", "bad", 0, 0x20402, "530 Login incorrect");
  rig.Dialogs.Modal = [](QDialog* d) {
    auto& login = dynamic_cast<TFormLoginDialog&>(*d);
    EXPECT_FALSE(login.RememberBox()->isVisibleTo(&login));  // nothing is kept for quick connect
    EXPECT_FALSE(login.UsernameEdit()->isReadOnly());
    login.UsernameEdit()->setText("visitor");
    login.PasswordEdit()->setText("good");
    return int(QDialog::Accepted);
  };
  TDataModuleMainMenu& m = rig.Start();
  m.HandleMessage(Msg(0x701, 3, 0));
  QCoreApplication::processEvents();  // answered once the delivery has returned
  ASSERT_TRUE(rig.FakeDrives.Slots[0].Filled);
  EXPECT_EQ(rig.FakeDrives.Slots[0].User, "visitor");
  EXPECT_EQ(rig.FakeDrives.Slots[0].Password, "good");
  EXPECT_TRUE(rig.Configuration->Drive.Account(-1).Password.empty());  // not kept in memory
  // Its own menu item, just before "Désactiver tous les disques", until the drive ends.
  QList<QAction*> all = m.PopupMenu().actions();
  int at = all.indexOf(m.Item("MenuItemUnmountAll"));
  EXPECT_EQ(all[at - 1]->text(), QString::fromUtf8("Désactiver visitor@Selvo"));
  all[at - 1]->trigger();
  ASSERT_FALSE(rig.ShutDowns.empty());
  EXPECT_EQ(rig.ShutDowns.back(), std::make_pair(int(smUnmount), 0));
  m.HandleMessage(Msg(0x701, 0, 0));
  QCoreApplication::processEvents();  // answered once the delivery has returned
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  for (QAction* a : m.PopupMenu().actions()) EXPECT_NE(a->text(), QString::fromUtf8("Désactiver visitor@Selvo"));
}

TEST(MainMenuTest, LoginDialogTitlesAndAlreadyActive) {
  TMainMenuRig rig;
  rig.Accounts(2, {{"alice", "", false, 0, true}, {"bob", "pw", true, 0, true}});
  rig.FakeDrives.Mounted(7, "bob");
  QString title;
  bool readOnly = false, remember = true;
  rig.Dialogs.Modal = [&](QDialog* d) {
    auto& login = dynamic_cast<TFormLoginDialog&>(*d);
    title = login.TitleLabel()->text();
    readOnly = login.UsernameEdit()->isReadOnly();
    remember = login.RememberBox()->isChecked();
    login.PasswordEdit()->setText("typed");
    return int(QDialog::Accepted);
  };
  TDataModuleMainMenu& m = rig.Start();
  EXPECT_TRUE(m.MountAccount(0));
  EXPECT_EQ(title, QString::fromUtf8("Mot de passe Selvo nécessaire pour connecter le disque alice@Selvo :"));
  EXPECT_TRUE(readOnly);
  EXPECT_FALSE(remember);
  EXPECT_EQ(rig.FakeDrives.Slots[0].Password, "typed");
  // Not remembered: gone from memory once the drive has it, and never in the file.
  EXPECT_EQ(rig.Configuration->Drive.Account(0).Password, "");
  std::ifstream saved(rig.Configuration->SettingsFileName());
  std::string file((std::istreambuf_iterator<char>(saved)), {});
  EXPECT_NE(file.find("Account[0].Password=\n"), std::string::npos);

  // bob is active already: an error box, no second drive.
  EXPECT_FALSE(m.MountAccount(1));
  ASSERT_EQ(rig.Dialogs.Boxes.size(), 1u);
  EXPECT_EQ(rig.Dialogs.Boxes[0], "Dravel: Le disque bob@Selvo est déjà actif");
  EXPECT_EQ(rig.Dialogs.Executed.size(), 1u);
}

TEST(MainMenuTest, NoMoreThan32DrivesAndTheUserIsTold) {
  TMainMenuRig rig;
  std::vector<TDriveAccountConfiguration> accounts;
  for (int i = 0; i < 34; ++i) accounts.push_back({"user" + std::to_string(i), "pw", true, 0, true});
  rig.Accounts(2, accounts);
  TDataModuleMainMenu& m = rig.Start();
  m.MountAutomaticAccounts();
  for (int i = 0; i < kDriveSlots; ++i) EXPECT_EQ(rig.FakeDrives.Slots[size_t(i)].User, "user" + std::to_string(i));
  ASSERT_EQ(rig.Dialogs.Boxes.size(), 1u);  // one box for the whole start
  EXPECT_NE(rig.Dialogs.Boxes[0].find("32"), std::string::npos);
  EXPECT_NE(rig.Dialogs.Boxes[0].find("user32@Selvo, user33@Selvo"), std::string::npos);
  // A slot whose drive ended but is not released yet is still taken.
  rig.FakeDrives.Slots[9].State = 0;
  EXPECT_FALSE(m.MountAccount(33));
  EXPECT_EQ(rig.Dialogs.Boxes.size(), 2u);
  EXPECT_TRUE(rig.Dialogs.Executed.empty());  // nobody was asked for a password in vain
}

// Changing options: the remount decision compares with the password each
// drive was mounted with, so a password that is not remembered does not
// cause a remount, and a remount that is needed does not ask for it again.
TEST(MainMenuTest, RemountDecisionUsesThePasswordTheDriveWasMountedWith) {
  TMainMenuRig rig;
  rig.Accounts(1, {{"alice", "", false, 0, true}});
  rig.Dialogs.Modal = EnterPassword("secret");
  TDataModuleMainMenu& m = rig.Start();
  ASSERT_TRUE(m.MountAccount(0));
  rig.FakeDrives.Slots[0].State = 2;
  ASSERT_EQ(rig.Configuration->Drive.Account(0).Password, "");

  m.TakeSnapshot();
  rig.Configuration->Drive.DownloadLimit = 50000;
  m.ApplyDriveOptions();
  EXPECT_EQ(rig.FakeDrives.UnmountAllCalls(), 0);
  EXPECT_EQ(rig.FakeDrives.Bandwidth.back(), std::make_pair(0, 50000));

  m.TakeSnapshot();
  rig.Configuration->Drive.CacheStrategy = 2;
  m.ApplyDriveOptions();
  EXPECT_EQ(rig.FakeDrives.UnmountAllCalls(), 1);
  ASSERT_TRUE(rig.FakeDrives.Slots[0].Filled);
  EXPECT_EQ(rig.FakeDrives.Slots[0].Password, "secret");
  EXPECT_EQ(rig.Dialogs.Executed.size(), 1u);  // only the first login
  EXPECT_EQ(rig.Configuration->Drive.Account(0).Password, "");
}

TEST(MainMenuTest, CacheFolderMovedOrRolledBack) {
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "move fails on the third entry" : "move succeeds");
    TMainMenuRig rig;
    rig.Accounts(1, {{"alice", "pw", true, 0, false}});
    fs::path from = rig.Folder / "old-cache", to = rig.Folder / "elsewhere" / "new-cache";
    fs::create_directories(from / "YWxpY2U$" / "data");
    std::ofstream(from / "YWxpY2U$" / "data" / "f1") << "one";
    std::ofstream(from / "note.txt") << "two";
    fs::create_directories(from / "zz");
    std::ofstream(from / "zz" / "f3") << "three";
    rig.Configuration->Drive.CacheFolder = from.string() + "/";
    std::vector<std::string> moves;
    rig.MoveEntry = [&](const std::string& a, const std::string& b) {
      moves.push_back(a);
      if (fail && moves.size() == 3) return false;
      std::error_code e;
      fs::rename(a, b, e);
      return !e;
    };
    TDataModuleMainMenu& m = rig.Start();
    m.TakeSnapshot();
    rig.Configuration->Drive.CacheFolder = to.string();
    m.ApplyDriveOptions();
    fs::path home = fail ? from : to;
    EXPECT_EQ(rig.Configuration->Drive.CacheFolder, home.string() + "/");
    std::ifstream f1(home / "YWxpY2U$" / "data" / "f1"), f2(home / "note.txt"), f3(home / "zz" / "f3");
    std::string a, b, c;
    f1 >> a, f2 >> b, f3 >> c;
    EXPECT_EQ(a + b + c, "onetwothree");
    EXPECT_EQ(fs::exists(fail ? to : from), false);
    // What was saved says where the cache is.
    std::ifstream saved(rig.Configuration->SettingsFileName());
    std::string file((std::istreambuf_iterator<char>(saved)), {});
    EXPECT_NE(file.find("CacheFolder=" + home.string() + "/\n"), std::string::npos);
  }
}

TEST(MainMenuTest, NotificationsOfTheDriveLibrary) {
  TMainMenuRig rig;
  rig.Accounts(1, {{"alice", "pw", true, 0, true}});
  rig.FakeDrives.Mounted(2, "alice", "pw", 'S');
  TDataModuleMainMenu& m = rig.Start();

  m.HandleMessage(Msg(0x701, 2, 2));
  EXPECT_EQ(rig.Tray.Balloons.back(), QString::fromUtf8("Dravel drive|Le disque alice@Selvo est actif (Mode en ligne)|1|3000"));
  m.BalloonClicked();  // opens the drive's folder
  ASSERT_EQ(rig.Opener.Folders.size(), 1u);
  EXPECT_EQ(rig.Opener.Folders[0], (rig.Folder / "mnt" / "S").string());
  EXPECT_TRUE(rig.Opener.Urls.empty());

  rig.FakeDrives.Slots[2].Offline = true;
  m.HandleMessage(Msg(0x702, 2, 0));
  EXPECT_EQ(rig.Tray.Balloons.back(), QString::fromUtf8("Dravel drive|Le disque alice@Selvo est actif (Mode hors-ligne)|2|3000"));
  EXPECT_EQ(m.IconSet(), tsOffline);

  m.HandleMessage(Msg(0x704, 2, 3));
  EXPECT_EQ(m.TransferCount(), 3);
  EXPECT_EQ(m.IconSet(), tsSynchronize);
  m.HandleMessage(Msg(0x704, 2, 0));
  EXPECT_EQ(m.IconSet(), tsOffline);

  m.HandleMessage(Msg(0x705, 2, 0));
  EXPECT_EQ(rig.Tray.Balloons.back(), QString::fromUtf8("Dravel drive|La mise en cache totale de alice@Selvo a été effectuée|1|5000"));
  m.HandleMessage(Msg(0x706, 2, 0));
  EXPECT_EQ(rig.Tray.Balloons.back(), QString::fromUtf8("Dravel drive|Tous les transferts ont été effectués sur alice@Selvo|1|5000"));
  EXPECT_EQ(m.LastBalloonKind(), 0);

  // The desktop asked to end the session while uploads were pending.
  m.HandleMessage(Msg(0x707, 0, 1));
  m.HandleMessage(Msg(0x707, 0, 0));
  ASSERT_EQ(rig.ShutDowns.size(), 2u);
  EXPECT_EQ(rig.ShutDowns[0], std::make_pair(int(smLogOff), -1));
  EXPECT_EQ(rig.ShutDowns[1], std::make_pair(int(smShutDown), -1));

  // A conflict is answered through the library once, with the default choice.
  TFakeDriveLibrary::TSyncQuestion request{"/Docs/a.txt", 46000.25, 46000.5};
  m.HandleMessage(Msg(0x70B, 2, intptr_t(&request)));
  QCoreApplication::processEvents();  // answered once the delivery has returned
  ASSERT_EQ(rig.FakeDrives.SyncAnswers.size(), 1u);
  EXPECT_EQ(rig.FakeDrives.SyncAnswers[0], std::make_pair(static_cast<void*>(&request), 1));

  // A failed write is retried until its dialog is connected: nothing is given up.
  TFakeDriveLibrary::TWriteQuestion failed{1, 2, "451 Disk error", "/Docs/a.txt", ""};
  m.HandleMessage(Msg(0x703, 2, intptr_t(&failed)));
  QCoreApplication::processEvents();  // answered once the delivery has returned
  ASSERT_EQ(rig.FakeDrives.WriteAnswers.size(), 1u);
  EXPECT_EQ(rig.FakeDrives.WriteAnswers[0], std::make_pair(static_cast<void*>(&failed), 2));

  // Notifications off: no balloons, the state still follows.
  rig.Configuration->Drive.ShowNotifications = false;
  int shown = rig.Tray.Balloons.size();
  m.HandleMessage(Msg(0x706, 2, 0));
  m.HandleMessage(Msg(0x701, 2, 2));
  EXPECT_EQ(rig.Tray.Balloons.size(), shown);
}

// Quick connect to a configured account: mounted with the password just
// entered at an automatic letter, then the account's own password and letter
// are back.
TEST(MainMenuTest, QuickConnectToAConfiguredAccountKeepsItsSettings) {
  TMainMenuRig rig;
  rig.Accounts(2, {{"alice", "stored", true, 'T', false}});
  rig.Dialogs.Modal = [](QDialog* d) {
    auto& login = dynamic_cast<TFormLoginDialog&>(*d);
    EXPECT_EQ(login.UsernameEdit()->text(), "");  // the quick-connect account starts empty
    login.UsernameEdit()->setText("alice");
    login.PasswordEdit()->setText("typed");
    return int(QDialog::Accepted);
  };
  TDataModuleMainMenu& m = rig.Start();
  m.PrepareMenu();
  m.Item("MenuItemQuickConnect")->trigger();
  ASSERT_TRUE(rig.FakeDrives.Slots[0].Filled);
  EXPECT_EQ(rig.FakeDrives.Slots[0].Password, "typed");
  EXPECT_EQ(rig.FakeDrives.Slots[0].Letter, 0);
  const TDriveAccountConfiguration& a = rig.Configuration->Drive.Account(0);
  EXPECT_EQ(a.Password, "stored");
  EXPECT_EQ(a.DriveLetter, 'T');
  // A configured account's drive gets no quick-connect item.
  for (QAction* item : m.PopupMenu().actions()) EXPECT_FALSE(item->text().startsWith(QString::fromUtf8("Désactiver alice")));
  // Asked again while it is being activated: told, nothing mounted twice.
  m.Item("MenuItemQuickConnect")->trigger();
  EXPECT_FALSE(rig.FakeDrives.Slots[1].Filled);
  ASSERT_EQ(rig.Dialogs.Boxes.size(), 1u);
  EXPECT_EQ(rig.Dialogs.Boxes[0], "Dravel: Le disque alice@Selvo est déjà actif");
}

// The drive library's end messages arrive after FS_UnmountAll returned, as
// the real library posts them.
class TPostingDrives : public TFakeDriveLibrary {
 public:
  Platform::TMessageHandle Window = nullptr;
  void UnmountAll() override {
    for (int i = 0; i < kDriveSlots; ++i)
      if (Slots[size_t(i)].State != 0 && Window) Platform::PostMessage(Window, 0x701, uintptr_t(i), 0);
    TFakeDriveLibrary::UnmountAll();
  }
};

// A new letter or cache strategy for a mounted drive, from the menu or from the
// control panel's call: the drive is unmounted and mounted again, on the new
// letter, and stays mounted once the old drive's end has been delivered.
TEST(MainMenuTest, ChangedOptionsOfAMountedDriveMountItAgain) {
  for (int way = 0; way < 3; ++way) {
    SCOPED_TRACE(way == 0 ? "letter from the menu" : way == 1 ? "cache strategy from the menu" : "letter from the panel");
    TPostingDrives drives;  // outlives the module, which unmounts all as it goes
    TMainMenuRig rig;
    rig.Drives = &drives;
    rig.Accounts(1, {{"alice", "pw", true, 'S', true}});
    drives.Mounted(0, "alice", "pw", 'S');
    TDataModuleMainMenu& m = rig.Start();
    drives.Window = m.TrayWindow();
    rig.MountedFolders = {m.MountPointOf('S')};
    m.PrepareMenu();
    if (way == 0) {
      QAction* t = nullptr;
      for (QAction* a : m.Item("MenuItemDriveLetter")->menu()->actions())
        if (a->data().toInt() == 'T') t = a;
      ASSERT_NE(t, nullptr);
      t->trigger();
    } else if (way == 1) {
      m.Item("MenuItemCacheTotal")->trigger();
    } else {
      m.ChangeDriveOptions([](TDriveConfiguration& d) { d.Account(0).DriveLetter = 'T'; });
    }
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    m.ProcessMessages();
    QCoreApplication::processEvents();
    ASSERT_EQ(drives.UnmountAllCalls(), 1);
    EXPECT_EQ(drives.Unmounted.back(), -1);  // nothing after the remount
    ASSERT_TRUE(drives.Slots[0].Filled);
    EXPECT_EQ(drives.Slots[0].User, "alice");
    EXPECT_EQ(drives.Slots[0].Letter, way == 1 ? 'S' : 'T');
    EXPECT_EQ(rig.Configuration->Drive.CacheStrategy, way == 1 ? 2 : 1);
    EXPECT_EQ(rig.Configuration->Drive.Account(0).DriveLetter, way == 1 ? 'S' : 'T');
    drives.Slots[0].State = 2;
    m.UpdateTrayState();
    EXPECT_EQ(m.IconSet(), tsOnline);
    for (const QString& b : rig.Tray.Balloons) EXPECT_FALSE(b.contains(QString::fromUtf8("désactivé"))) << b.toStdString();
    drives.Window = nullptr;
  }
}

// While the drive is being activated its letter is its own: offered and
// checked, and a change of another option keeps it.
TEST(MainMenuTest, LetterOfADriveBeingActivatedStaysChosen) {
  for (int32_t reported : {0, int32_t('S')}) {
    SCOPED_TRACE(reported ? "letter known" : "letter not reported yet");
    TMainMenuRig rig;
    rig.Accounts(1, {{"alice", "pw", true, 'S', true}});
    rig.FakeDrives.Fill(0, 1, "alice", "pw", reported);
    TDataModuleMainMenu& m = rig.Start();
    rig.MountedFolders = {m.MountPointOf('S')};
    m.PrepareMenu();
    QString checked;
    for (QAction* a : m.Item("MenuItemDriveLetter")->menu()->actions())
      if (a->isChecked()) checked = a->text();
    EXPECT_EQ(checked, QString::fromStdString(m.MountPointOf('S')));
    m.Item("MenuItemCacheTotal")->trigger();
    EXPECT_EQ(rig.Configuration->Drive.Account(0).DriveLetter, 'S');
    EXPECT_EQ(rig.Configuration->Drive.CacheStrategy, 2);
  }
}

// The menu opens under the pointer: a right button pressed or released on an
// item chooses nothing; the left button does.
TEST(MainMenuTest, OnlyTheLeftButtonChoosesAnItem) {
  TMainMenuRig rig;
  rig.Accounts(1, {{"alice", "pw", true, 'S', true}});
  rig.FakeDrives.Mounted(0, "alice", "pw", 'S');
  TDataModuleMainMenu& m = rig.Start();
  QMenu& menu = m.PopupMenu();
  menu.popup(QPoint(20, 20));
  QCoreApplication::processEvents();
  QAction* first = m.Item("MenuItemUnmountDrive");
  ASSERT_TRUE(first->isVisible());
  const QPoint at = menu.actionGeometry(first).center();
  QTest::mouseClick(&menu, Qt::RightButton, {}, at);
  QCoreApplication::processEvents();
  EXPECT_TRUE(rig.ShutDowns.empty());
  if (!menu.isVisible()) menu.popup(QPoint(20, 20));
  QCoreApplication::processEvents();
  QTest::mouseClick(&menu, Qt::LeftButton, {}, menu.actionGeometry(first).center());
  QCoreApplication::processEvents();
  ASSERT_EQ(rig.ShutDowns.size(), 1u);
  EXPECT_EQ(rig.ShutDowns[0], std::make_pair(int(smUnmount), -1));
  menu.hide();
}

// After the user gave a change up, the end of the queue does not say that
// every transfer is complete.
TEST(MainMenuTest, GivingAChangeUpIsNoCompleteTransfer) {
  TMainMenuRig rig;
  rig.Accounts(1, {{"alice", "pw", true, 'S', true}});
  rig.FakeDrives.Mounted(2, "alice", "pw", 'S');
  rig.AskWriteError = [&](void* request) {
    rig.FakeDrives.SetWriteRequestStatus(request, 1);
    return int32_t(1);
  };
  TDataModuleMainMenu& m = rig.Start();
  TFakeDriveLibrary::TWriteQuestion failed{1, 2, "552 Quota exceeded", "/big.iso", ""};
  m.HandleMessage(Msg(0x703, 2, intptr_t(&failed)));
  QCoreApplication::processEvents();
  ASSERT_EQ(rig.FakeDrives.WriteAnswers.size(), 1u);
  m.HandleMessage(Msg(0x706, 2, 0));
  ASSERT_FALSE(rig.Tray.Balloons.isEmpty());
  EXPECT_TRUE(rig.Tray.Balloons.back().contains(QString::fromUtf8("abandonnées"))) << rig.Tray.Balloons.back().toStdString();
  EXPECT_FALSE(rig.Tray.Balloons.back().contains(QString::fromUtf8("Tous les transferts")));
  // The next queue that empties with nothing given up is complete again.
  m.HandleMessage(Msg(0x706, 2, 0));
  EXPECT_TRUE(rig.Tray.Balloons.back().contains(QString::fromUtf8("Tous les transferts")));
}

// A second start while the login dialog waits brings that dialog forward
// instead of opening the panel behind it.
TEST(MainMenuTest, SecondStartWhileTheLoginDialogWaits) {
  TMainMenuRig rig;
  rig.Accounts(1, {{"alice", "", false, 'S', true}});
  TFormDriveConfigurationDialog panel(*rig.Configuration, rig.Texts);
  rig.DrivePanel = &panel;
  bool openedDuringLogin = true;
  rig.Dialogs.Modal = [&](QDialog*) {
    openedDuringLogin = rig.Module->SecondStart();
    return int(QDialog::Rejected);
  };
  TDataModuleMainMenu& m = rig.Start();
  EXPECT_FALSE(m.MountAccount(0));
  EXPECT_FALSE(openedDuringLogin);
  EXPECT_FALSE(panel.isVisible());
  EXPECT_TRUE(m.SecondStart());
  EXPECT_TRUE(panel.isVisible());
  panel.hide();
}

// The login dialog puts the cursor where the user types first.
TEST(MainMenuTest, LoginDialogFocusesTheEmptyField) {
  struct TCase {
    const char* User;
    bool Editable;
    bool PasswordFirst;
  } cases[] = {{"alice", true, true}, {"", true, false}, {"alice", false, true}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.User);
    TestApplication();
    TFormLoginDialog d;
    d.Prepare("title", false, c.User, c.Editable, "", true, false);
    d.show();
    QCoreApplication::processEvents();
    EXPECT_EQ(d.focusWidget(), c.PasswordFirst ? static_cast<QWidget*>(d.PasswordEdit()) : d.UsernameEdit());
    d.hide();
  }
}

// The account's space shows in the menu once measured (off the GUI thread);
// "À propos" names the version; "Ouvrir le dossier du disque" opens the drive.
TEST(MainMenuTest, DriveSpaceAboutAndOpenDrive) {
  TMainMenuRig rig;
  rig.Accounts(1, {{"alice", "pw", true, 'S', true}});
  rig.FakeDrives.Mounted(0, "alice", "pw", 'S');
  // The measure runs on a thread of its own, which may outlive the test: it
  // shares what it records.
  auto askedFor = std::make_shared<std::string>();
  auto guard = std::make_shared<std::mutex>();
  rig.DriveSpace = [askedFor, guard](const std::string& folder, int64_t& used, int64_t& total) {
    std::lock_guard<std::mutex> hold(*guard);
    *askedFor = folder;
    used = int64_t(3) << 29;   // 1.5 GiB
    total = int64_t(5) << 30;  // 5 GiB
    return true;
  };
  TDataModuleMainMenu& m = rig.Start();
  m.PrepareMenu();
  int64_t used = -1, total = -1;
  for (int i = 0; i < 500 && total < 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    m.SpaceOfDrive(used, total);
  }
  ASSERT_EQ(total, int64_t(5) << 30);
  {
    std::lock_guard<std::mutex> hold(*guard);
    EXPECT_EQ(*askedFor, m.MountPointOf('S'));
  }
  m.PrepareMenu();
  QAction* space = m.Item("MenuItemDriveSpace");
  EXPECT_TRUE(space->isVisible());
  EXPECT_FALSE(space->isEnabled());
  EXPECT_EQ(space->text().toStdString(), "Espace utilisé : 1.50 Go sur 5.00 Go (3.50 Go libres)");

  m.Item("MenuItemAbout")->trigger();
  ASSERT_EQ(rig.Dialogs.Boxes.size(), 1u);
  EXPECT_NE(rig.Dialogs.Boxes[0].find(std::string("version ") + OwnVersion()), std::string::npos) << rig.Dialogs.Boxes[0];
  m.Item("MenuItemOpenDrive")->trigger();
  ASSERT_EQ(rig.Opener.Folders.size(), 1u);
  EXPECT_EQ(rig.Opener.Folders[0], m.MountPointOf('S'));
  // Inactive: neither the space nor the folder item.
  rig.FakeDrives.Slots[0] = {};
  m.PrepareMenu();
  EXPECT_FALSE(space->isVisible());
  EXPECT_FALSE(m.Item("MenuItemOpenDrive")->isVisible());
}
