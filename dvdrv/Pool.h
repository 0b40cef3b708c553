// The drive's base machinery: reference-counted objects, the drive lock, the
// clock that every wait and interval of the drive goes through, events, and the
// pool of events that reader requests borrow.
//
// Lock order, outermost first: the drive lock (TTreeOwner, Tree.h) → an
// object pool's mutex or the log file's mutex → the clock's event mutex.
// Pool and event mutexes are leaves: nothing is locked while one is held
// (doc/architecture.md, "Drive: locks").
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "Platform/ThreadSafety.h"
#include "Platform/Time.h"

namespace dvdrv {

using Platform::TDateTime;

// A broken invariant of the drive's own data (never caused by input from the
// file system or the server).
class EInternalError : public std::logic_error {
 public:
  explicit EInternalError(const std::string& text) : std::logic_error(text) {}
};
[[noreturn]] void InternalError(const std::string& text);
// The same from a destructor, where nothing may be thrown: the text goes to the
// standard error stream and the process aborts.
[[noreturn]] void BrokenInvariant(const std::string& text) noexcept;
// Inside a catch block: what was caught, in words. A broken invariant reads
// "Internal error: <text>" (and Internal says so); another exception its own
// text, or "Unspecified error".
std::string CaughtText(bool* Internal = nullptr);
// A class's name without its namespace ("TFile"), for internal error texts and the log.
std::string ClassName(const std::type_info& Type);

// An object with an interlocked reference count. The count is held at 1 while
// the object is being made (so that its construction may hand it to holders who
// take and drop references) and is 0 once it is made (NewReferred, or the
// creation functions of each class); each holder then takes a reference and the
// last Release destroys it.
class TReferred {
 public:
  TReferred() { liveCount_.fetch_add(1, std::memory_order_relaxed); }
  TReferred(const TReferred&) = delete;
  TReferred& operator=(const TReferred&) = delete;

  int32_t AddRef() { return refCount_.fetch_add(1, std::memory_order_relaxed) + 1; }
  int32_t Release();
  int32_t RefCount() const { return refCount_.load(std::memory_order_relaxed); }
  // The class name, for internal error texts.
  virtual std::string GetName() const;

  // Objects of this kind alive in the process: tests check it returns to 0.
  static int64_t LiveCount() { return liveCount_.load(); }

 protected:
  // Ends the hold of construction; the object is not destroyed at 0.
  void EndConstruction() { refCount_.fetch_sub(1, std::memory_order_relaxed); }
  template <class T, class... A>
  friend T* NewReferred(A&&... Args);
  // Destroying an object that is still referenced is an internal error.
  virtual ~TReferred();

