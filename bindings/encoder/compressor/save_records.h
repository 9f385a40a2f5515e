// ZEMACompressor's save: what it reads of meta_info, the configuration, the dates and a network
// object core does not train, converted into the typed records core's save takes (SaveRequest,
// the weights, the dataset and chunk metadata, the residual record), and the after-correction
// figures written back into the caller's dict.
#pragma once

#include <fmt/format.h>

#include <array>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "bindings/encoder/compressor/compressor.h"
#include "bindings/encoder/payload_args.h"
#include "bindings/encoder/save_args.h"
#include "bindings/reader/engine/profile.h"
#include "zema/encoder/package/chunk_metadata.h"
#include "zema/encoder/package/packaging.h"

namespace zema::pyb::compressor::save_records {

using namespace pybind11::literals;

inline bool is_list_or_tuple(py::handle v) {
  return PyList_Check(v.ptr()) || PyTuple_Check(v.ptr());
}
inline bool is_ndarray(py::handle v) { return py::isinstance(v, numpy().attr("ndarray")); }

inline py::object info_get(py::handle self, const char* key, py::object fallback = py::none()) {
  return field(self, "meta_info").attr("get")(key, fallback);
}

// Text of a set, non-empty value (Python's truth), or nullopt.
inline std::optional<std::string> opt_text(py::handle v) {
  if (v.is_none() || !py_truth(v)) return std::nullopt;
  return utf8_of(py::str(v));
}

// ---- the weights of a network object ----

// The weights of a model that is not the engine's trainer: its own export, else the "params"
// of the members its configuration names.
inline encoder::WeightsPayload object_weights(py::handle self, int64_t bits,
                                              const std::string& bits_text) {
  py::object model = field(self, "model");
  std::vector<Float32Flat> arrays;
  std::vector<std::string> names;
  if (py::hasattr(model, "export_weight_components")) {
    auto pair = unpack(model.attr("export_weight_components")(), 2);
    for (py::handle a : py::iter(pair[0])) arrays.push_back(flat<Float32Flat>(a));
    for (py::handle n : py::iter(pair[1])) names.push_back(utf8_of(py::str(n)));
  } else {
    py::object config = field(self, "config");
    const bool no_time = py_truth(config.attr("get")("disable_temporal", false));
    const bool latent = config.attr("get")("temporal_mode", "hash3d").equal(py::str("latent"));
    for (const auto& [member, name] : encoder::default_weight_members(no_time, latent)) {
      arrays.push_back(flat<Float32Flat>(model.attr(member).attr("params")));
      names.push_back(name);
    }
  }
  if (arrays.size() != names.size()) {
    throw ValueError(fmt::format("The network exported {} weight components with {} names",
                                 arrays.size(), names.size()));
  }
  std::vector<codec::NamedWeights> parts;
  for (size_t i = 0; i < arrays.size(); ++i) {
    parts.push_back({names[i], {arrays[i].data(), static_cast<size_t>(arrays[i].size())}});
  }
  return nogil([&] { return encoder::build_weights_payload(parts, bits, bits_text); });
}

// ---- the residual record ----

// The dataset's "src_dtype" as core's SourceType: numpy's issubdtype(dtype(name), integer);
// a name that is no type at all is kOther.
inline encoder::SourceType source_type(py::handle src_dtype) {
  if (src_dtype.is_none()) return encoder::SourceType::kUnrecorded;
  py::module_ np = numpy();
  try {
    return py_truth(np.attr("issubdtype")(np.attr("dtype")(src_dtype), np.attr("integer")))
               ? encoder::SourceType::kInteger
               : encoder::SourceType::kOther;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;
    return encoder::SourceType::kOther;
  }
}

// A number, or a list or array of them (as numpy.asarray(v, dtype) reads it), flattened.
inline std::vector<double> float_values(py::handle v, py::object dtype = py::str("float64")) {
  std::vector<double> out;
  if (!is_list_or_tuple(v) && !is_ndarray(v)) return {py_float(v)};
  for (py::handle x : py::iter(numpy().attr("asarray")(v, "dtype"_a = dtype).attr("reshape")(-1))) {
    out.push_back(py_float(x));
  }
  return out;
}

// The caller's threshold, or the dataset's scale factor, as the residual record keeps it: a
// list of floats for a sequence or an array, else one float.
inline Json record_number(py::handle v) {
  if (is_list_or_tuple(v) || is_ndarray(v)) return Json(float_values(v));
  return Json(py_float(v));
}

// The residual save's inputs for a T x H x W x C cube: the positions' layout is refused
// before the dataset's value-mode facts ("band_scales", "src_dtype", the block) are read.
inline encoder::ResidualSaveInputs residual_inputs(py::handle self, const encoder::PixelShape& s,
                                                   py::handle threshold) {
  encoder::ResidualSaveInputs in;
  in.shape = codec::checked_shape(s.T, s.H, s.W, s.C, "Residual cube");
  codec::check_outlier_layout(in.shape);
  encoder::ValueModeFacts facts;
  const auto [bh, bw] = block_size(self);
  facts.block_slots = bh * bw;
  facts.source = source_type(info_get(self, "src_dtype"));
  py::object scales = info_get(self, "band_scales");
  if (!scales.is_none()) facts.band_scales = float_values(scales, py::none());
  in.band_scales = encoder::native_band_scales(facts, in.shape.C);
  if (in.band_scales) in.thresholds = float_values(numpy().attr("asarray")(threshold));
  in.threshold_record = record_number(threshold);
  in.scale_record = record_number(info_get(self, "scale_factor", py::float_(1.0)));
  return in;
}

// Adds the stored corrections' quantisation error to the after-correction metrics, in the
// caller's dict and band dicts, which others may hold.
inline void fold_metrics(py::handle self, const codec::PackedOutliers& packed) {
  py::object record = field_or(self, "_quality_metrics_resid", py::none());
  const std::vector<encoder::BandFigures> folded =
      encoder::fold_quantization_errors(plain_json(record), packed);
  if (folded.empty()) return;
  size_t c = 0;
  for (py::handle band : py::iter(record["bands"])) {
    if (c == folded.size()) break;
    band["rmse"] = folded[c].rmse;
    band["mae"] = folded[c].mae;
    if (folded[c].max) band["max"] = *folded[c].max;
    ++c;
  }
}

// ---- the dataset's metadata ----

inline std::optional<format::Affine> coerced_transform(py::handle t) {
  try {
    return py::module_::import("zemakit.format.affine")
        .attr("coerce_affine")(t)
        .cast<format::Affine>();
  } catch (py::error_already_set& e) {
    encoder::warn_unusable_transform(utf8_of(py::repr(t)), utf8_of(py::str(e.value())));
  } catch (const std::exception& e) {
    encoder::warn_unusable_transform(utf8_of(py::repr(t)), e.what());
  }
  return std::nullopt;
}

// The text form of a dataset's element type: a numpy type's name, any other value's str.
inline std::string dtype_text(py::handle dtype) {
  if (PyUnicode_Check(dtype.ptr())) return utf8_of(dtype);
  py::module_ np = numpy();
  if (PyType_Check(dtype.ptr()) || py::isinstance(dtype, np.attr("dtype"))) {
    try {
      return utf8_of(np.attr("dtype")(dtype).attr("name"));
    } catch (py::error_already_set&) {
    }
  }
  return utf8_of(py::str(dtype));
}

// A CRS as meta.json keeps it: text or a JSON value as given; another object (a CRS class of
// a raster library) by its text form.
inline Json crs_value(py::handle crs) {
  try {
    return plain_json(crs);
  } catch (const Error&) {
    return utf8_of(py::str(crs));
  }
}

inline format::Meta outer_meta(py::handle self, const std::array<int64_t, 4>& shape) {
  py::module_::import("zemakit.format.meta");
  encoder::DatasetMetaInputs in;
  in.shape = shape;
  py::object bands = info_get(self, "bands");
  if (PyList_Check(bands.ptr())) {
    std::vector<Json> records;
    for (py::handle b : bands) records.push_back(plain_json(b));
    in.band_records = std::move(records);
  } else {
    py::object names = info_get(self, "band_names");
    if (!names.is_none() && py::len(names) > 0) {
      std::vector<std::string> texts;
      for (py::handle n : py::iter(names)) texts.push_back(utf8_of(py::str(n)));
      in.band_names = std::move(texts);
    }
    for (auto [key, target, fallback] : {std::tuple{"scale_factor", &in.scale_factor, 1.0},
                                         std::tuple{"add_offset", &in.add_offset, 0.0}}) {
      py::object v = info_get(self, key, py::float_(fallback));
      *target = is_list_or_tuple(v) ? plain_json(v) : Json(py_float(v));
    }
    in.data_range = plain_json(info_get(self, "data_range"));
  }
  py::object t = info_get(self, "transform");
  if (!t.is_none() && !(is_list_or_tuple(t) && py::len(t) == 0))
    in.transform = coerced_transform(t);
  for (py::handle s : py::iter(info_get(self, "timestamps", py::list()))) {
    in.timestamps.push_back(utf8_of(py::str(s)));
  }
  in.calendar = utf8_of(py::str(info_get(self, "calendar", py::str("gregorian"))));
  in.global_start = opt_text(field_or(self, "global_start_date", py::none()));
  in.global_end = opt_text(field_or(self, "global_end_date", py::none()));
  py::object sensor_id = info_get(self, "sensor_id");
  if (!sensor_id.is_none()) {
    std::vector<int64_t> ids;
    for (py::handle s : py::iter(sensor_id)) ids.push_back(py_int(s));
    in.sensor_id = std::move(ids);
  }
  in.dtype = dtype_text(info_get(self, "dtype", py::str("uint8")));
  py::object crs = info_get(self, "crs");
  if (!crs.is_none() && py_truth(crs)) in.crs = crs_value(crs);
  in.pixel_anchor = utf8_of(py::str(info_get(self, "pixel_anchor", py::str("upper_left"))));
  in.missing_fill = plain_json(info_get(self, "missing_fill"));
  in.use_log = py_truth(info_get(self, "use_log", py::bool_(false)));
  py::object sensors = info_get(self, "sensors");
  if (!sensors.is_none() && py::len(sensors) > 0) {
    format::RecordList<format::SensorInfo> list;
    for (py::handle s : py::iter(sensors)) {
      list.push_back(
          py::isinstance<format::SensorInfo>(s)
              ? s.cast<std::shared_ptr<format::SensorInfo>>()
              : std::make_shared<format::SensorInfo>(format::SensorInfo::from_dict(plain_json(s))));
    }
    in.sensors = std::move(list);
  }
  return encoder::build_dataset_meta(in);
}

// ---- the chunk records and the request ----

// The chunk records' entries of the configuration, meta_info and the dates.
inline encoder::ChunkMetaInputs chunk_inputs(py::handle self) {
  py::module_::import("zemakit.format.chunk_io");
  encoder::ChunkMetaInputs in;
  in.model_config = plain_json(py::dict(field(self, "config")));
  in.global_start = opt_text(field_or(self, "global_start_date", py::none()));
  in.global_end = opt_text(field_or(self, "global_end_date", py::none()));
  in.n_timestamps = static_cast<int64_t>(py::len(info_get(self, "timestamps", py::list())));
  in.data_range = plain_json(info_get(self, "data_range"));
  in.n_bands = py_int(info_get(self, "n_bands", py::int_(1)));
  in.norm_mode = plain_json(info_get(self, "norm_mode"));
  in.local_xyz_params = plain_json(info_get(self, "local_xyz_params"));
  in.local_planar_params = plain_json(info_get(self, "local_planar_params"));
  return in;
}

// The save's request. The configuration takes the network's own sizing and the default block
// first, in the caller's dict too, since the chunk records and the decoder read them.
inline encoder::SaveRequest save_request(py::handle self, py::handle quantization_bit,
                                         py::handle mask_mode, py::handle save_residuals) {
  encoder::SaveRequest r;
  r.settings = save_settings(quantization_bit, mask_mode, save_residuals);
  r.bits_text = utf8_of(py::str(quantization_bit));
  py::object model = field(self, "model");
  py::object config = field(self, "config");
  if (py::hasattr(model, "config_params")) config.attr("update")(model.attr("config_params"));
  r.chunk = chunk_inputs(self);
  if (encoder::Compressor::default_block_size(r.chunk.model_config)) {
    config["block_size"] = from_json(r.chunk.model_config["block_size"]);
  }
  py::object info = field(self, "meta_info");
  if (info.contains("original_shape")) {
    auto d = unpack(info["original_shape"], 4);
    r.shape.original_shape = {py_int(d[0]), py_int(d[1]), py_int(d[2]), py_int(d[3])};
  } else {
    r.shape.frames = static_cast<int64_t>(py::len(info_get(self, "timestamps", py::list())));
    r.shape.height = py_int(info_get(self, "height", py::int_(0)));
    r.shape.width = py_int(info_get(self, "width", py::int_(0)));
    r.shape.bands = py_int(info_get(self, "n_bands", py::int_(1)));
  }
  std::tie(r.block_rows, r.block_cols) = block_size(self);
  r.profile = engine_binding::python_profile_fields(arg_dict(config, "model_config"));
  return r;
}

}  // namespace zema::pyb::compressor::save_records
