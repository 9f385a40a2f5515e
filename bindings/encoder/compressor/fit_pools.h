// ZEMACompressor: training from resident pools and out of core from a streaming source, and
// the block transform of streamed frames. The runs are core's (Compressor::fit_resident,
// fit_out_of_core); this header converts the keywords, the source's figures and meta_info,
// and picks the reader of the source's frames.
#pragma once

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings/common/python_pool_reader.h"
#include "bindings/encoder/compressor/compressor.h"
#include "bindings/encoder/compressor/state.h"
#include "bindings/encoder/streamsrc.h"
#include "zema/encoder/train/streaming_pool.h"
#include "zema/engine/pool_positions.h"

namespace zema::pyb::compressor {
namespace fit_pools {

namespace enc = zema::encoder;

// A method of keywords `names` handed to `body(self, keywords)` as a dict by name: the first
// `Required` without a default, the rest with `defaults`; keyword-only when `KwOnly`.
template <bool KwOnly, size_t Required, size_t N, class Body, size_t... I>
void def_keywords(Class& cls, const char* name, const std::array<const char*, N>& names,
                  std::vector<py::object> defaults, Body body, const char* doc,
                  std::index_sequence<I...>) {
  const char* const* keys = names.data();
  auto method = [keys, body](py::object self, decltype((void)I, py::object())... values) {
    py::dict kw;
    (void(kw[keys[I]] = std::move(values)), ...);
    return body(self, kw);
  };
  auto arg = [&](auto k) {
    if constexpr (decltype(k)::value < Required) {
      return py::arg(keys[k]);
    } else {
      return py::arg_v(keys[k], defaults[k - Required]);
    }
  };
  if constexpr (KwOnly) {
    cls.def(name, method, py::kw_only(), arg(std::integral_constant<size_t, I>{})..., doc);
  } else {
    cls.def(name, method, arg(std::integral_constant<size_t, I>{})..., doc);
  }
  remember_method(cls, name);
}
template <bool KwOnly, size_t Required = ~size_t{0}, size_t N, class Body>
void def_keywords(Class& cls, const char* name, const std::array<const char*, N>& names, Body body,
                  const char* doc, std::vector<py::object> defaults = {}) {
  constexpr size_t required = Required < N ? Required : N;
  def_keywords<KwOnly, required>(cls, name, names, std::move(defaults), body, doc,
                                 std::make_index_sequence<N>());
}

// fit's training arguments, in their order.
// clang-format off
inline constexpr std::array<const char*, 14> kFitKeywords = {
    "epochs", "batch_size", "lr", "lr_hash", "loss_type", "early_stop", "early_stop_patience",
    "early_stop_min_delta_rel", "early_stop_warmup_epochs", "early_stop_ema_alpha",
    "importance_sampling", "imp_warmup_frac", "imp_alpha", "imp_refresh_epochs"};

// fit's parameters: the training arguments, and one it takes and ignores.
inline constexpr std::array<const char*, 15> kFitParameters = {
    "epochs", "batch_size", "lr", "lr_hash", "loss_type", "early_stop", "early_stop_patience",
    "early_stop_min_delta_rel", "early_stop_warmup_epochs", "early_stop_ema_alpha",
    "importance_sampling", "imp_warmup_frac", "imp_alpha", "imp_refresh_epochs",
    "force_zero_training"};

inline constexpr std::array<const char*, 21> kResidentKeywords = {
    "epochs", "batch_size", "lr", "values", "valid_positions", "spatial_coords", "time_values",
    "spatial_size", "resident_capacity", "early_stop", "early_stop_patience",
    "early_stop_min_delta_rel", "early_stop_warmup_epochs", "early_stop_ema_alpha",
    "importance_sampling", "imp_warmup_frac", "imp_alpha", "imp_refresh_epochs",
    "pool_bytes_per_sample", "rrmse_scale", "rotate_pools"};
// clang-format on

// The type name of the compressor's model, for core's error about a model of another kind.
inline std::string model_type(const enc::Compressor& core) {
  const enc::ModelSlot& slot = core.state().model;
  if (const py::object* object = python_object(slot.origin)) return type_name(*object);
  return slot.trainer() != nullptr ? "EngineTrainer" : "NoneType";
}

// Sample positions as 32-bit words, viewed when they already are; other integers are narrowed,
// positions at 2^32 or beyond refused, never wrapped. `keep` holds the array viewed.
inline std::span<const uint32_t> positions_of(py::handle positions, py::object& keep) {
  py::module_ np = numpy();
  py::array a = np.attr("asarray")(positions).attr("reshape")(-1);
  const auto n = static_cast<size_t>(a.size());
  if (a.dtype().kind() == 'u' && a.itemsize() <= 4) {
    keep = np.attr("ascontiguousarray")(a, np.attr("uint32"));
  } else {
    auto [out, dst] = new_array<uint32_t>({static_cast<py::ssize_t>(n)});
    const bool wide_unsigned = a.dtype().kind() == 'u';
    py::array w = np.attr("ascontiguousarray")(a, np.attr(wide_unsigned ? "uint64" : "int64"));
    if (wide_unsigned) {
      engine::narrow_positions(std::span(static_cast<const uint64_t*>(w.data()), n), dst);
    } else {
      engine::narrow_positions(std::span(static_cast<const int64_t*>(w.data()), n), dst);
    }
    keep = out;
  }
  return {static_cast<const uint32_t*>(py::reinterpret_borrow<py::array>(keep).data()), n};
}

using Float32Array = py::array_t<float, py::array::c_style | py::array::forcecast>;

// The source's valid range as (vmin, vmax); exactly two elements.
inline std::pair<double, double> valid_range_of(py::handle source) {
  const std::vector<py::object> items = unpack(source.attr("valid_range"), 2);
  return {py_float(items[0]), py_float(items[1])};
}

// The error of a resident run as Python sees it, saying how far the run got, so that a caller
// can go on from there on the weights trained so far instead of starting the schedule over.
inline py::error_already_set& with_progress(py::error_already_set& error,
                                            const enc::ResidentProgress& progress) {
  py::object e = error.value();
  e.attr("completed_steps") = progress.completed_steps;
  e.attr("total_steps") = progress.total_steps;
  e.attr("epochs_done") = progress.epochs_done;
  return error;
}

inline py::object fit_native_resident_pools(py::handle self, const py::dict& kw) {
  enc::ResidentPoolOptions o;
  o.epochs = py_int(kw["epochs"]);
  o.batch_size = py_int(kw["batch_size"]);
  o.lr = py_float(kw["lr"]);
  o.resident_capacity = py_int(kw["resident_capacity"]);
  o.early_stop = {py_truth(kw["early_stop"]), py_float(kw["early_stop_patience"]),
                  py_float(kw["early_stop_min_delta_rel"]),
                  py_float(kw["early_stop_warmup_epochs"]), py_float(kw["early_stop_ema_alpha"])};
  o.importance_sampling = py_truth(kw["importance_sampling"]);
  o.imp_warmup_frac = py_float(kw["imp_warmup_frac"]);
  o.imp_alpha = py_float(kw["imp_alpha"]);
  o.imp_refresh_epochs = py_int(kw["imp_refresh_epochs"]);
  o.pool_bytes_per_sample = py_int(kw["pool_bytes_per_sample"]);
  if (!kw["rrmse_scale"].is_none()) o.rrmse_scale = py_float(kw["rrmse_scale"]);
  o.rotate_pools = py_truth(kw["rotate_pools"]);

  enc::ResidentPoolInputs in;
  py::object values_keep, positions_keep;
  in.rows = value_table(kw["values"], values_keep);
  in.valid_positions = positions_of(kw["valid_positions"], positions_keep);
  Float32Array times(kw["time_values"]);
  in.time_values = span_of(times);
  in.spatial_size = py_int(kw["spatial_size"]);
  in.grid_width = py_int(self.attr("meta_info")["width"]);

  const enc::Compressor& core = self.cast<const enc::Compressor&>();
  const std::string type = model_type(core);
  enc::ResidentProgress progress;
  try {
    return py::bool_(nogil([&] { return core.fit_resident(o, in, type, progress); }));
  } catch (const Error& e) {
    py::error_already_set error = python_error(e);
    throw with_progress(error, progress);
  }
}

inline py::object transform_streaming_pool(py::handle self, py::handle pool) {
  py::module_ np = numpy();
  py::array a = np.attr("ascontiguousarray")(pool, np.attr("float32"));
  std::span<float> values(static_cast<float*>(a.mutable_data()), static_cast<size_t>(a.size()));
  if (uses_log(self)) {
    const std::pair<double, double> range = valid_range_of(self.attr("streaming_source"));
    nogil([&] { enc::relog_pool(values, range.first, range.second); });
  }
  const auto [bh, bw] = block_size(self);
  const std::vector<int64_t> dims(a.shape(), a.shape() + a.ndim());
  const std::optional<enc::FrameBlockShape> s = enc::pool_block_shape(dims, bh, bw);
  if (!s) return std::move(a);
  auto out = new_array<float>({s->frames, s->grid_h(), s->grid_w(), s->columns()});
  nogil([&] { enc::block_pool(values, *s, out.second); });
  return std::move(out.first);
}

// The built-in reader when the source is the package's own, of float frames, and the
// transform has not been replaced; else the source's and the transform's Python methods.
inline std::unique_ptr<enc::PoolReader> pool_reader(py::handle self, py::handle source, int64_t bh,
                                                    int64_t bw) {
  py::module_ streamsrc = py::module_::import("zemakit.encoder.streamsrc");
  if (py::type::handle_of(source).is(streamsrc.attr("ZarrStreamingSource")) &&
      !replaced(self, "_transform_native_streaming_pool")) {
    const StreamSource& s = source.cast<const StreamSource&>();
    const size_t item = s.dtype.kind() == 'f' ? s.dtype.itemsize() : 0;
    if (item == 2 || item == 4 || item == 8) {
      std::optional<enc::LogRange> log;
      if (uses_log(self)) {
        const std::pair<double, double> range = valid_range_of(source);
        log = enc::LogRange{range.first, range.second};
      }
      const io::FrameType type = item == 2   ? io::FrameType::kFloat16
                                 : item == 4 ? io::FrameType::kFloat32
                                             : io::FrameType::kFloat64;
      return std::make_unique<enc::ZarrPoolReader>(s.src, type, log, bh, bw);
    }
  }
  return std::make_unique<PythonPoolReader>(py::reinterpret_borrow<py::object>(source),
                                            self.attr("_transform_native_streaming_pool"));
}

// The module's _available_memory_bytes, looked up at each use (a replaced one serves); takes
// the GIL.
inline std::optional<int64_t> available_memory_probe() {
  py::gil_scoped_acquire gil;
  py::module_ module = py::module_::import("zemakit.encoder.compressor");
  py::object probe = py::getattr(module, "_available_memory_bytes", py::none());
  py::object bytes = probe.is_none() ? py::none() : probe();
  return bytes.is_none() ? std::nullopt : std::optional<int64_t>(py_int(bytes));
}

inline py::object fit_native_streaming(py::handle self, const py::dict& kw) {
  const enc::Compressor& core = self.cast<const enc::Compressor&>();
  enc::StreamingOptions o = core.streaming_options(fit_request(kw), {});
  const std::string type = model_type(core);
  py::object source = self.attr("streaming_source");
  const auto [bh, bw] = block_size(self);
  py::object meta = self.attr("meta_info");
  enc::StreamingGeometry g;
  g.frame_count = py_int(source.attr("n_timesteps"));
  g.bands = py_int(source.attr("n_bands"));
  g.source_height = py_int(source.attr("height"));
  g.source_width = py_int(source.attr("width"));
  g.block_h = bh;
  g.block_w = bw;
  g.grid_h = py_int(meta["height"]);
  g.grid_w = py_int(meta["width"]);
  o.chunk_size_t = py_int(field_or(self, "_streaming_chunk_size", py::int_(24)));
  o.chunks_in_pool = py_int(field_or(self, "_streaming_chunks_in_pool", py::int_(32)));
  o.pool_reuse = py_int(field_or(self, "_streaming_pool_refresh_every", py::int_(16)));
  o.available_memory = &available_memory_probe;
  std::unique_ptr<enc::PoolReader> reader = pool_reader(self, source, bh, bw);
  return py::bool_(nogil([&] { return core.fit_out_of_core(o, g, *reader, type); }));
}

}  // namespace fit_pools

inline void add_fit_pools(py::module_&, Class& cls) {
  namespace fp = fit_pools;
  fp::def_keywords<true, 20>(
      cls, "_fit_native_resident_pools", fp::kResidentKeywords, &fp::fit_native_resident_pools,
      "Train from sample pools resident on the GPU (keyword arguments only).\n\n"
      "Returns True when at least one optimizer step ran. An error raised during the run\n"
      "carries completed_steps, total_steps and epochs_done: how far the run got.",
      {py::bool_(false)});
  cls.def("_transform_native_streaming_pool", &fp::transform_streaming_pool, py::arg("pool"),
          "Apply the training-time log and block layout to a source pool.");
  remember_method(cls, "_transform_native_streaming_pool");
  fp::def_keywords<true>(cls, "_fit_native_streaming", fp::kFitKeywords, &fp::fit_native_streaming,
                         "Train out of core from the streaming source (keyword arguments "
                         "only).\n\nReturns True when at least one optimizer step ran.");
}

}  // namespace zema::pyb::compressor
