// zemakit.encoder._packaging: core's save for a back end whose steps are Python (the torch
// one), over an object that supplies the steps by name, and the packaging pieces those steps
// use: the residual section with its record, the selection thresholds of the "native" value
// mode, the dataset and chunk metadata records and the one-chunk container. Values come in
// plain; every rule, printed line and write is core's (zema/encoder/package/save.h, packaging.h,
// chunk_metadata.h).
#include "zema/encoder/package/packaging.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bindings/common/bytes_arg.h"
#include "bindings/common/py.h"
#include "bindings/encoder/save_args.h"
#include "zema/encoder/package/chunk_metadata.h"
#include "zema/encoder/package/save.h"
#include "zema/encoder/train/schedule.h"
#include "zema/format/chunk_io.h"

namespace zema::pyb {
namespace {

using namespace pybind11::literals;
using Int64Flat = py::array_t<int64_t, py::array::c_style | py::array::forcecast>;
using Float32Flat = py::array_t<float, py::array::c_style | py::array::forcecast>;

// Lists, tuples and numpy arrays count; other iterables, strings among them, are handled as a
// single value. An ndarray without dimensions counts as a sequence too.
bool is_sequence(py::handle v) {
  return PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()) ||
         py::isinstance(v, numpy().attr("ndarray"));
}

// One number, or a sequence or array of numbers, as float64 values.
std::vector<double> doubles(py::handle v, const char* name) {
  // A single number gives a vector of one. Nested input is flattened in row order: [[1, 2], [3,
  // 4]] gives 1, 2, 3, 4. An array without dimensions also gives one value, since reshape(-1)
  // makes it one-dimensional.
  std::vector<double> out;
  if (!is_sequence(v)) {
    out.push_back(arg_real(v, name));
    return out;
  }
  for (py::handle x :
       py::iter(numpy().attr("asarray")(v, "dtype"_a = "float64").attr("reshape")(-1))) {
    out.push_back(py_float(x));
  }
  return out;
}

// The caller's threshold (or scale factor) as the residual record keeps it: a list of floats
// for a sequence or an array, else one float.
Json record_number(py::handle v, const char* name) {
  // The form of the input survives: [0.5] is recorded as a list of one, 0.5 as a plain number.
  if (is_sequence(v)) return Json(doubles(v, name));
  return Json(arg_real(v, name));
}

std::optional<std::string> opt_text(py::handle v, const char* name) {
  if (v.is_none()) return std::nullopt;
  return arg_text(v, name);
}

// The comparison is exact, so another case or spelling ends in the ValueError, which quotes the
// text that was given.
encoder::NativeSelection selection_rule(py::handle rule) {
  const std::string text = arg_text(rule, "rule");
  if (text == "reserve_rounding") return encoder::NativeSelection::kReserveRounding;
  if (text == "as_given") return encoder::NativeSelection::kAsGiven;
  throw ValueError("rule must be \"reserve_rounding\" or \"as_given\", got \"" + text + "\"");
}

py::object native_band_scales(py::handle band_scales, int64_t C) {
  // Core's unset result becomes None, otherwise the scales come back as a list of floats.
  const auto scales = encoder::native_band_scales(doubles(band_scales, "band_scales"), C);
  return scales ? py::cast(*scales) : py::none();
}

py::list selection_threshold(py::handle threshold, py::handle band_scales, py::handle rule) {
  // Threshold and band scales may each be one number or a sequence; `doubles` brings both to
  // vectors before core combines them. The printing and the range checks are core's.
  return py::cast(encoder::native_selection_threshold(
      doubles(threshold, "threshold"), doubles(band_scales, "band_scales"), selection_rule(rule)));
}

// pack_outliers with its lines, the residual record, the quantisation error folded into the
// after-correction figures and the count of corrections left coarser than the threshold.
py::tuple residual_section(py::handle positions, py::handle values, int64_t T, int64_t H, int64_t W,
                           int64_t C, py::handle band_scales, py::handle threshold,
                           py::handle scale, py::handle metrics, py::handle selection) {
  // Comes first, so a bad cube size is reported before the arrays are converted, which may copy a
  // lot of data.
  const codec::CubeShape shape = codec::checked_shape(T, H, W, C, "Residual cube");
  // Flattened and converted to contiguous int64 here, float32 below. A copy is made only where the
  // input does not fit already. `pos` and `vals` own or hold the memory that core reads later
  // without the GIL.
  Int64Flat pos(numpy().attr("asarray")(positions).attr("reshape")(-1));
  Float32Flat vals(numpy().attr("asarray")(values).attr("reshape")(-1));
  // Unset and set are kept apart here because residual_info further down needs the difference; the
  // packing call gets an empty vector for the unset case.
  std::optional<std::vector<double>> scales;
  if (!band_scales.is_none()) scales = doubles(band_scales, "band_scales");
  // The threshold is read twice: here in the caller's own form for the record, and below as a
  // plain vector for the comparison with the packed corrections.
  const Json threshold_record = record_number(threshold, "threshold");
  const Json scale_record = record_number(scale, "scale");
  // The thresholds the values were selected with decide which corrections stay too coarse.
  const std::vector<double> thresholds =
      doubles(selection.is_none() ? threshold : selection, "selection");
  // Views into the converted array, made while the GIL is held. No copy is taken, so `pos` must
  // outlive both core calls.
  const std::span<const int64_t> pos_view(pos.data(), static_cast<size_t>(pos.size()));
  codec::PackedOutliers packed;
  // Stays 0 when nothing was packed, and is returned in that case too.
  int64_t coarse = 0;
  {
    // Packing and the coarse check use C++ views and vectors only, so both run without the GIL.
    // The metrics below are Python dicts and need it back, which is why the block ends before
    // them.
    py::gil_scoped_release nogil;
    packed =
        encoder::build_residual_payload(pos_view, {vals.data(), static_cast<size_t>(vals.size())},
                                        shape, scales.value_or(std::vector<double>{}));
    // Runs on the packed result, because the rounding of the stored values is what can leave a
    // correction off by more than its threshold.
    if (packed.count > 0)
      coarse = encoder::warn_coarse_corrections(packed, pos_view, thresholds, C);
  }
  // The after-correction record is the caller's live dict: its bands change in place. Each
  // band counts its own values.
  if (packed.count > 0 && !metrics.is_none()) {
    // c is the band's index in the cube and has to move in step with the metrics list, as it also
    // selects that band's error sums in `packed`.
    size_t c = 0;
    for (py::handle band : py::iter(metrics["bands"])) {
      // Bands beyond those that `packed` has sums for are left as they are.
      if (c >= packed.sq_error.size()) break;
      const int64_t n_valid = py_int(band["n_valid"]);
      // A band without valid values has nothing to fold, and its figures are not read. c still
      // advances: without that, the next band would receive this band's error.
      if (n_valid <= 0) {
        ++c;
        continue;
      }
      // The figures are read out, folded with the quantisation error of band c and written back
      // under the same keys, so the caller sees the new values without any return value.
      encoder::BandFigures in;
      in.rmse = py_float(band["rmse"]);
      in.mae = py_float(band["mae"]);
      in.max = py_float(band["max"]);
      const encoder::BandFigures out = encoder::fold_quantization_error(in, n_valid, packed, c);
      band["rmse"] = out.rmse;
      band["mae"] = out.mae;
      band["max"] = *out.max;
      ++c;
    }
  }
  // Built from the threshold and scale in the caller's form, not from the vectors used for
  // computing.
  const Json info = encoder::residual_info(packed, scales, threshold_record, scale_record);
  return py::make_tuple(to_bytes(packed.payload), from_json(info), coarse);
}

py::object dataset_meta(py::handle shape, py::handle band_records, py::handle band_names,
                        py::handle scale_factor, py::handle add_offset, py::handle data_range,
                        py::handle transform, py::handle timestamps, py::handle calendar,
                        py::handle global_start, py::handle global_end, py::handle dtype,
                        py::handle crs, py::handle pixel_anchor, py::handle missing_fill,
                        py::handle use_log) {
  // These imports register Meta and Affine with pybind11. Without them the cast of `transform` and
  // the cast of the result would fail on an unknown type.
  py::module_::import("zemakit.format.meta");
  py::module_::import("zemakit.format.affine");
  encoder::DatasetMetaInputs in;
  // The count has to be tested before the loop below copies four entries.
  const std::vector<int64_t> dims = arg_int_list(shape, "shape");
  if (dims.size() != 4) {
    throw ValueError("shape must hold four sizes (T, H, W, C), got " + std::to_string(dims.size()));
  }
  for (size_t i = 0; i < 4; ++i) in.shape[i] = dims[i];
  // None leaves the field unset, while an empty list sets it to no records, so core can tell the
  // two apart. The same holds for band_names.
  if (!band_records.is_none()) {
    std::vector<Json> records;
    for (py::handle b : py::iter(band_records)) records.push_back(plain_json(b));
    in.band_records = std::move(records);
  }
  if (!band_names.is_none()) in.band_names = arg_text_list(band_names, "band_names");
  // Handed on as JSON without checking its form, so one number and one number per band both pass
  // here; core sorts them out.
  in.scale_factor = plain_json(scale_factor);
  in.add_offset = plain_json(add_offset);
  in.data_range = plain_json(data_range);
  // The object must be one that pybind11 can cast to format::Affine; a bare list of six numbers is
  // not turned into one here.
  if (!transform.is_none()) in.transform = transform.cast<format::Affine>();
  // Each time is taken by its str(), so datetime(2020, 1, 1) arrives as "2020-01-01 00:00:00". The
  // default is an empty tuple; None is not iterable and raises a TypeError.
  for (py::handle t : py::iter(timestamps)) in.timestamps.push_back(utf8_of(py::str(t)));
  in.calendar = arg_text(calendar, "calendar");
  in.global_start = opt_text(global_start, "global_start");
  in.global_end = opt_text(global_end, "global_end");
  in.dtype = arg_text(dtype, "dtype");
  in.crs = plain_json(crs);
  in.pixel_anchor = arg_text(pixel_anchor, "pixel_anchor");
  in.missing_fill = plain_json(missing_fill);
  in.use_log = py_truth(use_log);
  return py::cast(encoder::build_dataset_meta(in));
}

py::object chunk_meta(py::handle model_config, py::handle quantization, py::handle has_residuals,
                      py::handle residual_info, py::handle global_start, py::handle global_end,
                      int64_t n_timestamps, py::handle data_range, int64_t n_bands,
                      py::handle norm_mode, py::handle local_xyz_params,
                      py::handle local_planar_params) {
  // Registers ChunkMeta, which the cast at the end needs.
  py::module_::import("zemakit.format.chunk_io");
  encoder::ChunkMetaInputs in;
  in.model_config = plain_json(model_config);
  in.quantization = plain_json(quantization);
  in.has_residuals = py_truth(has_residuals);
  // Set only when given; None keeps the default of ChunkMetaInputs.
  if (!residual_info.is_none()) in.residual_info = plain_json(residual_info);
  in.global_start = opt_text(global_start, "global_start");
  in.global_end = opt_text(global_end, "global_end");
  in.n_timestamps = n_timestamps;
  in.data_range = plain_json(data_range);
  in.n_bands = n_bands;
  in.norm_mode = plain_json(norm_mode);
  in.local_xyz_params = plain_json(local_xyz_params);
  in.local_planar_params = plain_json(local_planar_params);
  // Passing a shared_ptr hands this one object to Python without another copy. The holder type has
  // to match the one ChunkMeta is registered with.
  return py::cast(std::make_shared<format::ChunkMeta>(encoder::build_chunk_meta(in)));
}

void write_single_chunk_container(py::handle path, py::handle meta, py::handle blob) {
  // Needed by the isinstance test below: for a type pybind11 does not know, the test is false for
  // any object.
  py::module_::import("zemakit.format.meta");
  const std::string target = arg_path(path, "path");
  // Checked by hand so that the caller gets a TypeError naming the type that was passed, instead
  // of pybind11's general cast error.
  if (!py::isinstance<format::Meta>(meta)) {
    throw TypeError("meta must be a Meta, got " + type_name(meta));
  }
  // A reference into the caller's Python object, not a copy; the argument keeps that object alive
  // during the write.
  const format::Meta& m = meta.cast<const format::Meta&>();
  // The view is read after the GIL is released, so the bytes must not move or change meanwhile,
  // and kStable is requested for that. The object is declared before the release below and is
  // therefore destroyed after the GIL has been taken back.
  BytesArg bytes(blob, "blob", BytesArg::kStable);
  py::gil_scoped_release nogil;
  encoder::write_single_chunk_container(target, m, bytes.view());
}

// core's save over a Python object that supplies its steps by name (the torch back end's):
// pixel_shape(), weights(bits), mask(mode, T, H, W), swap_in_decoder(payload, record),
// restore_model(), residuals(T, H, W, C), sampled_metrics(), pass_metrics(after_correction),
// dataset_meta(T, H, W, C), chunk_meta(record, has_residuals, residual_info). Framing the
// chunk is core's own.
class ObjectSaveSteps final : public encoder::SaveSteps {
 public:
  // Holds a reference to the steps object for the whole save. It must be destroyed with the GIL
  // held, which is the case for the save functions below, where the wrapper is a local.
  explicit ObjectSaveSteps(py::object steps) : steps_(std::move(steps)) {}

