// What the drive control panel's cache page and the cache cleaner read from
// the cache folder: one subfolder per account, named by the file-name Base64
// of its user name (UnitConfiguration's FileNameBase64).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Dravel/Seams.h"

namespace Dravel {

// The user name a cache subfolder stands for; false when the name is not the
// file-name Base64 of a non-empty user name.
bool DecodeFileNameBase64(const std::string& Name, std::string& Bytes);

struct TCacheEntry {
  std::string Folder;    // full path, without a trailing slash
  std::string Username;
  int Slot = -1;         // the slot of the active drive of that user, -1: inactive
  int64_t Size = 0;      // the drive's count when active, else the files directly inside
};

// The account subfolders of CacheFolder, sorted by user name. The drive
// library is asked only for slots that are mounted; without one (null), no
// drive counts as active.
std::vector<TCacheEntry> CacheEntries(const std::string& CacheFolder, IDriveLibrary* Drives);

// "%s (%.1f%%)": the size text of Used and its share of what the cache may
// take (Used + Free + 1 bytes); Percent gets the rounded share.
std::string CacheUsedText(int64_t Used, int64_t Free, int& Percent);

// The bytes the user may still write on the file system that holds Folder
// (or its nearest existing parent); 0 when unknown.
int64_t FreeSpaceFor(const std::string& Folder);

}  // namespace Dravel
