/*
 * Shares a limited number of WGPU decoders among owners, each slot holding one decoder for one
 * configuration and the weights last uploaded to it. A query takes the pool lock, gets a slot from
 * acquire_locked, which finds a match or uploads into a new or reused slot, and runs on that
 * decoder before the lock is released. Weight sources and key comparisons run under the lock and
 * may call the pool again on the same thread, so mu_ has to be recursive, and a list scanned with
 * key comparisons is a copy.
 */
#include "zema/engine/decoder_pool.h"

#include <algorithm>
#include <utility>

#include "zema/base/error.h"
#include "zema/engine/upload.h"

namespace zema::engine {
namespace {

// Owned keys only: a free slot has none.
bool holds(const OwnerKeyPtr& slot_key, const OwnerKey& key) {
  return slot_key != nullptr && slot_key->equals(key);
}

}  // namespace

WgpuDecoderPool::WgpuDecoderPool(int64_t max_slots, ProviderPtr provider)
    : max_slots_(max_slots), provider_(std::move(provider)) {
  // Checked before the provider, so a bad count is reported even without the engine.
  // acquire_locked relies on it: with a limit of 0 it would dereference the end of an empty list.
  if (max_slots_ <= 0) throw ValueError("max_slots must be positive");
  if (provider_ == nullptr || !provider_->available()) {
    throw RuntimeError("shared WGPU decoder pools require the zemakit._native extension");
  }
}

int64_t WgpuDecoderPool::new_owner() {
  std::lock_guard hold(mu_);
  // The count is raised first and clear() leaves it alone, so a number is not handed out twice.
  return ++next_owner_;
}

PoolPrepared WgpuDecoderPool::prepare(const OwnerKeyPtr& key, const std::string& config_json,
                                      const WeightsPtr& weights) {
  // Capturing the reference is enough, because the source is called, if at all, before this
  // overload returns.
  return prepare(key, config_json, WeightSource([&weights] { return weights; }));
}

PoolPrepared WgpuDecoderPool::prepare(const OwnerKeyPtr& key, const std::string& config_json,
                                      const WeightSource& weights) {
  std::lock_guard hold(mu_);
  const SlotPtr slot = acquire_locked(key, config_json, weights);
  const std::shared_ptr<DeviceDecoder> decoder = slot->decoder;
  return PoolPrepared{slot->weight_count, decoder->text_capability("adapter_name").value_or("WGPU"),
                      decoder->int_capability("weight_buffer_count").value_or(0)};
}

void WgpuDecoderPool::forward(const OwnerKeyPtr& key, const std::string& config_json,
                              const WeightSource& weights, std::span<const float> coords,
                              std::span<float> out) {
  std::lock_guard hold(mu_);
  // The shared pointer keeps the decoder alive through the call, even if code running under the
  // lock clears the slot list.
  const std::shared_ptr<DeviceDecoder> decoder = acquire_locked(key, config_json, weights)->decoder;
  decoder->forward(coords, out);
}

void WgpuDecoderPool::forward_window(const OwnerKeyPtr& key, const std::string& config_json,
                                     const WeightSource& weights, const WindowQuery& q,
                                     std::span<float> out) {
  std::lock_guard hold(mu_);
  const std::shared_ptr<DeviceDecoder> decoder = acquire_locked(key, config_json, weights)->decoder;
  decoder->forward_window(q, out);
}

// Lends the decoder for one call with the lock held. The reference must not be kept after use
// returns, because another owner may then take the slot and overwrite its weights.
void WgpuDecoderPool::with_slot(const OwnerKeyPtr& key, const std::string& config_json,
                                const WeightSource& weights,
                                const std::function<void(DeviceDecoder&)>& use) {
  std::lock_guard hold(mu_);
  const std::shared_ptr<DeviceDecoder> decoder = acquire_locked(key, config_json, weights)->decoder;
  use(*decoder);
}

Json WgpuDecoderPool::owner_info(const OwnerKeyPtr& key) {
  std::lock_guard hold(mu_);
  // A copy: comparing keys may run code that re-enters the pool and changes the list.
  const std::vector<SlotPtr> scan = slots_;
  for (const SlotPtr& slot : scan) {
    const OwnerKeyPtr slot_key = slot->owner_key;
    // Only the key is compared, so an owner resident under two configurations gets the figures of
    // the slot that comes first in the list.
    if (!holds(slot_key, *key)) continue;
    const std::shared_ptr<DeviceDecoder> d = slot->decoder;
    Json info = Json::object();
    info["resident"] = true;
    info["adapter_name"] = d->text_capability("adapter_name").value_or("WGPU");
    info["weight_buffer_count"] = d->int_capability("weight_buffer_count").value_or(0);
    info["cache_allocation_count"] = d->int_capability("cache_allocation_count").value_or(0);
    info["cooperative_decode_enabled"] =
        d->flag_capability("cooperative_decode_enabled").value_or(false);
    info["fused_decode_enabled"] = d->flag_capability("fused_decode_enabled").value_or(false);
    info["fused_decode_min_batch"] = d->int_capability("fused_decode_min_batch").value_or(0);
    return info;
  }
  Json info = Json::object();
  info["resident"] = false;
  return info;
}

Json WgpuDecoderPool::cache_info() {
  std::lock_guard hold(mu_);
  int64_t resident = 0;
  // A slot left free by a failed upload still counts, with the size of its last successful upload.
  for (const SlotPtr& slot : slots_) resident += slot->weight_bytes;
  Json info = Json::object();
  info["slots"] = static_cast<int64_t>(slots_.size());
  info["max_slots"] = max_slots_;
  info["hits"] = counters_.hits;
  info["uploads"] = counters_.uploads;
  info["quantized_uploads"] = counters_.quantized_uploads;
  info["quantized_fallbacks"] = counters_.quantized_fallbacks;
  info["uploaded_bytes"] = counters_.uploaded_bytes;
  info["evictions"] = counters_.evictions;
  info["decoder_rebuilds"] = counters_.decoder_rebuilds;
  info["resident_weight_bytes"] = resident;
  return info;
}

PoolCounters WgpuDecoderPool::counters() {
  std::lock_guard hold(mu_);
  return counters_;
}

int64_t WgpuDecoderPool::clear() {
  // Dropped after the lock is released; a decoder's teardown may use the pool again.
  std::vector<SlotPtr> dropped;
  {
    std::lock_guard hold(mu_);
    dropped.swap(slots_);
  }
  return static_cast<int64_t>(dropped.size());
}

std::vector<SlotPtr> WgpuDecoderPool::slots() {
  std::lock_guard hold(mu_);
  return slots_;
}

SlotPtr WgpuDecoderPool::acquire_slot(const OwnerKeyPtr& key, const std::string& config_json,
                                      const WeightSource& weights) {
  std::lock_guard hold(mu_);
  return acquire_locked(key, config_json, weights);
}

std::shared_ptr<DeviceDecoder> WgpuDecoderPool::build_decoder(const std::string& config_json) {
  std::unique_ptr<DeviceDecoder> decoder = provider_->make_decoder(Device::kWgpu, config_json);
  if (decoder == nullptr) {
    const std::string message = "the native engine has no WGPU decoder";
    // Thrown as a DeviceFailure so that a caller can fall back to the CPU, with a plain
    // RuntimeError inside as the cause.
    throw DeviceFailure(message, ErrorKind::kRuntime,
                        std::make_exception_ptr(RuntimeError(message)));
  }
  return decoder;
}

// Returns a slot holding the key's weights for this configuration; the caller must hold mu_. A
// miss appends a slot while there is room and otherwise takes the one with the lowest last_used:
// with slots last touched at 3 and 2, the second goes. Both ways then share the upload below.
SlotPtr WgpuDecoderPool::acquire_locked(const OwnerKeyPtr& key, const std::string& config_json,
                                        const WeightSource& weights) {
  // Hit search over a copy: an owner key's equality may re-enter the pool and change the list.
  const std::vector<SlotPtr> scan = slots_;
  for (const SlotPtr& slot : scan) {
    // The cheap string test comes first, so key equality, which may run foreign code, is asked
    // only of slots that could match.
    if (slot->config_json != config_json) continue;
    const OwnerKeyPtr slot_key = slot->owner_key;
    if (holds(slot_key, *key)) {
      ++counters_.hits;
      touch(*slot);
      return slot;
    }
  }

  SlotPtr slot;
  if (static_cast<int64_t>(slots_.size()) < max_slots_) {
    // The decoder is built before the slot joins the list, so a failed build leaves the pool as it
    // was.
    slot = std::make_shared<PoolSlot>(config_json, build_decoder(config_json));
    slots_.push_back(slot);
    ++counters_.decoder_rebuilds;
  } else {
    // The pool clock, not an LRU map: a slot stays in place when it is taken over, keeps its
    // decoder for the same configuration, and a free slot (last_used 0 or old) goes first.
    slot = *std::min_element(slots_.begin(), slots_.end(), [](const SlotPtr& a, const SlotPtr& b) {
      return a->last_used < b->last_used;
    });
    // Taking over a free slot is no eviction. The count is raised before the rebuild, so it stands
    // even if that build throws.
    if (slot->owner_key != nullptr) ++counters_.evictions;
    if (slot->config_json != config_json) {
      // Built before the slot changes, so a failure leaves the victim resident.
      std::shared_ptr<DeviceDecoder> rebuilt = build_decoder(config_json);
      slot->decoder = std::move(rebuilt);
      slot->config_json = config_json;
      ++counters_.decoder_rebuilds;
    }
  }
  // The slot is disowned before the weights are fetched and gets its new key only after the
  // upload. If either step throws, the device may hold old or partial weights, and the null key
  // keeps a later lookup from hitting them.
  slot->owner_key = nullptr;

  const WeightsPtr values = weights();
  if (values == nullptr) throw RuntimeError("the weight source gave no weights");
  const std::shared_ptr<DeviceDecoder> decoder = slot->decoder;
  const UploadResult up = upload_weights(*decoder, *values);
  if (up.quantized) ++counters_.quantized_uploads;
  // Packed weights that had to go up as float32 count as a fallback; weights that were float32
  // from the start count in neither quantized figure.
  if (values->packed() && !up.quantized) ++counters_.quantized_fallbacks;
  counters_.uploaded_bytes += up.nbytes;
  slot->owner_key = key;
  slot->weight_count = up.count;
  // The float32 size is booked even for a packed upload, so the two byte figures can differ: n
  // weights sent as one byte each add n to uploaded_bytes but 4n here.
  slot->weight_bytes = static_cast<int64_t>(values->float32_bytes());
  ++counters_.uploads;
  touch(*slot);
  return slot;
}

}  // namespace zema::engine
