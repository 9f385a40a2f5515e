// ZEMACompressor: construction, the training mode and _as_numpy.
//
// Construction dispatches on the training mode: "tcnn_cuda" builds the CUDA compressor of
// zemakit.encoder.cudafit, every other mode a compressor of this module. The dispatch is the
// class's __new__; the class's metaclass lets an object of another class come back from it
// fully built (pybind11's own metaclass would inspect it as one of its instances).
#pragma once

#include <string>

#include "bindings/encoder/compressor/compressor.h"
#include "zema/base/output.h"

namespace zema::pyb::compressor {

inline constexpr const char* kModes[] = {"native_cpu", "native_wgpu", "native_cuda", "tcnn_cuda"};

// The mode as a lower-cased text: null or empty is "native_wgpu", "tcnn" is "tcnn_cuda".
inline std::string resolve_train_mode(py::handle train_mode) {
  py::object text = py_truth(train_mode) ? py::str(train_mode) : py::str("native_wgpu");
  std::string mode = utf8_of(text.attr("lower")());
  if (mode == "tcnn") mode = "tcnn_cuda";
  for (const char* known : kModes) {
    if (mode == known) return mode;
  }
  throw ValueError("train_mode must be one of: native_cpu, native_wgpu, native_cuda, tcnn_cuda");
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

// Field initialisation, in the order later steps and subclasses see the fields appear.
inline void init_fields(py::handle self, py::handle train_dtype, py::handle start, py::handle end,
                        py::handle train_mode) {
  const std::string mode = resolve_train_mode(train_mode);
  self.attr("train_mode") = mode;
  const size_t cut = mode.find('_');
  const std::string backend = mode.substr(0, cut);
  const std::string device_part = cut == std::string::npos ? "" : mode.substr(cut + 1);
  const bool native = backend == "native";
  self.attr("train_backend") = backend;
  self.attr("native_device") = native ? py::object(py::str(device_part)) : py::object(py::none());
  self.attr("device") = native ? std::string("cpu") : device_part;
  self.attr("meta_info") = py::dict();
  self.attr("model") = py::none();
  self.attr("global_start_date") = start;
  self.attr("global_end_date") = end;
  self.attr("time_lut") = py::none();
  self.attr("xyz_cache") = py::none();

  py::object dtype = py::reinterpret_borrow<py::object>(train_dtype);
  if (dtype.equal(py::str("auto"))) {
    dtype = py::str(native && device_part == "wgpu" ? "float16" : "float32");
  }
  const bool half = dtype.equal(py::str("float16"));
  if (!half && !dtype.equal(py::str("float32"))) {
    throw ValueError("Native training requires train_dtype='float16' or 'float32'.");
  }
  self.attr("train_dtype_str") = dtype;
  py::module_ np = numpy();
  print_line(half ? "Using Float16 Resident Target Mode (Float32 compute)."
                  : "Using Float32 (High Precision) Mode.");
  self.attr("use_amp") = false;
  self.attr("dtype_np") = np.attr(half ? "float16" : "float32");
  self.attr("bytes_per_pixel") = half ? 2 : 4;
  print_line("Training mode: " + mode);
  self.attr("cpu_values") = py::none();
  self.attr("cpu_mask") = py::none();
  self.attr("streaming_source") = py::none();
  // Looked up on the module, so that a caller may put another folder loader in its place.
  py::object loader_class =
      py::module_::import("zemakit.encoder.compressor").attr("ZEMADatasetLoader");
  self.attr("loader") = loader_class(py::arg("dtype") = self.attr("dtype_np"));
}

inline void add_setup(py::module_& m, Class& cls) {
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
        py::detail::initimpl::construct<Class>(v_h, new Compressor(), false);
        init_fields(reinterpret_cast<PyObject*>(v_h.inst), train_dtype, start, end, train_mode);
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
