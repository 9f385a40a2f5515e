// EngineTrainer: the trainable network of one model configuration on a device of the engine
// (CPU, WGPU or CUDA), as the compressor's training, residual and packaging steps use it.
// It owns one device trainer, built through its provider from the JSON text of its own copy of
// the configuration, and, while that trainer cannot evaluate, one cached inference decoder for
// forward (rebuilt after every change of the weights). A GPU trainer moves to a fresh CPU
// trainer at most once, carrying only the weight vector: at construction when the GPU trainer
// cannot be built, or when one of its calls fails with DeviceFailure while its weights can
// still be read; forward, train_step and the asynchronous WGPU streaming step then repeat the
// failed call once on the CPU. Arguments are checked before anything reaches the device, so a
// bad argument never moves a trainer.
// Thread rule: every call holds one internal lock, so threads may share a trainer; calls are
// served one at a time. A device may call back into its own trainer on the same thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zema/base/json.h"
#include "zema/engine/device.h"
#include "zema/engine/step_profile.h"
#include "zema/engine/weight_layout.h"

namespace zema::engine {

// The targets of a streamed step: float32 values, or half-precision values packed two to a
// word (target_words.h). Either form is accepted on every path and converted when the path
// needs the other; stream_target_form() names the form that needs no conversion.
using StreamTargets = std::variant<std::span<const float>, std::span<const uint32_t>>;
enum class TargetForm { kFloat32, kHalfWords };

// The flat weights and their named components (views by offset into `weights`).
struct WeightExport {
  std::vector<float> weights;
  std::vector<WeightComponent> parts;
};

class EngineTrainer final : public ForwardModel {
 public:
  // `config` is a model configuration already checked against the native profile; the trainer
  // keeps its own copy. Binds `device`; a GPU device that cannot be bound (any zema::Error)
  // records the error's text as fallback_reason and binds the CPU, whose errors propagate.
  EngineTrainer(Json config, Device device, ProviderPtr provider);
  ~EngineTrainer();
  EngineTrainer(const EngineTrainer&) = delete;
  EngineTrainer& operator=(const EngineTrainer&) = delete;

  const Json& config() const { return config_; }
  // The configuration's JSON text, as every device object of this trainer receives it.
  const std::string& config_text() const { return config_text_; }
  Device requested_device() const { return requested_; }
  Device device() const;
  // Why the trainer left the GPU; nullopt while it has not.
  std::optional<std::string> fallback_reason() const;
  // Of the active device trainer.
  int64_t output_dim() const;
  int64_t weight_count() const;

  // Binds a fresh device trainer for `device` and empties the decoder cache. RuntimeError when
  // the provider has no trainer class for it (the device is then left as it was).
  void set_trainer(Device device);
  // Moves a GPU trainer to a fresh CPU trainer holding its weights, with the reason "runtime
  // WGPU failure: " + error_text. False, with nothing changed, when the trainer was not asked
  // for or is not on a GPU, or its weights cannot be read.
  bool fallback_to_cpu(std::string_view error_text);

  // ---- capabilities, asked of the active device trainer at every read ----
  // "CPU" off the GPU; else the device's adapter_name (AttributeError when it has none).
  std::string adapter_name() const;
  int64_t step() const;
  int64_t weight_buffer_count() const;               // 1 when not reported
  int64_t storage_limit_bytes() const;               // 0 when not reported
  int64_t training_scratch_bytes_per_query() const;  // 0 when not reported
  bool cooperative_matrix_enabled() const;           // false when not reported
  bool fused_mlp_enabled() const;                    // false when not reported
  int64_t fused_mlp_min_batch() const;               // 0 when not reported
  int64_t resident_training_pool_count() const;      // 0 when not reported
  int64_t resident_training_pool_total() const;      // 0 when not reported

  // ---- weights, inference and the synchronous step ----
  // coords: n rows of (x, y, t); targets: n rows of output_dim() values; a learning rate must
  // be finite. ValueError otherwise, before the device is called.

  // The same rules on the shapes of the arrays a binding holds: coords (n, 3), targets
  // (n, output_dim()) for n = coords_shape[0]. ValueError naming the shape otherwise.
  static void check_coords_shape(std::span<const int64_t> coords_shape);
  void check_targets_shape(std::span<const int64_t> targets_shape, int64_t rows) const;

