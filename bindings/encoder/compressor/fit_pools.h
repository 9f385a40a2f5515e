// ZEMACompressor: training from resident pools and out of core from a streaming source, and
// the block transform of streamed frames. The training loops, threads and queues are core's
// (zema/encoder/train/resident_pools.h, streaming_fit.h); this header converts the arguments and
// fields, and backs the loader with the compressor's own methods when a caller replaced them.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings/encoder/compressor/compressor.h"
#include "bindings/encoder/streamsrc.h"
#include "zema/base/output.h"
#include "zema/encoder/train/resident_pools.h"
#include "zema/encoder/train/streaming_fit.h"
#include "zema/encoder/train/streaming_pool.h"
#include "zema/encoder/thread_policy.h"
#include "zema/engine/engine_trainer.h"
#include "zema/engine/pool_positions.h"
#include "zema/engine/target_words.h"

namespace zema::pyb::compressor {
namespace fit_pools {

using Float32Array = py::array_t<float, py::array::c_style | py::array::forcecast>;

inline constexpr const char* kTrainerNeed = "model to be an EngineTrainer";

// Keyword arguments by name, as the keyword-only methods below receive them.
using Keywords = py::dict;

// Sample positions as 32-bit words, viewed when they already are; other integers are narrowed,
// positions at 2^32 or beyond refused, never wrapped. `keep` holds the array viewed.
inline std::span<const uint32_t> positions_of(py::handle positions, py::object& keep) {
  py::module_ np = numpy();
  py::array a = np.attr("asarray")(positions).attr("reshape")(-1);
  const auto n = static_cast<size_t>(a.size());
  if (a.dtype().kind() == 'u' && a.itemsize() <= 4) {
    keep = np.attr("ascontiguousarray")(a, np.attr("uint32"));
  } else {
    py::array_t<uint32_t> out(static_cast<py::ssize_t>(n));
    std::span<uint32_t> dst(out.mutable_data(), n);
    const bool wide_unsigned = a.dtype().kind() == 'u';
    py::array w = np.attr("ascontiguousarray")(a, np.attr(wide_unsigned ? "uint64" : "int64"));
    if (wide_unsigned) {
      engine::narrow_positions(std::span<const uint64_t>(static_cast<const uint64_t*>(w.data()), n),
                               dst);
    } else {
      engine::narrow_positions(std::span<const int64_t>(static_cast<const int64_t*>(w.data()), n),
                               dst);
    }
    keep = out;
  }
  return {static_cast<const uint32_t*>(py::reinterpret_borrow<py::array>(keep).data()), n};
}

inline std::span<const float> floats_of(const Float32Array& a) {
  return {a.data(), static_cast<size_t>(a.size())};
}

// The source's valid range as (vmin, vmax); exactly two elements.
inline std::pair<double, double> valid_range_of(py::handle source) {
  const std::vector<py::object> items = unpack(source.attr("valid_range"), 2);
  return {py_float(items[0]), py_float(items[1])};
}

inline encoder::EarlyStopOptions early_stop_of(const Keywords& kw) {
  return {py_truth(kw["early_stop"]), py_float(kw["early_stop_patience"]),
          py_float(kw["early_stop_min_delta_rel"]), py_float(kw["early_stop_warmup_epochs"]),
          py_float(kw["early_stop_ema_alpha"])};
}

// The error of a resident run as Python sees it, saying how far the run got, so that a caller
// can go on from there on the weights trained so far instead of starting the schedule over.
inline py::error_already_set& with_progress(py::error_already_set& error,
                                            const encoder::ResidentProgress& progress) {
  py::object e = error.value();
  e.attr("completed_steps") = progress.completed_steps;
  e.attr("total_steps") = progress.total_steps;
  e.attr("epochs_done") = progress.epochs_done;
  return error;
}

inline py::object fit_native_resident_pools(py::object self, const Keywords& kw) {
  encoder::ResidentPoolOptions o;
  o.epochs = py_int(kw["epochs"]);
  o.batch_size = py_int(kw["batch_size"]);
  o.lr = py_float(kw["lr"]);
  o.resident_capacity = py_int(kw["resident_capacity"]);
  o.early_stop = early_stop_of(kw);
  o.importance_sampling = py_truth(kw["importance_sampling"]);
  o.imp_warmup_frac = py_float(kw["imp_warmup_frac"]);
  o.imp_alpha = py_float(kw["imp_alpha"]);
  o.imp_refresh_epochs = py_int(kw["imp_refresh_epochs"]);
  o.pool_bytes_per_sample = py_int(kw["pool_bytes_per_sample"]);
  if (!kw["rrmse_scale"].is_none()) o.rrmse_scale = py_float(kw["rrmse_scale"]);
  o.rotate_pools = py_truth(kw["rotate_pools"]);

  py::object model = self.attr("model");
  engine::EngineTrainer& trainer = trainer_of(model, kTrainerNeed);
  const std::string dtype = py::str(self.attr("train_dtype_str")).cast<std::string>();
  o.float16_targets = engine::parse_target_dtype(dtype) == engine::TargetEncoding::kFloat16;

  encoder::ResidentPoolInputs in;
  py::object values_keep;
  in.rows = value_table(kw["values"], values_keep);
  py::object positions_keep;
  in.valid_positions = positions_of(kw["valid_positions"], positions_keep);
  Float32Array times(kw["time_values"]);
  in.time_values = floats_of(times);
  in.spatial_size = py_int(kw["spatial_size"]);
  in.grid_width = py_int(self.attr("meta_info")["width"]);

  encoder::ResidentProgress progress;
  bool ran = false;
  try {
    ran = nogil([&] { return encoder::fit_resident_pools(trainer, in, o, progress); });
  } catch (py::error_already_set& error) {
    throw with_progress(error, progress);
  } catch (const Error& e) {
    py::error_already_set error = python_error(e);
    throw with_progress(error, progress);
  }
  return py::bool_(ran);
}

// Workers for one transform of `values` values, joined when it returns: up to three besides
// the caller, none for a small pool.
inline encoder::WorkerPool transform_workers(py::ssize_t values) {
  const int threads = static_cast<int>(encoder::processor_threads(4));
  return encoder::WorkerPool(values < (1 << 18) ? 0 : threads - 1, "zema-pool-transform");
}

inline py::object transform_streaming_pool(py::object self, py::handle pool) {
  py::module_ np = numpy();
  py::array a = np.attr("ascontiguousarray")(pool, np.attr("float32"));
  py::object source = self.attr("streaming_source");
  if (uses_log(self)) {
    const auto [vmin, vmax] = valid_range_of(source);
    std::span<float> values(static_cast<float*>(a.mutable_data()), static_cast<size_t>(a.size()));
    py::gil_scoped_release release;
    encoder::WorkerPool workers = transform_workers(a.size());
    encoder::relog_in_place(values, vmin, vmax, &workers);
  }
  const auto [bh, bw] = block_size(self);
  if (bh == 1 && bw == 1) return std::move(a);
  if (a.ndim() != 4) {
    throw ValueError("a streamed pool must be (frames, height, width, bands), got " +
                     std::to_string(a.ndim()) + " dimension(s)");
  }
  if (bh < 1 || bw < 1) throw ValueError("block_size must be positive");
  const encoder::FrameBlockShape s{a.shape(0), a.shape(1), a.shape(2), a.shape(3), bh, bw};
  py::array_t<float> out({s.frames, s.grid_h(), s.grid_w(), s.columns()});
  std::span<const float> in(static_cast<const float*>(a.data()), static_cast<size_t>(a.size()));
  std::span<float> dst(out.mutable_data(), static_cast<size_t>(out.size()));
  {
    py::gil_scoped_release release;
    encoder::WorkerPool workers = transform_workers(a.size());
    encoder::block_layout(in, s, dst, &workers);
  }
  return std::move(out);
}

// The loader's reads through the compressor's own objects: the source's read_timesteps and
// the compressor's _transform_native_streaming_pool, as a caller may have replaced either.
class PythonPoolReader final : public encoder::PoolReader {
 public:
  PythonPoolReader(py::object self, py::object source)
      : self_(std::move(self)), source_(std::move(source)) {}
  ~PythonPoolReader() override {
    py::gil_scoped_acquire gil;
    self_ = py::object();
    source_ = py::object();
  }
  void read_pool(std::span<const int64_t> time_indices, std::vector<float>& rows,
                 encoder::WorkerPool&) override {
    py::gil_scoped_acquire gil;
    py::array_t<int64_t> indices(static_cast<py::ssize_t>(time_indices.size()));
    std::copy(time_indices.begin(), time_indices.end(), indices.mutable_data());
    py::object frames = source_.attr("read_timesteps")(indices);
    Float32Array pool(self_.attr("_transform_native_streaming_pool")(frames));
    rows.assign(pool.data(), pool.data() + pool.size());
  }

