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

// Clears the model, replays the main index and logs its content. A cut or
// malformed chunk stops the replay and sets rfCorrupted; what came before stays.
// Sets IndexSize to the file size. Raises EIndexError for fatal references.
void ReplayMainIndex(TRepository& repository, std::string_view bytes, ITaskLog& log);

// Resets the hive and replays its index (pieces and the links of its files).
// Sets rfCorrupted on the hive when cut, its IndexSize and its Size.
void ReplayHiveIndex(TRepository& repository, THive* hive, std::string_view bytes, ITaskLog& log);

// The compact forms written over an index.
std::string BuildCompactMainIndex(TRepository& repository);
std::string BuildCompactHiveIndex(const TRepository& repository, const THive& hive);

}  // namespace dvbkp
