// The residual pass: compares a trained field with its training values in physical units and
// turns every value that the field misses by at least its band's threshold into a sparse
// correction (value index ((t * H0 + y) * W0 + x) * C + c and residual), measuring the errors
// before and after correction on the way. The in-memory pass scans the prepared training
// table; the streaming scan takes groups of frames as the caller reads them.
// Non-finite residuals (a NaN reference, an overflowing prediction) are never corrections and
// add nothing to the sums, on every path.
// The passes run on the calling thread, which calls the model one batch at a time; each batch
// is de-normalised, compared and accumulated on oneTBB's workers. Progress and cancellation go
// through zema::make_progress and zema::check_cancel.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zema/encoder/measure/error_scan.h"
#include "zema/field/residual_filter.h"

namespace zema::encoder {

// Where a compressor's pass reads the training values.
enum class PassSource {
  kInMemory,   // the prepared training table
  kStreaming,  // the streaming source, frames read as the pass goes
};

// What a caller asks compute_residuals for, as facts.
struct ResidualRequest {
  bool has_model = false;
  bool streaming = false;  // a streaming source is set
  // The storage type asked for: its text when given as text, nullopt for another object.
  std::optional<std::string> quantize;
  std::string quantize_shown;  // how the request prints (str() of the object)
};

// The residual pass to run: RuntimeError "Build and train the Native model before computing
// residuals." without a model; the streaming pass when a source is set. Only int8 residual
// payloads are stored: any other request prints "Native residuals currently store int8
// residual payloads; ignoring quantize= <shown>" and is ignored.
PassSource residual_pass_source(const ResidualRequest& request);

// Grid positions per model call, whatever batch size is asked for.
inline constexpr int64_t kResidualStepMax = 65536;

// The per-band thresholds of a pass: one value repeated for every band, or exactly one per
// band (ValueError "residual threshold has {n} values for {C} bands" otherwise). A threshold
// that would select every value (zero, negative or NaN), or an infinite one, is a ValueError.
std::vector<float> residual_thresholds(std::span<const float> given, int64_t bands);

// ValueError unless a batch size is at least 1.
void check_batch_size(int64_t batch_size);

// ValueError when the frame-local positions (y * W + x) * C + c of an H x W x C frame do not
// fit the 32-bit deltas of the residual payload, before any value is scanned.
void check_frame_positions(int64_t height, int64_t width, int64_t bands);

// The 1x1 residual filter of the fast path (field/residual_filter.h's contract).
class ResidualFilter {
 public:
  virtual ~ResidualFilter() = default;
  // True when parts of one batch may be filtered on several threads at once; otherwise the
  // filter gets each batch whole, on the pass's thread.
  virtual bool concurrent() const = 0;
  virtual field::ResidualFilterResult filter(std::span<const int64_t> positions,
                                             std::span<const float> residuals,
                                             std::span<const float> thresholds) = 0;
};
// The engine's own filter, field::residual_filter_1x1.
std::unique_ptr<ResidualFilter> engine_residual_filter();

struct ResidualResult {
  std::vector<int64_t> positions;  // value indices, in scan order
  std::vector<float> values;       // reference minus prediction, physical units
  ErrorSums before, after;         // after: corrected values count as exact
  int64_t n_valid = 0;             // measured pixel slots
};

struct ResidualPassInputs {
  ValueTable values;                    // the training table, frames x positions rows
  std::span<const uint8_t> train_mask;  // non-zero where a grid position was trained on
  GridQueries queries;
  int64_t frames = 0;       // T, frames of the training grid
  int64_t grid_height = 0;  // Hb
  int64_t grid_width = 0;   // Wb
  int64_t bands = 0;        // C
  int64_t cube_frames = 0;  // T0 of the unpadded cube (H0, W0 are in slots)
  BlockSlots slots;         // with the pixel mask, when there is one
  Denormalization denorm;
  std::vector<float> thresholds;  // as residual_thresholds gives them
  int64_t batch_size = kResidualStepMax;
  // The pixel mask has the training mask's shape (the fast path compares them element-wise).
  bool masks_same_shape = false;
  // The filter of the fast path; null: the host branch. Not owned.
  ResidualFilter* filter = nullptr;
};

// Whether the in-memory pass takes the 1x1 fast path: one block slot, a grid equal to the
// unpadded cube, a pixel mask equal to the training mask, and ZEMAKIT_RESIDUAL_FAST_PATH not
// "0".
bool takes_fast_path(const ResidualPassInputs& in);

// The in-memory pass. Prints " -> Total Pixels to scan: {NG}" before the scan and
// " -> Outlier escape track: {N} values ({p:.4f}% of values)" after it.
ResidualResult residual_pass(const ResidualPassInputs& in, Predictor& model);

struct StreamingResidualInputs {
  GridQueries queries;
  int64_t grid_positions = 0;  // G, block positions per frame
  int64_t bands = 0;           // C
  int64_t cube_frames = 0;     // T0 of the unpadded cube
  BlockSlots slots;            // no pixel mask: every in-frame slot is valid
  Denormalization denorm;
  std::vector<float> thresholds;
  int64_t batch_size = kResidualStepMax;
};

// The streaming pass, fed one group of frames at a time. Slots whose residuals are all
// non-finite (where a streamed frame has no data) are not counted as measured.
class StreamingResidualScan {
 public:
  // Checks the inputs (thresholds, batch size, frame positions) before any frame is read.
  StreamingResidualScan(StreamingResidualInputs in, Predictor& model);

  // group: `frames` frames from global frame t0, each grid_positions rows of block slots x
  // bands normalised values (the training layout). ValueError when the size disagrees.
  void scan_group(int64_t t0, int64_t frames, std::span<const float> group);
  // Prints " -> Streaming outlier track: {N} values ({p:.4f}%)" and returns the result.
  ResidualResult finish();

 private:
  StreamingResidualInputs in_;
  Predictor& model_;
  ErrorScan scan_;
  ScanTotals totals_;
};

// The whole streaming pass: `frames` frames read in groups of `group` frames (at least 1),
// with a progress bar "Native Streaming Residual" of one step per group.
ResidualResult streaming_residual_pass(StreamingResidualInputs in, int64_t frames, int64_t group,
                                       FrameReader& reader, Predictor& model);

}  // namespace zema::encoder
