/*
 * Runs training on a device trainer obtained from the provider, and moves to the CPU when a GPU
 * trainer cannot be built or fails in certain calls. Public calls lock mu_, check what they can,
 * and hand the work to trainer_, which bind() alone replaces. When a synchronous step, a WGPU
 * streamed step or the trainer's own forward fails on the device, fallback_locked() carries the
 * weights to a CPU trainer and the call is repeated there once. decoder_ caches a decoder for
 * trainers without a forward of their own; it holds a copy of the weights, so weight loads and
 * training steps drop it.
 */
#include "zema/engine/engine_trainer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "zema/base/error.h"
#include "zema/engine/native_profile.h"
#include "zema/engine/query_bounds.h"
#include "zema/engine/stream_path.h"
#include "zema/engine/target_words.h"
#include "zema/field/config.h"

namespace zema::engine {
namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// Turns a flat list into a row count: 30 values are 10 rows, 31 are refused, and an empty list is
// 0 rows.
size_t coord_rows(std::span<const float> coords) {
  if (coords.size() % 3 != 0) {
    throw ValueError(
        fmt::format("coords must hold rows of 3 values (x, y, t), got {} values", coords.size()));
  }
  return coords.size() / 3;
}

// Refuses NaN and both infinities. Zero and negative rates are finite and pass.
void check_rate(double learning_rate) {
  if (!std::isfinite(learning_rate)) {
    throw ValueError(fmt::format("learning_rate must be finite, got {}", learning_rate));
  }
}

// The streamed targets as float32; `keep` holds a conversion.
std::span<const float> float_targets(const StreamTargets& targets, size_t values,
                                     std::vector<float>& keep) {
  // Data already in the wanted form is returned as a view of the caller's memory, without a copy.
  // Otherwise the result points into `keep`, which must then outlive each use of it.
  if (const auto* f = std::get_if<std::span<const float>>(&targets)) return *f;
  // The length has to come from the caller: a packed word has room for two halves, so the word
  // count does not tell an odd number of values from the next even one.
  keep.resize(values);
  unpack_half_words(std::get<std::span<const uint32_t>>(targets), keep);
  return keep;
}

// The streamed targets as packed half words; `keep` holds a conversion.
std::span<const uint32_t> half_targets(const StreamTargets& targets, std::vector<uint32_t>& keep) {
  if (const auto* w = std::get_if<std::span<const uint32_t>>(&targets)) return *w;
  const auto values = std::get<std::span<const float>>(targets);
  keep.resize(half_word_count(values.size()));
  pack_float_targets_as_half_words(values, keep);
  return keep;
}

}  // namespace

// Builds the trainer for the requested device, or a CPU trainer when a GPU request fails.
// config_text_ is made from the member config_, because the parameter has been moved from by then.
EngineTrainer::EngineTrainer(Json config, Device device, ProviderPtr provider)
    : config_(std::move(config)),
      config_text_(native_config_json(config_)),
      provider_(std::move(provider)),
      requested_(device) {
  // A CPU request has nothing to fall back to, so an error from this bind leaves the constructor.
  if (!is_gpu(device)) {
    bind(Device::kCpu);
    return;
  }
  try {
    bind(device);
  } catch (const Error& e) {
    // Whatever keeps the GPU trainer from being built, the CPU trainer takes over.
    fallback_reason_ = e.what();
    // requested_ still names the GPU after this, while device() answers CPU. If the CPU trainer
    // cannot be built either, its error leaves the constructor.
    bind(Device::kCpu);
  }
}

EngineTrainer::~EngineTrainer() = default;

// Takes the lock because a training call on another thread can change the device by falling back.
Device EngineTrainer::device() const {
  Lock lock(mu_);
  return device_;
}

std::optional<std::string> EngineTrainer::fallback_reason() const {
  Lock lock(mu_);
  return fallback_reason_;
}

int64_t EngineTrainer::output_dim() const {
  Lock lock(mu_);
  return output_dim_;
}

int64_t EngineTrainer::weight_count() const {
  Lock lock(mu_);
  return weight_count_;
}

