/*
 * Computes CRC-32 through zlib, feeding long buffers in pieces and joining two CRCs without
 * rereading any bytes.
 */
#include "dvbkp/CRC.h"

#include <zlib.h>

namespace dvbkp {

uint32_t Crc32(const void* data, size_t length, uint32_t previous) {
  uLong crc = previous;
  const Bytef* p = static_cast<const Bytef*>(data);
  // zlib takes at most 4 GiB - 1 bytes per call.
  while (length > 0) {
    // Pieces are 1 GiB, so a 3 GiB buffer takes three calls.
    uInt chunk = length > 0x40000000u ? 0x40000000u : uInt(length);
    crc = crc32(crc, p, chunk);
    p += chunk;
    length -= chunk;
  }
  return uint32_t(crc);
}

uint32_t Crc32Combine(uint32_t crcA, uint32_t crcB, int64_t lengthB) {
  return uint32_t(crc32_combine64(crcA, crcB, lengthB));
}

}  // namespace dvbkp
