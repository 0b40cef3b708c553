/*
 * Shows the file system as a tree of folders, and optionally files, with check boxes for choosing
 * what a backup takes, plus list views of the four selection lists. The roots come from the home
 * folder and the mount table. Each folder is read on its own worker thread into a TListing, and a
 * timer turns the read entries into rows in slices of about 15 ms. Every box is derived from
 * lists_ through NodeCheck. A click or a drop changes the lists, NormalizeSelection reapplies the
 * boxes and refreshes the linked list views, and nested Begin/EndSelectionUpdate calls restart the
 * count thread once, when the outermost change ends.
 */
#include "Dravel/UnitFileSystemSelection.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMimeData>
#include <QMimeDatabase>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <QToolBar>
#include <QToolButton>
#include <QUrl>
#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sstream>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Common/Format.h"

namespace Dravel {
namespace {

// "\040" and the like in the fields of mountinfo.
std::string Unescape(const std::string& S) {
  // A backslash followed by three digits becomes the byte of that octal number: \040 gives 0*64 +
  // 4*8 + 0 = 32, a space.
  std::string r;
  for (size_t i = 0; i < S.size(); ++i) {
    if (S[i] == '\\' && i + 3 < S.size() && std::isdigit(uint8_t(S[i + 1]))) {
      r += char((S[i + 1] - '0') * 64 + (S[i + 2] - '0') * 8 + (S[i + 3] - '0'));
      i += 3;
    } else {
      r += S[i];
    }
  }
  return r;
}

const std::set<std::string>& PseudoFileSystems() {
  // Mounts of these types are never offered as roots, including fuse.dravel, the drive's own
  // subtype.
  static const std::set<std::string> names = {
      "proc",     "sysfs",      "devtmpfs", "devpts",    "tmpfs",     "ramfs",      "cgroup",     "cgroup2",
      "mqueue",   "debugfs",    "tracefs",  "securityfs", "pstore",   "bpf",        "autofs",     "hugetlbfs",
      "configfs", "fusectl",    "binfmt_misc", "nsfs",   "rpc_pipefs", "efivarfs",  "squashfs",   "overlay",
      "selinuxfs", "nfsd",      "fuse.gvfsd-fuse", "fuse.portal", "fuse.dravel", "fuse.lxcfs", "devfs",
      "usbfs",    "none"};
  return names;
}

bool UnderSystemFolder(const std::string& Path) {
  // Mount points that PathAtOrBelow places under /proc, /sys, /dev or /run are left out of the
  // roots.
  for (const char* f : {"/proc", "/sys", "/dev", "/run"})
    if (PathAtOrBelow(Path, f)) return true;
  return false;
}

bool IsDirectory(const std::string& Path) {
  struct stat st{};
  // stat follows links, so a link to a folder counts as a folder here, unlike in ReadFolder, which
  // uses AT_SYMLINK_NOFOLLOW.
  return ::stat(Path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The excluded mark: a red circle with a bar, drawn once.
QIcon DrawnIcon(int Kind) {
  // Kind 0 draws the red excluded mark; any other kind draws a green tick, which the include
  // action uses.
  QPixmap p(16, 16);
  p.fill(Qt::transparent);
  QPainter g(&p);
  g.setRenderHint(QPainter::Antialiasing);
  if (Kind == 0) {
    g.setPen(QPen(QColor(200, 0, 0), 2));
    g.drawEllipse(QRectF(2, 2, 12, 12));
    g.drawLine(QPointF(4.5, 11.5), QPointF(11.5, 4.5));
  } else {
    g.setPen(QPen(QColor(0, 140, 0), 2.5));
    g.drawLine(QPointF(3, 8.5), QPointF(6.5, 12));
    g.drawLine(QPointF(6.5, 12), QPointF(13, 4));
  }
  return QIcon(p);
}

std::string NameOf(const std::string& Path) {
  // Returns the text after the last slash, which is empty for a path that ends with a slash.
  size_t slash = Path.find_last_of('/');
  return slash == std::string::npos ? Path : Path.substr(slash + 1);
}

std::string Join(const std::string& Folder, const std::string& Name) { return WithTrailingSlash(Folder) + Name; }

}  // namespace

// Home comes first, then the real mounts in mountinfo order, then "/" last. seen drops any path
// met a second time, so a home folder that is also a mount point keeps its home label.
std::vector<TTreeRoot> TreeRoots(const std::string& MountInfo, const std::string& Home) {
  std::vector<TTreeRoot> roots;
  std::set<std::string> seen;
  auto add = [&](const std::string& label, const std::string& path) {
    if (seen.insert(path).second) roots.push_back({label, path});
  };
  const std::string home = WithoutTrailingSlash(Home);
  // For example, /home/user gets the label "user (/home/user)"; a home whose last name is empty is
  // labelled by its full path.
  if (!home.empty()) add(NameOf(home).empty() ? home : NameOf(home) + " (" + home + ")", home);
  std::istringstream lines(MountInfo);
  std::string line;
  std::vector<TTreeRoot> mounts;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::vector<std::string> fields;
    for (std::string w; f >> w;) fields.push_back(w);
    // Before the lone "-" come the fixed fields, where field 3 is the root within the file system
    // and field 4 is the mount point; after it come the type and the source. Lines too short, or
    // without "-" followed by two fields, are skipped.
    auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 5 || dash == fields.end() || dash + 2 >= fields.end()) continue;
    const std::string root = Unescape(fields[3]), point = Unescape(fields[4]);
    const std::string type = *(dash + 1), source = Unescape(*(dash + 2));
    // Skips the root mount, mounts of a subfolder (root other than "/"), pseudo file systems and
    // mounts under system folders.
    if (point == "/" || root != "/" || PseudoFileSystems().count(type) || UnderSystemFolder(point)) continue;
    // The drive's own mounts: fsname <user>@Selvo, subtype dravel.
    if (source.size() > 6 && source.compare(source.size() - 6, 6, "@Selvo") == 0) continue;
    // Mounts are gathered first and added after home, so home keeps first place.
    mounts.push_back({point, point});
  }
  for (const TTreeRoot& m : mounts) add(m.Label, m.Path);
  add("/", "/");
  return roots;
}

std::vector<TTreeRoot> SystemTreeRoots() {
  std::ifstream in("/proc/self/mountinfo");
  std::stringstream text;
  text << in.rdbuf();
  std::vector<TTreeRoot> roots = TreeRoots(text.str(), QDir::homePath().toStdString());
  // Roots that stat does not find to be folders now are dropped.
  roots.erase(std::remove_if(roots.begin(), roots.end(), [](const TTreeRoot& r) { return !IsDirectory(r.Path); }),
              roots.end());
  return roots;
}

// --- Icons

TShellIcons& TShellIcons::Instance() {
  // One icon set shared by the whole program and built at first use. The constructor asks the
  // application's style, so a QApplication must exist by then.
  static TShellIcons icons;
  return icons;
}

TShellIcons::TShellIcons() {
  QStyle* style = QApplication::style();
  // Uses theme icons where the desktop has them, and the style's standard pictures otherwise.
  folder_ = QIcon::fromTheme("folder", style->standardIcon(QStyle::SP_DirClosedIcon));
  folderOpen_ = QIcon::fromTheme("folder-open", style->standardIcon(QStyle::SP_DirOpenIcon));
  file_ = QIcon::fromTheme("text-x-generic", style->standardIcon(QStyle::SP_FileIcon));
  excluded_ = DrawnIcon(0);
  include_ = DrawnIcon(1);
  refresh_ = QIcon::fromTheme("view-refresh", style->standardIcon(QStyle::SP_BrowserReload));
}

QIcon TShellIcons::File(const std::string& Name) {
  // The extension is lower-cased and keeps its dot. A name whose only dot is its first character,
  // like ".profile", counts as having none, while "a.b.C" gives ".c".
  size_t dot = Name.find_last_of('.');
  std::string ext = dot == std::string::npos || dot == 0 ? "" : Name.substr(dot);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  // byExtension_ is searched linearly and gains one entry per extension met, the empty one
  // included; the MIME database is asked only on a miss.
  for (const auto& [e, icon] : byExtension_)
    if (e == ext) return icon;
  QIcon icon = file_;
  if (!ext.empty()) {
    static QMimeDatabase mime;
    // The MIME type is matched on a made-up name by extension only, so the file itself is never
    // read.
    QMimeType type = mime.mimeTypeForFile(QString::fromStdString("x" + ext), QMimeDatabase::MatchExtension);
    if (type.isValid()) icon = QIcon::fromTheme(type.iconName(), QIcon::fromTheme(type.genericIconName(), file_));
  }
  byExtension_.push_back({ext, icon});
  return icon;
}

// --- The tree

TFileSystemSelectionTreeView::TFileSystemSelectionTreeView(QWidget* Parent) : QTreeWidget(Parent) {
  setObjectName("FileSystemSelectionTree");
  // Roots is a function that RefreshTree calls for the top-level rows; it defaults to the system's
  // roots.
  Roots = SystemTreeRoots;
  setColumnCount(1);
  setHeaderHidden(true);
  setUniformRowHeights(true);
  setSelectionMode(QAbstractItemView::SingleSelection);
  header()->setStretchLastSection(false);
  header()->setSectionResizeMode(0, QHeaderView::Stretch);
  toolbar_ = new QToolBar(this);
  toolbar_->setObjectName("SelectionToolBar");
  toolbar_->setIconSize(QSize(16, 16));
  exclude_ = toolbar_->addAction(TShellIcons::Instance().Excluded(), QString::fromUtf8("Exclure"));
  exclude_->setObjectName("ActionExclude");
  exclude_->setCheckable(true);
  include_ = toolbar_->addAction(TShellIcons::Instance().Include(), QString::fromUtf8("Inclure"));
  include_->setObjectName("ActionInclude");
  include_->setCheckable(true);
  toolbar_->addSeparator();
  refresh_ = toolbar_->addAction(TShellIcons::Instance().Refresh(), QString::fromUtf8("Actualiser"));
  refresh_->setObjectName("ActionRefresh");
  toolbar_->setAutoFillBackground(true);
  toolbar_->hide();
  // The toggles also answer the keyboard while the tree has the focus.
  exclude_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_E));
  include_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_I));
  refresh_->setShortcut(QKeySequence(Qt::Key_F5));
  // Each action is also added to the tree, so its WidgetShortcut context is the tree itself.
  for (QAction* a : {exclude_, include_, refresh_}) {
    a->setShortcutContext(Qt::WidgetShortcut);
    addAction(a);
  }
  connect(exclude_, &QAction::triggered, this, [this] { ToggleExclusion(); });
  connect(include_, &QAction::triggered, this, [this] { ToggleInclusion(); });
  connect(refresh_, &QAction::triggered, this, [this] { RefreshTree(); });
  connect(this, &QTreeWidget::itemExpanded, this, [this](QTreeWidgetItem* item) {
    // Expanding starts the listing. A folder with no listing running and no children is already
    // known to be empty, so its arrow goes away. An excluded folder keeps its excluded mark
    // instead of the open-folder picture.
    StartListing(item);
    if (!listings_.count(item) && item->childCount() == 0)
      item->setChildIndicatorPolicy(QTreeWidgetItem::DontShowIndicator);
    item->setIcon(0, TShellIcons::Instance().Folder(true));
    if (lists_[stDisabledFolders].CoversPath(PathOf(item))) item->setIcon(0, TShellIcons::Instance().Excluded());
  });
  connect(this, &QTreeWidget::itemCollapsed, this, [this](QTreeWidgetItem* item) {
    if (!lists_[stDisabledFolders].CoversPath(PathOf(item))) item->setIcon(0, TShellIcons::Instance().Folder(false));
  });
  connect(this, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* item, QTreeWidgetItem*) {
    // Selecting a folder that is not excluded starts reading it, so its rows may be ready before
    // it is opened.
    if (item && IsFolder(item) && !lists_[stDisabledFolders].CoversPath(PathOf(item))) StartListing(item);
    UpdateToolBar();
  });
  // The timer adds waiting rows in slices; StartListing starts it and ShowSomeRows stops it.
  connect(&rows_, &QTimer::timeout, this, [this] { ShowSomeRows(); });
  // The box a person clicks: the tree's own change is taken back, the lists
  // change, and the boxes follow them.
  connect(this, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* item, int column) {
    if (applying_ || column != 0 || !HasBox(item)) return;
    // UserRole holds the state the code last set. A change signal with that same state comes from
    // something else, such as a text or icon change, and is ignored.
    if (int(item->checkState(0)) == item->data(0, Qt::UserRole).toInt()) return;  // not the box
    ++applying_;
    // The box is put back under applying_ so this handler ignores its own change. ClickCheckBox
    // then works from the state the box had before the click.
    item->setCheckState(0, Qt::CheckState(item->data(0, Qt::UserRole).toInt()));
    --applying_;
    ClickCheckBox(item);
  });
}

