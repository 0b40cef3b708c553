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
  virtual std::string GetUsername(int32_t Slot) = 0;
  virtual std::string GetPassword(int32_t Slot) = 0;
  virtual int32_t GetDriveLetter(int32_t Slot) = 0;
};

inline constexpr int kDriveSlots = 32;

// The BK_ exports the program calls at this stage.
class IBackupLibrary {
 public:
  virtual ~IBackupLibrary() = default;
  virtual bool IsRunning() = 0;
  virtual void Stop() = 0;
};

}  // namespace Dravel
