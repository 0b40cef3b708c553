// Message endpoints: how the libraries tell their host what happened.
//
// A handle (the NotifyWindow cell of the settings records) is the address of
// an endpoint in this process, or null for none.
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

struct TReply;

// What a handle points at. The libraries reach their host's endpoint through
// this interface alone (a virtual call needs no symbol lookup), so one endpoint
// serves every library of the process, whichever copy of this unit each holds.
// The host keeps the endpoint alive while a library may still post to it.
class IMessageEndpoint {
 public:
  static constexpr uint32_t kMagic = 0x44764D73;  // "DvMs"
  uint32_t Magic = kMagic;
  virtual void Enqueue(TMessage message, std::shared_ptr<TReply> reply) = 0;

 protected:
  ~IMessageEndpoint() { Magic = 0; }
};

// An endpoint whose owner takes messages from a queue on its own thread.
class TMessageQueue final : public IMessageEndpoint {
 public:
  using THandler = std::function<intptr_t(const TMessage&)>;

  TMessageQueue() = default;
  ~TMessageQueue();
  TMessageQueue(const TMessageQueue&) = delete;
  TMessageQueue& operator=(const TMessageQueue&) = delete;

  TMessageHandle Handle() { return static_cast<IMessageEndpoint*>(this); }

  // Handles every message waiting, on the calling thread; returns how many.
  int Pump(const THandler& handler);
  // Waits up to TimeoutMs for a message, then pumps; returns how many.
  int WaitAndPump(const THandler& handler, int TimeoutMs);

  void Enqueue(TMessage message, std::shared_ptr<TReply> reply) override;

 private:
  struct TItem {
    TMessage Message;
    std::shared_ptr<TReply> Reply;
  };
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

// False for a null handle or one that names no endpoint.
bool PostMessage(TMessageHandle Handle, uint32_t Msg, uintptr_t WParam, intptr_t LParam,
                 std::optional<std::string> Text = std::nullopt);
// 0 for a null handle, or when the endpoint goes away before answering.
intptr_t SendMessage(TMessageHandle Handle, uint32_t Msg, uintptr_t WParam, intptr_t LParam);

}  // namespace Platform
