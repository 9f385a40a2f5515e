/*
 * Pins the support functions to exact results at their edges: odd and empty lengths, the last
 * position that fits 32 bits, saturated grids, wrapped sums and incomplete profiles. Most expected
 * numbers are worked by hand, while one grid test compares against the field layout's own count.
 * Refusals are checked by exception type and in several places by the full message. The stream
 * path cases set process-wide environment variables, so their fixture clears them after each case.
 */
#include "zema/encoder/engine_trainer_support.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "zema/base/error.h"
#include "zema/base/float16.h"
#include "zema/field/config.h"

namespace zema::encoder {
namespace {

// Sizes the output with half_word_count, so the size check passes and the tests see only the
// packing.
std::vector<uint32_t> pack(const std::vector<float>& values) {
  std::vector<uint32_t> out(half_word_count(values.size()));
  pack_float_targets_as_half_words(values, out);
  return out;
}

TEST(HalfWordsTest, OddCountEndsWithZeroHighHalf) {
  // 3 samples x 3 outputs: pairs run across samples, the ninth value sits alone.
  std::vector<float> v = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  std::vector<uint32_t> w = pack(v);
  // Nine values make four full pairs and one single, hence five words.
  ASSERT_EQ(w.size(), 5u);
  for (size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(w[k] & 0xFFFF, float_to_half(v[2 * k])) << k;
    EXPECT_EQ(w[k] >> 16, float_to_half(v[2 * k + 1])) << k;
  }
  // The whole word is compared without a mask, so stray bits in the upper half would fail the
  // test.
  EXPECT_EQ(w[4], float_to_half(9.0f));
}

TEST(HalfWordsTest, EvenCountHasNoPadding) {
  // 65504 is the largest finite half-precision value, so the last two inputs sit on either side of
  // the range's end.
  std::vector<uint32_t> w = pack({0.5f, -2.0f, 65504.0f, 1e6f});
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0], 0x3800u | (0xC000u << 16));  // output 0 in the low half
  EXPECT_EQ(w[1], 0x7BFFu | (0x7C00u << 16));  // beyond the range: +inf
}

TEST(HalfWordsTest, EmptyAndMismatchedOutput) {
  EXPECT_TRUE(pack({}).empty());
  std::vector<uint16_t> halves = {1, 2, 3};
  // Three halves need two words; the third word makes the output too long, which must be refused
  // just like one that is too short.
  std::vector<uint32_t> out(3);
  EXPECT_THROW(pack_half_words(halves, out), ValueError);
}

TEST(TargetDtypeTest, ExactNamesOnly) {
  EXPECT_EQ(parse_target_dtype("float16"), TargetEncoding::kFloat16);
  EXPECT_EQ(parse_target_dtype("float32"), TargetEncoding::kFloat32);
  // Covers wrong case, a trailing space, a short form and the empty string, none of which may be
  // forgiven.
  for (const char* bad : {"FLOAT16", "float16 ", "f16", ""}) {
    try {
      parse_target_dtype(bad);
      // Reached only if nothing was thrown; the try block is used instead of EXPECT_THROW so that
      // the message can be compared as well.
      ADD_FAILURE() << bad;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "target_dtype must be 'float16' or 'float32'");
    }
  }
}

TEST(PositionsTest, RefusesWhatWouldWrap) {
  std::vector<uint32_t> out(3);
  // The last value is 2^32 - 1, the highest position that fits.
  std::vector<int64_t> ok = {0, 7, 4294967295};
  narrow_positions(std::span<const int64_t>(ok), out);
  EXPECT_EQ(out, (std::vector<uint32_t>{0, 7, 4294967295u}));

  std::vector<uint32_t> one(1);
  // A bare cast would turn these into 0 and 4294967295, both of which look like valid positions.
  for (int64_t bad : {int64_t{4294967296}, int64_t{-1}}) {
    std::vector<int64_t> v = {bad};
    try {
      narrow_positions(std::span<const int64_t>(v), one);
      ADD_FAILURE() << bad;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()),
                "global_indices must lie in [0, 2^32), got " + std::to_string(bad));
    }
  }
  // The low 32 bits of 2^40 are all zero, so an unchecked cast would silently yield position 0.
  std::vector<uint64_t> big = {uint64_t{1} << 40};
  EXPECT_THROW(narrow_positions(std::span<const uint64_t>(big), one), ValueError);
  std::vector<double> reals = {3.9, 4294967296.0, std::nan("")};
  std::vector<double> first = {3.9};
  narrow_positions(std::span<const double>(first), one);
  EXPECT_EQ(one[0], 3u);  // cut toward zero like an integer conversion
  // Starts at 1 because the first entry is the valid 3.9 tested above. Each bad value gets its own
  // call, so one refusal cannot hide another.
  for (size_t i = 1; i < reals.size(); ++i) {
    std::vector<double> v = {reals[i]};
    EXPECT_THROW(narrow_positions(std::span<const double>(v), one), ValueError);
  }
}

