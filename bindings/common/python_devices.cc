// The engine as the adapter modules see it (python_devices.h): the provider that looks the
// engine's classes up at every build, the decoder over a Python stand-in, and host weights
// over Python objects. Every object here that holds a Python reference takes the GIL to use
// it and to let it go, because core uses and drops these objects without the GIL.
#include "bindings/common/python_devices.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "bindings/common/call_arrays.h"
#include "bindings/common/device.h"
#include "bindings/common/standin_calls.h"
#include "bindings/native/api.h"
#include "zema/engine/native_device.h"

namespace zema::pyb {
namespace {

using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

using PyRef = std::shared_ptr<py::object>;
// A PyRef may be copied and dropped without the GIL: copies share one reference count in C++, and
// the last owner takes the GIL to let the object go.
PyRef hold(py::object obj) { return python_ref(std::move(obj)); }

// A call into a stand-in: with the GIL, its ordinary errors as device failures.
template <class F>
decltype(auto) call(F&& f) {
  // The GIL lasts until the result of f has been built, so the lambdas passed here return plain
  // C++ values; a returned py::object would outlive the GIL taken for it.
  py::gil_scoped_acquire gil;
  return py_device_call(std::forward<F>(f));
}

class PythonDecoder final : public engine::DeviceDecoder {
 public:
  explicit PythonDecoder(py::object instance) : obj_(hold(std::move(instance))) {}
  // Returns a reference, so the Python reference count is untouched and the call itself needs no
  // GIL; using the object does.
  const py::object& object() const { return *obj_; }

  int64_t output_dim() const override {
    return call([&] { return py_int(object().attr("output_dim")); });
  }
  int64_t decoder_in_dim() const override {
    return call([&] { return py_int(object().attr("decoder_in_dim")); });
  }
  int64_t load_weights(std::span<const float> weights) override {
    return call([&] { return py_int(object().attr("load_weights")(vector_of(weights))); });
  }
  bool offers_weightpack() const override {
    // Only looks the method up, without calling it; an attribute that is absent or None counts as
    // not offered.
    return call([&] { return static_cast<bool>(offered(object(), "load_weightpack")); });
  }
  int64_t load_weightpack(ByteView raw, std::span<const uint32_t> recipe) override {
    return call([&] {
      py::bytes bytes(raw.data(), raw.size());
      return py_int(object().attr("load_weightpack")(bytes, vector_of(recipe)));
    });
  }
  void forward(std::span<const float> coords, std::span<float> out) override {
    call([&] {
      // An answer of the wrong length is an error: 9 values for an out of 12 give "the engine
      // decoder answered 9 values where 12 were expected".
      copy_answer(object().attr("forward")(coords_of(coords)), out, "the engine decoder");
    });
  }
  void forward_window(const engine::WindowQuery& q, std::span<float> out) override {
    call([&] {
      copy_answer(object().attr("forward_window")(q.off_c, q.off_r, q.div_w, q.div_h, q.width, q.n,
                                                  q.t_val),
                  out, "the engine decoder");
    });
  }
  std::vector<float> forward_area(std::span<const float> coords, std::span<const uint32_t> layout,
                                  std::span<const float> areas,
                                  std::span<const float> corrections) override {
    return call([&] {
      py::object answer = object().attr("forward_area")(coords_of(coords), vector_of(layout),
                                                        vector_of(areas), vector_of(corrections));
      FloatArray a(answer);
      return std::vector<float>(a.data(), a.data() + a.size());
    });
  }
  std::optional<std::string> text_capability(std::string_view name) const override {
    return call([&]() -> std::optional<std::string> {
      py::object v = offered(object(), name);
      if (!v) return std::nullopt;
      // Goes through str(), so a value that is not text is accepted too: 3 becomes "3".
      return py::str(v).cast<std::string>();
    });
  }
  std::optional<int64_t> int_capability(std::string_view name) const override {
    return call([&]() -> std::optional<int64_t> {
      py::object v = offered(object(), name);
      if (!v) return std::nullopt;
      return py_int(v);
    });
  }
  std::optional<bool> flag_capability(std::string_view name) const override {
    return call([&]() -> std::optional<bool> {
      py::object v = offered(object(), name);
      if (!v) return std::nullopt;
      // Three outcomes: an absent or None attribute gives nullopt, otherwise the truth value, so
      // False stays distinct from unanswered.
      return py_truth(v);
    });
  }

