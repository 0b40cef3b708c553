#include "Dravel/UnitProgram.h"

#include <QAction>
#include <QApplication>
#include <QSessionManager>
#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/socket.h>
#include <unistd.h>

#include "Common/Error.h"
#include "Common/Format.h"
#include "Common/SharedMemory.h"
#include "Dravel/FormBackupConfigurationDialog.h"
#include "Dravel/FormCacheCleanerDialog.h"
#include "Dravel/FormDriveConfigurationDialog.h"
#include "Dravel/FormShutDownDialog.h"
#include "Dravel/FormSynchronizeDialog.h"
#include "Dravel/FormWriteErrorDialog.h"
#include "Dravel/FormWriteSynchronizeDialog.h"
#include "Dravel/FormLoginDialog.h"
#include "Dravel/FormMountErrorDialog.h"
#include "Settings/UnitConfiguration.h"
#include "Dravel/UnitLocalize.h"
#include "Dravel/UnitLocalizeForms.h"
#include "Dravel/UnitMainMenu.h"
#include "Dravel/UnitAuthority.h"
#include "Dravel/UnitFuseReadiness.h"
#include "Dravel/UnitIntegration.h"
#include "Dravel/UnitMutex.h"
#include "Dravel/UnitPlatform.h"
#include "Dravel/UnitToolTip.h"
#include "Dravel/UnitWebClient.h"
#include "Platform/Text.h"

