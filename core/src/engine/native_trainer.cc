/*
 * Adapts the field's trainers to the DeviceTrainer interface. native_trainer builds a CPU or GPU
 * trainer and wraps it in NativeTrainer, whose methods forward to it and cast its counts to
 * int64_t. Work that may fail on a device goes through call, which picks the error handling from
 * the stored GPU API. Capability queries mix fixed answers with figures read from the live
 * trainer.
 */
#include <fmt/format.h>

#include <utility>

#include "zema/base/error.h"
#include "zema/engine/native_device.h"
#include "zema/field/config.h"
#include "zema/field/gpu.h"
#include "zema/field/trainer.h"

namespace zema::engine {
namespace {

// The field's trainer as a device. CPU calls let the field's errors through as they are (the
// CPU never falls back); a GPU trainer's calls fail as DeviceFailure, like every GPU device.
class NativeTrainer : public DeviceTrainer {
  // Runs f directly when gpu_ is empty and through device_call otherwise. decltype(auto) passes on
  // f's own result type, void included, so one wrapper serves every kind of method. Both return
  // statements have to deduce the same type, which means device_call must return exactly what f
  // returns.
  template <class F>
  decltype(auto) call(F&& f) const {
    if (gpu_) return device_call(std::forward<F>(f));
    return f();
  }

 public:
  // gpu has to match the trainer handed in: empty for the CPU, otherwise the API it runs on. Error
  // handling and the adapter name go by this value alone, not by the trainer's type.
  NativeTrainer(std::unique_ptr<field::Trainer> trainer, std::optional<field::GpuApi> gpu)
      : trainer_(std::move(trainer)), gpu_(gpu) {}

  // These three getters bypass call, so nothing thrown in them is turned into a DeviceFailure.
  int64_t output_dim() const override { return trainer_->output_dim(); }
  int64_t weight_count() const override { return static_cast<int64_t>(trainer_->weight_count()); }
  int64_t step() const override { return static_cast<int64_t>(trainer_->step()); }

  // train_step_streaming_f16 is left out because its override only throws. Adding an operation
  // here without a working override would lead callers into that error.
  bool offers(std::string_view operation) const override {
    return operation == "forward" || operation == "train_step_streaming" ||
           operation == "set_loss_weights" || operation == "clear_training_pools";
  }
  std::optional<std::string> text_capability(std::string_view name) const override {
    if (name == "adapter_name") return gpu_ ? field::gpu_api_name(*gpu_) : "CPU";
    return std::nullopt;
  }
  // An empty result means that the name is not answered here, which callers can tell apart from a
  // known capability whose value is 0.
  std::optional<int64_t> int_capability(std::string_view name) const override {
    if (name == "weight_buffer_count") return 1;
    if (name == "storage_limit_bytes" || name == "fused_mlp_min_batch") return 0;
    // The pool figures are asked of the trainer on each query, so they go through call and can
    // fail like any other device operation.
    if (name == "resident_training_pool_count") {
      return call([&] { return static_cast<int64_t>(trainer_->resident_training_pool_count()); });
    }
    if (name == "resident_training_pool_total") {
      return call([&] { return static_cast<int64_t>(trainer_->resident_training_pool_total()); });
    }
    return std::nullopt;
  }
  std::optional<bool> flag_capability(std::string_view name) const override {
    if (name == "cooperative_matrix_enabled" || name == "fused_mlp_enabled") return false;
    return std::nullopt;
  }

  int64_t load_weights(std::span<const float> weights) override {
    return call([&] { return static_cast<int64_t>(trainer_->load_weights(weights)); });
  }
  // The cast does not refuse negative seeds but wraps them modulo 2^64, so -1 reaches the trainer
  // as 18446744073709551615.
  int64_t initialize_weights(int64_t seed) override {
    return call([&] {
      return static_cast<int64_t>(trainer_->initialize_weights(static_cast<uint64_t>(seed)));
    });
  }
  std::vector<float> weights() const override {
    return call([&] {
      // copy_weights fills a buffer supplied by the caller, so the vector needs its full size
      // beforehand.
      std::vector<float> out(trainer_->weight_count());
      trainer_->copy_weights(out);
      return out;
    });
  }

  void forward(std::span<const float> coords, std::span<float> out) override {
    call([&] { trainer_->forward(coords, out); });
  }
  double mse_loss(std::span<const float> coords, std::span<const float> targets) override {
    return call([&] { return trainer_->mse_loss(coords, targets); });
  }
  double loss_and_gradients(std::span<const float> coords, std::span<const float> targets,
                            std::vector<float>& grads) override {
    return call([&] {
      // assign both resizes and clears the caller's vector, so it may arrive with any size and
      // gradients of an earlier call do not carry over.
      grads.assign(trainer_->weight_count(), 0.0f);
      return trainer_->loss_and_gradients(coords, targets, grads);
    });
  }
  double train_step(std::span<const float> coords, std::span<const float> targets,
                    double learning_rate) override {
    return call([&] { return trainer_->train_step(coords, targets, learning_rate); });
  }
  std::optional<double> train_step_streaming(std::span<const float> coords,
                                             std::span<const float> targets, double learning_rate,
                                             bool read_loss) override {
    return call(
        [&] { return trainer_->train_step_streaming(coords, targets, learning_rate, read_loss); });
  }
  std::optional<double> train_step_streaming_f16(std::span<const float>, std::span<const uint32_t>,
                                                 double, bool) override {
    // Thrown outside call, so this stays a NotImplementedError for a GPU trainer too.
    throw NotImplementedError("the field's trainer takes no half-precision streaming targets");
  }
  int64_t set_loss_weights(std::span<const float> weights) override {
    return call([&] { return static_cast<int64_t>(trainer_->set_loss_weights(weights)); });
  }
  ProfileAnswer profile_train_step(std::span<const float> coords, std::span<const float> targets,
                                   double learning_rate) override {
    return call([&] {
      // The values are copied into the answer's own storage. Its second member stays empty, since
      // this trainer supplies nothing for it.
      const auto p = trainer_->profile_train_step(coords, targets, learning_rate);
      return ProfileAnswer{{p.begin(), p.end()}, std::nullopt};
    });
  }

