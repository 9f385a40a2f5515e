// The pieces that every pass comparing a trained field with its training values shares (the
// residual passes and the sampled quality metrics): reference rows in their stored element
// type, the model as a Predictor, the de-normalisation into physical units, the fused scan
// that de-normalises, compares and accumulates one batch of grid positions, and the batch
// pipeline that keeps oneTBB's workers busy while the model evaluates.
// An ErrorScan is an immutable value; add() runs a batch on oneTBB's workers and merges their
// results in position order, so a scan is deterministic for a given input.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "zema/encoder/measure/quality_metrics.h"
#include "zema/encoder/prepare/block_slots.h"
#include "zema/encoder/value_table.h"
#include "zema/engine/forward_model.h"
#include "zema/field/residual_kernels.h"

namespace zema::encoder {

// The model being measured: maps n query rows (x, y, t) to n rows of predictions in the
// normalised value space (block slots x bands values, slot first, band fastest), n x the
// pass's row width. Called from the thread that runs the pass, one batch at a time.
using Predictor = engine::ForwardModel;

// Where a streaming pass reads its frames: consecutive frames of the source, in the training
// layout (per frame, one row of block slots x bands normalised values per grid position).
// Called from the thread that runs the pass.
class FrameReader {
 public:
  virtual ~FrameReader() = default;
  // Frames t0 .. t0 + count - 1; the span stays valid until the next call.
  virtual std::span<const float> read(int64_t t0, int64_t count) = 0;
};

// The spatial query table (one row per grid position; columns 0 and 1 are its coordinates)
// and the time table (one normalised time per frame).
struct GridQueries {
  std::span<const float> xyz;
  int64_t xyz_cols = 2;
  std::span<const float> time_lut;

  int64_t spatial_rows() const {
    return xyz_cols > 0 ? static_cast<int64_t>(xyz.size()) / xyz_cols : 0;
  }
  // IndexError unless the tables cover `positions` spatial rows and `frames` frames, and
  // ValueError when a row holds fewer than two coordinates.
  void check(int64_t positions, int64_t frames) const;
};

// v * scale[j] + offset[j] for column j of a row, then expm1 when use_log.
struct Denormalization {
  std::vector<float> offset, scale;  // one per column of a row
  bool use_log = false;

  // Per-band lower bounds and spans (upper - lower) repeated for `slots` slots.
  // ValueError when the two lists differ in length.
  static Denormalization from_ranges(std::span<const float> lower, std::span<const float> upper,
                                     int64_t slots, bool use_log);
  int64_t width() const { return static_cast<int64_t>(offset.size()); }
};

// A batch of grid positions. Row i is grid position grid[i] (frame grid[i] / positions,
// spatial index grid[i] % positions) when grid is set, else (frame, spatial[i]); or, when
// mask is set, the rows are the trained positions of grid positions [mask_start, mask_end)
// in ascending order (see pieces()).
struct ScanBatch {
  int64_t n = 0;
  const int64_t* grid = nullptr;
  int64_t positions = 1;  // grid positions per frame
  int64_t frame = 0;
  const int64_t* spatial = nullptr;
  // Reference rows: values row grid[i], or, when grid is null, row i of `contiguous`.
  const ValueTable* values = nullptr;
  const float* contiguous = nullptr;
  // Rows given by a training mask (non-zero entries), counted per part of part_positions
  // grid positions: part k holds rows part_rows[k] .. part_rows[k + 1] - 1.
  const uint8_t* mask = nullptr;
  int64_t mask_start = 0, mask_end = 0, part_positions = 0;
  const int64_t* part_rows = nullptr;

