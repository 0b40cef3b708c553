// The drive's file-system operations: what each callback of the table does on
// the tree. They run on the host's threads under the drive lock and leave it
// to wait for the reader threads and for the cache-file I/O (TFile's content
// functions); no operation talks to the server.
#include <algorithm>
#include <cstring>

#include "dvdrv/Dokan.h"
#include "dvdrv/Drive.h"

namespace dvdrv {

// Filled by Resolve. Node carries the context's reference. Name is the last path component, and
// Parent is that component's folder. Both are set even when no node is found, so the create
// operations can build the missing entry there.
struct TDrive::TLookup {
  TNode* Node = nullptr;       // held by the context
  TRef<TFolder> Parent;        // the local parent, or nil
  std::string Name;            // the last path component
};

namespace {

// Only the read-data, write-data and delete bits of the host's mask survive. An open for
// attributes alone maps to 0, so on the access side it conflicts with no other handle.
uint8_t AccessBits(uint32_t Access) {
  return uint8_t(((Access & kFileReadData) ? kAccessRead : 0) | ((Access & kFileWriteData) ? kAccessWrite : 0) |
                 ((Access & kDeleteAccess) ? kAccessDelete : 0));
}

// Only the three share flags are mapped. Any other bit of the host's share mode is dropped.
uint8_t ShareBits(uint32_t Share) {
  return uint8_t(((Share & kFileShareRead) ? kShareRead : 0) | ((Share & kFileShareWrite) ? kShareWrite : 0) |
                 ((Share & kFileShareDelete) ? kShareDelete : 0));
}

// A new handle conflicts with the open ones when it denies what they were
// granted, or asks for what they deny.
bool Conflicts(TNode* Node, uint8_t Access, uint8_t Share) {
  // AccessUnion holds what the open handles were granted, and ShareIntersection holds what all of
  // them allow. For example, if a handle is open for read and the new one shares only write, read
  // & ~write is nonzero and the open conflicts. Both masks are cut to kShareAll, so access and
  // share bits are compared position by position.
  return (Node->AccessUnion & ~Share & kShareAll) != 0 || (Access & ~Node->ShareIntersection & kShareAll) != 0;
}

// Names the server side cannot hold.
// 0 for a name the drive can store, else the result that refuses it.
int32_t NameRefused(const std::string& Name) {
  // The length test comes first, so an overlong name is refused with the range error even if it
  // also holds a separator.
  if (Name.size() > kMaxNameBytes) return kErrorFilenameExcedRange;
  // The set is built with an explicit length of 3 so that the NUL character is part of it. A plain
  // literal would end the set before it.
  const bool valid = !Name.empty() && Name != "." && Name != ".." &&
                     Name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
  return valid ? 0 : kErrorInvalidName;
}

// A node without a local parent is never read-only by this test.
bool ParentReadOnly(TNode* Node) { return Node->LocalParent && Node->LocalParent->ReadOnly; }

// The context's handle, and whether it allows Bits.
bool HandleAllows(TDokanFileInfo* Info, uint8_t Bits) {
  // False when the context has no handle. Every bit in Bits must have been granted.
  return Info->ContextHandle && (Info->ContextHandle->Access & Bits) == Bits;
}

// A context without a handle is never invalid.
bool HandleInvalid(TDokanFileInfo* Info) { return Info->ContextHandle && Info->ContextHandle->Invalid; }

// Releases the context at the end of an operation unless the operation keeps
// it (an open that succeeded, or a context the host gave).
class TContextScope {
 public:
  // keep_ starts true when the host handed in a context that already had a node, so the scope
  // never releases it. A node that Resolve attached during the operation is released unless Keep
  // is called.
  TContextScope(TDrive& Drive, TDokanFileInfo* Info, void (TDrive::*Release)(TDokanFileInfo*, bool))
      : drive_(Drive), info_(Info), release_(Release), keep_(Info->ContextNode != nullptr) {}
  // Each operation declares the scope after its lock guard, so this runs first on return, still
  // under the drive lock.
  ~TContextScope() { (drive_.*release_)(info_, keep_); }
  void Keep() { keep_ = true; }

