// ZEMACompressor: the residual pass (in memory and streaming), the block-slot mapping and the
// quality metrics. The passes run whole in core over the compressor's state (Compressor's
// residual and metrics steps) without the GIL; this header converts the arguments and puts
// the results on the object. A pass or the record builder a caller replaced by name is called
// in place of core's.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "bindings/common/python_filter.h"
#include "bindings/common/python_frames.h"
#include "bindings/encoder/compressor/compressor.h"
#include "bindings/encoder/compressor/residual_models.h"

namespace zema::pyb::compressor {
namespace measure {

// Each pass turns its Python arguments into plain values, runs one step on the core object without
// the GIL while the model is kept in use, and wraps the outcome as numpy arrays or a dict. The two
// public entry points first ask core which source applies, then choose the streaming or in-memory
// pass by method name, so a method replaced from Python wins over the built-in one. Residual
// passes also leave two metrics records on the object as a side effect. Registration remembers the
// built-in methods whose replacement is looked for later.
inline encoder::Compressor& core(py::handle self) { return self.cast<encoder::Compressor&>(); }

// The record of `sums` over `count`: core's, or a replaced _finalize_numpy_metrics's.
inline py::object finalized(py::handle self, const encoder::ErrorSums& sums, int64_t count,
                            const std::string& source,
                            const std::optional<encoder::MetricsRecord>& record) {
  // The record core already built is used unless the builder was replaced; an empty one becomes
  // None.
  if (!replaced(self, "_finalize_numpy_metrics")) return metrics_dict(record);
  using Sums = std::vector<double>;
  // `sums` is const and belongs to the caller, so each vector is copied before its array takes
  // ownership. The order, squared then absolute then maximum, matches the sse, sae and max_error
  // parameters of the Python method.
  return self.attr("_finalize_numpy_metrics")(owning_array(Sums(sums.sq)),
                                              owning_array(Sums(sums.abs)),
                                              owning_array(Sums(sums.max)), count, source);
}

// Sets the two records of a residual pass, base first, and returns (positions, values).
inline py::tuple residual_outcome(py::handle self, encoder::MeasuredResiduals&& m) {
  encoder::ResidualResult& r = m.result;
  // `before` holds the errors of the model alone and `after` those left once the corrections
  // apply; both are taken over the same count of valid values. A replaced builder is therefore
  // called twice, first with "model" and then with "residual".
  py::object base = finalized(self, r.before, r.n_valid, "model", m.base);
  py::object resid = finalized(self, r.after, r.n_valid, "residual", m.resid);
  // The vectors are moved, so large results reach numpy without a copy, and `r.positions` and
  // `r.values` must not be read after this.
  py::tuple out =
      py::make_tuple(owning_array(std::move(r.positions)), owning_array(std::move(r.values)));
  // Both attributes are set last: if a builder raises, the records of the previous pass stay in
  // place as a pair.
  self.attr("_quality_metrics_base") = base;
  self.attr("_quality_metrics_resid") = resid;
  return out;
}

// The streaming source's frames, through the transform streaming training uses.
inline PythonFrameReader frame_reader(py::handle self, bool as_list) {
  // The transform is fetched from the object at call time, so an override on a subclass or
  // instance is the one used.
  return PythonFrameReader(field(self, "streaming_source"),
                           self.attr("_transform_native_streaming_pool"), as_list);
}

// Runs `step` on the core object without the GIL, the model held for it.
template <class F>
auto with_model(py::handle self, F&& step) {
  // This must outlive the core call. It is built before the GIL is released and destroyed after it
  // is taken back, which matters because it deals with Python state at both ends.
  ModelInUse in_use(field(self, "model"));
  const encoder::Compressor& c = core(self);
  // `step` runs without the GIL, so the closures passed in capture converted values and C++
  // objects instead of reading Python arguments themselves.
  return nogil([&] { return step(c); });
}

// ---- the methods ----

inline py::tuple residuals_in_memory(py::handle self, py::handle threshold, py::handle batch_size) {
  // All conversions come first, so a bad argument or a missing meta_info key raises before any
  // model evaluation starts.
  const encoder::MeasureLayout layout = pass_layout(self, false);
  const std::vector<float> thresholds = threshold_values(threshold);
  const int64_t batch = py_int(batch_size);
  // Core gets only a borrowed pointer, so this owner has to stay alive until with_model returns.
  std::unique_ptr<encoder::ResidualFilter> filter = engine_filter();
  return residual_outcome(self, with_model(self, [&](const encoder::Compressor& c) {
                            return c.residuals_in_memory(layout, thresholds, batch, filter.get());
                          }));
}

inline py::tuple residuals_streaming(py::handle self, py::handle threshold, py::handle batch_size) {
  // The streaming layout takes band and frame counts from the source and insists on one range pair
  // per band, unlike the in-memory one, which also accepts a single shared pair.
  const encoder::MeasureLayout layout = pass_layout(self, true);
  const std::vector<float> thresholds = threshold_values(threshold);
  const int64_t batch = py_int(batch_size);
  // The number of frames per group falls back to 24 when the object has no such attribute.
  const int64_t group = py_int(field_or(self, "_streaming_chunk_size", py::int_(24)));
  // The reader is captured by reference and used during the core call, so it is built here, while
  // the GIL is held, and lives to the end of the function.
  PythonFrameReader reader = frame_reader(self, /*as_list=*/false);
  return residual_outcome(self, with_model(self, [&](const encoder::Compressor& c) {
                            return c.residuals_streaming(layout, thresholds, batch, group, reader);
                          }));
}

inline py::object metrics_in_memory(py::handle self, py::handle n_frames, py::handle batch_size) {
  // The whole pass layout is needed even though only sampled frames are measured, because the
  // value ranges and the log setting come with it.
  const encoder::MeasureLayout layout = pass_layout(self, false);
  const int64_t frames = py_int(n_frames), batch = py_int(batch_size);
  // The record comes straight from core, so a replaced _finalize_numpy_metrics has no effect on
  // this pass; the streaming one does honour it.
  return metrics_dict(with_model(self, [&](const encoder::Compressor& c) {
    return c.quality_metrics_in_memory(layout, frames, batch);
  }));
}

inline py::object metrics_streaming(py::handle self, py::handle n_frames, py::handle batch_size) {
  const encoder::MeasureLayout layout = pass_layout(self, true);
  const int64_t frames = py_int(n_frames), batch = py_int(batch_size);
  // This pass asks for frames as a list, where the residual pass does not; the flag is the only
  // difference between the two readers.
  PythonFrameReader reader = frame_reader(self, /*as_list=*/true);
  const encoder::MeasuredMetrics m = with_model(self, [&](const encoder::Compressor& c) {
    return c.quality_metrics_streaming(layout, frames, batch, reader);
  });
  // Core returns the raw sums and count beside its own record so that a replaced builder can work
  // from the same numbers.
  return finalized(self, m.sums, m.count, m.source, m.record);
}

// A pass by name when a caller replaced it, else core's.
inline py::object compute_residuals(py::handle self, py::handle threshold, py::handle batch_size,
                                    py::handle quantize) {
  // `asked` stays empty for anything that is not a string, while the text form is passed in every
  // case. "int8" arrives as both; None arrives as no request with the text "None".
  std::optional<std::string> asked;
  if (py::isinstance<py::str>(quantize)) asked = utf8_of(quantize);
  const bool streaming = core(self).residual_source(asked, utf8_of(py::str(quantize))) ==
                         encoder::PassSource::kStreaming;
  const char* name =
      streaming ? "_compute_residuals_native_streaming" : "_compute_residuals_native";
  // A replacement receives the original Python arguments, not converted ones, so it has to do its
  // own checking.
  if (replaced(self, name)) return self.attr(name)(threshold, batch_size);
  return streaming ? residuals_streaming(self, threshold, batch_size)
                   : residuals_in_memory(self, threshold, batch_size);
}

inline py::object compute_quality_metrics(py::handle self, py::handle n_frames,
                                          py::handle batch_size) {
  // No source means there is nothing to measure. The return comes before the arguments are
  // converted, so a bad frame count or batch size is not reported in that case.
  const std::optional<encoder::PassSource> source = core(self).metrics_source();
  if (!source) return py::none();
  const bool streaming = *source == encoder::PassSource::kStreaming;
  const char* name =
      streaming ? "_compute_quality_metrics_native_streaming" : "_compute_quality_metrics_native";
  // The names tested here have to match those bound and remembered in add_residuals, or a
  // replacement would go unnoticed.
  if (replaced(self, name)) return self.attr(name)(n_frames, batch_size);
  return streaming ? metrics_streaming(self, n_frames, batch_size)
                   : metrics_in_memory(self, n_frames, batch_size);
}

inline py::tuple block_slot_info(py::handle self, py::handle frame_indices,
                                 py::handle block_spatial_indices) {
  // The smaller layout is enough here: it reads the original shape, the grid width and the block
  // size, so the mapping does not depend on a data range or band count being set.
  const encoder::MeasureLayout layout = slot_layout(self);
  using Indices = py::array_t<int64_t, py::array::c_style | py::array::forcecast>;
  // Reshaping to -1 makes a scalar or a nested array one-dimensional, and forcecast then converts
  // to int64, cutting 1.7 to 1.
  Indices frames(numpy().attr("asarray")(frame_indices).attr("reshape")(-1));
  Indices spatial(numpy().attr("asarray")(block_spatial_indices).attr("reshape")(-1));
  // The row count is taken from the frame indices, with one spatial index belonging to each. Four
  // positions with blocks of 2 by 3 pixels give two arrays of shape (4, 6).
  const auto n = static_cast<py::ssize_t>(frames.size());
  const auto p = static_cast<py::ssize_t>(layout.block_rows * layout.block_cols);
  // `vs` and `is` are views into the two new arrays, so core fills the memory that is returned and
  // no copy follows. For unpadded frames of 4 rows by 5 columns, the pixel at frame 1, row 2,
  // column 3 has index (1 * 4 + 2) * 5 + 3 = 33.
  auto [valid, vs] = new_array<bool>({n, p});
  auto [index, is] = new_array<int64_t>({n, p});
  nogil([&] {
    // Core takes the mask as bytes, so the bool buffer is passed under a uint8_t pointer with its
    // length unchanged.
    core(self).block_slot_info(layout, span_of(frames), span_of(spatial),
                               {reinterpret_cast<uint8_t*>(vs.data()), vs.size()}, is);
  });
  return py::make_tuple(valid, index);
}

inline py::object finalize_metrics(py::handle sse, py::handle sae, py::handle max_error,
                                   py::handle count, py::handle source) {
  const int64_t n = py_int(count);
  // The count is checked before the sums are read, so with a count of 0 the other arguments may be
  // anything, None included.
  if (n <= 0) return py::none();
  // Each input is flattened and converted to double, so lists, float32 arrays and arrays with
  // extra dimensions are accepted alike.
  const std::vector<double> sq = flat_values<double>(sse), ab = flat_values<double>(sae),
                            mx = flat_values<double>(max_error);
  py::object record = metrics_dict(encoder::metrics_record(sq, ab, mx, n, ""));
  // Setting the key on the finished dict lets the source be any Python object, not only a string.
  record[py::str("source")] = source;  // stored as given
  return record;
}

}  // namespace measure

inline void add_residuals(py::module_& m, Class& cls) {
  // The types of the models the passes call in core, and the engine's own filter.
  py::module_::import("zemakit.reader.engine_decoder");
  // An isinstance test against a C++ type gives false until the module that registers the type is
  // loaded. Without these imports ModelInUse could fail to recognise a built-in model and would
  // set up nothing for it.
  py::module_::import("zemakit.encoder.engine_trainer");
  remember_engine_filter();

  // Positions count bands fastest. With H = 4, W = 5 and C = 3, band 2 of the pixel at frame 1,
  // row 2, column 3 is 33 * 3 + 2 = 101.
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
  // The pass is bound directly, so calling it by this name skips the choice of source and the test
  // for a replacement. It has no defaults, as compute_residuals passes both arguments on.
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
  // The object itself is ignored: the record depends on the arguments alone. The parameter order
  // must stay in step with the positional call in `finalized`.
  cls.def(
      "_finalize_numpy_metrics",
      [](py::handle, py::handle sse, py::handle sae, py::handle max_error, py::handle count,
         py::handle source) {
        return measure::finalize_metrics(sse, sae, max_error, count, source);
      },
      py::arg("sse"), py::arg("sae"), py::arg("max_error"), py::arg("count"), py::arg("source"),
      "The quality-metrics record of per-band error sums over a shared count; None when the "
      "count is 0 or below.");
  cls.def("compute_quality_metrics", &measure::compute_quality_metrics, py::arg("n_frames") = 24,
          py::arg("batch_size") = 1048576,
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
  // Like the residual passes, the two metrics passes are bound under the names that
  // compute_quality_metrics looks up, and they take its arguments in the same order.
  cls.def("_compute_quality_metrics_native", &measure::metrics_in_memory, py::arg("n_frames"),
          py::arg("batch_size"), "The sampled metrics over the prepared training table.");
  cls.def("_compute_quality_metrics_native_streaming", &measure::metrics_streaming,
          py::arg("n_frames"), py::arg("batch_size"),
          "The sampled metrics over the streaming source, one frame at a time.");
  // These five are exactly the names that `replaced` is asked about in this header. A new method
  // meant to be replaceable has to be added here as well as tested at its call.
  for (const char* name :
       {"_compute_residuals_native", "_compute_residuals_native_streaming",
        "_compute_quality_metrics_native", "_compute_quality_metrics_native_streaming",
        "_finalize_numpy_metrics"}) {
    remember_method(cls, name);
  }
}

}  // namespace zema::pyb::compressor
