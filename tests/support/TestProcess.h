// Programs started by tests as a script or a service starts them: with
// nothing to read (their standard input is /dev/null).
#pragma once

#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace TestSupport {

// Starts the program Args[0] with Args; its standard error goes to the end of
// ErrorFile when one is given. The child's process id, or -1.
inline pid_t StartProgram(const std::vector<std::string>& Args, const std::string& ErrorFile = "") {
  std::vector<char*> argv;
  for (const std::string& a : Args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child != 0) return child;
  const int none = ::open("/dev/null", O_RDONLY);
  ::dup2(none, STDIN_FILENO);
  if (!ErrorFile.empty()) {
    const int out = ::open(ErrorFile.c_str(), O_CREAT | O_WRONLY | O_APPEND, 0600);
    ::dup2(out, STDERR_FILENO);
  }
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

}  // namespace TestSupport
