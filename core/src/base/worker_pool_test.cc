/*
 * Checks that a pool runs each index once per call, stays usable after a failure, and falls back
 * to the calling thread when it has no workers.
 */
#include "zema/base/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "zema/base/error.h"

namespace zema {
namespace {

TEST(WorkerPoolTest, RunsEveryTaskAndRethrowsTheFirstFailureByIndex) {
  WorkerPool pool(3, "test-pool");
  std::vector<std::atomic<int>> hits(50);
  for (int round = 0; round < 20; ++round) {
    pool.run(50, [&](int64_t i) { ++hits[i]; });
  }
  for (auto& h : hits) EXPECT_EQ(h.load(), 20);
  try {
    pool.run(10, [](int64_t i) {
      if (i == 7) throw IndexError("seven");
      // Both tasks throw, and index 3 must win over 7 whichever finishes first, since errors are
      // looked through in index order.
      if (i == 3) throw ValueError("three");
    });
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "three");
  }
  pool.run(4, [&](int64_t i) { ++hits[i]; });  // usable after a failure
  EXPECT_EQ(hits[3].load(), 21);
}
TEST(WorkerPoolTest, WithoutWorkersEveryTaskRunsOnTheCaller) {
  WorkerPool pool(0);
  const std::thread::id caller = std::this_thread::get_id();
  // A plain int is enough here because the tasks all run on the caller's thread.
  int ran = 0;
  pool.run(5, [&](int64_t) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    ++ran;
  });
  EXPECT_EQ(ran, 5);
  pool.run(0, [](int64_t) { ADD_FAILURE() << "no task to run"; });
}

}  // namespace
}  // namespace zema
