/*
 * Exercises the shared decoder pool against a fake provider: hits, eviction order, counters,
 * failed builds and uploads, re-entry and threads. The fixture prepares two configurations with
 * weights for each and one fixed set of coordinates. Tests send queries through the pool, then
 * compare the answers with a decoder run outside it, or compare cache_info snapshots from before
 * and after. Device failures are switched on in the fake provider just before the call that should
 * meet them.
 */
#include "zema/engine/decoder_pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "testing/fake_decoder.h"
#include "testing/test_util.h"
#include "zema/base/error.h"
#include "zema/engine/upload.h"

namespace zema::engine {
namespace {

using testing::fake_config_json;
using testing::FakeProvider;
using testutil::message_of;

// The seed fixes the generator, so a test can call this again for the same weights instead of
// keeping a copy.
std::vector<float> random_weights(const std::string& config, unsigned seed) {
  std::vector<float> w(field::Decoder(config).weight_count());
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 0.1f);
  for (float& v : w) v = normal(rng);
  return w;
}

// Computes the expected answer with a decoder of its own, so pool state cannot influence it. The
// coordinates are N x 3 values and the result is N x output_dim.
std::vector<float> reference_forward(const std::string& config, const std::vector<float>& w,
                                     std::span<const float> coords) {
  field::Decoder d(config);
  d.load_weights(w);
  std::vector<float> out(coords.size() / 3 * d.output_dim());
  d.forward(coords, out);
  return out;
}

// Builds a new object on each call, so a pool hit with it shows that keys are compared by value
// and not by address.
OwnerKeyPtr key(int64_t owner, int64_t generation = 1) {
  return std::make_shared<NumberedOwnerKey>(owner, generation);
}

// A weight source that counts its calls.
struct Source {
  WeightsPtr values;
  int calls = 0;
  // The returned function captures this, so the Source has to outlive it and must not move.
  WeightSource fn() {
    return [this] {
      ++calls;
      return values;
    };
  }
};

class DecoderPoolTest : public ::testing::Test {
 protected:
  DecoderPoolTest()
      : provider_(std::make_shared<FakeProvider>()),
        config_(fake_config_json()),
        other_(fake_config_json(32)),
        w_(float32_weights(random_weights(config_, 0))),
        w_other_(float32_weights(random_weights(other_, 1))),
        coords_(12 * 3) {
    // A fixed seed again, so each test queries the same 12 points.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (float& c : coords_) c = u(rng);
  }
  std::shared_ptr<WgpuDecoderPool> pool(int64_t slots) {
    return std::make_shared<WgpuDecoderPool>(slots, provider_);
  }
  // A query through the pool; returns its answer.
  std::vector<float> query(WgpuDecoderPool& p, const OwnerKeyPtr& k, const std::string& config,
                           const WeightSource& source) {
    // coords_ holds 12 x 3 values, so this makes room for 12 rows of 3 outputs, 36 in all.
    std::vector<float> out(coords_.size() / 3 * 3);
    p.forward(k, config, source, coords_, out);
    return out;
  }
  std::vector<float> query(WgpuDecoderPool& p, const OwnerKeyPtr& k) {
    return query(p, k, config_, [this] { return w_; });
  }
  // Lists the owner numbers in slot order. A free slot gives nullopt, because a dynamic_cast of a
  // null pointer is null.
  std::vector<std::optional<int64_t>> owners(WgpuDecoderPool& p) {
    std::vector<std::optional<int64_t>> out;
    for (const SlotPtr& s : p.slots()) {
      const auto* k = dynamic_cast<const NumberedOwnerKey*>(s->owner_key.get());
      out.push_back(k ? std::optional(k->owner()) : std::nullopt);
    }
    return out;
  }
  // Returns just the counters that differ, as increments, so comparing the result with a literal
  // also proves that no other counter moved. The three skipped names are levels or limits rather
  // than running counts.
  static Json moved(const Json& before, const Json& after) {
    Json out = Json::object();
    for (const auto& [k, v] : after.items()) {
      if (k != "slots" && k != "max_slots" && k != "resident_weight_bytes" && v != before[k]) {
        out[k] = v.get<int64_t>() - before[k].get<int64_t>();
      }
    }
    return out;
  }

