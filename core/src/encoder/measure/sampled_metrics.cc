/*
 * Measures how far a model's predictions lie from stored values, band by band, along two routes.
 * One picks masked positions from a table that holds all frames; the other is handed one frame's
 * values at a time and measures all its positions. Both take their scan settings from measure_spec
 * and split a frame into batches for run_scan: a fill callback describes the batch and writes its
 * query coordinates, and a consume callback adds the predictions' errors to totals. The totals
 * outlive the frame loop, so the result covers all frames scanned.
 */
#include "zema/encoder/measure/sampled_metrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>

#include "zema/base/env.h"
#include "zema/base/error.h"
#include "zema/base/progress.h"
#include "zema/encoder/measure/residual_pass.h"

namespace zema::encoder {
namespace {

// An unset variable yields 1048576. Zero and negative values throw, naming the variable, because
// the limits later serve as a divisor and a sample cap.
int64_t positive_env(const char* name) {
  const int64_t v = env_int(name, 1048576);
  if (v <= 0) throw ValueError(fmt::format("{} must be positive", name));
  return v;
}

// The slots are copied into the spec, so raising grid_width to 1 leaves the caller's value alone.
ScanSpec measure_spec(int64_t bands, const BlockSlots& slots, const Denormalization& denorm) {
  ScanSpec spec{
      .bands = bands, .slots = slots, .identity_slots = false, .denorm = denorm, .thresholds = {}};
  if (spec.slots.grid_width < 1) spec.slots.grid_width = 1;  // no grid: nothing is measured
  return spec;
}

}  // namespace

// Without a model there is no pass at all, whatever streaming says.
std::optional<PassSource> metrics_pass_source(bool has_model, bool streaming) {
  if (!has_model) return std::nullopt;
  return streaming ? PassSource::kStreaming : PassSource::kInMemory;
}

// The batch limit is read first, so when both variables are bad the error names that one.
SamplingLimits SamplingLimits::from_env() {
  SamplingLimits l;
  l.batch_max = positive_env("ZEMAKIT_NATIVE_QUALITY_BATCH_MAX");
  l.samples_per_frame = positive_env("ZEMAKIT_NATIVE_QUALITY_SAMPLES_PER_FRAME");
  return l;
}

SampledMetrics sampled_metrics(const SampledMetricsInputs& in, std::span<const int64_t> frames,
                               const SamplingLimits& limits, int64_t batch_size, Predictor& model) {
  check_batch_size(batch_size);
  if (limits.batch_max < 1 || limits.samples_per_frame < 1) {
    throw ValueError("sampling limits must be positive");
  }
  // The smaller limit wins: a batch_size of 1000 with a batch_max of 2 gives batches of two.
  const int64_t batch = std::min(batch_size, limits.batch_max);
  const int64_t per_frame = limits.samples_per_frame;
  const int64_t p = in.grid_positions;
  in.queries.check(p, in.frames);
  const ErrorScan scan(measure_spec(in.bands, in.slots, in.denorm));
  if (in.values.cols != scan.width()) {
    throw ValueError(
        fmt::format("cpu_values rows hold {} values, expected {} (block slots x bands)",
                    in.values.cols, scan.width()));
  }
  // Rows are stored frame after frame, p to a frame. Surplus rows are accepted; too few would let
  // a row index run past the table.
  if (in.values.rows < in.frames * p) {
    throw IndexError(
        fmt::format("cpu_values has {} rows for {} grid positions", in.values.rows, in.frames * p));
  }
  ScanTotals totals(static_cast<size_t>(in.bands));
  const auto mask_size = static_cast<int64_t>(in.train_mask.size());
  for (const int64_t t : frames) {
    // Both ends are clamped to the mask, so a short mask yields a shorter or empty span instead of
    // an overrun. With p = 4 and 6 mask entries, frame 1 covers 4 to 6 and frame 2 covers nothing.
    const int64_t first = std::min(t * p, mask_size), last = std::min(t * p + p, mask_size);
    const std::vector<int64_t> positions = sampled_positions(
        in.train_mask.subspan(static_cast<size_t>(first), static_cast<size_t>(last - first)),
        per_frame);
    const auto count = static_cast<int64_t>(positions.size());
    // The division rounds up: 3 positions in batches of 2 give (3 + 1) / 2 = 2 batches. A frame
    // without sampled positions gives 0.
    run_scan((count + batch - 1) / batch, model, scan.width(), /*overlap=*/true,
             {.fill =
                  [&](int64_t k, ScanBuffers& b) {
                    const int64_t a = k * batch, e = std::min(count, a + batch);
                    b.grid.resize(static_cast<size_t>(e - a));
                    // Sampled positions count from the start of their frame; adding t * p makes
                    // them table rows. Position 1 of frame 1 with p = 4 is row 5.
                    for (int64_t i = a; i < e; ++i) b.grid[i - a] = t * p + positions[i];
                    // The batch keeps a pointer into b.grid, so it is set after the resize, which
                    // may move the storage. fill_scan_queries then reads the finished batch.
                    b.batch = ScanBatch{
                        .n = e - a, .grid = b.grid.data(), .positions = p, .values = &in.values};
                    fill_scan_queries(in.queries, b.batch, b.coords);
                  },
              .consume = [&](int64_t, ScanBuffers& b,
                             ScanTotals& part) { scan.add(b.batch, b.preds, part); },
              .done = [](int64_t) {}},
             totals);
  }
  return SampledMetrics{std::move(totals.before), std::move(totals.finite), totals.finite_slots};
}

// scan_ and totals_ are built from in_, as the parameter has been moved from by then. This relies
// on in_ being declared ahead of them in the class.
StreamingMetricsScan::StreamingMetricsScan(StreamingMetricsInputs in, Predictor& model)
    : in_(std::move(in)),
      model_(model),
      scan_(measure_spec(in_.bands, in_.slots, in_.denorm)),
      totals_(static_cast<size_t>(in_.bands)) {
  check_batch_size(in_.batch_size);
}

// Adds one frame to the running totals. No mask applies here, and scanning the same frame twice
// counts it twice. A wrong value count throws before the totals change.
void StreamingMetricsScan::scan_frame(int64_t frame, std::span<const float> values) {
  const int64_t g = in_.grid_positions, w = scan_.width();
  if (static_cast<int64_t>(values.size()) != g * w) {
    throw ValueError(fmt::format("a frame holds {} values, expected {} positions x {} values",
                                 values.size(), g, w));
  }
  // Frame numbers start at 0, so frame f needs queries for f + 1 frames.
  in_.queries.check(g, frame + 1);
  const int64_t step = std::min(in_.batch_size, kResidualStepMax);
  run_scan((g + step - 1) / step, model_, w, /*overlap=*/true,
           {.fill =
                [&](int64_t k, ScanBuffers& b) {
                  // The last batch is cut at g: 4 positions with a step of 3 give 0 to 3 and 3 to
                  // 4.
                  const int64_t start = k * step, end = std::min(start + step, g);
                  b.spatial.resize(static_cast<size_t>(end - start));
                  std::iota(b.spatial.begin(), b.spatial.end(), start);
                  // Values are read in place from the caller's span, w per position, so a batch
                  // starting at position 3 with w = 2 begins at value 6.
                  b.batch = ScanBatch{.n = end - start,
                                      .frame = frame,
                                      .spatial = b.spatial.data(),
                                      .contiguous = values.data() + start * w};
                  fill_scan_queries(in_.queries, b.batch, b.coords);
                },
            .consume = [&](int64_t, ScanBuffers& b,
                           ScanTotals& part) { scan_.add(b.batch, b.preds, part); },
            .done = [](int64_t) {}},
           totals_);
}

StreamingMetrics streaming_sampled_metrics(StreamingMetricsInputs in,
                                           std::span<const int64_t> frames, FrameReader& reader,
                                           Predictor& model) {
  StreamingMetricsScan scan(std::move(in), model);
  // Each frame is scanned before the next one is read, so frames need not be held together.
  for (const int64_t t : frames) scan.scan_frame(t, reader.read(t, 1));
  return {scan.sums(), scan.count()};
}

std::optional<MetricsRecord> sampled_metrics_record(const SampledMetricsInputs& in,
                                                    int64_t n_frames, int64_t batch_size,
                                                    Predictor& model) {
  const std::vector<int64_t> frames = sampled_frames(n_frames, in.frames);
  const SamplingLimits limits = SamplingLimits::from_env();
  const SampledMetrics m = sampled_metrics(in, frames, limits, batch_size, model);
  // With nothing counted there is no record, rather than one with empty statistics.
  if (m.total == 0) return std::nullopt;
  // The text gives the number of frames sampled but the per-frame limit, not how many positions
  // were really used.
  return metrics_record_per_band(
      m.sums, m.counts, m.total,
      "sampled(" + frame_count_text(static_cast<int64_t>(frames.size())) + ", up to " +
          std::to_string(limits.samples_per_frame) + " spatial queries/frame)");
}

}  // namespace zema::encoder
