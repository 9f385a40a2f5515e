// zemakit.reader.engine_decoder: the decoding adapters of core (zema/engine/engine_decoder.h,
// decoder_pool.h, upload.h) with their Python surface. The engine module is bound once at
// import (optional); its classes are looked up on it at every build, so the built-in ones run
// in core without Python and a stand-in put in their place is wrapped.
#include "zema/engine/engine_decoder.h"

#include "bindings/common/call_arrays.h"
#include "bindings/common/py.h"
#include "bindings/common/python_devices.h"
#include "bindings/reader/engine/decoder_object.h"
#include "bindings/reader/engine/profile.h"
#include "bindings/reader/engine/python_pool.h"
#include "zema/engine/query_bounds.h"
#include "zema/engine/upload.h"
#include "zema/engine/wgpu_adapter.h"

namespace py = pybind11;
namespace engine = zema::engine;
namespace eb = zema::pyb::engine_binding;
using zema::pyb::arg_int;
using zema::pyb::arg_real;
using zema::pyb::arg_text;
using zema::pyb::CallArrays;

namespace {

// Device classes, engine entry points and `HAS_NATIVE` are looked up on the Python module of this
// name, so it must stay the full import path of the module defined at the end.
constexpr const char* kModuleName = "zemakit.reader.engine_decoder";
using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;
using Pool = engine::WgpuDecoderPool;
// Opened around each core call that may build a device (see python_devices.h).
using EngineClasses = zema::pyb::EngineClassScope;

// Made anew for each pool and each decoder; both keep working with the one passed at construction.
engine::ProviderPtr provider() { return zema::pyb::python_provider(kModuleName); }

// The Python EngineDecoder (decoder_object.h, shared with the reader).
using eb::Decoder;
using eb::KeepKept;

// Serves `_set_decoder` only; `make_decoder` hands its device text to the core's `check_request`
// instead, which judges it together with the profile.
engine::Device device_arg(py::handle device) {
  const std::optional<engine::Device> d = engine::parse_device(arg_text(device, "device"));
  if (!d) throw zema::ValueError("native device must be 'cpu', 'wgpu', or 'cuda'");
  return *d;
}

// The braces evaluate left to right, so with several bad arguments the first in signature order is
// the one reported. Callers size their output by `q.n`, so this has to run before they allocate.
engine::WindowQuery window_args(py::handle off_c, py::handle off_r, py::handle div_w,
                                py::handle div_h, py::handle width, py::handle n,
                                py::handle t_val) {
  // The error names follow the Python keywords, hence `divW` and `divH` beside the snake-case
  // fields.
  engine::WindowQuery q{.off_c = arg_int(off_c, "off_c"),
                        .off_r = arg_int(off_r, "off_r"),
                        .div_w = arg_real(div_w, "divW"),
                        .div_h = arg_real(div_h, "divH"),
                        .width = arg_int(width, "width"),
                        .n = arg_int(n, "n"),
                        .t_val = arg_real(t_val, "t_val")};
  engine::check_window_query(q);
  return q;
}

// Point coordinates: N rows of three real numbers, as contiguous float32 (no copy when they
// already are). Refused before any dispatch, so a malformed query never demotes a decoder.
FloatArray point_coords(py::handle coords) {
  // `asarray` without a dtype keeps the caller's own type, so the check below sees it. Converting
  // to float32 first would hide it, because `FloatArray` casts by force.
  py::array a = zema::pyb::numpy().attr("asarray")(coords);
  // NumPy kind letters: booleans, signed and unsigned integers and floats of every width pass;
  // complex, text and object arrays do not.
  const char kind = a.dtype().kind();
  if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f') {
    throw zema::ValueError("coords must hold real numbers; got dtype " +
                           py::str(a.dtype()).cast<std::string>());
  }
  // Callers read `shape(0)` as the row count without looking again, so the shape has to be settled
  // here.
  const std::vector<int64_t> shape(a.shape(), a.shape() + a.ndim());
  engine::check_point_query_shape(shape);
  // An int64 or float64 array of shape (5, 3) becomes a new float32 array of the same shape; a
  // C-contiguous float32 one is passed on as it is.
  return FloatArray(a);
}

