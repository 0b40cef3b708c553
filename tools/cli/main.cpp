// dravel-cli: runs the backup engine from a terminal.
//
//   dravel-cli ACCOUNT backup PATH... [--station NAME] [--exclude DIR]...
//              [--mask MASKS] [--keep N] [--max-age DAYS] [--log-folder DIR]
//   dravel-cli ACCOUNT snapshots [--station NAME] [--tree]
//   dravel-cli ACCOUNT delete --station NAME
//   dravel-cli ACCOUNT stations
//   dravel-cli mount LETTER [--local DIR] ...   (tools/cli/Mount.h)
//   dravel-cli tray-account LETTER ACCOUNT      (tools/cli/TrayAccount.h)
//
// ACCOUNT is --local DIR, --ftp with a user and a password file, or (backup
// only) --archive BASE --public-key FILE (see tools/common/ToolAccount.h). Exit status: 0 success; 1 the task failed; 2
// usage or account errors; 3 the backup ended but some files or folders could
// not be read (listed at the end).
#include <climits>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <set>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "Common/Format.h"
#include "Common/Utils.h"
#include "Platform/Files.h"
#include "Platform/Text.h"
#include "dvbkp/dvbkp.h"
#include "tools/cli/Host.h"
#include "tools/cli/Mount.h"
#include "tools/cli/Progress.h"
#include "tools/cli/Texts.h"
#include "tools/cli/TrayAccount.h"
#include "tools/common/ToolAccount.h"