 private:
  PyRef obj_;
};

// ---- the provider ----

const char* decoder_class_name(engine::Device device) {
  switch (device) {
    case engine::Device::kCpu:
      return "EngineDecoder";
    case engine::Device::kWgpu:
      return "NativeWgpuDecoder";
    case engine::Device::kCuda:
      return "NativeCudaDecoder";
  }
  // Reached only for a value that is none of the three enumerators; it falls back to the CPU
  // class's name.
  return "EngineDecoder";
}

const char* trainer_class_name(engine::Device device) {
  switch (device) {
    case engine::Device::kCpu:
      return "EngineTrainer";
    case engine::Device::kWgpu:
      return "NativeWgpuTrainer";
    case engine::Device::kCuda:
      return "NativeCudaTrainer";
  }
  return "EngineTrainer";
}

template <class T>
bool is_class_of(py::handle cls) {
  // The type info is null while T is not registered with pybind11. The comparison is by identity,
  // not issubclass, so a Python subclass with overridden methods is not mistaken for the built-in
  // class.
  const py::detail::type_info* info = py::detail::get_type_info(typeid(T));
  return info != nullptr && reinterpret_cast<PyObject*>(info->type) == cls.ptr();
}

// The device whose built-in engine class `cls` is; nullopt for any other class (a stand-in,
// or a Python subclass of an engine class).
std::optional<engine::Device> builtin_decoder(py::handle cls) {
  if (is_class_of<field::Decoder>(cls)) return engine::Device::kCpu;
  if (is_class_of<native::WgpuDecoder>(cls)) return engine::Device::kWgpu;
  if (is_class_of<native::CudaDecoder>(cls)) return engine::Device::kCuda;
  return std::nullopt;
}

// The trainer counterpart of builtin_decoder. A device here lets make_trainer build in core
// without Python; nullopt makes it call the class.
std::optional<engine::Device> builtin_trainer(py::handle cls) {
  if (is_class_of<field::Trainer>(cls)) return engine::Device::kCpu;
  if (is_class_of<native::WgpuTrainer>(cls)) return engine::Device::kWgpu;
  if (is_class_of<native::CudaTrainer>(cls)) return engine::Device::kCuda;
  return std::nullopt;
}

// An import of a module that is already loaded returns the same module object, so repeated lookups
// are cheap and see its attributes as they are now. Needs the GIL.
py::module_ adapter_module(const std::string& name) { return py::module_::import(name.c_str()); }

// <module>._native.<name>; null when the engine or the class is absent (or None).
py::object engine_class(const py::module_& adapter, const char* name) {
  // None stands for a missing engine, but the attribute itself must exist: an adapter without
  // _native raises AttributeError here.
  py::object native = adapter.attr("_native");
  if (native.is_none()) return py::object();
  return offered(native, name);
}

// Head of this thread's chain of open scopes, linked through outer_. Another thread, such as a
// worker started by core, does not see them and takes the lookup with the GIL.
thread_local const EngineClassScope* innermost_scope = nullptr;

class PythonProvider final : public engine::DeviceProvider {
 public:
  explicit PythonProvider(std::string module) : module_(std::move(module)) {}

  bool available() const override {
    if (const EngineClassScope* scope = EngineClassScope::find(module_)) return scope->available();
    py::gil_scoped_acquire gil;
    return py_truth(adapter_module(module_).attr("HAS_NATIVE"));
  }