// For answers whose length is known only once the core returns: the vector is filled without the
// GIL, then copied here into a one-dimensional array with the GIL held.
py::array_t<float> to_numpy(const std::vector<float>& values) {
  auto [out, s] = zema::pyb::new_array<float>({static_cast<py::ssize_t>(values.size())});
  std::copy(values.begin(), values.end(), s.begin());
  return out;
}

// ---- module functions ----

py::list list_wgpu_adapters() {
  // Both attributes are read on each call, not captured at import, so replacing `_native` or
  // `HAS_NATIVE` on the module takes effect at once.
  py::module_ m = py::module_::import(kModuleName);
  if (!zema::pyb::py_truth(m.attr("HAS_NATIVE"))) return py::list();
  py::object native = m.attr("_native");
  // An engine that lacks this entry point counts as one that sees no adapters, so the caller gets
  // an empty list and no AttributeError.
  if (native.is_none() || !py::hasattr(native, "wgpu_adapters_json")) return py::list();
  py::object text = native.attr("wgpu_adapters_json")();
  return zema::pyb::from_json(zema::parse_json(arg_text(text, "wgpu_adapters_json")));
}

// The test is for presence, not truth: a stored index 0 comes back as 0, and only an unset
// preference gives None.
py::object get_wgpu_adapter_index() {
  const std::optional<int64_t> i = engine::wgpu_adapter_preference().index;
  return i ? py::object(py::int_(*i)) : py::object(py::none());
}

void set_wgpu_adapter_index(py::handle index) {
  // The argument is converted before the setter runs, so a value that `arg_int` refuses leaves the
  // stored preference as it was.
  engine::set_wgpu_adapter_index(index.is_none() ? std::nullopt
                                                 : std::optional<int64_t>(arg_int(index, "index")));
}

py::object get_wgpu_adapter() {
  const std::optional<std::string> n = engine::wgpu_adapter_preference().name;
  return n ? py::object(py::str(*n)) : py::object(py::none());
}

void set_wgpu_adapter(py::handle name) {
  engine::set_wgpu_adapter_name(
      name.is_none() ? std::nullopt : std::optional<std::string>(arg_text(name, "name")));
}

// `arg_dict` comes first because `python_profile_fields` requires an exact dict. `make_decoder`
// reads its configuration through the same two calls.
void validate_native_config(py::handle model_config) {
  engine::check_native_profile(
      eb::python_profile_fields(zema::pyb::arg_dict(model_config, "model_config")));
}

py::tuple upload_native_weights(py::handle decoder, py::handle values) {
  std::unique_ptr<engine::DeviceDecoder> device =
      zema::pyb::python_decoder(py::reinterpret_borrow<py::object>(decoder));
  // Converted while the GIL is still held; the local pointer keeps the values alive for the whole
  // upload below.
  const engine::WeightsPtr weights = zema::pyb::weights_from_python(values);
  // Declared outside the block so that the core fills it without the GIL and the tuple, a Python
  // object, is built after the GIL is back.
  engine::UploadResult r;
  {
    py::gil_scoped_release nogil;
    r = engine::upload_weights(*device, *weights);
  }
  return py::make_tuple(r.count, r.quantized, r.nbytes);
}

// ---- the pool ----

std::shared_ptr<Pool> make_pool(py::handle max_slots) {
  const int64_t slots = arg_int(max_slots, "max_slots");
  // The slot count is converted before this scope opens, so a bad argument fails before any engine
  // class is involved.
  EngineClasses engines(kModuleName);
  return std::make_shared<Pool>(slots, provider());
}

// All Python arguments are turned into core types first, then the core runs without the GIL, then
// the dict is built with it. A callable `weights` is not called during the conversion; the source
// takes the GIL back by itself if the pool asks for the weights.
py::dict prepare(Pool& pool, py::handle owner_key, py::handle config, py::handle weights) {
  const std::string config_json = arg_text(config, "config_json");
  const engine::OwnerKeyPtr key = eb::key_from_python(owner_key);
  const engine::WeightSource source = eb::weight_source_from_python(weights);
  EngineClasses engines(kModuleName);
  engine::PoolPrepared p;
  {
    py::gil_scoped_release nogil;
    p = pool.prepare(key, config_json, source);
  }
  py::dict out;
  out["loaded"] = p.loaded;
  out["adapter_name"] = p.adapter_name;
  out["weight_buffer_count"] = p.weight_buffer_count;
  return out;
}

