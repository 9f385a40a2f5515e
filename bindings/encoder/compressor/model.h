// ZEMACompressor: the model configuration and its trainer.
//
// build_zema_model writes the configuration record (its keys and their order are part of the
// stored format: packaging stores it as the chunk's model configuration) and creates an
// EngineTrainer for the compressor's device, initialised from a fixed seed.
#pragma once

#include <string>

#include "bindings/encoder/compressor/compressor.h"
#include "zema/base/output.h"
#include "zema/encoder/load_bounds.h"

namespace zema::pyb::compressor {

inline constexpr int kModelSeed = 42;

inline std::string text_of(py::handle v) { return utf8_of(py::str(v)); }

inline py::object build_model(py::handle self, const py::tuple& sizes_in,
                              py::handle enable_deformation, py::handle ref_t_for_deformation,
                              py::handle disable_temporal, py::handle block_size,
                              py::handle temporal_mode) {
  // sizes_in: the thirteen required sizes, in their positional order.
  static constexpr const char* kSizeKeys[] = {
      "xy_hash_size",          "xy_base_resolution",   "xy_n_levels",       "xy_per_level_scale",
      "xy_features_per_level", "t_hash_size",          "t_base_resolution", "t_n_levels",
      "t_per_level_scale",     "t_features_per_level", "spatial_scale",     "decoder_hidden",
      "n_hidden_layers"};
  print_line("Building ZEMA Model (Quality: xy=" + text_of(sizes_in[0]) + ", t=" +
             text_of(sizes_in[5]) + ", disable_temporal=" + text_of(disable_temporal) + ")...");
  py::dict meta = field(self, "meta_info");
  py::object n_bands = meta[py::str("n_bands")];
  py::object norm_mode = meta.attr("get")("norm_mode", 3);
  const bool planar = norm_mode.equal(py::int_(2)) || norm_mode.equal(py::int_(3));
  const int spatial_dims = planar ? 2 : 3;
  print_line("Detected Spatial Dims: " + std::to_string(spatial_dims) +
             " (based on norm_mode=" + text_of(norm_mode) + ")");

  py::object to_int = py::module_::import("builtins").attr("int");
  py::object to_float = py::module_::import("builtins").attr("float");
  py::object rows = to_int(block_size[py::int_(0)]);
  py::object cols = to_int(block_size[py::int_(1)]);
  // A block larger than the field decodes, or an empty one, would only fail deep in training.
  encoder::check_block_size(py_int(rows), py_int(cols));

  py::dict config;
  config["type"] = "ZEMANetwork";
  config["train_mode"] = field(self, "train_mode");
  config["n_bands"] = n_bands;
  for (size_t i = 0; i < std::size(kSizeKeys); ++i) config[kSizeKeys[i]] = sizes_in[i];
  config["spatial_dims"] = spatial_dims;
  config["enable_deformation"] = py::bool_(py_truth(enable_deformation));
  config["ref_t_for_deformation"] = to_float(ref_t_for_deformation);
  config["disable_temporal"] = py::bool_(py_truth(disable_temporal));
  config["block_size"] = py::list(py::make_tuple(rows, cols));
  config["temporal_mode"] = temporal_mode;

  if (!field(self, "train_backend").equal(py::str("native"))) return py::none();
  if (!norm_mode.equal(py::int_(3))) {
    throw ValueError("native training integration currently requires cords_norm_mode=3");
  }
  py::object trainer_class =
      py::module_::import("zemakit.encoder.engine_trainer").attr("EngineTrainer");
  self.attr("config") = config;
  py::object model = trainer_class(config, py::arg("device") = field(self, "native_device"));
  self.attr("model") = model;
  model.attr("initialize_weights")(py::arg("seed") = kModelSeed);
  py::object reason = model.attr("fallback_reason");
  self.attr("native_fallback_reason") = reason;

  const std::string device = text_of(model.attr("device"));
  std::string kernel;
  if (device == "cuda") {
    kernel = ", CUDA f32";
  } else if (py_truth(model.attr("cooperative_matrix_enabled"))) {
    kernel = ", cooperative matrix";
  } else {
    kernel = ", portable f32";
  }
  const std::string fused = py_truth(model.attr("fused_mlp_enabled"))
                                ? ", fused MLP >= " + text_of(model.attr("fused_mlp_min_batch"))
                                : std::string();
  print_line("Native trainer ready: native_" + device + " (" + text_of(model.attr("adapter_name")) +
             kernel + fused + ")");
  if (py_truth(reason)) {
    print_line("Native WGPU unavailable; using CPU fallback: " + text_of(reason));
  }
  return model;
}

inline void add_model(py::module_& m, Class& cls) {
  cls.def(
      "build_zema_model",
      [](py::object self, py::handle xy_hash_size, py::handle xy_base_resolution,
         py::handle xy_n_levels, py::handle xy_per_level_scale, py::handle xy_features_per_level,
         py::handle t_hash_size, py::handle t_base_resolution, py::handle t_n_levels,
         py::handle t_per_level_scale, py::handle t_features_per_level, py::handle spatial_scale,
         py::handle decoder_hidden, py::handle n_hidden_layers, py::handle enable_deformation,
         py::handle ref_t_for_deformation, py::handle disable_temporal, py::handle block_size,
         py::handle temporal_mode, py::handle, py::handle, py::handle, py::handle, py::handle,
         py::handle, py::handle, py::handle, py::handle, py::handle) {
        const py::tuple sizes = py::make_tuple(
            xy_hash_size, xy_base_resolution, xy_n_levels, xy_per_level_scale,
            xy_features_per_level, t_hash_size, t_base_resolution, t_n_levels, t_per_level_scale,
            t_features_per_level, spatial_scale, decoder_hidden, n_hidden_layers);
        return build_model(self, sizes, enable_deformation, ref_t_for_deformation, disable_temporal,
                           block_size, temporal_mode);
      },
      py::arg("xy_hash_size"), py::arg("xy_base_resolution"), py::arg("xy_n_levels"),
      py::arg("xy_per_level_scale"), py::arg("xy_features_per_level"), py::arg("t_hash_size"),
      py::arg("t_base_resolution"), py::arg("t_n_levels"), py::arg("t_per_level_scale"),
      py::arg("t_features_per_level"), py::arg("spatial_scale"), py::arg("decoder_hidden"),
      py::arg("n_hidden_layers"), py::arg("enable_deformation") = false,
      py::arg("ref_t_for_deformation") = -1.0, py::arg("disable_temporal") = false,
      py::arg("block_size") = py::make_tuple(1, 1), py::arg("temporal_mode") = "hash3d",
      py::arg("code_hash_size") = py::none(), py::arg("code_base_resolution") = py::none(),
      py::arg("code_n_levels") = py::none(), py::arg("code_per_level_scale") = py::none(),
      py::arg("code_features_per_level") = py::none(), py::arg("t1d_hash_size") = py::none(),
      py::arg("t1d_base_resolution") = py::none(), py::arg("t1d_n_levels") = py::none(),
      py::arg("t1d_per_level_scale") = py::none(), py::arg("t1d_features_per_level") = py::none(),
      R"doc(Writes the model configuration (`config`) and creates its trainer (`model`).

The hash-grid sizes (xy_* for the spatial encoding, t_* for the space-time encoding),
spatial_scale, decoder_hidden and n_hidden_layers are stored as passed, beside "n_bands" of
meta_info. The code_* and t1d_* sizes are accepted and ignored on this back end.

Parameters
----------
block_size : (int, int), default (1, 1)
    Pixel block (rows, columns) decoded by one query; each edge 1..16.

Returns
-------
EngineTrainer or None
    The new trainer, initialised with seed 42; None for a back end other than "native".

Raises
------
KeyError
    meta_info has no "n_bands" (no dataset loaded).
ValueError
    A normalisation mode other than 3; a block edge outside 1..16; the trainer's
    NativeCapabilityError for a record outside the native profile.
)doc");
}

}  // namespace zema::pyb::compressor
