// zemakit.reader.reader: ZEMAReader, the reader of one chunk. Loading, the state, checks,
// query assembly, block unpacking, de-normalisation and time rules are core's (ChunkReader,
// load_chunk); this file converts arguments and results, keeps the caller's live metadata
// dict, and gives the core load its decoder classes: the native adapter's core decoder, shown
// to Python as an EngineDecoder, and the torch network of zemakit.reader._tcnn, wrapped as
// FieldSources. Loads and queries run with the GIL released.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bindings/common/py.h"
#include "bindings/common/python_forward.h"
#include "bindings/common/python_devices.h"
#include "bindings/format/chunk_records.h"
#include "bindings/reader/engine/decoder_object.h"
#include "bindings/reader/engine/python_pool.h"
#include "bindings/reader/py_reader.h"
#include "bindings/reader/quant_info.h"
#include "zema/base/output.h"
#include "zema/codec/weights.h"
#include "zema/format/chunk_io.h"
#include "zema/format/zstd.h"
#include "zema/reader/chunk_load.h"
#include "zema/reader/chunk_reader.h"
#include "zema/reader/dataset_meta.h"
#include "zema/reader/preparation.h"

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

// The native engine adapter (zemakit.reader.engine_decoder.EngineDecoder), called in core:
// answers land in the reader's span and no call takes the GIL (an engine stand-in under the
// adapter takes it by itself).
class CoreEngineSource final : public FieldSource {
 public:
  // `d` must be the decoder inside `model`: core_ is a bare reference, and model_ is what keeps
  // its target alive for as long as the reader uses this source.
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
  GilHeld<> model_;  // owns core_
  engine::EngineDecoder& core_;
  int64_t out_dim_;
};

// The torch network of the "tcnn" back end, through its Python forward (zemakit.reader._tcnn).
class TorchSource final : public FieldSource {
 public:
  TorchSource(py::object forward, std::string device, int64_t out_dim)
      : forward_(std::move(forward), out_dim, /*writable_coords=*/true),
        device_(std::move(device)),
        out_dim_(out_dim) {}
  int64_t output_dim() const override { return out_dim_; }
  bool native() const override { return false; }

  void forward(std::span<const float> coords, std::span<float> out) override {
    forward_.forward(coords, out);
  }
  void forward_rows(std::span<const float> coords, int64_t columns,
                    std::span<float> out) override {
    forward_.forward_rows(coords, columns, out);
  }
  // Window queries are refused for this back end, so its windows have to reach forward() or
  // forward_rows() as coordinates.
  void forward_window(const engine::WindowQuery&, std::span<float>) override {
    throw RuntimeError("the torch network decodes windows from coordinates");
  }
  std::string device() const override { return device_; }
  std::string last_device() const override { return std::string(); }

 private:
  PythonForward forward_;
  std::string device_;
  int64_t out_dim_;
};

py::module_ reader_module() { return py::module_::import("zemakit.reader.reader"); }

// The module attribute is read at each call and not cached, so a `torch` replaced on the module
// after import takes effect. It is None when the import failed, and a missing attribute counts as
// None too.
py::object module_torch() {
  py::object t = py::getattr(reader_module(), "torch", py::none());
  return t;
}

// Python's own exception for a C++ error: the call runs through pybind11's dispatcher, so
// the registered translator gives it its Python type and text.
template <class F>
void as_python_call(F&& f) {
  // The lambda becomes a temporary Python callable that is called at once, so capturing by
  // reference is enough. The caller sees a failure as py::error_already_set. The GIL must be held.
  py::cpp_function([&] { f(); })();
}

