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
  // Each level is scattered by one task in row order, so the sum is the same for every thread
  // count. REQUIRES: grads.size() == n_params().
  void backward(size_t n, const GridInput& in, const float* d_out, size_t d_out_stride,
                std::span<float> grads) const;

  // The same for one level, overwriting that level's part of grads instead of adding to it;
  // lets a caller schedule the levels of several grids as one set of tasks.
  void backward_level(size_t level, size_t n, const GridInput& in, const float* d_out,
                      size_t d_out_stride, std::span<float> grads) const;

 private:
  GridConfig config_;
  std::vector<GridLevel> levels_;
  size_t n_params_ = 0;
};

}  // namespace zema::field