// The keys are brace-initialised in the order levels, features per level, log2 of the table size,
// base resolution, scale.
struct GridCase {
  GridCountKeys keys;
  int64_t dims;
  int64_t expected;
};

class GridCountTest : public ::testing::TestWithParam<GridCase> {};

TEST_P(GridCountTest, MatchesWorkedNumbers) {
  EXPECT_EQ(grid_weight_count(GetParam().keys, GetParam().dims), GetParam().expected);
}

// The long-run row has resolution 2 in 2 dimensions: 4 cells, rounded up to 8 entries, times
// 1000000000 levels. In the row with a 2^62 table, (2^24)^3 = 2^72 would not fit 64 bits, so the
// level must stop at the table size. The last row fills its 2^40 table on both levels.
INSTANTIATE_TEST_SUITE_P(
    Worked, GridCountTest,
    ::testing::Values(
        // Resolutions 16..128 in a 1024 table: 256 + 3 x 1024 entries, 2 features.
        GridCase{{4, 2, 10, 16, 2.0f}, 2, 6656},
        // 4^3 and 8^3 entries, 2 features.
        GridCase{{2, 2, 12, 4, 2.0f}, 3, 1152},
        // Resolution 3 in 2 dimensions: 9 entries aligned to 16.
        GridCase{{1, 1, 10, 3, 2.0f}, 2, 16},
        // Scale 1.5 in float32: 16, 24, 36, 54 (54^2 = 2916 above the 2048 table).
        GridCase{{4, 1, 11, 16, 1.5f}, 2, 256 + 576 + 1296 + 2048},
        // No levels, and a scale of 1 over many levels (counted without a loop per level).
        GridCase{{0, 2, 10, 16, 2.0f}, 2, 0},
        GridCase{{1000000000, 1, 4, 2, 1.0f}, 2, int64_t{1000000000} * 8},
        // Saturated levels of a large grid: the product never wraps.
        GridCase{{1, 1, 62, 1 << 24, 2.0f}, 3, int64_t{1} << 62},
        GridCase{{2, 4, 40, 1 << 23, 2.0f}, 3, 2 * 4 * (int64_t{1} << 40)}));

TEST(GridCountTest, AgreesWithTheFieldLayout) {
  // The engine's own level sizes for grids of every shape it accepts.
  for (int dims : {2, 3}) {
    // Scales such as 1.26 and 1.3819 give fractional resolutions, where a difference in precision
    // or rounding between the two counts would show. The scale of 1 takes the shortcut for equal
    // levels.
    for (float scale : {1.0f, 1.26f, 1.3819f, 1.5f, 2.0f, 3.7f}) {
      for (int base : {1, 3, 16, 100}) {
        field::GridConfig g{.n_dims = dims,
                            .n_levels = 8,
                            .features_per_level = 2,
                            .log2_hashmap_size = 14,
                            .base_resolution = base,
                            .per_level_scale = scale};
        // Must repeat the values of the config above in the order of the keys, or the two counts
        // describe different grids.
        GridCountKeys k{8, 2, 14, base, scale};
        EXPECT_EQ(static_cast<uint64_t>(grid_weight_count(k, dims)), field::grid_weight_count(g))
            << dims << " " << scale << " " << base;
      }
    }
  }
}

