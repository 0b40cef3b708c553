// The privileged steps of the system integration, run as root by the helper
// program dravel-authority (started through pkexec, polkit action
// net.selvo.dravel.authority). It takes the designed command numbers with a
// numeric argument and touches only its own fixed places below the system
// root: never a path given by the caller, never through a symbolic link.
//
//   5 (1)  update executable 1: fusermount3 (Debian's /usr/bin/fusermount3)
//          owned by root and setuid again, mode 04755
//   7 (0)  install service 0: the fuse kernel module loaded (modprobe fuse)
//   9 (0)  start service 0: the module loaded and /dev/fuse made when missing
//          (character device 10:229, mode 0666)
//   11 (1 / 0) "user_allow_other" added to / removed from /etc/fuse.conf
//
// The per-user commands (1 autorun, 3 the extension, 4 the Explorer option)
// are refused: run as root they would change root's files, not the user's.
// So is every other number, and every argument but 0 and 1.
#pragma once

#include <string>
#include <vector>

namespace Authority {

inline constexpr int kUpdateExecutable = 5;
inline constexpr int kInstallService = 7;
inline constexpr int kStartService = 9;
inline constexpr int kUserAllowOther = 11;

struct TRequest {
  std::string Root;  // "" for the machine itself
  int Command = 0;
  int Argument = 0;
};

// Parses "[--root DIR] COMMAND ARGUMENT". --root is refused when the helper
// runs through pkexec (PKEXEC_UID set): only a caller who is root already may
// point it elsewhere. False with the reason in Error.
bool ParseRequest(const std::vector<std::string>& Arguments, bool ThroughPkexec, TRequest& Request,
                  std::string& Error);

// Runs one command; 0 on success, else an errno value (EINVAL: refused).
// Each step appends its messages to Log.
int Run(const TRequest& Request, std::vector<std::string>& Log);

}  // namespace Authority
