// TDataModuleMainMenu: the centre of the running program. It owns the tray
// icon and its popup menu, the message endpoint the libraries post to, and the
// one-second main timer; it mounts and unmounts the drive accounts through the
// drive library, keeps the tray in step with the drive states and answers the
// drive library's notifications.
//
// Menu building and drive options: UnitMainMenu.cpp; mounting, the login
// dialog, the tray state and the notifications: UnitDriveControl.cpp.
#pragma once

#include <QMenu>
#include <QObject>
#include <QTimer>
#include <array>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Dravel/Seams.h"
#include "Settings/UnitConfiguration.h"
#include <QString>
#include "Dravel/UnitLocalize.h"
#include "Dravel/UnitTrayIcon.h"
#include "Platform/Messages.h"

class QAction;

namespace Dravel {

class TFormDriveConfigurationDialog;
struct TSpaceProbe;
class TFormLoginDialog;
class TFormMountErrorDialog;

// Where the data module hands over to the dialogs of the shutdown, write-error,
// conflict and publication parts. Each has a default that keeps data safe
// until the dialog is connected.
struct TMainMenuHooks {
  // Shutdown dialog in Mode for Slot (-1: all drives). Default: unmount at once
  // (smUnmount), leave (smExit), nothing otherwise.
  std::function<void(TShutDownMode Mode, int Slot)> ShowShutDownDialog;
  // Message 0x703: a write request failed twice; answer it once through
  // FS_SetWriteRequestStatus and return the answer. Default: retry (2), so
  // nothing is given up.
  std::function<int32_t(void* Request)> AskWriteError;
  // Message 0x702 closes a shown write-error dialog with its retry answer.
  std::function<void()> CloseWriteErrorDialog;
  // Message 0x70B: the drive of Slot found a newer copy on the server; answer
  // once through FS_SetSyncWriteStatus (0 keeps the most recent version, 1 the
  // one modified on this computer). Default: 1 (the local change reaches the
  // server).
  std::function<void(int Slot, void* Request)> AskSyncConflict;
  // "Configurer l'album photo Selvo" for account Index. Default: the login
  // dialog when the password is missing, then the album page of the service
  // in the browser with a one-time web login.
  std::function<void(int Index)> ConfigurePhotoAlbum;
  // Every tick of the main timer, with the milliseconds since the start (the
  // update check and the version report). Default: nothing.
  std::function<void(int64_t MsSinceStart)> MainTimer;
  // "Utilitaire Dravel backup" (Restore: on its restore page) and
  // "Sauvegarder maintenant". Default: nothing.
  std::function<void(bool Restore)> OpenBackupPanel;
  std::function<void()> BackupNow;
  // "Interrompre la sauvegarde en cours": the running backup stops. Default:
  // the engine is told to stop.
  std::function<void()> StopBackup;
};

// Whether something is mounted on Folder now (/proc/self/mountinfo).
bool IsMountedNow(const std::string& Folder);

struct TMainMenuServices {
  TConfiguration* Configuration = nullptr;
  TLocalizer* Localizer = nullptr;
  ITrayHost* TrayHost = nullptr;
  IDriveLibrary* Drives = nullptr;
  IBackupLibrary* Backup = nullptr;
  IClock* Clock = nullptr;
  IDialogs* Dialogs = nullptr;  // may be null: no box is shown, dialogs answer Cancel
  IOpener* Opener = nullptr;    // may be null
  TFormDriveConfigurationDialog* DrivePanel = nullptr;
  TFormLoginDialog* LoginDialog = nullptr;
  TFormMountErrorDialog* MountErrorDialog = nullptr;
  std::string IconFolder;  // the five icon sets: <folder>/<Set><n>.png
  // Where letter L shows (<MountRoot>/L); empty: DRAVEL_MOUNT_ROOT, else ~/Selvo.
  std::string MountRoot;
  // Whether something is mounted at the folder of a letter. Default: /proc/self/mountinfo.
  std::function<bool(const std::string& Folder)> IsMounted;
  // Moves one folder entry (file or folder) From to To, where To does not
  // exist yet. Default: rename, or copy then remove across file systems.
  std::function<bool(const std::string& From, const std::string& To)> MoveEntry;
  // The used and total bytes of the drive at a mount point (run on a worker
  // thread). Default: statvfs, which the drive answers from the account's quota.
  std::function<bool(const std::string& Folder, int64_t& Used, int64_t& Total)> DriveSpace;
  TMainMenuHooks Hooks;
};

// The bandwidth steps of the menus and control panels, bytes per second, in
// the binary units every size and speed text shows (1 Ko = 1024 bytes), so
// that "200 Ko/s" chosen in a menu shows as 200 Ko/s while it runs.
inline constexpr int32_t kKilo = 1024, kMega = 1024 * 1024, kGiga = 1024 * 1024 * 1024;
inline constexpr std::array<int32_t, 19> kBandwidthSteps = {
    0,          1 * kKilo,   5 * kKilo,   10 * kKilo,  20 * kKilo,  50 * kKilo,  100 * kKilo,
    200 * kKilo, 500 * kKilo, 1 * kMega,   2 * kMega,   5 * kMega,   10 * kMega,  20 * kMega,
    50 * kMega, 100 * kMega, 200 * kMega, 500 * kMega, 1 * kGiga};
// The decimal steps that settings files of earlier versions hold; each still
// means its step.
inline constexpr std::array<int32_t, 19> kDecimalBandwidthSteps = {
    0,         1000,       5000,       10000,      20000,       50000,       100000,
    200000,    500000,     1000000,    2000000,    5000000,     10000000,    20000000,
    50000000,  100000000,  200000000,  500000000,  1000000000};
// The step of a stored value: the step it names exactly (binary or decimal),
// else the largest step not above it (0 for negative values).
int BandwidthIndex(int64_t Value);
// The step of Index; 0 outside 0..18.
int32_t BandwidthValue(int Index);
// The caption of step Index in the current language ("200 Ko/s", "1 Mo/s";
// index 0 is "Unlimited"), for the tray menu and the control panels.
QString BandwidthCaption(const TLocalizer& Texts, int Index);

// The drive-state lists of the tooltip and the icon set they select.
enum TTrayIconSet { tsInactive, tsConnection, tsSynchronize, tsOnline, tsOffline };
struct TTrayState {
  std::string ToolTip;
  TTrayIconSet IconSet = tsInactive;
};
TTrayState ComputeTrayState(IDriveLibrary& Drives, const TLocalizer& Texts, int32_t TransferCount);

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
  TTrayIconSet IconSet() const { return iconSet_; }
  int ModalCount() const { return modal_; }
  int32_t TransferCount() const { return transfers_; }
  int LastBalloonKind() const { return lastBalloon_; }

