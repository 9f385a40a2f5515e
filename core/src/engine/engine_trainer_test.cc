/*
 * Checks EngineTrainer against a fake provider whose per-device scripts make named operations
 * fail, hide them, or make a whole trainer class absent, and count the attempts. The fixture hands
 * one provider to the trainers a test builds, so the scripts are state shared by those trainers
 * and by the test body. Typically a test arms a script, builds a trainer, makes calls, then
 * compares results with a plain field::Trainer and reads the counts to see which device did the
 * work. Failures meant for construction must be armed before make(); those meant for a call may be
 * armed at any point before it. The streaming tests also steer the trainer through environment
 * variables, which TearDown clears.
 */
#include "zema/engine/engine_trainer.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <functional>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "testing/fake_trainer.h"
#include "testing/test_util.h"
#include "testing/trainer_setup.h"
#include "zema/base/error.h"
#include "zema/engine/target_words.h"
#include "zema/field/trainer.h"

namespace zema::engine {
namespace {

using testing::FakeTrainerProvider;
using testing::TrainerScript;
using testutil::message_of;

// Three bands go with the three outputs per row in data_. The tests write their buffer sizes by
// hand as 64 * 3, so a change of the default or of data_ has to be carried through to them.
Json small_config(int n_bands = 3) { return testing::small_model_config(n_bands); }

// Smooth targets over random coordinates in [0, 1)^3.
struct Batch {
  // Both arrays are flat and row by row: coords holds x, y, t for one sample after another,
  // targets holds `outputs` values per sample.
  std::vector<float> coords, targets;
};
// A fixed seed makes the batch repeatable within a build. make_batch(64, 3, 1) gives 64 * 3 = 192
// coordinates and 192 targets. The expectations never name a target value, they compare against a
// reference fed the same batch, so another standard library drawing other numbers does no harm.
Batch make_batch(size_t n, int outputs, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  Batch b;
  for (size_t i = 0; i < n; ++i) {
    const float x = u(rng), y = u(rng), t = u(rng);
    b.coords.insert(b.coords.end(), {x, y, t});
    for (int k = 0; k < outputs; ++k) {
      // k shifts the phase, so the outputs of a row differ and a mix-up of bands would change the
      // loss. The product lies in [-1, 1] and the t term adds less than 0.5.
      b.targets.push_back(std::sin(3 * x + k) * std::cos(2 * y) + 0.5f * t);
    }
  }
  return b;
}

// GoogleTest builds a new fixture for every test, so scripts, counts and the list of built
// trainers start fresh. Within one test they pile up: a second make() for the same device adds to
// the same counts.
class EngineTrainerTest : public ::testing::Test {
 protected:
  // Returns a reference to the provider's own script, so arming it after make() still affects a
  // trainer that already exists.
  TrainerScript& script(Device d) { return provider_->script(d); }
  std::unique_ptr<EngineTrainer> make(Device d) {
    return std::make_unique<EngineTrainer>(config_, d, provider_);
  }
  // The field's own trainer holding `weights`: what the CPU fallback must compute.
  std::unique_ptr<field::Trainer> reference(std::span<const float> weights) {
    // Built directly and not through provider_, so it neither raises the script counts nor appears
    // in provider_->trainers, and armed CPU failures do not reach it.
    auto t = std::make_unique<field::Trainer>(dump_json(config_));
    t->load_weights(weights);
    return t;
  }
  // The environment belongs to the process, not to the fixture, so a value left behind would
  // choose the streaming path of later tests. This runs after a failed assertion too, and
  // unsetting a variable that was never set does nothing.
  void TearDown() override {
    unsetenv("ZEMAKIT_WGPU_STREAM_ASYNC");
    unsetenv("ZEMAKIT_CUDA_STREAM_TARGET_DTYPE");
  }

