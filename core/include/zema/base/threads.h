// The process's threads: how many CPUs it may use, the names its own threads carry, and a
// group of worker threads that a component starts, joins and takes the failures of. Default
// thread counts start from usable_cpus(), so they agree with each other and with oneTBB's own
// pool under an affinity mask (taskset, a container's cpuset); work sized to the task arena
// it runs in asks that arena instead.
// The functions are safe from any thread; a WorkerThreads is driven by the thread owning it.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zema {

// The CPUs this process may run on (its affinity mask, as oneTBB counts it), at least 1.
// Taken once by oneTBB: a mask changed later in the process's life is not followed.
int64_t usable_cpus();

// Names the calling thread (cut to the 15 characters the system keeps); a no-op where the
// system has no names. For a thread of its own that a component starts.
void name_this_thread(const std::string& name);

// Threads of a component's own, each running worker(i) for its i in [0, n). They carry
// `name` from the moment start() returns. A worker's exception ends that worker only; the
// first one to end a worker is kept and rethrown by join(), the others are dropped.
class WorkerThreads {
 public:
  WorkerThreads() = default;
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;
  // Joins what is still running; an exception not yet taken by join() is dropped.
  ~WorkerThreads();

  // Starts n threads (none for n <= 0). A thread that cannot be started ends the call with
  // its error; those started before it run on, and join() or the destructor waits for them.
  // REQUIRES: no thread of an earlier start() is still unjoined.
  void start(int64_t n, std::string_view name, std::function<void(int64_t)> worker);
  // Waits for every worker to end, then rethrows the first exception that ended one.
  void join();

 private:
  std::function<void(int64_t)> worker_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::exception_ptr error_;
};

// worker(0) ... worker(n - 1), each on a thread of its own named `name`; returns when all
// have ended, then rethrows the first exception that ended one. Workers that share a queue
// of jobs stop taking jobs themselves once one failed (threads cannot throw across).
void run_workers(int64_t n, std::string_view name, std::function<void(int64_t)> worker);

}  // namespace zema