  // Mounts every configured account whose automatic mounting is on.
  void MountAutomaticAccounts();
  // Mount account i (0..256, or -1 for quick connect); Force shows the login
  // dialog even when a password is known. False when nothing was asked of the
  // drive library.
  bool MountAccount(int Index, bool Force = false);
  // The login dialog for account Index; true when a user name was given.
  bool LoginDialog(int Index, bool Force);
  void QuickConnect();
  // The slot of a user name (exact) or of a letter (active drives,
  // case-insensitive); -1 when none.
  int SlotOfUser(const std::string& Username);
  int SlotOfLetter(char Letter);

  // Drive options: the snapshot taken before the settings change, then the
  // change applied (a mounted drive whose connection changed is unmounted
  // and mounted again with the new settings, on its new letter; cache folder
  // moved; bandwidth).
  void TakeSnapshot();
  void ApplyDriveOptions();
  // The whole change of drive options in one call, for the menu and the
  // drive control panel: snapshot, Change applied to the settings, all
  // settings saved, ApplyDriveOptions(), and the panel reloaded when shown.
  void ChangeDriveOptions(const std::function<void(TDriveConfiguration&)>& Change);
  // Called with the user's choice from one of the Options submenus: only
  // that submenu's setting changes.
  void OptionChosen(QAction* Item);

