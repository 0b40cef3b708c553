/*
 * Turns the program's arguments into three flags and ready-made error texts, and gives its own
 * version string.
 */
#include "Dravel/UnitMisc.h"

#include <strings.h>

#include "Common/Format.h"

namespace Dravel {

TCommandLine ParseCommandLine(const std::vector<std::string>& Arguments) {
  TCommandLine c;
  for (const std::string& a : Arguments) {
    // An argument must start with '-' or '/'; an empty one or any other is reported and skipped,
    // and the arguments after it are still read.
    if (a.empty() || (a[0] != '-' && a[0] != '/')) {
      c.Errors.push_back(Common::Format("Ill-formed parameter: %s", {a}));
      continue;
    }
    std::string name = a.substr(1);
    if (strcasecmp(name.c_str(), "autorun") == 0) c.Autorun = true;
    else if (strcasecmp(name.c_str(), "uninstall") == 0) c.Uninstall = true;
    else if (strcasecmp(name.c_str(), "force") == 0) c.Force = true;
    else c.Errors.push_back(Common::Format("Unknown parameter: %s", {name}));
  }
  return c;
}

const char* OwnVersion() { return DRAVEL_VERSION; }

}  // namespace Dravel
