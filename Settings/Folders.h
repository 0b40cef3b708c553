// The folders of the tray program and its tools, each ending with "/", and
// the user's login name the settings file is named after.
#pragma once

#include <string>

namespace Dravel {

// Folders, each ending with "/". Settings, logs and caches follow the XDG base
// directories and are private to the user (0700).
struct TFolders {
  std::string Application;  // folder of the executable
  std::string Language;     // *.dat language files
  std::string Help;
  std::string User;   // settings files: $XDG_CONFIG_HOME/dravel/
  std::string Log;    // $XDG_STATE_HOME/dravel/log/
  std::string Cache;  // $XDG_CACHE_HOME/dravel/
  std::string Runtime;  // $XDG_RUNTIME_DIR/dravel/ (lock file and socket)
};

// Computed from the environment; DRAVEL_LANG_DIR overrides the language folder.
TFolders ComputeFolders(const std::string& ExecutablePath);

// The user's login name as the settings file is named after it: $USER, else
// the account database's name of the real user id; empty when neither says.
std::string LoginName();

// Creates Path and its missing parents with mode 0700 and narrows an existing
// folder of ours to 0700. False with errno set on failure.
bool CreatePrivateFolder(const std::string& Path);

}  // namespace Dravel
