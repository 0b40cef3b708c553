// The file-system host: what the mount thread calls to serve the drive's
// callback table (FileSystem.h). FuseDokan() binds the table to the kernel
// through libfuse 3 (doc/drive-mount.md); tests give the drive a host of their
// own to see how the mount thread answers each result.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "dvdrv/FileSystem.h"

namespace dvdrv {

// Results of Main.
inline constexpr int32_t kDokanSuccess = 0;          // mounted, and now unmounted
inline constexpr int32_t kDokanError = -1;           // general failure
inline constexpr int32_t kDokanDriveLetterError = -2;
inline constexpr int32_t kDokanDriverInstallError = -3;
inline constexpr int32_t kDokanStartError = -4;
inline constexpr int32_t kDokanMountError = -5;

class TDokan {
 public:
  virtual ~TDokan() = default;
  // Serves the table until the drive is unmounted; blocks. MountPoint is where
  // the drive shows (the letter stays its identity). Once Stop is set (before
  // Unmount is called for the letter) Main does not mount, or unmounts.
  virtual int32_t Main(const TDokanOptions& Options, const std::string& MountPoint,
                       const TDokanOperations& Operations, const std::atomic<bool>& Stop) = 0;
  // Makes Main of that letter return 0. Call without the drive lock.
  virtual void Unmount(char16_t DriveLetter) = 0;
  // Keeps a waiting callback's operation alive for Milliseconds (0: only
  // asks). False when the caller gave the operation up (on Linux: the kernel
  // interrupted it because the calling process got a signal); the callback
  // then stops waiting, and the host answers the call as interrupted.
  virtual bool ResetTimeout(uint32_t Milliseconds, TDokanFileInfo* Info) { return true; }
};

// The libfuse 3 host (one per process, any number of drives).
TDokan& FuseDokan();

// errno for a Windows result code of the callbacks (one table; see
// doc/drive-mount.md).
int ErrnoOfWindowsError(int32_t Code);

// Whether a mount point is mounted now (/proc/self/mountinfo).
bool IsMountPoint(const std::string& Path);
// A drive of this program mounted at MountPoint (found as IsMountPoint finds
// it) from Source ("user@Selvo") whose process is gone: the dead mount is
// taken away. True when one was.
bool ClearDeadMount(const std::string& MountPoint, const std::string& Source);

}  // namespace dvdrv
