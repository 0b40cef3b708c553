// The cache key table and the cache directory's files. Cache files and the
// session payload are scrambled byte by byte: byte i of the data (counted from
// the start of the data) is stored XOR Key[i mod 65536], so any block can be
// scrambled or unscrambled on its own and in place. doc/drive-cache.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "Common/Utils.h"

namespace dvdrv {

inline constexpr size_t kKeyTableSize = 65536;
// Bulk transforms of cache files work in blocks of this size.
inline constexpr size_t kCacheBlockSize = 65536;
// The key generator's multiplier (remainder 1 modulo 4, so every 64-bit state
// is visited). Changing it makes every existing cache unreadable.
inline constexpr uint64_t kCacheKeyMultiplier = Common::kKeyStateMultiplier;
static_assert(kCacheKeyMultiplier % 4 == 1);

// File names of the cache directory besides the cache files.
inline constexpr const char* kSessionFileName = "Session";
inline constexpr const char* kSessionNewFileName = "Session.new";
inline constexpr const char* kReaderTransferPrefix = "InPacket";
inline constexpr const char* kWriterTransferFileName = "OutPacket";

class TKeyTable {
 public:
  // State = SeedA XOR SeedB; Key[i] = low byte of the state, then
  // State = State * kCacheKeyMultiplier + 1 (mod 2^64).
  void Fill(int64_t SeedA, int64_t SeedB);
  // XOR in place with the key at the data offset; its own inverse.
  void Apply(void* Buffer, size_t Length, int64_t Offset) const;
  uint8_t operator[](size_t I) const { return key_[I]; }

 private:
  uint8_t key_[kKeyTableSize] = {};
};

// Creates the cache directory (mode 0700, missing parents too) when missing. On failure: false,
// code 0x201 "Failed to create cache directory (%s)".
bool PrepareCacheDirectory(const std::string& Path, int32_t& ErrorCode, std::string& ErrorText);

// Creates an empty transfer file (mode 0600). On failure: false, code 516
// "Failed to create temporary file in cache directory (%s)".
bool CreateTransferFile(const std::string& Path, int32_t& ErrorCode, std::string& ErrorText);

// "%.8X" of a cache number.
std::string CacheFileName(int32_t Number);

}  // namespace dvdrv
