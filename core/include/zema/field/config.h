// The configuration of one neural field: two hash grids and the decoder MLP, parsed from the
// model configuration's JSON. Every size is bounded and overflow-checked here, before anything
// is allocated; the limits and the layout they imply are written down in docs/field.md.
// Plain values; safe to copy and to read from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zema/base/json.h"

namespace zema::field {

inline constexpr int kMaxLevels = 32;
inline constexpr int kMaxLog2HashSize = 30;
inline constexpr int64_t kMaxResolution = int64_t{1} << 24;
inline constexpr int kMaxDecoderHidden = 1024;
inline constexpr int kMaxHiddenLayers = 16;
inline constexpr int kMaxBands = 256;
inline constexpr int kMaxBlockSide = 16;
inline constexpr int kMaxOutputDim = 4096;
inline constexpr uint64_t kMaxParams = uint64_t{1} << 31;

// One hash-grid encoding: the five keys of a prefix ("xy" or "t") plus its dimension count.
struct GridConfig {
  int n_dims = 2;                // 2 for the spatial grid, 3 for the space-time grid
  int n_levels = 0;              // levels, 1 .. kMaxLevels
  int features_per_level = 2;    // 1, 2, 4 or 8
  int log2_hashmap_size = 19;    // log2 of a level's table size, 1 .. kMaxLog2HashSize
  int base_resolution = 16;      // resolution of level 0
  float per_level_scale = 2.0f;  // growth factor from level to level, taken as float32

  int n_output_dims() const { return n_levels * features_per_level; }
};

// One level of a grid, derived from GridConfig (never stored).
struct GridLevel {
  uint32_t resolution = 0;  // ceil(raw) cells per side
  float scale = 0.0f;       // raw - 1: input position multiplier
  uint32_t entries = 0;     // table entries of this level
  uint64_t offset = 0;      // first entry of this level in the grid's table
  bool dense = false;       // resolution^dims fits the table: no hashing
};

// The levels of `grid`. Throws ValueError naming `prefix` when a level's resolution leaves the
// allowed range.
std::vector<GridLevel> grid_levels(const GridConfig& grid, std::string_view prefix = "");

// Parameter count of a grid (sum of entries times features); `_grid_weight_count` exactly.
uint64_t grid_weight_count(const GridConfig& grid);

// The grid of the five keys `<prefix>_n_levels`, `_features_per_level`, `_hash_size`,
// `_base_resolution` and `_per_level_scale` of `config`, with `n_dims` inputs, bounded as the
// field bounds it. Throws as FieldConfig::from_json.
GridConfig parse_grid(const Json& config, const std::string& prefix, int n_dims);

struct FieldConfig {
  GridConfig spatial{.n_dims = 2};   // keys "xy_*"
  GridConfig temporal{.n_dims = 3};  // keys "t_*"; unused when disable_temporal
  bool disable_temporal = false;     // no space-time grid
  float spatial_scale = 1.0f;        // factor on x and y ahead of the space-time grid
  int decoder_hidden = 64;           // MLP width, multiple of 16
  int n_hidden_layers = 2;           // hidden layers, 1 .. kMaxHiddenLayers
  int n_bands = 1;                   // bands per pixel
  int block_h = 1;                   // pixel rows per query
  int block_w = 1;                   // pixel columns per query
  Json json;                         // the configuration as given, written back unchanged

  int output_dim() const { return n_bands * block_h * block_w; }
  // Unpadded MLP input width: spatial outputs plus temporal outputs.
  int decoder_in_dim() const;
  int padded_in() const { return (decoder_in_dim() + 15) / 16 * 16; }
  int padded_out() const { return (output_dim() + 15) / 16 * 16; }
  uint64_t mlp_weight_count() const;
  // Whole flat vector: spatial grid, temporal grid, MLP.
  uint64_t weight_count() const;

  // Throws ValueError (bad value), KeyError (missing required key), TypeError (wrong kind).
  static FieldConfig from_json(const Json& config);
  static FieldConfig parse(std::string_view json_text);
};

}  // namespace zema::field
