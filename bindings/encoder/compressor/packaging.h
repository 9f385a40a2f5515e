// ZEMACompressor: saved artifacts: payloads, metadata, containers and the chunk blob.
//
// The save itself is core's (zema/encoder/package/save.h): its order, the model swap and its
// undoing, the figures' places, the lines and the writes. PythonSaveSteps hands core the pieces
// from the compressor's fields; the single-step methods convert the same fields for core's
// packaging (zema/encoder/package/packaging.h, chunk_metadata.h).
#pragma once

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "bindings/common/bytes_arg.h"
#include "bindings/encoder/compressor/compressor.h"
#include "bindings/encoder/payload_args.h"
#include "bindings/encoder/save_args.h"
#include "zema/base/output.h"
#include "zema/encoder/package/chunk_metadata.h"
#include "zema/encoder/package/packaging.h"
#include "zema/encoder/package/save.h"
#include "zema/format/zstd.h"

namespace zema::pyb::compressor {
namespace packaging_detail {

using namespace pybind11::literals;

inline py::module_ numpy() { return py::module_::import("numpy"); }

inline bool is_list_or_tuple(py::handle v) {
  return PyList_Check(v.ptr()) || PyTuple_Check(v.ptr());
}

inline bool is_ndarray(py::handle v) { return py::isinstance(v, numpy().attr("ndarray")); }

// A JSON value of `v`, numpy scalars and arrays taken as the Python values they hold.
inline Json plain_json(py::handle v) {
  if (py::isinstance(v, numpy().attr("generic")) || is_ndarray(v)) {
    return to_json(v.attr("tolist")());
  }
  if (is_list_or_tuple(v)) {
    Json out = Json::array();
    for (py::handle item : v) out.push_back(plain_json(item));
    return out;
  }
  if (PyDict_Check(v.ptr())) {
    py::dict copy;
    for (auto item : py::reinterpret_borrow<py::dict>(v)) {
      copy[item.first] = from_json(plain_json(item.second));
    }
    return to_json(copy);
  }
  return to_json(v);
}

inline py::object info_get(py::handle self, const char* key, py::object fallback = py::none()) {
  return field(self, "meta_info").attr("get")(key, fallback);
}

// Text of a set, non-empty value (Python's truth), or nullopt.
inline std::optional<std::string> opt_text(py::handle v) {
  if (v.is_none() || !py_truth(v)) return std::nullopt;
  return utf8_of(py::str(v));
}

// ---- _build_weights_bytes ----

inline py::tuple build_weights_bytes(py::object self, py::object quantization_bit) {
  py::object model = field(self, "model");
  std::vector<py::object> arrays;
  std::vector<std::string> names;
  if (py::hasattr(model, "export_weight_components")) {
    auto pair = unpack(model.attr("export_weight_components")(), 2);
    for (py::handle a : py::iter(pair[0])) arrays.push_back(py::reinterpret_borrow<py::object>(a));
    for (py::handle n : py::iter(pair[1])) names.push_back(utf8_of(py::str(n)));
  } else {
    py::object config = field(self, "config");
    const bool no_time = py_truth(config.attr("get")("disable_temporal", false));
    const bool latent = config.attr("get")("temporal_mode", "hash3d").equal(py::str("latent"));
    for (const auto& [member, name] : encoder::default_weight_members(no_time, latent)) {
      arrays.push_back(model.attr(member).attr("params"));
      names.push_back(name);
    }
  }
  if (arrays.size() != names.size()) {
    throw ValueError(fmt::format("The network exported {} weight components with {} names",
                                 arrays.size(), names.size()));
  }
  std::vector<Float32Flat> host;
  for (const py::object& a : arrays) host.push_back(flat<Float32Flat>(a));
  return weights_payload_of(host, names, quantization_bit);
}

// ---- _build_mask_bytes ----

inline py::bytes build_mask_bytes(py::object self, py::object mask_mode, py::object N, py::object H,
                                  py::object W) {
  const encoder::MaskMode mode = mask_mode_of(mask_mode);
  py::object cpu_mask = field(self, "cpu_mask");
  const int64_t n = py_int(N), h = py_int(H), w = py_int(W);
  std::string payload;
  if (mode == encoder::MaskMode::kNone || cpu_mask.is_none()) {
    payload = encoder::build_mask_payload(encoder::MaskMode::kNone, std::nullopt, n, h, w);
    return to_bytes(payload);
  }
  py::object pixel = field_or(self, "_native_pixel_mask", py::none());
  py::object source = pixel.is_none() ? host_array(cpu_mask) : numpy().attr("asarray")(pixel);
  using Flags = py::array_t<bool, py::array::c_style | py::array::forcecast>;
  Flags flags(source.attr("astype")("bool", "copy"_a = false).attr("reshape")(-1));
  const auto [bh, bw] = block_size(self);
  encoder::ValidityFlags valid;
  valid.flags = {reinterpret_cast<const uint8_t*>(flags.data()), static_cast<size_t>(flags.size())};
  valid.per_pixel = !pixel.is_none();
  valid.block_h = bh;
  valid.block_w = bw;
  {
    py::gil_scoped_release nogil;
    payload = encoder::build_mask_payload(mode, valid, n, h, w);
  }
  return to_bytes(payload);
}

// ---- _build_residual_bytes ----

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

// The dataset's value-mode facts: its "band_scales" (one number, or a list or array),
// "src_dtype" and the network's block.
inline encoder::ValueModeFacts value_mode_facts(py::handle self) {
  encoder::ValueModeFacts facts;
  const auto [bh, bw] = block_size(self);
  facts.block_slots = bh * bw;
  facts.source = source_type(info_get(self, "src_dtype"));
  py::object scales = info_get(self, "band_scales");
  if (!scales.is_none()) {
    std::vector<double> values;
    if (is_list_or_tuple(scales) || is_ndarray(scales)) {
      for (py::handle s : py::iter(numpy().attr("asarray")(scales).attr("reshape")(-1))) {
        values.push_back(py_float(s));
      }
    } else {
      values.push_back(py_float(scales));
    }
    facts.band_scales = std::move(values);
  }
  return facts;
}

// The caller's threshold as the residual record keeps it: a list of floats for a sequence or
// an array, else one float.
inline Json threshold_record(py::handle thr) {
  if (is_list_or_tuple(thr) || is_ndarray(thr)) {
    return to_json(
        numpy().attr("asarray")(thr, "dtype"_a = "float64").attr("reshape")(-1).attr("tolist")());
  }
  return Json(py_float(thr));
}

// The dataset's scale factor for the record: one float, or one per band when the dataset
// keeps per-band factors.
inline Json scale_record(py::handle self) {
  py::object s = info_get(self, "scale_factor", py::float_(1.0));
  if (is_list_or_tuple(s) || is_ndarray(s)) return threshold_record(s);
  return Json(py_float(s));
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

// The compressor's compute_residuals, by name, as core's correction pass.
class PythonCorrectionPass final : public encoder::CorrectionPass {
 public:
  PythonCorrectionPass(py::object self, py::object threshold, py::object residual_dtype)
      : self_(std::move(self)),
        threshold_(std::move(threshold)),
        dtype_(std::move(residual_dtype)) {}

  Corrections run(const std::optional<std::vector<double>>& selection) override {
    py::object thr = selection ? py::cast(*selection) : threshold_;
    auto result =
        unpack(self_.attr("compute_residuals")("threshold"_a = thr, "quantize"_a = dtype_), 2);
    positions_ = flat<py::array_t<int64_t, py::array::c_style | py::array::forcecast>>(result[0]);
    values_ = flat<Float32Flat>(result[1]);
    return {{positions_.data(), static_cast<size_t>(positions_.size())},
            {values_.data(), static_cast<size_t>(values_.size())},
            nullptr};
  }
  void pack(const std::function<void()>& work) override {
    py::gil_scoped_release nogil;
    work();
  }

 private:
  py::object self_, threshold_, dtype_;
  py::array_t<int64_t, py::array::c_style | py::array::forcecast> positions_;
  Float32Flat values_;
};

inline py::tuple build_residual_bytes(py::object self, py::object T_, py::object H_, py::object W_,
                                      py::object C_, py::object threshold,
                                      py::object residual_dtype) {
  encoder::ResidualSaveInputs in;
  in.shape = codec::checked_shape(py_int(T_), py_int(H_), py_int(W_), py_int(C_), "Residual cube");
  codec::check_outlier_layout(in.shape);  // before the dataset's scales are read
  in.band_scales = encoder::native_band_scales(value_mode_facts(self), in.shape.C);
  if (in.band_scales) {
    for (py::handle t :
         py::iter(numpy().attr("asarray")(threshold, "dtype"_a = "float64").attr("reshape")(-1))) {
      in.thresholds.push_back(py_float(t));
    }
  }
  in.threshold_record = threshold_record(threshold);
  in.scale_record = scale_record(self);
  PythonCorrectionPass pass(self, threshold, residual_dtype);
  const encoder::ResidualSave saved = encoder::build_residual_save(in, pass);
  fold_metrics(self, saved.packed);
  return py::make_tuple(to_bytes(saved.packed.payload), from_json(saved.info));
}

// ---- _build_outer_meta ----

inline format::Affine coerced_transform(py::handle t, bool& ok) {
  try {
    py::object affine = py::module_::import("zemakit.format.affine").attr("coerce_affine")(t);
    ok = true;
    return affine.cast<format::Affine>();
  } catch (py::error_already_set& e) {
    encoder::warn_unusable_transform(utf8_of(py::repr(t)), utf8_of(py::str(e.value())));
  } catch (const std::exception& e) {
    encoder::warn_unusable_transform(utf8_of(py::repr(t)), e.what());
  }
  ok = false;
  return {};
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

inline py::object build_outer_meta(py::object self, py::object pixel_shape) {
  py::module_::import("zemakit.format.meta");
  auto dims = unpack(pixel_shape, 4);
  encoder::DatasetMetaInputs in;
  for (size_t i = 0; i < 4; ++i) in.shape[i] = py_int(dims[i]);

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
  if (!t.is_none() && !(is_list_or_tuple(t) && py::len(t) == 0)) {
    bool ok = false;
    format::Affine a = coerced_transform(t, ok);
    if (ok) in.transform = a;
  }
  py::object stamps = info_get(self, "timestamps", py::list());
  for (py::handle s : py::iter(stamps)) in.timestamps.push_back(utf8_of(py::str(s)));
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
      if (py::isinstance<format::SensorInfo>(s)) {
        list.push_back(s.cast<std::shared_ptr<format::SensorInfo>>());
      } else {
        list.push_back(
            std::make_shared<format::SensorInfo>(format::SensorInfo::from_dict(plain_json(s))));
      }
    }
    in.sensors = std::move(list);
  }
  return py::cast(encoder::build_dataset_meta(in));
}

// ---- _build_chunk_meta ----

inline format::ChunkMeta chunk_meta_of(py::handle self, const Json& quantization,
                                       bool has_residuals, const Json& residual_info) {
  py::module_::import("zemakit.format.chunk_io");
  encoder::ChunkMetaInputs in;
  in.model_config = plain_json(py::dict(field(self, "config")));
  in.quantization = quantization;
  in.has_residuals = has_residuals;
  if (!residual_info.is_null()) in.residual_info = residual_info;
  in.global_start = opt_text(field_or(self, "global_start_date", py::none()));
  in.global_end = opt_text(field_or(self, "global_end_date", py::none()));
  in.n_timestamps = static_cast<int64_t>(py::len(info_get(self, "timestamps", py::list())));
  in.data_range = plain_json(info_get(self, "data_range"));
  in.n_bands = py_int(info_get(self, "n_bands", py::int_(1)));
  in.norm_mode = plain_json(info_get(self, "norm_mode"));
  in.local_xyz_params = plain_json(info_get(self, "local_xyz_params"));
  in.local_planar_params = plain_json(info_get(self, "local_planar_params"));
  return encoder::build_chunk_meta(in);
}

inline py::object build_chunk_meta(py::object self, py::object quant_info_dict,
                                   py::object has_residuals, py::object residual_info_dict) {
  return chunk_meta_object(chunk_meta_of(self, plain_json(quant_info_dict), py_truth(has_residuals),
                                         plain_json(residual_info_dict)));
}

// ---- _write_v09_container ----

inline void write_v09_container(py::object self, py::object filename, py::object meta_obj,
                                py::object chunk_blob) {
  const std::string path = arg_path(filename, "filename");
  if (!py::isinstance<format::Meta>(meta_obj)) throw_arg_type("meta_obj", "Meta", meta_obj);
  const format::Meta meta = meta_obj.cast<const format::Meta&>();
  BytesArg blob(chunk_blob, "chunk_blob", BytesArg::kStable);
  py::gil_scoped_release nogil;
  encoder::write_single_chunk_container(path, meta, blob.view());
}

// ---- _serialized_model ----

// The scope in which `model` is a decoder over the stored weights.
struct SerializedModel {
  py::object self, weights, quantization_info, previous;

