// The FS_ exports of the drive library: the slot table, the state and queue
// getters, the answers to the writer's questions and the bandwidth limits.
// The host calls them from one thread; only the two answers may come from any
// thread. No exception leaves an export.
#include "dvdrv/dvdrv.h"

#include <array>
#include <cstdio>
#include <memory>

#include "dvdrv/FTP.h"

using dvdrv::TFTPDrive;
using dvdrv::TLockGuard;

namespace dvdrv {

namespace {

// Indexed by drive index. A null entry is a free slot.
std::array<TFTPDrive*, kDriveSlotCount> gSlots{};

// Texts handed out stay until the next call of the same kind on the slot.
struct TSlotTexts {
  std::string ErrorText, CurrentPath;
};
std::array<TSlotTexts, kDriveSlotCount> gTexts;

// Returned for a missing slot or request, so callers always get a readable string.
const char* const kEmpty = "";

// An index out of range gives null, the same as a free slot.
TFTPDrive* Slot(int32_t Index) { return Index >= 0 && Index < kDriveSlotCount ? gSlots[size_t(Index)] : nullptr; }

// Runs f and returns its result. Any exception gives Fallback instead.
template <class R, class F>
R Guarded(R Fallback, F&& f) {
  try {
    return f();
  } catch (...) {
    // The host gets the fallback; a broken invariant is not kept quiet.
    bool internal = false;
    // CaughtText sets internal, and only exceptions it marks internal are printed.
    const std::string text = dvdrv::CaughtText(&internal);
    if (internal) std::fprintf(stderr, "dvdrv: Exception in an export: %s\n", text.c_str());
    return Fallback;
  }
}

// The node at a drive path ("a\b" or "a/b"), under the drive lock. Only what
// the tree knows: nothing is listed for the lookup.
TNode* FindByPath(TFTPDrive& Drive, const std::string& Path) REQUIRES(DriveLock) {
  // Both separators are accepted. An empty component (leading, trailing or doubled separator)
  // finds nothing. For "a/b", a must be a folder under Root, and b is returned.
  if (Path.empty() || !Drive.Root) return nullptr;
  TNode* node = Drive.Root;
  size_t at = 0;
  while (true) {
    const size_t end = Path.find_first_of("\\/", at);
    const std::string name = Path.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (name.empty() || !node->IsFolder()) return nullptr;
    node = static_cast<TFolder*>(node)->FindLocalChild(name);
    if (!node) return nullptr;
    if (end == std::string::npos) return node;
    if (!node->IsFolder()) return nullptr;
    at = end + 1;
  }
}

// A write counts its file's size, and every other request kind counts 512. For example, a write of
// a 10000-byte file plus a rename comes to 10512.
int64_t Volume(const TWriterRequest& R) {
  return R.Kind() == rkWrite ? static_cast<const TFile*>(R.Node.get())->Size : 512;
}

// The last queued request of a node, or -1.
int LastRequestOf(TWriter& Writer, TNode* Node) REQUIRES(DriveLock) {
  // The search runs backwards, so the latest request is found. Cancelled requests are not skipped.
  for (int i = int(Writer.Queue.size()) - 1; i >= 0; --i)
    if (Writer.Queue[size_t(i)]->Node.get() == Node) return i;
  return -1;
}

}  // namespace

TFTPDrive* DriveInSlot(int32_t Index) { return Slot(Index); }

}  // namespace dvdrv

using namespace dvdrv;

// The lowest free slot is taken. The drive is stored in it before Mount runs, and the slot's texts
// are reset.
int32_t FS_Mount(Common::TMountConfiguration Config) {
  return Guarded<int32_t>(-1, [&] {
    for (int32_t i = 0; i < kDriveSlotCount; ++i) {
      if (gSlots[size_t(i)]) continue;
      // All 32 slots taken is answered with -1 (no drive is mounted).
      auto* drive = new TFTPDrive(Config, i);
      gSlots[size_t(i)] = drive;
      gTexts[size_t(i)] = {};
      drive->Mount();
      return i;
    }
    return -1;
  });
}

void FS_Unmount(int32_t Index) {
  Guarded<int>(0, [&] {
    TFTPDrive* drive = Slot(Index);
    // An unmount is skipped while a question from the writer is waiting for its answer.
    if (!drive || drive->QuestionPending) return 0;
    // The slot is cleared before the drive is deleted.
    gSlots[size_t(Index)] = nullptr;
    delete drive;  // unmounts and waits: runners stopped, session saved, log closed
    gTexts[size_t(Index)] = {};
    return 0;
  });
}

void FS_UnmountAll() {
  // Slots are unmounted from the highest index down.
  for (int32_t i = kDriveSlotCount - 1; i >= 0; --i) FS_Unmount(i);
}

void FS_Lock(int32_t) {}
void FS_Unlock(int32_t) {}

