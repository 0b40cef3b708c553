// What the tray program needs from the desktop and the system, behind small
// interfaces, so that tests run it headless and fast: the tray icon, modal
// message boxes, opening URLs and folders, the clock and idle time, the session
// manager, the system-integration options and the drive library's exports.
// The program's own implementations live in UnitPlatform.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Common/Configuration.h"
#include "Platform/Time.h"
#include "Settings/Integration.h"

class QDialog;
class QWidget;

namespace Dravel {

using Platform::TDateTime;

enum TBoxKind { bkInformation, bkWarning, bkError, bkQuestion };
enum TBoxButtons { bbOk, bbYesNo, bbYesNoCancel, bbOkCancel };
enum TBoxResult { brOk, brYes, brNo, brCancel };

class IDialogs {
 public:
  virtual ~IDialogs() = default;
  // A modal box; Owner null means no owner window, brought to the foreground.
  virtual TBoxResult MessageBox(QWidget* Owner, const std::string& Text, const std::string& Title, TBoxKind Kind,
                                TBoxButtons Buttons) = 0;
  // Shows a form modally and returns its result (QDialog::exec()); tests
  // answer in the form's place by pressing its buttons.
  virtual int ShowModal(QDialog* Form) = 0;
  // The "save as" dialog, preset with a file name; empty when cancelled.
  virtual std::string SaveFileName(QWidget* Owner, const std::string& Title, const std::string& Filter,
                                   const std::string& Preset) = 0;
};

class IOpener {
 public:
  virtual ~IOpener() = default;
  virtual bool OpenUrl(const std::string& Url) = 0;
  virtual bool OpenFolder(const std::string& Path) = 0;
};

class IClock {
 public:
  virtual ~IClock() = default;
  virtual TDateTime Now() = 0;
  // Steady milliseconds, for intervals.
  virtual int64_t TickMs() = 0;
  // Milliseconds since the user's last input; -1 when the desktop cannot tell.
  virtual int64_t IdleMs() = 0;
};

// Modes of the shutdown dialog: what happens once the uploads are done.
enum TShutDownMode { smShowState = 0, smUnmount = 1, smExit = 2, smLogOff = 3, smShutDown = 4, smReboot = 5 };

class ISessionManager {
 public:
  virtual ~ISessionManager() = default;
  virtual bool Reboot() = 0;
  virtual bool Shutdown() = 0;
  virtual bool Logout() = 0;
};

// IIntegration (the integration options) is the settings library's: Settings/Integration.h.

// The FS_ exports of the drive library that the program calls.
class IDriveLibrary {
 public:
  virtual ~IDriveLibrary() = default;
  // The write queue and the nodes of a drive (the shutdown and publication
  // dialogs), and the two questions a writer asks (write error: type, slot,
  // error text, server path, local file; newer server copy: server path, the
  // local and the server change dates). Each question is answered once: a
  // write error with 1 (give the change up) or 2 (retry), or 0 (unmount).
  // What a fake leaves out answers as an empty slot does.
  virtual void Lock(int32_t) {}
  virtual void Unlock(int32_t) {}
  virtual int32_t GetWriteQueueCount(int32_t) { return {}; }
  virtual int64_t GetWriteQueueVolume(int32_t) { return {}; }
  virtual std::string GetWriteQueueCurrentPath(int32_t) { return {}; }
  virtual int64_t GetWriteQueueCurrentProgress(int32_t) { return {}; }
  virtual int32_t GetWriteQueueSpeed(int32_t) { return {}; }
  virtual int32_t GetNodeStatus(int32_t, const std::string&) { return {}; }
  virtual int32_t GetNodeWriteQueueCount(int32_t, const std::string&) { return {}; }
  virtual int64_t GetNodeWriteQueueVolume(int32_t, const std::string&) { return {}; }
  virtual int32_t GetWriteRequestType(void*) { return {}; }
  virtual int32_t GetWriteRequestDriveIndex(void*) { return {}; }
  virtual int32_t GetWriteRequestErrorCode(void*) { return {}; }
  virtual std::string GetWriteRequestErrorText(void*) { return {}; }
  virtual std::string GetWriteRequestPath(void*) { return {}; }
  virtual std::string GetWriteRequestFileName(void*) { return {}; }
  virtual void SetWriteRequestStatus(void*, int32_t) {}
  virtual std::string GetSyncWriteFileName(void*) { return {}; }
  virtual TDateTime GetSyncWriteDate1(void*) { return {}; }
  virtual TDateTime GetSyncWriteDate2(void*) { return {}; }
  virtual void SetSyncWriteStatus(void*, int32_t) {}
  // The bytes a mounted drive keeps in its cache, and emptying that cache
  // (the control panel's cache page and cleaner).
  virtual int64_t GetUsedCacheSpace(int32_t) { return {}; }
  virtual void ClearCache(int32_t) {}

