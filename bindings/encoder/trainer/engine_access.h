// How the training adapter reaches the engine's duck-typed objects: the engine module as
// the adapter module holds it (read at every use, so a test can swap it or a class on it),
// attribute reads with getattr's defaults, Python's int(), float() and truth, the array forms
// the engine takes (copying only when the input is not already in that form), and the
// "ordinary error" rule of the CPU fallback.
// Everything here runs with the GIL held; included by bindings/encoder/engine_trainer.cc only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bindings/common/py.h"
#include "zema/encoder/engine_trainer_support.h"

namespace zema::pyb::trainer {

inline constexpr const char* kModuleName = "zemakit.encoder.engine_trainer";

// The engine module bound at import (None without the engine).
inline py::object native_module() { return py::module_::import(kModuleName).attr("_native"); }

inline py::module_ numpy() { return py::module_::import("numpy"); }

// getattr(obj, name, None): only an AttributeError gives None. An attribute that is None
// counts as not offered.
inline py::object optional_attr(py::handle obj, const char* name) {
  PyObject* value = PyObject_GetAttrString(obj.ptr(), name);
  if (value != nullptr) return py::reinterpret_steal<py::object>(value);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  return py::none();
}

inline bool offers(py::handle obj, const char* name) { return !optional_attr(obj, name).is_none(); }

// numpy.ascontiguousarray(values, dtype=float32), shape unchanged; numpy's error otherwise.
using Float32Array = py::array_t<float, py::array::c_style | py::array::forcecast>;
inline Float32Array float32(py::handle values) {
  return Float32Array(py::reinterpret_borrow<py::object>(values));
}

// numpy.asarray(result): the engine's answer as an array, without a copy or a dtype change.
inline py::object as_array(py::handle result) { return numpy().attr("asarray")(result); }

// Flat sample positions as contiguous uint32, shape unchanged. Integer and real inputs are
// range-checked (no wrap-around); uint32 input passes without a copy.
inline py::array positions_uint32(py::handle values) {
  py::module_ np = numpy();
  py::array a = np.attr("asarray")(values);
  const char kind = a.dtype().kind();
  if (kind == 'b' || (kind == 'u' && a.itemsize() <= 4)) {
    return np.attr("ascontiguousarray")(a, np.attr("uint32"));
  }
  py::array out = np.attr("empty")(a.attr("shape"), np.attr("uint32"));
  std::span<uint32_t> dst(static_cast<uint32_t*>(out.mutable_data()),
                          static_cast<size_t>(out.size()));
  auto narrow = [&](const char* dtype, auto tag) {
    using T = decltype(tag);
    py::array c = np.attr("ascontiguousarray")(a, np.attr(dtype));
    encoder::narrow_positions(std::span<const T>(static_cast<const T*>(c.data()), dst.size()), dst);
  };
  if (kind == 'O') {
    // Python objects may hold integers beyond 64 bits, which numpy would refuse with an
    // OverflowError; each is taken by int() and checked here.
    std::vector<int64_t> values;
    for (py::handle item : a.attr("reshape")(-1)) {
      py::object v = py::reinterpret_steal<py::object>(PyNumber_Long(item.ptr()));
      if (!v) throw py::error_already_set();
      int overflow = 0;
      const long long n = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
      if (overflow != 0) encoder::refuse_position(py::str(v).cast<std::string>());
      values.push_back(n);
    }
    encoder::narrow_positions(std::span<const int64_t>(values), dst);
  } else if (kind == 'u') {
    narrow("uint64", uint64_t{});
  } else if (kind == 'f') {
    narrow("float64", double{});
  } else {
    narrow("int64", int64_t{});  // signed integers, and whatever numpy reads as them
  }
  return out;
}

// The targets as packed half-precision words (two values per word, low half first, a zero
// after an odd count). C-contiguous float16 of an even count is reinterpreted without a copy;
// float32 is rounded by the engine's own conversion; anything else by numpy, straight to half.
inline py::array half_target_words(py::handle targets) {
  py::module_ np = numpy();
  py::array a = np.attr("asarray")(targets);
  auto words_for = [&](size_t values) {
    auto shape =
        std::vector<py::ssize_t>{static_cast<py::ssize_t>(encoder::half_word_count(values))};
    return py::array_t<uint32_t>(shape);
  };
  if (a.dtype().kind() == 'f' && a.itemsize() == 4) {
    Float32Array f = float32(a);
    py::array_t<uint32_t> out = words_for(static_cast<size_t>(f.size()));
    encoder::pack_float_targets_as_half_words(
        span_of(f), std::span<uint32_t>(out.mutable_data(), static_cast<size_t>(out.size())));
    return out;
  }
  py::array h = np.attr("ascontiguousarray")(a, np.attr("float16"));
  const auto n = static_cast<size_t>(h.size());
  if (n % 2 == 0) return h.attr("reshape")(-1).attr("view")(np.attr("uint32"));
  py::array_t<uint32_t> out = words_for(n);
  encoder::pack_half_words(
      std::span<const uint16_t>(static_cast<const uint16_t*>(h.data()), n),
      std::span<uint32_t>(out.mutable_data(), static_cast<size_t>(out.size())));
  return out;
}

// The targets' float32 bits as words, row-major: one word per value, no copy when the input
// is already contiguous float32.
inline py::array float32_target_words(py::handle targets) {
  Float32Array f = float32(targets);
  return f.attr("reshape")(-1).attr("view")(numpy().attr("uint32"));
}

// Ordinary errors (Exception subclasses) lead to the CPU fallback; KeyboardInterrupt and
// SystemExit never do.
inline bool is_ordinary(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

}  // namespace zema::pyb::trainer
