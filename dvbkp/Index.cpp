#include "dvbkp/Index.h"

#include "Common/Format.h"

#include <functional>

namespace dvbkp {

std::string ObjectName(int32_t id) { return Common::Format("%.8x", {id}); }

bool IsObjectName(const std::string& name) {
  if (name.size() != 8) return false;
  for (char c : name)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

void TIndexStore::LoadMainIndex(bool rewrite) {
  if (!r_.Loaded()) {
    log_.Log("Loading main index...");
    std::string bytes = storage_.Read("", kIndexName);
    if (bytes.empty()) {
      for (const std::string& folder : storage_.ListFolders())
        if (IsObjectName(folder))
          throw EBackupError(-1, "Main index is missing while the station folder holds hive folders (" + folder +
                                     "); the repository is left untouched");
    }
    log_.Log("Parsing main index...");
    ReplayMainIndex(r_, bytes, log_);
    r_.Flags |= rfLoaded;
  }
  if (rewrite && r_.Corrupted()) {
    log_.Log("Rewriting main index...");
    WriteCompactMainIndex();
    r_.Flags &= uint8_t(~rfCorrupted);
  }
  r_.ComputeSize();
}

void TIndexStore::LoadHive(THive* hive, bool rewrite, std::recursive_mutex* modelLock) {
  if (!(hive->Flags & rfLoaded)) {
    log_.LogFmt("Loading hive %.8x index...", {hive->ID});
    std::string bytes = storage_.Read(ObjectName(hive->ID), kIndexName);
    log_.Log("Parsing hive index...");
    std::unique_lock<std::recursive_mutex> lock;
    if (modelLock) lock = std::unique_lock<std::recursive_mutex>(*modelLock);
    ReplayHiveIndex(r_, hive, bytes, log_);
    hive->Flags |= rfLoaded;
  }
  if (rewrite && (hive->Flags & rfCorrupted)) {
    log_.LogFmt("Rewriting hive %.8x index...", {hive->ID});
    WriteCompactHiveIndex(hive);
    hive->Flags &= uint8_t(~rfCorrupted);
  }
}

void TIndexStore::LoseMainIndex() {
  // The next task reloads the index from the server.
  if (OnMainIndexLost)
    OnMainIndexLost();
  else
    r_.Clear();
}

void TIndexStore::AppendMain(const std::string& chunk, const std::function<void()>& rollback) {
  if (deferred_) {
    pending_ += chunk;
    r_.IndexSize += int64_t(chunk.size());
    return;
  }
  try {
    storage_.Write("", kIndexName, chunk.data(), int32_t(chunk.size()), false, false, r_.IndexSize);
  } catch (...) {
    if (rollback) rollback();
    LoseMainIndex();
    throw;
  }
  r_.IndexSize += int64_t(chunk.size());
}

void TIndexStore::SetDeferred(bool deferred) {
  if (!deferred) Flush();
  deferred_ = deferred;
  if (deferred)
    storage_.BeforeAction = [this] { Flush(); };
  else
    storage_.BeforeAction = nullptr;
}

void TIndexStore::Flush() {
  if (pending_.empty()) return;
  std::string chunks;
  chunks.swap(pending_);
  try {
    storage_.Write("", kIndexName, chunks.data(), int32_t(chunks.size()), false, false,
                   r_.IndexSize - int64_t(chunks.size()));
  } catch (...) {
    LoseMainIndex();
    throw;
  }
}

void TIndexStore::AppendToHive(THive* hive, const std::string& chunk, const std::function<void()>& rollback) {
  try {
    storage_.Write(ObjectName(hive->ID), kIndexName, chunk.data(), int32_t(chunk.size()), false, false,
                   hive->IndexSize);
  } catch (...) {
    if (rollback) rollback();
    r_.ResetHive(hive);
    throw;
  }
  hive->IndexSize += int64_t(chunk.size());
}

namespace {
// The object carries its new state while the chunk is written, and its old one
// again if the write fails.
template <class T>
std::function<void()> SwapState(T* object, uint8_t newState) {
  uint8_t old = object->State;
  object->State = newState;
  return [object, old] { object->State = old; };
}
}  // namespace

void TIndexStore::AppendBackup(TBackup* backup, uint8_t type, uint8_t newState) {
  std::string chunk = BackupChunk(type, *backup, newState);
  AppendMain(chunk, SwapState(backup, newState));
  backup->Flags |= rfRecorded;
}

void TIndexStore::AppendText(TNodeText* text) {
  AppendMain(TextChunk(*text), nullptr);
  text->Flags |= rfRecorded;
}

void TIndexStore::AppendHive(THive* hive, uint8_t type, uint8_t newState) {
  std::string chunk = HiveChunk(type, *hive, newState);
  AppendMain(chunk, SwapState(hive, newState));
  hive->Flags |= rfRecorded;
}

void TIndexStore::AppendFile(TFile* file, uint8_t type, uint8_t newState) {
  std::string chunk = FileChunk(type, *file, newState);
  AppendMain(chunk, SwapState(file, newState));
  file->Flags |= rfRecorded;
}

void TIndexStore::AppendFolder(TFolder* folder, uint8_t newState) {
  std::string chunk = FolderChunk(*folder, newState);
  AppendMain(chunk, SwapState(folder, newState));
  folder->Flags |= rfRecorded;
}

void TIndexStore::AppendFolders(const std::vector<TFolder*>& folders) {
  AppendMain(FoldersChunk(folders), nullptr);
  for (TFolder* f : folders) f->Flags |= rfRecorded;
}

void TIndexStore::AppendFiles(const std::vector<TFile*>& files) {
  AppendMain(FilesChunk(files), nullptr);
  for (TFile* f : files) f->Flags |= rfRecorded;
}

void TIndexStore::AppendBackupDelete() { AppendMain(BackupDeleteChunk(), nullptr); }

void TIndexStore::AppendDelete(uint8_t type, int32_t id) { AppendMain(DeleteChunk(type, id), nullptr); }

void TIndexStore::AppendPiece(THive* hive, TPiece* piece, uint8_t type, uint8_t newState) {
  std::string chunk = PieceChunk(type, *piece, newState);
  AppendToHive(hive, chunk, SwapState(piece, newState));
  piece->Flags |= rfRecorded;
}

void TIndexStore::AppendLink(THive* hive, TFile* file, const std::vector<TPiece*>& pieces) {
  AppendToHive(hive, LinksChunk(*file, pieces), nullptr);
}

void TIndexStore::AppendPieceDelete(THive* hive, int32_t id) {
  AppendToHive(hive, DeleteChunk(ckPieceDelete, id), nullptr);
}

void TIndexStore::WriteCompactMainIndex() {
  pending_.clear();  // the compact form holds everything they said
  std::string bytes = BuildCompactMainIndex(r_);
  storage_.Write("", kIndexName, bytes.data(), int32_t(bytes.size()), true);
  r_.IndexSize = int64_t(bytes.size());
}

void TIndexStore::WriteCompactHiveIndex(THive* hive) {
  std::string bytes = BuildCompactHiveIndex(r_, *hive);
  try {
    storage_.Write(ObjectName(hive->ID), kIndexName, bytes.data(), int32_t(bytes.size()), true);
  } catch (...) {
    r_.ResetHive(hive);
    throw;
  }
  hive->IndexSize = int64_t(bytes.size());
}

}  // namespace dvbkp