  void enter() {
    py::object decoder_class =
        py::module_::import("zemakit.reader.engine_decoder").attr("EngineDecoder");
    py::object reader_class = py::module_::import("zemakit.reader.reader").attr("ZEMAReader");
    previous = field(self, "model");
    if (py::hasattr(previous, "clear_training_pools")) previous.attr("clear_training_pools")();
    std::string raw;
    {
      BytesArg frame(weights, "weights_bytes");
      py::gil_scoped_release nogil;
      raw = format::fast_decompress(frame.view());
    }
    py::object flat =
        reader_class.attr("_decode_weights_from_raw")(to_bytes(raw), quantization_info);
    py::object decoder = decoder_class(field(self, "config"), "device"_a = previous.attr("device"));
    decoder.attr("load_weights")(flat, "copy_fallback"_a = false);
    self.attr("model") = decoder;
  }
  void exit() { self.attr("model") = previous; }
};

// ---- the save: core's, over the compressor's fields and methods ----

// What core's save asks of a Python compressor. compute_quality_metrics and
// compute_residuals (inside _build_residual_bytes) are called by name, so a replacement on
// the instance serves; write_chunk_bytes is looked up in the chunk module at each save.
class PythonSaveSteps final : public encoder::SaveSteps {
 public:
  PythonSaveSteps(py::object self, py::object quantization_bit, py::object residual_threshold,
                  py::object residual_dtype)
      : self_(std::move(self)),
        bits_(std::move(quantization_bit)),
        threshold_(std::move(residual_threshold)),
        dtype_(std::move(residual_dtype)) {}

