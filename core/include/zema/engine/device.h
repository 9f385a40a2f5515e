// The device interface of the engine adapters: one abstract decoder and one abstract trainer
// with the operations and optional capabilities of the neural field engine, and the provider
// that builds them for a device. The adapters (engine_decoder.h, decoder_pool.h,
// engine_trainer.h) hold all policy and reach a device only through these interfaces; the
// built-in engine (native_device.h), a fault-injecting fake (core/src/testing) and the
// bindings' wrapper around Python stand-ins implement them.
// A device object is used by one adapter at a time; the adapters serialise their calls.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zema/base/bytes.h"
#include "zema/base/error.h"
#include "zema/engine/forward_model.h"

namespace zema::engine {

// The three devices a mode names.
enum class Device { kCpu = 0, kWgpu = 1, kCuda = 2 };

// "cpu", "wgpu", "cuda".
const char* device_name(Device device);
// The device named `name`, or nullopt for any other text.
std::optional<Device> parse_device(std::string_view name);
inline bool is_gpu(Device device) { return device != Device::kCpu; }

// A device call that failed: the only error that makes an adapter fall back to the CPU.
// It carries the device's own error (`cause`) so that, where policy allows no fallback, the
// caller sees that error unchanged. Arguments are validated before dispatch, so a bad query
// is never a device failure.
class DeviceFailure : public Error {
 public:
  // `cause_kind` is the kind of the device's error as Python would classify it (kValue and
  // kRuntime matter to the packed upload); `cause` rethrows it.
  DeviceFailure(std::string message, ErrorKind cause_kind, std::exception_ptr cause)
      : Error(cause_kind, std::move(message)), cause_(std::move(cause)) {}
  // Rethrows the device's own error.
  [[noreturn]] void rethrow_cause() const;
  // True when the device's error was a value or runtime error.
  bool is_value_or_runtime() const {
    return kind() == ErrorKind::kValue || kind() == ErrorKind::kRuntime ||
           kind() == ErrorKind::kNativeCapability;
  }

 private:
  std::exception_ptr cause_;
};

// Runs `call`, turning any zema::Error or std::exception it throws into a DeviceFailure. The
// built-in GPU classes wrap every call with it.
template <class F>
decltype(auto) device_call(F&& call) {
  try {
    return call();
  } catch (const DeviceFailure&) {
    throw;
  } catch (const Error& e) {
    throw DeviceFailure(e.what(), e.kind(), std::current_exception());
  } catch (const std::exception& e) {
    throw DeviceFailure(e.what(), ErrorKind::kRuntime, std::current_exception());
  }
}

// Weights held for an upload: float32 values, or a packed payload with its dequantisation
// recipe. Immutable once built and shared by the adapters that keep it (a decoder's kept
// weights, a pool slot's last upload); `owner` keeps the viewed memory alive.
class HostWeights {
 public:
  virtual ~HostWeights() = default;
  virtual bool packed() const = 0;
  // Float32 form. REQUIRES: !packed().
  virtual std::span<const float> values() const = 0;
  // Packed form. REQUIRES: packed(). recipe() throws ValueError when the recipe cannot be
  // used (the upload then goes as float32).
  virtual ByteView raw() const = 0;
  virtual std::vector<uint32_t> recipe() const = 0;
  // The float32 weights of a packed payload, decoded afresh. REQUIRES: packed().
  virtual std::shared_ptr<const HostWeights> decode() const = 0;
  // The float32 footprint on the device: 4 bytes per weight.
  virtual uint64_t float32_bytes() const = 0;
};
using WeightsPtr = std::shared_ptr<const HostWeights>;

// Float32 weights over memory kept by `owner` (a vector of its own when owner is empty).
WeightsPtr float32_weights(std::span<const float> values, std::shared_ptr<const void> owner);
WeightsPtr float32_weights(std::vector<float> values);

// Gives weights on demand (a reader's reload callback, a pool's weight source).
using WeightSource = std::function<WeightsPtr()>;

// A regular window of one frame (docs/field.md, Coordinates).
struct WindowQuery {
  int64_t off_c = 0, off_r = 0;   // first column and row
  double div_w = 1, div_h = 1;    // grid columns and rows
  int64_t width = 1;              // queries per grid row
  int64_t n = 0;                  // queries in all
  double t_val = 0;               // normalised time
  // Per-band de-normalisation a device may apply as it stores (value * scale, then + offset,
  // each rounded to float32, band = output index mod bands); one that does sets
  // *denormalised. Empty: the values stay normalised.
  std::span<const float> denorm_scale, denorm_offset;
  bool* denormalised = nullptr;
};

// One chunk's decoder on a device. Calls that reach the device throw DeviceFailure when it
// fails; capability reads answer nullopt when the device does not offer that capability.
class DeviceDecoder : public ForwardModel {
 public:
  virtual ~DeviceDecoder() = default;
  virtual int64_t output_dim() const = 0;
  virtual int64_t decoder_in_dim() const = 0;
  // Returns the weight count the device reports.
  virtual int64_t load_weights(std::span<const float> weights) = 0;
  // Whether load_weightpack is offered.
  virtual bool offers_weightpack() const = 0;
  virtual int64_t load_weightpack(ByteView raw, std::span<const uint32_t> recipe) = 0;
  // out: coords.size() / 3 rows of output_dim() values.
  void forward(std::span<const float> coords, std::span<float> out) override = 0;
  // out: q.n rows of output_dim() values.
  virtual void forward_window(const WindowQuery& q, std::span<float> out) = 0;
  // The fused GPU area reduction: area sums and weights.
  virtual std::vector<float> forward_area(std::span<const float> coords,
                                          std::span<const uint32_t> layout,
                                          std::span<const float> areas,
                                          std::span<const float> corrections) = 0;
  // Optional capabilities by name: "adapter_name" (text); "weight_buffer_count",
  // "cache_allocation_count", "fused_decode_min_batch", "area_query_limit" (integers);
  // "cooperative_decode_enabled", "fused_decode_enabled" (flags).
  virtual std::optional<std::string> text_capability(std::string_view name) const = 0;
  virtual std::optional<int64_t> int_capability(std::string_view name) const = 0;
  virtual std::optional<bool> flag_capability(std::string_view name) const = 0;
};

// The engine's answer to a profiled step: its twelve values (or as many as it gave), and
// the GPU total when the device summed its own values (narrower than double).
struct ProfileAnswer {
  std::vector<double> values;
  std::optional<double> gpu_total;
};

// One chunk's trainer on a device. Same failure and capability rules as DeviceDecoder.
// Optional operations are announced by offers(name): "forward", "train_step_streaming",
// "train_step_streaming_f16", "set_loss_weights", "clear_training_pools".
class DeviceTrainer {
 public:
  virtual ~DeviceTrainer() = default;
  virtual int64_t output_dim() const = 0;
  virtual int64_t weight_count() const = 0;
  virtual int64_t step() const = 0;
  virtual bool offers(std::string_view operation) const = 0;
  virtual std::optional<std::string> text_capability(std::string_view name) const = 0;
  virtual std::optional<int64_t> int_capability(std::string_view name) const = 0;
  virtual std::optional<bool> flag_capability(std::string_view name) const = 0;

