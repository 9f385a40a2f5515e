// ZEMACompressor: training on the native engine. fit runs whole in core (Compressor::fit) over
// the state the compressor holds; this header converts fit's arguments and meta_info, and
// backs the FitSite with the methods a caller may have replaced. The module functions expose
// the pieces host streaming is built of: batch sizing, streaming settings and the float16
// mirror, the batch gather, the importance sampler and the band-wise relative loss weights.
//
// When the resident-pool path fails with a RuntimeError, host streaming takes over. The error
// may carry the attributes `completed_steps` and `total_steps` (integers) of the resident
// run; host streaming then goes on from the same share of its own schedule on the weights
// trained so far, instead of starting the schedule over.
#pragma once

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings/encoder/compressor/fit_pools.h"
#include "zema/encoder/train/host_streaming.h"
#include "zema/encoder/train/importance_sampler.h"
#include "zema/encoder/train/loss_weights.h"
#include "zema/encoder/train/stream_tuning.h"

namespace zema::pyb::compressor {
namespace fit_detail {

namespace enc = zema::encoder;
using Floats = fit_pools::Float32Array;
using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Sample positions as uint32 (kept as they are) or 64-bit (any other integer type).
inline enc::PositionList position_list(py::handle positions, py::object& keep) {
  // Whatever the shape of `positions`, reshape(-1) makes it one flat run. The returned list only
  // points into the array, so `keep` must stay alive for as long as the list is read.
  py::module_ np = numpy();
  py::array a = np.attr("asarray")(positions).attr("reshape")(-1);
  // Only uint32 keeps its 4-byte items; an int32 or int64 array is converted to uint64. The list's
  // last field passes this choice on, since the data pointer alone does not tell the item width.
  const bool narrow = is_dtype(a, "uint32");
  a = np.attr("ascontiguousarray")(a, np.attr(narrow ? "uint32" : "uint64"));
  keep = a;
  return {a.data(), static_cast<int64_t>(a.size()), !narrow};
}

// The tables of a gather: coordinates of one spatial index per row, exactly two columns.
struct GatherArgs {
  // The arrays behind `tables`: its views point into these three, so whoever uses `tables` after
  // this object is gone must hold them separately, as fill_stream_batch does for its pool tasks.
  py::object keep_values;
  Floats xy, times;
  enc::GatherTables tables;
  GatherArgs(py::handle values, py::handle spatial_coords, py::handle time_values,
             py::handle spatial_size) {
    // Values that are neither float16 nor float32 become a float32 copy here, held in keep_values;
    // a table that is not two-dimensional is refused.
    tables.values = value_table(values, keep_values);
    xy = Floats(py::reinterpret_borrow<py::object>(spatial_coords));
    // Checked after the conversion to float32. The span made from `xy` below is flat and carries
    // no column count, so a table of another width would be read with its rows shifted.
    if (xy.ndim() != 2 || xy.shape(1) != 2) {
      throw ValueError("spatial_coords must have exactly 2 columns, one row per spatial index");
    }
    times = Floats(py::reinterpret_borrow<py::object>(time_values));
    tables.spatial_coords = span_of(xy);
    tables.time_values = span_of(times);
    tables.spatial_size = py_int(spatial_size);
  }
};

// Copies `v` into a new one-dimensional array, so the result stays valid after the core object
// that `v` views is gone. It creates a Python object and therefore needs the GIL.
template <class T>
py::array_t<T> numpy_of(std::span<const T> v) {
  auto [a, s] = new_array<T>({static_cast<py::ssize_t>(v.size())});
  std::copy(v.begin(), v.end(), s.begin());
  return a;
}
// Needed beside the span version because template deduction does not convert a vector to a span.
template <class T>
py::array_t<T> numpy_of(const std::vector<T>& v) {
  return numpy_of(std::span<const T>(v));
}

// Python sees (size, reason), with None in second place when the decision carries no reason.
inline py::object decision_tuple(const enc::BatchDecision& d) {
  return py::make_tuple(d.size, d.reason ? py::object(py::str(*d.reason)) : py::object(py::none()));
}

// A missing psutil, or one without these attributes, gives None, which available_memory_probe
// turns into an empty optional. Other Python errors go on to the caller.
inline py::object available_memory_bytes() {
  try {
    return py::int_(py::module_::import("psutil").attr("virtual_memory")().attr("available"));
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_ImportError) || e.matches(PyExc_AttributeError)) return py::none();
    throw;
  }
}

