/*
 * Turns a JSON model configuration into a checked FieldConfig and derives level layouts and weight
 * counts from it. from_json reads the "xy" grid and, unless disabled, the "t" grid through
 * parse_grid, then the decoder settings, and last tests the combined output width and parameter
 * total. grid_levels is the single source of the table layout: parse_grid runs it to validate, and
 * grid_weight_count sums its entries. A missing required key raises KeyError, a bad value
 * ValueError, and a non-object TypeError.
 */
#include "zema/field/config.h"

#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "zema/base/error.h"

namespace zema::field {
namespace {

// Shows a rejected value in error messages: strings in Python quoting, the rest as JSON.
std::string value_text(const Json& v) {
  if (v.is_string()) return py_quote(v.get<std::string>());
  return dump_json(v);
}

// Python int() of a JSON number or bool, bounded to [lo, hi].
int64_t int_value(const Json& v, const std::string& key, int64_t lo, int64_t hi) {
  double d;
  if (v.is_boolean()) {
    d = v.get<bool>() ? 1.0 : 0.0;
  } else if (v.is_number_integer() || v.is_number_unsigned()) {
    // Integers beyond int64 are out of range by any bound used here.
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(hi)) d = 1e300;
    else d = static_cast<double>(v.get<int64_t>());
  } else if (v.is_number_float()) {
    // Truncation is toward zero, so 2.9 reads as 2, while 0.5 becomes 0 and fails a lower bound of
    // 1.
    d = std::trunc(v.get<double>());
  } else {
    throw ValueError(fmt::format("{} must be an integer in {} .. {}, got {}", key, lo, hi,
                                 value_text(v)));
  }
  // The range test runs on the double, before the cast, because casting an out-of-range or NaN
  // double to int64_t is undefined.
  if (!std::isfinite(d) || d < static_cast<double>(lo) || d > static_cast<double>(hi)) {
    throw ValueError(
        fmt::format("{} must be an integer in {} .. {}, got {}", key, lo, hi, value_text(v)));
  }
  return static_cast<int64_t>(d);
}

double real_value(const Json& v, const std::string& key) {
  if (v.is_number() || v.is_boolean()) {
    double d = v.is_boolean() ? (v.get<bool>() ? 1.0 : 0.0) : v.get<double>();
    // Infinity and NaN fall through to the same error as a non-number.
    if (std::isfinite(d)) return d;
  }
  throw ValueError(fmt::format("{} must be a finite number, got {}", key, value_text(v)));
}

// The reference points into config, so config must outlive it. A key holding null counts as
// present and is left for the value readers to refuse.
const Json& required(const Json& config, const std::string& key) {
  auto it = config.find(key);
  if (it == config.end()) throw KeyError(key);
  return *it;
}

}  // namespace

GridConfig parse_grid(const Json& config, const std::string& prefix, int dims) {
  GridConfig g;
  g.n_dims = dims;
  g.n_levels = static_cast<int>(int_value(required(config, prefix + "_n_levels"),
                                          prefix + "_n_levels", 1, kMaxLevels));
  std::string fkey = prefix + "_features_per_level";
  const Json& fv = required(config, fkey);
  int64_t f = int_value(fv, fkey, 1, 8);
  if (f != 1 && f != 2 && f != 4 && f != 8) {
    throw ValueError(fmt::format("{} must be 1, 2, 4 or 8, got {}", fkey, value_text(fv)));
  }
  g.features_per_level = static_cast<int>(f);
  g.log2_hashmap_size = static_cast<int>(int_value(required(config, prefix + "_hash_size"),
                                                   prefix + "_hash_size", 1, kMaxLog2HashSize));
  g.base_resolution = static_cast<int>(int_value(
      required(config, prefix + "_base_resolution"), prefix + "_base_resolution", 1,
      kMaxResolution));
  std::string skey = prefix + "_per_level_scale";
  const Json& sv = required(config, skey);
  double s = real_value(sv, skey);
  // Tested after narrowing to float: 1e-60 is positive as a double but rounds to 0.0f, and its
  // log2 would be useless in grid_levels.
  float sf = static_cast<float>(s);
  if (!(sf > 0.0f) || !std::isfinite(sf)) {
    throw ValueError(fmt::format("{} must be a finite number > 0, got {}", skey, value_text(sv)));
  }
  g.per_level_scale = sf;
  // Called for its exception alone; the returned levels are dropped.
  grid_levels(g, prefix);  // resolution bounds
  return g;
}