// The metadata keys the core reads, as JSON; numpy values through tolist(), datetimes and
// other timestamps as their text.
Json meta_json(py::handle meta) {
  Json out = Json::object();
  // Anything but a dict, such as the None that dataset_meta holds before a load, gives an empty
  // object and no error.
  if (!PyDict_Check(meta.ptr())) return out;
  py::dict d = py::reinterpret_borrow<py::dict>(meta);
  auto text_of = [](py::handle v) -> Json {
    if (PyUnicode_Check(v.ptr())) return Json(utf8_of(v));
    return Json(std::string(py::str(v)));
  };
  for (const char* key : {"shape", "t_norms", "norm_mode", "data_range", "transform",
                          "local_planar_params", "local_xyz_params"}) {
    if (!d.contains(key)) continue;
    py::object v = d[key];
    // A norm_mode that is not a number becomes null where other keys would be converted as they
    // stand: the string "minmax" or None ends as null, while 1 or a numpy integer stays a number.
    if (std::string_view(key) == "norm_mode" && !PyNumber_Check(v.ptr())) {
      out[key] = nullptr;
      continue;
    }
    out[key] = quant_value_json(v);
  }
  // Python truth decides here, so 1 or a numpy bool becomes a plain JSON true.
  if (d.contains("use_log")) out["use_log"] = py_truth(d["use_log"]);
  for (const char* key : {"global_start_date", "global_end_date"}) {
    if (d.contains(key)) out[key] = text_of(d[key]);
  }
  if (d.contains("timestamps")) {
    Json list = Json::array();
    // Any iterable will do, and the order is kept; each entry is turned to text on its own, so
    // strings and datetimes may be mixed in one list.
    for (py::handle item : py::iter(d["timestamps"])) list.push_back(text_of(item));
    out["timestamps"] = std::move(list);
  }
  return out;
}

// The reference points into the Python object, so it is valid while `self` lives. An object that
// is not a ZEMAReader makes the cast throw.
PyReader& reader_of(py::handle self) { return self.cast<PyReader&>(); }

// ---- mask and residual decoding ----
// The mask and residual half: ZEMAReader's mask and residual methods and attributes, the
// outlier backend class and the dataset metadata builder.
#include "bindings/reader/reader_masks.h"

// ---- construction ----

PyReader* make_reader(py::handle mode_arg, py::handle decoder_pool, py::handle upload) {
  // The text is made for any argument because the error message quotes it: mode=3 is reported as
  // "3". The lookup itself takes exact str objects, so a str subclass is refused even when its
  // text names a mode.
  const std::string mode_text =
      PyUnicode_Check(mode_arg.ptr()) ? utf8_of(mode_arg) : std::string(py::str(mode_arg));
  std::optional<reader::ModeEntry> entry;
  if (PyUnicode_CheckExact(mode_arg.ptr())) entry = reader::find_mode(mode_text);
  if (!entry) throw ValueError(reader::invalid_mode_message(mode_text));
  // The needs of this back end are checked at construction, from torch to tinycudann to a CUDA
  // device, so a missing piece shows up with its own message here and not in the middle of a load.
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
      // An ImportError is replaced by the longer message and kept as its cause; any other
      // exception raised while importing passes through unchanged. raise_from sets Python's error
      // indicator, and the throw below carries it out through C++.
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
  // The upload flag is on by default in the Python signature, so for other modes it is quietly
  // turned off here. A decoder_pool, which has to be given on purpose, raises for those modes
  // instead.
  const bool quantized = py_truth(upload) && wgpu;
  if (!decoder_pool.is_none() && !wgpu) {
    throw ValueError("decoder_pool is only supported by mode='native_wgpu'");
  }
  // All argument checks come before this allocation. Ownership of the returned pointer passes to
  // pybind11 through py::init, which deletes it together with the Python object.
  auto* r = new PyReader(entry->backend, std::string(entry->device));
  r->mode = std::string(entry->mode);
  r->gpu_quantized_upload = quantized;
  r->decoder_pool = py::reinterpret_borrow<py::object>(decoder_pool);
  return r;
}

// ---- weights ----