  std::unique_ptr<engine::DeviceDecoder> make_decoder(engine::Device device,
                                                      const std::string& config_json) override {
    if (const EngineClassScope* scope = EngineClassScope::find(module_)) {
      // Reading present and builtin touches no Python, so the GIL is taken below only when cls has
      // to be called.
      const EngineClassScope::Entry& e = scope->decoder(device);
      if (!e.present) return nullptr;
      if (e.builtin) return engine::native_decoder(*e.builtin, config_json);
      py::gil_scoped_acquire gil;
      return python_decoder(py_device_call([&] { return e.cls(config_json); }));
    }
    std::optional<engine::Device> builtin;
    {
      py::gil_scoped_acquire gil;
      py::object cls = engine_class(adapter_module(module_), decoder_class_name(device));
      if (!cls) return nullptr;
      builtin = builtin_decoder(cls);
      if (!builtin) return python_decoder(py_device_call([&] { return cls(config_json); }));
    }
    return engine::native_decoder(*builtin, config_json);
  }

  std::unique_ptr<engine::DeviceTrainer> make_trainer(engine::Device device,
                                                      const std::string& config_json) override {
    if (const EngineClassScope* scope = EngineClassScope::find(module_)) {
      const EngineClassScope::Entry& e = scope->trainer(device);
      // A missing class is reported as nullptr, not as an error.
      if (!e.present) return nullptr;
      if (e.builtin) return engine::native_trainer(*e.builtin, config_json);
      py::gil_scoped_acquire gil;
      return python_trainer(py_device_call([&] { return e.cls(config_json); }));
    }
    std::optional<engine::Device> builtin;
    {
      // As in make_decoder, the GIL ends with this block, before native_trainer runs.
      py::gil_scoped_acquire gil;
      py::object cls = engine_class(adapter_module(module_), trainer_class_name(device));
      if (!cls) return nullptr;
      builtin = builtin_trainer(cls);
      if (!builtin) return python_trainer(py_device_call([&] { return cls(config_json); }));
    }
    return engine::native_trainer(*builtin, config_json);
  }

 private:
  std::string module_;
};

// ---- weights ----

// Host weights that came from a Python object, which weights_to_python gives back.
class PythonOrigin {
 public:
  explicit PythonOrigin(py::object obj) : obj_(hold(std::move(obj))) {}
  virtual ~PythonOrigin() = default;
  const py::object& origin() const { return *obj_; }

 private:
  PyRef obj_;
};

class PyFloat32Weights final : public engine::HostWeights, public PythonOrigin {
 public:
  // The base copies the reference instead of moving it, so array is still valid when values_ is
  // set. The base then keeps the numpy buffer alive for as long as the span points into it.
  explicit PyFloat32Weights(FloatArray array)
      : PythonOrigin(array), values_(array.data(), static_cast<size_t>(array.size())) {}
  bool packed() const override { return false; }
  std::span<const float> values() const override { return values_; }
  ByteView raw() const override { return {}; }
  std::vector<uint32_t> recipe() const override { return {}; }
  engine::WeightsPtr decode() const override { return nullptr; }
  // Four bytes for each value: 1000 weights give 4000.
  uint64_t float32_bytes() const override { return values_.size_bytes(); }

 private:
  std::span<const float> values_;
};

// A PackedWeights record kept as the Python object; its payload, recipe and footprint are read
// once here (with the GIL), so an upload reads no Python. A recipe that cannot be used is kept
// as its error, raised where the upload asks for the recipe (it then goes as float32).
class PyPackedWeights final : public engine::HostWeights, public PythonOrigin {
 public:
  explicit PyPackedWeights(py::object record) : PythonOrigin(record) {
    py::object raw = record.attr("raw");
    // A bytes object cannot change, so its buffer is viewed in place. Other bytes-like objects,
    // such as a bytearray, may change or be resized later and are copied.
    if (PyBytes_Check(raw.ptr())) {
      raw_ =
          ByteView(PyBytes_AS_STRING(raw.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(raw.ptr())));
      // Holds a reference of its own, because raw may come from a property that makes a new object
      // at each access.
      raw_owner_ = hold(raw);
    } else {
      copy_ = arg_bytes(raw, "raw");
      // raw_ points into copy_, whose short strings may live inside the object itself, so this
      // object must not be copied or moved once built.
      raw_ = copy_;
    }
    read_recipe(record.attr("recipe"));
    // Unlike a bad recipe, an unreadable raw or nbytes fails the construction at once.
    nbytes_ = static_cast<uint64_t>(py_int(record.attr("nbytes")));
  }
  bool packed() const override { return true; }
  std::span<const float> values() const override { return {}; }
  ByteView raw() const override { return raw_; }
  std::vector<uint32_t> recipe() const override {
    // Thrown afresh at each call; raw() and decode() keep working on such a record.
    if (recipe_error_) throw Error(recipe_error_->first, recipe_error_->second);
    return recipe_;
  }
  engine::WeightsPtr decode() const override {
    // Runs the record's own decode() and wraps its answer as new weights, under the GIL
    // throughout. A Python error leaves unchanged, since this does not go through py_device_call.
    py::gil_scoped_acquire gil;
    return weights_from_python(origin().attr("decode")());
  }
  uint64_t float32_bytes() const override { return nbytes_; }

