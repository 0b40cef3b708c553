/*
 * Installs and removes per-user desktop integration: an XDG autostart entry, Nemo actions, Dolphin
 * service menus, and two action blocks inside Thunar's uca.xml. Each step is logged to an optional
 * TSetupLog. UserIntegrationPlaces derives the folders from the XDG variables and the executable's
 * location. TXdgIntegration builds file texts from those places and its Texts, and writes each
 * file through a temporary name. It reports the context menu as registered only when every file
 * and both Thunar ids are present. The explorer-optimizing option is only a flag held in the
 * object.
 */
#include "Dravel/UnitIntegration.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "Common/Utils.h"
#include "Dravel/UnitMisc.h"
#include "Dravel/UnitShell.h"
#include "Platform/Fd.h"
#include "Platform/Files.h"
#include "Platform/Text.h"
#include "Platform/Time.h"

namespace Dravel {
namespace {

std::string Now(const char* Format) {
  std::time_t t = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&t, &local);
  char text[64];
  std::strftime(text, sizeof text, Format, &local);
  return text;
}

// Only an absolute value is used. With XDG_CONFIG_HOME unset and HOME=/home/a, the result is
// "/home/a/.config"; with no HOME at all, "/tmp/.config".
std::string XdgHome(const char* Variable, const char* Fallback) {
  const char* value = std::getenv(Variable);
  if (value && *value == '/') return value;
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "/tmp") + "/" + Fallback;
}

// A name without '/' comes back unchanged.
std::string FolderOf(const std::string& File) { return File.substr(0, File.rfind('/')); }

