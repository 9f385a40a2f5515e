/*
 * Checks the sizing functions by their return values and by the exact lines they print. The Lines
 * fixture redirects output into a vector for the length of a test, and the aliases of it only give
 * the tests of each function their own suite name. Tests that call a function several times clear
 * the vector in between, so each check sees the lines of one call. The failure tests also fix how
 * much is printed before an exception.
 */
#include "zema/plan/field_sizing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zema/base/error.h"
#include "zema/base/output.h"

namespace zema::plan {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;

// Collects the printed lines for one test.
class Lines : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each line is copied into an owned string, since a string_view does not keep its text alive.
    set_output_sink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  // Replaces the sink, whose lambda holds this fixture's pointer, before the fixture is destroyed.
  void TearDown() override { set_output_sink({}); }
  std::vector<std::string> lines_;
};

using SuggestZmcConfig = Lines;

// 8016 / 256 = 31.3125, whose seventh root is 1.6356. Half of 8016 x 4008 pixels gives 16,064,064
// and log2 23.94, rounded up to 24; half of 8016 x 365 gives 1,462,920 and 20.48, rounded up to
// 21. An xy size of 24 also requires the default GPU memory to be at least 24.
TEST_F(SuggestZmcConfig, WorkedExampleReport) {
  ZmcConfig c = suggest_zmc_config({.width = 8016, .height = 4008, .num_timestamps = 365});
  EXPECT_EQ(c.per_level_scale, 1.6356);
  EXPECT_EQ(c.xy_hash_size, 24);
  EXPECT_EQ(c.t_hash_size, 21);
  EXPECT_THAT(
      lines_,
      ElementsAre(
          "", "=== ZMC Configuration Auto-Calculator ===", "Input: 8016x4008 pixels, 365 frames.",
          "Goal:  Base=256 -> Target=8016, Levels=8", "",
          "[1] Multi-Resolution Hierarchy:", " -> Calculated Scale: 1.6356",
          " -> Resolution Steps: [256, 418, 684, 1120, 1832, 2996, 4900, 8016]",
          "    (OK) Scale is in the golden range [1.4 - 2.0].", "",
          "[2] Spatial Hashmap (XY Plane):", " -> Estimated Valid Pixels: 16,064,064",
          " -> Ideal Log2 Size: 23.94", " -> Suggested xy_hash_size: 24 (Capacity: 16,777,216)", "",
          "[3] Temporal Hashmap (XT/YT Planes):",
          " -> Estimated Spatio-Temporal Entries: 1,462,920", " -> Ideal Log2 Size: 20.48",
          " -> Suggested t_hash_size: 21 (Capacity: 2,097,152)", "",
          "=== Final Recommended Config ===",
          "{'n_levels': 8, 'base_resolution': 256, 'per_level_scale': 1.6356, "
          "'xy_hash_size': 24, 't_hash_size': 21, 'xt_hash_size': 21, 'yt_hash_size': 21}"));
}

// One GPU memory size and the xy_hash_size expected for it.
struct MemCase {
  int64_t gpu_mem_gb;
  int64_t xy;
};

class SpatialLimit : public Lines, public ::testing::WithParamInterface<MemCase> {};

TEST_P(SpatialLimit, FollowsGpuMemory) {
  // 2^26 pixels at ratio 1 suggest 26, so the memory limit decides.
  ZmcInputs in{.width = 8192,
               .height = 8192,
               .num_timestamps = 10,
               .valid_pixel_ratio = 1.0,
               .gpu_mem_gb = GetParam().gpu_mem_gb};
  EXPECT_EQ(suggest_zmc_config(in).xy_hash_size, GetParam().xy);
}

// The values sit on both sides of each threshold: 23 and 24, then 39 and 40.
INSTANTIATE_TEST_SUITE_P(Numerics, SpatialLimit,
                         ::testing::Values(MemCase{16, 21}, MemCase{23, 21}, MemCase{24, 24},
                                           MemCase{39, 24}, MemCase{40, 26}));

// The ratio 4 over seven steps gives 1.219. Half of 1024 x 1024 is exactly 2^19, so the ideal size
// already equals the lower bound of 19, while 5,120 temporal entries suggest 13 and are lifted to
// 17.
TEST_F(SuggestZmcConfig, TruncatedStepsAndFloors) {
  ZmcConfig c = suggest_zmc_config({.width = 1024, .height = 1024, .num_timestamps = 10});
  EXPECT_EQ(c.per_level_scale, 1.219);
  EXPECT_EQ(c.xy_hash_size, 19);
  EXPECT_EQ(c.t_hash_size, 17);
  // The last step lies a hair under 1024 and is truncated, not rounded.
  EXPECT_THAT(lines_, Contains(::testing::EndsWith(", 1023]")));
  EXPECT_THAT(lines_, Contains("    (!) Warning: Scale < 1.4. Levels are too dense."));
  EXPECT_THAT(lines_, Contains(" -> Ideal Log2 Size: 19.00"));
  EXPECT_THAT(lines_, Contains(" -> Ideal Log2 Size: 12.32"));
}