  encoder::PixelShape pixel_shape() override {
    py::object model = field(self_, "model");
    py::object config = field(self_, "config");
    if (py::hasattr(model, "config_params")) config.attr("update")(model.attr("config_params"));
    if (!config.contains("block_size")) {
      py::list one_by_one;
      one_by_one.append(1);
      one_by_one.append(1);
      config["block_size"] = one_by_one;
    }
    py::object info = field(self_, "meta_info");
    pixel_shape_ = py::list();
    if (info.contains("original_shape")) {
      for (const py::object& v : unpack(info["original_shape"], 4)) {
        pixel_shape_.append(py::int_(py_int(v)));
      }
    } else {
      pixel_shape_.append(py::len(info.attr("get")("timestamps", py::list())));
      pixel_shape_.append(info.attr("get")("height", 0));
      pixel_shape_.append(info.attr("get")("width", 0));
      pixel_shape_.append(info.attr("get")("n_bands", 1));
    }
    return {py_int(pixel_shape_[0]), py_int(pixel_shape_[1]), py_int(pixel_shape_[2]),
            py_int(pixel_shape_[3])};
  }

  encoder::WeightsPayload weights(int64_t) override {
    auto pair = unpack(build_weights_bytes(self_, bits_), 2);
    return {bytes_of(pair[0], "weights_bytes"), plain_json(pair[1])};
  }