  encoder::PixelShape pixel_shape() override {
    // As with the other steps that call into Python, core must make this call with the GIL held.
    // The sizes are checked here because the result is taken apart by position.
    const std::vector<int64_t> dims = arg_int_list(steps_.attr("pixel_shape")(), "pixel_shape");
    if (dims.size() != 4) {
      throw ValueError("pixel_shape must hold four sizes (T, H, W, C), got " +
                       std::to_string(dims.size()));
    }
    return {dims[0], dims[1], dims[2], dims[3]};
  }
  encoder::WeightsPayload weights(int64_t quantization_bit) override {
    // The bit count goes to Python unchanged. `pair` accepts nothing but a tuple of two, so a step
    // that returns bare bytes is reported by its name.
    const auto [payload, record] = pair(steps_.attr("weights")(quantization_bit), "weights");
    // The payload is copied into a C++ string, so the rest of the save does not depend on the
    // Python object or its buffer.
    return {bytes_of(payload, "weights payload"), plain_json(record)};
  }
  std::string mask(std::string_view mode, const encoder::PixelShape& s) override {
    // The string_view is turned into a string of its own before it crosses into Python.
    return bytes_of(steps_.attr("mask")(std::string(mode), s.T, s.H, s.W), "mask payload");
  }
  void swap_in_decoder(const encoder::WeightsPayload& w) override {
    // The reverse of weights(): payload and record go back as Python bytes and a Python object, so
    // the decoder can be built from what is being stored and not from the trained weights.
    steps_.attr("swap_in_decoder")(to_bytes(w.payload), from_json(w.record));
  }
  // The counterpart of swap_in_decoder. It takes no argument, so the Python object itself has to
  // remember the model it replaced.
  void restore_model() override { steps_.attr("restore_model")(); }
  encoder::ResidualPayload residuals(const encoder::PixelShape& s) override {
    const auto [payload, record] = pair(steps_.attr("residuals")(s.T, s.H, s.W, s.C), "residuals");
    // A record of None becomes a null Json; the payload still has to be given as bytes in that
    // case.
    return {bytes_of(payload, "residual payload"), record.is_none() ? Json() : plain_json(record)};
  }
  std::optional<Json> sampled_metrics() override {
    // A step may answer None for "no figures", which core receives as an unset optional and not as
    // a null record.
    return record_or_none(steps_.attr("sampled_metrics")());
  }
  std::optional<Json> pass_metrics(bool after_correction) override {
    return record_or_none(steps_.attr("pass_metrics")(after_correction));
  }
  format::Meta dataset_meta(const encoder::PixelShape& s) override {
    py::object meta = steps_.attr("dataset_meta")(s.T, s.H, s.W, s.C);
    // The test comes before the cast so that a wrong return value is reported under the step's
    // name.
    if (!py::isinstance<format::Meta>(meta)) {
      throw TypeError("dataset_meta must give a Meta, got " + type_name(meta));
    }
    // Copies the Meta out of the Python object, so later changes made in Python do not reach the
    // save.
    return meta.cast<format::Meta>();
  }
  format::ChunkMeta chunk_meta(const Json& quantization, bool has_residuals,
                               const Json& residual_info) override {
    // The C++ records are converted to Python objects for the step, and the ChunkMeta it returns
    // is copied out again below.
    py::object meta =
        steps_.attr("chunk_meta")(from_json(quantization), has_residuals, from_json(residual_info));
    if (!py::isinstance<format::ChunkMeta>(meta)) {
      throw TypeError("chunk_meta must give a ChunkMeta, got " + type_name(meta));
    }
    return meta.cast<format::ChunkMeta>();
  }
  std::string frame_chunk(const format::ChunkMeta& meta, ByteView weights, ByteView mask,
                          ByteView residuals) override {
    // Framing works on C++ data alone, so other Python threads may run meanwhile.
    py::gil_scoped_release nogil;
    return format::write_chunk_bytes(meta, weights, mask, residuals);
  }
  void run_write(const std::function<void()>& write) override {
    // Core's write callback runs without the GIL, so it must not call one of the Python steps or
    // touch a Python object. If it throws, the GIL is taken back while the exception unwinds.
    py::gil_scoped_release nogil;
    write();
  }

