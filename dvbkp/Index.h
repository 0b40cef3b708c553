// The repository model together with its index files on the storage: loading,
// appending one chunk at a time, and compact rewrites.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "dvbkp/Chunks.h"
#include "dvbkp/Replay.h"
#include "dvbkp/Repository.h"
#include "dvbkp/Storage.h"

namespace dvbkp {

// Hive and piece names: the ID as exactly 8 upper-case hexadecimal digits.
std::string ObjectName(int32_t id);
bool IsObjectName(const std::string& name);

inline constexpr const char* kIndexName = "Index";

class TIndexStore {
 public:
  TIndexStore(TRepository& repository, TStorageRunner& storage, ITaskLog& log)
      : r_(repository), storage_(storage), log_(log) {}

  // Reads the main index once per model; with Rewrite, a corrupted index is
  // written back in compact form. An absent or empty main index beside hive
  // folders is an error: the repository is there but its index is lost.
  void LoadMainIndex(bool rewrite);
  // Reads a hive index on first need (a new hive counts as loaded). With
  // ModelLock, the index is read without it and put into the model under it.
  void LoadHive(THive* hive, bool rewrite, std::recursive_mutex* modelLock = nullptr);

  // Appends one chunk for one object. The object takes NewState and keeps it
  // once the write succeeded; it is marked recorded. A failed main index append
  // clears the model, a failed hive index append resets the hive.
  void AppendBackup(TBackup* backup, uint8_t type, uint8_t newState);
  void AppendText(TNodeText* text);
  void AppendHive(THive* hive, uint8_t type, uint8_t newState);
  void AppendFile(TFile* file, uint8_t type, uint8_t newState);
  void AppendFolder(TFolder* folder, uint8_t newState);
  void AppendFolders(const std::vector<TFolder*>& folders);
  void AppendFiles(const std::vector<TFile*>& files);
  void AppendBackupDelete();
  void AppendDelete(uint8_t type, int32_t id);  // 51 hive, 54 file
  void AppendPiece(THive* hive, TPiece* piece, uint8_t type, uint8_t newState);
  void AppendLink(THive* hive, TFile* file, const std::vector<TPiece*>& pieces);
  void AppendPieceDelete(THive* hive, int32_t id);

  void WriteCompactMainIndex();
  void WriteCompactHiveIndex(THive* hive);

  // Deferred: main index chunks are held back and written together, as one
  // extend, right before the next storage action of any kind (or by Flush). A
  // task appends many small chunks between two server operations; this keeps
  // their order and what an interruption may leave, at a fraction of the cost.
  void SetDeferred(bool deferred);
  void Flush();
  bool HasPending() const { return !pending_.empty(); }

  // What a failed main index append does to the model: by default it is
  // cleared at once, so that the next task reloads the index. A task whose
  // other threads still hold pointers into the model defers the clearing.
  std::function<void()> OnMainIndexLost;

 private:
  void AppendMain(const std::string& chunk, const std::function<void()>& rollback);
  void AppendToHive(THive* hive, const std::string& chunk, const std::function<void()>& rollback);
  void LoseMainIndex();
  TRepository& r_;
  TStorageRunner& storage_;
  ITaskLog& log_;
  bool deferred_ = false;
  std::string pending_;
};

}  // namespace dvbkp