// A path as one word of a command line that the file manager splits the way a
// POSIX shell does (g_shell_parse_argv).
std::string ShellWord(const std::string& Text) {
  // Single quotes keep every character literal; each quote inside becomes '\'' (close, escaped
  // quote, reopen), so it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : Text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string XmlText(const std::string& Text) {
  std::string out;
  for (char c : Text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// These ids mark our blocks in uca.xml, both for removal and for the registered check.
const char* const kThunarIds[2] = {"dravel-publish", "dravel-share"};

// The file without our <action> blocks (found by their unique-id).
std::string WithoutOurActions(const std::string& Text) {
  // Blocks with other ids are copied verbatim. An <action> without a closing tag ends the scan,
  // and the rest is copied unchanged.
  std::string out;
  size_t at = 0;
  while (true) {
    size_t open = Text.find("<action>", at);
    if (open == std::string::npos) break;
    size_t close = Text.find("</action>", open);
    if (close == std::string::npos) break;
    close += std::string("</action>").size();
    std::string block = Text.substr(open, close - open);
    bool ours = false;
    for (const char* id : kThunarIds)
      ours = ours || block.find(std::string("<unique-id>") + id + "</unique-id>") != std::string::npos;
    // Our blocks go with the indentation before them and the line break after.
    size_t lineStart = open;
    while (lineStart > at && (Text[lineStart - 1] == ' ' || Text[lineStart - 1] == '\t')) --lineStart;
    size_t after = close < Text.size() && Text[close] == '\n' ? close + 1 : close;
    // Ours: copy up to the block's indentation and skip through its line break. Others: copy
    // through the break.
    out += Text.substr(at, (ours ? lineStart : after) - at);
    at = after;
  }
  return out + Text.substr(at);
}

}  // namespace

void TSetupLog::Operation(const std::string& Title) {
  // A separator line carrying the local time starts each operation in the log.
  Message("======================== " + Now("%Y-%m-%d %H:%M:%S") + " ========================");
  Message(Title);
}

void TSetupLog::Message(const std::string& Text) {
  // An empty folder turns logging off. The file name is fixed by the first message, so one
  // TSetupLog writes one file. If the folder cannot be made, the next message tries again.
  if (folder_.empty()) return;
  if (file_.empty()) {
    if (!CreatePrivateFolder(folder_)) return;
    file_ = (folder_.back() == '/' ? folder_ : folder_ + "/") + "Setup-" + Common::FormatTimestamp(Platform::Now()) + ".log";
  }
  // The file is reopened with O_APPEND for each line; O_NOFOLLOW refuses a symlink at that name.
  // Write errors are ignored.
  Platform::TFd fd(::open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.Valid()) return;
  std::string line = Text + "\n";
  [[maybe_unused]] ssize_t n = ::write(fd.Get(), line.data(), line.size());
}

TIntegrationPlaces UserIntegrationPlaces(const std::string& ExecutablePath) {
  TIntegrationPlaces p;
  p.Executable = ExecutablePath;
  // dvpub is looked for beside the executable.
  p.Dvpub = FolderOf(ExecutablePath) + "/dvpub";
  p.ConfigHome = XdgHome("XDG_CONFIG_HOME", ".config");
  p.DataHome = XdgHome("XDG_DATA_HOME", ".local/share");
  return p;
}

TXdgIntegration::TXdgIntegration(std::string ExecutablePath, TSetupLog* Log)
    : TXdgIntegration(UserIntegrationPlaces(ExecutablePath), Log) {}

TXdgIntegration::TXdgIntegration(TIntegrationPlaces Places, TSetupLog* Log) : places_(std::move(Places)), log_(Log) {}

std::string TXdgIntegration::AutostartFile() const { return places_.ConfigHome + "/autostart/dravel.desktop"; }

// The order matters: ExtensionFileText uses an odd index for share and an index below 2 for Nemo.
std::vector<std::string> TXdgIntegration::ExtensionFiles() const {
  const std::string& d = places_.DataHome;
  return {d + "/nemo/actions/dravel-publish.nemo_action", d + "/nemo/actions/dravel-share.nemo_action",
          d + "/kio/servicemenus/dravel-publish.desktop", d + "/kio/servicemenus/dravel-share.desktop"};
}

std::string TXdgIntegration::ThunarActionsFile() const { return places_.ConfigHome + "/Thunar/uca.xml"; }

std::string TXdgIntegration::ExtensionFileText(size_t Index) const {
  // Index 3, for example, gives the Dolphin menu for sharing.
  const bool share = Index % 2 == 1;
  const std::string& name = share ? Texts.Share : Texts.Publish;
  const std::string& help = share ? Texts.ShareHelp : Texts.PublishHelp;
  const char* verb = share ? "share" : "publish";
  if (Index < 2)  // Nemo: one item, one selected element (a folder only for sharing)
    return "[Nemo Action]\nActive=true\nName=" + EntryValue(name) + "\nComment=" + EntryValue(help) +
           "\nExec=" + EntryValue(ShellWord(places_.Dvpub)) + " " + verb + " %F\nIcon-Name=folder-remote\n" +
           "Selection=s\nExtensions=" + (share ? "dir;" : "any;") + "\nQuote=double\n" +
           // Shown only where the running tray program offers the item.
           "Conditions=exec " + EntryValue(ShellWord(places_.Dvpub)) + " query %F;\n";
  // Dolphin: a service menu, executable as KDE wants per-user menus to be.
  return std::string("[Desktop Entry]\nType=Service\nX-KDE-ServiceTypes=KonqPopupMenu/Plugin\n") +
         "MimeType=" + (share ? "inode/directory;" : "all/allfiles;inode/directory;") +
         "\nX-KDE-MaxNumberOfUrls=1\nActions=" + verb + ";\n\n[Desktop Action " + verb + "]\nName=" + EntryValue(name) +
         "\nIcon=folder-remote\nExec=" + EntryValue(DesktopExecArgument(places_.Dvpub)) + " " + verb + " %f\n";
}

bool TXdgIntegration::WriteFile(const std::string& File, const std::string& Text, unsigned Mode) {
  // fail logs the error, then sets errno again, since logging may change it.
  auto fail = [&](int error) {
    if (log_) log_->Message("Failed to write file \"" + File + "\" (" + Platform::SystemErrorMessage(error) + ")");
    errno = error;
    return false;
  };
  // The folders of per-user places are the file managers', not ours: 0755.
  if (!Platform::MakeFolders(FolderOf(File), 0755)) return fail(errno);
  const std::string temporary = File + ".tmp";
  // open's mode is reduced by the umask, so fchmod below sets the exact Mode.
  Platform::TFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, Mode));
  if (!fd.Valid()) return fail(errno);
  size_t done = 0;
  while (done < Text.size()) {
    ssize_t n = ::write(fd.Get(), Text.data() + done, Text.size() - done);
    // A write cut by a signal is retried; a zero-byte write ends the loop and is reported as EIO
    // when errno is 0.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += size_t(n);
  }
  int error = done == Text.size() ? 0 : (errno ? errno : EIO);
  if (!error && ::fchmod(fd.Get(), Mode) != 0) error = errno;
  if (!error && ::fsync(fd.Get()) != 0) error = errno;
  // A close error counts too, since some file systems report write errors only there.
  if (!fd.Close() && !error) error = errno;
  // rename replaces the file in one step, so readers see the old text or the new one, never half
  // of it; on any error the temporary is removed.
  if (!error && ::rename(temporary.c_str(), File.c_str()) != 0) error = errno;
  if (error) {
    ::unlink(temporary.c_str());
    return fail(error);
  }
  if (log_) log_->Message("Wrote file \"" + File + "\"");
  return true;
}

