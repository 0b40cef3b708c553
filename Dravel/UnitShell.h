// The shell calls of the tray program: opening a file, folder or URL with the
// desktop's handler, starting a program, the special folders, the folder
// browser and shortcuts (.desktop files).
//
// A call that may take long (the desktop's handler, file writes) runs on a
// fresh thread of its own. The caller waits for it with its event loop running
// and every task window disabled, the modal counter raised, so that the tray
// keeps answering while clicks only bring the program forward; the call's
// result and its errno come back to the caller. The special-folder lookup just
// waits. The folder browser is a window, and windows live on the GUI thread:
// it runs there, under the same modal counter.
#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class QWidget;

namespace Dravel {

// Raised while a shell call or a modal dialog runs (the data module's counter).
class IModalCounter {
 public:
  virtual ~IModalCounter() = default;
  virtual void BeginModal() = 0;
  virtual void EndModal() = 0;
};

// What a shell call gives back: its result and the errno it left (0 on success).
struct TShellResult {
  bool Ok = false;
  int Error = 0;
};

// The special folders the program asks for, by the numbers of the design.
enum TSpecialFolder : int32_t {
  sfDesktop = 0x00,
  sfPrograms = 0x02,
  sfPersonal = 0x05,
  sfStartup = 0x07,
  sfSendTo = 0x09,
  sfDrives = 0x11,
  sfAppData = 0x1A,
  sfLocalAppData = 0x1C,
};

// The Linux folder for Id, without a final "/": the XDG folders
// (QStandardPaths), the autostart folder for sfStartup, "/" for sfDrives.
// Empty with Error ENOENT for any other Id, sfSendTo among them: file managers
// here have no folder of "send to" shortcuts.
std::string SpecialFolderPath(int32_t Id, int& Error);

// A .desktop file: an application entry (Exec: Target then Arguments, each
// quoted as the format wants, Path: Folder) or, when Target is a folder, a
// link entry to it. Written to a temporary name and renamed into place.
bool WriteShortcut(const std::string& File, const std::string& Name, const std::string& Target,
                   const std::vector<std::string>& Arguments, const std::string& Folder, int& Error);
// One argument of an Exec key, quoted and escaped as a desktop entry wants it.
std::string DesktopExecArgument(const std::string& Argument);
// A value of a desktop-entry (or GKeyFile) key: backslashes doubled, and no
// line break, carriage return or tab enters it.
std::string EntryValue(const std::string& Text);

class TShell {
 public:
  explicit TShell(IModalCounter* Counter = nullptr) : counter_(Counter) {}

  // The desktop's opener, started with the file or URL as its one argument
  // (never through a shell). Exit statuses 2 (no such file) and 3 (no handler
  // found) of xdg-open come back as ENOENT and ENOEXEC; an opener still busy
  // after OpenerWaitMs has started its work and counts as success.
  std::string Opener = "xdg-open";
  int OpenerWaitMs = 10000;

  // Opens a file, a folder or a URL with the desktop's handler. A relative
  // name that starts with "-" is handed over as "./-...".
  TShellResult Open(const std::string& Target);
  // Starts Program (looked up on the PATH) with these arguments in Folder
  // (empty: the current one); success once it runs. Never a shell string.
  TShellResult Execute(const std::string& Program, const std::vector<std::string>& Arguments,
                       const std::string& Folder);
  // The folder of a special folder id; no event loop while it is looked up.
  TShellResult SpecialFolder(int32_t Id, std::string& Path);
  // Creates (Create) or deletes <special folder>/<Name>.desktop. Name may not
  // hold "/" nor be "." or "..": it cannot lead out of the folder.
  TShellResult Shortcut(bool Create, int32_t FolderId, const std::string& Name, const std::string& Target,
                        const std::vector<std::string>& Arguments, const std::string& Folder);
  // The folder browser: false when cancelled. A folder Acceptable refuses
  // keeps the browser open at that folder.
  bool BrowseForFolder(QWidget* Owner, const QString& Title, const std::string& Start, std::string& Chosen,
                       const std::function<bool(const std::string&)>& Acceptable = {});

  // Runs Call on a fresh thread and waits for it, the event loop running and
  // the task windows disabled; Call's errno comes back in Error, and in errno.
  TShellResult RunWaiting(const std::function<bool()>& Call);

 private:
  IModalCounter* counter_;
};

}  // namespace Dravel
