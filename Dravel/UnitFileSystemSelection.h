// The control that edits the backup selection: a check-box tree of the local
// folders and files (TFileSystemSelectionTreeView), four list views that show
// and edit one list each (TFileSystemSelectionListView), and the count of what
// the selection holds (TSelectionMonitorThread, UnitSelectionCount).
//
// The tree's roots are the user's home, the mounted file systems worth backing
// up and "/". Folders are listed when first expanded or selected, once: the
// folder is read on a worker thread and its rows are added in short batches
// between the window's events, so a folder of tens of thousands of files
// never freezes the window (a call that needs the rows at once, NodeOf or
// ListChildren, finishes the listing there). A click while rows are still
// coming takes the rows not shown yet into account. A
// node's check box follows the four lists (NodeCheck): a click changes the
// lists, and the boxes are then computed again from them. An excluded node has
// no box and no children.
#pragma once

#include <QIcon>
#include <QListWidget>
#include <QTreeWidget>
#include <QTimer>
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Dravel/UnitSelectionCount.h"
#include "Dravel/WideStrings.h"

class QToolBar;
class QAction;
class QToolButton;

namespace Dravel {

class TFileSystemSelectionListView;

struct TTreeRoot {
  std::string Label;
  std::string Path;
};
// The roots from the text of /proc/self/mountinfo: Home first, then the mount
// points of real file systems (no pseudo or memory file systems, no bind
// mount of a part of a file system, nothing under /proc, /sys, /dev or /run,
// not the drive's own FUSE mounts), then "/".
std::vector<TTreeRoot> TreeRoots(const std::string& MountInfo, const std::string& Home);
// The same from the running system.
std::vector<TTreeRoot> SystemTreeRoots();

// Process-wide icons: folders closed and open, one per file extension (from
// the shared MIME database and the icon theme), and the excluded mark.
class TShellIcons {
 public:
  static TShellIcons& Instance();
  QIcon Folder(bool Open) const { return Open ? folderOpen_ : folder_; }
  QIcon File(const std::string& Name);
  QIcon Excluded() const { return excluded_; }
  QIcon Include() const { return include_; }
  QIcon Refresh() const { return refresh_; }

 private:
  TShellIcons();
  QIcon folder_, folderOpen_, excluded_, include_, refresh_, file_;
  std::vector<std::pair<std::string, QIcon>> byExtension_;
};

class TFileSystemSelectionTreeView : public QTreeWidget {
  Q_OBJECT
 public:
  explicit TFileSystemSelectionTreeView(QWidget* Parent = nullptr);
  ~TFileSystemSelectionTreeView() override;

  // Data of a node.
  enum TRole { rPath = Qt::UserRole + 1, rIsFolder, rEnumerated, rMarked };

  // Fired by a list view's add button.
  std::function<void(TFileSystemSelectionListView* Sender, TSelectionType Type)> OnSelectionAdd;
  std::function<void()> OnSelectionChanged;
  // The two columns' captions while files show.
  QStringList HeaderCaptions = {QString::fromUtf8("Nom"), QString::fromUtf8("Taille")};
  // The roots; default SystemTreeRoots(). Set before Active.
  std::function<std::vector<TTreeRoot>()> Roots;

  TWideStringList& SelectionStrings(TSelectionType T) { return lists_[T]; }
  const TSelectionLists& Selection() const { return lists_; }

  bool Active() const { return active_; }
  void SetActive(bool Active);
  bool ShowFiles() const { return showFiles_; }
  void SetShowFiles(bool Show);

  void BeginSelectionUpdate();
  void EndSelectionUpdate();
  void NormalizeSelection();
  void RefreshTree();
  void RestartCount();

  int32_t FileCount() const { return count_ ? count_->FileCount() : 0; }
  int32_t FolderCount() const { return count_ ? count_->FolderCount() : 0; }
  int64_t SelectedVolume() const { return count_ ? count_->SelectedVolume() : 0; }
  bool CountDone() const { return count_ && count_->Done(); }

  void SetListView(TSelectionType T, TFileSystemSelectionListView* View);
  TFileSystemSelectionListView* ListView(TSelectionType T) const { return views_[T]; }

  // The node of Path among the nodes built so far (listing on the way when
  // List is set); null when there is none.
  QTreeWidgetItem* NodeOf(const std::string& Path, bool List = true);
  // A click on the node's check box, as a person makes it.
  void ClickCheckBox(QTreeWidgetItem* Node);
  // The toolbar's exclusion and inclusion toggles for the selected node.
  void ToggleExclusion();
  void ToggleInclusion();
  // Lists a folder's children (once), all of them before it returns.
  void ListChildren(QTreeWidgetItem* Node);
  // Starts listing a folder's children (once): they come in batches between
  // the window's events.
  void StartListing(QTreeWidgetItem* Node);
  // Whether some folder's rows are still coming.
  bool Listing() const { return !listings_.empty(); }

