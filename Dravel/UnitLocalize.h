// The tray program's user-interface language: its French texts built in, over
// the language files of the settings library (Settings/Language.h).
#pragma once

#include <utility>
#include <vector>

#include "Settings/Language.h"

namespace Dravel {

// The tray program's own texts, in French: the [Strings] section of the files.
const std::vector<std::pair<const char*, const char*>>& BuiltInTexts();

class TLocalizer : public TLanguageTexts {
 public:
  // The built-in texts and the translatable lists (CacheStrategies,
  // DriveWriteErrors, RestoreExisting, RestoreMissing), French applied.
  TLocalizer();
};

}  // namespace Dravel
