/*
 * Reads the cache folder for the cache page. CacheEntries keeps the subfolders whose names decode
 * back to a user name, ties each one to a mounted slot of that user, and sizes it either from the
 * drive library or from the files inside it. FreeSpaceFor finds the free space of the file system
 * that holds the folder. CacheUsedText turns a used size and that free space into a text and a
 * whole percentage.
 */
#include "Dravel/UnitDriveCache.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <sys/statvfs.h>

#include "Common/Format.h"
#include "Settings/UnitConfiguration.h"

namespace fs = std::filesystem;

namespace Dravel {

// Each character of the alphabet adds six bits, and a byte is emitted whenever eight bits are
// pending, so four characters give 24 bits, which is three bytes. A '$' stops the reading;
// whatever follows it is judged only by the round-trip comparison at the end.
bool DecodeFileNameBase64(const std::string& Name, std::string& Bytes) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-";
  Bytes.clear();
  // Only names whose length is a multiple of four are accepted; an empty name fails at once.
  if (Name.empty() || Name.size() % 4 != 0) return false;
  uint32_t v = 0;
  int bits = 0;
  for (char c : Name) {
    if (c == '$') break;
    size_t i = alphabet.find(c);
    if (i == std::string::npos) return false;
    v = (v << 6) | uint32_t(i);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      Bytes += char((v >> bits) & 0xFF);
    }
  }
  // Only the canonical spelling counts, so that no two folders name one user.
  return !Bytes.empty() && FileNameBase64(Bytes) == Name;
}

std::vector<TCacheEntry> CacheEntries(const std::string& CacheFolder, IDriveLibrary* Drives) {
  std::vector<TCacheEntry> entries;
  const std::string root = ExpandedFolder(CacheFolder);
  std::error_code error;
  for (const auto& sub : fs::directory_iterator(root, error)) {
    std::error_code e;
    // Plain files, symbolic links and folders whose names are not a canonical encoding are all
    // skipped.
    if (!sub.is_directory(e) || sub.is_symlink(e)) continue;
    TCacheEntry entry;
    if (!DecodeFileNameBase64(sub.path().filename().string(), entry.Username)) continue;
    entry.Folder = sub.path().string();
    entries.push_back(entry);
  }
  // With Drives null this loop does not run, so every entry keeps Slot -1. Slots are visited
  // upward and a slot is given only to an entry that has none yet, so each entry gets the lowest
  // mounted slot of its user.
  for (int slot = 0; Drives && slot < kDriveSlots; ++slot) {
    if (Drives->GetMountState(slot) == 0) continue;
    const std::string user = Drives->GetUsername(slot);
    for (TCacheEntry& entry : entries)
      if (entry.Username == user && entry.Slot < 0) entry.Slot = slot;
  }
  for (TCacheEntry& entry : entries) {
    // An active drive reports its own cache use. An inactive one counts only the regular files
    // directly in its folder, not those in subfolders. Drives is non-null here because Slot is set
    // only through it.
    if (entry.Slot >= 0) {
      entry.Size = Drives->GetUsedCacheSpace(entry.Slot);
      continue;
    }
    for (const auto& file : fs::directory_iterator(entry.Folder, error)) {
      std::error_code e;
      if (file.is_regular_file(e) && !file.is_symlink(e)) entry.Size += int64_t(file.file_size(e));
    }
  }
  std::sort(entries.begin(), entries.end(),
            [](const TCacheEntry& a, const TCacheEntry& b) { return a.Username < b.Username; });
  return entries;
}

std::string CacheUsedText(int64_t Used, int64_t Free, int& Percent) {
  // The added byte keeps the divisor above zero when both values are 0. For example, Used 1 GiB
  // and Free 3 GiB give about 25.0%, so Percent is 25.
  const double share = 100.0 * double(Used) / (double(Free) + double(Used) + 1.0);
  Percent = int(std::lround(share));
  return Common::Format("%s (%.1f%%)", {Common::SizeText(Used), share});
}

int64_t FreeSpaceFor(const std::string& Folder) {
  fs::path path = ExpandedFolder(Folder);
  std::error_code error;
  while (!path.empty() && !fs::exists(path, error) && path != path.root_path()) path = path.parent_path();
  struct statvfs st {};
  if (path.empty() || ::statvfs(path.c_str(), &st) != 0) return 0;
  // f_bavail is the count of blocks available to unprivileged users; multiplied by the fragment
  // size it gives bytes.
  return int64_t(st.f_bavail) * int64_t(st.f_frsize);
}

}  // namespace Dravel