  std::shared_ptr<FakeProvider> provider_;
  // The configurations are declared before the weights because members are initialised in
  // declaration order, and the weights are sized from these strings.
  std::string config_, other_;
  WeightsPtr w_, w_other_;
  std::vector<float> coords_;
};

TEST_F(DecoderPoolTest, ConstructionChecksSlotsBeforeTheEngine) {
  // The engine stays absent for the whole test, so the ValueError for 0 and -3 can appear only if
  // the slot count is checked first.
  provider_->engine_present = false;
  for (int64_t bad : {0, -3}) {
    EXPECT_EQ(message_of<ValueError>([&] { pool(bad); }), "max_slots must be positive");
  }
  EXPECT_EQ(message_of<RuntimeError>([&] { pool(2); }),
            "shared WGPU decoder pools require the zemakit._native extension");
}

TEST_F(DecoderPoolTest, NewPool) {
  auto p = pool(2);
  // Comparing the dumped text pins the order of the entries as well as their values.
  EXPECT_EQ(p->cache_info().dump(),
            R"({"slots":0,"max_slots":2,"hits":0,"uploads":0,"quantized_uploads":0,)"
            R"("quantized_fallbacks":0,"uploaded_bytes":0,"evictions":0,"decoder_rebuilds":0,)"
            R"("resident_weight_bytes":0})");
  EXPECT_EQ(p->new_owner(), 1);
  EXPECT_EQ(p->new_owner(), 2);
  EXPECT_EQ(p->clear(), 0);
  EXPECT_EQ(p->new_owner(), 3);  // numbering survives clear
  EXPECT_EQ(p->owner_info(key(1)).dump(), R"({"resident":false})");
  EXPECT_EQ(provider_->wgpu.built, 0);  // no device work before a use
}

TEST_F(DecoderPoolTest, HitsUploadNothingAndClearKeepsCounters) {
  auto p = pool(2);
  // This source must stay uncalled: prepare has already uploaded the weights, so the query below
  // has to be answered from the resident slot.
  Source src{w_};
  const PoolPrepared prepared = p->prepare(key(1), config_, w_);
  EXPECT_EQ(prepared.loaded, static_cast<int64_t>(w_->values().size()));
  EXPECT_EQ(prepared.adapter_name, "Fake WGPU adapter");
  EXPECT_EQ(prepared.weight_buffer_count, 1);
  const Json before = p->cache_info();
  EXPECT_EQ(query(*p, key(1), config_, src.fn()),
            reference_forward(config_, random_weights(config_, 0), coords_));
  EXPECT_EQ(src.calls, 0);
  EXPECT_EQ(moved(before, p->cache_info()).dump(), R"({"hits":1})");
  EXPECT_EQ(p->owner_info(key(1)).dump(),
            R"({"resident":true,"adapter_name":"Fake WGPU adapter","weight_buffer_count":1,)"
            R"("cache_allocation_count":0,"cooperative_decode_enabled":false,)"
            R"("fused_decode_enabled":false,"fused_decode_min_batch":0})");
  EXPECT_EQ(p->cache_info()["resident_weight_bytes"], w_->float32_bytes());
  const Json kept = p->cache_info();
  EXPECT_EQ(p->clear(), 1);
  // The first call already emptied the list, so there is nothing left to drop.
  EXPECT_EQ(p->clear(), 0);
  EXPECT_EQ(moved(kept, p->cache_info()).dump(), "{}");
  EXPECT_EQ(p->cache_info()["slots"], 0);
  EXPECT_EQ(p->cache_info()["resident_weight_bytes"], 0);
  EXPECT_EQ(p->owner_info(key(1))["resident"], false);
}

// The parameter is true when both owners use the same configuration.
class PoolAlternatingOwnersTest : public DecoderPoolTest,
                                  public ::testing::WithParamInterface<bool> {};

// Two owners take turns in a single slot, so all four queries miss and upload. With one shared
// configuration the slot keeps its decoder, giving 1 build; with two, each turn needs another
// decoder, giving 4.
TEST_P(PoolAlternatingOwnersTest, OneSlotEvictsEveryTime) {
  const bool same_config = GetParam();
  auto p = pool(1);
  const std::string& cfg_b = same_config ? config_ : other_;
  const WeightsPtr w_b = same_config ? w_ : w_other_;
  for (int i = 0; i < 4; ++i) {
    const Json before = p->cache_info();
    const bool a = i % 2 == 0;
    std::vector<float> out(coords_.size() / 3 * 3);
    p->forward(
        key(a ? 1 : 2), a ? config_ : cfg_b, [&] { return a ? w_ : w_b; }, coords_, out);
    Json expected = Json::object();  // in cache_info's order
    expected["uploads"] = 1;
    expected["uploaded_bytes"] = (a ? w_ : w_b)->float32_bytes();
    // Query 0 appends the slot; from query 1 on, the slot belongs to the other owner and has to be
    // taken from it.
    if (i > 0) expected["evictions"] = 1;
    if (i == 0 || !same_config) expected["decoder_rebuilds"] = 1;
    EXPECT_EQ(moved(before, p->cache_info()), expected) << "query " << i;
  }
  EXPECT_EQ(p->cache_info()["slots"], 1);
  EXPECT_EQ(provider_->wgpu.built, same_config ? 1 : 4);
}

INSTANTIATE_TEST_SUITE_P(Configs, PoolAlternatingOwnersTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "same" : "different"; });

