// The repository checker: replays one station's repository (main index and
// every hive index) through the engine's own reader and compares what the
// indexes say with what the storage holds.
//
// Findings, one line each:
//   - the main index or a hive index is cut or refers to what it never defined;
//   - a recorded hive folder or piece file is missing, a piece file's size or
//     CRC-32 differs from its index;
//   - a complete file's pieces do not add up to its size, or their bytes do not
//     give its whole-content CRC; an incomplete file's pieces exceed its size;
//   - a folder or file of the station folder or of a hive folder is unknown to
//     the indexes (the scratch file TEMP excepted);
//   - leftovers: a hive no file uses, a piece no file links, a file or folder in
//     no snapshot, a hive or piece whose removal began and did not end, a
//     piece whose upload was never finalized;
//   - with Interrupted: snapshots never finalized and incomplete files, which a
//     stopped task leaves on purpose.
// A repository an engine task left after ending normally has none of these.
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "dvbkp/Client.h"

namespace dvtools {

// The repository could not be read at all: no such station, or the storage
// failed. Not a finding.
class ECheckAccess : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TCheckSettings {
  // Download every piece to compare its size and CRC-32; without it only the
  // presence of the piece files is checked.
  bool ReadPieces = true;
  // Attempts of one storage action.
  int Attempts = 3;
  // Also report what a stopped or failed task leaves on purpose and the next
  // tasks reuse or remove: snapshots never finalized and incomplete files.
  bool Interrupted = false;
  // Hive indexes, hive folder listings and pieces are read over this many
  // connections at once, each a client that OpenClient readies like the one
  // given (it connects on first use); without OpenClient, or with 1, the given
  // client reads everything.
  int Connections = 1;
  std::function<std::unique_ptr<dvbkp::TClient>()> OpenClient;
};

// Checks the repository of Station on the account behind Client (a client of
// the transfer library, initialized and configured; it connects on first use).
// Raises ECheckAccess when the station has no repository or the storage fails.
std::vector<std::string> CheckRepository(dvbkp::TClient& Client, const std::string& Station,
                                         const TCheckSettings& Settings = {});

// The stations that have a repository on the account, in folder order.
std::vector<std::string> ListStations(dvbkp::TClient& Client);

}  // namespace dvtools