 private:
  TDrive& drive_;
  TDokanFileInfo* info_;
  void (TDrive::*release_)(TDokanFileInfo*, bool);
  bool keep_;
};

}  // namespace

// ---- lookups ----

bool TDrive::EnsureListed(TFolder* Folder, TDokanFileInfo* Info) {
  // A folder already listed, or discarded, has nothing to wait for.
  if (Folder->Listed || Folder->Discarded) return true;
  // If no request is returned, the call reports false without waiting.
  TReaderListRequest* request = ReaderRunner->RequestListing(Folder);
  if (!request) return false;
  // The reference keeps the folder alive while the lock is down, when another thread could drop
  // its last reference.
  TRef<TFolder> hold(Folder);
  TUnlockGuard unlocked(*this);
  // WaitRequest is given a callback that pushes the host's timeout for this operation out by the
  // given milliseconds, so a slow listing does not outlast it.
  return WaitRequest(request, [this, Info](int64_t ms) { return Dokan().ResetTimeout(uint32_t(ms), Info); });
}

// The path is walked from Root one backslash-separated component at a time, and each folder on the
// way is listed before it is searched. For "a\b\c" the walk lists Root, finds a, lists a, finds b,
// lists b, and returns b with LastName "c". A missing, non-folder or discarded intermediate gives
// an empty reference and leaves LastName unset.
TRef<TFolder> TDrive::LookupParent(const std::string& Path, std::string& LastName, TDokanFileInfo* Info) {
  TRef<TFolder> folder(Root);
  size_t start = 0;
  while (true) {
    // The listing's result is ignored: if it failed, the search uses whatever children the tree
    // already has.
    EnsureListed(folder.get(), Info);
    size_t sep = Path.find('\\', start);
    if (sep == std::string::npos) {
      LastName = Path.substr(start);
      return folder;
    }
    TNode* child = folder->FindLocalChild(Path.substr(start, sep - start));
    if (!child || !child->IsFolder() || child->Discarded) return {};
    folder = TRef<TFolder>(static_cast<TFolder*>(child));
    start = sep + 1;
  }
}

// With a node already in the context, that node is reused without a new reference. Otherwise the
// path is looked up, and the found node is referenced and stored in the context for the caller's
// scope to release. On false, Parent and Name may still be set for a create.
bool TDrive::Resolve(const std::string& Path, TDokanFileInfo* Info, TLookup& Result) {
  if (Info->ContextNode) {
    // A discarded node gave the context's reference back: it may be gone.
    if (HandleInvalid(Info)) return false;
    Result.Node = Info->ContextNode;
    Result.Parent = TRef<TFolder>(Result.Node->LocalParent);
    Result.Name = Result.Node->LocalName;
    // Result is filled even for a discarded node, but the lookup fails.
    return !Result.Node->Discarded;
  }
  TNode* node = nullptr;
  // The empty path is the root itself, and Parent stays nil.
  if (Path.empty()) {
    node = Root;
  } else {
    Result.Parent = LookupParent(Path, Result.Name, Info);
    // A discarded parent counts as a missing path. Parent is cleared so callers answer path not
    // found.
    if (!Result.Parent || Result.Parent->Discarded) {
      Result.Parent.Reset();
      return false;
    }
    node = Result.Parent->FindLocalChild(Result.Name);
    if (!node || node->Discarded) return false;
  }
  // This reference belongs to the context, and ReleaseContext gives it back.
  node->AddRef();
  Info->ContextNode = node;
  Result.Node = node;
  return true;
}

// Both context fields are cleared before anything is released, so the context never points at a
// released node or handle. With Keep, nothing happens.
void TDrive::ReleaseContext(TDokanFileInfo* Info, bool Keep) {
  if (Keep) return;
  TNode* node = Info->ContextNode;
  TNodeHandle* handle = Info->ContextHandle;
  Info->ContextNode = nullptr;
  Info->ContextHandle = nullptr;
  bool invalid = false;
  TRef<TFile> written;
  if (handle) {
    invalid = handle->Invalid;
    // Whether the node had writers is decided before the handle goes, because AccessUnion still
    // includes this handle's own write bit here.
    if (!invalid && node && !node->IsFolder() && !node->Discarded && (node->AccessUnion & kAccessWrite))
      written = TRef<TFile>(static_cast<TFile*>(node));
    handle->Release();
    // The upload starts when the last writer closes.
    if (written && written->Modified && !(written->AccessUnion & kAccessWrite) && written->LocalParent &&
        !written->Discarded)
      WriterRunner->EnqueueWrite(written.get());
  }
  // For an invalid handle the context's node reference was already given back, so it is not
  // released a second time.
  if (node && !invalid) node->Release();
}

// A context that has a node but no handle (one Resolve attached) gets a handle that shares
// everything and is not delete-on-close. It lives and dies with the context. An existing handle is
// used as it is, so callers check what it grants with HandleAllows.
int32_t TDrive::OpenTemporary(TDokanFileInfo* Info, uint8_t Access) {
  if (Info->ContextHandle) return 0;
  if (!Info->ContextNode) return kErrorInvalidHandle;
  // A read-only share refuses changes up front, not at upload.
  if ((Access & (kAccessWrite | kAccessDelete)) && ParentReadOnly(Info->ContextNode)) return kErrorAccessDenied;
  Info->ContextHandle = Info->ContextNode->OpenHandle(Access, kShareAll, false);
  return 0;
}

// Asks the readers to cache the file up to Target. No request means nothing is left to fetch.
// Callers ignore the result and test CachedSize themselves, and each holds its own reference to
// the file across the unlocked wait.
bool TDrive::WaitContent(TFile* File, int64_t Target, TDokanFileInfo* Info) {
  TReaderReadRequest* request = ReaderRunner->RequestRead(File, Target);
  if (!request) return true;
  TUnlockGuard unlocked(*this);
  return WaitRequest(request, [this, Info](int64_t ms) { return Dokan().ResetTimeout(uint32_t(ms), Info); });
}

// The reference keeps the node alive once it is unlinked, since its parent may have held the last
// one. Children are detached last-first, so the count shrinks on each pass. Every child's delete
// is queued before the delete of the folder holding it.
void TDrive::DetachForDelete(TNode* Node) {
  TRef<TNode> hold(Node);
  // The parent's write time is updated first, while LocalParent still points at it.
  EntriesChanged(Node->LocalParent);
  Node->SetLocalParent(nullptr);
  if (Node->IsFolder()) {
    TFolder* folder = static_cast<TFolder*>(Node);
    while (folder->LocalChildCount() > 0) DetachForDelete(folder->LocalChildAt(folder->LocalChildCount() - 1));
  }
  WriterRunner->EnqueueDelete(Node);
}

// Zero or negative times are unknown and give an empty file time. Otherwise ServerOffset is
// subtracted to get local time, which is then converted through Unix time. SetFileTime applies the
// reverse.
Platform::TFileTime TDrive::NodeFileTime(TDateTime Time) {
  if (Time <= 0) return {};
  return Platform::UnixToFileTime(Platform::LocalDateTimeToUnix(Time - ServerOffset()));
}

void TDrive::FillInformation(TNode* Node, bool ReadOnlyParent, uint32_t& Attributes, Platform::TFileTime& Creation,
                             Platform::TFileTime& LastAccess, Platform::TFileTime& LastWrite, uint64_t& Size) {
  // Folders are reported as directories only, never read-only. Files are read-only exactly when
  // their parent is.
  Attributes = Node->IsFolder() ? kAttributeDirectory : ReadOnlyParent ? kAttributeReadOnly : kAttributeNormal;
  Creation = NodeFileTime(Node->CreationTime);
  LastAccess = NodeFileTime(Node->LastAccessTime);
  LastWrite = NodeFileTime(Node->LastWriteTime);
  // A negative size is reported as 0, and folders always report 0.
  Size = Node->IsFolder() ? 0 : uint64_t(std::max<int64_t>(0, Node->Size));
}

// ---- operations ----

int32_t TDrive::CreateFile(const std::string& Path, uint32_t Access, uint32_t ShareMode, uint32_t Disposition,
                           uint32_t Flags, TDokanFileInfo* Info) {
  TLockGuard guard(*this);
  // An open must start on a fresh context, never on one that already holds a node.
  if (Info->ContextNode) return kErrorInvalidParameter;
  // The scope drops the reference Resolve takes unless one of the open paths calls Keep.
  TContextScope scope(*this, Info, &TDrive::ReleaseContext);
  const uint8_t access = AccessBits(Access), share = ShareBits(ShareMode);
  // The flag is stored in the handle, and Cleanup acts on it.
  const bool deleteOnClose = (Flags & kFlagDeleteOnClose) != 0;
  TLookup found;
  if (Resolve(Path, Info, found)) {
    TNode* node = found.Node;
    if (node->IsFolder()) {
      // Folders accept only the two open dispositions. A create or truncate aimed at a folder is
      // an invalid parameter.
      if (Disposition != kOpenExisting && Disposition != kOpenAlways) return kErrorInvalidParameter;
      // Folders of a read-only share, and the share itself, stay.
      if ((access & kAccessDelete) && (static_cast<TFolder*>(node)->ReadOnly || ParentReadOnly(node)))
        return kErrorAccessDenied;
      Info->IsDirectory = true;
      // Folder handles skip the sharing check and are never delete-on-close.
      Info->ContextHandle = node->OpenHandle(access, share, false);
      scope.Keep();
      // A negated code is a success that also reports that the object already existed. Folders
      // return it for both open dispositions.
      return -kErrorAlreadyExists;
    }
    TFile* file = static_cast<TFile*>(node);
    switch (Disposition) {
      case kCreateNew:
        return kErrorFileExists;
      case kCreateAlways:
      case kTruncateExisting:
        // Truncation requires the write bit in this open's own access.
        if (!(access & kAccessWrite)) return kErrorInvalidAccess;
        if (Conflicts(file, access, share)) return kErrorSharingViolation;
        // The sharing check runs before the read-only test, so a conflict is reported as a sharing
        // violation first.
        if (ParentReadOnly(file)) return kErrorAccessDenied;
        Info->ContextHandle = file->OpenHandle(access, share, deleteOnClose);
        // The content is emptied, and from now on the kernel's cached pages match it.
        file->ResetContent();
        file->KernelPagesValid = true;
        scope.Keep();
        return Disposition == kCreateAlways ? -kErrorAlreadyExists : 0;
      case kOpenExisting:
      case kOpenAlways:
        // A read-only share refuses changes up front, not at upload.
        if ((access & (kAccessWrite | kAccessDelete)) && ParentReadOnly(file)) return kErrorAccessDenied;
        if (Conflicts(file, access, share)) return kErrorSharingViolation;
        Info->ContextHandle = file->OpenHandle(access, share, deleteOnClose);
        // The host keeps the kernel's page cache only if the pages were valid before this open,
        // and then they are marked valid.
        Info->KeepCache = file->KernelPagesValid;
        file->KernelPagesValid = true;
        scope.Keep();
        return Disposition == kOpenExisting ? 0 : -kErrorAlreadyExists;
      default:
        return kErrorInvalidParameter;
    }
  }
  // Reached when no node exists at the path or the one found is discarded.
  switch (Disposition) {
    case kCreateNew:
    case kCreateAlways:
    case kOpenAlways: {
      // A nil parent means a folder on the path is missing.
      if (!found.Parent) return kErrorPathNotFound;
      if (int32_t r = NameRefused(found.Name)) return r;
      if (found.Parent->ReadOnly) return kErrorAccessDenied;
      // The file is placed in the tree now. The create on the server is only queued.
      TFile* file = TFile::CreateLocal(this, CurrentTime(), found.Name, found.Parent.get());
      EntriesChanged(found.Parent.get());
      // The context's reference, matching what Resolve takes for a found node.
      file->AddRef();
      Info->ContextNode = file;
      Info->ContextHandle = file->OpenHandle(access, share, deleteOnClose);
      file->KernelPagesValid = true;
      WriterRunner->EnqueueCreate(file);
      scope.Keep();
      return 0;
    }
    case kOpenExisting:
    case kTruncateExisting:
      return kErrorFileNotFound;
    default:
      return kErrorInvalidParameter;
  }
}

int32_t TDrive::OpenDirectory(const std::string& Path, TDokanFileInfo* Info) {
  TLockGuard guard(*this);
  if (Info->ContextNode) return kErrorInvalidParameter;
  TContextScope scope(*this, Info, &TDrive::ReleaseContext);
  TLookup found;
  if (!Resolve(Path, Info, found) || !found.Node->IsFolder()) return kErrorPathNotFound;
  Info->IsDirectory = true;
  // Opened with kShareAll both as access and as share, so the folder handle neither denies nor is
  // denied.
  Info->ContextHandle = found.Node->OpenHandle(kShareAll, kShareAll, false);
  scope.Keep();
  return 0;
}

int32_t TDrive::CreateDirectory(const std::string& Path, TDokanFileInfo* Info) {
  TLockGuard guard(*this);
  // A context the host already gave is reused by Resolve and answers already exists.
  TContextScope scope(*this, Info, &TDrive::ReleaseContext);
  TLookup found;
  if (Resolve(Path, Info, found)) return kErrorAlreadyExists;
  if (!found.Parent) return kErrorPathNotFound;
  if (int32_t r = NameRefused(found.Name)) return r;
  if (found.Parent->ReadOnly) return kErrorAccessDenied;
  TFolder* folder = TFolder::CreateLocal(this, CurrentTime(), found.Name, found.Parent.get());
  EntriesChanged(found.Parent.get());
  // A reference is held across the queueing of the create.
  TRef<TFolder> hold(folder);
  WriterRunner->EnqueueCreate(folder);
  // No handle is opened. The context holds no node, so the scope has nothing to release.
  Info->IsDirectory = true;
  return 0;
}

int32_t TDrive::Cleanup(const std::string& Path, TDokanFileInfo* Info) {
  TRef<TNode> deleted;
  {
    TLockGuard guard(*this);
    TLookup found;
    // With no node in the context, whatever handle it holds is still cleared before the error is
    // returned.
    if (!Info->ContextNode || !Resolve(Path, Info, found)) {
      ReleaseContext(Info, false);
      return kErrorInvalidHandle;
    }
    // The deletion is triggered either by the host's delete-on-close flag or by the flag stored in
    // the handle at open.
    if (Info->DeleteOnClose || (Info->ContextHandle && Info->ContextHandle->DeleteOnClose)) {
      DetachForDelete(found.Node);
      // The reference keeps the detached node alive through ReleaseContext and the save made after
      // the lock is dropped.
      deleted = TRef<TNode>(found.Node);
    }
    // The parent reference is dropped while the lock is still held.
    found.Parent.Reset();
    ReleaseContext(Info, false);
  }
  // The deletion is in the session before unlink() returns (a failed record
  // is reported by the save, which unmounts for what is not a full disk).
  if (deleted) SaveNodeState(deleted.get());
  return 0;
}

int32_t TDrive::CloseFile(const std::string& Path, TDokanFileInfo* Info) {
  TLockGuard guard(*this);
  // Releases whatever the context holds. Path is not used.
  ReleaseContext(Info, false);
  return 0;
}

int32_t TDrive::ReadFile(const std::string& Path, void* Buffer, uint32_t Length, uint32_t* Read, int64_t Offset,
                         TDokanFileInfo* Info) {
  TLockGuard guard(*this);
  *Read = 0;
  TContextScope scope(*this, Info, &TDrive::ReleaseContext);
  TLookup found;
  // An invalid handle means the open node went away, and reads of it are answered as I/O errors
  // rather than as a missing file.
  if (!Resolve(Path, Info, found)) return HandleInvalid(Info) ? kErrorReadFault : kErrorFileNotFound;
  if (found.Node->IsFolder()) return kErrorInvalidAccess;
  // Only a context without a handle gets a temporary read handle. An existing handle is not
  // checked for read access.
  if (int32_t r = OpenTemporary(Info, kAccessRead)) return r;
  TRef<TFile> file(static_cast<TFile*>(found.Node));
  const int64_t target = Offset + int64_t(Length);
  // The wait happens only if the read reaches past the cache and the file is not yet fully cached.
  // For Offset 100 and Length 50 the target is 150, so with 120 of 200 bytes cached the readers
  // fill up to 150.
  if (target > file->CachedSize && file->CachedSize < file->Size) WaitContent(file.get(), target, Info);
  if (HandleInvalid(Info)) return kErrorReadFault;
  // A read that starts at or past the end succeeds with 0 bytes.
  if (Offset >= file->Size) return 0;
  // Bytes that could not be had are a read error, never a short read: the
  // kernel would take one for the end of the file.
  if (file->CachedSize < std::min(target, file->Size)) return kErrorReadFault;
  // The cache file is read without the drive lock; a change that comes
  // first (a truncation) is seen in the size the read stops at.
  size_t done = 0;
  int error = 0;
  // done may be less than Length when the read crosses the end of the file.
  if (!file->ReadContent(Buffer, Length, Offset, done, error)) return WindowsErrorOfSystemError(error, false);
  *Read = uint32_t(done);
  return 0;
}

int32_t TDrive::WriteFile(const std::string& Path, const void* Buffer, uint32_t Length, uint32_t* Written,
                          int64_t Offset, TDokanFileInfo* Info) {
  TLockGuard guard(*this);
  *Written = 0;
  TContextScope scope(*this, Info, &TDrive::ReleaseContext);
  TLookup found;
  if (!Resolve(Path, Info, found)) return HandleInvalid(Info) ? kErrorReadFault : kErrorFileNotFound;
  if (found.Node->IsFolder()) return kErrorInvalidAccess;
  if (int32_t r = OpenTemporary(Info, kAccessWrite)) return r;
  // Unlike a read, a write requires the write bit in the handle.
  if (!HandleAllows(Info, kAccessWrite)) return kErrorInvalidAccess;
  TRef<TFile> file(static_cast<TFile*>(found.Node));
  // The whole content must be here before it changes.
  WaitContent(file.get(), file->Size, Info);
  if (HandleInvalid(Info)) return kErrorReadFault;
  if (file->CachedSize < file->Size) return kErrorReadFault;
  // An append starts at the current size. For example, with Size 1000 an append of 24 bytes ends
  // at 1024, and RoomFor checks the 24 bytes of growth.
  const int64_t end = (Info->WriteToEndOfFile ? file->Size : Offset) + int64_t(Length);
  if (int32_t r = RoomFor(end, file->Size)) return r;
  int error = 0;
  // On success the full Length is reported as written.
  if (!file->WriteContent(Buffer, Length, Offset, Info->WriteToEndOfFile, error))
    return WindowsErrorOfSystemError(error, true);
  *Written = Length;
  return 0;
}

int32_t TDrive::FlushFileBuffers(const std::string& Path, TDokanFileInfo* Info) {
  TRef<TFile> file;
  {
    TLockGuard guard(*this);
    // A context without a handle cannot be flushed.
    if (!HandleAllows(Info, kAccessWrite)) return kErrorInvalidAccess;
    TNode* node = Info->ContextNode;
    // A folder, a discarded node or an unmodified file has nothing to record.
    if (!node || node->IsFolder() || node->Discarded || !static_cast<TFile*>(node)->Modified) return 0;
    // The reference keeps the file alive for the save made outside the lock.
    file = TRef<TFile>(static_cast<TFile*>(node));
  }
  // What was written so far is recorded in the session before close()
  // returns: if the host is killed, the next mount finds the file modified and
  // uploads it. The page cache outlives the host, so no fsync here; the
  // cleaner's pass and the unmount make the session durable.
  return SaveFileState(file.get()) ? 0 : kErrorWriteFault;
}

int32_t TDrive::GetFileInformation(const std::string& Path, TByHandleFileInformation* Information,
                                   TDokanFileInfo* Info) {
  TLockGuard guard(*this);
  TContextScope scope(*this, Info, &TDrive::ReleaseContext);
  TLookup found;
  if (!Resolve(Path, Info, found)) return kErrorPathNotFound;
  *Information = TByHandleFileInformation{};
  uint64_t size = 0;
  FillInformation(found.Node, ParentReadOnly(found.Node), Information->FileAttributes, Information->CreationTime,
                  Information->LastAccessTime, Information->LastWriteTime, size);
  if (found.Node->IsFolder()) Info->IsDirectory = true;
  // The 64-bit size is split. For example, 0x140000000 gives high 1 and low 0x40000000.
  Information->FileSizeHigh = uint32_t(size >> 32);
  Information->FileSizeLow = uint32_t(size);
  Information->NumberOfLinks = 1;
  Information->VolumeSerialNumber = kVolumeSerial;
  return 0;
}

int32_t TDrive::FindFiles(const std::string& Path, const TFillFindData& Fill, TDokanFileInfo* Info) {
  TLockGuard guard(*this);
  TContextScope scope(*this, Info, &TDrive::ReleaseContext);
  TLookup found;
  if (!Resolve(Path, Info, found)) return HandleInvalid(Info) ? kErrorReadFault : kErrorPathNotFound;
  if (!found.Node->IsFolder()) return kErrorInvalidAccess;
  if (int32_t r = OpenTemporary(Info, kAccessRead)) return r;
  if (!HandleAllows(Info, kAccessRead)) return kErrorInvalidAccess;
  TRef<TFolder> folder(static_cast<TFolder*>(found.Node));
  EnsureListed(folder.get(), Info);
  if (HandleInvalid(Info)) return kErrorReadFault;
  // Offline is read once under the lock, so the whole listing uses one value.
  const bool offline = Offline;
  for (int32_t i = 0; i < folder->LocalChildCount(); ++i) {
    TNode* child = folder->LocalChildAt(i);
    // The recycled folder at the root is never listed.
    if (folder.get() == Root && child->LocalName == kRecycledName) continue;
    // While offline, only files whose whole content is cached are listed.
    if (offline && !child->IsFolder() && static_cast<TFile*>(child)->CachedSize != child->Size) continue;
    TFindData data;
    uint64_t size = 0;
    FillInformation(child, folder->ReadOnly, data.FileAttributes, data.CreationTime, data.LastAccessTime,
                    data.LastWriteTime, size);
    data.FileSizeHigh = uint32_t(size >> 32);
    data.FileSizeLow = uint32_t(size);
    // The copy leaves the last byte of FileName untouched.
    size_t n = std::min(child->LocalName.size(), sizeof data.FileName - 1);
    std::memcpy(data.FileName, child->LocalName.data(), n);
    // A nonzero answer from Fill stops the listing, which still succeeds.
    if (Fill(data, Info) != 0) break;
  }
  return 0;
}

// Nothing is removed here. This only answers whether the delete may happen, and Cleanup detaches
// the node when the context is marked delete-on-close.
int32_t TDrive::DeleteFile(const std::string& Path, TDokanFileInfo* Info) {
  TLockGuard guard(*this);
  TContextScope scope(*this, Info, &TDrive::ReleaseContext);
  TLookup found;
  if (!Resolve(Path, Info, found)) return kErrorFileNotFound;
  if (found.Node->IsFolder()) return kErrorInvalidAccess;
  if (ParentReadOnly(found.Node)) return kErrorAccessDenied;
  if (int32_t r = OpenTemporary(Info, kAccessDelete)) return r;
  // A handle without delete access is answered as a sharing violation.
  return HandleAllows(Info, kAccessDelete) ? 0 : kErrorSharingViolation;
}

int32_t TDrive::DeleteDirectory(const std::string& Path, TDokanFileInfo* Info) {
  TLockGuard guard(*this);
  TContextScope scope(*this, Info, &TDrive::ReleaseContext);
  TLookup found;
  if (!Resolve(Path, Info, found)) return kErrorPathNotFound;
  if (!found.Node->IsFolder()) return kErrorInvalidAccess;
  TRef<TFolder> folder(static_cast<TFolder*>(found.Node));
  // The root, folders that are themselves read-only, and folders inside a read-only share are
  // never deleted.
  if (folder.get() == Root || folder->ReadOnly || ParentReadOnly(folder.get())) return kErrorAccessDenied;
  if (int32_t r = OpenTemporary(Info, kAccessDelete)) return r;
  if (!HandleAllows(Info, kAccessDelete)) return kErrorInvalidAccess;
  // The folder is listed first, so the emptiness check also sees children that exist only on the
  // server.
  EnsureListed(folder.get(), Info);
  if (HandleInvalid(Info)) return kErrorReadFault;
  return folder->LocalChildCount() > 0 ? kErrorDirNotEmpty : 0;
}

int32_t TDrive::MoveFile(const std::string& Existing, const std::string& New, bool Replace, TDokanFileInfo* Info) {
  TRef<TNode> moved;
  // MoveNode does the work under the lock. The save runs after the lock is released.
  const int32_t result = MoveNode(Existing, New, Replace, Info, moved);
  // The new name is in the session before rename() returns, with what
  // happened to a file it replaced.
  if (result == 0 && moved) SaveNodeState(moved.get());
  return result;
}

int32_t TDrive::MoveNode(const std::string& Existing, const std::string& New, bool Replace, TDokanFileInfo* Info,
                         TRef<TNode>& Moved) {
  TLockGuard guard(*this);
  TContextScope scope(*this, Info, &TDrive::ReleaseContext);
  TLookup source;
  if (!Resolve(Existing, Info, source)) return kErrorPathNotFound;
  TRef<TNode> node(source.Node);
  if (node.get() == Root) return kErrorAccessDenied;
  // The same rule applies as for deletes: a read-only folder, or anything in a read-only parent,
  // stays put.
  if (node->IsFolder() ? static_cast<TFolder*>(node.get())->ReadOnly || ParentReadOnly(node.get())
                       : ParentReadOnly(node.get()))
    return kErrorAccessDenied;
  std::string newName;
  // An empty New gives no parent and so a path-not-found answer.
  TRef<TFolder> newParent = New.empty() ? TRef<TFolder>() : LookupParent(New, newName, Info);
  if (newParent && newParent->Discarded) newParent.Reset();
  TNode* target = newParent ? newParent->FindLocalChild(newName) : nullptr;
  if (target && target->Discarded) target = nullptr;
  if (target) {
    if (!Replace) return kErrorAlreadyExists;
    // Only a file may replace a file. Any folder on either side gives file exists.
    if (node->IsFolder() || target->IsFolder()) return kErrorFileExists;
    if (newParent->ReadOnly) return kErrorAccessDenied;
    // A move onto the node itself succeeds without change.
    if (target != node.get()) {
      // The replaced file's delete is queued before the move, and its detach already updated the
      // new parent's write time.
      DetachForDelete(target);
      EntriesChanged(node->LocalParent);
      node->SetLocalParent(nullptr);
      // The name changes while the node is detached, so the new parent takes it under the new
      // name.
      node->LocalName = newName;
      node->SetLocalParent(newParent.get());
      WriterRunner->EnqueueMove(node.get());
      Moved = node;
    }
    return 0;
  }
  // The reached parent is missing, for example an empty New or a missing folder on the path.
  if (!newParent) return kErrorPathNotFound;
  if (int32_t r = NameRefused(newName)) return r;
  if (newParent->ReadOnly) return kErrorAccessDenied;
  // A move into the recycled folder at the root deletes the node instead of moving it.
  if (newParent->LocalParent == Root && newParent->LocalName == kRecycledName) {
    DetachForDelete(node.get());
    Moved = node;
    return 0;
  }
  EntriesChanged(node->LocalParent);
  EntriesChanged(newParent.get());
  node->SetLocalParent(nullptr);
  node->LocalName = newName;
  node->SetLocalParent(newParent.get());
  WriterRunner->EnqueueMove(node.get());
  Moved = node;
  return 0;
}

int32_t TDrive::SetEndOfFile(const std::string& Path, int64_t Length, TDokanFileInfo* Info) {
  return Resize(Path, Length, Info, false);
}

int32_t TDrive::SetAllocationSize(const std::string& Path, int64_t Length, TDokanFileInfo* Info) {
  return Resize(Path, Length, Info, true);
}

// With OnlyShrink (allocation size), the file can only be cut, never extended.
int32_t TDrive::Resize(const std::string& Path, int64_t Length, TDokanFileInfo* Info, bool OnlyShrink) {
  TLockGuard guard(*this);
  TContextScope scope(*this, Info, &TDrive::ReleaseContext);
  TLookup found;
  if (!Resolve(Path, Info, found)) return HandleInvalid(Info) ? kErrorReadFault : kErrorFileNotFound;
  if (found.Node->IsFolder() || Length < 0) return kErrorInvalidAccess;
  if (int32_t r = OpenTemporary(Info, kAccessWrite)) return r;
  if (!HandleAllows(Info, kAccessWrite)) return kErrorInvalidAccess;
  TRef<TFile> file(static_cast<TFile*>(found.Node));
  // An allocation at or above the current size changes nothing.
  if (OnlyShrink && Length >= file->Size) return 0;
  // The content kept must be cached first: a cut or extension past what is
  // cached would turn the missing bytes into zeros.
  const int64_t kept = OnlyShrink ? Length : file->Size;
  WaitContent(file.get(), kept, Info);
  if (HandleInvalid(Info)) return kErrorReadFault;
  if (file->CachedSize < kept) return kErrorReadFault;
  // Only growth past the old size is checked against the quota.
  if (int32_t r = RoomFor(Length, file->Size)) return r;
  int error = 0;
  if (!file->SetContentSize(Length, error)) return WindowsErrorOfSystemError(error, true);
  return 0;
}

int32_t TDrive::SetFileTime(const std::string& Path, const Platform::TFileTime* Creation,
                            const Platform::TFileTime* LastAccess, const Platform::TFileTime* LastWrite,
                            TDokanFileInfo* Info) {
  TLockGuard guard(*this);
  TContextScope scope(*this, Info, &TDrive::ReleaseContext);
  TLookup found;
  if (!Resolve(Path, Info, found)) return HandleInvalid(Info) ? kErrorReadFault : kErrorFileNotFound;
  TNode* node = found.Node;
  // The root's times are never changed, and the call still succeeds.
  if (node == Root) return 0;
  if (ParentReadOnly(node)) return kErrorAccessDenied;
  // A null or zero time leaves its field as it is. Adding ServerOffset reverses what NodeFileTime
  // subtracts.
  auto dateOf = [&](const Platform::TFileTime* Time, TDateTime& Out) {
    if (Time && Time->Value()) Out = Platform::UnixToLocalDateTime(Platform::FileTimeToUnix(*Time)) + ServerOffset();
  };
  dateOf(Creation, node->CreationTime);
  dateOf(LastAccess, node->LastAccessTime);
  // The new write time goes through a temporary so a real change can be detected. Changes to the
  // creation and access times alone neither touch the node nor queue anything.
  TDateTime written = node->LastWriteTime;
  dateOf(LastWrite, written);
  if (written != node->LastWriteTime) {
    node->LastWriteTime = written;
    node->Touch();
    // A node not on the server yet gets the date with its creation or upload
    // (or, if that is already under way with the old date, right after it);
    // one that is has it sent by itself (after anything queued before).
    node->DateChanged = true;
    // A set ServerParent means the node is already on the server.
    if (node->ServerParent) WriterRunner->EnqueueMove(node);
  }
  return 0;
}

void TDrive::EntriesChanged(TFolder* Folder) {
  // A null folder is ignored.
  if (Folder) Folder->LastWriteTime = CurrentTime();
}

int32_t TDrive::RoomFor(int64_t NewSize, int64_t OldSize) {
  // Unknown quota (never reached the server): nothing to hold against.
  if (QuotaTotal <= 0 || NewSize <= OldSize) return 0;
  // A size above the whole quota is too large even if there is free space. For example, with Total
  // 1000 and Used 900, growing from 50 to 200 needs 150 bytes, which is more than the 100 free, so
  // the disk is full.
  if (NewSize > QuotaTotal) return kErrorFileTooLarge;
  if (NewSize - OldSize > QuotaTotal - QuotaUsed) return kErrorDiskFull;
  return 0;
}

int32_t TDrive::GetDiskFreeSpace(uint64_t* FreeBytesAvailable, uint64_t* TotalBytes, uint64_t* TotalFreeBytes) {
  TLockGuard guard(*this);
  // A quota of zero or below is unknown and is reported as 0.
  const int64_t total = std::max<int64_t>(0, QuotaTotal);
  // More used than the quota (the server allows it for a while) is no room.
  const int64_t free = std::max<int64_t>(0, QuotaTotal - QuotaUsed);
  *FreeBytesAvailable = uint64_t(free);
  *TotalBytes = uint64_t(total);
  *TotalFreeBytes = uint64_t(free);
  return 0;
}

int32_t TDrive::GetVolumeInformation(char* VolumeName, uint32_t VolumeNameSize, uint32_t* SerialNumber,
                                     uint32_t* MaxComponentLength, uint32_t* FileSystemFlags, char* FileSystemName,
                                     uint32_t FileSystemNameSize) {
  // Copies at most size bytes and adds a terminator only when there is room. A text that fills the
  // buffer is left unterminated.
  auto put = [](char* out, uint32_t size, const std::string& text) {
    if (!out || size == 0) return;
    size_t n = std::min<size_t>(text.size(), size);
    std::memcpy(out, text.data(), n);
    if (n < size) out[n] = 0;
  };
  // The volume name is the user followed by a fixed suffix.
  put(VolumeName, VolumeNameSize, VolumeUser() + "@Selvo");
  *SerialNumber = kVolumeSerial;
  *MaxComponentLength = kMaxComponentLength;
  *FileSystemFlags = kFileSystemFlags;
  // The file system name is written into at most 13 bytes of the buffer.
  put(FileSystemName, std::min<uint32_t>(FileSystemNameSize, 13), kFileSystemName);
  return 0;
}

}  // namespace dvdrv
