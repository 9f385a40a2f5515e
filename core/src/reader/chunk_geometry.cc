/*
 * Turns a chunk's JSON metadata and model configuration into a checked geometry record, and
 * provides the time, value and position arithmetic that depends on it. Parsing refuses malformed
 * or out-of-range entries at once, while most absent entries are left unset and raise an error
 * only when a caller asks for them through a require method or a lookup. The remaining functions
 * keep no state: they rebuild or resolve frame times, map normalised model output back to data
 * units, and convert pixels or map coordinates into query positions.
 */
#include "zema/reader/chunk_geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "zema/base/error.h"
#include "zema/format/affine.h"
#include "zema/format/dates.h"

namespace zema::reader {

namespace {

// Booleans count as 0 or 1 and floats are truncated, so 4.9 becomes 4. Text, null and containers
// raise a TypeError rather than being converted.
int64_t as_int(const Json& v, const char* what) {
  if (v.is_number_integer() || v.is_boolean()) {
    return v.is_boolean() ? int64_t{v.get<bool>()} : v.get<int64_t>();
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // The limit lies just under 2^63, about 9.22e18, because casting a larger double, a NaN or an
    // infinity to int64_t is undefined behaviour.
    if (!std::isfinite(d) || std::fabs(d) > 9.0e18) {
      throw ValueError(std::string(what) + " is not a size: " + std::to_string(d));
    }
    return static_cast<int64_t>(d);  // int() truncates toward zero
  }
  throw TypeError(std::string(what) + " must be a number");
}

double as_double(const Json& v, const char* what) {
  if (v.is_number() || v.is_boolean()) {
    return v.is_boolean() ? double(v.get<bool>()) : v.get<double>();
  }
  throw TypeError(std::string(what) + " must be a number");
}

// Both ends are inclusive; the value is returned so that a check can wrap an assignment.
int64_t bounded(int64_t v, int64_t lo, int64_t hi, const char* what) {
  if (v < lo || v > hi) {
    throw ValueError(std::string(what) + " must lie in " + std::to_string(lo) + ".." +
                     std::to_string(hi) + ", got " + std::to_string(v));
  }
  return v;
}

// Follows Python's truth rules: null, false, zero, empty text and empty containers are false. The
// text "0" is therefore true.
bool truthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return !v.empty();
}

Denorm parse_denorm(const Json& dr, bool use_log) {
  Denorm d;
  d.use_log = use_log;
  // A single element is accepted only when it is itself a pair, so [[0, 1]] describes one band but
  // [1] is refused.
  if (!dr.is_array() || (dr.size() < 2 && !(dr.size() == 1 && dr[0].is_array()))) {
    throw ValueError("data_range must be [lo, hi] or one [lo, hi] pair per band");
  }
  if (dr[0].is_array()) {
    d.per_band = true;
    if (dr.size() > static_cast<size_t>(kMaxChunkBands)) {
      throw ValueError("data_range holds more pairs than a chunk has bands");
    }
    for (const Json& pair : dr) {
      if (!pair.is_array() || pair.size() < 2) {
        throw ValueError("data_range must be [lo, hi] or one [lo, hi] pair per band");
      }
      // Band limits are narrowed to float32 here, whereas the scalar limits below stay in double
      // until they are applied. The two paths can therefore round differently.
      d.lo_b.push_back(static_cast<float>(as_double(pair[0], "data_range")));
      d.hi_b.push_back(static_cast<float>(as_double(pair[1], "data_range")));
    }
  } else {
    d.lo = as_double(dr[0], "data_range");
    d.hi = as_double(dr[1], "data_range");
  }
  return d;
}

// The package's fixed "%Y-%m-%d %H:%M:%S" form first, then ISO 8601 with any one separator
// before the time of day.
format::TimePoint parse_timestamp(const std::string& text) {
  std::string s = text;
  // The replacement text contains no Z, so searching again from the same position always makes
  // progress and the loop ends.
  for (size_t at = s.find('Z'); at != std::string::npos; at = s.find('Z', at)) {
    s.replace(at, 1, "+00:00");
  }
  // Index 10 is the character just after YYYY-MM-DD. A bare date has exactly 10 characters and is
  // left as it is.
  if (s.size() > 10 && s[10] != 'T' && s[10] != ' ') s[10] = 'T';
  return format::parse_iso_datetime(s);
}

std::string timestamp_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  throw ValueError("timestamp is not text: " + v.dump());
}

}  // namespace