// Replaces the trainer and what was read from it. It takes no lock itself: once the object is
// built, callers must hold mu_. The new trainer gets no weights here; fallback_locked() loads them
// afterwards.
void EngineTrainer::bind(Device device) {
  const Device previous = device_;
  device_ = device;  // names the failed attempt when the build below fails
  std::unique_ptr<DeviceTrainer> trainer = provider_->make_trainer(device, config_text_);
  if (!trainer) {
    // A null trainer is treated as a device this build does not support. trainer_ is still the old
    // one at this point, so the device name goes back with it.
    device_ = previous;
    throw RuntimeError("EngineTrainer device=" + py_quote(device_name(device)) +
                       " needs an installed zemakit build with matching built-in native "
                       "training support");
  }
  // Both sizes are read into locals before a member is replaced. If one of these calls throws, the
  // old trainer, its sizes and the cached decoder are still in place.
  const int64_t output_dim = trainer->output_dim();
  const int64_t weight_count = trainer->weight_count();
  trainer_ = std::move(trainer);
  output_dim_ = output_dim;
  weight_count_ = weight_count;
  // The cached decoder was made for the previous trainer's device and weights.
  decoder_.reset();
}

// Switches device on request. Unlike the fallback it copies no weights and leaves fallback_reason_
// alone, and a failure to build goes to the caller.
void EngineTrainer::set_trainer(Device device) {
  Lock lock(mu_);
  bind(device);
}

bool EngineTrainer::fallback_to_cpu(std::string_view error_text) {
  Lock lock(mu_);
  return fallback_locked(error_text);
}

// Moves training to the CPU with the current weights; mu_ must be held. True means the CPU trainer
// is loaded and the caller may repeat its work. False means nothing changed and the caller should
// rethrow. Errors from building or loading the CPU trainer leave as exceptions.
bool EngineTrainer::fallback_locked(std::string_view error_text) {
  // Both conditions count: a trainer asked for on the CPU and later moved to a GPU with
  // set_trainer() does not fall back, nor does one that already runs on the CPU.
  if (!is_gpu(requested_) || !is_gpu(device_)) return false;
  std::vector<float> kept;
  try {
    // Has to happen before bind(), which destroys the GPU trainer and its weights with it. A
    // device too broken to hand them over ends the attempt here, before a member has changed.
    kept = trainer_->weights();
  } catch (const Error&) {
    return false;  // the caller raises its own error again
  }
  // The wording names WGPU for CUDA failures too; callers match on it.
  fallback_reason_ = "runtime WGPU failure: " + std::string(error_text);
  bind(Device::kCpu);
  load_weights_locked(kept);
  return true;
}

// ---- capabilities ----

std::string EngineTrainer::adapter_name() const {
  Lock lock(mu_);
  // The CPU name is fixed, so the trainer is not asked. On a GPU a missing name is an error,
  // whereas the numeric and flag capabilities below fall back to a default.
  if (!is_gpu(device_)) return "CPU";
  std::optional<std::string> name = trainer_->text_capability("adapter_name");
  if (!name) {
    throw AttributeError(
        fmt::format("the {} engine trainer has no adapter_name", device_name(device_)));
  }
  return *name;
}

int64_t EngineTrainer::step() const {
  Lock lock(mu_);
  return trainer_->step();
}

// `fallback` is returned when the trainer gives no answer for the name, so a caller cannot tell it
// from a reported value that is the same.
int64_t EngineTrainer::int_capability(std::string_view name, int64_t fallback) const {
  Lock lock(mu_);
  return trainer_->int_capability(name).value_or(fallback);
}

// A flag the trainer does not know reads as false, the same as one that is switched off.
bool EngineTrainer::flag_capability(std::string_view name) const {
  Lock lock(mu_);
  return trainer_->flag_capability(name).value_or(false);
}

