// The CPU trainer of one neural field: owns the flat parameter vector, its gradient and Adam's
// two moments, the per-output loss weights and the resident training pools. Method names are
// the Python names of zemakit._native.EngineTrainer. Calls are serialised by an internal lock,
// so threads may share a trainer without corrupting it; each call parallelises internally with
// TBB. Arrays are row-major float32: coords n x 3
// (x, y, t), targets n x output_dim(); n is coords.size() / 3.
// A step that fails after Adam has updated part of the weights (its blocks are handed over
// while the gradient is still summed) leaves a mix of two steps that cannot be undone without
// copying every step. The trainer then refuses every call that trains on or reads the weights
// with RuntimeError until load_weights or initialize_weights sets them all again.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zema/field/field.h"
#include "zema/field/table_memory.h"
#include "zema/field/training_pool.h"

namespace zema::field {

class Trainer {
 public:
  // Throws as FieldConfig::parse; allocates only after every size is validated. The weights
  // start at 0 until initialize_weights or load_weights.
  explicit Trainer(std::string_view config_json);
  explicit Trainer(FieldConfig config);
  virtual ~Trainer();

  const Field& field() const { return field_; }
  int output_dim() const { return field_.output_dim(); }
  size_t weight_count() const { return field_.n_params(); }
  uint64_t step() const { return step_.load(); }

  // Replaces the weights and resets Adam, which also makes a trainer that a failed step left
  // unusable usable again. ValueError unless w.size() == weight_count().
  size_t load_weights(std::span<const float> w);
  // Initialises from seed (docs/field.md) and resets Adam and the step count.
  size_t initialize_weights(uint64_t seed);
  // A view of the current weights; valid until the next call that changes them. Not guarded:
  // callers that share the trainer between threads use copy_weights.
  std::span<const float> weights() const;
  // Copies the current weights into out. ValueError unless out.size() == weight_count().
  void copy_weights(std::span<float> out) const;

  // out: n x output_dim.
  void forward(std::span<const float> coords, std::span<float> out) const;
  double mse_loss(std::span<const float> coords, std::span<const float> targets) const;
  // grads: weight_count() floats, overwritten.
  double loss_and_gradients(std::span<const float> coords, std::span<const float> targets,
                            std::span<float> grads) const;
  // One Adam step; returns the loss before the update.
  double train_step(std::span<const float> coords, std::span<const float> targets,
                    double learning_rate);
  // Same step; the loss only when read_loss (the CPU has nothing to overlap).
  std::optional<double> train_step_streaming(std::span<const float> coords,
                                             std::span<const float> targets,
                                             double learning_rate, bool read_loss);
  // output_dim() finite values >= 0; returns their count. ValueError otherwise.
  size_t set_loss_weights(std::span<const float> weights);
  // loss, resident_sample, backward, forward, hash_forward, mlp_forward, loss, mlp_input_grad,
  // hash_gradient, mlp_gradient, adam, host_total (ms). Performs the step.
  std::array<double, 12> profile_train_step(std::span<const float> coords,
                                            std::span<const float> targets,
                                            double learning_rate);

  // Resident pools (training_pool.h). Each returns what training_pool.h says.
  size_t upload_training_pool(std::span<const float> coords, std::span<const float> targets);
  size_t append_indexed_training_pool(std::span<const uint32_t> positions,
                                      std::span<const uint32_t> target_words, bool float16,
                                      std::span<const float> time_values, int64_t spatial_size,
                                      int64_t grid_width);
  size_t select_training_pool(int64_t index);
  size_t update_training_pool_cdf(std::span<const float> cdf);
  size_t refresh_training_pool_cdf();
  void set_training_pool_importance_alpha(double alpha);
  double train_step_from_pool(int64_t batch_size, double learning_rate, bool importance);
  double train_step_from_pool_range(int64_t start, int64_t stride, int64_t batch_size,
                                    double learning_rate);
  std::array<double, 12> profile_train_step_from_pool(int64_t batch_size, double learning_rate,
                                                      bool importance);
  void clear_training_pools();
  size_t resident_training_pool_count() const;
  size_t resident_training_pool_total() const;

 protected:
  // Called as a step hands the weights [begin, begin + count) to Adam, before they are
  // updated, from any thread, possibly several at once. Does nothing; a test's subclass throws
  // here to fail a step midway.
  virtual void before_update(size_t begin, size_t count);

 private:
  // RuntimeError when a failed step left the weights part updated.
  void check_usable() const;
  double step_on(std::span<const float> coords, std::span<const float> targets,
                 double learning_rate, std::array<double, 12>* profile,
                 std::span<float> row_errors);
  double pool_step(bool random, uint64_t start, uint64_t stride, size_t batch,
                   double learning_rate, bool importance, std::array<double, 12>* profile);

  Field field_;
  mutable std::mutex mu_;  // held by every public call that reads or changes the state below
  TableVector<float> params_, grads_, m_, v_;
  std::vector<float> loss_weights_;
  std::atomic<uint64_t> step_{0};  // atomic so step() need not wait for a running call
  TrainingPools pools_;
  std::vector<float> batch_coords_, batch_targets_, batch_errors_;
  std::vector<uint32_t> batch_rows_;
  LossWorkspace workspace_;
  // The error of a step that failed after updating part of the weights; null otherwise.
  std::exception_ptr failed_step_;
};

}  // namespace zema::field