  int64_t frame_of(int64_t i) const { return grid ? grid[i] / positions : frame; }
  int64_t spatial_of(int64_t i) const { return grid ? grid[i] % positions : spatial[i]; }
};

// A batch in pieces of at most `rows` rows (for a mask batch: its parts), each with its grid
// rows spelled out: pieces() tells their number; piece() gives piece k as a batch of its own
// (grid rows in `grid` when they must be built) and the batch row it starts at.
int64_t pieces(const ScanBatch& b, int64_t rows);
ScanBatch piece(const ScanBatch& b, int64_t rows, int64_t k, int64_t width,
                std::vector<int64_t>& grid, int64_t* first_row);
// Every grid row of `b` spelled out: the batch itself, or one with its rows in `grid`.
ScanBatch with_grid(const ScanBatch& b, std::vector<int64_t>& grid);

// What a scan keeps. Corrections are made only when thresholds are given.
struct ScanSpec {
  int64_t bands = 0;
  BlockSlots slots;
  // Each grid position is its own pixel (1x1 blocks on a grid that equals the cube): the
  // value index of band c is grid * bands + c and every position is valid.
  bool identity_slots = false;
  Denormalization denorm;
  std::vector<float> thresholds;  // empty: measure only
};

// The running result of a scan. Non-finite errors are never corrections and add nothing to
// the sums or counts.
struct ScanTotals {
  explicit ScanTotals(size_t bands = 0) : before(bands), after(bands), finite(bands, 0) {}
  ErrorSums before, after;         // after: corrections count as exact
  std::vector<int64_t> finite;     // per band: finite errors counted
  int64_t valid_slots = 0;         // valid slots scanned
  int64_t finite_slots = 0;        // valid slots with at least one finite error
  std::vector<int64_t> positions;  // value index of each correction, in scan order
  std::vector<float> values;       // its residual, reference minus prediction
};

// The row vectors of a scan, tiled as field/residual_kernels.h describes.
struct Tiles {
  std::vector<float> offset, scale, thresholds;  // thresholds empty: measure only
};

class ErrorScan {
 public:
  explicit ErrorScan(ScanSpec spec);

  const ScanSpec& spec() const { return spec_; }
  int64_t width() const { return spec_.denorm.width(); }

  // Scans one predicted batch (preds: n x width() values) into `totals`.
  void add(const ScanBatch& batch, std::span<const float> preds, ScanTotals& totals) const;
  // The residuals (reference minus prediction, physical units) of `batch`: n x width().
  void residuals(const ScanBatch& batch, std::span<const float> preds, std::span<float> out) const;

 private:
  // A task's buffers, reused over its chunks.
  struct ChunkScratch {
    explicit ChunkScratch(size_t tile) : sums(tile) {}
    std::vector<float> residuals, references;
    field::TileSums sums;
    std::vector<uint32_t> corrected;
  };
  void add_chunk(const ScanBatch& b, int64_t a, int64_t e, const float* preds,
                 ChunkScratch& scratch, ScanTotals& totals) const;

  ScanSpec spec_;
  Tiles tiles_;
};

// One batch in flight: its positions, queries and predictions, and the view a scan reads.
struct ScanBuffers {
  std::vector<int64_t> grid, spatial, part_rows;
  std::vector<float> coords, preds;
  ScanBatch batch;  // batch.n == 0: nothing to evaluate
};

// The query rows (x, y, t) of `batch` into coords (3 x batch.n values), on oneTBB's workers.
void fill_scan_queries(const GridQueries& queries, const ScanBatch& batch,
                       std::vector<float>& coords);

// The trained positions of grid positions [start, end) (non-zero mask entries, ascending),
// with `positions` grid positions per frame: their queries into b.coords and b.batch a mask
// batch of them over the references of `values`.
void fill_trained_positions(std::span<const uint8_t> mask, int64_t start, int64_t end,
                            int64_t positions, const GridQueries& queries, const ValueTable* values,
                            ScanBuffers& b);

struct ScanSteps {
  // Sets the batch's view and queries; runs on any thread.
  std::function<void(int64_t index, ScanBuffers&)> fill;
  // Scans the batch's predictions into a part of its own; runs on any thread, batches at once.
  std::function<void(int64_t index, ScanBuffers&, ScanTotals& part)> consume;
  // Called on the calling thread once batch `index` has been evaluated (or skipped).
  std::function<void(int64_t index)> done;
};

// Runs batches 0 .. count - 1 through fill, the model (on the calling thread, after
// zema::check_cancel) and consume, and merges the parts into `totals` in batch order. With
// `overlap`, the model call of batch k runs while earlier batches are consumed and the next
// ones filled on oneTBB's workers; without, each step runs on the calling thread. An error
// stops the run once the work in flight has finished. preds holds n x width values.
void run_scan(int64_t count, Predictor& model, int64_t width, bool overlap, const ScanSteps& steps,
              ScanTotals& totals);

// Adds `part` to `into`: sums and counts, corrections appended.
void merge_totals(ScanTotals& into, ScanTotals& part);

}  // namespace zema::encoder
