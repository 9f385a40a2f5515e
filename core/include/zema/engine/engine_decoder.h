// EngineDecoder: one chunk's network on the native engine, on the CPU, on CUDA or on WGPU
// (its own device decoder, or a slot of a shared decoder pool). A WGPU decoder that fails at
// construction, at a weight upload, at the pool's preparation or during a point or window
// query switches to the CPU for good and keeps the failure's message in fallback_reason;
// only a DeviceFailure triggers the switch, and a failed query is answered on the CPU once.
// Ownership: it owns its active device decoder and, when WGPU was asked for, the weights it
// keeps for a later upload (or the reload callback that gives them again); in pool mode it
// owns no device decoder, the pool is shared. Thread rule: no lock of its own, one thread at
// a time; every pool operation it calls takes the pool's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zema/base/json.h"
#include "zema/engine/device.h"
#include "zema/engine/native_profile.h"
#include "zema/engine/query_bounds.h"
#include "zema/engine/shared_pool.h"

namespace zema::engine {

// How EngineDecoder::load_weights keeps what it uploads (WGPU requests only).
struct LoadOptions {
  // Keep a private copy of float32 weights (true) or the caller's buffer itself, which the
  // caller must then leave unchanged. Packed weights are never copied.
  bool copy_fallback = true;
  // Pool mode: gives the weights again whenever the pool must upload them, so the decoder
  // keeps none of its own.
  WeightSource reload_callback;
};

class EngineDecoder final : public ForwardModel {
 public:
  // The checks that come before anything is built, in order: the profile
  // (NativeCapabilityError), the device text (ValueError), the engine's presence
  // (RuntimeError).
  static void check_request(const NativeProfileFields& profile, std::string_view device,
                            const DeviceProvider& provider);

  // check_request, then: the configuration text; a pool with a device other than "wgpu" is
  // a ValueError; the device decoder ("cpu" and "cuda" failures propagate, a WGPU decoder
  // that cannot be built means the CPU with fallback_reason set). In pool mode a throwaway
  // CPU decoder tells the widths, the pool gives an owner number, and nothing touches the
  // device until the first load.
  EngineDecoder(const NativeProfileFields& profile, const Json& config, std::string_view device,
                ProviderPtr provider, SharedPoolPtr pool = nullptr);
  // The profile taken from `config` with native_profile_fields.
  EngineDecoder(const Json& config, std::string_view device, ProviderPtr provider,
                SharedPoolPtr pool = nullptr);
  EngineDecoder(const EngineDecoder&) = delete;
  EngineDecoder& operator=(const EngineDecoder&) = delete;

  // ---- state ----
  const std::string& config_json() const { return config_json_; }
  Device requested_device() const { return requested_; }
  // The device of the active decoder: the requested one, or the CPU after a fallback.
  Device device() const { return device_; }
  // The device that served the latest point or window query.
  Device last_device() const { return last_device_; }
  const std::optional<std::string>& fallback_reason() const { return fallback_reason_; }
  int64_t out_dim() const { return out_dim_; }
  int64_t decoder_in_dim() const { return decoder_in_dim_; }
  const std::string& adapter_name() const { return adapter_name_; }
  // A pool was given and the decoder is still on WGPU.
  bool uses_shared_pool() const { return pool_ != nullptr && device_ == Device::kWgpu; }
  const SharedPoolPtr& pool() const { return pool_; }
  std::optional<int64_t> pool_owner() const { return pool_owner_; }
  int64_t pool_generation() const { return pool_generation_; }
  // (owner, generation). REQUIRES: pool_owner().
  OwnerKeyPtr pool_owner_key() const;
  // What is kept for a later upload; none on a CPU or CUDA request.
  const WeightsPtr& kept_weights() const { return weights_; }
  bool keeps_weight_loader() const { return static_cast<bool>(weight_loader_); }
  // The active device decoder; nullptr in pool mode.
  DeviceDecoder* active_decoder() const { return decoder_.get(); }

  // ---- weights ----
  // Uploads `flat` (pool, own decoder, or the CPU after a fallback); returns the weight count.
  int64_t load_weights(const WeightsPtr& flat, const LoadOptions& options);
  int64_t load_weights(const WeightsPtr& flat) { return load_weights(flat, LoadOptions()); }
  // The kept weights, else the reload callback's, else RuntimeError "shared WGPU decoder
  // weights are unavailable".
  WeightsPtr pool_weights();

  // ---- queries ----
  // out: coords.size() / 3 rows of out_dim() values. A WGPU failure is answered on the CPU
  // when weights or a reload callback are kept; otherwise the failure propagates.
  void forward(std::span<const float> coords, std::span<float> out) override;
  // out: q.n rows of out_dim() values; the same retry rule.
  void forward_window(const WindowQuery& q, std::span<float> out);
  // The largest batch of the fused area reduction; 0 off WGPU. In pool mode the model is
  // made resident first.
  int64_t area_query_limit();
  // The GPU area reduction; NativeCapabilityError off WGPU. Never retried on the CPU.
  std::vector<float> forward_area(std::span<const float> coords, std::span<const uint32_t> layout,
                                  std::span<const float> areas, std::span<const float> corrections);

  // ---- capabilities ----
  // "cache_allocation_count", "weight_buffer_count", "fused_decode_min_batch" (default 0),
  // "cooperative_decode_enabled", "fused_decode_enabled" (default false): the pool's entry
  // for this owner in pool mode, else the active decoder's.
  int64_t int_capability(std::string_view name);
  bool flag_capability(std::string_view name);
  // The pool's owner_info for this owner; an empty object when not in pool mode.
  Json pool_info();

  // ---- the steps above, for the bindings' test hooks ----
  // Makes `decoder` the active one for `device`, reading its widths and adapter name.
  void set_decoder(std::unique_ptr<DeviceDecoder> decoder, Device device);
  // Sets last_device to device and returns the active decoder.
  DeviceDecoder* decoder_for_query(int64_t query_count);
  // A WGPU query failure may be answered on the CPU: WGPU asked for and still in use, and
  // weights or a reload callback kept.
  bool can_retry_on_cpu() const;
  // Switches to the CPU for good, uploading pool_weights(). REQUIRES: can_retry_on_cpu().
  void retry_on_cpu(const std::string& reason);

 private:
  std::unique_ptr<DeviceDecoder> make(Device device);
  int64_t cpu_switch(const std::string& reason, const WeightsPtr& weights);
  void query(int64_t query_count, const std::function<void(const WeightSource&)>& pool_call,
             const std::function<void(DeviceDecoder&)>& device_call);

  const ProviderPtr provider_;
  std::string config_json_;
  Device requested_ = Device::kCpu;
  Device device_ = Device::kCpu;
  Device last_device_ = Device::kCpu;
  std::unique_ptr<DeviceDecoder> decoder_;
  SharedPoolPtr pool_;
  std::optional<int64_t> pool_owner_;
  int64_t pool_generation_ = 0;
  WeightsPtr weights_;
  WeightSource weight_loader_;
  std::optional<std::string> fallback_reason_;
  int64_t out_dim_ = 0;
  int64_t decoder_in_dim_ = 0;
  std::string adapter_name_;
};

}  // namespace zema::engine
