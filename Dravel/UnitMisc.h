// The program's command line and its version; its folders are the settings
// library's (Settings/Folders.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Settings/Folders.h"

namespace Dravel {

struct TCommandLine {
  bool Autorun = false;
  bool Uninstall = false;
  bool Force = false;
  // The error boxes to show, in order, already filled in.
  std::vector<std::string> Errors;
};

TCommandLine ParseCommandLine(const std::vector<std::string>& Arguments);

// The size and duration texts are Common::SizeText and Common::DurationText.

// The program's own version: four numbers separated by "." ("0.1.0.0").
const char* OwnVersion();

}  // namespace Dravel
