// zemakit.reader.engine_decoder: the decoding adapters over the native engine. The engine
// module is bound once at import (optional); its classes are looked up on it at every use.
#include "bindings/reader/engine/engine_decoder.h"

#include "bindings/common/py.h"
#include "bindings/reader/engine/decoder_pool.h"
#include "bindings/reader/engine/native_access.h"
#include "bindings/reader/engine/profile.h"

namespace py = pybind11;
namespace eng = zema::pyb::engine;

namespace {

py::list list_wgpu_adapters() {
  if (!eng::has_native()) return py::list();
  py::object fn =
      eng::attr_or(eng::adapter_module().attr("_native"), "wgpu_adapters_json", py::none());
  if (fn.is_none()) return py::list();
  py::object text = fn();
  return zema::pyb::from_json(zema::parse_json(zema::pyb::arg_text(text, "wgpu_adapters_json")));
}

py::tuple upload_native_weights(py::handle decoder, py::handle values) {
  eng::UploadResult r = eng::upload_native_weights(decoder, values);
  return py::make_tuple(r.count, r.quantized, r.nbytes);
}

void raise_given(py::handle error) {
  if (!PyExceptionInstance_Check(error.ptr())) {
    throw zema::TypeError("_retry_on_cpu expects an exception, not " + zema::pyb::type_name(error));
  }
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw py::error_already_set();
}

// An EngineDecoder holds Python objects (weights, a reload callback that may refer back to
// its reader, the pool), so it takes part in garbage collection like the object it replaces.
void enable_gc(PyHeapTypeObject* heap_type) {
  using Dec = eng::EngineDecoder;
  auto* type = &heap_type->ht_type;
  type->tp_flags |= Py_TPFLAGS_HAVE_GC;
  type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) -> int {
    Py_VISIT(Py_TYPE(self));
    auto vh = reinterpret_cast<py::detail::instance*>(self)->get_value_and_holder();
    if (!vh.holder_constructed()) return 0;
    const Dec& d = *vh.value_ptr<Dec>();
    for (const py::object* o : {&d.decoder, &d.decoder_pool, &d.pool_owner, &d.weights,
                                &d.weight_loader, &d.fallback_reason}) {
      Py_VISIT(o->ptr());
    }
    return 0;
  };
  type->tp_clear = [](PyObject* self) -> int {
    auto vh = reinterpret_cast<py::detail::instance*>(self)->get_value_and_holder();
    if (!vh.holder_constructed()) return 0;
    Dec& d = *vh.value_ptr<Dec>();
    for (py::object* o : {&d.decoder, &d.decoder_pool, &d.pool_owner, &d.weights, &d.weight_loader,
                          &d.fallback_reason}) {
      py::object old = std::move(*o);
      *o = py::none();
    }
    return 0;
  };
  // Untracked before the members go, so a collection during teardown never visits them.
  type->tp_dealloc = [](PyObject* self) {
    PyObject_GC_UnTrack(self);
    py::detail::pybind11_object_dealloc(self);
  };
}

}  // namespace

