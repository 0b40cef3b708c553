// Backups of the earlier generation of the product, as the migration reads them.
//
// Under the old root R of a station ("/.Backup/" + OldStationFolderName(station),
// or "/.Backup" without a station name) each old snapshot is a folder named by
// exactly 8 hexadecimal digits holding a description file "Session"; each file
// content is stored whole at R + "/" + A + "/" + B, A and B being two 32-bit
// numbers written as 8 hexadecimal digits.
//
// The description ("Session", little-endian; a string is a 32-bit length
// followed by that many 8-bit characters):
//   date of the snapshot (8-byte TDateTime)
//   number of root folders (32-bit), then per root: name (string), content
// where a folder's content is
//   number of subfolders (32-bit), then per subfolder: name (string), content
//   number of files (32-bit), then per file: name (string), size (64-bit),
//     last-write date (8-byte TDateTime), A (32-bit), B (32-bit)
//
// ReadOldSession takes these bytes as they came from the server and trusts none
// of them: every length and count is checked against the bytes left before
// anything is read or reserved, and nesting is walked without recursion, so a
// damaged or hostile file ends as EOldSessionCorrupted, never as a read out of
// bounds, a huge allocation or a deep stack.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Time.h"

namespace dvbkp {

inline constexpr const char* kOldSessionFileName = "Session";

struct TOldFile {
  std::string Name;
  int64_t Size = 0;
  Platform::TDateTime Date = 0;
  uint32_t A = 0;
  uint32_t B = 0;
};

struct TOldFolder {
  // A root's name is the full local path it was saved from ("C:\Documents");
  // the others are plain names.
  std::string Name;
  int32_t Parent = -1;              // index in TOldSession::Folders; -1 for a root
  std::vector<int32_t> Subfolders;  // indices in TOldSession::Folders, stored order
  std::vector<TOldFile> Files;      // stored order
};

struct TOldSession {
  Platform::TDateTime Date = 0;
  std::vector<int32_t> Roots;       // indices in Folders, stored order
  std::vector<TOldFolder> Folders;  // every folder, each after its parent
};

// A description that cannot be read: Offset is where reading stopped.
class EOldSessionCorrupted : public std::runtime_error {
 public:
  EOldSessionCorrupted(const std::string& what, size_t offset);
  size_t Offset;
};

// Reads a description. Names are turned into UTF-8 (the old program wrote
// Windows-1252; bytes that already are UTF-8 stay). Rejected as corrupted, with
// a count or length that runs past the data: a date that is not a finite
// number, a negative file size, and below the roots a name that is empty, "."
// or "..", or holds "/", "\" or a NUL, since those would lead a restore out of
// its folder. Bytes after the last root are ignored, as the old program did.
TOldSession ReadOldSession(std::string_view Bytes);

// The items in the order the old program stored them, which is the order the
// migration creates them in: a folder, then its subfolders each with all that
// lies below it, then its files. Depth is 0 for a root. Iterative.
struct TOldSessionVisitor {
  std::function<void(int32_t Folder, int Depth)> OnFolder;
  std::function<void(int32_t Folder, const TOldFile& File)> OnFile;
};
void WalkOldSession(const TOldSession& Session, const TOldSessionVisitor& Visitor);

// Old-layout names.
// True for exactly 8 hexadecimal digits (either case): an old snapshot folder.
bool IsOldSnapshotName(std::string_view Name);
// The old root R of a station.
std::string OldLayoutRoot(const std::string& Station);
// R + "/" + snapshot + "/Session".
std::string OldSessionPath(const std::string& Root, const std::string& Snapshot);
// R + "/" + A + "/" + B, both as 8 upper-case hexadecimal digits.
std::string OldFilePath(const std::string& Root, uint32_t A, uint32_t B);
// The local scratch file of a migration: "TEMPFILE-" + 8 hexadecimal digits.
std::string MigrationScratchFileName(uint32_t Random);

}  // namespace dvbkp
