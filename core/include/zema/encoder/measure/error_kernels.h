// The de-normalisation kernel of the error scans (error_scan.h), compiled for every
// instruction set Highway supports and chosen at run time. A plain header with no SIMD types;
// the kernel has a scalar twin used as the reference in tests. Stateless; safe from any
// thread. Per-column vectors are tiled as field/residual_kernels.h describes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zema::encoder {

// out[e] = (ref[e] * scale[t] + offset[t]) - (pred[e] * scale[t] + offset[t]), t = e % tile,
// in float32 without fused multiply-adds (the arithmetic of numpy on the same arrays).
void residual_values(const float* ref, const float* pred, size_t count, const float* offset,
                     const float* scale, size_t tile, float* out);
void residual_values_scalar(const float* ref, const float* pred, size_t count, const float* offset,
                            const float* scale, size_t tile, float* out);

// The same for `rows` rows of `width` values whose references are rows grid[i] of `values`:
// out row i = residuals of values row grid[i] against pred row i. Runs of consecutive grid
// rows are read as one.
void gathered_residual_values(const float* values, const int64_t* grid, size_t rows, size_t width,
                              const float* pred, const float* offset, const float* scale,
                              size_t tile, float* out);
void gathered_residual_values_scalar(const float* values, const int64_t* grid, size_t rows,
                                     size_t width, const float* pred, const float* offset,
                                     const float* scale, size_t tile, float* out);

}  // namespace zema::encoder
