// Items of the drives as the file manager names them, and the publish and
// share requests of its extension (messages 0x708-0x70A over the per-user
// socket, each carrying the path it is about).
#pragma once

#include <cstdint>
#include <string>

#include "Dravel/Seams.h"
#include "Dravel/UnitLocalize.h"

namespace Dravel {

inline constexpr uint32_t kContextMenuQuery = 0x708;
inline constexpr uint32_t kPublishMessage = 0x709;
inline constexpr uint32_t kShareMessage = 0x70A;

// Where drive letter L is mounted: <root>/L, the root being DRAVEL_MOUNT_ROOT
// (an absolute path) or ~/Selvo, as the drive library chooses it.
std::string DriveMountRoot();
// The path on this computer of a server path of the drive with letter Letter.
std::string DriveFilePath(char Letter, const std::string& ServerPath);

// An item of an active drive.
struct TDriveItem {
  int32_t Slot = -1;
  char Letter = 0;
  std::string NodePath;  // below the drive's root, "/" separators, no leading one
};

// Finds the active drive (mount state 2) that holds Path: "<root>/L/..." or the
// "L:\..." form. False for the drive's root itself, a path that leaves the
// drive ("." or ".." elements, empty elements), or a letter without an active drive.
bool FindDriveItem(IDriveLibrary& Drives, const std::string& Path, TDriveItem& Item);

// The file manager asks which items to show for Path (0x708): 0 for none;
// for an item of an active drive, the shared block's first menu text, verb and
// description are set (publish) and 1 is returned for a file; a folder also
// gets the second ones (share) and 2.
uint32_t ContextMenuQuery(IDriveLibrary& Drives, const TLocalizer& Texts, const std::string& Path);

// The message of the extension's menu item Index when ItemsOffered items were
// shown (1 for a file: publish; 2 for a folder: publish, share); 0 for an
// index outside them.
uint32_t MenuItemMessage(int ItemsOffered, int Index);

}  // namespace Dravel
