// The profile entries of a Python model configuration, converted as Python's str(), int() and
// bool() convert them, for the core profile check (zema/engine/native_profile.h); a Python
// configuration may hold values JSON has no form for. Runs with the GIL held; reads only.
#pragma once

#include <string>

#include "bindings/common/py.h"
#include "zema/engine/native_profile.h"

namespace zema::pyb::engine_binding {

// REQUIRES: `config` is exactly a dict (arg_dict checked it). A value that int() refuses raises
// int()'s own error, at its key in the check order.
inline engine::NativeProfileFields python_profile_fields(const py::dict& config) {
  auto get = [&](const char* key, py::object fallback) -> py::object {
    PyObject* v = PyDict_GetItemString(config.ptr(), key);
    return v != nullptr ? py::reinterpret_borrow<py::object>(v) : fallback;
  };
  auto int_text = [](py::handle v) {
    PyObject* r = PyNumber_Long(v.ptr());
    if (r == nullptr) throw py::error_already_set();
    return py::str(py::reinterpret_steal<py::object>(r)).cast<std::string>();
  };
  engine::NativeProfileFields fields;
  fields.type = py::str(get("type", py::str("ZEMANetwork"))).cast<std::string>();
  fields.spatial_dims = int_text(get("spatial_dims", py::int_(2)));
  py::object norm_mode = get("norm_mode", py::none());
  if (!norm_mode.is_none()) {
    fields.norm_mode = {{py::str(norm_mode).cast<std::string>(), int_text(norm_mode)}};
  }
  fields.enable_deformation = py_truth(get("enable_deformation", py::bool_(false)));
  fields.temporal_mode = py::str(get("temporal_mode", py::str("hash3d"))).cast<std::string>();
  return fields;
}

}  // namespace zema::pyb::engine_binding
