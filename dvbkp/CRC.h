// CRC-32 of IEEE 802.3 (reflected polynomial 0xEDB88320, initial value
// 0xFFFFFFFF, final complement), the checksum of pieces and whole files.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dvbkp {

// Continues Previous (the CRC of the bytes before) over Data; 0 starts afresh.
uint32_t Crc32(const void* data, size_t length, uint32_t previous = 0);

// The CRC of bytes A then B, from the CRC of A, the CRC of B and B's length.
uint32_t Crc32Combine(uint32_t crcA, uint32_t crcB, int64_t lengthB);

}  // namespace dvbkp
