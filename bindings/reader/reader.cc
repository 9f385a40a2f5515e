// zemakit.reader.reader: ZEMAReader, the reader of one chunk. The state, checks, query
// assembly, block unpacking, de-normalisation and time rules are core's (ChunkReader); this
// file converts arguments, builds the decoder objects of the two back ends (the native
// EngineDecoder, the torch ZEMANetwork) and wraps them as the core's FieldSource. Queries run
// with the GIL released; the native back end decodes in core with no Python in its path.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bindings/common/py.h"
#include "bindings/format/chunk_records.h"
#include "bindings/reader/engine/decoder_object.h"
#include "bindings/reader/quant_info.h"
#include "zema/base/output.h"
#include "zema/codec/weights.h"
#include "zema/format/chunk_io.h"
#include "zema/format/zstd.h"
#include "zema/reader/chunk_reader.h"

namespace py = pybind11;
using namespace py::literals;

namespace zema::pyb {
namespace {

using reader::Backend;
using reader::ChunkReader;
using reader::FieldSource;
using reader::QueryOptions;
namespace eb = engine_binding;

// ---- the back ends as field sources ----

// A numpy view of `values` (n rows of `cols`), valid while the caller's span is. Read-only
// unless `writable` (torch refuses read-only arrays; the network never writes its input).
py::array_t<float> view_rows(std::span<const float> values, py::ssize_t cols,
                             bool writable = false) {
  static int tag = 0;
  py::capsule no_owner(&tag, [](void*) {});
  py::array_t<float> a({static_cast<py::ssize_t>(values.size()) / cols, cols},
                       const_cast<float*>(values.data()), no_owner);
  if (!writable) {
    py::detail::array_proxy(a.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
  }
  return a;
}

// Holds a Python object; released with the GIL whatever thread drops the owner.
class PyHeld {
 public:
  explicit PyHeld(py::object o) : obj_(std::move(o)) {}
  ~PyHeld() {
    py::gil_scoped_acquire gil;
    obj_ = py::object();
  }
  const py::object& get() const { return obj_; }

 private:
  py::object obj_;
};

// The native engine adapter (zemakit.reader.engine_decoder.EngineDecoder), called in core:
// answers land in the reader's span and no call takes the GIL (an engine stand-in under the
// adapter takes it by itself).
class CoreEngineSource final : public FieldSource {
 public:
  CoreEngineSource(py::object model, const eb::Decoder& d, int64_t out_dim)
      : model_(std::move(model)), core_(*d.core), out_dim_(out_dim) {}
  int64_t output_dim() const override { return out_dim_; }
  bool native() const override { return true; }

  void forward(std::span<const float> coords, std::span<float> out) override {
    core_.forward(coords, out);
  }
  void forward_window(const engine::WindowQuery& q, std::span<float> out) override {
    core_.forward_window(q, out);
  }
  std::string device() const override { return engine::device_name(core_.device()); }
  std::string last_device() const override { return engine::device_name(core_.last_device()); }
  bool uses_shared_wgpu_pool() const override { return core_.uses_shared_pool(); }

 private:
  PyHeld model_;  // owns core_
  engine::EngineDecoder& core_;
  int64_t out_dim_;
};

// A decoder object of another class in the adapter's place, called through Python.
class EngineSource final : public FieldSource {
 public:
  EngineSource(py::object model, int64_t out_dim) : model_(std::move(model)), out_dim_(out_dim) {}
  int64_t output_dim() const override { return out_dim_; }
  bool native() const override { return true; }

  void forward(std::span<const float> coords, std::span<float> out) override {
    py::gil_scoped_acquire gil;
    copy_answer(model_.get().attr("forward")(view_rows(coords, 3)), out, "the decoder",
                ErrorKind::kRuntime);
  }
  void forward_window(const engine::WindowQuery& q, std::span<float> out) override {
    py::gil_scoped_acquire gil;
    copy_answer(model_.get().attr("forward_window")(q.off_c, q.off_r, q.div_w, q.div_h, q.width,
                                                    q.n, q.t_val),
                out, "the decoder", ErrorKind::kRuntime);
  }
  std::string device() const override {
    py::gil_scoped_acquire gil;
    return py::str(model_.get().attr("device"));
  }
  std::string last_device() const override {
    py::gil_scoped_acquire gil;
    py::object d = py::getattr(model_.get(), "last_device", py::none());
    return d.is_none() ? std::string() : std::string(py::str(d));
  }
  bool uses_shared_wgpu_pool() const override {
    py::gil_scoped_acquire gil;
    return py_truth(py::getattr(model_.get(), "uses_shared_wgpu_pool", py::bool_(false)));
  }

 private:
  PyHeld model_;
  int64_t out_dim_;
};

// The torch network of the "tcnn" back end, evaluated without gradients in eval mode.
class TorchSource final : public FieldSource {
 public:
  TorchSource(py::object model, py::object torch, std::string device, int64_t out_dim)
      : model_(std::move(model)),
        torch_(std::move(torch)),
        device_(std::move(device)),
        out_dim_(out_dim) {}
  int64_t output_dim() const override { return out_dim_; }
  bool native() const override { return false; }

  void forward(std::span<const float> coords, std::span<float> out) override {
    py::gil_scoped_acquire gil;
    const py::object& net = model_.get();
    net.attr("eval")();
    py::object no_grad = torch_.get().attr("no_grad")();
    no_grad.attr("__enter__")();
    py::object pred;
    try {
      py::object x =
          torch_.get().attr("from_numpy")(view_rows(coords, 3, true)).attr("to")(device_);
      py::object answer = net(x);
      const std::vector<py::object> items = unpack(answer, 2);
      pred = items[0].attr("float")().attr("cpu")().attr("numpy")();
    } catch (...) {
      no_grad.attr("__exit__")(py::none(), py::none(), py::none());
      throw;
    }
    no_grad.attr("__exit__")(py::none(), py::none(), py::none());
    copy_answer(pred, out, "the decoder", ErrorKind::kRuntime);
  }
  void forward_window(const engine::WindowQuery&, std::span<float>) override {
    throw RuntimeError("the torch network decodes windows from coordinates");
  }
  std::string device() const override { return device_; }
  std::string last_device() const override { return std::string(); }

 private:
  PyHeld model_, torch_;
  std::string device_;
  int64_t out_dim_;
};

// ---- the reader ----

// Attributes of the mask and residual state, with their values before any chunk is loaded.
const char* const kMaskAttributes[] = {
    "mask_vol",   "residuals",        "_residual_backend", "_mask_packed",      "_mask_shape",
    "_mask_type", "_bytes_per_frame", "_mask_raw_bytes",   "_mask_frame_index",
};

struct PyReader {
  ChunkReader core;
  std::string mode;
  bool gpu_quantized_upload = false;
  py::object decoder_pool = py::none();
  py::object model = py::none();
  const eb::Decoder* engine = nullptr;  // model's core decoder, when model is an EngineDecoder
  py::object model_config = py::none();
  py::object dataset_meta = py::none();
  bool has_residuals = false;
  py::object quant_mode = py::none();
  int64_t estimated_bytes = 0;
  std::string mask_version = "0.4";

  PyReader(Backend b, std::string dev) : core(b, std::move(dev)) {}
};

py::module_ reader_module() { return py::module_::import("zemakit.reader.reader"); }

py::object module_torch() {
  py::object t = py::getattr(reader_module(), "torch", py::none());
  return t;
}

// Python's own exception for a C++ error: the call runs through pybind11's dispatcher, so
// the registered translator gives it its Python type and text.
template <class F>
void as_python_call(F&& f) {
  py::cpp_function([&] { f(); })();
}

// Runs `f`; any ordinary error becomes `cls`(prefix + its text) with that error as cause.
template <class F>
void chained(const char* cls, const std::string& prefix, F&& f) {
  try {
    as_python_call(f);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    const std::string text = py::str(e.value());
    py::raise_from(e, package_exception(cls).ptr(), (prefix + text).c_str());
    throw py::error_already_set();
  }
}

// The metadata keys the core reads, as JSON; numpy values through tolist(), datetimes and
// other timestamps as their text.
Json meta_json(py::handle meta) {
  Json out = Json::object();
  if (!PyDict_Check(meta.ptr())) return out;
  py::dict d = py::reinterpret_borrow<py::dict>(meta);
  auto text_of = [](py::handle v) -> Json {
    if (PyUnicode_Check(v.ptr())) return Json(utf8_of(v));
    return Json(std::string(py::str(v)));
  };
  for (const char* key : {"shape", "t_norms", "norm_mode", "data_range", "transform"}) {
    if (!d.contains(key)) continue;
    py::object v = d[key];
    if (std::string_view(key) == "norm_mode" && !PyNumber_Check(v.ptr())) {
      out[key] = nullptr;
      continue;
    }
    out[key] = quant_value_json(v);
  }
  if (d.contains("use_log")) out["use_log"] = py_truth(d["use_log"]);
  for (const char* key : {"global_start_date", "global_end_date"}) {
    if (d.contains(key)) out[key] = text_of(d[key]);
  }
  if (d.contains("timestamps")) {
    Json list = Json::array();
    for (py::handle item : py::iter(d["timestamps"])) list.push_back(text_of(item));
    out["timestamps"] = std::move(list);
  }
  return out;
}

// Geometry of the reader's current metadata and configuration.
reader::ChunkGeometry geometry_of(const PyReader& r) {
  const Json cfg = PyDict_Check(r.model_config.ptr()) ? to_json(r.model_config) : Json::object();
  return reader::parse_chunk_geometry(meta_json(r.dataset_meta), cfg);
}

// Writes the mask and residual attributes' initial values, except those the mask half
// defines on the class itself.
void set_initial_mask_attributes(py::handle self) {
  py::object type = py::type::of(self);
  py::dict d = self.attr("__dict__");
  for (const char* name : kMaskAttributes) {
    if (!py::hasattr(type, name)) d[name] = py::none();
  }
  if (!py::hasattr(type, "mask_is_static")) d["mask_is_static"] = py::bool_(true);
}

PyReader& reader_of(py::handle self) { return self.cast<PyReader&>(); }

// ---- mask and residual decoding ----
// The mask and residual half registers itself here. Its header, when present, defines for
// PyReader:
//   void register_mask_methods(py::module_& m, py::class_<PyReader>& cls);
//   void decode_mask_section(py::handle self, PyReader& r, const std::string& mask);
//   void decode_residual_section(py::handle self, PyReader& r, const std::string& residuals);
//   void reset_mask_state(py::handle self, PyReader& r);
// Decoders hand their state to the core with r.core.set_corrections(...), after the geometry
// is set; errors they throw end the load (the reader chains them to its own error).
#if __has_include("bindings/reader/reader_masks.h")
#include "bindings/reader/reader_masks.h"
#define ZEMA_READER_MASKS 1
#endif

void decode_mask(py::handle self, PyReader& r, const std::string& mask) {
#ifdef ZEMA_READER_MASKS
  decode_mask_section(self, r, mask);
#else
  throw NotImplementedError("this build cannot decode mask sections");
#endif
}

void decode_residuals(py::handle self, PyReader& r, const std::string& residuals) {
#ifdef ZEMA_READER_MASKS
  decode_residual_section(self, r, residuals);
#else
  throw NotImplementedError("this build cannot decode residual sections");
#endif
}

void reset_mask(py::handle self, PyReader& r) {
  set_initial_mask_attributes(self);
  py::dict d = self.attr("__dict__");
  for (const char* name :
       {"_mask_points_cache", "_mask_frame_cache", "_mask_decimated_frame_cache"}) {
    if (py::hasattr(py::type::of(self), name)) continue;
    d[name] = std::string_view(name) == "_mask_points_cache"
                  ? py::module_::import("collections").attr("OrderedDict")()
                  : py::dict();
  }
  if (!py::hasattr(py::type::of(self), "_mask_points_cache_bytes")) {
    d["_mask_points_cache_bytes"] = py::int_(0);
  }
#ifdef ZEMA_READER_MASKS
  reset_mask_state(self, r);
#endif
}

// ---- construction ----

PyReader* make_reader(py::handle mode_arg, py::handle decoder_pool, py::handle upload) {
  const std::string mode_text =
      PyUnicode_Check(mode_arg.ptr()) ? utf8_of(mode_arg) : std::string(py::str(mode_arg));
  std::optional<reader::ModeEntry> entry;
  if (PyUnicode_CheckExact(mode_arg.ptr())) entry = reader::find_mode(mode_text);
  if (!entry) throw ValueError(reader::invalid_mode_message(mode_text));
  if (entry->backend == Backend::kTcnn) {
    py::object torch = module_torch();
    if (torch.is_none()) {
      throw ImportError(
          "mode='tcnn_cuda' requires PyTorch CUDA and tiny-cuda-nn's torch bindings. The "
          "default native modes do not require them.");
    }
    try {
      py::module_::import("tinycudann");
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ImportError)) throw;
      py::raise_from(e, PyExc_ImportError,
                     "mode='tcnn_cuda' requires tiny-cuda-nn's torch bindings importable as "
                     "'tinycudann'. Build/install tiny-cuda-nn for your CUDA/PyTorch "
                     "environment first.");
      throw py::error_already_set();
    }
    if (!py_truth(torch.attr("cuda").attr("is_available")())) {
      throw RuntimeError(
          "mode='tcnn_cuda' requires torch.cuda.is_available(). Use mode='native_wgpu' or "
          "mode='native_cpu' on non-CUDA systems.");
    }
  }
  const bool wgpu = entry->mode == "native_wgpu";
  const bool quantized = py_truth(upload) && wgpu;
  if (!decoder_pool.is_none() && !wgpu) {
    throw ValueError("decoder_pool is only supported by mode='native_wgpu'");
  }
  auto* r = new PyReader(entry->backend, std::string(entry->device));
  r->mode = std::string(entry->mode);
  r->gpu_quantized_upload = quantized;
  r->decoder_pool = py::reinterpret_borrow<py::object>(decoder_pool);
  return r;
}

// ---- weights ----

py::array_t<float> decode_weights_from_raw(py::handle raw, py::handle info) {
  if (!PyBytes_CheckExact(raw.ptr())) throw_arg_type("weights_raw", "bytes", raw);
  if (!PyDict_CheckExact(info.ptr())) throw_arg_type("q_info", "dict", info);
  const Json q = quant_info_json(py::reinterpret_borrow<py::dict>(info));
  // bytes are immutable, so the view stays valid without the GIL.
  const std::string_view bytes(PyBytes_AS_STRING(raw.ptr()),
                               static_cast<size_t>(PyBytes_GET_SIZE(raw.ptr())));
  const codec::WeightLayout layout = codec::decode_layout(bytes, q);
  auto [out, span] = new_array<float>({static_cast<py::ssize_t>(layout.count)});
  {
    py::gil_scoped_release nogil;
    codec::decode_weights_into(bytes, layout, span);
  }
  return out;
}

void load_weights_from_raw(py::handle self, py::handle raw, py::handle info) {
  PyReader& r = reader_of(self);
  if (r.gpu_quantized_upload) {
    try {
      py::object packed = py::module_::import("zemakit.reader.weightpack").attr("packed_weights");
      self.attr("w_f32") = packed(raw, info);
      return;
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ValueError)) throw;
    } catch (const ValueError&) {
    }
  }
  self.attr("w_f32") = decode_weights_from_raw(raw, info);
}

