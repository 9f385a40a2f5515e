#include "zema/base/worker_pool.h"

#include <pthread.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include <exception>
#include <vector>

namespace zema {

namespace {

// oneTBB starts its workers on demand, from the thread that asks for them or from a worker it
// started, and a new thread takes its creator's system name. While a caller waits on its
// arena it goes by a neutral name, so no shared worker carries the name of a producer long
// joined.
class NeutralName {
 public:
  NeutralName() {
    saved_ = pthread_getname_np(pthread_self(), name_, sizeof name_) == 0;
    if (saved_) pthread_setname_np(pthread_self(), "tbb-worker");
  }
  ~NeutralName() {
    if (saved_) pthread_setname_np(pthread_self(), name_);
  }
  NeutralName(const NeutralName&) = delete;
  NeutralName& operator=(const NeutralName&) = delete;

 private:
  char name_[16] = {};
  bool saved_ = false;
};

}  // namespace

WorkerPool::WorkerPool(int threads, std::string_view label)
    : threads_(threads > 0 ? threads : 0), label_(label), arena_(threads_ + 1) {}

void WorkerPool::run(int64_t count, const std::function<void(int64_t)>& task) {
  if (count <= 0) return;
  // A failure is kept per task and rethrown here: an exception must not cross a TBB task.
  std::vector<std::exception_ptr> errors(static_cast<size_t>(count));
  const auto one = [&](int64_t i) {
    try {
      task(i);
    } catch (...) {
      errors[static_cast<size_t>(i)] = std::current_exception();
    }
  };
  if (threads_ == 0 || count == 1) {
    for (int64_t i = 0; i < count; ++i) one(i);
  } else {
    const NeutralName neutral;
    arena_.execute([&] {
      tbb::parallel_for(
          tbb::blocked_range<int64_t>(0, count, 1),
          [&](const tbb::blocked_range<int64_t>& r) {
            for (int64_t i = r.begin(); i < r.end(); ++i) one(i);
          },
          tbb::simple_partitioner());
    });
  }
  for (const auto& e : errors) {
    if (e) std::rethrow_exception(e);
  }
}

}  // namespace zema
