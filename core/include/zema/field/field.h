// One neural field: the spatial hash grid over (x, y), the space-time grid over
// (s*x, s*y, t) and the MLP, over one flat parameter vector laid out as docs/field.md says.
// Field owns only shapes; parameters, gradients and scratch belong to the caller (the trainer
// or a decoder). Const methods are safe from several threads at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "zema/field/config.h"
#include "zema/field/hash_grid.h"
#include "zema/field/kernels.h"
#include "zema/field/mlp.h"

namespace zema::field {

// Wall-clock milliseconds of the phases of one loss-and-gradient pass. The MLP runs forward and
// backward fused per chunk; its phases are shares of that fused time.
// hash_gradient_ms ends when the last grid level is summed.
struct FieldTimings {
  double hash_forward_ms = 0, mlp_forward_ms = 0, loss_ms = 0, mlp_input_gradient_ms = 0,
         hash_gradient_ms = 0, mlp_gradient_ms = 0;
};

// A caller's elementwise update of the weights from the gradient (the trainer's Adam), which
// loss hands the gradient block by block as each block becomes final, so the update runs
// beside the rest of the gradient pass. Block k is [k * block, (k + 1) * block) cut at
// n_params(); `ready` is called once per block, from any thread, possibly several at once.
// The grid weights a block holds may change while loss runs: the grid gradient reads none.
struct GradientBlocks {
  size_t block = 0;
  std::function<void(size_t begin, size_t count)> ready;
};

// Buffers of loss() that a caller keeps between calls so large batches do not pay for fresh
// pages every step. One workspace per concurrent caller.
struct LossWorkspace {
  std::vector<float> staged;       // the input gradients level by level: n x features each
  std::vector<float> group_grads;  // per-group MLP gradients
  std::vector<GridGradScratch> grid;  // the parallel grid gradient's buffers, one per lane
  // True when the gradient buffer the caller passes next holds 0 in the grids' part (the
  // trainer's Adam clears it as it reads it); loss then skips its zeroing sweep and resets it.
  bool grid_grads_zero = false;
};

// De-normalisation applied to decoded values as they are stored: output j becomes
// value * scale[j % bands] + offset[j % bands] in float32 (a product, then a sum, each rounded),
// where bands = scale.size() divides output_dim (block cells repeat the bands).
struct OutputAffine {
  std::span<const float> scale, offset;
};

// A regular window of queries: query i (0 <= i < n) is pixel (off_c + i mod width,
// off_r + i div width) at time t, its centre divided by (div_w, div_h) and clipped to [0, 1]
// (docs/field.md, Coordinates). REQUIRES: width >= 1, n >= 0, positive divisors.
struct WindowGrid {
  int64_t off_c = 0, off_r = 0;
  float div_w = 1, div_h = 1;
  int64_t width = 1, n = 0;
  float t = 0;
};

class Field {
 public:
  explicit Field(FieldConfig config);

  const FieldConfig& config() const { return config_; }
  const HashGrid& spatial() const { return spatial_; }
  const HashGrid* temporal() const { return temporal_ ? &*temporal_ : nullptr; }
  const Mlp& mlp() const { return mlp_; }

  int output_dim() const { return config_.output_dim(); }
  size_t n_params() const { return n_params_; }
  size_t spatial_offset() const { return 0; }
  size_t temporal_offset() const { return spatial_.n_params(); }
  size_t mlp_offset() const { return mlp_offset_; }

  // Fills params (n_params()) from `seed` as docs/field.md says.
  void initialize(std::span<float> params, uint64_t seed) const;

  // MLP weights transposed for forward (mlp().n_params() floats).
  std::vector<float> transposed_mlp(std::span<const float> params) const;

  // out[n][output_dim] for coords[n][3]. `wt` from transposed_mlp(params). With `affine`
  // (validated by the caller) the values are de-normalised as they are stored.
  void forward(std::span<const float> coords, std::span<const float> params,
               std::span<const float> wt, std::span<float> out,
               const OutputAffine* affine = nullptr) const;

  // out[n][output_dim] for the queries of `q`, the values forward gives at their pixel
  // centres, without a coordinate array. Pixels go in tiles of kChunkRows (kWindowTileColumns
  // wide, taller in narrower windows) taken down strips of the window; every point is decoded
  // on its own, so the values are those of row order, bit for bit.
  void forward_window(const WindowGrid& q, std::span<const float> params,
                      std::span<const float> wt, std::span<float> out,
                      const OutputAffine* affine = nullptr) const;

  // Benchmark only: out[n][output_dim] = MLP(features[n][decoder_in_dim]), the decode path's
  // MLP alone over the chunks forward takes (grid features given, pad inputs 1.0).
  void forward_mlp(std::span<const float> features, std::span<const float> wt,
                   std::span<float> out) const;

  // Weighted MSE of docs/field.md over coords[n][3] and targets[n][output_dim]. When grads is
  // not empty it is overwritten with dL/dparams (n_params()). loss_weights has output_dim
  // values or is empty (all 1). row_errors, when not empty (n values), receives each row's
  // weighted squared error summed over outputs (NaN for rows left out). With `blocks` (and
  // grads) every block of the gradient goes to blocks->ready before loss returns.
  double loss(std::span<const float> coords, std::span<const float> targets,
              std::span<const float> loss_weights, std::span<const float> params,
              std::span<const float> wt, std::span<float> grads,
              FieldTimings* timings = nullptr, std::span<float> row_errors = {},
              LossWorkspace* workspace = nullptr, const GradientBlocks* blocks = nullptr) const;

  // Rows per chunk of the fused MLP pass; fixed so results do not depend on threads.
  static constexpr size_t kChunkRows = 256;
  // Rows per tile of the decode MLP: a tile's activations and a layer's matrix stay in L1.
  // Every value sums its terms in the same order whatever the tile, so this changes no result.
  static constexpr size_t kDecodeTileRows = kDecodeMlpTile;
  // Columns of a window decode's pixel tiles. Square tiles (16 x 16, 32 x 8) were measured no
  // faster than runs of a row: a grid row of every level stays in L2 between pixel rows.
  static constexpr size_t kWindowTileColumns = 256;
  // Rows per tile of the training MLP, which keeps a tile's activations for its backward pass.
  static constexpr size_t kTrainTileRows = 64;

 private:
  FieldConfig config_;
  HashGrid spatial_;
  std::optional<HashGrid> temporal_;
  Mlp mlp_;
  size_t mlp_offset_ = 0;
  size_t n_params_ = 0;
};

}  // namespace zema::field
