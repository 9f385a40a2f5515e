// A fault-injecting device trainer for the engine's tests. It trains through the field's CPU
// trainer, so weights, losses and step counts are real and can be compared with a reference,
// and it can be told to fail at construction ("init") or at any operation, to withhold an
// optional operation or capability, and it counts its calls. FakeTrainerProvider builds these
// trainers (one script per device) and, for forward on a trainer that cannot evaluate, fake
// inference decoders over the field's CPU decoder.
// A script is shared by the provider and the objects it builds; single-threaded tests only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "zema/base/error.h"
#include "zema/base/float16.h"
#include "zema/engine/device.h"
#include "zema/field/decoder.h"
#include "zema/field/trainer.h"

namespace zema::testing {

// What the fakes of one device do, and what happened to them.
struct TrainerScript {
  // Operation name -> what it throws, every time it is called.
  std::map<std::string, std::function<void()>> failing;
  // Optional operations and capabilities the fakes do not offer.
  std::set<std::string> hidden;
  // Calls per operation, failed ones included.
  std::map<std::string, int> calls;
  // The provider has no class for this device (make_* answer nullptr).
  bool absent = false;
  // The answer FakeTrainer gives for this capability, read from the script at each query, so a
  // test can change it after the trainer is built.
  std::string adapter_name = "Fake adapter";

  // Makes `operation` fail as a device does: DeviceFailure carrying a RuntimeError(message).
  void fail_at(const std::string& operation, const std::string& message = "") {
    // An empty message gets a default that names the operation: fail_at("forward") throws "fake
    // device failed at forward".
    const std::string text = message.empty() ? "fake device failed at " + operation : message;
    // The text is captured by value because the closure outlives this call. Setting a failure
    // again for the same operation replaces the earlier one.
    failing[operation] = [text] {
      // The same text goes into the outer failure and the RuntimeError it carries, so either one
      // can be checked against the message.
      throw engine::DeviceFailure(text, ErrorKind::kRuntime,
                                  std::make_exception_ptr(RuntimeError(text)));
    };
  }
  // Makes `operation` throw `error` itself (not a device failure).
  template <class E>
  void throw_at(const std::string& operation, E error) {
    // Throws a copy of the captured error with the static type E, so pass the exact type wanted;
    // an error passed through a base reference is cut down to that base.
    failing[operation] = [error] { throw error; };
  }
  // Ends scripted failures only; `hidden`, `absent` and the call counts stay as they are.
  void recover() { failing.clear(); }
  // Looks up with find so that asking works on a const script and adds no entry; an operation
  // never entered counts as 0.
  int count(const std::string& operation) const {
    auto it = calls.find(operation);
    return it == calls.end() ? 0 : it->second;
  }
  // Counts before looking for a failure, which is why failed calls are included. The throw leaves
  // from here, so the work that a caller does after enter is skipped: with a failing "train_step",
  // one call gives a count of 1 and no training step.
  void enter(const std::string& operation) {
    ++calls[operation];
    auto it = failing.find(operation);
    if (it != failing.end()) it->second();
  }
};
using TrainerScriptPtr = std::shared_ptr<TrainerScript>;

// Operations enter their own name in the script first and then forward to the field trainer, so a
// scripted failure leaves the model untouched. Plain queries such as step() skip the script: they
// are neither counted nor able to fail.
class FakeTrainer : public engine::DeviceTrainer {
 public:
  // The script is shared, not copied, so failures set or cleared after construction take effect at
  // the next call.
  FakeTrainer(TrainerScriptPtr script, const std::string& config_json)
      : script_(std::move(script)), trainer_(config_json) {}