// The table batches are gathered from: `values` itself, or a float16 copy when the targets are
// float16 and the settings allow the copy.
inline py::object stream_values(py::handle values, py::handle target_dtype) {
  // Going through np.dtype lets the caller name the target type in any form numpy accepts, such as
  // the string "float16" or np.float16. Any target but float16 returns the values at once, without
  // asking about memory.
  py::module_ np = numpy();
  py::array a = np.attr("asarray")(values);
  if (!np.attr("dtype")(target_dtype).equal(np.attr("dtype")("float16"))) return std::move(a);
  const HostArray table = host_array_of(a, "values");
  // Runs without the GIL; the probe takes it back by itself for the time it calls Python.
  const HostArray mirror =
      nogil([&] { return enc::half_mirror(table, &fit_pools::available_memory_probe); });
  // An unchanged data pointer means that no copy was made. The caller then gets its own array back
  // rather than a second view over the same memory.
  return mirror.data == table.data ? py::object(a) : py::object(numpy_view(mirror));
}

// A writable output array with contiguous rows of `cols` items and at least `rows` rows.
inline void check_output(const py::array& a, const char* name, int64_t rows, int64_t cols) {
  // Rows may lie apart but the items of a row may not. A float32 slice of 3 columns out of 4 has
  // strides (16, 4) and passes; taking every second column gives an item stride of 8 and fails.
  // More rows than needed are accepted, so one buffer can serve a shorter batch.
  if (!a.writeable() || a.ndim() != 2 || a.shape(0) < rows || a.shape(1) != cols ||
      a.strides(1) != static_cast<py::ssize_t>(a.itemsize())) {
    throw ValueError(
        fmt::format("{} must be a writable array of at least {} rows and {} "
                    "columns with contiguous rows",
                    name, rows, cols));
  }
}

// Converts the inputs, checks the outputs, then fills rows either in this thread or through the
// caller's pool. Both ways are synchronous: on a normal return the whole batch is in place. All
// type and shape checks come before the first write, so a refused call leaves the outputs as they
// were.
inline void fill_stream_batch(py::handle selected, py::handle values, py::handle spatial_coords,
                              py::handle time_values, py::handle spatial_size, py::handle coords,
                              py::handle targets, py::handle executor, py::handle workers) {
  py::object keep_sel;
  const enc::PositionList sel = position_list(selected, keep_sel);
  const GatherArgs g(values, spatial_coords, time_values, spatial_size);
  const int64_t requested = py_int(workers);
  // These only wrap the handles and convert nothing, since a converted copy would receive the
  // batch in place of the caller's array. The isinstance tests below come first in their
  // conditions, so the dtype of something that is no array is not read.
  py::array c = py::reinterpret_borrow<py::array>(coords);
  py::array t = py::reinterpret_borrow<py::array>(targets);
  if (!py::isinstance<py::array>(coords) || !is_dtype(c, "float32")) {
    throw TypeError("coords must be a float32 array");
  }
  const bool half = py::isinstance<py::array>(targets) && is_dtype(t, "float16");
  if (!py::isinstance<py::array>(targets) || !(half || is_dtype(t, "float32"))) {
    throw TypeError("targets must be a float16 or float32 array");
  }
  // The outputs must hold one row for each selected position, and targets must have as many
  // columns as the value table.
  check_output(c, "coords", sel.size, 3);
  check_output(t, "targets", sel.size, g.tables.values.cols);
  // The two strides use different units: coords counts floats, targets counts bytes. Packed coords
  // of 3 columns have a byte stride of 12 and pass 3; packed float16 targets of 8 columns pass 16.
  // The last field is the number of rows that both arrays can hold.
  const enc::BatchOut out{static_cast<float*>(c.mutable_data()),
                          static_cast<int64_t>(c.strides(0) / 4),
                          static_cast<std::byte*>(t.mutable_data()),
                          static_cast<int64_t>(t.strides(0)),
                          half ? enc::ValueType::kFloat16 : enc::ValueType::kFloat32,
                          static_cast<int64_t>(std::min(c.shape(0), t.shape(0)))};
  // The bounds are fence posts: {0, 50, 100} means the two ranges 0 to 50 and 50 to 100. A list
  // with fewer than two entries leaves nothing to gather.
  const std::vector<int64_t> bounds = enc::batch_range_bounds(sel.size, requested);
  const int64_t ranges = static_cast<int64_t>(bounds.size()) - 1;
  if (ranges <= 0) return;
  // Without an executor one call fills the whole batch with a single worker, however many
  // `workers` asked for. A single range also stays here, as handing it to the pool would gain
  // nothing.
  if (executor.is_none() || ranges == 1) {
    nogil([&] { enc::fill_batch(g.tables, sel, out, nullptr, 1); });
    return;
  }
  // The caller's pool gathers the ranges; each task reads the arrays this call holds. A pool
  // need only submit a function with one argument, so a range goes as one (start, end) pair.
  const enc::GatherTables tables = g.tables;
  // The task owns references to the arrays that its raw pointers lead into. If an exception ends
  // this call early, tasks already submitted may still run after the local variables are gone, and
  // this tuple is what keeps their memory valid.
  py::object holders = py::make_tuple(keep_sel, g.keep_values, g.xy, g.times, c, t);
  py::cpp_function gather([tables, sel, out, holders](std::pair<int64_t, int64_t> range) {
    // Each task gives up the GIL while it gathers, so that tasks on a thread pool can run side by
    // side.
    nogil([&] { enc::fill_batch_range(tables, sel, out, range.first, range.second); });
  });
  py::list futures;
  for (int64_t k = 0; k < ranges; ++k) {
    futures.append(executor.attr("submit")(gather, py::make_tuple(bounds[k], bounds[k + 1])));
  }
  // result() waits for its task and raises the task's exception here. Without this loop the call
  // could return before the batch is filled, and a failed range would go unnoticed.
  for (py::handle f : futures) f.attr("result")();
}

