// zemakit.encoder.engine_trainer: the training adapter over the native engine. The engine is
// bound once at import (optional); its classes are looked up on the bound module at every use.
#include "bindings/encoder/trainer/engine_trainer.h"

#include "bindings/common/py.h"
#include "bindings/encoder/trainer/extras.h"
#include "bindings/encoder/trainer/pools.h"

namespace py = pybind11;
namespace tr = zema::pyb::trainer;

PYBIND11_MODULE(engine_trainer, m) {
  zema::pyb::init_module(m);
  m.doc() = "EngineTrainer: the trainable network of the native back end, on CPU, WGPU or CUDA.";

  // The decoding adapters import the engine once; the trainer takes the same view of it.
  py::module_ decoding = py::module_::import("zemakit.reader.engine_decoder");
  m.attr("validate_native_config") = decoding.attr("validate_native_config");
  m.attr("_native") = decoding.attr("_native");
  m.attr("HAS_NATIVE") = decoding.attr("HAS_NATIVE");

  using T = tr::EngineTrainer;
  auto int_cap = [](const char* name, int64_t fallback) {
    return [name, fallback](const T& t) { return t.capability_int(name, fallback); };
  };
  auto flag_cap = [](const char* name) {
    return [name](const T& t) { return t.capability_flag(name); };
  };
  py::class_<T>(m, "EngineTrainer", py::dynamic_attr(),
                "The trainable network of one model configuration on the native engine.")
      .def(py::init([](py::handle model_config, py::handle device) {
             return new T(model_config, device);
           }),
           py::arg("model_config"), py::arg("device") = "cpu")
      .def_readwrite("_config", &T::config)
      .def_readwrite("fallback_reason", &T::fallback_reason)
      .def_readwrite("device", &T::device)
      .def_readwrite("_trainer", &T::engine)
      .def_readwrite("output_dim", &T::output_dim)
      .def_readwrite("weight_count", &T::weight_count)
      .def_readwrite("_inference_decoder", &T::inference_decoder)
      .def_readwrite("requested_device", &T::requested_device)
      .def_static("_validate_config", &T::validate_config, py::arg("model_config"))
      .def(
          "_set_trainer",
          [](T& t, py::handle device) { t.set_trainer(zema::pyb::arg_text(device, "device")); },
          py::arg("device"))
      .def("_fallback_to_cpu", &T::fallback_to_cpu, py::arg("error"))
      .def_property_readonly("adapter_name", &T::adapter_name)
      .def_property_readonly("step", [](const T& t) { return zema::pyb::py_int(t.engine.attr("step")); })
      .def_property_readonly("weight_buffer_count", int_cap("weight_buffer_count", 1))
      .def_property_readonly("storage_limit_bytes", int_cap("storage_limit_bytes", 0))
      .def_property_readonly("training_scratch_bytes_per_query",
                             int_cap("training_scratch_bytes_per_query", 0))
      .def_property_readonly("cooperative_matrix_enabled", flag_cap("cooperative_matrix_enabled"))
      .def_property_readonly("fused_mlp_enabled", flag_cap("fused_mlp_enabled"))
      .def_property_readonly("fused_mlp_min_batch", int_cap("fused_mlp_min_batch", 0))
      .def_property_readonly("resident_training_pool_count",
                             int_cap("resident_training_pool_count", 0))
      .def_property_readonly("resident_training_pool_total",
                             int_cap("resident_training_pool_total", 0))
      // Resident pools.
      .def("upload_training_pool", &T::upload_training_pool, py::arg("coords"), py::arg("targets"))
      .def("clear_training_pools", &T::clear_training_pools)
      .def("select_training_pool", &T::select_training_pool, py::arg("index"))
      .def("append_indexed_training_pool", &T::append_indexed_training_pool,
           py::arg("global_indices"), py::arg("targets"), py::arg("time_values"),
           py::arg("spatial_size"), py::arg("grid_width"), py::arg("target_dtype"))
      .def("update_training_pool_cdf", &T::update_training_pool_cdf, py::arg("cdf"))
      .def("set_training_pool_importance_alpha", &T::set_training_pool_importance_alpha,
           py::arg("alpha"))
      .def("refresh_training_pool_cdf", &T::refresh_training_pool_cdf)
      .def("train_step_from_pool", &T::train_step_from_pool, py::arg("batch_size"),
           py::arg("learning_rate"), py::arg("importance") = false)
      .def("train_step_from_pool_async", &T::train_step_from_pool_async, py::arg("batch_size"),
           py::arg("learning_rate"), py::arg("importance") = false)
      .def("train_step_from_pool_range", &T::train_step_from_pool_range, py::arg("start"),
           py::arg("stride"), py::arg("batch_size"), py::arg("learning_rate"))
      .def("train_step_from_pool_range_async", &T::train_step_from_pool_range_async,
           py::arg("start"), py::arg("stride"), py::arg("batch_size"), py::arg("learning_rate"))
      // Weights, inference and steps.
      .def("load_weights", &T::load_weights, py::arg("weights"))
      .def("initialize_weights", &T::initialize_weights, py::arg("seed") = 42)
      .def("weights", &T::weights)
      .def("forward", &T::forward, py::arg("coords"))
      .def("mse_loss", &T::mse_loss, py::arg("coords"), py::arg("targets"))
      .def("loss_and_gradients", &T::loss_and_gradients, py::arg("coords"), py::arg("targets"))
      .def("train_step", &T::train_step, py::arg("coords"), py::arg("targets"),
           py::arg("learning_rate"))
      .def("train_step_streaming", &T::train_step_streaming, py::arg("coords"), py::arg("targets"),
           py::arg("learning_rate"), py::kw_only(), py::arg("read_loss") = false)
      // Loss weights, profiling and the weight layout.
      .def("set_loss_weights", &T::set_loss_weights, py::arg("weights"))
      .def("profile_train_step", &T::profile_train_step, py::arg("coords"), py::arg("targets"),
           py::arg("learning_rate"))
      .def("profile_train_step_from_pool", &T::profile_train_step_from_pool, py::arg("batch_size"),
           py::arg("learning_rate"), py::arg("importance") = false)
      .def_static("_grid_weight_count", &T::grid_weight_count, py::arg("config"), py::arg("prefix"),
                  py::arg("dimensions"))
      .def("export_weight_components", &T::export_weight_components);
}
