// TDataModuleMainMenu: the centre of the running program. It owns the tray
// icon and its popup menu, the message endpoint the libraries post to, and the
// one-second main timer.
#pragma once

#include <QMenu>
#include <QObject>
#include <QTimer>
#include <deque>
#include <memory>

#include "Dravel/Seams.h"
#include "Dravel/UnitConfiguration.h"
#include "Dravel/UnitLocalize.h"
#include "Dravel/UnitTrayIcon.h"
#include "Platform/Messages.h"

namespace Dravel {

class TFormDriveConfigurationDialog;
class TFormWriteErrorDialog;
class TFormWriteSynchronizeDialog;

struct TMainMenuServices {
  TConfiguration* Configuration = nullptr;
  TLocalizer* Localizer = nullptr;
  ITrayHost* TrayHost = nullptr;
  IDriveLibrary* Drives = nullptr;
  IBackupLibrary* Backup = nullptr;
  IClock* Clock = nullptr;
  TFormDriveConfigurationDialog* DrivePanel = nullptr;
  TFormWriteErrorDialog* WriteErrorDialog = nullptr;
  TFormWriteSynchronizeDialog* ConflictDialog = nullptr;
  std::string IconFolder;  // the five icon sets: <folder>/<Set><n>.png
};

class TDataModuleMainMenu : public QObject {
  Q_OBJECT
 public:
  explicit TDataModuleMainMenu(TMainMenuServices Services, QObject* Parent = nullptr);
  ~TDataModuleMainMenu() override;

  QMenu& PopupMenu() { return menu_; }
  TTrayIcon& TrayIcon() { return *tray_; }
  QTimer& MainTimer() { return mainTimer_; }
  Platform::TMessageHandle TrayWindow() { return endpoint_.Handle(); }
  int64_t Ticks() const { return ticks_; }

  // Mounts every configured account whose automatic mounting is on.
  void MountAutomaticAccounts();
  // Mount account i (0..256); false when nothing was asked of the library.
  bool MountAccount(int Index);
  // The exit path: every drive unmounted, any backup stopped.
  void Shutdown();
  // Refreshes visibility of the menu items from the settings and the drives.
  void PrepareMenu();
  void UpdateTrayState();

 signals:
  void ExitRequested();

 private:
  void MainTimerTick();
  intptr_t HandleMessage(const Platform::TMessage& Message);
  // 0x703 and 0x70B: the drive library's questions, answered one at a time
  // (a question that comes while another is open waits for its turn).
  void OnDriveQuestion(const Platform::TMessage& Message);
  void AnswerQuestions();

  TMainMenuServices s_;
  QMenu menu_;
  std::unique_ptr<TTrayIcon> tray_;
  TIcons inactive_, offline_, online_, connection_, synchronize_;
  QTimer mainTimer_, pumpTimer_;
  Platform::TMessageQueue endpoint_;
  int64_t created_ = 0;
  int64_t ticks_ = 0;
  bool shutDown_ = false;
  std::deque<Platform::TMessage> questions_;
  bool asking_ = false;
};

}  // namespace Dravel
