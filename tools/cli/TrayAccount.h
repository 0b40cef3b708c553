// dravel-cli tray-account LETTER: puts an account into the tray program's
// settings file, the way its drive control panel would save it, so that a
// script can prepare a ready-to-run tray program without typing a password
// into a window or leaving one in the clear in a file.
#pragma once

namespace dvcli {

// Args after "tray-account". Exit status: 0 saved, 1 the file could not be
// written, 2 usage errors.
int RunTrayAccount(int Argc, char** Argv);

}  // namespace dvcli