 private:
  static std::pair<py::object, py::object> pair(py::object value, const char* step) {
    // Subclasses such as a named tuple pass, a list does not. The size is read only after the type
    // check, as the macro requires a real tuple.
    if (!PyTuple_Check(value.ptr()) || PyTuple_GET_SIZE(value.ptr()) != 2) {
      throw TypeError(std::string(step) + " must give a (payload, record) pair, got " +
                      type_name(value));
    }
    auto t = py::reinterpret_borrow<py::tuple>(value);
    // Each element gets a reference of its own, so both outlive the tuple they came from.
    return {t[0], t[1]};
  }
  static std::string bytes_of(py::handle value, const char* name) {
    // The bytes are copied at once with the GIL held, so unlike the container writer this needs no
    // kStable view.
    BytesArg bytes(value, name);
    return std::string(bytes.view());
  }
  static std::optional<Json> record_or_none(py::handle record) {
    // Keeps "no record" apart from a record that was given.
    if (record.is_none()) return std::nullopt;
    return plain_json(record);
  }

  py::object steps_;
};

// This back end measures after building its records.
encoder::SaveSettings torch_save_settings(py::handle quantization_bit, py::handle mask_mode,
                                          py::handle save_residuals) {
  // The arguments are read by the shared helper; only the order of measuring is changed
  // afterwards.
  encoder::SaveSettings s = save_settings(quantization_bit, mask_mode, save_residuals);
  s.sampled_after_records = true;
  return s;
}

py::dict save_artifacts(py::object steps, py::handle quantization_bit, py::handle mask_mode,
                        py::handle save_residuals) {
  // Registers the chunk metadata type before the steps' results are tested against it and the
  // artifacts are turned into Python objects.
  py::module_::import("zemakit.format.chunk_io");
  // The wrapper takes over the reference to `steps` and lives until core's save has returned.
  ObjectSaveSteps wrapped(std::move(steps));
  // The settings are an argument of the call, so a bad bit count or mode raises before core runs
  // the first step.
  return artifacts_dict(encoder::build_save_artifacts(
      wrapped, torch_save_settings(quantization_bit, mask_mode, save_residuals)));
}

void save_container(py::object steps, py::handle filename, py::handle quantization_bit,
                    py::handle mask_mode, py::handle save_residuals) {
  // Both types must be registered before the save starts: the isinstance tests in ObjectSaveSteps
  // are false for an unregistered type, and a correct Meta or ChunkMeta would be refused.
  py::module_::import("zemakit.format.meta");
  py::module_::import("zemakit.format.chunk_io");
  // Read before the first step runs, so a bad file name does not cost the work of a whole save.
  const std::string target = arg_path(filename, "filename");
  ObjectSaveSteps wrapped(std::move(steps));
  encoder::save_container(wrapped, target,
                          torch_save_settings(quantization_bit, mask_mode, save_residuals));
}

py::tuple save_chunk_blob(py::object steps, py::handle filename, py::handle quantization_bit,
                          py::handle mask_mode, py::handle save_residuals) {
  py::module_::import("zemakit.format.meta");
  py::module_::import("zemakit.format.chunk_io");
  const std::string target = arg_path(filename, "filename");
  ObjectSaveSteps wrapped(std::move(steps));
  // Returns what was written along with the byte count, so the caller does not have to read the
  // file again.
  encoder::SavedBlob saved = encoder::save_chunk_blob(
      wrapped, target, torch_save_settings(quantization_bit, mask_mode, save_residuals));
  // Two different members are moved from and a third is read, so the order in which the arguments
  // are evaluated does not matter.
  return py::make_tuple(py::cast(std::move(saved.meta)), chunk_meta_object(std::move(saved.chunk)),
                        saved.bytes);
}

}  // namespace
}  // namespace zema::pyb