TEST_F(DecoderPoolTest, LeastRecentlyUsedSlotIsTakenOver) {
  auto p = pool(2);
  // Owner 1 goes to the first slot and owner 2 to the second, then owner 1 hits. That leaves the
  // second slot as the older one, so the query for owner 3 must evict owner 2.
  for (int64_t owner : {1, 2, 1}) query(*p, key(owner));
  EXPECT_EQ(p->counters().hits, 1);
  // Held so that the check below can compare the slot object itself, not just its contents.
  const SlotPtr slot_b = p->slots()[1];
  query(*p, key(3));
  EXPECT_THAT(owners(*p), ::testing::ElementsAre(1, 3));
  EXPECT_EQ(p->slots()[1], slot_b);  // taken over in place, not replaced
  EXPECT_EQ(p->counters().evictions, 1);
  EXPECT_EQ(p->owner_info(key(2))["resident"], false);
}

// A hit needs both the configuration and the key to match, so one owner can occupy two slots. The
// limit of 3 leaves room for both without an eviction.
TEST_F(DecoderPoolTest, SameOwnerOtherConfigurationIsAMiss) {
  auto p = pool(3);
  query(*p, key(1), config_, [this] { return w_; });
  query(*p, key(1), other_, [this] { return w_other_; });
  const PoolCounters c = p->counters();
  EXPECT_EQ((std::tuple{p->slots().size(), c.uploads, c.hits}), (std::tuple{2u, 2, 0}));
  EXPECT_THAT(owners(*p), ::testing::ElementsAre(1, 1));
  EXPECT_EQ(p->owner_info(key(1))["resident"], true);  // the first slot, whatever its config
  EXPECT_EQ(p->slots()[0]->config_json, config_);
}

// The parameter decides whether the fake device accepts packed weights or makes the pool fall back
// to float32.
class UploadAccountingTest : public DecoderPoolTest, public ::testing::WithParamInterface<bool> {};

TEST_P(UploadAccountingTest, BooksTheUploadPath) {
  const bool packed_path = GetParam();
  provider_->wgpu.packed = packed_path;
  auto p = pool(2);
  const size_t n = w_->values().size();
  // One byte per weight, each of value 16. 16 x 1/64 is 0.25, the value that the float32 form
  // below gives for each weight.
  const std::string raw(n, '\x10');
  const WeightsPtr packed = packed_host_weights(
      raw, {0, 0, static_cast<uint32_t>(n), 0, std::bit_cast<uint32_t>(1.0f / 64)}, n,
      [n] { return float32_weights(std::vector<float>(n, 0.25f)); }, nullptr);
  p->prepare(key(1), config_, packed);
  p->prepare(key(2), config_, w_);
  const PoolCounters c = p->counters();
  const int64_t n4 = static_cast<int64_t>(4 * n);
  EXPECT_EQ(c.uploads, 2);
  EXPECT_EQ(c.quantized_uploads, packed_path ? 1 : 0);
  // Only the first upload can be a fallback, because w_ is not packed.
  EXPECT_EQ(c.quantized_fallbacks, packed_path ? 0 : 1);
  // With packed weights accepted this is n + 4n = 5n bytes; without, 4n + 4n = 8n.
  EXPECT_EQ(c.uploaded_bytes, (packed_path ? static_cast<int64_t>(n) : n4) + n4);
  for (const SlotPtr& s : p->slots()) {
    EXPECT_EQ(s->weight_bytes, n4);  // the float32 footprint, whatever went over the bus
    EXPECT_EQ(s->weight_count, static_cast<int64_t>(n));
  }
  EXPECT_EQ(p->cache_info()["resident_weight_bytes"], 2 * n4);
}

