// Training-data preparation: turns a loaded cube (frames x rows x columns x bands, in the
// element type it was loaded in) into the tables native training reads. The values are
// normalised in place, row by row (one row per frame and pixel): no-data rows become 0.0,
// optional log1p, per-band ranges over the rows that take part, then (v - lo) / (span + eps).
// An optional pixel-block layout gathers bh x bw pixels into one row (in place when the blocks
// divide the raster, else into a new padded table); the pixel-centre table gives every grid
// cell its normalised (x, y).
//
// All functions work on storage the caller owns and keeps alive for the call. A call runs
// its passes on a oneTBB arena of its own with the worker count it is given, and returns
// after every task has finished; calls on distinct storage may run on different threads at
// once. Results do not depend on the worker count.
//
// float16 arithmetic rounds like numpy's: each operation is done in float32 and its result
// rounded to float16 before the next one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "zema/encoder/value_table.h"
#include "zema/io/zarr_source.h"

namespace zema::encoder {

// ---- workers ----

// ZEMAKIT_NATIVE_PREP_THREADS read as an integer, or min(processors, 8) when unset. A value
// that is not an integer (empty included) is env_int's ValueError; one at or below zero is
// "ZEMAKIT_NATIVE_PREP_THREADS must be positive".
int preparation_threads();

// min(threads, max(rows / 1'000'000, 1)): every worker gets at least a million rows, so
// fewer than two million rows always run on one thread. REQUIRES: threads >= 1.
int preparation_workers(int threads, uint64_t rows);

// workers + 1 row boundaries spaced evenly over [0, rows]: floor(i * (rows / workers)) with
// the quotient in double precision, the last exactly rows. REQUIRES: workers >= 1.
std::vector<uint64_t> row_bounds(uint64_t rows, int workers);

// ---- normalisation ----

struct NormalizeOptions {
  // Values become log1p(value) (rounded to the element type) before the ranges. Default off.
  bool use_log = false;
  // No-data rows take part in training as 0.0 (and so enter the ranges). Default off.
  bool force_zero_training = false;
  // Threads of each pass; the rows are split by row_bounds. Default 1 (the caller's thread).
  int workers = 1;
};

// One band's range, the loaded element type's value as a double.
struct BandRange {
  double lo = 0.0;
  double hi = 1.0;
};

// Normalises `values` in place and writes `valid` (1 = the row takes part in training):
// - a no-data row (nodata[i] != 0) holds 0.0 in every band; it takes part only with
//   force_zero_training;
// - a row that would take part but holds a value that is not finite in some band (after
//   log1p: every value below or at -1 too) holds 0.0 and does not take part, so no NaN or
//   infinity reaches training;
// - per band, lo and hi are the minimum and maximum over the rows that take part, [0, 1] for
//   a band without any; the rows that take part become (v - lo) / ((hi - lo) + eps), eps
//   being 1e-6 in the element type (an extreme equal to zero is +0.0).
// Returns the ranges, one per column. ValueError when nodata or valid do not hold one entry
// per row, or the table has no columns.
std::vector<BandRange> normalize_training_values(const MutableValueTable& values,
                                                 std::span<const uint8_t> nodata,
                                                 std::span<uint8_t> valid,
                                                 const NormalizeOptions& options);

// ---- block layout ----

// The shape of a cube and the pixel block that one training row covers.
struct BlockShape {
  uint64_t frames = 0;
  uint64_t height = 0;
  uint64_t width = 0;
  uint64_t bands = 0;
  uint64_t block_h = 1;
  uint64_t block_w = 1;

  // REQUIRES for all of them: block_h, block_w >= 1.
  uint64_t grid_h() const { return (height + block_h - 1) / block_h; }
  uint64_t grid_w() const { return (width + block_w - 1) / block_w; }
  uint64_t padded_h() const { return grid_h() * block_h; }
  uint64_t padded_w() const { return grid_w() * block_w; }
  uint64_t block_rows() const { return frames * grid_h() * grid_w(); }
  uint64_t block_cols() const { return block_h * block_w * bands; }
};

// ValueError unless both block sides are at least 1 and the block table of `type` values
// holds fewer than 2^62 bytes, so that every size derived from the shape is exact.
void check_block_shape(const BlockShape& shape, ValueType type);

// normalize_training_values, with the normalised rows regrouped in place into the block
// layout of `shape`, which must need no padding (height and width multiples of the block
// sides): afterwards the storage of `values` holds the block table (block_rows() rows of
// block_cols() values, laid out as block_training_values writes it) and block_valid its
// flags, while `valid` keeps one flag per pixel. The regrouping stays within each row of
// blocks, so it needs no second table. ValueError when the shape fails check_block_shape,
// needs padding or does not match the tables.
std::vector<BandRange> normalize_training_blocks(const MutableValueTable& values,
                                                 std::span<const uint8_t> nodata,
                                                 std::span<uint8_t> valid, const BlockShape& shape,
                                                 std::span<uint8_t> block_valid,
                                                 const NormalizeOptions& options);

// Gathers the pixel rows of `pixels` (frames*height*width rows of `bands` values) into
// `blocks` (block_rows() rows of block_cols() values, same element type): row
// (t*grid_h + r)*grid_w + c holds pixel (r*block_h + i, c*block_w + j) of frame t at element
// (i*block_w + j)*bands + k. Padding pixels beyond the raster hold 0.0. block_valid[row] is 1
// when at least one pixel of the block has pixel_valid set. Every element of the outputs is
// written. ValueError when the shape fails check_block_shape or a table or mask does not match
// it.
void block_training_values(const ValueTable& pixels, std::span<const uint8_t> pixel_valid,
                           const BlockShape& shape, const MutableValueTable& blocks,
                           std::span<uint8_t> block_valid, int workers);

// ---- coordinates ----

// The normalised centre of every cell of a grid_h x grid_w grid in float32, row
// r*grid_w + c = ((c + 0.5) / grid_w, (r + 0.5) / grid_h), each index as float32 plus 0.5
// divided by the float32 of the grid side. REQUIRES: out.size() == 2 * grid_h * grid_w
// (ValueError otherwise).
void pixel_centres(uint64_t grid_h, uint64_t grid_w, std::span<float> out);

}  // namespace zema::encoder
