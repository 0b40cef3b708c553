// The engine lock: a plain Platform::TMutex that also knows which thread holds
// it. It guards the repository model and the task's shared lists
// (doc/architecture.md, "Backup engine: locks"); it is not re-entrant: a
// thread that takes it again is a fault, reported and ended at once rather
// than left to hang. Knowing the holder lets a storage action tell whether it
// was started under the lock (the engine counts and logs every such action,
// which its rules forbid) and lets the exports serve a host that holds it
// through BK_Lock.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "Platform/ThreadSafety.h"

namespace dvbkp {

class CAPABILITY("mutex") TEngineMutex {
 public:
  void Lock() ACQUIRE() {
    if (HeldHere()) {
      std::fputs("dvbkp: the engine lock was taken again by the thread that holds it\n", stderr);
      std::abort();
    }
    m_.Lock();
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  void Unlock() RELEASE() {
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    m_.Unlock();
  }
  void AssertHeld() const ASSERT_CAPABILITY(this) {}
  // True when the calling thread holds the lock.
  bool HeldHere() const { return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

 private:
  Platform::TMutex m_;
  std::atomic<std::thread::id> owner_{};
};

// Holds the engine lock for the length of a scope.
class SCOPED_CAPABILITY TEngineLock {
 public:
  explicit TEngineLock(TEngineMutex& m) ACQUIRE(m) : m_(m) { m_.Lock(); }
  ~TEngineLock() RELEASE() { m_.Unlock(); }
  TEngineLock(const TEngineLock&) = delete;
  TEngineLock& operator=(const TEngineLock&) = delete;

 private:
  TEngineMutex& m_;
};

// Holds the engine lock for an export the host may call while it holds the
// lock itself (BK_Lock around a walk or a progress read): the host's hold
// then serves. This is the one place where a held lock is used again, and
// only for the host's own thread.
class SCOPED_CAPABILITY THostLock {
 public:
  explicit THostLock(TEngineMutex& m) ACQUIRE(m) NO_THREAD_SAFETY_ANALYSIS : m_(m), took_(!m.HeldHere()) {
    if (took_) m_.Lock();
  }
  ~THostLock() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
    if (took_) m_.Unlock();
  }
  THostLock(const THostLock&) = delete;
  THostLock& operator=(const THostLock&) = delete;

 private:
  TEngineMutex& m_;
  bool took_;
};

}  // namespace dvbkp
