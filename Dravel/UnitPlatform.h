// The program's implementations of the seams of Seams.h and UnitTrayIcon.h.
#pragma once

#include <QSystemTrayIcon>
#include <memory>
#include <string>

#include "Dravel/Seams.h"
#include "Dravel/UnitShell.h"
#include "Dravel/UnitTrayIcon.h"

namespace Dravel {

// Implements IDialogs; the program makes one instance and routes every message box through it,
// including the settings' ShowError reports and the drive panel's save failures.
class TQtDialogs : public IDialogs {
 public:
  // Callers compare the result with brYes when they ask with bbYesNo; a null Owner gives a box
  // with no parent window, as the program's own box helper does.
  TBoxResult MessageBox(QWidget* Owner, const std::string& Text, const std::string& Title, TBoxKind Kind,
                        TBoxButtons Buttons) override;
  int ShowModal(QDialog* Form) override;
  std::string SaveFileName(QWidget* Owner, const std::string& Title, const std::string& Filter,
                           const std::string& Preset) override;
};

// The desktop's opener through a shell worker thread (UnitShell); false with
// errno set when it failed.
class TDesktopOpener : public IOpener {
 public:
  // Counter is handed to the shell worker unchanged; the program builds its opener without one, so
  // the worker gets null.
  explicit TDesktopOpener(IModalCounter* Counter = nullptr) : shell_(Counter) {}
  bool OpenUrl(const std::string& Url) override;
  bool OpenFolder(const std::string& Path) override;
  // Gives callers direct access to the worker; the reference stays valid only as long as this
  // opener lives.
  TShell& Shell() { return shell_; }

 private:
  TShell shell_;
};

// The user's idle time comes from the X server's screen-saver extension
// (libXss, looked up at run time) on the display the program shows on; where
// there is none (Wayland without XWayland's input, no display) it is unknown.
class TSystemClock : public IClock {
 public:
  TDateTime Now() override;
  int64_t TickMs() override;
  int64_t IdleMs() override;
};

// Asks systemd-logind through loginctl/systemctl.
class TSessionManager : public ISessionManager {
 public:
  // The program ignores the result: after a failed component check it calls Reboot only when the
  // user answers Yes, and then still returns unless started with Force.
  bool Reboot() override;
  bool Shutdown() override;
  bool Logout() override;
};

// The drive library's FS_ exports, looked up in libdvdrv.so. A library
// without them reports no drives.
class TDriveExports : public IDriveLibrary {
 public:
  // The program passes the folder of its own executable here, and builds this object before any
  // form that reads the drives.
  explicit TDriveExports(const std::string& ApplicationFolder);
  // loaded_ starts false; the program never consults Loaded, so every method must answer sensibly
  // without the exports.
  bool Loaded() const { return loaded_; }
  int32_t Mount(const Common::TMountConfiguration& Config) override;
  void Unmount(int32_t Slot) override;
  void UnmountAll() override;
  int32_t GetMountState(int32_t Slot) override;
  int32_t GetMountErrorCode(int32_t Slot) override;
  std::string GetMountErrorText(int32_t Slot) override;
  bool GetOffline(int32_t Slot) override;
  std::string GetUsername(int32_t Slot) override;
  std::string GetPassword(int32_t Slot) override;
  int32_t GetDriveLetter(int32_t Slot) override;
  void AssignBandwidthLimits(int32_t Upload, int32_t Download) override;
  void Lock(int32_t Slot) override;
  void Unlock(int32_t Slot) override;
  int32_t GetWriteQueueCount(int32_t Slot) override;
  int64_t GetWriteQueueVolume(int32_t Slot) override;
  std::string GetWriteQueueCurrentPath(int32_t Slot) override;
  int64_t GetWriteQueueCurrentProgress(int32_t Slot) override;
  int32_t GetWriteQueueSpeed(int32_t Slot) override;
  int32_t GetNodeStatus(int32_t Slot, const std::string& Path) override;
  int32_t GetNodeWriteQueueCount(int32_t Slot, const std::string& Path) override;
  int64_t GetNodeWriteQueueVolume(int32_t Slot, const std::string& Path) override;
  int32_t GetWriteRequestType(void* Request) override;
  int32_t GetWriteRequestDriveIndex(void* Request) override;
  int32_t GetWriteRequestErrorCode(void* Request) override;
  std::string GetWriteRequestErrorText(void* Request) override;
  std::string GetWriteRequestPath(void* Request) override;
  std::string GetWriteRequestFileName(void* Request) override;
  void SetWriteRequestStatus(void* Request, int32_t Status) override;
  std::string GetSyncWriteFileName(void* Request) override;
  TDateTime GetSyncWriteDate1(void* Request) override;
  TDateTime GetSyncWriteDate2(void* Request) override;
  void SetSyncWriteStatus(void* Request, int32_t Status) override;
  int64_t GetUsedCacheSpace(int32_t Slot) override;
  void ClearCache(int32_t Slot) override;

