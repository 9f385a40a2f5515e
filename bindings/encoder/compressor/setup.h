// ZEMACompressor: construction, the training mode and _as_numpy.
//
// Construction dispatches on the training mode: "tcnn_cuda" builds the CUDA compressor of
// zemakit.encoder.cudafit, every other mode a compressor of this module. The dispatch is the
// class's __new__; the class's metaclass lets an object of another class come back from it
// fully built (pybind11's own metaclass would inspect it as one of its instances).
#pragma once

#include <optional>
#include <string>

#include "bindings/encoder/compressor/compressor.h"

namespace zema::pyb::compressor {

// The mode argument as core reads it: a falsy one is the default.
inline std::optional<std::string> mode_text(py::handle train_mode) {
  if (!py_truth(train_mode)) return std::nullopt;
  return utf8_of(py::str(train_mode));
}

inline std::string resolve_train_mode(py::handle train_mode) {
  return encoder::resolve_train_mode(mode_text(train_mode)).mode;
}

// The constructor's mode argument as the caller passed it: the keyword, else the fourth
// positional argument, else the default.
inline py::object requested_mode(const py::args& args, const py::kwargs& kwargs) {
  if (kwargs.contains("train_mode")) return kwargs["train_mode"];
  if (args.size() >= 4) return args[3];
  return py::str("native_wgpu");
}

// The CUDA compressor, built from the caller's arguments with the mode given once, by keyword.
inline py::object construct_cuda_compressor(const py::args& args, const py::kwargs& kwargs) {
  py::object cuda_class;
  try {
    py::module_ cudafit = py::module_::import("zemakit.encoder.cudafit");
    if (!py::hasattr(cudafit, "ZEMACompressor")) {
      // What `from zemakit.encoder.cudafit import ZEMACompressor` would raise.
      PyErr_SetString(PyExc_ImportError,
                      "cannot import name 'ZEMACompressor' from 'zemakit.encoder.cudafit'");
      throw py::error_already_set();
    }
    cuda_class = cudafit.attr("ZEMACompressor");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    py::object cause = e.value();
    py::object error = py::reinterpret_borrow<py::object>(PyExc_ImportError)(
        "train_mode='tcnn_cuda' requires a user-built CUDA encoder environment with PyTorch "
        "CUDA and tiny-cuda-nn's torch bindings importable as 'tinycudann'.");
    PyException_SetCause(error.ptr(), cause.release().ptr());
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
  }
  py::list positional;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i != 3) positional.append(args[i]);
  }
  py::dict keywords;
  for (auto item : kwargs) keywords[item.first] = item.second;
  keywords["train_mode"] = "tcnn_cuda";
  return cuda_class(*py::tuple(positional), **keywords);
}

// type.__call__, then pybind11's check that __init__ built the C++ part, for objects of
// pybind11 classes only.
inline py::object call_compressor_class(py::handle cls, py::args args, py::kwargs kwargs) {
  PyObject* made = PyType_Type.tp_call(cls.ptr(), args.ptr(), kwargs.ptr());
  if (made == nullptr) throw py::error_already_set();
  py::object obj = py::reinterpret_steal<py::object>(made);
  auto* instance_base = reinterpret_cast<PyTypeObject*>(py::detail::get_internals().instance_base);
  if (!PyObject_TypeCheck(obj.ptr(), instance_base)) return obj;
  auto* inst = reinterpret_cast<py::detail::instance*>(obj.ptr());
  for (const auto& vh : py::detail::values_and_holders(inst)) {
    if (!vh.holder_constructed()) {
      throw TypeError(py::detail::get_fully_qualified_tp_name(vh.type->type) +
                      ".__init__() must be called when overriding __init__");
    }
  }
  return obj;
}

// The metaclass of ZEMACompressor: pybind11's own with call_compressor_class as __call__.
inline py::object compressor_metaclass(py::module_& m) {
  auto base = py::reinterpret_borrow<py::object>(
      reinterpret_cast<PyObject*>(py::detail::get_internals().default_metaclass));
  py::dict ns;
  ns["__module__"] = m.attr("__name__");
  py::object meta = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(
      "ZEMACompressorType", py::make_tuple(base), ns);
  meta.attr("__call__") =
      py::cpp_function(&call_compressor_class, py::name("__call__"), py::is_method(meta));
  return meta;
}

// The core object for the constructor's arguments: a train_dtype that is no text is refused
// as an unknown name would be.
inline encoder::Compressor* new_compressor(py::handle train_dtype, py::handle train_mode) {
  const std::optional<std::string> mode = mode_text(train_mode);
  const std::string dtype = py::isinstance<py::str>(train_dtype) ? utf8_of(train_dtype) : "";
  return new encoder::Compressor(mode, dtype);
}

