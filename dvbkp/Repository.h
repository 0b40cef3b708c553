// The repository model of one station: snapshots, folders, files, names, hives
// and pieces, as the index files describe them (doc/backup-repository.md).
//
// Every list is sorted (by ID, by name or by full path) and searched by
// bisection. Names and paths compare by UTF-16 code units, so two different
// names never compare equal. Objects are owned by their ID list (pieces by their
// hive, snapshots by the model); everything else holds plain pointers, and every
// removal clears the pointers that named the removed object.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace dvbkp {

using TDateTime = double;

// Joins a folder's full path and a child's name. Root folders are named by
// their full local path.
inline constexpr char16_t kPathSeparator = u'/';

// State bits, persisted.
inline constexpr uint8_t stComplete = 0x01;
inline constexpr uint8_t stDirty = 0x02;
inline constexpr uint8_t stDeleting = 0x04;

// Runtime flags, never persisted.
inline constexpr uint8_t rfRecorded = 0x01;
inline constexpr uint8_t rfCorrupted = 0x02;
inline constexpr uint8_t rfLoaded = 0x04;
inline constexpr uint8_t rfMark = 0x08;

struct TStreamable {
  virtual ~TStreamable() = default;  // node handles tell files from folders
  int32_t ID = 0;
  uint8_t State = 0;
  uint8_t Flags = 0;
  int32_t References = 0;
  bool Recorded() const { return Flags & rfRecorded; }
};

struct TNodeText : TStreamable {
  std::u16string Text;
};

struct TFolderPath {
  std::u16string Path;
  int32_t References = 0;
};

struct THive;
struct TFolder;

struct TPiece : TStreamable {
  uint32_t Size = 0;
  uint32_t Crc = 0;
  THive* Hive = nullptr;
};

// A sorted list of objects owned by ID, with first-free ID allocation.
//
// Index files list objects in the order of a tree walk, not by ID, so a load
// that inserted each one in place would move the whole list each time and grow
// with the square of its size. Between BeginLoad and EndLoad, an object that
// does not go at the end waits in an unsorted tail (found through a hash
// table) and EndLoad sorts the tail in and merges it, once. Outside a load the
// list is always sorted; the reads that need the order (At, iteration,
// FirstFreeId) and Remove settle a pending tail first, which only the loading
// thread can have.
template <class T>
class TIdList {
 public:
  size_t Count() const { return items_.size(); }
  bool Empty() const { return items_.empty(); }
  T* At(size_t i) const {
    Settle();
    return items_[i].get();
  }

  T* Find(int32_t id) const {
    if (!tail_.empty()) {
      auto it = tail_.find(id);
      if (it != tail_.end()) return it->second;
    }
    auto end = items_.begin() + ptrdiff_t(sorted_);
    auto it = std::lower_bound(items_.begin(), end, id,
                               [](const std::unique_ptr<T>& a, int32_t v) { return a->ID < v; });
    return it != end && (*it)->ID == id ? it->get() : nullptr;
  }
  // Inserts in ID order; the ID must be free.
  T* Add(std::unique_ptr<T> item) {
    if (items_.empty() || items_.back()->ID < item->ID) {
      items_.push_back(std::move(item));
      if (tail_.empty()) sorted_ = items_.size();
      else tail_.emplace(items_.back()->ID, items_.back().get());
      return items_.back().get();
    }
    if (loading_) {
      T* added = item.get();
      items_.push_back(std::move(item));
      tail_.emplace(added->ID, added);
      return added;
    }
    Settle();
    auto it = LowerBound(item->ID);
    T* added = items_.insert(it, std::move(item))->get();
    sorted_ = items_.size();
    return added;
  }
  std::unique_ptr<T> Remove(int32_t id) {
    Settle();
    auto it = items_.begin() + (LowerBound(id) - items_.cbegin());
    if (it == items_.end() || (*it)->ID != id) return nullptr;
    std::unique_ptr<T> out = std::move(*it);
    items_.erase(it);
    sorted_ = items_.size();
    return out;
  }
  // The smallest non-negative ID not in use.
  int32_t FirstFreeId() const {
    Settle();
    auto first = LowerBound(0);
    size_t base = size_t(first - items_.begin());
    size_t lo = 0, hi = items_.size() - base;
    // IDs from `first` on are distinct and ascending: ID(base + i) >= i, and the
    // first gap is the first i where ID(base + i) > i.
    while (lo < hi) {
      size_t mid = (lo + hi) / 2;
      if (items_[base + mid]->ID > int32_t(mid))
        hi = mid;
      else
        lo = mid + 1;
    }
    return int32_t(lo);
  }
  void Clear() {
    items_.clear();
    tail_.clear();
    sorted_ = 0;
  }
  auto begin() const {
    Settle();
    return items_.begin();
  }
  auto end() const {
    Settle();
    return items_.end();
  }

