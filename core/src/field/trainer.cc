/*
 * Trains the weights of one field with Adam, on batches passed in or gathered from stored pools,
 * and evaluates or copies those weights. The training, loading and pool calls hold mu_ while they
 * run. Every kind of step ends in step_on, which computes loss and gradient and updates the
 * weights in fixed blocks; pool steps pass through pool_step, which gathers rows first and returns
 * their errors to the pools afterwards. An error after some blocks were updated is kept in
 * failed_step_, and steps and weight reads are then refused until the weights are set again.
 */
#include "zema/field/trainer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <string>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "zema/base/error.h"
#include "zema/field/kernels.h"

namespace zema::field {
namespace {

constexpr float kBeta1 = 0.9f;
constexpr float kBeta2 = 0.99f;
constexpr float kEpsilon = 1e-15f;
constexpr int64_t kMaxBatch = int64_t{1} << 26;

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Derives the row count from the coordinates and holds the targets to it: 6 coordinates are 2
// rows, which need 4 targets when od is 2.
size_t check_batch(std::span<const float> coords, std::span<const float> targets, int od) {
  if (coords.size() % 3 != 0) {
    throw ValueError(fmt::format("coords must have 3 columns (x, y, t), got {} values",
                                 coords.size()));
  }
  const size_t n = coords.size() / 3;
  if (targets.size() != n * static_cast<size_t>(od)) {
    throw ValueError(fmt::format("targets have {} values, expected {} rows x {} outputs",
                                 targets.size(), n, od));
  }
  return n;
}

// The range is checked while the value is still signed; a cast of -1 would give a huge size_t.
size_t check_pool_batch(int64_t batch_size) {
  if (batch_size < 1 || batch_size > kMaxBatch) {
    throw ValueError(fmt::format("batch_size must be in 1 .. {}, got {}", kMaxBatch, batch_size));
  }
  return static_cast<size_t>(batch_size);
}

// A NaN or infinite rate would spread through the step size into the weights, so it is refused
// before a step starts.
void check_lr(double lr) {
  if (!std::isfinite(lr)) {
    throw ValueError(fmt::format("learning_rate must be finite, got {}", lr));
  }
}

}  // namespace

Trainer::Trainer(std::string_view config_json) : Trainer(FieldConfig::parse(config_json)) {}

// The buffer sizes are read from field_, so it has to be initialized before them. Weights and both
// Adam moments start at zero, and each output starts with loss weight 1.
Trainer::Trainer(FieldConfig config)
    : field_(std::move(config)),
      params_(field_.n_params(), 0.0f),
      grads_(field_.n_params(), 0.0f),
      m_(field_.n_params(), 0.0f),
      v_(field_.n_params(), 0.0f),
      loss_weights_(static_cast<size_t>(field_.output_dim()), 1.0f),
      pools_(field_.output_dim()) {}

Trainer::~Trainer() = default;

// Hook for derived classes, called ahead of each block's update and before the step is marked as
// having changed weights. If it throws for the very first block, the trainer stays usable.
void Trainer::before_update(size_t, size_t) {}

// Does nothing unless a step failed partway. The stored exception is rethrown here just to read
// its text; one not derived from std::exception keeps the general wording.
void Trainer::check_usable() const {
  if (!failed_step_) return;
  std::string cause = "an error that is not an exception";
  try {
    std::rethrow_exception(failed_step_);
  } catch (const std::exception& e) {
    cause = e.what();
  } catch (...) {
  }
  // step_ counts finished steps, so the failed one is the next: after 1 finished step the message
  // names step 2.
  throw RuntimeError(fmt::format(
      "the trainer's weights are part of one step and part of the next: training step {} "
      "failed after updating some of them ({}); call load_weights or initialize_weights, or "
      "build a new trainer, before training or reading the weights",
      step_.load() + 1, cause));
}

// The span looks into params_ itself, so later steps show through it. copy_weights gives a copy
// made under mu_.
std::span<const float> Trainer::weights() const {
  check_usable();
  return params_;
}

// Does not call check_usable, because setting the weights is how a failed trainer recovers. The
// size is checked before anything changes, so a refused call leaves weights, moments and step
// count alone.
size_t Trainer::load_weights(std::span<const float> w) {
  std::lock_guard lock(mu_);
  if (w.size() != weight_count()) {
    throw ValueError(fmt::format("weights have {} values, expected {}", w.size(),
                                 weight_count()));
  }
  std::copy(w.begin(), w.end(), params_.begin());
  std::fill(m_.begin(), m_.end(), 0.0f);
  std::fill(v_.begin(), v_.end(), 0.0f);
  // Moments and step count are reset together: the bias correction in step_on depends on how many
  // updates the moments have seen.
  step_ = 0;
  failed_step_ = nullptr;
  return params_.size();
}

size_t Trainer::initialize_weights(uint64_t seed) {
  std::lock_guard lock(mu_);
  field_.initialize(params_, seed);
  std::fill(m_.begin(), m_.end(), 0.0f);
  std::fill(v_.begin(), v_.end(), 0.0f);
  step_ = 0;
  failed_step_ = nullptr;
  return params_.size();
}

void Trainer::forward(std::span<const float> coords, std::span<float> out) const {
  std::lock_guard lock(mu_);
  check_usable();
  const size_t n = coords.size() / 3;
  if (coords.size() % 3 != 0 || out.size() != n * static_cast<size_t>(output_dim())) {
    throw ValueError(fmt::format("forward needs n x 3 coordinates and n x {} outputs",
                                 output_dim()));
  }
  // The transposed MLP is derived from params_ for each call, so it cannot lag behind an update.
  field_.forward(coords, params_, field_.transposed_mlp(params_), out);
}

double Trainer::mse_loss(std::span<const float> coords, std::span<const float> targets) const {
  std::lock_guard lock(mu_);
  check_usable();
  check_batch(coords, targets, output_dim());
  // The same call as in loss_and_gradients, but with an empty gradient span.
  return field_.loss(coords, targets, loss_weights_, params_, field_.transposed_mlp(params_), {});
}

double Trainer::loss_and_gradients(std::span<const float> coords,
                                   std::span<const float> targets,
                                   std::span<float> grads) const {
  std::lock_guard lock(mu_);
  check_usable();
  check_batch(coords, targets, output_dim());
  if (grads.size() != weight_count()) {
    throw ValueError(fmt::format("gradient buffer holds {} values, expected {}", grads.size(),
                                 weight_count()));
  }
  // The gradient goes to the caller's buffer, not to grads_, so the state that training steps
  // carry over is left alone.
  return field_.loss(coords, targets, loss_weights_, params_, field_.transposed_mlp(params_),
                     grads);
}

// Shared core of the training calls. The caller must hold mu_ and have matched the batch shapes;
// this checks the trainer's state and the rate before it touches anything. row_errors may be
// empty, and a null profile selects updates during the gradient pass.
double Trainer::step_on(std::span<const float> coords, std::span<const float> targets,
                        double learning_rate, std::array<double, 12>* profile,
                        std::span<float> row_errors) {
  check_usable();
  check_lr(learning_rate);
  const auto t_start = Clock::now();
  const double t = static_cast<double>(step_.load() + 1);
  // Adam's two bias corrections are folded into one factor. At t = 1 it is sqrt(0.01) / 0.1 = 1,
  // and at t = 2 it is sqrt(0.0199) / 0.19, about 0.74.
  const float step_size = static_cast<float>(
      learning_rate * std::sqrt(1.0 - std::pow(static_cast<double>(kBeta2), t)) /
      (1.0 - std::pow(static_cast<double>(kBeta1), t)));
  // Fixed blocks: the kernel's scalar tail must fall on the same elements for every split.
  constexpr size_t kAdamBlock = size_t{1} << 16;
  // With the current kernels Adam zeroes the gradient as it reads it, which saves the next
  // step's zeroing sweep over the grids, and it takes each block as soon as loss has summed
  // it: the update streams memory while the grid gradient waits on its scattered rows. A
  // profiled step runs the two one after the other, so each reports its own time.
  const bool clear = true;
  const bool beside = clear && profile == nullptr;
  // Atomic because blocks may be updated on several threads at once.
  std::atomic<bool> updated{false};
  auto adam_block = [&](size_t begin, size_t count) {
    before_update(begin, count);
    // Raised before the first write to the block, so an update that stops midway still counts as a
    // change.
    updated.store(true, std::memory_order_relaxed);
    float *p = params_.data() + begin, *g = grads_.data() + begin;
    float *m = m_.data() + begin, *v = v_.data() + begin;
    if (clear) adam_update_clear(p, g, m, v, count, kBeta1, kBeta2, kEpsilon, step_size);
    else adam_update(p, g, m, v, count, kBeta1, kBeta2, kEpsilon, step_size);
  };
  // Refers to adam_block and the locals it captures, so it must not be used after this call
  // returns.
  const GradientBlocks blocks{.block = kAdamBlock, .ready = adam_block};
  FieldTimings tm;
  double loss = 0.0;
  Clock::time_point t_adam;
  try {
    // Inside the try because this call may already update weights through blocks, not just compute
    // the gradient.
    loss = field_.loss(coords, targets, loss_weights_, params_, field_.transposed_mlp(params_),
                       grads_, &tm, row_errors, &workspace_, beside ? &blocks : nullptr);
    t_adam = Clock::now();
    if (!beside) {
      const size_t n_params = params_.size();
      // The division rounds up: 200000 weights make 4 blocks, and the last one starts at 196608
      // and holds 3392.
      tbb::parallel_for(size_t{0}, (n_params + kAdamBlock - 1) / kAdamBlock, [&](size_t b) {
        const size_t begin = b * kAdamBlock;
        adam_block(begin, std::min(kAdamBlock, n_params - begin));
      });
    }
  } catch (...) {
    // A failure before the first update leaves the trainer as it was. Keeping the error
    // itself allocates nothing, so even a bad_alloc marks the trainer.
    if (updated.load()) failed_step_ = std::current_exception();
    throw;
  }
  // Reached only when every block is done, so a failed step is not counted and its number is used
  // again.
  ++step_;
  // Tells the next loss call whether the grid gradients were left at zero, so it has to agree with
  // the Adam variant used above.
  workspace_.grid_grads_zero = clear;
  // Slot 0 is the loss and the others are milliseconds. Slot 1 is the sampling time, which
  // pool_step fills in; slots 2 and 3 are the sums of the backward and forward parts listed after
  // them; slot 10 is Adam and slot 11 the total.
  if (profile != nullptr) {
    const double adam_ms = ms_since(t_adam);
    *profile = {loss,
                0.0,
                tm.mlp_input_gradient_ms + tm.hash_gradient_ms + tm.mlp_gradient_ms,
                tm.hash_forward_ms + tm.mlp_forward_ms,
                tm.hash_forward_ms,
                tm.mlp_forward_ms,
                tm.loss_ms,
                tm.mlp_input_gradient_ms,
                tm.hash_gradient_ms,
                tm.mlp_gradient_ms,
                adam_ms,
                ms_since(t_start)};
  }
  return loss;
}

double Trainer::train_step(std::span<const float> coords, std::span<const float> targets,
                           double learning_rate) {
  std::lock_guard lock(mu_);
  check_batch(coords, targets, output_dim());
  return step_on(coords, targets, learning_rate, nullptr, {});
}

std::optional<double> Trainer::train_step_streaming(std::span<const float> coords,
                                                    std::span<const float> targets,
                                                    double learning_rate, bool read_loss) {
  std::lock_guard lock(mu_);
  check_batch(coords, targets, output_dim());
  const double loss = step_on(coords, targets, learning_rate, nullptr, {});
  // The loss has been computed either way; read_loss decides only whether it is returned.
  if (!read_loss) return std::nullopt;
  return loss;
}

size_t Trainer::set_loss_weights(std::span<const float> weights) {
  std::lock_guard lock(mu_);
  if (weights.size() != static_cast<size_t>(output_dim())) {
    throw ValueError(fmt::format("loss weights have {} values, expected {}", weights.size(),
                                 output_dim()));
  }
  for (size_t j = 0; j < weights.size(); ++j) {
    // NaN needs the isfinite test, since NaN < 0 is false. The loop finishes before the
    // assignment, so one bad entry leaves the old weights in place.
    if (!std::isfinite(weights[j]) || weights[j] < 0.0f) {
      throw ValueError(fmt::format("loss weight {} is {}; loss weights must be finite and >= 0",
                                   j, weights[j]));
    }
  }
  loss_weights_.assign(weights.begin(), weights.end());
  return loss_weights_.size();
}

std::array<double, 12> Trainer::profile_train_step(std::span<const float> coords,
                                                   std::span<const float> targets,
                                                   double learning_rate) {
  std::lock_guard lock(mu_);
  check_batch(coords, targets, output_dim());
  std::array<double, 12> out{};
  step_on(coords, targets, learning_rate, &out, {});
  return out;
}

size_t Trainer::upload_training_pool(std::span<const float> coords,
                                     std::span<const float> targets) {
  std::lock_guard lock(mu_);
  check_batch(coords, targets, output_dim());
  return pools_.upload(coords, targets);
}

size_t Trainer::append_indexed_training_pool(std::span<const uint32_t> positions,
                                             std::span<const uint32_t> target_words,
                                             bool float16, std::span<const float> time_values,
                                             int64_t spatial_size, int64_t grid_width) {
  std::lock_guard lock(mu_);
  return pools_.append_indexed(positions, target_words, float16, time_values, spatial_size,
                               grid_width);
}

size_t Trainer::select_training_pool(int64_t index) {
  std::lock_guard lock(mu_);
  return pools_.select(index);
}

size_t Trainer::update_training_pool_cdf(std::span<const float> cdf) {
  std::lock_guard lock(mu_);
  return pools_.update_cdf(cdf);
}

size_t Trainer::refresh_training_pool_cdf() {
  std::lock_guard lock(mu_);
  return pools_.refresh_cdf();
}

void Trainer::set_training_pool_importance_alpha(double alpha) {
  std::lock_guard lock(mu_);
  pools_.set_alpha(alpha);
}

void Trainer::clear_training_pools() {
  std::lock_guard lock(mu_);
  pools_.clear();
}

size_t Trainer::resident_training_pool_count() const {
  std::lock_guard lock(mu_);
  return pools_.count();
}

size_t Trainer::resident_training_pool_total() const {
  std::lock_guard lock(mu_);
  return pools_.total();
}

void Trainer::copy_weights(std::span<float> out) const {
  std::lock_guard lock(mu_);
  if (out.size() != params_.size()) {
    throw ValueError(fmt::format("weight buffer holds {} values, expected {}", out.size(),
                                 params_.size()));
  }
  check_usable();
  std::copy(params_.begin(), params_.end(), out.begin());
}

// Gathers a batch, trains on it and records the error of each row. The caller must hold mu_. start
// and stride matter only when random is false, and importance only when it is true.
double Trainer::pool_step(bool random, uint64_t start, uint64_t stride, size_t batch,
                          double learning_rate, bool importance,
                          std::array<double, 12>* profile) {
  // step_on repeats both checks, but making them here refuses the step before any rows are
  // gathered.
  check_usable();
  check_lr(learning_rate);
  const auto t0 = Clock::now();
  if (random) pools_.gather_random(batch, importance, batch_coords_, batch_targets_, batch_rows_);
  else pools_.gather_range(start, stride, batch, batch_coords_, batch_targets_, batch_rows_);
  const double sample_ms = ms_since(t0);
  batch_errors_.resize(batch);
  const double loss =
      step_on(batch_coords_, batch_targets_, learning_rate, profile, batch_errors_);
  // Skipped when step_on throws, so a failed step does not change the recorded errors.
  pools_.record_errors(batch_rows_, batch_errors_);
  // step_on started its clock after the gathering, so the total is replaced by one that includes
  // it.
  if (profile != nullptr) {
    (*profile)[1] = sample_ms;
    (*profile)[11] = ms_since(t0);
  }
  return loss;
}

double Trainer::train_step_from_pool(int64_t batch_size, double learning_rate,
                                     bool importance) {
  std::lock_guard lock(mu_);
  return pool_step(true, 0, 0, check_pool_batch(batch_size), learning_rate, importance,
                   nullptr);
}

double Trainer::train_step_from_pool_range(int64_t start, int64_t stride, int64_t batch_size,
                                           double learning_rate) {
  std::lock_guard lock(mu_);
  // Checked while still signed: cast to uint64_t, -1 would become 2^64 - 1.
  if (start < 0 || stride < 0) {
    throw ValueError(fmt::format("start and stride must be >= 0, got {} and {}", start, stride));
  }
  return pool_step(false, static_cast<uint64_t>(start), static_cast<uint64_t>(stride),
                   check_pool_batch(batch_size), learning_rate, false, nullptr);
}

std::array<double, 12> Trainer::profile_train_step_from_pool(int64_t batch_size,
                                                             double learning_rate,
                                                             bool importance) {
  std::lock_guard lock(mu_);
  std::array<double, 12> out{};
  pool_step(true, 0, 0, check_pool_batch(batch_size), learning_rate, importance, &out);
  return out;
}

}  // namespace zema::field
