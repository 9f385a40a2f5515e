// EngineDecoder: one chunk's network on the native engine, on the CPU, on WGPU (its own
// decoder or a slot of a shared NativeWgpuDecoderPool) or on CUDA. A WGPU decoder that fails
// at construction, upload, pool preparation or a point/window query switches to the CPU for
// good and records why in fallback_reason.
// It owns its active engine decoder and the weights (or reload callback) it keeps for a
// later re-upload; in pool mode it owns no device decoder. No lock of its own: one thread at a
// time. Every pool call takes the pool's lock.
#pragma once

#include <string>

#include "bindings/reader/engine/decoder_pool.h"
#include "bindings/reader/engine/native_access.h"
#include "bindings/reader/engine/profile.h"
#include "zema/reader/engine_profile.h"

namespace zema::pyb::engine {

// Point coordinates as the engine takes them: (N, 3) contiguous float32 of real values.
// Refused before any dispatch, so a malformed query never demotes a WGPU decoder.
inline Float32Array point_coords(py::handle coords) {
  py::array a = py::module_::import("numpy").attr("asarray")(coords);
  const char kind = a.dtype().kind();
  if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f') {
    throw ValueError("coords must hold real numbers; got dtype " +
                     py::str(a.dtype()).cast<std::string>());
  }
  std::vector<int64_t> shape(a.shape(), a.shape() + a.ndim());
  reader::check_point_query_shape(shape);
  return contiguous_float32(a);
}

class EngineDecoder {
 public:
  std::string config_json;
  std::string requested_device;
  std::string device;
  std::string last_device;
  py::object decoder = py::none();
  py::object decoder_pool = py::none();
  py::object pool_owner = py::none();
  int64_t pool_generation = 0;
  py::object weights = py::none();
  py::object weight_loader = py::none();
  py::object fallback_reason = py::none();
  int64_t out_dim = 0;
  int64_t decoder_in_dim = 0;
  std::string adapter_name;

  EngineDecoder(py::handle model_config, py::handle device_arg, py::handle pool) {
    validate_native_config(model_config);
    const std::string dev = arg_text(device_arg, "device");
    if (dev != "cpu" && dev != "wgpu" && dev != "cuda") {
      throw ValueError("native device must be 'cpu', 'wgpu', or 'cuda'");
    }
    if (!has_native()) {
      throw RuntimeError(
          "The native back ends need a zemakit build that includes the zemakit._native "
          "extension; install such a build or use mode 'tcnn_cuda'.");
    }
    config_json = reader::native_config_json(to_json(model_config));
    requested_device = dev;
    decoder_pool = py::reinterpret_borrow<py::object>(pool);
    if (!decoder_pool.is_none() && dev != "wgpu") {
      throw ValueError("decoder_pool is only valid for device='wgpu'");
    }
    if (dev == "cpu") {
      set_decoder(native_attr("EngineDecoder")(config_json), "cpu");
    } else if (dev == "cuda") {
      set_decoder(native_attr("NativeCudaDecoder")(config_json), "cuda");
    } else if (!decoder_pool.is_none()) {
      // A throwaway CPU decoder tells the widths; no device work until the first load.
      py::object probe = native_attr("EngineDecoder")(config_json);
      decoder = py::none();
      device = last_device = "wgpu";
      out_dim = py_int(probe.attr("output_dim"));
      decoder_in_dim = py_int(probe.attr("decoder_in_dim"));
      adapter_name = "Shared WGPU decoder pool";
      pool_owner = decoder_pool.attr("new_owner")();
    } else {
      try {
        set_decoder(native_attr("NativeWgpuDecoder")(config_json), "wgpu");
      } catch (...) {
        fallback_reason = py::str(ordinary_error_message());
        set_decoder(native_attr("EngineDecoder")(config_json), "cpu");
      }
    }
  }

  bool pool_mode() const { return !decoder_pool.is_none() && device == "wgpu"; }

  void set_decoder(py::object dec, const std::string& dev) {
    decoder = dec;
    device = last_device = dev;
    out_dim = py_int(dec.attr("output_dim"));
    decoder_in_dim = py_int(dec.attr("decoder_in_dim"));
    adapter_name = py::str(attr_or(dec, "adapter_name", py::str("CPU"))).cast<std::string>();
  }

  py::tuple owner_key() const { return py::make_tuple(pool_owner, pool_generation); }

  py::object pool_weights() {
    if (!weights.is_none()) return weights;
    if (!weight_loader.is_none()) return weight_loader();
    throw RuntimeError("shared WGPU decoder weights are unavailable");
  }

  py::dict pool_info() {
    if (!pool_mode()) return py::dict();
    py::object info = decoder_pool.attr("owner_info")(owner_key());
    if (!PyDict_Check(info.ptr())) {
      throw TypeError("decoder pool owner_info must return a dict, not " + type_name(info));
    }
    return info;
  }

  // The capability `name`: the pool's entry in pool mode, else the decoder's attribute.
  py::object capability(const char* name, py::object fallback) {
    if (pool_mode()) {
      py::dict info = pool_info();
      return info.contains(name) ? py::object(info[name]) : fallback;
    }
    return attr_or(decoder, name, fallback);
  }

  // Makes a new CPU decoder active and loads `values` into it; returns the weight count.
  int64_t cpu_switch(const std::string& reason, py::handle values) {
    fallback_reason = py::str(reason);
    set_decoder(native_attr("EngineDecoder")(config_json), "cpu");
    return upload_native_weights(decoder, values).count;
  }

