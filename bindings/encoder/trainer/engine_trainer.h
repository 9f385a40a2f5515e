// EngineTrainer: the compressor's trainable network on the native engine. It owns one engine
// trainer object (CPU, WGPU or CUDA, built from the JSON text of its own copy of the model
// configuration) and, while the engine trainer cannot evaluate, one cached engine decoder for
// forward. A GPU trainer moves to a fresh CPU trainer at most once, at construction or after a
// failing call, carrying only the weight vector.
// No lock and no threads: one caller thread at a time, GIL held throughout (the engine's own
// calls release it). This header holds construction, weights, inference and the synchronous
// step; pools.h and extras.h define the rest of the class.
#pragma once

#include <string>

#include "bindings/encoder/trainer/engine_access.h"
#include "zema/reader/engine_profile.h"

namespace zema::pyb::trainer {

// Engine class names by device.
inline const char* trainer_class(const std::string& device) {
  if (device == "cpu") return "EngineTrainer";
  if (device == "wgpu") return "NativeWgpuTrainer";
  if (device == "cuda") return "NativeCudaTrainer";
  throw KeyError(device);
}
inline const char* decoder_class(const std::string& device) {
  if (device == "cpu") return "EngineDecoder";
  if (device == "wgpu") return "NativeWgpuDecoder";
  if (device == "cuda") return "NativeCudaDecoder";
  throw KeyError(device);
}
inline bool is_gpu(const std::string& device) { return device == "wgpu" || device == "cuda"; }

class EngineTrainer {
 public:
  py::object config = py::none();           // the trainer's shallow copy of the configuration
  py::object fallback_reason = py::none();  // why the trainer left the GPU, or None
  std::string device;                       // device of the active engine trainer
  py::object engine = py::none();           // the active engine trainer (_trainer)
  int64_t output_dim = 0;
  int64_t weight_count = 0;
  py::object inference_decoder = py::none();  // forward's decoder while the engine cannot evaluate
  std::string requested_device;

  // Raises what validate_native_config raises; returns nothing.
  static void validate_config(py::handle model_config) {
    arg_dict(model_config, "model_config");
    py::module_::import(kModuleName).attr("validate_native_config")(model_config);
  }

  EngineTrainer(py::handle model_config, py::handle device_arg) {
    arg_dict(model_config, "model_config");
    const std::string dev = arg_text(device_arg, "device");
    validate_config(model_config);
    if (dev != "cpu" && dev != "wgpu" && dev != "cuda") {
      throw ValueError("native training device must be 'cpu', 'wgpu', or 'cuda'");
    }
    config = py::reinterpret_steal<py::object>(PyDict_Copy(model_config.ptr()));
    if (!config) throw py::error_already_set();
    if (is_gpu(dev)) {
      try {
        set_trainer(dev);
      } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        fallback_reason = py::str(e.value());
        set_trainer("cpu");
      } catch (const Error& e) {
        fallback_reason = py::str(e.what());
        set_trainer("cpu");
      }
    } else {
      set_trainer(dev);
    }
    requested_device = dev;
  }

  // The configuration as every engine object of this trainer receives it.
  std::string config_json() const { return reader::native_config_json(to_json(config)); }

  void set_trainer(const std::string& dev) {
    const char* cls_name = trainer_class(dev);
    py::object native = native_module();
    py::object cls = native.is_none() ? py::object(py::none()) : optional_attr(native, cls_name);
    if (cls.is_none()) {
      throw RuntimeError("EngineTrainer device=" + py_quote(dev) +
                         " needs an installed zemakit build with matching built-in native "
                         "training support");
    }
    device = dev;  // names the failed attempt when the build below raises
    engine = cls(config_json());
    output_dim = py_int(engine.attr("output_dim"));
    weight_count = py_int(engine.attr("weight_count"));
    inference_decoder = py::none();
  }

  // ---- capabilities (asked anew at every read) ----

  py::object adapter_name() const {
    if (!is_gpu(device)) return py::str("CPU");
    return py::str(engine.attr("adapter_name"));
  }
  int64_t capability_int(const char* name, int64_t fallback) const {
    py::object v = optional_attr_keep_none(name);
    return v.ptr() == nullptr ? fallback : py_int(v);
  }
  bool capability_flag(const char* name) const {
    py::object v = optional_attr_keep_none(name);
    return v.ptr() == nullptr ? false : py_truth(v);
  }

  // ---- weights, inference and the synchronous step ----

  int64_t load_weights(py::handle weights) {
    Float32Array w = float32(weights);
    int64_t n = py_int(engine.attr("load_weights")(w));
    inference_decoder = py::none();
    return n;
  }

  int64_t initialize_weights(py::handle seed) {
    const int64_t s = arg_int(seed, "seed");
    int64_t n = py_int(engine.attr("initialize_weights")(s));
    inference_decoder = py::none();
    return n;
  }