  QToolBar* ToolBar() const { return toolbar_; }
  QAction* ExcludeAction() const { return exclude_; }
  QAction* IncludeAction() const { return include_; }

 protected:
  void resizeEvent(QResizeEvent* Event) override;
  void enterEvent(QEnterEvent* Event) override;
  void leaveEvent(QEvent* Event) override;
  void scrollContentsBy(int Dx, int Dy) override;

 private:
  // A folder being listed: read on a worker thread, then shown in batches.
  struct TEntry {
    std::string Name;
    bool Folder;
    int64_t Size;
  };
  struct TListing {
    std::string Path;
    bool ShowFiles = false;
    std::vector<TEntry> Entries;  // sorted once read
    bool Opened = false;          // the folder could be opened
    size_t Shown = 0;             // entries already rows
    std::atomic<bool> Read{false}, Cancel{false};
    std::thread Reader;
  };
  static void ReadFolder(TListing& L);
  // The listing of Node once its folder is read (waits for the reader), or null.
  TListing* ReadListing(QTreeWidgetItem* Node);
  // Adds up to Count rows of Node's listing (all when negative); true when done.
  bool ShowRows(QTreeWidgetItem* Node, long Count);
  void EndListing(QTreeWidgetItem* Node);
  void CancelListings(QTreeWidgetItem* Under);  // null: all of them
  void ShowSomeRows();
  // The rows of Parent not shown yet, as (path, folder).
  std::vector<std::pair<std::string, bool>> RowsToCome(QTreeWidgetItem* Parent);
  QTreeWidgetItem* NewNode(const std::string& Name, const std::string& Path, bool IsFolder, int64_t Size);
  void ApplyCheck(QTreeWidgetItem* Node);
  void ApplyCheck(QTreeWidgetItem* Node, TNodeCheck Check);
  void ApplyChecks(QTreeWidgetItem* Node);
  void DropChildren(QTreeWidgetItem* Node);
  void UpdateToolBar();
  void PlaceToolBar();
  void RefreshViews();
  static bool HasBox(QTreeWidgetItem* Node);
  static TCheckState StateOf(QTreeWidgetItem* Node);
  static std::string PathOf(QTreeWidgetItem* Node);
  static bool IsFolder(QTreeWidgetItem* Node);

  TSelectionLists lists_;
  std::array<TFileSystemSelectionListView*, 4> views_{};
  bool active_ = false;
  bool showFiles_ = false;
  int updates_ = 0;
  int applying_ = 0;  // check states being set by the program, not the user
  std::unique_ptr<TSelectionMonitorThread> count_;
  QToolBar* toolbar_;
  QAction *exclude_, *include_, *refresh_;
  std::map<QTreeWidgetItem*, std::unique_ptr<TListing>> listings_;
  QTimer rows_;  // adds the next batch of rows
};

class TFileSystemSelectionListView : public QListWidget {
  Q_OBJECT
 public:
  explicit TFileSystemSelectionListView(QWidget* Parent = nullptr);
  ~TFileSystemSelectionListView() override;

  void Link(TFileSystemSelectionTreeView* Tree, TSelectionType Type);
  TFileSystemSelectionTreeView* Tree() const { return tree_; }
  TSelectionType Type() const { return type_; }
  // One row per entry of its list, in list order.
  void Refresh();
  // The remove button: exactly the entries of the selected rows go.
  void RemoveSelected();
  // What a drop of these local paths does.
  void DropPaths(const std::vector<std::string>& Paths);

  QToolButton* AddButton() const { return add_; }
  QToolButton* RemoveButton() const { return remove_; }

 protected:
  void dragEnterEvent(QDragEnterEvent* Event) override;
  void dragMoveEvent(QDragMoveEvent* Event) override;
  void dropEvent(QDropEvent* Event) override;
  void resizeEvent(QResizeEvent* Event) override;
  void enterEvent(QEnterEvent* Event) override;
  void leaveEvent(QEvent* Event) override;

 private:
  void PlaceButtons();
  TFileSystemSelectionTreeView* tree_ = nullptr;
  TSelectionType type_ = stEnabledFolders;
  QWidget* bar_;
  QToolButton *add_, *remove_;
};

}  // namespace Dravel
