// The repository model together with its index files on the storage: loading,
// appending one chunk at a time, and compact rewrites.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "dvbkp/Chunks.h"
#include "dvbkp/EngineLock.h"
#include "dvbkp/Replay.h"
#include "dvbkp/Repository.h"
#include "dvbkp/Storage.h"

namespace dvbkp {

class TTransferPool;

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
  // Reads the main index again and checks it against its integrity records and
  // against what the model was loaded from (or wrote since): before a restore
  // trusts a model read earlier.
  void VerifyMainIndex();
  // The last LoadMainIndex found the main index cut or malformed (before any
  // rewrite): objects recorded after the cut are unknown to the model.
  bool FoundCorrupted = false;
  // Hives whose index this store found cut or malformed.
  std::set<int32_t> FoundCorruptedHives;
  // Reads a hive index on first need (a new hive counts as loaded): read
  // without the engine lock, put into the model under ModelLock when set.
  void LoadHive(THive* hive, bool rewrite);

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
  // The modes of these files; each then counts as recorded.
  void AppendModes(const std::vector<TFile*>& files);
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
  bool HasPending() const;

  // Grouped (the upload loop of a write task): main index and hive index
  // chunks are held back, also across storage actions, until Commit writes
  // them in an order that keeps every interruption safe:
  //   1. the index of every fresh hive, compact and in place;
  //   2. one extend of the main index: the completions held back by the
  //      previous commit, then every chunk held since (names, folders, hives,
  //      files, and the completion of files in fresh hives);
  //   3. one extend of each other hive index that got chunks;
  //   4. the completions of files in those hives wait for the next main
  //      index write (the next commit, or Flush).
  // The caller writes data first: hive folders and pieces are on the storage
  // before Commit. A hive that is not fresh must be marked dirty in the main
  // index (committed) before new pieces are put in its folder, so that the
  // next collection can list it and remove what an interruption left there.
  // Leaving grouped mode commits; the completions then wait as deferred chunks.
  void SetGrouped(bool grouped);
  bool Grouped() const { return grouped_; }
  // A hive created by this task whose folder is new and empty: nothing records
  // it until the commit, so its folder, pieces and index are made in place.
  void AddFresh(THive* hive);
  bool IsFresh(const THive* hive) const { return fresh_.count(hive) != 0; }
  void Commit();
  // Bytes of main index chunks held back.
  int64_t PendingBytes() const;

  // What a failed main index append does to the model: by default it is
  // cleared at once, so that the next task reloads the index. A task whose
  // other threads still hold pointers into the model defers the clearing.
  std::function<void()> OnMainIndexLost;

  // Transfers over several connections (a write or restore task): a commit
  // hands the indexes of fresh hives to it and waits until everything it was
  // given is on the storage before the main index names any of it; hive index
  // reads take what it read ahead.
  TTransferPool* Pool = nullptr;

  // The engine lock: when set, the store takes it around every change of the
  // model and never holds it during a storage action.
  TEngineMutex* ModelLock = nullptr;

 private:
  void AppendMain(const std::string& chunk, const std::function<void()>& rollback, bool afterHives = false);
  void WriteMain(const std::string& chunks, const std::function<void()>& rollback);
  template <class Body>
  auto Locked(Body&& body) {
    if (!ModelLock) return body();
    TEngineLock lock(*ModelLock);
    return body();
  }
  void AppendToHive(THive* hive, const std::string& chunk, const std::function<void()>& rollback);
  void LoseMainIndex();
  TRepository& r_;
  TStorageRunner& storage_;
  ITaskLog& log_;
  bool deferred_ = false;
  bool grouped_ = false;
  std::string pending_;            // main index chunks held back
  std::string completions_;        // grouped: held until this batch's hive indexes are written
  std::string ready_;              // grouped: completions whose hive indexes are written
  std::set<const THive*> fresh_;   // grouped: written whole at the commit
  std::map<THive*, std::string> hivePending_;  // grouped: other hives' chunks
};

}  // namespace dvbkp