// The four fields of a sampler record; Python's unpacking errors otherwise.
struct SamplerArgs {
  // The sample-level array is held as float32 and the two block-level arrays as double; input of
  // another type is converted to these.
  Floats local;
  Doubles block_cdf, block_totals;
  int64_t block_size = 0;
  // Delegates to the constructor below so that the record is unpacked once, with its length
  // checked, before the array members are built from its items.
  explicit SamplerArgs(py::handle sampler) : SamplerArgs(unpack(sampler, 4)) {}
  explicit SamplerArgs(const std::vector<py::object>& items)
      : local(items[0]), block_cdf(items[1]), block_totals(items[2]), block_size(py_int(items[3])) {
    if (block_size <= 0) throw ValueError("cdf_block_size must be positive");
  }
  // The view borrows from this object's arrays and must not outlive it.
  enc::SamplerView view() const {
    return {span_of(local), span_of(block_cdf), span_of(block_totals), block_size};
  }
};

// Draws through the caller's generator, so the generator's state decides the result and moves on
// with each call. The indices are written straight into the array that is returned.
inline py::array_t<int64_t> sample_cdf(py::handle rng, py::handle sampler, py::handle sample_count,
                                       py::handle valid_count) {
  const SamplerArgs s(sampler);
  const int64_t n = py_int(sample_count), count = py_int(valid_count);
  // Refused before the allocation, with numpy's own wording for a negative size. Zero is allowed
  // and gives an empty array.
  if (n < 0) throw ValueError("negative dimensions are not allowed");
  auto [out, span] = new_array<int64_t>({static_cast<py::ssize_t>(n)});
  const py::object random = rng.attr("random");
  // Core calls this while the GIL is released, so it must take the GIL before it touches the
  // generator. The number of values returned is checked first, because a shorter array would be
  // read past its end.
  const enc::UniformDraws draw = [&random](std::span<double> u) {
    py::gil_scoped_acquire gil;
    Doubles d = random(static_cast<py::ssize_t>(u.size()));
    if (static_cast<size_t>(d.size()) != u.size())
      throw ValueError("rng.random returned a wrong count");
    std::copy(d.data(), d.data() + u.size(), u.begin());
  };
  nogil([&] { enc::sample_hierarchical_cdf(s.view(), count, draw, span); });
  return out;
}

// A data range as (minimum, maximum) pairs: R rows of two, or the first two numbers.
inline std::vector<double> band_ranges(py::handle data_range) {
  // Two rows [[0, 1], [5, 9]] become {0, 1, 5, 9}, one pair per band, while a flat [0, 5] becomes
  // {0, 5}. In a flat range, elements after the second are ignored, and fewer than two raise
  // Python's IndexError.
  Doubles r(numpy().attr("asarray")(data_range, numpy().attr("float64")));
  if (r.ndim() == 2 && r.shape(1) == 2) return {r.data(), r.data() + r.size()};
  return {py_float(r[py::int_(0)]), py_float(r[py::int_(1)])};
}

