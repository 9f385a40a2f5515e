// What the adapters over Python stand-ins (python_devices.cc, python_trainer.cc) share: asking
// a stand-in for an attribute it may not have, and the arrays it is handed.
// REQUIRES: the GIL is held.
#pragma once

#include <algorithm>
#include <span>
#include <string_view>
#include <vector>

#include "bindings/common/call_arrays.h"
#include "bindings/common/py.h"

namespace zema::pyb {

// getattr(obj, name), or a null object when only an AttributeError says it is absent.
inline py::object attr_or_null(py::handle obj, std::string_view name) {
  py::str key(name.data(), name.size());
  PyObject* value = PyObject_GetAttr(obj.ptr(), key.ptr());
  if (value != nullptr) return py::reinterpret_steal<py::object>(value);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  return py::object();
}

// attr_or_null, with None as absent too: an attribute set to None is not offered.
inline py::object offered(py::handle obj, std::string_view name) {
  py::object out = attr_or_null(obj, name);
  return out && out.is_none() ? py::object() : out;
}

// The array the binding converted for these values (same thread, same call), else a new
// array holding a copy.
template <class T>
py::object array_of(std::span<const T> values, std::vector<py::ssize_t> shape) {
  py::object kept = CallArrays::find(values.data(), values.size_bytes(), sizeof(T));
  if (kept) return kept;
  py::array_t<T> out(shape);
  std::copy(values.begin(), values.end(), out.mutable_data());
  return out;
}

template <class T>
py::object vector_of(std::span<const T> values) {
  return array_of(values, {static_cast<py::ssize_t>(values.size())});
}

// Points of three coordinates each, as an (n, 3) array.
inline py::object coords_of(std::span<const float> coords) {
  return array_of(coords, {static_cast<py::ssize_t>(coords.size() / 3), 3});
}

}  // namespace zema::pyb
