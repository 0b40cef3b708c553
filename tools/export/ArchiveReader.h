// Reads an export archive back with the private key that matches the public
// key it was written for: the table of contents first (its check covers every
// byte of it), then each file's bytes from the data pieces, unmasked and
// checked against the tag the table holds for it.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "dvfpc/Crypt.h"
#include "dvfpc/Split.h"

namespace dvtools {

// The archive does not pass a check: cut short, altered, or not complete.
class ECorruptedArchive : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TArchiveEntry {
  std::string Name;  // as the host gave it
  int64_t Size = 0;
  int64_t Offset = 0;  // in the data
  int64_t Seed = 0;    // masking key in force for it
  uint64_t Number = 0; // its place among the file records
  uint8_t Tag[dvfpc::TDataTag::kTagSize] = {};
};

class TArchiveReader {
 public:
  // Reads and checks the table of B.fat and the set of pieces B.000...
  TArchiveReader(const std::string& BaseName, const std::string& PrivateKeyFile);
  const std::vector<TArchiveEntry>& Entries() const { return entries_; }
  // Writes the file's bytes to the descriptor; raises ECorruptedArchive when
  // they do not match the table.
  void Extract(const TArchiveEntry& Entry, int Fd);
  // Extracts into Folder/<name without its leading slash>, creating Folder
  // and the folders below it. A symbolic link inside Folder where a folder
  // goes is refused, one where the file goes is replaced. The file appears
  // only once its bytes passed the check.
  void ExtractTo(const TArchiveEntry& Entry, const std::string& Folder);
  // Reads every file and checks it, writing nothing.
  void Verify(const TArchiveEntry& Entry);

 private:
  void Stream(const TArchiveEntry& Entry, int Fd);
  std::string base_;
  std::unique_ptr<dvfpc::TSplitFileStream> data_;
  std::vector<TArchiveEntry> entries_;
  uint8_t dataKey_[dvfpc::TDataTag::kKeySize] = {};
};

// The parts of a name of the archive below the target folder; refuses names
// that would leave it ("." and ".." parts, a zero byte, nothing at all).
std::vector<std::string> ExtractionParts(const std::string& Name);
// Folder/<name> for a name of the archive; refuses names that would leave Folder.
std::string ExtractionPath(const std::string& Folder, const std::string& Name);

}  // namespace dvtools