 private:
  std::atomic<int32_t> refCount_{1};
  static std::atomic<int64_t> liveCount_;
};

template <class T, class... A>
T* NewReferred(A&&... Args) {
  T* p = new T(std::forward<A>(Args)...);
  p->EndConstruction();
  return p;
}

// One reference held for the lifetime of the holder.
template <class T>
class TRef {
 public:
  TRef() = default;
  TRef(T* p) : p_(p) {  // NOLINT: takes a new reference
    if (p_) p_->AddRef();
  }
  TRef(const TRef& o) : TRef(o.p_) {}
  TRef(TRef&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  TRef& operator=(TRef o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~TRef() { Reset(); }
  // Takes over a reference the caller already owns.
  static TRef Adopt(T* p) {
    TRef r;
    r.p_ = p;
    return r;
  }
  // Hands the reference over to the caller.
  T* Detach() {
    T* p = p_;
    p_ = nullptr;
    return p;
  }
  void Reset() {
    if (T* p = Detach()) p->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// The role every drive lock plays for the compiler's analysis (Clang's
// -Wthread-safety): a function marked REQUIRES(DriveLock) runs under the lock
// of the drive its objects belong to, one marked EXCLUDES(DriveLock) without
// it. A thread never holds two drives' locks, so one role serves them all;
// the lock itself is the tree owner's (TTreeOwner::Lock, Tree.h).
class CAPABILITY("mutex") TDriveLockRole {};
extern TDriveLockRole DriveLock;

// Where the drive reads the time and waits. The system clock waits for real;
// a test clock moves only when told, and waits on it end when it has moved far
// enough (waiters look at it at least every Slice()).
class TClock {
 public:
  static constexpr int64_t kInfinite = -1;
  virtual ~TClock() = default;
  // Milliseconds of a monotonic clock (the tick count).
  virtual int64_t TickCount() = 0;
  // The local date and time.
  virtual TDateTime Now() = 0;
  // Longest real wait between two looks at TickCount.
  virtual std::chrono::milliseconds Slice() const = 0;

  Platform::TMutex& EventMutex() RETURN_CAPABILITY(eventMutex_) { return eventMutex_; }
  Platform::TCondition& EventSignal() { return eventSignal_; }

 private:
  Platform::TMutex eventMutex_;
  Platform::TCondition eventSignal_;
};

class TSystemClock final : public TClock {
 public:
  int64_t TickCount() override;
  TDateTime Now() override { return Platform::Now(); }
  std::chrono::milliseconds Slice() const override { return std::chrono::hours(1); }
};
TClock& SystemClock();

class TManualClock final : public TClock {
 public:
  explicit TManualClock(TDateTime start = 40000.5) : start_(start) {}
  int64_t TickCount() override { return tick_.load(); }
  TDateTime Now() override { return start_ + double(tick_.load()) / Platform::kMsPerDay; }
  std::chrono::milliseconds Slice() const override { return std::chrono::milliseconds(5); }
  void Advance(int64_t ms);

 private:
  TDateTime start_;
  std::atomic<int64_t> tick_{0};
};

// A manual-reset or auto-reset event. All events of one clock share its mutex
// and condition variable, which lets a thread wait for several at once.
class TEvent {
 public:
  TEvent(TClock& clock, bool manualReset, bool initialState)
      : clock_(clock), manualReset_(manualReset), state_(initialState) {}
  void Set();
  void Reset();
  bool IsSet() const;
  // True when the event was set within Ms milliseconds (kInfinite: no limit).
  bool Wait(int64_t Ms);
  TClock& Clock() const { return clock_; }

  // Index of the first event that is set (an auto-reset one is consumed), or
  // -1 after Ms milliseconds. All events must share one clock.
  static int WaitAny(std::initializer_list<TEvent*> Events, int64_t Ms);
  // True when all are set at the same moment within Ms milliseconds.
  static bool WaitAll(const std::vector<TEvent*>& Events, int64_t Ms);

 private:
  template <class Ready>
  static bool WaitFor(TClock& clock, int64_t ms, Ready ready) REQUIRES(clock.EventMutex());

  TClock& clock_;
  const bool manualReset_;
  bool state_;  // under clock_.EventMutex(), shared by every event of the clock
};

class TObjectPool;

class TPooledObject {
 public:
  explicit TPooledObject(TObjectPool& pool) : Pool(pool) {}
  virtual ~TPooledObject() = default;
  // Counts the object back into its pool.
  void ReleaseToPool();
  TObjectPool& Pool;
};

// A stack of free objects and a count of those handed out.
class TObjectPool {
 public:
  virtual ~TObjectPool();
  TPooledObject* Acquire() EXCLUDES(mutex_);
  int32_t OutCount() EXCLUDES(mutex_);

 protected:
  virtual TPooledObject* NewObject() = 0;
  virtual void Recycle(TPooledObject* Object) {}

 private:
  friend class TPooledObject;
  void Return(TPooledObject* Object) EXCLUDES(mutex_);
  // A leaf: nothing else is locked while it is held.
  Platform::TMutex mutex_;
  std::vector<std::unique_ptr<TPooledObject>> free_ GUARDED_BY(mutex_);
  int32_t out_ GUARDED_BY(mutex_) = 0;
};

class TPooledEvent : public TPooledObject {
 public:
  TPooledEvent(TObjectPool& pool, TClock& clock, bool manualReset, bool initialState)
      : TPooledObject(pool), Event(clock, manualReset, initialState) {}
  bool Wait(int64_t Ms) { return Event.Wait(Ms); }
  TEvent Event;
};

class TEventPool : public TObjectPool {
 public:
  TEventPool(TClock& clock, bool manualReset, bool initialState)
      : clock_(clock), manualReset_(manualReset), initialState_(initialState) {}
  ~TEventPool() override;
  TPooledEvent* AcquireEvent() { return static_cast<TPooledEvent*>(Acquire()); }

 protected:
  TPooledObject* NewObject() override;
  // Back to the initial state.
  void Recycle(TPooledObject* Object) override;

 private:
  TClock& clock_;
  const bool manualReset_, initialState_;
};

}  // namespace dvdrv
