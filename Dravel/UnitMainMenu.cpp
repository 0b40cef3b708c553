#include "Dravel/UnitMainMenu.h"

#include <QAction>
#include <unistd.h>

#include "Common/SharedMemory.h"
#include "Dravel/FormDriveConfigurationDialog.h"
#include "Dravel/FormWriteErrorDialog.h"
#include "Dravel/FormWriteSynchronizeDialog.h"

namespace Dravel {
namespace {

// The popup menu, top to bottom: object name, French caption; "-" a separator.
const std::pair<const char*, const char*> kMenuItems[] = {
    {"MenuItemMountDrive", "Activer le disque Dravel"},
    {"MenuItemUnmountDrive", "Désactiver le disque Dravel"},
    {"MenuItemControlPanel", "Panneau de contrôle Dravel drive"},
    {"MenuItemOptions", "Options"},
    {"MenuItemQuickConnect", "Connection rapide à un compte Selvo..."},
    {"MenuItemUnmountAll", "Désactiver tous les disques"},
    {"N1", "-"},
    {"MenuItemBackup", "Utilitaire Dravel backup"},
    {"MenuItemBackupSaveNow", "Sauvegarder maintenant"},
    {"MenuItemBackupStop", "Interrompre la sauvegarde en cours"},
    {"MenuItemBackupRestore", "Restaurer à partir des sauvegardes..."},
    {"N2", "-"},
    {"MenuItemTransfert", "État de la synchronisation"},
    {"MenuItemHelp", "Afficher le manuel utilisateur"},
    {"MenuItemAssistance", "Assistance à distance"},
    {"N3", "-"},
    {"MenuItemExit", "Quitter"},
};

}  // namespace

TDataModuleMainMenu::TDataModuleMainMenu(TMainMenuServices Services, QObject* Parent)
    : QObject(Parent), s_(std::move(Services)) {
  setObjectName("DataModuleMainMenu");
  created_ = s_.Clock->TickMs();
  menu_.setObjectName("PopupMenu");
  menu_.setParent(nullptr);
  for (const auto& [name, caption] : kMenuItems) {
    QAction* action = std::string(caption) == "-" ? menu_.addSeparator() : menu_.addAction(QString::fromUtf8(caption));
    action->setObjectName(name);
    action->setParent(this);  // found by the language files under this module's name
  }
  auto item = [this](const char* name) { return findChild<QAction*>(name); };
  item("MenuItemHelp")->setVisible(false);
  menu_.setDefaultAction(item("MenuItemControlPanel"));
  connect(item("MenuItemControlPanel"), &QAction::triggered, this, [this] {
    if (s_.DrivePanel) s_.DrivePanel->Open(false);
  });
  connect(item("MenuItemMountDrive"), &QAction::triggered, this, [this] { MountAccount(0); });
  connect(item("MenuItemExit"), &QAction::triggered, this, &TDataModuleMainMenu::ExitRequested);
  connect(&menu_, &QMenu::aboutToShow, this, &TDataModuleMainMenu::PrepareMenu);

  inactive_.Load(s_.IconFolder, "Inactive");
  offline_.Load(s_.IconFolder, "Offline");
  online_.Load(s_.IconFolder, "Online");
  connection_.Load(s_.IconFolder, "Connection");
  synchronize_.Load(s_.IconFolder, "Synchronize");
  tray_ = std::make_unique<TTrayIcon>(*s_.TrayHost, ApplicationIcon(), this);
  s_.TrayHost->SetMenu(&menu_);
  PrepareMenu();
  UpdateTrayState();
  tray_->SetShown(true);

  if (Common::SharedBlock) Common::SharedBlock->NotifyWindow = int32_t(::getpid());
  mainTimer_.setInterval(1000);
  connect(&mainTimer_, &QTimer::timeout, this, &TDataModuleMainMenu::MainTimerTick);
  mainTimer_.start();
  // Library notifications are delivered on this thread as they arrive.
  pumpTimer_.setInterval(50);
  connect(&pumpTimer_, &QTimer::timeout, this,
          [this] { endpoint_.Pump([this](const Platform::TMessage& m) { return HandleMessage(m); }); });
  pumpTimer_.start();
}

TDataModuleMainMenu::~TDataModuleMainMenu() {
  Shutdown();
  if (Common::SharedBlock) Common::SharedBlock->NotifyWindow = 0;
  tray_->SetShown(false);
}

void TDataModuleMainMenu::MainTimerTick() {
  ++ticks_;
  // The extension always finds the running program here.
  if (Common::SharedBlock) Common::SharedBlock->NotifyWindow = int32_t(::getpid());
  UpdateTrayState();
}

intptr_t TDataModuleMainMenu::HandleMessage(const Platform::TMessage& Message) {
  if (Message.Msg == 0x701 || Message.Msg == 0x702) UpdateTrayState();
  // Back online: the failed request is simply tried again.
  if (Message.Msg == 0x702 && s_.WriteErrorDialog) s_.WriteErrorDialog->CloseWithRetry();
  if (Message.Msg == 0x703 || Message.Msg == 0x70B) OnDriveQuestion(Message);
  return 0;
}

void TDataModuleMainMenu::OnDriveQuestion(const Platform::TMessage& Message) {
  questions_.push_back(Message);
  if (asking_) return;
  asking_ = true;
  // Asked once this delivery has returned, so that the library's messages keep
  // coming (the timer that delivers them does not fire inside its own handler)
  // while a question waits for the user.
  QMetaObject::invokeMethod(this, &TDataModuleMainMenu::AnswerQuestions, Qt::QueuedConnection);
}

void TDataModuleMainMenu::AnswerQuestions() {
  while (!questions_.empty()) {
    const Platform::TMessage m = questions_.front();
    questions_.pop_front();
    void* request = reinterpret_cast<void*>(m.LParam);
    if (m.Msg == 0x703) {
      if (s_.WriteErrorDialog) s_.WriteErrorDialog->Answer(request);
      else s_.Drives->SetWriteRequestStatus(request, 0);  // stop the drive: its change stays queued
    } else if (s_.ConflictDialog) {
      s_.ConflictDialog->Answer(request, int32_t(m.WParam));
    } else {
      s_.Drives->SetSyncWriteStatus(request, 1);  // nobody to ask: this computer's change is kept
    }
  }
  asking_ = false;
}

void TDataModuleMainMenu::PrepareMenu() {
  const TDriveConfiguration& d = s_.Configuration->Drive;
  auto item = [this](const char* name) { return findChild<QAction*>(name); };
  int state0 = 0;
  for (int slot = kDriveSlots - 1; slot >= 0; --slot)
    if (s_.Drives->GetMountState(slot) != 0 && s_.Drives->GetUsername(slot) == d.Account(0).Username)
      state0 = s_.Drives->GetMountState(slot);
  bool anyActive = false;
  for (int slot = 0; slot < kDriveSlots; ++slot) anyActive = anyActive || s_.Drives->GetMountState(slot) != 0;
  item("MenuItemMountDrive")->setVisible(d.AccountMode == 1 && state0 == 0);
  item("MenuItemUnmountDrive")->setVisible(d.AccountMode == 1 && state0 != 0);
  item("MenuItemOptions")->setVisible(d.AccountMode == 1);
  item("MenuItemQuickConnect")->setVisible(d.AccountMode == 2);
  item("MenuItemUnmountAll")->setVisible(d.AccountMode == 2 && anyActive);
  bool backupActive = s_.Configuration->Backup.Active;
  bool running = s_.Backup && s_.Backup->IsRunning();
  item("MenuItemBackupSaveNow")->setVisible(backupActive && !running);
  item("MenuItemBackupStop")->setVisible(backupActive && running);
  item("MenuItemBackupRestore")->setVisible(backupActive);
  item("MenuItemTransfert")->setVisible(d.AccountMode != 0);
  item("MenuItemTransfert")->setEnabled(anyActive);
}

void TDataModuleMainMenu::UpdateTrayState() {
  int mounting = 0, mounted = 0;
  for (int slot = 0; slot < kDriveSlots; ++slot) {
    int state = s_.Drives->GetMountState(slot);
    mounting += state == 1;
    mounted += state == 2;
  }
  const TIcons* set = mounting ? &connection_ : mounted ? &online_ : &inactive_;
  std::string tip = mounting  ? s_.Localizer->Text("ActivatingDrives")
                    : mounted ? s_.Localizer->Text("ActiveOnlineDrives")
                              : s_.Localizer->Text("AllDrivesInactive");
  QString text = QString::fromStdString(tip);
  if (text != tray_->ToolTip()) tray_->SetToolTip(text);
  // Selecting starts the animation again from its first frame: only on a change.
  if (set != tray_->IconSet()) tray_->SelectIconSet(set);
}

bool TDataModuleMainMenu::MountAccount(int Index) {
  const TDriveAccountConfiguration& a = s_.Configuration->Drive.Account(Index);
  if (a.Username.empty()) return false;
  for (int slot = 0; slot < kDriveSlots; ++slot)
    if (s_.Drives->GetMountState(slot) != 0 && s_.Drives->GetUsername(slot) == a.Username) return false;
  Common::TMountConfiguration record = s_.Configuration->MountParameters(Index, TrayWindow());
  return s_.Drives->Mount(record) >= 0;
}

void TDataModuleMainMenu::MountAutomaticAccounts() {
  const TDriveConfiguration& d = s_.Configuration->Drive;
  int count = d.AccountMode == 0 ? 0 : d.AccountMode == 1 ? 1 : d.Accounts;
  for (int i = 0; i < count; ++i)
    if (d.Account(i).AutoMount) MountAccount(i);
}

void TDataModuleMainMenu::Shutdown() {
  if (shutDown_) return;
  shutDown_ = true;
  mainTimer_.stop();
  if (s_.Backup) s_.Backup->Stop();
  s_.Drives->UnmountAll();
}

}  // namespace Dravel
