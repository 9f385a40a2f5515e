/*
 * Renders the planner's result as a plain text report. build_report first derives tile counts,
 * grid coverage and hash ratios from the probe and the JSON parameters, then collects lines
 * section by section and joins them. Required keys go through need, which throws when one is
 * missing, so a malformed plan ends in an exception and not in a partial report. Optional keys go
 * through find or tile_size, which have a defined result for an absent key.
 */
#include "zema/plan/report.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "zema/base/error.h"
#include "zema/base/number_text.h"
#include "zema/plan/estimate.h"

namespace zema::plan {
namespace {

constexpr IntWording kIntWording{
    .not_a_number = "int() argument must be a string, a bytes-like object or a real number, not ",
    .too_large = "{} does not fit 64 bits",
    .float_too_large = "{} does not fit 64 bits",
};

// Returns a reference into the object, so it is valid only while that object lives. A key that is
// present with a null value is returned as null and is not an error.
const Json& need(const Json& object, const char* key) {
  if (!object.is_object()) throw TypeError(std::string("a mapping is needed to look up ") + key);
  const auto it = object.find(key);
  if (it == object.end()) throw KeyError(key);
  return *it;
}

// A null pointer means the key is absent or the value is not an object. A stored null still gives
// a valid pointer, and tile_size relies on that difference.
const Json* find(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string str(const Json& value) { return json_str(value); }

// f"{value:.{decimals}f}".
std::string fixed(const Json& value, int decimals) {
  return fmt::format("{:.{}f}", float_of_json(value), decimals);
}

// A tile size of the plan: none (off) or an integer.
std::optional<int64_t> tile_size(const Json& params, const char* key) {
  const Json* v = find(params, key);
  // An absent key gives -1 and a null gives no value. Both mean off, because the caller requires a
  // value above zero.
  if (v == nullptr) return -1;
  if (v->is_null()) return std::nullopt;
  // A float is refused even when it is whole, since a tile size is used for exact integer
  // division.
  if (!v->is_number_integer() && !v->is_boolean()) {
    throw TypeError(std::string(key) + " must be an integer or None, got " + json_repr(*v));
  }
  return int_of_json(*v, kIntWording);
}

// round(base * scale ** (levels - 1)), an integral double.
double finest_of(const Json& base, const Json& scale, const Json& levels) {
  // nearbyint sends ties to the even neighbour in the default rounding mode, so 2.5 becomes 2.
  // Base 16, scale 2 and 5 levels give 16 * 2^4 = 256.
  const double r = std::nearbyint(
      float_of_json(base) * std::pow(float_of_json(scale), float_of_json(levels) - 1.0));
  // The result stays a double, so these two checks stand in for the errors an integer conversion
  // would raise.
  if (std::isnan(r)) throw ValueError("cannot convert float NaN to integer");
  if (std::isinf(r)) throw OverflowError("cannot convert float infinity to integer");
  return r;
}

// The first `n` characters (code points) of UTF-8 text, and whether any were cut.
std::pair<std::string, bool> first_chars(const std::string& text, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted, so the cut lands on a
    // character start. For "aéb" and n = 2 it falls at byte 3 and keeps "aé".
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (count++ == n) return {text.substr(0, i), true};
  }
  return {text, false};
}

}  // namespace

std::string build_report(const PlanInput& probe, const Json& params, const Json& estimated,
                         const Json& downgrades, bool feasible) {
  // A plan without block_size is treated as 1 x 1, which also selects the pixel wording further
  // down.
  int64_t bh = 1, bw = 1;
  if (const Json* bsize = find(params, "block_size")) {
    if (!bsize->is_array()) throw TypeError("block_size must be a list of two integers");
    if (bsize->size() < 2) throw IndexError("list index out of range");
    bh = int_of_json((*bsize)[0], kIntWording);
    bw = int_of_json((*bsize)[1], kIntWording);
  }
  // Checked before any arithmetic, because the block grid below divides by the larger side.
  if (bh < 1 || bw < 1) {
    throw ValueError(fmt::format("block_size must hold positive integers, got ({}, {})", bh, bw));
  }
  const int64_t bmul = std::max(bh, bw);
  const std::optional<int64_t> xy_tile = tile_size(params, "xy_tile_size");
  const std::optional<int64_t> t_tile = tile_size(params, "t_tile_size");
  const bool xy_on = xy_tile && *xy_tile > 0;
  const bool t_on = t_tile && *t_tile > 0;
  // With tiling on, the ratios describe one tile. Otherwise they describe the longer side of the
  // image.
  const int64_t extent = xy_on ? *xy_tile : std::max(probe.W, probe.H);
  const Json& xy_base = need(params, "xy_base_resolution");
  const Json& xy_scale = need(params, "xy_per_level_scale");
  const Json& xy_levels = need(params, "xy_n_levels");
  const Json& xy_hash = need(params, "xy_hash_size");
  const double finest_cells = finest_of(xy_base, xy_scale, xy_levels);
  // Adding 0.0 turns a negative zero into a positive one, so the text never reads "-0".
  const std::string finest = fmt::format("{:.0f}", finest_cells + 0.0);
  // Rounds up so that a partial block counts: extent 1000 with block side 3 gives 1002 / 3 = 334.
  const int64_t block_side = (extent + bmul - 1) / bmul;
  // The lower limit of 1 avoids a division by zero when the extent is 0.
  const double cov = finest_cells / static_cast<double>(std::max<int64_t>(1, block_side));
  const double slots = std::pow(2.0, float_of_json(xy_hash));
  const double hash_slots_m = slots / 1048576.0;
  // The square is formed in 128 bits because it can exceed 64. A hash size of 22 gives 4194304
  // slots, shown as 4.0M, and over 1024 x 1024 cells that is 4.00x.
  const double hash_ratio = slots / static_cast<double>(std::max<__int128>(
                                        1, static_cast<__int128>(block_side) * block_side));
  const bool temporal = !json_truthy(need(params, "disable_temporal"));

  std::vector<std::string> lines;
  lines.push_back("--- Auto-estimated params -------------------------");
  lines.push_back("Input: " + probe.input_folder);
  lines.push_back(fmt::format("  Files:   {}  ({:.1f} MB on disk)", probe.n_files,
                              static_cast<double>(probe.file_size_total) / 1048576.0));
  lines.push_back(fmt::format("  Frames:  {}  ({})", probe.T,
                              probe.T == 1 ? "single frame, disable_temporal=ON" : "time-series"));
  lines.push_back(fmt::format("  Shape:   {} x {} x {} bands  ({})", probe.H, probe.W,
                              probe.n_bands, probe.dtype));
  lines.push_back("  Dates:   " + date_text(probe.earliest) + " -> " + date_text(probe.latest));
  // An empty CRS text is skipped in the same way as a missing one.
  if (probe.crs && !probe.crs->empty()) {
    const auto [head, cut] = first_chars(*probe.crs, 60);
    lines.push_back("  CRS:     " + head + (cut ? "..." : ""));
  }
  for (const std::string& note : probe.notes) lines.push_back("  Note:    " + note);
  lines.push_back("");
  lines.push_back("Tiling:");
  // Rounds up, so a last partial tile counts: 2500 rows in tiles of 1000 make 3. It is called only
  // where tiling is on, which keeps the divisor above zero.
  const auto ceil_by = [](int64_t n, int64_t d) { return (n + d - 1) / d; };
  int64_t n_r = 0, n_c = 0, n_t = 0;
  if (xy_on) {
    n_r = ceil_by(probe.H, *xy_tile);
    n_c = ceil_by(probe.W, *xy_tile);
    lines.push_back(fmt::format(
        "  XY: xy_tile_size={}  ->  {}x{} spatial tiles (hyperparams sized per tile, extent={})",
        *xy_tile, n_r, n_c, extent));
  } else {
    lines.push_back(fmt::format("  XY: off (image <= 3000 px) \u2014 full image, extent={}", extent));
  }
  // A single frame with temporal tiling off gets no T line at all.
  if (t_on) {
    n_t = ceil_by(probe.T, *t_tile);
    lines.push_back(fmt::format(
        "  T:  t_tile_size={}  ->  {} temporal segments (t-hyperparams sized per segment)", *t_tile,
        n_t));
  } else if (probe.T > 1) {
    lines.push_back(fmt::format(
        "  T:  off (<= 200 frames) \u2014 single time chunk over {} frames", probe.T));
  }
  // The total is printed only when both kinds of tiling are on, since otherwise one of the counts
  // is still 0. For 3 x 2 spatial tiles and 4 segments it is 24.
  if (xy_on && t_on) {
    lines.push_back(fmt::format("  => {} x {} = {} total chunks", n_r * n_c, n_t, n_r * n_c * n_t));
  }
  lines.push_back("");
  lines.push_back("Spatial:");
  const std::string grid_tail = "(n_levels=" + str(xy_levels) + ", base=" + str(xy_base) +
                                ", scale=" + str(xy_scale) + ")";
  const std::string hash_head =
      "  hash_size=" + str(xy_hash) + fmt::format(" ({:.1f}M slots, {:.2f}x ", hash_slots_m,
                                                  hash_ratio);
  const std::string features = str(need(params, "xy_features_per_level"));
  // For 1 x 1 blocks a grid cell is a pixel. Otherwise coverage and hash slots are measured
  // against the block grid, so the units in the text change too.
  if (bh == 1 && bw == 1) {
    lines.push_back("  finest " + finest + fmt::format(" px = {:.2f}x extent  ", cov) + grid_tail);
    lines.push_back(hash_head + "extent\u00b2),  features_per_level=" + features);
  } else {
    // Each query yields a whole block, so 3 bands with 2 x 2 blocks make 12 channels. An n_bands
    // that is not an integer is multiplied and printed as a float.
    const Json& n_bands = need(params, "n_bands");
    const std::string channels =
        n_bands.is_number_integer()
            ? std::to_string(int_of_json(n_bands, kIntWording) * bh * bw)
            : float_repr(float_of_json(n_bands) * static_cast<double>(bh * bw));
    lines.push_back(fmt::format("  block_size=({}, {}) (decoder outputs {} channels per query)", bh,
                                bw, channels));
    lines.push_back("  finest " + finest +
                    fmt::format(" cells = {:.2f}x block grid ({} cells/axis = extent / {})  ", cov,
                                block_side, bmul) +
                    grid_tail);
    lines.push_back(hash_head + "block grid\u00b2),  features_per_level=" + features);
  }
  // The temporal keys are looked up only here, so a plan with disable_temporal set may omit them.
  if (temporal) {
    const Json& t_base = need(params, "t_base_resolution");
    const Json& t_scale = need(params, "t_per_level_scale");
    const Json& t_levels = need(params, "t_n_levels");
    lines.push_back("");
    lines.push_back("Temporal:");
    lines.push_back("  finest " + fmt::format("{:.0f}", finest_of(t_base, t_scale, t_levels) + 0.0) + " steps  (n_levels=" +
                    str(t_levels) + ", base=" + str(t_base) + ", scale=" + str(t_scale) + ")");
    lines.push_back("  hash_size=" + str(need(params, "t_hash_size")) +
                    ", features_per_level=" + str(need(params, "t_features_per_level")) +
                    ", spatial_scale=" + str(need(params, "spatial_scale")));
  }
  lines.push_back("");
  lines.push_back("Decoder: " + str(need(params, "decoder_hidden")) + " x " +
                  str(need(params, "n_hidden_layers")) + "  |  quant: int" +
                  str(need(params, "quantization_bit")) + "  |  mask: " +
                  str(need(params, "mask_mode")) + "  |  residuals: " +
                  str(need(params, "save_residuals")));
  lines.push_back("");
  lines.push_back("Estimated:");
  lines.push_back("  total params:    " + fixed(need(estimated, "total_params_M"), 1) + " M");
  const Json& mem = need(estimated, "gpu_mem_gb");
  const Json& budget = need(estimated, "gpu_mem_budget_gb");
  // The verdict uses the unrounded values, and equality passes. 8.04 against 8.01 prints as 8.0
  // and 8.0 but is marked [OVER].
  lines.push_back("  GPU memory:      " + fixed(mem, 1) + " GB  (budget " + fixed(budget, 1) +
                  " GB, free " + fixed(need(estimated, "gpu_mem_total_gb"), 1) + " GB)" +
                  (float_of_json(mem) <= float_of_json(budget) ? "  [OK]" : "  [OVER]"));
  lines.push_back("  file size:       ~" + fixed(need(estimated, "file_mb"), 0) + " MB");
  lines.push_back("  wall time:       ~" + fixed(need(estimated, "wall_min"), 0) +
                  " min (epochs=" + str(need(params, "epochs")) + ", with early stop)");
  lines.push_back("");
  lines.push_back("--- Phase 2 feasibility ---------------------------------");
  if (downgrades.empty()) {
    lines.push_back("  no downgrades needed.");
  } else {
    for (const Json& d : downgrades) {
      lines.push_back("  [" + str(need(d, "rule")) + "] " + str(need(d, "msg")));
    }
  }
  // An infeasible plan still gets its full report; the verdict is added at the end and nothing is
  // thrown.
  if (!feasible) {
    lines.push_back("");
    lines.push_back("!! NOT FEASIBLE on this GPU with these inputs.");
  }

  std::string text;
  // The newline goes between lines, so the text ends without one, and an empty entry becomes a
  // blank line.
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) text += '\n';
    text += lines[i];
  }
  return text;
}

}  // namespace zema::plan
