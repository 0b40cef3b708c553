// The life of the tray program's process: command line, one instance per user,
// folders, component check, settings, forms, language, first run or automatic
// mounts, the message loop and the orderly exit.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Dravel/Seams.h"
#include "Dravel/UnitMisc.h"

namespace Dravel {

// FUSE readiness: /dev/fuse usable, fusermount3 on the PATH, the kernel's
// "fuse" file system. False with an errno value and a text saying what is missing.
bool CheckComponents(int& Error, std::string& What);

// Runs the program; returns the process exit status.
int RunDravel(int Argc, char** Argv);

}  // namespace Dravel
