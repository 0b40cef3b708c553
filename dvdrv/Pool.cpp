/*
 * Implements the machinery declared in Pool.h: error helpers, reference release and destructor
 * checks, the two clocks, events and the object pool. Events have no wait of their own: Wait,
 * WaitAny and WaitAll lock the clock's event mutex and loop in WaitFor, which rechecks a predicate
 * after each wakeup or time slice. Set and TManualClock::Advance therefore only have to notify the
 * clock's shared condition. A pooled object goes from Acquire to its user, then back through
 * ReleaseToPool and Return, which recycles it onto the free stack.
 */
#include "dvdrv/Pool.h"

#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <typeinfo>

namespace dvdrv {

std::atomic<int64_t> TReferred::liveCount_{0};
TDriveLockRole DriveLock;

void InternalError(const std::string& text) { throw EInternalError(text); }

void BrokenInvariant(const std::string& text) noexcept {
  std::fprintf(stderr, "dvdrv internal error: %s\n", text.c_str());
  std::fflush(stderr);
  std::abort();
}

// Must run inside a catch block, since the bare throw rethrows the exception being handled.
// EInternalError is caught before std::exception because it derives from it, and any other type
// falls through to "Unspecified error".
std::string CaughtText(bool* Internal) {
  if (Internal) *Internal = false;
  try {
    throw;
  } catch (const EInternalError& e) {
    if (Internal) *Internal = true;
    return std::string("Internal error: ") + e.what();
  } catch (const std::exception& e) {
    // An exception whose what() is empty text also reads "Unspecified error".
    return *e.what() ? e.what() : "Unspecified error";
  } catch (...) {
  }
  return "Unspecified error";
}

int32_t TReferred::Release() {
  // fetch_sub returns the old value, so count is the new one: an old count of 1 gives 0, and the
  // object deletes itself.
  int32_t count = refCount_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (count < 0) InternalError(GetName() + " RefCount below zero");
  if (count == 0) delete this;
  return count;
}

std::string ClassName(const std::type_info& Type) {
  int status = 0;
  char* name = abi::__cxa_demangle(Type.name(), nullptr, nullptr, &status);
  // If demangling fails, the mangled name is kept; freeing a null pointer does nothing.
  std::string out = status == 0 && name ? name : Type.name();
  std::free(name);
  // Strips everything up to the last "::", so "dvdrv::TFile" becomes "TFile".
  const size_t colon = out.rfind("::");
  return colon == std::string::npos ? out : out.substr(colon + 2);
}

std::string TReferred::GetName() const { return ClassName(typeid(*this)); }

TReferred::~TReferred() {
  liveCount_.fetch_sub(1, std::memory_order_relaxed);
  int32_t count = refCount_.load();
  // An object destroyed while still counted aborts, because a destructor may not throw.
  if (count != 0) BrokenInvariant(GetName() + " RefCount: " + std::to_string(count));
}

int64_t TSystemClock::TickCount() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

TClock& SystemClock() {
  // Function-local static: it is made once, on the first call, and its initialization is
  // thread-safe.
  static TSystemClock clock;
  return clock;
}

void TManualClock::Advance(int64_t ms) {
  // The tick moves under the event mutex, so a waiter between its check and its wait cannot miss
  // the notify.
  Platform::TMutexLock lock(EventMutex());
  tick_.fetch_add(ms);
  EventSignal().NotifyAll();
}

template <class Ready>
bool TEvent::WaitFor(TClock& clock, int64_t ms, Ready ready) {
  // A negative ms (kInfinite) means no deadline. Example: now 1000, ms 250 gives deadline 1250,
  // and at now 1200 the slice is capped to 50 ms.
  int64_t deadline = ms < 0 ? 0 : clock.TickCount() + ms;
  for (;;) {
    if (ready()) return true;
    std::chrono::milliseconds slice = clock.Slice();
    if (ms >= 0) {
      int64_t now = clock.TickCount();
      if (now >= deadline) return false;
      slice = std::min(slice, std::chrono::milliseconds(deadline - now));
    }
    // The condition wait releases the event mutex while blocked; a spurious wakeup is harmless
    // because the loop rechecks ready.
    clock.EventSignal().WaitFor(clock.EventMutex(), slice);
  }
}

void TEvent::Set() {
  Platform::TMutexLock lock(clock_.EventMutex());
  state_ = true;
  // NotifyAll, because every event of the clock shares one condition; each waiter rechecks only
  // its own events.
  clock_.EventSignal().NotifyAll();
}

void TEvent::Reset() {
  Platform::TMutexLock lock(clock_.EventMutex());
  state_ = false;
}

bool TEvent::IsSet() const {
  Platform::TMutexLock lock(clock_.EventMutex());
  return state_;
}

bool TEvent::Wait(int64_t Ms) { return WaitAny({this}, Ms) == 0; }

int TEvent::WaitAny(std::initializer_list<TEvent*> Events, int64_t Ms) {
  // Events must not be empty, and the first event's clock serves all of them. The predicate scans
  // in order, so the lowest set index wins, and only that event is consumed if it is auto-reset.
  TClock& clock = (*Events.begin())->clock_;
  Platform::TMutexLock lock(clock.EventMutex());
  int found = -1;
  WaitFor(clock, Ms, [&] {
    int i = 0;
    for (TEvent* e : Events) {
      if (e->state_) {
        if (!e->manualReset_) e->state_ = false;
        found = i;
        return true;
      }
      ++i;
    }
    return false;
  });
  return found;
}

bool TEvent::WaitAll(const std::vector<TEvent*>& Events, int64_t Ms) {
  if (Events.empty()) return true;
  TClock& clock = Events.front()->clock_;
  Platform::TMutexLock lock(clock.EventMutex());
  // Every event is checked before any auto-reset one is consumed, so nothing is consumed unless
  // all are set at the same moment.
  return WaitFor(clock, Ms, [&] {
    for (TEvent* e : Events)
      if (!e->state_) return false;
    for (TEvent* e : Events)
      if (!e->manualReset_) e->state_ = false;
    return true;
  });
}

void TPooledObject::ReleaseToPool() { Pool.Return(this); }

TObjectPool::~TObjectPool() {
  Platform::TMutexLock lock(mutex_);
  if (out_ != 0) BrokenInvariant("Object pool destroyed with " + std::to_string(out_) + " objects out");
}

TPooledObject* TObjectPool::Acquire() {
  Platform::TMutexLock lock(mutex_);
  std::unique_ptr<TPooledObject> o;
  // Reuses the most recently returned object first; NewObject runs under the pool mutex.
  if (free_.empty()) {
    o.reset(NewObject());
  } else {
    o = std::move(free_.back());
    free_.pop_back();
  }
  ++out_;
  return o.release();
}

int32_t TObjectPool::OutCount() {
  Platform::TMutexLock lock(mutex_);
  return out_;
}

void TObjectPool::Return(TPooledObject* Object) {
  // Ownership is taken before anything can throw, so if InternalError fires, the unique_ptr
  // deletes the object during unwinding.
  std::unique_ptr<TPooledObject> owned(Object);
  Platform::TMutexLock lock(mutex_);
  if (out_ <= 0) InternalError("Object returned to a pool that handed none out");
  --out_;
  // Recycle runs under the pool mutex; the event pool's Recycle then takes the clock's event
  // mutex, which keeps the lock order.
  Recycle(Object);
  free_.push_back(std::move(owned));
}

TEventPool::~TEventPool() = default;

TPooledObject* TEventPool::NewObject() { return new TPooledEvent(*this, clock_, manualReset_, initialState_); }

void TEventPool::Recycle(TPooledObject* Object) {
  TEvent& e = static_cast<TPooledEvent*>(Object)->Event;
  if (initialState_)
    e.Set();
  else
    e.Reset();
}

}  // namespace dvdrv
