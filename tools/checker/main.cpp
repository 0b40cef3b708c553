// dravel-check: checks a station's backup repository on an account.
//
//   dravel-check (--local DIR | --ftp [--user U] [--password-file F] [--plain])
//                [--station NAME] [--no-data] [--quiet]
//
// Without --station every station found under /.Backup2 is checked. Prints
// one line per finding; exit status 0 when clean, 1 when there are findings,
// 2 on usage or access errors.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <iostream>
#include <string>
#include <vector>

#include "dvbkp/Client.h"
#include "dvbkp/StationName.h"
#include "tools/checker/Checker.h"
#include "tools/common/ToolAccount.h"

namespace {

// Access and connection failures during checking share status 2 with usage errors.
constexpr int kClean = 0, kFindings = 1, kUsage = 2;

void Usage() {
  std::cerr << "usage: dravel-check ACCOUNT [--station NAME] [--no-data] [--interrupted] [--connections N] [--quiet]\n"
               "Checks backup repositories: indexes, pieces on the storage, leftovers.\n"
               "  --station NAME   the station to check (default: every station)\n"
               "  --no-data        check that piece files exist, without reading them\n"
               "  --interrupted    also list unfinished snapshots and incomplete files\n"
               "  --connections N  read over N connections at once (1 to 16, default 4)\n"
               "  --quiet          print findings only\n"
            << dvtools::AccountUsage()
            << "Exit status: 0 clean, 1 findings, 2 usage or access error.\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  dvtools::TToolAccount account;
  dvtools::TCheckSettings settings;
  // This tool defaults to 4 connections, while TCheckSettings itself defaults to 1; --connections
  // overrides it within 1 to 16.
  settings.Connections = 4;
  std::string station;
  bool haveStation = false, quiet = false;
  std::string error;
  for (size_t i = 0; i < args.size(); ++i) {
    // When an account option is recognised but reports an error, parsing stops and the error is
    // shown with the usage text.
    if (dvtools::TakeAccountOption(args, i, account, error)) {
      if (!error.empty()) break;
    } else if (args[i] == "--station" && i + 1 < args.size()) {
      station = args[++i];
      haveStation = true;
    } else if (args[i] == "--no-data") {
      settings.ReadPieces = false;
    } else if (args[i] == "--interrupted") {
      settings.Interrupted = true;
    } else if (args[i] == "--connections" && i + 1 < args.size()) {
      char* end = nullptr;
      long n = std::strtol(args[++i].c_str(), &end, 10);
      // The end check rejects trailing text such as "4x". An empty value parses as 0 and fails the
      // range, and an overflowing one gives LONG_MAX, also out of range.
      if (!end || *end || n < 1 || n > 16) {
        error = "--connections needs a number from 1 to 16";
        break;
      }
      settings.Connections = int(n);
    } else if (args[i] == "--quiet") {
      quiet = true;
    } else if (args[i] == "--help" || args[i] == "-h") {
      Usage();
      return kClean;
    } else {
      error = "unknown argument " + args[i];
      break;
    }
  }
  // The account is resolved and the local folder entered only when every option parsed without
  // error.
  if (error.empty()) dvtools::ResolveAccount(account, error);
  if (error.empty()) dvtools::EnterLocalFolder(account, error);
  if (!error.empty()) {
    std::cerr << "dravel-check: " << error << "\n";
    Usage();
    return kUsage;
  }

  try {
    dvbkp::TClient client(account.Kind);
    dvbkp::TClient::TError e;
    Common::TClientConfiguration config = dvtools::ClientConfiguration(account);
    // The main client connects before any station is touched, so a bad account fails with status 2
    // at once.
    if (!client.Initialize(e) || !client.SetConfiguration(config, e) || !client.Connect(e)) {
      std::cerr << "dravel-check: cannot connect: " << e.Text << " (code " << e.Code << ")\n";
      return kUsage;
    }
    // Extra clients are only initialized and configured; they connect on first use. The lambda
    // captures account and config by reference, and it is called only inside CheckRepository
    // within this block, while both still exist.
    settings.OpenClient = [&] {
      auto lane = std::make_unique<dvbkp::TClient>(account.Kind);
      dvbkp::TClient::TError laneError;
      if (!lane->Initialize(laneError) || !lane->SetConfiguration(config, laneError))
        throw dvtools::ECheckAccess("cannot ready a client: " + laneError.Text);
      return lane;
    };
    std::vector<std::string> stations;
    // A named station is checked without looking it up, so a station without a repository raises
    // ECheckAccess and the run ends with status 2.
    if (haveStation)
      stations.push_back(station);
    else
      stations = dvtools::ListStations(client);
    if (stations.empty()) {
      std::cerr << "dravel-check: no repository on this account\n";
      return kUsage;
    }
    size_t total = 0;
    // Stations are checked in order. An exception from one of them ends the run with status 2, and
    // later stations go unchecked.
    for (const std::string& s : stations) {
      std::vector<std::string> findings = dvtools::CheckRepository(client, s, settings);
      total += findings.size();
      // A station with an empty name is labelled "(no name)" in findings and summaries.
      std::string label = s.empty() ? "(no name)" : s;
      for (const std::string& f : findings) std::cout << label << ": " << f << "\n";
      if (!quiet)
        std::cout << "station " << label << " (" << dvbkp::kBackupRoot << "/" << dvbkp::StationFolderName(s)
                  << "): " << (findings.empty() ? "clean" : std::to_string(findings.size()) + " finding(s)") << "\n";
    }
    return total == 0 ? kClean : kFindings;
  } catch (const std::exception& x) {
    std::cerr << "dravel-check: " << x.what() << "\n";
    return kUsage;
  }
}
