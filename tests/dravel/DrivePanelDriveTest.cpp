// The drive control panel over the real drive library on the service
// emulation: the letter of a mounted drive changed in the panel, OK pressed;
// the drive comes back on the new letter's folder and its files are listed
// there. With DRAVEL_SHOTS_DIR set (run under Xvfb), the panel before and the
// drive's page after are saved as pictures.
#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "Dravel/FormDriveConfigurationDialog.h"
#include "Dravel/UnitPlatform.h"
#include "MainMenuSupport.h"
#include "ServiceEmulator.h"
#include "TestWait.h"

using namespace Dravel;
using namespace DravelTest;
namespace fs = std::filesystem;

namespace {

// Pumps the data module's messages and the Qt events every 20 ms until Ready holds; after 30 s it
// returns false so the ASSERT fails and prints the diagnostics streamed after it.
bool Until(TDataModuleMainMenu& Module, const std::function<bool()>& Ready) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!Ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    Module.ProcessMessages();
    QCoreApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool Holds(const std::vector<std::string>& Names, const std::string& Name) {
  return std::find(Names.begin(), Names.end(), Name) != Names.end();
}

// Uses the error_code overload, so a folder that is missing or no longer mounted gives an empty
// list instead of throwing; sorted so the printed diagnostics are stable.
std::vector<std::string> Listing(const std::string& Folder) {
  std::vector<std::string> names;
  std::error_code e;
  for (const auto& entry : fs::directory_iterator(Folder, e)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Pictures are taken only when DRAVEL_SHOTS_DIR is set and not empty; otherwise the test runs
// without them.
void Shot(QWidget* W, const char* Name) {
  const char* dir = std::getenv("DRAVEL_SHOTS_DIR");
  if (dir && *dir) Shoot(W, std::string(dir) + "/" + Name);
}

}  // namespace

TEST(DrivePanelDrive, LetterChangedFromThePanelRemountsOnTheNewFolder) {
  if (!TestSupport::HaveFuse()) GTEST_SKIP() << "no real mount";
  TestSupport::TServiceEmulator emulator;
  // Seeds the account's home on the service side with a subfolder and two files, so a listing of
  // the mount point proves the server's content is visible.
  fs::create_directories(emulator.HomeOf("alice") + "/Documents");
  { std::ofstream(emulator.HomeOf("alice") + "/Documents/budget.txt") << "2027"; }
  { std::ofstream(emulator.HomeOf("alice") + "/notes.txt") << "hello"; }
  ::setenv("DRAVEL_DVDRV", DVDRV_LIBRARY, 1);
  TDriveExports drives("/nonexistent/");
  ASSERT_TRUE(drives.Loaded());
  TMainMenuRig rig;
  emulator.SetEnvironment();
  ::setenv("DRAVEL_MOUNT_ROOT", (rig.Folder / "mnt").c_str(), 1);
  rig.Drives = &drives;
  rig.Accounts(1, {{"alice", "secret", true, 'S', true}});
  rig.Configuration->Drive.CacheFolder = (rig.Folder / "cache").string() + "/";
  TDataModuleMainMenu& m = rig.Start();
  m.MountAutomaticAccounts();
  int slot = -1;
  ASSERT_TRUE(Until(m, [&] {
    slot = m.SlotOfUser("alice");
    std::ifstream probe(m.MountPointOf('S') + "/.");  // the first look at the drive
    const auto names = Listing(m.MountPointOf('S'));
    // Both a file and the subfolder must be listed, and the slot must report mount state 2, before
    // the panel is opened.
    return slot >= 0 && drives.GetMountState(slot) == 2 && Holds(names, "notes.txt") && Holds(names, "Documents");
  })) << "slot " << slot << " state " << (slot >= 0 ? drives.GetMountState(slot) : -1) << " letter "
         << (slot >= 0 ? drives.GetDriveLetter(slot) : 0) << " listed " << ::testing::PrintToString(Listing(m.MountPointOf('S'))) << " "
         << (slot >= 0 ? drives.GetMountErrorText(slot) : "") << " dialogs " << rig.Dialogs.Executed.size();

  // The panel works on the module's configuration and drive library. OnApplying takes the module's
  // snapshot before the change is applied, and OnApplied has the module apply the drive options,
  // which moves the mounted drive.
  TFormDriveConfigurationDialog panel(*rig.Configuration, rig.Texts);
  panel.Dialogs = &rig.Dialogs;
  panel.Drives = &drives;
  panel.MountPointOf = [&](char c) { return m.MountPointOf(c); };
  panel.OnApplying = [&] { m.TakeSnapshot(); };
  panel.OnApplied = [&] { m.ApplyDriveOptions(); };
  panel.Open(true);
  auto* letters = panel.findChild<TLetterBox*>("ComboBoxDriveLetter");
  ASSERT_TRUE(letters);
  EXPECT_EQ(letters->Letter(), 'S');
  // The folder T is picked in the list, as a person does.
  letters->showPopup();
  letters->hidePopup();
  // Items carry the letter code as their data, hence int('T').
  const int t = letters->findData(int('T'));
  ASSERT_GE(t, 0);
  letters->setCurrentIndex(t);
  // A new letter alone must count as a change that enables Apply.
  EXPECT_TRUE(panel.ApplyButton()->isEnabled());
  Shot(&panel, "drive-panel-e2e-1-letter-chosen.png");
  panel.findChild<QPushButton*>("ButtonOK")->click();
  EXPECT_FALSE(panel.isVisible());
  // The configuration already holds 'T' when the panel closes, before the remount has finished.
  EXPECT_EQ(rig.Configuration->Drive.Account(0).DriveLetter, 'T');

  // Back on T, with its files; nothing left on S.
  ASSERT_TRUE(Until(m, [&] {
    slot = m.SlotOfUser("alice");
    // Waits for the slot to report 'T', which skips the moment when the drive is still on S.
    if (slot < 0 || drives.GetDriveLetter(slot) != 'T') return false;
    std::ifstream probe(m.MountPointOf('T') + "/.");
    const auto names = Listing(m.MountPointOf('T'));
    return drives.GetMountState(slot) == 2 && Holds(names, "notes.txt") && Holds(names, "Documents");
  })) << "the drive did not come back on T; tooltip: " << rig.Tray.Tip.toStdString();
  std::string content;
  // The stream is held by a unique_ptr because getline needs a named stream object, not a
  // temporary.
  std::getline(*std::make_unique<std::ifstream>(m.MountPointOf('T') + "/Documents/budget.txt"), content);
  EXPECT_EQ(content, "2027");
  // Empty because Listing swallows errors: after the move the S folder is either gone or no longer
  // holds the drive.
  EXPECT_TRUE(Listing(m.MountPointOf('S')).empty());
  // Reopening refills the letter box from the saved configuration, which must now show 'T'.
  panel.Open(true);
  EXPECT_EQ(letters->Letter(), 'T');
  ASSERT_TRUE(Until(m, [&] {
    // Each Tick refreshes the panel; the wait ends once the free space label has text for the
    // remounted drive.
    panel.Tick();
    return panel.findChild<QLabel*>("LabelDriveSpace") &&
           !panel.findChild<QLabel*>("LabelDriveSpace")->text().isEmpty();
  }));
  Shot(&panel, "drive-panel-e2e-2-remounted.png");
  panel.hide();
}