// A trainer that does not report this counts as having one buffer. The other numbers below use 0
// for not reported.
int64_t EngineTrainer::weight_buffer_count() const {
  return int_capability("weight_buffer_count", 1);
}
int64_t EngineTrainer::storage_limit_bytes() const {
  return int_capability("storage_limit_bytes", 0);
}
int64_t EngineTrainer::training_scratch_bytes_per_query() const {
  return int_capability("training_scratch_bytes_per_query", 0);
}
bool EngineTrainer::cooperative_matrix_enabled() const {
  return flag_capability("cooperative_matrix_enabled");
}
bool EngineTrainer::fused_mlp_enabled() const { return flag_capability("fused_mlp_enabled"); }
int64_t EngineTrainer::fused_mlp_min_batch() const {
  return int_capability("fused_mlp_min_batch", 0);
}
int64_t EngineTrainer::resident_training_pool_count() const {
  return int_capability("resident_training_pool_count", 0);
}
int64_t EngineTrainer::resident_training_pool_total() const {
  return int_capability("resident_training_pool_total", 0);
}

// ---- weights, inference and the synchronous step ----

void EngineTrainer::check_batch(std::span<const float> coords,
                                std::span<const float> targets) const {
  // Reads output_dim_ directly, so mu_ must be held; otherwise a fallback could change it during
  // the check. For 30 coordinate values and 3 outputs, exactly 30 targets are required.
  const size_t rows = coord_rows(coords);
  const auto outputs = static_cast<size_t>(output_dim_);
  if (targets.size() != rows * outputs) {
    throw ValueError(fmt::format("targets have {} values, expected {} rows x {} outputs",
                                 targets.size(), rows, outputs));
  }
}

void EngineTrainer::check_coords_shape(std::span<const int64_t> coords_shape) {
  check_point_query_shape(coords_shape);
}

void EngineTrainer::check_targets_shape(std::span<const int64_t> targets_shape,
                                        int64_t rows) const {
  // Goes through the locking getter, so this check can be called without holding mu_.
  const int64_t outputs = output_dim();
  // The shape must match, not just the total: for 10 rows of 3 outputs, (10, 3) passes while (30)
  // and (3, 10) are refused.
  if (targets_shape.size() == 2 && targets_shape[0] == rows && targets_shape[1] == outputs) {
    return;
  }
  std::string text;
  for (int64_t d : targets_shape) text += (text.empty() ? "" : ", ") + std::to_string(d);
  // Prints a single dimension the way Python writes a tuple, so a flat array of 30 shows as (30,).
  if (targets_shape.size() == 1) text += ",";
  throw ValueError(fmt::format(
      "targets must be an array of one row of {} outputs per coordinate row, shape ({}, {}); got "
      "shape ({})",
      outputs, rows, outputs, text));
}

int64_t EngineTrainer::load_weights(std::span<const float> weights) {
  Lock lock(mu_);
  return load_weights_locked(weights);
}

// The body of load_weights() for callers that already hold mu_, such as fallback_locked(). The
// cached decoder is dropped after the load succeeds, since it still holds the earlier weights.
int64_t EngineTrainer::load_weights_locked(std::span<const float> weights) {
  const int64_t n = trainer_->load_weights(weights);
  decoder_.reset();
  return n;
}

int64_t EngineTrainer::initialize_weights(int64_t seed) {
  Lock lock(mu_);
  const int64_t n = trainer_->initialize_weights(seed);
  decoder_.reset();
  return n;
}

std::vector<float> EngineTrainer::weights() const {
  Lock lock(mu_);
  return trainer_->weights();
}

