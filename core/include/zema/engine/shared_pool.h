// What an EngineDecoder needs of a shared decoder pool: owner keys, and the pool operations
// it calls (an owner number, making a model resident, point and window queries, the owner's
// device properties, and a scoped use of the owner's slot). The core pool (decoder_pool.h)
// implements it; the bindings wrap a duck-typed Python pool object as another implementation.
// Thread rule: an implementation serialises its operations itself (the core pool under its
// re-entrant lock); keys are immutable and may be compared from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "zema/base/json.h"
#include "zema/engine/device.h"

namespace zema::engine {

// The identity of one resident model. A pool marks a free slot with no key at all, so every
// key is a real owner.
class OwnerKey {
 public:
  virtual ~OwnerKey() = default;
  // Equality as the owner defines it. An implementation other than NumberedOwnerKey must
  // answer a NumberedOwnerKey itself (NumberedOwnerKey hands foreign keys the question).
  virtual bool equals(const OwnerKey& other) const = 0;
};
using OwnerKeyPtr = std::shared_ptr<const OwnerKey>;

// The key of an EngineDecoder: its owner number and weight generation, so every weight load
// makes a new owner for the pool.
class NumberedOwnerKey final : public OwnerKey {
 public:
  NumberedOwnerKey(int64_t owner, int64_t generation) : owner_(owner), generation_(generation) {}
  int64_t owner() const { return owner_; }
  int64_t generation() const { return generation_; }
  bool equals(const OwnerKey& other) const override {
    if (const auto* numbered = dynamic_cast<const NumberedOwnerKey*>(&other)) {
      return numbered->owner_ == owner_ && numbered->generation_ == generation_;
    }
    return other.equals(*this);
  }

 private:
  int64_t owner_, generation_;
};

// The answer of SharedDecoderPool::prepare.
struct PoolPrepared {
  int64_t loaded = 0;               // weights the owner's slot holds
  std::string adapter_name;         // the slot decoder's adapter, "WGPU" by default
  int64_t weight_buffer_count = 0;  // the slot decoder's weight bindings, 0 by default
};

class SharedDecoderPool {
 public:
  virtual ~SharedDecoderPool() = default;
  // A new owner number: 1, 2, 3, ... never reused within a pool.
  virtual int64_t new_owner() = 0;
  // Makes `key`'s model of `config_json` resident with `weights` (uploaded only on a miss).
  virtual PoolPrepared prepare(const OwnerKeyPtr& key, const std::string& config_json,
                               const WeightsPtr& weights) = 0;
  // Queries on the owner's slot; `weights` is called only when the model must be uploaded.
  // out: coords.size() / 3 (or q.n) rows of the model's output width.
  virtual void forward(const OwnerKeyPtr& key, const std::string& config_json,
                       const WeightSource& weights, std::span<const float> coords,
                       std::span<float> out) = 0;
  virtual void forward_window(const OwnerKeyPtr& key, const std::string& config_json,
                              const WeightSource& weights, const WindowQuery& q,
                              std::span<float> out) = 0;
  // The owner's device properties: {"resident": true, "adapter_name", ...} or
  // {"resident": false} when no slot holds the key.
  virtual Json owner_info(const OwnerKeyPtr& key) = 0;
  // Runs `use` on the owner's slot decoder, made resident first; nothing else can take the
  // slot over until `use` returns.
  virtual void with_slot(const OwnerKeyPtr& key, const std::string& config_json,
                         const WeightSource& weights,
                         const std::function<void(DeviceDecoder&)>& use) = 0;
};
using SharedPoolPtr = std::shared_ptr<SharedDecoderPool>;

}  // namespace zema::engine
