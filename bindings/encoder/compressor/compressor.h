// The compressor's class object over core's Compressor and the hooks through which each group
// of its methods is added. The set-up is the core object's; the other fields live in the
// instance dictionary, where callers and subclasses read or replace them by name.
//
// Also the conversions that several method groups share, so that each is written once.
#pragma once

#include <fmt/format.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bindings/common/py.h"
#include "zema/encoder/compressor.h"
#include "zema/encoder/train/batch_fill.h"
#include "zema/engine/engine_trainer.h"

namespace zema::pyb::compressor {

using Class = py::class_<encoder::Compressor>;

// self.<name>, and self.<name> or `fallback` when the field is absent.
inline py::object field(py::handle self, const char* name) { return self.attr(name); }
inline py::object field_or(py::handle self, const char* name, py::object fallback) {
  return py::getattr(self, name, std::move(fallback));
}

// The module's _as_numpy (looked up at each use, so a replaced one serves).
inline py::object as_numpy(py::handle value) {
  return py::module_::import("zemakit.encoder.compressor").attr("_as_numpy")(value);
}

inline bool is_dtype(const py::array& a, const char* name) {
  return a.dtype().equal(numpy().attr("dtype")(name));
}

// str(v).upper() as UTF-8.
inline std::string upper_text(py::handle v) { return utf8_of(py::str(v).attr("upper")()); }

// The methods as registered, kept to tell whether a caller replaced one (remember them once,
// after the class has them).
inline std::map<std::string, py::object>& registered_methods() {
  static auto* methods = new std::map<std::string, py::object>();
  return *methods;
}
inline void remember_method(py::handle cls, const char* name) {
  registered_methods()[name] = cls.attr(name);
}
// Whether `self`'s class or `self` itself holds another `name` than the registered one.
inline bool replaced(py::handle self, const char* name) {
  py::object method = py::type::handle_of(self).attr(name);
  py::object attrs = py::reinterpret_borrow<py::object>(self).attr("__dict__");
  return !method.is(registered_methods()[name]) || attrs.contains(name);
}

// The one conversion of a numpy table into the view core reads: C-contiguous float16 or
// float32, and float64 as well when `keep_float64` (every other element type becomes
// float32). `keep` holds the array core will read. ValueError "<name> must be
// two-dimensional<layout>, got N dimensions" otherwise.
inline encoder::ValueTable table_view(py::array a, py::object& keep, bool keep_float64,
                                      const char* name, const char* layout = "") {
  if (a.ndim() != 2) {
    throw ValueError(
        fmt::format("{} must be two-dimensional{}, got {} dimensions", name, layout, a.ndim()));
  }
  const char kind = a.dtype().kind();
  const auto size = a.itemsize();
  encoder::ValueType type = encoder::ValueType::kFloat32;
  if (kind == 'f' && size == 2) {
    type = encoder::ValueType::kFloat16;
  } else if (kind == 'f' && size == 8 && keep_float64) {
    type = encoder::ValueType::kFloat64;
  }
  py::module_ np = numpy();
  a = np.attr("ascontiguousarray")(a, np.attr(io::frame_type_name(type)));
  keep = a;
  return {a.data(), a.shape(0), a.shape(1), type};
}

// Training values as the gather and the resident pools read them (float16 or float32).
inline encoder::ValueTable value_table(py::handle values, py::object& keep) {
  return table_view(numpy().attr("asarray")(values), keep, false, "training values");
}

// fit's fourteen keyword arguments (a dict of them by name) as core takes them.
inline encoder::FitRequest fit_request(const py::dict& kw) {
  encoder::FitRequest r;
  r.loss_type = utf8_of(py::str(kw["loss_type"]));
  r.lr = py_float(kw["lr"]);
  if (!kw["lr_hash"].is_none()) r.lr_hash = py_float(kw["lr_hash"]);
  r.imp_warmup_frac = py_float(kw["imp_warmup_frac"]);
  r.imp_alpha = py_float(kw["imp_alpha"]);
  r.imp_refresh_epochs = py_int(kw["imp_refresh_epochs"]);
  r.batch_size = py_int(kw["batch_size"]);
  r.epochs = py_int(kw["epochs"]);
  r.early_stop = {py_truth(kw["early_stop"]), py_float(kw["early_stop_patience"]),
                  py_float(kw["early_stop_min_delta_rel"]),
                  py_float(kw["early_stop_warmup_epochs"]), py_float(kw["early_stop_ema_alpha"])};
  r.importance_sampling = py_truth(kw["importance_sampling"]);
  r.epochs_text = utf8_of(py::str(kw["epochs"]));
  r.lr_text = utf8_of(py::str(kw["lr"]));
  return r;
}

// The compressor's trainer as core's EngineTrainer; TypeError "native training needs <need>,
// got <type>" for anything else.
inline engine::EngineTrainer& trainer_of(
    py::handle model, const char* need = "the EngineTrainer built by build_zema_model") {
  py::module_::import("zemakit.encoder.engine_trainer");
  if (!py::isinstance<engine::EngineTrainer>(model)) {
    throw TypeError(std::string("native training needs ") + need + ", got " + type_name(model));
  }
  return py::cast<engine::EngineTrainer&>(model);
}

// config "block_size" as (rows, columns): [1, 1] without a configuration, the key or a value;
// otherwise exactly two values.
inline std::pair<int64_t, int64_t> block_size(py::handle self) {
  py::object config = field_or(self, "config", py::none());
  if (config.is_none() || !py_truth(config)) return {1, 1};
  py::object block = config.attr("get")("block_size", py::none());
  if (block.is_none()) return {1, 1};
  const std::vector<py::object> sides = unpack(block, 2);
  return {py_int(sides[0]), py_int(sides[1])};
}

// meta_info "use_log" (default false) as a truth value.
inline bool uses_log(py::handle self) {
  return py_truth(field(self, "meta_info").attr("get")("use_log", false));
}

}  // namespace zema::pyb::compressor