namespace {

using dvcli::TBackupOptions;
using dvcli::TEngineParameters;
using dvcli::TTaskOutcome;

// The exit status values of main. kPartial is returned when a task succeeded but the engine
// counted error groups (see Finish).
constexpr int kSuccess = 0, kFailed = 1, kUsage = 2, kPartial = 3;

// Set by OnSignal on SIGINT or SIGTERM. RunTask reads it through the pointer it is given.
std::atomic<bool> interrupted{false};
void OnSignal(int) { interrupted = true; }

// What a restore takes: the chosen snapshot's folders and files, found before
// the task starts, and their handles for the engine's two filters.
int32_t restoreSnapshot = -1;
// Filled by SelectForRestore under the engine lock before the restore starts, and only read by the
// filters afterwards. The filters are plain functions passed by address with no context argument,
// so the selection is kept at file scope.
std::set<TBackupNode> restoreFolders, restoreFiles;

// The engine's questions before a migration overwrites or deletes: --yes, or
// the terminal.
bool assumeYes = false;
// Returns 1 to allow and 0 to refuse. Without --yes and without a terminal the answer is to
// refuse. The trailing CR and LF of the engine's text are trimmed so that the [o/N] prompt stays
// on the same line.
uint8_t ConfirmOnTerminal(const char* Title, const char* Text) {
  if (assumeYes) return 1;
  if (!::isatty(STDIN_FILENO)) return 0;
  std::string text = Text ? Text : "";
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  std::fprintf(stderr, "\n%s: %s [o/N] ", Title ? Title : "", text.c_str());
  char line[16] = {};
  // End of input or a read error refuses. Only a line starting with o, O, y or Y allows, so an
  // empty line counts as no.
  if (!std::fgets(line, sizeof line, stdin)) return 0;
  return line[0] == 'o' || line[0] == 'O' || line[0] == 'y' || line[0] == 'Y';
}

uint8_t RestoreFolderFilter(int32_t Snapshot, TBackupNode Folder) {
  return Snapshot == restoreSnapshot && restoreFolders.count(Folder) ? 1 : 0;
}

// The two dates and two sizes passed for each file are ignored: only the snapshot and the node
// decide.
uint8_t RestoreFileFilter(int32_t Snapshot, TBackupNode File, double, double, int64_t, int64_t) {
  return Snapshot == restoreSnapshot && restoreFiles.count(File) ? 1 : 0;
}

// True for the path itself and for anything below it on a component boundary: /a/b is within /a
// and within /a/, but /ab is not within /a.
bool Within(const std::string& path, const std::string& prefix) {
  return path == prefix || (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 &&
                            (prefix.back() == '/' || path[prefix.size()] == '/'));
}

// Marks what lies under the given saved paths (everything without paths) and
// the folders that lead to it. Call with the engine lock held.
bool SelectForRestore(TBackupNode node, const std::string& path, const std::vector<std::string>& paths) {
  // With no paths every node is wanted. Otherwise a node is wanted when its own path lies within
  // any given path, so a named folder brings its whole subtree.
  bool wanted = paths.empty();
  for (const std::string& p : paths) wanted = wanted || Within(path, p);
  // Type 1 is a file. It is selected when wanted, and the result tells the parent folder whether
  // it has to be kept.
  if (BK_GetNodeType(node) == 1) {
    if (wanted) restoreFiles.insert(node);
    return wanted;
  }
  bool any = wanted;
  for (int32_t i = 0; i < BK_GetSubNodeCount(node); ++i) {
    TBackupNode child = BK_GetSubNode(node, i);
    // The recursive call comes before "|| any" so that every child is visited even after an
    // earlier one matched. A folder is kept when it is wanted or holds something selected, so the
    // folders leading to a named file are restored too.
    any = SelectForRestore(child, path + "/" + Platform::Utf16ToUtf8(BK_GetNodeName(child)), paths) || any;
  }
  if (any) restoreFolders.insert(node);
  return any;
}

void Usage() {
  std::cerr << "usage: dravel-cli ACCOUNT COMMAND [OPTIONS]\n"
               "Commands:\n"
               "  backup PATH...     save a new snapshot of folders and files\n"
               "      --exclude DIR      leave this folder out (repeatable)\n"
               "      --mask MASKS       skip file names matching these masks (\"*.tmp;~*\")\n"
               "      --keep N           snapshots to keep (default 10)\n"
               "      --max-age DAYS     remove snapshots older than this (default: no limit)\n"
               "      --log-folder DIR   keep the task log in DIR (made when missing)\n"
               "  snapshots          list the snapshots: date, state, roots\n"
               "      --tree             and walk their folders and files\n"
               "  restore [PATH...]  restore a snapshot, whole or the given saved paths\n"
               "      --snapshot N       which snapshot (0 the oldest; default the newest complete one)\n"
               "      --to DIR           below DIR (default: back to where they were saved)\n"
               "  migrate            move the station's backups of the old layout into its repository\n"
               "      --yes              answer yes to the confirmations instead of asking\n"
               "  delete             delete the station's repository (needs --station)\n"
               "  stations           list the stations that have a repository\n"
               "  (also: dravel-cli mount LETTER ..., dravel-cli tray-account LETTER ...;\n"
               "   each prints its own usage when run without arguments)\n"
               "Common options:\n"
               "  --station NAME     the station (default: this computer's host name)\n"
               "  --quiet            no progress display\n"
               "  --connections N    transfers over N connections at once (1 to 16, default 4)\n"
            << dvtools::AccountUsage()
            << "Exit status: 0 success, 1 the task failed, 2 usage error, 3 backup saved with\n"
               "errors on some files or folders.\n";
}

// gethostname may leave a truncated name without a terminator, so the buffer is zeroed and one
// byte is held back. The result is empty on failure.
std::string HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

// Accepts only a whole decimal number from 0 to INT32_MAX: "12" gives 12, while "12x" and "-1" are
// refused. stol's exceptions, for no digits or out of range, also give false, and value is left
// untouched.
bool ParseCount(const std::string& text, int32_t& value) {
  try {
    size_t used = 0;
    long v = std::stol(text, &used);
    if (used != text.size() || v < 0 || v > INT32_MAX) return false;
    value = int32_t(v);
    return true;
  } catch (...) {
    return false;
  }
}

std::string NodeName(TBackupNode node) { return Platform::Utf16ToUtf8(Platform::WideFromPointer(BK_GetNodeName(node))); }

void PrintTree(TBackupNode folder, int depth) {
  int32_t count = BK_GetSubNodeCount(folder);
  for (int32_t i = 0; i < count; ++i) {
    TBackupNode node = BK_GetSubNode(folder, i);
    std::string indent(size_t(depth) * 2, ' ');
    // Type 2 is a folder: it is printed with a slash and walked one level deeper. Every other node
    // prints its size and date. State bit 1 clear marks a folder as not listed or a file as
    // incomplete.
    if (BK_GetNodeType(node) == 2) {
      std::printf("%s%s/%s\n", indent.c_str(), NodeName(node).c_str(),
                  BK_GetNodeState(node) & 1 ? "" : dvcli::Say("FolderNotListed").c_str());
      PrintTree(node, depth + 1);
    } else {
      std::printf("%s%s  %s  %s%s\n", indent.c_str(), NodeName(node).c_str(),
                  dvcli::SizeText(BK_GetNodeSize(node)).c_str(), dvcli::DateText(BK_GetNodeDate(node)).c_str(),
                  BK_GetNodeState(node) & 1 ? "" : dvcli::Say("FileIncomplete").c_str());
    }
  }
}

// The loaded snapshots, oldest first; the engine lock is held over the walk.
void PrintSnapshots(bool tree) {
  BK_Lock();
  int32_t count = BK_GetBackupCount();
  if (count == 0) std::puts(dvcli::Say("NoSnapshot").c_str());
  for (int32_t i = 0; i < count; ++i) {
    int32_t roots = BK_GetBackupRootCount(i);
    std::puts(dvcli::Say("SnapshotLine", {i, dvcli::DateText(BK_GetBackupDate(i)),
                                          dvcli::Say(BK_GetBackupState(i) & 1 ? "SnapshotComplete" : "SnapshotUnfinished"),
                                          roots})
                  .c_str());
    for (int32_t r = 0; r < roots; ++r) {
      TBackupNode root = BK_GetBackupRoot(i, r);
      std::printf("    %s\n", NodeName(root).c_str());
      // The tree under each root starts at depth 3, that is six spaces, below the four-space root
      // line.
      if (tree) PrintTree(root, 3);
    }
  }
  BK_Unlock();
}

// A failed task prints its text to stderr and exits with 1. A successful one exits with 3 when the
// engine counted error groups, otherwise with 0.
int Finish(const TTaskOutcome& outcome) {
  std::string text = dvcli::OutcomeText(outcome);
  std::fputs(text.c_str(), outcome.Code != 0 ? stderr : stdout);
  if (outcome.Code != 0) return kFailed;
  return outcome.ErrorGroups > 0 ? kPartial : kSuccess;
}

}  // namespace

