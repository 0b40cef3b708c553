// What the tests of the tray's data module share: a settings file in a scratch
// folder, the drive library in memory (or the real one), a tray that records,
// dialogs that answer from a script (DialogFakes.h), and the real login and mount-error forms.
#pragma once

#include <QDialog>
#include <QIcon>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "Dravel/FormLoginDialog.h"
#include "Dravel/FormMountErrorDialog.h"
#include "Dravel/UnitMainMenu.h"
#include "DialogFakes.h"
#include "FakeDrives.h"
#include "QtSupport.h"

namespace DravelTest {

class TRecordingTray : public Dravel::ITrayHost {
 public:
  QIcon Icon;
  QString Tip;
  QStringList Balloons;  // title|text|kind
  void SetIcon(const QIcon& i) override { Icon = i; }
  void SetToolTip(const QString& t) override { Tip = t; }
  void SetVisible(bool) override {}
  void ShowMessage(const QString& title, const QString& text, int kind, int ms) override {
    Balloons << title + "|" + text + "|" + QString::number(kind) + "|" + QString::number(ms);
  }
  void SetMenu(QMenu*) override {}
};

class TFakeBackup : public Dravel::IBackupLibrary {
 public:
  int32_t StateValue = 0;
  std::vector<std::pair<int32_t, int32_t>> Bandwidth;
  int32_t State() override { return StateValue; }
  void Stop() override {}
  void AssignBandwidthLimits(int32_t Up, int32_t Down) override { Bandwidth.push_back({Up, Down}); }
};

// The settings of UserName with their folders (User/, Log/, Cache/) in Folder.
inline Dravel::TConfigurationEnvironment FolderEnvironment(const std::filesystem::path& Folder,
                                                           const std::string& UserName) {
  Dravel::TConfigurationEnvironment env;
  env.UserFolder = (Folder / "User").string() + "/";
  env.LogFolder = (Folder / "Log").string() + "/";
  env.CacheFolder = (Folder / "Cache").string() + "/";
  env.UserName = UserName;
  return env;
}

// A scratch folder and the settings of one test; Drives may be replaced by
// the real library before Start().
struct TMainMenuRig {
  std::filesystem::path Folder;
  std::unique_ptr<Dravel::TConfiguration> Configuration;
  Dravel::TLocalizer Texts;
  TFakeDriveLibrary FakeDrives;
  Dravel::IDriveLibrary* Drives = &FakeDrives;
  TRecordingTray Tray;
  TScriptedDialogs Dialogs;
  TFakeBackup Backup;
  TFixedClock Clock;
  TRecordingOpener Opener;
  std::unique_ptr<Dravel::TFormLoginDialog> Login;
  std::unique_ptr<Dravel::TFormMountErrorDialog> MountError;
  std::set<std::string> MountedFolders;  // what IsMounted answers true for
  std::function<bool(const std::string&, const std::string&)> MoveEntry;
  std::vector<std::pair<int, int>> ShutDowns;  // mode, slot
  std::function<int32_t(void*)> AskWriteError;  // unset: the module's default
  Dravel::TFormDriveConfigurationDialog* DrivePanel = nullptr;
  std::function<bool(const std::string&, int64_t&, int64_t&)> DriveSpace;  // unset: statvfs
  std::unique_ptr<Dravel::TDataModuleMainMenu> Module;

  TMainMenuRig() {
    TestApplication();
    static int serial = 0;
    Folder = std::filesystem::temp_directory_path() /
             ("dravel-menu-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
    std::filesystem::remove_all(Folder);
    std::filesystem::create_directories(Folder / "User");
    Configuration = std::make_unique<Dravel::TConfiguration>(FolderEnvironment(Folder, "tester"));
    Configuration->Main.FirstRun = false;
    Login = std::make_unique<Dravel::TFormLoginDialog>();
    MountError = std::make_unique<Dravel::TFormMountErrorDialog>();
  }
  ~TMainMenuRig() {
    Module.reset();
    std::error_code e;
    std::filesystem::remove_all(Folder, e);
  }

  Dravel::TDataModuleMainMenu& Start() {
    Dravel::TMainMenuServices s;
    s.Configuration = Configuration.get();
    s.Localizer = &Texts;
    s.TrayHost = &Tray;
    s.Drives = Drives;
    s.Backup = &Backup;
    s.Clock = &Clock;
    s.Dialogs = &Dialogs;
    s.Opener = &Opener;
    s.LoginDialog = Login.get();
    s.MountErrorDialog = MountError.get();
    s.MountRoot = (Folder / "mnt").string();
    s.IsMounted = [this](const std::string& f) { return MountedFolders.count(f) != 0; };
    s.MoveEntry = MoveEntry;
    s.DrivePanel = DrivePanel;
    s.DriveSpace = DriveSpace;
    if (AskWriteError) s.Hooks.AskWriteError = AskWriteError;
    s.Hooks.ShowShutDownDialog = [this](Dravel::TShutDownMode mode, int slot) {
      ShutDowns.push_back({int(mode), slot});
      if (mode == Dravel::smUnmount) slot < 0 ? Drives->UnmountAll() : Drives->Unmount(slot);
    };
    Module = std::make_unique<Dravel::TDataModuleMainMenu>(s);
    return *Module;
  }

  // Two accounts in several-accounts mode, or one in single-account mode.
  void Accounts(int Mode, std::vector<Dravel::TDriveAccountConfiguration> List) {
    Configuration->Drive.AccountMode = Mode;
    Configuration->Drive.Accounts = int(List.size());
    for (size_t i = 0; i < List.size(); ++i) Configuration->Drive.Account(int(i)) = List[i];
  }
};

}  // namespace DravelTest
