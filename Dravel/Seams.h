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

class QDialog;
class QWidget;

namespace Dravel {

using Platform::TDateTime;

enum TBoxKind { bkInformation, bkWarning, bkError, bkQuestion };
enum TBoxButtons { bbOk, bbYesNo };
enum TBoxResult { brOk, brYes, brNo };

class IDialogs {
 public:
  virtual ~IDialogs() = default;
  // A modal box; Owner null means no owner window, brought to the foreground.
  virtual TBoxResult MessageBox(QWidget* Owner, const std::string& Text, const std::string& Title, TBoxKind Kind,
                                TBoxButtons Buttons) = 0;
  // Shows a prepared dialog modally; its result (QDialog::Accepted or Rejected).
  virtual int Execute(QDialog& Dialog) = 0;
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
  // Milliseconds since the user's last input; 0 when the desktop cannot tell.
  virtual int64_t IdleMs() = 0;
};

class ISessionManager {
 public:
  virtual ~ISessionManager() = default;
  virtual bool Reboot() = 0;
  virtual bool Shutdown() = 0;
  virtual bool Logout() = 0;
};

enum TIntegrationOption { ioAutorun, ioContextMenu, ioOptimizeExplorer };

class IIntegration {
 public:
  virtual ~IIntegration() = default;
  virtual bool IsRegistered(TIntegrationOption Option) = 0;
  // False with errno set when the change could not be made.
  virtual bool Register(TIntegrationOption Option, bool Wanted) = 0;
};

// The FS_ exports of the drive library that the program calls.
class IDriveLibrary {
 public:
  virtual ~IDriveLibrary() = default;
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
  // The answer to a failed write request (message 0x703): 1 gives the change
  // up, 2 retries.
  virtual void SetWriteRequestStatus(void* Request, int32_t Status) = 0;
  // The synchronization question a writer asks (message 0x70B).
  virtual std::string GetSyncWriteFileName(void* Request) = 0;
  virtual TDateTime GetSyncWriteDate1(void* Request) = 0;
  virtual TDateTime GetSyncWriteDate2(void* Request) = 0;
  virtual void SetSyncWriteStatus(void* Request, int32_t Status) = 0;
};

inline constexpr int kDriveSlots = 32;

// The BK_ exports the program calls at this stage.
class IBackupLibrary {
 public:
  virtual ~IBackupLibrary() = default;
  // BK_GetState: 0 idle, 2 a task runs.
  virtual int32_t State() = 0;
  bool IsRunning() { return State() != 0; }
  virtual void Stop() = 0;
  virtual void AssignBandwidthLimits(int32_t Upload, int32_t Download) = 0;
};

}  // namespace Dravel
