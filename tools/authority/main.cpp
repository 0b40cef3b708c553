// dravel-authority: the tray program's privileged helper (Authority.h).
// Prints its messages for the setup log on standard output and exits with 0
// or the errno value of the failure (EINVAL when the request was refused).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

#include "tools/authority/Authority.h"

int main(int argc, char** argv) {
  ::umask(022);
  std::vector<std::string> arguments(argv + 1, argv + argc);
  const char* pkexecUid = std::getenv("PKEXEC_UID");
  Authority::TRequest request;
  std::string error;
  if (!Authority::ParseRequest(arguments, pkexecUid != nullptr, request, error)) {
    std::fprintf(stderr, "dravel-authority: %s\n", error.c_str());
    return EINVAL;
  }
  std::vector<std::string> log;
  int result = Authority::Run(request, log);
  for (const std::string& line : log) std::printf("%s\n", line.c_str());
  return result > 0 && result < 126 ? result : result == 0 ? 0 : EIO;
}
