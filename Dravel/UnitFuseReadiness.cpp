/*
 * Probes a system root for what FUSE mounting needs, then turns the findings into service-like
 * states, property lines and a single ready verdict. CheckFuse fills a TFuseReadiness: it stats
 * and opens /dev/fuse, reads /proc/filesystems, checks /sys/module and the running kernel's
 * /lib/modules, looks for fusermount3 and reads /etc/fuse.conf, all under Root. ComponentState,
 * ComponentProperties and FuseReady only read that record, so CheckFuse must run first.
 * AllowOtherNeeded is never set here and stays false unless the caller sets it.
 * ComponentProperties takes its state line from ComponentState, so the two always agree.
 */
#include "Dravel/UnitFuseReadiness.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "Platform/Fd.h"
#include "Platform/Text.h"

namespace Dravel {
namespace {

bool Exists(const std::string& Path) {
  struct stat st {};
  return ::stat(Path.c_str(), &st) == 0;
}

// A file that cannot be opened yields no lines and so gives false, not an error; a missing
// /etc/fuse.conf therefore reads as user_allow_other not set.
bool FileHoldsLine(const std::string& File, bool (*Match)(const std::string&)) {
  std::ifstream in(File);
  std::string line;
  while (std::getline(in, line))
    if (Match(line)) return true;
  return false;
}

// Cuts everything from the first '#', then strips leading blanks and tabs and trailing blanks,
// tabs and CR; "  user_allow_other # x" becomes "user_allow_other", and an all-blank line becomes
// "".
std::string Trimmed(std::string s) {
  size_t hash = s.find('#');
  if (hash != std::string::npos) s.erase(hash);
  size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t\r");
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

std::string ModeText(unsigned Mode) {
  // Builds an ls-style mode: a type letter, then the nine permission bits; mode 020666 gives
  // "crw-rw-rw-".
  std::string s = S_ISCHR(Mode) ? "c" : S_ISDIR(Mode) ? "d" : S_ISREG(Mode) ? "-" : "?";
  const char* rwx = "rwxrwxrwx";
  // 0400 shifted right by i walks from owner read (i = 0) down to other execute (0001, i = 8).
  for (int i = 0; i < 9; ++i) s += (Mode & (0400u >> i)) ? rwx[i] : '-';
  // The setuid bit shows on the owner execute place: 's' when that bit is set, 'S' when it is not.
  if (Mode & S_ISUID) s[3] = s[3] == 'x' ? 's' : 'S';
  return s;
}

}  // namespace

TFuseReadiness CheckFuse(const std::string& Root) {
  TFuseReadiness r;
  r.RunningAsRoot = ::geteuid() == 0;

  struct stat st {};
  const std::string device = Root + "/dev/fuse";
  // A failed stat leaves Device false and keeps its errno, for example ENOENT.
  if (::stat(device.c_str(), &st) != 0) {
    r.DeviceError = errno;
  } else if (!S_ISCHR(st.st_mode)) {
    // ENODEV marks "exists but is not a character device"; ComponentProperties reads exactly this
    // value to print "is not a device".
    r.DeviceError = ENODEV;
    r.DeviceMode = st.st_mode;
  } else {
    r.Device = true;
    r.DeviceMajor = major(st.st_rdev);
    r.DeviceMinor = minor(st.st_rdev);
    r.DeviceMode = st.st_mode;
    // The device counts as present even when opening fails, so callers can tell "missing" from
    // "present but not usable" (for example EACCES).
    if (!Platform::TFd(::open(device.c_str(), O_RDWR | O_CLOEXEC)).Valid()) r.DeviceError = errno;
  }

  r.FileSystem = FileHoldsLine(Root + "/proc/filesystems", [](const std::string& l) {
    // /proc/filesystems lines look like "nodev\tfuse": the name after the last tab must be exactly
    // "fuse", so "fuseblk" does not count.
    size_t tab = l.rfind('\t');
    return (tab == std::string::npos ? Trimmed(l) : Trimmed(l.substr(tab + 1))) == "fuse";
  });
  r.ModuleLoaded = Exists(Root + "/sys/module/fuse");
  utsname u{};
  // uname reports the running kernel; if it fails, ModuleAvailable stays false until the
  // loaded-module check below.
  if (::uname(&u) == 0) {
    const std::string modules = Root + "/lib/modules/" + u.release;
    // The module counts as available as a plain, xz or zstd file, or when modules.builtin lists it
    // as built in.
    r.ModuleAvailable =
        Exists(modules + "/kernel/fs/fuse/fuse.ko") || Exists(modules + "/kernel/fs/fuse/fuse.ko.xz") ||
        Exists(modules + "/kernel/fs/fuse/fuse.ko.zst") ||
        FileHoldsLine(modules + "/modules.builtin", [](const std::string& l) { return l == "kernel/fs/fuse/fuse.ko"; });
  }
  // A loaded module is available even when /lib/modules lacks it.
  r.ModuleAvailable = r.ModuleAvailable || r.ModuleLoaded;

  // The mounter where Debian's fuse3 puts it, else on the PATH (for the machine itself).
  std::vector<std::string> places = {Root + "/usr/bin/fusermount3", Root + "/bin/fusermount3"};
  // PATH is searched only for the machine itself, since a test root's files lie outside the host's
  // PATH. Empty and relative entries are skipped: "/usr/local/bin::bin" adds only
  // /usr/local/bin/fusermount3. The fixed places stay first and win.
  if (Root.empty()) {
    const char* path = std::getenv("PATH");
    std::string list = path ? path : "";
    size_t start = 0;
    while (start < list.size()) {
      size_t end = list.find(':', start);
      if (end == std::string::npos) end = list.size();
      if (end > start && list[start] == '/') places.push_back(list.substr(start, end - start) + "/fusermount3");
      start = end + 1;
    }
  }
  for (const std::string& p : places) {
    // The first regular file that others may execute is taken; stat follows symlinks.
    if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXOTH)) {
      r.Mounter = p;
      // The setuid bit is worth something only when root owns the file.
      r.MounterSetuidRoot = st.st_uid == 0 && (st.st_mode & S_ISUID);
      break;
    }
  }

