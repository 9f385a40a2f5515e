// WorkerPool: a fixed set of named threads that run the ranges of one job at a time, with the
// calling thread taking part. A producer owns one for its whole life, so a batch gather starts
// no thread. run() may be called from one thread at a time; the destructor joins every worker.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zema::encoder {

class WorkerPool {
 public:
  // `threads` workers besides the caller (0 runs every task on the caller). `name` becomes
  // the threads' system name, cut to the 15 characters the system keeps.
  WorkerPool(int threads, std::string name);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  int threads() const { return static_cast<int>(workers_.size()); }

  // Runs task(0) ... task(count - 1) across the workers and the caller and returns when all
  // have finished; then rethrows the failure of the lowest-numbered task that failed.
  void run(int64_t count, const std::function<void(int64_t)>& task);

 private:
  void work();
  // Takes and runs tasks of the current job until none is left.
  void drain(std::unique_lock<std::mutex>& lock);

  std::mutex mu_;
  std::condition_variable wake_;  // workers: a job came, or shutdown
  std::condition_variable done_;  // caller: the job's last task finished
  const std::function<void(int64_t)>* task_ = nullptr;
  int64_t count_ = 0, next_ = 0, finished_ = 0;
  uint64_t generation_ = 0;
  std::vector<std::exception_ptr> errors_;
  bool shutdown_ = false;
  std::vector<std::thread> workers_;
};

// Names the calling thread (cut to 15 characters); a no-op where the system has no names.
void name_this_thread(const std::string& name);

}  // namespace zema::encoder