inline py::tuple rrmse_loss_weights(py::handle values, py::handle valid_positions,
                                    py::handle data_range, py::handle use_log) {
  // The log flag is looked at here, ahead of any array conversion; relative_loss_weights below is
  // given a fixed false.
  enc::check_relative_loss_log(py_truth(use_log));
  py::object keep_values, keep_positions;
  const enc::ValueTable table = value_table(values, keep_values);
  const enc::PositionList valid = position_list(valid_positions, keep_positions);
  const std::vector<double> ranges = band_ranges(data_range);
  // `table` and `valid` are views, so the two keep objects must stay in scope until this returns.
  // The numpy results are made afterwards, with the GIL held again.
  const enc::RelativeLossWeights w =
      nogil([&] { return enc::relative_loss_weights(table, valid, ranges, false); });
  return py::make_tuple(numpy_of(w.weights), numpy_of(w.band_power), w.relative_scale);
}

// The figures batch sizing reads of a model, duck-typed: any object may stand in.
inline enc::TrainerLimits limits_of(py::handle model) {
  enc::TrainerLimits l;
  // A missing device, or one that is not a string, leaves the default device name in place instead
  // of raising.
  py::object device = py::getattr(model, "device", py::none());
  if (py::isinstance<py::str>(device)) l.device = device.cast<std::string>();
  // The byte figures are read for the "wgpu" device alone; for other devices they keep their
  // defaults.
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

// The methods of fit a caller may replace, fit's keywords and the probes, each with the GIL;
// fit runs without it.
class PyFitSite final : public enc::FitSite {
 public:
  // `core` is kept by reference and `kw` shares the caller's dict rather than copying it.
  PyFitSite(py::handle self, const enc::Compressor& core, py::dict kw)
      : self_(py::reinterpret_borrow<py::object>(self)), core_(core), kw_(std::move(kw)) {}
  ~PyFitSite() override = default;  // destroyed with the GIL held

  // What the path that ran returned, when it was a Python method.
  const py::object& result() const { return result_; }

  // Looked up on the object, so a replacement in a subclass or on the instance is the one called.
  // Core gets only the truth value; the returned object itself is kept for fit_native.
  bool fit_streaming() override {
    py::gil_scoped_acquire gil;
    result_ = self_.attr("_fit_native_streaming")(**kw_);
    return py_truth(result_);
  }
  enc::FitRequest request() override {
    py::gil_scoped_acquire gil;
    return fit_request(kw_);
  }
  // The text comes from numpy's array2string, so it follows numpy's print options apart from the
  // precision given here.
  std::string array_text(std::span<const float> values, int precision) override {
    py::gil_scoped_acquire gil;
    return text_of(numpy_of(values), precision);
  }
  std::string array_text(std::span<const double> values, int precision) override {
    py::gil_scoped_acquire gil;
    return text_of(numpy_of(values), precision);
  }
  // Tests for the name in the native module, so the answer follows what that module offers at run
  // time.
  bool offers_fused_gather() override {
    py::gil_scoped_acquire gil;
    return py::hasattr(py::module_::import("zemakit._native"), "NativeBatchGather");
  }
  // Takes no GIL here because the probe does so itself.
  std::optional<int64_t> available_memory() override { return fit_pools::available_memory_probe(); }
  // With the registered method in place, core runs the pools directly and no keywords are built. A
  // replaced method is called with the same options and tables as Python objects, and its result
  // or RuntimeError is translated back into an outcome.
  enc::ResidentOutcome fit_resident(const enc::ResidentCall& call) override {
    py::gil_scoped_acquire gil;
    if (!replaced(self_, "_fit_native_resident_pools")) {
      engine::EngineTrainer& trainer = *core_.state().model.trainer();
      // Gives the GIL up again for the whole run. result_ stays empty on this route, which is how
      // fit_native knows that no Python method supplied the answer.
      py::gil_scoped_release release;
      return enc::run_resident_pools(trainer, call);
    }
    const enc::ResidentPoolOptions& o = call.options;
    // The coordinates arrive as one flat run of pairs: 10 floats are 5 rows, and the reshape below
    // restores the two columns.
    const int64_t xy_rows = static_cast<int64_t>(call.spatial_coords.size() / 2);
    HostArray values = core_.state().values;
    // The order must match kResidentKeywords entry for entry, since the loop below pairs names and
    // values by position; a swapped pair would reach the method under the wrong name without an
    // error. Patience and warm-up epochs are cast to integers, so 5.5 is passed as 5.
    const py::object args[] = {
        py::int_(o.epochs),
        py::int_(o.batch_size),
        py::float_(o.lr),
        python_of(values),
        numpy_of(call.valid_positions),
        numpy_of(call.spatial_coords).attr("reshape")(xy_rows, 2),
        numpy_of(call.time_values),
        py::int_(call.spatial_size),
        py::int_(o.resident_capacity),
        py::bool_(o.early_stop.enabled),
        py::int_(static_cast<int64_t>(o.early_stop.patience)),
        py::float_(o.early_stop.min_delta_rel),
        py::int_(static_cast<int64_t>(o.early_stop.warmup_epochs)),
        py::float_(o.early_stop.ema_alpha),
        py::bool_(o.importance_sampling),
        py::float_(o.imp_warmup_frac),
        py::float_(o.imp_alpha),
        py::int_(o.imp_refresh_epochs),
        py::int_(o.pool_bytes_per_sample),
        o.rrmse_scale ? py::object(py::float_(*o.rrmse_scale)) : py::object(py::none()),
        py::bool_(o.rotate_pools)};
    py::dict kw;
    for (size_t i = 0; i < std::size(args); ++i) kw[fit_pools::kResidentKeywords[i]] = args[i];
    try {
      result_ = self_.attr("_fit_native_resident_pools")(**kw);
      return {py_truth(result_), std::nullopt};
    } catch (py::error_already_set& e) {
      // RuntimeError and its subclasses become a reported failure that core can act on. Anything
      // else, such as ValueError or KeyboardInterrupt, leaves fit as it is.
      if (!e.matches(PyExc_RuntimeError)) throw;
      // A replacement tells how far it got through the error's attributes, if at all.
      py::object error = e.value();
      // An absent attribute and None both mean unknown, while 0 is kept as a real count. A
      // replacement that sets no attributes is therefore told apart from one that failed before
      // its first step.
      auto count = [&](const char* name) -> std::optional<int64_t> {
        py::object v = py::getattr(error, name, py::none());
        return v.is_none() ? std::nullopt : std::optional<int64_t>(py_int(v));
      };
      return {false, enc::ResidentFailure{utf8_of(py::str(error)), count("completed_steps"),
                                          count("total_steps")}};
    }
  }

 private:
  static std::string text_of(py::handle a, int precision) {
    return utf8_of(numpy().attr("array2string")(a, py::arg("precision") = precision));
  }

  py::object self_;
  // Refers to the C++ object inside self_, which the reference held in self_ keeps alive.
  const enc::Compressor& core_;
  py::dict kw_;
  // Empty until one of the Python methods has returned; fit_native tests it for that.
  py::object result_;
};

// The meta_info figures fit reads; an absent one stays none for core to report.
inline enc::FitGrid fit_grid(py::handle self, const enc::Compressor& core) {
  py::object meta = self.attr("meta_info");
  // Reads with get, so a missing key and a stored None look the same and neither raises here.
  auto figure = [&](const char* key) -> std::optional<int64_t> {
    py::object v = meta.attr("get")(key);
    return v.is_none() ? std::nullopt : std::optional<int64_t>(py_int(v));
  };
  enc::FitGrid g{figure("height"), figure("width")};
  py::object range = meta.attr("get")("data_range");
  // Without a data_range the grid keeps its default; otherwise it holds minimum and maximum in
  // turn, as band_ranges lays them out.
  if (!range.is_none()) g.data_range = band_ranges(range);
  g.use_log = py_truth(meta.attr("get")("use_log", false));
  g.model_type = fit_pools::model_type(core);
  return g;
}

// The Python result of a fit: the replaced or out-of-core method's own, else a truth value.
inline py::object fit_native(py::handle self, const py::dict& kw) {
  const enc::Compressor& core = self.cast<const enc::Compressor&>();
  PyFitSite site(self, core, kw);
  const enc::FitGrid grid = fit_grid(self, core);
  // The GIL is released around the whole fit, and the site's hooks take it back where they need
  // Python. The grid is therefore read from meta_info beforehand.
  const enc::FitOutcome outcome = nogil([&] { return core.fit(grid, site); });
  // The streaming path goes through a Python method, so its own object is returned. The resident
  // path has such an object only when the method was replaced; with the built-in run result() is
  // empty and the caller gets a plain bool from `stepped`.
  if (outcome.path == enc::FitPath::kStreaming ||
      (outcome.path == enc::FitPath::kResident && site.result())) {
    return site.result();
  }
  return py::bool_(outcome.stepped);
}

}  // namespace fit_detail

