/*
 * Exercises the reader cache with fake loads that record every load and reset in an event log.
 * Reader names carry the load number, so "c0#2" is the reader from the second load of chunk c0,
 * which tells a hit from a reload. The tests compare these names, the log and the key order to
 * check eviction, leases, failed loads and failing resets. Each test builds its own cache and
 * loads, so no state passes between them.
 */
#include "zema/dataset/reader_cache.h"

#include <gtest/gtest.h>

#include "dataset/fake_readers.h"
#include "testing/test_util.h"

namespace zema::dataset {
namespace {

using testing::EventLog;
using testing::fake_name;
using testing::FakeLoads;
using testing::FakeReader;
using testutil::message_of;
using Events = std::vector<std::string>;

// Only the first coordinate varies, so tests can name a chunk by one number: key(2) is (2, 0, 0).
ChunkKey key(int t) { return {t, 0, 0}; }
std::string name(int t) { return "c" + std::to_string(t); }

// Reads chunks in order through the cache and gives the readers' names.
std::vector<std::string> read_all(ReaderCache& cache, FakeLoads& loads, std::vector<int> ts) {
  std::vector<std::string> got;
  // The load is passed on hits too, but the cache runs it only on a miss.
  for (int t : ts) got.push_back(fake_name(*cache.get(key(t), loads.load(name(t)))));
  return got;
}

// Covers the separator, the lone trailing comma, the empty key and a negative coordinate.
TEST(ChunkKeyRepr, PythonTupleForm) {
  EXPECT_EQ(chunk_key_repr({0, 1, 2}), "(0, 1, 2)");
  EXPECT_EQ(chunk_key_repr({3}), "(3,)");
  EXPECT_EQ(chunk_key_repr({}), "()");
  EXPECT_EQ(chunk_key_repr({-1, 12}), "(-1, 12)");
}

// With room for one reader, alternating between two chunks never hits. The reset logged before
// each later load shows that the old reader goes before the new one is built.
TEST(ReaderCache, BoundOfOneAlternatingLoadsEveryTimeAndResetsTheOtherFirst) {
  ReaderCache cache(1);
  FakeLoads loads;
  EXPECT_EQ(read_all(cache, loads, {0, 1, 0, 1}), (Events{"c0#1", "c1#1", "c0#2", "c1#2"}));
  // Each eviction comes before the load that needs the room.
  EXPECT_EQ(loads.log().events(), (Events{"load c0#1", "reset c0#1", "load c1#1", "reset c1#1",
                                          "load c0#2", "reset c0#2", "load c1#2"}));
  EXPECT_EQ(cache.keys(), std::vector<ChunkKey>{key(1)});
}

TEST(ReaderCache, UnboundedKeepsEverythingAndHitsIgnoreTheLoader) {
  ReaderCache cache;
  FakeLoads loads;
  // The last two reads are hits, so they return the first readers again instead of "c0#2" and
  // "c2#2".
  EXPECT_EQ(read_all(cache, loads, {0, 1, 2, 3, 0, 2}),
            (Events{"c0#1", "c1#1", "c2#1", "c3#1", "c0#1", "c2#1"}));
  EXPECT_EQ(loads.log().count("reset c0#1"), 0);
  EXPECT_EQ(loads.loads("c0"), 1);
  // Least recent first: the hits moved 0 and 2 to the end.
  EXPECT_EQ(cache.keys(), (std::vector<ChunkKey>{key(1), key(3), key(0), key(2)}));
}

TEST(ReaderCache, TrimmingReleasesTheOldestAndRaisingReleasesNone) {
  ReaderCache cache;
  FakeLoads loads;
  // The final read of 0 is a hit, which leaves the order 1, 2, 3, 0.
  read_all(cache, loads, {0, 1, 2, 3, 0});
  for (int64_t bad : {0, -1}) {
    EXPECT_EQ(message_of<ValueError>([&] { cache.set_max_entries(bad); }),
              "max_cached_readers must be positive");
  }
  // The value is checked before it is stored, so the rejected calls leave the cache unbounded and
  // all four entries in place.
  EXPECT_EQ(cache.max_entries(), std::nullopt);
  EXPECT_EQ(cache.size(), 4u);

  // Going from four entries to two drops 1 and 2, the front of the order; 3 and 0 stay.
  EXPECT_EQ(cache.set_max_entries(2), 2);
  EXPECT_EQ(cache.keys(), (std::vector<ChunkKey>{key(3), key(0)}));
  EXPECT_EQ(loads.log().count("reset c1#1") + loads.log().count("reset c2#1"), 2);
  EXPECT_EQ(cache.set_max_entries(5), 0);
  EXPECT_EQ(cache.max_entries(), 5);
  EXPECT_EQ(message_of<ValueError>([] { ReaderCache bad(0); }),
            "max_cached_readers must be positive");
}

// Follows one reader through eviction while held, then its delayed reset, and compares that with
// leases on cached and popped readers.
TEST(ReaderCache, HeldReaderIsResetOnlyWhenReleased) {
  ReaderCache cache(1);
  FakeLoads loads;
  ReaderLease held = cache.acquire(key(0), loads.load(name(0)));
  cache.get(key(1), loads.load(name(1)));  // evicts chunk 0 while it is held
  EXPECT_FALSE(cache.contains(key(0)));
  EXPECT_EQ(loads.log().count("reset c0#1"), 0);

  // A new request for chunk 0 builds a new reader; the held one is still intact.
  ReaderLease again = cache.acquire(key(0), loads.load(name(0)));
  EXPECT_EQ(fake_name(*again.reader()), "c0#2");
  EXPECT_EQ(loads.log().count("reset c1#1"), 1);
  EXPECT_EQ(fake_name(*held.reader()), "c0#1");
  held.release();
  EXPECT_EQ(loads.log().count("reset c0#1"), 1);
  // The first release emptied the lease, so the second has no callback to run and the reset count
  // stays at 1.
  held.release();
  EXPECT_EQ(loads.log().count("reset c0#1"), 1);

  // Releasing a lease on a cached reader resets nothing; neither does one on a popped
  // reader, which its taker resets.
  again.release();
  EXPECT_EQ(loads.log().count("reset c0#2"), 0);
  // This is a hit on "c0#2", so the lease and the pop below share one reader.
  ReaderLease popped = cache.acquire(key(0), loads.load(name(0)));
  auto taken = cache.pop(key(0));
  EXPECT_EQ(fake_name(*taken), "c0#2");
  popped.release();
  EXPECT_EQ(loads.log().count("reset c0#2"), 0);
  EXPECT_EQ(cache.size(), 0u);
}

// The third chunk needs room, so chunk 0 is evicted before the load fails. Chunk 1 alone remains.
TEST(ReaderCache, FailedLoadAfterEvictionLeavesTheCacheSmaller) {
  ReaderCache cache(2);
  FakeLoads loads;
  read_all(cache, loads, {0, 1});
  loads.fail(name(2));
  EXPECT_EQ(message_of<ValueError>([&] { cache.get(key(2), loads.load(name(2))); }),
            "chunk c2 is damaged");
  EXPECT_EQ(cache.keys(), std::vector<ChunkKey>{key(1)});
  EXPECT_EQ(loads.log().count("reset c0#1"), 1);
  loads.fail(name(2), false);
  // The failed attempt used up number 1, so the retry gives "c2#2". It fits beside chunk 1, which
  // is then a hit.
  EXPECT_EQ(read_all(cache, loads, {2, 1}), (Events{"c2#2", "c1#1"}));
}

TEST(ReaderCache, ResetFailuresOrdinarySwallowedOthersPassed) {
  ReaderCache cache;
  FakeLoads loads;
  read_all(cache, loads, {0, 1, 2});
  loads.reader("c0#1")->fail_reset(FakeReader::ResetFailure::kOrdinary);
  // The failed reset still counts as a release, so the result is 1 and two entries remain.
  EXPECT_EQ(cache.set_max_entries(2), 1);
  EXPECT_EQ(cache.size(), 2u);

  loads.reader("c1#1")->fail_reset(FakeReader::ResetFailure::kInterrupt);
  // This failure is not an Error, so it passes through reset_quietly(). The entry was already
  // unlinked, which is why chunk 1 is gone afterwards.
  EXPECT_THROW(cache.set_max_entries(1), std::runtime_error);
  EXPECT_FALSE(cache.contains(key(1)));
}

TEST(ReaderCache, InfoAndMappingView) {
  ReaderCache empty(3);
  const ReaderCacheInfo none = empty.info();
  EXPECT_EQ(none.entries, 0);
  EXPECT_EQ(none.max_entries, 3);
  EXPECT_EQ(none.estimated_resident_bytes, 0);

  ReaderCache cache;
  FakeLoads loads(100);
  read_all(cache, loads, {0, 1, 2});
  loads.reader("c1#1")->set_bytes(-5);  // a nonsense estimate counts nothing
  const ReaderCacheInfo info = cache.info();
  EXPECT_EQ(info.entries, 3);
  EXPECT_EQ(info.max_entries, std::nullopt);
  // Two readers of 100 bytes count in full and the one reporting -5 counts as 0, giving 200.
  EXPECT_EQ(info.estimated_resident_bytes, 200);

  // peek, contains and items move nothing.
  EXPECT_EQ(fake_name(*cache.peek(key(0))), "c0#1");
  EXPECT_EQ(cache.peek(key(7)), nullptr);
  EXPECT_TRUE(cache.contains(key(0)));
  EXPECT_EQ(cache.keys(), (std::vector<ChunkKey>{key(0), key(1), key(2)}));
  EXPECT_EQ(fake_name(*cache.items().front().second), "c0#1");
  EXPECT_EQ(cache.pop(key(7)), nullptr);
  EXPECT_EQ(fake_name(*cache.pop(key(1))), "c1#1");
  // The pop above already removed chunk 1, so erase() throws where pop() would return null. The
  // message is the key in tuple form.
  EXPECT_EQ(message_of<KeyError>([&] { cache.erase(key(1)); }), "(1, 0, 0)");
  EXPECT_EQ(loads.log().count("reset c1#1"), 0);

  // Only chunks 0 and 2 are left to release. The popped reader was never reset by the cache.
  EXPECT_EQ(cache.clear(), 2);
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(loads.log().count("reset c0#1") + loads.log().count("reset c2#1"), 2);
}

}  // namespace
}  // namespace zema::dataset