py::array_t<float> decode_weights_from_raw(py::handle raw, py::handle info) {
  // Exact types are asked for, so subclasses of bytes and dict are refused as well.
  if (!PyBytes_CheckExact(raw.ptr())) throw_arg_type("weights_raw", "bytes", raw);
  if (!PyDict_CheckExact(info.ptr())) throw_arg_type("q_info", "dict", info);
  const Json q = quant_info_json(py::reinterpret_borrow<py::dict>(info));
  // bytes are immutable, so the view stays valid without the GIL.
  const std::string_view bytes(PyBytes_AS_STRING(raw.ptr()),
                               static_cast<size_t>(PyBytes_GET_SIZE(raw.ptr())));
  // The layout comes first because its count sizes the NumPy array, which has to be allocated with
  // the GIL held. Decoding then writes straight into that array without the GIL: a count of 1000
  // gives one float32 vector of length 1000 and no intermediate copy.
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
  // With quantised upload the weights stay packed when they can. A ValueError from packed_weights,
  // whether raised in Python or thrown in C++, means they cannot, and the flat float32 path below
  // takes over; other errors reach the caller. Either way the result lands in w_f32, which
  // init_model reads.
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

// A float32 view of core-held weights, kept alive by the array. Writable for torch, which
// refuses read-only arrays; nothing writes to it (the network copies the values).
py::object weights_array(engine::WeightsPtr w) {
  // Packed weights hold no flat floats to point at, so they are decoded first. Since `w` is
  // replaced, the capsule below keeps the decoded weights alive and not the packed ones.
  if (w->packed()) w = w->decode();
  const std::span<const float> v = w->values();
  py::capsule keep(new engine::WeightsPtr(w),
                   [](void* p) { delete static_cast<engine::WeightsPtr*>(p); });
  // Passing `keep` as the base makes the array a view onto v.data() without copying. The capsule
  // owns its own copy of the pointer, so the floats last as long as the array, even after the core
  // lets them go.
  return py::array_t<float>({static_cast<py::ssize_t>(v.size())}, {sizeof(float)},
                            const_cast<float*>(v.data()), keep);
}

// ---- model set-up ----

// The decoder classes of the two back ends, for the core load: the native adapter's core
// decoder, shown to Python as an EngineDecoder, or the torch network of zemakit.reader._tcnn.
// Built with the GIL held; build() takes it only for what is Python.
class PyModelBuilder final : public reader::ModelBuilder {
 public:
  // Provider and pool are fetched here, with the GIL held, because build() creates the core
  // decoder without it. For the torch back end both stay empty. `self` is borrowed: the builder is
  // a local of init_model or load_sections and must not outlive that call.
  PyModelBuilder(py::handle self, PyReader& r) : self_(self), r_(r) {
    if (r.core.backend() == Backend::kNative) {
      py::module_::import(kEngineModule);  // registers the EngineDecoder type
      provider_ = python_provider(kEngineModule);
      pool_ = eb::pool_from_python(r.decoder_pool);
    }
  }

  std::shared_ptr<FieldSource> build(Backend backend, const Json& config,
                                     const std::string& device, const engine::WeightsPtr& w,
                                     const engine::WeightSource& reload) override {
    // The output dimension is taken from the reader's geometry at this moment, so the geometry has
    // to be set before the core asks for a model.
    const int64_t out_dim = r_.core.geometry().output_dim();
    if (backend == Backend::kTcnn) return build_tcnn(config, device, w, out_dim);
    auto core = std::make_shared<engine::EngineDecoder>(config, device, provider_, pool_);
    py::object model;
    {
      py::gil_scoped_acquire gil;
      auto d = std::make_unique<eb::Decoder>();
      d->core = core;
      model = py::cast(std::move(d));
      // The model and its engine pointer are set together because the pointer leads into the
      // object that r_.model owns; run_query relies on the pair. They are set before the weights
      // are loaded, which is why require_model also asks core.loaded() and does not trust a
      // non-None model alone.
      r_.model = model;
      r_.engine = eb::decoder_of(model);
    }
    engine::LoadOptions options;
    options.copy_fallback = false;
    options.reload_callback = reload;
    // The weights are loaded with the GIL released. A reload callback that comes from Python takes
    // the GIL by itself, as the one made in init_model does.
    core->load_weights(w, options);
    py::gil_scoped_acquire gil;
    return std::make_shared<CoreEngineSource>(model, *r_.engine, out_dim);
  }

 private:
  static constexpr const char* kEngineModule = "zemakit.reader.engine_decoder";

  std::shared_ptr<FieldSource> build_tcnn(const Json& config, const std::string& device,
                                          const engine::WeightsPtr& w, int64_t out_dim) {
    // The GIL is held from the first line to the last, since building the network, viewing the
    // weights and wrapping the forward all touch Python objects.
    py::gil_scoped_acquire gil;
    // Torch is looked up again although make_reader checked it, because the module attribute can
    // have changed between construction and load.
    if (module_torch().is_none()) throw ImportError("mode='tcnn_cuda' requires PyTorch");
    py::module_ tcnn = py::module_::import("zemakit.reader._tcnn");
    py::object net = tcnn.attr("build_network")(self_, from_json(config), weights_array(w), device);
    r_.model = net;
    // There is no engine decoder behind this model. A null pointer makes run_query skip its hold
    // on kept weights, and it also clears a pointer left by an earlier model.
    r_.engine = nullptr;
    return std::make_shared<TorchSource>(tcnn.attr("NetworkForward")(net, device), device,
                                         out_dim);
  }

  py::handle self_;
  PyReader& r_;
  engine::ProviderPtr provider_;
  engine::SharedPoolPtr pool_;
};

// Runs `f` (a core load step) with the GIL released and the engine classes in scope. A
// DecompressionError with a nested cause is raised as Python's, chained to that cause.
template <class F>
void run_load(F&& f) {
  // The failure is stored and looked at after the inner block, when the GIL is held again and the
  // engine scope has closed, because turning it into a Python exception needs the interpreter.
  std::exception_ptr failure;
  {
    EngineClassScope engines("zemakit.reader.engine_decoder");
    py::gil_scoped_release nogil;
    try {
      f();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (!failure) return;
  try {
    // Only DecompressionError is caught below; every other type leaves the function as it was
    // thrown, with its type and text intact.
    std::rethrow_exception(failure);
  } catch (const DecompressionError& e) {
    std::exception_ptr cause;
    try {
      // This throws the nested exception if there is one and otherwise does nothing. `cause` then
      // stays null, and the bare `throw` below sends the DecompressionError on without a chain.
      std::rethrow_if_nested(e);
    } catch (...) {
      cause = std::current_exception();
    }
    if (!cause) throw;
    // The C++ cause is passed through as_python_call to obtain the Python exception it maps to;
    // the lambda hands that exception back as a value. The final throw in the lambda is there for
    // a call that returns without raising.
    py::error_already_set py_cause = [&] {
      try {
        as_python_call([&] { std::rethrow_exception(cause); });
      } catch (py::error_already_set& c) {
        return std::move(c);
      }
      throw RuntimeError("the cause of a failed load raised nothing");
    }();
    // Python sees the equivalent of `raise DecompressionError(text) from cause`, so both
    // tracebacks are shown. raise_from just sets the error indicator, hence the throw that
    // follows.
    py::raise_from(py_cause, package_exception("DecompressionError").ptr(), e.what());
    throw py::error_already_set();
  }
}

void init_model(py::handle self, py::object callback) {
  PyReader& r = reader_of(self);
  // model_config is filled by a load, so calling _init_model on a fresh or reset reader ends here.
  if (!PyDict_Check(r.model_config.ptr()))
    throw RuntimeError("model_config missing. Call load() first.");
  const Json cfg = to_json(r.model_config);
  const Json meta = meta_json(r.dataset_meta);
  // The weights are those that _load_weights_from_raw left in w_f32; a missing attribute is
  // treated like None.
  const engine::WeightsPtr w = weights_from_python(py::getattr(self, "w_f32", py::none()));
  engine::WeightSource reload;
  if (!callback.is_none()) {
    auto held = python_ref(callback);
    // The callback can be invoked while the GIL is released, as it is during run_load, so it takes
    // the GIL before calling into Python. Without a callback `reload` stays an empty function.
    reload = [held] {
      py::gil_scoped_acquire gil;
      return weights_from_python((*held)());
    };
  }
  PyModelBuilder builder(self, r);
  run_load([&] { reader::set_up_model(r.core, cfg, meta, w, reload, builder); });
  // Reached after a successful set-up alone: when run_load throws, w_f32 keeps the weights and the
  // call can be repeated.
  self.attr("w_f32") = py::none();
}

// ---- loading ----

// The load's findings as the reader's attributes, also after a load that failed part way.
void keep_result(py::handle self, PyReader& r, py::dict meta, const reader::LoadResult& res,
                 bool complete) {
  if (res.model_config.is_null()) return;  // the load failed before its first step
  r.model_config = from_json(res.model_config);
  // The dict is stored by reference, so the t_norms added below show in dataset_meta too, and
  // later changes to the dict are seen by lonlat_to_rowcol.
  r.dataset_meta = meta;
  if (res.t_norms) {
    py::list list;
    for (double v : *res.t_norms) list.append(v);
    meta["t_norms"] = list;
  }
  r.has_residuals = res.has_residuals;
  self.attr("residual_info") = from_json(res.residual_info);
  r.mask_version = "0.9";
  r.quant_mode = from_json(res.quant_mode);
  // Fixed by a complete load only; a failed one leaves the previous estimate.
  if (complete) r.estimated_bytes = static_cast<int64_t>(res.resident_bytes);
}

void load_sections(py::handle self, const format::ChunkSections& s, py::handle dataset_meta,
                   py::handle prepared) {
  PyReader& r = reader_of(self);
  py::dict meta = arg_dict(dataset_meta, "dataset_meta");
  reader::LoadRequest req;
  // The request holds a bare pointer, so the sections must stay alive until run_load returns. Both
  // callers see to that by holding them in a local.
  req.sections = &s;
  req.dataset_meta = meta_json(meta);
  req.gpu_quantized_upload = r.gpu_quantized_upload;
  req.shared_pool = !r.decoder_pool.is_none();
  // `prepared` takes three forms: a core PreparedChunk, None for decoding from the sections, or an
  // iterable of two items, the raw payload and the weights.
  if (py::isinstance<reader::PreparedChunk>(prepared)) {
    // A dataset's prepared chunk: its buffers are shared, not copied.
    auto p = prepared.cast<std::shared_ptr<reader::PreparedChunk>>();
    // The raw payload is read from `p` before the next line moves `p` away; swapping the two would
    // dereference an empty pointer.
    req.prepared_raw = p->weights_raw;
    req.prepared_weights = reader::prepared_host_weights(std::move(p));
  } else if (!prepared.is_none()) {
    py::list pair(py::reinterpret_borrow<py::object>(prepared));
    // The messages follow Python's own tuple unpacking: one item gives "not enough values to
    // unpack (expected 2, got 1)", and three give "too many values to unpack (expected 2)".
    if (pair.size() != 2) {
      throw ValueError(pair.size() < 2 ? "not enough values to unpack (expected 2, got " +
                                             std::to_string(pair.size()) + ")"
                                       : "too many values to unpack (expected 2)");
    }
    // The raw payload gets a string of its own here, so the request does not depend on the
    // caller's bytes object once the load runs without the GIL.
    req.prepared_raw = std::make_shared<const std::string>(arg_bytes(pair[0], "weights_raw"));
    req.prepared_weights = weights_from_python(pair[1]);
  }
  PyModelBuilder builder(self, r);
  reader::LoadResult res;
  try {
    run_load([&] { reader::load_chunk(r.core, req, builder, res); });
  } catch (...) {
    // What a failed load found out before it stopped is still recorded, so model_config and
    // dataset_meta can be inspected. The original exception then goes on, and w_f32 is left as it
    // was.
    keep_result(self, r, meta, res, false);
    throw;
  }
  keep_result(self, r, meta, res, true);
  self.attr("w_f32") = py::none();
}

void load_chunk_bytes(py::handle self, py::handle chunk_bytes, py::handle dataset_meta,
                      py::handle prefetched, py::handle prepared) {
  // With sections parsed beforehand, chunk_bytes is not looked at, not even for its type. The
  // import makes sure the ChunkSections type is registered before the object is unpacked, and
  // `keep` holds it until the load is over.
  if (!prefetched.is_none()) {
    py::module_::import("zemakit.format.chunk_io");
    py::object keep = py::reinterpret_borrow<py::object>(prefetched);
    load_sections(self, chunk_sections_of(keep), dataset_meta, prepared);
    return;
  }
  // The blob is an owned string, so parsing can go on without the GIL whatever happens to the
  // caller's object.
  const std::string blob = arg_bytes(chunk_bytes, "chunk_bytes");
  format::ChunkSections s;
  {
    py::gil_scoped_release nogil;
    s = format::read_chunk_bytes(blob);
  }
  load_sections(self, s, dataset_meta, prepared);
}

// The module's own _build_legacy_dataset_meta, to tell whether a caller replaced it.
py::object& builtin_dataset_meta() {
  // A reference is returned so that module initialisation can store the function here once; load()
  // then compares by identity. A static py::object by value would be destroyed at process exit,
  // possibly after the interpreter is gone.
  static py::object* f = new py::object();  // never destroyed: the interpreter owns it
  return *f;
}

void load(py::handle self, py::handle path) {
  // str() comes first, so a pathlib path works as well as plain text.
  const std::string text = checked_path(py::str(path));
  reader::ContainerChunk c;
  {
    py::gil_scoped_release nogil;
    c = reader::read_first_chunk(text);
  }
  py::object meta;
  py::object build = reader_module().attr("_build_legacy_dataset_meta");
  // While the module still has its own builder, the metadata is built in core and no Python
  // records are created. Any other object under that name, even one that behaves the same, takes
  // the slower branch.
  if (build.is(builtin_dataset_meta())) {
    meta = from_json(reader::build_legacy_dataset_meta(*c.meta, c.sections.chunk_meta, c.entry,
                                                       c.overlap, c.t_overlap));
  } else {
    // A replacement sees the records as the container would give them, and the overlaps only
    // where the container has them, so one that takes the three records alone still works.
    py::module_::import("zemakit.format.meta");
    py::module_::import("zemakit.format.manifest");
    py::module_::import("zemakit.format.chunk_io");
    py::dict kwargs;
    kwargs["outer_meta"] = py::cast(c.meta);
    // The records are copied into shared objects of their own, so a replacement may keep them
    // after this function returns, and c.sections stays whole for the load below.
    kwargs["chunk_meta"] = py::cast(std::make_shared<format::ChunkMeta>(c.sections.chunk_meta));
    kwargs["chunk_entry"] = py::cast(std::make_shared<format::ChunkEntry>(c.entry));
    if (c.overlap != 0) kwargs["overlap"] = c.overlap;
    if (c.t_overlap != 0) kwargs["t_overlap"] = c.t_overlap;
    meta = build(**kwargs);
  }
  // `c` is a local that lives until the load returns, which the pointer in the load request needs.
  // The None means the weights come from the sections and not from prepared buffers. A replacement
  // builder's result must pass the dict check there.
  load_sections(self, c.sections, meta, py::none());
}

void reset(py::handle self) {
  PyReader& r = reader_of(self);
  r.model = py::none();
  // The pointer leads into the model released just above, so it is cleared with it. A core source
  // holds its own reference to the model, so the decoder itself goes no earlier than core.reset().
  // Mode, decoder pool and upload flag are not touched here, which lets the same reader load
  // again.
  r.engine = nullptr;
  r.core.reset();
  reset_mask_state(self, r);
  r.dataset_meta = py::none();
  r.model_config = py::none();
  r.estimated_bytes = 0;
  r.mask_version = "0.4";
  // Collecting comes before empty_cache() because tensors caught in reference cycles still occupy
  // their memory until then, and torch hands back just the cached blocks that nothing occupies.
  py::module_::import("gc").attr("collect")();
  py::object torch = module_torch();
  if (!torch.is_none() && py_truth(torch.attr("cuda").attr("is_available")())) {
    torch.attr("cuda").attr("empty_cache")();
  }
}

// ---- queries ----

QueryOptions options(py::handle chunk_size, py::handle apply_mask, py::handle add_residuals) {
  // All three arguments are converted here, with the GIL held, so that the query works on plain
  // C++ values afterwards.
  QueryOptions o;
  o.chunk_size = arg_int(chunk_size, "chunk_size");
  o.apply_mask = py_truth(apply_mask);
  o.add_residuals = py_truth(add_residuals);
  return o;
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
  // Planning comes before the band check because the upper limit, p.bands, is known from the plan
  // alone. It also comes before the output is allocated, so a refused request costs no memory.
  const reader::WindowPlan p =
      r.core.plan_window(r.mode, t, tn, arg_int(row_off, "row_off"), arg_int(col_off, "col_off"),
                         arg_int(height, "height"), arg_int(width, "width"), o);
  // Bands count from 1 and -1 asks for all of them, which leaves 0 and anything below -1 without a
  // meaning.
  if (band == 0 || band < -1) {
    throw ValueError("band_idx counts bands from 1 (or -1 for all bands), got " +
                     std::to_string(band));
  }
  if (band > p.bands) {
    // The text mirrors NumPy's indexing error and so uses the zero-based index: band 5 of 4 reads
    // "index 4 is out of bounds for axis 2 with size 4".
    throw IndexError("index " + std::to_string(band - 1) +
                     " is out of bounds for axis 2 with size " + std::to_string(p.bands));
  }
  // The output has room for all bands even when one is wanted, because the decoder answers them
  // together.
  auto [out, span] = new_array<float>({p.height, p.width, p.bands});
  run_query(r, [&] { r.core.run_window(p, o, span); });
  if (band == -1) return out;
  // Band 2 picks index 1 of the last axis, so (height, width, bands) becomes (height, width). The
  // result is a view and keeps the full array in memory for as long as it is held.
  return out[py::make_tuple(py::ellipsis(), band - 1)];
}

py::object get_residual(py::handle self, py::handle t_idx) {
  PyReader& r = reader_of(self);
  // A chunk without corrections answers None before t_idx is even converted, so no index is out of
  // range for it.
  if (r.core.corrections() == nullptr) return py::none();
  const int64_t t = arg_int(t_idx, "t_idx");
  const reader::ChunkGeometry& g = r.core.geometry();
  g.require_shape();
  // Negative indices do not count from the end as in Python: with 10 frames, 0 to 9 are valid and
  // -1 raises.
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
  // The zero-size answer is None and not an array: when residual_frame reports nothing for this
  // frame, the array allocated above is dropped.
  return any ? py::object(out) : py::object(py::none());
}

py::object reconstruct_pixel_series(py::handle self, py::handle row, py::handle col,
                                    py::handle chunk_size, py::handle apply_mask,
                                    py::handle add_residuals) {
  PyReader& r = reader_of(self);
  const int64_t rr = arg_int(row, "row"), cc = arg_int(col, "col");
  const QueryOptions o = options(chunk_size, apply_mask, add_residuals);
  require_model(r);
  // The request is checked before the geometry sizes the output of one row per frame and one
  // column per band: 12 frames of 4 bands give (12, 4).
  r.core.check_pixel_series(r.mode, rr, cc, o);
  const reader::ChunkGeometry& g = r.core.geometry();
  auto [out, span] = new_array<float>({g.frames, g.bands});
  run_query(r, [&] { r.core.run_pixel_series(rr, cc, o, span); });
  return out;
}

// rows and cols as int64 vectors, after the shape check.
std::pair<std::vector<int64_t>, std::vector<int64_t>> point_indices(py::handle rows,
                                                                    py::handle cols) {
  py::object np = numpy();
  // asarray lets lists and arrays of other number types through by casting them to int64, so a
  // float index of 1.7 becomes 1.
  py::array rr = np.attr("asarray")(rows, "dtype"_a = np.attr("int64"));
  py::array cc = np.attr("asarray")(cols, "dtype"_a = np.attr("int64"));
  // Shapes are compared before dimensions: (2, 1) against (2,) is reported as a mismatch, two (2,
  // 1) arrays as not one-dimensional. Scalars have no dimension and are refused by the second
  // check.
  if (!rr.attr("shape").equal(cc.attr("shape"))) {
    throw ValueError("rows and cols must have the same shape");
  }
  if (rr.ndim() != 1) throw ValueError("rows and cols must be one-dimensional");
  auto to_vec = [](const py::array& a) {
    // The indices are copied out in C order, so a strided or foreign-layout array is read
    // correctly, and the plan no longer depends on NumPy memory once the GIL is released.
    auto c = as_c_array<int64_t>(a);
    return std::vector<int64_t>(c.data(), c.data() + c.size());
  };
  return {to_vec(rr), to_vec(cc)};
}

py::object run_points(PyReader& r, const reader::PointsPlan& p, const QueryOptions& o) {
  const auto n = static_cast<py::ssize_t>(p.rows.size());
  // The time axis exists unless the plan is for a single time: 5 points with 4 bands give (5, 4)
  // for one time, but (5, 3, 4) for three frames. All three point queries meet here, so their
  // result shapes are settled in one place.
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
  // The index vectors are moved into the plan and are empty afterwards. The same options go to
  // planning and to running, so both work from the same settings.
  return run_points(r, r.core.plan_points(std::move(rr), std::move(cc), t, tn, o), o);
}

py::object reconstruct_points_times(py::handle self, py::handle rows, py::handle cols,
                                    py::handle t_indices, py::handle chunk_size,
                                    py::handle apply_mask, py::handle add_residuals) {
  PyReader& r = reader_of(self);
  require_model(r);
  auto [rr, cc] = point_indices(rows, cols);
  py::object np = numpy();
  py::array ti = np.attr("asarray")(t_indices, "dtype"_a = np.attr("int64"));
  // An empty list of times is refused here, as is a single number, which would arrive with no
  // dimension. The order given, repeats included, is what the plan receives.
  if (ti.ndim() != 1 || ti.size() == 0) {
    throw ValueError("t_indices must be a non-empty one-dimensional sequence");
  }
  auto tc = as_c_array<int64_t>(ti);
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
  // The core reads one flat span, so the coordinates must be contiguous float32 in row order:
  // point i starts at element 3 * i. `c` holds that buffer while the query runs without the GIL.
  auto c = as_c_array<float>(coords);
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
  // Working in place needs three things at once: float32, C order without gaps, and write access.
  // A float64 array, a transposed view or a list takes the copy.
  const bool in_place = F32::check_(arr) && py::reinterpret_borrow<py::array>(arr).writeable();
  // Anything else is worked on in a float32 copy that is written back into arr.
  F32 work = in_place ? py::reinterpret_borrow<F32>(arr)
                      : F32(numpy().attr("array")(arr, "dtype"_a = "float32"));
  // The last axis is taken as the bands: (2, 3, 4) has 4, and a scalar counts as one. The geometry
  // is told at least 1, so an empty last axis still parses.
  const int64_t bands = work.ndim() == 0 ? 1 : work.shape(work.ndim() - 1);
  const reader::ChunkGeometry g =
      reader::parse_chunk_geometry(meta_json(d), Json{{"n_bands", std::max<int64_t>(bands, 1)}});
  std::span<float> span(work.mutable_data(), static_cast<size_t>(work.size()));
  {
    py::gil_scoped_release nogil;
    reader::denorm_in_place(*g.denorm, bands, span);
  }
  if (in_place) return py::reinterpret_borrow<py::object>(arr);
  // A list or scalar has no array to write back to, so it gets the float32 result as a new array.
  // An array is filled through `arr[...] = work`, keeping its own dtype and identity: a float64
  // input comes back as the same float64 object, with values of float32 precision.
  if (!py::isinstance<py::array>(arr)) return work;
  arr.attr("__setitem__")(py::ellipsis(), work);
  return py::reinterpret_borrow<py::object>(arr);
}

py::tuple lonlat_to_rowcol(py::handle self, py::handle lon, py::handle lat) {
  PyReader& r = reader_of(self);
  const double x = arg_real(lon, "lon"), y = arg_real(lat, "lat");
  // The metadata is enough here, no model is asked for, so this also works after a load that
  // failed once its metadata had been kept.
  if (r.dataset_meta.is_none()) throw RuntimeError("dataset_meta missing. Call load() first.");
  py::dict d = r.dataset_meta;
  if (!d.contains("transform")) throw RuntimeError("GeoTransform missing in metadata.");
  // A bare geometry carries the transform and nothing else. It is read anew from the live dict at
  // each call, so a changed "transform" entry counts at once.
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
    // module_torch() reads this attribute later, so it must exist in either case. Just an
    // ImportError counts as torch being absent; an installation that fails in another way stops
    // the import of this module too.
    m.attr("torch") = py::module_::import("torch");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    m.attr("torch") = py::none();
  }
  // Importing the module registers the ChunkSections type that load_chunk_bytes takes.
  py::module_::import("zemakit.format.chunk_io");

  // A copy of the core's mode table for Python, each mode mapped to its back end name and device.
  // make_reader looks modes up in core, so editing this dict changes no behaviour.
  py::dict mode_map;
  for (const auto& e : zema::reader::kModes) {
    mode_map[py::str(std::string(e.mode))] =
        py::make_tuple(zema::reader::backend_name(e.backend), std::string(e.device));
  }
  // dynamic_attr gives instances a __dict__, which self.attr("w_f32") = ... needs, since PyReader
  // has no such field.
  py::class_<PyReader> cls(m, "ZEMAReader", py::dynamic_attr(),
                           "Reads and reconstructs one chunk of a container.");
  cls.attr("_MODE_MAP") = mode_map;
  cls.def(py::init([](py::handle mode, py::handle pool, py::handle upload) {
            return make_reader(mode, pool, upload);
          }),
          py::arg("mode") = "native_wgpu", py::kw_only(), py::arg("decoder_pool") = py::none(),
          py::arg("gpu_quantized_upload") = true);
  // The two size properties differ: _estimated_resident_bytes returns the figure stored by the
  // last complete load, or 0 after a reset, while estimated_resident_bytes asks the core anew at
  // each access.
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
            // A frame is a window at offset 0, 0 with the chunk's full height and width: a 256 by
            // 256 chunk asks for (0, 0, 256, 256). The model check is needed here as well, because
            // the geometry is read before reconstruct_window makes its own check.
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

  // The shared_ptr holder is what lets load_sections take a share of the buffers. No constructor
  // is bound, so Python code can pass such an object along but not create one.
  py::class_<zema::reader::PreparedChunk, std::shared_ptr<zema::reader::PreparedChunk>>(
      m, "_PreparedPayload", "A prepared chunk as a dataset hands it to its reader's load.");
  // This has to run before the next line, which reads _build_legacy_dataset_meta from the module.
  // Storing that object now, before a caller can replace it, gives load() the original to compare
  // with.
  register_mask_methods(m, cls);
  builtin_dataset_meta() = m.attr("_build_legacy_dataset_meta");
}
