/*
 * Checks the read-ahead iterator against in-memory fakes and, at the end, a real ZIP container.
 * Rig ties together a source that records reads and the threads doing them, a preparer with a
 * fixed size rule, a supply that notes what each reader was built from, and one set of statistics.
 * A parameterised table covers budgets, depth, preparation and caching; separate tests cover
 * failures, early close and dataset close. Read order is predictable because one worker takes
 * tasks in queue order, and a gate in the source holds a read in place where a test depends on
 * timing.
 */
#include "zema/dataset/prefetch.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <future>
#include <map>
#include <numeric>
#include <set>
#include <thread>

#include "dataset/fake_readers.h"
#include "testing/test_util.h"
#include "zema/format/zip_archive.h"

namespace zema::dataset {
namespace {

using format::ChunkEntry;
using testing::EventLog;
using testing::FakeReader;
using testutil::message_of;
using testutil::threads_left;

std::string file_of(int i) { return "chunks/" + std::to_string(i) + ".zemac"; }

ChunkEntry entry(int i) {
  ChunkEntry e;
  e.id = {i, 0, 0};
  e.file = file_of(i);
  return e;
}

std::string this_thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

// Stored chunks by file: sizes, reads that fail, and reads held at a gate until released.
class FakeSource : public PayloadSource {
 public:
  // The worker reads these without a lock, so a test fills them before iterating, when the worker
  // does not exist yet.
  std::map<std::string, uint64_t> sizes;
  std::set<std::string> failing;

  // The read of `file` signals `entered` and then waits for `gate`.
  std::promise<void> entered;
  // Must be declared before gate_, whose initializer takes its future from this promise; members
  // are initialised in declaration order.
  std::promise<void> open_gate;
  std::string gated;

  uint64_t chunk_size(const ChunkEntry& e) override {
    auto it = sizes.find(e.file);
    if (it == sizes.end()) {
      throw KeyError("chunk '" + e.file + "' not present in test.zema");
    }
    return it->second;
  }

  std::string read_chunk(const ChunkEntry& e) override {
    {
      // The read is logged before the gate and the failure check, so held and failing reads show
      // up in reads() as well.
      std::lock_guard<std::mutex> lock(mu_);
      reads_.push_back(e.file);
      threads_.insert(this_thread_name());
    }
    if (e.file == gated) {
      // A promise can be set once, so the gated file must be read no more than once per source.
      entered.set_value();
      gate_.wait();
    }
    if (failing.count(e.file)) throw ValueError("chunk " + e.file + " is damaged");
    return std::string(sizes.at(e.file), 'x');
  }

  std::vector<std::string> reads() const {
    std::lock_guard<std::mutex> lock(mu_);
    return reads_;
  }
  std::set<std::string> threads() const {
    std::lock_guard<std::mutex> lock(mu_);
    return threads_;
  }

 private:
  std::shared_future<void> gate_ = open_gate.get_future().share();
  mutable std::mutex mu_;
  std::vector<std::string> reads_;
  std::set<std::string> threads_;
};

// Prepares a blob when twice its size fits the budget; that is its estimate.
class FakePreparer : public PayloadPreparer {
 public:
  std::optional<reader::PreparedChunk> prepare(ByteView blob, int64_t budget,
                                               bool quantized) override {
    quantized_ = quantized;
    // With a budget of 1000, a 600-byte blob is estimated at 1200 and refused, while a 10-byte
    // blob is estimated at 20 and prepared.
    const auto estimate = static_cast<int64_t>(2 * blob.size());
    if (estimate > budget) return std::nullopt;
    reader::PreparedChunk p;
    p.payload_bytes = blob.size();
    p.estimated_peak_bytes = static_cast<uint64_t>(estimate);
    return p;
  }
  std::atomic<bool> quantized_{false};
};

// The dataset's own cache as the supply, recording what each acquisition was built from:
// "none" (no payload), "blob", "prepared" or "hit" (cached; the payload dropped).
class CacheSupply : public ReaderSupply {
 public:
  ReaderCache cache;
  std::vector<std::string> kinds;
  std::vector<std::string> blobs;  // each load's stored bytes, "" without
  std::set<std::string> failing_builds;
  std::shared_ptr<EventLog> log = std::make_shared<EventLog>();

