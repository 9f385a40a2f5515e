/*
 * Exercises a bounded queue whose blocking calls end when a shared StopSignal is raised. One test
 * parks a producer on a full queue and a consumer on an empty one, then stops both; the other
 * checks order, capacity and draining on a single thread.
 */
#include "zema/base/handoff_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

namespace zema {
namespace {

TEST(HandoffQueueTest, StopWakesEveryWaiter) {
  auto stop = std::make_shared<StopSignal>();
  HandoffQueue<int> full(1, stop), empty(1, stop);
  ASSERT_TRUE(full.push(1));
  std::atomic<int> ended{0};
  // A refused call adds 1 and a successful one 100, so a total of 2 proves that both were turned
  // away.
  std::thread pusher([&] { ended += full.push(2) ? 100 : 1; });
  std::thread popper([&] { ended += empty.pop() ? 100 : 1; });
  while (full.waiting() == 0 || empty.waiting() == 0) std::this_thread::yield();
  EXPECT_EQ(ended.load(), 0);
  stop->raise();
  pusher.join();
  popper.join();
  EXPECT_EQ(ended.load(), 2);
  EXPECT_EQ(full.waiting() + empty.waiting(), 0u);
  EXPECT_FALSE(full.push(3));
}
TEST(HandoffQueueTest, KeepsOrderAndBoundsTheItemsHeld) {
  auto stop = std::make_shared<StopSignal>();
  HandoffQueue<int> q(2, stop);
  ASSERT_TRUE(q.push(1));
  ASSERT_TRUE(q.push(2));
  EXPECT_TRUE(q.full());
  EXPECT_EQ(q.pop_for(std::chrono::milliseconds(0)), 1);
  q.push_owned(3);
  EXPECT_EQ(q.pop(), 2);
  EXPECT_EQ(q.pop(), 3);
  EXPECT_EQ(q.pop_for(std::chrono::milliseconds(0)), std::nullopt);
  // After a stop the consumer still drains what was queued; producers are turned away.
  q.push_owned(4);
  stop->raise();
  EXPECT_FALSE(q.push(5));
  // With the stop raised, pop gives up although 4 is still queued; pop_for is the call that drains
  // it.
  EXPECT_EQ(q.pop(), std::nullopt);
  EXPECT_EQ(q.pop_for(std::chrono::milliseconds(0)), 4);
}

}  // namespace
}  // namespace zema
