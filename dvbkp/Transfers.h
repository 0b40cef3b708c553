// Storage actions over several connections at once.
//
// A write task hands its data writes (hive folders, pieces, the indexes of
// fresh hives) to the pool and goes on reading files; a restore asks the pool
// to read pieces and hive indexes ahead of the file it restores. Each lane is
// one connection with its own storage runner (retries included). Order that
// matters is kept: an action on a folder (its creation) runs after every
// earlier action queued for that folder and before every later one; Wait
// returns once everything queued is on the storage, so the caller writes the
// records that name it only then.
//
// The first failure of any action is kept: later Submit, Take and Wait calls
// raise it again, and what was still queued is dropped. The pool holds no lock
// of the engine; its own mutex is held only while its queue changes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dvbkp/Storage.h"

namespace dvbkp {

class TTransferPool {
 public:
  // Lanes: one runner per connection, alive as long as the pool. Stop: the
  // task's stop flag; waits end once it is set. MaxQueuedBytes bounds the data
  // held by queued writes and read results (a Submit waits below it).
  TTransferPool(std::vector<TStorageRunner*> lanes, const std::atomic<bool>& stop, size_t maxQueuedBytes);
  ~TTransferPool();
  TTransferPool(const TTransferPool&) = delete;
  TTransferPool& operator=(const TTransferPool&) = delete;

  size_t Lanes() const { return workers_.size(); }

  // Queues a write (the pool keeps its own copy of the data), a folder
  // creation or a deletion. Waits while the queue is full.
  void Submit(TStorageAction action, std::string data = {});
  // Queues a read of Folder/Name whose content Take hands over later; nothing
  // when it is already queued or read.
  // Length: the bytes expected (for PendingReadBytes), 0 when unknown.
  void Prefetch(const std::string& folder, const std::string& name, int32_t length = 0);
  // Forgets a prefetched object that will not be taken after all.
  void Discard(const std::string& folder, const std::string& name);
  bool Requested(const std::string& folder, const std::string& name);
  // The content of a prefetched object, waiting for it: false when it was
  // never asked for (the caller reads it itself).
  bool Take(const std::string& folder, const std::string& name, std::string& content);
  // True once a prefetched object has arrived (Take then does not wait).
  bool Arrived(const std::string& folder, const std::string& name);
  // Bytes of prefetched content not yet taken, and reads still on their way.
  size_t PendingReadBytes();
  // Waits until every queued action is done; raises the first failure.
  void Wait();
  // Wakes every wait (after the stop flag is set).
  void Wake();

 private:
  struct TJob {
    TStorageAction Action;
    std::string Data;     // writes: the pool's copy
    std::string Content;  // reads: the result
    int32_t Progress = 0;
    size_t Bytes = 0;     // counted against the queue's bound
  };
  using TKey = std::pair<std::string, std::string>;
  void Worker(TStorageRunner* lane);
  // The first queued job a lane may start now; null when none.
  std::shared_ptr<TJob> NextEligible();
  void Rethrow();
  // Waits on changed_ until Ready (under mutex_), counted in waiting_.
  void WaitChanged(std::unique_lock<std::mutex>& lock, const std::function<bool()>& ready);
  std::mutex mutex_;
  // work_: a lane may find a job (lanes wait on it); changed_: what Submit,
  // Take and Wait wait for (room, an arrival, the end of a job).
  std::condition_variable work_, changed_;
  size_t waiting_ = 0;  // threads waiting on changed_
  const std::atomic<bool>& stop_;
  size_t maxBytes_;
  size_t queuedBytes_ = 0;
  std::deque<std::shared_ptr<TJob>> queue_;
  std::map<std::string, int> inFlight_;  // per folder: actions running
  std::set<std::string> folderJobs_;     // folders whose creation or deletion is running
  std::map<TKey, std::shared_ptr<TJob>> reads_;  // prefetched: queued, running or arrived
  std::set<TKey> arrived_;
  size_t running_ = 0;
  std::exception_ptr failure_;
  bool quit_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace dvbkp
