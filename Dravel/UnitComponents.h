// The system components the drive needs, as the control panel's "Pilotes"
// page shows them: on Linux the drive is a FUSE file system, so the
// components are the FUSE device, the fusermount3 helper (setuid root, so
// that a user may mount) and the kernel's fuse file system.
#pragma once

#include <string>
#include <vector>

namespace Dravel {

// Where the checks look; tests point them at a scratch folder.
struct TComponentPlaces {
  std::string Device = "/dev/fuse";
  std::string Path;                          // the PATH to search; empty: $PATH
  std::string FileSystems = "/proc/filesystems";
  std::string Module = "/sys/module/fuse";   // present when the module is loaded or built in
};

enum TComponentState { csReady, csMissing, csNoAccess, csNotSetuid };

struct TComponentLine {
  std::string Name;     // "/dev/fuse", "fusermount3", "fuse"
  TComponentState State = csMissing;
  std::string Detail;   // the path found, or the system's reason
  // The file's mode (octal, with the setuid bit) and owner, when it exists.
  std::string Mode, Owner;
};

std::vector<TComponentLine> FuseComponents(const TComponentPlaces& Places = {});

// The text of the [Strings] key of a state: ComponentReady, ComponentMissing,
// ComponentNoAccess, ComponentNotSetuid.
const char* ComponentStateKey(TComponentState State);

}  // namespace Dravel
