// The drive's tree: every file and folder the drive knows, in two views (what
// the server has, and what the user sees), with the cache files that hold file
// contents. The tree owner is the drive; its lock guards every list and link of
// the tree (see Pool.h for the lock order).
//
// Names are 8-bit strings compared byte for byte: lookups are exact and
// case-sensitive, so "a" and "A" are two names.
#pragma once

#include <cstdint>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Common/Format.h"
#include "Platform/Fd.h"
#include "Platform/ThreadSafety.h"
#include "dvdrv/Pool.h"

namespace dvdrv {

class IRecord;
class TContentPin;
class TNode;
class TFile;
class TFolder;
class TNodeHandle;

// Access and share bits of a handle.
inline constexpr uint8_t kAccessRead = 1, kAccessWrite = 2, kAccessDelete = 4;
inline constexpr uint8_t kShareRead = 1, kShareWrite = 2, kShareDelete = 4, kShareAll = 7;

// Shell notifications. The path is the drive-relative folder path with "\"
// separators, starting and ending with "\" (the root is "\"); the file-system
// binding adds the mount point. Delivered after the drive lock is left, on the
// thread that left it, and never while that thread holds the drive lock.
// scRemoveItem names the node itself ("\a\b" without the closing "\"):
// a file system that caches names needs to know which one went.
enum class TShellChange { scUpdateDir, scAllEvents, scRemoveItem };
using TShellNotifyHook = std::function<void(TShellChange Change, const std::string& Path)>;

class TTreeOwner {
 public:
  explicit TTreeOwner(TClock& clock);
  virtual ~TTreeOwner();
  TTreeOwner(const TTreeOwner&) = delete;
  TTreeOwner& operator=(const TTreeOwner&) = delete;

  // The drive lock: a plain mutex (not re-entrant) that guards the tree, the
  // queues and the drive's state, never a wait. Taking it a second time on
  // one thread is an internal error, not a deadlock.
  void Lock() ACQUIRE(DriveLock);
  // Leaving closes the descriptors of deleted cache files and delivers the
  // shell notices gathered under the lock, then calls Left().
  void Unlock() RELEASE(DriveLock);
  bool HeldByCurrentThread() const { return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }
  // An internal error unless the calling thread holds the lock.
  void AssertHeld() const ASSERT_CAPABILITY(DriveLock);
  // For the destructors of the tree's objects, whose last reference may go
  // with or without the lock (the one place that asks): runs Work under the
  // lock, taking it for Work when the calling thread does not hold it. Work
  // starts with AssertHeld().
  template <class F>
  void UnderLock(F&& Work) NO_THREAD_SAFETY_ANALYSIS {
    if (HeldByCurrentThread()) {
      Work();
      return;
    }
    Lock();
    struct TLeave {
      TTreeOwner& Owner;
      ~TLeave() NO_THREAD_SAFETY_ANALYSIS { Owner.Unlock(); }
    } leave{*this};
    Work();
  }

  int64_t QuotaTotal GUARDED_BY(DriveLock) = 0;
  int64_t QuotaUsed GUARDED_BY(DriveLock) = 0;
  int64_t CacheLimit GUARDED_BY(DriveLock) = 0;
  int64_t CacheUsed() const REQUIRES(DriveLock) { return cacheUsed_; }
  // Counts every change of the tree made under the lock; each node keeps the
  // count of its own last change (TNode::Changed). A listing merged after
  // changes newer than its question leaves those nodes alone.
  uint64_t ChangeCount GUARDED_BY(DriveLock) = 0;

  virtual void SaveState(IRecord& Writer) REQUIRES(DriveLock);
  virtual void LoadState(IRecord& Reader) REQUIRES(DriveLock);
  virtual int64_t KeySeedA() = 0;
  virtual int64_t KeySeedB() = 0;
  // Forgets every node and cache number; CacheUsed becomes 0.
  virtual void ClearNodes() REQUIRES(DriveLock);
  // Ends with "/".
  virtual std::string GetCacheDirectory() = 0;
  virtual bool IsFullCache() = 0;
  virtual TDateTime CurrentTime();
  virtual void ScrambleBlock(void* Buffer, size_t Length, int64_t FileOffset) = 0;
  virtual void UnscrambleBlock(void* Buffer, size_t Length, int64_t FileOffset) = 0;
  virtual void AdjustCacheUsage(int64_t NewSize, int64_t OldSize) REQUIRES(DriveLock);
  // The drive log; nothing by default.
  virtual void Log(const std::string& Text) {}
  virtual void LogFmt(std::string_view Fmt, std::initializer_list<Common::TFormatArg> Args) {}
  virtual void LogSeparator() {}

