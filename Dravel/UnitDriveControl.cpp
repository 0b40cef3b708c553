// The drive side of the tray's data module: mounting an account with its login
// dialog, quick connect, the tray state, and the notifications of the drive
// library on the tray window.
#include <QAction>
#include <QApplication>
#include <QDialog>

#include "Common/Error.h"
#include "Common/SharedMemory.h"
#include "Dravel/FormDriveConfigurationDialog.h"
#include "Dravel/FormLoginDialog.h"
#include "Dravel/FormMountErrorDialog.h"
#include "Dravel/UnitMainMenu.h"

#include <algorithm>
#include <unistd.h>

namespace Dravel {
namespace {

// Name of the QAction property that holds the slot of a quick-connect menu item.
// RemoveQuickConnectItems finds those items by it.
constexpr const char* kQuickConnectSlot = "DravelQuickConnectSlot";

// The codes of a login the server refused (transfer library, drive start-up).
constexpr int32_t kLoginRefused = 0x20402;
constexpr int32_t kDriveLoginRefused = 0x40001;

}  // namespace

// Only slots in states 1 and 2 are listed: state 1 goes to the first list, and state 2 goes to the
// second or third by its offline flag. The icon set follows a fixed priority: nothing listed, then
// any drive being activated, then any transfer running, then any drive online, and offline
// otherwise. For example, one drive online with TransferCount 3 gives tsSynchronize.
TTrayState ComputeTrayState(IDriveLibrary& Drives, const TLocalizer& Texts, int32_t TransferCount) {
  // Being activated, active online, active offline.
  std::string lists[3];
  for (int slot = 0; slot < kDriveSlots; ++slot) {
    int state = Drives.GetMountState(slot);
    if (state != 1 && state != 2) continue;
    int list = state == 1 ? 0 : Drives.GetOffline(slot) ? 2 : 1;
    if (!lists[list].empty()) lists[list] += ", ";
    lists[list] += Drives.GetUsername(slot) + "@Selvo";
  }
  TTrayState t;
  t.ToolTip = "Dravel";
  bool any = !lists[0].empty() || !lists[1].empty() || !lists[2].empty();
  // With no drive listed, the tip gets the all-inactive line. Otherwise it gets one line per
  // non-empty list: the heading, then the comma-separated user names.
  if (!any) t.ToolTip += "\n" + Texts.Text("AllDrivesInactive");
  const char* headings[] = {"ActivatingDrives", "ActiveOnlineDrives", "ActiveOfflineDrives"};
  for (int i = 0; i < 3; ++i)
    if (!lists[i].empty()) t.ToolTip += "\n" + Texts.Text(headings[i]) + " " + lists[i];
  t.IconSet = !any                 ? tsInactive
              : !lists[0].empty()  ? tsConnection
              : TransferCount != 0 ? tsSynchronize
              : !lists[1].empty()  ? tsOnline
                                   : tsOffline;
  return t;
}

void TDataModuleMainMenu::UpdateTrayState() {
  TTrayState state = ComputeTrayState(*s_.Drives, *s_.Localizer, transfers_);
  QString tip = QString::fromStdString(state.ToolTip);
  // Only the first 127 characters of the new tip are compared with the tray's current tip, and the
  // tip is set only when they differ.
  if (tip.left(127) != tray_->ToolTip()) tray_->SetToolTip(tip);
  // A new set restarts the animation: only when the state really changed.
  if (iconSetChosen_ && state.IconSet == iconSet_) return;
  iconSetChosen_ = true;
  iconSet_ = state.IconSet;
  // iconSet_ indexes this array, so the right picture needs the ts values to run from 0 to 4 in
  // this order.
  const TIcons* sets[] = {&inactive_, &connection_, &synchronize_, &online_, &offline_};
  tray_->SelectIconSet(sets[iconSet_]);
}

// Searches from the highest slot down, so when several slots hold one user the highest one is
// returned. The mount state is not checked. Returns -1 when no slot holds the user.
int TDataModuleMainMenu::SlotOfUser(const std::string& Username) {
  for (int slot = kDriveSlots - 1; slot >= 0; --slot)
    if (s_.Drives->GetUsername(slot) == Username) return slot;
  return -1;
}

// Only slots in state 2 count. A slot without a letter never matches, and the letters are compared
// without regard to case.
int TDataModuleMainMenu::SlotOfLetter(char Letter) {
  for (int slot = kDriveSlots - 1; slot >= 0; --slot) {
    int letter = s_.Drives->GetDriveLetter(slot);
    if (s_.Drives->GetMountState(slot) == 2 && letter != 0 && std::toupper(letter) == std::toupper(Letter)) return slot;
  }
  return -1;
}

// Does nothing without a dialog service; the box is shown while a TModal is in scope.
void TDataModuleMainMenu::Box(const std::string& Text, TBoxKind Kind) {
  if (!s_.Dialogs) return;
  TModal modal(*this);
  s_.Dialogs->MessageBox(nullptr, Text, "Dravel", Kind, bbOk);
}

// A slot is free only when it is unmounted and has no user name, so an unmounted slot that still
// holds a name counts as taken.
bool TDataModuleMainMenu::SlotAvailable() {
  for (int slot = 0; slot < kDriveSlots; ++slot)
    if (s_.Drives->GetMountState(slot) == 0 && s_.Drives->GetUsername(slot).empty()) return true;
  return false;
}

// Gathers every user refused for lack of a slot into a single warning, then empties the list so
// each name is reported once.
void TDataModuleMainMenu::TellOverLimit() {
  if (overLimit_.empty()) return;
  std::string names;
  for (const std::string& user : overLimit_) names += (names.empty() ? "" : ", ") + user + "@Selvo";
  overLimit_.clear();
  Box(Common::FillText(Text("TooManyDrivesText"), names), bkWarning);
}

// Index -1 is the quick-connect account. Without Force, an account that has both a name and a
// password skips the dialog and succeeds at once. A dialog that is already visible is not shown
// again, and false is returned. Only configured accounts are saved; a save error is shown, but the
// result still depends only on whether a name was entered.
bool TDataModuleMainMenu::LoginDialog(int Index, bool Force) {
  TDriveAccountConfiguration& a = s_.Configuration->Drive.Account(Index);
  if (!Force && !a.Username.empty() && !a.Password.empty()) return true;
  TFormLoginDialog* dialog = s_.LoginDialog;
  if (!dialog || !s_.Dialogs || dialog->isVisible()) return false;
  const bool quick = Index < 0;
  // Account mode 2 asks only for the password of a known user; quick connect and the other modes
  // ask for the name as well.
  const bool byName = quick || s_.Configuration->Drive.AccountMode != 2;
  std::string title = byName ? Text("DriveLoginNeeded") : Common::FillText(Text("DrivePasswordNeeded"), a.Username);
  // Force marks a retry after a refused login, so the title starts with the invalid-password line.
  if (Force) title = Text("InvalidPassword") + "\n" + title;
  dialog->Prepare(title, Force, a.Username, byName, a.Password, !quick, a.RememberPassword);
  int result;
  {
    TModal modal(*this);
    result = s_.Dialogs->ShowModal(dialog);
  }
  if (result != QDialog::Accepted) return false;
  a.Username = dialog->Username();
  a.Password = dialog->Password();
  if (!quick) {
    a.RememberPassword = dialog->Remember();
    try {
      s_.Configuration->SaveAll();
    } catch (const std::exception& e) {
      Box(e.what(), bkError);
    }
  }
  return !a.Username.empty();
}

bool TDataModuleMainMenu::MountAccount(int Index, bool Force) {
  TDriveAccountConfiguration& a = s_.Configuration->Drive.Account(Index);
  // A user already mounted in any slot is refused with an error box, before the slot or the login
  // is checked.
  for (int slot = 0; slot < kDriveSlots; ++slot)
    if (!a.Username.empty() && s_.Drives->GetMountState(slot) != 0 && s_.Drives->GetUsername(slot) == a.Username) {
      Box(Common::FillText(Text("DriveAlreadyActiveText"), a.Username), bkError);
      return false;
    }
  // The library holds 32 drives; the user hears of every account left out.
  bool mounted = false;
  // Without a free slot the user is queued in overLimit_. Outside a batch the warning shows at
  // once; inside one, MountAutomaticAccounts shows it once at the end.
  if (!SlotAvailable()) {
    overLimit_.push_back(a.Username);
    if (!batchMount_) TellOverLimit();
  } else if (LoginDialog(Index, Force)) {
    Common::TMountConfiguration record = s_.Configuration->MountParameters(Index, TrayWindow());
    // A negative slot from Mount counts as failure.
    mounted = s_.Drives->Mount(record) >= 0;
  }
  // Runs whatever the outcome once the already-active check has passed, so a password that is not
  // to be remembered does not stay in the settings after the attempt.
  if (!a.RememberPassword) a.Password.clear();
  return mounted;
}

void TDataModuleMainMenu::MountAutomaticAccounts() {
  const TDriveConfiguration& d = s_.Configuration->Drive;
  // batchMount_ holds back TellOverLimit during the loop, so all the refused accounts appear in
  // one box.
  batchMount_ = true;
  for (int i = 0; i < ConfiguredAccounts(d); ++i)
    if (d.Account(i).AutoMount) MountAccount(i);
  batchMount_ = false;
  TellOverLimit();
}

void TDataModuleMainMenu::QuickConnect() {
  TDriveConfiguration& d = s_.Configuration->Drive;
  TDriveAccountConfiguration& quick = d.Account(-1);
  // The quick account is reset to the defaults before each quick connect, so nothing from the last
  // one carries over.
  quick = s_.Configuration->DefaultAccount();
  if (!LoginDialog(-1, false)) return;
  for (int slot = 0; slot < kDriveSlots; ++slot)
    if (s_.Drives->GetMountState(slot) != 0 && s_.Drives->GetUsername(slot) == quick.Username) {
      Box(Common::FillText(Text("DriveAlreadyActiveText"), quick.Username), bkError);
      quick.Password.clear();
      return;
    }
  // When the typed user is a configured account, that account is mounted with the typed password
  // and no drive letter. Its letter is then restored, and its stored password too if it is
  // remembered; otherwise MountAccount has already cleared the password.
  for (int i = 0; i < ConfiguredAccounts(d); ++i) {
    TDriveAccountConfiguration& a = d.Account(i);
    if (a.Username != quick.Username) continue;
    const std::string password = a.Password;
    const int32_t letter = a.DriveLetter;
    a.Password = quick.Password;
    a.DriveLetter = 0;
    quick.Password.clear();
    MountAccount(i);
    a.DriveLetter = letter;
    if (a.RememberPassword) a.Password = password;
    return;
  }
  int slot = -1;
  // Without a free slot, Mount is not called and slot stays -1. That case and a failed Mount both
  // end in the over-limit warning.
  if (SlotAvailable()) slot = s_.Drives->Mount(s_.Configuration->MountParameters(-1, TrayWindow()));
  const std::string user = quick.Username;
  quick.Password.clear();
  if (slot < 0) {
    overLimit_.push_back(user);
    TellOverLimit();
    return;
  }
  // One menu item per quick drive, placed before the unmount-all item. It carries its slot so it
  // can be removed when that slot's drive ends.
  auto* item = new QAction(QString::fromStdString(Common::FillText(Text("DeactivateTemporaryDisk"), user)), this);
  item->setProperty(kQuickConnectSlot, slot);
  // Uses the first online icon when that set has one, and the application icon otherwise.
  item->setIcon(online_.Count() > 0 ? online_.At(0) : ApplicationIcon());
  connect(item, &QAction::triggered, this, [this, slot] { s_.Hooks.ShowShutDownDialog(smUnmount, slot); });
  menu_.insertAction(Item("MenuItemUnmountAll"), item);
}

void TDataModuleMainMenu::ShowDriveBalloon(const std::string& Key, const std::string& User, TBalloonKind Icon,
                                           int DurationMs, const std::string& Title) {
  tray_->ShowBalloon(QString::fromStdString(Common::FillText(Text(Key), User)), QString::fromStdString(Title), Icon,
                     DurationMs);
}

// WParam carries the slot for the messages handled here. Each handled message ends with a tray
// update and returns 0; unknown messages return 0 without one.
intptr_t TDataModuleMainMenu::HandleMessage(const Platform::TMessage& Message) {
  const int slot = int(Message.WParam);
  const bool notify = s_.Configuration->Drive.ShowNotifications;
  switch (Message.Msg) {
    case 0x701:
      // Stores this process id in the shared block, when the block exists, each time this message
      // arrives.
      if (Common::SharedBlock) Common::SharedBlock->NotifyWindow = int32_t(::getpid());
      UpdateTrayState();
      // An end may ask for a password or show the failure.
      if (Message.LParam == 0)
        Defer(Message);
      else
        MountStateChanged(slot, int(Message.LParam));
      break;
    case 0x702: {
      lastBalloon_ = 1;
      lastBalloonSlot_ = slot;
      // Here the activation balloon always carries the warning icon; the write-error dialog is
      // closed afterwards.
      bool offline = s_.Drives->GetOffline(slot);
      if (notify)
        ShowDriveBalloon(offline ? "DriveActivatedOffline" : "DriveActivatedOnline", s_.Drives->GetUsername(slot),
                         bkWarn, 3000);
      s_.Hooks.CloseWriteErrorDialog();
      break;
    }
    case 0x703:
      Defer(Message);
      break;
    case 0x704:
      // Stores the transfer count that ComputeTrayState reads when it chooses the synchronize
      // icon.
      transfers_ = int32_t(Message.LParam);
      break;
    case 0x705:
    case 0x706: {
      // Both messages clear lastBalloon_, so a click on this balloon opens nothing.
      lastBalloon_ = 0;
      // After a change was given up, the queue's end is not everything sent.
      const bool lost = Message.Msg == 0x706 && slot >= 0 && slot < kDriveSlots && gaveUp_[size_t(slot)];
      // The slot's given-up mark is read once and then cleared here. The slot is range-checked
      // because it indexes gaveUp_.
      if (Message.Msg == 0x706 && slot >= 0 && slot < kDriveSlots) gaveUp_[size_t(slot)] = false;
      if (notify)
        ShowDriveBalloon(Message.Msg == 0x705 ? "TotalCachingPolicyReached"
                         : lost              ? "TransfersEndedWithLoss"
                                             : "AllTransfertsComplete",
                         s_.Drives->GetUsername(slot), lost ? bkWarn : bkInfo, 5000);
      break;
    }
    case 0x707:
      // A non-zero LParam selects the log-off mode and zero selects shut-down; no slot is given
      // (-1).
      s_.Hooks.ShowShutDownDialog(Message.LParam != 0 ? smLogOff : smShutDown, -1);
      break;
    case 0x70B:
      Defer(Message);
      break;
    default:
      return 0;
  }
  UpdateTrayState();
  return 0;
}

// Queues the message and schedules a single queued call to AnswerDeferred. While that call is
// pending or running, later messages only join the queue. The dialogs they lead to therefore open
// from the event loop, after HandleMessage has returned.
void TDataModuleMainMenu::Defer(const Platform::TMessage& Message) {
  deferred_.push_back(Message);
  if (answering_) return;
  answering_ = true;
  QMetaObject::invokeMethod(this, &TDataModuleMainMenu::AnswerDeferred, Qt::QueuedConnection);
}

void TDataModuleMainMenu::AnswerDeferred() {
  // Answers one message at a time, in arrival order. Messages posted while a dialog is open join
  // the queue and are answered by this same loop.
  while (!deferred_.empty()) {
    const Platform::TMessage m = deferred_.front();
    deferred_.pop_front();
    const int slot = int(m.WParam);
    void* request = reinterpret_cast<void*>(m.LParam);
    if (m.Msg == 0x701) {
      MountStateChanged(slot, 0);
    } else if (m.Msg == 0x703) {
      TModal modal(*this);
      // The slot of the writing drive is read before the dialog. An answer of 1 sets that slot's
      // gaveUp_ mark, which turns the next 0x706 balloon into the loss warning.
      const int32_t writer = s_.Drives->GetWriteRequestDriveIndex(request);
      if (s_.Hooks.AskWriteError(request) == 1 && writer >= 0 && writer < kDriveSlots) gaveUp_[size_t(writer)] = true;
    } else {
      // The only other deferred message is 0x70B, which goes to the conflict dialog.
      SyncConflict(slot, request);
    }
    UpdateTrayState();
  }
  answering_ = false;
}

// State 2 only shows the activation balloon, and state 0 handles the end of a drive. Any other
// state does nothing.
void TDataModuleMainMenu::MountStateChanged(int Slot, int State) {
  const bool notify = s_.Configuration->Drive.ShowNotifications;
  if (State == 2) {
    lastBalloon_ = 1;
    lastBalloonSlot_ = Slot;
    if (notify) {
      bool offline = s_.Drives->GetOffline(Slot);
      ShowDriveBalloon(offline ? "DriveActivatedOffline" : "DriveActivatedOnline", s_.Drives->GetUsername(Slot),
                       offline ? bkWarn : bkInfo, 3000);
    }
    return;
  }
  if (State != 0) return;
  // The slot's quick-connect menu item is removed whatever happens next.
  RemoveQuickConnectItems(Slot);
  // The end of a drive whose slot already holds the next one (mounted since
  // the end was posted) concerns nothing left: the new drive stays.
  if (s_.Drives->GetMountState(Slot) != 0) return;
  const int32_t code = s_.Drives->GetMountErrorCode(Slot);
  const std::string user = s_.Drives->GetUsername(Slot);
  bool failed = code != 0;
  // Code 0 is a normal end. A refused login is retried: a user without a configured account goes
  // back through quick connect, whose own outcome then counts, and a configured account is
  // remounted with the dialog forced. Any other code is a failure.
  if (code == 0) {
    lastBalloon_ = 0;
    if (notify) ShowDriveBalloon("DriveDeactivated", "", bkInfo, 3000);
  } else if (code == kLoginRefused || code == kDriveLoginRefused) {
    const TDriveConfiguration& d = s_.Configuration->Drive;
    int account = -1;
    for (int i = 0; i < ConfiguredAccounts(d) && account < 0; ++i)
      if (d.Account(i).Username == user) account = i;
    if (account < 0) {
      QuickConnect();
      failed = false;
    } else {
      failed = !MountAccount(account, true);
    }
  }
  if (failed) {
    // The error dialog receives the code and text now, so a click on the balloon, with
    // lastBalloon_ set to 2, can show them.
    if (s_.MountErrorDialog) s_.MountErrorDialog->SetError(code, s_.Drives->GetMountErrorText(Slot));
    lastBalloon_ = 2;
    lastBalloonSlot_ = Slot;
    tray_->ShowBalloon(QString::fromStdString(Common::FillText(Text("FailedToActivateDrive"), user) + "\n" +
                                              Text("ClickThereForMoreInfo")),
                       QString::fromStdString("Dravel drive - " + Text("Error")), bkFail, 60000);
  }
  // Every path that gets past the check above releases the ended slot, after the retry and the
  // failure report have read its code, text and user.
  s_.Drives->Unmount(Slot);
}

// Removes every menu item whose slot property equals Slot; deleting each action is left to the
// event loop.
void TDataModuleMainMenu::RemoveQuickConnectItems(int Slot) {
  for (QAction* action : menu_.actions())
    if (action->property(kQuickConnectSlot).isValid() && action->property(kQuickConnectSlot).toInt() == Slot) {
      menu_.removeAction(action);
      action->deleteLater();
    }
}

// Prefers Qt's active modal widget, and falls back to a visible login dialog. Returns whether a
// dialog was brought forward.
bool TDataModuleMainMenu::RaiseModalDialog() {
  QWidget* modal = QApplication::activeModalWidget();
  if (!modal && s_.LoginDialog && s_.LoginDialog->isVisible()) modal = s_.LoginDialog;
  if (!modal) return false;
  modal->show();
  modal->raise();
  modal->activateWindow();
  return true;
}

// Returns true only when a drive panel exists, and that panel is then opened with false.
bool TDataModuleMainMenu::SecondStart() {
  // While a dialog waits for the user, the panel would open behind it and
  // not answer: the dialog comes forward instead.
  if (modal_ > 0 || QApplication::activeModalWidget()) {
    RaiseModalDialog();
    return false;
  }
  if (s_.DrivePanel) s_.DrivePanel->Open(false);
  return s_.DrivePanel != nullptr;
}

void TDataModuleMainMenu::SyncConflict(int Slot, void* Request) {
  TModal modal(*this);
  s_.Hooks.AskSyncConflict(Slot, Request);
}

// What a click does depends on the last balloon: 1 opens the folder of the slot's drive letter, 2
// shows the mount error dialog, and 0 does nothing.
void TDataModuleMainMenu::BalloonClicked() {
  if (lastBalloon_ == 1 && lastBalloonSlot_ >= 0) {
    int letter = s_.Drives->GetDriveLetter(lastBalloonSlot_);
    if (letter != 0 && s_.Opener) s_.Opener->OpenFolder(MountPointOf(char(letter)));
  } else if (lastBalloon_ == 2 && s_.MountErrorDialog && s_.Dialogs) {
    TModal modal(*this);
    s_.Dialogs->ShowModal(s_.MountErrorDialog);
  }
}

}  // namespace Dravel
