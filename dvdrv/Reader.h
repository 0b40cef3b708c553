// The reader queue: folder listings and downloads, served by a fixed team of
// reader threads. Callers queue a request under the drive lock, leave the lock
// and wait for it (WaitRequest). What a thread does on the server is the
// server drive's Download and ListFolder.
#pragma once

#include <deque>
#include <functional>
#include <memory>

#include "dvdrv/Runner.h"
#include "dvdrv/Tree.h"

namespace dvdrv {

class TReader;
class TReaderThread;

class TReaderRequest : public TReferred {
 public:
  TReaderRequest(TReader& Reader, TNode* Node);
  TReader& Reader;
  TRef<TNode> Node;
  TPooledEvent* DoneEvent;  // set exactly when the request leaves the queue's care
  bool InProgress = false;
  bool Succeeded = false;
  bool Cancelled = false;

  // Runs under the drive lock in the thread; ends with the common finish.
  virtual void Execute(TReaderThread& Thread) REQUIRES(DriveLock) = 0;

 protected:
  ~TReaderRequest() override;
  // Failed listing: the folder is to be listed again; failed download: the file
  // leaves the drive. Then DoneEvent is set and the queue's reference dropped.
  void Finish(TReaderThread& Thread) REQUIRES(DriveLock);
};

class TReaderListRequest : public TReaderRequest {
 public:
  using TReaderRequest::TReaderRequest;
  TFolder* Folder() const { return static_cast<TFolder*>(Node.get()); }
  void Execute(TReaderThread& Thread) override REQUIRES(DriveLock);
};

class TReaderReadRequest : public TReaderRequest {
 public:
  TReaderReadRequest(TReader& Reader, TFile* File, int64_t Target, TReaderReadRequest* Previous)
      : TReaderRequest(Reader, File), Target(Target), Previous(Previous) {}
  TFile* File() const { return static_cast<TFile*>(Node.get()); }
  // Bytes from the start of the file that must be in the cache.
  const int64_t Target;
  // An earlier request on the same file that must finish first.
  TRef<TReaderReadRequest> Previous;
  void Execute(TReaderThread& Thread) override REQUIRES(DriveLock);
};

class TReaderThread : public TRunnerThread {
 public:
  TReaderThread(TReader& Reader, int32_t ThreadNumber);
  TReader& Reader() const;
  const int32_t ThreadNumber;
  // The thread's download buffer: "InPacket<n>" in the cache directory.
  std::string TransferFile;

  bool Initialize(int32_t& ErrorCode, std::string& ErrorText) override;
  void Finalize() override;
  void Step() override;

  // The server work, called under the drive lock (and free to leave it around
  // network operations). True on success.
  virtual bool Download(TReaderReadRequest& Request) REQUIRES(DriveLock) = 0;
  virtual bool ListFolder(TReaderListRequest& Request) REQUIRES(DriveLock) = 0;
};

class TReader : public TRunner {
 public:
  explicit TReader(TDrive& Drive);
  ~TReader() override;

  // Makes ThreadCount threads through the drive's reader thread class.
  void CreateThreads(int32_t ThreadCount);
  TEventPool EventPool;  // manual reset, initially clear; outlives the requests
  std::vector<std::unique_ptr<TReaderThread>> Threads;
  std::deque<TReaderRequest*> Queue GUARDED_BY(DriveLock);  // each entry holds one reference

  void GetThreads(std::vector<TRunnerThread*>& Threads) override;
  // Deactivating cancels every queued request and wakes its waiters.
  void SetActive(bool Flag) override REQUIRES(DriveLock);

  // nil when nothing can or need be done; otherwise a request with one
  // reference owned by the caller.
  TReaderListRequest* RequestListing(TFolder* Folder) REQUIRES(DriveLock);
  TReaderReadRequest* RequestRead(TFile* File, int64_t Target) REQUIRES(DriveLock);

  // Removes a request from the queue (not its reference).
  void Unqueue(TReaderRequest* Request) REQUIRES(DriveLock);
};

// Called to keep the caller's operation alive while it waits (every 10 s, for
// 15 s); may be empty. False when the caller gave the operation up (its
// process was interrupted): the wait ends.
using TResetTimeout = std::function<bool(int64_t Milliseconds)>;
// How often a wait with a ResetTimeout asks it whether the caller gave up
// (with 0 ms: nothing is extended).
inline constexpr int64_t kGiveUpPollMs = 100;

// Waits until the request leaves the queue's care, then releases the caller's
// reference and returns Succeeded. A caller that gives up stops waiting
// (false); the request goes on without it. Must be called without the drive
// lock.
bool WaitRequest(TReaderRequest* Request, const TResetTimeout& ResetTimeout = {}) EXCLUDES(DriveLock);

}  // namespace dvdrv
