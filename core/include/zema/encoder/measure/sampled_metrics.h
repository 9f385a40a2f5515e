// The sampled quality metrics: how well the current model reproduces its training values,
// per band and in physical units, on a deterministic sample (frames spread evenly over time
// and, in memory, an evenly strided subset of each frame's valid positions). Only valid block
// slots are measured and only finite errors are counted, in memory and streaming alike.
// Runs on the calling thread, which calls the model one batch at a time; each batch is
// measured on oneTBB's workers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zema/encoder/measure/error_scan.h"
#include "zema/encoder/measure/quality_metrics.h"
#include "zema/encoder/measure/residual_pass.h"

namespace zema::encoder {

// The sampled metrics pass to run (PassSource: residual_pass.h): nullopt without a model,
// where there is nothing to measure; the streaming pass when a source is set.
std::optional<PassSource> metrics_pass_source(bool has_model, bool streaming);

struct SampledMetricsInputs {
  ValueTable values;                    // the training table, frames x positions rows
  std::span<const uint8_t> train_mask;  // non-zero where a grid position is valid
  GridQueries queries;
  int64_t frames = 0;          // T
  int64_t grid_positions = 0;  // P, positions per frame
  int64_t bands = 0;           // C
  BlockSlots slots;
  Denormalization denorm;
};

struct SampledMetrics {
  ErrorSums sums;
  std::vector<int64_t> counts;  // finite errors per band
  int64_t total = 0;            // measured slots with at least one finite error
};

// The sampling limits of the in-memory pass from ZEMAKIT_NATIVE_QUALITY_BATCH_MAX and
// ZEMAKIT_NATIVE_QUALITY_SAMPLES_PER_FRAME (default 1048576 each; ValueError "... must be
// positive" at 0 or below, the batch variable first).
struct SamplingLimits {
  int64_t batch_max = 0;
  int64_t samples_per_frame = 0;
  static SamplingLimits from_env();
};

// The in-memory pass over `frames` (as sampled_frames gives them): at most
// limits.samples_per_frame positions per frame and min(batch_size, limits.batch_max) queries
// per model call. ValueError for a batch size below 1.
SampledMetrics sampled_metrics(const SampledMetricsInputs& in, std::span<const int64_t> frames,
                               const SamplingLimits& limits, int64_t batch_size, Predictor& model);

// The whole in-memory pass as a record: the frames sampled_frames picks for `n_frames` (a
// negative count is its ValueError), the limits of the environment, and a record with
// per-band counts whose source reads "sampled(<n> frame[s], up to <m> spatial queries/frame)";
// nullopt when nothing was counted.
// REQUIRES: in.frames is set; the frame selection is made here.
std::optional<MetricsRecord> sampled_metrics_record(const SampledMetricsInputs& in,
                                                    int64_t n_frames, int64_t batch_size,
                                                    Predictor& model);

struct StreamingMetricsInputs {
  GridQueries queries;
  int64_t grid_positions = 0;  // P
  int64_t bands = 0;           // C
  BlockSlots slots;            // no pixel mask: every in-frame slot is valid
  Denormalization denorm;
  int64_t batch_size = 65536;  // capped at 65536
};

// The streaming pass, fed one frame at a time; every position of a frame is measured.
class StreamingMetricsScan {
 public:
  // ValueError for a batch below 1.
  StreamingMetricsScan(StreamingMetricsInputs in, Predictor& model);

  // values: grid_positions rows of the frame in the training layout. ValueError when the
  // size disagrees.
  void scan_frame(int64_t frame, std::span<const float> values);
  const ErrorSums& sums() const { return totals_.before; }
  // Measured slots with at least one finite error (where a streamed frame has no data,
  // every error is NaN).
  int64_t count() const { return totals_.finite_slots; }

 private:
  StreamingMetricsInputs in_;
  Predictor& model_;
  ErrorScan scan_;
  ScanTotals totals_;
};

// The whole streaming pass over the selected `frames` (ascending), each read alone.
struct StreamingMetrics {
  ErrorSums sums;
  int64_t count = 0;  // as StreamingMetricsScan::count
};
StreamingMetrics streaming_sampled_metrics(StreamingMetricsInputs in,
                                           std::span<const int64_t> frames, FrameReader& reader,
                                           Predictor& model);

}  // namespace zema::encoder
