// NativeWgpuDecoderPool: a bounded set of device-resident WGPU decoders shared by many
// engine decoders. Each slot holds one decoder built for one configuration text and one
// owner's weights; a miss takes over the least recently used slot.
// The pool owns its slots; a slot owns its device decoder. Thread rule: every operation but
// construction holds the pool's re-entrant lock (a threading.RLock, so waiting for it
// releases the GIL) from start to end, including the weight source call, the upload and the
// GPU dispatch of a query; the lock may be taken again by the thread that holds it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "bindings/reader/engine/native_access.h"
#include "zema/reader/engine_profile.h"

namespace zema::pyb::engine {

// One reusable device decoder. A free slot has owner_key None.
struct WgpuDecoderSlot {
  WgpuDecoderSlot(std::string config, py::object dec)
      : config_json(std::move(config)), decoder(std::move(dec)) {}
  std::string config_json;            // configuration text the decoder was built for
  py::object decoder;                 // the device decoder
  py::object owner_key = py::none();  // owner whose weights are resident, or None
  int64_t last_used = 0;              // pool clock at the last use; 0 = never used
  int64_t weight_count = 0;           // weights of the last successful upload
  int64_t weight_bytes = 0;           // float32 footprint of those weights
};
using SlotPtr = std::shared_ptr<WgpuDecoderSlot>;

// Holds a Python re-entrant lock for a scope. Acquiring a threading.RLock that another thread
// holds releases the GIL while waiting, so a dispatch under the lock cannot deadlock others.
class ScopedPyLock {
 public:
  explicit ScopedPyLock(py::object lock) : lock_(std::move(lock)) { lock_.attr("acquire")(); }
  ~ScopedPyLock() {
    try {
      lock_.attr("release")();
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable("NativeWgpuDecoderPool lock release");
    }
  }
  ScopedPyLock(const ScopedPyLock&) = delete;
  ScopedPyLock& operator=(const ScopedPyLock&) = delete;

 private:
  py::object lock_;
};

// numpy.asarray(obj): arrays pass unchanged.
inline py::object as_array(py::object obj) {
  if (py::isinstance<py::array>(obj)) return obj;
  return py::module_::import("numpy").attr("asarray")(obj);
}

class WgpuDecoderPool {
 public:
  explicit WgpuDecoderPool(py::handle max_slots_arg) {
    const int64_t n = arg_int(max_slots_arg, "max_slots");
    if (n <= 0) throw ValueError("max_slots must be positive");
    if (!has_native()) {
      throw RuntimeError("shared WGPU decoder pools require the zemakit._native extension");
    }
    max_slots = n;
    lock = py::module_::import("threading").attr("RLock")();
  }

  int64_t max_slots = 2;
  std::vector<SlotPtr> slots;
  py::object lock;
  reader::DecoderPoolLedger ledger;

  int64_t new_owner() {
    ScopedPyLock hold(lock);
    return ledger.new_owner();
  }

  py::dict prepare(py::handle owner_key, py::handle config, py::handle weights) {
    const std::string config_json = arg_text(config, "config_json");
    ScopedPyLock hold(lock);
    SlotPtr slot = acquire_slot(owner_key, config_json, weights);
    py::dict out;
    out["loaded"] = slot->weight_count;
    out["adapter_name"] = attr_or(slot->decoder, "adapter_name", py::str("WGPU"));
    out["weight_buffer_count"] = py_int(attr_or(slot->decoder, "weight_buffer_count", py::int_(0)));
    return out;
  }

  py::object forward(py::handle owner_key, py::handle config, py::handle weights,
                     py::handle coords) {
    const std::string config_json = arg_text(config, "config_json");
    ScopedPyLock hold(lock);
    SlotPtr slot = acquire_slot(owner_key, config_json, weights);
    return as_array(slot->decoder.attr("forward")(coords));
  }

  py::object forward_window(py::handle owner_key, py::handle config, py::handle weights,
                            py::handle off_c, py::handle off_r, py::handle div_w, py::handle div_h,
                            py::handle width, py::handle n, py::handle t_val) {
    const std::string config_json = arg_text(config, "config_json");
    py::tuple args =
        py::make_tuple(arg_int(off_c, "off_c"), arg_int(off_r, "off_r"), arg_real(div_w, "divW"),
                       arg_real(div_h, "divH"), arg_int(width, "width"), arg_int(n, "n"),
                       arg_real(t_val, "t_val"));
    ScopedPyLock hold(lock);
    SlotPtr slot = acquire_slot(owner_key, config_json, weights);
    return as_array(slot->decoder.attr("forward_window")(*args));
  }

