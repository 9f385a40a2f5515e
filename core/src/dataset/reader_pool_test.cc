/*
 * Checks the pool's byte budget, pinning, invalidation and behaviour across threads, using fake
 * readers of a set size. Reader names end in the load number, so "#1" on a later acquire proves a
 * hit and "#2" a reload. The threaded tests are ordered by promises and by the pool's own count of
 * waiters rather than by sleeping, so the intended interleaving is reached every time. The last
 * test gives up that control and runs random acquires in parallel.
 */
#include "zema/dataset/reader_pool.h"

#include <gtest/gtest.h>

#include <future>
#include <random>
#include <thread>

#include "dataset/fake_readers.h"
#include "testing/test_util.h"

namespace zema::dataset {
namespace {

using testing::fake_name;
using testing::FakeLoads;
using testing::FakeReader;
using testutil::message_of;

// The first letter picks the chunk, so "a" is (0, 0, 0) and "k" is (10, 0, 0). The file version is
// the same for every key.
PoolKey key(const std::string& chunk, const std::string& source = "/data/a.zema",
            const std::string& mode = "native_cpu") {
  return PoolKey{source, {1700000000000000000, 4096}, mode, {chunk[0] - 'a', 0, 0}};
}

// Acquires and releases at once, giving the reader's name.
std::string touch(ChunkReaderPool& pool, FakeLoads& loads, const std::string& chunk,
                  const std::string& source = "/data/a.zema") {
  // The lease ends when the function returns, leaving the reader idle and open to eviction. The
  // source is part of the load name so that equal chunks of two files can be told apart in the
  // log.
  ReaderLease lease = pool.acquire(key(chunk, source), loads.load(source + ":" + chunk));
  return fake_name(*lease.reader());
}

// The pool raises its count under the lock just before waiting, and only the wait lets the lock
// go. Once the count is seen here, that thread is really blocked.
void wait_for_waiters(const ChunkReaderPool& pool, int64_t n) {
  while (pool.waiting() < n) std::this_thread::yield();
}

TEST(ChunkReaderPool, KeepsReadersWithinTheBudgetLeastRecentFirst) {
  ChunkReaderPool pool(250);
  FakeLoads loads(100);
  touch(pool, loads, "a");
  touch(pool, loads, "b");
  EXPECT_EQ(touch(pool, loads, "a"), "/data/a.zema:a#1");  // a hit, now the most recent
  EXPECT_EQ(pool.info().resident_bytes, 200);
  // The third reader brings the total to 300, over the limit of 250. The hit on a made b the
  // oldest idle reader, so b goes and 200 remains.
  touch(pool, loads, "c");
  EXPECT_TRUE(pool.contains(key("a")));
  EXPECT_FALSE(pool.contains(key("b")));
  EXPECT_EQ(loads.log().count("reset /data/a.zema:b#1"), 1);
  const ReaderPoolInfo info = pool.info();
  EXPECT_EQ(info.resident_bytes, 200);
  EXPECT_EQ(info.entries, 2);
  EXPECT_EQ(info.held, 0);
  EXPECT_EQ(info.cache_limit, 250);
  EXPECT_EQ(info.items().front().first, std::string("resident_bytes"));

  // Mode and file version are part of the key.
  const PoolKey other_mode = key("a", "/data/a.zema", "native_wgpu");
  EXPECT_FALSE(pool.contains(other_mode));
  // Zero would be accepted; only negative limits are refused.
  EXPECT_EQ(message_of<ValueError>([] { ChunkReaderPool bad(-1); }),
            "cache_limit must be a nonnegative number of bytes, got -1");
}

TEST(ChunkReaderPool, HeldReadersArePinnedAndMeasuredAgainOnRelease) {
  // The limit has room for one reader of 100 bytes but not two, so holding a forces b out.
  ChunkReaderPool pool(150);
  FakeLoads loads(100);
  ReaderLease a = pool.acquire(key("a"), loads.load("a"));
  EXPECT_EQ(pool.info().held, 1);
  // Over budget with a pinned: the unpinned newcomer goes when it is released.
  touch(pool, loads, "b");
  EXPECT_FALSE(pool.contains(key("b")));
  EXPECT_EQ(loads.log().count("reset a#1"), 0);

  // A reader that grew while held is measured again; alone over the budget, it goes.
  loads.reader("a#1")->set_bytes(400);
  // The new size is not noticed yet: the pool still counts 100 bytes for a until the release
  // measures it.
  EXPECT_TRUE(pool.contains(key("a")));
  a.release();
  EXPECT_FALSE(pool.contains(key("a")));
  EXPECT_EQ(loads.log().count("reset a#1"), 1);
  EXPECT_EQ(pool.info().resident_bytes, 0);

  // The holding thread may acquire its reader again.
  ReaderLease outer = pool.acquire(key("c"), loads.load("c"));
  // The same thread already holds c, so this deepens the hold instead of waiting for itself.
  ReaderLease inner = pool.acquire(key("c"), loads.load("c"));
  EXPECT_EQ(inner.reader(), outer.reader());
  inner.release();
  // One of two nested leases is gone, and the reader stays held until the outer one is released
  // too.
  EXPECT_EQ(pool.info().held, 1);
  outer.release();
  EXPECT_EQ(pool.info().held, 0);
  EXPECT_EQ(loads.loads("c"), 1);
}

// Thread A misses a key and loads it until the test lets it go; thread B misses it meanwhile.
struct SlowLoad {
  // The gate is built from go, so go must be declared before it. The returned load can run only
  // once, since setting the entered promise a second time would throw.
  FakeLoads loads;
  std::promise<void> entered, go;
  std::shared_future<void> gate = go.get_future().share();
  ReaderLoad load() {
    return [this] {
      entered.set_value();
      gate.wait();
      return loads.load("k")();
    };
  }
};

TEST(ChunkReaderPool, TwoThreadsMissingOneKeyLoadItOnceAndHoldItInTurn) {
  ChunkReaderPool pool(1000);
  SlowLoad slow;
  std::promise<ReaderLease> a_lease;
  std::thread a([&] { a_lease.set_value(pool.acquire(key("k"), slow.load())); });
  // Once A is inside its load, its placeholder is in the pool, so B is sure to find the key taken.
  slow.entered.get_future().wait();
  std::atomic<bool> b_done{false};
  std::string b_name;
  std::thread b([&] {
    ReaderLease lease = pool.acquire(key("k"), slow.loads.load("k"));
    b_name = fake_name(*lease.reader());
    b_done = true;
  });
  wait_for_waiters(pool, 1);
  EXPECT_FALSE(pool.contains(key("k")));  // a reader being loaded is not kept yet
  slow.go.set_value();
  // The lease moves from A to this thread, and A then ends. The reader still counts as held,
  // because a hold ends with the lease and not with the thread.
  ReaderLease held = a_lease.get_future().get();
  a.join();
  EXPECT_EQ(fake_name(*held.reader()), "k#1");
  EXPECT_TRUE(pool.contains(key("k")));
  // One holder at a time: B has it only after A's release.
  EXPECT_FALSE(b_done.load());
  held.release();
  b.join();
  // B got the reader A had loaded, and its own load never ran.
  EXPECT_EQ(b_name, "k#1");
  EXPECT_EQ(slow.loads.loads("k"), 1);
}

TEST(ChunkReaderPool, AWaiterLoadsItselfWhenTheFirstLoadFails) {
  ChunkReaderPool pool(1000);
  SlowLoad slow;
  slow.loads.fail("k");
  std::promise<std::string> a_error;
  std::thread a([&] {
    try {
      pool.acquire(key("k"), slow.load());
      // Set even when nothing is thrown, so a missing failure shows up as a wrong message and not
      // as an endless wait below.
      a_error.set_value("");
    } catch (const ValueError& e) {
      a_error.set_value(e.what());
    }
  });
  slow.entered.get_future().wait();
  // B's own load succeeds; it can only start once A's failed.
  std::string b_name;
  std::thread b([&] {
    // The failure is switched off inside B's load, which cannot run before A's has failed, so A is
    // sure to see the error.
    ReaderLease lease = pool.acquire(key("k"), [&] {
      slow.loads.fail("k", false);
      return slow.loads.load("k")();
    });
    b_name = fake_name(*lease.reader());
  });
  wait_for_waiters(pool, 1);
  slow.go.set_value();
  EXPECT_EQ(a_error.get_future().get(), "chunk k is damaged");
  a.join();
  b.join();
  // A's failed attempt took number 1. The single entry left is B's, since the failed placeholder
  // was removed.
  EXPECT_EQ(b_name, "k#2");
  EXPECT_EQ(pool.info().entries, 1);
}

TEST(ChunkReaderPool, InvalidateSourceDropsThatFileOnlyAndCloseDropsAll) {
  ChunkReaderPool pool(10000);
  FakeLoads loads(100);
  touch(pool, loads, "a", "/data/a.zema");
  touch(pool, loads, "b", "/data/b.zema");
  ReaderLease held = pool.acquire(key("c", "/data/a.zema"), loads.load("/data/a.zema:c"));

  // Two of the three readers belong to this file, so the total falls from 300 to 100. Chunk c is
  // taken off the total at once, although it is still held.
  pool.invalidate_source("/data/a.zema");
  EXPECT_FALSE(pool.contains(key("a", "/data/a.zema")));
  EXPECT_FALSE(pool.contains(key("c", "/data/a.zema")));
  EXPECT_TRUE(pool.contains(key("b", "/data/b.zema")));
  EXPECT_EQ(loads.log().count("reset /data/a.zema:a#1"), 1);
  EXPECT_EQ(loads.log().count("reset /data/a.zema:c#1"), 0);  // in use
  EXPECT_EQ(pool.info().resident_bytes, 100);
  held.release();
  EXPECT_EQ(loads.log().count("reset /data/a.zema:c#1"), 1);
  // Invalidation only removes entries and does not bar the source, so the chunk loads again as a
  // second reader.
  EXPECT_EQ(touch(pool, loads, "a", "/data/a.zema"), "/data/a.zema:a#2");

  pool.close();
  EXPECT_EQ(pool.info().entries, 0);
  EXPECT_EQ(pool.info().resident_bytes, 0);
  EXPECT_EQ(loads.log().count("reset /data/b.zema:b#1"), 1);
  // Closing an empty pool does nothing, and the acquire after it shows that a closed pool still
  // loads.
  pool.close();
  EXPECT_EQ(touch(pool, loads, "b", "/data/b.zema"), "/data/b.zema:b#2");
}

// Four threads share six chunks of 100 bytes under a limit of 250, so at most two idle readers fit
// and evictions are frequent.
TEST(ChunkReaderPool, ManyThreadsNeverSeeAHeldReaderReset) {
  ChunkReaderPool pool(250);
  FakeLoads loads(100);
  std::atomic<int> faults{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // The seed fixes each thread's sequence of chunks; only the interleaving differs between
      // runs.
      std::mt19937 rng(t);
      for (int i = 0; i < 300; ++i) {
        const std::string chunk(1, static_cast<char>('a' + rng() % 6));
        ReaderLease lease = pool.acquire(key(chunk), loads.load(chunk));
        auto* r = static_cast<FakeReader*>(lease.reader().get());
        // Gives other threads a chance to evict while this one holds the reader.
        std::this_thread::yield();
        if (r->was_reset()) ++faults;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(faults.load(), 0);
  const ReaderPoolInfo info = pool.info();
  // With no lease left nothing is pinned, so the last release could trim down to the limit. The
  // next check shows that the running total still matches the entries.
  EXPECT_LE(info.resident_bytes, 250);
  EXPECT_EQ(info.resident_bytes, info.entries * 100);
  EXPECT_EQ(info.held, 0);
}

}  // namespace
}  // namespace zema::dataset