  int64_t output_dim() const override { return trainer_.output_dim(); }
  int64_t weight_count() const override { return static_cast<int64_t>(trainer_.weight_count()); }
  int64_t step() const override { return static_cast<int64_t>(trainer_.step()); }
  // Every name not in `hidden` is offered, even one this class does not know. Hiding changes only
  // this answer: enter does not consult `hidden`, so a direct call still runs.
  bool offers(std::string_view operation) const override {
    return !script_->hidden.count(std::string(operation));
  }
  std::optional<std::string> text_capability(std::string_view name) const override {
    if (name != "adapter_name" || script_->hidden.count("adapter_name")) return std::nullopt;
    return script_->adapter_name;
  }
  // A hidden name and an unknown name give the same answer, nullopt. The pool count is read live
  // from the trainer, while the other two are fixed.
  std::optional<int64_t> int_capability(std::string_view name) const override {
    if (script_->hidden.count(std::string(name))) return std::nullopt;
    if (name == "weight_buffer_count") return 2;
    // The one is widened to 64 bits before the shift; the result is 1,073,741,824 bytes.
    if (name == "storage_limit_bytes") return int64_t{1} << 30;
    if (name == "resident_training_pool_count") {
      return static_cast<int64_t>(trainer_.resident_training_pool_count());
    }
    return std::nullopt;
  }
  // Answers true or nothing; false is never reported, so hiding the name is how a test turns the
  // capability off.
  std::optional<bool> flag_capability(std::string_view name) const override {
    if (name == "fused_mlp_enabled" && !script_->hidden.count("fused_mlp_enabled")) return true;
    return std::nullopt;
  }

  int64_t load_weights(std::span<const float> weights) override {
    enter("load_weights");
    // Recorded after enter and before the trainer loads: a scripted failure keeps the previous
    // copy, while an error from the trainer itself leaves the weights it was offered.
    loaded.assign(weights.begin(), weights.end());
    return static_cast<int64_t>(trainer_.load_weights(weights));
  }
  int64_t initialize_weights(int64_t seed) override {
    enter("initialize_weights");
    // The cast wraps a negative seed instead of failing: -1 becomes 2^64 - 1.
    return static_cast<int64_t>(trainer_.initialize_weights(static_cast<uint64_t>(seed)));
  }
  std::vector<float> weights() const override {
    // Goes to the script directly because the private enter is not const; counting still works
    // here since the script is reached through a pointer.
    script_->enter("weights");
    return {trainer_.weights().begin(), trainer_.weights().end()};
  }
  void forward(std::span<const float> coords, std::span<float> out) override {
    enter("forward");
    trainer_.forward(coords, out);
  }
  double mse_loss(std::span<const float> coords, std::span<const float> targets) override {
    enter("mse_loss");
    return trainer_.mse_loss(coords, targets);
  }
  double loss_and_gradients(std::span<const float> coords, std::span<const float> targets,
                            std::vector<float>& grads) override {
    enter("loss_and_gradients");
    // Sized to one entry per weight and zeroed, so the length and contents the caller's vector
    // came with do not matter.
    grads.assign(trainer_.weight_count(), 0.0f);
    return trainer_.loss_and_gradients(coords, targets, grads);
  }
  double train_step(std::span<const float> coords, std::span<const float> targets,
                    double learning_rate) override {
    enter("train_step");
    return trainer_.train_step(coords, targets, learning_rate);
  }
  std::optional<double> train_step_streaming(std::span<const float> coords,
                                             std::span<const float> targets, double learning_rate,
                                             bool read_loss) override {
    enter("train_step_streaming");
    return trainer_.train_step_streaming(coords, targets, learning_rate, read_loss);
  }
  // Unpacks the half-precision targets and takes an ordinary full-precision step. The loss is
  // computed either way; `read_loss` only decides whether it is returned. The call counts under
  // its own name, not under "train_step", because it goes straight to the field trainer.
  std::optional<double> train_step_streaming_f16(std::span<const float> coords,
                                                 std::span<const uint32_t> target_words,
                                                 double learning_rate, bool read_loss) override {
    enter("train_step_streaming_f16");
    last_words.assign(target_words.begin(), target_words.end());
    // A row has three coordinates, so 12 floats in `coords` make 4 rows of targets to unpack.
    const double loss =
        trainer_.train_step(coords, unpack(target_words, coords.size() / 3), learning_rate);
    return read_loss ? std::optional<double>(loss) : std::nullopt;
  }
  int64_t set_loss_weights(std::span<const float> weights) override {
    enter("set_loss_weights");
    return static_cast<int64_t>(trainer_.set_loss_weights(weights));
  }
  engine::ProfileAnswer profile_train_step(std::span<const float> coords,
                                           std::span<const float> targets,
                                           double learning_rate) override {
    enter("profile_train_step");
    const auto p = trainer_.profile_train_step(coords, targets, learning_rate);
    // Copies the profile's entries into the answer and leaves its second part empty.
    return {{p.begin(), p.end()}, std::nullopt};
  }

