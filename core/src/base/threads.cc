/*
 * Runs a batch of named threads over one shared callable and hands the first stored exception to
 * whoever joins. The destructor also joins but rethrows nothing, so an error that matters has to
 * be collected with join().
 */
#include "zema/base/threads.h"

#include <pthread.h>
#include <tbb/info.h>

#include <algorithm>
#include <utility>

namespace zema {

int64_t usable_cpus() { return std::max(1, tbb::info::default_concurrency()); }

void name_this_thread(const std::string& name) {
  // Linux allows 16 bytes including the terminator and rejects a longer name outright, hence the
  // cut to 15.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

WorkerThreads::~WorkerThreads() {
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void WorkerThreads::start(int64_t n, std::string_view name, std::function<void(int64_t)> worker) {
  worker_ = std::move(worker);
  error_ = nullptr;
  // Destroying a joinable std::thread terminates the process, so an earlier batch must be joined
  // before the next start().
  threads_.clear();
  const std::string shown(name.substr(0, 15));
  for (int64_t i = 0; i < n; ++i) {
    threads_.emplace_back([this, i] {
      try {
        worker_(i);
      } catch (...) {
        std::lock_guard<std::mutex> lock(mu_);
        if (!error_) error_ = std::current_exception();
      }
    });
    // Named by the starter, so every worker carries its name once start() returns.
    pthread_setname_np(threads_.back().native_handle(), shown.c_str());
  }
}

void WorkerThreads::join() {
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  std::exception_ptr error;
  {
    std::lock_guard<std::mutex> lock(mu_);
    error = std::exchange(error_, nullptr);
  }
  if (error) std::rethrow_exception(error);
}

void run_workers(int64_t n, std::string_view name, std::function<void(int64_t)> worker) {
  WorkerThreads threads;
  threads.start(n, name, std::move(worker));
  threads.join();
}

}  // namespace zema
