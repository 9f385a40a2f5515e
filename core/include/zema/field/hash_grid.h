// A multi-resolution hash-grid encoding (tiny-cuda-nn's HashGrid with linear interpolation).
// It owns only its level table; its parameters are borrowed from the caller's flat buffer on
// every call, so one grid serves a trainer and any number of decoders. forward and backward
// are const and may run on several threads at once; backward's gradient span must then not be
// shared. Both parallelise internally with TBB.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "zema/field/config.h"

namespace zema::field {

// Where a grid reads its inputs: column `columns[d]` of each coords row (row stride `stride`
// floats), multiplied by `scale[d]` in float32, then sanitised (non-finite -> 0, clamp to
// [-8, 8]).
struct GridInput {
  const float* coords = nullptr;
  size_t stride = 3;
  std::array<int, 3> columns{0, 1, 2};
  std::array<float, 3> scale{1.0f, 1.0f, 1.0f};
};

// Buffers of backward_level_parallel, kept by a caller between calls so large batches do not
// pay for fresh pages every step. One per concurrent caller.
struct GridGradScratch {
  std::vector<std::byte> terms;   // (entry, weighted gradient) terms sorted by table region
                                  // within each row block
  std::vector<uint32_t> bounds;   // per row block: where each region's terms start
};

class HashGrid {
 public:
  // REQUIRES: grid passed FieldConfig validation (levels checked again here).
  explicit HashGrid(const GridConfig& grid);

  const GridConfig& config() const { return config_; }
  const std::vector<GridLevel>& levels() const { return levels_; }
  size_t n_params() const { return n_params_; }
  int n_dims() const { return config_.n_dims; }
  int n_output_dims() const { return config_.n_output_dims(); }

  // Writes n rows of n_output_dims() features to out (row stride out_stride floats).
  // REQUIRES: params.size() == n_params().
  void forward(size_t n, const GridInput& in, std::span<const float> params, float* out,
               size_t out_stride) const;

  // Adds dL/dparams for n rows of output gradients d_out (row stride d_out_stride) to grads.
  // Each level is scattered by one task in row order, a corner at a time (the reference the
  // per-level passes below are held to), so the sum is the same for every thread count.
  // REQUIRES: grads.size() == n_params().
  void backward(size_t n, const GridInput& in, const float* d_out, size_t d_out_stride,
                std::span<float> grads) const;

  // The same for one level, overwriting that level's part of grads instead of adding to it;
  // lets a caller schedule the levels of several grids as one set of tasks. Corners are taken
  // in vectors; the bytes are backward's.
  void backward_level(size_t level, size_t n, const GridInput& in, const float* d_out,
                      size_t d_out_stride, std::span<float> grads) const;

  // backward_level adding onto that level's part of grads (a caller that zeroed the whole
  // gradient at once). Single-threaded.
  void add_level_gradient(size_t level, size_t n, const GridInput& in, const float* d_out,
                          size_t d_out_stride, std::span<float> grads) const;

  // backward_level with every core on the one level: the table is cut into regions of fixed
  // size, the corners of fixed row blocks are sorted by region, then each task adds its own
  // regions in row order. Every entry sums its terms in the order backward_level does, so the
  // two give the same bytes whatever the thread count.
  void backward_level_parallel(size_t level, size_t n, const GridInput& in, const float* d_out,
                               size_t d_out_stride, std::span<float> grads,
                               GridGradScratch& scratch) const;

  // Table regions of a level; a level of one region gains nothing from the parallel pass.
  size_t level_regions(size_t level) const;

 private:
  GridConfig config_;
  std::vector<GridLevel> levels_;
  std::vector<int> region_shift_;
  size_t n_params_ = 0;
};

}  // namespace zema::field
