// ZEMACompressor: training on the native engine. fit chooses the data path (out of core,
// resident pools, threaded host streaming) and runs host streaming in core (host_streaming.h)
// without the GIL; the module functions expose the pieces that path is built of: batch sizing,
// streaming settings and the float16 mirror, the batch gather, the importance sampler and the
// band-wise relative loss weights.
//
// When the resident-pool path fails with a RuntimeError, host streaming takes over. The error
// may carry the attributes `completed_steps` and `total_steps` (integers) of the resident
// run; host streaming then goes on from the same share of its own schedule on the weights
// trained so far, instead of starting the schedule over.
#pragma once

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bindings/encoder/compressor/compressor.h"
#include "zema/base/float16.h"
#include "zema/base/output.h"
#include "zema/encoder/train/batch_fill.h"
#include "zema/encoder/compressor.h"
#include "zema/encoder/train/host_streaming.h"
#include "zema/encoder/train/importance_sampler.h"
#include "zema/encoder/train/loss_weights.h"
#include "zema/encoder/train/schedule.h"
#include "zema/encoder/train/stream_tuning.h"
#include "zema/engine/engine_trainer.h"
#include "zema/engine/stream_path.h"

namespace zema::pyb::compressor {
namespace fit_detail {

namespace enc = zema::encoder;

// Sample positions as uint32 (kept as they are) or 64-bit (any other integer type).
inline enc::PositionList position_list(py::handle positions, py::object& keep) {
  py::module_ np = numpy();
  py::array a = np.attr("asarray")(positions).attr("reshape")(-1);
  const bool narrow = is_dtype(a, "uint32");
  a = np.attr("ascontiguousarray")(a, np.attr(narrow ? "uint32" : "uint64"));
  keep = a;
  return {a.data(), static_cast<int64_t>(a.size()), !narrow};
}

using Floats = py::array_t<float, py::array::c_style | py::array::forcecast>;

inline Floats float_table(py::handle values) {
  return Floats(py::reinterpret_borrow<py::object>(values));
}
inline std::span<const float> span_of_floats(const Floats& a) {
  return {a.data(), static_cast<size_t>(a.size())};
}

// Coordinates of one spatial index per row, exactly two columns.
inline Floats spatial_table(py::handle coords) {
  Floats a = float_table(coords);
  if (a.ndim() != 2 || a.shape(1) != 2) {
    throw ValueError("spatial_coords must have exactly 2 columns, one row per spatial index");
  }
  return a;
}

inline enc::GatherTables gather_tables(const enc::ValueTable& values, const Floats& xy,
                                       const Floats& times, int64_t spatial_size) {
  return {values, span_of_floats(xy), span_of_floats(times), spatial_size};
}

inline py::object decision_tuple(const enc::BatchDecision& d) {
  return py::make_tuple(d.size, d.reason ? py::object(py::str(*d.reason)) : py::object(py::none()));
}

// ---- module functions ----

inline py::object available_memory_bytes() {
  try {
    py::object record = py::module_::import("psutil").attr("virtual_memory")();
    return py::int_(record.attr("available"));
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_ImportError) || e.matches(PyExc_AttributeError)) return py::none();
    throw;
  }
}

inline std::optional<int64_t> available_memory_value() {
  py::object v = available_memory_bytes();
  if (v.is_none()) return std::nullopt;
  return py_int(v);
}

// The table batches are gathered from: `values` itself, or a float16 copy when the targets are
// float16 and the settings allow the copy.
inline py::object stream_values(py::handle values, py::handle target_dtype) {
  py::module_ np = numpy();
  py::array a = np.attr("asarray")(values);
  if (!np.attr("dtype")(target_dtype).equal(np.attr("dtype")("float16")) ||
      is_dtype(a, "float16")) {
    return std::move(a);
  }
  if (!enc::want_half_mirror(static_cast<int64_t>(a.size()), available_memory_value)) {
    return std::move(a);
  }
  py::array mirror;
  try {
    if (is_dtype(a, "float32") && (a.flags() & py::array::c_style)) {
      mirror = np.attr("empty")(a.attr("shape"), np.attr("float16"));
      const std::span<const float> in(static_cast<const float*>(a.data()), a.size());
      const std::span<uint16_t> out(static_cast<uint16_t*>(mirror.mutable_data()), a.size());
      nogil([&] { floats_to_halves(in, out); });
    } else {
      mirror = np.attr("ascontiguousarray")(a, np.attr("float16"));
    }
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_MemoryError)) throw;
    return std::move(a);
  }
  print_line("Native CUDA host target mirror: FP16 " + enc::format_mb(mirror.nbytes()) +
             " (avoids per-batch FP32 conversion)");
  return std::move(mirror);
}