// A query on the owner's slot; the answer is allocated once the slot tells its width.
template <class Dispatch>
py::object pool_query(Pool& pool, py::handle owner_key, const std::string& config_json,
                      py::handle weights, int64_t rows, Dispatch&& dispatch) {
  // Key and source may own Python objects. They are declared before `nogil`, which is therefore
  // destroyed first, so the GIL is held again when they are dropped, also when an exception passes
  // through.
  const engine::OwnerKeyPtr key = eb::key_from_python(owner_key);
  const engine::WeightSource source = eb::weight_source_from_python(weights);
  EngineClasses engines(kModuleName);
  // Filled inside the callback and returned by move or elision, so no reference count changes
  // while the GIL is released.
  py::object result;
  py::gil_scoped_release nogil;
  pool.with_slot(key, config_json, source, [&](engine::DeviceDecoder& d) {
    // The width belongs to the slot's decoder and is unknown until the pool has found or built it.
    // With 5 rows and a width of 4 the answer has shape (5, 4).
    const int64_t width = d.output_dim();
    std::span<float> out;
    {
      // `with_slot` runs this callback without the GIL, so it is taken back for the allocation
      // alone and released again before the dispatch.
      py::gil_scoped_acquire gil;
      auto [array, span] = zema::pyb::new_array<float>({rows, width});
      result = array;
      // The span points into the array's buffer; `result` holds a reference to that array, so the
      // span stays valid after `array` goes out of scope.
      out = span;
    }
    dispatch(d, out);
  });
  return result;
}

py::object pool_forward(Pool& pool, py::handle owner_key, py::handle config, py::handle weights,
                        py::handle coords) {
  const std::string config_json = arg_text(config, "config_json");
  // Checked and converted before the pool is touched, so malformed coordinates cannot cause a slot
  // to be built or evicted.
  const FloatArray c = point_coords(coords);
  CallArrays arrays;
  // Registers the array so that a Python object called further down can be given this very array,
  // found by its address and size, where otherwise a copy would be made.
  arrays.add(c);
  return pool_query(pool, owner_key, config_json, weights, c.shape(0),
                    [&](engine::DeviceDecoder& d, std::span<float> out) {
                      // Only raw memory is used here, which needs no GIL. `c` is captured by
                      // reference and outlives the call, since `pool_query` returns before it is
                      // dropped.
                      d.forward(zema::pyb::span_of(c), out);
                    });
}

py::object pool_forward_window(Pool& pool, py::handle owner_key, py::handle config,
                               py::handle weights, py::handle off_c, py::handle off_r,
                               py::handle div_w, py::handle div_h, py::handle width, py::handle n,
                               py::handle t_val) {
  const std::string config_json = arg_text(config, "config_json");
  // The window is checked here because `q.n` becomes the row count of the answer.
  const engine::WindowQuery q = window_args(off_c, off_r, div_w, div_h, width, n, t_val);
  return pool_query(
      pool, owner_key, config_json, weights, q.n,
      [&](engine::DeviceDecoder& d, std::span<float> out) { d.forward_window(q, out); });
}

// The returned pointer shares ownership with the pool, so the slot object remains valid for Python
// even after the pool lets go of it. It is a plain C++ pointer and can be returned without the
// GIL.
engine::SlotPtr acquire_slot(Pool& pool, py::handle owner_key, py::handle config,
                             py::handle weights) {
  const std::string config_json = arg_text(config, "config_json");
  const engine::OwnerKeyPtr key = eb::key_from_python(owner_key);
  const engine::WeightSource source = eb::weight_source_from_python(weights);
  EngineClasses engines(kModuleName);
  py::gil_scoped_release nogil;
  return pool.acquire_slot(key, config_json, source);
}

// ---- the decoder ----

