#include "zema/plan/estimate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "zema/base/error.h"

namespace zema::plan {
namespace {

using std::chrono::sys_days;
using std::chrono::year;

PlanInput cube(int64_t H, int64_t W, int64_t T, int64_t bands = 1) {
  PlanInput in;
  in.input_folder = "/data/scene";
  in.n_files = T;
  in.H = H;
  in.W = W;
  in.T = T;
  in.n_bands = bands;
  in.dtype = "uint16";
  in.earliest = format::TimePoint{sys_days{year{2020} / 1 / 1}};
  in.latest = format::TimePoint{sys_days{year{2020} / 12 / 31}};
  return in;
}

struct EstimateCase {
  const char* name;
  PlanInput probe;
  EstimateOptions options;
  Json params;     // the keys checked, with their expected values
  Json estimated;  // likewise; reals compared to 1e-9 relative
};

class EstimateParams : public ::testing::TestWithParam<EstimateCase> {};

TEST_P(EstimateParams, WorkedNumbers) {
  const EstimateCase& c = GetParam();
  const PlanData plan = estimate_params(c.probe, c.options);
  for (const auto& [key, want] : c.params.items()) {
    ASSERT_TRUE(plan.params.contains(key)) << key;
    EXPECT_EQ(plan.params[key], want) << key;
  }
  for (const auto& [key, want] : c.estimated.items()) {
    const double got = plan.estimated[key].get<double>();
    EXPECT_NEAR(got, want.get<double>(), 1e-9 * std::max(1.0, std::abs(got))) << key;
  }
  EXPECT_TRUE(plan.feasible);
}

const Json kSingleFrame = {{"disable_temporal", true}, {"t_hash_size", 8},
                           {"t_base_resolution", 4},   {"t_n_levels", 1},
                           {"t_per_level_scale", 1.0}, {"t_features_per_level", 1},
                           {"spatial_scale", 1.0}};

Json with(Json base, const Json& more) {
  base.update(more);
  return base;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EstimateParams,
    ::testing::Values(
        EstimateCase{"Untiled3000", cube(3000, 3000, 1, 3), {},
                     with(kSingleFrame,
                          {{"xy_tile_size", -1}, {"t_tile_size", -1}, {"tiled_enabled", false},
                           {"xy_per_level_scale", 1.4201}, {"xy_n_levels", 12},
                           {"xy_hash_size", 22},
                           {"residual_threshold", {0.005, 0.005, 0.005}}}),
                     {{"total_params", 51467020}, {"wall_min", 1.0}}},
        EstimateCase{"JustAboveTrigger", cube(3001, 2000, 1), {},
                     {{"xy_tile_size", 1501}, {"tiled_enabled", true},
                      {"xy_per_level_scale", 1.3334}, {"xy_hash_size", 20},
                      {"residual_threshold", 0.005}},
                     {}},
        EstimateCase{"T200Untiled", cube(100, 100, 200), {},
                     {{"t_tile_size", -1}, {"tiled_enabled", false}}, {}},
        EstimateCase{"T201TwoSegments", cube(100, 100, 201), {},
                     {{"t_tile_size", 101}, {"tiled_enabled", true}}, {}},
        EstimateCase{"T1000", cube(100, 100, 1000), {}, {{"t_tile_size", 200}}, {}},
        EstimateCase{"LargeSeries", cube(10000, 10000, 365, 6), {},
                     {{"xy_tile_size", 2500}, {"t_tile_size", 183},
                      {"xy_per_level_scale", 1.3967}, {"xy_hash_size", 21},
                      {"t_per_level_scale", 1.4165}, {"t_n_levels", 8}, {"t_hash_size", 16},
                      {"spatial_scale", 0.1}, {"disable_temporal", false},
                      {"residual_threshold", {0.1, 0.1, 0.1, 0.1, 0.1, 0.1}}},
                     {{"total_params", 32027776}, {"wall_min", 798.334826577687}}},
        EstimateCase{"OverrideZeroIsOneChunk", cube(4000, 4000, 1), {.xy_tile_size = 0},
                     {{"xy_tile_size", -1}, {"tiled_enabled", false},
                      {"xy_per_level_scale", 1.4577}, {"xy_n_levels", 12}}, {}},
        EstimateCase{"OverrideBeyondSideIsOneChunk", cube(4000, 4000, 1),
                     {.xy_tile_size = 5000},
                     {{"xy_tile_size", -1}, {"xy_per_level_scale", 1.4577}}, {}},
        EstimateCase{"OverrideBelowTheBand", cube(4000, 4000, 1), {.xy_tile_size = 1000},
                     {{"xy_tile_size", 1000}, {"xy_hash_size", 18}}, {}},
        EstimateCase{"LongSeriesForcedUntiled", cube(500, 500, 1000), {.t_tile_size = 0},
                     {{"t_tile_size", -1}, {"spatial_scale", 0.07}, {"t_hash_size", 22},
                      {"t_per_level_scale", 1.8054}}, {}},
        EstimateCase{"VeryLongSeriesHitsTheCap", cube(500, 500, 5000), {.t_tile_size = 0},
                     {{"spatial_scale", 0.0168}, {"t_n_levels", 10}, {"t_hash_size", 22}}, {}},
        EstimateCase{"Block4x4", cube(4000, 4000, 10, 3), {.block_size = {{4, 4}}},
                     {{"block_size", {4, 4}}, {"xy_tile_size", 2000},
                      {"xy_per_level_scale", 1.2066}, {"xy_hash_size", 16}},
                     // 4000 * 4000 * 10 / 16 queries at the model's rate
                     {{"wall_min", 1.0}}},
        EstimateCase{"TinyImage", cube(48, 40, 1), {},
                     {{"xy_per_level_scale", 1.1}, {"xy_n_levels", 2}, {"xy_hash_size", 16}},
                     {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EstimateParams, AdvisoryWarningKeepsTheParams) {
  const PlanData plan = estimate_params(cube(256, 256, 12), {.gpu_mem_gb = 2.0});
  ASSERT_EQ(plan.downgrades.size(), 1u);
  EXPECT_EQ(plan.downgrades[0]["rule"], "WARN");
  EXPECT_EQ(plan.downgrades[0]["msg"],
            "estimated GPU need 2.1 GB > budget 1.7 GB. Params kept as-is (size-driven). If "
            "training OOMs, lower tile_size or xy_hash_size.");
  EXPECT_TRUE(plan.feasible);
  EXPECT_EQ(plan.params, estimate_params(cube(256, 256, 12)).params);
  EXPECT_DOUBLE_EQ(plan.estimated["gpu_mem_budget_gb"].get<double>(), 1.7);
  // The estimate proper leaves out the decoder that the advisory check counts.
  const int64_t grids = plan.estimated["total_params"].get<int64_t>();
  EXPECT_EQ(plan.estimated["gpu_mem_gb"].get<double>(), estimate_gpu_mem_gb(grids, 1, 1));
  const int64_t inputs = 4 * plan.params["xy_n_levels"].get<int64_t>() +
                         4 * plan.params["t_n_levels"].get<int64_t>();
  EXPECT_NEAR(estimate_gpu_mem_gb(grids + decoder_params(64, 3, inputs, 1), 1, 1), 2.08, 0.005);
  // Three bands widen the decoder's output past the same budget.
  EXPECT_THAT(estimate_params(cube(256, 256, 12, 3), {.gpu_mem_gb = 2.0}).downgrades[0]["msg"],
              ::testing::StartsWith("estimated GPU need 2.2 GB"));
  EXPECT_EQ(estimate_params(cube(256, 256, 12), {.gpu_mem_gb = 1.0})
                .estimated["gpu_mem_budget_gb"], 1.0);
}

TEST(EstimateParams, KeysInOrderWithTheirFixedValues) {
  PlanInput in = cube(300, 200, 3, 1);
  in.dtype = "uint8";
  const PlanData plan = estimate_params(in);
  const Json expected_head = {
      {"project_name", "auto_scene"}, {"n_bands", 1}, {"data_scale", 0.00392156862745098},
      {"global_start_date", "2020-01-01"}, {"global_end_date", "2021-01-01"},
      {"input_valid_range", {0, 1}}, {"input_p99_removal", false}, {"dataset_mode", "standard"},
      {"epochs", 30}, {"lr", 0.001}, {"lr_hash", 0.005}, {"cords_norm_mode", 3},
      {"mode", "native_wgpu"}, {"train_dtype", "auto"}, {"train_loss_type", "MSE"}};
  std::vector<std::string> keys;
  for (const auto& [k, v] : plan.params.items()) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::ElementsAre(
      "project_name", "n_bands", "data_scale", "global_start_date", "global_end_date",
      "input_valid_range", "input_p99_removal", "dataset_mode", "epochs", "lr", "lr_hash",
      "cords_norm_mode", "mode", "train_dtype", "train_loss_type", "xy_hash_size",
      "xy_base_resolution", "xy_n_levels", "xy_per_level_scale", "xy_features_per_level",
      "t_hash_size", "t_base_resolution", "t_n_levels", "t_per_level_scale",
      "t_features_per_level", "spatial_scale", "decoder_hidden", "n_hidden_layers",
      "disable_temporal", "block_size", "enable_deformation", "early_stop",
      "early_stop_patience", "early_stop_min_delta_rel", "early_stop_warmup_epochs",
      "early_stop_ema_alpha", "importance_sampling", "imp_alpha", "imp_warmup_frac",
      "imp_refresh_epochs", "tiled_enabled", "xy_tile_size", "t_tile_size", "quantization_bit",
      "mask_mode", "out_dtype", "bake_preview", "save_residuals", "residual_threshold"));
  for (const auto& [k, v] : expected_head.items()) EXPECT_EQ(plan.params[k], v) << k;
  const Json fixed = {
      {"xy_base_resolution", 64}, {"xy_features_per_level", 4}, {"t_base_resolution", 16},
      {"t_features_per_level", 4}, {"decoder_hidden", 64}, {"n_hidden_layers", 3},
      {"block_size", {1, 1}}, {"enable_deformation", false}, {"early_stop", true},
      {"early_stop_patience", 8}, {"early_stop_min_delta_rel", 0.005},
      {"early_stop_warmup_epochs", 15}, {"early_stop_ema_alpha", 0.3},
      {"importance_sampling", true}, {"imp_alpha", 0.5}, {"imp_warmup_frac", 0.4},
      {"imp_refresh_epochs", 3}, {"quantization_bit", 8}, {"mask_mode", "dynamic"},
      {"out_dtype", "float32"}, {"bake_preview", true}, {"save_residuals", false}};
  for (const auto& [k, v] : fixed.items()) EXPECT_EQ(plan.params[k], v) << k;

  keys.clear();
  for (const auto& [k, v] : plan.estimated.items()) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::ElementsAre("total_params", "total_params_M", "gpu_mem_gb",
                                           "gpu_mem_budget_gb", "gpu_mem_total_gb", "file_mb",
                                           "wall_min"));
  EXPECT_EQ(plan.estimated["gpu_mem_total_gb"], 8.0);
  EXPECT_EQ(plan.estimated["file_mb"].get<double>(),
            plan.estimated["total_params"].get<double>() / 1048576.0);
}

// Scaled integer reflectance lies in [0, 1]; float samples keep their physical units, which
// that range would mostly drop, so they get none.
TEST(EstimateParams, ValidRangeFollowsTheSampleType) {
  const std::pair<const char*, Json> cases[] = {
      {"uint8", {0, 1}},    {"uint16", {0, 1}},   {"int16", {0, 1}},
      {"int32", nullptr},   {"uint32", nullptr},  {"int8", nullptr},
      {"float32", nullptr}, {"float64", nullptr}};
  for (const auto& [dtype, want] : cases) {
    PlanInput in = cube(40, 30, 3);
    in.dtype = dtype;
    EXPECT_EQ(estimate_params(in).params["input_valid_range"], want) << dtype;
  }
}

TEST(EstimateParams, RefusesBlocksWithoutPositiveSides) {
  for (const auto& block : {std::array<int64_t, 2>{0, 0}, {2, 0}, {-1, 4}}) {
    try {
      estimate_params(cube(100, 100, 1), {.block_size = block});
      FAIL() << "no error";
    } catch (const ValueError& e) {
      EXPECT_THAT(e.what(), ::testing::StartsWith("block_size must hold positive integers"));
    }
  }
}

TEST(EstimateParams, LastRepresentableDateHasNoEndDate) {
  PlanInput in = cube(10, 10, 1);
  in.latest = format::TimePoint{sys_days{year{9999} / 12 / 31}};
  EXPECT_THROW(estimate_params(in), OverflowError);
}

TEST(SolveScaleLevels, GrowsAndShrinksTheLevelCount) {
  // 2^15 from 1 at 8 levels needs a scale above 2: levels grow until it fits.
  const ScaleLevels up = solve_scale_levels(32768, 1, 8);
  EXPECT_EQ(up.levels, 16);
  EXPECT_EQ(up.scale, 2.0);  // l_max reached: clamped
  const ScaleLevels down = solve_scale_levels(70, 64, 12);
  EXPECT_EQ(down.levels, 2);
  EXPECT_EQ(down.scale, 1.1);  // (70/64) is below lo even at 2 levels
  EXPECT_EQ(solve_scale_levels(100, 100, 1, 1.1, 2.0, 1).scale, 1.1);  // one level: scale 1.0, clamped
  EXPECT_EQ(solve_hash(4e6), 20);  // the fill band caps the target 21
  EXPECT_EQ(solve_hash(1.0), 16);
  EXPECT_EQ(solve_hash(1e9, 0.25, 0.5, 0.4, 20), 20);
}

}  // namespace
}  // namespace zema::plan