  Json config_ = small_config();
  std::shared_ptr<FakeTrainerProvider> provider_ = std::make_shared<FakeTrainerProvider>();
  Batch data_ = make_batch(64, 3, 1);
};

// ---- construction and device choice ----

TEST_F(EngineTrainerTest, CpuBindsTheCpuTrainer) {
  auto t = make(Device::kCpu);
  EXPECT_EQ(t->device(), Device::kCpu);
  EXPECT_EQ(t->requested_device(), Device::kCpu);
  EXPECT_FALSE(t->fallback_reason());
  EXPECT_EQ(t->adapter_name(), "CPU");
  EXPECT_EQ(t->output_dim(), 3);
  // The cast gives both sides of the comparison the same signedness.
  EXPECT_EQ(static_cast<uint64_t>(t->weight_count()),
            field::FieldConfig::from_json(config_).weight_count());
  EXPECT_EQ(t->config_text(), dump_json(config_));
  EXPECT_EQ(script(Device::kWgpu).count("init"), 0);
}

TEST_F(EngineTrainerTest, GpuWithADeviceStaysThere) {
  auto t = make(Device::kWgpu);
  EXPECT_EQ(t->device(), Device::kWgpu);
  EXPECT_FALSE(t->fallback_reason());
  EXPECT_EQ(t->adapter_name(), "Fake adapter");
  // A healthy GPU trainer must not build a CPU trainer in reserve; the CPU one comes into being
  // only when a switch needs it.
  EXPECT_EQ(script(Device::kCpu).count("init"), 0);
}

// One cause that keeps the GPU trainer from being built. `arrange` is a plain function pointer, so
// the lambdas in the table must not capture anything. `reason` is the whole expected text: a
// failure at construction is reported as it is, without the "runtime WGPU failure: " prefix that a
// later switch adds.
struct BuildFailure {
  const char* name;
  void (*arrange)(TrainerScript&);
  const char* reason;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// BuildFailure. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const BuildFailure& b, std::ostream* os) { *os << b.name; }

class TrainerConstructionTest : public EngineTrainerTest,
                                public ::testing::WithParamInterface<BuildFailure> {};

TEST_P(TrainerConstructionTest, TheCpuTakesOverWithTheReason) {
  // Has to come before make(), because construction is the step that is meant to fail.
  GetParam().arrange(script(Device::kCuda));
  auto t = make(Device::kCuda);
  EXPECT_EQ(t->device(), Device::kCpu);
  EXPECT_EQ(t->requested_device(), Device::kCuda);
  EXPECT_EQ(t->fallback_reason().value_or("<none>"), GetParam().reason);
  EXPECT_EQ(t->adapter_name(), "CPU");
  EXPECT_GT(t->train_step(data_.coords, data_.targets, 1e-3), 0.0);
  EXPECT_EQ(script(Device::kCpu).count("train_step"), 1);
  // A trainer that switched at construction never switches again.
  EXPECT_FALSE(t->fallback_to_cpu("x"));
}

// The last argument names the cases. GoogleTest accepts only letters, digits and underscores there
// and wants the names unique, which rules out using the reason text.
INSTANTIATE_TEST_SUITE_P(
    Causes, TrainerConstructionTest,
    ::testing::Values(
        BuildFailure{"DeviceFails", [](TrainerScript& s) { s.fail_at("init", "no adapter"); },
                     "no adapter"},
        // Any error keeps the GPU trainer from being built, not only a device failure.
        BuildFailure{"PlainError",
                     [](TrainerScript& s) { s.throw_at("init", ValueError("odd config")); },
                     "odd config"},
        BuildFailure{"NoClass", [](TrainerScript& s) { s.absent = true; },
                     "EngineTrainer device='cuda' needs an installed zemakit build with matching "
                     "built-in native training support"}),
    [](const auto& info) { return std::string(info.param.name); });

// When the CPU cannot be built either, its own error comes out and not the one that started the
// switch: the first message speaks of 'cpu' although kWgpu was asked for. The second half asks for
// the CPU directly, so the WGPU failure that is still armed plays no part.
TEST_F(EngineTrainerTest, CpuBuildErrorsPropagate) {
  script(Device::kWgpu).fail_at("init");
  script(Device::kCpu).absent = true;
  EXPECT_EQ(message_of<RuntimeError>([&] { make(Device::kWgpu); }),
            "EngineTrainer device='cpu' needs an installed zemakit build with matching built-in "
            "native training support");
  script(Device::kCpu).absent = false;
  script(Device::kCpu).fail_at("init", "cpu broke");
  EXPECT_EQ(message_of<DeviceFailure>([&] { make(Device::kCpu); }), "cpu broke");
}

// ---- the switch after a failing call ----

class TrainerFallbackTest : public EngineTrainerTest,
                            public ::testing::WithParamInterface<Device> {};

// Shows that a switch carries over the weights and repeats the same step. The reference is a new
// trainer holding nothing but those weights, so exact equality of the loss and of the updated
// weights means that both started from the same state and ran the same arithmetic.
TEST_P(TrainerFallbackTest, FailingStepIsRepeatedOnTheCpuWithTheWeights) {
  const Device gpu = GetParam();
  auto t = make(gpu);
  t->initialize_weights(7);
  t->train_step(data_.coords, data_.targets, 1e-2);  // moves the weights away from the seed
  // Read before the failure is armed, after one good step. Weights rebuilt from seed 7 alone would
  // therefore not pass for the ones that must cross.
  const std::vector<float> at_failure = t->weights();
  script(gpu).fail_at("train_step", "device lost");
  const double loss = t->train_step(data_.coords, data_.targets, 1e-2);

  auto ref = reference(at_failure);
  EXPECT_EQ(loss, ref->train_step(data_.coords, data_.targets, 1e-2));
  EXPECT_EQ(t->weights(), std::vector<float>(ref->weights().begin(), ref->weights().end()));
  // The provider lists trainers in the order they were built, so the last one is the CPU trainer
  // made by the switch.
  EXPECT_EQ(provider_->trainers.back()->loaded, at_failure);  // only the weights cross
  EXPECT_EQ(script(Device::kCpu).count("train_step"), 1);
  EXPECT_EQ(t->device(), Device::kCpu);
  EXPECT_EQ(t->requested_device(), gpu);
  // Both instances of this suite expect the same prefix, CUDA included, so a change of that
  // wording shows up for either device.
  EXPECT_EQ(t->fallback_reason().value_or(""), "runtime WGPU failure: device lost");
  EXPECT_EQ(t->resident_training_pool_count(), 0);
  EXPECT_THROW(t->require_resident_pools(), RuntimeError);
  // On the CPU there is no second switch.
  script(Device::kCpu).fail_at("train_step", "cpu broke");
  EXPECT_EQ(message_of<DeviceFailure>([&] { t->train_step(data_.coords, data_.targets, 1e-2); }),
            "cpu broke");
  // The reason keeps describing the switch; a later error on the CPU does not overwrite it.
  EXPECT_EQ(t->fallback_reason().value_or(""), "runtime WGPU failure: device lost");
}

// An evaluation switches devices just as a training step does, but must leave the weights
// untouched. The caller's buffer is filled by the repeated call, so the caller sees no sign of the
// failure except through device().
TEST_P(TrainerFallbackTest, FailingForwardIsAnsweredByTheCpu) {
  const Device gpu = GetParam();
  auto t = make(gpu);
  t->initialize_weights(3);
  const std::vector<float> before = t->weights();
  script(gpu).fail_at("forward");
  std::vector<float> out(64 * 3), expected(64 * 3);
  t->forward(data_.coords, out);
  reference(before)->forward(data_.coords, expected);
  EXPECT_EQ(out, expected);
  EXPECT_EQ(t->weights(), before);
  EXPECT_EQ(t->device(), Device::kCpu);
  EXPECT_EQ(script(Device::kCpu).count("forward"), 1);
}

// The switch is complete before the retry starts, so the trainer stays on the CPU even though the
// retry fails. The counts include failing attempts: one on each device means that the step was
// neither repeated on the GPU nor tried a second time on the CPU.
TEST_P(TrainerFallbackTest, ACpuRetryThatFailsLetsItsErrorThrough) {
  const Device gpu = GetParam();
  auto t = make(gpu);
  script(gpu).fail_at("train_step", "device lost");
  script(Device::kCpu).fail_at("train_step", "cpu broke too");
  EXPECT_EQ(message_of<DeviceFailure>([&] { t->train_step(data_.coords, data_.targets, 1e-2); }),
            "cpu broke too");
  EXPECT_EQ(t->device(), Device::kCpu);
  EXPECT_EQ(script(gpu).count("train_step"), 1);
  EXPECT_EQ(script(Device::kCpu).count("train_step"), 1);
}

// A switch needs the weights from the failing device. If reading them fails too, nothing can be
// carried over, so the trainer stays where it is and the caller gets the error of the step, not
// that of the read. The CPU count of 0 shows that the weights are read before a CPU trainer is
// built.
TEST_P(TrainerFallbackTest, UnreadableWeightsKeepTheGpuAndTheError) {
  const Device gpu = GetParam();
  auto t = make(gpu);
  script(gpu).fail_at("train_step", "step failed");
  script(gpu).fail_at("weights");
  EXPECT_EQ(message_of<DeviceFailure>([&] { t->train_step(data_.coords, data_.targets, 1e-2); }),
            "step failed");
  EXPECT_EQ(t->device(), gpu);
  EXPECT_FALSE(t->fallback_reason());
  EXPECT_EQ(script(Device::kCpu).count("init"), 0);
}

INSTANTIATE_TEST_SUITE_P(Gpus, TrainerFallbackTest, ::testing::Values(Device::kWgpu, Device::kCuda),
                         [](const auto& info) { return std::string(device_name(info.param)); });

// A switch by hand follows the same rules as an automatic one and gets the same prefix. The return
// value tells whether this call made the switch: a trainer created on the CPU and one already
// moved both answer false, and the second call builds no further trainer.
TEST_F(EngineTrainerTest, FallbackDecision) {
  EXPECT_FALSE(make(Device::kCpu)->fallback_to_cpu("x"));
  auto t = make(Device::kWgpu);
  EXPECT_TRUE(t->fallback_to_cpu("by hand"));
  EXPECT_EQ(t->fallback_reason().value_or(""), "runtime WGPU failure: by hand");
  const size_t built = provider_->trainers.size();
  EXPECT_FALSE(t->fallback_to_cpu("again"));
  EXPECT_EQ(provider_->trainers.size(), built);
}

TEST_F(EngineTrainerTest, NoFallbackOnTheCpu) {
  auto t = make(Device::kCpu);
  script(Device::kCpu).fail_at("train_step", "bad batch");
  EXPECT_EQ(message_of<DeviceFailure>([&] { t->train_step(data_.coords, data_.targets, 1e-2); }),
            "bad batch");
  // One attempt and one construction: the failing step is not retried on a second CPU trainer.
  EXPECT_EQ(script(Device::kCpu).count("train_step"), 1);
  EXPECT_EQ(script(Device::kCpu).count("init"), 1);
  EXPECT_FALSE(t->fallback_reason());
}

// Bad arguments are refused before the device sees them, so they never move a trainer.
TEST_F(EngineTrainerTest, ArgumentErrorsNeverSwitch) {
  auto t = make(Device::kWgpu);
  // Each bad size breaks one rule. Seven coordinates are no whole number of x, y, t rows, and 63
  // rows of targets do not match 64 rows of coordinates. The 10 half words below fall short of the
  // 96 that 192 values need, and 10 output slots fall short of 192.
  const std::vector<float> seven(7), short_targets(63 * 3);
  std::vector<float> out(64 * 3), short_out(10);
  const std::vector<uint32_t> words(10);
  const auto& c = data_.coords;
  const auto& y = data_.targets;
  // The calls capture locals by reference and run inside this loop, while those locals are alive.
  for (auto call : std::vector<std::function<void()>>{
           [&] { t->train_step(seven, y, 1e-2); }, [&] { t->train_step(c, short_targets, 1e-2); },
           [&] { t->train_step(c, y, std::nan("")); }, [&] { t->train_step(c, y, INFINITY); },
           [&] { t->forward(seven, out); }, [&] { t->forward(c, short_out); },
           [&] { t->mse_loss(c, short_targets); },
           [&] { t->train_step_streaming(c, std::span<const float>(short_targets), 1e-2, false); },
           [&] { t->train_step_streaming(c, std::span<const uint32_t>(words), 1e-2, false); },
           [&] {
             t->set_loss_weights(std::vector<float>{1, 1});
           }}) {
    EXPECT_THROW(call(), ValueError);
  }
  // A device that refuses an argument itself (not a device failure) does not move either.
  script(Device::kWgpu).throw_at("train_step", ValueError("device refuses"));
  EXPECT_THROW(t->train_step(c, y, 1e-2), ValueError);
  EXPECT_EQ(t->device(), Device::kWgpu);
  // The single count is the call that the device itself refused. The wrong sizes and the
  // non-finite numbers passed to train_step above never reached it.
  EXPECT_EQ(script(Device::kWgpu).count("train_step"), 1);
  EXPECT_EQ(script(Device::kWgpu).count("forward"), 0);
  EXPECT_EQ(script(Device::kWgpu).count("train_step_streaming"), 0);
  EXPECT_EQ(script(Device::kCpu).count("init"), 0);
}

// ---- the streamed step ----

struct PathCase {
  // Also used as the GoogleTest case name, so letters, digits and underscores only.
  const char* name;
  Device device;
  const char* wgpu_async;  // nullptr: unset
  // nullptr leaves this variable unset, as for wgpu_async.
  const char* cuda_dtype;
  const char* hidden;    // an operation the device does not offer, or nullptr
  const char* expected;  // the device operation that runs
};

void PrintTo(const PathCase& p, std::ostream* os) { *os << p.name; }

class TrainerStreamingTest : public EngineTrainerTest,
                             public ::testing::WithParamInterface<PathCase> {};

// Runs one streamed step and checks that exactly one of the three training operations was called.
// Environment and hidden operations are put in place before the trainer exists. The forward calls
// around the step serve to watch the decoder cache.
TEST_P(TrainerStreamingTest, RunsTheChosenOperationOnce) {
  const PathCase& p = GetParam();
  if (p.wgpu_async) setenv("ZEMAKIT_WGPU_STREAM_ASYNC", p.wgpu_async, 1);
  if (p.cuda_dtype) setenv("ZEMAKIT_CUDA_STREAM_TARGET_DTYPE", p.cuda_dtype, 1);
  if (p.hidden) script(p.device).hidden.insert(p.hidden);
  script(p.device).hidden.insert("forward");  // so that forward keeps a decoder to watch
  auto t = make(p.device);
  std::vector<float> out(64 * 3);
  // Builds the decoder, count 1. The step must drop it, so the second forward below builds another
  // and the count reaches 2.
  t->forward(data_.coords, out);
  const std::string expected = p.expected;
  EXPECT_EQ(t->stream_target_form(),
            expected == "train_step_streaming_f16" ? TargetForm::kHalfWords : TargetForm::kFloat32);
  const std::optional<double> loss =
      t->train_step_streaming(data_.coords, std::span<const float>(data_.targets), 1e-3, false);
  for (const char* op : {"train_step", "train_step_streaming", "train_step_streaming_f16"}) {
    // Checking the other operations for 0 catches a path that tries one operation and then runs a
    // second, which would train twice on one batch.
    EXPECT_EQ(script(p.device).count(op), op == expected ? 1 : 0) << op;
  }
  // The streaming operations answer nothing unless asked for the loss.
  EXPECT_EQ(loss.has_value(), expected == "train_step");
  t->forward(data_.coords, out);
  EXPECT_EQ(script(p.device).count("decoder_init"), 2);  // every path empties the cache
  // Tests that the optional holds a value, not that the loss differs from zero.
  EXPECT_TRUE(
      t->train_step_streaming(data_.coords, std::span<const float>(data_.targets), 1e-3, true));
}

// The table fixes the order of choice. " 0" does not switch WGPU streaming off, while " F32 " is
// accepted for CUDA despite its spaces and capital. CudaHalf sets the WGPU variable to "0" to show
// that CUDA ignores it. CudaWithoutStreaming hides only the float operation and still ends at
// train_step, so the half-precision one is not used alone. The CPU row sets both variables and
// stays synchronous.
INSTANTIATE_TEST_SUITE_P(
    Paths, TrainerStreamingTest,
    ::testing::Values(
        PathCase{"WgpuAsync", Device::kWgpu, nullptr, nullptr, nullptr, "train_step_streaming"},
        PathCase{"WgpuSwitchedOff", Device::kWgpu, "0", nullptr, nullptr, "train_step"},
        PathCase{"WgpuOnlyExactZero", Device::kWgpu, " 0", nullptr, nullptr,
                 "train_step_streaming"},
        PathCase{"WgpuWithoutStreaming", Device::kWgpu, nullptr, nullptr, "train_step_streaming",
                 "train_step"},
        PathCase{"CudaHalf", Device::kCuda, "0", nullptr, nullptr, "train_step_streaming_f16"},
        PathCase{"CudaFloatAsked", Device::kCuda, nullptr, " F32 ", nullptr,
                 "train_step_streaming"},
        PathCase{"CudaWithoutHalf", Device::kCuda, nullptr, nullptr, "train_step_streaming_f16",
                 "train_step_streaming"},
        PathCase{"CudaWithoutStreaming", Device::kCuda, nullptr, nullptr, "train_step_streaming",
                 "train_step"},
        PathCase{"CpuAlwaysSynchronous", Device::kCpu, "1", "float16", nullptr, "train_step"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineTrainerTest, HalfTargetsArePackedOrPassedAsTheyAre) {
  auto t = make(Device::kCuda);
  const Batch b = make_batch(3, 3, 4);  // 9 values: 5 words, the last one padded
  // Two half-precision values share a 32-bit word, so 9 values need 5 words. The odd count is
  // chosen to cover the padded half.
  std::vector<uint32_t> words(half_word_count(b.targets.size()));
  pack_float_targets_as_half_words(b.targets, words);
  t->train_step_streaming(b.coords, std::span<const float>(b.targets), 1e-3, true);
  // Float targets must reach the device as exactly the words the packing function gives; the next
  // call hands in those words and must find them unchanged.
  EXPECT_EQ(provider_->trainers.back()->last_words, words);
  t->train_step_streaming(b.coords, std::span<const uint32_t>(words), 1e-3, true);
  EXPECT_EQ(provider_->trainers.back()->last_words, words);
  // Half words on a float path are unpacked to their float values.
  setenv("ZEMAKIT_CUDA_STREAM_TARGET_DTYPE", "float32", 1);
  EXPECT_TRUE(t->train_step_streaming(b.coords, std::span<const uint32_t>(words), 1e-3, true));
  // The first two steps took the half-precision operation, only the third the float one. The
  // variable was set after construction, so it is read again for a streamed step and not once when
  // the trainer is made.
  EXPECT_EQ(script(Device::kCuda).count("train_step_streaming"), 1);
}

// A WGPU streamed step may be repeated on the CPU, unlike a CUDA one. The repeat goes through the
// ordinary train_step, as the CPU count shows.
TEST_F(EngineTrainerTest, FailingWgpuStreamStepIsRepeatedOnTheCpu) {
  auto t = make(Device::kWgpu);
  script(Device::kWgpu).fail_at("train_step_streaming", "queue lost");
  const auto loss =
      t->train_step_streaming(data_.coords, std::span<const float>(data_.targets), 1e-3, false);
  EXPECT_TRUE(loss.has_value());  // the synchronous CPU step always has its loss
  EXPECT_EQ(t->device(), Device::kCpu);
  EXPECT_EQ(t->fallback_reason().value_or(""), "runtime WGPU failure: queue lost");
  EXPECT_EQ(script(Device::kCpu).count("train_step"), 1);
}

// For CUDA the error of a streamed step goes to the caller and the trainer stays on its device.
// Hiding "forward" makes evaluation go through the cached decoder, so the test can also see that a
// failed step does not drop it.
TEST_F(EngineTrainerTest, FailingCudaStreamStepsAreNotRetried) {
  script(Device::kCuda).hidden.insert("forward");
  auto t = make(Device::kCuda);
  std::vector<float> out(64 * 3);
  t->forward(data_.coords, out);
  script(Device::kCuda).fail_at("train_step_streaming_f16", "half lost");
  EXPECT_EQ(message_of<DeviceFailure>([&] {
              t->train_step_streaming(data_.coords, std::span<const float>(data_.targets), 1e-3,
                                      false);
            }),
            "half lost");
  setenv("ZEMAKIT_CUDA_STREAM_TARGET_DTYPE", "off", 1);
  script(Device::kCuda).fail_at("train_step_streaming", "float lost");
  EXPECT_THROW(
      t->train_step_streaming(data_.coords, std::span<const float>(data_.targets), 1e-3, false),
      DeviceFailure);
  EXPECT_EQ(t->device(), Device::kCuda);
  EXPECT_EQ(script(Device::kCpu).count("init"), 0);
  t->forward(data_.coords, out);
  EXPECT_EQ(script(Device::kCuda).count("decoder_init"), 1);  // a failed step keeps the cache
}

// ---- the inference decoder of a trainer that cannot evaluate ----

TEST_F(EngineTrainerTest, DecoderIsBuiltOncePerChangeOfTheWeights) {
  // The script is held by reference, so failures armed later in the test act on the trainer built
  // below.
  TrainerScript& gpu = script(Device::kWgpu);
  gpu.hidden.insert("forward");
  auto t = make(Device::kWgpu);
  t->initialize_weights(5);
  std::vector<float> out(64 * 3), expected(64 * 3);
  t->forward(data_.coords, out);
  // Exact equality shows that the decoder was loaded with the trainer's current weights.
  reference(t->weights())->forward(data_.coords, expected);
  EXPECT_EQ(out, expected);
  t->forward(data_.coords, out);
  EXPECT_EQ(gpu.count("decoder_init"), 1);  // a decoder of the trainer's device, reused
  EXPECT_EQ(gpu.count("decoder_load_weights"), 1);

  t->train_step(data_.coords, data_.targets, 1e-2);
  t->forward(data_.coords, out);
  // The step changed the weights, so the cached decoder was stale and a second one was built.
  EXPECT_EQ(gpu.count("decoder_init"), 2);

  gpu.fail_at("load_weights");  // a failed change of the weights keeps the decoder
  // The argument reads the weights successfully; only the load fails. The error reaches the caller
  // and is not repeated on the CPU. Since the old weights still hold, the decoder built from them
  // remains valid and the count stays at 2.
  EXPECT_THROW(t->load_weights(t->weights()), DeviceFailure);
  t->forward(data_.coords, out);
  EXPECT_EQ(gpu.count("decoder_init"), 2);
  EXPECT_EQ(gpu.count("forward"), 0);
}

// Tracks which failures leave a decoder behind. The first forward builds one (count 1) but its
// load fails, so it is not kept. After recover() the second forward builds and loads another
// (count 2) and fails while evaluating. The third reuses that one. None of this moves the trainer
// to the CPU.
TEST_F(EngineTrainerTest, DecoderErrorsHaveNoFallback) {
  TrainerScript& gpu = script(Device::kWgpu);
  gpu.hidden.insert("forward");
  auto t = make(Device::kWgpu);
  std::vector<float> out(64 * 3);
  gpu.fail_at("decoder_load_weights");
  EXPECT_THROW(t->forward(data_.coords, out), DeviceFailure);
  gpu.recover();
  gpu.fail_at("decoder_forward");
  EXPECT_THROW(t->forward(data_.coords, out), DeviceFailure);  // built, then failed
  gpu.recover();
  t->forward(data_.coords, out);
  EXPECT_EQ(gpu.count("decoder_init"), 2);  // the failed load left no decoder; the rest kept it
  EXPECT_EQ(t->device(), Device::kWgpu);
}

// ---- resident pools ----

TEST_F(EngineTrainerTest, PoolsNeedAGpuAndClearingIsSafeEverywhere) {
  auto cpu = make(Device::kCpu);
  EXPECT_EQ(
      message_of<RuntimeError>([&] { cpu->upload_training_pool(data_.coords, data_.targets); }),
      "resident training pools require device='wgpu' or device='cuda'");
  EXPECT_EQ(script(Device::kCpu).count("upload_training_pool"), 0);
  cpu->clear_training_pools();
  script(Device::kCpu).hidden.insert("clear_training_pools");
  cpu->clear_training_pools();
  // Still 1 after two calls: the second found the operation hidden and did nothing, where an error
  // would have made clean-up code depend on the device.
  EXPECT_EQ(script(Device::kCpu).count("clear_training_pools"), 1);

  auto gpu = make(Device::kWgpu);
  // Counts samples, not floats: 192 coordinates make 64 rows.
  EXPECT_EQ(gpu->upload_training_pool(data_.coords, data_.targets), 64);
  EXPECT_EQ(gpu->resident_training_pool_count(), 1);
}

TEST_F(EngineTrainerTest, PoolStepsEmptyTheDecoderCacheOnlyOnSuccess) {
  TrainerScript& gpu = script(Device::kWgpu);
  gpu.hidden.insert("forward");
  auto t = make(Device::kWgpu);
  t->upload_training_pool(data_.coords, data_.targets);
  std::vector<float> out(4 * 3);
  // Four rows of three coordinates, matching the 4 * 3 output values. It only views data_, which
  // outlives the loop.
  const std::span<const float> four(data_.coords.data(), 12);
  // The names double as the script's operation names, so each has to match the operation that its
  // lambda sets off, or fail_at would arm the wrong one.
  const std::vector<std::pair<const char*, std::function<void()>>> steps = {
      {"train_step_from_pool", [&] { t->train_step_from_pool(16, 1e-3, false); }},
      {"train_step_from_pool_async", [&] { t->train_step_from_pool_async(16, 1e-3, true); }},
      {"train_step_from_pool_range", [&] { t->train_step_from_pool_range(0, 3, 16, 1e-3); }},
      {"train_step_from_pool_range_async",
       [&] { t->train_step_from_pool_range_async(0, 3, 16, 1e-3); }}};
  for (const auto& [name, step] : steps) {
    t->forward(four, out);
    // Taken after a forward, so a decoder is cached at this point. The counts run 1 to 2 in the
    // first round and 4 to 5 in the last: the failed step adds nothing, the successful one costs
    // one rebuild.
    const int built = gpu.count("decoder_init");
    gpu.fail_at(name);
    EXPECT_THROW(step(), DeviceFailure) << name;
    t->forward(four, out);
    EXPECT_EQ(gpu.count("decoder_init"), built) << name;
    EXPECT_EQ(t->device(), Device::kWgpu) << name;  // pool steps never fall back
    gpu.recover();
    step();
    t->forward(four, out);
    EXPECT_EQ(gpu.count("decoder_init"), built + 1) << name;
  }
}

// ---- loss weights, profiling, capabilities and the export ----

TEST_F(EngineTrainerTest, LossWeights) {
  auto t = make(Device::kWgpu);
  EXPECT_EQ(t->set_loss_weights(std::vector<float>{1, 0.5f, 2}), 3);
  EXPECT_EQ(message_of<ValueError>([&] {
              t->set_loss_weights(std::vector<float>{1, 1});
            }),
            "loss weights have 2 values, expected 3");
  // The list of two was refused before the device was asked, so only the first call counts.
  EXPECT_EQ(script(Device::kWgpu).count("set_loss_weights"), 1);

  // Without the operation, weights of all ones are still accepted, since they leave the loss
  // unweighted. Anything else must be refused, or training would silently ignore it.
  script(Device::kWgpu).hidden.insert("set_loss_weights");
  EXPECT_EQ(t->set_loss_weights(std::vector<float>{1, 1, 1}), 3);
  // NaN is tried because it compares false with everything, so a check for values below or above 1
  // would let it pass.
  for (float odd : {0.5f, std::nanf("")}) {
    EXPECT_EQ(message_of<RuntimeError>([&] {
                t->set_loss_weights(std::vector<float>{1, 1, odd});
              }),
              "weighted Native loss requires a rebuilt zemakit._native extension");
  }
  EXPECT_EQ(script(Device::kWgpu).count("set_loss_weights"), 1);
}

TEST_F(EngineTrainerTest, ProfilingNeedsAGpuAndNamesTheValues) {
  auto cpu = make(Device::kCpu);
  EXPECT_EQ(
      message_of<RuntimeError>([&] { cpu->profile_train_step(data_.coords, data_.targets, 1e-3); }),
      "GPU profiling requires device='wgpu' or device='cuda'");
  EXPECT_EQ(script(Device::kCpu).count("profile_train_step"), 0);

  auto t = make(Device::kWgpu);
  const ProfileRecord step = t->profile_train_step(data_.coords, data_.targets, 1e-3);
  // ASSERT and not EXPECT, because indexing a shorter record would read past its end.
  ASSERT_EQ(step.size(), 13u);
  EXPECT_EQ(step[11].first, "gpu_total_ms");
  t->upload_training_pool(data_.coords, data_.targets);
  const ProfileRecord pool = t->profile_train_step_from_pool(16, 1e-3, false);
  ASSERT_EQ(pool.size(), 13u);
  // The two records have the same length but not the same order: the total is at index 11 for a
  // direct step and last, at index 12, for a pool step.
  EXPECT_EQ(pool.back().first, "gpu_total_ms");
}

// Hiding operations on a live trainer changes its answers at once, so capabilities are not cached.
// A missing one gives a neutral default, which for weight_buffer_count is 1 and not 0.
// adapter_name has no default and raises AttributeError. Training goes on regardless.
TEST_F(EngineTrainerTest, CapabilitiesAreAskedAnewWithDefaults) {
  auto t = make(Device::kWgpu);
  EXPECT_EQ(t->weight_buffer_count(), 2);
  EXPECT_EQ(t->storage_limit_bytes(), int64_t{1} << 30);
  EXPECT_TRUE(t->fused_mlp_enabled());
  TrainerScript& gpu = script(Device::kWgpu);
  gpu.hidden.insert({"weight_buffer_count", "storage_limit_bytes", "fused_mlp_enabled"});
  EXPECT_EQ(t->weight_buffer_count(), 1);
  EXPECT_EQ(t->storage_limit_bytes(), 0);
  EXPECT_FALSE(t->fused_mlp_enabled());
  EXPECT_FALSE(t->cooperative_matrix_enabled());
  EXPECT_EQ(t->training_scratch_bytes_per_query(), 0);
  EXPECT_EQ(t->fused_mlp_min_batch(), 0);
  EXPECT_EQ(t->resident_training_pool_total(), 0);
  gpu.hidden.insert("adapter_name");
  EXPECT_THROW(t->adapter_name(), AttributeError);
  t->train_step(data_.coords, data_.targets, 1e-3);
  EXPECT_EQ(t->step(), 1);
}

TEST_F(EngineTrainerTest, ExportCoversTheVector) {
  auto t = make(Device::kCpu);
  t->initialize_weights(3);
  const WeightExport e = t->export_weight_components();
  EXPECT_EQ(e.weights, t->weights());
  ASSERT_EQ(e.parts.size(), 3u);
  EXPECT_EQ(e.parts[0].length, grid_weight_count("xy", {3, 2, 10, 4, 2.0}, 2));
  EXPECT_EQ(e.parts[1].length, grid_weight_count("t", {2, 2, 10, 2, 2.0}, 3));
  // The last part has to end exactly at the end of the vector, so no weights are left over behind
  // it.
  EXPECT_EQ(e.parts[2].offset + e.parts[2].length, e.weights.size());
}

}  // namespace
}  // namespace zema::engine
