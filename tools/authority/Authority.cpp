/*
 * Carries out one privileged request for the FUSE setup: ParseRequest turns the command line into
 * a TRequest, and Run dispatches it to loading the module, making the device node, setting the
 * mount helper setuid, or editing fuse.conf. An optional --root puts every path under another
 * folder, and it is refused when run through pkexec. Each step appends readable lines to Log and
 * returns 0 or an errno value. Paths below the root are checked element by element with lstat so
 * that no symbolic link is followed, and files are opened with O_NOFOLLOW.
 */
#include "tools/authority/Authority.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Platform/Fd.h"
#include "Platform/Text.h"

namespace Authority {
namespace {

const char* const kDriverName = "FUSE kernel file system";
const char* const kMounterName = "FUSE mount helper";

// Accepts one to four decimal digits and nothing else, so stoi never sees a sign, a space or a
// value it could overflow; "0012" gives 12, while "-1" and "12345" are refused.
bool Number(const std::string& Text, int& Value) {
  if (Text.empty() || Text.size() > 4) return false;
  for (char c : Text)
    if (c < '0' || c > '9') return false;
  Value = std::stoi(Text);
  return true;
}

std::string Reason(int Error) { return Platform::SystemErrorMessage(Error); }

// Every element of Path below Root must be a real folder or file, never a
// symbolic link: the helper acts on its own places only. 0, ENOENT when the
// last element is missing (the folders must exist), ELOOP for a link.
int CheckOwnPath(const std::string& Root, const std::string& Path, std::vector<std::string>& Log) {
  // Walks the path one element at a time, so "/usr/bin/fusermount3" checks Root/usr, then
  // Root/usr/bin, then the file itself; empty parts from a leading or doubled slash are skipped.
  std::string at = Root;
  std::stringstream parts(Path);
  std::string part;
  while (std::getline(parts, part, '/')) {
    if (part.empty()) continue;
    at += "/" + part;
    struct stat st {};
    // Any lstat failure is returned as it is, such as ENOENT for a missing element; EditFuseConf
    // accepts ENOENT and the other callers stop on it.
    if (::lstat(at.c_str(), &st) != 0) return errno;
    if (S_ISLNK(st.st_mode)) {
      Log.push_back("Refused: \"" + at + "\" is a symbolic link, outside the helper's own places");
      return ELOOP;
    }
  }
  return 0;
}

int LoadModule(const TRequest& R, std::vector<std::string>& Log) {
  struct stat st {};
  // An existing /sys/module/fuse under the root means the module is already loaded, so nothing is
  // run.
  if (::stat((R.Root + "/sys/module/fuse").c_str(), &st) == 0) return 0;
  // modprobe acts on the running machine, so under any other root the request is refused with
  // ENOTSUP rather than loading a module there.
  if (!R.Root.empty()) {
    Log.push_back("Failed to load the kernel module (" + Reason(ENOTSUP) + ": not on the machine's own root)");
    return ENOTSUP;
  }
  const char* argv[] = {"modprobe", "fuse", nullptr};
  // The child gets a fixed PATH and no other inherited environment.
  const char* envp[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", nullptr};
  pid_t pid = 0;
  int error = ::posix_spawn(&pid, "/sbin/modprobe", nullptr, nullptr, const_cast<char**>(argv),
                            const_cast<char**>(envp));
  if (error) {
    Log.push_back("Failed to start service (" + Reason(error) + ")");
    return error;
  }
  int status = 0;
  // waitpid is retried while a signal interrupts it, so the exit status is that of modprobe.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A nonzero exit or an abnormal end is reported as ENODEV.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Log.push_back("Failed to start service (modprobe fuse: status " + std::to_string(WEXITSTATUS(status)) + ")");
    return ENODEV;
  }
  return 0;
}

int MakeDevice(const TRequest& R, std::vector<std::string>& Log) {
  const std::string device = R.Root + "/dev/fuse";
  // /dev is checked for symbolic links before the node inside it is looked at or made.
  if (int e = CheckOwnPath(R.Root, "/dev", Log)) return e;
  struct stat st {};
  if (::lstat(device.c_str(), &st) == 0) {
    // An existing node is accepted only as a character device 10:229; if its mode is already 0666,
    // nothing is done and nothing is logged.
    if (!S_ISCHR(st.st_mode) || major(st.st_rdev) != 10 || minor(st.st_rdev) != 229) {
      Log.push_back("Refused: \"" + device + "\" is not the FUSE device");
      return EEXIST;
    }
    if ((st.st_mode & 07777) == 0666) return 0;
  } else if (::mknod(device.c_str(), S_IFCHR | 0666, makedev(10, 229)) != 0) {
    int e = errno;
    Log.push_back("Failed to create \"" + device + "\" (" + Reason(e) + ")");
    return e;
  }
  if (::chmod(device.c_str(), 0666) != 0) {
    int e = errno;
    Log.push_back("Failed to set the mode of \"" + device + "\" (" + Reason(e) + ")");
    return e;
  }
  Log.push_back("Made \"" + device + "\" (character device 10:229, mode 0666)");
  return 0;
}

int SetuidMounter(const TRequest& R, std::vector<std::string>& Log) {
  const std::string file = R.Root + "/usr/bin/fusermount3";
  Log.push_back(std::string("Updating ") + kMounterName + " executable...");
  // ELOOP was already logged by CheckOwnPath, so only the other errors get a line here.
  if (int e = CheckOwnPath(R.Root, "/usr/bin/fusermount3", Log)) {
    if (e != ELOOP) Log.push_back("Failed to replace cached executable (" + Reason(e) + ")");
    return e;
  }
  Platform::TFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  // fstat runs on the opened descriptor, so the type check, the chown and the chmod all apply to
  // the same file that O_NOFOLLOW opened.
  if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    int e = !fd.Valid() ? errno : EINVAL;
    Log.push_back("Failed to replace cached executable (" + Reason(e) + ")");
    return e;
  }
  int e = 0;
  // fchown runs only when owner or group is not root already; the chmod comes after it because a
  // change of owner can clear the setuid bit.
  if ((st.st_uid != 0 || st.st_gid != 0) && ::fchown(fd.Get(), 0, 0) != 0) e = errno;
  if (!e && ::fchmod(fd.Get(), 04755) != 0) e = errno;
  // The descriptor is closed before the result is logged.
  fd.Reset();
  if (e) {
    Log.push_back("Failed to replace cached executable (" + Reason(e) + ")");
    return e;
  }
  Log.push_back("\"" + file + "\" is owned by root and setuid (04755)");
  return 0;
}

int EditFuseConf(const TRequest& R, bool Wanted, std::vector<std::string>& Log) {
  const std::string file = R.Root + "/etc/fuse.conf";
  // A missing fuse.conf is allowed here (ENOENT), because the file may be created below.
  if (int e = CheckOwnPath(R.Root, "/etc/fuse.conf", Log); e && e != ENOENT) return e;
  std::string text;
  struct stat st {};
  bool existed = ::lstat(file.c_str(), &st) == 0;
  if (existed) {
    Platform::TFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.Valid()) return errno;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd.Get(), buffer, sizeof buffer)) > 0) text.append(buffer, size_t(n));
    // Stops at a read error, or with EFBIG once the text passes 1 << 20 = 1048576 bytes.
    if (n < 0 || text.size() > 1 << 20) return n < 0 ? errno : EFBIG;
  }
  // The option is one line; a commented one is switched rather than repeated.
  std::string out;
  bool found = false;
  std::stringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::string bare = line;
    while (!bare.empty() && (bare.back() == ' ' || bare.back() == '\t' || bare.back() == '\r')) bare.pop_back();
    if (bare == "user_allow_other" || bare == "#user_allow_other") {
      // Later copies of the option line, whether commented or not, are dropped, so the file ends
      // up with a single one.
      if (found) continue;
      found = true;
      line = Wanted ? "user_allow_other" : "#user_allow_other";
    }
    // getline drops each newline and this adds one back, so a file without a final newline differs
    // from out and gets rewritten.
    out += line + "\n";
  }
  if (!found && Wanted) out += "user_allow_other\n";
  // With nothing changed, nothing is written or logged; an absent file with the option unwanted is
  // not created (out is empty, so 0 is returned).
  if (existed && out == text) return 0;
  if (!existed && !Wanted) return 0;
  const std::string temporary = file + ".dravel-new";
  ::unlink(temporary.c_str());
  Platform::TFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.Valid()) {
    int e = errno;
    Log.push_back("Failed to write \"" + file + "\" (" + Reason(e) + ")");
    return e;
  }
  int e = 0;
  if (::write(fd.Get(), out.data(), out.size()) != ssize_t(out.size())) e = errno ? errno : EIO;
  // An existing file keeps its permission bits, and a new one gets 0644.
  if (!e && ::fchmod(fd.Get(), existed ? (st.st_mode & 0777) : 0644) != 0) e = errno;
  // The data is flushed to disk before the rename, so the new name never points at a file whose
  // contents are not yet written.
  if (!e && ::fsync(fd.Get()) != 0) e = errno;
  if (!fd.Close() && !e) e = errno;
  // The rename replaces fuse.conf in one step, so a reader sees either the old text or the new
  // one.
  if (!e && ::rename(temporary.c_str(), file.c_str()) != 0) e = errno;
  if (e) {
    ::unlink(temporary.c_str());
    Log.push_back("Failed to write \"" + file + "\" (" + Reason(e) + ")");
    return e;
  }
  Log.push_back(std::string(Wanted ? "Set" : "Unset") + " user_allow_other in \"" + file + "\"");
  return 0;
}

}  // namespace

