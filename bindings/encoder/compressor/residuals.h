// ZEMACompressor: the residual pass (in memory and streaming), the block-slot mapping and the
// quality metrics. The fields are read and converted here; the passes run whole in core
// (zema/encoder/measure/residual_pass.h, sampled_metrics.h) without the GIL. The streaming passes read
// their frames through a PythonFrameReader over the source and the training transform.
#pragma once

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "bindings/encoder/compressor/compressor.h"
#include "bindings/encoder/compressor/residual_models.h"
#include "zema/base/output.h"
#include "zema/base/progress.h"
#include "zema/encoder/prepare/block_slots.h"
#include "zema/encoder/measure/quality_metrics.h"
#include "zema/encoder/measure/residual_pass.h"
#include "zema/encoder/measure/sampled_metrics.h"

namespace zema::pyb::compressor {
namespace measure {

// ---- the fields the passes read ----

inline py::object meta_info(py::handle self) { return field(self, "meta_info"); }

inline int64_t meta_int(py::handle meta, const char* key) { return py_int(meta[py::str(key)]); }

inline bool use_log(py::handle meta) { return py_truth(meta.attr("get")("use_log", false)); }

// meta_info "original_shape" entries 0, 1 and 2: frames, rows and columns of the cube.
struct CubeShape {
  int64_t frames = 0, height = 0, width = 0;
};
inline CubeShape cube_shape(py::handle meta) {
  py::object shape = meta[py::str("original_shape")];
  return {py_int(shape[py::int_(0)]), py_int(shape[py::int_(1)]), py_int(shape[py::int_(2)])};
}

// The pixel mask of the in-memory preparation, when there is one.
inline std::optional<MaskBytes> pixel_mask(py::handle self) {
  py::object m = field_or(self, "_native_pixel_mask", py::none());
  if (m.is_none()) return std::nullopt;
  return mask_bytes(m);
}

inline encoder::BlockSlots block_slots(py::handle self, py::handle meta, const CubeShape& cube,
                                       const MaskBytes* mask) {
  const auto [bh, bw] = block_size(self);
  encoder::BlockSlots s{.block_rows = bh,
                        .block_cols = bw,
                        .height = cube.height,
                        .width = cube.width,
                        .grid_width = meta_int(meta, "width")};
  if (mask != nullptr) {
    s.pixel_mask = mask->bytes();
    s.has_pixel_mask = true;
  }
  return s;
}

struct Ranges {
  std::vector<float> lower, upper;
};

inline void check_range_count(size_t pairs, int64_t bands) {
  if (static_cast<int64_t>(pairs) != bands) {
    throw ValueError("data_range has " + std::to_string(pairs) + " band ranges for " +
                     std::to_string(bands) + " bands");
  }
}

// meta_info "data_range": one [min, max] pair per band (lists or tuples), or one pair for all.
inline Ranges data_range(py::handle meta, int64_t bands) {
  py::object dr = meta[py::str("data_range")];
  Ranges r;
  const bool per_band = py::len(dr) > 0 && (py::isinstance<py::list>(dr[py::int_(0)]) ||
                                            py::isinstance<py::tuple>(dr[py::int_(0)]));
  if (per_band) {
    for (py::handle pair : dr) {
      r.lower.push_back(static_cast<float>(py_float(pair[py::int_(0)])));
      r.upper.push_back(static_cast<float>(py_float(pair[py::int_(1)])));
    }
    check_range_count(r.lower.size(), bands);
  } else {
    r.lower.assign(static_cast<size_t>(bands), static_cast<float>(py_float(dr[py::int_(0)])));
    r.upper.assign(static_cast<size_t>(bands), static_cast<float>(py_float(dr[py::int_(1)])));
  }
  return r;
}

// The streaming form: a float32 array of one (min, max) row per band.
inline Ranges data_range_per_band(py::handle meta, int64_t bands) {
  py::array a =
      contiguous(numpy().attr("asarray")(meta[py::str("data_range")], "float32"), "float32");
  if (a.ndim() != 2 || a.shape(1) != 2) {
    throw ValueError("data_range must hold one [min, max] pair per band");
  }
  check_range_count(static_cast<size_t>(a.shape(0)), bands);
  const float* v = static_cast<const float*>(a.data());
  Ranges r;
  for (int64_t c = 0; c < bands; ++c) {
    r.lower.push_back(v[2 * c]);
    r.upper.push_back(v[2 * c + 1]);
  }
  return r;
}

// The thresholds as given: a list, tuple or array flattened, anything else one number.
inline std::vector<float> threshold_values(py::handle threshold) {
  py::module_ np = numpy();
  if (py::isinstance<py::list>(threshold) || py::isinstance<py::tuple>(threshold) ||
      py::isinstance(threshold, np.attr("ndarray"))) {
    py::array a =
        contiguous(np.attr("asarray")(threshold, "float32").attr("reshape")(-1), "float32");
    const auto s = span_of_array<float>(a);
    return {s.begin(), s.end()};
  }
  return {static_cast<float>(py_float(threshold))};
}

// The engine's residual filter as the fast path may use it (core decides whether it does):
// the built-in one in core, a stand-in through Python, none when the engine is missing or
// lacks it.
inline PyObject*& builtin_filter() {
  static PyObject* f = nullptr;  // kept for the life of the process
  return f;
}

inline std::unique_ptr<encoder::ResidualFilter> residual_filter() {
  py::object native;
  try {
    native = py::module_::import("zemakit._native");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    return nullptr;
  }
  py::object f = py::getattr(native, "native_residual_filter_1x1", py::none());
  if (f.is_none()) return nullptr;
  if (f.ptr() == builtin_filter()) return encoder::engine_residual_filter();
  return std::make_unique<PythonFilter>(f);
}

// ---- results ----

inline py::object metrics_dict(const encoder::MetricsRecord& r, py::object source) {
  py::dict d;
  d["unit"] = "physical";
  d["source"] = std::move(source);
  d["n_valid"] = py::int_(r.n_valid);
  py::list bands;
  for (const encoder::BandMetrics& b : r.bands) {
    py::dict e;
    e["rmse"] = py::float_(b.rmse);
    e["mae"] = py::float_(b.mae);
    e["max"] = py::float_(b.max);
    if (b.n_valid) e["n_valid"] = py::int_(*b.n_valid);
    bands.append(e);
  }
  d["bands"] = bands;
  return d;
}

inline std::vector<double> float64_values(py::handle v) {
  py::array a = contiguous(numpy().attr("asarray")(v, "float64").attr("reshape")(-1), "float64");
  const auto s = span_of_array<double>(a);
  return {s.begin(), s.end()};
}

inline py::object finalize_metrics(py::handle sse, py::handle sae, py::handle max_error,
                                   py::handle count, py::handle source) {
  const int64_t n = py_int(count);
  if (n <= 0) return py::none();
  const std::vector<double> sq = float64_values(sse), ab = float64_values(sae),
                            mx = float64_values(max_error);
  std::optional<encoder::MetricsRecord> r = encoder::metrics_record(sq, ab, mx, n, "");
  return metrics_dict(*r, py::reinterpret_borrow<py::object>(source));
}

// Sets the two records of a residual pass through _finalize_numpy_metrics, base first, and
// returns (positions, values).
inline py::tuple residual_outcome(py::handle self, encoder::ResidualResult&& r) {
  py::object finalize = self.attr("_finalize_numpy_metrics");
  const int64_t n = r.n_valid;
  py::object base = finalize(float64_array(r.before.sq), float64_array(r.before.abs),
                             float64_array(r.before.max), n, "model");
  py::object resid = finalize(float64_array(r.after.sq), float64_array(r.after.abs),
                              float64_array(r.after.max), n, "residual");
  py::array_t<int64_t> positions = owning_array(std::move(r.positions));
  py::array_t<float> values = owning_array(std::move(r.values));
  self.attr("_quality_metrics_base") = base;
  self.attr("_quality_metrics_resid") = resid;
  return py::make_tuple(positions, values);
}

// ---- the methods ----

inline bool streaming(py::handle self) {
  return !field_or(self, "streaming_source", py::none()).is_none();
}

inline py::object compute_residuals(py::handle self, py::handle threshold, py::handle batch_size,
                                    py::handle quantize) {
  encoder::ResidualRequest request;
  request.has_model = !field(self, "model").is_none();
  request.streaming = streaming(self);
  if (py::isinstance<py::str>(quantize)) request.quantize = utf8_of(quantize);
  request.quantize_shown = utf8_of(py::str(quantize));
  if (encoder::residual_pass_source(request) == encoder::PassSource::kStreaming) {
    return self.attr("_compute_residuals_native_streaming")(threshold, batch_size);
  }
  return self.attr("_compute_residuals_native")(threshold, batch_size);
}

inline py::object compute_quality_metrics(py::handle self, py::handle n_frames,
                                          py::handle batch_size) {
  const std::optional<encoder::PassSource> source =
      encoder::metrics_pass_source(!field(self, "model").is_none(), streaming(self));
  if (!source) return py::none();
  if (*source == encoder::PassSource::kStreaming) {
    return self.attr("_compute_quality_metrics_native_streaming")(n_frames, batch_size);
  }
  return self.attr("_compute_quality_metrics_native")(n_frames, batch_size);
}

inline py::tuple residuals_in_memory(py::handle self, py::handle threshold, py::handle batch_size) {
  py::object meta = meta_info(self);
  const int64_t bands = meta_int(meta, "n_bands");
  const Ranges ranges = data_range(meta, bands);
  const auto [bh, bw] = block_size(self);
  ReferenceRows values = reference_rows(field(self, "cpu_values"), "cpu_values");
  MaskBytes train = mask_bytes(field(self, "cpu_mask"));
  QueryTables tables = query_tables(field(self, "xyz_cache"), field(self, "time_lut"), true);
  encoder::ResidualPassInputs in;
  in.thresholds = encoder::residual_thresholds(threshold_values(threshold), bands);
  in.frames = static_cast<int64_t>(py::len(meta[py::str("timestamps")]));
  in.grid_height = meta_int(meta, "height");
  in.grid_width = meta_int(meta, "width");
  const CubeShape cube = cube_shape(meta);
  in.batch_size = py_int(batch_size);
  const bool log = use_log(meta);
  const std::optional<MaskBytes> pixels = pixel_mask(self);

  in.values = values.rows;
  in.train_mask = train.bytes();
  in.queries = tables.queries();
  in.bands = bands;
  in.cube_frames = cube.frames;
  in.slots = block_slots(self, meta, cube, pixels ? &*pixels : nullptr);
  in.denorm = encoder::Denormalization::from_ranges(ranges.lower, ranges.upper, bh * bw, log);
  in.masks_same_shape = pixels && pixels->shape == train.shape;
  std::unique_ptr<encoder::ResidualFilter> filter = residual_filter();
  in.filter = filter.get();
  ModelPredictor model(field(self, "model"), bh * bw * bands);
  encoder::ResidualResult r;
  {
    py::gil_scoped_release nogil;
    r = encoder::residual_pass(in, model.get());
  }
  return residual_outcome(self, std::move(r));
}

inline py::tuple residuals_streaming(py::handle self, py::handle threshold, py::handle batch_size) {
  py::object source = field(self, "streaming_source");
  py::object meta = meta_info(self);
  const int64_t bands = py_int(source.attr("n_bands"));
  const auto [bh, bw] = block_size(self);
  const Ranges ranges = data_range_per_band(meta, bands);
  encoder::StreamingResidualInputs in;
  in.thresholds = encoder::residual_thresholds(threshold_values(threshold), bands);
  const int64_t frames = py_int(source.attr("n_timesteps"));
  in.grid_positions = meta_int(meta, "height") * meta_int(meta, "width");
  const CubeShape cube = cube_shape(meta);
  in.batch_size = py_int(batch_size);
  const int64_t group =
      std::max<int64_t>(1, py_int(field_or(self, "_streaming_chunk_size", py::int_(24))));
  QueryTables tables = query_tables(field(self, "xyz_cache"), field(self, "time_lut"), false);
  const bool log = use_log(meta);

  in.queries = tables.queries();
  in.bands = bands;
  in.cube_frames = cube.frames;
  in.slots = block_slots(self, meta, cube, nullptr);  // streaming: no pixel mask
  in.denorm = encoder::Denormalization::from_ranges(ranges.lower, ranges.upper, bh * bw, log);
  ModelPredictor model(field(self, "model"), bh * bw * bands);
  PythonFrameReader reader(py::reinterpret_borrow<py::object>(self), /*as_list=*/false);
  encoder::ResidualResult r;
  {
    py::gil_scoped_release nogil;
    r = encoder::streaming_residual_pass(std::move(in), frames, group, reader, model.get());
  }
  return residual_outcome(self, std::move(r));
}

inline py::tuple block_slot_info(py::handle self, py::handle frame_indices,
                                 py::handle block_spatial_indices) {
  py::object meta = meta_info(self);
  const CubeShape cube = cube_shape(meta);
  const std::optional<MaskBytes> pixels = pixel_mask(self);
  const encoder::BlockSlots slots = block_slots(self, meta, cube, pixels ? &*pixels : nullptr);
  py::module_ np = numpy();
  py::array frames = contiguous(np.attr("asarray")(frame_indices).attr("reshape")(-1), "int64");
  py::array spatial =
      contiguous(np.attr("asarray")(block_spatial_indices).attr("reshape")(-1), "int64");
  const auto n = static_cast<py::ssize_t>(frames.size());
  const auto p = static_cast<py::ssize_t>(slots.slots());
  auto [valid, vs] = new_array<bool>({n, p});
  auto [index, is] = new_array<int64_t>({n, p});
  {
    py::gil_scoped_release nogil;
    encoder::block_slot_info(slots, span_of_array<int64_t>(frames), span_of_array<int64_t>(spatial),
                             {reinterpret_cast<uint8_t*>(vs.data()), vs.size()}, is);
  }
  return py::make_tuple(valid, index);
}

inline py::object metrics_in_memory(py::handle self, py::handle n_frames, py::handle batch_size) {
  py::object meta = meta_info(self);
  const int64_t bands = meta_int(meta, "n_bands");
  const Ranges ranges = data_range(meta, bands);
  const auto [bh, bw] = block_size(self);
  ReferenceRows values = reference_rows(field(self, "cpu_values"), "cpu_values");
  MaskBytes train = mask_bytes(field(self, "cpu_mask"));
  QueryTables tables = query_tables(field(self, "xyz_cache"), field(self, "time_lut"), true);
  encoder::SampledMetricsInputs in;
  in.frames = static_cast<int64_t>(py::len(meta[py::str("timestamps")]));
  in.grid_positions = meta_int(meta, "height") * meta_int(meta, "width");
  const int64_t frames = py_int(n_frames), batch = py_int(batch_size);
  const bool log = use_log(meta);
  const CubeShape cube = cube_shape(meta);
  const std::optional<MaskBytes> pixels = pixel_mask(self);

  in.values = values.rows;
  in.train_mask = train.bytes();
  in.queries = tables.queries();
  in.bands = bands;
  in.slots = block_slots(self, meta, cube, pixels ? &*pixels : nullptr);
  in.denorm = encoder::Denormalization::from_ranges(ranges.lower, ranges.upper, bh * bw, log);
  ModelPredictor model(field(self, "model"), bh * bw * bands);
  std::optional<encoder::MetricsRecord> r;
  {
    py::gil_scoped_release nogil;
    r = encoder::sampled_metrics_record(in, frames, batch, model.get());
  }
  if (!r) return py::none();
  return metrics_dict(*r, py::str(r->source));
}

inline py::object metrics_streaming(py::handle self, py::handle n_frames, py::handle batch_size) {
  py::object source = field(self, "streaming_source");
  py::object meta = meta_info(self);
  const int64_t bands = py_int(source.attr("n_bands"));
  const auto [bh, bw] = block_size(self);
  const Ranges ranges = data_range_per_band(meta, bands);
  const int64_t t_count = py_int(source.attr("n_timesteps"));
  encoder::StreamingMetricsInputs in;
  in.grid_positions = meta_int(meta, "height") * meta_int(meta, "width");
  const std::vector<int64_t> frames = encoder::sampled_frames(py_int(n_frames), t_count);
  in.batch_size = py_int(batch_size);
  const bool log = use_log(meta);
  QueryTables tables = query_tables(field(self, "xyz_cache"), field(self, "time_lut"), false);
  const CubeShape cube = cube_shape(meta);

  in.queries = tables.queries();
  in.bands = bands;
  in.slots = block_slots(self, meta, cube, nullptr);  // streaming: no pixel mask
  in.denorm = encoder::Denormalization::from_ranges(ranges.lower, ranges.upper, bh * bw, log);
  ModelPredictor model(field(self, "model"), bh * bw * bands);
  PythonFrameReader reader(py::reinterpret_borrow<py::object>(self), /*as_list=*/true);
  encoder::StreamingMetrics m;
  {
    py::gil_scoped_release nogil;
    m = encoder::streaming_sampled_metrics(std::move(in), frames, reader, model.get());
  }
  return self.attr("_finalize_numpy_metrics")(
      float64_array(m.sums.sq), float64_array(m.sums.abs), float64_array(m.sums.max), m.count,
      "streaming-sampled(" + encoder::frame_count_text(static_cast<int64_t>(frames.size())) + ")");
}

}  // namespace measure

inline void add_residuals(py::module_& m, Class& cls) {
  // The types of the models the passes call in core, and the engine's own filter.
  py::module_::import("zemakit.reader.engine_decoder");
  py::module_::import("zemakit.encoder.engine_trainer");
  try {
    py::object f = py::module_::import("zemakit._native").attr("native_residual_filter_1x1");
    measure::builtin_filter() = f.release().ptr();
  } catch (py::error_already_set&) {
  }

  cls.def("compute_residuals", &measure::compute_residuals, py::arg("threshold") = 0.005,
          py::arg("batch_size") = 1048576, py::arg("quantize") = "int8",
          R"doc(Sparse corrections where the model misses the training values.

Every valid value whose error (reference minus prediction, physical units) is at least its
band's threshold becomes a correction. Also sets ``_quality_metrics_base`` (errors of the
model) and ``_quality_metrics_resid`` (errors left after correction).

Parameters
----------
threshold : float or sequence of float
    One threshold for every band, or one per band, in physical units; positive and finite.
batch_size : int
    Grid positions per model evaluation (at most 65536 are used).
quantize : str
    Only "int8" is stored; another value is reported and ignored.

Returns
-------
positions : numpy.ndarray of int64
    Value index ((t * H + y) * W + x) * C + c of each correction.
values : numpy.ndarray of float32
    The amount to add to the decoded value.

Raises
------
RuntimeError
    When no model was built.
ValueError
    A threshold count other than 1 or the band count, a threshold that is not a positive
    finite number, a batch size below 1, or a frame too large for 32-bit positions.
)doc");
  cls.def("_compute_residuals_native", &measure::residuals_in_memory, py::arg("threshold"),
          py::arg("batch_size"), "The in-memory residual pass over the prepared training table.");
  cls.def("_compute_residuals_native_streaming", &measure::residuals_streaming,
          py::arg("threshold"), py::arg("batch_size"),
          "The residual pass over the streaming source, one group of frames at a time.");
  cls.def("_native_block_slot_info", &measure::block_slot_info, py::arg("frame_indices"),
          py::arg("block_spatial_indices"),
          R"doc(The unpadded pixels of the block slots of grid positions.

Returns
-------
valid : numpy.ndarray of bool, (n, block slots)
    True where the slot is a pixel inside the unpadded frame that the pixel mask (when
    there is one) marks valid.
pixels : numpy.ndarray of int64, (n, block slots)
    The flat pixel index (t * H + y) * W + x of every slot.
)doc");
  cls.def(
      "_finalize_numpy_metrics",
      [](py::handle, py::handle sse, py::handle sae, py::handle max_error, py::handle count,
         py::handle source) {
        return measure::finalize_metrics(sse, sae, max_error, count, source);
      },
      py::arg("sse"), py::arg("sae"), py::arg("max_error"), py::arg("count"), py::arg("source"),
      "The quality-metrics record of per-band error sums over a shared count; None when the "
      "count is 0 or below.");
  cls.def(
      "compute_quality_metrics", &measure::compute_quality_metrics, py::arg("n_frames") = 24, py::arg("batch_size") = 1048576,
      R"doc(Per-band errors of the model on frames sampled evenly over time.

Returns
-------
dict or None
    The quality-metrics record (rmse, mae and max per band, physical units), or None when
    there is no model or nothing was measured.

Raises
------
ValueError
    A negative frame count, a batch size below 1, or a sampling limit
    (ZEMAKIT_NATIVE_QUALITY_BATCH_MAX, ZEMAKIT_NATIVE_QUALITY_SAMPLES_PER_FRAME) below 1.
)doc");
  cls.def("_compute_quality_metrics_native", &measure::metrics_in_memory, py::arg("n_frames"),
          py::arg("batch_size"), "The sampled metrics over the prepared training table.");
  cls.def("_compute_quality_metrics_native_streaming", &measure::metrics_streaming,
          py::arg("n_frames"), py::arg("batch_size"),
          "The sampled metrics over the streaming source, one frame at a time.");
}

}  // namespace zema::pyb::compressor