  std::string mask(std::string_view mode, const encoder::PixelShape& s) override {
    py::object payload = build_mask_bytes(self_, py::str(std::string(mode)), py::int_(s.T),
                                          py::int_(s.H), py::int_(s.W));
    return bytes_of(payload, "mask_bytes");
  }

  void swap_in_decoder(const encoder::WeightsPayload& w) override {
    swap_.emplace(SerializedModel{self_, to_bytes(w.payload), from_json(w.record), py::none()});
    swap_->enter();
  }
  void restore_model() override {
    if (swap_) swap_->exit();
    swap_.reset();
  }

  encoder::ResidualPayload residuals(const encoder::PixelShape& s) override {
    auto pair = unpack(build_residual_bytes(self_, py::int_(s.T), py::int_(s.H), py::int_(s.W),
                                            py::int_(s.C), threshold_, dtype_),
                       2);
    return {bytes_of(pair[0], "residual_bytes"), plain_json(pair[1])};
  }

  std::optional<Json> sampled_metrics() override {
    return optional_record(self_.attr("compute_quality_metrics")());
  }
  std::optional<Json> pass_metrics(bool after_correction) override {
    return optional_record(field_or(
        self_, after_correction ? "_quality_metrics_resid" : "_quality_metrics_base", py::none()));
  }