  void BeginLoad() { loading_ = true; }
  void EndLoad() {
    loading_ = false;
    Settle();
  }

 private:
  typename std::vector<std::unique_ptr<T>>::const_iterator LowerBound(int32_t id) const {
    return std::lower_bound(items_.begin(), items_.end(), id,
                            [](const std::unique_ptr<T>& a, int32_t v) { return a->ID < v; });
  }
  // Sorts the tail and merges it with the sorted head: n + k log k.
  void Settle() const {
    if (tail_.empty()) return;
    auto by = [](const std::unique_ptr<T>& a, const std::unique_ptr<T>& b) { return a->ID < b->ID; };
    auto middle = items_.begin() + ptrdiff_t(sorted_);
    std::sort(middle, items_.end(), by);
    std::inplace_merge(items_.begin(), middle, items_.end(), by);
    tail_.clear();
    sorted_ = items_.size();
  }
  mutable std::vector<std::unique_ptr<T>> items_;
  // Objects from sorted_ on are the unsorted tail of a load, by ID in tail_.
  mutable std::unordered_map<int32_t, T*> tail_;
  mutable size_t sorted_ = 0;
  bool loading_ = false;
};

struct TFile;

struct THive : TStreamable {
  int64_t Size = 0;  // sum of its pieces' sizes; 64-bit so files over 4 GiB count right
  TIdList<TPiece> Pieces;
  int64_t IndexSize = 0;
  std::vector<TFile*> Files;  // files stored in this hive, in no order
  int64_t ComputeSize();
};

struct TNode : TStreamable {
  TNodeText* Name = nullptr;
  TFolder* Parent = nullptr;
  uint32_t Attributes = 0;
  const std::u16string& NameText() const;
};

struct TFile : TNode {
  THive* Hive = nullptr;
  int64_t Size = 0;
  TDateTime Date = 0;
  uint32_t Crc = 0;
  std::vector<TPiece*> Pieces;  // content order
  TFile* Previous = nullptr;    // during a backup only
  uint32_t OldA = 0, OldB = 0;  // a migrated file's place in the old layout, in memory only
  bool HasOld = false;
  std::vector<TFolder*> Owners; // folders whose file lists hold this file
  // The POSIX st_mode saved with the file (kind and permission bits; a symbolic
  // link's content is its target), 0 when unknown; and what the index holds.
  uint32_t Mode = 0;
  uint32_t RecordedMode = 0;
};