// Uses the trainer's own forward when it has one, and otherwise a separate decoder filled with the
// trainer's weights. Just the first way falls back to the CPU; a failure in the second reaches the
// caller.
void EngineTrainer::forward(std::span<const float> coords, std::span<float> out) {
  Lock lock(mu_);
  const size_t rows = coord_rows(coords);
  // Checked before either path runs, because both write straight into the caller's buffer.
  if (out.size() != rows * static_cast<size_t>(output_dim_)) {
    throw ValueError(fmt::format("forward writes {} rows x {} outputs, the buffer holds {}", rows,
                                 output_dim_, out.size()));
  }
  if (trainer_->offers("forward")) {
    try {
      trainer_->forward(coords, out);
    } catch (const DeviceFailure& failure) {
      if (!fallback_locked(failure.what())) throw;
      // trainer_ is the CPU trainer by now. This call is outside the try block, so a second
      // failure is not caught and no further retry follows.
      trainer_->forward(coords, out);
    }
    return;
  }
  // Built on first use and kept until the weights or the trainer change, so repeated queries
  // between steps do not copy the weights again.
  if (!decoder_) {
    std::unique_ptr<DeviceDecoder> decoder = provider_->make_decoder(device_, config_text_);
    if (!decoder) {
      throw AttributeError(
          fmt::format("the engine has no {} decoder for forward", device_name(device_)));
    }
    // The buffer was sized by the trainer's output count. A decoder with a different count would
    // not match it, so it is refused before use.
    if (decoder->output_dim() != output_dim_) {
      throw RuntimeError(fmt::format("the {} decoder gives {} outputs, the trainer {}",
                                     device_name(device_), decoder->output_dim(), output_dim_));
    }
    // The decoder becomes the cached one only once its weights are loaded. If reading or loading
    // them throws, decoder_ stays empty and the next call builds a new one.
    const std::vector<float> current = trainer_->weights();
    decoder->load_weights(current);
    decoder_ = std::move(decoder);
  }
  decoder_->forward(coords, out);
}

// Evaluates on the current device. No fallback is attempted, so a device failure goes to the
// caller.
double EngineTrainer::mse_loss(std::span<const float> coords,
                               std::span<const float> targets) const {
  Lock lock(mu_);
  check_batch(coords, targets);
  return trainer_->mse_loss(coords, targets);
}

double EngineTrainer::loss_and_gradients(std::span<const float> coords,
                                         std::span<const float> targets,
                                         std::vector<float>& grads) const {
  Lock lock(mu_);
  check_batch(coords, targets);
  return trainer_->loss_and_gradients(coords, targets, grads);
}

// Size and rate are checked before the step starts, so bad input neither changes the weights nor
// triggers a move to the CPU.
double EngineTrainer::train_step(std::span<const float> coords, std::span<const float> targets,
                                 double learning_rate) {
  Lock lock(mu_);
  check_batch(coords, targets);
  check_rate(learning_rate);
  return train_step_locked(coords, targets, learning_rate);
}

// Expects mu_ to be held and the input to be checked already; the synchronous case of the streamed
// step uses it too. After a fallback the same batch is run on the CPU trainer and its loss is
// returned.
double EngineTrainer::train_step_locked(std::span<const float> coords,
                                        std::span<const float> targets, double learning_rate) {
  double loss;
  try {
    loss = trainer_->train_step(coords, targets, learning_rate);
  } catch (const DeviceFailure& failure) {
    if (!fallback_locked(failure.what())) throw;
    loss = trainer_->train_step(coords, targets, learning_rate);
  }
  // The step changed the weights, so a decoder filled before it would answer with old ones.
  decoder_.reset();
  return loss;
}

// ---- the streamed step ----

TargetForm EngineTrainer::stream_target_form() const {
  // Tells the caller which form of targets needs no conversion. It must choose the path with the
  // same arguments as train_step_streaming(). The answer can change after a fallback, but the step
  // accepts both forms and converts where needed.
  Lock lock(mu_);
  const StreamPath path = choose_stream_path(
      device_, [&] { return trainer_->offers("train_step_streaming"); },
      [&] { return trainer_->offers("train_step_streaming_f16"); });
  return path == StreamPath::kCudaHalf ? TargetForm::kHalfWords : TargetForm::kFloat32;
}