  format::Meta dataset_meta(const encoder::PixelShape&) override {
    return build_outer_meta(self_, pixel_shape_).cast<format::Meta>();
  }
  format::ChunkMeta chunk_meta(const Json& quantization, bool has_residuals,
                               const Json& residual_info) override {
    return chunk_meta_of(self_, quantization, has_residuals, residual_info);
  }

  std::string frame_chunk(const format::ChunkMeta& meta, ByteView weights, ByteView mask,
                          ByteView residuals) override {
    py::object blob = py::module_::import("zemakit.format.chunk_io")
                          .attr("write_chunk_bytes")(chunk_meta_object(meta), to_bytes(weights),
                                                     to_bytes(mask), to_bytes(residuals));
    return bytes_of(blob, "blob");
  }

  void run_write(const std::function<void()>& write) override {
    py::gil_scoped_release nogil;
    write();
  }

 private:
  static std::string bytes_of(py::handle value, const char* name) {
    BytesArg bytes(value, name);
    return std::string(bytes.view());
  }
  static std::optional<Json> optional_record(py::handle record) {
    if (record.is_none()) return std::nullopt;
    return plain_json(record);
  }

  py::object self_, bits_, threshold_, dtype_;
  py::list pixel_shape_;
  std::optional<SerializedModel> swap_;
};

// ---- _build_v09_artifacts, save_zema, save_chunk_blob ----

inline py::dict build_v09_artifacts(py::object self, py::object quantization_bit,
                                    py::object mask_mode, py::object save_residuals,
                                    py::object residual_threshold, py::object residual_dtype) {
  PythonSaveSteps steps(self, quantization_bit, residual_threshold, residual_dtype);
  return artifacts_dict(encoder::build_save_artifacts(
      steps, save_settings(quantization_bit, mask_mode, save_residuals)));
}

inline void save_zema(py::object self, py::object filename, py::object quantization_bit,
                      py::object mask_mode, py::object save_residuals,
                      py::object residual_threshold, py::object residual_dtype) {
  const std::string target = arg_path(filename, "filename");
  PythonSaveSteps steps(self, quantization_bit, residual_threshold, residual_dtype);
  encoder::save_container(steps, target,
                          save_settings(quantization_bit, mask_mode, save_residuals));
}

inline py::tuple save_chunk_blob(py::object self, py::object filename, py::object quantization_bit,
                                 py::object mask_mode, py::object save_residuals,
                                 py::object residual_threshold, py::object residual_dtype) {
  const std::string target = arg_path(filename, "filename");
  PythonSaveSteps steps(self, quantization_bit, residual_threshold, residual_dtype);
  encoder::SavedBlob saved = encoder::save_chunk_blob(
      steps, target, save_settings(quantization_bit, mask_mode, save_residuals));
  py::module_::import("zemakit.format.meta");
  return py::make_tuple(py::cast(std::move(saved.meta)), chunk_meta_object(std::move(saved.chunk)),
                        saved.bytes);
}

}  // namespace packaging_detail

inline void add_packaging(py::module_& m, Class& cls) {
  namespace pd = packaging_detail;
  py::class_<pd::SerializedModel>(m, "_SerializedModel",
                                  "The scope of a save in which `model` decodes the stored "
                                  "weights; leaving it restores the trained model.")
      .def("__enter__", [](pd::SerializedModel& s) { s.enter(); })
      .def("__exit__", [](pd::SerializedModel& s, py::handle, py::handle, py::handle) {
        s.exit();
        return false;
      });

  cls.def("save_zema", &pd::save_zema, py::arg("filename"), py::arg("quantization_bit") = 16,
          py::arg("mask_mode") = "static", py::arg("save_residuals") = false,
          py::arg("residual_threshold") = 0.005, py::arg("residual_dtype") = "int16",
          R"doc(Write the trained chunk as a one-chunk .zema container.

With ``save_residuals`` the residual pass runs on the stored weights and, when it finds
outliers, a second container "<stem>-rectified.zema" holds the corrections as well.

Raises
------
FileExistsError
    The target, or the rectified target, exists (the standard container stays written).
ValueError
    Residual positions that do not fit the payload's 32-bit layout, and the writers' errors.
)doc");
  cls.def("save_chunk_blob", &pd::save_chunk_blob, py::arg("filename"),
          py::arg("quantization_bit") = 16, py::arg("mask_mode") = "static",
          py::arg("save_residuals") = false, py::arg("residual_threshold") = 0.005,
          py::arg("residual_dtype") = "int16",
          R"doc(Write the trained chunk as one bare chunk binary; returns (Meta, ChunkMeta, bytes).

The file is replaced atomically: written beside it under a unique ".part" name, then renamed.
Missing parent folders are created.)doc");
  cls.def("_build_v09_artifacts", &pd::build_v09_artifacts, py::kw_only(),
          py::arg("quantization_bit"), py::arg("mask_mode"), py::arg("save_residuals") = false,
          py::arg("residual_threshold") = 0.005, py::arg("residual_dtype") = "int16",
          "Every artifact of a save, as a dict (meta, both chunk metas, the three payloads, the "
          "outlier count).");
  cls.def(
      "_serialized_model",
      [](py::object self, py::object weights_bytes, py::object quantization_info) {
        return pd::SerializedModel{self, weights_bytes, quantization_info, py::none()};
      },
      py::arg("weights_bytes"), py::arg("quantization_info"),
      "A context manager in which `model` is an EngineDecoder over the stored weights.");
  cls.def("_build_weights_bytes", &pd::build_weights_bytes, py::arg("quantization_bit"),
          "(weights payload, quantisation record) of `model`.");
  cls.def("_build_mask_bytes", &pd::build_mask_bytes, py::arg("mask_mode"), py::arg("N"),
          py::arg("H"), py::arg("W"),
          "The mask payload of the training mask (\"no\", \"static\" or dynamic).");
  cls.def("_build_residual_bytes", &pd::build_residual_bytes, py::arg("T_"), py::arg("H_"),
          py::arg("W_"), py::arg("C_"), py::kw_only(), py::arg("residual_threshold"),
          py::arg("residual_dtype"),
          "(residual payload, residual record) of the residual pass on the current model.");
  cls.def("_build_outer_meta", &pd::build_outer_meta, py::arg("pixel_shape"),
          "The dataset's Meta for a (T, H, W, C) pixel shape.");
  cls.def("_build_chunk_meta", &pd::build_chunk_meta, py::arg("quant_info_dict"), py::kw_only(),
          py::arg("has_residuals"), py::arg("residual_info_dict"),
          "The ChunkMeta of a saved chunk.");
  cls.def("_write_v09_container", &pd::write_v09_container, py::arg("filename"),
          py::arg("meta_obj"), py::arg("chunk_blob"),
          "Write `chunk_blob` as the one chunk of a container at `filename` (never overwrites).");
}

}  // namespace zema::pyb::compressor
