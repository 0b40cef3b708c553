// Feeds arbitrary bytes to the index readers: as a main index, then as the
// index of every hive it defined, then the compact forms back through them.
// Nothing may crash, hang or touch memory it does not own.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dvbkp/Replay.h"

namespace {
class TNullLog : public dvbkp::ITaskLog {
 public:
  void WriteLogLine(const std::string&) override {}
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  TNullLog log;
  dvbkp::TRepository model;
  try {
    dvbkp::ReplayMainIndex(model, bytes, log);
    for (const auto& hive : model.Hives) dvbkp::ReplayHiveIndex(model, hive.get(), bytes, log);
    model.CountReferences();
    std::string compact = dvbkp::BuildCompactMainIndex(model);
    std::vector<std::string> hives;
    for (const auto& hive : model.Hives) hives.push_back(dvbkp::BuildCompactHiveIndex(model, *hive));
    dvbkp::TRepository again;
    dvbkp::ReplayMainIndex(again, compact, log);
    size_t i = 0;
    for (const auto& hive : again.Hives)
      if (i < hives.size()) dvbkp::ReplayHiveIndex(again, hive.get(), hives[i++], log);
    (void)dvbkp::DumpRepository(again);
  } catch (const dvbkp::EIndexError&) {
    // A file in an undefined hive or a folder with an undefined name: the task
    // ends with that error, which is fine.
  }
  return 0;
}