  int64_t upload_training_pool(std::span<const float> coords,
                               std::span<const float> targets) override {
    enter("upload_training_pool");
    return static_cast<int64_t>(trainer_.upload_training_pool(coords, targets));
  }
  int64_t append_indexed_training_pool(std::span<const uint32_t> positions,
                                       std::span<const uint32_t> target_words, bool float16,
                                       std::span<const float> time_values, int64_t spatial_size,
                                       int64_t grid_width) override {
    enter("append_indexed_training_pool");
    // The packed targets and the `float16` flag go on as they are; unlike the streaming
    // half-precision step, nothing is unpacked here.
    return static_cast<int64_t>(trainer_.append_indexed_training_pool(
        positions, target_words, float16, time_values, spatial_size, grid_width));
  }
  int64_t select_training_pool(int64_t index) override {
    enter("select_training_pool");
    return static_cast<int64_t>(trainer_.select_training_pool(index));
  }
  int64_t update_training_pool_cdf(std::span<const float> cdf) override {
    enter("update_training_pool_cdf");
    return static_cast<int64_t>(trainer_.update_training_pool_cdf(cdf));
  }
  int64_t refresh_training_pool_cdf() override {
    enter("refresh_training_pool_cdf");
    return static_cast<int64_t>(trainer_.refresh_training_pool_cdf());
  }
  void set_training_pool_importance_alpha(double alpha) override {
    enter("set_training_pool_importance_alpha");
    trainer_.set_training_pool_importance_alpha(alpha);
  }
  void clear_training_pools() override {
    enter("clear_training_pools");
    trainer_.clear_training_pools();
  }
  double train_step_from_pool(int64_t batch_size, double learning_rate, bool importance) override {
    enter("train_step_from_pool");
    return trainer_.train_step_from_pool(batch_size, learning_rate, importance);
  }
  void train_step_from_pool_async(int64_t batch_size, double learning_rate,
                                  bool importance) override {
    enter("train_step_from_pool_async");
    // The step has finished when this returns, and its loss is dropped. An error therefore comes
    // out of this call, not out of a later one.
    trainer_.train_step_from_pool(batch_size, learning_rate, importance);
  }
  double train_step_from_pool_range(int64_t start, int64_t stride, int64_t batch_size,
                                    double learning_rate) override {
    enter("train_step_from_pool_range");
    return trainer_.train_step_from_pool_range(start, stride, batch_size, learning_rate);
  }
  void train_step_from_pool_range_async(int64_t start, int64_t stride, int64_t batch_size,
                                        double learning_rate) override {
    enter("train_step_from_pool_range_async");
    // Runs at once and drops the loss, like the other async step, but under a separate name so
    // that each can fail alone.
    trainer_.train_step_from_pool_range(start, stride, batch_size, learning_rate);
  }
  engine::ProfileAnswer profile_train_step_from_pool(int64_t batch_size, double learning_rate,
                                                     bool importance) override {
    enter("profile_train_step_from_pool");
    const auto p = trainer_.profile_train_step_from_pool(batch_size, learning_rate, importance);
    return {{p.begin(), p.end()}, std::nullopt};
  }

  std::vector<float> loaded;         // the weights of the last load_weights
  std::vector<uint32_t> last_words;  // the packed targets of the last half-precision step

 private:
  void enter(const std::string& operation) { script_->enter(operation); }
  // Each word holds two half floats, the low 16 bits first. `words` must cover rows * output_dim
  // values: 3 rows of 3 outputs are 9 values, which need 5 words, and the upper half of the fifth
  // is not read.
  std::vector<float> unpack(std::span<const uint32_t> words, size_t rows) const {
    std::vector<float> out(rows * static_cast<size_t>(trainer_.output_dim()));
    for (size_t i = 0; i < out.size(); ++i) {
      // For i = 5 this takes words[2] shifted right by 16, its upper half; for i = 4 the shift is
      // 0 and the cast drops the upper half.
      out[i] = half_to_float(static_cast<uint16_t>(words[i / 2] >> (16 * (i % 2))));
    }
    return out;
  }