int32_t FS_GetMountState(int32_t Index) {
  TFTPDrive* d = Slot(Index);
  // An empty slot answers 0.
  return d ? d->MountState() : 0;
}

int32_t FS_GetMountErrorCode(int32_t Index) {
  TFTPDrive* d = Slot(Index);
  if (!d) return 0;
  TLockGuard guard(*d);
  return d->ErrorCode;
}

const char* FS_GetMountErrorText(int32_t Index) {
  TFTPDrive* d = Slot(Index);
  if (!d) return kEmpty;
  TLockGuard guard(*d);
  // The copy is made under the lock. The pointer stays valid until the next error-text call on the
  // slot or the slot's unmount.
  gTexts[size_t(Index)].ErrorText = d->ErrorText;
  return gTexts[size_t(Index)].ErrorText.c_str();
}

int32_t FS_GetOffline(int32_t Index) {
  TFTPDrive* d = Slot(Index);
  // Read without the drive lock.
  return d && d->Offline ? 1 : 0;
}

const char* FS_GetUsername(int32_t Index) {
  TFTPDrive* d = Slot(Index);
  // Points into the drive's settings, valid while the drive is mounted.
  return d ? d->SettingsStrings.Client.Username.c_str() : kEmpty;
}

const char* FS_GetPassword(int32_t Index) {
  TFTPDrive* d = Slot(Index);
  return d ? d->SettingsStrings.Client.Password.c_str() : kEmpty;
}

int32_t FS_GetDriveLetter(int32_t Index) {
  TFTPDrive* d = Slot(Index);
  // The uint8_t cast keeps a character above 127 from turning negative.
  return d ? int32_t(uint8_t(d->DriveLetterChar.load())) : 0;
}

int64_t FS_GetUsedCacheSpace(int32_t Index) {
  TFTPDrive* d = Slot(Index);
  if (!d) return 0;
  TLockGuard guard(*d);
  return d->CacheUsed();
}

void FS_ClearCache(int32_t Index) {
  // Any exception from clearing the cache is swallowed by Guarded.
  if (TFTPDrive* d = Slot(Index)) Guarded<int>(0, [&] {
      d->ClearCache();
      return 0;
    });
}

int32_t FS_GetWriteQueueCount(int32_t Index) {
  TFTPDrive* d = Slot(Index);
  if (!d || !d->WriterRunner) return 0;
  TLockGuard guard(*d);
  int32_t n = 0;
  // Cancelled requests are not counted.
  for (auto& r : d->WriterRunner->Queue)
    if (!r->Cancelled) ++n;
  return n;
}

int64_t FS_GetWriteQueueVolume(int32_t Index) {
  TFTPDrive* d = Slot(Index);
  if (!d || !d->WriterRunner) return 0;
  TLockGuard guard(*d);
  int64_t volume = 0;
  auto& queue = d->WriterRunner->Queue;
  // The sum skips cancelled requests, as the count does.
  for (size_t i = queue.size(); i-- > 0;)
    if (!queue[i]->Cancelled) volume += Volume(*queue[i]);
  return volume;
}

const char* FS_GetWriteQueueCurrentPath(int32_t Index) {
  TFTPDrive* d = Slot(Index);
  if (!d || !d->WriterRunner) return kEmpty;
  TLockGuard guard(*d);
  // With no writer thread, the path is empty. The text is copied under the lock.
  auto* writer = static_cast<TFTPWriterThread*>(d->WriterRunner->Thread());
  gTexts[size_t(Index)].CurrentPath = writer ? writer->CurrentPath : std::string();
  return gTexts[size_t(Index)].CurrentPath.c_str();
}

int64_t FS_GetWriteQueueCurrentProgress(int32_t Index) {
  TFTPDrive* d = Slot(Index);
  if (!d || !d->WriterRunner) return 0;
  auto* writer = static_cast<TFTPWriterThread*>(d->WriterRunner->Thread());
  // Progress is read atomically without the drive lock, and so is Speed below.
  return writer ? writer->Progress.load() : 0;
}

int32_t FS_GetWriteQueueSpeed(int32_t Index) {
  TFTPDrive* d = Slot(Index);
  if (!d || !d->WriterRunner) return 0;
  auto* writer = static_cast<TFTPWriterThread*>(d->WriterRunner->Thread());
  return writer ? writer->Speed.load() : 0;
}

// Answers 0 for an unknown path or a node whose latest request is a delete, 1 when the node has
// nothing queued, and 2 while another kind of request is pending.
int32_t FS_GetNodeStatus(int32_t Index, const char* Path) {
  TFTPDrive* d = Slot(Index);
  if (!d || !Path || !d->WriterRunner) return 0;
  TLockGuard guard(*d);
  TNode* node = FindByPath(*d, Path);
  if (!node) return 0;
  const int last = LastRequestOf(*d->WriterRunner, node);
  if (last < 0) return 1;
  return d->WriterRunner->Queue[size_t(last)]->Kind() == rkDelete ? 0 : 2;
}