  // The node classes: a new node of the drive's file or folder class, all
  // fields zero, still held by its construction (TNode::CreateEmpty and the
  // creation functions end that hold).
  virtual TFile* NewFile() REQUIRES(DriveLock);
  virtual TFolder* NewFolder() REQUIRES(DriveLock);

  void AddNode(TNode* Node) REQUIRES(DriveLock);
  void RemoveNode(TNode* Node) REQUIRES(DriveLock);
  int32_t NodeCount() REQUIRES(DriveLock);
  TNode* NodeAt(int32_t Index) REQUIRES(DriveLock);

  // Number 0 assigns the smallest free number (a leftover cache file of that
  // name is deleted); any other number is taken as it is, and one already taken
  // is an internal error.
  void AssignCacheNumber(TFile* File, int32_t Number) REQUIRES(DriveLock);
  void ReleaseCacheNumber(TFile* File) REQUIRES(DriveLock);
  int32_t CacheFileCount() REQUIRES(DriveLock);

  // Start-up check of the cache directory against the files of the tree.
  void CheckCacheDirectory() REQUIRES(DriveLock);

  // Whole-file work on cache files. Each is called under the drive lock and
  // does its file I/O with the lock left, so callers look at the tree again
  // afterwards.
  //
  // A plain copy of the whole cache file at TargetPath (mode 0600). The file
  // is not held still meanwhile: its content may change during the copy,
  // which the caller sees in ModifyCount (and ContentChanging) afterwards.
  // A copy that comes out shorter or longer than the file's size at its end
  // fails (517) unless the content changed meanwhile.
  bool CopyOutPlain(TFile* File, const std::string& TargetPath, int32_t& ErrorCode, std::string& ErrorText)
      REQUIRES(DriveLock);
  // Scrambles the part of the cache file beyond CachedSize, which then covers
  // the whole cache file.
  bool ScrambleTail(TFile* File) REQUIRES(DriveLock);
  // Stores a download: bytes [CachedSize, end) of PlainPath (the file's
  // plain content from offset 0) go scrambled to the cache file, which
  // CachedSize then covers. PlainPath holds exactly Size bytes, or with
  // Partial at most Size (a download stopped early). False (errno in Error)
  // when the bytes could not be stored or the file left the tree meanwhile.
  bool StoreDownload(TFile* File, const std::string& PlainPath, int& Error, bool Partial = false)
      REQUIRES(DriveLock);
  // Called in the thread of a CopyOutPlain, without the drive lock, after
  // each block copied; nothing here.
  virtual void CopyOutProgress(TFile* File, int64_t Copied) {}

  TClock& Clock() const { return clock_; }
  uint32_t TickCount() { return uint32_t(clock_.TickCount()); }

  // Set before any thread runs.
  void SetShellNotifyHook(TShellNotifyHook Hook) EXCLUDES(DriveLock);
  // Queued under the lock; delivered when the lock is left.
  void NotifyShell(TShellChange Change, const std::string& Path) REQUIRES(DriveLock);

  // Removes a cache file's name at once; a large file's blocks (which take
  // time to free) are freed when the lock is left, by the close of a
  // descriptor held on it until then.
  void DeleteCacheFile(const std::string& Path) REQUIRES(DriveLock);

  // Content pins (TFile): under the lock, waits with the lock left until
  // Ready() holds (called under the lock), looking again each time a pin is
  // let go.
  void AwaitContent(const std::function<bool()>& Ready) REQUIRES(DriveLock);
  // Under the lock: a pin was let go.
  void ContentReleased() REQUIRES(DriveLock) EXCLUDES(contentMutex_);

 protected:
  // Called by Unlock once the lock is left; nothing here.
  virtual void Left() {}

  std::vector<TNode*> Nodes GUARDED_BY(DriveLock);       // creation order, no reference held
  std::vector<TFile*> CacheFiles GUARDED_BY(DriveLock);  // ascending CacheNumber, no reference held

 private:
  Platform::TMutex mutex_;
  std::atomic<std::thread::id> owner_{};