  virtual int64_t load_weights(std::span<const float> weights) = 0;
  virtual int64_t initialize_weights(int64_t seed) = 0;
  virtual std::vector<float> weights() const = 0;

  virtual void forward(std::span<const float> coords, std::span<float> out) = 0;
  virtual double mse_loss(std::span<const float> coords, std::span<const float> targets) = 0;
  // Returns the loss; grads holds weight_count() values.
  virtual double loss_and_gradients(std::span<const float> coords,
                                    std::span<const float> targets, std::vector<float>& grads) = 0;
  virtual double train_step(std::span<const float> coords, std::span<const float> targets,
                            double learning_rate) = 0;
  virtual std::optional<double> train_step_streaming(std::span<const float> coords,
                                                     std::span<const float> targets,
                                                     double learning_rate, bool read_loss) = 0;
  // Targets as half-precision pairs in 32-bit words.
  virtual std::optional<double> train_step_streaming_f16(std::span<const float> coords,
                                                         std::span<const uint32_t> target_words,
                                                         double learning_rate,
                                                         bool read_loss) = 0;
  virtual int64_t set_loss_weights(std::span<const float> weights) = 0;
  virtual ProfileAnswer profile_train_step(std::span<const float> coords,
                                           std::span<const float> targets,
                                           double learning_rate) = 0;

  // Resident pools.
  virtual int64_t upload_training_pool(std::span<const float> coords,
                                       std::span<const float> targets) = 0;
  virtual int64_t append_indexed_training_pool(std::span<const uint32_t> positions,
                                               std::span<const uint32_t> target_words,
                                               bool float16, std::span<const float> time_values,
                                               int64_t spatial_size, int64_t grid_width) = 0;
  virtual int64_t select_training_pool(int64_t index) = 0;
  virtual int64_t update_training_pool_cdf(std::span<const float> cdf) = 0;
  virtual int64_t refresh_training_pool_cdf() = 0;
  virtual void set_training_pool_importance_alpha(double alpha) = 0;
  virtual void clear_training_pools() = 0;
  virtual double train_step_from_pool(int64_t batch_size, double learning_rate,
                                      bool importance) = 0;
  virtual void train_step_from_pool_async(int64_t batch_size, double learning_rate,
                                          bool importance) = 0;
  virtual double train_step_from_pool_range(int64_t start, int64_t stride, int64_t batch_size,
                                            double learning_rate) = 0;
  virtual void train_step_from_pool_range_async(int64_t start, int64_t stride,
                                                int64_t batch_size, double learning_rate) = 0;
  virtual ProfileAnswer profile_train_step_from_pool(int64_t batch_size, double learning_rate,
                                                     bool importance) = 0;
};

// Builds device objects from the configuration's JSON text. Construction failures are
// DeviceFailure; nullptr means the engine has no class for that device at all.
class DeviceProvider {
 public:
  virtual ~DeviceProvider() = default;
  // Whether an engine is present (HAS_NATIVE).
  virtual bool available() const = 0;
  virtual std::unique_ptr<DeviceDecoder> make_decoder(Device device,
                                                      const std::string& config_json) = 0;
  virtual std::unique_ptr<DeviceTrainer> make_trainer(Device device,
                                                      const std::string& config_json) = 0;
};
using ProviderPtr = std::shared_ptr<DeviceProvider>;

}  // namespace zema::engine