// In order: a table exponent above 62, no dimensions, a base that gives resolution 0, and a
// negative scale whose log2 is NaN. In the last row the resolution doubles until 2^31 squared
// fills the 2^62 table at level 27; the levels left over then overflow the count.
TEST(GridCountTest, RefusesImpossibleGrids) {
  EXPECT_THROW(grid_weight_count({1, 2, 63, 16, 2.0f}, 2), ValueError);
  EXPECT_THROW(grid_weight_count({1, 2, 10, 16, 2.0f}, 0), ValueError);
  EXPECT_THROW(grid_weight_count({2, 2, 10, 0, 2.0f}, 2), ValueError);
  EXPECT_THROW(grid_weight_count({2, 2, 10, 16, -1.0f}, 2), ValueError);
  EXPECT_THROW(grid_weight_count({int64_t{1} << 62, 8, 62, 16, 2.0f}, 2), ValueError);
}

TEST(SplitTest, NamesOffsetsAndLengths) {
  // 30 spatial and 20 temporal weights put the decoder at 50 with the remaining 50.
  auto parts = split_weight_components(100, 30, 20);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].name, "spatial");
  EXPECT_EQ(parts[1].name, "phenology");
  EXPECT_EQ(parts[1].offset, 30u);
  EXPECT_EQ(parts[2].name, "decoder");
  EXPECT_EQ(parts[2].offset, 50u);
  EXPECT_EQ(parts[2].length, 50u);

  // Without a temporal count there is no empty placeholder; the decoder follows the spatial part
  // directly.
  parts = split_weight_components(100, 30, std::nullopt);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[1].name, "decoder");
  EXPECT_EQ(parts[1].offset, 30u);
}

TEST(SplitTest, GridsThatDoNotFitAreRefused) {
  EXPECT_THROW(split_weight_components(100, 80, 20), ValueError);  // no decoder left
  EXPECT_THROW(split_weight_components(100, 120, std::nullopt), ValueError);
  // The sum wraps to 4, which is well below 100, so comparing it with the weight count alone would
  // let it through.
  EXPECT_THROW(split_weight_components(100, ~uint64_t{0}, 5), ValueError);  // sum wraps
}

// For both switches nullptr leaves the variable unset, while "" sets it to an empty text; the
// table tests the two separately.
struct PathCase {
  const char* device;
  bool has_streaming;
  bool has_f16;
  const char* wgpu_async;  // nullptr: unset
  const char* cuda_dtype;
  StreamPath expected;
};

class StreamPathTest : public ::testing::TestWithParam<PathCase> {
 protected:
  // Environment variables outlive a test case, so without this a "0" set by one row would steer
  // the rows after it.
  void TearDown() override {
    unsetenv("ZEMAKIT_WGPU_STREAM_ASYNC");
    unsetenv("ZEMAKIT_CUDA_STREAM_TARGET_DTYPE");
  }
};

TEST_P(StreamPathTest, FollowsDeviceOffersAndSwitches) {
  const PathCase& c = GetParam();
  if (c.wgpu_async) setenv("ZEMAKIT_WGPU_STREAM_ASYNC", c.wgpu_async, 1);
  if (c.cuda_dtype) setenv("ZEMAKIT_CUDA_STREAM_TARGET_DTYPE", c.cuda_dtype, 1);
  // The counters check not only the chosen path but also how often each capability question was
  // asked.
  int streaming_asks = 0, f16_asks = 0;
  StreamPath p = choose_stream_path(
      c.device,
      [&] {
        ++streaming_asks;
        return c.has_streaming;
      },
      [&] {
        ++f16_asks;
        return c.has_f16;
      });
  EXPECT_EQ(p, c.expected);
  const bool gpu = std::string(c.device) == "wgpu" || std::string(c.device) == "cuda";
  EXPECT_EQ(streaming_asks, gpu ? 1 : 0);  // the CPU never asks the engine
  // An upper bound, not an exact count: a cuda row skips this question when streaming is missing
  // or the switch already selects float targets.
  EXPECT_LE(f16_asks, std::string(c.device) == "cuda" ? 1 : 0);
}

