// Routing of the privileged steps (UnitAuthority): the helper program
// dravel-authority (tools/authority) runs them as root. This process starts
// it through pkexec (polkit action net.selvo.dravel.authority), or directly
// when it is root already, with the designed command number and argument, and
// copies what the helper says into the setup log.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "Dravel/UnitFuseReadiness.h"
#include "Dravel/UnitIntegration.h"

namespace Dravel {

// The helper: beside the program's private libraries once installed
// (<prefix>/lib/dravel/), in the build tree's tools/authority/ otherwise.
// Empty when there is none.
std::string AuthorityProgram(const std::string& ApplicationFolder);

// Runs one command and waits (pkexec may ask for a password: call it off the
// GUI thread). False with errno set: EACCES when the authorization was
// refused or dismissed, the helper's errno value when the step failed.
bool SendAuthorityCommand(const std::string& Program, int Command, int Argument, TSetupLog* Log);

// The commands that make FUSE ready, in order: the module and the device
// (9, 0), the mounter's setuid bit (5, 1), user_allow_other (11, 1) when needed.
std::vector<std::pair<int, int>> FuseRepairCommands(const TFuseReadiness& R);

// Runs FuseRepairCommands(CheckFuse()) through the helper, in order, stopping
// at the first failure. True when there was nothing to do or every step
// succeeded (check again to know whether FUSE is ready now).
bool RepairFuse(const std::string& ApplicationFolder, TSetupLog* Log);

}  // namespace Dravel
