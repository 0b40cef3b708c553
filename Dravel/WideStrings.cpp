/*
 * A string list that is either kept sorted (with a duplicates rule) or kept in the order added,
 * compared with or without case. Its path tests treat each entry as a folder. PathAtOrBelow adds a
 * trailing '/' to both sides, so a folder matches itself and its contents but not a sibling with a
 * longer name. Normalize and NodeCheck apply these tests to the four selection lists.
 */
#include "Dravel/WideStrings.h"

#include <algorithm>
#include <stdexcept>
#include <strings.h>

namespace Dravel {

int TWideStringList::Compare(const std::string& A, const std::string& B) const {
  int c = caseSensitive_ ? A.compare(B) : ::strcasecmp(A.c_str(), B.c_str());
  // strcasecmp may return any positive or negative value, so the result is folded to -1, 0 or 1.
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

int TWideStringList::IndexOf(const std::string& S) const {
  if (sorted_) {
    auto it = std::lower_bound(items_.begin(), items_.end(), S,
                               [this](const std::string& a, const std::string& b) { return Compare(a, b) < 0; });
    return it != items_.end() && Compare(*it, S) == 0 ? int(it - items_.begin()) : -1;
  }
  // An unsorted list is searched from the end, so with duplicates the last index is returned.
  for (int i = Count() - 1; i >= 0; --i)
    if (Compare(items_[size_t(i)], S) == 0) return i;
  return -1;
}

int TWideStringList::Add(const std::string& S) {
  if (!sorted_) {
    items_.push_back(S);
    return Count() - 1;
  }
  auto less = [this](const std::string& a, const std::string& b) { return Compare(a, b) < 0; };
  auto it = std::lower_bound(items_.begin(), items_.end(), S, less);
  if (it != items_.end() && Compare(*it, S) == 0) {
    // Any other rule inserts the copy after all equal entries (upper_bound), so earlier equal
    // entries keep their indexes.
    if (duplicates_ == dupIgnore) return int(it - items_.begin());
    if (duplicates_ == dupError) throw std::runtime_error("List does not allow duplicates");
  }
  it = std::upper_bound(items_.begin(), items_.end(), S, less);
  auto added = items_.insert(it, S);
  return int(added - items_.begin());
}

void TWideStringList::Delete(int Index) { items_.erase(items_.begin() + Index); }

std::string TWideStringList::Text() const {
  std::string r;
  for (size_t i = 0; i < items_.size(); ++i) {
    if (i) r += "\r\n";
    r += items_[i];
  }
  return r;
}

void TWideStringList::SetText(const std::string& Text) {
  Clear();
  if (Text.empty()) return;
  size_t start = 0;
  while (true) {
    size_t cr = Text.find('\r', start);
    if (cr == std::string::npos) {
      Add(Text.substr(start));
      return;
    }
    Add(Text.substr(start, cr - start));
    start = cr + 1;
    // Both CR and CRLF end a line. A lone LF does not, so it stays inside the line.
    if (start < Text.size() && Text[start] == '\n') ++start;
    // A text ending in a line break gets a final empty entry: "a\r\n" gives "a" and "".
    if (start >= Text.size()) {
      Add("");
      return;
    }
  }
}

std::string WithTrailingSlash(const std::string& Path) {
  return !Path.empty() && Path.back() == '/' ? Path : Path + "/";
}

std::string WithoutTrailingSlash(const std::string& Path) {
  std::string p = Path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

bool PathAtOrBelow(const std::string& Inner, const std::string& Outer, bool CaseSensitive) {
  std::string i = WithTrailingSlash(Inner), o = WithTrailingSlash(Outer);
  // Because slashes are added first, "/a/bc" is not below "/a/b": "/a/bc/" does not start with
  // "/a/b/".
  if (i.size() < o.size()) return false;
  return CaseSensitive ? i.compare(0, o.size(), o) == 0 : ::strncasecmp(i.c_str(), o.c_str(), o.size()) == 0;
}

bool TWideStringList::CoversPath(const std::string& Path) const {
  for (const std::string& e : items_)
    if (!e.empty() && PathAtOrBelow(Path, e, caseSensitive_)) return true;
  return false;
}

bool TWideStringList::HasAncestorOf(const std::string& Path) const {
  for (const std::string& e : items_)
    if (!e.empty() && PathAtOrBelow(Path, e, caseSensitive_) && !PathAtOrBelow(e, Path, caseSensitive_)) return true;
  return false;
}

bool TWideStringList::HasPathOrDescendant(const std::string& Path) const {
  for (const std::string& e : items_)
    if (!e.empty() && PathAtOrBelow(e, Path, caseSensitive_)) return true;
  return false;
}

bool TWideStringList::HasDescendantOf(const std::string& Path) const {
  for (const std::string& e : items_)
    if (!e.empty() && e != Path && PathAtOrBelow(e, Path, caseSensitive_)) return true;
  return false;
}

void TSelectionLists::Normalize() {
  TWideStringList &inF = Lists[stEnabledFolders], &inf = Lists[stEnabledFiles], &exF = Lists[stDisabledFolders],
                  &exf = Lists[stDisabledFiles];
  for (TWideStringList& l : Lists)
    for (int i = l.Count() - 1; i >= 0; --i)
      if (l[i].empty()) l.Delete(i);
  // The loops run backwards so that Delete never shifts an index not yet visited.
  for (int i = inF.Count() - 1; i >= 0; --i)
    if (inF.HasAncestorOf(inF[i]) || exF.CoversPath(inF[i])) inF.Delete(i);
  for (int i = inf.Count() - 1; i >= 0; --i)
    if (inF.HasAncestorOf(inf[i]) || exF.CoversPath(inf[i]) || exf.IndexOf(inf[i]) >= 0) inf.Delete(i);
  for (int i = exF.Count() - 1; i >= 0; --i)
    if (exF.HasAncestorOf(exF[i])) exF.Delete(i);
  for (int i = exf.Count() - 1; i >= 0; --i)
    if (exF.CoversPath(exf[i])) exf.Delete(i);
}

TNodeCheck NodeCheck(const TSelectionLists& L, const std::string& Path, bool IsFolder) {
  TNodeCheck r;
  if ((!IsFolder && L[stDisabledFiles].IndexOf(Path) >= 0) || L[stDisabledFolders].CoversPath(Path)) return r;
  r.HasBox = true;
  if (!IsFolder && L[stEnabledFiles].IndexOf(Path) >= 0) {
    r.State = csChecked;
  } else if (L[stEnabledFolders].CoversPath(Path)) {
    // Under an enabled folder, the node is mixed when anything at or below it is disabled. With /a
    // enabled and /a/b disabled, /a is mixed and /a/b has no box.
    bool below = L[stDisabledFolders].HasPathOrDescendant(Path) || L[stDisabledFiles].HasPathOrDescendant(Path);
    r.State = below ? csMixed : csChecked;
  } else {
    bool below = L[stEnabledFolders].HasPathOrDescendant(Path) || L[stEnabledFiles].HasPathOrDescendant(Path);
    r.State = below ? csMixed : csUnchecked;
  }
  return r;
}

}  // namespace Dravel
