// Array conversions of zemakit.encoder.engine_trainer: the element types and layouts the
// training adapter takes (copying only when the input is not already in that form), the
// target words of indexed pools and of the half-precision streaming step, and numpy results
// that own core's vectors. Included by bindings/encoder/engine_trainer.cc only.
// REQUIRES: the GIL is held.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "bindings/common/py.h"
#include "zema/engine/pool_positions.h"
#include "zema/engine/target_words.h"

namespace zema::pyb::trainer {

// numpy.ascontiguousarray(values, dtype=float32), shape unchanged; numpy's error otherwise.
using Float32Array = py::array_t<float, py::array::c_style | py::array::forcecast>;
using WordArray = py::array_t<uint32_t, py::array::c_style | py::array::forcecast>;
inline Float32Array float32(py::handle values) {
  return Float32Array(py::reinterpret_borrow<py::object>(values));
}

inline std::span<const uint32_t> words_of(const WordArray& a) {
  return {a.data(), static_cast<size_t>(a.size())};
}

// Flat sample positions as contiguous uint32, shape unchanged. Integer and real inputs are
// range-checked (no wrap-around); uint32 input passes without a copy.
inline WordArray positions_uint32(py::handle values) {
  py::module_ np = numpy();
  py::array a = np.attr("asarray")(values);
  const char kind = a.dtype().kind();
  if (kind == 'b' || (kind == 'u' && a.itemsize() <= 4)) {
    return np.attr("ascontiguousarray")(a, np.attr("uint32"));
  }
  WordArray out(std::vector<py::ssize_t>(a.shape(), a.shape() + a.ndim()));
  std::span<uint32_t> dst(out.mutable_data(), static_cast<size_t>(out.size()));
  auto narrow = [&](const char* dtype, auto tag) {
    using T = decltype(tag);
    py::array c = np.attr("ascontiguousarray")(a, np.attr(dtype));
    engine::narrow_positions(std::span<const T>(static_cast<const T*>(c.data()), dst.size()), dst);
  };
  if (kind == 'O') {
    // Python objects may hold integers beyond 64 bits, which numpy would refuse with an
    // OverflowError; each is taken by int() and checked here.
    std::vector<int64_t> ints;
    for (py::handle item : a.attr("reshape")(-1)) {
      py::object v = py::reinterpret_steal<py::object>(PyNumber_Long(item.ptr()));
      if (!v) throw py::error_already_set();
      int overflow = 0;
      const long long n = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
      if (overflow != 0) engine::refuse_position(py::str(v).cast<std::string>());
      ints.push_back(n);
    }
    engine::narrow_positions(std::span<const int64_t>(ints), dst);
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
inline WordArray half_target_words(py::handle targets) {
  py::module_ np = numpy();
  py::array a = np.attr("asarray")(targets);
  auto words_for = [](size_t values) {
    return WordArray(
        std::vector<py::ssize_t>{static_cast<py::ssize_t>(engine::half_word_count(values))});
  };
  if (a.dtype().kind() == 'f' && a.itemsize() == 4) {
    Float32Array f = float32(a);
    WordArray out = words_for(static_cast<size_t>(f.size()));
    engine::pack_float_targets_as_half_words(
        span_of(f), std::span<uint32_t>(out.mutable_data(), static_cast<size_t>(out.size())));
    return out;
  }
  py::array h = np.attr("ascontiguousarray")(a, np.attr("float16"));
  const auto n = static_cast<size_t>(h.size());
  if (n % 2 == 0) return h.attr("reshape")(-1).attr("view")(np.attr("uint32"));
  WordArray out = words_for(n);
  engine::pack_half_words(std::span<const uint16_t>(static_cast<const uint16_t*>(h.data()), n),
                          std::span<uint32_t>(out.mutable_data(), static_cast<size_t>(out.size())));
  return out;
}

// The targets' float32 bits as words, row-major: one word per value, no copy when the input
// is already contiguous float32.
inline WordArray float32_target_words(py::handle targets) {
  Float32Array f = float32(targets);
  return f.attr("reshape")(-1).attr("view")(numpy().attr("uint32"));
}

}  // namespace zema::pyb::trainer
