/*
 * Starts the privileged helper as a child process, through pkexec unless this process is already
 * root, passing the command and its argument as decimal strings. The helper's standard output is
 * read from a pipe until it closes, split into lines for the setup log, and its exit status
 * becomes the result and errno. FuseRepairCommands turns a readiness check into a list of
 * commands, and RepairFuse runs that list one command at a time.
 */
#include "Dravel/UnitAuthority.h"
#include "Platform/Fd.h"

#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace Dravel {

// The relative paths are appended as they are, so ApplicationFolder needs its trailing separator:
// "/opt/x/bin/" gives "/opt/x/bin/../lib/dravel/dravel-authority". The first candidate that is
// executable is returned.
std::string AuthorityProgram(const std::string& ApplicationFolder) {
  for (const char* relative : {"../lib/dravel/dravel-authority", "../tools/authority/dravel-authority"}) {
    std::string candidate = ApplicationFolder + relative;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

bool SendAuthorityCommand(const std::string& Program, int Command, int Argument, TSetupLog* Log) {
  if (Program.empty()) {
    errno = ENOENT;
    return false;
  }
  const std::string command = std::to_string(Command), argument = std::to_string(Argument);
  std::vector<const char*> argv;
  // pkexec then becomes argv[0], and posix_spawnp looks it up on PATH; the helper's path becomes
  // its first argument.
  if (::geteuid() != 0) argv.push_back("pkexec");
  argv.insert(argv.end(), {Program.c_str(), command.c_str(), argument.c_str(), nullptr});
  int pipeEnds[2];
  // O_CLOEXEC keeps both pipe ends out of the child. Only the copy that dup2 places on its
  // standard output stays open there, so the read loop sees end-of-file when the child exits.
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return false;
  Platform::TFd readEnd(pipeEnds[0]), writeEnd(pipeEnds[1]);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, writeEnd.Get(), 1);
  pid_t pid = 0;
  // posix_spawnp returns its error code directly rather than setting errno.
  int error = ::posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv.data()), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  writeEnd.Reset();  // the helper's copy is the only writer left: its end is the end of the text
  if (error) {
    if (Log) Log->Message("Failed to start \"" + std::string(argv[0]) + "\" (" + std::to_string(error) + ")");
    errno = error;
    return false;
  }
  std::string text;
  char buffer[4096];
  ssize_t n;
  // Reads until end-of-file or a real error; a read interrupted by a signal is retried.
  while ((n = ::read(readEnd.Get(), buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) text.append(buffer, size_t(n));
  readEnd.Reset();
  int status = 0;
  // Retries on EINTR so the child is always reaped and status is filled in.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (Log) {
    // Each "\n"-separated line becomes one message; a final newline adds no empty message
    // ("a\nb\n" logs "a" and "b").
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      Log->Message(text.substr(start, end - start));
      start = end + 1;
    }
  }
  // A child killed by a signal has no exit code and is reported as EINTR.
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : EINTR;
  if (code == 0) return true;
  // pkexec: 126 the dialog was dismissed, 127 not authorized (or no agent).
  errno = code == 126 || code == 127 ? EACCES : code;
  return false;
}

std::vector<std::pair<int, int>> FuseRepairCommands(const TFuseReadiness& R) {
  std::vector<std::pair<int, int>> commands;
  // Commands are pushed in the order they must run.
  if (ComponentState(R, fcDriver) != kServiceRunning) commands.push_back({9, 0});
  if (!R.Mounter.empty() && !R.MounterSetuidRoot) commands.push_back({5, 1});
  if (R.AllowOtherNeeded && !R.UserAllowOther) commands.push_back({11, 1});
  return commands;
}

bool RepairFuse(const std::string& ApplicationFolder, TSetupLog* Log) {
  const auto commands = FuseRepairCommands(CheckFuse());
  // When nothing needs repairing, no helper is looked up and no authorization is asked for.
  if (commands.empty()) return true;
  // An empty path makes the first SendAuthorityCommand call fail with ENOENT.
  const std::string program = AuthorityProgram(ApplicationFolder);
  if (Log) Log->Operation("Preparing FUSE for the drive...");
  for (const auto& [command, argument] : commands)
    if (!SendAuthorityCommand(program, command, argument, Log)) return false;
  return true;
}

}  // namespace Dravel
