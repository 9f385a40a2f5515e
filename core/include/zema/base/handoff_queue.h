// HandoffQueue: the bounded first-in-first-out queue through which a training thread and its
// producer threads pass batches, pools and failures. Every wait also ends when the queue's
// StopSignal is raised, at once (the signal wakes the waiters; nothing polls), so a stopped
// producer never blocks its join. Thread-safe: any number of threads may push and pop.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace zema {

// A stop flag shared by the queues of one producer. raise() is sticky and wakes every wait of
// every queue built over the signal. REQUIRES: no queue over the signal is destroyed while
// raise() runs (owners raise, join their threads, then drop the queues).
class StopSignal {
 public:
  void raise() {
    raised_.store(true);
    std::vector<std::pair<std::mutex*, std::condition_variable*>> waiters;
    {
      std::lock_guard<std::mutex> lock(mu_);
      waiters = waiters_;
    }
    // Taking each queue's lock before the wake-up closes the gap between a waiter's last
    // look at the flag and its sleep.
    for (auto [m, cv] : waiters) {
      { std::lock_guard<std::mutex> lock(*m); }
      cv->notify_all();
    }
  }
  bool raised() const { return raised_.load(); }

 private:
  template <class T>
  friend class HandoffQueue;
  void attach(std::mutex* m, std::condition_variable* cv) {
    std::lock_guard<std::mutex> lock(mu_);
    waiters_.emplace_back(m, cv);
  }
  void detach(std::condition_variable* cv) {
    std::lock_guard<std::mutex> lock(mu_);
    std::erase_if(waiters_, [cv](const auto& w) { return w.second == cv; });
  }

  std::atomic<bool> raised_{false};
  std::mutex mu_;  // guards waiters_
  std::vector<std::pair<std::mutex*, std::condition_variable*>> waiters_;
};

template <class T>
class HandoffQueue {
 public:
  // REQUIRES: capacity >= 1; `stop` outlives the queue.
  HandoffQueue(size_t capacity, std::shared_ptr<StopSignal> stop)
      : capacity_(capacity), stop_(std::move(stop)) {
    stop_->attach(&mu_, &cv_);
  }
  ~HandoffQueue() { stop_->detach(&cv_); }
  HandoffQueue(const HandoffQueue&) = delete;
  HandoffQueue& operator=(const HandoffQueue&) = delete;

  // Waits for room; false, with `item` not queued, once the stop signal is raised.
  bool push(T item) {
    std::unique_lock<std::mutex> lock(mu_);
    wait(lock, [&] { return items_.size() < capacity_ || stop_->raised(); });
    if (stop_->raised()) return false;
    items_.push_back(std::move(item));
    cv_.notify_all();
    return true;
  }

  // Queues `item` whatever the signal says. For handing back an item the caller owns, when
  // the bounded number of such items guarantees room. REQUIRES: there is room.
  void push_owned(T item) {
    std::lock_guard<std::mutex> lock(mu_);
    items_.push_back(std::move(item));
    cv_.notify_all();
  }

  // Waits for an item; nullopt once the stop signal is raised.
  std::optional<T> pop() {
    std::unique_lock<std::mutex> lock(mu_);
    wait(lock, [&] { return !items_.empty() || stop_->raised(); });
    if (stop_->raised()) return std::nullopt;
    return take(lock);
  }

  // Waits at most `timeout` for an item, ignoring the stop signal (for the consumer, which
  // raises it itself); nullopt when none came.
  std::optional<T> pop_for(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return !items_.empty(); })) return std::nullopt;
    return take(lock);
  }

  bool full() const {
    std::lock_guard<std::mutex> lock(mu_);
    return items_.size() >= capacity_;
  }
  size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return items_.size();
  }
  // Threads blocked in push() or pop() right now; lets a test wait until a waiter sleeps.
  size_t waiting() const {
    std::lock_guard<std::mutex> lock(mu_);
    return waiting_;
  }

 private:
  template <class Ready>
  void wait(std::unique_lock<std::mutex>& lock, Ready ready) {
    ++waiting_;
    cv_.wait(lock, ready);
    --waiting_;
  }

  T take(std::unique_lock<std::mutex>&) {
    T item = std::move(items_.front());
    items_.pop_front();
    cv_.notify_all();
    return item;
  }

  const size_t capacity_;
  std::shared_ptr<StopSignal> stop_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  size_t waiting_ = 0;  // guarded by mu_
};

}  // namespace zema