// Lists of folders or files of a folder, sorted by name, one per name.
template <class T>
class TNameList {
 public:
  size_t Count() const { return items_.size(); }
  T* At(size_t i) const { return items_[i]; }
  T* Find(const std::u16string& name) const {
    auto it = LowerBound(name);
    return it != items_.end() && (*it)->NameText() == name ? *it : nullptr;
  }
  // False when the name is present already.
  bool Add(T* item) {
    auto it = LowerBound(item->NameText());
    if (it != items_.end() && (*it)->NameText() == item->NameText()) return false;
    items_.insert(it, item);
    return true;
  }
  bool Remove(T* item) {
    auto it = std::find(items_.begin(), items_.end(), item);
    if (it == items_.end()) return false;
    items_.erase(it);
    return true;
  }
  // Puts Item where Old was (same name).
  void Replace(T* old, T* item) { std::replace(items_.begin(), items_.end(), old, item); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  typename std::vector<T*>::const_iterator LowerBound(const std::u16string& name) const {
    return std::lower_bound(items_.begin(), items_.end(), name,
                            [](T* a, const std::u16string& v) { return a->NameText() < v; });
  }
  std::vector<T*> items_;
};

struct TFolder : TNode {
  TFolderPath* Path = nullptr;
  TNameList<TFolder> Folders;
  TNameList<TFile> Files;
  const std::u16string& FullPath() const;
};

// Folders of a snapshot sorted by full path, one per path.
class TPathList {
 public:
  size_t Count() const { return items_.size(); }
  TFolder* At(size_t i) const { return items_[i]; }
  TFolder* Find(const std::u16string& path) const;
  bool Add(TFolder* folder);
  bool Remove(TFolder* folder);
  void Replace(TFolder* old, TFolder* folder);
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  std::vector<TFolder*> items_;
};

struct TBackup {
  uint8_t State = 0;
  uint8_t Flags = 0;
  TDateTime Date = 0;
  TPathList Roots;
  TPathList Folders;
};

class TRepository {
 public:
  TIdList<TNodeText> Texts;
  std::map<std::u16string, TNodeText*> TextIndex;  // one name object per string
  TIdList<THive> Hives;
  TIdList<TFile> Files;
  TIdList<TFolder> Folders;
  std::map<std::u16string, std::unique_ptr<TFolderPath>> Paths;
  std::vector<std::unique_ptr<TBackup>> Backups;  // oldest first

  uint8_t Flags = 0;      // rfLoaded, rfCorrupted of the main index
  int64_t IndexSize = 0;  // size of the main index file
  uint32_t IndexCrc = 0;  // CRC-32 of the main index file, as read and written since
  int64_t Size = 0;       // sum of all hive sizes

  void Clear();
  bool Loaded() const { return Flags & rfLoaded; }
  bool Corrupted() const { return Flags & rfCorrupted; }

  // Names and paths.
  TNodeText* FindText(const std::u16string& text) const;
  TNodeText* AddText(int32_t id, const std::u16string& text);  // id must be free
  TFolderPath* PathFor(const std::u16string& path);

  // Creating objects with first-free IDs (not recorded).
  TNodeText* NewText(const std::u16string& text);
  THive* NewHive();
  TPiece* NewPiece(THive* hive, uint32_t size, uint32_t crc);

  // Links kept in both directions.
  void SetFileHive(TFile* file, THive* hive);
  bool AttachFile(TFolder* folder, TFile* file);  // false when the name is there already
  void DetachFile(TFolder* folder, TFile* file);

  // Removal; each clears the pointers that named the removed object.
  void RemoveFile(TFile* file);
  void RemoveHive(THive* hive);
  void RemovePiece(TPiece* piece);
  // Empties the hive before its index is read again: no pieces, files of the
  // hive without pieces, not loaded.
  void ResetHive(THive* hive);
  void RemoveOldestBackup();
  // Drops every folder whose reference count is 0, every path and every name
  // whose count is 0.
  void DropUnreferencedFolders();
  void DropUnreferencedNamesAndPaths();

  // Attaches a folder under Parent (or as a root of Backup when Parent is null)
  // and sets its full path.
  void SetFolderParent(TFolder* folder, TFolder* parent);
  // Adds the folder and its subtree to the snapshot's folder list.
  void AddToBackup(TBackup* backup, TFolder* folder);

  // Reference counts of paths, names, hives, folders and files from every
  // snapshot's trees (the collection's walk).
  void CountReferences();
  // The reader's collection: drops folders, paths and names no snapshot reaches.
  void CollectUnreferenced();

  int64_t ComputeSize();

  // The ID lists take objects in any order until EndLoad (see TIdList).
  void BeginLoad();
  void EndLoad();
};

// BeginLoad and EndLoad around a scope, whatever ends it.
template <class TList>
class TLoadScope {
 public:
  explicit TLoadScope(TList& list) : list_(list) { list_.BeginLoad(); }
  ~TLoadScope() { list_.EndLoad(); }
  TLoadScope(const TLoadScope&) = delete;
  TLoadScope& operator=(const TLoadScope&) = delete;

 private:
  TList& list_;
};

// A canonical text of the whole model: two models are the same when their dumps are.
std::string DumpRepository(const TRepository& repository);

}  // namespace dvbkp