 private:
  // Each word an integer in [0, 2^32): a word out of range is refused, never wrapped.
  void read_recipe(py::handle recipe) {
    try {
      for (py::handle item : recipe) {
        // Takes int and whatever has __index__, such as numpy integers, but not floats: 3.0 is a
        // TypeError, not 3.
        py::object as_int = py::reinterpret_steal<py::object>(PyNumber_Index(item.ptr()));
        if (!as_int) throw py::error_already_set();
        int overflow = 0;
        // Beyond 64 bits this sets overflow and raises nothing, so 2**70 gets the same message as
        // 4294967296 or -1. The largest word accepted is 4294967295.
        const long long v = PyLong_AsLongLongAndOverflow(as_int.ptr(), &overflow);
        if (overflow != 0 || v < 0 || v > 0xFFFFFFFFll) {
          throw ValueError("Quantized recipe word " + py::str(item).cast<std::string>() +
                           " does not fit 32 bits");
        }
        recipe_.push_back(static_cast<uint32_t>(v));
      }
    } catch (py::error_already_set& e) {
      // KeyboardInterrupt and SystemExit do not derive from Exception and pass on, so Ctrl-C is
      // not stored away as a recipe error.
      if (!e.matches(PyExc_Exception)) throw;
      // Words read before the failure stay in recipe_, but recipe() checks the error first and
      // never returns them.
      recipe_error_ = {python_error_kind(e), py::str(e.value()).cast<std::string>()};
    } catch (const Error& e) {
      recipe_error_ = {e.kind(), e.what()};
    }
  }