 private:
  py::object self_, source_;
};

// The built-in reader when the source is the package's own and neither it nor the transform
// has been replaced; else nullptr (the Python reader serves).
inline std::unique_ptr<encoder::PoolReader> builtin_reader(py::handle self, py::handle source,
                                                           int64_t bh, int64_t bw) {
  py::module_ streamsrc = py::module_::import("zemakit.encoder.streamsrc");
  if (!py::type::handle_of(source).is(streamsrc.attr("ZarrStreamingSource"))) return nullptr;
  if (replaced(self, "_transform_native_streaming_pool")) return nullptr;
  const StreamSource& s = source.cast<const StreamSource&>();
  io::FrameType type;
  if (s.dtype.kind() != 'f') return nullptr;
  switch (s.dtype.itemsize()) {
    case 2:
      type = io::FrameType::kFloat16;
      break;
    case 4:
      type = io::FrameType::kFloat32;
      break;
    case 8:
      type = io::FrameType::kFloat64;
      break;
    default:
      return nullptr;
  }
  std::optional<encoder::LogRange> log;
  if (uses_log(self)) {
    const auto [vmin, vmax] = valid_range_of(source);
    log = encoder::LogRange{vmin, vmax};
  }
  return std::make_unique<encoder::ZarrPoolReader>(s.src, type, log, bh, bw);
}

inline py::object fit_native_streaming(py::object self, const Keywords& kw) {
  const encoder::Compressor& core = self.cast<const encoder::Compressor&>();
  encoder::StreamingOptions o = core.streaming_options(fit_request(kw), {});
  py::object model = self.attr("model");
  engine::EngineTrainer& trainer = trainer_of(model, kTrainerNeed);
  py::object source = self.attr("streaming_source");
  const auto [bh, bw] = block_size(self);
  encoder::StreamingGeometry g;
  g.frame_count = py_int(source.attr("n_timesteps"));
  g.bands = py_int(source.attr("n_bands"));
  g.source_height = py_int(source.attr("height"));
  g.source_width = py_int(source.attr("width"));
  g.block_h = bh;
  g.block_w = bw;
  py::object meta = self.attr("meta_info");
  g.grid_h = py_int(meta["height"]);
  g.grid_w = py_int(meta["width"]);
  o.chunk_size_t = py_int(field_or(self, "_streaming_chunk_size", py::int_(24)));
  o.chunks_in_pool = py_int(field_or(self, "_streaming_chunks_in_pool", py::int_(32)));
  o.pool_reuse = py_int(field_or(self, "_streaming_pool_refresh_every", py::int_(16)));
  Float32Array xyz(as_numpy(self.attr("xyz_cache")));
  Float32Array times(as_numpy(self.attr("time_lut")));
  g.spatial_coords = floats_of(xyz);
  g.time_values = floats_of(times);

  py::module_ module = py::module_::import("zemakit.encoder.compressor");
  o.available_memory = [module]() -> std::optional<int64_t> {
    py::gil_scoped_acquire gil;
    py::object probe = py::getattr(module, "_available_memory_bytes", py::none());
    if (probe.is_none()) return std::nullopt;
    py::object bytes = probe();
    if (bytes.is_none()) return std::nullopt;
    return py_int(bytes);
  };

  std::unique_ptr<encoder::PoolReader> reader = builtin_reader(self, source, bh, bw);
  if (!reader) reader = std::make_unique<PythonPoolReader>(self, source);
  bool ran = false;
  {
    py::gil_scoped_release release;
    ran = encoder::fit_streaming(trainer, *reader, g, o);
  }
  o.available_memory = nullptr;  // its module reference goes with the GIL held
  return py::bool_(ran);
}

}  // namespace fit_pools

inline void add_fit_pools(py::module_& m, Class& cls) {
  using namespace pybind11::literals;
  cls.def(
      "_fit_native_resident_pools",
      [](py::object self, py::object epochs, py::object batch_size, py::object lr,
         py::object values, py::object valid_positions, py::object spatial_coords,
         py::object time_values, py::object spatial_size, py::object resident_capacity,
         py::object early_stop, py::object early_stop_patience,
         py::object early_stop_min_delta_rel, py::object early_stop_warmup_epochs,
         py::object early_stop_ema_alpha, py::object importance_sampling,
         py::object imp_warmup_frac, py::object imp_alpha, py::object imp_refresh_epochs,
         py::object pool_bytes_per_sample, py::object rrmse_scale, py::object rotate_pools) {
        return fit_pools::fit_native_resident_pools(
            self, py::dict("epochs"_a = epochs, "batch_size"_a = batch_size, "lr"_a = lr,
                           "values"_a = values, "valid_positions"_a = valid_positions,
                           "spatial_coords"_a = spatial_coords, "time_values"_a = time_values,
                           "spatial_size"_a = spatial_size,
                           "resident_capacity"_a = resident_capacity, "early_stop"_a = early_stop,
                           "early_stop_patience"_a = early_stop_patience,
                           "early_stop_min_delta_rel"_a = early_stop_min_delta_rel,
                           "early_stop_warmup_epochs"_a = early_stop_warmup_epochs,
                           "early_stop_ema_alpha"_a = early_stop_ema_alpha,
                           "importance_sampling"_a = importance_sampling,
                           "imp_warmup_frac"_a = imp_warmup_frac, "imp_alpha"_a = imp_alpha,
                           "imp_refresh_epochs"_a = imp_refresh_epochs,
                           "pool_bytes_per_sample"_a = pool_bytes_per_sample,
                           "rrmse_scale"_a = rrmse_scale, "rotate_pools"_a = rotate_pools));
      },
      py::kw_only(), py::arg("epochs"), py::arg("batch_size"), py::arg("lr"), py::arg("values"),
      py::arg("valid_positions"), py::arg("spatial_coords"), py::arg("time_values"),
      py::arg("spatial_size"), py::arg("resident_capacity"), py::arg("early_stop"),
      py::arg("early_stop_patience"), py::arg("early_stop_min_delta_rel"),
      py::arg("early_stop_warmup_epochs"), py::arg("early_stop_ema_alpha"),
      py::arg("importance_sampling"), py::arg("imp_warmup_frac"), py::arg("imp_alpha"),
      py::arg("imp_refresh_epochs"), py::arg("pool_bytes_per_sample"), py::arg("rrmse_scale"),
      py::arg("rotate_pools") = false,
      "Train from sample pools resident on the GPU (keyword arguments only).\n\n"
      "Returns True when at least one optimizer step ran. An error raised during the run\n"
      "carries completed_steps, total_steps and epochs_done: how far the run got.");
  remember_method(cls, "_fit_native_resident_pools");
  cls.def("_transform_native_streaming_pool", &fit_pools::transform_streaming_pool, py::arg("pool"),
          "Apply the training-time log and block layout to a source pool.");
  remember_method(cls, "_transform_native_streaming_pool");
  cls.def(
      "_fit_native_streaming",
      [](py::object self, py::object epochs, py::object batch_size, py::object lr,
         py::object lr_hash, py::object loss_type, py::object early_stop,
         py::object early_stop_patience, py::object early_stop_min_delta_rel,
         py::object early_stop_warmup_epochs, py::object early_stop_ema_alpha,
         py::object importance_sampling, py::object imp_warmup_frac, py::object imp_alpha,
         py::object imp_refresh_epochs) {
        return fit_pools::fit_native_streaming(
            self, py::dict("epochs"_a = epochs, "batch_size"_a = batch_size, "lr"_a = lr,
                           "lr_hash"_a = lr_hash, "loss_type"_a = loss_type,
                           "early_stop"_a = early_stop,
                           "early_stop_patience"_a = early_stop_patience,
                           "early_stop_min_delta_rel"_a = early_stop_min_delta_rel,
                           "early_stop_warmup_epochs"_a = early_stop_warmup_epochs,
                           "early_stop_ema_alpha"_a = early_stop_ema_alpha,
                           "importance_sampling"_a = importance_sampling,
                           "imp_warmup_frac"_a = imp_warmup_frac, "imp_alpha"_a = imp_alpha,
                           "imp_refresh_epochs"_a = imp_refresh_epochs));
      },
      py::kw_only(), py::arg("epochs"), py::arg("batch_size"), py::arg("lr"), py::arg("lr_hash"),
      py::arg("loss_type"), py::arg("early_stop"), py::arg("early_stop_patience"),
      py::arg("early_stop_min_delta_rel"), py::arg("early_stop_warmup_epochs"),
      py::arg("early_stop_ema_alpha"), py::arg("importance_sampling"), py::arg("imp_warmup_frac"),
      py::arg("imp_alpha"), py::arg("imp_refresh_epochs"),
      "Train out of core from the streaming source (keyword arguments only).\n\n"
      "Returns True when at least one optimizer step ran.");
}

}  // namespace zema::pyb::compressor
