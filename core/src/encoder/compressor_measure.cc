// The compressor's residual and metrics steps over its state.
#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "zema/base/error.h"
#include "zema/encoder/compressor.h"
#include "zema/encoder/measure/sampled_metrics.h"
#include "zema/engine/engine_decoder.h"

namespace zema::encoder {
namespace {

// These names complete the error measured_model throws when there is no model yet, so it tells
// which step was asked for.
constexpr const char* kResidualStep = "residuals";
constexpr const char* kMetricsStep = "quality metrics";

// A field as a table in its stored float type (float16, float32, float64), anything else as
// float32 in `keep`.
ValueTable table_of(const HostArray& a, HostArray& keep, const char* name) {
  // The returned table points into `keep`, which the caller must hold for as long as it reads the
  // table. Float16 and float64 stay in place because the table can carry their type; an integer
  // array, for example, is converted to float32 first.
  if (a.ndim() != 2) {
    throw ValueError(fmt::format(
        "{} must be two-dimensional (positions x values), got {} dimensions", name, a.ndim()));
  }
  ValueType type = ValueType::kFloat32;
  keep = a;
  switch (a.type) {
    case Element::kFloat16:
      type = ValueType::kFloat16;
      break;
    case Element::kFloat64:
      type = ValueType::kFloat64;
      break;
    default:
      keep = converted(a, Element::kFloat32);
  }
  return {keep.data, a.shape[0], a.shape[1], type};
}

// An unset field fails before it is read.
void check_set(const HostArray& a, const char* name) {
  if (!a.is_set()) {
    throw ValueError(fmt::format("{} is not set: prepare the training data first", name));
  }
}

// Converts to one-byte flags and returns a view of them, so `keep` has to outlive the span.
std::span<const uint8_t> flags_of(const HostArray& a, HostArray& keep, const char* name) {
  check_set(a, name);
  keep = converted(a, Element::kBool);
  return keep.as<const uint8_t>();
}

// The spatial query table and the time table as float32, held by the scope's arrays.
struct Queries {
  // view() hands out spans into these arrays, so a Queries object must be a named local that lasts
  // through the pass. The number of coordinate columns is taken from the shape, not assumed to be
  // 2.
  HostArray coords, times;
  GridQueries view() const {
    return {coords.as<const float>(), coords.shape[1], times.as<const float>()};
  }
};

// The coordinates are held to their rank before shape[1] is read in view(). The times have no rank
// test, so they are checked for being set instead.
Queries queries_of(const CompressorState& s) {
  if (s.coords.ndim() != 2) {
    throw ValueError(fmt::format(
        "xyz_cache must be two-dimensional (positions x coordinates), got {} dimensions",
        s.coords.ndim()));
  }
  check_set(s.times, "time_lut");
  return {converted(s.coords, Element::kFloat32), converted(s.times, Element::kFloat32)};
}

// Brings the ranges to one per band. A shared range of 0 to 5 with 3 bands becomes lower 0, 0, 0
// and upper 5, 5, 5; without the shared flag, the number of lower ends must equal the bands. The
// slot count, rows x cols of a block, goes along because a model row holds every slot of a block.
Denormalization denorm_of(const MeasureLayout& l) {
  std::vector<float> lower = l.lower, upper = l.upper;
  if (l.shared_range && !lower.empty() && !upper.empty()) {
    // The clamp keeps a negative band count from turning into an enormous unsigned size.
    lower.assign(static_cast<size_t>(std::max<int64_t>(l.bands, 0)), l.lower[0]);
    upper.assign(lower.size(), l.upper[0]);
  } else if (static_cast<int64_t>(lower.size()) != l.bands) {
    throw ValueError(
        fmt::format("data_range has {} band ranges for {} bands", lower.size(), l.bands));
  }
  return Denormalization::from_ranges(lower, upper, l.block_rows * l.block_cols, l.use_log);
}

// A null pointer and an unset mask are treated alike: the slots then carry no pixel mask. When
// there is one, its flags live in `keep`, which must outlast the slots.
BlockSlots slots_of(const MeasureLayout& l, const HostArray* pixel_mask, HostArray& keep) {
  BlockSlots s;
  s.block_rows = l.block_rows;
  s.block_cols = l.block_cols;
  s.height = l.cube_height;
  s.width = l.cube_width;
  s.grid_width = l.grid_width;
  if (pixel_mask != nullptr && pixel_mask->is_set()) {
    s.pixel_mask = flags_of(*pixel_mask, keep, "_native_pixel_mask");
    s.has_pixel_mask = true;
  }
  return s;
}

// The prepared tables as the in-memory passes read them; the arrays hold what they view.
struct PreparedTables {
  // The kept arrays sit beside the views that point into them, so one object carries both and a
  // pass needs to hold nothing else alive.
  HostArray values_kept, mask_kept, pixels_kept;
  Queries queries;
  ValueTable values;
  std::span<const uint8_t> mask;
  BlockSlots slots;
};

PreparedTables prepared_tables(const CompressorState& s, const MeasureLayout& l) {
  PreparedTables t;
  t.values = table_of(s.values, t.values_kept, "cpu_values");
  t.mask = flags_of(s.mask, t.mask_kept, "cpu_mask");
  t.queries = queries_of(s);
  t.slots = slots_of(l, &s.pixel_mask, t.pixels_kept);
  return t;
}

// The tables and the figures both in-memory passes read. REQUIRES: `t` outlives `in`.
template <class Inputs>
void read_into(const PreparedTables& t, const MeasureLayout& l, Inputs& in) {
  // Copies views, not data. The denormalisation is left out, so each caller sets in.denorm itself.
  in.values = t.values;
  in.train_mask = t.mask;
  in.queries = t.queries.view();
  in.slots = t.slots;
  in.frames = l.frames;
  in.bands = l.bands;
}

// The values a model gives per query: blocks of 2 x 2 with 3 bands make 12.
int64_t row_width(const MeasureLayout& l) { return l.block_rows * l.block_cols * l.bands; }

// The model a pass calls, held for the pass (the slot may be set anew meanwhile); an engine
// model must give `width` values per query (a caller's model is held to its answers batch by
// batch).
std::shared_ptr<engine::ForwardModel> measured_model(const ModelSlot& slot, int64_t width,
                                                     const char* step) {
  std::shared_ptr<engine::ForwardModel> model = slot.model;
  if (model == nullptr) {
    throw RuntimeError(fmt::format("Build and train the Native model before computing {}.", step));
  }
  std::optional<int64_t> got;
  // Only the two engine classes are asked for their width. Another model leaves `got` empty, which
  // skips the comparison below.
  if (const auto* t = dynamic_cast<const engine::EngineTrainer*>(model.get())) {
    got = t->output_dim();
  } else if (const auto* d = dynamic_cast<const engine::EngineDecoder*>(model.get())) {
    got = d->out_dim();
  }
  if (got && *got != width) {
    throw ValueError(fmt::format(
        "the model gives {} values per query, expected {} (block slots x bands)", *got, width));
  }
  return model;
}

std::optional<MetricsRecord> record_of(const ErrorSums& s, int64_t count, std::string source) {
  return metrics_record(s.sq, s.abs, s.max, count, std::move(source));
}

// Both records use the same sample count, so the figures before and after the residual compare
// like with like. The sums are read before the result is moved out.
MeasuredResiduals measured(ResidualResult&& r) {
  MeasuredResiduals m;
  m.base = record_of(r.before, r.n_valid, "model");
  m.resid = record_of(r.after, r.n_valid, "residual");
  m.result = std::move(r);
  return m;
}

}  // namespace

// Passes on whether a model and a streaming source exist, not the objects themselves, so the
// choice can be made before any table is read.
PassSource Compressor::residual_source(const std::optional<std::string>& quantize,
                                       const std::string& quantize_shown) const {
  return residual_pass_source({.has_model = state_.model.is_set(),
                               .streaming = state_.streaming_source != nullptr,
                               .quantize = quantize,
                               .quantize_shown = quantize_shown});
}

std::optional<PassSource> Compressor::metrics_source() const {
  return metrics_pass_source(state_.model.is_set(), state_.streaming_source != nullptr);
}

// The layout's ranges are checked first, then the tables, then the model, so an error names the
// earliest problem. `t` owns what `in` points to and has to stay until residual_pass returns.
MeasuredResiduals Compressor::residuals_in_memory(const MeasureLayout& layout,
                                                  std::span<const float> thresholds,
                                                  int64_t batch_size,
                                                  ResidualFilter* filter) const {
  ResidualPassInputs in;
  in.denorm = denorm_of(layout);
  const PreparedTables t = prepared_tables(state_, layout);
  read_into(t, layout, in);
  in.thresholds = residual_thresholds(thresholds, layout.bands);
  in.grid_height = layout.grid_height;
  in.grid_width = layout.grid_width;
  in.cube_frames = layout.cube_frames;
  in.batch_size = batch_size;
  // Compares shapes as well as presence, and relies on the slots read just above. An unset pixel
  // mask gives false whatever the shapes are.
  in.masks_same_shape = in.slots.has_pixel_mask && state_.pixel_mask.shape == state_.mask.shape;
  in.filter = filter;
  // The shared pointer is kept in a local so that the model survives the whole pass, even if the
  // slot is given another one meanwhile.
  const auto model = measured_model(state_.model, row_width(layout), kResidualStep);
  return measured(residual_pass(in, *model));
}

// Takes coordinates, times and the model from the state, but neither values nor mask: the frames
// come through `reader`. The state may therefore lack prepared values here.
MeasuredResiduals Compressor::residuals_streaming(const MeasureLayout& layout,
                                                  std::span<const float> thresholds,
                                                  int64_t batch_size, int64_t group,
                                                  FrameReader& reader) const {
  StreamingResidualInputs in;
  in.denorm = denorm_of(layout);
  in.thresholds = residual_thresholds(thresholds, layout.bands);
  const Queries q = queries_of(state_);
  in.queries = q.view();
  in.grid_positions = layout.grid_positions();
  in.bands = layout.bands;
  in.cube_frames = layout.cube_frames;
  in.batch_size = batch_size;
  HostArray none;
  in.slots = slots_of(layout, nullptr, none);  // a streamed cube has no pixel mask
  const auto model = measured_model(state_.model, row_width(layout), kResidualStep);
  // A group of 0 or less is raised to 1, so each round covers at least one frame. `in` is moved,
  // but its spans still point into `q`, which stays here.
  return measured(streaming_residual_pass(std::move(in), layout.frames, std::max<int64_t>(group, 1),
                                          reader, *model));
}

void Compressor::block_slot_info(const MeasureLayout& layout, std::span<const int64_t> frames,
                                 std::span<const int64_t> spatial, std::span<uint8_t> valid,
                                 std::span<int64_t> pixels) const {
  HostArray mask;
  // The namespace is spelled out because the plain name would find this member function instead of
  // the free one.
  encoder::block_slot_info(slots_of(layout, &state_.pixel_mask, mask), frames, spatial, valid,
                           pixels);
}

std::optional<MetricsRecord> Compressor::quality_metrics_in_memory(const MeasureLayout& layout,
                                                                   int64_t n_frames,
                                                                   int64_t batch_size) const {
  SampledMetricsInputs in;
  in.denorm = denorm_of(layout);
  const PreparedTables t = prepared_tables(state_, layout);
  read_into(t, layout, in);
  in.grid_positions = layout.grid_positions();
  // The model pointer is a temporary that lasts until the end of this full expression, and thus
  // through the whole call.
  return sampled_metrics_record(in, n_frames, batch_size,
                                *measured_model(state_.model, row_width(layout), kMetricsStep));
}

MeasuredMetrics Compressor::quality_metrics_streaming(const MeasureLayout& layout, int64_t n_frames,
                                                      int64_t batch_size,
                                                      FrameReader& reader) const {
  // The frames are chosen before anything is read, and the same list drives both the pass and the
  // label below.
  const std::vector<int64_t> frames = sampled_frames(n_frames, layout.frames);
  StreamingMetricsInputs in;
  in.denorm = denorm_of(layout);
  const Queries q = queries_of(state_);
  in.queries = q.view();
  in.grid_positions = layout.grid_positions();
  in.bands = layout.bands;
  in.batch_size = batch_size;
  HostArray none;
  in.slots = slots_of(layout, nullptr, none);
  const StreamingMetrics m =
      streaming_sampled_metrics(std::move(in), frames, reader,
                                *measured_model(state_.model, row_width(layout), kMetricsStep));
  MeasuredMetrics out;
  out.sums = m.sums;
  out.count = m.count;
  // The label counts the frames actually chosen, which need not equal the n_frames asked for.
  out.source = "streaming-sampled(" + frame_count_text(static_cast<int64_t>(frames.size())) + ")";
  // The sums and the count are returned beside the record, so a caller still has the raw figures
  // when the optional record is empty.
  out.record = record_of(out.sums, out.count, out.source);
  return out;
}

}  // namespace zema::encoder