  struct TNotice {
    TShellChange Change;
    std::string Path;
  };
  TClock& clock_;
  int64_t cacheUsed_ GUARDED_BY(DriveLock) = 0;
  TShellNotifyHook shellNotify_ GUARDED_BY(DriveLock);
  std::vector<TNotice> notices_ GUARDED_BY(DriveLock);
  // Lock order: the drive lock, then this one (a leaf).
  Platform::TMutex contentMutex_;
  Platform::TCondition contentReleased_;
  uint64_t contentReleases_ GUARDED_BY(contentMutex_) = 0;  // moved under the drive lock too
  std::vector<Platform::TFd> closeLater_ GUARDED_BY(DriveLock);  // descriptors of deleted cache files
};

// Holds the drive lock for the length of a scope.
class SCOPED_CAPABILITY TLockGuard {
 public:
  explicit TLockGuard(TTreeOwner& Owner) ACQUIRE(DriveLock) : owner_(Owner) { owner_.Lock(); }
  ~TLockGuard() RELEASE() { owner_.Unlock(); }
  TLockGuard(const TLockGuard&) = delete;
  TLockGuard& operator=(const TLockGuard&) = delete;

 private:
  TTreeOwner& owner_;
};

// Leaves the drive lock, which the caller holds, for the length of a scope:
// the I/O or the wait done in it runs in the open. Callers look at the tree
// again afterwards.
class SCOPED_CAPABILITY TUnlockGuard {
 public:
  explicit TUnlockGuard(TTreeOwner& Owner) RELEASE(DriveLock) : owner_(Owner) { owner_.Unlock(); }
  // A scoped capability's destructor undoes what its constructor did.
  ~TUnlockGuard() RELEASE() { owner_.Lock(); }
  TUnlockGuard(const TUnlockGuard&) = delete;
  TUnlockGuard& operator=(const TUnlockGuard&) = delete;

 private:
  TTreeOwner& owner_;
};

// Children of a folder by name: sorted, exact byte-wise comparison, no
// duplicates.
class TChildList {
 public:
  TNode* Find(const std::string& Name) const;
  // A duplicate name is an internal error.
  void Add(const std::string& Name, TNode* Node);
  bool Remove(const std::string& Name, TNode* Node);
  int32_t Count() const { return int32_t(items_.size()); }
  TNode* At(int32_t Index) const { return items_[size_t(Index)].second; }
  const std::string& NameAt(int32_t Index) const { return items_[size_t(Index)].first; }

 private:
  std::vector<std::pair<std::string, TNode*>> items_;
};

class TNode : public TReferred {
 public:
  TTreeOwner* const Owner;
  TFolder* ServerParent = nullptr;
  TFolder* LocalParent = nullptr;
  std::string ServerName;
  std::string LocalName;
  TDateTime CreationTime = 0;
  TDateTime LastWriteTime = 0;
  TDateTime LastAccessTime = 0;
  int64_t Size = 0;
  bool Discarded = false;
  std::vector<TNodeHandle*> Handles;  // no reference held
  uint8_t AccessUnion = 0;
  uint8_t ShareIntersection = kShareAll;
  bool Mark = false;
  std::atomic<int32_t> OpenCount{0};
  // The tree's ChangeCount at this node's last change: a link, a name, the
  // content or a date changed (for a folder: also an entry came or went).
  uint64_t Changed = 0;
  // Its LastWriteTime was set on the drive and still has to reach the server.
  bool DateChanged = false;
  // Under the lock: records a change of this node now.
  void Touch() REQUIRES(DriveLock) { Changed = ++Owner->ChangeCount; }

  // Every change of the tree below runs under the drive lock.
  virtual void SetServerParent(TFolder* Folder) REQUIRES(DriveLock);
  virtual void SetLocalParent(TFolder* Folder) REQUIRES(DriveLock);
  virtual void AddHandle(TNodeHandle* Handle) REQUIRES(DriveLock);
  virtual void RemoveHandle(TNodeHandle* Handle) REQUIRES(DriveLock);
  // The node disappears: it leaves both views, its open handles are
  // invalidated. One-way. Never for the root.
  virtual void Discard() REQUIRES(DriveLock);
  virtual bool IsFolder() const = 0;
  virtual void Save(IRecord& Writer) REQUIRES(DriveLock);
  virtual void Load(IRecord& Reader) REQUIRES(DriveLock);

  // An empty node of the owner's file (or folder) class, no parent.
  static TNode* CreateEmpty(TTreeOwner* Owner, bool Folder) REQUIRES(DriveLock);

  // A new handle with one reference owned by the caller.
  TNodeHandle* OpenHandle(uint8_t Access, uint8_t Share, bool DeleteOnClose) REQUIRES(DriveLock);
  bool HasHandles() REQUIRES(DriveLock);
  // Tear-down for the owner's ClearNodes: both parents and all handles go.
  void Dismantle() REQUIRES(DriveLock);
  // "\a\b\" for a folder b in a; "\" for the root.
  std::string LocalFolderPath() const;