// The requests before the node's last one is done, the node's own included:
// what still has to reach the server before the node is there.
template <class T, class Add>
static T NodeQueueSum(int32_t Index, const char* Path, Add&& add) {
  TFTPDrive* d = Slot(Index);
  if (!d || !Path || !d->WriterRunner) return 0;
  TLockGuard guard(*d);
  TNode* node = FindByPath(*d, Path);
  if (!node) return 0;
  const int last = LastRequestOf(*d->WriterRunner, node);
  // A node with nothing queued, or whose latest request is a delete, sums to 0.
  if (last < 0 || d->WriterRunner->Queue[size_t(last)]->Kind() == rkDelete) return 0;
  T sum = 0;
  // Requests of other nodes ahead of it count too. For example, in the queue [X write of 4000
  // bytes, N create, Y rename], N's count is 2 and its volume 4512.
  for (int i = 0; i <= last; ++i) {
    const TWriterRequest& r = *d->WriterRunner->Queue[size_t(i)];
    if (!r.Cancelled) sum += add(r);
  }
  return sum;
}

int32_t FS_GetNodeWriteQueueCount(int32_t Index, const char* Path) {
  return NodeQueueSum<int32_t>(Index, Path, [](const TWriterRequest&) { return 1; });
}

int64_t FS_GetNodeWriteQueueVolume(int32_t Index, const char* Path) {
  return NodeQueueSum<int64_t>(Index, Path, [](const TWriterRequest& r) { return Volume(r); });
}

int32_t FS_GetWriteRequestType(void* Request) {
  // The opaque pointer is taken as a TRequeueWriteRequest. A null request gives 0 or the empty
  // string.
  return Request ? static_cast<TRequeueWriteRequest*>(Request)->RequestType : 0;
}
int32_t FS_GetWriteRequestDriveIndex(void* Request) {
  return Request ? static_cast<TRequeueWriteRequest*>(Request)->DriveIndex : 0;
}
int32_t FS_GetWriteRequestErrorCode(void* Request) {
  return Request ? static_cast<TRequeueWriteRequest*>(Request)->ErrorCode : 0;
}
const char* FS_GetWriteRequestErrorText(void* Request) {
  return Request ? static_cast<TRequeueWriteRequest*>(Request)->ErrorText.c_str() : kEmpty;
}
const char* FS_GetWriteRequestPath(void* Request) {
  return Request ? static_cast<TRequeueWriteRequest*>(Request)->Path.c_str() : kEmpty;
}
const char* FS_GetWriteRequestFileName(void* Request) {
  return Request ? static_cast<TRequeueWriteRequest*>(Request)->FileName.c_str() : kEmpty;
}
void FS_SetWriteRequestStatus(void* Request, int32_t Status) {
  if (!Request) return;
  auto* q = static_cast<TRequeueWriteRequest*>(Request);
  // The status is stored before Answer is called, so the drive sees it with the answer.
  q->Status = Status;
  if (q->Drive) q->Drive->Answer();
}

const char* FS_GetSyncWriteFileName(void* Request) {
  return Request ? static_cast<TSyncWrite*>(Request)->FileName.c_str() : kEmpty;
}
// Date1 and Date2 are passed through as stored. A null request gives 0.
double FS_GetSyncWriteDate1(void* Request) { return Request ? static_cast<TSyncWrite*>(Request)->Date1 : 0; }
double FS_GetSyncWriteDate2(void* Request) { return Request ? static_cast<TSyncWrite*>(Request)->Date2 : 0; }
void FS_SetSyncWriteStatus(void* Request, int32_t Status) {
  if (!Request) return;
  auto* q = static_cast<TSyncWrite*>(Request);
  // The status is set before Answer is called, as for requeue questions.
  q->Status = Status;
  if (q->Drive) q->Drive->Answer();
}

// Applied to every mounted drive: stored on the drive, then pushed to its writer thread and to
// each of its reader threads, all under that drive's lock.
void FS_AssignBandwidthLimits(int32_t Upload, int32_t Download) {
  for (int32_t i = kDriveSlotCount - 1; i >= 0; --i) {
    TFTPDrive* d = Slot(i);
    if (!d) continue;
    TLockGuard guard(*d);
    d->UploadLimit = Upload;
    d->DownloadLimit = Download;
    if (d->WriterRunner)
      if (auto* w = static_cast<TFTPWriterThread*>(d->WriterRunner->Thread())) w->SetThrottles(Upload, Download);
    if (d->ReaderRunner)
      for (auto& t : d->ReaderRunner->Threads) static_cast<TFTPReaderThread*>(t.get())->SetThrottles(Upload, Download);
  }
}
