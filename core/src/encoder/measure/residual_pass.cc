/*
 * Compares model predictions with reference values, keeps the residuals that reach their band's
 * threshold as corrections, and totals the errors before and after. Both passes check their
 * inputs, cut the grid into batches of at most kResidualStepMax positions and give run_scan
 * callbacks that fill a batch, consume its predictions and report progress. The in-memory pass may
 * send batches through a ResidualFilter when grid positions and pixels coincide. The streaming
 * scan instead takes groups of frames through scan_group, gathers them in totals_ and hands those
 * over in finish, which must come last.
 */
#include "zema/encoder/measure/residual_pass.h"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include "zema/base/env.h"
#include "zema/base/error.h"
#include "zema/base/output.h"
#include "zema/base/progress.h"

namespace zema::encoder {
namespace {

// Rows per filter call when the filter may run on several threads.
constexpr int64_t kFilterRows = 2048;

// An unset variable counts as on, and so does any text other than exactly "0".
bool env_not_zero(const char* name) { return env_text(name).value_or("1") != "0"; }

// The divisor is at least 1, so an empty cube gives a finite percentage. 25 corrections in 1000
// values give 2.5.
double percent_of(size_t corrections, int64_t cube_values) {
  return 100.0 * static_cast<double>(corrections) /
         static_cast<double>(std::max<int64_t>(cube_values, 1));
}

// Indexes the filter's vectors by band without a bounds check, so check_filter_result must have
// passed first. Positions and values are appended together, which keeps entry i of one paired with
// entry i of the other.
void add_filtered(ScanTotals& t, field::ResidualFilterResult& f) {
  for (size_t c = 0; c < t.before.bands(); ++c) {
    // A NaN compares false with everything, so it needs its own test to get in. Once stored it
    // stays, since no later value compares greater than it.
    auto raise = [](double& into, double v) {
      if (v > into || std::isnan(v)) into = v;
    };
    t.before.sq[c] += f.sq_before[c];
    t.before.abs[c] += f.abs_before[c];
    raise(t.before.max[c], f.max_before[c]);
    t.after.sq[c] += f.sq_after[c];
    t.after.abs[c] += f.abs_after[c];
    raise(t.after.max[c], f.max_after[c]);
  }
  t.positions.insert(t.positions.end(), f.positions.begin(), f.positions.end());
  t.values.insert(t.values.end(), f.values.begin(), f.values.end());
}

// The result may come from any ResidualFilter implementation, so its sizes are checked before
// add_filtered relies on them.
void check_filter_result(const field::ResidualFilterResult& f, size_t bands) {
  for (const auto* v :
       {&f.sq_before, &f.abs_before, &f.max_before, &f.sq_after, &f.abs_after, &f.max_after}) {
    if (v->size() != bands) {
      throw ValueError(fmt::format("the residual filter gave {} per-band values for {} bands",
                                   v->size(), bands));
    }
  }
  if (f.positions.size() != f.values.size()) {
    throw ValueError(fmt::format("the residual filter gave {} positions and {} values",
                                 f.positions.size(), f.values.size()));
  }
}

// The engine branch of the fast path: residuals of the batch, then the filter over them.
void filter_batch(const ErrorScan& scan, const ScanBatch& b, std::span<const float> preds,
                  ResidualFilter& filter, ScanTotals& totals) {
  const int64_t w = scan.width();
  const auto& thr = scan.spec().thresholds;
  const size_t bands = static_cast<size_t>(scan.spec().bands);
  // A filter that is not concurrent gets the whole batch in a single call on the calling thread.
  if (!filter.concurrent()) {
    std::vector<float> r(static_cast<size_t>(b.n * w));
    std::vector<int64_t> grid;
    const ScanBatch whole = with_grid(b, grid);
    scan.residuals(whole, preds, r);
    field::ResidualFilterResult f = filter.filter({whole.grid, static_cast<size_t>(b.n)}, r, thr);
    check_filter_result(f, bands);
    add_filtered(totals, f);
    totals.valid_slots += b.n;
    return;
  }
  const int64_t parts = pieces(b, kFilterRows);
  // One result per piece: each task writes only the entries of its own pieces, so the tasks need
  // no lock.
  std::vector<field::ResidualFilterResult> results(static_cast<size_t>(parts));
  tbb::parallel_for(tbb::blocked_range<int64_t>(0, parts, 1), [&](const auto& range) {
    // These buffers belong to one task and are reused for the pieces in its range, so threads
    // never share them.
    std::vector<float> r;
    std::vector<int64_t> grid;
    for (int64_t k = range.begin(); k != range.end(); ++k) {
      int64_t first = 0;
      const ScanBatch part = piece(b, kFilterRows, k, w, grid, &first);
      r.resize(static_cast<size_t>(part.n * w));
      // The predictions cover the whole batch, so the piece's share starts first rows in, at value
      // first * w, and is as long as its residuals.
      scan.residuals(part, preds.subspan(static_cast<size_t>(first * w), r.size()), r);
      results[static_cast<size_t>(k)] =
          filter.filter({part.grid, static_cast<size_t>(part.n)}, r, thr);
    }
  });
  // Joining after the parallel loop, in piece order, makes the order of corrections and the
  // rounding of the sums independent of which task ended first.
  for (field::ResidualFilterResult& f : results) {
    check_filter_result(f, bands);
    add_filtered(totals, f);
  }
  // Each position of the fast path is one pixel and the two masks agree, so every row in the batch
  // counts as one valid slot.
  totals.valid_slots += b.n;
}

class EngineFilter final : public ResidualFilter {
 public:
  // The class keeps no state of its own, and true here lets filter_batch call it from several
  // tasks at once.
  bool concurrent() const override { return true; }
  field::ResidualFilterResult filter(std::span<const int64_t> positions,
                                     std::span<const float> residuals,
                                     std::span<const float> thresholds) override {
    return field::residual_filter_1x1(positions, residuals, thresholds);
  }
};

// The count is passed separately because the two passes take it from different totals: valid_slots
// in memory, finite_slots when streaming.
ResidualResult result_of(ScanTotals&& t, int64_t n_valid) {
  ResidualResult r;
  r.positions = std::move(t.positions);
  r.values = std::move(t.values);
  r.before = std::move(t.before);
  r.after = std::move(t.after);
  r.n_valid = n_valid;
  return r;
}

}  // namespace

// The model check comes first, so a refused request prints nothing. A storage kind other than
// "int8", or none at all, only prints a note and does not change the source chosen.
PassSource residual_pass_source(const ResidualRequest& request) {
  if (!request.has_model) {
    throw RuntimeError("Build and train the Native model before computing residuals.");
  }
  if (request.quantize != "int8") {
    print_line("Native residuals currently store int8 residual payloads; ignoring quantize= " +
               request.quantize_shown);
  }
  return request.streaming ? PassSource::kStreaming : PassSource::kInMemory;
}

std::vector<float> residual_thresholds(std::span<const float> given, int64_t bands) {
  std::vector<float> thr(given.begin(), given.end());
  // A single threshold is repeated for every band: 0.005 for 3 bands becomes three times 0.005. A
  // negative band count gives an empty list, which the size check below then refuses.
  if (thr.size() == 1) thr.assign(static_cast<size_t>(std::max<int64_t>(bands, 0)), given[0]);
  if (static_cast<int64_t>(thr.size()) != bands) {
    throw ValueError(
        fmt::format("residual threshold has {} values for {} bands", given.size(), bands));
  }
  for (size_t c = 0; c < thr.size(); ++c) {
    // Written as a negated comparison so that NaN fails it too. Infinity passes the comparison and
    // is caught by isfinite.
    if (!(thr[c] > 0.0f) || !std::isfinite(thr[c])) {
      throw ValueError(fmt::format(
          "residual threshold {} for band {} is not a positive finite number: a threshold of "
          "zero, below zero or NaN would turn every value into a correction",
          thr[c], c));
    }
  }
  return thr;
}

void check_batch_size(int64_t batch_size) {
  if (batch_size < 1) {
    throw ValueError(fmt::format("batch_size must be a positive integer, got {}", batch_size));
  }
}

// Divides the limit instead of multiplying the sizes, so huge sizes cannot overflow the check. For
// 32768 x 65536 pixels the product equals the limit and leaves room for kLimit / 2**31 = 1 band,
// so 1 passes and 2 are refused. Sizes of zero or less pass at once, which also keeps zero out of
// the divisions.
void check_frame_positions(int64_t height, int64_t width, int64_t bands) {
  constexpr int64_t kLimit = int64_t{1} << 31;
  const bool fits =
      height <= 0 || width <= 0 || bands <= 0 ||
      (height <= kLimit && width <= kLimit / height && bands <= kLimit / (height * width));
  if (!fits) {
    throw ValueError(fmt::format(
        "a frame of {} x {} pixels x {} bands holds more than 2**31 values; residual "
        "positions within a frame are stored as 32-bit deltas, so such a cube must be split "
        "into smaller chunks",
        height, width, bands));
  }
}

std::unique_ptr<ResidualFilter> engine_residual_filter() {
  return std::make_unique<EngineFilter>();
}

// The fast path uses the grid position itself as the pixel index. That holds only with one slot
// per position, a grid of the same size as the frame, and the same frame count. The masks must
// also agree, because this path does not look at the pixel mask again.
bool takes_fast_path(const ResidualPassInputs& in) {
  if (in.slots.slots() != 1) return false;
  if (in.cube_frames != in.frames || in.slots.height != in.grid_height ||
      in.slots.width != in.grid_width) {
    return false;
  }
  const auto& train = in.train_mask;
  const auto& pixels = in.slots.pixel_mask;
  if (!in.slots.has_pixel_mask || !in.masks_same_shape || pixels.size() != train.size()) {
    return false;
  }
  // Masks of 0 and 1 bytes compare as memory; other truth bytes value by value.
  if (!train.empty() && std::memcmp(train.data(), pixels.data(), train.size()) != 0) {
    for (size_t i = 0; i < train.size(); ++i) {
      if ((train[i] != 0) != (pixels[i] != 0)) return false;
    }
  }
  // Read last, so the variable can turn the fast path off but cannot force it on.
  return env_not_zero("ZEMAKIT_RESIDUAL_FAST_PATH");
}

ResidualResult residual_pass(const ResidualPassInputs& in, Predictor& model) {
  check_batch_size(in.batch_size);
  check_frame_positions(in.slots.height, in.slots.width, in.bands);
  const int64_t g = in.grid_height * in.grid_width;
  const int64_t ng = in.frames * g;
  in.queries.check(g, in.frames);
  const bool fast = takes_fast_path(in);
  ScanSpec spec{.bands = in.bands,
                .slots = in.slots,
                .identity_slots = fast,
                .denorm = in.denorm,
                .thresholds = in.thresholds};
  if (spec.slots.grid_width < 1) spec.slots.grid_width = 1;  // no grid: nothing is scanned
  const ErrorScan scan(std::move(spec));
  // Each row must hold one value per slot and band, because the scan steps through the references
  // by this width.
  if (in.values.cols != scan.width()) {
    throw ValueError(
        fmt::format("cpu_values rows hold {} values, expected {} (block slots x bands)",
                    in.values.cols, scan.width()));
  }
  // More rows than grid positions are accepted and fewer are not, as the fill would otherwise read
  // past the end.
  if (in.values.rows < ng) {
    throw IndexError(
        fmt::format("cpu_values has {} rows for {} grid positions", in.values.rows, ng));
  }
  const int64_t step = std::min(in.batch_size, kResidualStepMax);
  // Positions past the end of the train mask have no flag to read, so the scan ends at the shorter
  // of the two lengths.
  const int64_t scanned = std::min<int64_t>(ng, static_cast<int64_t>(in.train_mask.size()));

  print_line(fmt::format(" -> Total Pixels to scan: {}", ng));
  ScanTotals totals(static_cast<size_t>(in.bands));
  // Rounds up so the last, partly filled batch is run: 105 positions at 8 a batch make (105 + 7) /
  // 8 = 14.
  const int64_t batches = (ng + step - 1) / step;
  std::unique_ptr<Progress> bar = make_progress("Native Residual Stream", batches);
  // A filter that wants each batch whole on this thread rules out the overlap.
  const bool overlap = in.filter == nullptr || in.filter->concurrent();
  run_scan(batches, model, scan.width(), overlap,
           {.fill =
                [&](int64_t k, ScanBuffers& b) {
                  const int64_t start = k * step;
                  fill_trained_positions(in.train_mask, start, std::min(start + step, scanned), g,
                                         in.queries, &in.values, b);
                },
            .consume =
                [&](int64_t, ScanBuffers& b, ScanTotals& part) {
                  // The filter needs positions that are pixel indices, so it runs only on the fast
                  // path. Without a filter, or with the variable set to "0", the scan applies the
                  // thresholds itself.
                  if (fast && in.filter != nullptr && env_not_zero("ZEMAKIT_RESIDUAL_NATIVE")) {
                    filter_batch(scan, b.batch, b.preds, *in.filter, part);
                  } else {
                    scan.add(b.batch, b.preds, part);
                  }
                },
            .done =
                [&](int64_t) {
                  if (bar) bar->update(1);
                }},
           totals);
  bar.reset();
  // The percentage is taken over the whole unpadded cube, with untrained and masked pixels
  // included.
  const int64_t cube = in.cube_frames * in.slots.height * in.slots.width * in.bands;
  print_line(fmt::format(" -> Outlier escape track: {} values ({:.4f}% of values)",
                         totals.positions.size(), percent_of(totals.positions.size(), cube)));
  const int64_t n_valid = totals.valid_slots;
  return result_of(std::move(totals), n_valid);
}

// The other members read in_ and not the argument, which has been moved from by then, so in_ must
// be declared before them. The checks in the body run after scan_ has been built.
StreamingResidualScan::StreamingResidualScan(StreamingResidualInputs in, Predictor& model)
    : in_(std::move(in)),
      model_(model),
      scan_(ScanSpec{.bands = in_.bands,
                     .slots = in_.slots,
                     .identity_slots = false,
                     .denorm = in_.denorm,
                     .thresholds = in_.thresholds}),
      totals_(static_cast<size_t>(in_.bands)) {
  check_batch_size(in_.batch_size);
  check_frame_positions(in_.slots.height, in_.slots.width, in_.bands);
  if (in_.thresholds.empty()) throw ValueError("the streaming residual pass needs thresholds");
}

// Frames are numbered from t0 over the whole cube, while the group's values start at its own first
// frame. The size check comes before any total is touched.
void StreamingResidualScan::scan_group(int64_t t0, int64_t frames, std::span<const float> group) {
  const int64_t g = in_.grid_positions, w = scan_.width();
  if (static_cast<int64_t>(group.size()) != frames * g * w) {
    throw ValueError(fmt::format("a group of {} frames holds {} values, expected {} x {} x {}",
                                 frames, group.size(), frames, g, w));
  }
  in_.queries.check(g, t0 + frames);
  const int64_t step = std::min(in_.batch_size, kResidualStepMax);
  // Batches are cut within a frame because a ScanBatch names a single frame. With 12 positions and
  // a step of 5 there are 3 batches a frame, of 5, 5 and 2; batch 4 is then frame 1 of the group,
  // from position 5.
  const int64_t per_frame = (g + step - 1) / step;
  run_scan(frames * per_frame, model_, w, /*overlap=*/true,
           {.fill =
                [&](int64_t k, ScanBuffers& b) {
                  const int64_t i = k / per_frame, start = (k % per_frame) * step;
                  const int64_t end = std::min(start + step, g);
                  b.spatial.resize(static_cast<size_t>(end - start));
                  // There is no train mask here, so the batch simply lists every position from
                  // start up to end.
                  std::iota(b.spatial.begin(), b.spatial.end(), start);
                  // The references are read straight from the caller's group. Here i counts within
                  // the group, while the frame number adds t0 so that the query gets the right
                  // time.
                  b.batch = ScanBatch{.n = end - start,
                                      .frame = t0 + i,
                                      .spatial = b.spatial.data(),
                                      .contiguous = group.data() + (i * g + start) * w};
                  fill_scan_queries(in_.queries, b.batch, b.coords);
                },
            .consume = [&](int64_t, ScanBuffers& b,
                           ScanTotals& part) { scan_.add(b.batch, b.preds, part); },
            .done = [](int64_t) {}},
           totals_);
}

// No mask marks missing values when streaming, so the count comes from the slots found finite. The
// totals are moved out, so no group may be scanned after this.
ResidualResult StreamingResidualScan::finish() {
  const int64_t cube = in_.cube_frames * in_.slots.height * in_.slots.width * in_.bands;
  print_line(fmt::format(" -> Streaming outlier track: {} values ({:.4f}%)",
                         totals_.positions.size(), percent_of(totals_.positions.size(), cube)));
  const int64_t n_valid = totals_.finite_slots;
  return result_of(std::move(totals_), n_valid);
}

// A group size below 1 becomes one frame. For 3 frames in groups of 2 the reader is asked for
// frames 0 and 1, then for frame 2 alone.
ResidualResult streaming_residual_pass(StreamingResidualInputs in, int64_t frames, int64_t group,
                                       FrameReader& reader, Predictor& model) {
  group = std::max<int64_t>(1, group);
  StreamingResidualScan scan(std::move(in), model);
  std::unique_ptr<Progress> bar =
      make_progress("Native Streaming Residual", (frames + group - 1) / group);
  for (int64_t t0 = 0; t0 < frames; t0 += group) {
    const int64_t count = std::min(group, frames - t0);
    scan.scan_group(t0, count, reader.read(t0, count));
    if (bar) bar->update(1);
  }
  bar.reset();
  return scan.finish();
}

}  // namespace zema::encoder