void ChunkGeometry::require_shape() const {
  if (!has_shape) throw KeyError("'shape'");
}

const std::vector<double>& ChunkGeometry::require_t_norms() const {
  if (!t_norms) throw KeyError("'t_norms'");
  return *t_norms;
}

const Denorm& ChunkGeometry::require_denorm() const {
  if (!denorm) throw KeyError("'data_range'");
  return *denorm;
}

// A missing shape, t_norms or data_range is not an error here, which lets a caller that needs only
// part of the geometry work with sparse metadata. Entries that are present must be valid.
ChunkGeometry parse_chunk_geometry(const Json& meta, const Json& model_config) {
  ChunkGeometry g;
  if (!meta.is_object()) throw TypeError("dataset_meta must be a dict");
  if (auto it = meta.find("shape"); it != meta.end()) {
    if (!it->is_array() || it->size() != 4) {
      throw ValueError("shape must hold exactly four values (T, H, W, C)");
    }
    g.has_shape = true;
    g.frames = bounded(as_int((*it)[0], "shape"), 1, kMaxChunkExtent, "frames (shape[0])");
    g.height = bounded(as_int((*it)[1], "shape"), 1, kMaxChunkExtent, "rows (shape[1])");
    g.width = bounded(as_int((*it)[2], "shape"), 1, kMaxChunkExtent, "columns (shape[2])");
    g.shape_bands = bounded(as_int((*it)[3], "shape"), 1, kMaxChunkBands, "bands (shape[3])");
  }
  // An explicit null counts as absent, but an empty list is stored as a present, empty set of
  // times.
  if (auto it = meta.find("t_norms"); it != meta.end() && !it->is_null()) {
    if (!it->is_array()) throw TypeError("t_norms must be a sequence of numbers");
    if (it->size() > static_cast<size_t>(kMaxChunkExtent)) {
      throw ValueError("t_norms holds more times than a chunk has frames");
    }
    std::vector<double> t;
    t.reserve(it->size());
    for (const Json& v : *it) t.push_back(as_double(v, "t_norms"));
    g.t_norms = std::move(t);
  }
  if (auto it = meta.find("norm_mode"); it != meta.end() && it->is_number()) {
    g.norm_mode_3 = it->get<double>() == 3.0;
    const double mode = it->get<double>();
    // The magnitude test keeps the cast to int64_t defined; a NaN or huge mode leaves the default
    // in place.
    if (std::isfinite(mode) && std::fabs(mode) < 1e15) g.norm_mode = static_cast<int64_t>(mode);
  }
  const bool use_log = meta.contains("use_log") && truthy(meta["use_log"]);
  if (auto it = meta.find("data_range"); it != meta.end()) g.denorm = parse_denorm(*it, use_log);
  // Stored unchecked: its type, length and zero pixel sizes are examined only in lonlat_to_rowcol.
  if (auto it = meta.find("transform"); it != meta.end()) g.transform = *it;
  for (auto [key, slot] : {std::pair{"local_planar_params", &g.local_planar_params},
                           std::pair{"local_xyz_params", &g.local_xyz_params}}) {
    if (auto it = meta.find(key); it != meta.end() && !it->is_null()) *slot = *it;
  }

  if (auto it = model_config.find("n_bands"); it != model_config.end()) {
    g.bands = bounded(as_int(*it, "n_bands"), 1, kMaxChunkBands, "n_bands");
  }
  if (auto it = model_config.find("block_size"); it != model_config.end()) {
    if (!it->is_array() || it->size() < 2) {
      throw ValueError("block_size must hold two integers");
    }
    g.block_h = bounded(as_int((*it)[0], "block_size"), 1, kMaxBlockEdge, "block_size[0]");
    g.block_w = bounded(as_int((*it)[1], "block_size"), 1, kMaxBlockEdge, "block_size[1]");
  }
  // Has to follow the n_bands step, since it compares against the model's band count and not
  // shape[3]. Later per-band code indexes lo_b and hi_b up to that count.
  if (g.denorm && g.denorm->per_band && static_cast<int64_t>(g.denorm->lo_b.size()) != g.bands) {
    throw ValueError("data_range holds " + std::to_string(g.denorm->lo_b.size()) +
                     " band ranges, but the model has " + std::to_string(g.bands) + " bands");
  }
  return g;
}