PYBIND11_MODULE(engine_decoder, m) {
  zema::pyb::init_module(m);
  m.doc() = "Decoding adapters over the native engine: EngineDecoder and the shared WGPU pool.";

  py::object native = py::none();
  try {
    native = py::module_::import("zemakit._native");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
  }
  m.attr("_native") = native;
  m.attr("HAS_NATIVE") = py::bool_(!native.is_none());
  m.attr("NativeCapabilityError") = zema::pyb::package_exception("NativeCapabilityError");
  // Weight records are recognised by class once the weightpack module is loaded.
  try {
    py::module_::import("zemakit.reader.weightpack");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
  }

  m.def("validate_native_config", &eng::validate_native_config, py::arg("model_config"),
        "Raise NativeCapabilityError unless the configuration is inside the Native V1 profile.");
  m.def("list_wgpu_adapters", &list_wgpu_adapters, "The WGPU adapters the engine sees.");
  m.def("_upload_native_weights", &upload_native_weights, py::arg("decoder"), py::arg("values"),
        "Load weights into an engine decoder; returns (count, quantized, nbytes).");

  py::class_<eng::WgpuDecoderSlot, eng::SlotPtr>(m, "_WgpuDecoderSlot")
      .def(py::init([](py::handle config_json, py::object decoder) {
             return std::make_shared<eng::WgpuDecoderSlot>(
                 zema::pyb::arg_text(config_json, "config_json"), std::move(decoder));
           }),
           py::arg("config_json"), py::arg("decoder"))
      .def_readwrite("config_json", &eng::WgpuDecoderSlot::config_json)
      .def_readwrite("decoder", &eng::WgpuDecoderSlot::decoder)
      .def_readwrite("owner_key", &eng::WgpuDecoderSlot::owner_key)
      .def_readwrite("last_used", &eng::WgpuDecoderSlot::last_used)
      .def_readwrite("weight_count", &eng::WgpuDecoderSlot::weight_count)
      .def_readwrite("weight_bytes", &eng::WgpuDecoderSlot::weight_bytes);

  using Pool = eng::WgpuDecoderPool;
  py::class_<Pool>(m, "NativeWgpuDecoderPool")
      .def(py::init([](py::handle max_slots) { return new Pool(max_slots); }),
           py::arg("max_slots") = 2)
      .def_readonly("max_slots", &Pool::max_slots)
      .def_property_readonly("_slots", [](const Pool& p) { return py::cast(p.slots); })
      .def_readonly("_lock", &Pool::lock)
      .def_property_readonly("_clock", [](const Pool& p) { return p.ledger.clock; })
      .def_property_readonly("_next_owner", [](const Pool& p) { return p.ledger.next_owner; })
      .def_property_readonly("_hits", [](const Pool& p) { return p.ledger.hits; })
      .def_property_readonly("_uploads", [](const Pool& p) { return p.ledger.uploads; })
      .def_property_readonly("_quantized_uploads",
                             [](const Pool& p) { return p.ledger.quantized_uploads; })
      .def_property_readonly("_quantized_fallbacks",
                             [](const Pool& p) { return p.ledger.quantized_fallbacks; })
      .def_property_readonly("_uploaded_bytes",
                             [](const Pool& p) { return p.ledger.uploaded_bytes; })
      .def_property_readonly("_evictions", [](const Pool& p) { return p.ledger.evictions; })
      .def_property_readonly("_decoder_rebuilds",
                             [](const Pool& p) { return p.ledger.decoder_rebuilds; })
      .def("new_owner", &Pool::new_owner)
      .def("prepare", &Pool::prepare, py::arg("owner_key"), py::arg("config_json"),
           py::arg("weights"))
      .def("forward", &Pool::forward, py::arg("owner_key"), py::arg("config_json"),
           py::arg("weights"), py::arg("coords"))
      .def("forward_window", &Pool::forward_window, py::arg("owner_key"), py::arg("config_json"),
           py::arg("weights"), py::arg("off_c"), py::arg("off_r"), py::arg("divW"), py::arg("divH"),
           py::arg("width"), py::arg("n"), py::arg("t_val"))
      .def("owner_info", &Pool::owner_info, py::arg("owner_key"))
      .def("cache_info", &Pool::cache_info)
      .def("clear", &Pool::clear)
      .def(
          "_acquire_slot",
          [](Pool& p, py::handle owner_key, py::handle config_json, py::handle weights) {
            return p.acquire_slot(owner_key, zema::pyb::arg_text(config_json, "config_json"),
                                  weights);
          },
          py::arg("owner_key"), py::arg("config_json"), py::arg("weights"))
      .def(
          "_touch", [](Pool& p, eng::WgpuDecoderSlot& slot) { p.touch(slot); }, py::arg("slot"));

  using Dec = eng::EngineDecoder;
  auto self_of = [](py::handle self) -> Dec& { return self.cast<Dec&>(); };
  py::class_<Dec>(m, "EngineDecoder", py::custom_type_setup(enable_gc))
      .def(py::init([](py::handle model_config, py::handle device, py::handle decoder_pool) {
             return new Dec(model_config, device, decoder_pool);
           }),
           py::arg("model_config"), py::arg("device") = "cpu", py::arg("decoder_pool") = py::none())
      .def_readwrite("_config_json", &Dec::config_json)
      .def_readwrite("_requested_device", &Dec::requested_device)
      .def_readwrite("device", &Dec::device)
      .def_readwrite("last_device", &Dec::last_device)
      .def_readwrite("_decoder", &Dec::decoder)
      .def_readwrite("_decoder_pool", &Dec::decoder_pool)
      .def_readwrite("_pool_owner", &Dec::pool_owner)
      .def_readwrite("_pool_generation", &Dec::pool_generation)
      .def_readwrite("_weights", &Dec::weights)
      .def_readwrite("_weight_loader", &Dec::weight_loader)
      .def_readwrite("fallback_reason", &Dec::fallback_reason)
      .def_readwrite("out_dim", &Dec::out_dim)
      .def_readwrite("decoder_in_dim", &Dec::decoder_in_dim)
      .def_readwrite("adapter_name", &Dec::adapter_name)
      .def(
          "_set_decoder",
          [](Dec& d, py::object decoder, py::handle device) {
            d.set_decoder(std::move(decoder), zema::pyb::arg_text(device, "device"));
          },
          py::arg("decoder"), py::arg("device"))
      .def(
          "load_weights",
          [](Dec& d, py::handle flat, py::handle copy_fallback, py::object reload_callback) {
            return d.load_weights(flat, zema::pyb::py_truth(copy_fallback), std::move(reload_callback));
          },
          py::arg("flat"), py::kw_only(), py::arg("copy_fallback") = true,
          py::arg("reload_callback") = py::none())
      .def(
          "_decoder_for_query",
          [](Dec& d, py::handle query_count) {
            return d.decoder_for_query(zema::pyb::arg_int(query_count, "query_count"));
          },
          py::arg("query_count"))
      .def(
          "_retry_on_cpu",
          [](Dec& d, py::handle error) {
            if (!d.can_retry()) raise_given(error);
            d.retry_on_cpu(py::str(error).cast<std::string>());
          },
          py::arg("error"))
      .def_property_readonly("uses_shared_wgpu_pool", &Dec::pool_mode)
      .def("_pool_owner_key", &Dec::owner_key)
      .def("_pool_weights", &Dec::pool_weights)
      .def("_pool_info", &Dec::pool_info)
      .def_property_readonly(
          "cache_allocation_count",
          [](Dec& d) { return zema::pyb::py_int(d.capability("cache_allocation_count", py::int_(0))); })
      .def_property_readonly(
          "weight_buffer_count",
          [](Dec& d) { return zema::pyb::py_int(d.capability("weight_buffer_count", py::int_(0))); })
      .def_property_readonly(
          "cooperative_decode_enabled",
          [](Dec& d) {
            return zema::pyb::py_truth(d.capability("cooperative_decode_enabled", py::bool_(false)));
          })
      .def_property_readonly(
          "fused_decode_enabled",
          [](Dec& d) {
            return zema::pyb::py_truth(d.capability("fused_decode_enabled", py::bool_(false)));
          })
      .def_property_readonly(
          "fused_decode_min_batch",
          [](Dec& d) { return zema::pyb::py_int(d.capability("fused_decode_min_batch", py::int_(0))); })
      .def_property_readonly("area_query_limit",
                             [=](py::handle self) { return self_of(self).area_query_limit(self); })
      .def(
          "forward",
          [=](py::handle self, py::handle coords) { return self_of(self).forward(self, coords); },
          py::arg("coords"))
      .def(
          "forward_window",
          [=](py::handle self, py::handle off_c, py::handle off_r, py::handle div_w,
              py::handle div_h, py::handle width, py::handle n, py::handle t_val) {
            return self_of(self).forward_window(self, off_c, off_r, div_w, div_h, width, n, t_val);
          },
          py::arg("off_c"), py::arg("off_r"), py::arg("divW"), py::arg("divH"), py::arg("width"),
          py::arg("n"), py::arg("t_val"))
      .def(
          "forward_area",
          [=](py::handle self, py::handle coords, py::handle layout, py::handle areas,
              py::handle corrections) {
            return self_of(self).forward_area(self, coords, layout, areas, corrections);
          },
          py::arg("coords"), py::arg("layout"), py::arg("areas"), py::arg("corrections"));
}
