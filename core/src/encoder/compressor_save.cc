// Compressor's save: the policy is package/save.cc's; this is the compressor's side of it,
// reading the payloads from the state and asking the site only for what lives with the caller.
#include <utility>
#include <vector>

#include "zema/base/error.h"
#include "zema/codec/weights.h"
#include "zema/encoder/compressor.h"
#include "zema/format/zstd.h"

namespace zema::encoder {
namespace {

// Carries one save and is made on the stack by each entry point below. It holds references, so the
// compressor, site and request must outlive it. If a step throws while the decoder is in place,
// the destruction of `swap_` brings the earlier model back.
class StateSaveSteps final : public SaveSteps {
 public:
  StateSaveSteps(Compressor& c, SaveSite& site, const SaveRequest& request)
      : c_(c), site_(site), request_(request) {}

  PixelShape pixel_shape() override { return Compressor::save_shape(request_.shape); }
  // The site is asked only when the state holds no trainer of core's own.
  WeightsPayload weights(int64_t bits) override {
    std::optional<WeightsPayload> w = c_.trainer_weights(bits, request_.bits_text);
    return w ? std::move(*w) : site_.model_weights(bits, request_.bits_text);
  }
  std::string mask(std::string_view mode, const PixelShape& s) override {
    // A mode text that matches no name in the table keeps this value and is treated as dynamic.
    MaskMode m = MaskMode::kDynamic;
    for (const MaskModeName& n : kMaskModeNames) {
      if (mode == n.text) m = n.mode;
    }
    return c_.mask_payload(m, request_.block_rows, request_.block_cols, s.T, s.H, s.W);
  }
  void swap_in_decoder(const WeightsPayload& w) override {
    swap_ = c_.swap_in_decoder(site_, request_.chunk.model_config, request_.profile, w);
  }
  void restore_model() override { swap_.reset(); }
  ResidualPayload residuals(const PixelShape& s) override { return site_.residuals(s); }
  std::optional<Json> sampled_metrics() override { return site_.sampled_metrics(); }
  std::optional<Json> pass_metrics(bool after) override { return site_.pass_metrics(after); }
  format::Meta dataset_meta(const PixelShape& s) override { return site_.dataset_meta(s); }
  format::ChunkMeta chunk_meta(const Json& quantization, bool has_residuals,
                               const Json& residual_info) override {
    // Works on a copy, so a second save with the same request starts from the caller's inputs
    // again.
    ChunkMetaInputs in = request_.chunk;
    in.quantization = quantization;
    in.has_residuals = has_residuals;
    if (!residual_info.is_null()) in.residual_info = residual_info;
    return build_chunk_meta(in);
  }
  std::string frame_chunk(const format::ChunkMeta& meta, ByteView weights, ByteView mask,
                          ByteView residuals) override {
    return site_.frame_chunk(meta, weights, mask, residuals);
  }

