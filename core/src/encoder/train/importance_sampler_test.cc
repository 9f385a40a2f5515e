#include "zema/encoder/train/importance_sampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <memory>
#include <random>
#include <vector>

#include "testing/fake_trainer.h"
#include "testing/trainer_setup.h"
#include "zema/base/error.h"
#include "zema/engine/engine_trainer.h"

namespace zema::encoder {
namespace {

// A generator that answers from a script and records each call's size.
struct ScriptedDraws {
  std::deque<double> script;
  std::vector<size_t> calls;
  UniformDraws fn() {
    return [this](std::span<double> out) {
      calls.push_back(out.size());
      for (double& u : out) {
        u = script.front();
        script.pop_front();
      }
    };
  }
};

TEST(ImportanceSamplerTest, DrawsFollowTheTwoLevelDistributionInOrder) {
  // One block, weights 1, 1, 2: within-block draws 1.0, 1.5 and 3.0 of the total 4.
  SamplerRecord one = sampler_from_weights({1.0f, 1.0f, 2.0f});
  EXPECT_EQ(one.local_cdf, (std::vector<float>{1.0f, 2.0f, 4.0f}));
  EXPECT_EQ(one.block_cdf, (std::vector<double>{4.0}));
  ScriptedDraws d{{0.9, 0.1, 0.5, 0.75, 0.25, 0.375}};
  std::vector<int64_t> out(3);
  sample_hierarchical_cdf(SamplerView::of(one), 3, d.fn(), out);
  // Block draws first, then the within-block draws (x 4): 3.0, 1.0, 1.5, sorted before search.
  EXPECT_EQ(out, (std::vector<int64_t>{0, 1, 2}));
  EXPECT_EQ(d.calls, (std::vector<size_t>{3, 3}));

  // No samples asked: the generator is still called twice, for nothing.
  ScriptedDraws empty;
  std::vector<int64_t> none;
  sample_hierarchical_cdf(SamplerView::of(one), 3, empty.fn(), none);
  EXPECT_EQ(empty.calls, (std::vector<size_t>{0, 0}));
}

TEST(ImportanceSamplerTest, TwoBlocksCarryTheirTotalsAndFlattenAddsTheOffset) {
  std::vector<float> w(kCdfBlockSize + 1, 1.0f);
  w.back() = 5.0f;
  SamplerRecord r = sampler_from_weights(w);
  ASSERT_EQ(r.block_totals.size(), 2u);
  EXPECT_EQ(r.block_totals[0], static_cast<double>(kCdfBlockSize));
  EXPECT_EQ(r.block_totals[1], 5.0);
  EXPECT_EQ(r.local_cdf.back(), 5.0f);  // the running sum restarts at the block start
  const int64_t count = kCdfBlockSize + 1;
  // The top of the total lands in the second block, whose one sample is index 2^20.
  ScriptedDraws d{{0.999999, 0.0, 0.5, 0.5}};
  std::vector<int64_t> out(2);
  sample_hierarchical_cdf(SamplerView::of(r), count, d.fn(), out);
  EXPECT_EQ(out, (std::vector<int64_t>{kCdfBlockSize / 2 - 1, kCdfBlockSize}));

  const std::vector<float> flat = flatten_hierarchical_cdf(SamplerView::of(r), count);
  EXPECT_EQ(flat[kCdfBlockSize - 1], static_cast<float>(kCdfBlockSize));
  EXPECT_EQ(flat.back(), static_cast<float>(kCdfBlockSize) + 5.0f);
  EXPECT_EQ(r.local_cdf.back(), 5.0f);  // the record is untouched

  // Random draws come out non-decreasing and in range; heavy samples are drawn more often.
  std::mt19937_64 g(3);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  UniformDraws random = [&](std::span<double> s) {
    for (double& x : s) x = u(g);
  };
  SamplerRecord skew = sampler_from_weights({1.0f, 1.0f, 1.0f, 97.0f});
  std::vector<int64_t> many(1000);
  sample_hierarchical_cdf(SamplerView::of(skew), 4, random, many);
  EXPECT_TRUE(std::is_sorted(many.begin(), many.end()));
  EXPECT_GT(std::count(many.begin(), many.end(), 3), 900);
}

TEST(ImportanceSamplerTest, UnusableWeightsFallBackToUniform) {
  const float nan = std::nanf(""), inf = INFINITY;
  for (const std::vector<float>& w :
       {std::vector<float>{1.0f, nan, 2.0f}, {1.0f, inf, 2.0f}, {0.0f, 0.0f, 0.0f}}) {
    EXPECT_EQ(sampler_from_weights(w).local_cdf, (std::vector<float>{1.0f, 2.0f, 3.0f}));
  }
  EXPECT_THROW(sampler_from_weights({}), ValueError);
}

TEST(ImportanceSamplerTest, BuildWeighsEachSampleByTheModelError) {
  const Json config = testing::small_model_config(2, 8, 2);
  auto provider = std::make_shared<testing::FakeTrainerProvider>();
  engine::EngineTrainer model(config, engine::Device::kCpu, provider);
  model.initialize_weights(42);
  // 2 frames of 3 cells; the targets are the model's own output except at position 4.
  const std::vector<float> xy = {0.1f, 0.2f, 0.5f, 0.5f, 0.9f, 0.8f}, times = {0.0f, 1.0f};
  std::vector<float> coords;
  for (int p = 0; p < 6; ++p) {
    coords.insert(coords.end(), {xy[2 * (p % 3)], xy[2 * (p % 3) + 1], times[p / 3]});
  }
  std::vector<float> values(12);
  model.forward(coords, values);
  values[8] += 0.5f;
  values[9] -= 0.5f;
  const GatherTables tables{{values.data(), 6, 2, ValueType::kFloat32}, xy, times, 3};
  const std::vector<uint32_t> valid = {0, 2, 4, 5};
  const PositionList positions = PositionList::of(std::span<const uint32_t>(valid));
  const SamplerRecord r = build_importance_sampler(model, tables, positions, 1000, 1.0);
  ASSERT_EQ(r.local_cdf.size(), 4u);
  std::vector<float> w(4);
  for (size_t i = 0; i < 4; ++i) w[i] = r.local_cdf[i] - (i ? r.local_cdf[i - 1] : 0.0f);
  EXPECT_NEAR(w[2], 0.25f, 1e-4);  // mean of 0.5^2 and 0.5^2
  EXPECT_NEAR(w[0], 1e-8f, 1e-6);
  // alpha 0: every sample equally likely.
  const SamplerRecord flat = build_importance_sampler(model, tables, positions, 1000, 0.0);
  EXPECT_FLOAT_EQ(flat.local_cdf[3], 4.0f);
  // A model of another width is refused before it is asked anything.
  const GatherTables narrow{{values.data(), 12, 1, ValueType::kFloat32}, xy, times, 3};
  EXPECT_THROW(build_importance_sampler(model, narrow, positions, 1000, 1.0), ValueError);
}

}  // namespace
}  // namespace zema::encoder