// The reload callback of a shared pool: the packed weights themselves, or float32 weights
// decoded afresh from the payload. It holds no reference to the reader.
py::object reload_callback(py::object packed, py::object cold_weights, py::object q_info) {
  py::dict cold_q = py::dict(q_info);
  return py::cpp_function([packed, cold_weights, cold_q]() -> py::object {
    if (!packed.is_none()) return packed;
    return decode_weights_from_raw(cold_weights, cold_q);
  });
}

// ---- model set-up ----

int64_t cfg_int(const py::dict& cfg, const char* key, int64_t fallback) {
  return cfg.contains(key) ? py_int(cfg[key]) : fallback;
}

void init_model(py::handle self, py::object callback) {
  PyReader& r = reader_of(self);
  if (!PyDict_Check(r.model_config.ptr()))
    throw RuntimeError("model_config missing. Call load() first.");
  py::dict cfg = r.model_config;
  const reader::ChunkGeometry g = geometry_of(r);
  const int64_t out_dim = g.output_dim();
  if (r.core.backend() == Backend::kTcnn) {
    py::object torch = module_torch();
    if (torch.is_none()) throw ImportError("mode='tcnn_cuda' requires PyTorch");
    py::object net_cls = py::module_::import("zemakit.models.ZEMANetwork").attr("ZEMANetwork");
    const std::string device = r.core.device();
    py::object w = py::getattr(self, "w_f32", py::none());
    py::object w_tensor = torch.attr("from_numpy")(w).attr("to")(device);
    self.attr("w_tensor") = w_tensor;
    auto get = [&](const char* key, py::object fallback) -> py::object {
      return cfg.contains(key) ? py::object(cfg[key]) : fallback;
    };
    py::object block = cfg.contains("block_size") ? py::object(py::tuple(cfg["block_size"]))
                                                  : py::object(py::make_tuple(1, 1));
    py::dict kw;
    kw["n_output_dims"] = get("n_bands", py::int_(1));
    kw["xy_hash_size"] = get("xy_hash_size", py::int_(19));
    kw["xy_base_resolution"] = get("xy_base_resolution", py::int_(512));
    kw["xy_n_levels"] = get("xy_n_levels", py::int_(9));
    kw["xy_per_level_scale"] = get("xy_per_level_scale", py::float_(1.43));
    kw["xy_features_per_level"] = get("xy_features_per_level", py::int_(4));
    kw["t_hash_size"] = get("t_hash_size", py::int_(21));
    kw["t_base_resolution"] = get("t_base_resolution", py::int_(16));
    kw["t_n_levels"] = get("t_n_levels", py::int_(9));
    kw["t_per_level_scale"] = get("t_per_level_scale", py::float_(1.43));
    kw["t_features_per_level"] = get("t_features_per_level", py::int_(4));
    kw["spatial_scale"] = get("spatial_scale", py::float_(1.0));
    kw["decoder_hidden"] = get("decoder_hidden", py::int_(128));
    kw["n_hidden_layers"] = get("n_hidden_layers", py::int_(6));
    kw["spatial_dims"] = get("spatial_dims", py::int_(3));
    kw["disable_temporal"] = get("disable_temporal", py::bool_(false));
    kw["block_size"] = block;
    kw["temporal_mode"] = get("temporal_mode", py::str("hash3d"));
    for (const char* prefix : {"code", "t1d"}) {
      for (const char* suffix : {"_hash_size", "_base_resolution", "_n_levels", "_per_level_scale",
                                 "_features_per_level"}) {
        const std::string key = std::string(prefix) + suffix;
        kw[py::str(key)] = get(key.c_str(), py::none());
      }
    }
    py::object net = net_cls(**kw).attr("to")(device);
    r.model = net;
    r.engine = nullptr;
    net.attr("load_weights_from_flat_buffer")(w_tensor);
    py::delattr(self, "w_tensor");
    self.attr("w_f32") = py::none();
    r.core.set_model(std::make_shared<TorchSource>(net, torch, device, out_dim));
    return;
  }
  py::object engine_cls =
      py::module_::import("zemakit.reader.engine_decoder").attr("EngineDecoder");
  const Json native_cfg = reader::native_model_config(to_json(cfg), meta_json(r.dataset_meta));
  py::object dec = engine_cls(from_json(native_cfg), "device"_a = r.core.device(),
                              "decoder_pool"_a = r.decoder_pool);
  r.model = dec;
  r.engine = eb::decoder_of(dec);
  dec.attr("load_weights")(py::getattr(self, "w_f32", py::none()), "copy_fallback"_a = false,
                           "reload_callback"_a = callback);
  r.core.set_device(py::str(dec.attr("device")));
  self.attr("w_f32") = py::none();
  if (r.engine != nullptr) {
    r.core.set_model(std::make_shared<CoreEngineSource>(dec, *r.engine, out_dim));
  } else {
    r.core.set_model(std::make_shared<EngineSource>(dec, out_dim));
  }
}

