/*
 * Checks the CPU count against the affinity mask, and worker threads for their names and for how
 * failures travel. Workers that throw must not stop their siblings, and the error surfaces in the
 * joining thread, once.
 */
#include "zema/base/threads.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "zema/base/error.h"

namespace zema {
namespace {

std::string this_thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(UsableCpus, CountsTheAffinityMask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(usable_cpus(), CPU_COUNT(&set));
}

TEST(WorkerThreads, EveryWorkerCarriesTheNameOnceStartReturns) {
  std::promise<void> named;
  const std::shared_future<void> go = named.get_future().share();
  std::vector<std::string> seen(3);
  std::vector<int> ids(3, -1);
  WorkerThreads threads;
  threads.start(3, "zema-test-workers-long", [&](int64_t i) {
    // Holds each worker until start() has returned. Without the gate a worker could read its name
    // before the starting thread had set it.
    go.wait();
    seen[i] = this_thread_name();
    ids[i] = static_cast<int>(i);
  });
  // Has to come before join(), which would otherwise wait forever on workers still blocked at the
  // gate.
  named.set_value();
  threads.join();
  for (const auto& s : seen) EXPECT_EQ(s, "zema-test-worke");  // the 15 characters kept
  EXPECT_EQ(ids, (std::vector<int>{0, 1, 2}));
  EXPECT_NE(this_thread_name(), "zema-test-worke");
}

TEST(WorkerThreads, AFailureEndsOnlyItsWorkerAndPassesOnAtTheJoin) {
  std::atomic<int> ran{0};
  try {
    run_workers(4, "zema-test", [&](int64_t i) {
      ++ran;
      if (i == 2) throw ValueError("worker two");
    });
    ADD_FAILURE() << "no error passed on";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "worker two");
  }
  // All four ran, the throwing one included, because the count goes up before the throw.
  EXPECT_EQ(ran.load(), 4);

  // Of several failures exactly one passes on, and a join takes it once.
  WorkerThreads threads;
  threads.start(3, "zema-test", [](int64_t i) { throw IndexError(std::to_string(i)); });
  try {
    threads.join();
    ADD_FAILURE() << "no error passed on";
  } catch (const IndexError& e) {
    // Which worker stores its error first depends on scheduling, so each of the three indices is
    // accepted.
    EXPECT_TRUE(std::set<std::string>({"0", "1", "2"}).count(e.what())) << e.what();
  }
  EXPECT_NO_THROW(threads.join());

  // A failure never taken is dropped with the threads.
  {
    WorkerThreads dropped;
    dropped.start(2, "zema-test", [](int64_t) { throw RuntimeError("dropped"); });
  }
  int none = 0;
  // With n = 0 no thread starts, so the plain int is not shared.
  run_workers(0, "zema-test", [&](int64_t) { ++none; });
  EXPECT_EQ(none, 0);
}

}  // namespace
}  // namespace zema
