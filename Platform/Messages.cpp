/*
 * Implements the queue endpoint and the two free calls that reach any endpoint through its handle.
 * Enqueue appends an item under the mutex and wakes a waiter; Pump, on the owner's thread, takes
 * items one at a time, runs the handler without the queue lock, and answers any attached TReply
 * that SendMessage waits on. A handle is accepted only when the object behind it still carries the
 * magic value, which the endpoint's destructor clears.
 */
#include "Platform/Messages.h"

#include <chrono>

namespace Platform {
TMessageQueue::~TMessageQueue() {
  // Senders still waiting get 0.
  std::lock_guard<std::mutex> lock(mutex_);
  for (TItem& item : items_)
    if (item.Reply) {
      // Answered is set under the reply's own mutex so the sender's wait predicate sees it.
      std::lock_guard<std::mutex> r(item.Reply->Mutex);
      item.Reply->Answered = true;
      item.Reply->Done.notify_all();
    }
}

void TMessageQueue::Enqueue(TMessage message, std::shared_ptr<TReply> reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  items_.push_back({std::move(message), std::move(reply)});
  ready_.notify_all();
}

int TMessageQueue::Pump(const THandler& handler) {
  int handled = 0;
  while (true) {
    TItem item;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (items_.empty()) return handled;
      // The queue lock is dropped before the handler runs, so the handler may post to this same
      // queue.
      item = std::move(items_.front());
      items_.pop_front();
    }
    // The moved-out item owns the text, so this pointer stays valid until the iteration ends.
    if (item.Message.Text) item.Message.WParam = reinterpret_cast<uintptr_t>(item.Message.Text->c_str());
    intptr_t result = handler(item.Message);
    if (item.Reply) {
      std::lock_guard<std::mutex> r(item.Reply->Mutex);
      item.Reply->Result = result;
      item.Reply->Answered = true;
      item.Reply->Done.notify_all();
    }
    ++handled;
  }
}

int TMessageQueue::WaitAndPump(const THandler& handler, int TimeoutMs) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate skips spurious wakeups and returns at once if items already wait; after a
    // timeout with nothing queued, Pump returns 0.
    ready_.wait_for(lock, std::chrono::milliseconds(TimeoutMs), [&] { return !items_.empty(); });
  }
  return Pump(handler);
}

namespace {
IMessageEndpoint* Endpoint(TMessageHandle handle) {
  auto* e = static_cast<IMessageEndpoint*>(handle);
  return e && e->Magic == IMessageEndpoint::kMagic ? e : nullptr;
}
}  // namespace

bool PostMessage(TMessageHandle Handle, uint32_t Msg, uintptr_t WParam, intptr_t LParam,
                 std::optional<std::string> Text) {
  IMessageEndpoint* e = Endpoint(Handle);
  if (!e) return false;
  e->Enqueue(TMessage{Msg, WParam, LParam, std::move(Text)}, nullptr);
  return true;
}

intptr_t SendMessage(TMessageHandle Handle, uint32_t Msg, uintptr_t WParam, intptr_t LParam) {
  IMessageEndpoint* e = Endpoint(Handle);
  if (!e) return 0;
  auto reply = std::make_shared<TReply>();
  e->Enqueue(TMessage{Msg, WParam, LParam, std::nullopt}, reply);
  std::unique_lock<std::mutex> lock(reply->Mutex);
  // The shared pointer keeps the reply alive here even after the queue has dropped its item.
  reply->Done.wait(lock, [&] { return reply->Answered; });
  return reply->Result;
}

}  // namespace Platform