  py::dict owner_info(py::handle owner_key) {
    ScopedPyLock hold(lock);
    py::dict out;
    for (const SlotPtr& slot : snapshot()) {
      if (!holds(*slot, owner_key)) continue;
      const py::object& d = slot->decoder;
      out["resident"] = true;
      out["adapter_name"] = attr_or(d, "adapter_name", py::str("WGPU"));
      out["weight_buffer_count"] = py_int(attr_or(d, "weight_buffer_count", py::int_(0)));
      out["cache_allocation_count"] = py_int(attr_or(d, "cache_allocation_count", py::int_(0)));
      out["cooperative_decode_enabled"] =
          py_truth(attr_or(d, "cooperative_decode_enabled", py::bool_(false)));
      out["fused_decode_enabled"] = py_truth(attr_or(d, "fused_decode_enabled", py::bool_(false)));
      out["fused_decode_min_batch"] = py_int(attr_or(d, "fused_decode_min_batch", py::int_(0)));
      return out;
    }
    out["resident"] = false;
    return out;
  }

  py::dict cache_info() {
    ScopedPyLock hold(lock);
    int64_t resident = 0;
    for (const SlotPtr& slot : slots) resident += slot->weight_bytes;
    py::dict out;
    out["slots"] = slots.size();
    out["max_slots"] = max_slots;
    out["hits"] = ledger.hits;
    out["uploads"] = ledger.uploads;
    out["quantized_uploads"] = ledger.quantized_uploads;
    out["quantized_fallbacks"] = ledger.quantized_fallbacks;
    out["uploaded_bytes"] = ledger.uploaded_bytes;
    out["evictions"] = ledger.evictions;
    out["decoder_rebuilds"] = ledger.decoder_rebuilds;
    out["resident_weight_bytes"] = resident;
    return out;
  }

  int64_t clear() {
    ScopedPyLock hold(lock);
    // Moved out first: a decoder's finaliser may use the pool again while the slots go.
    std::vector<SlotPtr> dropped = std::move(slots);
    slots.clear();
    return static_cast<int64_t>(dropped.size());
  }

  void touch(WgpuDecoderSlot& slot) { slot.last_used = ledger.touch(); }

  // REQUIRES: the lock is held. Returns the owner's slot, uploading its weights on a miss.
  SlotPtr acquire_slot(py::handle owner_key, const std::string& config_json, py::handle weights) {
    for (const SlotPtr& slot : snapshot()) {
      if (slot->config_json == config_json && holds(*slot, owner_key)) {
        ++ledger.hits;
        touch(*slot);
        return slot;
      }
    }
    SlotPtr slot;
    if (static_cast<int64_t>(slots.size()) < max_slots) {
      slot = std::make_shared<WgpuDecoderSlot>(config_json, build_decoder(config_json));
      slots.push_back(slot);
      ++ledger.decoder_rebuilds;
    } else {
      std::vector<int64_t> last_used;
      last_used.reserve(slots.size());
      for (const SlotPtr& s : slots) last_used.push_back(s->last_used);
      slot = slots[reader::least_recently_used(last_used)];
      if (!slot->owner_key.is_none()) ++ledger.evictions;
      if (slot->config_json != config_json) {
        // Built before the slot changes, so a failure leaves the victim resident.
        slot->decoder = build_decoder(config_json);
        slot->config_json = config_json;
        ++ledger.decoder_rebuilds;
      }
    }
    slot->owner_key = py::none();
    py::object values = py::reinterpret_borrow<py::object>(weights);
    if (PyCallable_Check(values.ptr())) values = values();
    values = normalise_weights(values);
    const bool packed = is_packed(values);
    const UploadResult up = upload_native_weights(slot->decoder, values);
    const int64_t weight_bytes = packed ? py_int(values.attr("nbytes"))
                                        : static_cast<int64_t>(values.cast<py::array>().nbytes());
    ledger.book_upload(packed, up.quantized, up.nbytes);
    slot->owner_key = py::reinterpret_borrow<py::object>(owner_key);
    slot->weight_count = up.count;
    slot->weight_bytes = weight_bytes;
    touch(*slot);
    return slot;
  }

 private:
  // Comparing owner keys runs Python code, which may re-enter the pool (the lock is
  // re-entrant) and change the slot list; scans walk a copy so no slot goes away under them.
  std::vector<SlotPtr> snapshot() const { return slots; }
  static bool holds(const WgpuDecoderSlot& slot, py::handle owner_key) {
    return !slot.owner_key.is_none() && slot.owner_key.equal(owner_key);
  }
  static py::object build_decoder(const std::string& config_json) {
    return native_attr("NativeWgpuDecoder")(config_json);
  }
};

}  // namespace zema::pyb::engine
