// Python objects in the decoder pool's place: owner keys compared with Python's ==, weight
// sources (a callable or a value), a reader's reload callback, and a duck-typed pool object
// (anything with the pool's methods) as a core SharedDecoderPool. Each takes the GIL whenever
// it touches Python, since core calls and drops them without it.
// REQUIRES: the GIL is held when these are made; included by engine_decoder.cc only.
#pragma once

#include <memory>
#include <string>

#include "bindings/common/call_arrays.h"
#include "bindings/common/device.h"
#include "bindings/common/python_devices.h"
#include "bindings/reader/engine/decoder_object.h"
#include "zema/engine/decoder_pool.h"

namespace zema::pyb::engine_binding {

// A Python owner key; it answers a numbered key as the tuple (owner, generation).
class PyOwnerKey final : public engine::OwnerKey {
 public:
  explicit PyOwnerKey(py::object key) : key_(python_ref(std::move(key))) {}
  const py::object& object() const { return *key_; }
  bool equals(const engine::OwnerKey& other) const override {
    py::gil_scoped_acquire gil;
    if (const auto* k = dynamic_cast<const PyOwnerKey*>(&other)) return object().equal(k->object());
    if (const auto* n = dynamic_cast<const engine::NumberedOwnerKey*>(&other)) {
      return object().equal(py::make_tuple(n->owner(), n->generation()));
    }
    return false;
  }

 private:
  std::shared_ptr<py::object> key_;
};

// A pair of 64-bit ints becomes a numbered key (compared without Python); anything else is
// compared by Python.
inline engine::OwnerKeyPtr key_from_python(py::handle key) {
  if (PyTuple_CheckExact(key.ptr()) && PyTuple_GET_SIZE(key.ptr()) == 2) {
    PyObject* a = PyTuple_GET_ITEM(key.ptr(), 0);
    PyObject* b = PyTuple_GET_ITEM(key.ptr(), 1);
    if (PyLong_CheckExact(a) && PyLong_CheckExact(b)) {
      int oa = 0, ob = 0;
      const long long va = PyLong_AsLongLongAndOverflow(a, &oa);
      const long long vb = PyLong_AsLongLongAndOverflow(b, &ob);
      if (oa == 0 && ob == 0) return std::make_shared<engine::NumberedOwnerKey>(va, vb);
    }
  }
  return std::make_shared<PyOwnerKey>(py::reinterpret_borrow<py::object>(key));
}

inline py::object key_to_python(const engine::OwnerKeyPtr& key) {
  if (const auto* k = dynamic_cast<const PyOwnerKey*>(key.get())) return k->object();
  if (const auto* n = dynamic_cast<const engine::NumberedOwnerKey*>(key.get())) {
    return py::make_tuple(n->owner(), n->generation());
  }
  return py::none();
}

// A weight source argument: a callable is called (with the GIL) only when an upload needs it;
// a value already in upload form is taken now, any other value converted when needed.
inline engine::WeightSource weight_source_from_python(py::handle weights) {
  py::object obj = py::reinterpret_borrow<py::object>(weights);
  if (PyCallable_Check(obj.ptr())) {
    auto fn = python_ref(std::move(obj));
    return [fn] {
      py::gil_scoped_acquire gil;
      return py_device_call([&] { return weights_from_python((*fn)()); });
    };
  }
  if (py::array_t<float, py::array::c_style>::check_(obj)) {
    engine::WeightsPtr w = weights_from_python(obj);
    return [w] { return w; };
  }
  auto value = python_ref(std::move(obj));
  return [value] {
    py::gil_scoped_acquire gil;
    return weights_from_python(*value);
  };
}

// The reload callback of one EngineDecoder: shared between the core's weight source and the
// decoder's garbage-collection hooks, which may clear it to break a cycle through the reader.
struct ReloadCallback {
  GilHeld<> fn;  // None once cleared; guarded by the GIL
};

inline ReloadPtr reload_callback(py::object fn) {
  return std::make_shared<ReloadCallback>(ReloadCallback{GilHeld<>(std::move(fn))});
}

inline engine::WeightSource reload_source(const ReloadPtr& cell) {
  return [cell] {
    py::gil_scoped_acquire gil;
    // Held for the call: a collection during it may clear the cell.
    const py::object fn = *cell->fn;
    if (!fn || fn.is_none()) throw RuntimeError("shared WGPU decoder weights are unavailable");
    return py_device_call([&] { return weights_from_python(fn()); });
  };
}

// A core weight source as a zero-argument Python callable, for a Python pool.
// REQUIRES: called only during the pool call it is handed to.
inline py::object weight_source_to_python(const engine::WeightSource& source) {
  return py::cpp_function([source] { return weights_to_python(source()); });
}

// A duck-typed pool: its new_owner, prepare, forward, forward_window and owner_info; its _lock
// and _acquire_slot for area queries. Errors of prepare and the queries count as device
// failures (the decoder falls back on them), as any error of a device would.
class PythonPool final : public engine::SharedDecoderPool {
 public:
  explicit PythonPool(py::object pool) : pool_(python_ref(std::move(pool))) {}
  const py::object& object() const { return *pool_; }

