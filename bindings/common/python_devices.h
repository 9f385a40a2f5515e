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
#include <optional>
#include <string>

#include "bindings/common/py.h"
#include "zema/engine/device.h"

namespace zema::pyb {

// A provider of the classes on `<adapter_module>._native` (present when
// `<adapter_module>.HAS_NATIVE`), looked up at each build: through the innermost
// EngineClassScope of that module on the calling thread, else with the GIL.
engine::ProviderPtr python_provider(const char* adapter_module);

// The engine classes of `adapter_module` as they are now, looked up once with the GIL held,
// for the core calls this thread makes while the scope lasts (innermost scope first): a
// python_provider of that module then builds a built-in class's device and answers
// available() without the GIL or any Python object; a stand-in class is still instantiated
// with the GIL. Without a scope the provider looks the classes up itself, taking the GIL.
// A binding opens one around each core call that may build a device.
class EngineClassScope {
 public:
  explicit EngineClassScope(const char* adapter_module);
  ~EngineClassScope();
  EngineClassScope(const EngineClassScope&) = delete;
  EngineClassScope& operator=(const EngineClassScope&) = delete;

  struct Entry {
    bool present = false;                   // the engine has the class (not absent, not None)
    std::optional<engine::Device> builtin;  // set for the built-in class of that device
    py::object cls;                         // the class; used only with the GIL
  };
  // Innermost scope of `adapter_module` on this thread; nullptr when there is none.
  static const EngineClassScope* find(const std::string& adapter_module);

  const std::string& module() const { return module_; }
  bool available() const { return available_; }
  const Entry& decoder(engine::Device device) const;
  const Entry& trainer(engine::Device device) const;

 private:
  std::string module_;
  bool available_ = false;
  Entry decoders_[3], trainers_[3];
  const EngineClassScope* outer_;
};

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