bool TXdgIntegration::DeleteFile(const std::string& File) {
  if (::unlink(File.c_str()) == 0) {
    if (log_) log_->Message("Deleted file \"" + File + "\"");
    return true;
  }
  // A file that is already gone counts as deleted and is not logged.
  if (errno == ENOENT) return true;
  int error = errno;
  if (log_) log_->Message("Failed to delete file \"" + File + "\" (" + Platform::SystemErrorMessage(error) + ")");
  errno = error;
  return false;
}

bool TXdgIntegration::AutorunRegistered() const { return ::access(AutostartFile().c_str(), F_OK) == 0; }

bool TXdgIntegration::RegisterAutorun(bool Wanted) {
  if (log_) log_->Operation(Wanted ? "Registering autorun..." : "Unregistering autorun...");
  const std::string file = AutostartFile();
  if (!Wanted) return DeleteFile(file);
  if (!Platform::MakeFolders(FolderOf(file), 0755)) {
    int error = errno;
    if (log_) log_->Message("Failed to write file \"" + file + "\" (" + Platform::SystemErrorMessage(error) + ")");
    errno = error;
    return false;
  }
  int error = 0;
  // WriteShortcut builds the entry that starts the executable with "-autorun"; its error comes
  // back through error rather than errno.
  if (WriteShortcut(file, "Dravel", places_.Executable, {"-autorun"}, "", error)) {
    if (log_) log_->Message("Wrote file \"" + file + "\"");
    return true;
  }
  if (log_) log_->Message("Failed to write file \"" + file + "\" (" + Platform::SystemErrorMessage(error) + ")");
  errno = error;
  return false;
}

bool TXdgIntegration::ShellExtensionRegistered() const {
  for (const std::string& f : ExtensionFiles())
    if (::access(f.c_str(), F_OK) != 0) return false;
  std::string text;
  // An unreadable uca.xml means not registered.
  if (!Platform::ReadWholeFile(ThunarActionsFile(), text)) return false;
  for (const char* id : kThunarIds)
    if (text.find(std::string("<unique-id>") + id + "</unique-id>") == std::string::npos) return false;
  return true;
}

