// A compressor for the save's tests: FakeSaveSteps packs the weights of a small field, swaps in
// an EngineDecoder over the stored weights (a FakeDecoder on the CPU, so its queries can fail
// on command), measures with that decoder, and fails at any named step on command. `model`
// tells which model the compressor holds. Header only; not thread-safe.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/fake_decoder.h"
#include "zema/codec/weights.h"
#include "zema/encoder/package/chunk_metadata.h"
#include "zema/encoder/package/save.h"
#include "zema/engine/engine_decoder.h"
#include "zema/field/decoder.h"
#include "zema/format/zstd.h"

namespace zema::testing {

class FakeSaveSteps final : public encoder::SaveSteps {
  // First, so that `device` can refer into it.
  std::shared_ptr<FakeProvider> provider_ = std::make_shared<FakeProvider>();

 public:
  // Steps: "pixel_shape", "weights", "mask", "swap", "residuals", "metrics", "dataset_meta",
  // "chunk_meta", "frame" -> the error it raises. The decoder's own operations fail through
  // `device` (device.fail_at("forward")).
  std::map<std::string, std::exception_ptr> fail;
  FakeScript& device;
  std::string model = "trainer";  // "trainer", or "decoder" inside the swap
  std::vector<std::string> calls;
  int64_t outliers = 3;  // what the residual step reports

  FakeSaveSteps() : device(provider_->cpu) { provider_->fake_cpu = true; }

  encoder::PixelShape pixel_shape() override {
    enter("pixel_shape");
    return {2, 3, 4, 3};
  }
  encoder::WeightsPayload weights(int64_t bits) override {
    enter("weights");
    const size_t n = field::Decoder(fake_config_json()).weight_count();
    std::vector<float> w(n);
    for (size_t i = 0; i < n; ++i) w[i] = 0.01f * static_cast<float>(i % 17) - 0.05f;
    const size_t grid = n / 2;
    const codec::NamedWeights parts[] = {{"spatial", {w.data(), grid}},
                                         {"decoder", {w.data() + grid, n - grid}}};
    return encoder::build_weights_payload(parts, bits, std::to_string(bits));
  }
  std::string mask(std::string_view, const encoder::PixelShape&) override {
    enter("mask");
    return "mask";
  }
  void swap_in_decoder(const encoder::WeightsPayload& w) override {
    enter("swap");
    std::vector<float> flat =
        codec::decode_weights_from_raw(format::fast_decompress(w.payload), w.record);
    decoder_ =
        std::make_unique<engine::EngineDecoder>(Json::parse(fake_config_json()), "cpu", provider_);
    decoder_->load_weights(engine::float32_weights(std::move(flat)));
    model = "decoder";
  }
  void restore_model() override {
    calls.push_back("restore");
    decoder_.reset();
    model = "trainer";
  }
  encoder::ResidualPayload residuals(const encoder::PixelShape&) override {
    enter("residuals");
    measure();
    Json info = {{"dtype", "int16"},
                 {"value_mode", "perframe_int16"},
                 {"band_scales", nullptr},
                 {"threshold", 0.5},
                 {"scale", 1.0},
                 {"main_codec", "zstd"},
                 {"outlier_layout", "chunked_v1"},
                 {"outlier_count", outliers},
                 {"outlier_value_scale", 1.0},
                 {"outlier_vals_codec", "lzma"}};
    return {"residuals", std::move(info)};
  }
  std::optional<Json> sampled_metrics() override {
    enter("metrics");
    return Json{{"source", "sampled"}, {"max", measure()}};
  }
  std::optional<Json> pass_metrics(bool after) override {
    return Json{{"source", after ? "residual" : "model"}};
  }
  format::Meta dataset_meta(const encoder::PixelShape& s) override {
    enter("dataset_meta");
    encoder::DatasetMetaInputs in;
    in.shape = {s.T, s.H, s.W, s.C};
    return encoder::build_dataset_meta(in);
  }
  format::ChunkMeta chunk_meta(const Json& quantization, bool has_residuals,
                               const Json& residual_info) override {
    enter("chunk_meta");
    encoder::ChunkMetaInputs in;
    in.quantization = quantization;
    in.has_residuals = has_residuals;
    if (!residual_info.is_null()) in.residual_info = residual_info;
    return encoder::build_chunk_meta(in);
  }
  std::string frame_chunk(const format::ChunkMeta& meta, ByteView w, ByteView m,
                          ByteView r) override {
    enter("frame");
    return format::write_chunk_bytes(meta, w, m, r);
  }

 private:
  void enter(const std::string& step) {
    calls.push_back(step);
    auto it = fail.find(step);
    if (it != fail.end()) std::rethrow_exception(it->second);
  }
  // One query of the current model; only the decoder can answer.
  double measure() {
    if (model != "decoder") throw RuntimeError("measured on the " + model);
    const float coords[3] = {0.25f, 0.5f, 0.5f};
    float out[3];
    decoder_->forward(coords, out);
    return out[0];
  }

  std::unique_ptr<engine::EngineDecoder> decoder_;
};

}  // namespace zema::testing
