// What the write-error, conflict, shutdown and publication dialogs use: the
// drive library, modal boxes and forms, the browser, the texts.
#pragma once

#include <functional>
#include <string>

#include "Dravel/Seams.h"
#include "Dravel/UnitLocalize.h"

namespace Dravel {

struct TDialogServices {
  IDriveLibrary* Drives = nullptr;
  IDialogs* Dialogs = nullptr;
  IOpener* Opener = nullptr;
  TLocalizer* Localizer = nullptr;
  // Opens the user manual at a topic ("subsection.3.6"); may be empty.
  std::function<void(const std::string&)> OpenHelp;
};

}  // namespace Dravel
