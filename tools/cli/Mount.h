// dravel-cli mount LETTER: the drive on the service (FTP, the account options
// of the backup commands) or on a local folder (--local DIR), in the
// foreground until Ctrl-C or SIGTERM; the drive's questions on the terminal.
#pragma once

namespace dvcli {

// Args after "mount". Exit status: 0 unmounted cleanly, 1 the drive failed,
// 2 usage errors.
int RunMount(int Argc, char** Argv);

}  // namespace dvcli