std::unique_ptr<Decoder> make_decoder(py::handle model_config, py::handle device,
                                      py::handle decoder_pool) {
  // The order decides which error a caller sees: not a dict, then a value `int()` refuses, then a
  // device that is not text, then a request outside the profile.
  const py::dict config = zema::pyb::arg_dict(model_config, "model_config");
  const engine::NativeProfileFields fields = eb::python_profile_fields(config);
  const std::string dev = arg_text(device, "device");
  const engine::ProviderPtr engines = provider();
  EngineClasses classes(kModuleName);
  // Comes before the JSON conversion because a Python configuration may hold values JSON cannot
  // express; a profile error is then reported ahead of a conversion error.
  engine::EngineDecoder::check_request(fields, dev, *engines);
  const zema::Json json = zema::pyb::to_json(config);
  const engine::SharedPoolPtr pool = eb::pool_from_python(decoder_pool);
  // Created before the GIL is released, so if the core's constructor throws, the half-built object
  // is destroyed with the GIL held again.
  auto d = std::make_unique<Decoder>();
  py::gil_scoped_release nogil;
  // The constructor may call into a duck-typed pool; `PythonPool` takes the GIL in each of its
  // methods, so this is allowed while it is released.
  d->core = std::make_unique<engine::EngineDecoder>(fields, json, dev, engines, pool);
  return d;
}

// The weights are converted at once, while the reload callback is only stored for later.
// `d.reload` changes after the core has succeeded, so a load that throws leaves the earlier
// callback in place.
int64_t load_weights(Decoder& d, py::handle flat, py::handle copy_fallback,
                     py::handle reload_callback) {
  const engine::WeightsPtr weights = zema::pyb::weights_from_python(flat);
  engine::LoadOptions options{.copy_fallback = zema::pyb::py_truth(copy_fallback)};
  eb::ReloadPtr reload;
  if (!reload_callback.is_none()) {
    // One cell serves two holders: the core's weight source made on the next line and `d.reload`.
    // Clearing the cell through the garbage-collection hooks thus also disarms the source, which
    // then reports the weights as unavailable.
    reload = eb::reload_callback(py::reinterpret_borrow<py::object>(reload_callback));
    options.reload_callback = eb::reload_source(reload);
  }
  int64_t count = 0;
  {
    KeepKept kept(d);
    EngineClasses engines(kModuleName);
    py::gil_scoped_release nogil;
    count = d.core->load_weights(weights, options);
  }
  // Kept only when the pool took the model; otherwise the decoder keeps what it had.
  if (reload && d.core->uses_shared_pool() && d.core->keeps_weight_loader()) d.reload = reload;
  return count;
}

py::object forward(Decoder& d, py::handle coords) {
  const FloatArray c = point_coords(coords);
  // Unlike the pool's queries, the width is known from the decoder itself, so the array is made up
  // front: 6 points with an `out_dim` of 3 give shape (6, 3).
  auto [out, s] = zema::pyb::new_array<float>({c.shape(0), d.core->out_dim()});
  CallArrays arrays;
  arrays.add(c);
  KeepKept kept(d);
  EngineClasses engines(kModuleName);
  {
    py::gil_scoped_release nogil;
    // The core writes straight into the new array's buffer. `out` keeps it alive, and no other
    // Python code can see it before it is returned.
    d.core->forward(zema::pyb::span_of(c), s);
  }
  return out;
}

py::object forward_window(Decoder& d, py::handle off_c, py::handle off_r, py::handle div_w,
                          py::handle div_h, py::handle width, py::handle n, py::handle t_val) {
  // Must precede the allocation below, whose first dimension is `q.n`.
  const engine::WindowQuery q = window_args(off_c, off_r, div_w, div_h, width, n, t_val);
  auto [out, s] = zema::pyb::new_array<float>({q.n, d.core->out_dim()});
  KeepKept kept(d);
  EngineClasses engines(kModuleName);
  {
    py::gil_scoped_release nogil;
    d.core->forward_window(q, s);
  }
  return out;
}

