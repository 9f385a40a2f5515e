/*
 * Checks grid weight counts against hand-worked numbers and against a field built from a whole
 * configuration, then the split of a weight vector into components. Keys outside the bounds must
 * be named in the error message. The component tests reuse the first two worked grids, with 6656
 * and 1152 weights, so their offsets can be followed by hand.
 */
#include "zema/engine/weight_layout.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/test_util.h"
#include "zema/base/error.h"
#include "zema/field/field.h"

namespace zema::engine {
namespace {

struct GridCase {
  const char* prefix;
  // In order: levels, features per level, log2 of the table size, base resolution and scale per
  // level.
  GridKeys keys;
  int64_t dims;
  uint64_t expected;
};

class GridCountTest : public ::testing::TestWithParam<GridCase> {};

TEST_P(GridCountTest, MatchesWorkedNumbers) {
  const GridCase& c = GetParam();
  EXPECT_EQ(grid_weight_count(c.prefix, c.keys, c.dims), c.expected);
}

// Apart from alignment, a level holds resolution^dimensions entries, capped at the table size, and
// the sum is multiplied by the features. In the first case (256 + 3 x 1024) x 2 = 6656; in the
// second (64 + 512) x 2 = 1152. The last case reaches 2^33, more than 32 bits hold.
INSTANTIATE_TEST_SUITE_P(
    Worked, GridCountTest,
    ::testing::Values(
        // Resolutions 16..128 in a 1024 table: 256 + 3 x 1024 entries, 2 features.
        GridCase{"xy", {4, 2, 10, 16, 2.0}, 2, 6656},
        // 4^3 and 8^3 entries, 2 features.
        GridCase{"t", {2, 2, 12, 4, 2.0}, 3, 1152},
        // Resolution 3 in 2 dimensions: 9 entries aligned to 16.
        GridCase{"xy", {1, 1, 10, 3, 2.0}, 2, 16},
        // Scale 1.5 in float32: 16, 24, 36, 54 (54^2 = 2916 above the 2048 table).
        GridCase{"xy", {4, 1, 11, 16, 1.5}, 2, 256 + 576 + 1296 + 2048},
        // A scale of 1: every level the base grid.
        GridCase{"t", {32, 1, 4, 2, 1.0}, 3, 32 * 8},
        // Saturated levels of the largest tables: the product never wraps.
        GridCase{"t", {2, 4, 30, 1 << 23, 2.0}, 3, uint64_t{2} * 4 << 30}));

TEST(GridCountTest, AgreesWithTheWholeConfiguration) {
  // The keys alone give the grid the field builds from a whole configuration.
  for (double scale : {1.0, 1.26, 1.3819, 1.5, 2.0, 3.7}) {
    // The bases fall on both sides of the table limit: in three dimensions 3 gives 27 entries, 16
    // gives exactly the table's 4096 and 100 goes far beyond it.
    for (int base : {1, 3, 16, 100}) {
      Json config = {
          {"xy_n_levels", 6},           {"xy_features_per_level", 2},  {"xy_hash_size", 14},
          {"xy_base_resolution", base}, {"xy_per_level_scale", scale}, {"t_n_levels", 5},
          {"t_features_per_level", 4},  {"t_hash_size", 12},           {"t_base_resolution", base},
          {"t_per_level_scale", scale}, {"decoder_hidden", 16},        {"n_hidden_layers", 1}};
      const field::Field f(field::FieldConfig::from_json(config));
      // The spatial grid starts at 0, so the temporal offset is also its length.
      EXPECT_EQ(grid_weight_count("xy", {6, 2, 14, base, scale}, 2), f.temporal_offset())
          << scale << " " << base;
      // The temporal grid lies between the two offsets, so their difference is its length.
      EXPECT_EQ(grid_weight_count("t", {5, 4, 12, base, scale}, 3),
                f.mlp_offset() - f.temporal_offset())
          << scale << " " << base;
    }
  }
}

struct RefusalCase {
  GridKeys keys;
  int64_t dims;
  // Only the start is compared, so the rest of the wording is free to change.
  const char* message_start;
};

class GridRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(GridRefusalTest, OutsideTheFieldsBoundsNamesTheKey) {
  const RefusalCase& c = GetParam();
  const std::string message =
      testutil::message_of<ValueError>([&] { grid_weight_count("xy", c.keys, c.dims); });
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(message.rfind(c.message_start, 0), 0u) << message;
}

// 2^62 levels of 8 features would overflow a 64-bit product, yet the message must still name the
// levels, so the bounds have to be tested before anything is multiplied.
INSTANTIATE_TEST_SUITE_P(
    Bounds, GridRefusalTest,
    ::testing::Values(RefusalCase{{0, 2, 10, 16, 2.0}, 2, "xy_n_levels"},
                      RefusalCase{{1000000000, 1, 4, 2, 1.0}, 2, "xy_n_levels"},
                      RefusalCase{{int64_t{1} << 62, 8, 20, 16, 2.0}, 2, "xy_n_levels"},
                      RefusalCase{{1, 3, 10, 16, 2.0}, 2, "xy_features_per_level"},
                      RefusalCase{{1, 2, 31, 16, 2.0}, 2, "xy_hash_size"},
                      RefusalCase{{1, 1, 62, 1 << 24, 2.0}, 3, "xy_hash_size"},
                      RefusalCase{{2, 2, 10, 0, 2.0}, 2, "xy_base_resolution"},
                      RefusalCase{{2, 2, 10, 16, -1.0}, 2, "xy_per_level_scale"},
                      // Level 2 of 2^23 at scale 2 leaves the resolution bound.
                      RefusalCase{{3, 4, 30, 1 << 23, 2.0}, 3, "xy_per_level_scale"},
                      RefusalCase{{1, 2, 10, 16, 2.0}, 0, "a hash grid has 1 to 3 inputs"},
                      RefusalCase{{1, 2, 10, 16, 2.0}, 4, "a hash grid has 1 to 3 inputs"}));

field::FieldConfig layout_config(bool disable_temporal) {
  return field::FieldConfig::from_json({{"xy_n_levels", 4},
                                        {"xy_features_per_level", 2},
                                        {"xy_hash_size", 10},
                                        {"xy_base_resolution", 16},
                                        {"xy_per_level_scale", 2.0},
                                        {"t_n_levels", 2},
                                        {"t_features_per_level", 2},
                                        {"t_hash_size", 12},
                                        {"t_base_resolution", 4},
                                        {"t_per_level_scale", 2.0},
                                        {"decoder_hidden", 32},
                                        {"n_hidden_layers", 2},
                                        {"n_bands", 3},
                                        {"disable_temporal", disable_temporal}});
}

TEST(WeightComponentsTest, NamesOffsetsAndLengths) {
  const field::FieldConfig config = layout_config(false);
  // Taking the configuration's own total gives the decoder its full length, not an arbitrary
  // remainder.
  const uint64_t total = config.weight_count();
  auto parts = weight_components(config, total);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].name, "spatial");
  EXPECT_EQ(parts[0].length, 6656u);
  EXPECT_EQ(parts[1].name, "phenology");
  EXPECT_EQ(parts[1].offset, 6656u);
  EXPECT_EQ(parts[1].length, 1152u);
  EXPECT_EQ(parts[2].name, "decoder");
  EXPECT_EQ(parts[2].offset, 6656u + 1152u);
  EXPECT_EQ(parts[2].length, total - 6656 - 1152);

  // Without the temporal grid the decoder moves up to offset 6656 and takes the remaining 344 of
  // the 7000 weights. This total is a free choice, not the configuration's own count.
  parts = weight_components(layout_config(true), 7000);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[1].name, "decoder");
  EXPECT_EQ(parts[1].offset, 6656u);
  EXPECT_EQ(parts[1].length, 7000u - 6656u);
}

TEST(WeightComponentsTest, GridsThatDoNotFitAreRefused) {
  // 7808 weights are just enough for both grids, so this is the boundary case where the grid total
  // equals the weight count.
  EXPECT_THROW(weight_components(layout_config(false), 6656 + 1152), ValueError);  // no decoder
  EXPECT_THROW(weight_components(layout_config(true), 100), ValueError);
}

}  // namespace
}  // namespace zema::engine