// ---- loading ----

std::optional<std::string> t_norms_rebuild(PyReader& r) {
  py::dict meta = r.dataset_meta;
  if (meta.contains("t_norms") && py_truth(meta["t_norms"])) return std::nullopt;
  try {
    std::vector<double> t;
    const Json j = meta_json(meta);
    for (const char* key : {"global_start_date", "global_end_date", "timestamps"}) {
      if (!j.contains(key)) throw KeyError(key);
    }
    t = reader::rebuild_t_norms(j);
    py::list list;
    for (double v : t) list.append(v);
    meta["t_norms"] = list;
    return std::nullopt;
  } catch (const Error& e) {
    return e.kind() == ErrorKind::kKey ? "'" + std::string(e.what()) + "'" : std::string(e.what());
  }
}

void load_chunk_bytes(py::handle self, py::handle chunk_bytes, py::handle dataset_meta,
                      py::handle prefetched, py::handle prepared) {
  PyReader& r = reader_of(self);
  // Sections: the caller's parsed ones, or ours.
  std::shared_ptr<format::ChunkSections> own;
  const format::ChunkSections* s = nullptr;
  py::object keep_sections;
  if (!prefetched.is_none()) {
    py::module_::import("zemakit.format.chunk_io");
    keep_sections = py::reinterpret_borrow<py::object>(prefetched);
    s = &chunk_sections_of(keep_sections);
  } else {
    const std::string blob = arg_bytes(chunk_bytes, "chunk_bytes");
    own = std::make_shared<format::ChunkSections>();
    {
      py::gil_scoped_release nogil;
      *own = format::read_chunk_bytes(blob);
    }
    s = own.get();
  }
  // Nothing of a previous chunk survives a load.
  r.core.begin_load();
  reset_mask(self, r);

  const format::ChunkMeta& cm = s->chunk_meta;
  r.model_config = from_json(reader::reader_model_config(cm.model_config, cm.extras));
  r.dataset_meta = arg_dict(dataset_meta, "dataset_meta");
  if (auto warning = t_norms_rebuild(r)) {
    zema::print_line("Warning: Failed to reconstruct t_norms dynamically: " + *warning);
  }
  r.core.set_geometry(geometry_of(r));
  r.has_residuals = cm.has_residuals;
  r.core.set_has_residuals(cm.has_residuals);
  self.attr("residual_info") =
      cm.residual_info ? from_json(cm.residual_info->to_dict()) : py::object(py::none());
  r.mask_version = "0.9";
  py::dict q_info =
      cm.quantization_info ? py::dict(from_json(cm.quantization_info->to_dict())) : py::dict();
  r.quant_mode = q_info.contains("mode") ? py::object(q_info["mode"]) : py::str("float16");

  py::object weights_raw;
  if (prepared.is_none()) {
    const std::string& frame = s->weights_bytes;
    uint64_t n = 0;
    {
      py::gil_scoped_release nogil;
      n = format::fast_decompressed_size(frame);
    }
    py::bytes raw(nullptr, 0);
    raw = py::reinterpret_steal<py::bytes>(
        PyBytes_FromStringAndSize(nullptr, static_cast<py::ssize_t>(n)));
    if (!raw) throw py::error_already_set();
    {
      py::gil_scoped_release nogil;
      format::fast_decompress_into(frame, std::span<char>(PyBytes_AS_STRING(raw.ptr()), n));
    }
    weights_raw = raw;
    load_weights_from_raw(self, weights_raw, q_info);
  } else {
    const std::vector<py::object> pair = unpack(prepared, 2);
    weights_raw = pair[0];
    self.attr("w_f32") = pair[1];
  }
  py::object w = self.attr("w_f32");
  const auto weight_bytes = static_cast<uint64_t>(py_int(w.attr("nbytes")));

  if (!s->mask_bytes.empty()) {
    chained("DecompressionError",
            "Failed to load mask: ", [&] { decode_mask(self, r, s->mask_bytes); });
  }
  if (r.has_residuals) {
    try {
      chained("DecompressionError", "Failed to load residuals: ", [&] {
        if (s->residual_bytes.empty()) throw ValueError("Residual payload is missing");
        decode_residuals(self, r, s->residual_bytes);
      });
    } catch (...) {
      py::dict d = self.attr("__dict__");
      for (const char* name : {"residuals", "_residual_backend"}) {
        if (!py::hasattr(py::type::of(self), name)) d[name] = py::none();
      }
      r.core.set_corrections(nullptr);
      throw;
    }
  }

  py::object packed_cls = py::module_::import("zemakit.reader.weightpack").attr("PackedWeights");
  const bool packed = py::isinstance(w, packed_cls);
  py::object callback = py::none();
  if (!r.decoder_pool.is_none() && r.core.backend() == Backend::kNative) {
    callback = reload_callback(packed ? w : py::object(py::none()), weights_raw, q_info);
  }
  init_model(self, callback);

  reader::WeightResidence res;
  res.backend = r.core.backend();
  res.device = r.core.device();
  res.shared_pool = py_truth(py::getattr(r.model, "uses_shared_wgpu_pool", py::bool_(false)));
  res.packed = packed;
  res.raw_bytes = static_cast<uint64_t>(py::len(weights_raw));
  res.weight_bytes = weight_bytes;
  r.estimated_bytes = static_cast<int64_t>(
      reader::resident_bytes(res, s->mask_bytes.size(), s->residual_bytes.size()));
  r.core.set_resident_bytes(static_cast<uint64_t>(r.estimated_bytes));
}