py::object forward_area(Decoder& d, py::handle coords, py::handle layout, py::handle areas,
                        py::handle corrections) {
  CallArrays arrays;
  // All four inputs reach the core as flat spans, so their array shapes are not passed along.
  // Registering them lets a Python decoder receive the arrays themselves.
  const FloatArray c = arrays.add(FloatArray(py::reinterpret_borrow<py::object>(coords)));
  const auto l = arrays.add(py::array_t<uint32_t, py::array::c_style | py::array::forcecast>(
      py::reinterpret_borrow<py::object>(layout)));
  const FloatArray a = arrays.add(FloatArray(py::reinterpret_borrow<py::object>(areas)));
  // Converted to float32 first, then flattened and registered in that form, so a lookup by address
  // finds a one-dimensional array whatever shape the caller passed: (2, 3) becomes (6,).
  const FloatArray k = arrays.add(
      FloatArray(FloatArray(py::reinterpret_borrow<py::object>(corrections)).attr("ravel")()));
  // The core decides the length of the answer, so it cannot be written into an array made
  // beforehand as `forward` does.
  std::vector<float> answer;
  EngineClasses engines(kModuleName);
  {
    py::gil_scoped_release nogil;
    answer = d.core->forward_area(zema::pyb::span_of(c), {l.data(), static_cast<size_t>(l.size())},
                                  zema::pyb::span_of(a), zema::pyb::span_of(k));
  }
  return to_numpy(answer);
}

// Raises `error` itself when the retry rules do not allow a switch.
void retry_on_cpu(Decoder& d, py::handle error) {
  if (!d.core->can_retry_on_cpu()) {
    // Only this branch needs a real exception, because it raises it. When a retry is allowed, the
    // text of any object will do.
    if (!PyExceptionInstance_Check(error.ptr())) {
      throw zema::TypeError("_retry_on_cpu expects an exception, not " +
                            zema::pyb::type_name(error));
    }
    // Setting the instance itself, with its own type, keeps the object's identity and attributes
    // for the caller. `error_already_set` then picks up the pending error.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
  }
  // `str()` runs Python code, so the text is taken before the GIL is released.
  const std::string reason = py::str(error).cast<std::string>();
  KeepKept kept(d);
  EngineClasses engines(kModuleName);
  py::gil_scoped_release nogil;
  d.core->retry_on_cpu(reason);
}

template <class R, class F>
R without_gil(Decoder& d, F&& f) {
  // `f` must not touch Python objects, and `R` must be a type that can be created without the GIL;
  // callers convert the result to Python after this returns.
  EngineClasses engines(kModuleName);
  py::gil_scoped_release nogil;
  return f(*d.core);
}

// The garbage collector sees the reload callback, which may refer back to the reader that
// owns this decoder; clearing it breaks such a cycle.
void enable_gc(PyHeapTypeObject* heap_type) {
  auto* type = &heap_type->ht_type;
  // pybind11 runs this hook before the type is made ready, which is when the flag must be set: it
  // makes each instance carry a collector header and requires a traverse function.
  type->tp_flags |= Py_TPFLAGS_HAVE_GC;
  type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) -> int {
    // An instance of a heap type owns a reference to its type, so the collector has to be told of
    // it too.
    Py_VISIT(Py_TYPE(self));
    auto vh = reinterpret_cast<py::detail::instance*>(self)->get_value_and_holder();
    // An object is tracked from its allocation, before `__init__` has built the `Decoder`. A
    // collection in between finds no value to look into.
    if (!vh.holder_constructed()) return 0;
    const Decoder& d = *vh.value_ptr<Decoder>();
    // The Python reference belongs to the cell, however many pointers share the cell, so it is
    // reported once. Reading the raw pointer leaves its count unchanged, as traversal requires.
    if (d.reload) Py_VISIT(d.reload->fn->ptr());
    return 0;
  };
  type->tp_clear = [](PyObject* self) -> int {
    auto vh = reinterpret_cast<py::detail::instance*>(self)->get_value_and_holder();
    if (!vh.holder_constructed()) return 0;
    Decoder& d = *vh.value_ptr<Decoder>();
    if (d.reload) {
      // Moved out first and released at the end of the block. Dropping it may run arbitrary Python
      // code, which then already finds None in the cell.
      py::object old = std::move(*d.reload->fn);
      *d.reload->fn = py::none();
    }
    return 0;
  };
  // Untracked before the members go, so a collection during teardown never visits them.
  type->tp_dealloc = [](PyObject* self) {
    PyObject_GC_UnTrack(self);
    // This slot replaces pybind11's own deallocator, so that one must still be called to destroy
    // the `Decoder` and free the instance.
    py::detail::pybind11_object_dealloc(self);
  };
}

}  // namespace

