/*
 * Saves a trained model either as container files or as one chunk blob. Both entry points collect
 * weights, mask, metadata and metrics through build_save_artifacts, let rectified_chunk decide
 * whether the residual version is worth storing, then frame the bytes and write them inside
 * run_write. Residuals or sampled metrics are measured with a decoder over the stored weights
 * swapped in for the trained model. The trained model is put back before any chunk is framed or
 * written.
 */
#include "zema/encoder/package/save.h"

#include <exception>
#include <utility>

#include "zema/base/output.h"

namespace zema::encoder {
namespace {

constexpr std::string_view kRetiredMaskMode = "dynamic-xor";

// The residual record's outlier count; 0 without a record or the key.
int64_t outlier_count(const Json& info) {
  if (!info.is_object()) return 0;
  const auto it = info.find("outlier_count");
  if (it == info.end() || !it->is_number()) return 0;
  // A count stored as a float is truncated toward zero: 3.0 gives 3, 0.7 gives 0.
  return it->is_number_float() ? static_cast<int64_t>(it->get<double>()) : it->get<int64_t>();
}

// body() while the model is a decoder over the stored weights.
template <class Body>
void with_stored_model(SaveSteps& steps, const WeightsPayload& weights, Body body) {
  // The swap sits outside the try, so restore_model is not called when it throws: a failed swap
  // has to leave the trained model in place by itself.
  steps.swap_in_decoder(weights);
  try {
    body();
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    try {
      steps.restore_model();
    } catch (...) {
      // The body's error is the one the caller needs.
    }
    std::rethrow_exception(error);
  }
  // Kept outside the try so that an error from this restore reaches the caller and does not
  // trigger a second restore.
  steps.restore_model();
}

}  // namespace

SaveArtifacts build_save_artifacts(SaveSteps& steps, const SaveSettings& settings) {
  const PixelShape shape = steps.pixel_shape();
  print_line("Packaging ZEMA assets...");
  const WeightsPayload weights = steps.weights(settings.quantization_bit);
  SaveArtifacts art;
  art.mask = steps.mask(settings.mask_mode, shape);
  ResidualPayload residuals;
  std::optional<Json> base, resid;
  // The flag only matters when residuals are off; it then moves the sampled metrics behind the
  // metadata records. Either way the decoder is swapped in exactly once per save.
  const bool sampled_late = !settings.save_residuals && settings.sampled_after_records;
  if (!sampled_late) {
    with_stored_model(steps, weights, [&] {
      if (settings.save_residuals) {
        residuals = steps.residuals(shape);
      } else {
        base = steps.sampled_metrics();
      }
    });
  }
  art.meta = steps.dataset_meta(shape);
  art.standard = steps.chunk_meta(weights.record, false, Json());
  if (settings.save_residuals) {
    art.rectified = steps.chunk_meta(weights.record, true, residuals.info);
    // Both pass_metrics calls come after residuals() has run and the model is restored: false
    // gives the figures without the residuals, true those with them.
    base = steps.pass_metrics(false);
    resid = steps.pass_metrics(true);
  }
  if (sampled_late) with_stored_model(steps, weights, [&] { base = steps.sampled_metrics(); });
  if (base) art.standard.extras["quality_metrics"] = *base;
  if (art.rectified && resid) {
    art.rectified->extras["quality_metrics"] = *resid;
    if (base) art.rectified->extras["quality_metrics_pre_residual"] = *base;
  }
  art.weights = weights.payload;
  art.residuals = std::move(residuals.payload);
  // Only the payload was moved out above, so info can still be read here.
  art.residual_outliers = outlier_count(residuals.info);
  return art;
}

void save_container(SaveSteps& steps, const std::string& target, SaveSettings settings) {
  if (settings.mask_mode == kRetiredMaskMode) {
    print_line("Warning: 'dynamic-xor' is removed in v0.5, falling back to 'dynamic'.");
    settings.mask_mode = "dynamic";
  }
  const SaveArtifacts art = build_save_artifacts(steps, settings);
  print_line("=== Saving Standard Version: " + target + " ===");
  const std::string blob = steps.frame_chunk(art.standard, art.weights, art.mask, "");
  // The blob is framed before run_write starts, so a framing error leaves no partial file for it.
  steps.run_write([&] { write_single_chunk_container(target, art.meta, blob); });
  const RectifiedChunk plan =
      rectified_chunk(settings.save_residuals, art.rectified.has_value(), art.residual_outliers);
  if (plan == RectifiedChunk::kStore) {
    const std::string rectified = rectified_name(target);
    print_line("=== Saving Rectified Version: " + rectified + " ===");
    const std::string rect_blob =
        steps.frame_chunk(*art.rectified, art.weights, art.mask, art.residuals);
    steps.run_write([&] { write_single_chunk_container(rectified, art.meta, rect_blob); });
  } else if (plan == RectifiedChunk::kNothingToStore) {
    print_line("=== 0 outliers: skipping rectified version (residuals correct nothing) ===");
  }
  print_line("All Versions Saved.");
}

SavedBlob save_chunk_blob(SaveSteps& steps, const std::filesystem::path& target,
                          SaveSettings settings) {
  // The same substitution as in save_container, but without the warning. settings is a by-value
  // copy, so the caller's object keeps its mode.
  if (settings.mask_mode == kRetiredMaskMode) settings.mask_mode = "dynamic";
  SaveArtifacts art = build_save_artifacts(steps, settings);
  const RectifiedChunk plan =
      rectified_chunk(settings.save_residuals, art.rectified.has_value(), art.residual_outliers);
  SavedBlob out;
  std::string residuals;
  // A blob holds one chunk, so the rectified record replaces the standard one here. In the other
  // branch residuals stays empty even if art.residuals has bytes, which keeps the framed data in
  // step with the standard record.
  if (plan == RectifiedChunk::kStore) {
    out.chunk = std::move(*art.rectified);
    residuals = std::move(art.residuals);
  } else {
    out.chunk = std::move(art.standard);
    if (plan == RectifiedChunk::kNothingToStore) {
      print_line(" -> 0 outliers: saved as no-residual chunk (has_residuals=False)");
    }
  }
  const std::string blob = steps.frame_chunk(out.chunk, art.weights, art.mask, residuals);
  steps.run_write([&] { write_chunk_blob(target, blob); });
  out.bytes = blob.size();
  out.meta = std::move(art.meta);
  print_line(" -> chunk blob written: " + target.string() + "  (" + mebibytes(out.bytes) + " MB)");
  return out;
}

}  // namespace zema::encoder
