/*
 * Keeps the repository model and its index files on the storage in step: it loads and replays the
 * main and hive indexes, appends one chunk per model change, and rewrites whole indexes in compact
 * form. Every write ends with an integrity record that seals the chunks it adds. The main index's
 * length and running CRC-32 are tracked so VerifyMainIndex can compare them with the file. Model
 * changes run under ModelLock through Locked, and storage writes run outside it. Deferred mode
 * holds main index chunks until the next storage action or Flush, and grouped mode also holds hive
 * chunks until Commit writes them in a fixed order.
 */
#include "dvbkp/Index.h"
#include "dvbkp/Transfers.h"

#include "Common/Format.h"
#include "dvbkp/CRC.h"
#include "dvbkp/Integrity.h"

#include <functional>

namespace dvbkp {

using Common::Format;

// Gives the folder name of a hive, used for its index reads and writes; IsObjectName accepts
// hexadecimal digits of either letter case.
std::string ObjectName(int32_t id) { return Common::Format("%.8x", {id}); }

namespace {
// Chunks followed by their integrity record; nothing for no chunks.
std::string Sealed(const std::string& chunks, int64_t start) {
  // An empty batch gets no record. start is the file offset where the chunks will land, and the
  // record stores it so a reader can check that records follow one another.
  return chunks.empty() ? chunks : chunks + IntegrityRecord(chunks, start);
}
}  // namespace

bool IsObjectName(const std::string& name) {
  // The name must be exactly 8 characters, each a hexadecimal digit; LoadMainIndex uses this to
  // tell hive folders from anything else in the station folder.
  if (name.size() != 8) return false;
  for (char c : name)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

void TIndexStore::LoadMainIndex(bool rewrite) {
  // The model is read once; a model that is already loaded skips straight to the corruption check.
  if (!r_.Loaded()) {
    log_.Log("Loading main index...");
    std::string bytes = storage_.Read("", kIndexName);
    // An empty read means the index is absent or empty. Replaying it would give an empty
    // repository, so any folder named like a hive stops the load before the model is marked
    // loaded.
    if (bytes.empty()) {
      for (const std::string& folder : storage_.ListFolders())
        if (IsObjectName(folder))
          throw EBackupError(-1, "Main index is missing while the station folder holds hive folders (" + folder +
                                     "); the repository is left untouched");
    }
    log_.Log("Parsing main index...");
    // The replay changes the model, so it runs under the lock; the read above is a storage action
    // and runs without it.
    Locked([&] {
      ReplayMainIndex(r_, bytes, log_, "Main index " + storage_.PathOf("", kIndexName));
      r_.Flags |= rfLoaded;
    });
  }
  // This is set before any rewrite clears the flag, so callers learn the index was damaged even
  // after it has been repaired.
  FoundCorrupted = r_.Corrupted();
  if (rewrite && r_.Corrupted()) {
    log_.Log("Rewriting main index...");
    // The rewrite replaces the file from the model, drops the damaged tail, and resets IndexSize
    // and IndexCrc to the new bytes.
    WriteCompactMainIndex();
    Locked([&] { r_.Flags &= uint8_t(~rfCorrupted); });
  }
  Locked([&] { r_.ComputeSize(); });
}

void TIndexStore::VerifyMainIndex() {
  log_.Log("Verifying main index...");
  std::string file = "Main index " + storage_.PathOf("", kIndexName);
  std::string bytes = storage_.Read("", kIndexName);
  dvbkp::VerifyMainIndex(bytes, log_, file);
  int64_t size;
  uint32_t crc;
  // Size and CRC are read as a pair under one lock, so both describe the same state of the index.
  Locked([&] {
    size = r_.IndexSize;
    crc = r_.IndexCrc;
  });
  // Any change to the file since it was loaded or last written by this store fails here; for
  // example, a file 10 bytes longer than IndexSize fails even when its first IndexSize bytes
  // match.
  if (int64_t(bytes.size()) != size || Crc32(bytes.data(), bytes.size()) != crc)
    throw EIndexDamaged(file + " is not what it was when its snapshots were loaded; load them again");
  log_.Log("Main index verified");
}

void TIndexStore::LoadHive(THive* hive, bool rewrite) {
  if (!(hive->Flags & rfLoaded)) {
    log_.LogFmt("Loading hive %.8x index...", {hive->ID});
    std::string bytes;
    // A transfer pool may already hold this index, read ahead; Take hands it over, and only on a
    // miss is it read from storage.
    if (!Pool || !Pool->Take(ObjectName(hive->ID), kIndexName, bytes)) bytes = storage_.Read(ObjectName(hive->ID), kIndexName);
    log_.Log("Parsing hive index...");
    Locked([&] {
      ReplayHiveIndex(r_, hive, bytes, log_,
                      Format("Index of hive %.8x (%s)", {hive->ID, storage_.PathOf(ObjectName(hive->ID), kIndexName)}));
      hive->Flags |= rfLoaded;
    });
  }
  // The hive is added before the rewrite clears its flag, so the set lists every hive found
  // damaged, whether repaired or not.
  if (hive->Flags & rfCorrupted) FoundCorruptedHives.insert(hive->ID);
  if (rewrite && (hive->Flags & rfCorrupted)) {
    log_.LogFmt("Rewriting hive %.8x index...", {hive->ID});
    WriteCompactHiveIndex(hive);
    Locked([&] { hive->Flags &= uint8_t(~rfCorrupted); });
  }
}

void TIndexStore::LoseMainIndex() {
  // The next task reloads the index from the server.
  if (OnMainIndexLost)
    OnMainIndexLost();
  else
    r_.Clear();
}

void TIndexStore::AppendMain(const std::string& chunk, const std::function<void()>& rollback, bool afterHives) {
  // In grouped mode, the completion of a file whose hive is not fresh waits in completions_ until
  // its hive index is written. Every other held chunk joins pending_. Held chunks lose their
  // rollback: a later failure of the batched write only loses the main index.
  if (grouped_ || deferred_) {
    (grouped_ && afterHives ? completions_ : pending_) += chunk;
    return;
  }
  WriteMain(chunk, rollback);
}

// One extend of the main index with chunks that follow everything written so
// far; a failure gives the object its old state back, then loses the model's
// agreement with the index (which may clear the model).
void TIndexStore::WriteMain(const std::string& chunks, const std::function<void()>& rollback) {
  // Nothing to write leaves the size and CRC untouched.
  if (chunks.empty()) return;
  // The record names IndexSize as the start offset, which is where the write below places the
  // chunks.
  std::string sealed = Sealed(chunks, r_.IndexSize);
  try {
    storage_.Write("", kIndexName, sealed.data(), int32_t(sealed.size()), false, false, r_.IndexSize);
  } catch (...) {
    // The object's old state comes back before the model is lost, both in one locked section.
    Locked([&] {
      if (rollback) rollback();
      LoseMainIndex();
    });
    throw;
  }
  // Size and CRC advance only after a successful write. Crc32 continues from the previous value,
  // so IndexCrc stays the CRC of the whole file, which VerifyMainIndex compares.
  r_.IndexSize += int64_t(sealed.size());
  r_.IndexCrc = Crc32(sealed.data(), sealed.size(), r_.IndexCrc);
}

bool TIndexStore::HasPending() const {
  // Fresh hives count even when no chunk is held, because Commit still has to write their indexes.
  return !pending_.empty() || !completions_.empty() || !ready_.empty() || !fresh_.empty() || !hivePending_.empty();
}

// Only main index bytes are counted here; hive chunks in hivePending_ are not.
int64_t TIndexStore::PendingBytes() const { return int64_t(pending_.size() + completions_.size() + ready_.size()); }

void TIndexStore::SetDeferred(bool deferred) {
  // Turning deferral off first writes whatever is held, so pending_ is empty once chunks go
  // straight to the storage.
  if (!deferred) Flush();
  deferred_ = deferred;
  // The runner calls BeforeAction ahead of each storage action, so held chunks reach the index
  // before any other server operation. In grouped mode the hook does nothing, and Commit decides
  // when to write.
  if (deferred)
    storage_.BeforeAction = [this] {
      if (!grouped_) Flush();
    };
  else
    storage_.BeforeAction = nullptr;
}

void TIndexStore::Flush() {
  // In grouped mode a flush is a full commit, which writes the hive indexes too.
  if (grouped_) {
    Commit();
    return;
  }
  std::string chunks;
  // pending_ is swapped out first, so it is empty afterwards even if the write throws.
  chunks.swap(pending_);
  WriteMain(chunks, nullptr);
}

void TIndexStore::SetGrouped(bool grouped) {
  // Only leaving grouped mode does work; entering it, or setting the current value again, just
  // sets the flag.
  if (grouped_ && !grouped) {
    Commit();
    grouped_ = false;
    // Every hive index is written: the completions may go with the next chunks.
    pending_ = std::move(ready_) + pending_;
    ready_.clear();
    if (!deferred_) Flush();
    return;
  }
  grouped_ = grouped;
}

void TIndexStore::AddFresh(THive* hive) { fresh_.insert(hive); }

void TIndexStore::Commit() {
  // 1. Fresh hives: nothing records them yet, so their index goes in place.
  std::vector<std::pair<THive*, std::string>> fresh;
  // Fresh indexes are built from the model under the lock and sealed at offset 0, because each
  // replaces its whole file; the writes come after the lock is released.
  Locked([&] {
    for (const auto& h : r_.Hives)
      if (fresh_.count(h.get())) fresh.emplace_back(h.get(), Sealed(BuildCompactHiveIndex(r_, *h), 0));
  });
  if (Pool) {
    // Every piece and hive folder handed to the pool, then these indexes, are
    // on the storage before the main index names them.
    try {
      for (auto& [hive, bytes] : fresh) {
        // A hive whose compact index is empty has nothing to write.
        if (bytes.empty()) continue;
        TStorageAction a;
        a.Kind = skWriteFile;
        a.Folder = ObjectName(hive->ID);
        a.Name = kIndexName;
        a.Length = int32_t(bytes.size());
        a.Unrecorded = true;
        Pool->Submit(std::move(a), bytes);
      }
      // Wait covers these indexes and every earlier submission, so all of them are stored before
      // step 2.
      Pool->Wait();
    } catch (...) {
      // A failure of the pool loses the main index under the lock, and the error goes to the
      // caller.
      Locked([&] { LoseMainIndex(); });
      throw;
    }
    // IndexSize is set only after Wait succeeded. Clearing the local list skips the direct-write
    // loop below, and fresh_ is emptied after it.
    for (auto& [hive, bytes] : fresh) hive->IndexSize = int64_t(bytes.size());
    fresh.clear();
  }
  // Without a pool, each fresh index is written directly over its file, one at a time.
  for (auto& [hive, bytes] : fresh) {
    try {
      if (!bytes.empty())
        storage_.Write(ObjectName(hive->ID), kIndexName, bytes.data(), int32_t(bytes.size()), true, false, -1, true);
    } catch (...) {
      Locked([&] { LoseMainIndex(); });
      throw;
    }
    hive->IndexSize = int64_t(bytes.size());
    fresh_.erase(hive);
  }
  fresh_.clear();  // hives of files given up before their first piece: nothing to write

  // 2. The main index: completions of the previous commit, then this batch.
  std::string chunks = std::move(ready_) + std::move(pending_);
  ready_.clear();
  pending_.clear();
  // This batch's completions are set aside before the write, because they may enter the main index
  // only after step 3 has written their hives' pieces.
  std::string completions = std::move(completions_);
  completions_.clear();
  std::map<THive*, std::string> hives;
  // hivePending_ is emptied before any hive write.
  hives.swap(hivePending_);
  WriteMain(chunks, nullptr);

  // 3. Other hive indexes, one extend each.
  for (auto& [hive, chunk] : hives) {
    // Each extend is sealed at that hive's IndexSize, the length its index file has.
    std::string bytes = Sealed(chunk, hive->IndexSize);
    try {
      storage_.Write(ObjectName(hive->ID), kIndexName, bytes.data(), int32_t(bytes.size()), false, false,
                     hive->IndexSize);
    } catch (...) {
      Locked([&] { LoseMainIndex(); });
      throw;
    }
    hive->IndexSize += int64_t(bytes.size());
  }
  // 4. Their hive indexes hold every piece and link now.
  ready_ = std::move(completions);
}

void TIndexStore::AppendToHive(THive* hive, const std::string& chunk, const std::function<void()>& rollback) {
  if (grouped_) {
    // A fresh hive's index is built whole at the commit.
    if (!fresh_.count(hive)) hivePending_[hive] += chunk;
    return;
  }
  std::string sealed = Sealed(chunk, hive->IndexSize);
  try {
    storage_.Write(ObjectName(hive->ID), kIndexName, sealed.data(), int32_t(sealed.size()), false, false,
                   hive->IndexSize);
  } catch (...) {
    // A failed hive append resets only that hive in the model, not the whole main index.
    Locked([&] {
      if (rollback) rollback();
      r_.ResetHive(hive);
    });
    throw;
  }
  hive->IndexSize += int64_t(sealed.size());
}

namespace {
// The object carries its new state while the chunk is written, and its old one
// again if the write fails.
template <class T>
std::function<void()> SwapState(T* object, uint8_t newState) {
  // The old state is captured before the new one is set, so the returned closure restores exactly
  // the previous value.
  uint8_t old = object->State;
  object->State = newState;
  return [object, old] { object->State = old; };
}
}  // namespace

// Each append builds its chunk and changes the object under the model lock;
// the write itself (when not held back) runs without it.
void TIndexStore::AppendBackup(TBackup* backup, uint8_t type, uint8_t newState) {
  std::function<void()> rollback;
  std::string chunk = Locked([&] {
    // The swap and the chunk are made in one locked section, and the chunk is built with newState.
    rollback = SwapState(backup, newState);
    return BackupChunk(type, *backup, newState);
  });
  // This runs outside the lock; the rollback is used only if a direct write of this chunk fails.
  AppendMain(chunk, rollback);
  // The object is marked recorded even when the chunk is only held back.
  Locked([&] { backup->Flags |= rfRecorded; });
}

void TIndexStore::AppendText(TNodeText* text) {
  AppendMain(Locked([&] { return TextChunk(*text); }), nullptr);
  Locked([&] { text->Flags |= rfRecorded; });
}

void TIndexStore::AppendHive(THive* hive, uint8_t type, uint8_t newState) {
  std::function<void()> rollback;
  std::string chunk = Locked([&] {
    rollback = SwapState(hive, newState);
    return HiveChunk(type, *hive, newState);
  });
  AppendMain(chunk, rollback);
  Locked([&] { hive->Flags |= rfRecorded; });
}

void TIndexStore::AppendFile(TFile* file, uint8_t type, uint8_t newState) {
  std::function<void()> rollback;
  bool afterHives = false;
  std::string chunk = Locked([&] {
    rollback = SwapState(file, newState);
    // A file completed in a hive whose index gets its pieces at the commit.
    afterHives = type == ckFileUpdate && (newState & stComplete) && !(file->Hive && fresh_.count(file->Hive));
    return FileChunk(type, *file, newState);
  });
  AppendMain(chunk, rollback, afterHives);
  Locked([&] { file->Flags |= rfRecorded; });
}

void TIndexStore::AppendFolder(TFolder* folder, uint8_t newState) {
  std::function<void()> rollback;
  std::string chunk = Locked([&] {
    rollback = SwapState(folder, newState);
    return FolderChunk(*folder, newState);
  });
  AppendMain(chunk, rollback);
  Locked([&] { folder->Flags |= rfRecorded; });
}

void TIndexStore::AppendFolders(const std::vector<TFolder*>& folders) {
  AppendMain(Locked([&] { return FoldersChunk(folders); }), nullptr);
  Locked([&] {
    for (TFolder* f : folders) f->Flags |= rfRecorded;
  });
}

void TIndexStore::AppendFiles(const std::vector<TFile*>& files) {
  AppendMain(Locked([&] { return FilesChunk(files); }), nullptr);
  Locked([&] {
    for (TFile* f : files) f->Flags |= rfRecorded;
  });
}

void TIndexStore::AppendModes(const std::vector<TFile*>& files) {
  // An empty list writes nothing and touches no file.
  if (files.empty()) return;
  AppendMain(Locked([&] { return ModesChunk(files); }), nullptr);
  Locked([&] {
    // RecordedMode now equals Mode, the value the chunk was built from.
    for (TFile* f : files) f->RecordedMode = f->Mode;
  });
}

// The chunk is built outside the lock, because it reads no model object.
void TIndexStore::AppendBackupDelete() { AppendMain(BackupDeleteChunk(), nullptr); }

void TIndexStore::AppendDelete(uint8_t type, int32_t id) { AppendMain(DeleteChunk(type, id), nullptr); }

void TIndexStore::AppendPiece(THive* hive, TPiece* piece, uint8_t type, uint8_t newState) {
  std::function<void()> rollback;
  std::string chunk = Locked([&] {
    rollback = SwapState(piece, newState);
    return PieceChunk(type, *piece, newState);
  });
  AppendToHive(hive, chunk, rollback);
  Locked([&] { piece->Flags |= rfRecorded; });
}

void TIndexStore::AppendLink(THive* hive, TFile* file, const std::vector<TPiece*>& pieces) {
  // There is no rollback and no recorded flag here, because a link changes no object state in this
  // store.
  AppendToHive(hive, Locked([&] { return LinksChunk(*file, pieces); }), nullptr);
}

void TIndexStore::AppendPieceDelete(THive* hive, int32_t id) {
  AppendToHive(hive, DeleteChunk(ckPieceDelete, id), nullptr);
}

void TIndexStore::WriteCompactMainIndex() {
  // The compact form holds everything the held-back chunks said.
  pending_.clear();
  ready_.clear();
  completions_.clear();
  std::string bytes = Sealed(Locked([&] { return BuildCompactMainIndex(r_); }), 0);
  // Nothing here catches a failed write: the exception leaves IndexSize and IndexCrc at their old
  // values.
  storage_.Write("", kIndexName, bytes.data(), int32_t(bytes.size()), true);
  Locked([&] {
    for (const auto& f : r_.Files) f->RecordedMode = f->Mode;
  });
  // Size and CRC restart from the new bytes alone, not continued from the old file.
  r_.IndexSize = int64_t(bytes.size());
  r_.IndexCrc = Crc32(bytes.data(), bytes.size());
}

void TIndexStore::WriteCompactHiveIndex(THive* hive) {
  std::string bytes = Sealed(Locked([&] { return BuildCompactHiveIndex(r_, *hive); }), 0);
  try {
    storage_.Write(ObjectName(hive->ID), kIndexName, bytes.data(), int32_t(bytes.size()), true);
  } catch (...) {
    // A failed rewrite resets the hive in the model, the same as a failed hive append.
    Locked([&] { r_.ResetHive(hive); });
    throw;
  }
  hive->IndexSize = int64_t(bytes.size());
}

}  // namespace dvbkp