INSTANTIATE_TEST_SUITE_P(Paths, UploadAccountingTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "packed" : "float32"; });

TEST_F(DecoderPoolTest, FailingWeightSourceLeavesAFreeSlot) {
  auto p = pool(2);
  for (int64_t owner : {1, 2, 1}) query(*p, key(owner));  // 2 is now the oldest
  // Throws when called, which is after the slot has been taken from owner 2. The eviction is
  // therefore counted, but no upload is.
  const WeightSource broken = []() -> WeightsPtr { throw OSError("chunk file vanished"); };
  const Json before = p->cache_info();
  EXPECT_EQ(message_of<OSError>([&] { query(*p, key(3), config_, broken); }),
            "chunk file vanished");
  EXPECT_EQ(moved(before, p->cache_info()).dump(), R"({"evictions":1})");
  EXPECT_EQ(p->cache_info()["slots"], 2);
  // The freed slot still carries the size of its last upload, so the total covers both slots.
  EXPECT_EQ(p->cache_info()["resident_weight_bytes"], 2 * w_->float32_bytes());
  EXPECT_THAT(owners(*p), ::testing::ElementsAre(1, std::nullopt));
  // Free and older than owner 1: the next miss takes it without an eviction.
  query(*p, key(4));
  EXPECT_THAT(owners(*p), ::testing::ElementsAre(1, 4));
  EXPECT_EQ(p->counters().evictions, 1);
}

TEST_F(DecoderPoolTest, NeverUsedSlotsGoInListOrder) {
  auto p = pool(2);
  const WeightSource broken = []() -> WeightsPtr { throw OSError("gone"); };
  EXPECT_THROW(query(*p, key(1), config_, broken), OSError);
  // The first failure left one free slot, but the pool still has room for a second, so this miss
  // appends another slot instead of reusing the free one.
  EXPECT_THROW(query(*p, key(2), config_, broken), OSError);
  query(*p, key(3));  // both slots at last_used 0: the first wins
  EXPECT_THAT(owners(*p), ::testing::ElementsAre(3, std::nullopt));
  EXPECT_EQ(p->counters().evictions, 0);
}

// Covers both places where a miss builds a decoder: appending a slot, and taking one over for a
// different configuration.
TEST_F(DecoderPoolTest, FailingDecoderBuild) {
  auto p = pool(1);
  provider_->wgpu.fail_at("init", ErrorKind::kRuntime, "device lost");
  EXPECT_EQ(message_of<DeviceFailure>([&] { query(*p, key(1)); }), "device lost");
  // A pool that has never been used serves as the expected value; creating it works despite the
  // injected failure, because the constructor builds no decoder.
  EXPECT_EQ(p->cache_info(), pool(1)->cache_info());  // nothing appended, nothing counted
  provider_->wgpu.recover();
  query(*p, key(1));
  provider_->wgpu.fail_at("init", ErrorKind::kRuntime, "device lost");
  // The other configuration is what forces a build here. With config_ the slot would keep its
  // decoder, and the injected failure would not be met.
  EXPECT_THROW(query(*p, key(2), other_, [this] { return w_other_; }), DeviceFailure);
  // The victim keeps its decoder, configuration and weights; the eviction is counted.
  EXPECT_THAT(owners(*p), ::testing::ElementsAre(1));
  EXPECT_EQ(p->slots()[0]->config_json, config_);
  EXPECT_EQ(p->counters().evictions, 1);
  EXPECT_EQ(p->counters().decoder_rebuilds, 1);
  const Json before = p->cache_info();
  query(*p, key(1));
  EXPECT_EQ(moved(before, p->cache_info()).dump(), R"({"hits":1})");
}