// A writable output array with contiguous rows of `cols` items of `itemsize` bytes and at
// least `rows` rows.
inline void check_output(const py::array& a, const char* name, int64_t rows, int64_t cols) {
  if (!a.writeable() || a.ndim() != 2 || a.shape(0) < rows || a.shape(1) != cols ||
      a.strides(1) != static_cast<py::ssize_t>(a.itemsize())) {
    throw ValueError(
        fmt::format("{} must be a writable array of at least {} rows and {} "
                    "columns with contiguous rows",
                    name, rows, cols));
  }
}

inline void fill_stream_batch(py::handle selected, py::handle values, py::handle spatial_coords,
                              py::handle time_values, py::handle spatial_size, py::handle coords,
                              py::handle targets, py::handle executor, py::handle workers) {
  py::object keep_sel, keep_values;
  const enc::PositionList sel = position_list(selected, keep_sel);
  const enc::ValueTable table = value_table(values, keep_values);
  const Floats xy = spatial_table(spatial_coords), times = float_table(time_values);
  const int64_t spatial = py_int(spatial_size);
  const int64_t requested = py_int(workers);
  py::array c = py::reinterpret_borrow<py::array>(coords);
  py::array t = py::reinterpret_borrow<py::array>(targets);
  if (!py::isinstance<py::array>(coords) || !is_dtype(c, "float32")) {
    throw TypeError("coords must be a float32 array");
  }
  if (!py::isinstance<py::array>(targets) || !(is_dtype(t, "float32") || is_dtype(t, "float16"))) {
    throw TypeError("targets must be a float16 or float32 array");
  }
  check_output(c, "coords", sel.size, 3);
  check_output(t, "targets", sel.size, table.cols);
  const enc::BatchOut out{
      static_cast<float*>(c.mutable_data()),
      static_cast<int64_t>(c.strides(0) / 4),
      static_cast<std::byte*>(t.mutable_data()),
      static_cast<int64_t>(t.strides(0)),
      is_dtype(t, "float16") ? enc::ValueType::kFloat16 : enc::ValueType::kFloat32,
      static_cast<int64_t>(c.shape(0) < t.shape(0) ? c.shape(0) : t.shape(0))};
  const enc::GatherTables tables = gather_tables(table, xy, times, spatial);
  const std::vector<int64_t> bounds = enc::batch_range_bounds(sel.size, requested);
  const int64_t ranges = static_cast<int64_t>(bounds.size()) - 1;
  if (ranges <= 0) return;
  if (executor.is_none() || ranges == 1) {
    nogil([&] { enc::fill_batch(tables, sel, out, nullptr, 1); });
    return;
  }
  // The caller's pool gathers the ranges; each task reads the arrays this call holds.
  py::object holders = py::make_tuple(keep_sel, keep_values, xy, times, c, t);
  py::cpp_function gather([tables, sel, out, holders](py::handle bounds_pair) {
    const int64_t start = py_int(bounds_pair[py::int_(0)]);
    const int64_t end = py_int(bounds_pair[py::int_(1)]);
    nogil([&] { enc::fill_batch_range(tables, sel, out, start, end); });
  });
  py::list futures;
  for (int64_t k = 0; k < ranges; ++k) {
    futures.append(executor.attr("submit")(gather, py::make_tuple(bounds[k], bounds[k + 1])));
  }
  for (py::handle f : futures) f.attr("result")();
}

// The four fields of a sampler record; Python's unpacking errors otherwise.
struct SamplerArgs {
  Floats local;
  py::array_t<double, py::array::c_style | py::array::forcecast> block_cdf, block_totals;
  int64_t block_size = 0;
  enc::SamplerView view() const {
    return {{local.data(), static_cast<size_t>(local.size())},
            {block_cdf.data(), static_cast<size_t>(block_cdf.size())},
            {block_totals.data(), static_cast<size_t>(block_totals.size())},
            block_size};
  }
};