 protected:
  explicit TNode(TTreeOwner* Owner) REQUIRES(DriveLock);
  // The last reference may go with or without the drive lock.
  ~TNode() override;
  // The full constructor's work, after the node has its class.
  void Construct(TFolder* ServerParent, TFolder* LocalParent, const std::string& ServerName,
                 const std::string& LocalName, TDateTime Creation, TDateTime LastWrite, TDateTime LastAccess,
                 int64_t Size) REQUIRES(DriveLock);
  // Runs Build on a node still held by its construction, then ends the hold;
  // if Build raises, the node is taken apart and freed.
  template <class T, class F>
  static T* Built(T* Node, F&& Build) REQUIRES(DriveLock) {
    try {
      Build();
    } catch (...) {
      Node->Dismantle();
      Node->Release();
      throw;
    }
    Node->EndConstruction();
    return Node;
  }
  void RecomputeHandleUnion() REQUIRES(DriveLock);
  void InvalidateHandles() REQUIRES(DriveLock);
};

class TFile : public TNode {
 public:
  explicit TFile(TTreeOwner* Owner) : TNode(Owner) {}

  int32_t CacheNumber = 0;
  std::string CacheName;
  Platform::TFd CacheHandle;
  int64_t CachedSize = 0;
  bool Modified = false;
  bool KeepCache = false;
  // Bumped by every local change: an upload clears Modified only when no
  // change came in while it ran.
  uint64_t ModifyCount = 0;
  // The file-system host was given this node's content before: pages it kept
  // are still good (content changes go through the host, a server change
  // makes a new node).
  bool KernelPagesValid = false;
  // Pins on the cache file while its I/O runs outside the drive lock. Reads
  // of cached bytes share it; a change of the cached bytes or of their
  // extent (write, resize, reset) has it alone and waits for the reads; a
  // download's tail (bytes beyond CachedSize, which no read looks at) only
  // excludes changes. A change waiting holds off new reads. Each pin also
  // holds a reference, so the cache number and file stay with the node.
  int32_t ContentReaders = 0;
  bool ContentChanging = false;
  bool TailChanging = false;
  int32_t ChangesWaiting = 0;
  // Whole-file copies in progress: the cache file is not dropped meanwhile.
  int32_t ContentCopies = 0;
  bool ContentBusy() const {
    return ContentReaders > 0 || ContentChanging || TailChanging || ChangesWaiting > 0 || ContentCopies > 0;
  }

  // CacheNumber: -1 none, 0 a new one, > 0 exactly this one.
  static TFile* Create(TTreeOwner* Owner, TFolder* ServerParent, TFolder* LocalParent, const std::string& ServerName,
                       const std::string& LocalName, TDateTime Creation, TDateTime LastWrite, TDateTime LastAccess,
                       int64_t Size, int32_t CacheNumber) REQUIRES(DriveLock);
  static TFile* CreateLocal(TTreeOwner* Owner, TDateTime Time, const std::string& Name, TFolder* LocalParent)
      REQUIRES(DriveLock);
  static TFile* CreateFromServer(TTreeOwner* Owner, int64_t Size, TDateTime Creation, TDateTime LastWrite,
                                 TDateTime LastAccess, const std::string& Name, TFolder* Parent)
      REQUIRES(DriveLock);
  static int64_t SizeDelta(int64_t A, int64_t B) { return A - B; }

  bool IsFolder() const override { return false; }
  // Also frees its cache file at once when nothing reads or writes it: the
  // node may be held a while longer (the session keeps the nodes it wrote
  // about until its next full save), its content is needed no more.
  void Discard() override REQUIRES(DriveLock);
  void Save(IRecord& Writer) override REQUIRES(DriveLock);
  void Load(IRecord& Reader) override REQUIRES(DriveLock);

  // Cache file mode 0600, created when missing.
  bool OpenCache() REQUIRES(DriveLock);
  void CloseCache() REQUIRES(DriveLock);
  std::string CachePath();
  void SetCachedSize(int64_t NewSize) REQUIRES(DriveLock);
  void MarkModified() REQUIRES(DriveLock);
  void MarkKeepCache() { KeepCache = !Discarded; }
  // Drops the cached content unless the file is modified, open, or its
  // cache file is in use.
  void DropCacheIfIdle() REQUIRES(DriveLock);
  // Empties the content (the file is modified). Leaves the lock until no
  // read or change of the cache file runs.
  void ResetContent() REQUIRES(DriveLock);