void load(py::handle self, py::handle path) {
  py::object os_path = py::module_::import("os").attr("path");
  const std::string text = py::str(path);
  if (!py_truth(os_path.attr("exists")(path))) {
    throw FileNotFoundError("Model file not found: " + text);
  }
  py::object container_cls = py::module_::import("zemakit.format").attr("Container");
  py::object read_chunk_bytes =
      py::module_::import("zemakit.format.chunk_io").attr("read_chunk_bytes");
  py::object c = container_cls.attr("open")(path);
  py::object blob, sections, meta;
  try {
    py::list chunks(c.attr("manifest").attr("chunks"));
    if (chunks.empty()) throw ValueError(text + ": container has no chunks");
    py::object entry = chunks[0];
    blob = c.attr("read_chunk")(entry.attr("file"));
    sections = read_chunk_bytes(blob);
    py::object build = reader_module().attr("_build_legacy_dataset_meta");
    meta = build("outer_meta"_a = c.attr("meta"), "chunk_meta"_a = sections.attr("chunk_meta"),
                 "chunk_entry"_a = entry);
  } catch (...) {
    c.attr("__exit__")(py::none(), py::none(), py::none());
    throw;
  }
  c.attr("__exit__")(py::none(), py::none(), py::none());
  load_chunk_bytes(self, blob, meta, sections, py::none());
}

