// What the engine adapters share: the late-bound engine module, the packed-weight test,
// attribute reads with Python's getattr defaults, the "ordinary error" rule of the CPU
// fallback, and the one weight upload path (packed when offered, float32 otherwise).
// Everything here runs with the GIL held and is included by engine_decoder.cc only.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "bindings/common/py.h"
#include "zema/reader/engine_profile.h"

namespace zema::pyb::engine {

inline constexpr const char* kModuleName = "zemakit.reader.engine_decoder";

// The adapter module itself. Its HAS_NATIVE and _native are read at every use, so a test
// can put a stand-in engine (or a stand-in GPU class on the engine) in place.
inline py::module_ adapter_module() { return py::module_::import(kModuleName); }

inline bool has_native() { return adapter_module().attr("HAS_NATIVE").cast<bool>(); }

// Attribute `name` of the engine module; HAS_NATIVE was checked by the caller.
inline py::object native_attr(const char* name) {
  return adapter_module().attr("_native").attr(name);
}

// getattr(obj, name, fallback): only an AttributeError gives the fallback.
inline py::object attr_or(py::handle obj, const char* name, py::object fallback) {
  PyObject* value = PyObject_GetAttrString(obj.ptr(), name);
  if (value != nullptr) return py::reinterpret_steal<py::object>(value);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  return fallback;
}

// A zemakit.reader.weightpack.PackedWeights. Until that module exists, any object with the
// record's raw, recipe and decode counts as one.
inline bool is_packed(py::handle values) {
  static PyObject* packed_class = nullptr;  // borrowed for the process's life
  if (packed_class == nullptr) {
    try {
      py::object cls = py::module_::import("zemakit.reader.weightpack").attr("PackedWeights");
      packed_class = cls.release().ptr();
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
    }
  }
  if (packed_class != nullptr) {
    int r = PyObject_IsInstance(values.ptr(), packed_class);
    if (r < 0) throw py::error_already_set();
    return r == 1;
  }
  return py::hasattr(values, "raw") && py::hasattr(values, "recipe") &&
         py::hasattr(values, "decode");
}

// numpy.ascontiguousarray(values, dtype=float32): no copy when it already is one; numpy's
// own error when the values do not convert.
using Float32Array = py::array_t<float, py::array::c_style | py::array::forcecast>;
inline Float32Array contiguous_float32(py::handle values) {
  return Float32Array(py::reinterpret_borrow<py::object>(values));
}

// The form weights take for an upload: packed weights as they are, anything else float32.
inline py::object normalise_weights(py::handle values) {
  if (is_packed(values)) return py::reinterpret_borrow<py::object>(values);
  return contiguous_float32(values);
}

// Ordinary errors (Exception subclasses) trigger the CPU fallback; KeyboardInterrupt and
// SystemExit never do. Returns the message, or rethrows the current exception.
// REQUIRES: called inside a catch block.
inline std::string ordinary_error_message() {
  try {
    throw;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return py::str(e.value()).cast<std::string>();
  } catch (const Error& e) {
    return e.what();
  }
}

// The recipe words of packed weights, each an integer in [0, 2^32): out-of-range words are
// refused rather than wrapped, and the recipe is checked against the payload.
inline py::array_t<uint32_t> checked_recipe(py::handle recipe, uint64_t raw_size) {
  std::vector<uint32_t> words;
  for (py::handle item : recipe) {
    int overflow = 0;
    py::object as_int = py::reinterpret_steal<py::object>(PyNumber_Index(item.ptr()));
    if (!as_int) throw py::error_already_set();
    long long v = PyLong_AsLongLongAndOverflow(as_int.ptr(), &overflow);
    if (overflow != 0 || v < 0 || v > 0xFFFFFFFFll) {
      throw ValueError("Quantized recipe word " + py::str(item).cast<std::string>() +
                       " does not fit 32 bits");
    }
    words.push_back(static_cast<uint32_t>(v));
  }
  codec::check_weight_recipe(words, raw_size);
  auto [arr, out] = new_array<uint32_t>({static_cast<py::ssize_t>(words.size())});
  std::copy(words.begin(), words.end(), out.begin());
  return arr;
}

struct UploadResult {
  int64_t count = 0;       // weights the decoder reports as loaded
  bool quantized = false;  // the packed path was used
  int64_t nbytes = 0;      // host bytes handed to the engine
};

// Loads `values` into `decoder`: packed when the decoder offers load_weightpack and accepts
// it (a runtime or value error there means float32), as float32 otherwise.
inline UploadResult upload_native_weights(py::handle decoder, py::handle values) {
  py::object vals = py::reinterpret_borrow<py::object>(values);
  if (is_packed(vals)) {
    py::object load_pack = attr_or(decoder, "load_weightpack", py::none());
    if (!load_pack.is_none()) {
      try {
        py::object raw = vals.attr("raw");
        const auto raw_size = static_cast<uint64_t>(py::len(raw));
        py::array_t<uint32_t> recipe = checked_recipe(vals.attr("recipe"), raw_size);
        int64_t count = py_int(load_pack(raw, recipe));
        return {count, true, static_cast<int64_t>(raw_size)};
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_RuntimeError) && !e.matches(PyExc_ValueError)) throw;
      } catch (const Error& e) {
        if (e.kind() != ErrorKind::kValue && e.kind() != ErrorKind::kRuntime &&
            e.kind() != ErrorKind::kNativeCapability) {
          throw;
        }
      }
    }
    vals = vals.attr("decode")();
  }
  py::array arr = contiguous_float32(vals);
  int64_t count = py_int(decoder.attr("load_weights")(arr));
  return {count, false, static_cast<int64_t>(arr.nbytes())};
}

}  // namespace zema::pyb::engine