// Places each timestamp on the scale set by the global start and end dates. With a range from 1 to
// 3 January, noon on 2 January is 1.5 days out of 2, giving 0.75. A missing key raises KeyError.
std::vector<double> rebuild_t_norms(const Json& meta) {
  auto get = [&](const char* key) -> const Json& {
    auto it = meta.find(key);
    if (it == meta.end()) throw KeyError(std::string("'") + key + "'");
    return *it;
  };
  const format::TimePoint start = parse_timestamp(timestamp_text(get("global_start_date")));
  const format::TimePoint end = parse_timestamp(timestamp_text(get("global_end_date")));
  const Json& stamps = get("timestamps");
  if (!stamps.is_array()) throw TypeError("timestamps must be a sequence");
  if (stamps.size() > static_cast<size_t>(kMaxChunkExtent)) {
    throw ValueError("timestamps holds more times than a chunk has frames");
  }
  std::vector<double> out;
  out.reserve(stamps.size());
  for (const Json& s : stamps) {
    out.push_back(format::normalize_time(parse_timestamp(timestamp_text(s)), start, end));
  }
  return out;
}

// Scans all times, so they need not be sorted. An empty list or a NaN t never beats the starting
// distance and gives frame 0, which is why resolve_time rejects an empty list first.
int64_t nearest_frame(std::span<const double> t_norms, double t) {
  int64_t best = 0;
  double best_d = std::numeric_limits<double>::infinity();
  for (size_t i = 0; i < t_norms.size(); ++i) {
    const double d = std::fabs(t_norms[i] - t);
    if (d < best_d) {  // strict: the lowest index wins a tie
      best_d = d;
      best = static_cast<int64_t>(i);
    }
  }
  return best;
}

ResolvedTime resolve_time(std::optional<int64_t> t_idx, std::optional<double> t_norm,
                          std::span<const double> t_norms) {
  if (t_norm) {
    if (t_norms.empty()) throw ValueError("the chunk has no frame times to resolve t_norm");
    // The requested time is returned unrounded next to its nearest frame: with times 0, 0.5 and 1,
    // asking for 0.3 gives frame 1 and t = 0.3.
    return {nearest_frame(t_norms, *t_norm), *t_norm};
  }
  if (!t_idx) throw ValueError("provide t_idx or t_norm");
  const auto n = static_cast<int64_t>(t_norms.size());
  if (*t_idx < 0 || *t_idx >= n) {
    throw IndexError("t_idx " + std::to_string(*t_idx) + " out of range for " + std::to_string(n) +
                     " frames");
  }
  return {*t_idx, t_norms[static_cast<size_t>(*t_idx)]};
}

// Values are interleaved by band. For a band range of 100 to 300, a model output of 0.5 becomes
// 0.5 * 200 + 100 = 200. The count check runs before any write, so a mismatch leaves the values
// untouched.
void denorm_in_place(const Denorm& d, int64_t bands, std::span<float> values) {
  if (d.per_band) {
    if (static_cast<int64_t>(d.lo_b.size()) != bands) {
      throw ValueError("data_range holds " + std::to_string(d.lo_b.size()) + " band ranges for " +
                       std::to_string(bands) + " bands");
    }
    std::vector<float> scale(static_cast<size_t>(bands));
    for (int64_t k = 0; k < bands; ++k) scale[k] = d.hi_b[k] - d.lo_b[k];
    const size_t n = values.size() / static_cast<size_t>(bands);
    for (size_t i = 0; i < n; ++i) {
      float* v = values.data() + i * static_cast<size_t>(bands);
      for (int64_t k = 0; k < bands; ++k) v[k] = v[k] * scale[k] + d.lo_b[k];
    }
  } else {
    // hi - lo in double, then the multiply and add in float32.
    const auto scale = static_cast<float>(d.hi - d.lo);
    const auto lo = static_cast<float>(d.lo);
    for (float& v : values) v = v * scale + lo;
  }
  if (d.use_log) {
    // The range applies to log1p values, so expm1 must come after the scaling.
    for (float& v : values) v = std::expm1(v);
  }
}