  int64_t load_weights(py::handle flat, bool copy_fallback, py::object reload_callback) {
    py::object w = normalise_weights(flat);
    const bool packed = is_packed(w);
    auto kept = [&]() -> py::object {
      return packed || !copy_fallback ? w : py::object(w.attr("copy")());
    };
    if (pool_mode()) {
      weights = kept();
      ++pool_generation;
      try {
        py::object answer = decoder_pool.attr("prepare")(owner_key(), config_json, weights);
        adapter_name = py::str(answer["adapter_name"]).cast<std::string>();
        const int64_t loaded = py_int(answer["loaded"]);
        if (!reload_callback.is_none()) {
          weight_loader = reload_callback;
          weights = py::none();
        }
        return loaded;
      } catch (...) {
        const int64_t count = cpu_switch(ordinary_error_message(), weights);
        weights = py::none();
        return count;
      }
    }
    int64_t count = 0;
    try {
      count = upload_native_weights(decoder, w).count;
    } catch (...) {
      const std::string reason = ordinary_error_message();
      if (requested_device != "wgpu" || device != "wgpu") throw;
      count = cpu_switch(reason, w);
    }
    if (requested_device == "wgpu") weights = kept();
    return count;
  }

  py::object decoder_for_query(int64_t /*query_count*/) {
    last_device = device;
    return decoder;
  }

  bool can_retry() const {
    return requested_device == "wgpu" && device == "wgpu" &&
           (!weights.is_none() || !weight_loader.is_none());
  }

  // REQUIRES: can_retry(). The weights are taken before anything changes, so a failing
  // reload callback leaves the decoder on WGPU.
  void retry_on_cpu(const std::string& reason) {
    py::object values = pool_weights();
    cpu_switch(reason, values);
    weights = py::none();
    weight_loader = py::none();
  }

  // A point or window query: through the pool (`pool_call` gets the weight source) or the
  // own decoder (`decoder_call` gets the engine decoder), retried once on the CPU after a
  // WGPU failure.
  template <class PoolCall, class DecoderCall>
  py::object query(py::handle self, int64_t query_count, PoolCall&& pool_call,
                   DecoderCall&& decoder_call) {
    try {
      if (pool_mode()) {
        last_device = "wgpu";
        return pool_call(py::object(self.attr("_pool_weights")));
      }
      py::object dec = decoder_for_query(query_count);
      return as_array(decoder_call(dec));
    } catch (...) {
      const std::string reason = ordinary_error_message();
      if (!can_retry()) throw;
      retry_on_cpu(reason);
    }
    return as_array(decoder_call(decoder));
  }

  py::object forward(py::handle self, py::handle coords_arg) {
    Float32Array coords = point_coords(coords_arg);
    return query(
        self, static_cast<int64_t>(coords.shape(0)),
        [&](py::object source) {
          return decoder_pool.attr("forward")(owner_key(), config_json, source, coords);
        },
        [&](py::handle dec) { return dec.attr("forward")(coords); });
  }

  py::object forward_window(py::handle self, py::handle off_c, py::handle off_r, py::handle div_w,
                            py::handle div_h, py::handle width, py::handle n, py::handle t_val) {
    const int64_t c = arg_int(off_c, "off_c");
    const int64_t r = arg_int(off_r, "off_r");
    const double dw = arg_real(div_w, "divW");
    const double dh = arg_real(div_h, "divH");
    const int64_t w = arg_int(width, "width");
    const int64_t count = arg_int(n, "n");
    const double t = arg_real(t_val, "t_val");
    reader::check_window_query(c, r, dw, dh, w, count);
    return query(
        self, count,
        [&](py::object source) {
          return decoder_pool.attr("forward_window")(owner_key(), config_json, source, c, r, dw, dh,
                                                     w, count, t);
        },
        [&](py::handle dec) { return dec.attr("forward_window")(c, r, dw, dh, w, count, t); });
  }

  // Runs `use(slot_decoder)` with the owner's slot pinned under the pool's lock.
  template <class Use>
  py::object with_pool_slot(py::handle self, Use&& use) {
    ScopedPyLock hold(decoder_pool.attr("_lock"));
    py::object slot =
        decoder_pool.attr("_acquire_slot")(owner_key(), config_json, self.attr("_pool_weights"));
    return use(py::object(slot.attr("decoder")));
  }

  int64_t area_query_limit(py::handle self) {
    auto limit = [](py::handle dec) {
      return py_int(attr_or(dec, "area_query_limit", py::int_(0)));
    };
    if (pool_mode()) {
      return with_pool_slot(self, [&](py::object dec) { return py::int_(limit(dec)); })
          .cast<int64_t>();
    }
    if (device != "wgpu") return 0;
    return limit(decoder);
  }

  py::object forward_area(py::handle self, py::handle coords, py::handle layout, py::handle areas,
                          py::handle corrections) {
    py::tuple args =
        py::make_tuple(contiguous_float32(coords),
                       py::array_t<uint32_t, py::array::c_style | py::array::forcecast>(
                           py::reinterpret_borrow<py::object>(layout)),
                       contiguous_float32(areas), contiguous_float32(corrections).attr("ravel")());
    if (pool_mode()) {
      return with_pool_slot(
          self, [&](py::object dec) { return as_array(dec.attr("forward_area")(*args)); });
    }
    if (device != "wgpu") throw NativeCapabilityError("GPU area reduction is unavailable");
    return as_array(decoder.attr("forward_area")(*args));
  }
};

}  // namespace zema::pyb::engine