  // Views either the bytes object held by raw_owner_ or copy_, and only one of the two is filled.
  ByteView raw_;
  PyRef raw_owner_;
  std::string copy_;
  std::vector<uint32_t> recipe_;
  std::optional<std::pair<ErrorKind, std::string>> recipe_error_;
  uint64_t nbytes_ = 0;
};

// A zemakit.reader.weightpack.PackedWeights. Without that module, any object with the
// record's raw, recipe and decode counts as one.
bool is_packed(py::handle values) {
  static PyObject* packed_class = nullptr;  // kept for the process's life
  if (packed_class == nullptr) {
    try {
      py::object cls = py::module_::import("zemakit.reader.weightpack").attr("PackedWeights");
      // The reference is released into a raw pointer, so no static destructor touches Python after
      // the interpreter has shut down.
      packed_class = cls.release().ptr();
    } catch (py::error_already_set& e) {
      // A missing module or class leaves packed_class null, so the import is tried again at the
      // next call.
      if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
    }
  }
  if (packed_class != nullptr) {
    const int r = PyObject_IsInstance(values.ptr(), packed_class);
    if (r < 0) throw py::error_already_set();
    if (r == 1) return true;
  }
  // Also reached when the class is known but values is not an instance of it, so a look-alike with
  // all three attributes still counts as packed.
  return py::hasattr(values, "raw") && py::hasattr(values, "recipe") &&
         py::hasattr(values, "decode");
}

}  // namespace

EngineClassScope::EngineClassScope(const char* adapter_module_name)
    : module_(adapter_module_name), outer_(innermost_scope) {
  const py::module_ adapter = adapter_module(module_);
  available_ = py_truth(adapter.attr("HAS_NATIVE"));
  // Without the engine the entries keep their defaults, so present is false and the provider
  // returns nullptr for every device.
  if (available_) {
    for (engine::Device d : {engine::Device::kCpu, engine::Device::kWgpu, engine::Device::kCuda}) {
      // The enumerator's value is the index, so the three devices must be numbered within 0 to 2.
      Entry& dec = decoders_[static_cast<int>(d)];
      dec.cls = engine_class(adapter, decoder_class_name(d));
      dec.present = static_cast<bool>(dec.cls);
      if (dec.present) dec.builtin = builtin_decoder(dec.cls);
      Entry& tr = trainers_[static_cast<int>(d)];
      tr.cls = engine_class(adapter, trainer_class_name(d));
      tr.present = static_cast<bool>(tr.cls);
      if (tr.present) tr.builtin = builtin_trainer(tr.cls);
    }
  }
  // Done last: if a lookup above throws, the destructor does not run, and the chain must not point
  // at a scope that was never finished.
  innermost_scope = this;
}

// Scopes must close on their own thread in reverse order of opening, as local variables do. The
// GIL is needed too, because the entries drop their class references.
EngineClassScope::~EngineClassScope() { innermost_scope = outer_; }

const EngineClassScope* EngineClassScope::find(const std::string& adapter_module_name) {
  // Scopes of other modules are skipped: with A, B and A opened in turn, find(A) gives the last
  // one and find(B) the middle one.
  for (const EngineClassScope* s = innermost_scope; s != nullptr; s = s->outer_) {
    if (s->module_ == adapter_module_name) return s;
  }
  return nullptr;
}

const EngineClassScope::Entry& EngineClassScope::decoder(engine::Device device) const {
  return decoders_[static_cast<int>(device)];
}

const EngineClassScope::Entry& EngineClassScope::trainer(engine::Device device) const {
  return trainers_[static_cast<int>(device)];
}

engine::ProviderPtr python_provider(const char* adapter_module) {
  // Stores only the name; the adapter is not imported until the provider is first used.
  return std::make_shared<PythonProvider>(adapter_module);
}

std::unique_ptr<engine::DeviceDecoder> python_decoder(py::object instance) {
  return std::make_unique<PythonDecoder>(std::move(instance));
}

py::object python_object_of(const engine::DeviceDecoder& device) {
  if (const auto* d = dynamic_cast<const PythonDecoder*>(&device)) return d->object();
  return py::none();
}

engine::WeightsPtr weights_from_python(py::handle values) {
  py::object obj = py::reinterpret_borrow<py::object>(values);
  // Tested before the conversion below, which would otherwise hand a packed record to numpy as if
  // it were an array of numbers.
  if (is_packed(obj)) return std::make_shared<PyPackedWeights>(std::move(obj));
  return std::make_shared<PyFloat32Weights>(FloatArray(std::move(obj)));
}

py::object weights_to_python(const engine::WeightsPtr& weights) {
  if (weights == nullptr) return py::none();
  // The cast goes sideways from HostWeights to PythonOrigin and so matches both classes above. For
  // float32 weights the origin is the converted array, which is the caller's own object only if no
  // conversion was needed.
  if (const auto* origin = dynamic_cast<const PythonOrigin*>(weights.get())) {
    return origin->origin();
  }
  // Packed weights made by core have no float values to view and no Python record to return.
  if (weights->packed()) return py::none();
  const std::span<const float> v = weights->values();
  // The capsule owns one more shared_ptr to the weights and becomes the array's base, so the
  // viewed memory lives until numpy drops the array.
  py::capsule keep(new engine::WeightsPtr(weights),
                   [](void* p) { delete static_cast<engine::WeightsPtr*>(p); });
  py::array_t<float> out({static_cast<py::ssize_t>(v.size())}, {sizeof(float)},
                         const_cast<float*>(v.data()), keep);
  // A view of weights that are shared and immutable.
  py::detail::array_proxy(out.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
  return out;
}

}  // namespace zema::pyb
