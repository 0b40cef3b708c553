// Attaching unchanged items to a new snapshot, the count and age rules, the
// collection of what no snapshot needs any more, and the rollback of what a
// task did not record.
#include <functional>
#include <set>
#include <unordered_set>

#include "Common/Format.h"
#include "Platform/Text.h"
#include "dvbkp/Backup.h"

namespace dvbkp {

using Platform::Utf16ToUtf8;

namespace {

std::string FilePath(const TFile* f) {
  std::u16string folder = f->Parent ? f->Parent->FullPath() : u"[...]";
  return Utf16ToUtf8(folder + kPathSeparator + f->NameText());
}

// Every folder and file of a tree, each once.
template <class Visit>
void WalkTree(TFolder* root, std::unordered_set<TFolder*>& seen, Visit&& visit) {
  std::vector<TFolder*> stack{root};
  while (!stack.empty()) {
    TFolder* f = stack.back();
    stack.pop_back();
    if (!seen.insert(f).second) continue;
    visit(f);
    for (TFolder* sub : f->Folders) stack.push_back(sub);
  }
}

}  // namespace

// --- attaching unchanged folders and files ----------------------------------------------

void TCollector::AttachUnchanged(TBackup* backup) {
  // The model changes under the engine lock; what is new is recorded after,
  // in the same order, by the index store (which takes the lock itself).
  std::vector<TFolder*> fresh, reusedFolders;
  std::vector<TFile*> reusedFiles, modes;
  {
    TEngineLock lock(c_.lock_);
    Attach(backup, fresh, reusedFolders, reusedFiles, modes);
  }
  for (TFolder* f : fresh) c_.RecordFolderChain(f);
  for (TFolder* f : reusedFolders) c_.RecordName(f->Name);
  for (TFile* f : reusedFiles) c_.RecordName(f->Name);
  if (!reusedFolders.empty()) {
    c_.Log("Appending unchanged folders list to main index...");
    c_.index_->AppendFolders(reusedFolders);
  }
  if (!reusedFiles.empty()) {
    c_.Log("Appending unchanged files list to main index...");
    c_.index_->AppendFiles(reusedFiles);
  }
  // Modes (executable bits, links) of the files whose mode the index does not
  // hold yet, after every file record of the snapshot.
  if (!modes.empty()) {
    c_.Log("Appending file modes to main index...");
    c_.index_->AppendModes(modes);
  }
}

void TCollector::Attach(TBackup* backup, std::vector<TFolder*>& fresh, std::vector<TFolder*>& reusedFolders,
                        std::vector<TFile*>& reusedFiles, std::vector<TFile*>& modes) {
  for (const auto& f : c_.model_.Folders) f->Flags &= uint8_t(~rfMark);
  for (const auto& f : c_.model_.Files) f->Flags &= uint8_t(~rfMark);
  std::unordered_set<TFolder*> seen;
  for (const auto& older : c_.model_.Backups) {
    if (older.get() == backup) continue;
    for (TFolder* root : older->Roots)
      WalkTree(root, seen, [](TFolder* f) {
        f->Flags |= rfMark;
        for (TFile* file : f->Files) file->Flags |= rfMark;
      });
  }

  // Bottom-up: a new folder gives way to the older folder of the same path when
  // that one holds exactly the same objects under the same names.
  std::vector<TFolder*> dropped;
  std::function<TFolder*(TFolder*)> replace = [&](TFolder* folder) -> TFolder* {
    std::vector<TFolder*> subs(folder->Folders.begin(), folder->Folders.end());
    for (TFolder* sub : subs) {
      if (sub->Flags & rfMark) continue;
      TFolder* kept = replace(sub);
      if (kept != sub) folder->Folders.Replace(sub, kept);
    }
    if (folder->Flags & rfMark) return folder;
    TFolder* older = nullptr;
    for (size_t i = c_.model_.Backups.size(); i-- > 0 && !older;) {
      if (c_.model_.Backups[i].get() == backup) continue;
      older = c_.model_.Backups[i]->Folders.Find(folder->FullPath());
    }
    if (!older || older->Name != folder->Name || older->Folders.Count() != folder->Folders.Count() ||
        older->Files.Count() != folder->Files.Count() || (older->State & stComplete) != (folder->State & stComplete))
      return folder;
    for (TFolder* sub : folder->Folders)
      if (!(sub->Flags & rfMark) || older->Folders.Find(sub->NameText()) != sub) return folder;
    for (TFile* file : folder->Files)
      if (!(file->Flags & rfMark) || older->Files.Find(file->NameText()) != file) return folder;
    // The older folder takes the new one's place.
    older->Parent = folder->Parent;
    older->Attributes = folder->Attributes;
    for (TFolder* sub : older->Folders) sub->Parent = older;
    for (TFile* file : older->Files) file->Parent = older;
    backup->Folders.Replace(folder, older);
    if (!folder->Parent) backup->Roots.Replace(folder, older);
    older->Flags |= rfMark;
    dropped.push_back(folder);
    return older;
  };
  std::vector<TFolder*> roots(backup->Roots.begin(), backup->Roots.end());
  for (TFolder* root : roots) replace(root);
  for (TFolder* folder : dropped) {
    for (TFile* file : std::vector<TFile*>(folder->Files.begin(), folder->Files.end())) c_.model_.DetachFile(folder, file);
    if (!folder->Recorded()) c_.model_.Folders.Remove(folder->ID);
  }

  // What is new, in the order it is recorded, and what is reused.
  std::function<void(TFolder*)> walk = [&](TFolder* folder) {
    if (folder->Flags & rfMark) {
      reusedFolders.push_back(folder);
      return;
    }
    fresh.push_back(folder);
    for (TFolder* sub : folder->Folders) {
      sub->Parent = folder;
      walk(sub);
    }
    for (TFile* file : folder->Files)
      if (file->Flags & rfMark) {
        file->Parent = folder;
        reusedFiles.push_back(file);
      }
  };
  for (TFolder* root : std::vector<TFolder*>(backup->Roots.begin(), backup->Roots.end())) walk(root);
  for (TFolder* folder : backup->Folders)
    for (TFile* file : folder->Files)
      if (file->Mode != file->RecordedMode) modes.push_back(file);
}

// --- count and age rules --------------------------------------------------------------------

void TCollector::ApplyRetention(TBackup*& newBackup) {
  while (true) {
    {
      TEngineLock lock(c_.lock_);
      if (c_.model_.Backups.empty()) return;
      TBackup* oldest = c_.model_.Backups.front().get();
      bool tooMany = int64_t(c_.model_.Backups.size()) > c_.MaxBackups();
      bool tooOld = c_.MaxBackupAge() >= 1 && Platform::Now() - oldest->Date > double(c_.MaxBackupAge());
      if (!tooMany && !tooOld) return;
    }
    c_.Log("Deleting out-of-date backup from main index...");
    c_.index_->AppendBackupDelete();
    TEngineLock lock(c_.lock_);
    if (c_.model_.Backups.front().get() == newBackup) newBackup = nullptr;
    c_.model_.RemoveOldestBackup();
    c_.monitor_.SnapshotsDeleted += 1;
  }
}

// --- the collection ----------------------------------------------------------------------------

void TCollector::Collect() {
  // The model changes under the engine lock; every storage action runs
  // without it (a migration holds it throughout). Chunks that must precede a
  // deletion on the storage are held back and reach the index right before it.
  using TGuard = TEngineLock;
  auto hivesWhere = [&](auto&& test) {
    std::vector<THive*> out;
    TGuard lock(c_.lock_);
    for (const auto& h : c_.model_.Hives)
      if (test(h.get())) out.push_back(h.get());
    return out;
  };

  // Dirty hives first: their index may hold pieces that no file links any more.
  for (THive* h : hivesWhere([](THive* h) { return (h->State & stDirty) != 0; })) c_.index_->LoadHive(h, true);

  std::vector<THive*> losing;
  {
    TGuard lock(c_.lock_);
    c_.model_.CountReferences();
    std::set<THive*> seen;
    for (const auto& f : c_.model_.Files) {
      THive* hive = f->Hive;
      if (f->References == 0 && hive && hive->References != 0 && seen.insert(hive).second) losing.push_back(hive);
    }
  }
  for (THive* hive : losing) {
    c_.index_->LoadHive(hive, true);
    if (!(hive->State & stDirty)) {
      c_.LogFmt("Updating hive %.8x in main index...", {hive->ID});
      c_.index_->AppendHive(hive, ckHiveUpdate, uint8_t(hive->State | stDirty));
    }
  }

  std::vector<TFile*> unused;
  {
    TGuard lock(c_.lock_);
    for (const auto& h : c_.model_.Hives)
      for (const auto& p : h->Pieces) p->References = 0;
    for (const auto& f : c_.model_.Files) {
      if (f->References != 0)
        for (TPiece* p : f->Pieces) p->References++;
      else
        f->Pieces.clear();
    }
    for (const auto& f : c_.model_.Files)
      if (f->References == 0) unused.push_back(f.get());
  }
  for (TFile* f : unused) {
    c_.monitor_.FilesDeleted += 1;
    c_.monitor_.VolumeDeleted += f->Size;
  }
  for (auto it = unused.rbegin(); it != unused.rend(); ++it) {
    TFile* f = *it;
    if (f->Parent)
      c_.LogFmt("Deleting out-of-date file %s\\%s...", {Utf16ToUtf8(f->Parent->FullPath()), Utf16ToUtf8(f->NameText())});
    else
      c_.LogFmt("Deleting out-of-date file [...]\\%s...", {Utf16ToUtf8(f->NameText())});
    c_.index_->AppendDelete(ckFileDelete, f->ID);
    c_.Report(FilePath(f), skDeleted, 0, true, f->Size);
    TGuard lock(c_.lock_);
    c_.model_.RemoveFile(f);
  }

  std::vector<THive*> hives = hivesWhere([](THive*) { return true; });
  for (auto hit = hives.rbegin(); hit != hives.rend(); ++hit) {
    THive* hive = *hit;
    if (hive->References == 0) continue;
    std::vector<TPiece*> pieces;
    {
      TGuard lock(c_.lock_);
      for (const auto& p : hive->Pieces)
        if (p->References == 0) pieces.push_back(p.get());
    }
    for (auto pit = pieces.rbegin(); pit != pieces.rend(); ++pit) {
      TPiece* piece = *pit;
      c_.LogFmt("Deleting piece %.8x from hive %.8x...", {piece->ID, hive->ID});
      if (piece->State & stDeleting) {
        c_.storage_->DeleteFile(ObjectName(hive->ID), ObjectName(piece->ID), true);
      } else {
        c_.index_->AppendPiece(hive, piece, ckPieceUpdate, uint8_t(piece->State | stDeleting));
        c_.storage_->DeleteFile(ObjectName(hive->ID), ObjectName(piece->ID), !(piece->State & stComplete));
      }
      c_.monitor_.BytesDeleted += piece->Size;
      c_.index_->AppendPieceDelete(hive, piece->ID);
      TGuard lock(c_.lock_);
      hive->Size -= piece->Size;
      c_.model_.RemovePiece(piece);
    }
  }

  // Unused hives in three passes, so that the main index takes all their marks
  // in one write and all their deletions in another: marked as being deleted,
  // their folders deleted, then their records removed.
  std::vector<THive*> gone, dirty;
  for (auto hit = hives.rbegin(); hit != hives.rend(); ++hit) {
    if ((*hit)->References == 0)
      gone.push_back(*hit);
    else if ((*hit)->State & stDirty)
      dirty.push_back(*hit);
  }
  std::vector<bool> tolerant;
  for (THive* hive : gone) {
    tolerant.push_back((hive->State & stDeleting) || !(hive->State & stComplete));
    if (!(hive->State & stDeleting)) c_.index_->AppendHive(hive, ckHiveUpdate, uint8_t(hive->State | stDeleting));
  }
  for (size_t i = 0; i < gone.size(); ++i) {
    c_.LogFmt("Deleting hive %.8x...", {gone[i]->ID});
    c_.storage_->DeleteFolder(ObjectName(gone[i]->ID), tolerant[i]);
    c_.monitor_.BytesDeleted += gone[i]->Size;
  }
  for (THive* hive : gone) {
    c_.index_->AppendDelete(ckHiveDelete, hive->ID);
    staleDirty_.erase(hive->ID);
    TGuard lock(c_.lock_);
    c_.model_.RemoveHive(hive);
  }
  // Dirty hives: every index rewritten, then every mark cleared in one write.
  for (THive* hive : dirty) {
    c_.index_->LoadHive(hive, false);
    if (staleDirty_.count(hive->ID)) RemoveUnrecordedPieces(hive);
    c_.LogFmt("Finalizing hive %.8x index...", {hive->ID});
    c_.index_->WriteCompactHiveIndex(hive);
  }
  for (THive* hive : dirty) {
    c_.LogFmt("Finalizing hive %.8x in main index...", {hive->ID});
    c_.index_->AppendHive(hive, ckHiveUpdate, uint8_t(hive->State & ~stDirty));
  }

  std::vector<std::string> folders;
  {
    TGuard lock(c_.lock_);
    for (auto it = c_.model_.Folders.end(); it != c_.model_.Folders.begin();) {
      --it;
      if ((*it)->References == 0) folders.push_back(Utf16ToUtf8((*it)->FullPath()));
    }
  }
  c_.Log("Deleting out-of-date folders...");  // the task log is written without the lock
  for (const std::string& path : folders) c_.LogFmt("  - Deleting %s...", {path});
  TGuard lock(c_.lock_);
  c_.model_.DropUnreferencedFolders();
  c_.Log("Folders successfully deleted");
  c_.model_.DropUnreferencedNamesAndPaths();
  c_.model_.ComputeSize();
  c_.monitor_.RepositorySize = c_.model_.Size;
}

void TCollector::RemoveUnrecordedPieces(THive* hive) {
  // Left dirty by an earlier task that was cut: pieces it put in the folder
  // before their index chunks were written are named by nothing.
  std::string folder = ObjectName(hive->ID);
  staleDirty_.erase(hive->ID);
  if (c_.index_->FoundCorruptedHives.count(hive->ID)) {
    // Pieces recorded after the cut are unknown too: they are left in place.
    c_.LogFmt("Hive %.8x index was corrupted: unrecorded pieces are left in place", {hive->ID});
    return;
  }
  for (const std::string& name : c_.storage_->ListFiles(folder)) {
    if (!IsObjectName(name)) continue;
    int32_t id = int32_t(std::stoul(name, nullptr, 16));
    bool known;
    {
      TEngineLock lock(c_.lock_);
      known = hive->Pieces.Find(id) != nullptr;
    }
    if (known) continue;
    c_.LogFmt("Deleting unrecorded piece %s from hive %.8x...", {name, hive->ID});
    c_.storage_->DeleteFile(folder, name, true);
  }
}

// --- rollback ------------------------------------------------------------------------------

void TCollector::DropUnrecorded(TBackup* backup) {
  TEngineLock lock(c_.lock_);
  bool present = false;
  for (const auto& b : c_.model_.Backups) present = present || b.get() == backup;
  if (backup && present && !(backup->Flags & rfRecorded)) {
    for (auto it = c_.model_.Backups.begin(); it != c_.model_.Backups.end(); ++it)
      if (it->get() == backup) {
        c_.model_.Backups.erase(it);
        break;
      }
  }
  // Unrecorded files leave every folder; unrecorded folders leave every list.
  std::vector<TFile*> files;
  for (const auto& f : c_.model_.Files)
    if (!f->Recorded()) files.push_back(f.get());
  for (TFile* f : files) c_.model_.RemoveFile(f);
  for (const auto& f : c_.model_.Folders) f->References = f->Recorded() ? 1 : 0;
  c_.model_.DropUnreferencedFolders();
  std::vector<THive*> hives;
  for (const auto& h : c_.model_.Hives)
    if (!h->Recorded()) hives.push_back(h.get());
  for (THive* h : hives) c_.model_.RemoveHive(h);
  for (const auto& h : c_.model_.Hives) {
    std::vector<TPiece*> pieces;
    for (const auto& p : h->Pieces)
      if (!p->Recorded()) pieces.push_back(p.get());
    for (TPiece* p : pieces) c_.model_.RemovePiece(p);
  }
  // Names nothing refers to that were never recorded.
  for (const auto& t : c_.model_.Texts) t->References = t->Recorded() ? 1 : 0;
  for (const auto& f : c_.model_.Files)
    if (f->Name) f->Name->References++;
  for (const auto& f : c_.model_.Folders)
    if (f->Name) f->Name->References++;
  for (auto& [_, p] : c_.model_.Paths) p->References = 1;
  c_.model_.DropUnreferencedNamesAndPaths();
  c_.model_.ComputeSize();
}

}  // namespace dvbkp
