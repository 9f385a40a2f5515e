// ZEMACompressor's state fields: a property over each field of core's CompressorState. An array
// field gives back the very object a caller set (core reads and changes its memory in place);
// the model and the streaming source are kept as the caller's objects, the model also as the
// engine trainer core trains when it is one.
#pragma once

#include <memory>
#include <string>

#include "bindings/common/host_array.h"
#include "bindings/common/python_forward.h"
#include "bindings/encoder/compressor/compressor.h"
#include "bindings/reader/engine/decoder_object.h"

namespace zema::pyb::compressor {

// `model` as the slot core reads: an EngineTrainer is shared with its Python object, which the
// slot keeps so that the same object comes back, an EngineDecoder's core decoder with it; any
// other object is called through Python, as a PythonForward.
inline encoder::ModelSlot model_slot(py::handle model) {
  encoder::ModelSlot slot;
  if (model.is_none()) return slot;
  if (py::isinstance<engine::EngineTrainer>(model)) {
    slot.model = model.cast<std::shared_ptr<engine::EngineTrainer>>();
  } else if (auto* d = engine_binding::decoder_of(model)) {
    slot.model = d->core;
  } else {
    slot.model = std::make_shared<PythonForward>(py::reinterpret_borrow<py::object>(model));
  }
  slot.origin = std::make_shared<PyOrigin>(py::reinterpret_borrow<py::object>(model));
  return slot;
}

// The model as Python sees it; a trainer core built gets its Python object here, once.
inline py::object model_object(encoder::ModelSlot& slot) {
  if (const py::object* object = python_object(slot.origin)) return *object;
  engine::EngineTrainer* trainer = slot.trainer();
  if (trainer == nullptr) return py::none();
  py::module_::import("zemakit.encoder.engine_trainer");  // registers the class
  py::object made = py::cast(std::shared_ptr<engine::EngineTrainer>(slot.model, trainer));
  slot.origin = std::make_shared<PyOrigin>(made);
  return made;
}

inline std::shared_ptr<Origin> object_origin(py::handle value) {
  if (value.is_none()) return nullptr;
  return std::make_shared<PyOrigin>(py::reinterpret_borrow<py::object>(value));
}

inline py::object origin_object(const std::shared_ptr<Origin>& origin) {
  const py::object* object = python_object(origin);
  return object == nullptr ? py::none() : *object;
}

inline void add_state_fields(Class& cls) {
  using encoder::Compressor;
  using encoder::CompressorState;
  // A property with a deleter (pybind11's have none): a deleted field is missing again, as an
  // attribute would be.
  auto array_field = [&cls](const char* name, HostArray CompressorState::*member) {
    py::cpp_function get(
        [member, name](Compressor& c) {
          py::object value = python_of(c.state().*member);
          if (!value) {
            throw AttributeError("'ZEMACompressor' object has no attribute '" + std::string(name) +
                                 "'");
          }
          return value;
        },
        py::is_method(cls));
    py::cpp_function set(
        [member, name](Compressor& c, py::handle value) {
          c.state().*member = host_array_of(value, name);
        },
        py::is_method(cls));
    py::cpp_function del([member](Compressor& c) { c.state().*member = HostArray{}; },
                         py::is_method(cls));
    cls.attr(name) = py::module_::import("builtins").attr("property")(get, set, del);
  };
  array_field("volume", &CompressorState::volume);
  array_field("nodata_mask_vol", &CompressorState::nodata);
  array_field("cpu_values", &CompressorState::values);
  array_field("cpu_mask", &CompressorState::mask);
  array_field("_native_pixel_mask", &CompressorState::pixel_mask);
  array_field("xyz_cache", &CompressorState::coords);
  array_field("time_lut", &CompressorState::times);
  cls.def_property(
      "model", [](Compressor& c) { return model_object(c.state().model); },
      [](Compressor& c, py::handle value) { c.state().model = model_slot(value); });
  cls.def_property(
      "streaming_source",
      [](const Compressor& c) { return origin_object(c.state().streaming_source); },
      [](Compressor& c, py::handle value) { c.state().streaming_source = object_origin(value); });
}

}  // namespace zema::pyb::compressor
