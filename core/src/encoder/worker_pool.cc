/*
 * Runs an indexed batch on worker threads plus the calling thread, with the batch state guarded by
 * one mutex. run() publishes the task and raises the generation, woken workers and the caller
 * claim indices in drain(), and run() returns or rethrows once the finished count reaches the
 * total.
 */
#include "zema/encoder/worker_pool.h"

#include <pthread.h>

namespace zema::encoder {

void name_this_thread(const std::string& name) {
  // Linux refuses a thread name longer than 15 bytes plus the terminator, so it is cut here.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

WorkerPool::WorkerPool(int threads, std::string name) {
  workers_.reserve(threads > 0 ? threads : 0);
  for (int i = 0; i < threads; ++i) {
    workers_.emplace_back([this, name] {
      name_this_thread(name);
      work();
    });
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    shutdown_ = true;
  }
  wake_.notify_all();
  for (auto& t : workers_) t.join();
}

void WorkerPool::drain(std::unique_lock<std::mutex>& lock) {
  while (task_ != nullptr && next_ < count_) {
    const int64_t i = next_++;
    const auto* task = task_;
    lock.unlock();
    std::exception_ptr error;
    try {
      (*task)(i);
    } catch (...) {
      error = std::current_exception();
    }
    lock.lock();
    // Stored by index, so run() rethrows the error of the lowest failing index, whatever order
    // they finished in.
    if (error) errors_[static_cast<size_t>(i)] = error;
    if (++finished_ == count_) done_.notify_all();
  }
}

void WorkerPool::work() {
  std::unique_lock<std::mutex> lock(mu_);
  // A worker starting after run() has published skips that batch; the caller drains it.
  uint64_t seen = generation_;
  for (;;) {
    wake_.wait(lock, [&] { return shutdown_ || generation_ != seen; });
    if (shutdown_) return;
    seen = generation_;
    drain(lock);
  }
}

void WorkerPool::run(int64_t count, const std::function<void(int64_t)>& task) {
  if (count <= 0) return;
  std::unique_lock<std::mutex> lock(mu_);
  task_ = &task;
  count_ = count;
  next_ = 0;
  finished_ = 0;
  errors_.assign(static_cast<size_t>(count), nullptr);
  ++generation_;
  if (count > 1) wake_.notify_all();
  drain(lock);
  done_.wait(lock, [&] { return finished_ == count_; });
  task_ = nullptr;
  std::vector<std::exception_ptr> errors = std::move(errors_);
  lock.unlock();
  for (const auto& e : errors) {
    if (e) std::rethrow_exception(e);
  }
}

}  // namespace zema::encoder
