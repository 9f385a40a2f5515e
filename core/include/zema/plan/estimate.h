// Parameter estimation: every compression parameter of a cube derived from its size alone
// (tiling, hash-grid resolutions, level counts and table sizes), with size, memory, file and
// time estimates and an advisory memory check. A plan is JSON in and out, keys in the order
// the planner publishes them. Pure; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "zema/base/json.h"
#include "zema/plan/cost_model.h"
#include "zema/plan/probe.h"

namespace zema::plan {

// Fixed values of the estimation.
inline constexpr int64_t kXyTileTrigger = 3000;  // spatial tiling above this longer side
inline constexpr int64_t kXyTileMin = 1500, kXyTileMax = 2500;
inline constexpr int64_t kTTileTrigger = 200;    // temporal tiling above this frame count
inline constexpr int64_t kTTileMin = 100, kTTileMax = 200;
inline constexpr double kDefaultGpuMemGb = 8.0;  // assumed when none is given or found

// The planner's output. `downgrades` is an array of {"rule", "msg"} objects.
// params["input_valid_range"] is [0, 1] for integer samples, which data_scale brings there,
// and null (every finite value valid) for float samples, which keep their physical units.
struct PlanData {
  Json params = Json::object();     // the 49 parameters
  Json estimated = Json::object();  // the 7 estimates
  Json downgrades = Json::array();
  std::string report;
  bool feasible = true;
};

struct EstimateOptions {
  // GPU memory in GB; none: the free memory found, else kDefaultGpuMemGb.
  std::optional<double> gpu_mem_gb;
  // Fraction of the memory taken as the budget (at least 1 GB). Default 0.85.
  double safety_factor = 0.85;
  // Block (height, width) of pixels a decoder query yields; none: (1, 1). Sides below 1 are
  // a ValueError.
  std::optional<std::array<int64_t, 2>> block_size;
  // Tile side in pixels / segment length in frames; none: automatic; 0 or less, or at least
  // the image's longer side (the frame count): no tiling on that axis.
  std::optional<int64_t> xy_tile_size;
  std::optional<int64_t> t_tile_size;
};

struct ScaleLevels {
  double scale = 1.0;  // per-level scale, rounded up to 4 decimals
  int64_t levels = 0;
};

// The level count in [l_min, l_max] and the scale in [lo, hi] at which the finest level
// reaches max(extent * overshoot, base).
ScaleLevels solve_scale_levels(double extent, double base, int64_t n_levels_default,
                               double lo = 1.1, double hi = 2.0, int64_t l_min = 2,
                               int64_t l_max = 16, double overshoot = 1.0);

// The hash size whose table holds about target_frac of `n_cells`, within the fill band
// [frac_lo, frac_hi] (frac_lo winning a conflict) and [kHashMin, hard_cap].
int64_t solve_hash(double n_cells, double frac_lo = 0.25, double frac_hi = 0.5,
                   double target_frac = 0.4, int64_t hard_cap = kHashMaxXy);

// The plan for `probe`, its report included.
PlanData estimate_params(const PlanInput& probe, const EstimateOptions& options = {});

// A date-time's date as "%Y-%m-%d", four-digit year.
std::string date_text(format::TimePoint t);

}  // namespace zema::plan
