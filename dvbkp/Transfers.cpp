#include "dvbkp/Transfers.h"

#include <chrono>

namespace dvbkp {

namespace {
bool FolderAction(const TStorageAction& a) { return a.Kind == skCreateFolder || a.Kind == skDeleteFolder; }
}  // namespace

TTransferPool::TTransferPool(std::vector<TStorageRunner*> lanes, const std::atomic<bool>& stop,
                             size_t maxQueuedBytes)
    : stop_(stop), maxBytes_(maxQueuedBytes) {
  for (TStorageRunner* lane : lanes) workers_.emplace_back([this, lane] { Worker(lane); });
}

TTransferPool::~TTransferPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
    queue_.clear();
  }
  work_.notify_all();
  changed_.notify_all();
  for (std::thread& t : workers_) t.join();
}

void TTransferPool::Wake() {
  { std::lock_guard<std::mutex> lock(mutex_); }
  work_.notify_all();
  changed_.notify_all();
}

void TTransferPool::WaitChanged(std::unique_lock<std::mutex>& lock, const std::function<bool()>& ready) {
  ++waiting_;
  changed_.wait(lock, ready);
  --waiting_;
}

void TTransferPool::Rethrow() {
  // Under mutex_. A stop ends the waits as a stop: the lanes' runners raise
  // the same error for what they were doing.
  if (failure_) std::rethrow_exception(failure_);
  if (stop_.load()) throw EBackupError(kCanceledByUserCode, kCanceledByUserText);
}

std::shared_ptr<TTransferPool::TJob> TTransferPool::NextEligible() {
  // Folders with a folder action queued earlier: what follows in them waits.
  std::set<std::string> blocked;
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    const std::string& folder = (*it)->Action.Folder;
    bool folderAction = FolderAction((*it)->Action);
    bool free = !blocked.count(folder) && !folderJobs_.count(folder) &&
                (!folderAction || inFlight_[folder] == 0);
    if (free) {
      std::shared_ptr<TJob> job = *it;
      queue_.erase(it);
      return job;
    }
    if (folderAction) blocked.insert(folder);
  }
  return nullptr;
}

void TTransferPool::Worker(TStorageRunner* lane) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    std::shared_ptr<TJob> job;
    work_.wait(lock, [&] { return quit_ || (!failure_ && !stop_.load() && (job = NextEligible()) != nullptr); });
    if (!job) return;  // quitting
    const std::string folder = job->Action.Folder;
    const bool folderAction = FolderAction(job->Action);
    ++running_;
    ++inFlight_[folder];
    if (folderAction) folderJobs_.insert(folder);
    lock.unlock();
    std::exception_ptr failed;
    try {
      if (job->Action.Kind == skWriteFile) job->Action.Data = job->Data.data();
      if (job->Action.Kind == skReadFile) job->Action.Target = &job->Content;
      lane->Run(job->Action);
    } catch (...) {
      failed = std::current_exception();
    }
    lock.lock();
    --running_;
    if (--inFlight_[folder] == 0) inFlight_.erase(folder);
    if (folderAction) folderJobs_.erase(folder);
    if (job->Action.Kind == skWriteFile) {
      queuedBytes_ -= job->Bytes;
      job->Data.clear();
      job->Data.shrink_to_fit();
    }
    if (job->Action.Kind == skReadFile && !failed) {
      auto read = reads_.find({folder, job->Action.Name});
      if (read != reads_.end() && read->second == job) {
        job->Bytes = job->Content.size();
        queuedBytes_ += job->Bytes;
        arrived_.insert({folder, job->Action.Name});
      } else {
        job->Content.clear();  // discarded meanwhile
      }
    }
    if (failed && !failure_) {
      failure_ = failed;
      for (const auto& dropped : queue_) queuedBytes_ -= dropped->Bytes;
      queue_.clear();
      changed_.notify_all();
      continue;
    }
    // This lane looks for its next job itself; one more may start what the
    // job held back (the rest of its folder). With many small files a job ends
    // every few microseconds: waking every thread each time cost more system
    // time than the files' own writes.
    if (!queue_.empty()) work_.notify_one();
    // A full queue wakes its writer once a quarter of it is free again, not
    // at every piece.
    if (waiting_ > 0 && (running_ == 0 || queuedBytes_ <= maxBytes_ - maxBytes_ / 4 ||
                         job->Action.Kind == skReadFile))
      changed_.notify_all();
  }
}