inline SamplerArgs sampler_args(py::handle sampler) {
  const std::vector<py::object> items = unpack(sampler, 4);
  using D = py::array_t<double, py::array::c_style | py::array::forcecast>;
  SamplerArgs a{float_table(items[0]), D(items[1]), D(items[2]), py_int(items[3])};
  if (a.block_size <= 0) throw ValueError("cdf_block_size must be positive");
  return a;
}

inline py::array_t<int64_t> sample_cdf(py::handle rng, py::handle sampler, py::handle sample_count,
                                       py::handle valid_count) {
  const SamplerArgs s = sampler_args(sampler);
  const int64_t n = py_int(sample_count), count = py_int(valid_count);
  if (n < 0) throw ValueError("negative dimensions are not allowed");
  auto [out, span] = new_array<int64_t>({static_cast<py::ssize_t>(n)});
  const py::object random = rng.attr("random");
  const enc::UniformDraws draw = [&random](std::span<double> u) {
    py::gil_scoped_acquire gil;
    py::array_t<double, py::array::c_style | py::array::forcecast> d =
        random(static_cast<py::ssize_t>(u.size()));
    if (static_cast<size_t>(d.size()) != u.size())
      throw ValueError("rng.random returned a wrong count");
    std::copy(d.data(), d.data() + u.size(), u.begin());
  };
  nogil([&] { enc::sample_hierarchical_cdf(s.view(), count, draw, span); });
  return out;
}

template <class T>
py::array_t<T> numpy_of(const std::vector<T>& v) {
  auto [a, s] = new_array<T>({static_cast<py::ssize_t>(v.size())});
  std::copy(v.begin(), v.end(), s.begin());
  return a;
}

inline py::tuple sampler_tuple(const enc::SamplerRecord& r) {
  return py::make_tuple(numpy_of(r.local_cdf), numpy_of(r.block_cdf), numpy_of(r.block_totals),
                        r.block_size);
}

// A data range as (minimum, maximum) pairs: R rows of two, or the first two numbers.
inline std::vector<double> band_ranges(py::handle data_range) {
  py::module_ np = numpy();
  py::array r = np.attr("asarray")(data_range, np.attr("float64"));
  if (r.ndim() == 2 && r.shape(1) == 2) {
    py::array c = np.attr("ascontiguousarray")(r);
    const auto* p = static_cast<const double*>(c.data());
    return {p, p + c.size()};
  }
  return {py_float(r[py::int_(0)]), py_float(r[py::int_(1)])};
}

inline py::tuple rrmse_loss_weights(py::handle values, py::handle valid_positions,
                                    py::handle data_range, py::handle use_log) {
  enc::check_relative_loss_log(py_truth(use_log));
  py::object keep_values, keep_positions;
  const enc::ValueTable table = value_table(values, keep_values);
  const enc::PositionList valid = position_list(valid_positions, keep_positions);
  const std::vector<double> ranges = band_ranges(data_range);
  const enc::RelativeLossWeights w =
      nogil([&] { return enc::relative_loss_weights(table, valid, ranges, false); });
  return py::make_tuple(numpy_of(w.weights), numpy_of(w.band_power), w.relative_scale);
}

inline enc::TrainerLimits limits_of(py::handle model) {
  enc::TrainerLimits l;
  py::object device = py::getattr(model, "device", py::none());
  if (py::isinstance<py::str>(device)) l.device = device.cast<std::string>();
  if (l.device != "wgpu") return l;
  auto count = [&](const char* name) -> int64_t {
    py::object v = py::getattr(model, name, py::int_(0));
    return py_truth(v) ? py_int(v) : 0;
  };
  l.storage_limit_bytes = count("storage_limit_bytes");
  l.training_scratch_bytes_per_query = count("training_scratch_bytes_per_query");
  return l;
}

// ---- the training entry ----

struct FitArgs {
  py::object epochs, batch_size, lr, lr_hash, loss_type, early_stop, early_stop_patience,
      early_stop_min_delta_rel, early_stop_warmup_epochs, early_stop_ema_alpha, importance_sampling,
      imp_warmup_frac, imp_alpha, imp_refresh_epochs;

  py::dict kwargs() const {
    py::dict d;
    d["epochs"] = epochs;
    d["batch_size"] = batch_size;
    d["lr"] = lr;
    d["lr_hash"] = lr_hash;
    d["loss_type"] = loss_type;
    d["early_stop"] = early_stop;
    d["early_stop_patience"] = early_stop_patience;
    d["early_stop_min_delta_rel"] = early_stop_min_delta_rel;
    d["early_stop_warmup_epochs"] = early_stop_warmup_epochs;
    d["early_stop_ema_alpha"] = early_stop_ema_alpha;
    d["importance_sampling"] = importance_sampling;
    d["imp_warmup_frac"] = imp_warmup_frac;
    d["imp_alpha"] = imp_alpha;
    d["imp_refresh_epochs"] = imp_refresh_epochs;
    return d;
  }
};