  bool cached(const ChunkEntry& e) override { return cache.contains(e.id); }

  ReaderLease acquire(const ChunkEntry& e, ChunkPayload payload) override {
    bool loaded = false;
    // The cache calls the loader on a miss, so loaded still being false afterwards means a hit,
    // and the payload goes unused. A failing build throws before anything is added to kinds or
    // blobs.
    ReaderLease lease = cache.acquire(e.id, [&]() -> std::shared_ptr<CachedReader> {
      loaded = true;
      if (failing_builds.count(e.file)) throw RuntimeError("Model not loaded.");
      kinds.push_back(payload.prepared ? "prepared" : payload.blob ? "blob" : "none");
      blobs.push_back(payload.blob ? *payload.blob : "");
      return std::make_shared<FakeReader>(e.file, 1, log);
    });
    if (!loaded) kinds.push_back("hit");
    return lease;
  }
};

struct Rig {
  FakeSource source;
  FakePreparer preparer;
  CacheSupply supply;
  PrefetchStats stats;

  explicit Rig(std::vector<uint64_t> sizes) {
    for (size_t i = 0; i < sizes.size(); ++i) source.sizes[file_of(static_cast<int>(i))] = sizes[i];
  }
  // The iterator works on the rig's members by reference, so it has to be destroyed before the
  // rig; the tests do this by declaring the rig first.
  std::unique_ptr<ChunkReaderIterator> iterate(std::vector<ChunkEntry> entries,
                                               PrefetchSettings s) {
    return std::make_unique<ChunkReaderIterator>(std::move(entries), s, source, preparer, supply,
                                                 stats);
  }
  // Every pair's entry file, in order.
  std::vector<std::string> drain(ChunkReaderIterator& it) {
    std::vector<std::string> files;
    while (auto item = it.next()) {
      EXPECT_EQ(testing::fake_name(*item->reader), item->entry->file);
      files.push_back(item->entry->file);
    }
    return files;
  }
};

std::vector<ChunkEntry> entries(int n) {
  std::vector<ChunkEntry> out;
  for (int i = 0; i < n; ++i) out.push_back(entry(i));
  return out;
}

// ---- budgets and depth ----

struct BudgetCase {
  const char* name;
  std::vector<uint64_t> sizes;
  // Passed as prefetch_bytes, prefetch_depth and prepare_bytes; zero turns off reading ahead in
  // the first and preparing in the last.
  int64_t budget, depth, prepare;
  std::vector<int> cached_before;
  std::vector<std::string> kinds;  // what each entry's reader was built from
  std::vector<int> worker_reads;   // in order
  // Highest sum of stored sizes reserved at once, counting a chunk from its queueing until it is
  // taken.
  int64_t peak_pending;
  int64_t prepared, fallbacks, peak_prepared;
};

class PrefetchBudgets : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(PrefetchBudgets, ReadsAheadWithinBudgetAndDepth) {
  const BudgetCase& c = GetParam();
  Rig rig(c.sizes);
  for (int i : c.cached_before) {
    rig.supply.cache.get(entry(i).id, [&] {
      return std::make_shared<FakeReader>(file_of(i), 1, rig.supply.log);
    });
  }
  const int n = static_cast<int>(c.sizes.size());
  auto it = rig.iterate(entries(n), {c.budget, c.depth, c.prepare, /*prepare_quantized=*/true});
  std::vector<std::string> files;
  for (int i = 0; i < n; ++i) files.push_back(file_of(i));
  EXPECT_EQ(rig.drain(*it), files);
  EXPECT_FALSE(it->worker_running());