bool TXdgIntegration::EditThunarActions(bool Wanted) {
  const std::string file = ThunarActionsFile();
  std::string text;
  bool existed = Platform::ReadWholeFile(file, text);
  // Removing from a missing file needs nothing. Adding to one starts from an empty actions list.
  if (!existed && !Wanted) return true;
  std::string kept = existed ? WithoutOurActions(text) : "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<actions>\n</actions>\n";
  if (!Wanted) {
    // Unchanged text means none of ours was there, so nothing is written.
    if (kept == text) return true;
    // A file that holds nothing but what we added goes: Thunar then shows its defaults again.
    if (kept.find("<action>") == std::string::npos && kept.find("<!--") == std::string::npos) return DeleteFile(file);
    return WriteFile(file, kept, 0644);
  }
  // Our blocks go before the last </actions>. Old copies were stripped into kept already, so
  // registering twice does not duplicate them.
  size_t end = kept.rfind("</actions>");
  if (end == std::string::npos) {
    // Not an actions file we can read: leave the user's file alone.
    if (log_) log_->Message("Failed to write file \"" + file + "\" (" + Platform::SystemErrorMessage(EINVAL) + ")");
    errno = EINVAL;
    return false;
  }
  std::string ours;
  for (int i = 0; i < 2; ++i) {
    const bool share = i == 1;
    ours += "<action>\n\t<icon>folder-remote</icon>\n\t<name>" + XmlText(share ? Texts.Share : Texts.Publish) +
            "</name>\n\t<unique-id>" + kThunarIds[i] + "</unique-id>\n\t<command>" +
            XmlText(ShellWord(places_.Dvpub) + (share ? " share %f" : " publish %f")) + "</command>\n\t<description>" +
            XmlText(share ? Texts.ShareHelp : Texts.PublishHelp) + "</description>\n\t<patterns>*</patterns>\n" +
            "\t<directories/>\n" +
            (share ? "" : "\t<audio-files/>\n\t<image-files/>\n\t<other-files/>\n\t<text-files/>\n\t<video-files/>\n") +
            "</action>\n";
  }
  std::string updated = kept.substr(0, end) + ours + kept.substr(end);
  // Rewriting identical text is skipped.
  if (existed && updated == text) return true;
  return WriteFile(file, updated, 0644);
}

bool TXdgIntegration::RegisterShellExtension(bool Wanted) {
  if (log_)
    log_->Operation(Wanted ? "Registering shell extension into explorer..." : "Unregistering shell extension from explorer...");
  const std::vector<std::string> files = ExtensionFiles();
  for (size_t i = 0; i < files.size(); ++i) {
    // Dolphin reads a per-user service menu only when it is executable.
    if (Wanted ? !WriteFile(files[i], ExtensionFileText(i), i < 2 ? 0644 : 0755) : !DeleteFile(files[i])) return false;
  }
  return EditThunarActions(Wanted);
}

bool TXdgIntegration::IsRegistered(TIntegrationOption Option) {
  switch (Option) {
    case ioAutorun: return AutorunRegistered();
    case ioContextMenu: return ShellExtensionRegistered();
    // The flag lives only in this object and is lost with it.
    case ioOptimizeExplorer: return optimizeExplorer_;
  }
  return false;
}

bool TXdgIntegration::Register(TIntegrationOption Option, bool Wanted) {
  switch (Option) {
    case ioAutorun: return RegisterAutorun(Wanted);
    case ioContextMenu: return RegisterShellExtension(Wanted);
    case ioOptimizeExplorer: optimizeExplorer_ = Wanted; return true;
  }
  // Reached only for a value outside the listed options.
  errno = EINVAL;
  return false;
}

bool UninstallIntegration(TXdgIntegration& Integration) {
  bool ok = true;
  // Autorun is removed only when present, so no operation is logged for nothing.
  if (Integration.AutorunRegistered()) ok = Integration.RegisterAutorun(false) && ok;
  // Partly registered files go too: remove whatever of ours is there.
  ok = Integration.RegisterShellExtension(false) && ok;
  return ok;
}

}  // namespace Dravel