// fit's view of the Python compressor: its fields, converted when fit needs them, and the
// methods a caller may have replaced. Each call takes the GIL; fit runs without it.
class PyFitSite final : public enc::FitSite {
 public:
  PyFitSite(py::handle self, const FitArgs& args)
      : self_(py::reinterpret_borrow<py::object>(self)), args_(args) {}

  // What the path that ran returned, when it was a Python method.
  const py::object& result() const { return result_; }

  engine::EngineTrainer* trainer() override {
    py::gil_scoped_acquire gil;
    model_ = field(self_, "model");
    return model_.is_none() ? nullptr : &trainer_of(model_);
  }
  bool has_streaming_source() override {
    py::gil_scoped_acquire gil;
    return !field(self_, "streaming_source").is_none();
  }
  bool fit_streaming() override {
    py::gil_scoped_acquire gil;
    result_ = self_.attr("_fit_native_streaming")(**args_.kwargs());
    return py_truth(result_);
  }
  bool has_training_data() override {
    py::gil_scoped_acquire gil;
    return !field(self_, "cpu_values").is_none() && !field(self_, "cpu_mask").is_none();
  }
  enc::FitRequest request() override {
    py::gil_scoped_acquire gil;
    return fit_request(args_.kwargs());
  }
  enc::FitTables tables() override {
    py::gil_scoped_acquire gil;
    py::module_ np = numpy();
    values_ = as_numpy(field(self_, "cpu_values"));
    enc::FitTables t;
    t.values = value_table(values_, values_kept_);
    mask_ = np.attr("ascontiguousarray")(np.attr("asarray")(as_numpy(field(self_, "cpu_mask"))),
                                         np.attr("bool_"));
    t.mask = {static_cast<const uint8_t*>(mask_.data()), static_cast<size_t>(mask_.size())};
    xy_ = float_table(as_numpy(field(self_, "xyz_cache")));
    times_ = float_table(as_numpy(field(self_, "time_lut")));
    t.spatial_coords = span_of_floats(xy_);
    t.spatial_columns = xy_.ndim() == 2 ? xy_.shape(1) : -1;
    t.time_values = span_of_floats(times_);
    return t;
  }
  int64_t spatial_size() override {
    py::gil_scoped_acquire gil;
    py::object meta = field(self_, "meta_info");
    return py_int(meta[py::str("height")]) * py_int(meta[py::str("width")]);
  }
  int64_t grid_width() override {
    py::gil_scoped_acquire gil;
    return py_int(field(self_, "meta_info")[py::str("width")]);
  }
  std::vector<double> data_range() override {
    py::gil_scoped_acquire gil;
    return band_ranges(field(self_, "meta_info")[py::str("data_range")]);
  }
  bool use_log() override {
    py::gil_scoped_acquire gil;
    return py_truth(field(self_, "meta_info").attr("get")("use_log", false));
  }
  std::string array_text(std::span<const float> values, int precision) override {
    py::gil_scoped_acquire gil;
    return text_of_array(numpy_of(std::vector<float>(values.begin(), values.end())), precision);
  }
  std::string array_text(std::span<const double> values, int precision) override {
    py::gil_scoped_acquire gil;
    return text_of_array(numpy_of(std::vector<double>(values.begin(), values.end())), precision);
  }
  bool offers_fused_gather() override {
    py::gil_scoped_acquire gil;
    return py::hasattr(py::module_::import("zemakit._native"), "NativeBatchGather");
  }
  std::optional<int64_t> available_memory() override {
    py::gil_scoped_acquire gil;
    return available_memory_value();
  }
  enc::ResidentOutcome fit_resident(const enc::ResidentCall& call) override {
    if (!resident_replaced()) return enc::run_resident_pools(*trainer_of_model(), call);
    py::gil_scoped_acquire gil;
    const enc::ResidentPoolOptions& o = call.options;
    auto [positions, span] =
        new_array<uint32_t>({static_cast<py::ssize_t>(call.valid_positions.size())});
    std::copy(call.valid_positions.begin(), call.valid_positions.end(), span.begin());
    py::dict kw;
    kw["epochs"] = o.epochs;
    kw["batch_size"] = o.batch_size;
    kw["lr"] = o.lr;
    kw["values"] = values_;
    kw["valid_positions"] = positions;
    kw["spatial_coords"] = xy_;
    kw["time_values"] = times_;
    kw["spatial_size"] = call.spatial_size;
    kw["resident_capacity"] = o.resident_capacity;
    kw["early_stop"] = o.early_stop.enabled;
    kw["early_stop_patience"] = static_cast<int64_t>(o.early_stop.patience);
    kw["early_stop_min_delta_rel"] = o.early_stop.min_delta_rel;
    kw["early_stop_warmup_epochs"] = static_cast<int64_t>(o.early_stop.warmup_epochs);
    kw["early_stop_ema_alpha"] = o.early_stop.ema_alpha;
    kw["importance_sampling"] = o.importance_sampling;
    kw["imp_warmup_frac"] = o.imp_warmup_frac;
    kw["imp_alpha"] = o.imp_alpha;
    kw["imp_refresh_epochs"] = o.imp_refresh_epochs;
    kw["pool_bytes_per_sample"] = o.pool_bytes_per_sample;
    kw["rrmse_scale"] =
        o.rrmse_scale ? py::object(py::float_(*o.rrmse_scale)) : py::object(py::none());
    kw["rotate_pools"] = o.rotate_pools;
    try {
      result_ = self_.attr("_fit_native_resident_pools")(**kw);
      return {py_truth(result_), std::nullopt};
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_RuntimeError)) throw;
      // A replacement tells how far it got through the error's attributes, if at all.
      py::object error = e.value();
      auto count = [&](const char* name) -> std::optional<int64_t> {
        py::object v = py::getattr(error, name, py::none());
        return v.is_none() ? std::nullopt : std::optional<int64_t>(py_int(v));
      };
      return {false, enc::ResidentFailure{utf8_of(py::str(error)), count("completed_steps"),
                                          count("total_steps")}};
    }
  }

  // Drops the Python references with the GIL held.
  ~PyFitSite() override = default;

 private:
  engine::EngineTrainer* trainer_of_model() {
    py::gil_scoped_acquire gil;
    return &trainer_of(model_);
  }
  bool resident_replaced() {
    py::gil_scoped_acquire gil;
    return replaced(self_, "_fit_native_resident_pools");
  }
  static std::string text_of_array(py::handle a, int precision) {
    return utf8_of(numpy().attr("array2string")(a, py::arg("precision") = precision));
  }

  py::object self_;
  const FitArgs& args_;
  py::object result_, model_, values_, values_kept_;
  py::array mask_;
  Floats xy_, times_;
};

