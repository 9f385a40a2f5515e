// ChunkGeometry: the frame of one loaded chunk as its queries use it -- frames, rows, columns
// and bands, the normalised frame times, the block a query decodes, the data range and log
// flag that map the field's output to physical units -- and the rules every query shares:
// pixel and block centres, time resolution, de-normalisation.
// Built once per load from the reader dataset metadata and the model configuration, with
// every size bounded, so nothing a hostile chunk states reaches an allocation unchecked.
// Plain values and stateless functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zema/base/json.h"

namespace zema::reader {

// Largest rows, columns or frames a chunk may state; larger chunks are refused at load.
inline constexpr int64_t kMaxChunkExtent = int64_t{1} << 20;
// Largest band count of a chunk or a model.
inline constexpr int64_t kMaxChunkBands = 4096;
// Largest block edge (docs/field.md: 1 .. 16).
inline constexpr int64_t kMaxBlockEdge = 16;

// How the field's normalised output becomes physical: value * (hi - lo) + lo, then expm1
// when the training values were log1p values.
struct Denorm {
  bool per_band = false;
  double lo = 0.0, hi = 1.0;      // scalar form
  std::vector<float> lo_b, hi_b;  // per-band form, one entry per band
  bool use_log = false;
};

struct ChunkGeometry {
  // "shape" (T, H, W, C); absent when the metadata holds none (queries then raise KeyError).
  bool has_shape = false;
  int64_t frames = 0, height = 0, width = 0, shape_bands = 0;
  // "t_norms": one normalised time per frame; absent until loaded or rebuilt.
  std::optional<std::vector<double>> t_norms;
  // "norm_mode" is 3: the only normalisation the reader's own queries decode.
  bool norm_mode_3 = false;
  // "norm_mode" as an integer; absent (or no number) when the metadata holds none.
  std::optional<int64_t> norm_mode;
  // "data_range" and "use_log"; absent range = queries raise KeyError('data_range').
  std::optional<Denorm> denorm;
  // "transform" as stored (six coefficients a..f), when present.
  std::optional<Json> transform;
  // "local_planar_params" and "local_xyz_params" as stored, when present and not null.
  std::optional<Json> local_planar_params, local_xyz_params;

  // From the model configuration: bands per pixel and the block one query decodes.
  int64_t bands = 1;
  int64_t block_h = 1, block_w = 1;
  bool blocked() const { return block_h != 1 || block_w != 1; }
  int64_t output_dim() const { return bands * block_h * block_w; }
  // Block grid: partial edge blocks count as whole ones.
  int64_t blocks_h() const { return (height + block_h - 1) / block_h; }
  int64_t blocks_w() const { return (width + block_w - 1) / block_w; }

  // REQUIRES for the query helpers below: has_shape.
  // Throws KeyError('shape') unless has_shape; KeyError('t_norms') unless t_norms.
  void require_shape() const;
  const std::vector<double>& require_t_norms() const;
  const Denorm& require_denorm() const;
};

// Reads "shape", "t_norms", "norm_mode", "data_range", "use_log", "transform" and the local
// planar and xyz parameters of the
// reader dataset metadata and "n_bands" and "block_size" of the model configuration.
// Throws ValueError for a shape that is not four sizes in range, a block edge outside
// 1..kMaxBlockEdge, a band count outside 1..kMaxChunkBands, a data range that is neither one
// [lo, hi] pair nor one pair per band; TypeError for values of the wrong kind.
ChunkGeometry parse_chunk_geometry(const Json& dataset_meta, const Json& model_config);

// The normalised times of frame timestamps within [start, end]. Timestamps are text: the
// package's "%Y-%m-%d %H:%M:%S" form or ISO 8601 (any one separator before the time of day,
// optional fraction, "Z" or an offset). Naive times are UTC, so "Z" and naive texts agree.
// Throws ValueError naming the first text it cannot read, KeyError for a missing key.
std::vector<double> rebuild_t_norms(const Json& dataset_meta);

// The frame whose time is nearest to t (lowest index on ties). REQUIRES: !t_norms.empty().
int64_t nearest_frame(std::span<const double> t_norms, double t);

// A query's time: t_norm wins and is evaluated exactly, its nearest frame supplying
// residuals and mask; otherwise frame t_idx at its stored time. Throws ValueError "provide
// t_idx or t_norm" without either, IndexError for a frame outside [0, T) (negative indices
// never count from the end).
struct ResolvedTime {
  int64_t frame = 0;
  double t = 0.0;
};
ResolvedTime resolve_time(std::optional<int64_t> t_idx, std::optional<double> t_norm,
                          std::span<const double> t_norms);

// Maps `values` (bands last) to physical units in place. Throws ValueError when a per-band
// range has another number of entries than `bands`.
void denorm_in_place(const Denorm& d, int64_t bands, std::span<float> values);
// The per-band scale and offset that denorm_in_place multiplies and adds (the same floats);
// false when it does more than that (the log form) or the range does not fit `bands`.
bool denorm_terms(const Denorm& d, int64_t bands, std::vector<float>& scale,
                  std::vector<float>& offset);

// Normalised query position of chunk pixel (row, col), clipped to [0, 1]: the pixel centre,
// or the centre of its block on the block grid. float32 arithmetic, as windows and points
// use it.
std::pair<float, float> point_xy(const ChunkGeometry& g, int64_t row, int64_t col);
// The same in double precision, rounded once to float32 (pixel series).
std::pair<float, float> series_xy(const ChunkGeometry& g, int64_t row, int64_t col);
// Index of pixel (row, col)'s first band within its block's output row.
inline int64_t block_slot(const ChunkGeometry& g, int64_t row, int64_t col) {
  return ((row % g.block_h) * g.block_w + (col % g.block_w)) * g.bands;
}

// Fractional chunk pixel (row, col) of map position (x, y); integral values are pixel centres.
// The rotation terms are ignored. Throws RuntimeError "GeoTransform missing in metadata."
// without a transform, IndexError for fewer than six coefficients, TypeError for one that is
// no number, ZeroDivisionError for a zero pixel width or height.
std::pair<double, double> lonlat_to_rowcol(const ChunkGeometry& g, double lon, double lat);

}  // namespace zema::reader