PYBIND11_MODULE(_packaging, m) {
  namespace py = pybind11;
  namespace pyb = zema::pyb;
  namespace enc = zema::encoder;
  pyb::init_module(m);
  m.doc() = "Core's save over Python steps, and the packaging pieces those steps use.";
  m.def(
      "default_weight_members",
      [](bool disable_temporal, bool latent_time) {
        py::list out;
        // The pairs are appended in core's order; callers that cut a weight vector into components
        // depend on it.
        for (const auto& [member, name] :
             enc::default_weight_members(disable_temporal, latent_time)) {
          out.append(py::make_tuple(member, name));
        }
        return out;
      },
      py::arg("disable_temporal"), py::arg("latent_time"),
      "[(member, component name)] of a network's stored weights in the order of its weight "
      "vector, the decoder last.");
  m.def("native_band_scales", &pyb::native_band_scales, py::arg("band_scales"), py::arg("C"),
        "The C per-band digital-number steps of the \"native\" value mode, or None.");
  m.def("selection_threshold", &pyb::selection_threshold, py::arg("threshold"),
        py::arg("band_scales"), py::arg("rule"), R"doc(
The per-band thresholds a "native" save selects with.

``rule`` "reserve_rounding" gives thr - step / 2 and prints its line; "as_given" keeps the
caller's threshold. ``threshold`` holds one value or one per band.

Raises
------
ValueError
    Another count of thresholds; with "reserve_rounding" also a threshold at or below half
    its band's step, or one that is not finite.)doc");
  // A worked position: with H = 2, W = 3 and C = 2, the value at t = 1, y = 0, x = 2, c = 1 has
  // index ((1 * 2 + 0) * 3 + 2) * 2 + 1 = 17. Everything after C is keyword-only, so band scales,
  // threshold and scale cannot be swapped by position.
  m.def("residual_section", &pyb::residual_section, py::arg("positions"), py::arg("values"),
        py::arg("T"), py::arg("H"), py::arg("W"), py::arg("C"), py::kw_only(),
        py::arg("band_scales"), py::arg("threshold"), py::arg("scale"), py::arg("metrics"),
        py::arg("selection") = py::none(),
        R"doc(
(payload, residual record, coarse count) of corrections at value indices
((t * H + y) * W + x) * C + c.

``band_scales`` None packs "perframe_int16", C steps "native". ``threshold`` and ``scale``
go into the record as given (a list of floats for a sequence). With corrections, the
quantisation error of the stored values is added to the bands of ``metrics`` (the
after-correction quality-metrics dict, changed in place; None: nothing to fold), and the
corrections left off by more than the threshold they were selected with (``selection``, one
or C values; None: ``threshold``) are counted and warned about.
Prints the packing lines.

Raises
------
ValueError
    A frame of 2^31 values or more, a position outside the cube or given twice, a value that
    is not finite, band scales that are not C positive numbers, or thresholds that are
    neither one nor C values.)doc");
  // pybind11 keeps one default object for all calls, so the default for `timestamps` is an
  // immutable tuple.
  m.def("dataset_meta", &pyb::dataset_meta, py::arg("shape"), py::kw_only(),
        py::arg("band_records") = py::none(), py::arg("band_names") = py::none(),
        py::arg("scale_factor") = 1.0, py::arg("add_offset") = 0.0,
        py::arg("data_range") = py::none(), py::arg("transform") = py::none(),
        py::arg("timestamps") = py::tuple(), py::arg("calendar") = "gregorian",
        py::arg("global_start") = py::none(), py::arg("global_end") = py::none(),
        py::arg("dtype") = "uint8", py::arg("crs") = py::none(),
        py::arg("pixel_anchor") = "upper_left", py::arg("missing_fill") = py::none(),
        py::arg("use_log") = false, R"doc(
The dataset's Meta (meta.json) of axes ("time", "y", "x", "band") for a (T, H, W, C) shape.

``band_records`` (band dicts) win over ``band_names``, ``scale_factor``, ``add_offset`` and
``data_range``; absent names are "B1" ... "B<C>". Times are written as ISO texts.

Raises
------
IndexError
    Band names or per-band ranges for fewer than C bands.
TypeError
    A data-range entry that is not a pair.)doc");
  // With the defaults no time range, data range or normalisation entry is given; has_residuals and
  // residual_info have no default, so the caller has to state both.
  m.def("chunk_meta", &pyb::chunk_meta, py::arg("model_config"), py::arg("quantization"),
        py::kw_only(), py::arg("has_residuals"), py::arg("residual_info"),
        py::arg("global_start") = py::none(), py::arg("global_end") = py::none(),
        py::arg("n_timestamps") = 0, py::arg("data_range") = py::none(), py::arg("n_bands") = 1,
        py::arg("norm_mode") = py::none(), py::arg("local_xyz_params") = py::none(),
        py::arg("local_planar_params") = py::none(),
        R"doc(
The ChunkMeta of a saved chunk; its ``extras`` hold the coordinate-normalisation entries that
are not None and take further keys.

The train time range is set only when both dates are.)doc");
  m.def("warn_unusable_transform", &enc::warn_unusable_transform, py::arg("shown"),
        py::arg("reason"), "Prints the warning of a dataset transform that is no geotransform.");
  m.def("write_single_chunk_container", &pyb::write_single_chunk_container, py::arg("path"),
        py::arg("meta"), py::arg("blob"), R"doc(
Writes ``meta``, a one-chunk manifest and ``blob`` as chunk [0, 0, 0] of a new container.

Raises
------
FileExistsError
    ``path`` exists (nothing is written).)doc");
  // The training run's early stop lives here too: the torch back end's loop is the one
  // Python caller of core's record.
  py::class_<enc::EarlyStop>(m, "EarlyStop", R"doc(
The early-stop record of a training run over a moving average of the epoch loss.

``warmup_tracks_low`` true: during the warm-up epochs the best average follows every new
low; false: only an average below best * (1 - min_delta_rel) counts, as after warm-up.)doc")
      .def(py::init([](double patience, double min_delta_rel, double warmup_epochs,
                       double ema_alpha, bool warmup_tracks_low) {
             // The values are matched by position. The leading true is fixed and not offered to
             // Python; the five arguments follow in the order of the constructor.
             return enc::EarlyStop(
                 {true, patience, min_delta_rel, warmup_epochs, ema_alpha, warmup_tracks_low});
           }),
           py::arg("patience"), py::arg("min_delta_rel"), py::arg("warmup_epochs"),
           py::arg("ema_alpha"), py::arg("warmup_tracks_low") = false)
      .def("end_epoch", &enc::EarlyStop::end_epoch, py::arg("epoch"), py::arg("epoch_loss"),
           "Takes the mean loss of epoch `epoch` (from 1); True when training must stop now.")
      .def_property_readonly("average", &enc::EarlyStop::average,
                             "The moving average, None before the first epoch end.")
      .def_property_readonly("best", &enc::EarlyStop::best, "The best average so far.")
      .def_property_readonly("bad_epochs", &enc::EarlyStop::bad_epochs,
                             "Bad epochs counted since the last progress.");
  // This and the two saves below take their settings as keyword-only arguments without defaults,
  // so each caller spells out the bit count, the mask mode and whether residuals are saved.
  m.def("save_artifacts", &pyb::save_artifacts, py::arg("steps"), py::kw_only(),
        py::arg("quantization_bit"), py::arg("mask_mode"), py::arg("save_residuals"), R"doc(
Every artifact of one save over ``steps`` (the save's steps by name), as a dict: "meta",
"chunk_meta_std", "chunk_meta_rect", "weights_bytes", "mask_bytes", "residual_bytes",
"residual_outliers". The model swap is undone on every path.)doc");
  m.def("save_container", &pyb::save_container, py::arg("steps"), py::arg("filename"),
        py::kw_only(), py::arg("quantization_bit"), py::arg("mask_mode"), py::arg("save_residuals"),
        R"doc(
The whole container save over ``steps``: the standard container and, with corrections, the
rectified one beside it; "dynamic-xor" is saved as "dynamic" with its warning.

Raises
------
FileExistsError
    A target exists (the standard container stays written when only the rectified one is in
    the way).)doc");
  m.def("save_chunk_blob", &pyb::save_chunk_blob, py::arg("steps"), py::arg("filename"),
        py::kw_only(), py::arg("quantization_bit"), py::arg("mask_mode"), py::arg("save_residuals"),
        "The chunk blob save over ``steps``; returns (Meta, ChunkMeta written, bytes written).");
}
