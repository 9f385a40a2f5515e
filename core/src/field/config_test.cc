/*
 * Checks the configuration parser against sizes worked out by hand and against inputs it must
 * refuse. Most tests start from base_config, alter one or a few keys and parse again, so a failure
 * points at the altered key. Refusals are matched on exception type and, for most ValueErrors, on
 * message text as well.
 */
#include "zema/field/config.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zema/base/error.h"

namespace zema::field {
namespace {

using ::testing::HasSubstr;

// A valid configuration that the tests mutate. Each call parses afresh, so changes in one test do
// not reach another.
Json base_config() {
  return Json::parse(R"({"type": "ZEMANetwork", "n_bands": 4,
    "xy_hash_size": 10, "xy_base_resolution": 16, "xy_n_levels": 4, "xy_per_level_scale": 2.0,
    "xy_features_per_level": 2,
    "t_hash_size": 12, "t_base_resolution": 4, "t_n_levels": 2, "t_per_level_scale": 2.0,
    "t_features_per_level": 2,
    "spatial_scale": 0.5, "decoder_hidden": 64, "n_hidden_layers": 2, "block_size": [1, 1]})");
}

// Spatial entries are 256 + 3 * 1024 = 3328, times 2 features gives 6656. The temporal grid has
// 4^3 + 8^3 = 576 entries, times 2 gives 1152.
TEST(GridWeightCount, WorkedExamples) {
  FieldConfig c = FieldConfig::from_json(base_config());
  EXPECT_EQ(grid_weight_count(c.spatial), 6656u);
  EXPECT_EQ(grid_weight_count(c.temporal), 1152u);
  std::vector<GridLevel> lv = grid_levels(c.spatial);
  ASSERT_EQ(lv.size(), 4u);
  EXPECT_EQ(lv[1].resolution, 32u);
  EXPECT_TRUE(lv[0].dense);
  EXPECT_TRUE(lv[1].dense);   // 1024 cells fill the 1024-entry table exactly
  EXPECT_FALSE(lv[2].dense);
  EXPECT_EQ(lv[3].offset, 256u + 1024u + 1024u);

  GridConfig three{.n_dims = 2, .n_levels = 1, .features_per_level = 1,
                   .log2_hashmap_size = 10, .base_resolution = 3, .per_level_scale = 2.0f};
  EXPECT_EQ(grid_weight_count(three), 16u);  // 9 cells aligned up to 16
}

// Outputs are 4 bands * 2 * 3 = 24, padded to 32. Inputs are 4 levels * 2 features plus 2 * 2 =
// 12, padded to 16.
TEST(FieldConfig, DerivedWidths) {
  Json j = base_config();
  j["block_size"] = {2, 3};
  FieldConfig c = FieldConfig::from_json(j);
  EXPECT_EQ(c.output_dim(), 24);
  EXPECT_EQ(c.padded_out(), 32);
  EXPECT_EQ(c.decoder_in_dim(), 12);
  EXPECT_EQ(c.padded_in(), 16);
  EXPECT_EQ(c.mlp_weight_count(), 64u * 16 + 64u * 64 + 32u * 64);
  EXPECT_EQ(c.weight_count(), 6656u + 1152u + c.mlp_weight_count());

  j["disable_temporal"] = true;
  // Removing a temporal key proves that the "t_" settings go unread once the grid is disabled;
  // inputs drop to the 8 spatial features.
  j.erase("t_hash_size");
  FieldConfig d = FieldConfig::from_json(j);
  EXPECT_EQ(d.decoder_in_dim(), 8);
  EXPECT_EQ(d.weight_count(), 6656u + d.mlp_weight_count());
  EXPECT_EQ(d.json, j);
}

// One key of base_config, the value to put there and a fragment the error message must contain.
struct BadCase {
  const char* key;
  Json value;
  const char* message;
};

class FieldConfigRefuses : public ::testing::TestWithParam<BadCase> {};

TEST_P(FieldConfigRefuses, WithValueErrorNamingTheKey) {
  Json j = base_config();
  j[GetParam().key] = GetParam().value;
  try {
    FieldConfig::from_json(j);
    FAIL() << "accepted " << GetParam().key;
  } catch (const ValueError& e) {
    EXPECT_THAT(e.what(), HasSubstr(GetParam().message));
  }
}

// Covers values just past a bound as well as wrong types. A scale of 1000 is positive and finite,
// so it is refused by grid_levels instead: level 3 would need 16 * 1000^3 = 1.6e10 cells per side,
// while level 2 at 1.6e7 still passes.
INSTANTIATE_TEST_SUITE_P(
    Bounds, FieldConfigRefuses,
    ::testing::Values(
        BadCase{"xy_n_levels", 33, "xy_n_levels must be an integer in 1 .. 32, got 33"},
        BadCase{"xy_n_levels", 0, "xy_n_levels must be an integer in 1 .. 32, got 0"},
        BadCase{"t_features_per_level", 3, "t_features_per_level must be 1, 2, 4 or 8, got 3"},
        BadCase{"xy_hash_size", 31, "xy_hash_size must be an integer in 1 .. 30, got 31"},
        BadCase{"xy_hash_size", "big", "got 'big'"},
        BadCase{"xy_per_level_scale", -1.0, "xy_per_level_scale must be a finite number > 0"},
        BadCase{"xy_per_level_scale", 1000.0, "gives level 3 a resolution of"},
        BadCase{"xy_base_resolution", 1e12, "xy_base_resolution must be an integer in 1 .."},
        BadCase{"decoder_hidden", 100, "decoder_hidden must be a multiple of 16"},
        BadCase{"decoder_hidden", 2048, "decoder_hidden must be an integer in 16 .. 1024"},
        BadCase{"n_hidden_layers", 17, "n_hidden_layers must be an integer in 1 .. 16"},
        BadCase{"n_bands", 257, "n_bands must be an integer in 1 .. 256"},
        BadCase{"block_size", Json::array({17, 1}), "block_size[0] must be an integer in 1 .. 16"}));

// Each setting is within its own bound. At resolution 2^20 each level has 2^40 cells and fills its
// 2^30-entry table, so 32 levels with 8 features reach 2^38 parameters, above the 2^31 limit.
TEST(FieldConfig, AbsurdTotalIsRefusedBeforeAllocation) {
  Json j = base_config();
  j["xy_hash_size"] = 30;
  j["xy_n_levels"] = 32;
  j["xy_features_per_level"] = 8;
  j["xy_base_resolution"] = 1 << 20;
  j["xy_per_level_scale"] = 1.0;
  try {
    FieldConfig::from_json(j);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_THAT(e.what(), HasSubstr("parameters, more than the limit of 2147483648"));
  }
}

TEST(FieldConfig, WideOutputIsRefused) {
  Json j = base_config();
  j["n_bands"] = 17;
  j["block_size"] = {16, 16};
  // The inner catch checks the text and rethrows, leaving EXPECT_THROW to check the type.
  EXPECT_THROW(
      {
        try {
          FieldConfig::from_json(j);
        } catch (const ValueError& e) {
          EXPECT_THAT(e.what(), HasSubstr("n_bands x block height x block width must be at most "
                                          "4096, got 17 x 16 x 16"));
          throw;
        }
      },
      ValueError);
}

TEST(FieldConfig, MissingKeyIsKeyError) {
  Json j = base_config();
  j.erase("xy_n_levels");
  EXPECT_THROW(FieldConfig::from_json(j), KeyError);
  // Valid JSON that is not an object is a TypeError, distinct from the KeyError for a missing key.
  EXPECT_THROW(FieldConfig::parse("[1, 2]"), TypeError);
}

TEST(FieldConfig, OnlyTheHashGridTemporalModeIsRead) {
  Json j = base_config();
  j["temporal_mode"] = "hash3d";
  EXPECT_NO_THROW(FieldConfig::from_json(j));
  j["temporal_mode"] = "latent";
  EXPECT_THROW(
      {
        try {
          FieldConfig::from_json(j);
        } catch (const ValueError& e) {
          EXPECT_THAT(e.what(), HasSubstr("temporal_mode 'latent' is not supported"));
          throw;
        }
      },
      ValueError);
}

}  // namespace
}  // namespace zema::field