  TrainerScriptPtr script_;
  field::Trainer trainer_;
};

// An inference decoder over the field's CPU decoder, counted and failing like the trainers.
class FakeTrainerDecoder : public engine::DeviceDecoder {
 public:
  FakeTrainerDecoder(TrainerScriptPtr script, const std::string& config_json)
      : script_(std::move(script)), decoder_(config_json) {}

  int64_t output_dim() const override { return decoder_.output_dim(); }
  int64_t decoder_in_dim() const override { return decoder_.decoder_in_dim(); }
  int64_t load_weights(std::span<const float> weights) override {
    // The "decoder_" prefix keeps this apart from the trainer's "load_weights", since both kinds
    // of object share one device's script.
    script_->enter("decoder_load_weights");
    return static_cast<int64_t>(decoder_.load_weights(weights));
  }
  bool offers_weightpack() const override { return false; }
  // This and the other unsupported queries below throw without entering the script, so they leave
  // no count.
  int64_t load_weightpack(ByteView, std::span<const uint32_t>) override {
    throw NotImplementedError("load_weightpack");
  }
  void forward(std::span<const float> coords, std::span<float> out) override {
    script_->enter("decoder_forward");
    decoder_.forward(coords, out);
  }
  void forward_window(const engine::WindowQuery&, std::span<float>) override {
    throw NotImplementedError("forward_window");
  }
  std::vector<float> forward_area(std::span<const float>, std::span<const uint32_t>,
                                  std::span<const float>, std::span<const float>) override {
    throw NotImplementedError("forward_area");
  }
  std::optional<std::string> text_capability(std::string_view) const override {
    return std::nullopt;
  }
  std::optional<int64_t> int_capability(std::string_view) const override { return std::nullopt; }
  std::optional<bool> flag_capability(std::string_view) const override { return std::nullopt; }

 private:
  TrainerScriptPtr script_;
  field::Decoder decoder_;
};

// Builds fakes from one script per device; "init" and "decoder_init" fail construction.
class FakeTrainerProvider : public engine::DeviceProvider {
 public:
  FakeTrainerProvider() {
    // All three devices get a script up front, so script() can use at() and a test can set
    // failures before anything is built.
    for (engine::Device d : {engine::Device::kCpu, engine::Device::kWgpu, engine::Device::kCuda}) {
      scripts_[d] = std::make_shared<TrainerScript>();
    }
  }
  // The reference stays valid as long as the provider, because its script pointers are not
  // replaced after construction.
  TrainerScript& script(engine::Device device) { return *scripts_.at(device); }

  // True even when a device's script is `absent`; absence shows only as a nullptr from the make
  // functions.
  bool available() const override { return true; }
  std::unique_ptr<engine::DeviceTrainer> make_trainer(engine::Device device,
                                                      const std::string& config_json) override {
    TrainerScript& s = script(device);
    // Checked before enter, so a request for an absent device is not counted and cannot raise the
    // "init" failure.
    if (s.absent) return nullptr;
    // Comes before construction, so a scripted failure builds nothing and adds nothing to
    // `trainers`.
    s.enter("init");
    auto trainer = std::make_unique<FakeTrainer>(scripts_.at(device), config_json);
    // Keeps a plain pointer, taken before ownership passes to the caller.
    trainers.push_back(trainer.get());
    return trainer;
  }
  std::unique_ptr<engine::DeviceDecoder> make_decoder(engine::Device device,
                                                      const std::string& config_json) override {
    TrainerScript& s = script(device);
    if (s.absent) return nullptr;
    s.enter("decoder_init");
    return std::make_unique<FakeTrainerDecoder>(scripts_.at(device), config_json);
  }

  // Every trainer built, in order (valid while the adapter holds them).
  std::vector<FakeTrainer*> trainers;

 private:
  // Shared with the built trainers and decoders, which keep their script alive even if the
  // provider goes first.
  std::map<engine::Device, TrainerScriptPtr> scripts_;
};

}  // namespace zema::testing
