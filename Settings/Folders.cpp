/*
 * Works out where the program, its language and help files, settings, logs, caches and runtime
 * files live, from the executable's resolved path and the environment. It also creates folders
 * private to the user. Every folder string it builds ends with "/", so callers can append file
 * names directly.
 */
#include "Settings/Folders.h"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Dravel {
namespace {

std::string WithSlash(std::string Path) {
  if (Path.empty() || Path.back() != '/') Path += '/';
  return Path;
}

std::string Home() {
  const char* home = std::getenv("HOME");
  // An empty HOME counts as unset.
  return home && *home ? home : "/tmp";
}

// An XDG variable when it names an absolute path, else HOME + Fallback.
std::string Xdg(const char* Variable, const char* Fallback) {
  const char* value = std::getenv(Variable);
  // A relative or empty value falls back, so XDG_CONFIG_HOME=conf gives $HOME/.config/.
  return WithSlash(value && *value == '/' ? value : Home() + "/" + Fallback);
}

std::string Normalize(const std::string& Path) {
  // realpath resolves ".." and links only when the path exists; otherwise the path is returned
  // unresolved, still ending with "/".
  char* real = ::realpath(Path.c_str(), nullptr);
  if (!real) return Path;
  std::string out = real;
  std::free(real);
  return WithSlash(out);
}

}  // namespace

TFolders ComputeFolders(const std::string& ExecutablePath) {
  TFolders f;
  std::string exe = ExecutablePath;
  // When realpath fails, the path is used as given. A bare name without any slash gives "./" as
  // the application folder.
  char* real = ::realpath(exe.c_str(), nullptr);
  if (real) {
    exe = real;
    std::free(real);
  }
  size_t slash = exe.rfind('/');
  f.Application = slash == std::string::npos ? "./" : exe.substr(0, slash + 1);
  const char* lang = std::getenv("DRAVEL_LANG_DIR");
  // Beside the build tree's program, or where the package puts them.
  f.Language = lang && *lang ? WithSlash(lang) : Normalize(f.Application + "../Lang/");
  // The packaged location is tried only when no override is set and the build-tree folder does not
  // exist; the packaged folder itself is not checked.
  if (!(lang && *lang) && ::access(f.Language.c_str(), F_OK) != 0) f.Language = Normalize(f.Application + "../share/dravel/Lang/");
  f.Help = Normalize(f.Application + "../Help/");
  f.User = Xdg("XDG_CONFIG_HOME", ".config") + "dravel/";
  f.Log = Xdg("XDG_STATE_HOME", ".local/state") + "dravel/log/";
  f.Cache = Xdg("XDG_CACHE_HOME", ".cache") + "dravel/";
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // Without an absolute XDG_RUNTIME_DIR, a per-user name under /tmp is used; uid 1000 gives
  // /tmp/dravel-1000/.
  f.Runtime = runtime && *runtime == '/' ? WithSlash(runtime) + "dravel/"
                                         : "/tmp/dravel-" + std::to_string(::getuid()) + "/";
  return f;
}

std::string LoginName() {
  const char* user = std::getenv("USER");
  if (user && *user) return user;
  if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_name) return entry->pw_name;
  return "";
}

bool CreatePrivateFolder(const std::string& Path) {
  std::string path = Path;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty()) return false;
  struct stat st {};
  // lstat does not follow a symbolic link, so a link at Path fails with ENOTDIR instead of its
  // target being used.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      return false;
    }
    // A folder owned by another user is refused with EACCES. A folder of ours with other mode bits
    // is narrowed to 0700.
    if (st.st_uid != ::getuid()) {
      errno = EACCES;
      return false;
    }
    return (st.st_mode & 0777) == 0700 || ::chmod(path.c_str(), 0700) == 0;
  }
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    // Parents are made as the system makes them (0700 too: nothing of ours needs more).
    std::string parent = path.substr(0, slash);
    struct stat pst {};
    // Recursion creates missing parents from the top down; a parent that stat can reach is left as
    // it is.
    if (::stat(parent.c_str(), &pst) != 0 && !CreatePrivateFolder(parent)) return false;
  }
  // mkdir's mode is reduced by the umask, so chmod sets 0700 afterwards. EEXIST covers a folder
  // that appeared after the lstat.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return ::chmod(path.c_str(), 0700) == 0;
}

}  // namespace Dravel
