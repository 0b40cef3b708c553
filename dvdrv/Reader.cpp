/*
 * Implements the reader queue. Under the drive lock, RequestListing or RequestRead reuses a
 * matching queued request or appends a new one, and returns it with a reference for the caller,
 * who then leaves the lock and calls WaitRequest. A reader thread's Step takes the oldest request
 * that is not in progress within a window as long as the thread count and runs it under the drive
 * lock. Finish sets DoneEvent and drops the queue's reference. Deactivation and destruction cancel
 * queued requests and set their events so that every waiter returns.
 */
#include "dvdrv/Reader.h"

#include <unistd.h>

#include "dvdrv/Cache.h"
#include "dvdrv/Drive.h"

namespace dvdrv {

// ---- requests ----

TReaderRequest::TReaderRequest(TReader& reader, TNode* node)
    : Reader(reader), Node(node), DoneEvent(reader.EventPool.AcquireEvent()) {}

// The event goes back to the pool, which resets it to clear for the next request.
TReaderRequest::~TReaderRequest() { DoneEvent->ReleaseToPool(); }

void TReaderRequest::Finish(TReaderThread& Thread) {
  // A cancelled request, or one cut short by deactivation, leaves its node untouched; only a real
  // failure changes the tree.
  if (!Succeeded && !Cancelled && Thread.ThreadActive) {
    if (Node->IsFolder()) {
      TFolder* folder = static_cast<TFolder*>(Node.get());
      folder->SetListed(false);
      // Not listed, but not retried by the updater at once either.
      folder->ListedTick = Reader.Drive.TickCount();
      if (folder->ServerParent) folder->ServerParent->SetListed(false);
    } else {
      Node->Discard();  // a failed download removes the file from the drive
    }
  }
  DoneEvent->Event.Set();
  Release();  // the queue's reference; the thread still holds one
}

void TReaderListRequest::Execute(TReaderThread& Thread) {
  // A skipped request still goes through Finish, so its DoneEvent is set and the queue's reference
  // dropped.
  if (Cancelled || !Thread.ThreadActive || Node->Discarded) {
    Succeeded = false;
  } else {
    try {
      Succeeded = Thread.ListFolder(*this);
    } catch (...) {
      Thread.ReportCaught();
      Succeeded = false;
    }
  }
  Finish(Thread);
}

void TReaderReadRequest::Execute(TReaderThread& Thread) {
  // Previous is the newest earlier read of the same file, chained in by RequestRead.
  if (Previous) {
    // One download per file at a time: wait for the earlier one. Our reference
    // on it goes to WaitRequest, which releases it.
    TReaderReadRequest* previous = Previous.Detach();
    // The drive lock must be released while waiting, so the earlier request's thread can take it
    // and finish; WaitRequest raises an internal error if called with the lock held.
    TUnlockGuard unlocked(Reader.Drive);
    WaitRequest(previous);
  }
  if (!Cancelled && Thread.ThreadActive && !Node->Discarded) {
    try {
      Succeeded = Thread.Download(*this);
    } catch (...) {
      Thread.ReportCaught();
      Succeeded = false;
    }
  }
  Finish(Thread);
}

bool WaitRequest(TReaderRequest* Request, const TResetTimeout& ResetTimeout) {
  if (Request->Reader.Drive.HeldByCurrentThread()) InternalError("WaitRequest called inside the drive lock");
  bool givenUp = false;
  if (!ResetTimeout) {
    // Without ResetTimeout the wait has no limit and proceeds in 10 s rounds.
    while (!Request->DoneEvent->Wait(10000)) {
    }
  } else {
    // The caller's operation is first extended by 15 s. After that, each 100 ms poll calls
    // ResetTimeout with 0 only to ask whether the caller gave up, and every 100th poll (10000 ms)
    // extends the operation again by 15 s and restarts the count.
    givenUp = !ResetTimeout(15000);
    for (int64_t waited = 0; !givenUp && !Request->DoneEvent->Wait(kGiveUpPollMs);) {
      waited += kGiveUpPollMs;
      const bool reset = waited >= 10000;
      if (reset) waited = 0;
      givenUp = !ResetTimeout(reset ? 15000 : 0);
    }
  }
  bool succeeded;
  {
    // Succeeded is written by the thread under the drive lock, so it is read under the lock too.
    TLockGuard guard(Request->Reader.Drive);
    succeeded = !givenUp && Request->Succeeded;
  }
  // This may be the last reference, if the queue and the thread have already dropped theirs; the
  // request is then destroyed and its event returned.
  Request->Release();
  return succeeded;
}

// ---- threads ----

TReaderThread::TReaderThread(TReader& reader, int32_t threadNumber)
    : TRunnerThread(reader), ThreadNumber(threadNumber) {}

TReader& TReaderThread::Reader() const { return static_cast<TReader&>(Runner); }

bool TReaderThread::Initialize(int32_t& ErrorCode, std::string& ErrorText) {
  // Thread numbers differ (1 to N, from CreateThreads), so each thread gets its own transfer file.
  TransferFile = Runner.Drive.GetCacheDirectory() + kReaderTransferPrefix + std::to_string(ThreadNumber);
  return CreateTransferFile(TransferFile, ErrorCode, ErrorText);
}

void TReaderThread::Finalize() {
  // The name is empty if Initialize never ran, and then nothing is removed.
  if (!TransferFile.empty()) ::unlink(TransferFile.c_str());
}

void TReaderThread::Step() {
  TReader& reader = Reader();
  bool found = true;
  while (found && ThreadActive) {
    found = false;
    // The lock is taken per request, so it is released between requests.
    TLockGuard guard(reader.Drive);
    // Only the first K entries: a request never overtakes more than K - 1
    // earlier ones.
    size_t window = std::min(reader.Queue.size(), reader.Threads.size());
    // Example: with 3 threads and 10 queued entries, only entries 0 to 2 are considered; if all
    // three are in progress, the thread stops until it is woken.
    TReaderRequest* request = nullptr;
    for (size_t i = 0; i < window && !request; ++i)
      if (!reader.Queue[i]->InProgress) request = reader.Queue[i];
    if (!request) break;
    found = true;
    request->InProgress = true;
    // Keeps the request alive after Finish or Release drops the queue's reference, through Unqueue
    // and the cast below.
    TRef<TReaderRequest> hold(request);
    // A request cancelled or discarded before it started gets the event and the release of Finish,
    // but none of its failure handling.
    if (request->Node->Discarded || request->Cancelled) {
      request->Cancelled = true;
      request->DoneEvent->Event.Set();
      request->Release();  // the queue's reference
    } else {
      request->Execute(*this);
    }
    // Entries stay queued while in progress, so new requests for the same node merge into them and
    // SetActive leaves them to their thread.
    reader.Unqueue(request);
    if (dynamic_cast<TReaderReadRequest*>(request)) reader.Drive.SessionChanged();
  }
}

// ---- queue ----

TReader::TReader(TDrive& drive) : TRunner(drive), EventPool(drive.Clock(), true, false) {}

TReader::~TReader() {
  // The threads stop first, so none touches the queue while it is drained.
  StopThreads();
  while (!Queue.empty()) {
    TReaderRequest* r = Queue.front();
    Queue.pop_front();
    r->Cancelled = true;
    r->DoneEvent->Event.Set();
    r->Release();
  }
}

void TReader::CreateThreads(int32_t ThreadCount) {
  for (int32_t i = 1; i <= ThreadCount; ++i) Threads.push_back(Drive.NewReaderThread(*this, i));
  StartThreads();
}

void TReader::GetThreads(std::vector<TRunnerThread*>& out) {
  for (auto& t : Threads) out.push_back(t.get());
}

void TReader::SetActive(bool Flag) {
  TRunner::SetActive(Flag);
  if (Flag) return;
  // Waiters are woken at once. A running request's own Finish sets its event again, which is
  // harmless because the pool's events are manual-reset.
  for (auto it = Queue.begin(); it != Queue.end();) {
    TReaderRequest* r = *it;
    r->Cancelled = true;
    r->DoneEvent->Event.Set();
    if (r->InProgress) {
      ++it;  // its thread removes it
    } else {
      it = Queue.erase(it);
      r->Release();
    }
  }
}

void TReader::Unqueue(TReaderRequest* Request) {
  for (auto it = Queue.begin(); it != Queue.end(); ++it)
    if (*it == Request) {
      Queue.erase(it);
      return;
    }
}

TReaderListRequest* TReader::RequestListing(TFolder* Folder) {
  TReaderListRequest* request = nullptr;
  // A folder with no server parent can be listed only if it is the root.
  if (!Active || Threads.empty() || Drive.Offline || Folder->Discarded ||
      (!Folder->ServerParent && Folder != Drive.Root))
    return nullptr;
  // A queued or running listing of the same folder is shared instead of queued twice.
  for (auto it = Queue.rbegin(); it != Queue.rend() && !request; ++it) {
    auto* list = dynamic_cast<TReaderListRequest*>(*it);
    if (list && list->Node.get() == Folder) request = list;
  }
  if (!request) {
    // NewReferred leaves the count at 0: one AddRef is for the queue and the one below for the
    // caller, giving 2.
    request = NewReferred<TReaderListRequest>(*this, Folder);
    request->AddRef();
    Queue.push_back(request);
  }
  request->AddRef();
  Wake();
  return request;
}

TReaderReadRequest* TReader::RequestRead(TFile* File, int64_t Target) {
  TReaderReadRequest* request = nullptr;
  // Nothing is needed once the cache holds Target bytes or the whole file.
  if (!Active || Drive.Offline || File->Discarded || File->CachedSize >= Target || File->CachedSize >= File->Size)
    return nullptr;
  TReaderReadRequest* newest = nullptr;
  for (auto it = Queue.rbegin(); it != Queue.rend() && !newest; ++it) {
    auto* read = dynamic_cast<TReaderReadRequest*>(*it);
    if (read && read->Node.get() == File) newest = read;
  }
  // Example: if the newest read targets 8192 and this one asks for 4096, it is shared; if this one
  // asks for 16384, a new request is chained to the newest through Previous, which holds a
  // reference on it.
  if (newest && newest->Target >= Target) {
    request = newest;
  } else {
    request = NewReferred<TReaderReadRequest>(*this, File, Target, newest);
    request->AddRef();
    Queue.push_back(request);
  }
  request->AddRef();
  Wake();
  return request;
}

}  // namespace dvdrv
