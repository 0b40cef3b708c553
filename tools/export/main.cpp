// dravel-export: reads an export archive back with the private key.
//
//   dravel-export list    ARCHIVE --key PRIVATE.pem
//   dravel-export verify  ARCHIVE --key PRIVATE.pem [NAME...]
//   dravel-export extract ARCHIVE --key PRIVATE.pem --to FOLDER [NAME...]
//
// ARCHIVE is the base path the archive was written to (the files ARCHIVE.fat,
// ARCHIVE.000, ...). Exit status: 0 done, 1 the archive is corrupted,
// 2 usage or access error.
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "dvfpc/Crypt.h"
#include "tools/export/ArchiveReader.h"

namespace {

// Parses the arguments, opens the archive with the private key, then lists its entries or walks
// them, verifying or extracting each one whose name was asked for. A name that matches no entry is
// reported only after the walk, so earlier files may already be written. A corrupted archive exits
// with 1, and any other exception exits with 2.
constexpr int kDone = 0, kCorrupted = 1, kUsage = 2;

void Usage() {
  std::cerr << "usage: dravel-export list ARCHIVE --key PRIVATE.pem\n"
               "       dravel-export verify ARCHIVE --key PRIVATE.pem [NAME...]\n"
               "       dravel-export extract ARCHIVE --key PRIVATE.pem --to FOLDER [NAME...]\n"
               "Reads an export archive (ARCHIVE.fat, ARCHIVE.000, ...) back.\n"
               "  list     one line per file: its size and its name\n"
               "  verify   reads the named files, or all, and checks them against the archive\n"
               "  extract  writes the named files, or all of them, under FOLDER\n"
               "Exit status: 0 done, 1 corrupted archive, 2 usage or access error.\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string command, archive, key, folder;
  std::vector<std::string> names;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--help" || args[i] == "-h") {
      Usage();
      return kDone;
    } else if (args[i] == "--key" && i + 1 < args.size()) {
      key = args[++i];
    } else if (args[i] == "--to" && i + 1 < args.size()) {
      folder = args[++i];
    } else if (command.empty()) {
      command = args[i];
    } else if (archive.empty()) {
      archive = args[i];
    } else {
      names.push_back(args[i]);
    }
  }
  bool known = command == "list" || command == "verify" || command == "extract";
  // The inequality makes "--to" required for extract and refused for list and verify.
  if (!known || archive.empty() || key.empty() || (command == "extract") != !folder.empty() ||
      (command == "list" && !names.empty())) {
    Usage();
    return kUsage;
  }

  try {
    dvtools::TArchiveReader reader(archive, key);
    if (command == "list") {
      for (const auto& e : reader.Entries()) std::cout << e.Size << "\t" << e.Name << "\n";
      return kDone;
    }
    // An empty set means every entry; duplicate names on the command line collapse to one.
    std::set<std::string> wanted(names.begin(), names.end());
    std::set<std::string> found;
    for (const auto& e : reader.Entries()) {
      // Several entries can share a name, and each of them is processed.
      if (!wanted.empty() && !wanted.count(e.Name)) continue;
      found.insert(e.Name);
      if (command == "verify")
        reader.Verify(e);
      else
        reader.ExtractTo(e, folder);
    }
    for (const auto& name : wanted) {
      if (!found.count(name)) {
        std::cerr << "dravel-export: no file \"" << name << "\" in the archive\n";
        return kUsage;
      }
    }
    return kDone;
  } catch (const dvtools::ECorruptedArchive& e) {
    std::cerr << "dravel-export: " << e.what() << "\n";
    return kCorrupted;
  } catch (const std::exception& e) {
    std::cerr << "dravel-export: " << e.what() << "\n";
    return kUsage;
  }
}
