// Station folder names on the account.
//
// A station's repository lives in "/.Backup2/" + the hexadecimal form of its
// name: a length pair, then one pair per byte, low nibble first (PC1 gives
// 30053413). Old-layout backups used "." + the pairs without the length. Names
// are taken as their UTF-8 bytes; a decoded name that is not valid UTF-8 was
// written by an older program in Windows-1252 and is read as such.
#pragma once

#include <string>

namespace dvbkp {

inline constexpr const char* kBackupRoot = "/.Backup2";
inline constexpr const char* kOldBackupRoot = "/.Backup";

std::string StationFolderName(const std::string& station);
bool DecodeStationFolderName(const std::string& folder, std::string& station);

std::string OldStationFolderName(const std::string& station);
bool DecodeOldStationFolderName(const std::string& folder, std::string& station);

// Bytes that are not valid UTF-8 are taken as Windows-1252 and turned into UTF-8.
std::string TextFromStoredBytes(const std::string& bytes);

}  // namespace dvbkp
