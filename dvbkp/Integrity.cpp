#include "dvbkp/Integrity.h"

#include <cstring>
#include <vector>

#include "Common/Format.h"
#include "dvbkp/Chunks.h"
#include "dvbkp/CRC.h"

namespace dvbkp {
namespace {

using Common::Format;

// Written at both ends of a record's payload: a file that holds one is known to
// be sealed even when a single damaged byte hides the other.
constexpr char kMagic[8] = {'\x89', 'D', 'V', 'I', 'N', 'T', '\r', '\x1a'};
constexpr size_t kMagicSize = sizeof kMagic;
// Header, magic, start (8), count (4), magic; then 4 bytes per chunk.
constexpr size_t kRecordFixed = kChunkHeaderSize + kMagicSize + 8 + 4 + kMagicSize;

void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(char(v >> (8 * i)));
}

uint32_t GetU32(const char* p) {
  const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
  return uint32_t(u[0]) | uint32_t(u[1]) << 8 | uint32_t(u[2]) << 16 | uint32_t(u[3]) << 24;
}

struct TChunkSpan {
  int64_t Offset;
  uint32_t Crc;
};

}  // namespace

std::string IntegrityRecord(std::string_view chunks, int64_t start) {
  std::vector<uint32_t> crcs;
  for (size_t pos = 0; pos + kChunkHeaderSize <= chunks.size();) {
    uint32_t length = GetU32(chunks.data() + pos);
    if (length < kChunkHeaderSize || length > chunks.size() - pos) break;  // never: callers pass whole chunks
    crcs.push_back(Crc32(chunks.data() + pos, length));
    pos += length;
  }
  std::string out;
  PutU32(out, uint32_t(kRecordFixed + 4 * crcs.size()));
  out.push_back(char(ckIntegrity));
  out.append(kMagic, kMagicSize);
  PutU32(out, uint32_t(uint64_t(start)));
  PutU32(out, uint32_t(uint64_t(start) >> 32));
  PutU32(out, uint32_t(crcs.size()));
  for (uint32_t crc : crcs) PutU32(out, crc);
  out.append(kMagic, kMagicSize);
  return out;
}

TIndexIntegrity CheckIntegrity(std::string_view bytes) {
  TIndexIntegrity out;
  out.Sealed = bytes.find(std::string_view(kMagic, kMagicSize)) != std::string_view::npos;
  if (!out.Sealed) {
    out.UnverifiedBytes = int64_t(bytes.size());
    return out;
  }
  auto damaged = [&](int64_t at, std::string reason) {
    out.Damaged = true;
    out.DamagedAt = at;
    out.Reason = std::move(reason);
    return out;
  };
  std::vector<TChunkSpan> open;  // chunks since the last record (all of them before the first)
  bool anyRecord = false;
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t left = bytes.size() - pos;
    if (left < kChunkHeaderSize) return damaged(int64_t(pos), "the file ends inside a chunk header");
    uint32_t length = GetU32(bytes.data() + pos);
    if (length < kChunkHeaderSize || length > left)
      return damaged(int64_t(pos), Format("a chunk declares %d bytes where %d are left", {int64_t(length), int64_t(left)}));
    const char* chunk = bytes.data() + pos;
    if (uint8_t(chunk[4]) != ckIntegrity) {
      open.push_back({int64_t(pos), Crc32(chunk, length)});
      pos += length;
      continue;
    }
    // An integrity record: it must name exactly the chunks since the last one.
    if (length < kRecordFixed || std::memcmp(chunk + kChunkHeaderSize, kMagic, kMagicSize) != 0 ||
        std::memcmp(chunk + length - kMagicSize, kMagic, kMagicSize) != 0)
      return damaged(int64_t(pos), "an integrity record is malformed");
    const char* p = chunk + kChunkHeaderSize + kMagicSize;
    int64_t start = int64_t(uint64_t(GetU32(p)) | uint64_t(GetU32(p + 4)) << 32);
    uint32_t count = GetU32(p + 8);
    if (length != kRecordFixed + 4 * uint64_t(count))
      return damaged(int64_t(pos), "an integrity record's size does not match its chunk count");
    // The first record may leave leading chunks of an older writer uncovered;
    // after that, records follow one another without a gap.
    size_t first = open.size();
    for (size_t i = 0; i < open.size(); ++i)
      if (open[i].Offset == start) first = i;
    if ((anyRecord && first != 0) || (!anyRecord && first == open.size() && !(open.empty() && start == int64_t(pos))) ||
        open.size() - first != count)
      return damaged(open.empty() ? int64_t(pos) : open.front().Offset,
                     "the chunks before an integrity record are not the ones it lists");
    for (uint32_t i = 0; i < count; ++i)
      if (GetU32(p + 12 + 4 * i) != open[first + i].Crc)
        return damaged(open[first + i].Offset, "a chunk does not match the CRC-32 of its integrity record");
    if (!anyRecord) out.UnverifiedBytes = first < open.size() ? open[first].Offset : start;
    anyRecord = true;
    open.clear();
    pos += length;
  }
  if (!anyRecord) return damaged(0, "its integrity records cannot be found");
  if (!open.empty()) return damaged(open.front().Offset, "chunks follow the last integrity record");
  return out;
}

}  // namespace dvbkp
