#include "zema/encoder/train/loss_weights.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "testing/test_util.h"
#include "zema/base/error.h"

namespace zema::encoder {
namespace {

using testutil::message_of;

RelativeLossWeights weigh(const std::vector<float>& values, int64_t cols,
                          const std::vector<uint32_t>& valid, const std::vector<double>& ranges,
                          bool use_log = false) {
  const ValueTable table{values.data(), static_cast<int64_t>(values.size()) / cols, cols,
                         ValueType::kFloat32};
  return relative_loss_weights(table, PositionList::of(std::span<const uint32_t>(valid)), ranges,
                               use_log);
}

TEST(LossWeightsTest, WeightsAreSpanSquaredOverPowerWithMeanOne) {
  // Two outputs of span 1 whose physical mean squares are 1 and 4: raw 1 and 0.25.
  const std::vector<float> values = {1.0f, 2.0f, -1.0f, -2.0f, 100.0f, 100.0f};
  RelativeLossWeights w = weigh(values, 2, {0, 1}, {0.0, 1.0, 0.0, 1.0});
  EXPECT_NEAR(w.relative_scale, 0.625, 1e-12);
  EXPECT_NEAR(w.weights[0], 1.6f, 1e-6);
  EXPECT_NEAR(w.weights[1], 0.4f, 1e-6);
  EXPECT_DOUBLE_EQ(w.band_power[1], 4.0);

  // Outputs map to range rows j mod R: six outputs over two bands (0, 2, 4 on the first).
  const std::vector<float> six = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f};
  w = weigh(six, 6, {0}, {0.0, 2.0, 10.0, 30.0});
  for (int j : {0, 2, 4}) EXPECT_DOUBLE_EQ(w.band_power[j], 1.0);    // (0.5 * 2 + 0)^2
  for (int j : {1, 3, 5}) EXPECT_DOUBLE_EQ(w.band_power[j], 400.0);  // (0.5 * 20 + 10)^2
  EXPECT_NEAR(std::accumulate(w.weights.begin(), w.weights.end(), 0.0) / 6.0, 1.0, 1e-6);

  // No valid row: every power is the floor 1e-4, so the weights follow the squared spans;
  // an output whose physical values are all 0 gets the floor too, not 0.
  w = weigh(six, 2, {}, {0.0, 1.0, 0.0, 3.0});
  EXPECT_EQ(w.band_power, (std::vector<double>{1e-4, 1e-4}));
  EXPECT_NEAR(w.weights[1] / w.weights[0], 9.0, 1e-5);
}

TEST(LossWeightsTest, RefusesWhatCannotBeWeighted) {
  const std::vector<float> five(5, 0.5f);
  EXPECT_EQ(message_of<ValueError>([&] {
              weigh(five, 5, {0}, {0.0, 1.0, 0.0, 1.0});
            }),
            "MSE_RRMSE output dimension does not match band data ranges");
  // use_log is refused first, even with ranges that do not fit.
  EXPECT_EQ(message_of<ValueError>([&] {
              weigh(five, 5, {0}, {0.0, 1.0, 0.0, 1.0}, true);
            }),
            "MSE_RRMSE is not supported together with use_log");
  // Every span zero would make every weight 0 / 0.
  const std::string msg = message_of<ValueError>([&] { weigh(five, 5, {0}, {3.0, 3.0}); });
  EXPECT_NE(msg.find("positive span"), std::string::npos) << msg;
  EXPECT_THROW(weigh(five, 5, {1}, {0.0, 1.0}), IndexError);
}

}  // namespace
}  // namespace zema::encoder
