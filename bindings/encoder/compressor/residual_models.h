// What the residual and metrics methods of ZEMACompressor hand to core: the compressor's
// model as a core Predictor (a built-in EngineTrainer or EngineDecoder runs in core without
// Python; any other object with `forward` is a PythonForward, one batch at a time), the
// engine's residual filter (the built-in one runs in core; a stand-in put on zemakit._native
// is called with the GIL), and the arrays the passes read, converted without copying where
// they already have the element type core reads.
// REQUIRES: the GIL is held, except inside the Predictor and filter calls, which take it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bindings/common/python_devices.h"
#include "bindings/common/python_forward.h"
#include "bindings/encoder/compressor/compressor.h"
#include "bindings/reader/engine/decoder_object.h"
#include "zema/encoder/measure/error_scan.h"
#include "zema/encoder/measure/residual_pass.h"
#include "zema/engine/engine_trainer.h"

namespace zema::pyb::compressor::measure {

inline py::module_ numpy() { return py::module_::import("numpy"); }

// A numpy array that owns `values` without a copy.
template <class T>
py::array_t<T> owning_array(std::vector<T>&& values) {
  auto* kept = new std::vector<T>(std::move(values));
  py::capsule owner(kept, [](void* p) { delete static_cast<std::vector<T>*>(p); });
  return py::array_t<T>({static_cast<py::ssize_t>(kept->size())}, {sizeof(T)}, kept->data(), owner);
}

template <class T>
py::array_t<double> float64_array(const std::vector<T>& values) {
  auto [out, s] = new_array<double>({static_cast<py::ssize_t>(values.size())});
  std::copy(values.begin(), values.end(), s.begin());
  return out;
}

// The module's _as_numpy, looked up at each use.
inline py::array as_numpy(py::handle value) {
  py::object f = py::module_::import("zemakit.encoder.compressor").attr("_as_numpy");
  return numpy().attr("asarray")(f(value));
}

// A contiguous array of `dtype` (no copy when it already is one).
inline py::array contiguous(py::handle a, const char* dtype) {
  py::module_ np = numpy();
  return np.attr("ascontiguousarray")(a, np.attr(dtype));
}

template <class T>
std::span<const T> span_of_array(const py::array& a) {
  return {static_cast<const T*>(a.data()), static_cast<size_t>(a.size())};
}

// Reference rows in their stored element type: float16, float32 or float64 as they are,
// anything else as float32.
struct ReferenceRows {
  py::object array;
  encoder::ValueTable rows;
};

inline ReferenceRows reference_rows(py::handle values, const char* name) {
  ReferenceRows r;
  r.rows = table_view(as_numpy(values), r.array, true, name, " (positions x values)");
  return r;
}

// A truth-value array flattened as bytes of 0 and 1 (no copy when it already is contiguous
// bool), and its shape.
struct MaskBytes {
  py::array array;
  std::vector<py::ssize_t> shape;
  std::span<const uint8_t> bytes() const { return span_of_array<uint8_t>(array); }
};

inline MaskBytes mask_bytes(py::handle mask) {
  py::array a = as_numpy(mask);
  std::vector<py::ssize_t> shape(a.shape(), a.shape() + a.ndim());
  if (a.dtype().kind() != 'b') a = a.attr("astype")(numpy().attr("bool_"));
  a = contiguous(a, "bool_");
  return {a, std::move(shape)};
}

// The spatial query table (rows of at least two coordinates) and the time table as float32.
struct QueryTables {
  py::array xyz, times;
  encoder::GridQueries queries() const {
    const int64_t cols = xyz.ndim() == 2 ? xyz.shape(1) : 0;
    return {span_of_array<float>(xyz), cols, span_of_array<float>(times)};
  }
};

inline QueryTables query_tables(py::handle xyz_cache, py::handle time_lut, bool through_numpy) {
  auto read = [&](py::handle v) {
    return through_numpy ? as_numpy(v) : py::array(numpy().attr("asarray")(v));
  };
  py::array xyz = contiguous(read(xyz_cache), "float32");
  if (xyz.ndim() != 2) {
    throw ValueError("xyz_cache must be two-dimensional (positions x coordinates), got " +
                     std::to_string(xyz.ndim()) + " dimensions");
  }
  py::array times = contiguous(read(time_lut), "float32").attr("reshape")(-1);
  return {xyz, times};
}

// The model as core calls it: a built-in EngineDecoder or EngineTrainer is passed to core as
// it is; any other object is wrapped once as a PythonForward. Holds what a built-in model
// needs while core uses it (the engine class scope of its module, the weights a decoder keeps).
class ModelPredictor {
 public:
  // `width`: the values each query must give (block slots x bands). ValueError when a
  // built-in model gives another count.
  ModelPredictor(py::handle model, int64_t width) {
    if (auto* d = engine_binding::decoder_of(model)) {
      check_width(d->core->out_dim(), width);
      kept_.emplace(*d);
      scope_.emplace("zemakit.reader.engine_decoder");
      model_ = d->core.get();
    } else if (py::isinstance<engine::EngineTrainer>(model)) {
      auto& t = model.cast<engine::EngineTrainer&>();
      check_width(nogil([&] { return t.output_dim(); }), width);
      scope_.emplace("zemakit.encoder.engine_trainer");
      model_ = &t;
    } else {
      wrapped_.emplace(py::reinterpret_borrow<py::object>(model), width);
      model_ = &*wrapped_;
    }
    owner_ = py::reinterpret_borrow<py::object>(model);
  }
  encoder::Predictor& get() { return *model_; }