namespace Dravel {
namespace {

int signalPipe[2] = {-1, -1};
void OnSignal(int) {
  char c = 1;
  [[maybe_unused]] ssize_t n = ::write(signalPipe[1], &c, 1);
}

TLocalizer* localizer = nullptr;
std::string RegWriteErrorText() { return localizer->Text("RegWriteErrorText"); }
std::string RegWriteErrorTitle() { return localizer->Text("RegWriteErrorTitle"); }

}  // namespace

bool CheckComponents(int& Error, std::string& What) { return FuseReady(CheckFuse(), Error, What); }

int RunDravel(int Argc, char** Argv) {
  QApplication app(Argc, Argv);
  app.setApplicationName("Dravel");
  app.setQuitOnLastWindowClosed(false);
  TQtDialogs dialogs;
  TLocalizer texts;
  localizer = &texts;
  auto box = [&](const std::string& text, TBoxKind kind, TBoxButtons buttons = bbOk) {
    return dialogs.MessageBox(nullptr, text, "Dravel", kind, buttons);
  };

  // 1. The command line.
  std::vector<std::string> arguments;
  for (int i = 1; i < Argc; ++i) arguments.push_back(Argv[i]);
  TCommandLine commandLine = ParseCommandLine(arguments);
  for (const std::string& error : commandLine.Errors) box(error, bkError);

  const std::string executable = QCoreApplication::applicationFilePath().toStdString();
  TFolders folders = ComputeFolders(executable);
  TSetupLog setupLog(folders.Log);
  TXdgIntegration integration(executable, &setupLog);

  // 2. Uninstall: remove what the program registered, then stop.
  if (commandLine.Uninstall) return UninstallIntegration(integration) ? 0 : 1;

  // 3. One instance per user.
  TSingleInstance instance(folders.Runtime);
  int error = 0;
  if (!instance.Acquire(error)) {
    if (error == 0 && instance.SendToRunning(kShowPanelMessage, 5000) == kShowPanelMessage) return 0;
    if (error == 0) {
      box(texts.Text("ErrorDravelAlreadyRunningText"), bkWarning);
      return 0;
    }
    box(Common::Format("Failed to create %s folder in \"%s\" (%s). Please contact your system administrator.",
                       {"Runtime", folders.Runtime, Platform::SystemErrorMessage(error)}),
        bkError);
    return 2;
  }

  // Folders private to the user.
  const std::pair<const char*, std::string> made[] = {{"Log", folders.Log}, {"User", folders.User}, {"Cache", folders.Cache}};
  for (const auto& [name, path] : made)
    if (!CreatePrivateFolder(path)) {
      box(Common::Format("Failed to create %s folder in \"%s\" (%s). Please contact your system administrator.",
                         {name, path, Platform::SystemErrorMessage(errno)}),
          bkError);
      return 2;
    }

  try {
    Common::OpenSharedBlock(false);
  } catch (const std::exception&) {
    // Without the block the file manager shows no Selvo items; the rest works.
  }

  // 6. The system components.
  std::string missing;
  TSessionManager session;
  // What is missing is first asked of the privileged helper (pkexec asks for
  // the administrator's password), as the design repairs its services at start.
  if (!CheckComponents(error, missing) && (!RepairFuse(folders.Application, &setupLog) || !CheckComponents(error, missing))) {
    std::string text = Common::FillText(texts.Text("ErrorRebootNeedAtStartText"),
                                        missing + ": " + Platform::SystemErrorMessage(error));
    if (box(text, bkError, bbYesNo) == brYes) session.Reboot();
    if (!commandLine.Force) return 1;
  }

  // 7. The settings.
  TConfigurationEnvironment environment;
  environment.UserFolder = folders.User;
  environment.LogFolder = folders.Log;
  environment.CacheFolder = folders.Cache;
  environment.UserName = LoginName();
  environment.ComputerName = ComputerName();
  environment.Integration = &integration;
  environment.ShowError = [&dialogs](const std::string& Text, const std::string& Title) {
    dialogs.MessageBox(nullptr, Text, Title, bkError, bbOk);
  };
  environment.RegWriteErrorText = RegWriteErrorText;
  environment.RegWriteErrorTitle = RegWriteErrorTitle;
  TConfiguration configuration(environment);

  // 8-9. The forms and the data module.
  app.setApplicationDisplayName("Dravel");
  TDriveExports drives(folders.Application);
  TBackupExports backup;
  TSystemClock clock;
  TQtTrayHost trayHost;
  texts.EnumerateLanguages(folders.Language, SystemLanguageName());
  TFormDriveConfigurationDialog drivePanel(configuration, texts);
  TFormLoginDialog loginDialog;
  TFormMountErrorDialog mountErrorDialog;
  TDesktopOpener opener;
  TDialogServices dialogServices{&drives, &dialogs, &opener, &texts, {}};
  TFormWriteErrorDialog writeErrorDialog(dialogServices);
  TFormWriteSynchronizeDialog conflictDialog(dialogServices);
  TFormSynchronizeDialog synchronizeDialog(dialogServices);
  TShutDownActions shutDownActions;
  shutDownActions.AskForExitConfirmation = [&] { return configuration.Drive.AskForExitConfirmation; };
  shutDownActions.CloseWriteErrorDialog = [&] { writeErrorDialog.CloseWithRetry(); };
  shutDownActions.Backup = &backup;
  shutDownActions.Session = &session;
  // exit(), not quit(): quit() first asks every window to close, and the
  // control panel only hides when closed, which would cancel the exit.
  shutDownActions.Terminate = [] { QCoreApplication::exit(0); };
  TFormShutDownDialog shutDownDialog(dialogServices, shutDownActions);
  // The update check, the version report and the migration request.
  TWebClientServices webServices;
  webServices.Configuration = &configuration;
  webServices.Localizer = &texts;
  webServices.Dialogs = &dialogs;
  webServices.Opener = &opener;
  webServices.Clock = &clock;
  TWebClient webClient(webServices);
  TMainMenuServices services;
  services.Hooks.MainTimer = [&](int64_t elapsed) { webClient.MainTimerTick(elapsed); };
  services.Configuration = &configuration;
  services.Localizer = &texts;
  services.TrayHost = &trayHost;
  services.Drives = &drives;
  services.Backup = &backup;
  services.Clock = &clock;
  services.Dialogs = &dialogs;
  services.Opener = &opener;
  services.DrivePanel = &drivePanel;
  services.LoginDialog = &loginDialog;
  services.MountErrorDialog = &mountErrorDialog;
  services.IconFolder = IconResourceFolder();
  services.Hooks.ShowShutDownDialog = [&](TShutDownMode mode, int slot) { shutDownDialog.Show(mode, slot); };
  services.Hooks.AskWriteError = [&](void* request) { return writeErrorDialog.Answer(request); };
  services.Hooks.CloseWriteErrorDialog = [&] { writeErrorDialog.CloseWithRetry(); };
  services.Hooks.AskSyncConflict = [&](int slot, void* request) { conflictDialog.Answer(request, slot); };
  // The backup control panel, hidden, with the scheduler and its own tray icon.
  TQtTrayHost backupTrayHost;
  TFormLoginDialog backupLoginDialog;
  backupLoginDialog.setObjectName("FormBackupLoginDialog");
  TBackupPanelServices backupServices;
  backupServices.Configuration = &configuration;
  backupServices.Localizer = &texts;
  backupServices.Backup = &backup;
  backupServices.Clock = &clock;
  backupServices.Dialogs = &dialogs;
  backupServices.TrayHost = &backupTrayHost;
  backupServices.LoginDialog = &backupLoginDialog;
  backupServices.IconFolder = IconResourceFolder();
  backupServices.SendPageRequest = [&](const std::string& url) { webClient.Send(url); };
  TFormBackupConfigurationDialog backupPanel(backupServices);
  QObject::connect(&backupTrayHost.Tray(), &QSystemTrayIcon::activated, &backupPanel,
                   [&](QSystemTrayIcon::ActivationReason r) {
                     if (r == QSystemTrayIcon::DoubleClick || r == QSystemTrayIcon::Trigger) backupPanel.IconClicked();
                   });
  QObject::connect(&backupTrayHost.Tray(), &QSystemTrayIcon::messageClicked, &backupPanel, [&] {
    if (BalloonItselfClicked()) backupPanel.IconClicked();
  });
  services.Hooks.OpenBackupPanel = [&](bool restore) { backupPanel.Open(restore ? bpRestore : bpAccount); };
  services.Hooks.BackupNow = [&] { backupPanel.RequestBackupNow(); };
  services.Hooks.StopBackup = [&] { backupPanel.StopBackup(); };
  TDataModuleMainMenu mainMenu(services);
  QObject::connect(&trayHost.Tray(), &QSystemTrayIcon::activated, &mainMenu, [&](QSystemTrayIcon::ActivationReason r) {
    // While a dialog is up, a click only brings the program forward.
    if (mainMenu.ModalCount() > 0) {
      mainMenu.RaiseModalDialog();
      return;
    }
    if (r == QSystemTrayIcon::DoubleClick || r == QSystemTrayIcon::Trigger) drivePanel.Open(false);
  });
  // A right-click on the icon while a balloon shows opens the menu, nothing else.
  QObject::connect(&trayHost.Tray(), &QSystemTrayIcon::messageClicked, &mainMenu, [&] {
    if (BalloonItselfClicked()) mainMenu.BalloonClicked();
  });
  // Leaving waits for (or abandons) the pending uploads: the menu goes through
  // the shutdown dialog, which ends the program; what asks the data module to
  // leave directly has already been through it.
  QObject::connect(&mainMenu, &TDataModuleMainMenu::ExitRequested, &app, [] { QCoreApplication::exit(0); });
  // The end of the session waits for the uploads too: it is refused, and the
  // dialog ends the session itself once they are done or skipped.
  QObject::connect(&app, &QGuiApplication::commitDataRequest, &app, [&](QSessionManager& manager) {
    if (!manager.allowsInteraction()) return;  // it ends anyway; the exit path unmounts
    if (!shutDownDialog.QueryEndSession(true, false)) manager.cancel();
    manager.release();
  });

  // 10. The language.
  std::vector<QObject*> owners = {&mainMenu,        &drivePanel,     &loginDialog,      &mountErrorDialog,
                                  &writeErrorDialog, &conflictDialog, &shutDownDialog, &synchronizeDialog,
                                  &backupLoginDialog, &drivePanel.AccountDialog()};
  owners.push_back(&drivePanel.CacheCleaner());
  for (QObject* form : backupPanel.Forms()) owners.push_back(form);
  auto applyLanguage = [&](int index) {
    if (index < 0) return;
    configuration.Main.Language = texts.Languages()[size_t(index)].Name;
    try {
      configuration.SaveValue("Language");
    } catch (const std::exception&) {
    }
    ApplyLanguage(texts, index, owners);
    mainMenu.UpdateTrayState();
  };
  applyLanguage(texts.IndexOf(configuration.Main.Language));
  integration.Texts = {texts.Text("PublishOnSelvo"), texts.Text("PublishFileOnSelvoDescription"),
                       texts.Text("ShareOnSelvo"), texts.Text("ShareOnSelvoDescription")};
  drivePanel.FillLanguages();
  drivePanel.Dialogs = &dialogs;
  drivePanel.OnLanguageChosen = applyLanguage;
  drivePanel.OnApplying = [&] { mainMenu.TakeSnapshot(); };
  drivePanel.OnApplied = [&] { mainMenu.ApplyDriveOptions(); };
  drivePanel.OnSaveFailed = [&](const std::string& text) { dialogs.MessageBox(&drivePanel, text, "Dravel", bkError, bbOk); };
  drivePanel.Drives = &drives;
  drivePanel.Opener = &opener;
  drivePanel.Integration = &integration;
  drivePanel.AutostartFile = integration.AutostartFile();
  drivePanel.MountPointOf = [&](char letter) { return mainMenu.MountPointOf(letter); };
  // Every control hint shows as a balloon, while ShowTooltips is set.
  THintWindowEx hintWindow;
  hintWindow.Enabled = [&] { return configuration.Main.ShowTooltips; };
  app.installEventFilter(&hintWindow);
  // The file manager's requests act on the path each carries, on active drives only.
  instance.PathHandler = [&](uint32_t message, const std::string& path) -> uint32_t {
    if (message == kContextMenuQuery) return ContextMenuQuery(drives, texts, path);
    return synchronizeDialog.Request(message, path) ? 1 : 0;
  };
  instance.Handler = [&](uint32_t message) -> uint32_t {
    if (message != kShowPanelMessage) return 0;
    mainMenu.SecondStart();
    return kShowPanelMessage;
  };

  // Bandwidth of the backup, and a backup day that went by without one.
  backupPanel.Apply();
  backupPanel.AskMissedBackup();

  // 11. First run, or the automatic mounts.
  if (configuration.Main.FirstRun) {
    drivePanel.Open(true);
  } else {
    mainMenu.MountAutomaticAccounts();
    try {
      configuration.SaveAll();
    } catch (const std::exception& e) {
      box(e.what(), bkError);
    }
  }

  // A request to end (SIGTERM, SIGINT, SIGHUP) takes the same way out as "Quitter".
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) == 0) {
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [&] {
      char c;
      [[maybe_unused]] ssize_t n = ::read(signalPipe[0], &c, 1);
      QCoreApplication::exit(0);
    });
    struct sigaction action {};
    action.sa_handler = OnSignal;
    for (int s : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(s, &action, nullptr);
  }

  // 12. The message loop.
  int status = app.exec();

  // 13. Every drive unmounted, any backup stopped.
  drivePanel.hide();
  backupPanel.hide();
  backupPanel.SchedulerTimer().stop();
  mainMenu.Shutdown();
  drives.UnmountAll();
  Common::CloseSharedBlock();
  return status;
}

}  // namespace Dravel
