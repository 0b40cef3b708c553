// Mutexes that the compiler checks. Built with Clang, -Wthread-safety proves
// that every member marked GUARDED_BY(m) is touched only with m held, and that
// a function marked REQUIRES(m) or EXCLUDES(m) is called accordingly. Other
// compilers ignore the marks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define DV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define DV_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) DV_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY DV_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) DV_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) DV_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) DV_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) DV_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) DV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) DV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) DV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) DV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) DV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) DV_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) DV_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS DV_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace Platform {

// A plain, non-recursive mutex.
class CAPABILITY("mutex") TMutex {
 public:
  void Lock() ACQUIRE() { m_.lock(); }
  void Unlock() RELEASE() { m_.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return m_.try_lock(); }
  // Tells the analysis what a caller's contract already guarantees.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class TCondition;
  std::mutex m_;
};

// Holds a mutex for the length of a scope.
class SCOPED_CAPABILITY TMutexLock {
 public:
  explicit TMutexLock(TMutex& m) ACQUIRE(m) : m_(m) { m_.Lock(); }
  ~TMutexLock() RELEASE() { m_.Unlock(); }
  TMutexLock(const TMutexLock&) = delete;
  TMutexLock& operator=(const TMutexLock&) = delete;

 private:
  TMutex& m_;
};

// Releases a held mutex for the length of a scope: the wait or the I/O done
// in it runs in the open, and the mutex is held again after it.
class SCOPED_CAPABILITY TMutexUnlock {
 public:
  explicit TMutexUnlock(TMutex& m) RELEASE(m) : m_(m) { m_.Unlock(); }
  // A scoped capability's destructor undoes what its constructor did.
  ~TMutexUnlock() RELEASE() { m_.Lock(); }
  TMutexUnlock(const TMutexUnlock&) = delete;
  TMutexUnlock& operator=(const TMutexUnlock&) = delete;

 private:
  TMutex& m_;
};

// A condition variable over a TMutex the caller holds.
class TCondition {
 public:
  void Wait(TMutex& m) REQUIRES(m) {
    std::unique_lock<std::mutex> l(m.m_, std::adopt_lock);
    cv_.wait(l);
    l.release();
  }
  template <class Predicate>
  void Wait(TMutex& m, Predicate done) REQUIRES(m) {
    while (!done()) Wait(m);
  }
  // False when the time ran out first.
  template <class Rep, class Period>
  bool WaitFor(TMutex& m, std::chrono::duration<Rep, Period> d) REQUIRES(m) {
    std::unique_lock<std::mutex> l(m.m_, std::adopt_lock);
    const bool woken = cv_.wait_for(l, d) == std::cv_status::no_timeout;
    l.release();
    return woken;
  }
  // The predicate's last value: false when the time ran out first.
  template <class Rep, class Period, class Predicate>
  bool WaitFor(TMutex& m, std::chrono::duration<Rep, Period> d, Predicate done) REQUIRES(m) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (!done()) {
      std::unique_lock<std::mutex> l(m.m_, std::adopt_lock);
      const bool late = cv_.wait_until(l, until) == std::cv_status::timeout;
      l.release();
      if (late) return done();
    }
    return true;
  }
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace Platform
