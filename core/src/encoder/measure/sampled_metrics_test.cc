/*
 * Checks the error metrics on a table small enough to work out by hand. A stub model predicts a
 * constant and logs the queries it gets, so the tests can verify which positions were sampled, in
 * what order and in how many batches, as well as the resulting sums. The same table feeds the
 * in-memory and the streaming route.
 */
#include "zema/encoder/measure/sampled_metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "zema/base/error.h"

namespace zema::encoder {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Predicts 0.25 everywhere and remembers the spatial coordinate of every query.
class Flat final : public Predictor {
 public:
  // A query is three floats, of which the first is kept. One call is one batch, so calls shows how
  // the positions were split.
  void forward(std::span<const float> coords, std::span<float> out) override {
    for (size_t i = 0; i < coords.size() / 3; ++i) xs.push_back(coords[3 * i]);
    std::fill(out.begin(), out.end(), 0.25f);
    ++calls;
  }
  std::vector<float> xs;
  int calls = 0;
};

// Two frames of four positions and two bands, 1x1 blocks, scale 2 and offset 0: the error of
// a value v is 2 * (v - 0.25).
struct Table {
  // Each position takes two neighbouring values, band 0 then band 1. NaN marks a missing value:
  // position 1 of frame 0 lacks only band 1, position 3 lacks both.
  std::vector<float> values = {
      0.75f, 0.25f, 0.50f, kNaN,  0.25f, 1.25f, kNaN,  kNaN,   // frame 0
      0.00f, 1.25f, 0.25f, 0.25f, 0.25f, 0.25f, 0.25f, 0.25f,  // frame 1
  };
  // The zero at index 4 excludes position 0 of frame 1, whose 1.25 would otherwise change the band
  // 1 sums.
  std::vector<uint8_t> mask = {1, 1, 1, 1, 0, 1, 1, 1};
  // The first coordinate of each pair equals the position's index, so the logged xs read directly
  // as positions.
  std::vector<float> xyz = {0.0f, 0.5f, 1.0f, 0.5f, 2.0f, 0.5f, 3.0f, 0.5f};
  std::vector<float> times = {0.0f, 1.0f};
  std::vector<float> lo = {0.0f, 0.0f}, hi = {2.0f, 2.0f};

  // The result points into this Table's vectors, so the Table has to outlive it.
  SampledMetricsInputs inputs() const {
    return {.values = {values.data(), 8, 2, ValueType::kFloat32},
            .train_mask = mask,
            .queries = {xyz, 2, times},
            .frames = 2,
            .grid_positions = 4,
            .bands = 2,
            .slots = {.height = 1, .width = 4, .grid_width = 4},
            .denorm = Denormalization::from_ranges(lo, hi, 1, false)};
  }
};

TEST(SampledMetrics, CountsFiniteErrorsPerBandOverTheSampledValidPositions) {
  const Table t;
  Flat model;
  const std::vector<int64_t> frames{0, 1};
  const SampledMetrics m =
      sampled_metrics(t.inputs(), frames, {.batch_max = 2, .samples_per_frame = 8}, 1000, model);
  // Frame 0: positions 0..3, the last one all NaN; frame 1: positions 1..3 (0 is masked).
  EXPECT_EQ(model.xs, (std::vector<float>{0, 1, 2, 3, 1, 2, 3}));
  // Four positions make two batches and three make another two; the size of 1000 is capped by
  // batch_max.
  EXPECT_EQ(model.calls, 4);  // batches of two
  EXPECT_EQ(m.total, 6);
  // Seven positions are queried and one has no finite value, leaving 6. Band 1 also loses position
  // 1 of frame 0, leaving 5.
  EXPECT_EQ(m.counts, (std::vector<int64_t>{6, 5}));
  // Band 0 errs at two positions: 2 * (0.75 - 0.25) = 1 and 2 * (0.5 - 0.25) = 0.5, which square
  // to 1 and 0.25.
  EXPECT_DOUBLE_EQ(m.sums.sq[0], 1.0 + 0.25);
  // Only position 2 of frame 0 contributes: 2 * (1.25 - 0.25) = 2.
  EXPECT_DOUBLE_EQ(m.sums.abs[1], 2.0);
  EXPECT_DOUBLE_EQ(m.sums.max[1], 2.0);

  // One sample per frame: the first valid position of each.
  Flat one;
  sampled_metrics(t.inputs(), frames, {.batch_max = 8, .samples_per_frame = 1}, 1000, one);
  EXPECT_EQ(one.xs, (std::vector<float>{0, 1}));
  EXPECT_THROW(sampled_metrics(t.inputs(), frames, {8, 8}, 0, one), ValueError);
}

TEST(SampledMetrics, RecordNamesTheFramesAndTheLimit) {
  const Table t;
  Flat model;
  const std::optional<MetricsRecord> r = sampled_metrics_record(t.inputs(), 1, 1000, model);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->source, "sampled(1 frame, up to 1048576 spatial queries/frame)");
  EXPECT_EQ(r->n_valid, 3);  // frame 0 only; its last position has no finite error
  ASSERT_EQ(r->bands.size(), 2u);
  // Band 1 is finite at positions 0 and 2 of frame 0.
  EXPECT_EQ(r->bands[1].n_valid, 2);
  // 24 frames are asked for, but the table holds two, and the text reports those two.
  EXPECT_EQ(sampled_metrics_record(t.inputs(), 24, 1000, model)->source,
            "sampled(2 frames, up to 1048576 spatial queries/frame)");
  EXPECT_FALSE(sampled_metrics_record(t.inputs(), 0, 1000, model));  // nothing counted
  EXPECT_THROW(sampled_metrics_record(t.inputs(), -1, 1000, model), ValueError);
}