  py::object weights() const { return numpy().attr("array")(engine.attr("weights")()); }

  py::object forward(py::handle coords) {
    Float32Array c = float32(coords);
    py::object fwd = optional_attr(engine, "forward");
    if (!fwd.is_none()) {
      py::object result;
      try {
        result = fwd(c);
      } catch (py::error_already_set& e) {
        if (!is_ordinary(e) || !fallback_to_cpu(e.value())) throw;
        result = engine.attr("forward")(c);
      }
      return as_array(result);
    }
    if (inference_decoder.is_none()) {
      py::object decoder = native_module().attr(decoder_class(device))(config_json());
      decoder.attr("load_weights")(weights());
      inference_decoder = decoder;
    }
    return as_array(inference_decoder.attr("forward")(c));
  }

  double mse_loss(py::handle coords, py::handle targets) const {
    Float32Array c = float32(coords), t = float32(targets);
    return py_float(engine.attr("mse_loss")(c, t));
  }

  py::tuple loss_and_gradients(py::handle coords, py::handle targets) const {
    Float32Array c = float32(coords), t = float32(targets);
    py::object result = engine.attr("loss_and_gradients")(c, t);
    std::vector<py::object> items;
    for (py::handle item : result) {
      items.push_back(py::reinterpret_borrow<py::object>(item));
      if (items.size() > 2) throw ValueError("too many values to unpack (expected 2)");
    }
    if (items.size() < 2) {
      throw ValueError("not enough values to unpack (expected 2, got " +
                       std::to_string(items.size()) + ")");
    }
    return py::make_tuple(py_float(items[0]), as_array(items[1]));
  }

  double train_step(py::handle coords, py::handle targets, py::handle learning_rate) {
    const double lr = arg_real(learning_rate, "learning_rate");
    Float32Array c = float32(coords), t = float32(targets);
    double loss;
    try {
      loss = py_float(engine.attr("train_step")(c, t, lr));
    } catch (py::error_already_set& e) {
      if (!is_ordinary(e) || !fallback_to_cpu(e.value())) throw;
      loss = py_float(engine.attr("train_step")(c, t, lr));
    }
    inference_decoder = py::none();
    return loss;
  }

  // Moves a failing GPU trainer to a fresh CPU trainer holding its weights; false, with
  // nothing changed, when the trainer is not on a GPU or its weights cannot be read.
  bool fallback_to_cpu(py::handle error) {
    if (!PyExceptionInstance_Check(error.ptr())) throw_arg_type("error", "BaseException", error);
    if (!is_gpu(requested_device) || !is_gpu(device)) return false;
    py::object kept;
    try {
      kept = numpy().attr("array")(engine.attr("weights")());
    } catch (py::error_already_set& e) {
      if (!is_ordinary(e)) throw;
      return false;
    }
    fallback_reason = py::str("runtime WGPU failure: " + py::str(error).cast<std::string>());
    set_trainer("cpu");
    load_weights(kept);
    return true;
  }

  // ---- resident pools (pools.h) ----
  int64_t upload_training_pool(py::handle coords, py::handle targets);
  void clear_training_pools();
  int64_t select_training_pool(py::handle index);
  int64_t append_indexed_training_pool(py::handle global_indices, py::handle targets,
                                       py::handle time_values, py::handle spatial_size,
                                       py::handle grid_width, py::handle target_dtype);
  int64_t update_training_pool_cdf(py::handle cdf);
  void set_training_pool_importance_alpha(py::handle alpha);
  int64_t refresh_training_pool_cdf();
  double train_step_from_pool(py::handle batch_size, py::handle learning_rate,
                              py::handle importance);
  void train_step_from_pool_async(py::handle batch_size, py::handle learning_rate,
                                  py::handle importance);
  double train_step_from_pool_range(py::handle start, py::handle stride, py::handle batch_size,
                                    py::handle learning_rate);
  void train_step_from_pool_range_async(py::handle start, py::handle stride, py::handle batch_size,
                                        py::handle learning_rate);

  // ---- streaming, loss weights, profiling, export (extras.h) ----
  py::object train_step_streaming(py::handle coords, py::handle targets, py::handle learning_rate,
                                  py::handle read_loss);
  int64_t set_loss_weights(py::handle weights);
  py::dict profile_train_step(py::handle coords, py::handle targets, py::handle learning_rate);
  py::dict profile_train_step_from_pool(py::handle batch_size, py::handle learning_rate,
                                        py::handle importance);
  static int64_t grid_weight_count(py::handle config, py::handle prefix, py::handle dimensions);
  py::tuple export_weight_components();

 private:
  // getattr(engine, name) or a null object when absent (a present None is kept, so its
  // conversion fails like any other unconvertible capability).
  py::object optional_attr_keep_none(const char* name) const {
    PyObject* value = PyObject_GetAttrString(engine.ptr(), name);
    if (value != nullptr) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::object();
  }
};

}  // namespace zema::pyb::trainer
