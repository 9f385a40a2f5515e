// What the compressor's residual and metrics steps take besides its state, and what they give
// back: the layout figures of meta_info and config, converted once by the caller, and the
// corrections and records a pass produced with the sums they were built from (so that a caller
// may build the records its own way). Plain values; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zema/encoder/measure/quality_metrics.h"
#include "zema/encoder/measure/residual_pass.h"

namespace zema::encoder {

// The training grid, the unpadded cube and the value ranges the passes read.
struct MeasureLayout {
  int64_t grid_height = 0;  // meta_info "height": block rows when blocks are used
  int64_t grid_width = 0;   // meta_info "width": block columns when blocks are used
  int64_t bands = 0;        // meta_info "n_bands"; a streaming source's n_bands
  int64_t frames = 0;       // frames of the grid: meta_info "timestamps"; the source's count
  int64_t cube_frames = 0, cube_height = 0, cube_width = 0;  // meta_info "original_shape"
  int64_t block_rows = 1, block_cols = 1;                    // config "block_size"
  bool use_log = false;                                      // meta_info "use_log"
  // meta_info "data_range": one (lower, upper) per band, or one pair for every band when
  // `shared_range` (the in-memory form only).
  std::vector<float> lower, upper;
  bool shared_range = false;

  int64_t grid_positions() const { return grid_height * grid_width; }
};

// A residual pass's corrections and sums, with the two records of the sums: errors of the
// model ("model") and errors left after correction ("residual"); none when nothing was
// measured.
struct MeasuredResiduals {
  ResidualResult result;
  std::optional<MetricsRecord> base, resid;
};

// The streaming sampled metrics: the sums over `count` measured slots, the record's source
// text and the record (none when nothing was measured).
struct MeasuredMetrics {
  ErrorSums sums;
  int64_t count = 0;
  std::string source;
  std::optional<MetricsRecord> record;
};

}  // namespace zema::encoder