TFileSystemSelectionTreeView::~TFileSystemSelectionTreeView() {
  // Listings are cancelled and their threads joined first, then the count thread is dropped, and
  // each linked list view is unlinked so it no longer reaches this tree.
  CancelListings(nullptr);
  count_.reset();
  for (int t = 0; t < 4; ++t)
    if (views_[size_t(t)]) views_[size_t(t)]->Link(nullptr, TSelectionType(t));
}

std::string TFileSystemSelectionTreeView::PathOf(QTreeWidgetItem* Node) {
  return Node->data(0, rPath).toString().toStdString();
}
bool TFileSystemSelectionTreeView::IsFolder(QTreeWidgetItem* Node) { return Node->data(0, rIsFolder).toBool(); }
bool TFileSystemSelectionTreeView::HasBox(QTreeWidgetItem* Node) {
  return Node->data(0, Qt::CheckStateRole).isValid();
}
TCheckState TFileSystemSelectionTreeView::StateOf(QTreeWidgetItem* Node) {
  // A row without a box reads as unchecked.
  if (!HasBox(Node)) return csUnchecked;
  Qt::CheckState s = Node->checkState(0);
  return s == Qt::Checked ? csChecked : s == Qt::PartiallyChecked ? csMixed : csUnchecked;
}

QTreeWidgetItem* TFileSystemSelectionTreeView::NewNode(const std::string& Name, const std::string& Path,
                                                       bool Folder, int64_t Size) {
  // A file starts out enumerated, so StartListing never reads it. A folder shows an arrow until
  // its listing proves it empty. Only files fill the size column.
  auto* node = new QTreeWidgetItem;
  node->setText(0, QString::fromStdString(Name));
  node->setData(0, rPath, QString::fromStdString(Path));
  node->setData(0, rIsFolder, Folder);
  node->setData(0, rEnumerated, !Folder);
  if (Folder) {
    node->setIcon(0, TShellIcons::Instance().Folder(false));
    node->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
  } else {
    node->setIcon(0, TShellIcons::Instance().File(Name));
    node->setText(1, QString::fromStdString(Common::SizeText(Size)));
    node->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
  }
  return node;
}