void reset(py::handle self) {
  PyReader& r = reader_of(self);
  r.model = py::none();
  r.engine = nullptr;
  r.core.reset();
  reset_mask(self, r);
  r.dataset_meta = py::none();
  r.model_config = py::none();
  r.estimated_bytes = 0;
  r.mask_version = "0.4";
  py::module_::import("gc").attr("collect")();
  py::object torch = module_torch();
  if (!torch.is_none() && py_truth(torch.attr("cuda").attr("is_available")())) {
    torch.attr("cuda").attr("empty_cache")();
  }
}

// ---- queries ----

QueryOptions options(py::handle chunk_size, py::handle apply_mask, py::handle add_residuals) {
  QueryOptions o;
  o.chunk_size = arg_int(chunk_size, "chunk_size");
  o.apply_mask = py_truth(apply_mask);
  o.add_residuals = py_truth(add_residuals);
  return o;
}

void require_model(const PyReader& r) {
  if (r.model.is_none() || !r.core.loaded()) throw RuntimeError("Model not loaded.");
}

// Runs a query of the core reader with the GIL released throughout (a torch source takes it
// back for each batch). The engine decoder's kept weights are held meanwhile, so a switch to
// the CPU during the query never lets a Python buffer go without the GIL.
template <class F>
void run_query(const PyReader& r, F&& f) {
  std::optional<eb::KeepKept> kept;
  if (r.engine != nullptr) kept.emplace(*r.engine);
  py::gil_scoped_release nogil;
  f();
}