  // A second start of the program: a modal dialog that is up (the login
  // dialog...) comes forward; otherwise the drive control panel opens. True
  // when the panel was opened.
  bool SecondStart();
  // Brings the dialog forward that keeps the program modal; false when none.
  bool RaiseModalDialog();
  // The used and total space of account 0's mounted drive, as last measured
  // (a worker thread measures it when the menu opens); -1 when unknown.
  void SpaceOfDrive(int64_t& Used, int64_t& Total) const;

  // The exit path: every drive unmounted, any backup stopped.
  void Shutdown();
  // The menu as it shows when opened.
  void PrepareMenu();
  void UpdateTrayState();
  // A click on the last balloon.
  void BalloonClicked();
  // Handles one message as the tray window does; the endpoint's pump calls it.
  intptr_t HandleMessage(const Platform::TMessage& Message);
  // Runs the messages waiting on the tray window now.
  void ProcessMessages();

  std::string MountPointOf(char Letter) const;
  QAction* Item(const char* Name) const;

 signals:
  void ExitRequested();

 private:
  // Counts a modal dialog or wait: tray clicks then only bring the program forward.
  struct TModal {
    TDataModuleMainMenu& Module;
    explicit TModal(TDataModuleMainMenu& M) : Module(M) { ++Module.modal_; }
    ~TModal() { --Module.modal_; }
  };
  void BuildMenu();
  void MainTimerTick();
  void MountStateChanged(int Slot, int State);
  // What may open a modal dialog (a mount that ended, 0x703, 0x70B) is dealt
  // with once the delivery has returned, one at a time: the timer that
  // delivers the library's messages does not fire inside its own handler, so
  // the other messages (back online, transfers) keep coming while the user
  // answers; one that comes meanwhile waits for its turn.
  void Defer(const Platform::TMessage& Message);
  void AnswerDeferred();
  void SyncConflict(int Slot, void* Request);
  void ShowDriveBalloon(const std::string& Key, const std::string& User, TBalloonKind Icon, int DurationMs,
                        const std::string& Title = "Dravel drive");
  void Box(const std::string& Text, TBoxKind Kind);
  bool SlotAvailable();
  void TellOverLimit();
  void MoveCacheFolder();
  void AddAccountItems();
  void FillDriveLetters();
  void MeasureSpace(int Slot);
  void RemoveQuickConnectItems(int Slot);
  void ShowAbout();
  std::string Text(const std::string& Key) const { return s_.Localizer->Text(Key); }

  TMainMenuServices s_;
  QMenu menu_;
  QMenu* options_ = nullptr;
  QMenu* letters_ = nullptr;
  QMenu* cache_ = nullptr;
  QMenu* upload_ = nullptr;
  QMenu* download_ = nullptr;
  std::unique_ptr<TTrayIcon> tray_;
  TIcons inactive_, offline_, online_, connection_, synchronize_;
  TTrayIconSet iconSet_ = tsInactive;
  bool iconSetChosen_ = false;
  QTimer mainTimer_, pumpTimer_;
  Platform::TMessageQueue endpoint_;
  int64_t created_ = 0;
  int64_t ticks_ = 0;
  bool shutDown_ = false;
  int modal_ = 0;
  int32_t transfers_ = 0;
  int lastBalloon_ = 0, lastBalloonSlot_ = -1;
  // Before a change of drive options: who was mounted, and the settings.
  std::vector<std::string> snapshotUsers_;
  TDriveConfiguration snapshot_;
  // Accounts left inactive because every drive slot was taken.
  std::vector<std::string> overLimit_;
  bool batchMount_ = false;
  std::deque<Platform::TMessage> deferred_;
  bool answering_ = false;
  // Drives where the user gave a change up since their queue last emptied:
  // the end of their transfers is then no "all transfers are complete".
  std::array<bool, kDriveSlots> gaveUp_{};
  // Account 0's drive space, measured off the GUI thread (statvfs of its mount
  // point may wait for the server).
  std::shared_ptr<TSpaceProbe> space_;
  QObject* clickGuard_ = nullptr;  // menus answer the left button only
};

}  // namespace Dravel
