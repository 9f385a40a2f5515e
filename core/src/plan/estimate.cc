#include "zema/plan/estimate.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string_view>

#include "saturating.h"
#include "zema/base/error.h"
#include "zema/base/number_text.h"
#include "zema/plan/report.h"

namespace zema::plan {
namespace {

// Spatial grid: base resolution, features per level, starting level count, overshoot.
constexpr int64_t kXyBase = 64, kXyFeatures = 4, kXyLevels = 12;
constexpr double kXyOvershoot = 1.01;
// Temporal grid of a time series, and its hash cap.
constexpr int64_t kTBase = 16, kTFeatures = 4, kTLevels = 8, kTHashCap = 22;
// Decoder and wall-time model.
constexpr int64_t kDecoderHidden = 64, kDecoderLayers = 3;
constexpr double kBaseQps = 350000.0, kQpsAtParams = 2.24e8, kQpsExponent = 0.4;

// math.ceil(a / b) of two sizes (exact, where Python's float quotient is exact below 2^53).
int64_t ceil_div(int64_t a, int64_t b) { return ceil_quotient(a, b); }

// round(x, 4): the correctly rounded 4-decimal text read back.
double round4(double x) { return decimal_to_double(fmt::format("{:.4f}", x)); }

// Tile size and extent along one axis; -1 means untiled.
std::pair<int64_t, int64_t> tiling(int64_t length, const std::optional<int64_t>& override_,
                                   int64_t trigger, int64_t tile_max, int64_t lo, int64_t hi) {
  if (!override_) {
    if (length <= trigger) return {-1, length};
    const int64_t n = std::max<int64_t>(1, ceil_div(length, tile_max));
    const int64_t tile = std::max(lo, std::min(hi, ceil_div(length, n)));
    return {tile, tile};
  }
  if (*override_ <= 0 || *override_ >= length) return {-1, length};
  return {*override_, *override_};
}

// Whether the probe's sample type is a float: the value scale leaves such data in its
// physical units (1.0), where the [0, 1] of scaled integer reflectance would make most of it
// no data, so a float input gets no valid range unless the caller sets one.
bool is_float_type(std::string_view dtype) { return dtype.starts_with("float"); }

}  // namespace

std::string date_text(format::TimePoint t) {
  const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(t)};
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

ScaleLevels solve_scale_levels(double extent, double base, int64_t n_levels_default, double lo,
                               double hi, int64_t l_min, int64_t l_max, double overshoot) {
  const double target = std::max(extent * overshoot, base);
  const auto scale_for = [&](int64_t levels) {
    if (levels <= 1) return 1.0;
    return std::pow(target / base, 1.0 / static_cast<double>(levels - 1));
  };
  int64_t levels = std::max(l_min, n_levels_default);
  double s = scale_for(levels);
  while (s > hi && levels < l_max) s = scale_for(++levels);
  while (s < lo && levels > l_min) s = scale_for(--levels);
  s = std::min(hi, std::max(lo, s));
  return {std::ceil(s * 10000.0) / 10000.0, levels};
}

int64_t solve_hash(double n_cells, double frac_lo, double frac_hi, double target_frac,
                   int64_t hard_cap) {
  const auto h_lo = static_cast<int64_t>(std::ceil(std::log2(std::max(n_cells * frac_lo, 1.0))));
  const auto h_hi = static_cast<int64_t>(std::floor(std::log2(std::max(n_cells * frac_hi, 1.0))));
  const auto h_target =
      static_cast<int64_t>(std::nearbyint(std::log2(std::max(n_cells * target_frac, 1.0))));
  const int64_t h = std::max(h_lo, std::min(h_hi, h_target));
  return std::max(kHashMin, std::min(hard_cap, h));
}

PlanData estimate_params(const PlanInput& probe, const EstimateOptions& options) {
  const double gpu_mem = options.gpu_mem_gb ? *options.gpu_mem_gb
                                            : gpu_free_gb().value_or(kDefaultGpuMemGb);
  const double mem_budget = std::max(1.0, gpu_mem * options.safety_factor);

  const int64_t H = probe.H, W = probe.W, T = probe.T;
  const int64_t side = std::max(H, W);
  const std::array<int64_t, 2> block = options.block_size.value_or(std::array<int64_t, 2>{1, 1});
  const auto [bh, bw] = block;
  if (bh < 1 || bw < 1) {
    throw ValueError(fmt::format("block_size must hold positive integers, got ({}, {})", bh, bw));
  }
  const int64_t block_pixels = mul_sat(bh, bw);

  const auto [xy_tile, spatial_extent] =
      tiling(side, options.xy_tile_size, kXyTileTrigger, kXyTileMax, kXyTileMin, kXyTileMax);
  const auto [t_tile, temporal_extent] =
      tiling(T, options.t_tile_size, kTTileTrigger, kTTileMax, kTTileMin, kTTileMax);

  const int64_t bmul = std::max(bh, bw);
  const int64_t block_extent = std::max<int64_t>(1, ceil_div(spatial_extent, bmul));
  const ScaleLevels xy = solve_scale_levels(static_cast<double>(block_extent), kXyBase,
                                            kXyLevels, 1.1, 2.0, 2, 16, kXyOvershoot);
  const int64_t xy_hash =
      solve_hash(static_cast<double>(block_extent) * static_cast<double>(block_extent), 0.25, 0.5,
                 0.4, kHashMaxXy);

  const bool disable_temporal = T == 1;
  int64_t t_base = 4, t_levels = 1, t_hash = 8, t_f = 1;
  double t_scale = 1.0, spatial_scale = 1.0;
  if (!disable_temporal) {
    t_base = kTBase;
    t_f = kTFeatures;
    const ScaleLevels t = solve_scale_levels(static_cast<double>(temporal_extent), kTBase, kTLevels);
    t_scale = t.scale;
    t_levels = t.levels;
    // temporal_extent^3, exact while it fits 126 bits.
    const double te = static_cast<double>(temporal_extent);
    const double cube = temporal_extent < (int64_t{1} << 42)
                            ? static_cast<double>(static_cast<__int128>(temporal_extent) *
                                                  temporal_extent * temporal_extent)
                            : te * te * te;
    spatial_scale = 0.1;
    for (;;) {
      const double eff_voxels = cube * std::pow(spatial_scale, 2.0);
      t_hash = static_cast<int64_t>(std::nearbyint(std::log2(std::max(eff_voxels, 1.0))));
      if (t_hash <= kTHashCap || spatial_scale <= 0.02) break;
      spatial_scale *= 0.7;
    }
    spatial_scale = round4(spatial_scale);
    t_hash = std::max(kHashMin, std::min(kTHashCap, t_hash));
  }

  const auto end_day = std::chrono::floor<std::chrono::days>(probe.latest) + std::chrono::days{1};
  if (std::chrono::year_month_day{end_day}.year() > std::chrono::year{9999}) {
    throw OverflowError("date value out of range");
  }
  const int64_t pixels = mul_sat(H, W);
  const double threshold =
      residual_threshold_for(mul_sat(mul_sat(pixels, probe.n_bands), T), 0.005);
  Json residual_threshold = threshold;
  if (probe.n_bands > 1) residual_threshold = Json::array();
  for (int64_t i = 0; probe.n_bands > 1 && i < probe.n_bands; ++i) {
    residual_threshold.push_back(threshold);
  }

  PlanData plan;
  Json& p = plan.params;
  p["project_name"] = "auto_" + path_name(probe.input_folder);
  p["n_bands"] = probe.n_bands;
  p["data_scale"] = data_scale_of(probe.dtype);
  p["global_start_date"] = date_text(probe.earliest);
  p["global_end_date"] = date_text(format::TimePoint{end_day});
  // [0, 1] only where the type's value scale brings its counts there; any other type keeps
  // every finite value unless the caller sets a range.
  const bool scaled_to_unit = !is_float_type(probe.dtype) && data_scale_of(probe.dtype) != 1.0;
  p["input_valid_range"] = scaled_to_unit ? Json::array({0, 1}) : Json(nullptr);
  p["input_p99_removal"] = false;
  p["dataset_mode"] = "standard";
  p["epochs"] = 30;
  p["lr"] = 0.001;
  p["lr_hash"] = 0.005;
  p["cords_norm_mode"] = 3;
  p["mode"] = "native_wgpu";
  p["train_dtype"] = "auto";
  p["train_loss_type"] = "MSE";
  p["xy_hash_size"] = xy_hash;
  p["xy_base_resolution"] = kXyBase;
  p["xy_n_levels"] = xy.levels;
  p["xy_per_level_scale"] = xy.scale;
  p["xy_features_per_level"] = kXyFeatures;
  p["t_hash_size"] = t_hash;
  p["t_base_resolution"] = t_base;
  p["t_n_levels"] = t_levels;
  p["t_per_level_scale"] = t_scale;
  p["t_features_per_level"] = t_f;
  p["spatial_scale"] = spatial_scale;
  p["decoder_hidden"] = kDecoderHidden;
  p["n_hidden_layers"] = kDecoderLayers;
  p["disable_temporal"] = disable_temporal;
  p["block_size"] = Json::array({bh, bw});
  p["enable_deformation"] = false;
  p["early_stop"] = true;
  p["early_stop_patience"] = 8;
  p["early_stop_min_delta_rel"] = 0.005;
  p["early_stop_warmup_epochs"] = 15;
  p["early_stop_ema_alpha"] = 0.3;
  p["importance_sampling"] = true;
  p["imp_alpha"] = 0.5;
  p["imp_warmup_frac"] = 0.4;
  p["imp_refresh_epochs"] = 3;
  p["tiled_enabled"] = xy_tile > 0 || t_tile > 0;
  p["xy_tile_size"] = xy_tile;
  p["t_tile_size"] = t_tile;
  p["quantization_bit"] = 8;
  p["mask_mode"] = "dynamic";
  p["out_dtype"] = "float32";
  p["bake_preview"] = true;
  p["save_residuals"] = false;
  p["residual_threshold"] = std::move(residual_threshold);

  // The advisory check counts the decoder too; the estimates count the grids alone.
  const int64_t xy_params =
      count_hash_params(kXyBase, xy.scale, xy.levels, xy_hash, kXyFeatures, 2);
  const int64_t t_params =
      disable_temporal ? 0 : count_hash_params(t_base, t_scale, t_levels, t_hash, t_f, 3);
  const int64_t input_dim = kXyFeatures * xy.levels + (disable_temporal ? 0 : t_f * t_levels);
  const int64_t grid_params = add_sat(xy_params, t_params);
  const int64_t advisory_total =
      add_sat(grid_params, decoder_params(kDecoderHidden, kDecoderLayers, input_dim,
                                          mul_sat(probe.n_bands, block_pixels)));
  const double advisory_mem = estimate_gpu_mem_gb(advisory_total, block_pixels, probe.n_bands);
  if (advisory_mem > mem_budget) {
    plan.downgrades.push_back(Json{
        {"rule", "WARN"},
        {"msg", fmt::format("estimated GPU need {:.1f} GB > budget {:.1f} GB. Params kept as-is "
                            "(size-driven). If training OOMs, lower tile_size or xy_hash_size.",
                            advisory_mem, mem_budget)}});
  }

  const int64_t queries_total = mul_sat(pixels, T) / std::max<int64_t>(1, block_pixels);
  const double qps = kBaseQps * std::pow(kQpsAtParams / static_cast<double>(std::max<int64_t>(
                                                            1, grid_params)),
                                         kQpsExponent);
  Json& e = plan.estimated;
  e["total_params"] = grid_params;
  e["total_params_M"] = static_cast<double>(grid_params) / 1e6;
  e["gpu_mem_gb"] = estimate_gpu_mem_gb(grid_params, block_pixels, probe.n_bands);
  e["gpu_mem_budget_gb"] = mem_budget;
  e["gpu_mem_total_gb"] = gpu_mem;
  e["file_mb"] = static_cast<double>(grid_params) * (8.0 / 8.0) / 1048576.0;
  e["wall_min"] =
      std::max(1.0, static_cast<double>(queries_total) / std::max(1.0, qps) / 60.0);

  plan.report = build_report(probe, plan.params, plan.estimated, plan.downgrades, plan.feasible);
  return plan;
}

}  // namespace zema::plan