void TFileSystemSelectionTreeView::ApplyCheck(QTreeWidgetItem* Node) {
  ApplyCheck(Node, NodeCheck(lists_, PathOf(Node), IsFolder(Node)));
}

void TFileSystemSelectionTreeView::ApplyCheck(QTreeWidgetItem* Node, TNodeCheck c) {
  ++applying_;
  const std::string path = PathOf(Node);
  // Only a row without a box can carry the excluded mark, and only when its own path is in the
  // matching disabled list. A row lying below an excluded folder has no box and no mark.
  bool ownExcluded = c.HasBox ? false
                              : IsFolder(Node) ? lists_[stDisabledFolders].IndexOf(path) >= 0
                                               : lists_[stDisabledFiles].IndexOf(path) >= 0;
  if (!c.HasBox) {
    Node->setData(0, Qt::CheckStateRole, QVariant());
    Node->setFlags(Node->flags() & ~Qt::ItemIsUserCheckable);
    // A folder without a box loses its rows, any listing under it, and its arrow.
    if (IsFolder(Node)) DropChildren(Node);
  } else {
    Node->setFlags(Node->flags() | Qt::ItemIsUserCheckable);
    Qt::CheckState s = c.State == csChecked ? Qt::Checked : c.State == csMixed ? Qt::PartiallyChecked : Qt::Unchecked;
    Node->setCheckState(0, s);
    // UserRole keeps the state set here, which the itemChanged handler compares against.
    Node->setData(0, Qt::UserRole, int(s));
  }
  // The mark of an excluded item, or its own picture back (only when it changes).
  if (ownExcluded != Node->data(0, rMarked).toBool()) {
    Node->setData(0, rMarked, ownExcluded);
    if (ownExcluded)
      Node->setIcon(0, TShellIcons::Instance().Excluded());
    else if (IsFolder(Node))
      Node->setIcon(0, TShellIcons::Instance().Folder(Node->isExpanded()));
    else
      Node->setIcon(0, TShellIcons::Instance().File(Node->text(0).toStdString()));
  }
  --applying_;
}