// Lays the levels end to end in one table, level l having resolution base * scale^l. With base 16,
// scale 2, two dimensions and a 2^10 table, resolutions 16, 32, 64 and 128 get 256, 1024, 1024 and
// 1024 entries at offsets 0, 256, 1280 and 2304. Offsets count entries, not floats;
// features_per_level is multiplied in by grid_weight_count.
std::vector<GridLevel> grid_levels(const GridConfig& grid, std::string_view prefix) {
  std::vector<GridLevel> levels(static_cast<size_t>(grid.n_levels));
  const uint64_t table = uint64_t{1} << grid.log2_hashmap_size;
  const float log2_scale = std::log2(grid.per_level_scale);
  uint64_t offset = 0;
  for (int l = 0; l < grid.n_levels; ++l) {
    float raw = std::exp2(static_cast<float>(l) * log2_scale) *
                static_cast<float>(grid.base_resolution);
    // Written as negated comparisons so that a NaN resolution is refused too.
    if (!(raw <= static_cast<float>(kMaxResolution)) || !(raw > 0.0f)) {
      throw ValueError(fmt::format(
          "{}_per_level_scale {} gives level {} a resolution of {}, outside 1 .. {}", prefix,
          grid.per_level_scale, l, raw, kMaxResolution));
    }
    uint64_t res = static_cast<uint64_t>(std::ceil(raw));
    uint64_t size = 1;
    for (int d = 0; d < grid.n_dims; ++d) {
      size *= res;
      if (size > table) break;  // saturate: only "larger than the table" matters
    }
    // Entries are rounded up to a multiple of 8, so 9 cells take 16, and then capped at the table
    // size, which may itself be below 8.
    uint64_t aligned = (size + 7) / 8 * 8;
    GridLevel& lv = levels[static_cast<size_t>(l)];
    lv.resolution = static_cast<uint32_t>(res);
    // Uses the unrounded resolution, while the cell count uses its ceiling: a raw value of 4.5
    // gives resolution 5 and scale 3.5.
    lv.scale = raw - 1.0f;
    lv.entries = static_cast<uint32_t>(std::min(aligned, table));
    lv.offset = offset;
    // Dense means each cell can have an entry of its own; 1024 cells in a 1024-entry table still
    // qualify.
    lv.dense = size <= lv.entries;
    offset += lv.entries;
  }
  return levels;
}

uint64_t grid_weight_count(const GridConfig& grid) {
  uint64_t total = 0;
  for (const GridLevel& lv : grid_levels(grid)) total += lv.entries;
  return total * static_cast<uint64_t>(grid.features_per_level);
}

int FieldConfig::decoder_in_dim() const {
  return spatial.n_output_dims() + (disable_temporal ? 0 : temporal.n_output_dims());
}

// Counts one input matrix, n_hidden_layers - 1 square matrices and one output matrix, with no
// separate bias terms. Widths are the padded ones: hidden 64, input 16, output 32 and two hidden
// layers give 1024 + 4096 + 2048 = 7168.
uint64_t FieldConfig::mlp_weight_count() const {
  uint64_t h = static_cast<uint64_t>(decoder_hidden);
  return h * static_cast<uint64_t>(padded_in()) +
         static_cast<uint64_t>(n_hidden_layers - 1) * h * h +
         static_cast<uint64_t>(padded_out()) * h;
}

uint64_t FieldConfig::weight_count() const {
  return grid_weight_count(spatial) + (disable_temporal ? 0 : grid_weight_count(temporal)) +
         mlp_weight_count();
}

