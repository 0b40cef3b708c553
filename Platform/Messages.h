// Message endpoints: how the libraries tell their host what happened.
//
// A handle (the NotifyWindow cell of the settings records) names an endpoint.
// PostMessage queues a message and returns at once; SendMessage waits until the
// endpoint's owner has handled it and returns its answer. A message may carry
// an owned text: the receiver gets its address in WParam while it handles the
// message, and the sender never waits for the receiver to free it.
//
// Libraries never post or send while holding one of their own locks.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace Platform {

using TMessageHandle = void*;

struct TMessage {
  uint32_t Msg = 0;
  uintptr_t WParam = 0;
  intptr_t LParam = 0;
  std::optional<std::string> Text;  // when set, WParam points at it during handling
};

// An endpoint whose owner takes messages from a queue on its own thread.
class TMessageQueue {
 public:
  using THandler = std::function<intptr_t(const TMessage&)>;

  TMessageQueue();
  ~TMessageQueue();
  TMessageQueue(const TMessageQueue&) = delete;
  TMessageQueue& operator=(const TMessageQueue&) = delete;

  TMessageHandle Handle() const { return handle_; }

  // Handles every message waiting, on the calling thread; returns how many.
  int Pump(const THandler& handler);
  // Waits up to TimeoutMs for a message, then pumps; returns how many.
  int WaitAndPump(const THandler& handler, int TimeoutMs);

  // Used by PostMessage and SendMessage.
  void Enqueue(TMessage message, std::shared_ptr<struct TReply> reply);

 private:
  struct TItem {
    TMessage Message;
    std::shared_ptr<struct TReply> Reply;
  };
  TMessageHandle handle_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<TItem> items_;
};

struct TReply {
  std::mutex Mutex;
  std::condition_variable Done;
  bool Answered = false;
  intptr_t Result = 0;
};

// False when no endpoint has that handle (it was never made or is gone).
bool PostMessage(TMessageHandle Handle, uint32_t Msg, uintptr_t WParam, intptr_t LParam,
                 std::optional<std::string> Text = std::nullopt);
// 0 when no endpoint has that handle, or when it goes away before answering.
intptr_t SendMessage(TMessageHandle Handle, uint32_t Msg, uintptr_t WParam, intptr_t LParam);

}  // namespace Platform