TEST_F(SuggestZmcConfig, ScaleBoundsAndLevelCounts) {
  // With two levels the scale is simply target / base: 512 / 256 is exactly 2.0 and still
  // accepted, and 4096 / 256 is 16 and draws the warning.
  suggest_zmc_config({.width = 512, .height = 512, .num_timestamps = 10, .n_levels = 2});
  EXPECT_THAT(lines_, Contains("    (OK) Scale is in the golden range [1.4 - 2.0]."));
  lines_.clear();
  suggest_zmc_config({.width = 4096, .height = 512, .num_timestamps = 10, .n_levels = 2});
  EXPECT_THAT(lines_, Contains("    (!) Warning: Scale > 2.0. MLP interpolation might be hard."));
  lines_.clear();
  EXPECT_EQ(suggest_zmc_config({.width = 512, .height = 512, .num_timestamps = 10, .n_levels = 1})
                .per_level_scale,
            1.0);
  EXPECT_THAT(lines_, Contains(" -> Resolution Steps: [256]"));
  lines_.clear();
  // Zero levels skip both the root and the step loop, and the rest of the report still completes.
  suggest_zmc_config({.width = 512, .height = 512, .num_timestamps = 10, .n_levels = 0});
  EXPECT_THAT(lines_, Contains(" -> Resolution Steps: []"));
}

// The last captured line shows where each call stopped: before the scale division, at the temporal
// logarithm of zero entries, and at the spatial logarithm of zero pixels. In the second case 50
// valid pixels suggest 6, raised to 19, hence the capacity 524,288.
TEST_F(SuggestZmcConfig, FailuresAfterThePrintedLines) {
  EXPECT_THROW(
      suggest_zmc_config({.width = 10, .height = 10, .num_timestamps = 1, .base_resolution = 0}),
      ZeroDivisionError);
  EXPECT_EQ(lines_.back(), "Goal:  Base=0 -> Target=10, Levels=8");
  lines_.clear();
  EXPECT_THROW(suggest_zmc_config({.width = 10, .height = 10, .num_timestamps = 0}), ValueError);
  EXPECT_EQ(lines_.back(), " -> Suggested xy_hash_size: 19 (Capacity: 524,288)");
  lines_.clear();
  EXPECT_THROW(suggest_zmc_config({.width = 0, .height = 10, .num_timestamps = 5}), ValueError);
  EXPECT_EQ(lines_.back(), "    (!) Warning: Scale < 1.4. Levels are too dense.");
}

using CalculateTimeParams = Lines;

// 16 * 2^3 = 128 cells at 5.0 days make 640 days, and 1 / 640 = 0.0015625.
TEST_F(CalculateTimeParams, WorkedExample) {
  TimeParams p =
      calculate_time_params("2010-02-01", Number::of_int(16), Number::of_int(4), Number::of_int(2));
  EXPECT_EQ(p.end_date, "2011-11-03");
  EXPECT_EQ(p.eps, 0.0015625);
  EXPECT_THAT(lines_,
              ElementsAre("--- Zemacube Time Parameters ---", "Grid Max Cells:      128",
                          "Resolution:          5.0 days/cell", "Total Span:          640.0 days",
                          "Global Start:        2010-02-01", "Global End:          2011-11-03",
                          "Smooth Interval:     1.0 days (Physical)",
                          "Calculated Eps:      0.00156250 (Normalized)",
                          "------------------------------"));
}

TEST_F(CalculateTimeParams, ZeroSpanAndFractionalDays) {
  // A zero base gives zero cells, so the end equals the start and eps takes its fallback.
  TimeParams p =
      calculate_time_params("2020-03-01", Number::of_int(0), Number::of_int(4), Number::of_int(2));
  EXPECT_EQ(p.end_date, "2020-03-01");
  EXPECT_EQ(p.eps, 0.001);
  EXPECT_THAT(lines_, Contains("Total Span:          0.0 days"));
  lines_.clear();
  // 3 cells x 0.5 days end at noon of the second day; integer arguments print as integers.
  p = calculate_time_params("2020-02-28", Number::of_real(1.5), Number::of_int(2),
                            Number::of_int(2), Number::of_real(0.5), Number::of_int(3));
  EXPECT_EQ(p.end_date, "2020-02-29");
  // A 3-day interval over a span of 1.5 days; eps is not capped at 1.
  EXPECT_EQ(p.eps, 2.0);
  EXPECT_THAT(lines_, Contains("Smooth Interval:     3 days (Physical)"));
}

TEST_F(CalculateTimeParams, RefusesBadDatesAndOverflowBeforePrinting) {
  const Number b = Number::of_int(16), n = Number::of_int(4), s = Number::of_int(2);
  for (const char* bad : {"2010/02/01", "2010-02-30", "2010-02-01x", "10-02-01", ""}) {
    EXPECT_THROW(calculate_time_params(bad, b, n, s), ValueError) << bad;
  }
  // 640 days from this start run past the year 9999.
  EXPECT_THROW(calculate_time_params("9999-12-01", b, n, s), OverflowError);
  // 2^79 cells exceed int64_t, so the count continues as a double until the span breaks the day
  // limit.
  EXPECT_THROW(calculate_time_params("2000-01-01", Number::of_int(1), Number::of_int(80), s),
               OverflowError);
  // The vector is never cleared in this test, so this one check covers every call above.
  EXPECT_TRUE(lines_.empty());
}

}  // namespace
}  // namespace zema::plan
