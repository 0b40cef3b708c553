/*
 * Checks the three FUSE components one after another and returns one line for each, always in the
 * same order: the device, the fusermount3 helper, then the kernel file system. Each check reads
 * only the places given in TComponentPlaces, so the same code can run against a scratch folder.
 * Describe fills in the mode and owner of any file that stat found. ComponentStateKey turns each
 * state into its text key.
 */
#include "Dravel/UnitComponents.h"

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace Dravel {
namespace {

// Mode keeps the permission bits together with setuid, setgid and sticky as four octal digits, so
// a setuid helper with rwxr-xr-x gives 4755. Owner is the numeric uid:gid, such as 0:0.
void Describe(TComponentLine& Line, const struct stat& St) {
  char mode[16];
  std::snprintf(mode, sizeof mode, "%04o", unsigned(St.st_mode & 07777));
  Line.Mode = mode;
  Line.Owner = std::to_string(St.st_uid) + ":" + std::to_string(St.st_gid);
}

}  // namespace

std::vector<TComponentLine> FuseComponents(const TComponentPlaces& Places) {
  std::vector<TComponentLine> lines;

  TComponentLine device{"/dev/fuse", csReady, Places.Device};
  struct stat st {};
  // A failed stat marks the device missing and gives the system's reason. Access is asked only for
  // a device that exists, so one without read and write rights is csNoAccess rather than
  // csMissing.
  if (::stat(Places.Device.c_str(), &st) != 0) {
    device.State = csMissing;
    device.Detail = Places.Device + ": " + std::strerror(errno);
  } else {
    Describe(device, st);
    if (::access(Places.Device.c_str(), R_OK | W_OK) != 0) {
      device.State = csNoAccess;
      device.Detail = Places.Device + ": " + std::strerror(errno);
    }
  }
  lines.push_back(device);

  TComponentLine helper{"fusermount3", csMissing, ""};
  const char* env = std::getenv("PATH");
  // An explicit Path wins over $PATH; /usr/bin:/bin is used when neither is set.
  std::string list = !Places.Path.empty() ? Places.Path : env ? env : "/usr/bin:/bin";
  // start may equal list.size(), so an empty last entry is still tried. An empty entry gives the
  // candidate "/fusermount3".
  for (size_t start = 0; start <= list.size();) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    std::string candidate = list.substr(start, end - start) + "/fusermount3";
    start = end + 1;
    // Entries that do not exist or are not executable are skipped. The first usable one ends the
    // search, so a later copy that is setuid is never examined.
    if (::stat(candidate.c_str(), &st) != 0 || ::access(candidate.c_str(), X_OK) != 0) continue;
    helper.Detail = candidate;
    Describe(helper, st);
    // A user mounts through the helper only when it runs as root.
    helper.State = (st.st_mode & S_ISUID) && st.st_uid == 0 ? csReady : csNotSetuid;
    break;
  }
  lines.push_back(helper);

  // The line starts as missing and turns ready when any line ends with a tab followed by "fuse",
  // as "nodev\tfuse" does; "fuseblk" does not match.
  TComponentLine kernel{"fuse", csMissing, Places.FileSystems};
  std::ifstream in(Places.FileSystems);
  for (std::string line; std::getline(in, line);)
    if (line.size() >= 5 && line.compare(line.size() - 5, 5, "\tfuse") == 0) kernel.State = csReady;
  // Detail becomes the module path only when the kernel line is ready and that path exists;
  // otherwise it stays the file that was read.
  if (kernel.State == csReady && ::access(Places.Module.c_str(), F_OK) == 0) kernel.Detail = Places.Module;
  lines.push_back(kernel);
  return lines;
}

// Any state not listed here, csMissing included, gives ComponentMissing.
const char* ComponentStateKey(TComponentState State) {
  switch (State) {
    case csReady: return "ComponentReady";
    case csNoAccess: return "ComponentNoAccess";
    case csNotSetuid: return "ComponentNotSetuid";
    default: return "ComponentMissing";
  }
}

}  // namespace Dravel