// The fields that stay Python objects, in the order later steps and subclasses see them (core
// starts its own state empty).
inline void init_fields(py::handle self, py::handle start, py::handle end) {
  self.attr("meta_info") = py::dict();
  self.attr("global_start_date") = start;
  self.attr("global_end_date") = end;
  // Looked up on the module, so that a caller may put another folder loader in its place.
  py::object loader_class =
      py::module_::import("zemakit.encoder.compressor").attr("ZEMADatasetLoader");
  self.attr("loader") = loader_class(py::arg("dtype") = self.attr("dtype_np"));
}

// numpy's type object of a host value type, and back (float16 or float32 only).
inline py::object numpy_type(encoder::ValueType type) {
  return numpy().attr(type == encoder::ValueType::kFloat16 ? "float16" : "float32");
}
inline encoder::ValueType host_type_of(const encoder::Compressor& c, py::handle dtype) {
  // numpy names no type "auto", so only the two names pass.
  return encoder::resolve_train_dtype(utf8_of(numpy().attr("dtype")(dtype).attr("name")), c.mode());
}

inline void add_setup_fields(Class& cls) {
  using encoder::Compressor;
  using encoder::TrainMode;
  auto mode_field = [&cls]<class T>(const char* name, T TrainMode::*member) {
    cls.def_property(
        name, [member](const Compressor& c) { return c.mode().*member; },
        [member](Compressor& c, T value) {
          TrainMode m = c.mode();
          m.*member = std::move(value);
          c.set_mode(std::move(m));
        });
  };
  mode_field("train_mode", &TrainMode::mode);
  mode_field("train_backend", &TrainMode::backend);
  mode_field("device", &TrainMode::device);
  mode_field("native_device", &TrainMode::native_device);
  auto set_type = [](Compressor& c, py::handle value) { c.set_value_type(host_type_of(c, value)); };
  cls.def_property(
      "train_dtype_str", [](const Compressor& c) { return encoder::dtype_name(c.value_type()); },
      set_type);
  cls.def_property(
      "dtype_np", [](const Compressor& c) { return numpy_type(c.value_type()); }, set_type);
  cls.def_property_readonly("bytes_per_pixel", &Compressor::bytes_per_pixel);
  // Mixed precision is the torch back end's; the native engine computes in float32.
  cls.def_property_readonly("use_amp", [](const Compressor&) { return false; });
}

inline void add_setup(py::module_& m, Class& cls) {
  add_setup_fields(cls);
  m.def(
      "_as_numpy",
      [](py::object value) -> py::object {
        if (py::isinstance(value, numpy().attr("ndarray"))) return value;
        return value.attr("detach")().attr("cpu")().attr("numpy")();
      },
      py::arg("value"),
      "The array itself, or a tensor detached, copied to the host and seen as a numpy array.");
  m.def(
      "_resolve_train_mode", [](py::handle train_mode) { return resolve_train_mode(train_mode); },
      py::arg("train_mode") = "native_wgpu",
      R"doc(The training mode as a lower-cased text: null or empty is "native_wgpu" and "tcnn"
is "tcnn_cuda".

Raises
------
ValueError
    Any other mode than native_cpu, native_wgpu, native_cuda and tcnn_cuda.
)doc");

  // The inherited __new__ builds this class's objects; derived classes are never redirected.
  py::object inherited_new = cls.attr("__new__");
  py::handle exact = cls;
  cls.attr("__new__") = py::staticmethod(py::cpp_function(
      [inherited_new, exact](py::handle klass, py::args args, py::kwargs kwargs) -> py::object {
        if (!klass.is(exact)) return inherited_new(klass);
        const std::string mode = resolve_train_mode(requested_mode(args, kwargs));
        if (mode != "tcnn_cuda") return inherited_new(klass);
        return construct_cuda_compressor(args, kwargs);
      },
      py::name("__new__")));

  cls.def(
      "__init__",
      [](py::detail::value_and_holder& v_h, py::handle train_dtype, py::handle start,
         py::handle end, py::handle train_mode) {
        py::detail::initimpl::construct<Class>(v_h, new_compressor(train_dtype, train_mode), false);
        init_fields(reinterpret_cast<PyObject*>(v_h.inst), start, end);
      },
      py::detail::is_new_style_constructor(), py::arg("train_dtype") = "auto",
      py::arg("global_start_date") = py::none(), py::arg("global_end_date") = py::none(),
      py::arg("train_mode") = "native_wgpu",
      R"doc(A compressor with no data yet.

Parameters
----------
train_dtype : {"auto", "float16", "float32"}
    Element type of the host training values; "auto" is float16 on WGPU, else float32.
global_start_date, global_end_date : datetime-like or None
    The dataset's time axis, handed to the loaders and stored in the container.
train_mode : {"native_wgpu", "native_cpu", "native_cuda", "tcnn_cuda"}
    Training back end and device; "tcnn_cuda" builds zemakit.encoder.cudafit's compressor.

Raises
------
ValueError
    An unknown training mode or value type.
ImportError
    "tcnn_cuda" without an importable CUDA compressor.
)doc");
}

}  // namespace zema::pyb::compressor