  // The whole trimmed line must equal the option; a trailing comment is tolerated.
  r.UserAllowOther = FileHoldsLine(Root + "/etc/fuse.conf", [](const std::string& l) { return Trimmed(l) == "user_allow_other"; });
  return r;
}

// Any Index other than fcDriver is treated as the mounter. The driver runs when the device opens
// and the kernel shows fuse, either registered or loaded. Any trace at all (module file, device,
// file system) makes it stopped; otherwise it is not installed. The mounter needs root rights,
// through the setuid bit or the effective uid, and user_allow_other only when that is needed.
int ComponentState(const TFuseReadiness& R, int Index) {
  if (Index == fcDriver) {
    if (R.Device && R.DeviceError == 0 && (R.FileSystem || R.ModuleLoaded)) return kServiceRunning;
    return R.ModuleAvailable || R.Device || R.FileSystem ? kServiceStopped : kServiceNotInstalled;
  }
  if (R.Mounter.empty()) return kServiceNotInstalled;
  bool usable = (R.MounterSetuidRoot || R.RunningAsRoot) && (R.UserAllowOther || !R.AllowOtherNeeded);
  return usable ? kServiceRunning : kServiceStopped;
}

void ComponentProperties(const TFuseReadiness& R, int Index, std::vector<std::string>& Lines) {
  const int state = ComponentState(R, Index);
  const char* stateText = state == kServiceRunning ? "Running" : state == kServiceStopped ? "Stopped" : "Not installed";
  if (Index == fcDriver) {
    Lines.push_back("Service name=fuse");
    Lines.push_back("Display name=FUSE kernel file system (Filesystem in Userspace)");
    Lines.push_back("Service type=File system driver");
    Lines.push_back(std::string("Current state=") + stateText);
    // Loaded is tested first, because ModuleAvailable is also true when the module is loaded.
    Lines.push_back(std::string("Kernel module=") + (R.ModuleLoaded      ? "loaded"
                                                     : R.ModuleAvailable ? "available, not loaded"
                                                                         : "missing"));
    Lines.push_back(std::string("Kernel file system=") + (R.FileSystem ? "registered" : "not registered"));
    std::string device = "Device=/dev/fuse ";
    if (R.Device) {
      char numbers[64];
      // Major 10, minor 229 and mode 020666 give "(character device 10:229, crw-rw-rw-)".
      std::snprintf(numbers, sizeof numbers, "(character device %u:%u, %s)", R.DeviceMajor, R.DeviceMinor,
                    ModeText(R.DeviceMode).c_str());
      device += numbers;
      if (R.DeviceError) device += ", not usable: " + Platform::SystemErrorMessage(R.DeviceError);
    } else if (R.DeviceError == ENODEV) {
      device += "is not a device";
    } else {
      device += "missing";
    }
    Lines.push_back(device);
    return;
  }
  Lines.push_back("Service name=fusermount3");
  Lines.push_back("Display name=FUSE mount helper");
  Lines.push_back("Service type=Setuid program");
  Lines.push_back(std::string("Current state=") + stateText);
  Lines.push_back("Path=" + (R.Mounter.empty() ? std::string("<undefined>") : R.Mounter));
  Lines.push_back(std::string("Setuid root=") + (R.MounterSetuidRoot ? "yes"
                                                 : R.RunningAsRoot   ? "no (not needed: running as root)"
                                                                     : "no: a user cannot mount"));
  Lines.push_back(std::string("user_allow_other=") +
                  (R.UserAllowOther     ? "set in /etc/fuse.conf"
                   : R.AllowOtherNeeded ? "not set in /etc/fuse.conf: needed"
                                        : "not set (not needed: each drive is seen by its own user only)"));
}

// Checks run in a fixed order, and only the first failure is reported. Unlike ComponentState, the
// kernel step needs "fuse" registered in /proc/filesystems: a loaded module alone fails here with
// ENODEV.
bool FuseReady(const TFuseReadiness& R, int& Error, std::string& What) {
  if (!R.Device || R.DeviceError) {
    // ENODEV covers a missing device whose stat failure left no errno.
    Error = R.DeviceError ? R.DeviceError : ENODEV;
    What = "/dev/fuse";
    return false;
  }
  if (R.Mounter.empty()) {
    Error = ENOENT;
    What = "fusermount3";
    return false;
  }
  if (!R.MounterSetuidRoot && !R.RunningAsRoot) {
    Error = EPERM;
    What = "fusermount3 (setuid root)";
    return false;
  }
  if (!R.FileSystem) {
    Error = ENODEV;
    What = "fuse (kernel)";
    return false;
  }
  if (R.AllowOtherNeeded && !R.UserAllowOther) {
    Error = EPERM;
    What = "user_allow_other (/etc/fuse.conf)";
    return false;
  }
  return true;
}

}  // namespace Dravel