void TTransferPool::Submit(TStorageAction action, std::string data) {
  auto job = std::make_shared<TJob>();
  job->Bytes = data.size();
  job->Data = std::move(data);
  job->Action = std::move(action);
  job->Action.Progress = job->Action.Progress ? &job->Progress : nullptr;
  std::unique_lock<std::mutex> lock(mutex_);
  WaitChanged(lock, [&] {
    return failure_ || stop_.load() || queuedBytes_ == 0 || queuedBytes_ + job->Bytes <= maxBytes_;
  });
  Rethrow();
  queuedBytes_ += job->Bytes;
  queue_.push_back(job);
  // A lane that is busy takes the next job itself when it is done; an idle
  // one is woken only when more jobs wait than lanes run (each wake-up costs
  // more than a small file's write on a local disk).
  const bool wake = queue_.size() > running_;
  lock.unlock();
  if (wake) work_.notify_one();
}

void TTransferPool::Discard(const std::string& folder, const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = reads_.find({folder, name});
  if (it == reads_.end()) return;
  std::shared_ptr<TJob> job = it->second;
  reads_.erase(it);
  if (arrived_.erase({folder, name})) {
    queuedBytes_ -= job->Bytes;
    return;
  }
  for (auto q = queue_.begin(); q != queue_.end(); ++q)
    if (*q == job) {
      queue_.erase(q);
      return;
    }
  // Running: its content is dropped when it arrives.
}

void TTransferPool::Prefetch(const std::string& folder, const std::string& name, int32_t length) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (failure_ || reads_.count({folder, name})) return;
  auto job = std::make_shared<TJob>();
  job->Action.Kind = skReadFile;
  job->Action.Folder = folder;
  job->Action.Name = name;
  job->Action.Progress = &job->Progress;
  job->Action.Length = length;
  job->Action.KnownSize = length > 0 ? length : -1;
  reads_[{folder, name}] = job;
  queue_.push_back(job);
  lock.unlock();
  work_.notify_one();
}

bool TTransferPool::Requested(const std::string& folder, const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  return reads_.count({folder, name}) != 0;
}

bool TTransferPool::Arrived(const std::string& folder, const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  return arrived_.count({folder, name}) != 0;
}

size_t TTransferPool::PendingReadBytes() {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t bytes = 0;
  for (const auto& [key, job] : reads_) bytes += arrived_.count(key) ? job->Content.size() : job->Action.Length;
  return bytes;
}

bool TTransferPool::Take(const std::string& folder, const std::string& name, std::string& content) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto it = reads_.find({folder, name});
  if (it == reads_.end()) return false;
  WaitChanged(lock, [&] { return failure_ || stop_.load() || arrived_.count({folder, name}); });
  if (!arrived_.count({folder, name})) Rethrow();
  std::shared_ptr<TJob> job = it->second;
  reads_.erase(it);
  arrived_.erase({folder, name});
  queuedBytes_ -= job->Bytes;
  content = std::move(job->Content);
  lock.unlock();
  changed_.notify_all();
  return true;
}

void TTransferPool::Wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Running actions always end (a stop disconnects their connections): the
  // caller never goes on while one may still write.
  WaitChanged(lock, [&] { return running_ == 0 && (queue_.empty() || failure_ || stop_.load()); });
  if (!queue_.empty()) {
    for (const auto& dropped : queue_) queuedBytes_ -= dropped->Bytes;
    queue_.clear();  // stopped: what was not started never is
  }
  Rethrow();
}

}  // namespace dvbkp
