// The engine as an adapter module sees it: classes are looked up on the module's `_native` at
// every build, so a test can put a Python stand-in in place of an engine class. The built-in
// classes run in core with no Python involved; a stand-in instance is wrapped once as an
// implementation of the core device interface, each call taking the GIL and going through
// py_device_call. Weights handed in from Python (PackedWeights or anything float32-like)
// become core HostWeights that keep the Python object alive.
// REQUIRES: the GIL is held when these are called; the objects they return take it themselves
// whenever they touch Python, so core may use and drop them without it.
#pragma once

#include <memory>
#include <string>

#include "bindings/common/py.h"
#include "zema/engine/device.h"

namespace zema::pyb {

// A provider reading `<adapter_module>.HAS_NATIVE` and `<adapter_module>._native` at each call.
engine::ProviderPtr python_provider(const char* adapter_module);

// A Python engine decoder or trainer object (a stand-in) as a core device.
std::unique_ptr<engine::DeviceDecoder> python_decoder(py::object instance);
std::unique_ptr<engine::DeviceTrainer> python_trainer(py::object instance);

// The Python object behind a device made by python_decoder/python_trainer; None for a
// built-in device.
py::object python_object_of(const engine::DeviceDecoder& device);
py::object python_object_of(const engine::DeviceTrainer& device);

// Weights as an upload takes them: a PackedWeights as it is, anything else as contiguous
// float32 (no copy when it already is one). The Python object stays alive with the result.
engine::WeightsPtr weights_from_python(py::handle values);
// The Python object a HostWeights came from, or a new float32 array viewing it.
py::object weights_to_python(const engine::WeightsPtr& weights);

}  // namespace zema::pyb
