// dravel-cli mount LETTER: the drive on the local-folder backend, in the
// foreground until Ctrl-C or SIGTERM.
#pragma once

namespace dvcli {

// Args after "mount". Exit status: 0 unmounted cleanly, 1 the drive failed,
// 2 usage errors.
int RunMount(int Argc, char** Argv);

}  // namespace dvcli
