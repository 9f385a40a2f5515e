// Values and no-data flags of the viewer's render grid: the nearest-neighbour resample of an
// in-memory image (the baked overview) at given rows and columns, the external validity mask
// taken at the grid, and the flags of decoded pixels that are not finite. Pure functions over
// caller-owned buffers, parallel over output rows (TBB); safe from any thread.
#pragma once

#include <cstdint>
#include <span>

namespace zema::render {

// out[i, j, :] = src[rows[i], cols[j], :] for src h x w x c float32; out is
// rows.size() x cols.size() x c. An index outside the image is an IndexError.
void gather_grid_into(const float* src, int64_t h, int64_t w, int64_t c,
                      std::span<const int64_t> rows, std::span<const int64_t> cols, float* out);

// out[i, j] = !valid[rows[i], cols[j]] for a validity mask h x w (true = keep the pixel).
void invalid_at_grid_into(const bool* valid, int64_t h, int64_t w, std::span<const int64_t> rows,
                          std::span<const int64_t> cols, bool* out);

// out[p] = some band of pixel p of vals (n pixels x c bands) is NaN or infinite.
void nonfinite_flags_into(const float* vals, int64_t n, int64_t c, bool* out);

}  // namespace zema::render
