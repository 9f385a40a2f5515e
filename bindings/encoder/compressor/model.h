// ZEMACompressor: the model configuration and its trainer.
//
// build_zema_model writes the configuration record core assembles (its keys and their order
// are part of the stored format: packaging stores it as the chunk's model configuration); core
// then builds the EngineTrainer for the compressor's device into its model slot, initialised
// from a fixed seed, and `model` gives it back as one Python object.
#pragma once

#include <string>

#include "bindings/encoder/compressor/compressor.h"
#include "bindings/encoder/compressor/state.h"

namespace zema::pyb::compressor {

// Turns the arguments of build_zema_model into a typed request, has core make the configuration
// from it, and builds the trainer from that same configuration. All values are read from Python
// first, because the trainer is built with the GIL released. The grid and decoder sizes travel as
// one positional tuple, so the binding, the announcement and core must agree on its order. The
// dataset has to be loaded beforehand, since the band count comes from its metadata.
inline constexpr const char* kTrainerModule = "zemakit.encoder.engine_trainer";

inline std::string text_of(py::handle v) { return utf8_of(py::str(v)); }

// A record value as given; numpy's integers as the int they hold, since the record is JSON.
inline Json config_value(py::handle v) {
  // A Python bool is a subclass of int, so True and False pass PyLong_Check and go to to_json
  // unchanged. A numpy int64 of 16 has an index but is no Python int, so it becomes a plain 16.
  if (PyIndex_Check(v.ptr()) && !PyLong_Check(v.ptr())) return Json(py_int(v));
  return to_json(v);
}

inline py::object build_model(py::handle self, const py::tuple& sizes,
                              py::handle enable_deformation, py::handle ref_t_for_deformation,
                              py::handle disable_temporal, py::handle block_size,
                              py::handle temporal_mode) {
  using encoder::Compressor;
  Compressor& core = py::cast<Compressor&>(self);
  // Positions 0 and 5 are `xy_hash_size` and `t_hash_size` in the tuple made in add_model; a
  // change of order there must be followed here.
  Compressor::announce_model(text_of(sizes[0]), text_of(sizes[5]), text_of(disable_temporal));
  py::dict meta = field(self, "meta_info");
  // Indexed and not fetched with get(), so that missing metadata raises KeyError before anything
  // on the compressor changes.
  py::object n_bands = meta[py::str("n_bands")];
  py::object norm_mode = meta.attr("get")("norm_mode", 3);
  encoder::ModelRequest r;
  // A mode that is no number leaves the request's initial value in place; its text goes to core
  // beside it in the next step.
  if (PyNumber_Check(norm_mode.ptr()) && !py::isinstance<py::str>(norm_mode)) {
    r.norm_mode = py_float(norm_mode);
  }
  r.spatial_dims = Compressor::model_spatial_dims(r.norm_mode, text_of(norm_mode));
  // Converts as Python's int() does, so 2.0 and "2" both give 2, and a fraction is cut off: 2.7
  // gives 2. The allowed range of 1 to 16 applies to the converted edge.
  r.block_rows = py_int(py::int_(py::object(block_size[py::int_(0)])));
  r.block_cols = py_int(py::int_(py::object(block_size[py::int_(1)])));
  r.ref_t_for_deformation =
      py_float(py::float_(py::reinterpret_borrow<py::object>(ref_t_for_deformation)));
  r.enable_deformation = py_truth(enable_deformation);
  r.disable_temporal = py_truth(disable_temporal);
  // Appended in tuple order without names, so core tells the sizes apart by position alone.
  for (py::handle size : sizes) r.sizes.push_back(config_value(size));
  r.n_bands = config_value(n_bands);
  r.temporal_mode = config_value(temporal_mode);
  const std::optional<Json> config = core.model_config(r);
  // An empty result stands for a back end other than "native": the call returns None, and `config`
  // and the trainer keep their earlier values.
  if (!config) return py::none();

  self.attr("config") = from_json(*config);
  // The trainer module's provider: the devices it makes are the ones its properties see into.
  py::capsule made = py::module_::import(kTrainerModule).attr("_trainer_provider")();
  // Copies the provider out of the capsule, which keeps its own, so the capsule may go away while
  // core uses the copy.
  engine::ProviderPtr provider = *made.get_pointer<engine::ProviderPtr>();
  nogil([&] { core.build_trainer(*config, std::move(provider)); });
  py::object model = model_object(core.state().model);
  // Set anew with each trainer, so the compressor's value belongs to the model just built.
  self.attr("native_fallback_reason") = model.attr("fallback_reason");
  return model;
}

inline void add_model(py::module_& m, Class& cls) {
  // The ten unnamed parameters at the end take the code_* and t1d_* sizes. They must stay, because
  // pybind11 pairs parameters with the py::arg entries by position and needs as many of one as of
  // the other.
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
        // This order is the contract for `sizes`: five spatial entries, five space-time entries,
        // then `spatial_scale`, `decoder_hidden` and `n_hidden_layers`.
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