  // Content I/O of the file-system operations, scrambled in the cache file.
  // Each pins the file under the drive lock, does its file I/O with the lock
  // left, then takes the lock back to publish sizes and dates; false with
  // errno in Error on failure. A file discarded meanwhile fails with EIO.
  //
  // Reads up to Length bytes at Offset, never past Size; those bytes must
  // all be cached (EIO otherwise). No change runs during the read.
  bool ReadContent(void* Buffer, size_t Length, int64_t Offset, size_t& Done, int& Error) REQUIRES(DriveLock);
  // Writes at Offset (or at the end with ToEnd). The whole content must be
  // cached (EIO otherwise). Bytes between the old end and Offset read as
  // zeros. Size and CachedSize follow; the file is modified.
  bool WriteContent(const void* Buffer, size_t Length, int64_t Offset, bool ToEnd, int& Error)
      REQUIRES(DriveLock);
  // Truncates or extends to NewSize; extended bytes read as zeros. What is
  // kept must be cached (EIO otherwise).
  bool SetContentSize(int64_t NewSize, int& Error) REQUIRES(DriveLock);

 protected:
  ~TFile() override;

 private:
  friend class TContentPin;
};

class TFolder : public TNode {
 public:
  explicit TFolder(TTreeOwner* Owner) : TNode(Owner) {}

  TChildList ServerChildren;
  TChildList LocalChildren;
  bool ReadOnly = false;
  bool Listed = false;
  uint32_t ListedTick = 0;

  static TFolder* Create(TTreeOwner* Owner, TFolder* ServerParent, TFolder* LocalParent,
                         const std::string& ServerName, const std::string& LocalName, TDateTime Creation,
                         TDateTime LastWrite, TDateTime LastAccess, int64_t Size) REQUIRES(DriveLock);
  static TFolder* CreateLocal(TTreeOwner* Owner, TDateTime Time, const std::string& Name, TFolder* LocalParent)
      REQUIRES(DriveLock);
  static TFolder* CreateRoot(TTreeOwner* Owner) REQUIRES(DriveLock);
  static int64_t DefaultSize() { return 0; }

  bool IsFolder() const override { return true; }
  void Discard() override REQUIRES(DriveLock);
  void Save(IRecord& Writer) override REQUIRES(DriveLock);
  void Load(IRecord& Reader) override REQUIRES(DriveLock);

  TNode* FindLocalChild(const std::string& Name) const { return LocalChildren.Find(Name); }
  bool HasServerChild(const std::string& Name) const { return ServerChildren.Find(Name) != nullptr; }
  int32_t ServerChildCount() const { return ServerChildren.Count(); }
  TNode* ServerChildAt(int32_t I) const { return ServerChildren.At(I); }
  int32_t LocalChildCount() const { return LocalChildren.Count(); }
  TNode* LocalChildAt(int32_t I) const { return LocalChildren.At(I); }
  void SetListed(bool Value) REQUIRES(DriveLock);
};

// One open handle on a node; holds a reference on the node until the node is
// discarded (then Invalid is set and the discard gave the references back).
class TNodeHandle : public TReferred {
 public:
  TNodeHandle(TNode* Node, uint8_t Access, uint8_t Share, bool DeleteOnClose) REQUIRES(DriveLock);
  TNode* const Node;
  bool Invalid = false;
  uint8_t Access;
  uint8_t Share;
  bool DeleteOnClose;

 protected:
  ~TNodeHandle() override;
};

// The local date and time in the short date and long time formats, as the log shows dates.
std::string DateTimeText(TDateTime Time);

// A "\" in a name, which the drive's paths use as their separator, is held
// in the tree as the private-use character U+F05C (as Samba's name mapping
// does): the mount shows it as "\", the server gets "\".
inline constexpr const char* kBackslashInside = "\xEF\x81\x9C";
// A name as the server has it, from its tree form, and back.
std::string ServerNameOf(const std::string& TreeName);
std::string TreeNameOf(const std::string& ServerName);

// "/a/b" of a node in the server view ("" for the root); the names as the
// server has them.
std::string ServerPath(TNode* Node) REQUIRES(DriveLock);
// "/a/b/" of a folder in the server view ("/" for the root); a child's path
// is this followed by ServerNameOf(its name).
inline std::string ServerFolderPath(TNode* Folder) REQUIRES(DriveLock) { return ServerPath(Folder) + "/"; }

}  // namespace dvdrv