  virtual int32_t Mount(const Common::TMountConfiguration& Config) = 0;
  virtual void Unmount(int32_t Slot) = 0;
  virtual void UnmountAll() = 0;
  virtual int32_t GetMountState(int32_t Slot) = 0;
  virtual int32_t GetMountErrorCode(int32_t Slot) = 0;
  virtual std::string GetMountErrorText(int32_t Slot) = 0;
  virtual bool GetOffline(int32_t Slot) = 0;
  virtual std::string GetUsername(int32_t Slot) = 0;
  virtual std::string GetPassword(int32_t Slot) = 0;
  virtual int32_t GetDriveLetter(int32_t Slot) = 0;
  virtual void AssignBandwidthLimits(int32_t Upload, int32_t Download) = 0;
};

inline constexpr int kDriveSlots = 32;

// The BK_ exports of the backup engine that the program calls, all from the
// GUI thread. Texts are UTF-8 copies. What a fake leaves out answers as an
// engine with no task and no snapshot does.
using TBackupNode = void*;
using TRestoreFolderTest = uint8_t (*)(int32_t Snapshot, TBackupNode Folder);
using TRestoreFileTest = uint8_t (*)(int32_t Snapshot, TBackupNode File, double ExistingDate, double StoredDate,
                                     int64_t ExistingSize, int64_t StoredSize);

class IBackupLibrary {
 public:
  virtual ~IBackupLibrary() = default;
  // BK_GetState: 0 idle, 1 reading the list, 2 backing up, 3 restoring, 4 deleting.
  virtual int32_t State() = 0;
  bool IsRunning() { return State() != 0; }
  // Stops the running task and waits for it (bounded).
  virtual void Stop() = 0;
  virtual void AssignBandwidthLimits(int32_t Upload, int32_t Download) = 0;
  // BK_SetConnections: the connections the next tasks move their data over.
  virtual void SetConnections(int32_t) {}

  virtual int32_t ErrorCode() { return 0; }
  virtual std::string ErrorText() { return {}; }
  virtual bool IsReady() { return false; }
  virtual void Clear() {}
  virtual void Read(const Common::TBackupEngineConfiguration&) {}
  virtual void Write(const Common::TBackupEngineConfiguration&) {}
  virtual void Restore(const Common::TBackupEngineConfiguration&, TRestoreFolderTest, TRestoreFileTest,
                       const std::u16string& /*Destination*/) {}
  virtual void Delete(const Common::TBackupEngineConfiguration&) {}
  virtual void Restart(const Common::TBackupEngineConfiguration&) {}
  // Browsing, between Lock and Unlock.
  virtual void Lock() {}
  virtual void Unlock() {}
  virtual int32_t BackupCount() { return 0; }
  virtual TDateTime BackupDate(int32_t) { return 0; }
  virtual int32_t BackupState(int32_t) { return 0; }
  virtual int32_t BackupRootCount(int32_t) { return 0; }
  virtual TBackupNode BackupRoot(int32_t, int32_t) { return nullptr; }
  virtual int32_t NodeType(TBackupNode) { return 0; }  // 1 file, 2 folder
  virtual std::string NodeName(TBackupNode) { return {}; }
  virtual int32_t NodeState(TBackupNode) { return 0; }
  virtual int64_t NodeSize(TBackupNode) { return 0; }
  virtual TDateTime NodeDate(TBackupNode) { return 0; }
  virtual int32_t SubNodeCount(TBackupNode) { return 0; }
  virtual TBackupNode SubNode(TBackupNode, int32_t) { return nullptr; }
  virtual int64_t UsedSpace() { return 0; }
  virtual int64_t AvailableSpace() { return 0; }
  // The progress counters, between Lock and Unlock.
  virtual int32_t JobCount() { return 0; }
  virtual int64_t JobVolume() { return 0; }
  virtual std::string CurrentJob() { return {}; }
  virtual int64_t CurrentJobProgress() { return 0; }
  virtual int32_t Speed() { return 0; }
  virtual int32_t ErrorCount() { return 0; }
  virtual std::string Errors(const std::string&, const std::string&, const std::string&) { return {}; }
  // The stations that have backups on the account, one a line; false with
  // the transfer library's code and text when the listing failed.
  virtual bool EnumerateBackupNames(const Common::TBackupEngineConfiguration&, std::string& Names,
                                    int32_t& ErrorCode, std::string& ErrorText) {
    Names.clear();
    ErrorCode = 0;
    ErrorText.clear();
    return true;
  }
};

}  // namespace Dravel
