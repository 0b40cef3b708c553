// Feeds arbitrary bytes to the reader of old-layout snapshot descriptions, then
// walks what it accepted. Nothing may crash, hang, read outside the bytes or
// allocate beyond what the bytes can describe.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dvbkp/Session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    dvbkp::TOldSession session = dvbkp::ReadOldSession(bytes);
    // Every folder takes at least 12 bytes of its own, every file 28.
    size_t needed = 8;
    dvbkp::TOldSessionVisitor visitor;
    visitor.OnFolder = [&](int32_t folder, int) { needed += 12 + (session.Folders[size_t(folder)].Name.empty() ? 0 : 1); };
    visitor.OnFile = [&](int32_t, const dvbkp::TOldFile&) { needed += 29; };
    dvbkp::WalkOldSession(session, visitor);
    if (needed > size) __builtin_trap();
  } catch (const dvbkp::EOldSessionCorrupted&) {
  }
  return 0;
}
