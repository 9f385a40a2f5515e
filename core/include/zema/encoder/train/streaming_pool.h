// Frames read out of core, put into the training layout that in-memory preparation gives the
// same frames: the log1p re-normalisation when the dataset trains on log values, the
// pixel-block layout when blocks are larger than one pixel, and the validity of each training
// row. Stateless functions over caller-owned buffers; safe from any thread. Each splits its
// work over `workers` and the calling thread when given, else runs on the calling thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zema/base/worker_pool.h"

namespace zema::encoder {

using zema::WorkerPool;  // the transforms' workers, also as encoder::WorkerPool

// Frames as read: (frames, height, width, bands), row-major.
struct FrameBlockShape {
  int64_t frames = 0, height = 0, width = 0, bands = 1;
  int64_t block_h = 1, block_w = 1;
  int64_t grid_h() const;  // ceil(height / block_h)
  int64_t grid_w() const;  // ceil(width / block_w)
  // Values per training row: block_h * block_w * bands.
  int64_t columns() const { return block_h * block_w * bands; }
  // Training rows: frames * grid_h * grid_w.
  int64_t rows() const { return frames * grid_h() * grid_w(); }
  bool blocked() const { return block_h != 1 || block_w != 1; }
};

// Values normalised over (vmin, vmax) as the source gives them, re-normalised in place over
// (log1p(vmin), log1p(vmax)), in float32 as the source's own normalisation is:
// (log1p(x) - log1p(vmin)) / ((log1p(vmax) - log1p(vmin)) + 1e-6). NaN stays NaN.
void relog_in_place(std::span<float> values, double vmin, double vmax,
                    WorkerPool* workers = nullptr);

// The block layout: row (k, r, c) of `out` holds block (r, c) of frame k, its values ordered
// by pixel row in the block, pixel column, band; pixels beyond the raster hold 0.0.
// REQUIRES: frames.size() == frames*height*width*bands of `shape`; out.size() == rows()*columns().
void block_layout(std::span<const float> frames, const FrameBlockShape& shape, std::span<float> out,
                  WorkerPool* workers = nullptr);

// The training layout of a caller's pool of frames whose array has the dimensions `dims`, in
// blocks of block_h x block_w pixels; none for one-pixel blocks (the frames are the rows).
// ValueError "a streamed pool must be (frames, height, width, bands), got N dimension(s)" for
// another shape, then "block_size must be positive" for a side below 1.
std::optional<FrameBlockShape> pool_block_shape(std::span<const int64_t> dims, int64_t block_h,
                                                int64_t block_w);

// relog_in_place and block_layout of one caller's pool on workers of their own, joined before
// they return: up to three besides the caller, none for a pool of fewer than 2^18 values.
void relog_pool(std::span<float> values, double vmin, double vmax);
void block_pool(std::span<const float> frames, const FrameBlockShape& shape, std::span<float> out);

// The rows of a transformed pool that may be trained: a row is valid when at least one of
// its pixels inside the raster has every band finite. Values that are not finite are set to
// 0.0 in place, as preparation zeroes no-data pixels, so no NaN ever reaches a batch.
// `valid` receives the valid row numbers, ascending (32-bit when every row number fits).
// REQUIRES: rows.size() == shape.rows() * shape.columns(); for uint32_t, shape.rows() <= 2^32.
void valid_pool_rows(std::span<float> rows, const FrameBlockShape& shape,
                     std::vector<uint32_t>& valid, WorkerPool* workers = nullptr);
void valid_pool_rows(std::span<float> rows, const FrameBlockShape& shape,
                     std::vector<uint64_t>& valid, WorkerPool* workers = nullptr);

}  // namespace zema::encoder