using P = StreamPath;
// The rows show how differently the switches read their text: " 0" does not turn off the wgpu one,
// while " F32 " counts for cuda. Some rows set the other device's variable to show that it has no
// effect.
INSTANTIATE_TEST_SUITE_P(
    Switches, StreamPathTest,
    ::testing::Values(PathCase{"wgpu", true, false, nullptr, nullptr, P::kWgpuAsync},
                      PathCase{"wgpu", true, false, "0", nullptr, P::kSync},
                      PathCase{"wgpu", true, false, "false", nullptr, P::kWgpuAsync},
                      PathCase{"wgpu", true, false, " 0", nullptr, P::kWgpuAsync},
                      PathCase{"wgpu", true, false, "", nullptr, P::kWgpuAsync},
                      PathCase{"wgpu", false, true, nullptr, nullptr, P::kSync},
                      PathCase{"wgpu", true, true, nullptr, "float32", P::kWgpuAsync},
                      PathCase{"cuda", true, true, nullptr, nullptr, P::kCudaHalf},
                      PathCase{"cuda", true, false, nullptr, nullptr, P::kCudaFloat},
                      PathCase{"cuda", true, true, nullptr, " F32 ", P::kCudaFloat},
                      PathCase{"cuda", true, true, nullptr, "float32", P::kCudaFloat},
                      PathCase{"cuda", true, true, nullptr, "OFF", P::kCudaFloat},
                      PathCase{"cuda", true, true, nullptr, "0", P::kCudaFloat},
                      PathCase{"cuda", true, true, nullptr, "", P::kCudaHalf},
                      PathCase{"cuda", true, true, nullptr, "bf16", P::kCudaHalf},
                      PathCase{"cuda", true, true, "0", nullptr, P::kCudaHalf},
                      PathCase{"cuda", false, true, nullptr, nullptr, P::kSync},
                      PathCase{"cpu", true, true, nullptr, nullptr, P::kSync},
                      PathCase{"cpu", true, true, "1", "float16", P::kSync}));

TEST(LossWeightsTest, CountAndUnitTest) {
  // Needs no expectation, since an exception here would fail the test.
  check_loss_weight_count(4, 4);
  try {
    check_loss_weight_count(3, 4);
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "loss weights have 3 values, expected 4");
  }
  // The NaN row guards against a comparison that lets unordered values count as 1.
  std::vector<float> unit = {1, 1, 1}, half = {1, 1, 0.5f}, nan = {1, std::nanf("")};
  EXPECT_TRUE(all_unit_weights(unit));
  EXPECT_FALSE(all_unit_weights(half));
  EXPECT_FALSE(all_unit_weights(nan));
}

TEST(ProfileTest, StepRecordPutsGpuTotalBeforeHostTotal) {
  // Values 1 to 10 equal their own position, so the expected 1 + 2 + 9 + 10 = 22 shows exactly
  // which entries were summed.
  std::vector<double> v = {0.25, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 99};
  ProfileRecord r = profile_step_record(v);
  ASSERT_EQ(r.size(), 13u);
  EXPECT_EQ(r[0].first, "loss");
  EXPECT_EQ(r[10].first, "adam_ms");
  EXPECT_EQ(r[11], (std::pair<std::string, double>{"gpu_total_ms", 1 + 2 + 9 + 10}));
  EXPECT_EQ(r[12], (std::pair<std::string, double>{"host_total_ms", 99}));
  // The caller's own sum of the engine's values takes the place of the double sum.
  EXPECT_EQ(profile_step_record(v, 21.5)[11].second, 21.5);
  EXPECT_THROW(check_profile_value_count(13), ValueError);
  // Leaves 11 values, one too few; the two pushes below then make 13, one too many.
  v.pop_back();
  EXPECT_THROW(profile_step_record(v), ValueError);
  v.push_back(1);
  v.push_back(2);
  EXPECT_THROW(profile_step_record(v), ValueError);
}

TEST(ProfileTest, PoolRecordEndsWithGpuTotalAndNeedsElevenValues) {
  std::vector<double> v = {0.25, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 99};
  ProfileRecord r = profile_pool_record(v);
  ASSERT_EQ(r.size(), 13u);
  // Here the host total keeps its place and the GPU total follows it, the reverse of the step
  // record.
  EXPECT_EQ(r[11].first, "host_total_ms");
  EXPECT_EQ(r[12], (std::pair<std::string, double>{"gpu_total_ms", 22}));

  v.resize(11);  // no host total: still complete enough
  // Eleven named values plus the GPU total.
  EXPECT_EQ(profile_pool_record(v).size(), 12u);
  // Position 10 is now gone, the last of the four summands, so the error must carry its name.
  v.resize(10);
  try {
    profile_pool_record(v);
    ADD_FAILURE();
  } catch (const KeyError& e) {
    EXPECT_STREQ(e.what(), "adam_ms");
  }
}

}  // namespace
}  // namespace zema::encoder