py::object reconstruct_window(py::handle self, py::handle t_idx, py::handle row_off,
                              py::handle col_off, py::handle height, py::handle width,
                              py::handle band_idx, py::handle chunk_size, py::handle apply_mask,
                              py::handle add_residuals, py::handle t_norm) {
  PyReader& r = reader_of(self);
  require_model(r);
  const std::optional<int64_t> t = arg_opt_int(t_idx, "t_idx");
  const std::optional<double> tn =
      t_norm.is_none() ? std::nullopt : std::optional<double>(arg_real(t_norm, "t_norm"));
  const int64_t band = arg_int(band_idx, "band_idx");
  const QueryOptions o = options(chunk_size, apply_mask, add_residuals);
  const reader::WindowPlan p =
      r.core.plan_window(r.mode, t, tn, arg_int(row_off, "row_off"), arg_int(col_off, "col_off"),
                         arg_int(height, "height"), arg_int(width, "width"), o);
  if (band == 0 || band < -1) {
    throw ValueError("band_idx counts bands from 1 (or -1 for all bands), got " +
                     std::to_string(band));
  }
  if (band > p.bands) {
    throw IndexError("index " + std::to_string(band - 1) +
                     " is out of bounds for axis 2 with size " + std::to_string(p.bands));
  }
  auto [out, span] = new_array<float>({p.height, p.width, p.bands});
  run_query(r, [&] { r.core.run_window(p, o, span); });
  if (band == -1) return out;
  return out[py::make_tuple(py::ellipsis(), band - 1)];
}

py::object get_residual(py::handle self, py::handle t_idx) {
  PyReader& r = reader_of(self);
  if (r.core.corrections() == nullptr) return py::none();
  const int64_t t = arg_int(t_idx, "t_idx");
  const reader::ChunkGeometry& g = r.core.geometry();
  g.require_shape();
  if (t < 0 || t >= g.frames) {
    throw IndexError("t_idx " + std::to_string(t) + " out of range for " +
                     std::to_string(g.frames) + " frames");
  }
  auto [out, span] = new_array<float>({g.height, g.width, g.bands});
  bool any = false;
  {
    py::gil_scoped_release nogil;
    any = r.core.residual_frame(t, span);
  }
  return any ? py::object(out) : py::object(py::none());
}

py::object reconstruct_pixel_series(py::handle self, py::handle row, py::handle col,
                                    py::handle chunk_size, py::handle apply_mask,
                                    py::handle add_residuals) {
  PyReader& r = reader_of(self);
  const int64_t rr = arg_int(row, "row"), cc = arg_int(col, "col");
  const QueryOptions o = options(chunk_size, apply_mask, add_residuals);
  require_model(r);
  r.core.check_pixel_series(r.mode, rr, cc, o);
  const reader::ChunkGeometry& g = r.core.geometry();
  auto [out, span] = new_array<float>({g.frames, g.bands});
  run_query(r, [&] { r.core.run_pixel_series(rr, cc, o, span); });
  return out;
}

// rows and cols as int64 vectors, after the shape check.
std::pair<std::vector<int64_t>, std::vector<int64_t>> point_indices(py::handle rows,
                                                                    py::handle cols) {
  py::object np = py::module_::import("numpy");
  py::array rr = np.attr("asarray")(rows, "dtype"_a = np.attr("int64"));
  py::array cc = np.attr("asarray")(cols, "dtype"_a = np.attr("int64"));
  if (!rr.attr("shape").equal(cc.attr("shape"))) {
    throw ValueError("rows and cols must have the same shape");
  }
  if (rr.ndim() != 1) throw ValueError("rows and cols must be one-dimensional");
  auto to_vec = [](const py::array& a) {
    auto c = py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(a);
    return std::vector<int64_t>(c.data(), c.data() + c.size());
  };
  return {to_vec(rr), to_vec(cc)};
}

py::object run_points(PyReader& r, const reader::PointsPlan& p, const QueryOptions& o) {
  const auto n = static_cast<py::ssize_t>(p.rows.size());
  std::vector<py::ssize_t> shape{n, p.bands};
  if (!p.single_time) shape = {n, static_cast<py::ssize_t>(p.frames.size()), p.bands};
  auto [out, span] = new_array<float>(shape);
  run_query(r, [&] { r.core.run_points(p, o, span); });
  return out;
}

py::object reconstruct_points(py::handle self, py::handle rows, py::handle cols, py::handle t_idx,
                              py::handle t_norm, py::handle chunk_size, py::handle apply_mask,
                              py::handle add_residuals) {
  PyReader& r = reader_of(self);
  require_model(r);
  auto [rr, cc] = point_indices(rows, cols);
  const QueryOptions o = options(chunk_size, apply_mask, add_residuals);
  const std::optional<int64_t> t = arg_opt_int(t_idx, "t_idx");
  const std::optional<double> tn =
      t_norm.is_none() ? std::nullopt : std::optional<double>(arg_real(t_norm, "t_norm"));
  return run_points(r, r.core.plan_points(std::move(rr), std::move(cc), t, tn, o), o);
}

