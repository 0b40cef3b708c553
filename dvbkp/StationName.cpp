/*
 * Converts between station names and their folder names on the account, and turns stored name
 * bytes into UTF-8 text. Bytes that already round-trip as UTF-8 are returned unchanged; otherwise
 * each byte becomes one UTF-16 code unit and the result is re-encoded. Both decoders pass their
 * decoded bytes through this same conversion.
 */
#include "dvbkp/StationName.h"

#include "Common/Utils.h"
#include "Platform/Text.h"

namespace dvbkp {
namespace {

bool IsValidUtf8(const std::string& s) {
  // Validity is judged by a UTF-8 to UTF-16 and back round trip giving the same bytes; any NUL
  // also counts as invalid.
  return Platform::Utf16ToUtf8(Platform::Utf8ToUtf16(s)) == s && s.find('\0') == std::string::npos;
}

// Windows-1252 code points of bytes 0x80..0x9F (0 where the code page has none).
const char16_t kCp1252High[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                  0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                  0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                  0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

}  // namespace

std::string TextFromStoredBytes(const std::string& bytes) {
  if (IsValidUtf8(bytes)) return bytes;
  std::u16string wide;
  for (unsigned char b : bytes) {
    char16_t c = b;
    // Bytes below 0x80 and from 0xA0 up keep their value as the code point, so 0xE9 becomes
    // U+00E9; table entries of 0 become U+FFFD.
    if (b >= 0x80 && b < 0xA0) c = kCp1252High[b - 0x80] ? kCp1252High[b - 0x80] : char16_t(0xFFFD);
    wide += c;
  }
  return Platform::Utf16ToUtf8(wide);
}

std::string StationFolderName(const std::string& station) { return Common::HexEncodeCounted(station); }

bool DecodeStationFolderName(const std::string& folder, std::string& station) {
  std::string bytes;
  if (!Common::HexDecodeCounted(folder, bytes)) return false;
  station = TextFromStoredBytes(bytes);
  return true;
}

std::string OldStationFolderName(const std::string& station) { return "." + Common::HexEncode(station); }

bool DecodeOldStationFolderName(const std::string& folder, std::string& station) {
  // Only the leading dot is checked here; the rest goes straight to HexDecode.
  if (folder.empty() || folder[0] != '.') return false;
  station = TextFromStoredBytes(Common::HexDecode(folder.substr(1)));
  return true;
}

}  // namespace dvbkp