  int64_t load_weights(std::span<const float> weights);
  int64_t initialize_weights(int64_t seed);
  std::vector<float> weights() const;
  // out: n x output_dim(). Through the device trainer when it offers forward (with the CPU
  // retry), else through the cached inference decoder of the current device (no retry).
  void forward(std::span<const float> coords, std::span<float> out) override;
  double mse_loss(std::span<const float> coords, std::span<const float> targets) const;
  // grads receives the device's gradient vector.
  double loss_and_gradients(std::span<const float> coords, std::span<const float> targets,
                            std::vector<float>& grads) const;
  double train_step(std::span<const float> coords, std::span<const float> targets,
                    double learning_rate);

  // ---- the streamed step (stream_path.h) ----
  // The targets form that the next streamed step sends as it is.
  TargetForm stream_target_form() const;
  // The loss, or nullopt when a device streaming step gave none. Only the WGPU path retries
  // on the CPU; the CUDA paths let device errors through.
  std::optional<double> train_step_streaming(std::span<const float> coords, StreamTargets targets,
                                             double learning_rate, bool read_loss);

  // ---- resident pools: forwarded to the active device trainer, no retry ----
  // RuntimeError unless the trainer is on a GPU; upload_training_pool checks it first.
  void require_resident_pools() const;
  int64_t upload_training_pool(std::span<const float> coords, std::span<const float> targets);
  // A no-op when the device trainer does not offer it.
  void clear_training_pools();
  int64_t select_training_pool(int64_t index);
  int64_t append_indexed_training_pool(std::span<const uint32_t> positions,
                                       std::span<const uint32_t> target_words, bool float16,
                                       std::span<const float> time_values, int64_t spatial_size,
                                       int64_t grid_width);
  int64_t update_training_pool_cdf(std::span<const float> cdf);
  void set_training_pool_importance_alpha(double alpha);
  int64_t refresh_training_pool_cdf();
  // The pool steps empty the decoder cache once the device call has returned.
  double train_step_from_pool(int64_t batch_size, double learning_rate, bool importance);
  void train_step_from_pool_async(int64_t batch_size, double learning_rate, bool importance);
  double train_step_from_pool_range(int64_t start, int64_t stride, int64_t batch_size,
                                    double learning_rate);
  void train_step_from_pool_range_async(int64_t start, int64_t stride, int64_t batch_size,
                                        double learning_rate);

  // ---- loss weights, profiling and the weight layout ----
  // One weight per output (ValueError "loss weights have N values, expected M" otherwise).
  // On a device without loss weights, all 1.0 is accepted and anything else is RuntimeError.
  int64_t set_loss_weights(std::span<const float> weights);
  // RuntimeError unless the trainer is on a GPU; profile_train_step checks it first.
  void require_gpu_profiling() const;
  ProfileRecord profile_train_step(std::span<const float> coords, std::span<const float> targets,
                                   double learning_rate);
  ProfileRecord profile_train_step_from_pool(int64_t batch_size, double learning_rate,
                                             bool importance);
  // A copy of the weights split as weight_layout.h says.
  WeightExport export_weight_components() const;

  // The active device trainer, for the bindings' test hooks.
  // REQUIRES: no other thread uses the trainer meanwhile.
  const DeviceTrainer& device_trainer() const { return *trainer_; }

 private:
  void bind(Device device);
  bool fallback_locked(std::string_view error_text);
  int64_t load_weights_locked(std::span<const float> weights);
  double train_step_locked(std::span<const float> coords, std::span<const float> targets,
                           double learning_rate);
  void check_batch(std::span<const float> coords, std::span<const float> targets) const;
  int64_t int_capability(std::string_view name, int64_t fallback) const;
  bool flag_capability(std::string_view name) const;

  mutable std::recursive_mutex mu_;  // held by every public call
  const Json config_;
  const std::string config_text_;
  const ProviderPtr provider_;
  const Device requested_;
  Device device_ = Device::kCpu;
  std::optional<std::string> fallback_reason_;
  std::unique_ptr<DeviceTrainer> trainer_;
  int64_t output_dim_ = 0;
  int64_t weight_count_ = 0;
  std::unique_ptr<DeviceDecoder> decoder_;  // forward's decoder while trainer_ cannot evaluate
};

}  // namespace zema::engine