py::object reconstruct_points_times(py::handle self, py::handle rows, py::handle cols,
                                    py::handle t_indices, py::handle chunk_size,
                                    py::handle apply_mask, py::handle add_residuals) {
  PyReader& r = reader_of(self);
  require_model(r);
  auto [rr, cc] = point_indices(rows, cols);
  py::object np = py::module_::import("numpy");
  py::array ti = np.attr("asarray")(t_indices, "dtype"_a = np.attr("int64"));
  if (ti.ndim() != 1 || ti.size() == 0) {
    throw ValueError("t_indices must be a non-empty one-dimensional sequence");
  }
  auto tc = py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(ti);
  std::vector<int64_t> tv(tc.data(), tc.data() + tc.size());
  const QueryOptions o = options(chunk_size, apply_mask, add_residuals);
  return run_points(r, r.core.plan_points_times(std::move(rr), std::move(cc), std::move(tv), o), o);
}

py::object reconstruct_point_series(py::handle self, py::handle rows, py::handle cols,
                                    py::handle chunk_size, py::handle apply_mask,
                                    py::handle add_residuals) {
  PyReader& r = reader_of(self);
  require_model(r);
  auto [rr, cc] = point_indices(rows, cols);
  const QueryOptions o = options(chunk_size, apply_mask, add_residuals);
  return run_points(r, r.core.plan_point_series(std::move(rr), std::move(cc), o), o);
}

py::object forward_point_coords(py::handle self, py::handle coords, py::handle chunk_size) {
  PyReader& r = reader_of(self);
  require_model(r);
  auto c = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(coords);
  if (!c) throw py::error_already_set();
  if (c.ndim() != 2 || c.shape(1) != 3) throw ValueError("coords must be an (N, 3) array");
  const int64_t n = arg_int(chunk_size, "chunk_size");
  const int64_t d = r.core.geometry().output_dim();
  auto [out, span] = new_array<float>({c.shape(0), static_cast<py::ssize_t>(d)});
  run_query(r, [&] {
    r.core.forward_points(std::span<const float>(c.data(), static_cast<size_t>(c.size())), n, span);
  });
  return out;
}

py::object denorm(py::handle self, py::handle arr, py::handle meta) {
  py::dict d = arg_dict(meta, "meta");
  if (!d.contains("data_range")) throw KeyError("data_range");
  using F32 = py::array_t<float, py::array::c_style>;
  const bool in_place = F32::check_(arr) && py::reinterpret_borrow<py::array>(arr).writeable();
  // Anything else is worked on in a float32 copy that is written back into arr.
  F32 work = in_place ? py::reinterpret_borrow<F32>(arr)
                      : F32(py::module_::import("numpy").attr("array")(arr, "dtype"_a = "float32"));
  const int64_t bands = work.ndim() == 0 ? 1 : work.shape(work.ndim() - 1);
  const reader::ChunkGeometry g =
      reader::parse_chunk_geometry(meta_json(d), Json{{"n_bands", std::max<int64_t>(bands, 1)}});
  std::span<float> span(work.mutable_data(), static_cast<size_t>(work.size()));
  {
    py::gil_scoped_release nogil;
    reader::denorm_in_place(*g.denorm, bands, span);
  }
  if (in_place) return py::reinterpret_borrow<py::object>(arr);
  if (!py::isinstance<py::array>(arr)) return work;
  arr.attr("__setitem__")(py::ellipsis(), work);
  return py::reinterpret_borrow<py::object>(arr);
}

py::tuple lonlat_to_rowcol(py::handle self, py::handle lon, py::handle lat) {
  PyReader& r = reader_of(self);
  const double x = arg_real(lon, "lon"), y = arg_real(lat, "lat");
  if (r.dataset_meta.is_none()) throw RuntimeError("dataset_meta missing. Call load() first.");
  py::dict d = r.dataset_meta;
  if (!d.contains("transform")) throw RuntimeError("GeoTransform missing in metadata.");
  reader::ChunkGeometry g;
  g.transform = quant_value_json(d["transform"]);
  const auto [row, col] = reader::lonlat_to_rowcol(g, x, y);
  return py::make_tuple(row, col);
}

}  // namespace
}  // namespace zema::pyb

