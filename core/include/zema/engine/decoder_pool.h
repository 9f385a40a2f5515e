// WgpuDecoderPool: a bounded set of device-resident WGPU decoders shared by many engine
// decoders (NativeWgpuDecoderPool in Python). Each slot holds one decoder built for one
// configuration text and one owner's weights; a query of a resident owner uploads nothing,
// a miss takes over the least recently used slot (rebuilding its decoder only for another
// configuration), materialises the owner's weights and uploads them.
// Ownership: the pool owns its slots, a slot its device decoder (shared with a call that is
// using it). Thread rule: every operation but construction holds the pool's re-entrant lock
// from start to end, including the weight source call, the upload and the dispatch of a
// query, so queries through one pool are serialised; the thread that holds the lock may
// enter the pool again (a weight source that consults the pool, an owner key whose equality
// or a decoder whose teardown uses the pool).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zema/engine/shared_pool.h"

namespace zema::engine {

// One reusable device decoder. A free slot has no owner key.
struct PoolSlot {
  PoolSlot(std::string config, std::shared_ptr<DeviceDecoder> dec)
      : config_json(std::move(config)), decoder(std::move(dec)) {}
  std::string config_json;                 // configuration text the decoder was built for
  std::shared_ptr<DeviceDecoder> decoder;  // the device decoder
  OwnerKeyPtr owner_key;                   // owner whose weights are resident, or none
  int64_t last_used = 0;                   // pool clock at the last use; 0 = never used
  int64_t weight_count = 0;                // weights of the last successful upload
  int64_t weight_bytes = 0;                // float32 footprint of those weights
};
using SlotPtr = std::shared_ptr<PoolSlot>;

// Cumulative over the pool's life: clear() leaves them.
struct PoolCounters {
  int64_t hits = 0;                 // acquisitions served by a resident slot
  int64_t uploads = 0;              // successful weight uploads
  int64_t quantized_uploads = 0;    // uploads through the packed path
  int64_t quantized_fallbacks = 0;  // packed weights that had to go as float32
  int64_t uploaded_bytes = 0;       // host bytes handed to the device by all uploads
  int64_t evictions = 0;            // takeovers of a slot that held another owner
  int64_t decoder_rebuilds = 0;     // device decoders built
};

class WgpuDecoderPool final : public SharedDecoderPool {
 public:
  // ValueError "max_slots must be positive" unless max_slots >= 1; then RuntimeError when
  // the provider has no engine. No device work happens here.
  WgpuDecoderPool(int64_t max_slots, ProviderPtr provider);

  int64_t max_slots() const { return max_slots_; }

  int64_t new_owner() override;
  // Acquires the slot; "loaded" is the slot's weight count (the earlier upload's on a hit).
  PoolPrepared prepare(const OwnerKeyPtr& key, const std::string& config_json,
                       const WeightsPtr& weights) override;
  // The same with weights given on demand (called only on a miss).
  PoolPrepared prepare(const OwnerKeyPtr& key, const std::string& config_json,
                       const WeightSource& weights);
  void forward(const OwnerKeyPtr& key, const std::string& config_json, const WeightSource& weights,
               std::span<const float> coords, std::span<float> out) override;
  void forward_window(const OwnerKeyPtr& key, const std::string& config_json,
                      const WeightSource& weights, const WindowQuery& q,
                      std::span<float> out) override;
  // The first slot in list order holding `key` (whatever its configuration): "resident",
  // "adapter_name", "weight_buffer_count", "cache_allocation_count",
  // "cooperative_decode_enabled", "fused_decode_enabled", "fused_decode_min_batch". Never
  // uploads or touches a slot.
  Json owner_info(const OwnerKeyPtr& key) override;
  void with_slot(const OwnerKeyPtr& key, const std::string& config_json,
                 const WeightSource& weights,
                 const std::function<void(DeviceDecoder&)>& use) override;

  // "slots", "max_slots", the counters, "resident_weight_bytes" (free slots included).
  Json cache_info();
  PoolCounters counters();
  // Drops every slot; returns how many there were. Counters, clock and owner numbers stay.
  int64_t clear();
  // The slots in list order (creation order).
  std::vector<SlotPtr> slots();
  // The owner's slot, made resident (uploading on a miss), under the lock for the call.
  // Failures: a decoder that cannot be built propagates with nothing appended (a victim
  // keeps its decoder, configuration and owner; its eviction is counted); a failing weight
  // source or upload propagates and leaves the slot in the list, free.
  SlotPtr acquire_slot(const OwnerKeyPtr& key, const std::string& config_json,
                       const WeightSource& weights);

 private:
  SlotPtr acquire_locked(const OwnerKeyPtr& key, const std::string& config_json,
                         const WeightSource& weights);
  void touch(PoolSlot& slot) { slot.last_used = ++clock_; }
  std::shared_ptr<DeviceDecoder> build_decoder(const std::string& config_json);

  const int64_t max_slots_;
  const ProviderPtr provider_;
  std::recursive_mutex mu_;
  std::vector<SlotPtr> slots_;  // guarded by mu_; only appended, or emptied by clear()
  int64_t clock_ = 0;           // advanced at every use of a slot
  int64_t next_owner_ = 0;      // the last owner number handed out
  PoolCounters counters_;
};

}  // namespace zema::engine
