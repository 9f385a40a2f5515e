/*
 * Checks that load_chunk turns a chunk's sections and the dataset metadata into a reader that can
 * be queried, and what it leaves behind when a step fails. Small float16 payloads are compressed
 * for real, so decoding runs as usual, while FakeBuilder stands in for the engine: it records its
 * arguments and hands back a FakeSource that answers zeros. The Load fixture ties these together
 * and collects the output lines of a load. WeightsTerm repeats one load over a table of devices to
 * pin down how many bytes the reader reports as resident.
 */
#include "zema/reader/chunk_load.h"

#include <gtest/gtest.h>

#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "zema/base/error.h"
#include "zema/base/output.h"
#include "zema/base/float16.h"
#include "zema/field/config.h"
#include "zema/format/zstd.h"
#include "zema/reader/chunk_corrections.h"

namespace zema::reader {
namespace {

// The missing spatial_dims is deliberate: a test checks that the load adds it to its own copy
// only. n_bands has to agree with the last entry of the shape in dataset_meta() and with the 2
// values FakeSource emits.
const Json kConfig = {{"type", "ZEMANetwork"},  {"n_bands", 2},
                      {"xy_hash_size", 8},      {"xy_base_resolution", 4},
                      {"xy_n_levels", 2},       {"xy_per_level_scale", 2.0},
                      {"xy_features_per_level", 2}, {"t_hash_size", 8},
                      {"t_base_resolution", 2}, {"t_n_levels", 2},
                      {"t_per_level_scale", 2.0}, {"t_features_per_level", 2},
                      {"decoder_hidden", 16},   {"n_hidden_layers", 1}};

uint64_t weight_count() { return field::FieldConfig::from_json(kConfig).weight_count(); }

// Half floats 0, 1, 2, ... (exact in float16 for the sizes used here).
std::string half_payload(uint64_t n) {
  std::string raw(n * 2, '\0');
  for (uint64_t i = 0; i < n; ++i) {
    // The modulo keeps each value an integer below 1024, which a half float holds exactly, so
    // weight 5 can be compared with 5.0f without a tolerance.
    const uint16_t h = float_to_half(static_cast<float>(i % 1024));
    std::memcpy(raw.data() + 2 * i, &h, 2);
  }
  return raw;
}

// A chunk with neither mask nor residuals; tests change single fields of it. The default payload
// has exactly as many weights as kConfig needs.
format::ChunkSections sections(const std::string& raw = half_payload(weight_count())) {
  format::ChunkSections s;
  s.chunk_meta.model_config = kConfig;
  s.chunk_meta.quantization_info = format::QuantizationInfo::from_dict({{"mode", "float16"}});
  s.chunk_meta.extras = {{"norm_mode", 3}};
  s.weights_bytes = format::fast_compress(raw);
  return s;
}

// The shape reads frames, height, width, bands. There is no t_norms, so the load has to derive the
// times: 2 January lies one day into a span of two, which gives 0.5.
Json dataset_meta() {
  return {{"shape", {3, 4, 5, 2}}, {"norm_mode", 3}, {"data_range", {0.0, 1.0}},
          {"timestamps", {"2021-01-01", "2021-01-02", "2021-01-03"}},
          {"global_start_date", "2021-01-01 00:00:00"},
          {"global_end_date", "2021-01-03 00:00:00"}};
}

class FakeSource final : public FieldSource {
 public:
  FakeSource(int64_t out_dim, std::string device, bool shared)
      : out_dim_(out_dim), device_(std::move(device)), shared_(shared) {}
  int64_t output_dim() const override { return out_dim_; }
  // Being native makes the reader take its device from this source when the model is set and again
  // after a query.
  bool native() const override { return true; }
  void forward(std::span<const float>, std::span<float> out) override {
    std::fill(out.begin(), out.end(), 0.0f);
  }
  void forward_window(const engine::WindowQuery&, std::span<float> out) override {
    std::fill(out.begin(), out.end(), 0.0f);
  }
  std::string device() const override { return device_; }
  std::string last_device() const override { return device_; }
  bool uses_shared_wgpu_pool() const override { return shared_; }