// Runs one step along the path chosen for the device, converting the targets to the form that path
// takes. read_loss is passed to the streaming trainers. The synchronous path ignores it and
// returns the loss in each case.
std::optional<double> EngineTrainer::train_step_streaming(std::span<const float> coords,
                                                          StreamTargets targets,
                                                          double learning_rate, bool read_loss) {
  Lock lock(mu_);
  // Counts target values, not words: 10 rows with 3 outputs are 30 values, which is 30 floats or
  // 15 packed words.
  const size_t values = coord_rows(coords) * static_cast<size_t>(output_dim_);
  const size_t given = std::visit([](auto s) { return s.size(); }, targets);
  const bool half = std::holds_alternative<std::span<const uint32_t>>(targets);
  // Compares in the unit the caller used, so the error message also speaks of words or values
  // accordingly.
  if (given != (half ? half_word_count(values) : values)) {
    throw ValueError(fmt::format("targets have {} {}, expected {} for {} values", given,
                                 half ? "half-precision words" : "values",
                                 half ? half_word_count(values) : values, values));
  }
  check_rate(learning_rate);
  const StreamPath path = choose_stream_path(
      device_, [&] { return trainer_->offers("train_step_streaming"); },
      [&] { return trainer_->offers("train_step_streaming_f16"); });
  // Both buffers live outside the switch, because the spans passed to the trainer may point into
  // them. The one that is not needed stays empty.
  std::vector<float> floats;
  std::vector<uint32_t> words;
  std::optional<double> loss;
  switch (path) {
    case StreamPath::kWgpuAsync: {
      // Converted before the try block, so the repeated step on the CPU can use the same targets.
      const auto t = float_targets(targets, values, floats);
      try {
        loss = trainer_->train_step_streaming(coords, t, learning_rate, read_loss);
      } catch (const DeviceFailure& failure) {
        if (!fallback_locked(failure.what())) throw;
        // The CPU has nothing to overlap: the step is repeated synchronously, with its loss.
        loss = trainer_->train_step(coords, t, learning_rate);
      }
      break;
    }
    // The two CUDA cases have no catch of their own: a failure while streaming there reaches the
    // caller instead of being repeated on the CPU.
    case StreamPath::kCudaHalf:
      loss = trainer_->train_step_streaming_f16(coords, half_targets(targets, words), learning_rate,
                                                read_loss);
      break;
    case StreamPath::kCudaFloat:
      loss = trainer_->train_step_streaming(coords, float_targets(targets, values, floats),
                                            learning_rate, read_loss);
      break;
    case StreamPath::kSync:
      // Returns at once because train_step_locked() drops the cached decoder itself and brings its
      // own fallback.
      return train_step_locked(coords, float_targets(targets, values, floats), learning_rate);
  }
  decoder_.reset();
  return loss;
}

// ---- resident pools ----

void EngineTrainer::require_resident_pools() const {
  Lock lock(mu_);
  if (!is_gpu(device_)) {
    throw RuntimeError("resident training pools require device='wgpu' or device='cuda'");
  }
}

int64_t EngineTrainer::upload_training_pool(std::span<const float> coords,
                                            std::span<const float> targets) {
  Lock lock(mu_);
  // Locks mu_ a second time on the same thread, which works because the mutex is recursive. A
  // plain mutex must not be locked again this way.
  require_resident_pools();
  return trainer_->upload_training_pool(coords, targets);
}

// Does nothing when the trainer does not offer the call, so clearing is harmless after a move to
// the CPU.
void EngineTrainer::clear_training_pools() {
  Lock lock(mu_);
  if (trainer_->offers("clear_training_pools")) trainer_->clear_training_pools();
}

int64_t EngineTrainer::select_training_pool(int64_t index) {
  Lock lock(mu_);
  return trainer_->select_training_pool(index);
}

int64_t EngineTrainer::append_indexed_training_pool(std::span<const uint32_t> positions,
                                                    std::span<const uint32_t> target_words,
                                                    bool float16,
                                                    std::span<const float> time_values,
                                                    int64_t spatial_size, int64_t grid_width) {
  Lock lock(mu_);
  return trainer_->append_indexed_training_pool(positions, target_words, float16, time_values,
                                                spatial_size, grid_width);
}

int64_t EngineTrainer::update_training_pool_cdf(std::span<const float> cdf) {
  Lock lock(mu_);
  return trainer_->update_training_pool_cdf(cdf);
}

void EngineTrainer::set_training_pool_importance_alpha(double alpha) {
  Lock lock(mu_);
  trainer_->set_training_pool_importance_alpha(alpha);
}

