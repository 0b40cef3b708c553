/*
 * Implements TShell and the helpers for desktop entries. Open, Execute and Shortcut each pass a
 * lambda to RunWaiting, which runs it on a worker thread while a local QEventLoop spins inside a
 * TModalScope; the result and errno come back through a shared outcome. Children start through
 * Spawn (posix_spawnp). They are collected either by Open's own polling waitpid or by a detached
 * ReapLater thread. Shortcut resolves the folder with SpecialFolderPath, and WriteShortcut builds
 * the text with EntryValue, DesktopExecArgument and FileUrl. BrowseForFolder stays on the GUI
 * thread.
 */
#include "Dravel/UnitShell.h"

#include <QApplication>
#include <QEventLoop>
#include <QFileDialog>
#include <QPointer>
#include <QStandardPaths>
#include <QWidget>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "Dravel/UnitMisc.h"
#include "Platform/Fd.h"

extern char** environ;

namespace Dravel {
namespace {

std::string Location(QStandardPaths::StandardLocation Which) {
  return QStandardPaths::writableLocation(Which).toStdString();
}

// Starts Program with Arguments (argv[1...]) in Folder; the child's pid, or -1
// with Error set.
pid_t Spawn(const std::string& Program, const std::vector<std::string>& Arguments, const std::string& Folder,
            int& Error) {
  // argv points into these copies, so the copies must live until posix_spawnp returns; argv[0] is
  // Program itself.
  std::vector<std::string> words{Program};
  words.insert(words.end(), Arguments.begin(), Arguments.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child gets no terminal input and leaves the program's own output alone.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (!Folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, Folder.c_str());
  pid_t pid = -1;
  // posix_spawnp searches PATH and returns its error number rather than setting errno, hence Error
  // = r.
  int r = ::posix_spawnp(&pid, Program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (r != 0) {
    Error = r;
    return -1;
  }
  return pid;
}

// Collects a child that outlived the wait, so that it leaves no zombie.
void ReapLater(pid_t Pid) {
  std::thread([Pid] {
    int status = 0;
    // Only EINTR repeats the wait. The detached thread ends once the child exits.
    while (::waitpid(Pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// The raised modal counter and the disabled task windows, for one wait.
class TModalScope {
 public:
  // DisableWindows false: a modal window of our own blocks the others itself
  // (and a disabled owner would disable it too).
  TModalScope(IModalCounter* Counter, bool DisableWindows) : counter_(Counter) {
    if (counter_) counter_->BeginModal();
    if (!DisableWindows) return;
    // Only windows that are visible and enabled at entry are disabled, and only those are
    // re-enabled later, so windows that were already disabled stay disabled.
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->isVisible() && w->isEnabled()) {
        w->setEnabled(false);
        disabled_.push_back(w);
      }
  }
  ~TModalScope() {
    // QPointer turns null when a window is deleted during the wait, so the destructor skips it.
    for (const QPointer<QWidget>& w : disabled_)
      if (w) w->setEnabled(true);
    if (counter_) counter_->EndModal();
  }
  TModalScope(const TModalScope&) = delete;
  TModalScope& operator=(const TModalScope&) = delete;

 private:
  IModalCounter* counter_;
  std::vector<QPointer<QWidget>> disabled_;
};

// Name becomes a file name in the special folder, so it may hold no '/' and no NUL.
bool ValidShortcutName(const std::string& Name) {
  return !Name.empty() && Name != "." && Name != ".." && Name.find('/') == std::string::npos &&
         Name.find('\0') == std::string::npos;
}

std::string FileUrl(const std::string& Path) {
  std::string out = "file://";
  static const char hex[] = "0123456789ABCDEF";
  for (unsigned char c : Path) {
    if (std::isalnum(c) || std::string("/-._~").find(char(c)) != std::string::npos) out += char(c);
    else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

// Example: a real line break in Text becomes the two characters "\n", and "\" becomes "\\".
std::string EntryValue(const std::string& Text) {
  std::string out;
  for (char c : Text) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else out += c;
  }
  return out;
}

std::string SpecialFolderPath(int32_t Id, int& Error) {
  std::string path;
  switch (Id) {
    case sfDesktop: path = Location(QStandardPaths::DesktopLocation); break;
    case sfPrograms: path = Location(QStandardPaths::ApplicationsLocation); break;
    case sfPersonal: path = Location(QStandardPaths::DocumentsLocation); break;
    case sfStartup: path = Location(QStandardPaths::GenericConfigLocation) + "/autostart"; break;
    case sfDrives: path = "/"; break;
    case sfAppData: path = Location(QStandardPaths::GenericConfigLocation); break;
    case sfLocalAppData: path = Location(QStandardPaths::GenericDataLocation); break;
    default: break;
  }
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // An empty location means no folder, including sfStartup, whose empty config location would
  // leave just "/autostart".
  Error = path.empty() || path == "/autostart" ? ENOENT : 0;
  return Error ? std::string() : path;
}

// Example: the argument a"b% gives "a\"b%%", quotes included.
std::string DesktopExecArgument(const std::string& Argument) {
  // Inside double quotes, `"`, "`", "$" and "\" take a backslash; "%" is
  // doubled (field codes). The key's value is then escaped as any other.
  std::string quoted = "\"";
  for (char c : Argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  return quoted + "\"";
}

bool WriteShortcut(const std::string& File, const std::string& Name, const std::string& Target,
                   const std::vector<std::string>& Arguments, const std::string& Folder, int& Error) {
  struct stat st {};
  // A link entry is written only for an existing folder with no arguments; anything else becomes
  // an application entry.
  const bool folderTarget = ::stat(Target.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && Arguments.empty();
  std::string text = "[Desktop Entry]\nVersion=1.0\nName=" + EntryValue(Name) + "\n";
  if (folderTarget) {
    text += "Type=Link\nURL=" + EntryValue(FileUrl(Target)) + "\nIcon=folder-remote\n";
  } else {
    std::string exec = DesktopExecArgument(Target);
    for (const std::string& a : Arguments) exec += " " + DesktopExecArgument(a);
    text += "Type=Application\nExec=" + EntryValue(exec) + "\n";
    if (!Folder.empty()) text += "Path=" + EntryValue(Folder) + "\n";
  }
  // The temporary file sits beside File, so the rename replaces File in one step. O_NOFOLLOW
  // refuses a temporary name that is a symlink.
  const std::string temporary = File + ".tmp";
  Platform::TFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd.Valid()) {
    Error = errno;
    return false;
  }
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd.Get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += size_t(n);
  }
  // A short write reports the last write's errno, or EIO when errno is 0.
  int writeError = done == text.size() ? 0 : (errno ? errno : EIO);
  // A close failure counts only when the write itself succeeded, so the first error is the one
  // reported.
  if (!fd.Close() && !writeError) writeError = errno;
  if (!writeError && ::rename(temporary.c_str(), File.c_str()) != 0) writeError = errno;
  if (writeError) {
    ::unlink(temporary.c_str());
    Error = writeError;
    return false;
  }
  Error = 0;
  return true;
}

TShellResult TShell::RunWaiting(const std::function<bool()>& Call) {
  struct TOutcome {
    bool Ok = false;
    int Error = 0;
  };
  auto outcome = std::make_shared<TOutcome>();
  // The scope is built before the loop starts, so the windows are disabled and the counter raised
  // for the whole wait, and both are restored when the function returns.
  TModalScope modal(counter_, true);
  QEventLoop loop;
  std::thread worker([&loop, outcome, Call] {
    // errno is per thread; it is cleared so that a false return that sets no errno reports 0.
    errno = 0;
    outcome->Ok = Call();
    outcome->Error = outcome->Ok ? 0 : errno;
    // Queued: the loop ends once it runs, even when the call ended first.
    QMetaObject::invokeMethod(&loop, "quit", Qt::QueuedConnection);
  });
  loop.exec();
  // Join comes after the loop ends. The worker captures loop by reference, so the loop must
  // outlive the worker.
  worker.join();
  errno = outcome->Error;  // the waiting side reads the call's errno as its own
  return {outcome->Ok, outcome->Error};
}

TShellResult TShell::Execute(const std::string& Program, const std::vector<std::string>& Arguments,
                             const std::string& Folder) {
  // Capturing by reference is sound because RunWaiting joins the worker before it returns.
  return RunWaiting([&] {
    int error = 0;
    pid_t pid = Spawn(Program, Arguments, Folder, error);
    if (pid < 0) {
      errno = error;
      return false;
    }
    // Success means only that the child was started; its exit status is never examined.
    ReapLater(pid);
    return true;
  });
}

TShellResult TShell::Open(const std::string& Target) {
  // Copied on the calling thread, so the worker uses the values as they were at the call, even if
  // the members change while the event loop runs.
  const std::string opener = Opener;
  const int waitMs = OpenerWaitMs;
  return RunWaiting([&] {
    if (Target.empty()) {
      errno = EINVAL;
      return false;
    }
    // A name that starts with "-" would read as one of the opener's options.
    const std::string target = Target[0] == '-' ? "./" + Target : Target;
    int error = 0;
    pid_t pid = Spawn(opener, {target}, "", error);
    if (pid < 0) {
      errno = error;
      return false;
    }
    // xdg-open ends once the handler has the file; some handlers keep it
    // waiting, and then the opening has begun: success, collected later.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    int status = 0;
    for (;;) {
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) break;
      // waitpid returns 0 while the child still runs; -1 with EINTR is simply polled again.
      if (r < 0 && errno != EINTR) {
        errno = ECHILD;
        return false;
      }
      if (std::chrono::steady_clock::now() >= until) {
        ReapLater(pid);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Exit 1 gives EINVAL, 2 gives ENOENT, 3 gives ENOEXEC; any other exit code, or death by a
    // signal, gives EIO.
    errno = code == 2 ? ENOENT : code == 3 ? ENOEXEC : code == 1 ? EINVAL : EIO;
    return false;
  });
}

TShellResult TShell::SpecialFolder(int32_t Id, std::string& Path) {
  // A lookup is quick: the caller waits without running its event loop.
  TShellResult result;
  std::string found;
  std::thread worker([&] {
    int error = 0;
    found = SpecialFolderPath(Id, error);
    result = {error == 0, error};
  });
  worker.join();
  Path = found;
  // errno is per thread, so it is set here, on the caller's thread, from the worker's result.
  errno = result.Error;
  return result;
}

TShellResult TShell::Shortcut(bool Create, int32_t FolderId, const std::string& Name, const std::string& Target,
                              const std::vector<std::string>& Arguments, const std::string& Folder) {
  return RunWaiting([&] {
    if (!ValidShortcutName(Name)) {
      errno = EINVAL;
      return false;
    }
    int error = 0;
    std::string folder = SpecialFolderPath(FolderId, error);
    if (error) {
      errno = error;
      return false;
    }
    const std::string file = folder + "/" + Name + ".desktop";
    if (!Create) {
      // A failed delete returns unlink's errno, for example ENOENT when the shortcut does not
      // exist.
      if (::unlink(file.c_str()) == 0) return true;
      return false;  // errno from unlink
    }
    // A missing folder is made with its parents; existing ones keep their modes.
    std::error_code made;
    // Errors come back through the error_code instead of an exception.
    std::filesystem::create_directories(folder, made);
    if (made) {
      errno = made.value();
      return false;
    }
    if (!WriteShortcut(file, Name, Target, Arguments, Folder, error)) {
      errno = error;
      return false;
    }
    return true;
  });
}

bool TShell::BrowseForFolder(QWidget* Owner, const QString& Title, const std::string& Start, std::string& Chosen,
                             const std::function<bool(const std::string&)>& Acceptable) {
  // Windows are not disabled here: the dialog is modal itself, and a disabled owner would disable
  // the dialog as well.
  TModalScope modal(counter_, false);
  QString at = QString::fromStdString(Start);
  for (;;) {
    // An empty result means the user cancelled. A refused folder reopens the dialog starting at
    // that folder.
    QString folder = QFileDialog::getExistingDirectory(Owner, Title, at, QFileDialog::ShowDirsOnly);
    if (folder.isEmpty()) return false;
    std::string path = folder.toStdString();
    if (!Acceptable || Acceptable(path)) {
      Chosen = path;
      return true;
    }
    at = folder;
  }
}

}  // namespace Dravel