  int64_t upload_training_pool(std::span<const float> coords,
                               std::span<const float> targets) override {
    return call(
        [&] { return static_cast<int64_t>(trainer_->upload_training_pool(coords, targets)); });
  }
  int64_t append_indexed_training_pool(std::span<const uint32_t> positions,
                                       std::span<const uint32_t> target_words, bool float16,
                                       std::span<const float> time_values, int64_t spatial_size,
                                       int64_t grid_width) override {
    // Nothing is checked at this level: sizes, format flag and grid shape reach the trainer as
    // given, and only the result is cast.
    return call([&] {
      return static_cast<int64_t>(trainer_->append_indexed_training_pool(
          positions, target_words, float16, time_values, spatial_size, grid_width));
    });
  }
  int64_t select_training_pool(int64_t index) override {
    return call([&] { return static_cast<int64_t>(trainer_->select_training_pool(index)); });
  }
  int64_t update_training_pool_cdf(std::span<const float> cdf) override {
    return call([&] { return static_cast<int64_t>(trainer_->update_training_pool_cdf(cdf)); });
  }
  int64_t refresh_training_pool_cdf() override {
    return call([&] { return static_cast<int64_t>(trainer_->refresh_training_pool_cdf()); });
  }
  void set_training_pool_importance_alpha(double alpha) override {
    call([&] { trainer_->set_training_pool_importance_alpha(alpha); });
  }
  void clear_training_pools() override {
    call([&] { trainer_->clear_training_pools(); });
  }
  double train_step_from_pool(int64_t batch_size, double learning_rate, bool importance) override {
    return call(
        [&] { return trainer_->train_step_from_pool(batch_size, learning_rate, importance); });
  }
  // The field's trainer has nothing to queue: the asynchronous steps run at once.
  void train_step_from_pool_async(int64_t batch_size, double learning_rate,
                                  bool importance) override {
    // The loss is dropped, but an error is still thrown from this very call and not from a later
    // one.
    train_step_from_pool(batch_size, learning_rate, importance);
  }
  double train_step_from_pool_range(int64_t start, int64_t stride, int64_t batch_size,
                                    double learning_rate) override {
    return call([&] {
      return trainer_->train_step_from_pool_range(start, stride, batch_size, learning_rate);
    });
  }
  void train_step_from_pool_range_async(int64_t start, int64_t stride, int64_t batch_size,
                                        double learning_rate) override {
    // Going through the synchronous override keeps the error handling of call for this variant as
    // well.
    train_step_from_pool_range(start, stride, batch_size, learning_rate);
  }
  ProfileAnswer profile_train_step_from_pool(int64_t batch_size, double learning_rate,
                                             bool importance) override {
    return call([&] {
      const auto p = trainer_->profile_train_step_from_pool(batch_size, learning_rate, importance);
      return ProfileAnswer{{p.begin(), p.end()}, std::nullopt};
    });
  }

 private:
  // Owned by this object alone. native_trainer passes a freshly made trainer in both branches, so
  // the methods use it without a null check.
  std::unique_ptr<field::Trainer> trainer_;
  // Empty for a CPU trainer; set in the constructor and not changed afterwards.
  std::optional<field::GpuApi> gpu_;
};

}  // namespace

std::unique_ptr<DeviceTrainer> native_trainer(Device device, const std::string& config_json) {
  // No device_call on this path, so a bad configuration or any other construction error leaves
  // with its own type.
  if (!is_gpu(device)) {
    return std::make_unique<NativeTrainer>(std::make_unique<field::Trainer>(config_json),
                                           std::nullopt);
  }
  // A two-way choice: each GPU device other than kWgpu is taken as kCuda, so a further kind of GPU
  // needs its own case here.
  const field::GpuApi api = device == Device::kWgpu ? field::GpuApi::kWgpu : field::GpuApi::kCuda;
  // Configuration errors are the parser's own; only the device itself fails as DeviceFailure.
  field::FieldConfig::parse(config_json);
  // The parse above drops its result and runs just for its exceptions. Without it, a configuration
  // error raised while the GPU trainer is built would be thrown inside device_call and come out as
  // a DeviceFailure.
  return device_call([&] {
    return std::make_unique<NativeTrainer>(std::make_unique<field::GpuTrainer>(config_json, api),
                                           api);
  });
}

}  // namespace zema::engine