int64_t EngineTrainer::refresh_training_pool_cdf() {
  Lock lock(mu_);
  return trainer_->refresh_training_pool_cdf();
}

// The pool was uploaded to the current trainer and is not copied by a fallback. There is no batch
// at hand to repeat on the CPU, so a device failure in the pool steps reaches the caller.
double EngineTrainer::train_step_from_pool(int64_t batch_size, double learning_rate,
                                           bool importance) {
  Lock lock(mu_);
  const double loss = trainer_->train_step_from_pool(batch_size, learning_rate, importance);
  decoder_.reset();
  return loss;
}

void EngineTrainer::train_step_from_pool_async(int64_t batch_size, double learning_rate,
                                               bool importance) {
  Lock lock(mu_);
  trainer_->train_step_from_pool_async(batch_size, learning_rate, importance);
  // No loss comes back from the async form, but the cached decoder is dropped just as after a step
  // that returns one.
  decoder_.reset();
}

double EngineTrainer::train_step_from_pool_range(int64_t start, int64_t stride, int64_t batch_size,
                                                 double learning_rate) {
  Lock lock(mu_);
  const double loss =
      trainer_->train_step_from_pool_range(start, stride, batch_size, learning_rate);
  decoder_.reset();
  return loss;
}

void EngineTrainer::train_step_from_pool_range_async(int64_t start, int64_t stride,
                                                     int64_t batch_size, double learning_rate) {
  Lock lock(mu_);
  trainer_->train_step_from_pool_range_async(start, stride, batch_size, learning_rate);
  decoder_.reset();
}

// ---- loss weights, profiling and the weight layout ----

int64_t EngineTrainer::set_loss_weights(std::span<const float> weights) {
  Lock lock(mu_);
  // The sign is tested first: cast to unsigned, a negative size would turn into a huge count and
  // make the message's comparison meaningless.
  if (output_dim_ < 0 || weights.size() != static_cast<uint64_t>(output_dim_)) {
    throw ValueError(
        fmt::format("loss weights have {} values, expected {}", weights.size(), output_dim_));
  }
  if (!trainer_->offers("set_loss_weights")) {
    // Uniform weights are the device's plain loss; NaN is not 1.0.
    if (std::all_of(weights.begin(), weights.end(), [](float w) { return w == 1.0f; })) {
      return static_cast<int64_t>(weights.size());
    }
    throw RuntimeError("weighted Native loss requires a rebuilt zemakit._native extension");
  }
  return trainer_->set_loss_weights(weights);
}

void EngineTrainer::require_gpu_profiling() const {
  Lock lock(mu_);
  if (!is_gpu(device_)) throw RuntimeError("GPU profiling requires device='wgpu' or device='cuda'");
}

ProfileRecord EngineTrainer::profile_train_step(std::span<const float> coords,
                                                std::span<const float> targets,
                                                double learning_rate) {
  Lock lock(mu_);
  // The device is checked before the batch, so on the CPU the caller gets the profiling error even
  // when the batch is also wrong.
  require_gpu_profiling();
  check_batch(coords, targets);
  const ProfileAnswer answer = trainer_->profile_train_step(coords, targets, learning_rate);
  return profile_step_record(answer.values, answer.gpu_total);
}

ProfileRecord EngineTrainer::profile_train_step_from_pool(int64_t batch_size, double learning_rate,
                                                          bool importance) {
  Lock lock(mu_);
  const ProfileAnswer answer =
      trainer_->profile_train_step_from_pool(batch_size, learning_rate, importance);
  return profile_pool_record(answer.values);
}

// Weights and their layout are produced under one lock. The layout is worked out from the config
// and the number of weights just read, so the parts describe exactly the array returned with them.
WeightExport EngineTrainer::export_weight_components() const {
  Lock lock(mu_);
  WeightExport out;
  out.weights = trainer_->weights();
  out.parts = weight_components(field::FieldConfig::from_json(config_), out.weights.size());
  return out;
}

}  // namespace zema::engine
