// Files as the rest of the system sees them: Windows-style attributes derived
// from POSIX modes, and folder listings that carry them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Platform {

inline constexpr uint32_t kAttributeReadOnly = 0x01;
inline constexpr uint32_t kAttributeHidden = 0x02;
inline constexpr uint32_t kAttributeSystem = 0x04;
inline constexpr uint32_t kAttributeDirectory = 0x10;
inline constexpr uint32_t kAttributeArchive = 0x20;
inline constexpr uint32_t kAttributeNormal = 0x80;
inline constexpr uint32_t kAttributeTemporary = 0x100;

// 0x10 directory, 0x01 no owner write bit, 0x02 name starting with a dot, 0x20
// regular file, 0x80 when none of these apply.
uint32_t AttributesFromMode(const std::string& Name, unsigned Mode);

struct TFileInfo {
  std::string Name;
  uint32_t Attributes = 0;
  int64_t Size = 0;
  double WriteTimeUnix = 0;  // seconds since the Unix epoch, UTC
  bool IsDirectory = false;
  bool IsRegular = false;  // a plain file: the only kind whose content is read
  unsigned Mode = 0;       // st_mode: the kind of what is neither (link, pipe, socket, device)
};

// Information about one path without following a final symbolic link; false
// with errno set when it cannot be had.
bool StatPath(const std::string& Path, TFileInfo& Info);

// The entries of a folder except "." and "..", without following links. False
// with errno set when the folder cannot be listed (or the listing broke off).
bool ListFolder(const std::string& Path, std::vector<TFileInfo>& Entries);

// Descriptor and tree helpers that keep going after EINTR. Each returns false
// with errno set on failure.
// Writes all Count bytes.
bool WriteAll(int Fd, const void* Data, size_t Count);
// Reads exactly Count bytes; a file that ends first fails with EIO.
bool ReadExact(int Fd, void* Buffer, size_t Count);
// The whole content of a file.
bool ReadWholeFile(const std::string& Path, std::string& Content);
// Removes a folder and everything in it; symbolic links are removed, never
// followed out of the tree.
bool RemoveTree(const std::string& Path);
// Creates a folder and its missing parents (as `mkdir -p`) with Mode less the
// umask; true when Path is a folder afterwards.
bool MakeFolders(const std::string& Path, unsigned Mode = 0777);

}  // namespace Platform