// The Python result of a fit: the replaced or out-of-core method's own, else a truth value.
inline py::object fit_native(py::handle self, const enc::Compressor& core, const FitArgs& a) {
  PyFitSite site(self, a);
  const enc::FitOutcome outcome = nogil([&] { return core.fit(site); });
  if (outcome.path == enc::FitPath::kStreaming ||
      (outcome.path == enc::FitPath::kResident && site.result())) {
    return site.result();
  }
  return py::bool_(outcome.stepped);
}

}  // namespace fit_detail

inline void add_fit(py::module_& m, Class& cls) {
  namespace fd = fit_detail;
  namespace enc = zema::encoder;
  m.def(
      "_native_stream_prep_threads", [] { return enc::stream_prep_threads(); },
      "Worker threads that gather one host batch: ZEMAKIT_NATIVE_STREAM_PREP_THREADS, default "
      "min(CPUs, 4).");
  m.def(
      "_native_stream_buffer_count", [] { return enc::stream_buffer_count(); },
      "Host batches kept ahead of the device: ZEMAKIT_NATIVE_STREAM_BUFFERS, default 3.");
  m.def("_available_memory_bytes", &fd::available_memory_bytes,
        "Available physical memory in bytes (psutil), or None when it cannot be told.");
  m.def("_native_stream_values", &fd::stream_values, py::arg("values"), py::arg("target_dtype"),
        "The table batch targets are gathered from: the values, or their float16 mirror.");
  m.def("_fill_native_stream_batch", &fd::fill_stream_batch, py::arg("selected"), py::arg("values"),
        py::arg("spatial_coords"), py::arg("time_values"), py::arg("spatial_size"),
        py::arg("coords"), py::arg("targets"), py::arg("executor") = py::none(),
        py::arg("workers") = 1,
        "Gathers the batch of the positions `selected` into coords and targets in place.");
  m.def("_sample_hierarchical_cdf", &fd::sample_cdf, py::arg("rng"), py::arg("sampler"),
        py::arg("sample_count"), py::arg("valid_count"),
        "Draws sample_count sample indices from a sampler record, non-decreasing.");
  m.def(
      "_flatten_hierarchical_cdf",
      [](py::handle sampler, py::handle valid_count) {
        const fd::SamplerArgs s = fd::sampler_args(sampler);
        const int64_t count = py_int(valid_count);
        return fd::numpy_of(
            nogil([&] { return enc::flatten_hierarchical_cdf(s.view(), count); }));
      },
      py::arg("sampler"), py::arg("valid_count"),
      "A sampler record's distribution as one float32 cumulative array.");
  m.def(
      "_floor_multiple",
      [](py::handle value, py::handle multiple) {
        return enc::floor_multiple(py_int(value), py_int(multiple));
      },
      py::arg("value"), py::arg("multiple"),
      "value rounded down to a multiple of `multiple` (a smaller value stays); never 0.");
  m.def(
      "_format_mb", [](py::handle byte_count) { return enc::format_mb(py_int(byte_count)); },
      py::arg("byte_count"), "Whole mebibytes followed by \" MB\".");
  m.def("_native_rrmse_loss_weights", &fd::rrmse_loss_weights, py::arg("values"),
        py::arg("valid_positions"), py::arg("data_range"), py::arg("use_log") = false,
        "(weights, band_power, relative_scale) of the band-wise relative MSE loss.");
  m.def(
      "_native_training_batch_size",
      [](py::handle model, py::handle requested) {
        const int64_t r = py_int(requested);
        if (r <= 0) throw ValueError("batch_size must be positive");
        return fd::decision_tuple(enc::training_batch_size(fd::limits_of(model), r));
      },
      py::arg("model"), py::arg("requested_batch_size"),
      "Choose a WGPU-safe batch size from adapter limits, with env override.");
  m.def(
      "_native_workload_batch_size",
      [](py::handle batch_size, py::handle sample_count, py::handle epochs, py::handle min_steps) {
        return fd::decision_tuple(enc::workload_batch_size(py_int(batch_size), py_int(sample_count),
                                                           py_int(epochs), py_int(min_steps)));
      },
      py::arg("batch_size"), py::arg("sample_count"), py::arg("epochs"),
      py::arg("min_steps") = 2005,
      "(batch size, reason): with ZEMAKIT_NATIVE_WORKLOAD_CAP on, a batch that gives about "
      "min_steps steps.");

  cls.def(
      "_native_importance_sampler",
      [](py::handle self, py::handle values, py::handle valid_positions, py::handle spatial_coords,
         py::handle time_values, py::handle spatial_size, py::handle batch_size, py::handle alpha) {
        engine::EngineTrainer& trainer = trainer_of(field(self, "model"));
        py::object keep_values, keep_positions;
        const enc::ValueTable table = value_table(values, keep_values);
        const enc::PositionList valid = fd::position_list(valid_positions, keep_positions);
        const fd::Floats xy = fd::spatial_table(spatial_coords),
                         times = fd::float_table(time_values);
        const enc::GatherTables tables = fd::gather_tables(table, xy, times, py_int(spatial_size));
        const int64_t batch = py_int(batch_size);
        const double a = py_float(alpha);
        return fd::sampler_tuple(nogil(
            [&] { return enc::build_importance_sampler(trainer, tables, valid, batch, a); }));
      },
      py::arg("values"), py::arg("valid_positions"), py::arg("spatial_coords"),
      py::arg("time_values"), py::arg("spatial_size"), py::arg("batch_size"), py::arg("alpha"),
      "The error-weighted sampler record (local_cdf, block_cdf, block_totals, cdf_block_size) "
      "of the current model over the valid samples.");
  cls.def(
      "_fit_native",
      [](py::handle self, py::object epochs, py::object batch_size, py::object lr,
         py::object lr_hash, py::object loss_type, py::object early_stop,
         py::object early_stop_patience, py::object early_stop_min_delta_rel,
         py::object early_stop_warmup_epochs, py::object early_stop_ema_alpha,
         py::object importance_sampling, py::object imp_warmup_frac, py::object imp_alpha,
         py::object imp_refresh_epochs) {
        return fd::fit_native(
            self, self.cast<const enc::Compressor&>(),
            {epochs, batch_size, lr, lr_hash, loss_type, early_stop, early_stop_patience,
             early_stop_min_delta_rel, early_stop_warmup_epochs, early_stop_ema_alpha,
             importance_sampling, imp_warmup_frac, imp_alpha, imp_refresh_epochs});
      },
      py::kw_only(), py::arg("epochs"), py::arg("batch_size"), py::arg("lr"), py::arg("lr_hash"),
      py::arg("loss_type"), py::arg("early_stop"), py::arg("early_stop_patience"),
      py::arg("early_stop_min_delta_rel"), py::arg("early_stop_warmup_epochs"),
      py::arg("early_stop_ema_alpha"), py::arg("importance_sampling"), py::arg("imp_warmup_frac"),
      py::arg("imp_alpha"), py::arg("imp_refresh_epochs"),
      "Trains the model on the native engine; see fit.");
  remember_method(cls, "_fit_native");
  cls.def(
      "fit",
      [](py::handle self, py::object epochs, py::object batch_size, py::object lr,
         py::object lr_hash, py::object loss_type, py::object early_stop,
         py::object early_stop_patience, py::object early_stop_min_delta_rel,
         py::object early_stop_warmup_epochs, py::object early_stop_ema_alpha,
         py::object importance_sampling, py::object imp_warmup_frac, py::object imp_alpha,
         py::object imp_refresh_epochs, py::object /*force_zero_training*/) {
        if (field(self, "model").is_none()) {
          throw RuntimeError("Build the Native model before fit().");
        }
        const fd::FitArgs a{epochs,
                            batch_size,
                            lr,
                            lr_hash,
                            loss_type,
                            early_stop,
                            early_stop_patience,
                            early_stop_min_delta_rel,
                            early_stop_warmup_epochs,
                            early_stop_ema_alpha,
                            importance_sampling,
                            imp_warmup_frac,
                            imp_alpha,
                            imp_refresh_epochs};
        // fit hands its arguments to _fit_native, a caller's replacement of it included.
        if (replaced(self, "_fit_native")) return self.attr("_fit_native")(**a.kwargs());
        return fd::fit_native(self, self.cast<const enc::Compressor&>(), a);
      },
      py::arg("epochs") = 100, py::arg("batch_size") = 524288, py::arg("lr") = 0.01,
      py::arg("lr_hash") = py::none(), py::arg("loss_type") = "mse", py::arg("early_stop") = true,
      py::arg("early_stop_patience") = 10, py::arg("early_stop_min_delta_rel") = 1e-4,
      py::arg("early_stop_warmup_epochs") = 5, py::arg("early_stop_ema_alpha") = 0.3,
      py::arg("importance_sampling") = false, py::arg("imp_warmup_frac") = 0.1,
      py::arg("imp_alpha") = 1.0, py::arg("imp_refresh_epochs") = 5,
      py::arg("force_zero_training") = py::none(),
      R"doc(Trains the model built by build_zema_model on the native engine.

Out of core when a streaming source is loaded; else from pools resident on the GPU when they
fit (WGPU or CUDA), else from host batches prepared by a producer thread. The learning rate
falls along half a cosine from `lr` to min(lr, 1e-4); with `early_stop`, training ends when
an exponential moving average of the epoch loss stops improving. Ctrl-C stops after the last
finished step, whose weights the model keeps.

Parameters
----------
epochs : int
    Passes over the valid samples (small datasets are stretched to at least 2005 steps).
batch_size : int
    Samples per step, capped by the device and ZEMAKIT_NATIVE_BATCH_CAP.
lr, lr_hash : float
    Peak learning rate; lr_hash is not supported and only reported.
loss_type : {"mse", "mse_rrmse"}
    Plain MSE, or band-wise relative MSE.
importance_sampling : bool
    Draw batches by the model's error after `imp_warmup_frac` of the steps.
force_zero_training : ignored
    No-data treatment is fixed at preparation.

Returns
-------
bool
    True when at least one training step ran.

Raises
------
RuntimeError
    No model, or no prepared data.
ValueError
    An argument out of range, or training values that do not match the model's outputs.
)doc");
}

}  // namespace zema::pyb::compressor