// Request is reset first; --root is only read as the first argument and must be absolute with no
// "/.." in it. Trailing slashes are trimmed, so "/mnt/x//" gives "/mnt/x", and a bare "/" becomes
// an empty root, which means the machine's own.
bool ParseRequest(const std::vector<std::string>& Arguments, bool ThroughPkexec, TRequest& Request,
                  std::string& Error) {
  size_t i = 0;
  Request = {};
  if (i < Arguments.size() && Arguments[i] == "--root") {
    if (ThroughPkexec) {
      Error = "--root is refused when run through pkexec";
      return false;
    }
    if (i + 1 >= Arguments.size() || Arguments[i + 1].empty() || Arguments[i + 1][0] != '/' ||
        Arguments[i + 1].find("/..") != std::string::npos) {
      Error = "--root needs an absolute folder";
      return false;
    }
    Request.Root = Arguments[i + 1];
    while (Request.Root.size() > 1 && Request.Root.back() == '/') Request.Root.pop_back();
    if (Request.Root == "/") Request.Root.clear();
    i += 2;
  }
  // Exactly a command and an argument must follow; i is 0 or 2, and 2 only once the check above
  // has seen at least two arguments, so the subtraction cannot wrap.
  if (Arguments.size() - i != 2) {
    Error = "usage: dravel-authority COMMAND ARGUMENT";
    return false;
  }
  if (!Number(Arguments[i], Request.Command)) {
    Error = "Ill-formed command: " + Arguments[i];
    return false;
  }
  // The argument is limited to 0 or 1.
  if (!Number(Arguments[i + 1], Request.Argument) || Request.Argument > 1) {
    Error = "Ill-formed argument: " + Arguments[i + 1];
    return false;
  }
  // Each command accepts only its own argument value, while kUserAllowOther takes either 0 or 1; a
  // known command given the other value falls through to the message after the switch.
  switch (Request.Command) {
    case kUpdateExecutable:
      if (Request.Argument == 1) return true;
      break;
    case kInstallService:
    case kStartService:
      if (Request.Argument == 0) return true;
      break;
    case kUserAllowOther: return true;
    // Commands 1, 3 and 4 are named apart from unknown ones, so the message says they need no
    // helper.
    case 1:
    case 3:
    case 4:
      Error = "Command " + std::to_string(Request.Command) + " is the user's own: it runs without the helper";
      return false;
    default:
      Error = "Unknown command: " + std::to_string(Request.Command);
      return false;
  }
  Error = "Unknown argument " + std::to_string(Request.Argument) + " of command " + std::to_string(Request.Command);
  return false;
}

// A given root must be an existing real folder; lstat refuses a link there with ENOTDIR before any
// command runs.
int Run(const TRequest& R, std::vector<std::string>& Log) {
  if (!R.Root.empty()) {
    struct stat st {};
    if (::lstat(R.Root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ENOTDIR;
  }
  switch (R.Command) {
    case kUpdateExecutable: return SetuidMounter(R, Log);
    case kInstallService:
      Log.push_back(std::string("Installing ") + kDriverName + " (filename: \"" + R.Root + "/sys/module/fuse\")...");
      return LoadModule(R, Log);
    case kStartService: {
      Log.push_back(std::string("Starting ") + kDriverName + "...");
      // The device is only made once the module has been loaded.
      if (int e = LoadModule(R, Log)) return e;
      return MakeDevice(R, Log);
    }
    case kUserAllowOther: return EditFuseConf(R, R.Argument == 1, Log);
  }
  // Reached only for a command that has no case in the switch, which ParseRequest does not let
  // through.
  return EINVAL;
}

}  // namespace Authority
