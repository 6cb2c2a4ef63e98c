#include "shell/MessageQueue.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <QSocketNotifier>

#include <atomic>
#include <utility>

namespace {

// Handles are numbers, never addresses: a window that goes never hands its handle to a newer one.
std::atomic<std::uintptr_t> g_nextWindow{0x10000};

std::mutex g_programMutex;
std::shared_ptr<MessageQueue> g_program;

}  // namespace

MessageQueue::MessageQueue() : uiThread_(std::this_thread::get_id()) {
  eventFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (eventFd_ < 0) {
    closed_ = true;  // nothing could ever wake the UI thread: refuse every message
    return;
  }
  notifier_ = std::make_unique<QSocketNotifier>(eventFd_, QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { Dispatch(); });
}

MessageQueue::~MessageQueue() {
  Close();
  if (eventFd_ >= 0) ::close(eventFd_);
}

bool MessageQueue::IsClosed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t MessageQueue::Pending() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void MessageQueue::Close() {
  std::deque<Entry> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(queue_);
    ReleaseSendsLocked(dropped);
  }
  sendDone_.notify_all();
  // The notifier belongs to the UI thread, and a close from a receiver runs inside its signal: it is
  // only switched off here and goes with the queue.
  if (notifier_ && std::this_thread::get_id() == uiThread_) notifier_->setEnabled(false);
  // `dropped` goes here, outside the lock: a payload's destructor may post.
}

void MessageQueue::WakeLocked() {
  if (wakePending_) return;
  wakePending_ = true;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(eventFd_, &one, sizeof one);
}

void MessageQueue::ReleaseSendsLocked(std::deque<Entry>& entries) {
  for (Entry& entry : entries) {
    if (entry.send) entry.send->done = true;  // result stays 0
  }
}

int MessageQueue::Post(MsgWindow window, Message message) {
  std::lock_guard lock(mutex_);
  if (closed_ || !window || !receivers_.contains(window)) return 0;
  queue_.push_back(Entry{window, std::move(message), nullptr});
  WakeLocked();
  return 1;
}

std::shared_ptr<MessageQueue::Handler> MessageQueue::FindHandler(MsgWindow window) {
  std::lock_guard lock(mutex_);
  if (closed_) return nullptr;
  auto found = receivers_.find(window);
  return found == receivers_.end() ? nullptr : found->second;
}

std::intptr_t MessageQueue::Send(MsgWindow window, Message message, std::stop_token stop) {
  if (std::this_thread::get_id() == uiThread_) {
    const std::shared_ptr<Handler> handler = FindHandler(window);
    return handler ? (*handler)(message) : 0;
  }
  auto state = std::make_shared<SendState>();
  std::unique_lock lock(mutex_);
  if (closed_ || stop.stop_requested() || !window || !receivers_.contains(window)) return 0;
  queue_.push_back(Entry{window, std::move(message), state});
  WakeLocked();
  if (sendDone_.wait(lock, stop, [&] { return state->done; })) return state->result;
  // Told to stop first: the message is taken back while it still waits; one already being handled
  // finishes on the UI thread and its result is dropped.
  std::deque<Entry> taken;
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (it->send == state) {
      taken.push_back(std::move(*it));
      queue_.erase(it);
      break;
    }
  }
  lock.unlock();
  return 0;
}

void MessageQueue::Dispatch() {
  std::size_t count = 0;
  {
    std::lock_guard lock(mutex_);
    std::uint64_t wakes = 0;
    [[maybe_unused]] const ssize_t got = ::read(eventFd_, &wakes, sizeof wakes);
    wakePending_ = false;
    count = queue_.size();
  }
  // Only what was queued at the wake-up: a receiver that keeps posting to itself cannot starve the
  // rest of the UI thread's events.
  for (; count > 0; --count) {
    Entry entry;
    std::shared_ptr<Handler> handler;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) break;
      entry = std::move(queue_.front());
      queue_.pop_front();
      auto found = receivers_.find(entry.window);
      if (found != receivers_.end()) handler = found->second;
    }
    const std::intptr_t result = handler ? (*handler)(entry.message) : 0;
    if (entry.send) {
      {
        std::lock_guard lock(mutex_);
        entry.send->result = result;
        entry.send->done = true;
      }
      sendDone_.notify_all();
    }
  }
  std::lock_guard lock(mutex_);
  if (!queue_.empty() && !closed_) WakeLocked();
}

MsgWindow MessageQueue::Register(Handler handler) {
  auto window = reinterpret_cast<MsgWindow>(g_nextWindow.fetch_add(1));
  std::lock_guard lock(mutex_);
  receivers_.emplace(window, std::make_shared<Handler>(std::move(handler)));
  return window;
}

void MessageQueue::Unregister(MsgWindow window) {
  std::deque<Entry> dropped;
  std::shared_ptr<Handler> handler;
  {
    std::lock_guard lock(mutex_);
    auto found = receivers_.find(window);
    if (found == receivers_.end()) return;
    handler = std::move(found->second);
    receivers_.erase(found);
    // One pass: erasing each entry on its own would cost the length of the queue every time.
    std::deque<Entry> kept;
    for (Entry& entry : queue_) (entry.window == window ? dropped : kept).push_back(std::move(entry));
    queue_.swap(kept);
    ReleaseSendsLocked(dropped);
  }
  sendDone_.notify_all();
}

std::shared_ptr<MessageQueue> ProgramQueue() {
  std::lock_guard lock(g_programMutex);
  return g_program;
}

std::shared_ptr<MessageQueue> SetProgramQueue(std::shared_ptr<MessageQueue> queue) {
  std::lock_guard lock(g_programMutex);
  return std::exchange(g_program, std::move(queue));
}

int PostMessage(MsgWindow window, Message message) {
  const std::shared_ptr<MessageQueue> queue = ProgramQueue();
  return queue ? queue->Post(window, std::move(message)) : 0;
}

std::intptr_t SendMessage(MsgWindow window, Message message, std::stop_token stop) {
  const std::shared_ptr<MessageQueue> queue = ProgramQueue();
  return queue ? queue->Send(window, std::move(message), std::move(stop)) : 0;
}

MessageReceiver::MessageReceiver(MessageQueue::Handler handler) : MessageReceiver(ProgramQueue(), std::move(handler)) {}

MessageReceiver::MessageReceiver(std::shared_ptr<MessageQueue> queue, MessageQueue::Handler handler)
    : queue_(std::move(queue)) {
  if (queue_) window_ = queue_->Register(std::move(handler));
}

MessageReceiver::~MessageReceiver() {
  if (queue_) queue_->Unregister(window_);
}

extern "C" int OstrelPostMessage(void* window, std::uint32_t message, std::uintptr_t wparam,
                                 std::intptr_t lparam) noexcept {
  try {
    return PostMessage(window, Message{message, wparam, lparam, {}});
  } catch (...) {
    return 0;
  }
}
