// FUSE readiness: what stands here for the designed driver and mounter
// services. Component 0 is the kernel side (the fuse module, its file system,
// the /dev/fuse device); component 1 is the mounter, fusermount3, which must
// be setuid root for a user to mount. Every path is read below a system root
// ("" for the machine itself) so that tests can stand a folder in for "/".
#pragma once

#include <string>
#include <vector>

namespace Dravel {

enum TFuseComponent { fcDriver = 0, fcMounter = 1 };

// The designed state numbers that apply here.
inline constexpr int kServiceNotInstalled = 0;
inline constexpr int kServiceRunning = 4;
inline constexpr int kServiceStopped = 7;

struct TFuseReadiness {
  // /dev/fuse
  bool Device = false;        // a character device
  int DeviceError = 0;        // errno of opening it read-write, 0 when it opened
  unsigned DeviceMajor = 0, DeviceMinor = 0, DeviceMode = 0;
  // The kernel
  bool FileSystem = false;     // "fuse" in /proc/filesystems
  bool ModuleLoaded = false;   // /sys/module/fuse
  bool ModuleAvailable = false;  // in /lib/modules/<release> (a file, or built in)
  // fusermount3
  std::string Mounter;         // its path, empty when not found
  bool MounterSetuidRoot = false;
  bool RunningAsRoot = false;  // then no setuid bit is needed
  // /etc/fuse.conf: needed only for mounts that other users may see; the
  // drive is mounted for its user alone.
  bool UserAllowOther = false;
  bool AllowOtherNeeded = false;
};

TFuseReadiness CheckFuse(const std::string& Root = "");

// The designed state number of a component (0 not installed, 4 running,
// 7 stopped: present but not usable yet).
int ComponentState(const TFuseReadiness& R, int Index);

// The "Name=value" lines of a component for the control panel's "Pilotes"
// page, in the order of the designed service properties.
void ComponentProperties(const TFuseReadiness& R, int Index, std::vector<std::string>& Lines);

// Ready to mount: false with an errno value and what is missing.
bool FuseReady(const TFuseReadiness& R, int& Error, std::string& What);

}  // namespace Dravel
