// The program's message queue: every message one window posts to another, from any thread, waits
// here until the UI thread hands it to its receiver. Workers never touch a widget; they post. The
// queue wakes the UI thread through an eventfd that a socket notifier watches, so the whole hand-over
// is a mutex and a file descriptor that every sanitizer sees through.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <unordered_map>

class QSocketNotifier;

// A value a message owns: any movable type, destroyed with the message.
class Payload {
 public:
  Payload() = default;
  template <class T, class = std::enable_if_t<!std::is_same_v<std::decay_t<T>, Payload>>>
  Payload(T&& value) : held_(std::make_unique<Holder<std::decay_t<T>>>(std::forward<T>(value))) {}

  explicit operator bool() const { return held_ != nullptr; }
  // The value when it is a T, else null.
  template <class T>
  T* Get() {
    auto* holder = dynamic_cast<Holder<T>*>(held_.get());
    return holder ? &holder->value : nullptr;
  }
  template <class T>
  const T* Get() const {
    auto* holder = dynamic_cast<const Holder<T>*>(held_.get());
    return holder ? &holder->value : nullptr;
  }

 private:
  struct Base {
    virtual ~Base() = default;
  };
  template <class T>
  struct Holder : Base {
    explicit Holder(T&& v) : value(std::move(v)) {}
    explicit Holder(const T& v) : value(v) {}
    T value;
  };
  std::unique_ptr<Base> held_;
};

// One window message: its number, its two parameters and what it owns.
struct Message {
  std::uint32_t number = 0;
  std::uintptr_t wparam = 0;
  std::intptr_t lparam = 0;
  Payload payload;
};

// A window as the libraries see it: a pointer-sized handle from a counter that never repeats, so a
// message for a window that has gone can never reach a later one. Null is no window.
using MsgWindow = void*;

class MessageQueue {
 public:
  using Handler = std::function<std::intptr_t(Message&)>;

  // On the UI thread, once the Qt application exists: that thread receives every message.
  MessageQueue();
  // Closes the queue; the UI thread destroys it.
  ~MessageQueue();
  MessageQueue(const MessageQueue&) = delete;
  MessageQueue& operator=(const MessageQueue&) = delete;

  // 1 when queued; 0 for an unknown window or a closed queue (the message goes at once). Any thread.
  int Post(MsgWindow window, Message message);
  // On the UI thread: the receiver's result at once. From another thread: waits until the UI thread
  // has handled it and gives the receiver's result; 0 at once when the stop is requested (before or
  // while waiting), the receiver goes first, the window is unknown or the queue closes. A UI thread
  // that joins a sending worker asks it to stop first and so never deadlocks.
  std::intptr_t Send(MsgWindow window, Message message, std::stop_token stop = {});
  // Refuses every later post and send, lets every waiting sender go with 0 and drops what is queued.
  void Close();
  bool IsClosed() const;
  // How many messages wait for the UI thread.
  std::size_t Pending() const;

  // Hands the messages queued now to their receivers (the notifier calls it on each wake-up).
  void Dispatch();

  // Receivers come and go on the UI thread. Unregistering drops the window's queued messages and lets
  // its waiting senders go with 0.
  MsgWindow Register(Handler handler);
  void Unregister(MsgWindow window);

 private:
  struct SendState {
    bool done = false;
    std::intptr_t result = 0;
  };
  struct Entry {
    MsgWindow window;
    Message message;
    std::shared_ptr<SendState> send;  // set for a message sent from another thread
  };

  std::shared_ptr<Handler> FindHandler(MsgWindow window);
  // Under the lock: the eventfd is written once until the next dispatch.
  void WakeLocked();
  // Under the lock: marks the sends among the entries handled with 0.
  void ReleaseSendsLocked(std::deque<Entry>& entries);

  const std::thread::id uiThread_;
  int eventFd_ = -1;
  std::unique_ptr<QSocketNotifier> notifier_;

  mutable std::mutex mutex_;
  std::condition_variable_any sendDone_;
  std::deque<Entry> queue_;
  std::unordered_map<MsgWindow, std::shared_ptr<Handler>> receivers_;
  bool closed_ = false;
  bool wakePending_ = false;
};

// The program's queue, reached from every thread. Set on the UI thread while no other thread runs
// (start and end of the program, tests between cases); the holder of the previous one closes it.
std::shared_ptr<MessageQueue> ProgramQueue();
std::shared_ptr<MessageQueue> SetProgramQueue(std::shared_ptr<MessageQueue> queue);

// Through the program's queue; 0 when there is none.
int PostMessage(MsgWindow window, Message message);
std::intptr_t SendMessage(MsgWindow window, Message message, std::stop_token stop = {});

// A window of the program's queue for as long as it lives; its handler runs on the UI thread. Without a
// queue its window is null (posts to it reach nothing). Declared last among its owner's members, it
// goes first, so no message reaches a half-destroyed owner.
class MessageReceiver {
 public:
  explicit MessageReceiver(MessageQueue::Handler handler);
  MessageReceiver(std::shared_ptr<MessageQueue> queue, MessageQueue::Handler handler);
  ~MessageReceiver();
  MessageReceiver(const MessageReceiver&) = delete;
  MessageReceiver& operator=(const MessageReceiver&) = delete;

  MsgWindow Handle() const { return window_; }

 private:
  std::shared_ptr<MessageQueue> queue_;
  MsgWindow window_ = nullptr;
};

// The hook of base/compat's PostMessageA: libraries post plain values to the program's queue.
extern "C" __attribute__((visibility("default"))) int OstrelPostMessage(void* window, std::uint32_t message,
                                                                       std::uintptr_t wparam,
                                                                       std::intptr_t lparam) noexcept;
