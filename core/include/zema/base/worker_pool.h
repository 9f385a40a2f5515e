// WorkerPool: a oneTBB task arena of a fixed concurrency that runs the tasks of one job at a
// time, with the calling thread taking part. A producer owns one for its whole life, so the
// width of its gathers and transforms is set once; the threads are oneTBB's shared workers,
// so a pool starts none of its own. run() may be called from one thread at a time.
#pragma once

#include <tbb/task_arena.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "zema/base/threads.h"

namespace zema {

class WorkerPool {
 public:
  // Up to `threads` workers besides the caller (0 runs every task on the caller). `label`
  // says whose pool it is; oneTBB's shared workers keep their own system names.
  explicit WorkerPool(int threads, std::string_view label = {});
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  int threads() const { return threads_; }
  const std::string& label() const { return label_; }

  // Runs task(0) ... task(count - 1) across the workers and the caller and returns when all
  // have finished; then rethrows the failure of the lowest-numbered task that failed.
  void run(int64_t count, const std::function<void(int64_t)>& task);

 private:
  const int threads_;
  const std::string label_;
  tbb::task_arena arena_;
};

}  // namespace zema
