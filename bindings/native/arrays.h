// Array arguments of zemakit._native: conversion to C-contiguous arrays of the engine's element
// types (copying only when the input is not already in that form) and the shape checks that
// name the argument and the expected shape. Included by bindings/_native.cc only.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "bindings/common/py.h"

namespace zema::pyb::native {

template <class T>
using CArray = py::array_t<T, py::array::c_style | py::array::forcecast>;

inline std::string shape_text(const py::array& a) {
  std::string s = "(";
  for (py::ssize_t d = 0; d < a.ndim(); ++d) {
    if (d) s += ", ";
    s += std::to_string(a.shape(d));
  }
  return s + (a.ndim() == 1 ? ",)" : ")");
}

// Any array-like converted to a C-contiguous array of T; TypeError naming the argument when it
// cannot be converted.
template <class T>
CArray<T> as_array(py::handle obj, const char* name, const char* dtype) {
  // numpy would turn None into a 0-d NaN array; a missing array is a type error.
  if (obj.is_none()) throw_arg_type(name, (std::string("array-like of ") + dtype).c_str(), obj);
  auto a = CArray<T>::ensure(obj);
  if (!a) {
    PyErr_Clear();
    throw_arg_type(name, (std::string("array-like of ") + dtype).c_str(), obj);
  }
  return a;
}

// A (rows, cols) float32 matrix; rows < 0 accepts any row count.
inline CArray<float> float_matrix(py::handle obj, const char* name, py::ssize_t rows,
                                  py::ssize_t cols) {
  auto a = as_array<float>(obj, name, "float32");
  if (a.ndim() != 2 || (rows >= 0 && a.shape(0) != rows) || a.shape(1) != cols) {
    std::string want =
        rows >= 0 ? fmt::format("({}, {})", rows, cols) : fmt::format("(n, {})", cols);
    throw ValueError(fmt::format("{} must be a float32 array of shape {}, got shape {}", name, want,
                                 shape_text(a)));
  }
  return a;
}

// Query coordinates: (n, 3) rows of (x, y, t).
inline CArray<float> coords_arg(py::handle obj, const char* name = "coords") {
  return float_matrix(obj, name, -1, 3);
}

// One row of targets per coordinate row.
inline CArray<float> targets_arg(py::handle obj, const CArray<float>& coords, int output_dim,
                                 const char* name = "targets") {
  return float_matrix(obj, name, coords.shape(0), output_dim);
}

// A one-dimensional array of T (size < 0: any length).
template <class T>
CArray<T> vector_arg(py::handle obj, const char* name, const char* dtype, py::ssize_t size = -1) {
  auto a = as_array<T>(obj, name, dtype);
  if (a.ndim() != 1 || (size >= 0 && a.shape(0) != size)) {
    std::string want = size >= 0 ? fmt::format("({},)", size) : std::string("(n,)");
    throw ValueError(fmt::format("{} must be a one-dimensional {} array of shape {}, got shape {}",
                                 name, dtype, want, shape_text(a)));
  }
  return a;
}

// An output buffer the engine writes in place: float32, C-contiguous, writeable, (rows, cols);
// never converted, since a copy would leave the caller's array unfilled.
inline std::span<float> out_matrix(py::handle obj, const char* name, py::ssize_t rows,
                                   py::ssize_t cols) {
  if (!py::isinstance<py::array>(obj)) throw_arg_type(name, "numpy.ndarray", obj);
  auto a = py::reinterpret_borrow<py::array>(obj);
  const bool ok_type = a.dtype().is(py::dtype::of<float>());
  const bool ok_layout = (a.flags() & py::array::c_style) && a.writeable();
  if (!ok_type || !ok_layout || a.ndim() != 2 || (rows >= 0 && a.shape(0) != rows) ||
      (cols >= 0 && a.shape(1) != cols)) {
    std::string want = fmt::format("({}, {})", rows >= 0 ? std::to_string(rows) : "n",
                                   cols >= 0 ? std::to_string(cols) : "m");
    throw ValueError(
        fmt::format("{} must be a writeable C-contiguous float32 array of shape {}, got {} {}",
                    name, want, py::str(a.dtype()).cast<std::string>(), shape_text(a)));
  }
  return {static_cast<float*>(a.mutable_data()), static_cast<size_t>(a.size())};
}

// A new numpy vector holding `values`.
template <class T>
py::array_t<T> to_numpy(const std::vector<T>& values) {
  auto [a, s] = new_array<T>({static_cast<py::ssize_t>(values.size())});
  std::copy(values.begin(), values.end(), s.begin());
  return a;
}

}  // namespace zema::pyb::native
