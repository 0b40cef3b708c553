// The engine lock: it guards the repository model and the task's shared lists
// (doc/architecture.md, "Backup engine: locks"). It knows which thread holds
// it, so that a storage action can tell whether it was started under it: the
// engine counts and logs every such action, which its rules forbid.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

#include "Platform/ThreadSafety.h"

namespace dvbkp {

class CAPABILITY("mutex") TEngineMutex {
 public:
  void lock() ACQUIRE() {
    m_.lock();
    if (depth_++ == 0) owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  void unlock() RELEASE() {
    if (--depth_ == 0) owner_.store(std::thread::id(), std::memory_order_relaxed);
    m_.unlock();
  }
  // True when the calling thread holds the lock.
  bool HeldHere() const { return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

 private:
  std::recursive_mutex m_;
  int depth_ = 0;
  std::atomic<std::thread::id> owner_{};
};

}  // namespace dvbkp
