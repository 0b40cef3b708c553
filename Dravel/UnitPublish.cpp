/*
 * Maps the paths the file manager reports onto items of active drives, and answers its
 * context-menu query through the shared block. DriveMountRoot and DriveFilePath build local paths
 * under the mount root. FindDriveItem accepts either the "L:\..." form or the "<root>/L/..." form,
 * checks the rest with CleanRelative, and then looks for an active slot with that letter.
 * ContextMenuQuery relies on FindDriveItem and on stat to choose between the file menu and the
 * folder menu. MenuItemMessage turns the index the user picked back into the publish or share
 * message.
 */
#include "Dravel/UnitPublish.h"

#include <cstdlib>
#include <sys/stat.h>

#include "Common/SharedMemory.h"

namespace Dravel {

std::string DriveMountRoot() {
  const char* root = std::getenv("DRAVEL_MOUNT_ROOT");
  // Only an absolute value is used; an unset, empty or relative one falls back to $HOME/Selvo, or
  // to /tmp/Selvo when HOME is unset or empty.
  if (root && *root == '/') return root;
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "/tmp") + "/Selvo";
}

std::string DriveFilePath(char Letter, const std::string& ServerPath) {
  std::string path = ServerPath;
  // Example: Letter 'D', ServerPath "docs/a.txt", root "/home/u/Selvo" gives
  // "/home/u/Selvo/D/docs/a.txt".
  if (path.empty() || path[0] != '/') path.insert(0, "/");
  return DriveMountRoot() + "/" + std::string(1, Letter) + path;
}

namespace {

// Backslashes become separators and trailing slashes are dropped before the check. Example: "a\b/"
// gives "a/b", while "a//b", "./a" and "" give false.
bool CleanRelative(std::string Rest, std::string& Out) {
  for (char& c : Rest)
    if (c == '\\') c = '/';
  while (!Rest.empty() && Rest.back() == '/') Rest.pop_back();
  if (Rest.empty()) return false;
  size_t start = 0;
  // After the last element, start becomes size()+1, which ends the loop; the trailing slashes are
  // already gone, so the final element is never empty.
  while (start <= Rest.size()) {
    size_t end = Rest.find('/', start);
    if (end == std::string::npos) end = Rest.size();
    const std::string element = Rest.substr(start, end - start);
    if (element.empty() || element == "." || element == "..") return false;
    start = end + 1;
  }
  Out = Rest;
  return true;
}

}  // namespace

bool FindDriveItem(IDriveLibrary& Drives, const std::string& Path, TDriveItem& Item) {
  if (Path.find('\0') != std::string::npos) return false;
  char letter = 0;
  std::string rest;
  const std::string root = DriveMountRoot() + "/";
  // Example: "d:\x\y" gives letter 'd' and rest "x\y", which CleanRelative then turns into "x/y".
  if (Path.size() >= 3 && Path[1] == ':' && Path[2] == '\\') {
    letter = Path[0];
    rest = Path.substr(3);
  } else if (Path.compare(0, root.size(), root) == 0 && Path.size() > root.size() + 1 &&
             Path[root.size() + 1] == '/') {
    // A letter and then '/' must follow the root. "<root>/D/" leaves an empty rest, which
    // CleanRelative rejects, so the drive's root is never an item.
    letter = Path[root.size()];
    rest = Path.substr(root.size() + 2);
    // A backslash is part of a name here; the drive library would read it as a separator.
    if (rest.find('\\') != std::string::npos) return false;
  } else {
    return false;
  }
  if (letter >= 'a' && letter <= 'z') letter = char(letter - 'a' + 'A');
  if (letter < 'A' || letter > 'Z') return false;
  std::string node;
  if (!CleanRelative(rest, node)) return false;
  // The slots are scanned from the highest down, so when two active slots share a letter the
  // higher one wins.
  for (int32_t slot = kDriveSlots - 1; slot >= 0; --slot) {
    if (Drives.GetMountState(slot) != 2 || Drives.GetDriveLetter(slot) != letter) continue;
    Item.Slot = slot;
    Item.Letter = letter;
    Item.NodePath = node;
    return true;
  }
  return false;
}

uint32_t ContextMenuQuery(IDriveLibrary& Drives, const TLocalizer& Texts, const std::string& Path) {
  TDriveItem item;
  // Returns 0 without writing any menu cell when there is no shared block or the path is not
  // inside an active drive.
  if (!Common::SharedBlock || !FindDriveItem(Drives, Path, item)) return 0;
  struct stat st {};
  const std::string local = DriveFilePath(item.Letter, item.NodePath);
  // stat follows links. When stat fails, the item is treated as a file and gets the publish item
  // only.
  const bool folder = ::stat(local.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  Common::TSharedBlock& b = *Common::SharedBlock;
  auto put = [](char* cell, size_t size, const std::string& text) { Common::WriteBlockText(cell, size, text); };
  put(b.Caption[0], sizeof b.Caption[0], Texts.Text("PublishOnSelvo"));
  put(b.Verb[0], sizeof b.Verb[0], "PublishOnSelvo");
  if (!folder) {
    put(b.HelpText[0], sizeof b.HelpText[0], Texts.Text("PublishFileOnSelvoDescription"));
    return 1;
  }
  put(b.HelpText[0], sizeof b.HelpText[0], Texts.Text("PublishFolderOnSelvoDescription"));
  put(b.Caption[1], sizeof b.Caption[1], Texts.Text("ShareOnSelvo"));
  put(b.Verb[1], sizeof b.Verb[1], "ShareOnSelvo");
  put(b.HelpText[1], sizeof b.HelpText[1], Texts.Text("ShareOnSelvoDescription"));
  return 2;
}

uint32_t MenuItemMessage(int ItemsOffered, int Index) {
  // Example: with ItemsOffered 2, Index 1 gives kShareMessage; with ItemsOffered 1, Index 1 gives
  // 0; any ItemsOffered above 2 gives 0.
  if (Index < 0 || Index >= ItemsOffered || ItemsOffered > 2) return 0;
  return Index == 0 ? kPublishMessage : kShareMessage;
}

}  // namespace Dravel
