// The path lists of the backup selection: sorted lists of texts with a
// duplicates rule, a case-sensitivity flag, the CR LF text form the settings
// file keeps, and the path queries of the selection tree; the program's other
// forms use its trailing-slash helpers too.
//
// Paths are full paths without a trailing "/" ("/" itself stays "/"). File
// names on Linux differ by case, as the backup engine treats them, so the
// selection lists compare with case.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace Dravel {

enum TDuplicates { dupIgnore = 0, dupAccept = 1, dupError = 2 };

// The four selection lists, in this order everywhere.
enum TSelectionType { stEnabledFolders = 0, stEnabledFiles = 1, stDisabledFolders = 2, stDisabledFiles = 3 };

class TWideStringList {
 public:
  explicit TWideStringList(bool Sorted = true, TDuplicates Duplicates = dupAccept, bool CaseSensitive = true)
      : sorted_(Sorted), duplicates_(Duplicates), caseSensitive_(CaseSensitive) {}

  // The index of the new entry; with dupIgnore the index of the one found.
  // Throws std::runtime_error "List does not allow duplicates" with dupError.
  int Add(const std::string& S);
  void Delete(int Index);
  void Clear() { items_.clear(); }
  int Count() const { return int(items_.size()); }
  const std::string& operator[](int i) const { return items_[size_t(i)]; }
  const std::vector<std::string>& Items() const { return items_; }
  // -1 when absent.
  int IndexOf(const std::string& S) const;

  // Entries joined by CR LF, no trailing separator.
  std::string Text() const;
  // Split at every CR and at the end, one LF right after a CR skipped; a text
  // ending in CR LF gives a final empty entry.
  void SetText(const std::string& Text);

  // Some entry equals Path or is an ancestor of it.
  bool CoversPath(const std::string& Path) const;
  // Some entry is a proper ancestor of Path.
  bool HasAncestorOf(const std::string& Path) const;
  // Some entry equals Path or lies below it.
  bool HasPathOrDescendant(const std::string& Path) const;
  // Some entry lies below Path (Path itself does not count).
  bool HasDescendantOf(const std::string& Path) const;

  int Compare(const std::string& A, const std::string& B) const;

 private:
  bool sorted_;
  TDuplicates duplicates_;
  bool caseSensitive_;
  std::vector<std::string> items_;
};

// Path with a "/" at its end ("/" stays "/").
std::string WithTrailingSlash(const std::string& Path);
// Path without the "/" at its end, "/" kept.
std::string WithoutTrailingSlash(const std::string& Path);
// Whether Inner equals Outer or lies below it (Inner and Outer compared with "/" added).
bool PathAtOrBelow(const std::string& Inner, const std::string& Outer, bool CaseSensitive = true);

// The four lists of a selection and their normalization.
struct TSelectionLists {
  TWideStringList Lists[4];
  TWideStringList& operator[](int t) { return Lists[t]; }
  const TWideStringList& operator[](int t) const { return Lists[t]; }
  // Empty entries go; included folders under an included or excluded folder,
  // included files under either or excluded themselves, excluded folders under
  // an excluded folder and excluded files under one. Exact duplicates stay.
  void Normalize();
};

// What the check box of a tree node shows for these lists.
enum TCheckState { csUnchecked = 0, csChecked = 1, csMixed = 2 };
struct TNodeCheck {
  bool HasBox = false;  // false: excluded, no box, unchecked
  TCheckState State = csUnchecked;
};
TNodeCheck NodeCheck(const TSelectionLists& L, const std::string& Path, bool IsFolder);

}  // namespace Dravel