// Expresses the same mapping as one scale and offset per band, or returns false with the outputs
// untouched when that is impossible, as with the log step. The terms must be computed exactly as
// in denorm_in_place, or the two routes would give different values.
bool denorm_terms(const Denorm& d, int64_t bands, std::vector<float>& scale,
                  std::vector<float>& offset) {
  if (d.use_log || bands < 1) return false;
  if (d.per_band && static_cast<int64_t>(d.lo_b.size()) != bands) return false;
  scale.resize(static_cast<size_t>(bands));
  offset.resize(static_cast<size_t>(bands));
  for (int64_t k = 0; k < bands; ++k) {
    scale[k] = d.per_band ? d.hi_b[k] - d.lo_b[k] : static_cast<float>(d.hi - d.lo);
    offset[k] = d.per_band ? d.lo_b[k] : static_cast<float>(d.lo);
  }
  return true;
}

// Gives the centre of the pixel, or of its whole block when the model predicts blocks. With 6
// columns and blocks 4 wide, column 5 falls in block 1 of 2, so x = 1.5 / 2 = 0.75. The clamp
// brings pixels outside the chunk to its edge.
std::pair<float, float> point_xy(const ChunkGeometry& g, int64_t row, int64_t col) {
  float x, y;
  if (!g.blocked()) {
    x = (static_cast<float>(col) + 0.5f) / static_cast<float>(g.width);
    y = (static_cast<float>(row) + 0.5f) / static_cast<float>(g.height);
  } else {
    x = (static_cast<float>(col / g.block_w) + 0.5f) / static_cast<float>(g.blocks_w());
    y = (static_cast<float>(row / g.block_h) + 0.5f) / static_cast<float>(g.blocks_h());
  }
  return {std::clamp(x, 0.0f, 1.0f), std::clamp(y, 0.0f, 1.0f)};
}

// Same positions as point_xy, but computed in double and rounded once at the end. The last bit can
// differ, so the two are not interchangeable where results must match exactly.
std::pair<float, float> series_xy(const ChunkGeometry& g, int64_t row, int64_t col) {
  double x, y;
  if (!g.blocked()) {
    x = (static_cast<double>(col) + 0.5) / static_cast<double>(g.width);
    y = (static_cast<double>(row) + 0.5) / static_cast<double>(g.height);
  } else {
    x = (static_cast<double>(col / g.block_w) + 0.5) / static_cast<double>(g.blocks_w());
    y = (static_cast<double>(row / g.block_h) + 0.5) / static_cast<double>(g.blocks_h());
  }
  return {static_cast<float>(std::clamp(x, 0.0, 1.0)), static_cast<float>(std::clamp(y, 0.0, 1.0))};
}

std::pair<double, double> lonlat_to_rowcol(const ChunkGeometry& g, double lon, double lat) {
  if (!g.transform) throw RuntimeError("GeoTransform missing in metadata.");
  const Json& gt = *g.transform;
  if (!gt.is_array()) throw TypeError("transform must be a sequence of six numbers");
  auto coef = [&](size_t i) {
    if (i >= gt.size()) throw IndexError("list index out of range");
    return as_double(gt[i], "transform coefficient");
  };
  // A list that is too short fails here with an IndexError, before the division check below.
  const double c = coef(2), a = coef(0), f = coef(5), e = coef(4);
  if (a == 0.0 || e == 0.0) throw ZeroDivisionError("float division by zero");
  // The lookup reads no rotation term, so b and d are not taken from the record.
  const auto [col, row] =
      format::Affine{a, 0.0, c, 0.0, e, f}.world_to_pixel(lon, lat, format::PixelRule::kCenter);
  // The affine call yields column first, while callers of this function get row first.
  return {row, col};
}

}  // namespace zema::reader
