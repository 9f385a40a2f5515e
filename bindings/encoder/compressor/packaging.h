// ZEMACompressor: the save and its single steps. The save is core's, over the compressor's
// state (Compressor::save_container and the rest): its order, the payloads, the model swap and
// its undoing, the lines and the writes. The binding converts meta_info and the configuration
// into typed records and implements the SaveSite hooks: the by-name calls a caller may replace,
// the records kept in Python and write_chunk_bytes, looked up at each save.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bindings/common/bytes_arg.h"
#include "bindings/common/host_array.h"
#include "bindings/common/python_devices.h"
#include "bindings/encoder/compressor/compressor.h"
#include "bindings/encoder/compressor/residuals.h"
#include "bindings/encoder/compressor/save_records.h"
#include "bindings/encoder/payload_args.h"
#include "bindings/encoder/save_args.h"
#include "bindings/reader/engine/decoder_object.h"
#include "bindings/reader/engine/profile.h"
#include "bindings/reader/quant_info.h"

namespace zema::pyb::compressor {
namespace packaging_detail {

using namespace pybind11::literals;
using namespace save_records;

// Connects the Python compressor to core's save, which runs with the GIL released and calls back
// through a site object whenever it needs something kept in Python. The three public and private
// save methods share one helper, which converts the arguments, sets up the site and then starts
// the chosen core member. Residuals follow a longer path: core asks the site, the site starts a
// correction pass, and the pass calls either the caller's replacement or the built-in computation.
// The remaining bindings expose single steps of a save, and a context manager swaps in a decoder
// over stored weights for the length of a with block.
constexpr const char* kDecoderModule = "zemakit.reader.engine_decoder";
// compute_quality_metrics' and compute_residuals' own defaults, for the passes a save runs.
constexpr int64_t kMetricsFrames = 24, kPassBatch = 1048576;

inline encoder::Compressor& core_of(py::handle self) { return self.cast<encoder::Compressor&>(); }

// Core is asked for its own trainer's weights first; when it returns nothing, they are taken from
// the Python model object. The bit count goes along both as a checked number and as the text of
// what the caller passed.
inline encoder::WeightsPayload weights_of(py::handle self, py::handle quantization_bit) {
  const int64_t bits = quantization_bits(quantization_bit);
  const std::string text = utf8_of(py::str(quantization_bit));
  encoder::Compressor& core = core_of(self);
  std::optional<encoder::WeightsPayload> w =
      nogil([&] { return core.trainer_weights(bits, text); });
  return w ? std::move(*w) : object_weights(self, bits, text);
}

// The compressor's compute_residuals as core's correction pass: the caller's replacement when
// there is one, else the built-in pass.
class PythonCorrectionPass final : public encoder::CorrectionPass {
 public:
  PythonCorrectionPass(py::object self, py::object threshold, py::object residual_dtype)
      : self_(std::move(self)),
        threshold_(std::move(threshold)),
        dtype_(std::move(residual_dtype)) {}

  Corrections run(const std::optional<std::vector<double>>& selection) override {
    // A selection from core takes the place of the caller's threshold for this run and is passed
    // as a list of floats; without one the threshold goes through as given.
    py::object thr = selection ? py::cast(*selection) : threshold_;
    // A replacement is called by name with the threshold and the dtype, so its own default batch
    // size applies. The built-in pass is called directly and gets `kPassBatch`.
    py::object result =
        replaced(self_, "compute_residuals")
            ? self_.attr("compute_residuals")("threshold"_a = thr, "quantize"_a = dtype_)
            : measure::compute_residuals(self_, thr, py::int_(kPassBatch), dtype_);
    auto pair = unpack(result, 2);
    // Both results are converted to contiguous arrays of a fixed type and kept in members, because
    // the value returned below only points into them. Those pointers hold until the next run() or
    // the end of this object.
    positions_ = flat<py::array_t<int64_t, py::array::c_style | py::array::forcecast>>(pair[0]);
    values_ = flat<Float32Flat>(pair[1]);
    return {{positions_.data(), static_cast<size_t>(positions_.size())},
            {values_.data(), static_cast<size_t>(values_.size())},
            nullptr};
  }
  // The work runs without the GIL, so it must not touch Python objects.
  void pack(const std::function<void()>& work) override { nogil(work); }