PYBIND11_MODULE(engine_decoder, m) {
  zema::pyb::init_module(m);
  m.doc() = "Decoding adapters over the native engine: EngineDecoder and the shared WGPU pool.";

  // Stays None when the engine is not installed, and the module still loads.
  py::object native = py::none();
  try {
    native = py::module_::import("zemakit._native");
  } catch (py::error_already_set& e) {
    // Only a failed import counts as absence; any other error raised while the engine loads makes
    // this import fail as well.
    if (!e.matches(PyExc_ImportError)) throw;
  }
  m.attr("_native") = native;
  // Computed once from the import result. Replacing `_native` later does not change it, and
  // `list_wgpu_adapters` consults both.
  m.attr("HAS_NATIVE") = py::bool_(!native.is_none());
  m.attr("NativeCapabilityError") = zema::pyb::package_exception("NativeCapabilityError");
  // Weight records are recognised by class once the weightpack module is loaded.
  try {
    // Imported for the effect of loading it; the module object is not kept.
    py::module_::import("zemakit.reader.weightpack");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
  }

  m.def("validate_native_config", &validate_native_config, py::arg("model_config"),
        "Raise NativeCapabilityError unless the configuration is inside the Native V1 profile.");
  m.def("list_wgpu_adapters", &list_wgpu_adapters, "The WGPU adapters the engine sees.");
  m.def("get_wgpu_adapter_index", &get_wgpu_adapter_index,
        "The adapter index WGPU devices created later ask for, or None.");
  m.def("set_wgpu_adapter_index", &set_wgpu_adapter_index, py::arg("index"),
        "Store the adapter index for WGPU devices created later; None clears it.");
  m.def("get_wgpu_adapter", &get_wgpu_adapter, "The adapter name filter, or None.");
  m.def("set_wgpu_adapter", &set_wgpu_adapter, py::arg("name"),
        "Store a name filter for WGPU devices created later; None clears it.");
  m.def("_upload_native_weights", &upload_native_weights, py::arg("decoder"), py::arg("values"),
        "Load weights into an engine decoder; returns (count, quantized, nbytes).");

  // Slots are held by shared pointer because the pool and Python may own the same one.
  py::class_<engine::PoolSlot, engine::SlotPtr>(m, "_WgpuDecoderSlot")
      .def(py::init([](py::handle config_json, py::object decoder) {
             std::shared_ptr<engine::DeviceDecoder> device;
             // None leaves the pointer null, which the `decoder` property reports as None again.
             if (!decoder.is_none()) device = zema::pyb::python_decoder(std::move(decoder));
             return std::make_shared<engine::PoolSlot>(arg_text(config_json, "config_json"),
                                                       std::move(device));
           }),
           py::arg("config_json"), py::arg("decoder"))
      .def_readonly("config_json", &engine::PoolSlot::config_json)
      .def_property_readonly("decoder",
                             [](const engine::PoolSlot& s) {
                               return s.decoder ? zema::pyb::python_object_of(*s.decoder)
                                                : py::object(py::none());
                             })
      .def_property_readonly(
          "owner_key", [](const engine::PoolSlot& s) { return eb::key_to_python(s.owner_key); })
      .def_readonly("last_used", &engine::PoolSlot::last_used)
      .def_readonly("weight_count", &engine::PoolSlot::weight_count)
      .def_readonly("weight_bytes", &engine::PoolSlot::weight_bytes);

  // A call guard releases the GIL around the C++ call only; arguments and results are still
  // converted with it held. `clear` may drop keys or decoders backed by Python, and these take the
  // GIL themselves.
  py::class_<Pool, std::shared_ptr<Pool>>(m, "NativeWgpuDecoderPool")
      .def(py::init(&make_pool), py::arg("max_slots") = 2)
      .def_property_readonly("max_slots", &Pool::max_slots)
      .def("new_owner", &Pool::new_owner, py::call_guard<py::gil_scoped_release>())
      .def("prepare", &prepare, py::arg("owner_key"), py::arg("config_json"), py::arg("weights"))
      .def("forward", &pool_forward, py::arg("owner_key"), py::arg("config_json"),
           py::arg("weights"), py::arg("coords"))
      .def("forward_window", &pool_forward_window, py::arg("owner_key"), py::arg("config_json"),
           py::arg("weights"), py::arg("off_c"), py::arg("off_r"), py::arg("divW"), py::arg("divH"),
           py::arg("width"), py::arg("n"), py::arg("t_val"))
      .def(
          "owner_info",
          [](Pool& p, py::handle owner_key) {
            // The key may wrap a Python object, so it is made with the GIL held. A pair such as
            // (3, 1) becomes a numbered key, and comparing two of those needs no Python at all.
            const engine::OwnerKeyPtr key = eb::key_from_python(owner_key);
            zema::Json info;
            {
              py::gil_scoped_release nogil;
              info = p.owner_info(key);
            }
            return zema::pyb::from_json(info);
          },
          py::arg("owner_key"))
      .def("cache_info",
           [](Pool& p) {
             zema::Json info;
             {
               py::gil_scoped_release nogil;
               info = p.cache_info();
             }
             return zema::pyb::from_json(info);
           })
      .def("clear", &Pool::clear, py::call_guard<py::gil_scoped_release>())
      .def("_acquire_slot", &acquire_slot, py::arg("owner_key"), py::arg("config_json"),
           py::arg("weights"))
      .def_property_readonly("_slots", [](Pool& p) {
        // A snapshot of shared pointers: the list is new on each access, so editing it leaves the
        // pool alone, while its items are the pool's own slots.
        std::vector<engine::SlotPtr> slots;
        {
          py::gil_scoped_release nogil;
          slots = p.slots();
        }
        return slots;
      });

  using E = engine::EngineDecoder;
  // Stateless helpers, copied into the property lambdas by `[=]`, since those outlive this
  // function.
  auto core = [](const Decoder& d) -> const E& { return *d.core; };
  auto device_text = [](engine::Device dev) { return engine::device_name(dev); };
  // Builds a getter for one named capability. The name is captured as a pointer and read on every
  // access, so it must be a string literal.
  auto int_capability = [](const char* name) {
    return [name](Decoder& d) {
      return without_gil<int64_t>(d, [name](E& e) { return e.int_capability(name); });
    };
  };
  // The same for yes-or-no capabilities; both kinds ask the core without the GIL.
  auto flag_capability = [](const char* name) {
    return [name](Decoder& d) {
      return without_gil<bool>(d, [name](E& e) { return e.flag_capability(name); });
    };
  };
  py::class_<Decoder>(m, "EngineDecoder", py::custom_type_setup(enable_gc))
      .def(py::init(&make_decoder), py::arg("model_config"), py::arg("device") = "cpu",
           py::arg("decoder_pool") = py::none())
      .def_property_readonly("_config_json",
                             [=](const Decoder& d) { return core(d).config_json(); })
      .def_property_readonly(
          "_requested_device",
          [=](const Decoder& d) { return device_text(core(d).requested_device()); })
      .def_property_readonly("device",
                             [=](const Decoder& d) { return device_text(core(d).device()); })
      .def_property_readonly("last_device",
                             [=](const Decoder& d) { return device_text(core(d).last_device()); })
      .def_property_readonly("_decoder",
                             [=](const Decoder& d) {
                               // The core owns this decoder; the raw pointer is turned into its
                               // Python object at once and not kept.
                               const engine::DeviceDecoder* a = core(d).active_decoder();
                               return a ? zema::pyb::python_object_of(*a) : py::object(py::none());
                             })
      .def_property_readonly("_decoder_pool",
                             [=](const Decoder& d) { return eb::pool_to_python(core(d).pool()); })
      .def_property_readonly("_pool_owner", [=](const Decoder& d) { return core(d).pool_owner(); })
      .def_property_readonly("_pool_generation",
                             [=](const Decoder& d) { return core(d).pool_generation(); })
      .def_property_readonly(
          "_weights",
          [=](const Decoder& d) { return zema::pyb::weights_to_python(core(d).kept_weights()); })
      .def_property_readonly("_weight_loader",
                             [=](const Decoder& d) {
                               // Both must hold: the core still relies on a loader, and a callback
                               // was stored. After the collector has cleared the cell, the line
                               // below returns the None left in it.
                               if (!core(d).keeps_weight_loader() || !d.reload) {
                                 return py::object(py::none());
                               }
                               return *d.reload->fn;
                             })
      .def_property_readonly("fallback_reason",
                             [=](const Decoder& d) { return core(d).fallback_reason(); })
      .def_property_readonly("out_dim", [=](const Decoder& d) { return core(d).out_dim(); })
      .def_property_readonly("decoder_in_dim",
                             [=](const Decoder& d) { return core(d).decoder_in_dim(); })
      .def_property_readonly("adapter_name",
                             [=](const Decoder& d) { return core(d).adapter_name(); })
      .def_property_readonly("uses_shared_wgpu_pool",
                             [=](const Decoder& d) { return core(d).uses_shared_pool(); })
      .def(
          "_set_decoder",
          [](Decoder& d, py::object decoder, py::handle device) {
            // Parsed before the decoder is wrapped or installed, so a wrong device name leaves the
            // current decoder in use.
            const engine::Device dev = device_arg(device);
            std::unique_ptr<engine::DeviceDecoder> wrapped =
                zema::pyb::python_decoder(std::move(decoder));
            py::gil_scoped_release nogil;
            d.core->set_decoder(std::move(wrapped), dev);
          },
          py::arg("decoder"), py::arg("device"))
      .def("load_weights", &load_weights, py::arg("flat"), py::kw_only(),
           py::arg("copy_fallback") = true, py::arg("reload_callback") = py::none())
      .def(
          "_decoder_for_query",
          [](Decoder& d, py::handle query_count) {
            // A null answer, when the core has no decoder of its own to offer for this count,
            // becomes None.
            const engine::DeviceDecoder* a =
                d.core->decoder_for_query(arg_int(query_count, "query_count"));
            return a ? zema::pyb::python_object_of(*a) : py::object(py::none());
          },
          py::arg("query_count"))
      .def("_retry_on_cpu", &retry_on_cpu, py::arg("error"))
      .def("_pool_owner_key",
           [](const Decoder& d) {
             // The same (owner, generation) form that `key_from_python` accepts, so a result such
             // as (4, 2) can be passed straight to the pool's methods as `owner_key`.
             return py::make_tuple(d.core->pool_owner(), d.core->pool_generation());
           })
      .def("_pool_weights",
           [](Decoder& d) {
             // Fetched without the GIL, then converted with it, since the conversion creates
             // Python objects.
             const engine::WeightsPtr w =
                 without_gil<engine::WeightsPtr>(d, [](E& e) { return e.pool_weights(); });
             return zema::pyb::weights_to_python(w);
           })
      .def("_pool_info",
           [](Decoder& d) {
             return zema::pyb::from_json(
                 without_gil<zema::Json>(d, [](E& e) { return e.pool_info(); }));
           })
      .def_property_readonly("cache_allocation_count", int_capability("cache_allocation_count"))
      .def_property_readonly("weight_buffer_count", int_capability("weight_buffer_count"))
      .def_property_readonly("fused_decode_min_batch", int_capability("fused_decode_min_batch"))
      .def_property_readonly("cooperative_decode_enabled",
                             flag_capability("cooperative_decode_enabled"))
      .def_property_readonly("fused_decode_enabled", flag_capability("fused_decode_enabled"))
      .def_property_readonly("area_query_limit",
                             [](Decoder& d) {
                               // A method of its own in the core, not a named capability, hence no
                               // use of `int_capability`.
                               return without_gil<int64_t>(
                                   d, [](E& e) { return e.area_query_limit(); });
                             })
      .def("forward", &forward, py::arg("coords"))
      .def("forward_window", &forward_window, py::arg("off_c"), py::arg("off_r"), py::arg("divW"),
           py::arg("divH"), py::arg("width"), py::arg("n"), py::arg("t_val"))
      .def("forward_area", &forward_area, py::arg("coords"), py::arg("layout"), py::arg("areas"),
           py::arg("corrections"));
}