TEST(SampledMetrics, LimitsComeFromTheEnvironmentBatchFirst) {
  // Holds only while neither variable is set in the environment the test runs in.
  EXPECT_EQ(SamplingLimits::from_env().batch_max, 1048576);
  setenv("ZEMAKIT_NATIVE_QUALITY_BATCH_MAX", "0", 1);
  setenv("ZEMAKIT_NATIVE_QUALITY_SAMPLES_PER_FRAME", "-2", 1);
  try {
    SamplingLimits::from_env();
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "ZEMAKIT_NATIVE_QUALITY_BATCH_MAX must be positive");
  }
  // With the batch limit valid, reading goes on to the second variable, whose bad value is still
  // set.
  setenv("ZEMAKIT_NATIVE_QUALITY_BATCH_MAX", "1000", 1);
  try {
    SamplingLimits::from_env();
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "ZEMAKIT_NATIVE_QUALITY_SAMPLES_PER_FRAME must be positive");
  }
  // The environment belongs to the whole process, so the variables are removed to give later tests
  // the defaults again.
  unsetenv("ZEMAKIT_NATIVE_QUALITY_BATCH_MAX");
  unsetenv("ZEMAKIT_NATIVE_QUALITY_SAMPLES_PER_FRAME");
}

TEST(StreamingMetricsScan, EveryPositionIsMeasuredAndNoDataSlotsAreNotCounted) {
  const Table t;
  Flat model;
  const SampledMetricsInputs in = t.inputs();
  StreamingMetricsScan scan({.queries = in.queries,
                             .grid_positions = 4,
                             .bands = 2,
                             .slots = in.slots,
                             .denorm = in.denorm,
                             .batch_size = 3},
                            model);
  scan.scan_frame(0, std::span<const float>(t.values).first(8));
  // Four positions in steps of 3 make batches of three and one.
  EXPECT_EQ(model.calls, 2);
  EXPECT_EQ(scan.count(), 3);
  EXPECT_DOUBLE_EQ(scan.sums().sq[0], 1.0 + 0.25);
  // The NaN in band 1 at position 1 must be skipped, as adding it would turn the whole sum into
  // NaN.
  EXPECT_TRUE(std::isfinite(scan.sums().sq[1]));
  // A frame needs 4 positions x 2 values = 8, so 6 are refused.
  EXPECT_THROW(scan.scan_frame(1, std::span<const float>(t.values).first(6)), ValueError);
}

}  // namespace
}  // namespace zema::encoder
