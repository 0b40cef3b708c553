/*
 * Implements the drive lock, the registry of nodes and the links that make up the tree's two
 * views. Work gathered under the lock, such as shell notices and descriptors of deleted cache
 * files, is carried out only after Unlock has released the mutex. Each parent link and each open
 * handle holds a reference on its node. Nodes are built in two steps: the owner allocates the
 * node, then Construct runs inside Built, which either ends the construction hold or takes the
 * node apart. Save and Load must read and write the same fields in the same order, with base
 * fields first.
 */
#include "dvdrv/Tree.h"

#include <algorithm>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dvdrv/Record.h"

namespace dvdrv {

// ---- TTreeOwner ----

TTreeOwner::TTreeOwner(TClock& clock) : clock_(clock) {}

TTreeOwner::~TTreeOwner() = default;

void TTreeOwner::Lock() NO_THREAD_SAFETY_ANALYSIS {
  // The check comes before taking the mutex, so a second Lock on one thread reports an error
  // instead of deadlocking.
  if (HeldByCurrentThread()) InternalError("The drive lock is taken twice by one thread");
  mutex_.Lock();
  owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

void TTreeOwner::Unlock() NO_THREAD_SAFETY_ANALYSIS {
  // The queues are swapped out while the lock is still held, so their fields are touched only
  // under the lock. The hook is copied for the same reason.
  std::vector<TNotice> deliver;
  TShellNotifyHook hook;
  std::vector<Platform::TFd> closing;
  if (!notices_.empty()) {
    deliver.swap(notices_);
    hook = shellNotify_;
  }
  closing.swap(closeLater_);
  // owner_ is cleared before the mutex is released; otherwise this store could overwrite the id of
  // the next thread to take the lock.
  owner_.store(std::thread::id(), std::memory_order_relaxed);
  mutex_.Unlock();
  // The last close of an unlinked cache file frees its blocks.
  closing.clear();
  // The hook runs without the lock, so it may take the lock itself. Notices are delivered in the
  // order they were queued. With no notices the hook stays empty and is not called.
  if (hook)
    for (const TNotice& n : deliver) hook(n.Change, n.Path);
  Left();
}

void TTreeOwner::AssertHeld() const {
  if (!HeldByCurrentThread()) InternalError("The drive lock is not held");
}

namespace {
// Cache files from this size on have their blocks freed outside the lock; at
// most this many descriptors wait for it at a time.
constexpr off_t kFreeLaterSize = 1 << 20;
constexpr size_t kMaxCloseLater = 64;
}  // namespace

void TTreeOwner::DeleteCacheFile(const std::string& Path) {
  Platform::TFd fd;
  struct stat st;
  // lstat together with O_NOFOLLOW means a symlink is never followed. Only regular files of at
  // least 1 MiB are opened, and only while fewer than 64 descriptors wait. A 512 KiB file, or a
  // failed open, is simply unlinked, and its blocks are freed under the lock.
  if (closeLater_.size() < kMaxCloseLater && ::lstat(Path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      st.st_size >= kFreeLaterSize)
    fd.Reset(::open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  ::unlink(Path.c_str());
  // The descriptor was opened before the unlink, so it keeps the inode alive until Unlock clears
  // closing.
  if (fd.Valid()) closeLater_.push_back(std::move(fd));
}

void TTreeOwner::SetShellNotifyHook(TShellNotifyHook Hook) {
  // This takes the lock, so calling it with the lock held raises the double-lock error.
  TLockGuard guard(*this);
  shellNotify_ = std::move(Hook);
}

void TTreeOwner::NotifyShell(TShellChange Change, const std::string& Path) {
  notices_.push_back({Change, Path});
}

void TTreeOwner::SaveState(IRecord& Writer) {
  // LoadState reads these fields in this same order.
  Writer.WriteInt64(QuotaTotal);
  Writer.WriteInt64(QuotaUsed);
}

void TTreeOwner::LoadState(IRecord& Reader) {
  QuotaTotal = Reader.ReadInt64();
  QuotaUsed = Reader.ReadInt64();
}

void TTreeOwner::ClearNodes() {
  // Neither list holds references, so clearing them frees no node.
  Nodes.clear();
  CacheFiles.clear();
  cacheUsed_ = 0;
}

TDateTime TTreeOwner::CurrentTime() { return clock_.Now(); }

void TTreeOwner::AdjustCacheUsage(int64_t NewSize, int64_t OldSize) {
  // Applies the difference: a new size of 300 over an old size of 100 adds 200.
  cacheUsed_ += NewSize - OldSize;
}

TFile* TTreeOwner::NewFile() { return new TFile(this); }
TFolder* TTreeOwner::NewFolder() { return new TFolder(this); }

void TTreeOwner::AddNode(TNode* Node) {
  Nodes.push_back(Node);
}

void TTreeOwner::RemoveNode(TNode* Node) {
  // A linear search; removing a node that is not registered does nothing.
  auto it = std::find(Nodes.begin(), Nodes.end(), Node);
  if (it != Nodes.end()) Nodes.erase(it);
}

int32_t TTreeOwner::NodeCount() {
  return int32_t(Nodes.size());
}

TNode* TTreeOwner::NodeAt(int32_t Index) {
  // at() throws std::out_of_range for a bad index; a negative index becomes a huge size_t and
  // throws too.
  return Nodes.at(size_t(Index));
}

// ---- TChildList ----

namespace {
using TChildItem = std::pair<std::string, TNode*>;
bool NameLess(const TChildItem& a, const std::string& b) { return a.first < b; }
}  // namespace

TNode* TChildList::Find(const std::string& Name) const {
  // lower_bound finds the first name that is not less than Name; the equality test then decides
  // whether Name is present.
  auto it = std::lower_bound(items_.begin(), items_.end(), Name, NameLess);
  return it != items_.end() && it->first == Name ? it->second : nullptr;
}

void TChildList::Add(const std::string& Name, TNode* Node) {
  auto it = std::lower_bound(items_.begin(), items_.end(), Name, NameLess);
  if (it != items_.end() && it->first == Name) InternalError("Duplicate name in folder list: \"" + Name + "\"");
  // Inserting at the lower_bound position keeps the list sorted and free of duplicates.
  items_.insert(it, {Name, Node});
}

bool TChildList::Remove(const std::string& Name, TNode* Node) {
  auto it = std::lower_bound(items_.begin(), items_.end(), Name, NameLess);
  // The node must match as well as the name, so a different node under the same name is left
  // alone. The false result tells the caller not to release.
  if (it == items_.end() || it->first != Name || it->second != Node) return false;
  items_.erase(it);
  return true;
}

// ---- TNode ----

TNode::TNode(TTreeOwner* owner) : Owner(owner) { Owner->AddNode(this); }

TNode::~TNode() {
  // A node must be unlinked from both parents and have no handles before its last reference goes.
  if (ServerParent) BrokenInvariant(GetName() + " destroyed with a server parent");
  if (LocalParent) BrokenInvariant(GetName() + " destroyed with a local parent");
  if (!Handles.empty()) BrokenInvariant(GetName() + " destroyed with open handles");
  Owner->UnderLock([this] {
    Owner->AssertHeld();
    Owner->RemoveNode(this);
  });
}

TNode* TNode::CreateEmpty(TTreeOwner* Owner, bool Folder) {
  TNode* node = Folder ? static_cast<TNode*>(Owner->NewFolder()) : static_cast<TNode*>(Owner->NewFile());
  static_cast<TNode*>(node)->EndConstruction();
  return node;
}

void TNode::Construct(TFolder* serverParent, TFolder* localParent, const std::string& serverName,
                      const std::string& localName, TDateTime creation, TDateTime lastWrite, TDateTime lastAccess,
                      int64_t size) {
  // The names are set before the parents are, because the child lists use them as keys.
  ServerName = serverName;
  LocalName = localName;
  CreationTime = creation;
  LastWriteTime = lastWrite;
  LastAccessTime = lastAccess;
  Size = size;
  ShareIntersection = kShareAll;
  SetServerParent(serverParent);
  SetLocalParent(localParent);
}

void TNode::SetServerParent(TFolder* Folder) {
  // hold keeps the node alive if the parent's reference was the last one. Touch records the change
  // on the node and on both the old and new parents.
  TRef<TNode> hold(this);
  Touch();
  if (ServerParent) {
    ServerParent->Touch();
    if (ServerParent->ServerChildren.Remove(ServerName, this)) Release();
    ServerParent = nullptr;
  }
  if (Folder) {
    Folder->Touch();
    // Add raises on a duplicate before AddRef and before the link is set, which leaves the node
    // unparented.
    Folder->ServerChildren.Add(ServerName, this);
    AddRef();
    ServerParent = Folder;
  }
}

void TNode::SetLocalParent(TFolder* Folder) {
  TRef<TNode> hold(this);
  Touch();
  if (LocalParent) {
    LocalParent->Touch();
    if (LocalParent->LocalChildren.Remove(LocalName, this)) Release();
    LocalParent = nullptr;
  }
  if (Folder) {
    Folder->Touch();
    Folder->LocalChildren.Add(LocalName, this);
    AddRef();
    LocalParent = Folder;
  }
}

void TNode::RecomputeHandleUnion() {
  // Example: handles (read, share read|write) and (write, share read) give access 3 and share 1.
  // With no handles the result is access 0 and share kShareAll.
  uint8_t access = 0, share = kShareAll;
  for (TNodeHandle* h : Handles) {
    access |= h->Access;
    share &= h->Share;
  }
  AccessUnion = access;
  ShareIntersection = share;
}

void TNode::AddHandle(TNodeHandle* Handle) {
  // A delete-on-close request spreads to every handle of the node, both ways.
  for (TNodeHandle* h : Handles) h->DeleteOnClose = h->DeleteOnClose || Handle->DeleteOnClose;
  // After the first loop all existing handles agree, so the last handle is enough to pass the flag
  // on to the new one.
  if (!Handles.empty()) Handle->DeleteOnClose = Handle->DeleteOnClose || Handles.back()->DeleteOnClose;
  Handles.push_back(Handle);
  RecomputeHandleUnion();
}

void TNode::RemoveHandle(TNodeHandle* Handle) {
  auto it = std::find(Handles.begin(), Handles.end(), Handle);
  if (it != Handles.end()) Handles.erase(it);
  RecomputeHandleUnion();
}

TNodeHandle* TNode::OpenHandle(uint8_t Access, uint8_t Share, bool DeleteOnClose) {
  TNodeHandle* h = NewReferred<TNodeHandle>(this, Access, Share, DeleteOnClose);
  h->AddRef();
  OpenCount.fetch_add(1);
  return h;
}

bool TNode::HasHandles() {
  return !Handles.empty();
}

void TNode::InvalidateHandles() {
  // Each handle gives back its own reference and the one of the file-system
  // context that owns it (that context will not release the node again).
  std::vector<TNodeHandle*> handles;
  // Handles is emptied first. Each handle is marked Invalid, so its destructor neither removes it
  // nor releases the node again.
  handles.swap(Handles);
  RecomputeHandleUnion();
  for (TNodeHandle* h : handles) {
    h->Invalid = true;
    Release();
    Release();
  }
}

std::string TNode::LocalFolderPath() const {
  std::string path = "\\";
  const TNode* n = this;
  // Walks up the local parents, adding each name to the front, and stops at an empty name (the
  // root). The level cap ends a cycle. For example, b in a gives "\" then "\b\" then "\a\b\".
  for (int level = 0; n && !n->LocalName.empty() && level <= 100; ++level) {
    path = "\\" + n->LocalName + path;
    n = n->LocalParent;
  }
  return path;
}

void TNode::Discard() {
  TRef<TNode> hold(this);
  Discarded = true;
  if (ServerParent) {
    ServerParent->SetListed(false);
    SetServerParent(nullptr);
  }
  if (LocalParent) {
    // Both paths are built before SetLocalParent clears LocalParent. The folder path ends in "\",
    // so appending LocalName gives "\a\b".
    Owner->NotifyShell(TShellChange::scUpdateDir, LocalParent->LocalFolderPath());
    Owner->NotifyShell(TShellChange::scRemoveItem, LocalParent->LocalFolderPath() + LocalName);
    LocalParent->SetListed(false);
    SetLocalParent(nullptr);
  }
  InvalidateHandles();
}

void TNode::Dismantle() {
  TRef<TNode> hold(this);
  SetServerParent(nullptr);
  SetLocalParent(nullptr);
  // The copy is taken before InvalidateHandles empties Handles. The extra Release drops the
  // reference the caller of OpenHandle owned.
  std::vector<TNodeHandle*> handles = Handles;
  InvalidateHandles();
  // The owners of these handles are gone with the drive's tear-down.
  for (TNodeHandle* h : handles) h->Release();
}

void TNode::Save(IRecord& Writer) {
  Writer.WriteString(ServerName);
  Writer.WriteObject(ServerParent);
  Writer.WriteString(LocalName);
  Writer.WriteObject(LocalParent);
  Writer.WriteDouble(CreationTime);
  Writer.WriteDouble(LastWriteTime);
  Writer.WriteDouble(LastAccessTime);
  Writer.WriteInt64(Size);
  Writer.WriteInt32(OpenCount.load());
}

namespace {
TFolder* AsFolder(TNode* node) {
  // A null parent (the root or an unlinked node) is accepted; any object that is not a folder
  // rejects the record.
  if (!node) return nullptr;
  TFolder* folder = dynamic_cast<TFolder*>(node);
  if (!folder) throw ESessionFormat("Parent is not a folder");
  return folder;
}
}  // namespace

void TNode::Load(IRecord& Reader) {
  std::string serverName = Reader.ReadString();
  TFolder* serverParent = AsFolder(Reader.ReadObject());
  std::string localName = Reader.ReadString();
  TFolder* localParent = AsFolder(Reader.ReadObject());
  CreationTime = Reader.ReadDouble();
  LastWriteTime = Reader.ReadDouble();
  LastAccessTime = Reader.ReadDouble();
  Size = Reader.ReadInt64();
  OpenCount.store(Reader.ReadInt32());
  // Every field is read before any link changes. The node leaves its parents under its old names,
  // because Remove looks children up by name, and then joins the new parents under the new names.
  SetServerParent(nullptr);
  SetLocalParent(nullptr);
  ServerName = serverName;
  LocalName = localName;
  SetServerParent(serverParent);
  SetLocalParent(localParent);
}

// ---- TFolder ----

TFolder* TFolder::Create(TTreeOwner* Owner, TFolder* ServerParent, TFolder* LocalParent,
                         const std::string& ServerName, const std::string& LocalName, TDateTime Creation,
                         TDateTime LastWrite, TDateTime LastAccess, int64_t Size) {
  TFolder* folder = Owner->NewFolder();
  // If Construct throws, for example on a duplicate name in the parent, Built dismantles and frees
  // the folder.
  return Built(folder, [&] {
    Owner->AssertHeld();
    folder->Construct(ServerParent, LocalParent, ServerName, LocalName, Creation, LastWrite, LastAccess, Size);
  });
}

TFolder* TFolder::CreateLocal(TTreeOwner* Owner, TDateTime Time, const std::string& Name, TFolder* LocalParent) {
  TFolder* folder = Owner->NewFolder();
  return Built(folder, [&] {
    Owner->AssertHeld();
    // With no server parent and an empty server name, the folder exists only in the local view.
    folder->Construct(nullptr, LocalParent, "", Name, Time, Time, Time, DefaultSize());
    folder->SetListed(true);  // a new local folder needs no listing
  });
}

TFolder* TFolder::CreateRoot(TTreeOwner* Owner) {
  TDateTime now = Owner->CurrentTime();
  return Create(Owner, nullptr, nullptr, "", "", now, now, now, DefaultSize());
}

void TFolder::SetListed(bool Value) {
  Listed = Value;
  // ListedTick is set only when Listed becomes true.
  if (Value) ListedTick = Owner->TickCount();
}

void TFolder::Discard() {
  TRef<TNode> hold(this);
  // The children are walked from the end, with the count checked again each time, because each
  // child's Discard removes it from these lists. A child found in both lists is already gone from
  // LocalChildren by the second loop.
  TNode::Discard();
  for (int32_t i = ServerChildren.Count() - 1; i >= 0; --i)
    if (i < ServerChildren.Count()) ServerChildren.At(i)->Discard();
  for (int32_t i = LocalChildren.Count() - 1; i >= 0; --i)
    if (i < LocalChildren.Count()) LocalChildren.At(i)->Discard();
}

void TFolder::Save(IRecord& Writer) {
  TNode::Save(Writer);
  // The folder's own fields follow the base fields, and Load reads them in the same order.
  Writer.WriteBool(Listed);
  Writer.WriteBool(ReadOnly);
}

void TFolder::Load(IRecord& Reader) {
  TNode::Load(Reader);
  Listed = Reader.ReadBool();
  ReadOnly = Reader.ReadBool();
}

// ---- TFile ----

void TFile::Save(IRecord& Writer) {
  TNode::Save(Writer);
  Writer.WriteInt32(CacheNumber);
  Writer.WriteInt64(CachedSize);
  Writer.WriteBool(Modified);
}

void TFile::Load(IRecord& Reader) {
  TNode::Load(Reader);
  int32_t number = Reader.ReadInt32();
  int64_t cached = Reader.ReadInt64();
  bool modified = Reader.ReadBool();
  // Number 0 passes this check and gets the smallest free number from AssignCacheNumber.
  if (number < 0 || cached < 0) throw ESessionFormat("Bad cache record");
  Owner->AssignCacheNumber(this, number);
  SetCachedSize(cached);
  Modified = modified;
}

// ---- TNodeHandle ----

TNodeHandle::TNodeHandle(TNode* node, uint8_t access, uint8_t share, bool deleteOnClose)
    : Node(node), Access(access), Share(share), DeleteOnClose(deleteOnClose) {
  // This reference is given back by the destructor, or by InvalidateHandles if the node is
  // discarded first.
  Node->AddRef();
  Node->AddHandle(this);
}

TNodeHandle::~TNodeHandle() {
  // An invalid handle has already given its references back and is no longer in Handles.
  if (Invalid) return;
  Node->Owner->UnderLock([this] {
    Node->Owner->AssertHeld();
    Node->RemoveHandle(this);
    Node->Release();
  });
}

namespace {
std::string Replaced(const std::string& Text, const std::string& From, const std::string& To) {
  std::string out;
  size_t at = 0;
  // Replaces non-overlapping matches from left to right; for example, "a\b" becomes "a", then the
  // marker, then "b".
  for (size_t found; (found = Text.find(From, at)) != std::string::npos; at = found + From.size())
    out.append(Text, at, found - at).append(To);
  return out.append(Text, at, std::string::npos);
}
}  // namespace

std::string ServerNameOf(const std::string& TreeName) { return Replaced(TreeName, kBackslashInside, "\\"); }
std::string TreeNameOf(const std::string& ServerName) { return Replaced(ServerName, "\\", kBackslashInside); }

std::string ServerPath(TNode* Node) {
  std::string path;
  // The root has no server parent, so its empty name never joins the path; a node without a server
  // parent gives "".
  for (TNode* n = Node; n && n->ServerParent; n = n->ServerParent) path = "/" + ServerNameOf(n->ServerName) + path;
  return path;
}

std::string DateTimeText(TDateTime Time) { return Platform::ShortDateTimeText(Time); }

}  // namespace dvdrv
