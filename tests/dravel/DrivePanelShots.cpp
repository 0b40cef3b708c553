// Saves pictures of the drive control panel's seven pages, the cache cleaner,
// the account dialog and a hint balloon, in the language of the environment
// (LANG; French without a language file for it):
//   dravel_drive_panel_shots <language folder> <output folder>
// Run by scripts/tray-screenshots on its own display (Xvfb).
#include <QApplication>
#include <QLineEdit>
#include <QScreen>
#include <QTabWidget>
#include <QThread>
#include <QTreeWidget>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "DialogFakes.h"
#include "Dravel/FormCacheCleanerDialog.h"
#include "Dravel/FormDriveConfigurationDialog.h"
#include "Dravel/UnitLocalizeForms.h"
#include "Dravel/UnitToolTip.h"
#include "MainMenuSupport.h"
#include "QtSupport.h"

using namespace Dravel;
using namespace DravelTest;
namespace fs = std::filesystem;

namespace {

void Settle() {
  for (int i = 0; i < 25; ++i) {
    QApplication::processEvents();
    QThread::msleep(20);
  }
}

// The screen around a window and its balloon, as a person sees both.
bool ShootScreen(QWidget* Window, QWidget* Balloon, const std::string& File) {
  Settle();
  QRect area = Window->frameGeometry().united(Balloon->frameGeometry()).adjusted(-10, -10, 10, 10);
  QPixmap screen = QApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height());
  const bool saved = screen.save(QString::fromStdString(File), "PNG");
  std::printf("%s: %s\n", File.c_str(), saved ? "saved" : "FAILED");
  return saved;
}

void WriteFile(const fs::path& Path, size_t Bytes) {
  std::ofstream out(Path, std::ios::binary);
  std::string block(Bytes, 'x');
  out.write(block.data(), std::streamsize(block.size()));
}

}  // namespace

int main(int Argc, char** Argv) {
  if (Argc != 3) {
    std::fprintf(stderr, "usage: %s <language folder> <output folder>\n", Argv[0]);
    return 2;
  }
  QApplication app(Argc, Argv);
  const std::string out = std::string(Argv[2]) + "/";
  ::setenv("DRAVEL_MOUNT_ROOT", "/home/claire/Selvo", 1);
  const fs::path work = fs::temp_directory_path() / ("dravel-panel-shots-" + std::to_string(::getpid()));
  fs::remove_all(work);
  fs::create_directories(work / "User");
  fs::create_directories(work / "Cache");
  // Two caches: the active drive's and one of an account not active now.
  fs::create_directories(work / "Cache" / FileNameBase64("claire"));
  fs::create_directories(work / "Cache" / FileNameBase64("famille"));
  WriteFile(work / "Cache" / FileNameBase64("famille") / "0001", 3'400'000);

  TLocalizer texts;
  texts.EnumerateLanguages(Argv[1], SystemLanguageName());
  TConfiguration configuration(FolderEnvironment(work, "claire"));
  configuration.Main.FirstRun = false;
  configuration.Drive.AccountMode = 1;
  configuration.Drive.Accounts = 1;
  configuration.Drive.Account(0) = {"claire", "demo", true, 'K', true};
  configuration.Drive.CacheFolder = (work / "Cache").string() + "/";
  configuration.Drive.ProxyType = 2;
  configuration.Drive.ProxyURL = "proxy.example.net";
  configuration.Drive.ProxyPort = 3128;
  configuration.Drive.UploadLimit = 1000000;
  configuration.Drive.Encryption = 1;

  TFakeDriveLibrary drives;
  drives.Mounted(0, "claire", "demo", 'K');
  drives.Slots[0].CacheUsed = 734'003'200;
  TScriptedDialogs dialogs;
  TRecordingOpener opener;

  TFormDriveConfigurationDialog panel(configuration, texts);
  panel.Dialogs = &dialogs;
  panel.Drives = &drives;
  panel.Opener = &opener;
  panel.IsMounted = [](const std::string&) { return false; };
  panel.DriveSpace = [](const std::string&, int64_t& total, int64_t& free) {
    total = 100ll << 30;
    free = 63ll << 30;
    return true;
  };
  panel.AutostartFile = (work / "autostart" / "dravel.desktop").string();
  panel.OnCheckForUpdates = [] {};
  ApplyLanguage(texts, texts.DefaultIndex(), {&panel, &panel.AccountDialog(), &panel.CacheCleaner()});
  panel.FillLanguages();
  const std::string lang = texts.Languages()[size_t(texts.Applied())].BuiltIn ? "fr" : "en";

  bool ok = true;
  panel.Open(true);
  panel.SetExpertMode(true);
  const char* const pages[] = {"1-configuration", "2-connection", "3-proxy", "4-cache", "5-integration", "6-drivers", "7-about"};
  for (int p = 0; p < 7; ++p) {
    panel.Pages()->setCurrentIndex(p);
    panel.Tick();
    ok = Shoot(&panel, out + "drive-panel-" + pages[p] + "-" + lang + ".png") && ok;
  }

  // Several accounts, and the account dialog of the second one.
  configuration.Drive.AccountMode = 2;
  configuration.Drive.Accounts = 2;
  configuration.Drive.Account(1) = {"famille", "", false, 'F', false};
  panel.Open(true);
  panel.Pages()->setCurrentIndex(0);
  ok = Shoot(&panel, out + "drive-panel-accounts-" + lang + ".png") && ok;
  panel.AccountDialog().Fill(configuration.Drive.Account(1), false);
  ok = Shoot(&panel.AccountDialog(), out + "drive-panel-account-dialog-" + lang + ".png") && ok;
  panel.AccountDialog().hide();

  // The cache cleaner, as "Vider le cache" shows it.
  dialogs.Modal = [&](QDialog* d) {
    if (d == &panel.CacheCleaner()) ok = Shoot(d, out + "drive-panel-cache-cleaner-" + lang + ".png") && ok;
    d->hide();
    return int(QDialog::Rejected);
  };
  panel.CacheCleaner().Dialogs = &dialogs;
  panel.CacheCleaner().Drives = &drives;
  panel.CacheCleaner().Run(configuration.Drive.CacheFolder);

  // A hint balloon over the single account's password field (disabled: it
  // is not remembered), the whole screen around the panel.
  configuration.Drive.AccountMode = 1;
  configuration.Drive.Account(0).RememberPassword = false;
  panel.Open(true);
  panel.Pages()->setCurrentIndex(0);
  panel.move(40, 40);
  Settle();
  THintWindowEx hints;
  app.installEventFilter(&hints);
  if (auto* password = panel.findChild<QLineEdit*>("EditPassword")) hints.ShowFor(password);
  ok = ShootScreen(&panel, &hints.Balloon(), out + "drive-panel-hint-" + lang + ".png") && ok;
  hints.HideHint();

  fs::remove_all(work);
  return ok ? 0 : 1;
}