// Adds the module functions first, then the class's methods. Those added through def_keywords are
// also remembered under their names, which replaced() needs in order to recognise a caller's
// override.
inline void add_fit(py::module_& m, Class& cls) {
  namespace fd = fit_detail;
  namespace fp = fit_pools;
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
        const fd::SamplerArgs s(sampler);
        const int64_t count = py_int(valid_count);
        // The vector is computed without the GIL, and the copy into numpy follows once the GIL is
        // held again. `s` keeps the sampler's arrays alive during the computation.
        return fd::numpy_of(nogil([&] { return enc::flatten_hierarchical_cdf(s.view(), count); }));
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

  // Added with a plain def and not remembered, so replaced() has no registered method to compare
  // this name with.
  cls.def(
      "_native_importance_sampler",
      [](const enc::Compressor& core, py::handle values, py::handle valid_positions,
         py::handle spatial_coords, py::handle time_values, py::handle spatial_size,
         py::handle batch_size, py::handle alpha) {
        engine::EngineTrainer& trainer = core.trainer_for(fp::model_type(core));
        py::object keep_positions;
        const fd::GatherArgs g(values, spatial_coords, time_values, spatial_size);
        const enc::PositionList valid = fd::position_list(valid_positions, keep_positions);
        // Python arguments are turned into plain numbers before the GIL is released below, as
        // Python objects may not be touched without it.
        const int64_t batch = py_int(batch_size);
        const double a = py_float(alpha);
        const enc::SamplerRecord r = nogil(
            [&] { return enc::build_importance_sampler(trainer, g.tables, valid, batch, a); });
        // The order is the one SamplerArgs unpacks, so the tuple can be passed unchanged to
        // _sample_hierarchical_cdf or _flatten_hierarchical_cdf.
        return py::make_tuple(fd::numpy_of(r.local_cdf), fd::numpy_of(r.block_cdf),
                              fd::numpy_of(r.block_totals), r.block_size);
      },
      py::arg("values"), py::arg("valid_positions"), py::arg("spatial_coords"),
      py::arg("time_values"), py::arg("spatial_size"), py::arg("batch_size"), py::arg("alpha"),
      "The error-weighted sampler record (local_cdf, block_cdf, block_totals, cdf_block_size) "
      "of the current model over the valid samples.");
  // No count of required arguments is given, so it is capped at the number of names: all fourteen
  // must be passed, by keyword and without defaults. The defaults belong to fit alone.
  fp::def_keywords<true>(cls, "_fit_native", fp::kFitKeywords, &fd::fit_native,
                         "Trains the model on the native engine; see fit.");
  // With no required arguments, each of the fifteen parameters takes its default from the list at
  // the end, matched by position: entry 6, counted from 0, is early_stop_patience with 10. A new
  // parameter needs its name and its default at the same index. Positional calls also depend on
  // this order.
  fp::def_keywords<false, 0>(
      cls, "fit", fp::kFitParameters,
      [](py::handle self, py::dict kw) -> py::object {
        // Checked ahead of everything else, so a missing model is reported before a replaced
        // _fit_native could be called.
        if (!self.cast<const enc::Compressor&>().state().model.is_set()) {
          throw RuntimeError("Build the Native model before fit().");
        }
        // What remains are exactly the names in kFitKeywords; the extra one would be an unexpected
        // keyword to _fit_native. The dict is built anew for each call, so the caller sees no
        // change.
        kw.attr("pop")("force_zero_training");  // no-data treatment is fixed at preparation
        // fit hands its arguments to _fit_native, a caller's replacement of it included.
        if (replaced(self, "_fit_native")) return self.attr("_fit_native")(**kw);
        // This is the same function _fit_native is bound to, called directly to spare the trip
        // through Python's argument handling.
        return fd::fit_native(self, kw);
      },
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
)doc",
      {py::int_(100), py::int_(524288), py::float_(0.01), py::none(), py::str("mse"),
       py::bool_(true), py::int_(10), py::float_(1e-4), py::int_(5), py::float_(0.3),
       py::bool_(false), py::float_(0.1), py::float_(1.0), py::int_(5), py::none()});
}

}  // namespace zema::pyb::compressor
