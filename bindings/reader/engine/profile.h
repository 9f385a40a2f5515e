// validate_native_config: whether a model configuration is one the native engine can
// interpret ("Native V1"). Shared by the decoder and trainer adapters, which both check before
// they build anything. Runs with the GIL held; reads the dictionary, changes nothing.
#pragma once

#include <string>

#include "bindings/reader/engine/native_access.h"
#include "zema/reader/engine_profile.h"

namespace zema::pyb::engine {

// Checks a model configuration against the native profile (NativeCapabilityError listing
// every problem); values are converted the way Python's str(), int() and bool() do.
inline void validate_native_config(py::handle model_config) {
  py::dict config = arg_dict(model_config, "model_config");
  auto get = [&](const char* key, py::object fallback) -> py::object {
    PyObject* v = PyDict_GetItemString(config.ptr(), key);
    return v != nullptr ? py::reinterpret_borrow<py::object>(v) : fallback;
  };
  auto int_text = [](py::handle v) {
    PyObject* r = PyNumber_Long(v.ptr());
    if (r == nullptr) throw py::error_already_set();
    return py::str(py::reinterpret_steal<py::object>(r)).cast<std::string>();
  };
  reader::NativeProfileFields fields;
  fields.type = py::str(get("type", py::str("ZEMANetwork"))).cast<std::string>();
  fields.spatial_dims = int_text(get("spatial_dims", py::int_(2)));
  py::object norm_mode = get("norm_mode", py::none());
  if (!norm_mode.is_none()) {
    fields.norm_mode = {{py::str(norm_mode).cast<std::string>(), int_text(norm_mode)}};
  }
  fields.enable_deformation = py_truth(get("enable_deformation", py::bool_(false)));
  fields.temporal_mode = py::str(get("temporal_mode", py::str("hash3d"))).cast<std::string>();
  reader::check_native_profile(fields);
}

}  // namespace zema::pyb::engine