 private:
  py::object self_, threshold_, dtype_;
  // Owners of the memory behind the last result of run(); as locals they would be freed before
  // core reads it.
  py::array_t<int64_t, py::array::c_style | py::array::forcecast> positions_;
  Float32Flat values_;
};

inline encoder::ResidualSave residual_save(py::object self, const encoder::PixelShape& s,
                                           py::object threshold, py::object residual_dtype) {
  // The inputs are gathered from the compressor before the pass is made. The metrics are folded
  // back into it only after the build, from the packed result, so a build that throws does not
  // reach that step.
  encoder::ResidualSaveInputs in = residual_inputs(self, s, threshold);
  PythonCorrectionPass pass(self, threshold, residual_dtype);
  encoder::ResidualSave saved = encoder::build_residual_save(in, pass);
  fold_metrics(self, saved.packed);
  return saved;
}

inline engine::ProviderPtr decoder_engines_of() {
  py::module_::import(kDecoderModule);  // registers EngineDecoder, whose face the decoder gets
  return python_provider(kDecoderModule);
}

// What core's save and model swap ask of the Python compressor; called without the GIL.
class PythonSaveSite final : public encoder::SaveSite {
 public:
  // Must be constructed with the GIL held, since it copies Python objects and imports the decoder
  // module. Threshold and dtype may be left as None where no residuals are asked for, as in
  // SerializedModel.
  explicit PythonSaveSite(py::object self, py::object residual_threshold = py::none(),
                          py::object residual_dtype = py::none())
      : self_(std::move(self)),
        threshold_(std::move(residual_threshold)),
        dtype_(std::move(residual_dtype)),
        engines_(decoder_engines_of()) {}

  // Like the other hooks that use Python, this one takes the GIL itself, because core calls it
  // from a stretch that has released it. A new hook has to do the same.
  std::string model_device() override {
    py::gil_scoped_acquire gil;
    return arg_text(field(self_, "model").attr("device"), "device");
  }
  void clear_training_pools() override {
    py::gil_scoped_acquire gil;
    py::object model = field(self_, "model");
    // The method is optional: a model object that does not have it is passed over without an
    // error.
    if (py::hasattr(model, "clear_training_pools")) model.attr("clear_training_pools")();
  }
  // Needs no GIL, as the provider was fetched in the constructor and is merely copied here.
  engine::ProviderPtr decoder_engines() override { return engines_; }
  // The decoder as a Python EngineDecoder, so that a replaced method sees it as the model.
  std::shared_ptr<Origin> show_decoder(
      const std::shared_ptr<engine::EngineDecoder>& decoder) override {
    py::gil_scoped_acquire gil;
    // The cast works only once the EngineDecoder class is registered, which the import in
    // decoder_engines_of did when this site was constructed.
    return std::make_shared<PyOrigin>(py::cast(engine_binding::Decoder{decoder, nullptr}));
  }
  encoder::WeightsPayload model_weights(int64_t bits, std::string_view bits_text) override {
    py::gil_scoped_acquire gil;
    return object_weights(self_, bits, std::string(bits_text));
  }
  encoder::ResidualPayload residuals(const encoder::PixelShape& s) override {
    py::gil_scoped_acquire gil;
    // Uses the threshold and dtype stored at construction. Payload and record can be moved out
    // afterwards, because residual_save has already folded the metrics.
    encoder::ResidualSave saved = residual_save(self_, s, threshold_, dtype_);
    return {std::move(saved.packed.payload), std::move(saved.info)};
  }
  std::optional<Json> sampled_metrics() override {
    py::gil_scoped_acquire gil;
    // A replacement is called without arguments, so its own defaults decide; the built-in one is
    // told to use 24 frames and the pass batch size.
    return optional_record(replaced(self_, "compute_quality_metrics")
                               ? self_.attr("compute_quality_metrics")()
                               : measure::compute_quality_metrics(self_, py::int_(kMetricsFrames),
                                                                  py::int_(kPassBatch)));
  }
  std::optional<Json> pass_metrics(bool after_correction) override {
    py::gil_scoped_acquire gil;
    // Reads a record left on the compressor instead of computing one. A field that does not exist
    // counts as None, and so gives core an empty result.
    return optional_record(field_or(
        self_, after_correction ? "_quality_metrics_resid" : "_quality_metrics_base", py::none()));
  }
  format::Meta dataset_meta(const encoder::PixelShape& s) override {
    py::gil_scoped_acquire gil;
    return outer_meta(self_, {s.T, s.H, s.W, s.C});
  }
  std::string frame_chunk(const format::ChunkMeta& meta, ByteView weights, ByteView mask,
                          ByteView residuals) override {
    py::gil_scoped_acquire gil;
    py::object blob = py::module_::import("zemakit.format.chunk_io")
                          .attr("write_chunk_bytes")(chunk_meta_object(meta), to_bytes(weights),
                                                     to_bytes(mask), to_bytes(residuals));
    // The bytes belong to the Python object `blob`, which is released on return, so they are
    // copied into a string for core.
    BytesArg bytes(blob, "blob");
    return std::string(bytes.view());
  }

