// The backup selection: the path lists and their queries, normalization, the
// check-box tree on a real folder (check, uncheck, exclusion, the boxes that
// follow), the list views (drop, remove), the roots from mountinfo, and the
// count on a real folder.
#include <QApplication>
#include <QToolButton>
#include <filesystem>
#include <fstream>
#include <map>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Dravel/UnitFileSystemSelection.h"
#include "Dravel/UnitSelectionCount.h"
#include "Dravel/WideStrings.h"
#include "QtSupport.h"

namespace fs = std::filesystem;
using namespace Dravel;

namespace {

TWideStringList ListOf(std::initializer_list<const char*> Items) {
  TWideStringList l;
  for (const char* i : Items) l.Add(i);
  return l;
}

// With "|" between entries, empty entries still show: a list of "" and "/a" joins to "|/a".
std::string Joined(const TWideStringList& L) {
  std::string r;
  for (int i = 0; i < L.Count(); ++i) r += (i ? "|" : "") + L[i];
  return r;
}

TEST(PathLists, Queries) {
  struct TCase {
    std::vector<const char*> Entries;
    const char* Probe;
    bool Covers, Ancestor, PathOrBelow, Below;
  };
  // CoversPath holds for an equal entry or an ancestor entry, and HasAncestorOf only for a strict
  // ancestor. HasPathOrDescendant holds for an equal entry or an entry below, and HasDescendantOf
  // only for an entry strictly below. Names match only whole path segments and with exact case.
  const TCase cases[] = {
      {{"/a"}, "/a", true, false, true, false},
      {{"/a"}, "/a/b", true, true, false, false},
      {{"/a"}, "/ab", false, false, false, false},    // a sibling with a longer name is not inside
      {{"/a/b"}, "/a", false, false, true, true},
      {{"/a/b"}, "/a/bc", false, false, false, false},
      {{"/"}, "/x/y", true, true, false, false},
      {{"/A"}, "/a/x", false, false, false, false},  // names differ by case here, as on the disk
      {{""}, "/a", false, false, false, false},      // an empty entry covers nothing
      {{"/a/b/c", "/z"}, "/a", false, false, true, true},
  };
  for (const TCase& c : cases) {
    TWideStringList l;
    for (const char* e : c.Entries) l.Add(e);
    // The trace puts the probe and the list on every failure of the four checks.
    SCOPED_TRACE(std::string(c.Probe) + " in " + Joined(l));
    EXPECT_EQ(l.CoversPath(c.Probe), c.Covers);
    EXPECT_EQ(l.HasAncestorOf(c.Probe), c.Ancestor);
    EXPECT_EQ(l.HasPathOrDescendant(c.Probe), c.PathOrBelow);
    EXPECT_EQ(l.HasDescendantOf(c.Probe), c.Below);
  }
}

TEST(PathLists, TextAndDuplicates) {
  struct TCase {
    const char* Text;
    const char* Entries;  // joined with "|", in sorted order
  };
  // Each expected string is in sorted order, which shows that SetText's entries come back sorted,
  // with empty entries first.
  const TCase cases[] = {
      {"", ""},
      {"/b\r\n/a", "/a|/b"},
      {"/a\r\n", "|/a"},          // a trailing CR LF gives a final empty entry
      {"/a\r/b", "/a|/b"},        // a lone CR ends a line
      {"/a\n/b", "/a\n/b"},       // a lone LF stays inside its line
      {"/a\r\n\r\n/b", "|/a|/b"},  // an empty line is an empty entry
      {"/a\r\n/a", "/a|/a"},      // duplicates are accepted
  };
  for (const TCase& c : cases) {
    TWideStringList l;
    l.SetText(c.Text);
    EXPECT_EQ(Joined(l), c.Entries) << c.Text;
  }
  TWideStringList sorted = ListOf({"/b", "/a"});
  // Text gives the entries in sorted order with CR LF between them.
  EXPECT_EQ(sorted.Text(), "/a\r\n/b");
  // With dupError, adding a path already present throws std::runtime_error. With dupIgnore, the
  // second Add returns 0 like the first, and the count stays at one.
  TWideStringList refusing(true, dupError);
  refusing.Add("/a");
  EXPECT_THROW(refusing.Add("/a"), std::runtime_error);
  TWideStringList ignoring(true, dupIgnore);
  EXPECT_EQ(ignoring.Add("/a"), 0);
  EXPECT_EQ(ignoring.Add("/a"), 0);
  EXPECT_EQ(ignoring.Count(), 1);
}

TEST(PathLists, Normalization) {
  struct TCase {
    const char* Name;
    std::array<const char*, 4> Before, After;  // texts with "|" between entries
  };
  const TCase cases[] = {
      {"a folder inside an included one goes", {"/a|/a/b", "", "", ""}, {"/a", "", "", ""}},
      {"a sibling with a longer name stays", {"/a|/ab", "", "", ""}, {"/a|/ab", "", "", ""}},
      {"an included folder inside an excluded one goes", {"/a/b/c", "", "/a/b", ""}, {"", "", "/a/b", ""}},
      {"an included file under an included folder goes", {"/a", "/a/f", "", ""}, {"/a", "", "", ""}},
      {"an included file that is excluded goes", {"", "/x/f", "", "/x/f"}, {"", "", "", "/x/f"}},
      {"an excluded folder inside another goes", {"/a", "", "/a/b|/a/b/c", ""}, {"/a", "", "/a/b", ""}},
      {"an excluded file inside an excluded folder goes", {"/a", "", "/a/b", "/a/b/f|/a/g"},
       {"/a", "", "/a/b", "/a/g"}},
      {"empty entries go, exact duplicates stay", {"||/a||/c|/c", "|", "", "|"}, {"/a|/c|/c", "", "", ""}},
  };
  // Replacing "|" with CR gives one entry per piece, since SetText ends a line at a lone CR.
  auto fill = [](TWideStringList& l, const char* text) {
    std::string t = text;
    for (char& ch : t)
      if (ch == '|') ch = '\r';
    l.SetText(t);
  };
  for (const TCase& c : cases) {
    TSelectionLists s;
    // The four lists, in the order the cases use, are included folders, included files, excluded
    // folders and excluded files.
    for (int t = 0; t < 4; ++t) fill(s[t], c.Before[size_t(t)]);
    s.Normalize();
    // In the last case, "||/a||/c|/c" gives the entries "", "", "/a", "", "/c", "/c". Normalize
    // drops the three empty ones and keeps both "/c" entries.
    for (int t = 0; t < 4; ++t) EXPECT_EQ(Joined(s[t]), c.After[size_t(t)]) << c.Name << ", list " << t;
  }
}

TEST(PathLists, NodeCheck) {
  struct TCase {
    const char* Path;
    bool Folder;
    bool HasBox;
    TCheckState State;
  };
  TSelectionLists s;
  s[stEnabledFolders].Add("/h/docs");
  s[stEnabledFolders].Add("/h/music/live");
  s[stEnabledFiles].Add("/h/notes.txt");
  s[stDisabledFolders].Add("/h/docs/tmp");
  s[stDisabledFiles].Add("/h/docs/big.iso");
  // The checks follow from the lists above. /h is mixed because both docs and music/live lie below
  // it. /h/docs/tmp/x has no box because an excluded folder holds it. /h/other, with nothing
  // listed, is unchecked.
  const TCase cases[] = {
      {"/h/docs", true, true, csMixed},            // included, with exclusions below
      {"/h/docs/work", true, true, csChecked},     // covered, nothing excluded below
      {"/h/docs/tmp", true, false, csUnchecked},   // excluded: no box
      {"/h/docs/tmp/x", true, false, csUnchecked},
      {"/h/docs/big.iso", false, false, csUnchecked},
      {"/h/music", true, true, csMixed},           // something included below
      {"/h/music/live", true, true, csChecked},
      {"/h/notes.txt", false, true, csChecked},    // an included file
      {"/h/other", true, true, csUnchecked},
      {"/h", true, true, csMixed},
  };
  for (const TCase& c : cases) {
    TNodeCheck n = NodeCheck(s, c.Path, c.Folder);
    EXPECT_EQ(n.HasBox, c.HasBox) << c.Path;
    EXPECT_EQ(n.State, c.State) << c.Path;
  }
}

TEST(TreeRoots, FromMountInfo) {
  const std::string info =
      "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "23 22 0:5 / /proc rw - proc proc rw\n"
      "24 22 0:20 / /run rw - tmpfs tmpfs rw\n"
      "25 22 8:2 / /home rw - ext4 /dev/sda2 rw\n"
      "26 22 8:3 / /media/usb\\040key rw - vfat /dev/sdb1 rw\n"
      "27 22 0:40 / /home/me/Selvo/S rw - fuse.dravel me@Selvo rw\n"
      "28 22 0:41 / /srv/nas rw - nfs4 nas:/export rw\n"
      "29 22 8:1 /var/lib/x /opt/bound rw - ext4 /dev/sda1 rw\n"
      "30 22 0:42 / /snap/core/1 ro - squashfs /dev/loop0 ro\n"
      "31 22 0:43 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n";
  // Of these mounts, the list keeps the ext4 ones mounted from their own root, the vfat and nfs4
  // ones, and the home folder. "\040" becomes a space. It drops proc, tmpfs, fuse.dravel,
  // squashfs, cgroup2 and the ext4 mount whose root field is /var/lib/x.
  std::vector<TTreeRoot> roots = TreeRoots(info, "/home/me");
  std::vector<std::string> paths;
  for (const TTreeRoot& r : roots) paths.push_back(r.Path);
  // The home folder comes first and "/" last.
  EXPECT_EQ(paths, (std::vector<std::string>{"/home/me", "/home", "/media/usb key", "/srv/nas", "/"}));
  // The label gives the last name of the folder, then the full path in brackets.
  EXPECT_EQ(roots[0].Label, "me (/home/me)");
}

// A folder of the test's own:
//   docs/ a.txt b.txt work/ w.txt tmp/ t.txt
//   music/ live/ l.mp3   studio/ s.mp3
//   photos/ (empty)
//   notes.txt  link -> docs (a symbolic link: never counted or listed)
struct TTree {
  fs::path Root;
  TTree() {
    static int serial = 0;
    // The process id and a serial number give each TTree its own folder, even when one test builds
    // several.
    Root = fs::temp_directory_path() / ("dravel-sel-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
    fs::remove_all(Root);
    for (const char* d : {"docs/work", "docs/tmp", "music/live", "music/studio", "photos"})
      fs::create_directories(Root / d);
    const std::pair<const char*, int> files[] = {{"docs/a.txt", 10},     {"docs/b.txt", 20},      {"docs/work/w.txt", 30},
                                                 {"docs/tmp/t.txt", 40}, {"music/live/l.mp3", 50}, {"music/studio/s.mp3", 60},
                                                 {"notes.txt", 70}};
    // The seven files total 10+20+...+70 = 280 bytes, which SelectionCount expects when everything
    // is included.
    for (const auto& [name, size] : files) std::ofstream(Root / name) << std::string(size_t(size), 'x');
    fs::create_directory_symlink(Root / "docs", Root / "link");
  }
  ~TTree() {
    std::error_code e;
    fs::remove_all(Root, e);
  }
  // An empty relative path gives the root itself.
  std::string P(const std::string& Relative) const { return Relative.empty() ? Root.string() : (Root / Relative).string(); }
};

struct TTreeRig {
  TTree Files;
  TFileSystemSelectionTreeView Tree;
  TFileSystemSelectionListView Views[4];
  TTreeRig() {
    Tree.Roots = [this] { return std::vector<TTreeRoot>{{"root", Files.P("")}}; };
    // Each selection type gets its own list view, so the tests can compare each view's row count
    // with its list.
    for (int t = 0; t < 4; ++t) Tree.SetListView(TSelectionType(t), &Views[t]);
  }
  void Lists(std::vector<std::vector<std::string>> L) {
    // Every list is cleared, then filled from L, with missing trailing lists left empty. The
    // selection is normalized before the update ends.
    Tree.BeginSelectionUpdate();
    for (int t = 0; t < 4; ++t) {
      Tree.SelectionStrings(TSelectionType(t)).Clear();
      if (size_t(t) < L.size())
        for (const std::string& e : L[size_t(t)]) Tree.SelectionStrings(TSelectionType(t)).Add(Files.P(e));
    }
    Tree.NormalizeSelection();
    Tree.EndSelectionUpdate();
  }
  // The lists relative to the folder, "|" between entries.
  std::string Of(TSelectionType T) {
    std::string r;
    const TWideStringList& l = Tree.SelectionStrings(T);
    for (int i = 0; i < l.Count(); ++i) {
      std::string e = l[i];
      // The root becomes "." and any other entry loses the root and its slash: ROOT/docs/work
      // becomes "docs/work".
      e = e == Files.P("") ? "." : e.substr(Files.P("").size() + 1);
      r += (i ? "|" : "") + e;
    }
    return r;
  }
  // The window's events until every folder's rows have come.
  void Settle() {
    // Listing is polled for up to 6000 rounds of 5 ms event handling and a 5 ms sleep, stopping as
    // soon as no folder is still being listed.
    for (int i = 0; i < 6000 && Tree.Listing(); ++i) {
      QApplication::processEvents(QEventLoop::AllEvents, 5);
      ::usleep(5000);
    }
  }
  QTreeWidgetItem* Node(const std::string& Relative) {
    QTreeWidgetItem* n = Tree.NodeOf(Files.P(Relative));
    // Throwing fails the case with the missing path instead of using a null item.
    if (!n) throw std::runtime_error("no node " + Relative);
    return n;
  }
  // "-" no box, "0" unchecked, "1" checked, "2" mixed.
  std::string Box(const std::string& Relative) {
    QTreeWidgetItem* n = Node(Relative);
    // A node with no check-state data has no box at all. In the cases below, that is how excluded
    // paths appear.
    if (!n->data(0, Qt::CheckStateRole).isValid()) return "-";
    return std::to_string(int(n->checkState(0)) == Qt::PartiallyChecked ? 2 : n->checkState(0) == Qt::Checked ? 1 : 0);
  }
};

TEST(SelectionTree, ClicksAndExclusions) {
  TestApplication();
  enum TAction { aClick, aExclude, aInclude };
  struct TCase {
    const char* Name;
    std::vector<std::vector<std::string>> Before;
    bool ShowFiles;
    TAction Action;
    const char* Node;
    std::array<const char*, 4> After;
    std::vector<std::pair<const char*, const char*>> Boxes;  // node, box
  };
  // Each case gives the lists before, whether files show, one action on one node, and the lists
  // and boxes after. For example, unchecking docs/work under an included docs replaces docs with
  // its other folder, docs/tmp, and docs turns mixed. With files shown, a.txt and b.txt join the
  // included files.
  const TCase cases[] = {
      {"checking a folder includes it", {}, false, aClick, "photos", {"photos", "", "", ""},
       {{"photos", "1"}, {"", "2"}, {"music", "0"}}},
      {"checking the last unchecked child includes the parent",
       {std::vector<std::string>{"music/live"}, {}, {}, {}}, false, aClick, "music/studio", {"music", "", "", ""},
       {{"music", "1"}, {"music/live", "1"}, {"music/studio", "1"}}},
      {"unchecking a child of an included folder keeps its siblings",
       {std::vector<std::string>{"docs"}, {}, {}, {}}, false, aClick, "docs/work", {"docs/tmp", "", "", ""},
       {{"docs", "2"}, {"docs/work", "0"}, {"docs/tmp", "1"}}},
      {"unchecking with files shown keeps the sibling files",
       {std::vector<std::string>{"docs"}, {}, {}, {}}, true, aClick, "docs/work", {"docs/tmp", "docs/a.txt|docs/b.txt", "", ""},
       {{"docs", "2"}, {"docs/work", "0"}, {"docs/a.txt", "1"}}},
      {"unchecking a mixed folder drops everything under it",
       {std::vector<std::string>{"music/live", "docs/work"}, {}, {}, {}}, false, aClick, "music",
       {"docs/work", "", "", ""}, {{"music", "0"}, {"music/live", "0"}, {"docs", "2"}}},
      {"checking a file includes the file", {}, true, aClick, "notes.txt", {"", "notes.txt", "", ""},
       {{"notes.txt", "1"}, {"", "2"}}},
      {"excluding a folder inside an included one", {std::vector<std::string>{"docs"}, {}, {}, {}}, false, aExclude,
       "docs/tmp", {"docs", "", "docs/tmp", ""}, {{"docs", "2"}, {"docs/tmp", "-"}, {"docs/work", "1"}}},
      {"excluding a folder drops the inclusions inside it", {std::vector<std::string>{"docs/work"}, {}, {}, {}}, false,
       aExclude, "docs", {"", "", "docs", ""}, {{"docs", "-"}, {"", "0"}}},
      {"un-excluding a folder lists it again", {{}, {}, std::vector<std::string>{"docs"}, {}}, false, aExclude, "docs",
       {"", "", "", ""}, {{"docs", "0"}, {"docs/work", "0"}}},
      {"excluding a file", {std::vector<std::string>{"docs"}, {}, {}, {}}, true, aExclude, "docs/a.txt",
       {"docs", "", "", "docs/a.txt"}, {{"docs/a.txt", "-"}, {"docs", "2"}, {"docs/b.txt", "1"}}},
      {"the inclusion toggle checks an unchecked folder", {}, false, aInclude, "music/live", {"music/live", "", "", ""},
       {{"music", "2"}}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TTreeRig rig;
    // Files are shown or hidden before the lists are set and the tree becomes active.
    rig.Tree.SetShowFiles(c.ShowFiles);
    rig.Lists(c.Before);
    rig.Tree.SetActive(true);
    QTreeWidgetItem* node = rig.Node(c.Node);
    switch (c.Action) {
      case aClick:
        // As a person does: the box toggles, and the tree takes it from there.
        node->setCheckState(0, node->checkState(0) == Qt::Unchecked ? Qt::Checked : Qt::Unchecked);
        break;
      case aExclude:
        rig.Tree.setCurrentItem(node);
        rig.Tree.ToggleExclusion();
        break;
      case aInclude:
        rig.Tree.setCurrentItem(node);
        rig.Tree.ToggleInclusion();
        break;
    }
    for (int t = 0; t < 4; ++t) EXPECT_EQ(rig.Of(TSelectionType(t)), c.After[size_t(t)]) << "list " << t;
    for (const auto& [path, box] : c.Boxes) EXPECT_EQ(rig.Box(path), box) << path;
    // After each action, every view holds one row per entry of its list.
    for (int t = 0; t < 4; ++t) EXPECT_EQ(rig.Views[t].count(), rig.Tree.SelectionStrings(TSelectionType(t)).Count());
  }
}

TEST(SelectionTree, ListsFoldersOnlyWithoutFilesAndNoLinks) {
  TestApplication();
  TTreeRig rig;
  rig.Tree.SetActive(true);
  rig.Settle();  // the opened root's rows come between the window's events
  QTreeWidgetItem* root = rig.Node("");
  std::vector<std::string> names;
  for (int i = 0; i < root->childCount(); ++i) names.push_back(root->child(i)->text(0).toStdString());
  // The symbolic link and notes.txt are missing while files are hidden, and folders come before
  // files in each listing.
  EXPECT_EQ(names, (std::vector<std::string>{"docs", "music", "photos"}));
  // The header shows only when files are listed.
  EXPECT_TRUE(rig.Tree.isHeaderHidden());
  rig.Tree.SetShowFiles(true);
  rig.Settle();
  root = rig.Node("");
  names.clear();
  for (int i = 0; i < root->childCount(); ++i) names.push_back(root->child(i)->text(0).toStdString());
  EXPECT_EQ(names, (std::vector<std::string>{"docs", "music", "photos", "notes.txt"}));
  EXPECT_FALSE(rig.Tree.isHeaderHidden());
}

// A folder of 20,000 files: its rows come in batches between the window's
// events, and a click or an exclusion made before the last batch counts the
// rows still to come as it counts those shown.
TEST(SelectionTree, ClicksWhileRowsAreComing) {
  TestApplication();
  const int files = 20000;
  TTree shared;
  fs::create_directories(shared.Root / "big");
  char name[32];
  for (int i = 0; i < files; ++i) {
    // The zero-padded names sort in creation order, so f00000.dat is always the first row.
    std::snprintf(name, sizeof name, "f%05d.dat", i);
    std::ofstream(shared.Root / "big" / name) << "x";
  }
  enum TAction { aClickFolder, aClickFirstFile, aExcludeFolder };
  struct TCase {
    const char* Name;
    std::vector<std::string> IncludedBefore;
    TAction Action;
    const char* Folders;   // the included folders after, "|" between
    int IncludedFiles;     // how many files are included after
    const char* FolderBox;
    const char* FirstBox;  // the first file's box ("" when there are no rows)
    const char* OtherBox;  // every other file's box
  };
  const TCase cases[] = {
      {"checking the folder checks the rows still to come", {}, aClickFolder, "big", 0, "1", "1", "1"},
      {"unchecking a file keeps every sibling, shown or not yet", {"big"}, aClickFirstFile, "", files - 1, "2", "0", "1"},
      {"unchecking the folder unchecks the rows still to come", {"big"}, aClickFolder, "", 0, "0", "0", "0"},
      {"excluding the folder stops its rows", {"big"}, aExcludeFolder, "", 0, "-", "", ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TTreeRig rig;
    rig.Tree.Roots = [&] { return std::vector<TTreeRoot>{{"root", shared.P("")}}; };
    rig.Tree.SetShowFiles(true);
    rig.Tree.BeginSelectionUpdate();
    for (const std::string& e : c.IncludedBefore) rig.Tree.SelectionStrings(stEnabledFolders).Add(shared.P(e));
    rig.Tree.NormalizeSelection();
    rig.Tree.EndSelectionUpdate();
    rig.Tree.SetActive(true);
    rig.Settle();
    QTreeWidgetItem* big = rig.Tree.NodeOf(shared.P("big"));
    ASSERT_TRUE(big);
    big->setExpanded(true);
    // The test waits up to about 6000 rounds for the first batch of rows.
    for (int i = 0; i < 6000 && big->childCount() == 0; ++i) {
      QApplication::processEvents(QEventLoop::AllEvents, 5);
      ::usleep(1000);
    }
    ASSERT_GT(big->childCount(), 0);
    // Fewer rows than files, with Listing still true, means the action lands while rows are still
    // coming.
    ASSERT_LT(big->childCount(), files) << "the rows came in one go";
    ASSERT_TRUE(rig.Tree.Listing());
    switch (c.Action) {
      case aClickFolder:
        big->setCheckState(0, big->checkState(0) == Qt::Unchecked ? Qt::Checked : Qt::Unchecked);
        break;
      case aClickFirstFile:
        big->child(0)->setCheckState(0, Qt::Unchecked);
        break;
      case aExcludeFolder:
        rig.Tree.setCurrentItem(big);
        rig.Tree.ToggleExclusion();
        break;
    }
    rig.Settle();
    EXPECT_FALSE(rig.Tree.Listing());
    std::string folders;
    const TWideStringList& included = rig.Tree.SelectionStrings(stEnabledFolders);
    for (int i = 0; i < included.Count(); ++i)
      folders += (i ? "|" : "") + fs::path(included[i]).lexically_relative(shared.Root).string();
    EXPECT_EQ(folders, c.Folders);
    EXPECT_EQ(rig.Tree.SelectionStrings(stEnabledFiles).Count(), c.IncludedFiles);
    big = rig.Tree.NodeOf(shared.P("big"), false);
    ASSERT_TRUE(big);
    auto box = [](QTreeWidgetItem* n) -> std::string {
      if (!n->data(0, Qt::CheckStateRole).isValid()) return "-";
      return n->checkState(0) == Qt::PartiallyChecked ? "2" : n->checkState(0) == Qt::Checked ? "1" : "0";
    };
    EXPECT_EQ(box(big), c.FolderBox);
    // An empty FirstBox marks the excluded case, where the folder keeps no rows.
    if (std::string(c.FirstBox).empty()) {
      EXPECT_EQ(big->childCount(), 0);
      continue;
    }
    ASSERT_EQ(big->childCount(), files);
    EXPECT_EQ(big->child(0)->text(0).toStdString(), "f00000.dat");
    EXPECT_EQ(box(big->child(0)), c.FirstBox);
    int others = 0;
    // Every row after the first must carry OtherBox, so the count has to reach files - 1.
    for (int i = 1; i < files; ++i) others += box(big->child(i)) == c.OtherBox;
    EXPECT_EQ(others, files - 1) << "rows with the box " << c.OtherBox;
  }
}

TEST(SelectionListViews, DropAndRemove) {
  TestApplication();
  TTreeRig rig;
  rig.Tree.SetActive(true);
  // A folder dropped on the files to include goes among the folders; a file
  // on the folders to exclude among the excluded files; a gone path is ignored.
  rig.Views[stEnabledFiles].DropPaths({rig.Files.P("music"), rig.Files.P("notes.txt"), rig.Files.P("gone")});
  rig.Views[stDisabledFolders].DropPaths({rig.Files.P("docs/a.txt"), rig.Files.P("music/live")});
  EXPECT_EQ(rig.Of(stEnabledFolders), "music");
  EXPECT_EQ(rig.Of(stEnabledFiles), "notes.txt");
  EXPECT_EQ(rig.Of(stDisabledFolders), "music/live");
  EXPECT_EQ(rig.Of(stDisabledFiles), "docs/a.txt");
  // Sorted, the rows are docs/work, music and photos. Removing rows 0 and 2 leaves music.
  rig.Lists({std::vector<std::string>{"docs/work", "music", "photos"}, {}, {}, {}});
  auto& view = rig.Views[stEnabledFolders];
  ASSERT_EQ(view.count(), 3);
  view.item(0)->setSelected(true);
  view.item(2)->setSelected(true);
  EXPECT_TRUE(view.RemoveButton()->isEnabled());
  view.RemoveSelected();
  EXPECT_EQ(rig.Of(stEnabledFolders), "music");
}

TEST(SelectionCount, CountsWhatTheBackupReads) {
  TTree files;
  struct TCase {
    const char* Name;
    std::vector<std::vector<std::string>> Lists;
    int32_t Files, Folders;
    int64_t Bytes;
  };
  const TCase cases[] = {
      {"everything (the link is not followed)", {std::vector<std::string>{""}, {}, {}, {}}, 7, 8, 280},
      {"an excluded folder counts neither itself nor its content",
       {std::vector<std::string>{"docs"}, {}, std::vector<std::string>{"docs/tmp"}, {}}, 3, 2, 60},
      {"an excluded file", {std::vector<std::string>{"music"}, {}, {}, std::vector<std::string>{"music/live/l.mp3"}}, 1, 3, 60},
      {"included files, one missing", {{}, std::vector<std::string>{"notes.txt", "nothing.txt", "link"}, {}, {}}, 1, 0, 70},
      {"an included folder that does not exist counts as one folder", {std::vector<std::string>{"none"}, {}, {}, {}}, 0, 1, 0},
  };
  for (const TCase& c : cases) {
    TSelectionLists lists;
    for (size_t t = 0; t < c.Lists.size(); ++t)
      for (const std::string& e : c.Lists[t]) lists[int(t)].Add(files.P(e));
    TSelectionMonitorThread count(lists);
    // Wait blocks until the thread ends, so Done and the totals are final when read.
    count.Wait();
    EXPECT_TRUE(count.Done()) << c.Name;
    EXPECT_EQ(count.FileCount(), c.Files) << c.Name;
    EXPECT_EQ(count.FolderCount(), c.Folders) << c.Name;
    EXPECT_EQ(count.SelectedVolume(), c.Bytes) << c.Name;
  }
}

TEST(SelectionCount, EveryChangeStartsAFreshCount) {
  TestApplication();
  TTreeRig rig;
  rig.Lists({std::vector<std::string>{"docs"}, {}, {}, {}});
  // The tree counts nothing before SetActive.
  EXPECT_FALSE(rig.Tree.CountDone());  // no count before the tree is active
  rig.Tree.SetActive(true);
  // The test polls for up to 5 seconds for the count to finish.
  for (int i = 0; i < 500 && !rig.Tree.CountDone(); ++i) ::usleep(10000);
  // docs holds a.txt, b.txt, work/w.txt and tmp/t.txt, giving 4 files.
  EXPECT_EQ(rig.Tree.FileCount(), 4);
  rig.Lists({std::vector<std::string>{"music"}, {}, {}, {}});
  for (int i = 0; i < 500 && !rig.Tree.CountDone(); ++i) ::usleep(10000);
  // The new lists start a new count: music holds two files of 50 and 60 bytes, 110 in all.
  EXPECT_EQ(rig.Tree.FileCount(), 2);
  EXPECT_EQ(rig.Tree.SelectedVolume(), 110);
}

}  // namespace