void TFileSystemSelectionTreeView::ApplyChecks(QTreeWidgetItem* Node) {
  ApplyCheck(Node);
  // Recurses over every row shown. Rows still waiting in a listing get their boxes when ShowRows
  // creates them.
  for (int i = 0; i < Node->childCount(); ++i) ApplyChecks(Node->child(i));
}

void TFileSystemSelectionTreeView::DropChildren(QTreeWidgetItem* Node) {
  // Listings under the node are cancelled before its children are deleted, because listings_ is
  // keyed by row pointers. Clearing rEnumerated lets a later expand read the folder again.
  CancelListings(Node);
  qDeleteAll(Node->takeChildren());
  Node->setData(0, rEnumerated, false);
  Node->setChildIndicatorPolicy(QTreeWidgetItem::DontShowIndicator);
}

void TFileSystemSelectionTreeView::ReadFolder(TListing& L) {
  // Runs on a worker thread and touches only L, never the tree; Cancel is checked between entries.
  DIR* dir = ::opendir(L.Path.c_str());
  L.Opened = dir != nullptr;
  if (dir) {
    while (dirent* e = ::readdir(dir)) {
      if (L.Cancel) break;
      const char* n = e->d_name;
      // Only "." and ".." are skipped; other hidden names are listed.
      if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
      unsigned type = e->d_type;
      struct stat st{};
      // stat is asked when the entry type is unknown, and for regular files when sizes are needed.
      // With AT_SYMLINK_NOFOLLOW a link is neither folder nor file, so links are never listed.
      if (type == DT_UNKNOWN || (type == DT_REG && L.ShowFiles)) {
        if (::fstatat(::dirfd(dir), n, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
      // Only what a backup takes: folders, and regular files when files show.
      if (type == DT_DIR) L.Entries.push_back({n, true, 0});
      else if (type == DT_REG && L.ShowFiles) L.Entries.push_back({n, false, int64_t(st.st_size)});
    }
    ::closedir(dir);
  }
  // Folders before files, then by name without regard to case.
  std::sort(L.Entries.begin(), L.Entries.end(), [](const TEntry& a, const TEntry& b) {
    if (a.Folder != b.Folder) return a.Folder;
    return ::strcasecmp(a.Name.c_str(), b.Name.c_str()) < 0;
  });
  // Read is set last; ShowSomeRows waits for it before joining the thread.
  L.Read = true;
}

void TFileSystemSelectionTreeView::StartListing(QTreeWidgetItem* Node) {
  // A node is read at most once until DropChildren clears rEnumerated. The flag is set before the
  // thread starts, so a second call does nothing.
  if (Node->data(0, rEnumerated).toBool() || !IsFolder(Node)) return;
  Node->setData(0, rEnumerated, true);
  auto listing = std::make_unique<TListing>();
  listing->Path = PathOf(Node);
  listing->ShowFiles = showFiles_;
  // The thread gets a pointer into the TListing that listings_ owns. The unique_ptr keeps that
  // address fixed while the map changes.
  listing->Reader = std::thread([l = listing.get()] { ReadFolder(*l); });
  listings_[Node] = std::move(listing);
  // The 10 ms interval applies while folders are being read; ShowSomeRows adjusts it afterwards.
  if (!rows_.isActive()) rows_.start(10);
}

// Joins the reader thread if it is still running, so the entries are complete on return. Returns
// null when the node has no listing.
TFileSystemSelectionTreeView::TListing* TFileSystemSelectionTreeView::ReadListing(QTreeWidgetItem* Node) {
  auto it = listings_.find(Node);
  if (it == listings_.end()) return nullptr;
  if (it->second->Reader.joinable()) it->second->Reader.join();
  return it->second.get();
}

void TFileSystemSelectionTreeView::ListChildren(QTreeWidgetItem* Node) {
  StartListing(Node);
  // Reads a folder at once, blocking until its thread ends, and shows all of its rows. NodeOf uses
  // this to walk down a path.
  if (ReadListing(Node)) ShowRows(Node, -1);
}

bool TFileSystemSelectionTreeView::ShowRows(QTreeWidgetItem* Node, long Count) {
  TListing& l = *listings_.at(Node);
  // A Count of -1 shows every remaining row; otherwise up to Count more rows from Shown. For
  // example, 600 entries with Shown 250 and Count 250 give end 500.
  const size_t end = Count < 0 ? l.Entries.size() : std::min(l.Entries.size(), l.Shown + size_t(Count));
  // With no entry of any list below this folder, every child shows as the
  // folder's own inclusion says: one answer for all of them. Asked again for
  // every batch: the lists may have changed since the last one.
  bool below = false;
  for (const TWideStringList& list : lists_.Lists) below = below || list.HasDescendantOf(l.Path);
  TNodeCheck shared;
  shared.HasBox = true;
  // The shared state is checked when an enabled-folder entry covers this folder, and unchecked
  // otherwise.
  shared.State = lists_[stEnabledFolders].CoversPath(l.Path) ? csChecked : csUnchecked;
  QList<QTreeWidgetItem*> children;
  children.reserve(qsizetype(end - l.Shown));
  // The boxes are set before the rows join the tree: no change signal for each.
  for (; l.Shown < end; ++l.Shown) {
    const TEntry& e = l.Entries[l.Shown];
    QTreeWidgetItem* child = NewNode(e.Name, Join(l.Path, e.Name), e.Folder, e.Size);
    below ? ApplyCheck(child) : ApplyCheck(child, shared);
    children << child;
  }
  // applying_ keeps the adding out of the itemChanged handler.
  ++applying_;
  Node->addChildren(children);
  --applying_;
  // Each new row learns its place now, while it is near the end of its
  // folder's rows: later changes to its box then find it at once instead of
  // searching tens of thousands of rows.
  for (QTreeWidgetItem* child : children) indexFromItem(child);
  // Returns false while rows are still waiting. After the last batch the listing is ended and
  // freed.
  if (l.Shown < l.Entries.size()) return false;
  EndListing(Node);
  return true;
}

void TFileSystemSelectionTreeView::EndListing(QTreeWidgetItem* Node) {
  auto it = listings_.find(Node);
  if (it == listings_.end()) return;
  if (it->second->Reader.joinable()) it->second->Reader.join();
  // A folder with nothing to show, including one that could not be opened, loses its arrow.
  if (it->second->Entries.empty()) Node->setChildIndicatorPolicy(QTreeWidgetItem::DontShowIndicator);
  listings_.erase(it);
}

// A null Under cancels every listing. Otherwise only the listings of Under and of nodes below it
// are cancelled, found by walking each node's parents. Each thread is told to stop and is joined
// before its entry is erased.
void TFileSystemSelectionTreeView::CancelListings(QTreeWidgetItem* Under) {
  for (auto it = listings_.begin(); it != listings_.end();) {
    bool inside = !Under;
    for (QTreeWidgetItem* n = it->first; n && !inside; n = n->parent()) inside = n == Under;
    if (!inside) {
      ++it;
      continue;
    }
    it->second->Cancel = true;
    if (it->second->Reader.joinable()) it->second->Reader.join();
    it = listings_.erase(it);
  }
}

void TFileSystemSelectionTreeView::ShowSomeRows() {
  // Rows for about 15 ms, then back to the window's events.
  QElapsedTimer spent;
  spent.start();
  std::vector<QTreeWidgetItem*> nodes;
  // The nodes are copied first because ShowRows erases finished listings from the map during this
  // loop.
  for (const auto& [node, listing] : listings_) nodes.push_back(node);
  for (QTreeWidgetItem* node : nodes) {
    auto it = listings_.find(node);
    if (it == listings_.end()) continue;
    // Listings still being read are passed over this round.
    if (!it->second->Read) continue;
    if (it->second->Reader.joinable()) it->second->Reader.join();
    // Shows batches of 250 rows until the folder is done or the 15 ms are used up.
    while (spent.elapsed() < 15 && !ShowRows(node, 250)) {
    }
    // Once the time is spent, the remaining folders wait for the next tick.
    if (spent.elapsed() >= 15) break;
  }
  // Straight on while rows wait to be shown; every 10 ms while folders are read.
  bool ready = false;
  for (const auto& [node, listing] : listings_) ready = ready || listing->Read;
  if (listings_.empty())
    rows_.stop();
  else
    rows_.setInterval(ready ? 0 : 10);
}

// Returns the paths and folder flags of rows a listing holds but has not shown yet, or an empty
// list when the node has no listing. It waits for the reader first.
std::vector<std::pair<std::string, bool>> TFileSystemSelectionTreeView::RowsToCome(QTreeWidgetItem* Parent) {
  std::vector<std::pair<std::string, bool>> rows;
  if (TListing* l = ReadListing(Parent))
    for (size_t i = l->Shown; i < l->Entries.size(); ++i)
      rows.push_back({Join(l->Path, l->Entries[i].Name), l->Entries[i].Folder});
  return rows;
}

void TFileSystemSelectionTreeView::SetActive(bool Active) {
  // Activating rebuilds the tree and starts the count. Deactivating drops the count thread.
  if (Active == active_) return;
  active_ = Active;
  if (active_) {
    RefreshTree();
    RestartCount();
  } else {
    count_.reset();
  }
}

void TFileSystemSelectionTreeView::SetShowFiles(bool Show) {
  // A tree with no top-level rows is rebuilt even when the setting is unchanged.
  if (Show == showFiles_ && topLevelItemCount() > 0) return;
  showFiles_ = Show;
  // Listings are cancelled before clear() deletes the rows their keys point to.
  CancelListings(nullptr);
  clear();
  if (showFiles_) {
    setColumnCount(2);
    // HeaderCaptions gives the column titles; the size column has a fixed width of 120.
    setHeaderLabels(HeaderCaptions);
    setHeaderHidden(false);
    header()->setSectionResizeMode(0, QHeaderView::Stretch);
    header()->setSectionResizeMode(1, QHeaderView::Fixed);
    header()->resizeSection(1, 120);
    header()->setSectionsClickable(false);
    header()->setSectionsMovable(false);
  } else {
    setColumnCount(1);
    setHeaderHidden(true);
  }
  if (active_) RefreshTree();
}

void TFileSystemSelectionTreeView::RefreshTree() {
  // The current path is remembered before clear() and looked up again once the roots are rebuilt.
  std::string remembered = currentItem() ? PathOf(currentItem()) : "";
  std::vector<std::string> expanded;
  setUpdatesEnabled(false);
  CancelListings(nullptr);
  clear();
  for (const TTreeRoot& r : Roots()) {
    QTreeWidgetItem* node = NewNode(r.Label, r.Path, true, 0);
    addTopLevelItem(node);
    ApplyCheck(node);
  }
  if (topLevelItemCount() > 0) {
    QTreeWidgetItem* first = topLevelItem(0);
    // Only the first root is opened; its folder is read through the itemExpanded handler.
    first->setExpanded(true);
  }
  if (!remembered.empty())
    if (QTreeWidgetItem* node = NodeOf(remembered)) {
      for (QTreeWidgetItem* p = node->parent(); p; p = p->parent()) p->setExpanded(true);
      setCurrentItem(node);
      scrollToItem(node);
    }
  setUpdatesEnabled(true);
  UpdateToolBar();
}

// Picks the root with the longest path that holds Path, then the child holding Path at each level.
// With List, each folder on the way that is not excluded is read fully first; without it, only
// rows already shown are searched. Returns null when a step finds nothing.
QTreeWidgetItem* TFileSystemSelectionTreeView::NodeOf(const std::string& Path, bool List) {
  // The deepest root that holds the path, then down one name at a time.
  QTreeWidgetItem* best = nullptr;
  size_t bestLength = 0;
  for (int i = 0; i < topLevelItemCount(); ++i) {
    std::string root = PathOf(topLevelItem(i));
    if (PathAtOrBelow(Path, root) && (!best || root.size() > bestLength)) {
      best = topLevelItem(i);
      bestLength = root.size();
    }
  }
  QTreeWidgetItem* node = best;
  // Path is compared without its trailing slash.
  while (node && PathOf(node) != WithoutTrailingSlash(Path)) {
    if (List && !lists_[stDisabledFolders].CoversPath(PathOf(node))) ListChildren(node);
    QTreeWidgetItem* next = nullptr;
    for (int i = 0; i < node->childCount() && !next; ++i)
      if (PathAtOrBelow(Path, PathOf(node->child(i)))) next = node->child(i);
    node = next;
  }
  return node;
}

void TFileSystemSelectionTreeView::BeginSelectionUpdate() {
  // Calls nest: only the outermost Begin drops the count thread, and only the matching outermost
  // End starts a new one, and only while active. For example, ClickCheckBox calls Begin,
  // NormalizeSelection calls Begin and End, and ClickCheckBox's own End then starts the single new
  // count.
  if (updates_++ == 0) count_.reset();
}

void TFileSystemSelectionTreeView::EndSelectionUpdate() {
  if (--updates_ == 0 && active_) count_ = std::make_unique<TSelectionMonitorThread>(lists_);
}

void TFileSystemSelectionTreeView::RestartCount() {
  BeginSelectionUpdate();
  EndSelectionUpdate();
}

void TFileSystemSelectionTreeView::NormalizeSelection() {
  // After lists_.Normalize(), every shown box is reapplied from the lists, but only while active.
  // The list views, the OnSelectionChanged callback and the toolbar are updated in every case.
  if (active_) BeginSelectionUpdate();
  lists_.Normalize();
  if (active_)
    for (int i = 0; i < topLevelItemCount(); ++i) ApplyChecks(topLevelItem(i));
  RefreshViews();
  if (OnSelectionChanged) OnSelectionChanged();
  UpdateToolBar();
  viewport()->update();
  if (active_) EndSelectionUpdate();
}

void TFileSystemSelectionTreeView::RefreshViews() {
  for (TFileSystemSelectionListView* v : views_)
    if (v) v->Refresh();
}

// Turns a click into list changes. Checking an unchecked row climbs while no other boxed row
// beside the candidate, shown or still to come, is unchecked, and adds the highest folder reached,
// so checking the last unchecked child adds its folder instead. Unchecking removes every enabled
// entry on the row's path, then re-adds the checked siblings on each level up, so only the row
// itself leaves the selection.
void TFileSystemSelectionTreeView::ClickCheckBox(QTreeWidgetItem* Node) {
  if (!HasBox(Node)) return;
  BeginSelectionUpdate();
  TWideStringList &inF = lists_[stEnabledFolders], &inf = lists_[stEnabledFiles];
  // The rows of the folders above that are still coming count as their
  // siblings do, with the boxes they have before the click.
  struct TComing {
    std::string Path;
    bool Folder;
    TNodeCheck Check;
  };
  // coming is filled before any list changes, so rows still to come are judged by the boxes they
  // had before the click.
  std::map<QTreeWidgetItem*, std::vector<TComing>> coming;
  for (QTreeWidgetItem* p = Node->parent(); p; p = p->parent())
    for (auto& [path, folder] : RowsToCome(p)) {
      TNodeCheck c = NodeCheck(lists_, path, folder);
      coming[p].push_back({std::move(path), folder, c});
    }
  if (StateOf(Node) == csUnchecked) {
    QTreeWidgetItem* candidate = Node;
    while (QTreeWidgetItem* parent = candidate->parent()) {
      // A parent without a box ends the climb.
      if (!HasBox(parent)) break;
      bool all = true;
      for (int i = 0; i < parent->childCount() && all; ++i) {
        QTreeWidgetItem* c = parent->child(i);
        if (c != candidate && HasBox(c) && StateOf(c) == csUnchecked) all = false;
      }
      for (const TComing& c : coming[parent])
        if (c.Check.HasBox && c.Check.State == csUnchecked) all = false;
      if (!all) break;
      candidate = parent;
    }
    (IsFolder(candidate) ? inF : inf).Add(PathOf(candidate));
  } else {
    const std::string path = PathOf(Node);
    // Removes every enabled entry that equals the row's path, lies below it or holds it. The
    // coverage lost from the entries that held it is rebuilt below by re-adding the siblings.
    for (TWideStringList* l : {&inF, &inf})
      for (int i = l->Count() - 1; i >= 0; --i)
        if (PathAtOrBelow((*l)[i], path) || PathAtOrBelow(path, (*l)[i])) l->Delete(i);
    // Walks up while the parent is boxed and not unchecked, that is, while a removed entry may
    // have covered it.
    QTreeWidgetItem* current = Node;
    while (QTreeWidgetItem* parent = current->parent()) {
      if (!HasBox(parent) || StateOf(parent) == csUnchecked) break;
      // A sibling already included, or with something included below it, is
      // not added again. The siblings added here never hold one another, so
      // with no entry below the folder beforehand none of them is asked (each
      // question reads the whole list: tens of thousands of siblings would
      // make it quadratic).
      const std::string parentPath = PathOf(parent);
      const bool anyBelow = inF.HasDescendantOf(parentPath) || inf.HasDescendantOf(parentPath);
      auto held = [&](const std::string& p) {
        return anyBelow && (inF.HasPathOrDescendant(p) || inf.HasPathOrDescendant(p));
      };
      for (int i = 0; i < parent->childCount(); ++i) {
        QTreeWidgetItem* c = parent->child(i);
        if (c == current || !HasBox(c) || StateOf(c) == csUnchecked) continue;
        const std::string p = PathOf(c);
        if (held(p)) continue;
        (IsFolder(c) ? inF : inf).Add(p);
      }
      // Rows still to come are re-added like the shown ones, by the boxes they had before the
      // click.
      for (const TComing& c : coming[parent]) {
        if (!c.Check.HasBox || c.Check.State == csUnchecked) continue;
        if (held(c.Path)) continue;
        (c.Folder ? inF : inf).Add(c.Path);
      }
      current = parent;
    }
  }
  // NormalizeSelection runs inside this Begin/End pair, so the count restarts once, at the final
  // End.
  NormalizeSelection();
  EndSelectionUpdate();
}

// Adds the current row's own path to the matching disabled list, or removes every copy of it. A
// folder that becomes excluded loses its rows. A folder included again gets its arrow back and is
// normalized, then its listing starts, so its rows return with fresh boxes.
void TFileSystemSelectionTreeView::ToggleExclusion() {
  QTreeWidgetItem* node = currentItem();
  if (!node) return;
  BeginSelectionUpdate();
  const std::string path = PathOf(node);
  TWideStringList& list = lists_[IsFolder(node) ? stDisabledFolders : stDisabledFiles];
  int at = list.IndexOf(path);
  if (at < 0) {
    list.Add(path);
    if (IsFolder(node)) DropChildren(node);
  } else {
    while ((at = list.IndexOf(path)) >= 0) list.Delete(at);
    if (IsFolder(node)) {
      node->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
      NormalizeSelection();
      StartListing(node);
    }
  }
  NormalizeSelection();
  node->setExpanded(true);
  EndSelectionUpdate();
}

void TFileSystemSelectionTreeView::ToggleInclusion() {
  QTreeWidgetItem* node = currentItem();
  if (node && HasBox(node)) ClickCheckBox(node);
  UpdateToolBar();
}

// With a boxed current row both toggles show, and include is checked when the box is checked or
// mixed. Without a box only the exclude toggle shows, and it is checked.
void TFileSystemSelectionTreeView::UpdateToolBar() {
  QTreeWidgetItem* node = currentItem();
  if (!node) {
    exclude_->setVisible(false);
    include_->setVisible(false);
  } else if (HasBox(node)) {
    include_->setVisible(true);
    include_->setChecked(StateOf(node) != csUnchecked);
    exclude_->setVisible(true);
    exclude_->setChecked(false);
  } else {
    include_->setVisible(false);
    exclude_->setVisible(true);
    exclude_->setChecked(true);
  }
  toolbar_->adjustSize();
  PlaceToolBar();
}

void TFileSystemSelectionTreeView::PlaceToolBar() {
  toolbar_->adjustSize();
  QRect area = viewport()->geometry();
  // Puts the toolbar at the top right of the viewport; this runs again on resize and scroll.
  toolbar_->move(area.right() - toolbar_->width() + 1, area.top());
}

void TFileSystemSelectionTreeView::resizeEvent(QResizeEvent* Event) {
  QTreeWidget::resizeEvent(Event);
  PlaceToolBar();
}
void TFileSystemSelectionTreeView::scrollContentsBy(int Dx, int Dy) {
  QTreeWidget::scrollContentsBy(Dx, Dy);
  PlaceToolBar();
}
void TFileSystemSelectionTreeView::enterEvent(QEnterEvent* Event) {
  QTreeWidget::enterEvent(Event);
  UpdateToolBar();
  toolbar_->show();
  toolbar_->raise();
}
void TFileSystemSelectionTreeView::leaveEvent(QEvent* Event) {
  QTreeWidget::leaveEvent(Event);
  // The toolbar stays when the pointer has left the tree onto the toolbar itself.
  if (!toolbar_->geometry().contains(mapFromGlobal(QCursor::pos()))) toolbar_->hide();
}

void TFileSystemSelectionTreeView::SetListView(TSelectionType T, TFileSystemSelectionListView* View) {
  // The old view is unlinked, then refreshed with no tree, which empties it, before the new view
  // takes this type.
  if (TFileSystemSelectionListView* old = views_[T]) {
    views_[T] = nullptr;
    old->Link(nullptr, T);
    old->Refresh();
  }
  views_[T] = View;
  if (View) {
    View->Link(this, T);
    // When the view is destroyed its entry is cleared, so the destructor and RefreshViews never
    // reach it.
    connect(View, &QObject::destroyed, this, [this, T] { views_[T] = nullptr; });
    View->Refresh();
  }
}

// --- The list views

TFileSystemSelectionListView::TFileSystemSelectionListView(QWidget* Parent) : QListWidget(Parent) {
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setAcceptDrops(true);
  setDragDropMode(QAbstractItemView::DropOnly);
  bar_ = new QWidget(this);
  auto* layout = new QHBoxLayout(bar_);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  add_ = new QToolButton(bar_);
  add_->setObjectName("ButtonAdd");
  add_->setText("+");
  add_->setToolTip(QString::fromUtf8("Ajouter"));
  add_->setAutoRaise(true);
  remove_ = new QToolButton(bar_);
  remove_->setObjectName("ButtonRemove");
  remove_->setText(QString::fromUtf8("−"));
  remove_->setToolTip(QString::fromUtf8("Retirer"));
  remove_->setAutoRaise(true);
  remove_->setEnabled(false);
  layout->addWidget(add_);
  layout->addWidget(remove_);
  bar_->setAutoFillBackground(true);
  bar_->hide();
  connect(add_, &QToolButton::clicked, this, [this] {
    // Adding is left to the tree's OnSelectionAdd callback, which gets this view and its type;
    // without a callback nothing happens.
    if (tree_ && tree_->OnSelectionAdd) tree_->OnSelectionAdd(this, type_);
  });
  connect(remove_, &QToolButton::clicked, this, [this] { RemoveSelected(); });
  connect(this, &QListWidget::itemSelectionChanged, this,
          [this] { remove_->setEnabled(!selectedItems().isEmpty()); });
}

TFileSystemSelectionListView::~TFileSystemSelectionListView() = default;

void TFileSystemSelectionListView::Link(TFileSystemSelectionTreeView* Tree, TSelectionType Type) {
  tree_ = Tree;
  type_ = Type;
}

void TFileSystemSelectionListView::Refresh() {
  // Rows follow the list order, and each row keeps its index in UserRole. The remove button is
  // disabled because no row is selected after a refresh.
  clear();
  if (!tree_) return;
  const TWideStringList& list = tree_->SelectionStrings(type_);
  for (int i = 0; i < list.Count(); ++i) {
    auto* row = new QListWidgetItem(QString::fromStdString(list[i]), this);
    row->setData(Qt::UserRole, i);
  }
  remove_->setEnabled(false);
}

void TFileSystemSelectionListView::RemoveSelected() {
  if (!tree_) return;
  std::vector<int> rows;
  for (QListWidgetItem* item : selectedItems()) rows.push_back(row(item));
  // Rows are deleted from the highest index down, so earlier deletions do not shift the ones still
  // to come.
  std::sort(rows.rbegin(), rows.rend());
  tree_->BeginSelectionUpdate();
  TWideStringList& list = tree_->SelectionStrings(type_);
  for (int r : rows)
    if (r >= 0 && r < list.Count()) list.Delete(r);
  tree_->NormalizeSelection();
  tree_->EndSelectionUpdate();
}

void TFileSystemSelectionListView::DropPaths(const std::vector<std::string>& Paths) {
  if (!tree_) return;
  tree_->BeginSelectionUpdate();
  const bool folderList = type_ == stEnabledFolders || type_ == stDisabledFolders;
  for (auto it = Paths.rbegin(); it != Paths.rend(); ++it) {
    struct stat st{};
    // lstat does not follow links, so a dropped link is filed as a file, not a folder.
    if (::lstat(it->c_str(), &st) != 0) continue;  // gone meanwhile
    const bool folder = S_ISDIR(st.st_mode);
    TSelectionType target = type_;
    if (folder != folderList) {
      // A dropped item of the other kind goes to the list of the same side for its kind, so a
      // folder dropped on a file list lands in the folder list, and the other way round. The table
      // is indexed by type_, so it relies on the four types being 0 to 3 in the order enabled
      // folders, enabled files, disabled folders, disabled files.
      static const TSelectionType other[4] = {stEnabledFiles, stEnabledFolders, stDisabledFiles, stDisabledFolders};
      target = other[type_];
    }
    tree_->SelectionStrings(target).Add(WithoutTrailingSlash(*it));
  }
  tree_->NormalizeSelection();
  tree_->EndSelectionUpdate();
}

void TFileSystemSelectionListView::dragEnterEvent(QDragEnterEvent* Event) {
  // Drags are accepted only while the view is linked to a tree.
  if (tree_) Event->acceptProposedAction();
}
void TFileSystemSelectionListView::dragMoveEvent(QDragMoveEvent* Event) {
  if (tree_) Event->acceptProposedAction();
}
void TFileSystemSelectionListView::dropEvent(QDropEvent* Event) {
  if (!tree_ || !Event->mimeData()->hasUrls()) return;
  std::vector<std::string> paths;
  for (const QUrl& url : Event->mimeData()->urls())
    if (url.isLocalFile()) paths.push_back(url.toLocalFile().toStdString());
  DropPaths(paths);
  Event->acceptProposedAction();
}

void TFileSystemSelectionListView::PlaceButtons() {
  bar_->adjustSize();
  QRect area = viewport()->geometry();
  // Puts the buttons at the bottom right of the viewport.
  bar_->move(area.right() - bar_->width() + 1, area.bottom() - bar_->height() + 1);
}
void TFileSystemSelectionListView::resizeEvent(QResizeEvent* Event) {
  QListWidget::resizeEvent(Event);
  PlaceButtons();
}
void TFileSystemSelectionListView::enterEvent(QEnterEvent* Event) {
  QListWidget::enterEvent(Event);
  PlaceButtons();
  bar_->show();
  bar_->raise();
}
void TFileSystemSelectionListView::leaveEvent(QEvent* Event) {
  QListWidget::leaveEvent(Event);
  // The buttons stay when the pointer has left the list onto the buttons themselves.
  if (!bar_->geometry().contains(mapFromGlobal(QCursor::pos()))) bar_->hide();
}

}  // namespace Dravel