int main(int argc, char** argv) {
  // The account's password lives in this process from the start (read from a
  // file or the environment, then in the connection's settings): a core dump
  // would hold it in clear. A process that is not dumpable leaves no dump,
  // and its /proc files (its environment among them) belong to root.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // Runs before any subcommand, so each of them gets the language and the cleared size units.
  dvcli::LoadLanguage("/proc/self/exe");
  // mount and tray-account parse their own arguments: everything after the subcommand's name is
  // handed over.
  if (argc >= 2 && std::string(argv[1]) == "mount") return dvcli::RunMount(argc - 2, argv + 2);
  if (argc >= 2 && std::string(argv[1]) == "tray-account") return dvcli::RunTrayAccount(argc - 2, argv + 2);
  std::vector<std::string> args(argv + 1, argv + argc);
  dvtools::TToolAccount account;
  TBackupOptions options;
  std::string command, error;
  std::vector<std::string> paths;
  bool tree = false, quiet = false, haveStation = false;
  int32_t snapshot = -1;
  int32_t connections = 4;
  std::string restoreTo;

  // Options and words can come in any order. Account options are consumed first, the first word
  // that does not start with '-' is the command, and the words after it are paths.
  for (size_t i = 0; i < args.size() && error.empty(); ++i) {
    const std::string& a = args[i];
    // Takes the next argument as the value and skips it. At the end of the arguments it sets
    // error, which ends the loop after this option.
    auto value = [&](std::string& target) {
      if (i + 1 >= args.size())
        error = "option " + a + " needs a value";
      else
        target = args[++i];
    };
    std::string v;
    if (dvtools::TakeAccountOption(args, i, account, error)) continue;
    if (a == "--station") {
      value(options.Station);
      haveStation = true;
    } else if (a == "--exclude") {
      value(v);
      options.ExcludedFolders.push_back(dvtools::AbsolutePath(v));
    } else if (a == "--mask") {
      value(options.Mask);
    } else if (a == "--keep") {
      value(v);
      // The number is parsed only when a value was found, so the missing-value message is not
      // overwritten.
      if (error.empty() && !ParseCount(v, options.Keep)) error = "--keep needs a number";
    } else if (a == "--max-age") {
      value(v);
      if (error.empty() && !ParseCount(v, options.MaxAgeDays)) error = "--max-age needs a number of days";
    } else if (a == "--log-folder") {
      value(v);
      options.LogFolder = dvtools::AbsolutePath(v);
    } else if (a == "--snapshot") {
      value(v);
      if (error.empty() && !ParseCount(v, snapshot)) error = "--snapshot needs a number";
    } else if (a == "--to") {
      value(v);
      restoreTo = dvtools::AbsolutePath(v);
    } else if (a == "--connections") {
      value(v);
      // ParseCount already refuses negatives, so the range check only has to add the 1 to 16
      // bounds.
      if (error.empty() && (!ParseCount(v, connections) || connections < 1 || connections > 16))
        error = "--connections needs a number from 1 to 16";
    } else if (a == "--yes") {
      assumeYes = true;
    } else if (a == "--tree") {
      tree = true;
    } else if (a == "--quiet") {
      quiet = true;
    } else if (a == "--help" || a == "-h") {
      Usage();
      return kSuccess;
    } else if (!a.empty() && a[0] == '-') {
      error = "unknown option " + a;
    } else if (command.empty()) {
      command = a;
    } else {
      paths.push_back(a);
    }
  }
  if (error.empty() && command.empty()) error = "no command";
  if (error.empty() && command != "backup" && command != "snapshots" && command != "delete" && command != "stations" &&
      command != "restore" && command != "migrate")
    error = "unknown command " + command;
  // Only backup and restore take paths.
  if (error.empty() && command != "backup" && command != "restore" && !paths.empty())
    error = "unexpected argument " + paths[0];
  if (error.empty() && command == "delete" && !haveStation) error = "delete needs --station NAME";
  // Without --station the host name is used, which is empty if gethostname failed.
  if (error.empty() && !haveStation) options.Station = HostName();

  // What to back up: folders and single files, as absolute paths.
  if (error.empty() && command == "backup") {
    if (paths.empty()) error = "backup needs at least one folder or file";
    for (const std::string& p : paths) {
      // Each path is made absolute and its trailing slashes are cut, keeping "/" on its own. stat
      // then sorts it into Folders or Files, and the first missing path stops the parsing with an
      // error.
      std::string path = dvtools::AbsolutePath(p);
      while (path.size() > 1 && path.back() == '/') path.pop_back();
      struct stat st;
      if (::stat(path.c_str(), &st) != 0) {
        error = "cannot find " + p;
        break;
      }
      (S_ISDIR(st.st_mode) ? options.Folders : options.Files).push_back(path);
    }
  }
  // A log folder that does not exist yet is made, as a restore's destination is.
  if (error.empty() && !options.LogFolder.empty() && !Platform::MakeFolders(options.LogFolder, 0700))
    error = "cannot create the log folder " + options.LogFolder + " (" + Platform::SystemErrorMessage(errno) + ")";
  // The account is resolved only after every local check has passed.
  if (error.empty()) dvtools::ResolveAccount(account, error);
  // An archive is written only: it holds a new repository of the backup, read
  // back with dravel-export.
  if (error.empty() && account.Kind == Common::ckExport && command != "backup")
    error = "--archive is an account for backup only (dravel-export reads an archive back)";
  if (error.empty()) dvtools::EnterLocalFolder(account, error);
  if (!error.empty()) {
    std::cerr << "dravel-cli: " << error << "\n";
    Usage();
    return kUsage;
  }

  // The handler only sets the atomic flag. RunTask notices it and stops the task, instead of the
  // signal ending the process in the middle of a task.
  struct sigaction sa = {};
  sa.sa_handler = OnSignal;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  BK_SetConnections(connections);

  // No progress with --quiet, the terminal form when stdout is a terminal, and plain lines
  // otherwise, for example when stdout is redirected to a file.
  dvcli::TProgressMode mode = quiet ? dvcli::pmNone : (::isatty(STDOUT_FILENO) ? dvcli::pmTerminal : dvcli::pmLines);
  TEngineParameters parameters(account, options);
  const std::string where = dvtools::AccountText(account);

  if (command == "stations") {
    const char* names = nullptr;
    const char* text = nullptr;
    int32_t code = 0;
    // The low byte of the result is the success flag. On success the names come back one per line.
    if (!(BK_EnumerateBackupNames(parameters.Record(nullptr), &names, &code, &text) & 0xFF)) {
      std::cerr << Common::Format("Error code: 0x%.8x\nDetails: %s.\n", {code, text ? text : ""});
      return kFailed;
    }
    for (const std::string& line : Common::SplitLines(names ? names : "")) std::printf("%s\n", line.c_str());
    return kSuccess;
  }

  if (command == "backup") {
    std::puts(dvcli::Say("BackupStarted", {options.Station, where}).c_str());
    std::fflush(stdout);
    TTaskOutcome outcome =
        dvcli::RunTask(parameters, [](const Common::TBackupEngineConfiguration& p) { BK_Write(p); }, mode, &interrupted);
    int32_t skipped = 0;
    // Skipped items are listed once the task has ended, whatever its outcome.
    std::string skippedPaths = BK_GetSkippedItems(&skipped);
    if (skipped > 0) {
      std::puts(dvcli::Say("SkippedItems", {skipped}).c_str());
      for (const std::string& line : Common::SplitLines(skippedPaths)) std::printf("  %s\n", line.c_str());
    }
    if (outcome.Code == 0 && BK_IsReady()) {
      // Only the snapshot count is read under the engine lock. The space figures are read after it
      // is released.
      BK_Lock();
      int32_t count = BK_GetBackupCount();
      BK_Unlock();
      // A server without a quota command gives no quota (-1): say so.
      const int64_t quota = BK_GetAvailableSpace();
      std::puts(dvcli::Say("SnapshotSaved", {count, dvcli::SizeText(BK_GetUsedSpace()),
                                              quota >= 0 ? dvcli::SizeText(quota) : dvcli::Say("QuotaUnknown")})
                    .c_str());
    }
    return Finish(outcome);
  }

  if (command == "snapshots") {
    TTaskOutcome outcome = dvcli::RunTask(
        parameters, [](const Common::TBackupEngineConfiguration& p) { BK_Read(p, 0); }, dvcli::pmNone, &interrupted);
    if (outcome.Code == 0 && BK_IsReady()) {
      std::puts(dvcli::Say("StationOn", {options.Station, where}).c_str());
      PrintSnapshots(tree);
    }
    return Finish(outcome);
  }

  if (command == "restore") {
    TTaskOutcome loaded = dvcli::RunTask(
        parameters, [](const Common::TBackupEngineConfiguration& p) { BK_Read(p, 0); }, dvcli::pmNone, &interrupted);
    // The repository has to load before a snapshot can be chosen from it.
    if (loaded.Code != 0 || !BK_IsReady()) return Finish(loaded);
    BK_Lock();
    int32_t count = BK_GetBackupCount();
    // Without --snapshot: the newest snapshot that was finished. An unfinished
    // one (a backup that was stopped or cut) is restored only when named.
    restoreSnapshot = snapshot;
    // Searches from the newest snapshot (count-1) down to the first one whose state has bit 1 set:
    // the states complete, complete, unfinished give snapshot 1.
    if (snapshot < 0)
      for (int32_t i = count - 1; i >= 0 && restoreSnapshot < 0; --i)
        if (BK_GetBackupState(i) & 1) restoreSnapshot = i;
    // Reached only without --snapshot, when no snapshot is complete or the station has none at
    // all.
    if (snapshot < 0 && restoreSnapshot < 0) {
      BK_Unlock();
      if (count == 0)
        std::cerr << "dravel-cli: the station has no snapshot\n";
      else
        std::cerr << "dravel-cli: none of the station's " << count
                  << " snapshot(s) is complete; name an unfinished one with --snapshot N\n";
      return kUsage;
    }
    // A named snapshot past the end is refused: --snapshot 5 with 5 snapshots fails, because they
    // are numbered 0 to 4.
    if (restoreSnapshot >= count) {
      BK_Unlock();
      std::cerr << "dravel-cli: no snapshot " << restoreSnapshot << " (the station has " << count << ")\n";
      return kUsage;
    }
    if (!(BK_GetBackupState(restoreSnapshot) & 1))
      std::fprintf(stderr, "%s\n", dvcli::Say("RestoreUnfinished", {restoreSnapshot}).c_str());
    // Each root is walked under the lock, and the paths inside it start from the root's own name,
    // which is what the given paths are matched against.
    for (int32_t r = 0; r < BK_GetBackupRootCount(restoreSnapshot); ++r) {
      TBackupNode root = BK_GetBackupRoot(restoreSnapshot, r);
      SelectForRestore(root, Platform::Utf16ToUtf8(BK_GetNodeName(root)), paths);
    }
    BK_Unlock();
    std::puts(dvcli::Say("RestoreStarted", {restoreSnapshot, options.Station,
                                            restoreTo.empty() ? dvcli::Say("RestoreToOrigin")
                                                              : dvcli::Say("RestoreInto", {restoreTo})})
                  .c_str());
    std::fflush(stdout);
    // A static string that the captureless lambda can reach. Its buffer stays valid for the whole
    // restore, and an empty destination means back to where the files were saved.
    static std::u16string destination;
    destination = Platform::Utf8ToUtf16(restoreTo);
    TTaskOutcome outcome = dvcli::RunTask(
        parameters,
        [](const Common::TBackupEngineConfiguration& p) {
          BK_Restore(p, &RestoreFolderFilter, &RestoreFileFilter, destination.c_str());
        },
        mode, &interrupted);
    // What reached the disk, whatever the outcome.
    int64_t bytes = 0;
    int32_t restored = BK_GetRestoredFiles(&bytes);
    // The second number is the count of files selected, so an interrupted restore can show that
    // fewer were restored.
    std::puts(dvcli::Say("RestoredFiles", {restored, int64_t(restoreFiles.size()), dvcli::SizeText(bytes)}).c_str());
    return Finish(outcome);
  }

  if (command == "migrate") {
    // Set before the task starts, so that the engine's confirmations during the migration reach
    // ConfirmOnTerminal.
    BK_SetConfirmation(&ConfirmOnTerminal);
    std::puts(dvcli::Say("MigrateStarted", {options.Station, where}).c_str());
    std::fflush(stdout);
    TTaskOutcome outcome =
        dvcli::RunTask(parameters, [](const Common::TBackupEngineConfiguration& p) { BK_Migrate(p); }, mode,
                       &interrupted);
    if (outcome.Code == 0) std::puts(dvcli::Say("Migrated", {BK_GetMigrateStorageCount()}).c_str());
    return Finish(outcome);
  }

  // delete
  std::puts(dvcli::Say("DeleteStarted", {options.Station, where}).c_str());
  // The only command left here is delete, which was checked to have --station. It runs without a
  // progress display.
  TTaskOutcome outcome =
      dvcli::RunTask(parameters, [](const Common::TBackupEngineConfiguration& p) { BK_Delete(p); }, dvcli::pmNone,
                     &interrupted);
  if (outcome.Code == 0) std::puts(dvcli::Say("Deleted").c_str());
  return Finish(outcome);
}