 private:
  int64_t out_dim_;
  std::string device_;
  bool shared_;
};

// Records what it was asked to build; answers on `device` (the one that "took" the chunk).
class FakeBuilder final : public ModelBuilder {
 public:
  std::shared_ptr<FieldSource> build(Backend backend, const Json& config, const std::string& dev,
                                     const engine::WeightsPtr& weights,
                                     const engine::WeightSource& reload) override {
    // The arguments are recorded before the failure is raised, so a test can still inspect a build
    // that threw.
    ++calls;
    this->backend = backend;
    this->config = config;
    requested = dev;
    this->weights = weights;
    this->reload = reload;
    if (fail) throw RuntimeError("no engine here");
    // An empty `device` means the requested one took the chunk. The 2 must equal the reader's
    // values per query, or set_model throws.
    return std::make_shared<FakeSource>(2, device.empty() ? dev : device, shared);
  }
  int calls = 0;
  Backend backend = Backend::kNative;
  Json config;
  std::string requested, device;
  bool shared = false, fail = false;
  engine::WeightsPtr weights;
  engine::WeightSource reload;
};

class Load : public testing::Test {
 protected:
  void SetUp() override {
    set_output_sink([this](std::string_view line) { lines.emplace_back(line); });
  }
  // The sink captures this fixture, so it has to be removed before the fixture is destroyed.
  void TearDown() override { set_output_sink(nullptr); }