FieldConfig FieldConfig::from_json(const Json& config) {
  if (!config.is_object()) {
    throw TypeError("model configuration must be a JSON object, got " + value_text(config));
  }
  FieldConfig c;
  // The input is kept whole, including keys that are not read below.
  c.json = config;
  // Other temporal encodings lay their weights out differently; refusing them keeps a
  // chunk of that kind from decoding as garbage when its sizes happen to match.
  auto it = config.find("temporal_mode");
  if (it != config.end() && !it->is_null() && !(it->is_string() && *it == "hash3d")) {
    throw ValueError("temporal_mode " + value_text(*it) +
                     " is not supported by the native engine; only 'hash3d' is");
  }
  it = config.find("disable_temporal");
  c.disable_temporal = it != config.end() && json_truthy(*it);
  c.spatial = parse_grid(config, "xy", 2);
  // With the temporal grid disabled its "t_" keys are not looked up, so they may be absent or
  // invalid.
  if (!c.disable_temporal) c.temporal = parse_grid(config, "t", 3);
  else c.temporal.n_levels = 0;
  if ((it = config.find("spatial_scale")) != config.end() && !it->is_null()) {
    double s = real_value(*it, "spatial_scale");
    // A value that is finite as a double can still overflow float.
    if (!std::isfinite(static_cast<float>(s))) {
      throw ValueError("spatial_scale must be a finite number, got " + value_text(*it));
    }
    c.spatial_scale = static_cast<float>(s);
  }
  const Json& hv = required(config, "decoder_hidden");
  int64_t hidden = int_value(hv, "decoder_hidden", 16, kMaxDecoderHidden);
  if (hidden % 16 != 0) {
    throw ValueError(fmt::format("decoder_hidden must be a multiple of 16 in 16 .. {}, got {}",
                                 kMaxDecoderHidden, value_text(hv)));
  }
  c.decoder_hidden = static_cast<int>(hidden);
  c.n_hidden_layers = static_cast<int>(
      int_value(required(config, "n_hidden_layers"), "n_hidden_layers", 1, kMaxHiddenLayers));
  // n_bands takes precedence and n_output_dims is the fallback; null counts as absent. With
  // neither, the member's default stays.
  if ((it = config.find("n_bands")) != config.end() && !it->is_null()) {
    c.n_bands = static_cast<int>(int_value(*it, "n_bands", 1, kMaxBands));
  } else if ((it = config.find("n_output_dims")) != config.end() && !it->is_null()) {
    c.n_bands = static_cast<int>(int_value(*it, "n_output_dims", 1, kMaxBands));
  }
  if ((it = config.find("block_size")) != config.end() && !it->is_null()) {
    if (!it->is_array() || it->size() < 2) {
      throw ValueError("block_size must be a list of two integers, got " + value_text(*it));
    }
    c.block_h = static_cast<int>(int_value((*it)[0], "block_size[0]", 1, kMaxBlockSide));
    c.block_w = static_cast<int>(int_value((*it)[1], "block_size[1]", 1, kMaxBlockSide));
  }
  // Each factor may be in range while the product is not: 17 x 16 x 16 = 4352 exceeds 4096.
  if (c.output_dim() > kMaxOutputDim) {
    throw ValueError(fmt::format(
        "n_bands x block height x block width must be at most {}, got {} x {} x {}",
        kMaxOutputDim, c.n_bands, c.block_h, c.block_w));
  }
  // The sum cannot wrap: 32 levels of 2^30 entries with 8 features make 2^38 per grid, far below
  // 2^64.
  uint64_t total = c.weight_count();
  if (total > kMaxParams) {
    throw ValueError(fmt::format(
        "the field would hold {} parameters, more than the limit of {}; lower the hash sizes, "
        "levels or features", total, kMaxParams));
  }
  return c;
}

FieldConfig FieldConfig::parse(std::string_view json_text) {
  return from_json(parse_json(json_text));
}

}  // namespace zema::field
