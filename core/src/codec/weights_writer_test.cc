#include "zema/codec/weights_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "zema/base/error.h"
#include "zema/codec/weights.h"

namespace zema::codec {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::vector<float> random_weights(size_t n, float amplitude, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-amplitude, amplitude);
  std::vector<float> v(n);
  for (float& x : v) x = u(rng);
  return v;
}

struct Mode {
  int64_t bits;
  const char* name;
  uint64_t grid_width;  // bytes per grid value; 2 for half floats
};

class WeightsRoundTrip : public ::testing::TestWithParam<Mode> {};

// Quantised components decode through the reader's decoding to within half a step, with the
// layout and record the decoder expects; an odd grid total puts the int8 decoder at an odd byte.
TEST_P(WeightsRoundTrip, DecodesWithinHalfAStep) {
  const Mode m = GetParam();
  const auto spatial = random_weights(301, 0.8f, 1), phenology = random_weights(64, 0.02f, 2),
             decoder = random_weights(48, 1.5f, 3);
  const NamedWeights parts[] = {
      {"spatial", spatial}, {"phenology", phenology}, {"decoder", decoder}};
  const QuantizedWeights q = quantize_weights(parts, m.bits);
  const bool integer = m.bits == 8 || m.bits == 16;

  EXPECT_EQ(q.record["mode"], weights_mode(m.bits));
  EXPECT_EQ(q.record["mode"], m.name);
  EXPECT_EQ(q.raw.size(), m.grid_width * (301 + 64) + 2 * 48);
  const std::vector<float> back = decode_weights_from_raw(q.raw, q.record);
  ASSERT_EQ(back.size(), 301u + 64 + 48);

  std::vector<float> all = spatial;
  all.insert(all.end(), phenology.begin(), phenology.end());
  all.insert(all.end(), decoder.begin(), decoder.end());
  for (size_t i = 0; i < all.size(); ++i) {
    double tol = std::fabs(all[i]) * 1e-3;  // half precision
    if (integer && i < 301) tol = 0.5 / q.record["scales"][0].get<double>() * 1.001;
    if (integer && i >= 301 && i < 365) tol = 0.5 / q.record["scales"][1].get<double>() * 1.001;
    ASSERT_NEAR(back[i], all[i], tol + 1e-7) << "weight " << i;
  }
  if (integer) {
    EXPECT_EQ(q.record["components"], Json::array({"spatial", "phenology"}));
    EXPECT_EQ(q.record["sizes"], Json::array({301, 64}));
    EXPECT_EQ(q.record["decoder_size"], 48);
    EXPECT_EQ(q.record["decoder_name"], "decoder");
    std::vector<std::string> keys;
    for (auto it = q.record.begin(); it != q.record.end(); ++it) keys.push_back(it.key());
    EXPECT_THAT(
        keys, ElementsAre("mode", "scales", "sizes", "components", "decoder_size", "decoder_name"));
    ASSERT_EQ(q.grids.size(), 2u);
    EXPECT_DOUBLE_EQ(q.grids[1].scale,
                     (m.bits == 8 ? 127.0 : 32767.0) / (q.grids[1].max_abs + 1e-9));
  } else {
    EXPECT_EQ(q.record, Json::object({{"mode", "float16"}}));
    EXPECT_TRUE(q.grids.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, WeightsRoundTrip,
                         ::testing::Values(Mode{8, "int8_per_tensor_f16dec", 1},
                                           Mode{16, "int16_per_tensor_f16dec", 2},
                                           Mode{0, "float16", 2}, Mode{4, "float16", 2},
                                           Mode{32, "float16", 2}));

// A grid of maximum 1 is scaled by float32(127 / (1 + 1e-9)) = 127: -0.5 lands on -63.5 and
// rounds to the even -64, 0.25 gives 31.75 -> 32; the decoder follows at byte 3 as halves.
TEST(QuantizeWeights, Int8GoldenBytes) {
  const std::vector<float> grid = {1.0f, -0.5f, 0.25f}, dec = {1.0f, -2.0f};
  const NamedWeights parts[] = {{"spatial", grid}, {"decoder", dec}};
  const QuantizedWeights q = quantize_weights(parts, 8);
  EXPECT_EQ(q.raw, std::string("\x7f\xc0\x20\x00\x3c\x00\xc0", 7));
}

// Products exactly halfway between two integers round to the even one.
TEST(QuantizeWeights, TiesRoundToEven) {
  for (int64_t bits : {8, 16}) {
    const float limit = bits == 8 ? 127.0f : 32767.0f;  // scale float32(limit / (limit + 1e-9)) = 1
    const std::vector<float> grid = {limit, 2.5f, 3.5f, -2.5f, -3.5f}, dec = {0.0f};
    const NamedWeights parts[] = {{"spatial", grid}, {"decoder", dec}};
    const QuantizedWeights q = quantize_weights(parts, bits);
    const std::vector<float> back = decode_weights_from_raw(q.raw, q.record);
    const float s = static_cast<float>(q.record["scales"][0].get<double>());
    EXPECT_EQ(s, 1.0f);
    EXPECT_THAT(std::vector<float>(back.begin(), back.begin() + 5),
                ElementsAre(limit, 2.0f, 4.0f, -2.0f, -4.0f));
  }
}

// An all-zero grid gets the scale limit / 1e-9 and stores zeros; a tiny maximum stays below
// the limit because of the addend.
TEST(QuantizeWeights, ZeroAndTinyGrids) {
  const std::vector<float> zeros(5, 0.0f), tiny = {1e-10f, -5e-11f}, dec = {0.5f};
  const NamedWeights parts[] = {{"spatial", zeros}, {"phenology", tiny}, {"decoder", dec}};
  const QuantizedWeights q = quantize_weights(parts, 8);
  EXPECT_DOUBLE_EQ(q.record["scales"][0].get<double>(), 127.0 / 1e-9);
  EXPECT_EQ(q.raw.substr(0, 5), std::string(5, '\0'));
  EXPECT_EQ(static_cast<int8_t>(q.raw[5]), 12);  // 1e-10 * 127 / 1.1e-9
  const std::vector<float> back = decode_weights_from_raw(q.raw, q.record);
  EXPECT_THAT(std::vector<float>(back.begin(), back.begin() + 5), ::testing::Each(0.0f));
}

TEST(QuantizeWeights, Refusals) {
  const std::vector<float> empty, ok = {1.0f}, bad = {1.0f, NAN};
  const auto fails = [](std::vector<NamedWeights> parts, int64_t bits, const char* what) {
    try {
      quantize_weights(parts, bits);
      ADD_FAILURE() << "no error for " << what;
    } catch (const ValueError& e) {
      EXPECT_THAT(e.what(), HasSubstr(what));
    }
  };
  fails({}, 16, "no weight components");
  fails({{"spatial", empty}, {"decoder", ok}}, 8, "zero-size array");
  fails({{"spatial", ok}, {"decoder", empty}}, 16, "zero-size array");
  fails({{"spatial", bad}, {"decoder", ok}}, 16, "'spatial' are not finite");
  // Half precision keeps what it can hold, an empty grid included.
  const NamedWeights half[] = {{"spatial", empty}, {"decoder", bad}};
  EXPECT_EQ(quantize_weights(half, 32).raw.size(), 4u);
}

}  // namespace
}  // namespace zema::codec
