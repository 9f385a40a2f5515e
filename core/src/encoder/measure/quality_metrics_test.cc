/*
 * Pins the exact JSON text, error values and sample indices that the metrics code produces. The
 * record tests feed small hand-made sums through both builders, and the sampling tests compare
 * whole index lists, including the empty and clamped cases.
 */
#include "zema/encoder/measure/quality_metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "zema/base/error.h"

namespace zema::encoder {
namespace {

TEST(MetricsRecord, SharedCountGivesRootMeanAndMaxPerBand) {
  // The sums are squares and small integers, so the expected roots and quotients are exact and can
  // be compared without a tolerance.
  const std::vector<double> sq{4.0, 16.0}, abs{2.0, 6.0}, max{2.0, 3.0};
  const auto one = metrics_record(sq, abs, max, 1, "model");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->to_json().dump(),
            R"({"unit":"physical","source":"model","n_valid":1,"bands":[)"
            R"({"rmse":2.0,"mae":2.0,"max":2.0},{"rmse":4.0,"mae":6.0,"max":3.0}]})");
  const auto four = metrics_record(sq, abs, max, 4, "residual");
  // The same sums over 4 values: sqrt(16 / 4) = 2 and 6 / 4 = 1.5.
  EXPECT_EQ(four->bands[1].rmse, 2.0);
  EXPECT_EQ(four->bands[1].mae, 1.5);
  EXPECT_FALSE(metrics_record(sq, abs, max, 0, "model"));
  EXPECT_FALSE(metrics_record(sq, abs, max, -3, "model"));
  EXPECT_TRUE(metrics_record({}, {}, {}, 2, "model")->bands.empty());
  // Two squared sums against one absolute sum: band 0 passes and band 1 raises the error.
  const std::vector<double> short_abs{1.0};
  EXPECT_THROW(metrics_record(sq, short_abs, max, 1, "model"), IndexError);
}

TEST(MetricsRecord, PerBandCountsLeaveAnUncountedBandAtZero) {
  ErrorSums sums(2);
  sums.sq = {8.0, 0.0};
  sums.abs = {4.0, 0.0};
  sums.max = {2.0, 0.0};
  // Band 0 gives sqrt(8 / 2) = 2 and 4 / 2 = 2. Band 1 has no values to count and must come out as
  // zeros.
  const std::vector<int64_t> counts{2, 0};
  const MetricsRecord r = metrics_record_per_band(sums, counts, 2, "sampled(1 frame)");
  EXPECT_EQ(r.to_json().dump(),
            R"j({"unit":"physical","source":"sampled(1 frame)","n_valid":2,"bands":[)j"
            R"j({"rmse":2.0,"mae":2.0,"max":2.0,"n_valid":2},)j"
            R"j({"rmse":0.0,"mae":0.0,"max":0.0,"n_valid":0}]})j");
}

TEST(SampledFrames, EvenlySpacedRoundedHalfToEven) {
  struct Case {
    int64_t n, frames;
    std::vector<int64_t> want;
  };
  const std::vector<Case> cases = {
      {3, 6, {0, 2, 5}},  // 2.5 rounds to 2
      {1, 10, {0}},
      {24, 10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {0, 10, {}},
      {5, 0, {}},
      {4, 8, {0, 2, 5, 7}},  // 2.333.., 4.666..
      {5, 9, {0, 2, 4, 6, 8}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sampled_frames(c.n, c.frames), c.want) << c.n << " of " << c.frames;
  }
  // The step is 99 / 23, about 4.3, so no two samples round to the same frame and all 24 remain.
  const std::vector<int64_t> many = sampled_frames(24, 100);
  EXPECT_EQ(many.size(), 24u);
  EXPECT_EQ(many.front(), 0);
  EXPECT_EQ(many.back(), 99);
  // The smaller of -1 and 10 is negative, which is refused, whereas 0 gives an empty list.
  EXPECT_THROW(sampled_frames(-1, 10), ValueError);
  EXPECT_EQ(frame_count_text(1), "1 frame");
  EXPECT_EQ(frame_count_text(24), "24 frames");
}

TEST(SampledPositions, StridedOverTheValidOnesAlwaysFromTheFirst) {
  const std::vector<uint8_t> full(10, 1);
  EXPECT_EQ(sampled_positions(full, 4), (std::vector<int64_t>{0, 2, 5, 7}));
  EXPECT_EQ(sampled_positions(full, 1), (std::vector<int64_t>{0}));
  EXPECT_EQ(sampled_positions(full, 50).size(), 10u);
  // The valid positions are 1, 3, 4, 6 and 7. Asking for 9 returns just these five.
  const std::vector<uint8_t> part{0, 1, 0, 1, 1, 0, 1, 1, 0, 0};
  EXPECT_EQ(sampled_positions(part, 1), (std::vector<int64_t>{1}));
  EXPECT_EQ(sampled_positions(part, 2), (std::vector<int64_t>{1, 4}));  // ranks 0 and 2
  EXPECT_EQ(sampled_positions(part, 9), (std::vector<int64_t>{1, 3, 4, 6, 7}));
  EXPECT_TRUE(sampled_positions(std::vector<uint8_t>(4, 0), 3).empty());
}

}  // namespace
}  // namespace zema::encoder
