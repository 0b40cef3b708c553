/*
 * Runs the steps of the maintenance runners, each called on its runner's interval. The cleaner
 * saves a changed session and, when the cache exceeds its limit, drops the content of one idle
 * file per step. The updater, while the reader queue leaves room, chooses at most one folder to
 * relist and, in total-cache mode, one partly cached file to prefetch, and tracks when the drive
 * becomes in sync. The linker moves the drive between offline and online, initializing runners to
 * go online and stopping, draining and finalizing them to go offline.
 */
#include "dvdrv/Maintenance.h"

#include "dvdrv/Drive.h"

namespace dvdrv {

namespace {

// Intervals are in drive ticks; the tick arithmetic below treats them as milliseconds.
constexpr uint32_t kOpenFolderRelist = 60000;   // a folder with open handles
constexpr uint32_t kFolderRelist = 300000;      // any listed folder
constexpr int64_t kPrefetchBytes = 1000000;     // one updater request
// NotifyInSync follows only an out-of-sync stretch longer than this.
constexpr uint32_t kInSyncQuiet = 5000;

}  // namespace

void TCleanerThread::Step() {
  TDrive& drive = Runner.Drive;
  // Queue changes since the last save reach the disk here.
  drive.SaveSessionIfChanged();
  TLockGuard guard(drive);
  if (!ThreadActive || drive.IsFullCache()) return;
  if (drive.CacheUsed() <= drive.CacheLimit) return;
  // Scans from the last node down and stops at the first eligible file, so at most one file loses
  // its cache per step.
  for (int32_t i = drive.NodeCount(); i-- > 0;) {
    TNode* node = drive.NodeAt(i);
    if (node->IsFolder()) continue;
    TFile* file = static_cast<TFile*>(node);
    if (file->Handles.empty() && !file->Modified && file->CachedSize > 0) {
      file->DropCacheIfIdle();
      return;
    }
  }
}

bool TUpdaterThread::Initialize(int32_t& ErrorCode, std::string& ErrorText) {
  WasInSync = true;
  InSyncTick = 0;
  return true;
}

void TUpdaterThread::Step() {
  TDrive& drive = Runner.Drive;
  TLockGuard guard(drive);
  if (!ThreadActive) return;
  const int32_t readers = drive.ReaderThreadCount();
  // Skips the step when the reader queue is nearly full: with 4 readers, 2 or more queued requests
  // skip it.
  if (int32_t(drive.ReaderRunner->Queue.size()) >= readers - 2) return;
  const bool full = drive.IsFullCache();
  const uint32_t now = drive.TickCount();
  bool inSync = true;
  TFile* file = nullptr;
  TFolder* folder = nullptr;
  for (int32_t i = drive.NodeCount(); i-- > 0;) {
    TNode* node = drive.NodeAt(i);
    if (node->Discarded) continue;
    if (node->IsFolder()) {
      TFolder* f = static_cast<TFolder*>(node);
      const bool open = !f->Handles.empty();
      // Unsigned subtraction keeps ages right across a tick counter wrap.
      const uint32_t age = now - f->ListedTick;
      // A folder qualifies only if listed (or under total cache) and stale: after 60 s when it has
      // open handles, otherwise after 300 s.
      if (!(full || f->Listed) || !((open && age > kOpenFolderRelist) || age > kFolderRelist)) continue;
      // Under total cache an unlisted folder keeps the drive out of sync.
      inSync = inSync && f->Listed;
      if (!folder) {
        folder = f;
      } else {
        const bool chosenOpen = !folder->Handles.empty();
        // Open folders win, then the oldest listing; the signed difference orders ticks across a
        // wrap.
        if ((open && !chosenOpen) ||
            (open == chosenOpen && int32_t(f->ListedTick - folder->ListedTick) < 0))
          folder = f;
      }
      continue;
    }
    TFile* candidate = static_cast<TFile*>(node);
    // Modified or fully cached files are skipped; any other file means the drive is not in sync.
    if (candidate->Modified || candidate->CachedSize >= candidate->Size) continue;
    inSync = false;
    if (!full) continue;
    if (!file) {
      file = candidate;
      continue;
    }
    const bool open = !candidate->Handles.empty(), chosenOpen = !file->Handles.empty();
    // Preference order: open handles, then higher OpenCount, then smaller size; two closed files
    // with equal counts of 5 MB and 2 MB choose the 2 MB one.
    if (open != chosenOpen) {
      if (open) file = candidate;
    } else if (candidate->OpenCount != file->OpenCount) {
      if (candidate->OpenCount > file->OpenCount) file = candidate;
    } else if (candidate->Size < file->Size) {
      file = candidate;
    }
  }
  if (file) {
    // Asks for content up to one megabyte past what is cached, e.g. 3000000 cached bytes ask up to
    // 4000000; the returned request is released at once.
    if (TReaderReadRequest* r = drive.ReaderRunner->RequestRead(file, file->CachedSize + kPrefetchBytes))
      r->Release();
  }
  if (folder) {
    if (TReaderListRequest* r = drive.ReaderRunner->RequestListing(folder)) r->Release();
  }
  if (inSync) {
    if (!WasInSync && now - InSyncTick > kInSyncQuiet) drive.NotifyInSync();
    InSyncTick = now;
  }
  // WasInSync stays true on steps where no file was chosen, so NotifyInSync can only follow a step
  // that requested content.
  WasInSync = inSync || !file;
}

bool TLinkerThread::Initialize(int32_t& ErrorCode, std::string& ErrorText) {
  // Cleared before the lock is taken; going offline is under the lock.
  Runner.Drive.ConnectionLost = false;
  // Offline until the drive's start-up (or this thread) reaches the server.
  TLockGuard guard(Runner.Drive);
  Runner.Drive.SetOffline(true);
  return true;
}

void TLinkerThread::LogConnectivity(bool Reachable) {
  TDrive& drive = Runner.Drive;
  // Logs only a change: reachable while offline, or unreachable while online.
  if (Reachable == !drive.Offline) return;
  drive.LogSeparator();
  drive.Log(Reachable ? "Connectivity with server restored. Switching to online mode."
                      : "Connectivity with server lost. Switching to offline mode...");
}

void TLinkerThread::Step() {
  TDrive& drive = Runner.Drive;
  if (drive.Offline) {
    if (!ThreadActive) return;
    bool reachable = CheckConnectivity();
    LogConnectivity(reachable);
    if (!reachable) return;
    int32_t code = 0;
    std::string text;
    // Runners are initialized without the lock and started under it; on failure they are finalized
    // and the next step, five seconds later, tries again.
    if (drive.InitializeRunners(code, text)) {
      TLockGuard guard(drive);
      drive.SetOffline(false);
      drive.StartRunners();
    } else {
      drive.FinalizeRunners();
    }
    return;
  }
  if (!ThreadActive) return;
  // A loss reported by a transfer skips the check and goes offline directly.
  if (!drive.ConnectionLost) {
    bool reachable = CheckConnectivity();
    LogConnectivity(reachable);
    if (reachable) return;
  } else {
    LogConnectivity(false);
  }
  {
    TLockGuard guard(drive);
    drive.StopRunners();
    // What is only partly here cannot be read offline.
    for (int32_t i = drive.NodeCount(); i-- > 0;) {
      // Discarding may shrink the node list, so indexes past its end are skipped.
      if (i >= drive.NodeCount()) continue;
      TNode* node = drive.NodeAt(i);
      if (node->IsFolder() || node->Discarded) continue;
      TFile* file = static_cast<TFile*>(node);
      // Unmodified files missing content are dropped.
      if (!file->Modified && file->CachedSize < file->Size) file->Discard();
    }
  }
  // Runners are waited for without the lock, then the drive is marked offline and the runners
  // finalized; ConnectionLost is cleared last.
  drive.WaitRunnersIdle();
  {
    TLockGuard guard(drive);
    drive.SetOffline(true);
  }
  drive.FinalizeRunners();
  drive.ConnectionLost = false;
}

}  // namespace dvdrv