  std::vector<std::string> kinds = rig.supply.kinds;
  EXPECT_EQ(kinds, c.kinds);
  std::vector<std::string> expected_reads;
  int64_t bytes = 0;
  for (int i : c.worker_reads) {
    expected_reads.push_back(file_of(i));
    bytes += static_cast<int64_t>(c.sizes[i]);
  }
  EXPECT_EQ(rig.source.reads(), expected_reads);
  if (!expected_reads.empty()) {
    EXPECT_EQ(rig.source.threads(), std::set<std::string>{"zema-payload"});
  }
  EXPECT_EQ(rig.stats.reads, static_cast<int64_t>(c.worker_reads.size()));
  EXPECT_EQ(rig.stats.bytes, bytes);
  EXPECT_EQ(rig.stats.peak_pending_bytes, c.peak_pending);
  EXPECT_EQ(rig.stats.prepared, c.prepared);
  EXPECT_EQ(rig.stats.prepare_fallbacks, c.fallbacks);
  EXPECT_EQ(rig.stats.peak_prepared_bytes, c.peak_prepared);
  if (c.prepare != 0) EXPECT_TRUE(rig.preparer.quantized_.load());
}

const std::string B = "blob", P = "prepared", N = "none", H = "hit";

// In too_big, chunk 1 needs 500 of a 100-byte budget and is passed over, so chunks 0 and 2 wait
// together at 40 + 40 = 80. In prepare_one_ahead a prepare budget cuts depth 5 to 1, so the
// pending peak is the single 30-byte chunk and the prepared peak its estimate of 60. In
// prepare_fallback, 600 bytes are estimated at 1200, over the limit of 1000, so the blob is handed
// on and the prepared peak stays at 20. In cached_skipped, chunks 0 and 2 add up to 20.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrefetchBudgets,
    ::testing::Values(
        BudgetCase{"all_ahead", {40, 40, 40, 40}, 100, 2, 0, {}, {B, B, B, B}, {0, 1, 2, 3},
                   80, 0, 0, 0},
        // Larger than the whole budget: read on demand, the entries after it still ahead.
        BudgetCase{"too_big", {40, 500, 40}, 100, 2, 0, {}, {B, N, B}, {0, 2}, 80, 0, 0, 0},
        // 50 does not fit beside 60: filling stops there, and 10 is not brought forward.
        BudgetCase{"stops_at_misfit", {60, 50, 10}, 100, 3, 0, {}, {B, B, B}, {0, 1, 2}, 60,
                   0, 0, 0},
        BudgetCase{"prepare_one_ahead", {10, 30, 10}, 100, 5, 1000, {}, {P, P, P}, {0, 1, 2},
                   30, 3, 0, 60},
        BudgetCase{"prepare_fallback", {10, 600, 10}, 1000, 2, 1000, {}, {P, B, P}, {0, 1, 2},
                   600, 2, 1, 20},
        BudgetCase{"cached_skipped", {10, 10, 10}, 100, 2, 0, {1}, {B, H, B}, {0, 2}, 20, 0,
                   0, 0},
        BudgetCase{"off", {10, 10}, 0, 2, 0, {}, {N, N}, {}, 0, 0, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Prefetch, DuplicateEntriesMayBeReadTwiceAndTheSecondPayloadIsDropped) {
  // The first fill() queues both entries, since neither is cached yet. Building the first reader
  // caches the chunk, so the second acquire() is a hit.
  Rig rig({10});
  auto it = rig.iterate({entry(0), entry(0)}, {100, 2, 0, false});
  EXPECT_EQ(rig.drain(*it), (std::vector<std::string>{file_of(0), file_of(0)}));
  EXPECT_EQ(rig.supply.kinds, (std::vector<std::string>{B, H}));
  EXPECT_EQ(rig.stats.reads, 2);
  EXPECT_GT(rig.stats.waits_seconds, 0.0);
}

TEST(Prefetch, CountersAccumulateOverIterations) {
  Rig rig({10, 20});
  auto first = rig.iterate(entries(2), {100, 2, 0, false});
  rig.drain(*first);
  // Without this the second pass would find both chunks cached and read nothing.
  rig.supply.cache.clear();
  auto second = rig.iterate(entries(2), {100, 2, 0, false});
  rig.drain(*second);
  EXPECT_EQ(rig.stats.reads, 4);
  // Reads and bytes add up, 30 bytes per pass, whereas the peak is a maximum and stays at 30.
  EXPECT_EQ(rig.stats.bytes, 60);
  EXPECT_EQ(rig.stats.peak_pending_bytes, 30);
  const auto items = rig.stats.items();
  ASSERT_EQ(items.size(), 7u);
  EXPECT_STREQ(items[0].first, "reads");
  EXPECT_STREQ(items[2].first, "waits_seconds");
  EXPECT_TRUE(std::holds_alternative<double>(items[2].second));
  EXPECT_STREQ(items[6].first, "peak_prepared_bytes");
}

TEST(Prefetch, NothingIsReadWithoutIterationOrEntries) {
  Rig rig({10, 10});
  {
    auto it = rig.iterate(entries(2), {100, 2, 0, false});
    // The worker starts with the first queued task, so closing before next() leaves nothing to
    // stop, and the later next() reports a plain end.
    it->close();
    EXPECT_FALSE(it->next());
  }
  auto empty = rig.iterate({}, {100, 2, 0, false});
  EXPECT_FALSE(empty->next());
  EXPECT_FALSE(empty->worker_running());
  EXPECT_TRUE(rig.source.reads().empty());
  EXPECT_EQ(rig.stats.peak_pending_bytes, 0);
  EXPECT_EQ(threads_left("zema-payload"), 0);
}

TEST(Prefetch, SettingsAreChecked) {
  Rig rig({});
  EXPECT_EQ(message_of<ValueError>([&] { rig.iterate({}, {-1, 2, 0, false}); }),
            "prefetch_bytes must be nonnegative and prefetch_depth positive");
  // Depth and prepare budget are both wrong here; the depth message wins because it is checked
  // first.
  EXPECT_EQ(message_of<ValueError>([&] { rig.iterate({}, {0, 0, -1, false}); }),
            "prefetch_bytes must be nonnegative and prefetch_depth positive");
  EXPECT_EQ(message_of<ValueError>([&] { rig.iterate({}, {0, 1, -1, false}); }),
            "prepare_bytes must be nonnegative");
}

// ---- failures and leaving early ----

TEST(Prefetch, FailingReadReachesTheCallerAndTheWorkerIsGone) {
  Rig rig({10, 10, 10});
  rig.source.failing.insert(file_of(1));
  auto it = rig.iterate(entries(3), {100, 2, 0, false});
  // Chunk 1 is already queued during this call, yet its failure stays in the task until the second
  // next() asks for it.
  ASSERT_TRUE(it->next());
  EXPECT_EQ(message_of<ValueError>([&] { it->next(); }), "chunk chunks/1.zemac is damaged");
  EXPECT_FALSE(it->worker_running());
  EXPECT_EQ(threads_left("zema-payload"), 0);
  EXPECT_FALSE(it->next());
  // The failed read is not counted, and chunk 2 is not either, whether or not the worker got to
  // it.
  EXPECT_EQ(rig.stats.reads, 1);
}

TEST(Prefetch, MissingEntryAndFailedBuildEndTheIteration) {
  Rig missing({10, 10});  // no size for chunk 2
  auto it = missing.iterate(entries(3), {100, 2, 0, false});
  // The first fill after chunk 0 is taken looks at chunk 2.
  EXPECT_EQ(message_of<KeyError>([&] { it->next(); }),
            "chunk 'chunks/2.zemac' not present in test.zema");
  EXPECT_EQ(threads_left("zema-payload"), 0);
  // The error closed the iterator, so chunk 0, though already taken, is never handed out.
  EXPECT_FALSE(it->next());

  Rig broken({10, 10});
  broken.supply.failing_builds.insert(file_of(1));
  auto it2 = broken.iterate(entries(2), {100, 2, 0, false});
  ASSERT_TRUE(it2->next());
  EXPECT_EQ(message_of<RuntimeError>([&] { it2->next(); }), "Model not loaded.");
  EXPECT_FALSE(it2->worker_running());
}

TEST(Prefetch, LeavingEarlyCancelsReadsNotStartedAndWaitsForTheRunningOne) {
  Rig rig({10, 10, 10, 10});
  rig.source.gated = file_of(1);
  auto it = rig.iterate(entries(4), {100, 3, 0, false});
  ASSERT_TRUE(it->next());
  // Once this returns, the worker is inside the read of chunk 1 and cannot take another task until
  // the gate opens.
  rig.source.entered.get_future().wait();
  EXPECT_EQ(it->queued(), 2u);  // chunks 2 and 3, behind the held read of chunk 1
  // close() blocks in join() until the held read ends, so another thread must open the gate. It
  // waits for the queue to empty first, which shows that chunks 2 and 3 were cancelled while chunk
  // 1 was still running.
  std::thread opener([&] {
    while (it->queued() != 0) std::this_thread::yield();
    rig.source.open_gate.set_value();
  });
  it->close();
  opener.join();
  EXPECT_EQ(rig.source.reads(), (std::vector<std::string>{file_of(0), file_of(1)}));
  // Chunk 1 was read to the end but never taken, so the statistics show chunk 0 alone.
  EXPECT_EQ(rig.stats.reads, 1);
  EXPECT_EQ(rig.stats.bytes, 10);
  EXPECT_EQ(threads_left("zema-payload"), 0);
  // The pair's reader was released: a reset is not deferred any more.
  EXPECT_EQ(rig.supply.cache.clear(), 1);
  EXPECT_EQ(rig.supply.log->count("reset " + file_of(0)), 1);
}

TEST(Prefetch, ClosingTheDatasetMidwayStopsTheWorkerAndRefusesFurtherPairs) {
  Rig rig({10, 10, 10});
  auto it = rig.iterate(entries(3), {100, 2, 0, false});
  ASSERT_TRUE(it->next());
  EXPECT_TRUE(it->worker_running());
  it->close_for_closed_dataset();
  EXPECT_FALSE(it->worker_running());
  EXPECT_EQ(threads_left("zema-payload"), 0);
  // After a plain close() this call would return an empty optional instead.
  EXPECT_EQ(message_of<ZEMAError>([&] { it->next(); }), "Dataset is closed.");
  rig.supply.cache.clear();
  EXPECT_EQ(rig.supply.log->count("reset " + file_of(0)), 1);
}

// ---- over a real container ----

TEST(Prefetch, ReadsAContainersChunksOnTheWorker) {
  testutil::TempDir tmp;
  const auto path = tmp.path() / "c.zema";
  format::Manifest manifest;
  for (int i = 0; i < 3; ++i) manifest.chunks.push_back(entry(i));
  {
    format::ZipWriter w(path);
    w.add("meta.json",
          R"({"format": "zema", "version": "0.9.0", "shape": [3, 8, 8, 1], )"
          R"("axes": ["time", "y", "x", "band"], "dtype": "float32"})");
    w.add_owned("manifest.json", manifest.to_json(2));
    for (int i = 0; i < 3; ++i) {
      // Sizes of 10, 11 and 12 bytes make 33 in total, and a different letter for each chunk
      // exposes a mix-up.
      w.add_owned(file_of(i), std::string(10 + i, static_cast<char>('a' + i)));
    }
    w.close();
  }
  auto container = format::Container::open(path, "c.zema");
  ContainerPayloads payloads(*container);
  FakePreparer preparer;
  CacheSupply supply;
  PrefetchStats stats;
  std::vector<ChunkEntry> list = entries(3);
  ChunkReaderIterator it(list, {100, 2, 0, false}, payloads, preparer, supply, stats);
  while (it.next()) {
  }
  EXPECT_EQ(supply.blobs, (std::vector<std::string>{"aaaaaaaaaa", "bbbbbbbbbbb", "cccccccccccc"}));
  EXPECT_EQ(stats.bytes, 33);

  list.push_back(entry(9));
  // Chunk 9 is in the list but not in the archive; fill() hits the error when it asks for the
  // stored size, before a read of it is queued.
  ChunkReaderIterator missing(list, {100, 2, 0, false}, payloads, preparer, supply, stats);
  std::string m;
  try {
    while (missing.next()) {
    }
  } catch (const KeyError& e) {
    m = e.what();
  }
  // The stored size comes from the ZIP directory, with the ZIP reader's error.
  EXPECT_EQ(m, "There is no item named 'chunks/9.zemac' in the archive");
}

}  // namespace
}  // namespace zema::dataset
