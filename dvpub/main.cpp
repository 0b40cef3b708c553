// dvpub: the menu of the file-manager extension for file managers that run
// commands (Nemo, Thunar, Dolphin action files).
//
//   dvpub query PATH    prints the items the tray program offers for PATH, one
//                       a line: verb, caption and help text, tab-separated
//   dvpub publish PATH  publishes PATH on Selvo (a file or a folder)
//   dvpub share PATH    shares the folder PATH with other Selvo users
//
// Exit status: 0 when the tray program offers an item (query) or took the
// request (publish, share); 1 when it offers nothing, refuses, or does not
// answer within a second; 2 for a wrong command line. Action files use query
// as their condition.
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "dvpub/ContextMenu.h"

namespace {

int Usage() {
  std::fputs("usage: dvpub query|publish|share PATH\n", stderr);
  return 2;
}

std::string Absolute(const std::string& Path) {
  if (!Path.empty() && Path[0] == '/') return Path;
  char cwd[PATH_MAX];
  if (!::getcwd(cwd, sizeof cwd)) return Path;
  return std::string(cwd) + "/" + Path;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || argv[2][0] == '\0') return Usage();
  const std::string command = argv[1];
  int index = -1;
  if (command == "publish") index = 0;
  else if (command == "share") index = 1;
  else if (command != "query") return Usage();
  const std::string path = Absolute(argv[2]);

  dvpub::TDravelContextMenu menu;
  menu.Initialize({path});
  std::vector<dvpub::TMenuItem> items;
  menu.QueryContextMenu(items);
  if (index < 0) {
    for (const dvpub::TMenuItem& item : items)
      std::printf("%s\t%s\t%s\n", item.Verb.c_str(), item.Caption.c_str(), item.HelpText.c_str());
    if (items.empty()) std::fprintf(stderr, "dvpub: %s: %s\n", path.c_str(), menu.LastError().c_str());
    return items.empty() ? 1 : 0;
  }
  if (menu.InvokeCommand({nullptr, index}) != dvpub::kOk) {
    std::fprintf(stderr, "dvpub: %s: %s\n", path.c_str(), menu.LastError().c_str());
    return 1;
  }
  return 0;
}
