// Integrity records of index files: an addition to the chunk format that
// readers of the designed format skip (an unknown chunk type). Every write of
// index chunks ends with one record holding the CRC-32 of each chunk it wrote;
// a reader checks every chunk against it before it trusts the file.
// doc/backup-repository.md describes the layout.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dvbkp {

inline constexpr uint8_t ckIntegrity = 0x60;

// The record that follows Chunks (whole chunks only), which begin at byte
// Start of their file.
std::string IntegrityRecord(std::string_view chunks, int64_t start);

// What the records of one index file say about it.
struct TIndexIntegrity {
  bool Sealed = false;         // the file holds integrity records
  bool Damaged = false;        // a chunk fails its record, or the records fail the chunks
  int64_t DamagedAt = -1;      // offset of the first chunk that cannot be trusted
  std::string Reason;          // what failed, in words
  int64_t UnverifiedBytes = 0; // leading bytes that no record covers (an older writer's)
};

TIndexIntegrity CheckIntegrity(std::string_view bytes);

}  // namespace dvbkp