 private:
  Compressor& c_;
  SaveSite& site_;
  const SaveRequest& request_;
  std::unique_ptr<ModelSwap> swap_;
};

}  // namespace

// Acts once. `previous_` is emptied before the slot is written back, so a later call, or the end
// of the swap, cannot undo a model that was set in the meantime.
void ModelSwap::restore() {
  if (!previous_) return;
  ModelSlot previous = std::move(*previous_);
  previous_.reset();
  state_.model = std::move(previous);
}

PixelShape Compressor::save_shape(const ShapeRecord& r) {
  if (r.original_shape) return *r.original_shape;
  return {r.frames, r.height, r.width, r.bands};
}

// Returns true only if it added the entry; a block_size already present is kept, whatever it
// holds.
bool Compressor::default_block_size(Json& config) {
  if (config.contains("block_size")) return false;
  config["block_size"] = Json::array({1, 1});
  return true;
}

std::optional<WeightsPayload> Compressor::trainer_weights(int64_t bits,
                                                          std::string_view bits_text) const {
  const engine::EngineTrainer* trainer = state_.model.trainer();
  if (trainer == nullptr) return std::nullopt;
  const engine::WeightExport e = trainer->export_weight_components();
  std::vector<codec::NamedWeights> parts;
  for (const engine::WeightComponent& p : e.parts) {
    // Each part is a view into e.weights, so `e` has to stay alive until the payload is built.
    parts.push_back({p.name, std::span<const float>(e.weights).subspan(p.offset, p.length)});
  }
  return build_weights_payload(parts, bits, bits_text);
}

std::string Compressor::mask_payload(MaskMode mode, int64_t block_rows, int64_t block_cols,
                                     int64_t N, int64_t H, int64_t W) const {
  // `mask` decides for both masks: if it is unset the payload is that of kNone, even when a pixel
  // mask is present.
  if (mode == MaskMode::kNone || !state_.mask.is_set()) {
    return build_mask_payload(MaskMode::kNone, std::nullopt, N, H, W);
  }
  const bool per_pixel = state_.pixel_mask.is_set();
  // Any non-zero element becomes a set flag, 0.5 as well as 7. This local must outlive the payload
  // call, since `valid` keeps just a pointer to it.
  const HostArray flags = converted(per_pixel ? state_.pixel_mask : state_.mask, Element::kBool);
  ValidityFlags valid;
  valid.flags = flags.as<const uint8_t>();
  valid.per_pixel = per_pixel;
  valid.block_h = block_rows;
  valid.block_w = block_cols;
  return build_mask_payload(mode, valid, N, H, W);
}

// Builds and loads the decoder completely before it touches the slot, so a failure on the way
// leaves the current model in place. The returned swap holds the way back, and the caller must
// keep it for as long as the decoder is to answer.
std::unique_ptr<ModelSwap> Compressor::swap_in_decoder(ModelSwapSite& site, const Json& config,
                                                       const engine::NativeProfileFields& profile,
                                                       const WeightsPayload& weights) {
  engine::EngineTrainer* trainer = state_.model.trainer();
  if (trainer != nullptr) {
    // The pools belong to whoever trains the model, so a model that is not core's trainer has them
    // cleared through the site.
    trainer->clear_training_pools();
  } else {
    site.clear_training_pools();
  }
  // Decodes the payload that will be stored, not the trainer's exact weights, so metrics and
  // residuals taken during the swap include the loss from quantisation.
  std::vector<float> flat =
      codec::decode_weights_from_raw(format::fast_decompress(weights.payload), weights.record);
  const std::string device =
      trainer != nullptr ? engine::device_name(trainer->device()) : site.model_device();
  auto decoder =
      std::make_shared<engine::EngineDecoder>(profile, config, device, site.decoder_engines());
  engine::LoadOptions options;
  options.copy_fallback = false;  // the decoder owns the decoded vector
  decoder->load_weights(engine::float32_weights(std::move(flat)), options);
  ModelSlot slot;
  slot.origin = site.show_decoder(decoder);
  slot.model = std::move(decoder);
  // Copies the current slot, so it must come before the assignment that replaces it.
  auto swap = std::make_unique<ModelSwap>(state_, state_.model);
  state_.model = std::move(slot);
  return swap;
}

SaveArtifacts Compressor::save_artifacts(SaveSite& site, const SaveRequest& request) {
  StateSaveSteps steps(*this, site, request);
  return build_save_artifacts(steps, request.settings);
}

void Compressor::save_container(SaveSite& site, const std::string& target,
                                const SaveRequest& request) {
  StateSaveSteps steps(*this, site, request);
  // The qualifier is needed: inside this method the plain name finds the member itself and not the
  // namespace's function.
  encoder::save_container(steps, target, request.settings);
}

SavedBlob Compressor::save_chunk_blob(SaveSite& site, const std::filesystem::path& target,
                                      const SaveRequest& request) {
  StateSaveSteps steps(*this, site, request);
  return encoder::save_chunk_blob(steps, target, request.settings);
}

}  // namespace zema::encoder