  int64_t new_owner() override {
    py::gil_scoped_acquire gil;
    return py_int(object().attr("new_owner")());
  }
  engine::PoolPrepared prepare(const engine::OwnerKeyPtr& key, const std::string& config_json,
                               const engine::WeightsPtr& weights) override {
    py::gil_scoped_acquire gil;
    return py_device_call([&] {
      py::object answer =
          object().attr("prepare")(key_to_python(key), config_json, weights_to_python(weights));
      return engine::PoolPrepared{py_int(answer["loaded"]),
                                  py::str(answer["adapter_name"]).cast<std::string>(), 0};
    });
  }
  void forward(const engine::OwnerKeyPtr& key, const std::string& config_json,
               const engine::WeightSource& weights, std::span<const float> coords,
               std::span<float> out) override {
    py::gil_scoped_acquire gil;
    py_device_call([&] {
      py::object c = CallArrays::find(coords.data(), coords.size_bytes(), sizeof(float));
      if (!c) c = copy_of(coords, {static_cast<py::ssize_t>(coords.size() / 3), 3});
      copy_answer(object().attr("forward")(key_to_python(key), config_json,
                                           weight_source_to_python(weights), c),
                  out, "the decoder pool");
    });
  }
  void forward_window(const engine::OwnerKeyPtr& key, const std::string& config_json,
                      const engine::WeightSource& weights, const engine::WindowQuery& q,
                      std::span<float> out) override {
    py::gil_scoped_acquire gil;
    py_device_call([&] {
      copy_answer(object().attr("forward_window")(key_to_python(key), config_json,
                                                  weight_source_to_python(weights), q.off_c,
                                                  q.off_r, q.div_w, q.div_h, q.width, q.n, q.t_val),
                  out, "the decoder pool");
    });
  }
  Json owner_info(const engine::OwnerKeyPtr& key) override {
    py::gil_scoped_acquire gil;
    py::object info = object().attr("owner_info")(key_to_python(key));
    if (!PyDict_Check(info.ptr())) {
      throw TypeError("decoder pool owner_info must return a dict, not " + type_name(info));
    }
    return to_json(info);
  }
  void with_slot(const engine::OwnerKeyPtr& key, const std::string& config_json,
                 const engine::WeightSource& weights,
                 const std::function<void(engine::DeviceDecoder&)>& use) override {
    py::gil_scoped_acquire gil;
    py::object lock = object().attr("_lock");
    lock.attr("acquire")();
    struct Release {
      py::object& lock;
      ~Release() {
        try {
          lock.attr("release")();
        } catch (py::error_already_set& e) {
          e.discard_as_unraisable("decoder pool lock release");
        }
      }
    } release{lock};
    py::object slot = object().attr("_acquire_slot")(key_to_python(key), config_json,
                                                     weight_source_to_python(weights));
    std::unique_ptr<engine::DeviceDecoder> decoder = python_decoder(slot.attr("decoder"));
    py::gil_scoped_release nogil;
    use(*decoder);
  }

 private:
  static py::object copy_of(std::span<const float> values, std::vector<py::ssize_t> shape) {
    py::array_t<float> out(shape);
    std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
  }

  std::shared_ptr<py::object> pool_;
};

// None, the core pool, or any other object as a duck-typed pool.
inline engine::SharedPoolPtr pool_from_python(py::handle pool) {
  if (pool.is_none()) return nullptr;
  if (py::isinstance<engine::WgpuDecoderPool>(pool)) {
    return pool.cast<std::shared_ptr<engine::WgpuDecoderPool>>();
  }
  return std::make_shared<PythonPool>(py::reinterpret_borrow<py::object>(pool));
}

inline py::object pool_to_python(const engine::SharedPoolPtr& pool) {
  if (pool == nullptr) return py::none();
  if (auto core = std::dynamic_pointer_cast<engine::WgpuDecoderPool>(pool)) return py::cast(core);
  if (const auto* p = dynamic_cast<const PythonPool*>(pool.get())) return p->object();
  return py::none();
}

}  // namespace zema::pyb::engine_binding