 private:
  static void check_width(int64_t got, int64_t width) {
    if (got != width) {
      throw ValueError("the model gives " + std::to_string(got) + " values per query, expected " +
                       std::to_string(width) + " (block slots x bands)");
    }
  }

  std::optional<engine_binding::KeepKept> kept_;
  std::optional<EngineClassScope> scope_;
  std::optional<PythonForward> wrapped_;
  engine::ForwardModel* model_ = nullptr;
  py::object owner_;
};

// The streaming source's frames as core reads them: read_timesteps, then the streaming
// trainer's transform, both by name; called with the GIL, float32 row-contiguous.
class PythonFrameReader final : public encoder::FrameReader {
 public:
  // `as_list`: the frames go to read_timesteps as a list of ints, else as an int64 array.
  PythonFrameReader(py::object self, bool as_list)
      : self_(std::move(self)), source_(self_.attr("streaming_source")), as_list_(as_list) {}
  ~PythonFrameReader() override {
    py::gil_scoped_acquire gil;
    block_ = py::array();
    source_ = py::object();
    self_ = py::object();
  }
  std::span<const float> read(int64_t t0, int64_t count) override {
    py::gil_scoped_acquire gil;
    py::object indices;
    if (as_list_) {
      py::list l;
      for (int64_t t = t0; t < t0 + count; ++t) l.append(t);
      indices = l;
    } else {
      indices = numpy().attr("arange")(t0, t0 + count, 1, "int64");
    }
    py::object pool = source_.attr("read_timesteps")(indices);
    block_ = contiguous(self_.attr("_transform_native_streaming_pool")(pool), "float32");
    return span_of_array<float>(block_);
  }

 private:
  py::object self_, source_;
  bool as_list_;
  py::array block_;
};

// A stand-in residual filter on zemakit._native: one call per batch with the GIL, its eight
// results unpacked in order.
class PythonFilter final : public encoder::ResidualFilter {
 public:
  explicit PythonFilter(py::object fn) : fn_(std::move(fn)) {}
  ~PythonFilter() override {
    py::gil_scoped_acquire gil;
    fn_ = py::object();
  }
  bool concurrent() const override { return false; }
  field::ResidualFilterResult filter(std::span<const int64_t> positions,
                                     std::span<const float> residuals,
                                     std::span<const float> thresholds) override {
    py::gil_scoped_acquire gil;
    const auto n = static_cast<py::ssize_t>(positions.size());
    const auto c = static_cast<py::ssize_t>(thresholds.size());
    auto [pos, ps] = new_array<int64_t>({n});
    std::copy(positions.begin(), positions.end(), ps.begin());
    auto [res, rs] = new_array<float>({n, c});
    std::copy(residuals.begin(), residuals.end(), rs.begin());
    auto [thr, ts] = new_array<float>({c});
    std::copy(thresholds.begin(), thresholds.end(), ts.begin());
    py::object answer = fn_(pos, res, thr);
    std::vector<py::object> items;
    for (py::handle item : answer) items.push_back(py::reinterpret_borrow<py::object>(item));
    if (items.size() != 8) {
      throw ValueError(items.size() > 8 ? std::string("too many values to unpack (expected 8)")
                                        : "not enough values to unpack (expected 8, got " +
                                              std::to_string(items.size()) + ")");
    }
    field::ResidualFilterResult out;
    py::array p = contiguous(items[0], "int64").attr("reshape")(-1);
    py::array v = contiguous(items[1], "float32").attr("reshape")(-1);
    out.positions.assign(span_of_array<int64_t>(p).begin(), span_of_array<int64_t>(p).end());
    out.values.assign(span_of_array<float>(v).begin(), span_of_array<float>(v).end());
    std::vector<double>* sums[] = {&out.sq_before, &out.abs_before, &out.max_before,
                                   &out.sq_after,  &out.abs_after,  &out.max_after};
    for (int i = 0; i < 6; ++i) {
      py::array s = contiguous(items[static_cast<size_t>(2 + i)], "float64").attr("reshape")(-1);
      sums[i]->assign(span_of_array<double>(s).begin(), span_of_array<double>(s).end());
    }
    return out;
  }

 private:
  py::object fn_;
};

}  // namespace zema::pyb::compressor::measure
