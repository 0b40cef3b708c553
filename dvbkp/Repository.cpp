/*
 * Implements the repository model's operations: looking up and creating names, paths, hives and
 * pieces with first-free IDs; two-way links between folders, files, hives and pieces; and removals
 * that clear the pointers naming what they destroy. TPathList keeps a snapshot's folders sorted by
 * full path for bisection. The reader's collection runs CountReferences over every snapshot, then
 * drops folders, paths and names with a zero count, so the drops depend on counts taken first.
 * DumpRepository writes the whole model as text that two equal models share. BeginLoad and EndLoad
 * bracket a load of the four top-level ID lists.
 */
#include "dvbkp/Repository.h"

#include <cstdio>
#include <set>
#include <unordered_set>

#include "Common/Format.h"
#include "Platform/Text.h"

namespace dvbkp {
namespace {
// Returned by reference for a node without a name or a folder without a path, so callers never
// hold a reference to a temporary.
const std::u16string kEmpty;

// Erase-remove: drops every occurrence of value in one pass, keeping the order of the rest.
template <class T>
void EraseValue(std::vector<T*>& v, T* value) {
  v.erase(std::remove(v.begin(), v.end(), value), v.end());
}

// One pass that drops every pointer found in values; used with the set of dead folders.
template <class T>
void EraseIf(std::vector<T*>& v, const std::unordered_set<T*>& values) {
  v.erase(std::remove_if(v.begin(), v.end(), [&](T* x) { return values.count(x) != 0; }), v.end());
}
}  // namespace

const std::u16string& TNode::NameText() const { return Name ? Name->Text : kEmpty; }
const std::u16string& TFolder::FullPath() const { return Path ? Path->Path : kEmpty; }

int64_t THive::ComputeSize() {
  Size = 0;
  for (const auto& p : Pieces) Size += p->Size;
  return Size;
}

// --- TPathList -------------------------------------------------------------

namespace {
// Compares a folder's full path with a search key, for lower_bound over items_ sorted by full
// path.
auto PathLess = [](TFolder* a, const std::u16string& path) { return a->FullPath() < path; };
}

TFolder* TPathList::Find(const std::u16string& path) const {
  auto it = std::lower_bound(items_.begin(), items_.end(), path, PathLess);
  // lower_bound yields the first path not less than the key, so a match must also be equal: with
  // "/a" and "/b" listed, "/a/x" lands on "/b" and gives null.
  return it != items_.end() && (*it)->FullPath() == path ? *it : nullptr;
}

// A second folder with the same full path is refused with false; otherwise the folder is inserted
// where the order stays sorted.
bool TPathList::Add(TFolder* folder) {
  auto it = std::lower_bound(items_.begin(), items_.end(), folder->FullPath(), PathLess);
  if (it != items_.end() && (*it)->FullPath() == folder->FullPath()) return false;
  items_.insert(it, folder);
  return true;
}

// Searches by pointer rather than by path, so it finds the folder even if its path changed after
// it was added.
bool TPathList::Remove(TFolder* folder) {
  auto it = std::find(items_.begin(), items_.end(), folder);
  if (it == items_.end()) return false;
  items_.erase(it);
  return true;
}

// Order holds only when the new folder has the same full path as the old one.
void TPathList::Replace(TFolder* old, TFolder* folder) { std::replace(items_.begin(), items_.end(), old, folder); }

// --- TRepository -------------------------------------------------------------

void TRepository::Clear() {
  Backups.clear();
  Files.Clear();
  Folders.Clear();
  Hives.Clear();
  Paths.clear();
  TextIndex.clear();
  Texts.Clear();
  Flags = 0;
  IndexSize = 0;
  IndexCrc = 0;
  Size = 0;
}

TNodeText* TRepository::FindText(const std::u16string& text) const {
  auto it = TextIndex.find(text);
  return it == TextIndex.end() ? nullptr : it->second;
}

// Does not enter the text in TextIndex; NewText does.
TNodeText* TRepository::AddText(int32_t id, const std::u16string& text) {
  auto t = std::make_unique<TNodeText>();
  t->ID = id;
  t->Text = text;
  return Texts.Add(std::move(t));
}

// operator[] creates the slot on first use, so every distinct path string maps to one shared
// TFolderPath.
TFolderPath* TRepository::PathFor(const std::u16string& path) {
  auto& slot = Paths[path];
  if (!slot) {
    slot = std::make_unique<TFolderPath>();
    slot->Path = path;
  }
  return slot.get();
}

TNodeText* TRepository::NewText(const std::u16string& text) {
  TNodeText* t = AddText(Texts.FirstFreeId(), text);
  // emplace leaves an existing entry for the same text in place, so the index keeps the older
  // object.
  TextIndex.emplace(text, t);
  return t;
}

THive* TRepository::NewHive() {
  auto h = std::make_unique<THive>();
  h->ID = Hives.FirstFreeId();
  h->Flags = rfLoaded;  // a new hive has an empty index
  return Hives.Add(std::move(h));
}

TPiece* TRepository::NewPiece(THive* hive, uint32_t size, uint32_t crc) {
  auto p = std::make_unique<TPiece>();
  // Piece IDs are allocated per hive, not across the repository.
  p->ID = hive->Pieces.FirstFreeId();
  p->Size = size;
  p->Crc = crc;
  p->Hive = hive;
  return hive->Pieces.Add(std::move(p));
}

// Moving a file to another hive drops its pieces, which belonged to the old hive; a null hive only
// detaches it.
void TRepository::SetFileHive(TFile* file, THive* hive) {
  if (file->Hive == hive) return;
  if (file->Hive) {
    EraseValue(file->Hive->Files, file);
    file->Pieces.clear();
  }
  file->Hive = hive;
  if (hive) hive->Files.push_back(file);
}

bool TRepository::AttachFile(TFolder* folder, TFile* file) {
  if (!folder->Files.Add(file)) return false;
  // Owners is updated only on success, so it mirrors exactly the folder file lists holding the
  // file.
  file->Owners.push_back(folder);
  return true;
}

void TRepository::DetachFile(TFolder* folder, TFile* file) {
  if (folder->Files.Remove(file)) EraseValue(file->Owners, folder);
}

// Destroys the file: after Files.Remove the pointer is dangling. Clearing Previous scans every
// file.
void TRepository::RemoveFile(TFile* file) {
  for (TFolder* owner : file->Owners) owner->Files.Remove(file);
  file->Owners.clear();
  if (file->Hive) EraseValue(file->Hive->Files, file);
  for (const auto& f : Files)
    if (f->Previous == file) f->Previous = nullptr;
  Files.Remove(file->ID);
}

void TRepository::ResetHive(THive* hive) {
  hive->Flags &= uint8_t(~rfLoaded);
  // Files keep their link to the hive, so a reread hive index can give them pieces again; their
  // piece pointers go first because Pieces.Clear destroys the pieces.
  for (TFile* f : hive->Files) f->Pieces.clear();
  hive->Pieces.Clear();
  hive->Size = 0;
}

// The hive's pieces are destroyed with it, so every file of the hive loses both its hive and its
// piece pointers.
void TRepository::RemoveHive(THive* hive) {
  for (TFile* f : hive->Files) {
    f->Hive = nullptr;
    f->Pieces.clear();
  }
  Hives.Remove(hive->ID);
}

void TRepository::RemovePiece(TPiece* piece) {
  THive* hive = piece->Hive;
  for (TFile* f : hive->Files) {
    auto before = f->Pieces.size();
    EraseValue(f->Pieces, piece);
    if (f->Pieces.size() != before) f->State &= uint8_t(~stComplete);  // its content lost a part
  }
  // The hive's Size is not recomputed here.
  hive->Pieces.Remove(piece->ID);
}

void TRepository::RemoveOldestBackup() {
  // Backups is oldest first; an empty list is left as it is.
  if (!Backups.empty()) Backups.erase(Backups.begin());
}

void TRepository::SetFolderParent(TFolder* folder, TFolder* parent) {
  folder->Parent = parent;
  if (parent) {
    // For example a parent path "/home" and a name "docs" give "/home/docs". A duplicate name
    // under the parent makes Add fail silently, and the folder is not removed from a former
    // parent.
    folder->Path = PathFor(parent->FullPath() + kPathSeparator + folder->NameText());
    parent->Folders.Add(folder);
  } else {
    folder->Path = PathFor(folder->NameText());
  }
}

void TRepository::AddToBackup(TBackup* backup, TFolder* folder) {
  // Iterative so a deep tree cannot exhaust the stack.
  std::vector<TFolder*> stack{folder};
  while (!stack.empty()) {
    TFolder* f = stack.back();
    stack.pop_back();
    // A path already listed was added with its subtree; stopping there also
    // ends the walk in a damaged index whose folders form a cycle.
    if (!backup->Folders.Add(f)) continue;
    for (TFolder* sub : f->Folders) stack.push_back(sub);
  }
}

void TRepository::CountReferences() {
  for (auto& [_, p] : Paths) p->References = 0;
  for (const auto& t : Texts) t->References = 0;
  for (const auto& h : Hives) h->References = 0;
  for (const auto& f : Folders) f->References = 0;
  for (const auto& f : Files) f->References = 0;
  std::vector<TFolder*> stack;
  // A folder's count ends as the number of times it is reached; its name, path, files and their
  // names and hives are counted only on the first visit. Pieces are not counted.
  for (auto it = Backups.rbegin(); it != Backups.rend(); ++it) {
    for (TFolder* root : (*it)->Roots) stack.push_back(root);
    while (!stack.empty()) {
      TFolder* folder = stack.back();
      stack.pop_back();
      // A folder shared by several snapshots is descended once; only whether a
      // count is zero matters to the collections.
      if (folder->References++ > 0) continue;
      if (folder->Name) folder->Name->References++;
      if (folder->Path) folder->Path->References++;
      for (TFile* file : folder->Files) {
        file->References++;
        if (file->Name) file->Name->References++;
        if (file->Hive) file->Hive->References++;
      }
      for (TFolder* sub : folder->Folders) stack.push_back(sub);
    }
  }
}

// Needs the counts from CountReferences. The dead set is built first, then stripped from
// snapshots, files and surviving folders, and only then destroyed, so no pass meets a destroyed
// folder.
void TRepository::DropUnreferencedFolders() {
  std::unordered_set<TFolder*> dead;
  for (const auto& f : Folders)
    if (f->References == 0) dead.insert(f.get());
  if (dead.empty()) return;
  for (auto& backup : Backups) {
    std::vector<TFolder*> gone;
    for (TFolder* f : backup->Folders)
      if (dead.count(f)) gone.push_back(f);
    for (TFolder* f : gone) backup->Folders.Remove(f);
    gone.clear();
    for (TFolder* f : backup->Roots)
      if (dead.count(f)) gone.push_back(f);
    for (TFolder* f : gone) backup->Roots.Remove(f);
  }
  for (const auto& f : Files) {
    // A file whose folder dies keeps living with no parent.
    if (f->Parent && dead.count(f->Parent)) f->Parent = nullptr;
    EraseIf(f->Owners, dead);
  }
  for (const auto& f : Folders) {
    if (dead.count(f.get())) continue;
    if (f->Parent && dead.count(f->Parent)) f->Parent = nullptr;
    std::vector<TFolder*> gone;
    for (TFolder* sub : f->Folders)
      if (dead.count(sub)) gone.push_back(sub);
    for (TFolder* sub : gone) f->Folders.Remove(sub);
  }
  // IDs are read from the dead folders before any of them is destroyed.
  std::vector<int32_t> ids;
  for (TFolder* f : dead) ids.push_back(f->ID);
  for (int32_t id : ids) Folders.Remove(id);
}

void TRepository::DropUnreferencedNamesAndPaths() {
  // Paths are erased through the map iterator that erase returns, which keeps the walk valid.
  for (auto it = Paths.begin(); it != Paths.end();)
    it = it->second->References == 0 ? Paths.erase(it) : std::next(it);
  std::vector<int32_t> ids;
  for (const auto& t : Texts)
    if (t->References == 0) ids.push_back(t->ID);
  for (int32_t id : ids) {
    TNodeText* t = Texts.Find(id);
    auto at = TextIndex.find(t->Text);
    // The index entry goes only when it names this object, since AddText can create a second
    // object for a string already indexed.
    if (at != TextIndex.end() && at->second == t) TextIndex.erase(at);
    Texts.Remove(id);
  }
}

void TRepository::CollectUnreferenced() {
  CountReferences();
  // Every file in Files keeps its name, reached by a snapshot or not, because files are not
  // dropped here.
  for (const auto& f : Files)
    if (f->Name) f->Name->References++;
  DropUnreferencedFolders();
  DropUnreferencedNamesAndPaths();
}

int64_t TRepository::ComputeSize() {
  Size = 0;
  // Sums each hive's stored Size without recomputing it from pieces.
  for (const auto& h : Hives) Size += h->Size;
  return Size;
}

// --- Dump ---------------------------------------------------------------------

std::string DumpRepository(const TRepository& r) {
  using Common::Format;
  using Platform::Utf16ToUtf8;
  // A null link prints as -1.
  auto id = [](const TStreamable* s) { return s ? s->ID : -1; };
  std::string out;
  for (const auto& t : r.Texts) out += Format("text %d \"%s\"\n", {t->ID, Utf16ToUtf8(t->Text)});
  for (const auto& h : r.Hives) {
    out += Format("hive %d state %d size %d\n", {h->ID, int32_t(h->State), h->Size});
    for (const auto& p : h->Pieces)
      out += Format("  piece %d state %d size %u crc %.8x\n", {p->ID, int32_t(p->State), p->Size, p->Crc});
  }
  for (const auto& f : r.Files) {
    out += Format("file %d state %d name \"%s\" folder %d hive %d size %d crc %.8x attr %.8x date ",
                  {f->ID, int32_t(f->State), Utf16ToUtf8(f->NameText()), id(f->Parent), id(f->Hive), f->Size, f->Crc,
                   f->Attributes});
    char date[40];
    // %.17g prints enough digits for a double to read back exactly, so dates that differ always
    // make the dumps differ.
    std::snprintf(date, sizeof date, "%.17g", f->Date);
    out += date;
    out += " pieces";
    for (TPiece* p : f->Pieces) out += Format(" %d", {p->ID});
    out += "\n";
  }
  for (const auto& f : r.Folders) {
    out += Format("folder %d state %d name \"%s\" parent %d attr %.8x path \"%s\" sub", {f->ID, int32_t(f->State),
                  Utf16ToUtf8(f->NameText()), id(f->Parent), f->Attributes, Utf16ToUtf8(f->FullPath())});
    for (TFolder* s : f->Folders) out += Format(" %d", {s->ID});
    out += " files";
    for (TFile* s : f->Files) out += Format(" %d", {s->ID});
    out += "\n";
  }
  for (const auto& b : r.Backups) {
    char date[40];
    std::snprintf(date, sizeof date, "%.17g", b->Date);
    out += Format("backup state %d date %s roots", {int32_t(b->State), date});
    for (TFolder* f : b->Roots) out += Format(" %d", {f->ID});
    out += " folders";
    for (TFolder* f : b->Folders) out += Format(" %d", {f->ID});
    out += "\n";
  }
  return out;
}

void TRepository::BeginLoad() {
  // Hive piece lists are not part of this bracket.
  Texts.BeginLoad();
  Hives.BeginLoad();
  Files.BeginLoad();
  Folders.BeginLoad();
}

void TRepository::EndLoad() {
  Texts.EndLoad();
  Hives.EndLoad();
  Files.EndLoad();
  Folders.EndLoad();
}

}  // namespace dvbkp
