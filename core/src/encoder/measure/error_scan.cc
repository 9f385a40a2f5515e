/*
 * Measures how far predictions lie from stored values, in physical units and per band, over
 * batches of grid rows. run_scan drives the work: each batch is filled with queries, passed
 * through the model on the calling thread, consumed into its own totals and merged in batch order.
 * ErrorScan::add does the measuring by cutting a batch into pieces that run in parallel, each with
 * private totals that are merged in piece order. The sums therefore don't depend on which worker
 * finishes first. Masked batches carry the row offset of each mask part, so a piece can find its
 * predictions without counting the mask entries before it.
 */
#include "zema/encoder/measure/error_scan.h"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "zema/base/error.h"
#include "zema/base/float16.h"
#include "zema/base/progress.h"
#include "zema/encoder/measure/error_kernels.h"
#include "zema/field/residual_kernels.h"

namespace zema::encoder {
namespace {

// Rows per task of a batch: small enough to spread a 65536-row batch over the workers, large
// enough that a task's buffers and sums stay cheap beside its work.
constexpr int64_t kChunkRows = 1024;
// Grid positions per task when a batch's trained positions are gathered.
constexpr int64_t kFillPositions = 4096;

// Converts `count` stored values at `src` to float32.
void widen(const ValueTable& v, size_t first, size_t count, float* dst) {
  // first and count are in values, not rows, so callers multiply by the row width.
  switch (v.type) {
    case ValueType::kFloat32:
      std::memcpy(dst, static_cast<const float*>(v.data) + first, count * sizeof(float));
      break;
    case ValueType::kFloat16:
      halves_to_floats({static_cast<const uint16_t*>(v.data) + first, count}, {dst, count});
      break;
    case ValueType::kFloat64: {
      const double* src = static_cast<const double*>(v.data) + first;
      for (size_t k = 0; k < count; ++k) dst[k] = static_cast<float>(src[k]);
      break;
    }
  }
}

// out = phys(ref) - phys(pred) for one row-aligned run of `count` values.
void run_residuals(const float* ref, const float* pred, size_t count, const Tiles& tiles,
                   bool use_log, float* out) {
  // The linear case goes to the vector kernel. The log case runs here, because expm1 isn't linear
  // and must be applied to each side before subtracting: inputs 1 and 0 give about 1.718 - 0, not
  // expm1 of some scaled difference.
  if (!use_log) {
    residual_values(ref, pred, count, tiles.offset.data(), tiles.scale.data(), tiles.offset.size(),
                    out);
    return;
  }
  const size_t tile = tiles.offset.size();
  for (size_t k = 0, t = 0; k < count; ++k) {
    const float s = tiles.scale[t], o = tiles.offset[t];
    out[k] = std::expm1(ref[k] * s + o) - std::expm1(pred[k] * s + o);
    if (++t == tile) t = 0;
  }
}

// Residuals of rows [a, e) of `b` into out ((e - a) x width values). Float32 references are
// read in place; others are widened into `scratch` first.
void chunk_residuals(const ScanBatch& b, int64_t a, int64_t e, const float* preds, int64_t width,
                     const Tiles& tiles, bool use_log, std::vector<float>& scratch, float* out) {
  // preds covers the whole batch and is advanced to row a, while out starts at row a already.
  const size_t w = static_cast<size_t>(width), count = static_cast<size_t>(e - a) * w;
  const float* pred = preds + a * width;
  if (b.grid == nullptr) {
    run_residuals(b.contiguous + a * width, pred, count, tiles, use_log, out);
    return;
  }
  const ValueTable& v = *b.values;
  const int64_t* grid = b.grid + a;
  const size_t rows = static_cast<size_t>(e - a);
  // Float32 without log needs no copy: the kernel reads the table in place and finds the runs
  // itself.
  if (v.type == ValueType::kFloat32 && !use_log) {
    gathered_residual_values(static_cast<const float*>(v.data), grid, rows, w, pred,
                             tiles.offset.data(), tiles.scale.data(), tiles.offset.size(), out);
    return;
  }
  // scratch is passed in so that its capacity is reused from chunk to chunk.
  scratch.resize(count);
  // Gathers the rows densely, with one widen call per run of consecutive grid rows, so the result
  // lines up with pred row by row.
  for (size_t i = 0; i < rows;) {
    size_t j = i + 1;
    while (j < rows && grid[j] == grid[j - 1] + 1) ++j;
    widen(v, static_cast<size_t>(grid[i]) * w, (j - i) * w, scratch.data() + i * w);
    i = j;
  }
  run_residuals(scratch.data(), pred, count, tiles, use_log, out);
}

// Folds tile sums into per-band sums (band = column % bands).
void fold(const field::TileSums& s, int64_t width, int64_t bands, ScanTotals& t) {
  for (size_t k = 0; k < s.tile(); ++k) {
    // A row is laid out as slots of bands values. With width 6 and 3 bands, entry 10 is column 4,
    // which is slot 1, band 1.
    const size_t c = (k % static_cast<size_t>(width)) % static_cast<size_t>(bands);
    t.before.sq[c] += s.sq[k];
    t.before.abs[c] += s.abs[k];
    t.before.max[c] = std::max(t.before.max[c], s.max[k]);
    t.after.sq[c] += s.sq_after[k];
    t.after.abs[c] += s.abs_after[k];
    t.after.max[c] = std::max(t.after.max[c], s.max_after[k]);
    t.finite[c] += static_cast<int64_t>(s.finite[k]);
  }
}

// The queries of the trained positions of [a, e), from coords[0] on.
void write_queries(const uint8_t* __restrict mask, int64_t a, int64_t e, int64_t positions,
                   const float* __restrict xyz, size_t cols, const float* __restrict lut,
                   float* __restrict coords) {
  // Frame and spatial index advance with the position; no division per position.
  int64_t frame = a / positions, s = a % positions, i = 0;
  for (int64_t p = a; p < e;) {
    // Eight trained positions in one frame (the common case) go without a branch each.
    uint64_t word = 0;
    // Eight bytes are read only if they lie within both the range and the current frame, since the
    // fast path uses one time value for all eight. Otherwise word stays 0 and the single step is
    // taken.
    if (p + 8 <= e && s + 8 <= positions) std::memcpy(&word, mask + p, 8);
    // Matches only when all eight bytes are exactly 1. Other non-zero mask values count as trained
    // too, but take the single step.
    if (word == 0x0101010101010101ull) {
      const float t = lut[frame];
      for (int64_t j = 0; j < 8; ++j) {
        const float* xy = xyz + static_cast<size_t>(s + j) * cols;
        coords[3 * (i + j)] = xy[0];
        coords[3 * (i + j) + 1] = xy[1];
        coords[3 * (i + j) + 2] = t;
      }
      i += 8;
      p += 8;
      s += 8;
    } else {
      if (mask[p] != 0) {
        const float* xy = xyz + static_cast<size_t>(s) * cols;
        coords[3 * i] = xy[0];
        coords[3 * i + 1] = xy[1];
        coords[3 * i + 2] = lut[frame];
        ++i;
      }
      ++p;
      ++s;
    }
    // s lands exactly on positions, because the step of eight is taken only when it fits in the
    // frame.
    if (s == positions) {
      s = 0;
      ++frame;
    }
  }
}

// The non-zero mask entries of [a, e) as grid positions, ascending.
void mask_rows(const uint8_t* mask, int64_t a, int64_t e, std::vector<int64_t>& grid) {
  grid.clear();
  for (int64_t p = a; p < e; ++p) {
    if (mask[p] != 0) grid.push_back(p);
  }
}

}  // namespace

// Rounds up, so the last piece may be short: 2500 rows at 1024 per piece give 3. A masked batch is
// cut by its own part size and ignores rows, because part_rows holds offsets for just those parts.
int64_t pieces(const ScanBatch& b, int64_t rows) {
  if (b.mask != nullptr) {
    return (b.mask_end - b.mask_start + b.part_positions - 1) / b.part_positions;
  }
  return (b.n + rows - 1) / rows;
}

// Returns a view whose row 0 is the first row of piece k; first_row tells where that row sits in
// the batch's predictions. For a masked batch the view points into grid, so it's valid only until
// that vector is changed or destroyed.
ScanBatch piece(const ScanBatch& b, int64_t rows, int64_t k, int64_t width,
                std::vector<int64_t>& grid, int64_t* first_row) {
  ScanBatch p = b;
  // The piece carries explicit rows from here on. Clearing the mask fields keeps later code from
  // splitting by mask again.
  p.mask = nullptr;
  p.part_rows = nullptr;
  if (b.mask != nullptr) {
    const int64_t a = b.mask_start + k * b.part_positions;
    // The entries found here must agree with the counts behind part_rows, so the mask may not
    // change between fill and scan.
    mask_rows(b.mask, a, std::min(b.mask_end, a + b.part_positions), grid);
    *first_row = b.part_rows[k];
    p.n = static_cast<int64_t>(grid.size());
    p.grid = grid.data();
    return p;
  }
  const int64_t a = k * rows, e = std::min(b.n, a + rows);
  *first_row = a;
  p.n = e - a;
  // grid and spatial have one entry per row, but contiguous has width values per row. Null
  // pointers stay null, as they tell which form the batch has.
  if (p.grid) p.grid += a;
  if (p.spatial) p.spatial += a;
  if (p.contiguous) p.contiguous += a * width;
  return p;
}

// Expands the whole mask into grid and leaves n as it is, so n must equal the number of non-zero
// entries. The result points into grid, which must outlive it.
ScanBatch with_grid(const ScanBatch& b, std::vector<int64_t>& grid) {
  if (b.mask == nullptr) return b;
  ScanBatch p = b;
  mask_rows(b.mask, b.mask_start, b.mask_end, grid);
  p.mask = nullptr;
  p.part_rows = nullptr;
  p.grid = grid.data();
  return p;
}

// Positions and values are appended, so their order is the order of the merge calls. Callers merge
// by ascending index to keep it stable.
void merge_totals(ScanTotals& into, ScanTotals& part) {
  into.before.merge(part.before);
  into.after.merge(part.after);
  for (size_t c = 0; c < into.finite.size(); ++c) into.finite[c] += part.finite[c];
  into.valid_slots += part.valid_slots;
  into.finite_slots += part.finite_slots;
  into.positions.insert(into.positions.end(), part.positions.begin(), part.positions.end());
  into.values.insert(into.values.end(), part.values.begin(), part.values.end());
}

// The two fill functions index the coordinate and time caches without bounds checks, so they rely
// on these conditions having been met.
void GridQueries::check(int64_t positions, int64_t frames) const {
  if (xyz_cols < 2) {
    throw ValueError(fmt::format("xyz_cache rows must hold two coordinates, got {}", xyz_cols));
  }
  if (spatial_rows() < positions) {
    throw IndexError(fmt::format("xyz_cache has {} rows for {} grid positions per frame",
                                 spatial_rows(), positions));
  }
  if (static_cast<int64_t>(time_lut.size()) < frames) {
    throw IndexError(fmt::format("time_lut has {} entries for {} frames", time_lut.size(), frames));
  }
}

// Repeats the band bounds once per slot to form a full row. Lower 0, 10 and upper 5, 30 with two
// slots give offsets 0, 10, 0, 10 and scales 5, 20, 5, 20.
Denormalization Denormalization::from_ranges(std::span<const float> lower,
                                             std::span<const float> upper, int64_t slots,
                                             bool use_log) {
  if (lower.size() != upper.size()) {
    throw ValueError(
        fmt::format("data_range has {} lower and {} upper bounds", lower.size(), upper.size()));
  }
  Denormalization d;
  d.use_log = use_log;
  for (int64_t k = 0; k < slots; ++k) {
    for (size_t c = 0; c < lower.size(); ++c) {
      d.offset.push_back(lower[c]);
      d.scale.push_back(upper[c] - lower[c]);
    }
  }
  return d;
}

ErrorScan::ErrorScan(ScanSpec spec) : spec_(std::move(spec)) {
  check_block_slots(spec_.slots);
  const int64_t width = spec_.denorm.width();
  const int64_t slots = spec_.identity_slots ? 1 : spec_.slots.slots();
  // Later code splits a column into slot and band by dividing by bands, which holds only if the
  // width is exactly slots times bands.
  if (static_cast<int64_t>(spec_.denorm.scale.size()) != width || width != slots * spec_.bands) {
    throw ValueError(fmt::format("a row holds {} values, expected {} block slots x {} bands", width,
                                 slots, spec_.bands));
  }
  const bool correct = !spec_.thresholds.empty();
  if (correct && static_cast<int64_t>(spec_.thresholds.size()) != spec_.bands) {
    throw ValueError(fmt::format("residual threshold has {} values for {} bands",
                                 spec_.thresholds.size(), spec_.bands));
  }
  // The row's constants are repeated up to the tile length so the kernels can load whole vectors
  // of them. Thresholds repeat by band within the row. An empty threshold list leaves the tiled
  // one empty, which add_chunk takes as no correction.
  const size_t tile = field::tile_entries(static_cast<size_t>(width));
  for (size_t i = 0; i < tile; ++i) {
    const size_t j = i % static_cast<size_t>(width);
    tiles_.offset.push_back(spec_.denorm.offset[j]);
    tiles_.scale.push_back(spec_.denorm.scale[j]);
    if (correct)
      tiles_.thresholds.push_back(spec_.thresholds[j % static_cast<size_t>(spec_.bands)]);
  }
}

// Runs as one chunk on the calling thread and writes n x width values to out without checking its
// size.
void ErrorScan::residuals(const ScanBatch& b, std::span<const float> preds,
                          std::span<float> out) const {
  std::vector<float> scratch;
  std::vector<int64_t> grid;
  chunk_residuals(with_grid(b, grid), 0, b.n, preds.data(), width(), tiles_, spec_.denorm.use_log,
                  scratch, out.data());
}

// Computes the residuals of rows [a, e), blanks invalid slots, sums per tile entry, folds into
// bands and then lists the corrected values. The blanking must come before the accumulation, or
// invalid slots would count as errors.
void ErrorScan::add_chunk(const ScanBatch& b, int64_t a, int64_t e, const float* preds,
                          ChunkScratch& scratch, ScanTotals& t) const {
  const int64_t w = width(), c_count = spec_.bands;
  const int64_t p_count = spec_.identity_slots ? 1 : spec_.slots.slots();
  const size_t rows = static_cast<size_t>(e - a);
  std::vector<float>& r = scratch.residuals;
  r.resize(rows * static_cast<size_t>(w));
  chunk_residuals(b, a, e, preds, w, tiles_, spec_.denorm.use_log, scratch.references, r.data());
  // Invalid slots are masked out as NaN, which the accumulation skips.
  int64_t valid = static_cast<int64_t>(rows);
  // With identity slots each row is one valid slot, so there is nothing to look up or blank.
  if (!spec_.identity_slots) {
    valid = 0;
    int64_t pixel = 0;
    for (int64_t i = a; i < e; ++i) {
      for (int64_t k = 0; k < p_count; ++k) {
        if (spec_.slots.slot(b.frame_of(i), b.spatial_of(i), k, &pixel)) {
          ++valid;
        } else {
          float* x = r.data() + (i - a) * w + k * c_count;
          std::fill(x, x + c_count, std::numeric_limits<float>::quiet_NaN());
        }
      }
    }
  }
  field::TileSums& sums = scratch.sums;
  sums.clear();
  scratch.corrected.clear();
  const bool correct = !tiles_.thresholds.empty();
  field::accumulate_errors(r.data(), r.size(), correct ? tiles_.thresholds.data() : nullptr, sums,
                           scratch.corrected);
  fold(sums, w, c_count, t);
  t.valid_slots += valid;
  // A valid slot without any finite residual (a pixel without data) is not a measured one.
  int64_t finite = 0;
  for (size_t k = 0; k < sums.tile(); ++k) finite += static_cast<int64_t>(sums.finite[k]);
  // If all values of all valid slots are finite, each valid slot is a measured one: 1024 slots of
  // 3 bands need 3072. Otherwise the slots are looked at one by one.
  if (finite == valid * c_count) {
    t.finite_slots += valid;
  } else {
    int64_t pixel = 0;
    for (int64_t i = a; i < e; ++i) {
      for (int64_t k = 0; k < p_count; ++k) {
        if (!spec_.identity_slots && !spec_.slots.slot(b.frame_of(i), b.spatial_of(i), k, &pixel)) {
          continue;
        }
        const float* x = r.data() + (i - a) * w + k * c_count;
        // One finite band is enough for the slot to count.
        t.finite_slots += std::any_of(x, x + c_count, [](float v) { return std::isfinite(v); });
      }
    }
  }
  for (const uint32_t off : scratch.corrected) {
    // Splits a flat residual offset back into row, slot and band. With width 6, 3 bands and offset
    // 16, the row is a + 2, the column 4, the slot 1 and the band 1.
    const int64_t i = a + off / w, j = off % w, k = j / c_count, c = j % c_count;
    int64_t pixel = 0;
    if (spec_.identity_slots) {
      // The grid position itself is the pixel here, so such a batch needs a grid when thresholds
      // are set.
      pixel = b.grid[i];
    } else {
      spec_.slots.slot(b.frame_of(i), b.spatial_of(i), k, &pixel);
    }
    t.positions.push_back(pixel * c_count + c);
    t.values.push_back(r[off]);
  }
}

void ErrorScan::add(const ScanBatch& b, std::span<const float> preds, ScanTotals& totals) const {
  const int64_t count = pieces(b, kChunkRows), w = width();
  // One result per piece lets the tasks write without locks, and the merge below adds them in a
  // fixed order however the range was split.
  std::vector<ScanTotals> parts(static_cast<size_t>(count),
                                ScanTotals(static_cast<size_t>(spec_.bands)));
  const size_t tile = tiles_.offset.size();
  tbb::parallel_for(tbb::blocked_range<int64_t>(0, count, 1), [&](const auto& range) {
    // Scratch and grid belong to one task and are reused by its pieces in turn.
    ChunkScratch scratch(tile);
    std::vector<int64_t> grid;
    for (int64_t k = range.begin(); k != range.end(); ++k) {
      int64_t first = 0;
      const ScanBatch p = piece(b, kChunkRows, k, w, grid, &first);
      // A mask part may have no trained position, which leaves an empty piece. Otherwise first * w
      // skips the predictions of all rows before it.
      if (p.n > 0) {
        add_chunk(p, 0, p.n, preds.data() + first * w, scratch, parts[static_cast<size_t>(k)]);
      }
    }
  });
  for (ScanTotals& part : parts) merge_totals(totals, part);
}

// Writes x, y and time for each row. Tasks touch separate triples, so they need no locking.
void fill_scan_queries(const GridQueries& q, const ScanBatch& b, std::vector<float>& coords) {
  coords.resize(static_cast<size_t>(b.n) * 3);
  const size_t cols = static_cast<size_t>(q.xyz_cols);
  const float* xyz = q.xyz.data();
  const float* lut = q.time_lut.data();
  float* out = coords.data();
  tbb::parallel_for(tbb::blocked_range<int64_t>(0, b.n, kFillPositions), [&](const auto& r) {
    for (int64_t i = r.begin(); i != r.end(); ++i) {
      const float* xy = xyz + static_cast<size_t>(b.spatial_of(i)) * cols;
      out[3 * i] = xy[0];
      out[3 * i + 1] = xy[1];
      out[3 * i + 2] = lut[b.frame_of(i)];
    }
  });
}

void fill_trained_positions(std::span<const uint8_t> mask, int64_t start, int64_t end,
                            int64_t positions, const GridQueries& q, const ValueTable* values,
                            ScanBuffers& b) {
  // Two passes over the mask: count per part, then write each part at its offset.
  const int64_t parts = std::max<int64_t>(0, (end - start + kFillPositions - 1) / kFillPositions);
  // Takes over the old vector to reuse its memory. The part_rows pointer in b.batch isn't valid
  // again until the batch is rebuilt at the end.
  std::vector<int64_t> offset = std::move(b.part_rows);
  offset.assign(static_cast<size_t>(parts) + 1, 0);
  tbb::parallel_for(tbb::blocked_range<int64_t>(0, parts, 1), [&](const auto& r) {
    for (int64_t k = r.begin(); k != r.end(); ++k) {
      const int64_t a = start + k * kFillPositions, e = std::min(end, a + kFillPositions);
      int64_t n = 0;
      for (int64_t p = a; p < e; ++p) n += mask[static_cast<size_t>(p)] != 0;
      // Counts are stored one place up, so that the running sum below turns them into start
      // offsets. Each task writes only its own entries.
      offset[static_cast<size_t>(k) + 1] = n;
    }
  });
  // Counts 5, 0, 7 become offsets 0, 5, 5, 12: part 2 starts at row 5, and the last entry is the
  // total.
  for (int64_t k = 0; k < parts; ++k) offset[k + 1] += offset[k];
  const int64_t n = offset[static_cast<size_t>(parts)];
  b.coords.resize(static_cast<size_t>(n) * 3);
  const auto cols = static_cast<size_t>(q.xyz_cols);
  const uint8_t* m = mask.data();
  const float* xyz = q.xyz.data();
  const float* lut = q.time_lut.data();
  float* coords = b.coords.data();
  tbb::parallel_for(tbb::blocked_range<int64_t>(0, parts, 1), [&](const auto& r) {
    for (int64_t k = r.begin(); k != r.end(); ++k) {
      const int64_t a = start + k * kFillPositions, e = std::min(end, a + kFillPositions);
      write_queries(m, a, e, positions, xyz, cols, lut,
                    coords + 3 * offset[static_cast<size_t>(k)]);
    }
  });
  b.part_rows = std::move(offset);
  // The batch points into b.part_rows and into the caller's mask, so both must stay unchanged
  // while it is in use. An end before start is clamped to an empty range, which agrees with the
  // zero parts above.
  b.batch = ScanBatch{.n = n,
                      .positions = positions,
                      .values = values,
                      .mask = m,
                      .mask_start = start,
                      .mask_end = std::max(start, end),
                      .part_positions = kFillPositions,
                      .part_rows = b.part_rows.data()};
}

// Runs count batches through fill, model and consume. With overlap, fills and consumes run as
// tasks beside the model; without it, the same steps run one after another. Both ways build a
// separate part per batch and merge in batch order.
void run_scan(int64_t count, Predictor& model, int64_t width, bool overlap, const ScanSteps& steps,
              ScanTotals& totals) {
  const size_t bands = totals.before.bands();
  // Called only from this thread, so the model sees one batch at a time, in order. An empty batch
  // skips the model and, in the callers, the consume step.
  auto evaluate = [&](ScanBuffers& b) {
    if (b.batch.n == 0) return;
    check_cancel();
    b.preds.resize(static_cast<size_t>(b.batch.n * width));
    model.forward(b.coords, b.preds);
  };
  if (!overlap || count <= 1) {
    ScanBuffers b;
    for (int64_t k = 0; k < count; ++k) {
      steps.fill(k, b);
      evaluate(b);
      if (b.batch.n > 0) {
        ScanTotals part(bands);
        steps.consume(k, b, part);
        merge_totals(totals, part);
      }
      steps.done(k);
    }
    return;
  }
  // Batch k lives in slot k % kSlots from its fill to the end of its consume; a slot is
  // taken again only after its previous batch has been merged, so merges go in batch order.
  constexpr int64_t kSlots = 6, kAhead = 2;  // slots, and batches filled ahead of the model
  // One task group serves both the fill and the consume of a slot. The two never overlap, since
  // the fill is waited for before the model runs.
  struct Slot {
    ScanBuffers buffers;
    ScanTotals part;
    tbb::task_group work;
    int64_t batch = -1;  // the batch whose part waits to be merged
  };
  // Sized once and never grown, because running tasks hold references to the slots.
  std::vector<Slot> slots(kSlots);
  // Waits for the slot's last task, rethrowing its exception if it failed, then merges. Resetting
  // batch to -1 keeps a part from being merged twice.
  auto retire = [&](Slot& slot) {
    slot.work.wait();
    if (slot.batch >= 0) {
      merge_totals(totals, slot.part);
      slot.batch = -1;
    }
  };
  // Retiring first protects buffers still being consumed. At k = 4 the fill of batch 6 needs slot
  // 0, so batch 0 is finished and merged before it starts.
  auto start_fill = [&](int64_t k) {
    Slot& slot = slots[static_cast<size_t>(k % kSlots)];
    retire(slot);
    slot.work.run([&steps, &slot, k] { steps.fill(k, slot.buffers); });
  };
  try {
    for (int64_t k = 0; k < std::min(count, kAhead); ++k) start_fill(k);
    for (int64_t k = 0; k < count; ++k) {
      Slot& slot = slots[static_cast<size_t>(k % kSlots)];
      slot.work.wait();  // its fill
      // Started before the model call so that the fill runs while the model is busy.
      if (k + kAhead < count) start_fill(k + kAhead);
      evaluate(slot.buffers);
      if (slot.buffers.batch.n > 0) {
        slot.part = ScanTotals(bands);
        // Set only for batches with rows, so retire has nothing to merge for an empty one.
        slot.batch = k;
        slot.work.run([&steps, &slot, k] { steps.consume(k, slot.buffers, slot.part); });
      }
      steps.done(k);
    }
    // Merges what is left, oldest first. With 10 batches, the fills up to batch 9 have already
    // retired batches 0 to 3, so 4 to 9 remain.
    for (int64_t k = std::max<int64_t>(0, count - kSlots); k < count; ++k) {
      retire(slots[static_cast<size_t>(k % kSlots)]);
    }
  } catch (...) {
    // Tasks still refer to the slots and to steps, so all of them must end before the exception
    // leaves this scope. Failures met while waiting are dropped in favour of the first one, and
    // unmerged parts never reach totals.
    for (Slot& slot : slots) {
      slot.work.cancel();
      try {
        slot.work.wait();
      } catch (...) {
      }
    }
    throw;
  }
}

}  // namespace zema::encoder
