/*
 * Answers decoder queries on a requested device and, when that device is WGPU and fails, carries
 * on with the CPU. The decoder is either owned here or, with a shared pool, borrowed for the
 * length of one call. load_weights has to come before queries, and for WGPU it keeps the weights
 * or a way to reload them, for later uploads and for the CPU switch. Forward queries go through
 * query(), which catches a DeviceFailure and repeats the call once on the CPU. Nothing here
 * switches back to WGPU afterwards.
 */
#include "zema/engine/engine_decoder.h"

#include <utility>

#include "zema/base/error.h"
#include "zema/base/number_text.h"
#include "zema/engine/upload.h"

namespace zema::engine {
namespace {

constexpr IntWording kCapabilityWording{
    .not_a_number = "a decoder pool capability must be a number, not ",
    .too_large = "decoder pool capability {} does not fit 64 bits",
    .float_too_large = "decoder pool capability {} does not fit 64 bits",
};

// Gives the form of the weights that may be kept after the call. Float32 values can be a view of
// the caller's memory, so they are copied if asked; packed weights are kept as they are, whatever
// the flag says.
WeightsPtr kept_form(const WeightsPtr& w, bool copy_fallback) {
  if (w->packed() || !copy_fallback) return w;
  const std::span<const float> v = w->values();
  return float32_weights(std::vector<float>(v.begin(), v.end()));
}

}  // namespace

void EngineDecoder::check_request(const NativeProfileFields& profile, std::string_view device,
                                  const DeviceProvider& provider) {
  // The order decides which error wins: a bad profile first, then an unknown device name, then a
  // missing native extension.
  check_native_profile(profile);
  if (!parse_device(device)) throw ValueError("native device must be 'cpu', 'wgpu', or 'cuda'");
  if (!provider.available()) {
    throw RuntimeError(
        "The native back ends need a zemakit build that includes the zemakit._native "
        "extension; install such a build or use mode 'tcnn_cuda'.");
  }
}

EngineDecoder::EngineDecoder(const Json& config, std::string_view device, ProviderPtr provider,
                             SharedPoolPtr pool)
    : EngineDecoder(native_profile_fields(config), config, device, std::move(provider),
                    std::move(pool)) {}

EngineDecoder::EngineDecoder(const NativeProfileFields& profile, const Json& config,
                             std::string_view device, ProviderPtr provider, SharedPoolPtr pool)
    : provider_(std::move(provider)) {
  if (provider_ == nullptr) throw RuntimeError("EngineDecoder needs a device provider");
  check_request(profile, device, *provider_);
  config_json_ = native_config_json(config);
  // check_request has already refused unknown names, so the optional holds a value here.
  requested_ = device_ = last_device_ = *parse_device(device);
  pool_ = std::move(pool);
  // Tested before a decoder is built or an owner number is taken.
  if (pool_ != nullptr && requested_ != Device::kWgpu) {
    throw ValueError("decoder_pool is only valid for device='wgpu'");
  }
  if (requested_ != Device::kWgpu) {
    // No fallback for these devices: a failed build reaches the caller.
    set_decoder(make(requested_), requested_);
  } else if (pool_ != nullptr) {
    // Built on the CPU just to read the dimensions and then dropped, so a pooled decoder needs no
    // WGPU work until its first load or query.
    const std::unique_ptr<DeviceDecoder> probe = make(Device::kCpu);
    out_dim_ = probe->output_dim();
    decoder_in_dim_ = probe->decoder_in_dim();
    adapter_name_ = "Shared WGPU decoder pool";
    pool_owner_ = pool_->new_owner();
  } else {
    try {
      set_decoder(make(Device::kWgpu), Device::kWgpu);
    } catch (const DeviceFailure& failure) {
      fallback_reason_ = failure.what();
      set_decoder(make(Device::kCpu), Device::kCpu);
    }
  }
}

// A missing CPU decoder is a plain RuntimeError, because the fallback handlers catch DeviceFailure
// and would only ask for the CPU again. A missing GPU decoder is a DeviceFailure, so they do catch
// it.
std::unique_ptr<DeviceDecoder> EngineDecoder::make(Device device) {
  std::unique_ptr<DeviceDecoder> decoder = provider_->make_decoder(device, config_json_);
  if (decoder != nullptr) return decoder;
  const std::string message =
      std::string("the native engine has no ") + device_name(device) + " decoder";
  if (!is_gpu(device)) throw RuntimeError(message);
  throw DeviceFailure(message, ErrorKind::kRuntime, std::make_exception_ptr(RuntimeError(message)));
}

void EngineDecoder::set_decoder(std::unique_ptr<DeviceDecoder> decoder, Device device) {
  if (decoder == nullptr) throw ValueError("set_decoder needs a decoder");
  // Everything read from the new decoder is read before a member changes, so if a read throws, the
  // old decoder and its figures stay in place together.
  const int64_t out_dim = decoder->output_dim();
  const int64_t in_dim = decoder->decoder_in_dim();
  std::string adapter = decoder->text_capability("adapter_name").value_or("CPU");
  decoder_ = std::move(decoder);
  device_ = last_device_ = device;
  out_dim_ = out_dim;
  decoder_in_dim_ = in_dim;
  adapter_name_ = std::move(adapter);
}

// Joins the owner number with the load generation. After a reload from generation 4 to 5, the slot
// still holding generation 4 no longer matches, so stale weights are not used.
OwnerKeyPtr EngineDecoder::pool_owner_key() const {
  if (!pool_owner_) throw RuntimeError("this decoder has no pool owner number");
  return std::make_shared<NumberedOwnerKey>(*pool_owner_, pool_generation_);
}

// Replaces the decoder and fills it at once, since a new decoder has no weights. device_ becomes
// the CPU while requested_ stays WGPU, and that difference is what rules out a second switch.
int64_t EngineDecoder::cpu_switch(const std::string& reason, const WeightsPtr& weights) {
  fallback_reason_ = reason;
  set_decoder(make(Device::kCpu), Device::kCpu);
  return upload_weights(*decoder_, *weights).count;
}

int64_t EngineDecoder::load_weights(const WeightsPtr& flat, const LoadOptions& options) {
  if (flat == nullptr) throw ValueError("load_weights needs weights");
  if (uses_shared_pool()) {
    // Stored before the upload, because the pool may evict this owner later and ask for the
    // weights again.
    weights_ = kept_form(flat, options.copy_fallback);
    ++pool_generation_;
    try {
      const PoolPrepared prepared = pool_->prepare(pool_owner_key(), config_json_, weights_);
      adapter_name_ = prepared.adapter_name;
      // With a callback the weights can be fetched again when needed, so the host copy is let go,
      // but only after the upload has succeeded.
      if (options.reload_callback) {
        weight_loader_ = options.reload_callback;
        weights_ = nullptr;
      }
      return prepared.loaded;
    } catch (const DeviceFailure& failure) {
      const int64_t count = cpu_switch(failure.what(), weights_);
      // The CPU decoder has its own weights now and no further switch follows, so the host copy is
      // not needed.
      weights_ = nullptr;
      return count;
    }
  }
  int64_t count = 0;
  try {
    count = upload_weights(*decoder_, *flat).count;
  } catch (const DeviceFailure& failure) {
    // Only a decoder still on WGPU may fall back; failures on cpu or cuda, or after a switch, go
    // to the caller.
    if (requested_ != Device::kWgpu || device_ != Device::kWgpu) throw;
    count = cpu_switch(failure.what(), flat);
  }
  // Only a WGPU request can need the weights again, for a CPU retry, so cpu and cuda keep none.
  if (requested_ == Device::kWgpu) weights_ = kept_form(flat, options.copy_fallback);
  return count;
}

// Prefers the kept weights and otherwise runs the reload callback, whose result is not stored, so
// each miss in the pool loads again. When the pool calls this as a weight source, its lock is
// held.
WeightsPtr EngineDecoder::pool_weights() {
  if (weights_ != nullptr) return weights_;
  if (weight_loader_) {
    WeightsPtr w = weight_loader_();
    if (w == nullptr) throw RuntimeError("the reload callback gave no weights");
    return w;
  }
  throw RuntimeError("shared WGPU decoder weights are unavailable");
}

DeviceDecoder* EngineDecoder::decoder_for_query(int64_t /*query_count*/) {
  last_device_ = device_;
  return decoder_.get();
}

bool EngineDecoder::can_retry_on_cpu() const {
  // Without weights to fill it, a CPU decoder could not answer, so the original failure is
  // reported instead.
  return requested_ == Device::kWgpu && device_ == Device::kWgpu &&
         (weights_ != nullptr || static_cast<bool>(weight_loader_));
}

void EngineDecoder::retry_on_cpu(const std::string& reason) {
  // Taken before anything changes, so a failing reload callback leaves the decoder on WGPU.
  const WeightsPtr values = pool_weights();
  cpu_switch(reason, values);
  weights_ = nullptr;
  weight_loader_ = nullptr;
}

// Runs one request through the pool or the own decoder. A DeviceFailure leads to one repeat on the
// CPU; other exceptions pass through. The callbacks must bear being run after a failed attempt,
// since both write to the same output.
void EngineDecoder::query(int64_t query_count,
                          const std::function<void(const WeightSource&)>& pool_call,
                          const std::function<void(DeviceDecoder&)>& device_call) {
  try {
    if (uses_shared_pool()) {
      last_device_ = Device::kWgpu;
      // Passed as a function because the pool calls it only on a miss; a hit costs no reload.
      pool_call([this] { return pool_weights(); });
      return;
    }
    device_call(*decoder_for_query(query_count));
    return;
  } catch (const DeviceFailure& failure) {
    if (!can_retry_on_cpu()) throw;
    retry_on_cpu(failure.what());
  }
  // Outside the try block, so a failure on the CPU is not caught and retried.
  device_call(*decoder_);
}

void EngineDecoder::forward(std::span<const float> coords, std::span<float> out) {
  // Sizes must match exactly: 12 coordinates are 4 points, which with out_dim_ 3 need 12 outputs,
  // no more and no fewer.
  if (coords.size() % 3 != 0 || out.size() != coords.size() / 3 * static_cast<size_t>(out_dim_)) {
    throw ValueError("forward needs N x 3 coordinates and room for N x " +
                     std::to_string(out_dim_) + " values");
  }
  query(
      static_cast<int64_t>(coords.size() / 3),
      [&](const WeightSource& source) {
        pool_->forward(pool_owner_key(), config_json_, source, coords, out);
      },
      [&](DeviceDecoder& d) { d.forward(coords, out); });
}

void EngineDecoder::forward_window(const WindowQuery& q, std::span<float> out) {
  check_window_query(q);
  if (out.size() != static_cast<size_t>(q.n) * static_cast<size_t>(out_dim_)) {
    throw ValueError("forward_window needs room for n x " + std::to_string(out_dim_) + " values");
  }
  query(
      q.n,
      [&](const WeightSource& source) {
        pool_->forward_window(pool_owner_key(), config_json_, source, q, out);
      },
      [&](DeviceDecoder& d) { d.forward_window(q, out); });
}

// 0 stands for no GPU area reduction. In the pooled case asking may upload the weights, because
// the limit is read from an acquired slot.
int64_t EngineDecoder::area_query_limit() {
  if (uses_shared_pool()) {
    int64_t limit = 0;
    pool_->with_slot(
        pool_owner_key(), config_json_, [this] { return pool_weights(); },
        [&](DeviceDecoder& d) { limit = d.int_capability("area_query_limit").value_or(0); });
    return limit;
  }
  if (device_ != Device::kWgpu) return 0;
  return decoder_->int_capability("area_query_limit").value_or(0);
}

// Does not go through query(), so a device failure here reaches the caller without a CPU retry.
std::vector<float> EngineDecoder::forward_area(std::span<const float> coords,
                                               std::span<const uint32_t> layout,
                                               std::span<const float> areas,
                                               std::span<const float> corrections) {
  if (uses_shared_pool()) {
    std::vector<float> answer;
    pool_->with_slot(
        pool_owner_key(), config_json_, [this] { return pool_weights(); },
        [&](DeviceDecoder& d) { answer = d.forward_area(coords, layout, areas, corrections); });
    return answer;
  }
  if (device_ != Device::kWgpu) throw NativeCapabilityError("GPU area reduction is unavailable");
  return decoder_->forward_area(coords, layout, areas, corrections);
}

Json EngineDecoder::pool_info() {
  if (!uses_shared_pool()) return Json::object();
  Json info = pool_->owner_info(pool_owner_key());
  // The capability readers below search this by name, so anything but an object is refused here.
  if (!info.is_object()) {
    throw TypeError("decoder pool owner_info must return a dict, not " + json_type_name(info));
  }
  return info;
}

// For a pooled decoder this reads owner_info, which uploads nothing. An owner that is not resident
// has no such entry and gives 0.
int64_t EngineDecoder::int_capability(std::string_view name) {
  if (uses_shared_pool()) {
    const Json info = pool_info();
    auto it = info.find(std::string(name));
    return it == info.end() ? 0 : int_of_json(*it, kCapabilityWording);
  }
  return decoder_->int_capability(name).value_or(0);
}

bool EngineDecoder::flag_capability(std::string_view name) {
  if (uses_shared_pool()) {
    const Json info = pool_info();
    auto it = info.find(std::string(name));
    // A missing entry, as for an owner that is not resident, reads as false.
    return it != info.end() && json_truthy(*it);
  }
  return decoder_->flag_capability(name).value_or(false);
}

}  // namespace zema::engine
