// What dravel-cli says to the user, in the user's language: French built in,
// replaced by the [dravel-cli] section of the language file chosen from the
// locale (the tray program's files, doc/language-files.md).
#pragma once

#include <initializer_list>
#include <string>

#include "Common/Format.h"

namespace dvcli {

// Chooses the language once: DRAVEL_LANG_DIR, else the Lang folder beside the
// program (../Lang, or ../../Lang in the build tree).
void LoadLanguage(const std::string& ExecutablePath);

// The text of Key, its "%s" and "%d" filled in.
std::string Say(const char* Key, std::initializer_list<Common::TFormatArg> Args = {});

}  // namespace dvcli