  LoadResult load(ChunkReader& r, const format::ChunkSections& s, Json meta = dataset_meta(),
                  bool quantized = false, bool pooled = false) {
    LoadRequest req;
    // The request holds a pointer, which stays valid because `s` outlives the load_chunk call.
    req.sections = &s;
    req.dataset_meta = std::move(meta);
    req.gpu_quantized_upload = quantized;
    req.shared_pool = pooled;
    LoadResult out;
    load_chunk(r, req, builder, out);
    return out;
  }
  FakeBuilder builder;
  std::vector<std::string> lines;
};

TEST_F(Load, RunsEveryStepAndLeavesTheReaderQueryable) {
  ChunkReader r(Backend::kNative, "cpu");
  Json meta = dataset_meta();
  meta["norm_mode"] = 3;
  const LoadResult res = load(r, sections(), meta);
  EXPECT_EQ(res.model_config["spatial_dims"], 2);
  EXPECT_FALSE(kConfig.contains("spatial_dims"));
  EXPECT_EQ(res.quant_mode, "float16");
  EXPECT_TRUE(res.residual_info.is_null());
  ASSERT_TRUE(res.t_norms);  // rebuilt: the metadata had none
  EXPECT_EQ(*res.t_norms, std::vector<double>({0.0, 0.5, 1.0}));
  EXPECT_TRUE(lines.empty());

  ASSERT_EQ(builder.calls, 1);
  EXPECT_EQ(builder.requested, "cpu");
  EXPECT_EQ(builder.config["norm_mode"], 3);  // the metadata's, into the decoder's copy only
  EXPECT_FALSE(res.model_config.contains("norm_mode"));
  EXPECT_FALSE(builder.reload);
  ASSERT_FALSE(builder.weights->packed());
  const auto w = builder.weights->values();
  ASSERT_EQ(w.size(), weight_count());
  EXPECT_EQ(w[5], 5.0f);
  // On the CPU only the decoded weights count, at four bytes per float32, although the payload
  // stored two bytes each.
  EXPECT_EQ(res.resident_bytes, weight_count() * 4);
  EXPECT_TRUE(r.loaded());
  EXPECT_EQ(r.geometry().frames, 3);
  // Three frames of two bands. The series call reads the times without checking them, so it also
  // depends on the load having stored the rebuilt ones.
  std::vector<float> out(3 * 2);
  r.run_pixel_series(1, 1, QueryOptions{}, out);
}

TEST_F(Load, TimesThatCannotBeRebuiltWarnAndTheLoadGoesOn) {
  ChunkReader r(Backend::kNative, "cpu");
  Json meta = dataset_meta();
  // Without the start date the times cannot be derived. That costs one warning and leaves the
  // result's t_norms empty, but does not stop the load.
  meta.erase("global_start_date");
  const LoadResult res = load(r, sections(), meta);
  EXPECT_FALSE(res.t_norms);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Warning: Failed to reconstruct t_norms dynamically: 'global_start_date'");
  EXPECT_TRUE(r.loaded());
  // Times already present are kept and nothing is parsed.
  meta["t_norms"] = {0.0, 0.25, 1.0};
  // The result carries only times the load rebuilt, so it is empty here even though the reader's
  // geometry has them.
  EXPECT_FALSE(load(r, sections(), meta).t_norms);
  EXPECT_EQ(r.geometry().t_norms->at(1), 0.25);
}

// One row of the device table. The expected size is raw_times payloads of 2n bytes plus
// float_times arrays of 4n bytes, for n weights.
struct Residence {
  const char* name;
  std::string mode_device;  // the reader's device
  std::string took;         // the device that took the chunk
  bool pooled, shared, quantized;
  int raw_times, float_times;  // weights term: raw payload and float32 size multiples
};

class WeightsTerm : public Load, public testing::WithParamInterface<Residence> {};

TEST_P(WeightsTerm, FollowsWhereTheWeightsLive) {
  const Residence& c = GetParam();
  // 16-bit per-tensor grids with an even sum stay packed for a GPU upload.
  const uint64_t n = weight_count();
  std::string raw(2 * n, '\0');
  format::ChunkSections s = sections();
  // A single grid spans all n weights with a scale of 1, so the sizes add up to the model's weight
  // count.
  s.chunk_meta.quantization_info = format::QuantizationInfo::from_dict(
      {{"mode", "int16_per_tensor"}, {"sizes", {n}}, {"scales", {1.0}}});
  s.weights_bytes = format::fast_compress(raw);
  ChunkReader r(Backend::kNative, c.mode_device);
  builder.device = c.took;
  builder.shared = c.shared;
  const LoadResult res = load(r, s, dataset_meta(), c.quantized, c.pooled);
  EXPECT_EQ(builder.weights->packed(), c.quantized);
  EXPECT_EQ(r.device(), c.took);
  // For n weights, "WgpuKeepsAHostCopy" expects 8n bytes, "PoolFloat" 2n and "Packed" 2n + 4n =
  // 6n.
  EXPECT_EQ(res.resident_bytes, c.raw_times * raw.size() + c.float_times * n * 4);
  // Only a load into the shared pool passes a way to fetch the weights again.
  EXPECT_EQ(static_cast<bool>(builder.reload), c.pooled);
  if (c.pooled) {
    const engine::WeightsPtr again = builder.reload();
    if (c.quantized) {
      EXPECT_EQ(again, builder.weights) << "packed weights are handed out as they are";
    } else {
      EXPECT_NE(again, builder.weights) << "float32 weights are decoded afresh";
      EXPECT_EQ(again->values().size(), n);
    }
  }
}

// "WgpuFellBack" asks for wgpu but is answered by the CPU, so its term drops from two float arrays
// to one: the size follows the device that took the chunk, not the one requested.
INSTANTIATE_TEST_SUITE_P(
    Devices, WeightsTerm,
    testing::Values(Residence{"Cpu", "cpu", "cpu", false, false, false, 0, 1},
                    Residence{"WgpuKeepsAHostCopy", "wgpu", "wgpu", false, false, false, 0, 2},
                    Residence{"WgpuFellBack", "wgpu", "cpu", false, false, false, 0, 1},
                    Residence{"PoolFloat", "wgpu", "wgpu", true, true, false, 1, 0},
                    Residence{"PoolPacked", "wgpu", "wgpu", true, true, true, 1, 0},
                    Residence{"Packed", "wgpu", "wgpu", false, false, true, 1, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Load, PreparedWeightsAreUsedAsTheyAre) {
  ChunkReader r(Backend::kNative, "cpu");
  format::ChunkSections s = sections();
  s.weights_bytes = "not a frame";  // never looked at
  LoadRequest req;
  req.sections = &s;
  req.dataset_meta = dataset_meta();
  req.prepared_raw = std::make_shared<const std::string>(16, '\0');
  req.prepared_weights = engine::float32_weights(std::vector<float>(weight_count(), 1.0f));
  LoadResult out;
  load_chunk(r, req, builder, out);
  // This compares pointers, so a decoded copy with equal values would not pass.
  EXPECT_EQ(builder.weights, req.prepared_weights);
  EXPECT_EQ(out.resident_bytes, weight_count() * 4);
}

TEST_F(Load, AWeightsFrameBeyondTheModelIsRefusedBeforeDecompressing) {
  ChunkReader r(Backend::kNative, "cpu");
  const uint64_t limit = weights_payload_limit(kConfig);
  EXPECT_EQ(limit, 2 * weight_count() + kWeightsPayloadSlack);
  try {
    // One byte over the limit is the smallest size refused, since a payload of exactly the limit
    // still passes the comparison.
    load(r, sections(std::string(limit + 1, '\0')));
    FAIL() << "accepted";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find(std::to_string(limit + 1) + " bytes of content"),
              std::string::npos)
        << e.what();
  }
  EXPECT_EQ(builder.calls, 0);
  // A configuration the field cannot size is bounded by the field's largest vector.
  EXPECT_EQ(weights_payload_limit(Json{{"temporal_mode", "latent"}}),
            2 * field::kMaxParams + kWeightsPayloadSlack);
}

// The nested cause of a failed load's DecompressionError.
std::string cause_of(const DecompressionError& e) {
  // rethrow_if_nested does nothing when the exception carries no cause, and the function then
  // falls through to the empty string.
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& c) {
    return c.what();
  }
  return "";
}

TEST_F(Load, UndecodableCorrectionsEndTheLoadWithTheirCause) {
  ChunkReader r(Backend::kNative, "cpu");
  format::ChunkSections s = sections();
  s.chunk_meta.has_residuals = true;  // with an empty residual section
  try {
    load(r, s);
    FAIL() << "accepted";
  } catch (const DecompressionError& e) {
    EXPECT_STREQ(e.what(), "Failed to load residuals: Residual payload is missing");
    EXPECT_EQ(cause_of(e), "Residual payload is missing");
  }
  // The failed load still leaves a corrections object on the reader, but one with no residuals in
  // it. The builder is not reached, because corrections are decoded first.
  auto* c = dynamic_cast<ChunkCorrections*>(r.corrections());
  ASSERT_NE(c, nullptr);
  EXPECT_FALSE(c->residuals().dense || c->residuals().backend);
  EXPECT_EQ(builder.calls, 0);

  s = sections();
  s.mask_bytes = "\x01\x02";
  try {
    load(r, s);
    FAIL() << "accepted";
  } catch (const DecompressionError& e) {
    // rfind with position 0 matches only at the start, so this tests the prefix and leaves the
    // rest of the message free.
    EXPECT_EQ(std::string(e.what()).rfind("Failed to load mask: ", 0), 0u) << e.what();
    EXPECT_FALSE(cause_of(e).empty());
  }
  // A residual section of a chunk that declares none is not decoded.
  s = sections();
  s.residual_bytes = "junk";
  const LoadResult res = load(r, s);
  // The 4 is the length of "junk": a section that is not decoded still counts towards the resident
  // size.
  EXPECT_EQ(res.resident_bytes, weight_count() * 4 + 4);
}

TEST_F(Load, ABuilderFailureEndsTheLoadAfterTheCorrections) {
  ChunkReader r(Backend::kNative, "cpu");
  builder.fail = true;
  LoadRequest req;
  const format::ChunkSections s = sections();
  req.sections = &s;
  req.dataset_meta = dataset_meta();
  // load_chunk is called directly because the fixture's load() returns its result by value, and a
  // throw would lose the fields already filled in.
  LoadResult out;
  EXPECT_THROW(load_chunk(r, req, builder, out), RuntimeError);
  EXPECT_FALSE(r.loaded());
  EXPECT_EQ(out.model_config["spatial_dims"], 2);  // the steps before it are kept
  EXPECT_EQ(out.resident_bytes, 0u);
}

}  // namespace
}  // namespace zema::reader
