// The tray's data module over the real drive library (loaded by name as the
// program loads it) and the local service emulation: a mount asked from the
// menu, refused for its password, asked again through the forced login, seen
// active in the tray, then taken down from the menu.
#include <QAction>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Dravel/UnitPlatform.h"
#include "MainMenuSupport.h"
#include "ServiceEmulator.h"
#include "TestWait.h"

using namespace Dravel;
using namespace DravelTest;

namespace {

// Runs the tray window's messages and the events they post until Ready holds or 20 s pass.
bool Until(TDataModuleMainMenu& Module, const std::function<bool()>& Ready) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!Ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    Module.ProcessMessages();
    QCoreApplication::processEvents();  // what is answered after the delivery
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace

TEST(DriveControlTest, MountRefusedLoginAgainActiveThenUnmountedFromTheMenu) {
  if (!TestSupport::HaveFuse())
    GTEST_SKIP() << "no real mount";
  TestSupport::TServiceEmulator emulator;
  ::setenv("DRAVEL_DVDRV", DVDRV_LIBRARY, 1);
  TDriveExports drives("/nonexistent/");  // outlives the data module, which unmounts at its end
  ASSERT_TRUE(drives.Loaded());
  TMainMenuRig rig;
  emulator.SetEnvironment();
  ::setenv("DRAVEL_MOUNT_ROOT", (rig.Folder / "mnt").c_str(), 1);
  rig.Drives = &drives;
  rig.Accounts(1, {{"alice", "wrong", true, 0, true}});
  rig.Configuration->Drive.CacheFolder = (rig.Folder / "cache").string() + "/";
  QString title;
  rig.Dialogs.Modal = [&](QDialog* d) {
    auto& login = dynamic_cast<TFormLoginDialog&>(*d);
    title = login.TitleLabel()->text();
    login.PasswordEdit()->setText("secret");
    return int(QDialog::Accepted);
  };
  TDataModuleMainMenu& m = rig.Start();
  m.PrepareMenu();
  ASSERT_TRUE(m.Item("MenuItemMountDrive")->isVisible());
  m.Item("MenuItemMountDrive")->trigger();

  // Refused: the forced login, then a new mount in the next slot.
  ASSERT_TRUE(Until(m, [&] { return !rig.Dialogs.Executed.empty(); }));
  EXPECT_TRUE(title.startsWith(QString::fromUtf8("Mot de passe ou nom d'utilisateur incorrect."))) << title.toStdString();
  int slot = -1;
  ASSERT_TRUE(Until(m, [&] {
    slot = m.SlotOfUser("alice");
    if (slot < 0 || drives.GetDriveLetter(slot) == 0) return false;
    std::ifstream probe(m.MountPointOf(char(drives.GetDriveLetter(slot))) + "/.");  // the first look at the drive
    return drives.GetMountState(slot) == 2 && m.IconSet() == tsOnline;
  })) << drives.GetMountErrorText(slot);
  EXPECT_EQ(drives.GetPassword(slot), "secret");
  EXPECT_EQ(drives.GetMountState(0), 0);  // the refused drive's slot was released
  EXPECT_EQ(rig.Tray.Tip, "Dravel\nDisques actifs (en ligne): alice@Selvo");
  ASSERT_TRUE(Until(m, [&] { return rig.Tray.Balloons.contains(QString::fromUtf8(
                                 "Dravel drive|Le disque alice@Selvo est actif (Mode en ligne)|1|3000")); }));
  // What the tray shows after the failed attempt: no failure balloon.
  for (const QString& b : rig.Tray.Balloons) EXPECT_FALSE(b.contains("Erreur")) << b.toStdString();

  // A file copied onto the drive: the transfer count (message 0x704) is back
  // at 0 and the icon online once the server has it.
  const std::string mountPoint = m.MountPointOf(char(drives.GetDriveLetter(slot)));
  { std::ofstream(mountPoint + "/report.txt") << "quarterly figures"; }
  ASSERT_TRUE(Until(m, [&] {
    std::ifstream uploaded(emulator.HomeOf("alice") + "/report.txt");
    std::string line;
    std::getline(uploaded, line);
    return line == "quarterly figures" && m.TransferCount() == 0;
  }));
  EXPECT_EQ(m.IconSet(), tsOnline);

  m.PrepareMenu();
  EXPECT_TRUE(m.Item("MenuItemUnmountDrive")->isVisible());
  m.Item("MenuItemUnmountDrive")->trigger();
  ASSERT_TRUE(Until(m, [&] { return rig.Tray.Tip == "Dravel\nDisques inactifs"; }));
  EXPECT_EQ(m.IconSet(), tsInactive);
  ASSERT_TRUE(Until(m, [&] {
    return rig.Tray.Balloons.contains(QString::fromUtf8("Dravel drive|Le disque a été désactivé|1|3000"));
  }));
  for (int i = 0; i < kDriveSlots; ++i) EXPECT_EQ(drives.GetUsername(i), "") << i;
}

// A new letter chosen in the menu for the mounted drive: the drive goes and
// comes back on the new letter, its files listed there, and stays mounted
// once the old drive's end has been delivered.
TEST(DriveControlTest, NewLetterOfAMountedDriveMountsItThere) {
  if (!TestSupport::HaveFuse())
    GTEST_SKIP() << "no real mount";
  TestSupport::TServiceEmulator emulator;
  ::setenv("DRAVEL_DVDRV", DVDRV_LIBRARY, 1);
  TDriveExports drives("/nonexistent/");
  ASSERT_TRUE(drives.Loaded());
  TMainMenuRig rig;
  emulator.SetEnvironment();
  ::setenv("DRAVEL_MOUNT_ROOT", (rig.Folder / "mnt").c_str(), 1);
  { std::ofstream(emulator.HomeOf("alice") + "/hello.txt") << "hello"; }
  rig.Drives = &drives;
  rig.MountedFolders.clear();
  rig.Accounts(1, {{"alice", "secret", true, 'S', true}});
  rig.Configuration->Drive.CacheFolder = (rig.Folder / "cache").string() + "/";
  TDataModuleMainMenu& m = rig.Start();
  auto listed = [&](char letter) {
    const int slot = m.SlotOfUser("alice");
    if (slot < 0 || drives.GetDriveLetter(slot) != letter) return false;
    std::ifstream probe(m.MountPointOf(letter) + "/hello.txt");  // the first look makes the drive active
    std::string text;
    std::getline(probe, text);
    return drives.GetMountState(slot) == 2 && text == "hello";
  };
  m.MountAutomaticAccounts();
  ASSERT_TRUE(Until(m, [&] { return listed('S'); }));

  m.PrepareMenu();
  QAction* t = nullptr;
  for (QAction* a : m.Item("MenuItemDriveLetter")->menu()->actions())
    if (a->data().toInt() == 'T') t = a;
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->text().toStdString(), m.MountPointOf('T'));
  t->trigger();
  ASSERT_TRUE(Until(m, [&] { return listed('T'); })) << drives.GetMountErrorText(m.SlotOfUser("alice"));
  // The old drive's end has come and gone: the new one stays.
  const auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < settle) {
    m.ProcessMessages();
    QCoreApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(listed('T'));
  EXPECT_EQ(rig.Tray.Tip, "Dravel\nDisques actifs (en ligne): alice@Selvo");
  EXPECT_EQ(rig.Configuration->Drive.Account(0).DriveLetter, 'T');
  std::ifstream old(m.MountPointOf('S') + "/hello.txt");
  EXPECT_FALSE(old.good());
}