// The slot gets its owner once the upload succeeds, before the query is dispatched. A failed
// dispatch therefore leaves it resident, unlike a failing weight source.
TEST_F(DecoderPoolTest, DispatchFailureKeepsTheSlotOwned) {
  auto p = pool(1);
  provider_->wgpu.fail_at("forward_window", ErrorKind::kRuntime, "dispatch failed");
  std::vector<float> out(8 * 3);
  const WindowQuery q{.div_w = 8, .div_h = 8, .width = 4, .n = 8, .t_val = 0.5};
  EXPECT_EQ(message_of<DeviceFailure>([&] {
              p->forward_window(
                  key(1), config_, [this] { return w_; }, q, out);
            }),
            "dispatch failed");
  EXPECT_EQ(p->owner_info(key(1))["resident"], true);
}

TEST_F(DecoderPoolTest, LockIsReentrantForWeightSources) {
  auto p = pool(1);
  Json seen;
  query(*p, key(1), config_, [&] {
    seen = p->cache_info();  // the lock again, on this thread
    return w_;
  });
  // The upload is counted after the source returns, so a snapshot taken inside the source still
  // shows 0.
  EXPECT_EQ(seen["uploads"], 0);
  EXPECT_EQ(p->counters().uploads, 1);
}

// A key whose equality clears the pool mid-scan, as a Python key's __eq__ may.
class ClearingKey final : public OwnerKey {
 public:
  ClearingKey(WgpuDecoderPool& pool, int n) : pool_(pool), n_(n) {}
  bool equals(const OwnerKey& other) const override {
    // Emptying the list before answering means that the slot being compared has already left the
    // pool when the scan goes on. The scan survives because it walks a copy that shares ownership
    // of the slots.
    pool_.clear();
    const auto* k = dynamic_cast<const ClearingKey*>(&other);
    return k != nullptr && k->n_ == n_;
  }

 private:
  WgpuDecoderPool& pool_;
  int n_;
};

// Comparisons empty the pool while a lookup is under way, and the rounds mix queries with
// owner_info so that both scans meet this. What matters is that they finish; the final size is
// only held to the limit of 2.
TEST_F(DecoderPoolTest, KeysThatReenterThePoolMidScan) {
  auto p = pool(2);
  for (int round = 0; round < 20; ++round) {
    query(*p, std::make_shared<ClearingKey>(*p, 1));
    query(*p, std::make_shared<ClearingKey>(*p, 2));
    p->owner_info(std::make_shared<ClearingKey>(*p, 1));
    query(*p, std::make_shared<ClearingKey>(*p, 3));
  }
  EXPECT_LE(p->slots().size(), 2u);
}

// Four owners compete for one slot, so a thread may find its weights replaced between two of its
// queries. Its answers must still match, because finding the slot and running the query happen
// under one hold of the lock.
TEST_F(DecoderPoolTest, ThreadsShareOnePoolSerialised) {
  auto p = pool(1);
  std::vector<std::vector<float>> sets, expected;
  for (unsigned s = 0; s < 4; ++s) {
    sets.push_back(random_weights(config_, s));
    expected.push_back(reference_forward(config_, sets.back(), coords_));
  }
  // One element per thread, written by that thread alone and read after the joins, so no lock is
  // needed.
  std::vector<int> wrong(sets.size(), 0);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < sets.size(); ++i) {
    threads.emplace_back([&, i] {
      const WeightsPtr w = float32_weights(sets[i]);
      for (int r = 0; r < 10; ++r) {
        if (query(*p, key(static_cast<int64_t>(i) + 1), config_, [&] { return w; }) !=
            expected[i]) {
          ++wrong[i];
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_THAT(wrong, ::testing::Each(0));
  EXPECT_EQ(p->cache_info()["slots"], 1);
  // 4 threads x 10 queries make 40. How they split into hits and uploads depends on scheduling, so
  // only the sum is checked.
  EXPECT_EQ(p->counters().uploads + p->counters().hits, 40);
}

}  // namespace
}  // namespace zema::engine