 private:
  bool loaded_ = false;
  // Each export starts null. Mount takes its configuration by const reference, but mount_ takes it
  // by value, so the structure is copied into the call.
  int32_t (*mount_)(Common::TMountConfiguration) = nullptr;
  void (*unmount_)(int32_t) = nullptr;
  void (*unmountAll_)() = nullptr;
  int32_t (*state_)(int32_t) = nullptr;
  int32_t (*errorCode_)(int32_t) = nullptr;
  // The text exports return C strings, while the matching public methods return std::string.
  const char* (*errorText_)(int32_t) = nullptr;
  // The export reports an int32_t, while GetOffline answers with a bool.
  int32_t (*offline_)(int32_t) = nullptr;
  const char* (*username_)(int32_t) = nullptr;
  const char* (*password_)(int32_t) = nullptr;
  int32_t (*letter_)(int32_t) = nullptr;
  void (*bandwidth_)(int32_t, int32_t) = nullptr;
  // The write queue, the nodes and the questions.
  void (*lock_)(int32_t) = nullptr;
  // Locking is per slot, so one drive's lock leaves the others alone.
  void (*unlock_)(int32_t) = nullptr;
  int32_t (*count_)(int32_t) = nullptr;
  int64_t (*volume_)(int32_t) = nullptr;
  const char* (*currentPath_)(int32_t) = nullptr;
  int64_t (*currentProgress_)(int32_t) = nullptr;
  int32_t (*speed_)(int32_t) = nullptr;
  // The node exports take a slot and a C path; GetNodeStatus and its siblings take the path as
  // std::string.
  int32_t (*nodeStatus_)(int32_t, const char*) = nullptr;
  int32_t (*nodeCount_)(int32_t, const char*) = nullptr;
  int64_t (*nodeVolume_)(int32_t, const char*) = nullptr;
  // Requests are opaque pointers from the library; the program passes them through its
  // AskWriteError and AskSyncConflict hooks to the write-error and conflict dialogs, which answer
  // through these getters and the status setters.
  int32_t (*requestType_)(void*) = nullptr;
  int32_t (*requestSlot_)(void*) = nullptr;
  const char* (*requestErrorText_)(void*) = nullptr;
  int32_t (*requestErrorCode_)(void*) = nullptr;
  const char* (*requestPath_)(void*) = nullptr;
  const char* (*requestFileName_)(void*) = nullptr;
  void (*setRequestStatus_)(void*, int32_t) = nullptr;
  const char* (*syncFileName_)(void*) = nullptr;
  // The dates come from the library as doubles and are returned as TDateTime.
  double (*syncDate1_)(void*) = nullptr;
  double (*syncDate2_)(void*) = nullptr;
  void (*setSyncStatus_)(void*, int32_t) = nullptr;
  int64_t (*usedCache_)(int32_t) = nullptr;
  void (*clearCache_)(int32_t) = nullptr;
};

// The backup engine's BK_ exports.
class TBackupExports : public IBackupLibrary {
 public:
  int32_t State() override;
  void Stop() override;
  void AssignBandwidthLimits(int32_t Upload, int32_t Download) override;
  void SetConnections(int32_t Count) override;
  int32_t ErrorCode() override;
  std::string ErrorText() override;
  bool IsReady() override;
  void Clear() override;
  void Read(const Common::TBackupEngineConfiguration& P) override;
  void Write(const Common::TBackupEngineConfiguration& P) override;
  // Folders and Files are tests that choose what to restore; the destination is a UTF-16 string,
  // unlike the other paths here.
  void Restore(const Common::TBackupEngineConfiguration& P, TRestoreFolderTest Folders, TRestoreFileTest Files,
               const std::u16string& Destination) override;
  void Delete(const Common::TBackupEngineConfiguration& P) override;
  void Restart(const Common::TBackupEngineConfiguration& P) override;
  // Unlike the drive library's Lock, this takes no slot and covers the whole engine.
  void Lock() override;
  void Unlock() override;
  int32_t BackupCount() override;
  // Backups are walked by index: BackupCount, then BackupRootCount(i) and BackupRoot(i, r), then
  // SubNodeCount and SubNode from each node.
  TDateTime BackupDate(int32_t i) override;
  int32_t BackupState(int32_t i) override;
  int32_t BackupRootCount(int32_t i) override;
  TBackupNode BackupRoot(int32_t i, int32_t r) override;
  int32_t NodeType(TBackupNode n) override;
  std::string NodeName(TBackupNode n) override;
  int32_t NodeState(TBackupNode n) override;
  int64_t NodeSize(TBackupNode n) override;
  TDateTime NodeDate(TBackupNode n) override;
  int32_t SubNodeCount(TBackupNode n) override;
  TBackupNode SubNode(TBackupNode n, int32_t i) override;
  int64_t UsedSpace() override;
  int64_t AvailableSpace() override;
  int32_t JobCount() override;
  int64_t JobVolume() override;
  std::string CurrentJob() override;
  int64_t CurrentJobProgress() override;
  int32_t Speed() override;
  int32_t ErrorCount() override;
  // The three strings shape the report: a header before file errors, one before folder errors, and
  // a format for each group.
  std::string Errors(const std::string& FileHeader, const std::string& FolderHeader,
                     const std::string& GroupFormat) override;
  // The names, the error code and the error text come back through the reference parameters, next
  // to the bool result.
  bool EnumerateBackupNames(const Common::TBackupEngineConfiguration& P, std::string& Names, int32_t& ErrorCode,
                            std::string& ErrorText) override;
};

// Whether a "balloon clicked" from the tray came from a click on the balloon
// itself. Qt's own tray icon also reports one for any press on the icon while
// a balloon shows, a right-click included: that one only opens the menu.
bool BalloonItselfClicked();

// The program makes two of these, one for the drive menu and one for the backup panel. It wires
// each icon's activated and messageClicked signals through Tray().
class TQtTrayHost : public ITrayHost {
 public:
  TQtTrayHost();
  void SetIcon(const QIcon& Icon) override { tray_.setIcon(Icon); }
  void SetToolTip(const QString& Text) override { tray_.setToolTip(Text); }
  void SetVisible(bool Visible) override { tray_.setVisible(Visible); }
  void ShowMessage(const QString& Title, const QString& Text, int Kind, int DurationMs) override;
  // Qt's tray icon does not take ownership of the menu, so Menu must outlive its use here.
  void SetMenu(QMenu* Menu) override { tray_.setContextMenu(Menu); }
  QSystemTrayIcon& Tray() { return tray_; }

 private:
  // Held by value, so the icon is destroyed with its host.
  QSystemTrayIcon tray_;
};

}  // namespace Dravel