PYBIND11_MODULE(reader, m) {
  using namespace zema::pyb;
  init_module(m);
  m.doc() = "The chunk reader of .zema containers.";
  // Optional: without torch only the native modes work.
  try {
    m.attr("torch") = py::module_::import("torch");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    m.attr("torch") = py::none();
  }
  py::module_::import("zemakit.format.chunk_io");

  py::dict mode_map;
  for (const auto& e : zema::reader::kModes) {
    mode_map[py::str(std::string(e.mode))] =
        py::make_tuple(zema::reader::backend_name(e.backend), std::string(e.device));
  }
  py::class_<PyReader> cls(m, "ZEMAReader", py::dynamic_attr(),
                           "Reads and reconstructs one chunk of a container.");
  cls.attr("_MODE_MAP") = mode_map;
  cls.def(py::init([](py::handle mode, py::handle pool, py::handle upload) {
            return make_reader(mode, pool, upload);
          }),
          py::arg("mode") = "native_wgpu", py::kw_only(), py::arg("decoder_pool") = py::none(),
          py::arg("gpu_quantized_upload") = true);
  // The mask and residual attributes until a load or reset writes them.
  cls.def("__getattr__", [](py::handle self, const std::string& name) -> py::object {
    if (name == "mask_is_static") return py::bool_(true);
    for (const char* attr : kMaskAttributes) {
      if (name == attr) return py::none();
    }
    throw zema::AttributeError("'ZEMAReader' object has no attribute '" + name + "'");
  });

  cls.def_property_readonly(
         "backend", [](const PyReader& r) { return zema::reader::backend_name(r.core.backend()); })
      .def_property(
          "device", [](const PyReader& r) { return r.core.device(); },
          [](PyReader& r, py::handle v) { r.core.set_device(arg_text(v, "device")); })
      .def_property_readonly("mode", [](const PyReader& r) { return r.mode; })
      .def_property_readonly("_gpu_quantized_upload",
                             [](const PyReader& r) { return r.gpu_quantized_upload; })
      .def_property_readonly("_decoder_pool", [](const PyReader& r) { return r.decoder_pool; })
      .def_property_readonly("model", [](const PyReader& r) { return r.model; })
      .def_property_readonly("model_config", [](const PyReader& r) { return r.model_config; })
      .def_property_readonly("dataset_meta", [](const PyReader& r) { return r.dataset_meta; })
      .def_property_readonly("has_residuals", [](const PyReader& r) { return r.has_residuals; })
      .def_property_readonly("quant_mode", [](const PyReader& r) { return r.quant_mode; })
      .def_property_readonly("_estimated_resident_bytes",
                             [](const PyReader& r) { return r.estimated_bytes; })
      .def_property(
          "_mask_version", [](const PyReader& r) { return r.mask_version; },
          [](PyReader& r, py::handle v) { r.mask_version = arg_text(v, "_mask_version"); })
      .def_property_readonly(
          "estimated_resident_bytes",
          [](const PyReader& r) { return static_cast<int64_t>(r.core.estimated_resident_bytes()); },
          "Bytes the loaded chunk holds, its caches counted at their bounds.");

  cls.def("load", &load, py::arg("zmc_path"), "Load the first chunk of a container file.")
      .def(
          "load_chunk_bytes",
          [](py::handle self, py::handle chunk_bytes, py::handle meta, py::handle sections,
             py::handle prepared) {
            load_chunk_bytes(self, chunk_bytes, meta, sections, prepared);
          },
          py::arg("chunk_bytes"), py::arg("dataset_meta"), py::kw_only(),
          py::arg("_prefetched_sections") = py::none(), py::arg("_prepared_weights") = py::none(),
          "Load one chunk binary with its reader dataset metadata.")
      .def("_load_weights_from_raw", &load_weights_from_raw, py::arg("weights_raw"),
           py::arg("q_info"))
      .def_static("_decode_weights_from_raw", &decode_weights_from_raw, py::arg("weights_raw"),
                  py::arg("q_info"),
                  "The flat float32 weight vector of a decompressed weights payload.")
      .def(
          "_init_model", [](py::handle self, py::object cb) { init_model(self, std::move(cb)); },
          py::arg("reload_callback") = py::none(),
          "Initialize the selected decoder from the container's flat weights.")
      .def("reset", &reset, "Release the model and the chunk's state.")
      .def("_lonlat_to_rowcol", &lonlat_to_rowcol, py::arg("lon"), py::arg("lat"))
      .def("_denorm", &denorm, py::arg("arr"), py::arg("meta"))
      .def("reconstruct_window", &reconstruct_window, py::arg("t_idx") = py::none(),
           py::arg("row_off") = 0, py::arg("col_off") = 0, py::arg("height") = 0,
           py::arg("width") = 0, py::arg("band_idx") = -1, py::arg("chunk_size") = 262144,
           py::arg("apply_mask") = true, py::arg("add_residuals") = true,
           py::arg("t_norm") = py::none())
      .def(
          "reconstruct_single_frame",
          [](py::handle self, py::handle t_idx, py::handle band_idx, py::handle chunk_size,
             py::handle apply_mask, py::handle add_residuals) {
            PyReader& r = reader_of(self);
            require_model(r);
            const zema::reader::ChunkGeometry& g = r.core.geometry();
            g.require_shape();
            return reconstruct_window(self, t_idx, py::int_(0), py::int_(0), py::int_(g.height),
                                      py::int_(g.width), band_idx, chunk_size, apply_mask,
                                      add_residuals, py::none());
          },
          py::arg("t_idx"), py::arg("band_idx") = -1, py::arg("chunk_size") = 262144,
          py::arg("apply_mask") = true, py::arg("add_residuals") = true)
      .def("get_residual", &get_residual, py::arg("t_idx"))
      .def("reconstruct_pixel_series", &reconstruct_pixel_series, py::arg("row"), py::arg("col"),
           py::arg("chunk_size") = 65536, py::arg("apply_mask") = true,
           py::arg("add_residuals") = true)
      .def("_forward_point_coords", &forward_point_coords, py::arg("coords"), py::arg("chunk_size"))
      .def("reconstruct_points", &reconstruct_points, py::arg("rows"), py::arg("cols"),
           py::kw_only(), py::arg("t_idx") = py::none(), py::arg("t_norm") = py::none(),
           py::arg("chunk_size") = 262144, py::arg("apply_mask") = true,
           py::arg("add_residuals") = true)
      .def("reconstruct_points_times", &reconstruct_points_times, py::arg("rows"), py::arg("cols"),
           py::arg("t_indices"), py::kw_only(), py::arg("chunk_size") = 262144,
           py::arg("apply_mask") = true, py::arg("add_residuals") = true)
      .def("reconstruct_point_series", &reconstruct_point_series, py::arg("rows"), py::arg("cols"),
           py::kw_only(), py::arg("chunk_size") = 262144, py::arg("apply_mask") = true,
           py::arg("add_residuals") = true);

#ifdef ZEMA_READER_MASKS
  register_mask_methods(m, cls);
#endif
}
