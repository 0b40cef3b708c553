// Reading index files into the repository model (replay) and building their
// compact form. Pure: bytes in, model changes out; storage is elsewhere.
#pragma once

#include <string>
#include <string_view>

#include "dvbkp/Errors.h"
#include "dvbkp/Repository.h"

namespace dvbkp {

// An index that refers to what it never defined in a way the model cannot
// stand (a file in an undefined hive, a folder with an undefined name).
class EIndexError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An index whose integrity records do not match its chunks: nothing of it is
// used. The text names the file and where the damage lies.
class EIndexDamaged : public EIndexError {
 public:
  using EIndexError::EIndexError;
};

// Clears the model, checks the main index against its integrity records, replays
// it and logs its content. A cut or malformed chunk in a file without records
// stops the replay and sets rfCorrupted; what came before stays. Sets IndexSize
// to the file size. Raises EIndexDamaged for a file that fails its records (File
// names it in the text, with the snapshot the damaged chunk belongs to) and
// EIndexError for fatal references.
void ReplayMainIndex(TRepository& repository, std::string_view bytes, ITaskLog& log,
                     const std::string& file = "main index");

// Checks the main index against its integrity records only; raises EIndexDamaged
// as ReplayMainIndex does.
void VerifyMainIndex(std::string_view bytes, ITaskLog& log, const std::string& file);

// Resets the hive and replays its index (pieces and the links of its files).
// Sets rfCorrupted on the hive when cut, its IndexSize and its Size. Raises
// EIndexDamaged, naming File and the snapshots whose files the hive holds.
void ReplayHiveIndex(TRepository& repository, THive* hive, std::string_view bytes, ITaskLog& log,
                     const std::string& file = "hive index");

// The compact forms written over an index.
std::string BuildCompactMainIndex(TRepository& repository);
std::string BuildCompactHiveIndex(const TRepository& repository, const THive& hive);

}  // namespace dvbkp