 private:
  static std::optional<Json> optional_record(py::handle record) {
    // Python's None becomes an empty optional, so that core never sees it as a JSON null record.
    if (record.is_none()) return std::nullopt;
    return plain_json(record);
  }

  // Python references, which may only be released with the GIL held. That holds for the sites made
  // here: they are locals of functions that have the GIL back when they return.
  py::object self_, threshold_, dtype_;
  engine::ProviderPtr engines_;
};

// The scope in which `model` is a decoder over the stored weights (core's swap).
struct SerializedModel {
  py::object self, weights, quantization_info;
  // Null until enter() and again after exit(). Destroying the swap puts the trained model back, so
  // this also happens if the object is dropped without exit().
  std::unique_ptr<encoder::ModelSwap> swap;

  void enter() {
    BytesArg frame(weights, "weights_bytes");
    // The test is for an exact dict, so a subclass such as OrderedDict is refused as well. Like
    // the other checks in enter(), it comes before the swap, and a bad argument leaves `model`
    // alone.
    if (!PyDict_CheckExact(quantization_info.ptr())) {
      throw_arg_type("q_info", "dict", quantization_info);
    }
    // The payload is copied into a string, so the record does not depend on the caller's buffer
    // once the GIL is released.
    const encoder::WeightsPayload w{std::string(frame.view()),
                                    quant_info_json(quantization_info.cast<py::dict>())};
    // One dict feeds both the JSON configuration and the profile fields, so that the two given to
    // core describe the same model.
    const py::dict config = arg_dict(field(self, "config"), "model_config");
    const Json json = plain_json(config);
    const engine::NativeProfileFields profile = engine_binding::python_profile_fields(config);
    PythonSaveSite site(self);
    EngineClassScope engines(kDecoderModule);
    encoder::Compressor& core = core_of(self);
    swap = nogil([&] { return core.swap_in_decoder(site, json, profile, w); });
  }
  // Resetting an empty pointer does nothing, so a call without a successful enter() is harmless.
  void exit() { swap.reset(); }
};

// ---- _build_v09_artifacts, save_zema, save_chunk_blob ----

// Runs `save` (a Compressor member) over the converted request without the GIL.
template <class Save>
auto run_save(py::object self, py::object quantization_bit, py::object mask_mode,
              py::object save_residuals, py::object residual_threshold, py::object residual_dtype,
              Save save) {
  // Every argument is converted while the GIL is still held. A bad one therefore throws before
  // core's save begins.
  const encoder::SaveRequest request =
      save_request(self, quantization_bit, mask_mode, save_residuals);
  PythonSaveSite site(self, residual_threshold, residual_dtype);
  EngineClassScope engines(kDecoderModule);
  encoder::Compressor& core = core_of(self);
  // `save` may return nothing, a saved blob or the artifacts; the result is passed through as it
  // is. The site and the request are locals here, so `save` must finish with both before it
  // returns.
  return nogil([&] { return save(core, site, request); });
}

}  // namespace packaging_detail

inline void add_packaging(py::module_& m, Class& cls) {
  namespace pd = packaging_detail;
  using encoder::Compressor;
  using encoder::SaveRequest;
  using encoder::SaveSite;
  // These two names are the ones the save hooks test with `replaced`, so the two places have to be
  // kept in step.
  remember_method(cls, "compute_residuals");
  remember_method(cls, "compute_quality_metrics");
  // `__enter__` returns nothing, so a name bound with "as" is None; the decoder is reached through
  // the compressor's `model`.
  py::class_<pd::SerializedModel>(m, "_SerializedModel",
                                  "The scope of a save in which `model` decodes the stored "
                                  "weights; leaving it restores the trained model.")
      .def("__enter__", [](pd::SerializedModel& s) { s.enter(); })
      .def("__exit__", [](pd::SerializedModel& s, py::handle, py::handle, py::handle) {
        // Runs whether or not the block raised. The false returned after it lets an exception from
        // the block go on to the caller.
        s.exit();
        return false;
      });

  cls.def(
      "save_zema",
      [](py::object self, py::object filename, py::object bits, py::object mask_mode,
         py::object save_residuals, py::object threshold, py::object dtype) {
        // Turned into text up front, since the lambda below runs without the GIL and cannot read a
        // Python object.
        const std::string target = arg_path(filename, "filename");
        pd::run_save(self, bits, mask_mode, save_residuals, threshold, dtype,
                     [&](Compressor& c, SaveSite& site, const SaveRequest& r) {
                       c.save_container(site, target, r);
                     });
      },
      py::arg("filename"), py::arg("quantization_bit") = 16, py::arg("mask_mode") = "static",
      py::arg("save_residuals") = false, py::arg("residual_threshold") = 0.005,
      py::arg("residual_dtype") = "int16",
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
  cls.def(
      "save_chunk_blob",
      [](py::object self, py::object filename, py::object bits, py::object mask_mode,
         py::object save_residuals, py::object threshold, py::object dtype) {
        const std::string target = arg_path(filename, "filename");
        // The result is a plain C++ record, and its Python objects are made below, after run_save
        // has returned and the GIL is held again.
        encoder::SavedBlob saved =
            pd::run_save(self, bits, mask_mode, save_residuals, threshold, dtype,
                         [&](Compressor& c, SaveSite& site, const SaveRequest& r) {
                           return c.save_chunk_blob(site, target, r);
                         });
        // Must come before the cast of the Meta: pybind11 can only convert a type whose Python
        // class is registered, and the caller may not have imported that module.
        py::module_::import("zemakit.format.meta");
        return py::make_tuple(py::cast(std::move(saved.meta)),
                              chunk_meta_object(std::move(saved.chunk)), saved.bytes);
      },
      py::arg("filename"), py::arg("quantization_bit") = 16, py::arg("mask_mode") = "static",
      py::arg("save_residuals") = false, py::arg("residual_threshold") = 0.005,
      py::arg("residual_dtype") = "int16",
      R"doc(Write the trained chunk as one bare chunk binary; returns (Meta, ChunkMeta, bytes).

The file is replaced atomically: written beside it under a unique ".part" name, then renamed.
Missing parent folders are created.)doc");
  cls.def(
      "_build_v09_artifacts",
      [](py::object self, py::object bits, py::object mask_mode, py::object save_residuals,
         py::object threshold, py::object dtype) {
        // No path is involved here, so the lambda captures nothing. The dict is built from the C++
        // result once the save is over.
        return artifacts_dict(pd::run_save(self, bits, mask_mode, save_residuals, threshold, dtype,
                                           [](Compressor& c, SaveSite& site, const SaveRequest& r) {
                                             return c.save_artifacts(site, r);
                                           }));
      },
      py::kw_only(), py::arg("quantization_bit"), py::arg("mask_mode"),
      py::arg("save_residuals") = false, py::arg("residual_threshold") = 0.005,
      py::arg("residual_dtype") = "int16",
      "Every artifact of a save, as a dict (meta, both chunk metas, the three payloads, the "
      "outlier count).");
  cls.def(
      "_serialized_model",
      [](py::object self, py::object weights_bytes, py::object quantization_info) {
        // Only stores the arguments; they are checked, and the model is swapped, when the with
        // block is entered.
        return pd::SerializedModel{self, weights_bytes, quantization_info, nullptr};
      },
      py::arg("weights_bytes"), py::arg("quantization_info"),
      "A context manager in which `model` is an EngineDecoder over the stored weights.");
  cls.def(
      "_build_weights_bytes",
      [](py::handle self, py::handle bits) {
        // Works on whatever `model` is at the time of the call, through the same two-step choice
        // between core's trainer and the Python object that weights_of makes.
        encoder::WeightsPayload w = pd::weights_of(self, bits);
        return py::make_tuple(to_bytes(w.payload), from_json(w.record));
      },
      py::arg("quantization_bit"), "(weights payload, quantisation record) of `model`.");
  cls.def(
      "_build_mask_bytes",
      [](py::handle self, py::handle mask_mode, py::handle N, py::handle H, py::handle W) {
        const encoder::MaskMode mode = mask_mode_of(mask_mode);
        const int64_t n = py_int(N), h = py_int(H), w = py_int(W);
        // The block edges come from the compressor itself, so the mask follows the configured
        // model and not the call. All of the values are plain integers before the GIL is released.
        const auto [bh, bw] = block_size(self);
        const Compressor& core = pd::core_of(self);
        return to_bytes(nogil([&] { return core.mask_payload(mode, bh, bw, n, h, w); }));
      },
      py::arg("mask_mode"), py::arg("N"), py::arg("H"), py::arg("W"),
      "The mask payload of the training mask (\"no\", \"static\" or dynamic).");
  cls.def(
      "_build_residual_bytes",
      [](py::object self, py::handle T, py::handle H, py::handle W, py::handle C,
         py::object threshold, py::object dtype) {
        // The pass uses the current `model`. Inside a `_serialized_model` block that is the
        // decoder over the stored weights, as in a save; outside it, the trained model. The call
        // also folds its metrics into the compressor.
        const encoder::PixelShape s{py_int(T), py_int(H), py_int(W), py_int(C)};
        encoder::ResidualSave saved = pd::residual_save(self, s, threshold, dtype);
        return py::make_tuple(to_bytes(saved.packed.payload), from_json(saved.info));
      },
      py::arg("T_"), py::arg("H_"), py::arg("W_"), py::arg("C_"), py::kw_only(),
      py::arg("residual_threshold"), py::arg("residual_dtype"),
      "(residual payload, residual record) of the residual pass on the current model.");
  cls.def(
      "_build_outer_meta",
      [](py::handle self, py::handle pixel_shape) {
        // Exactly four items are expected, in the order T, H, W, C.
        auto d = unpack(pixel_shape, 4);
        return pd::outer_meta(self, {py_int(d[0]), py_int(d[1]), py_int(d[2]), py_int(d[3])});
      },
      py::arg("pixel_shape"), "The dataset's Meta for a (T, H, W, C) pixel shape.");
  cls.def(
      "_build_chunk_meta",
      [](py::handle self, py::handle quant_info, py::handle has_residuals, py::handle info) {
        // Starts from the fields the compressor supplies and adds the three that depend on the
        // save. The flag is taken as given and is not derived from the residual record, which
        // stays unset when None is passed.
        encoder::ChunkMetaInputs in = pd::chunk_inputs(self);
        in.quantization = plain_json(quant_info);
        in.has_residuals = py_truth(has_residuals);
        if (!info.is_none()) in.residual_info = plain_json(info);
        return chunk_meta_object(encoder::build_chunk_meta(in));
      },
      py::arg("quant_info_dict"), py::kw_only(), py::arg("has_residuals"),
      py::arg("residual_info_dict"), "The ChunkMeta of a saved chunk.");
  cls.def(
      "_write_v09_container",
      [](py::handle, py::handle filename, py::handle meta, py::handle chunk_blob) {
        const std::string path = arg_path(filename, "filename");
        // Tested by hand so that the error names the argument; the compressor itself is not used,
        // and everything written comes from the arguments.
        if (!py::isinstance<format::Meta>(meta)) throw_arg_type("meta_obj", "Meta", meta);
        const format::Meta& m = meta.cast<const format::Meta&>();
        // The view is read while the GIL is released and other Python threads may run, hence
        // `kStable`. The other BytesArg uses in these bindings copy their bytes at once, with the
        // GIL held.
        BytesArg blob(chunk_blob, "chunk_blob", BytesArg::kStable);
        nogil([&] { encoder::write_single_chunk_container(path, m, blob.view()); });
      },
      py::arg("filename"), py::arg("meta_obj"), py::arg("chunk_blob"),
      "Write `chunk_blob` as the one chunk of a container at `filename` (never overwrites).");
}

}  // namespace zema::pyb::compressor
