/*
 * Holds a field's weights and runs queries on them while other threads may load new ones.
 * load_weights builds the parameter table and the transposed MLP copy, then swaps both in under an
 * exclusive lock; the forward methods hold a shared lock for the whole evaluation, so they see one
 * matching pair. Weights must be loaded before the first query, otherwise it throws RuntimeError.
 */
#include "zema/field/decoder.h"

#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "zema/base/error.h"
#include "zema/codec/recipe_dequantize.h"

namespace zema::field {

Decoder::Decoder(std::string_view config_json) : Decoder(FieldConfig::parse(config_json)) {}

Decoder::Decoder(FieldConfig config) : field_(std::move(config)) {}

Decoder::~Decoder() = default;

size_t Decoder::load_weights(std::span<const float> w) {
  if (w.size() != weight_count()) {
    throw ValueError(fmt::format("weights have {} values, expected {}", w.size(),
                                 weight_count()));
  }
  // Built outside the lock so queries keep running until the swap.
  TableVector<float> params(w.begin(), w.end());
  // Derived from the same params, and so must be replaced together with them.
  std::vector<float> wt = field_.transposed_mlp(params);
  // Declared after params and wt, so it is released before they are destroyed: the old tables,
  // swapped into them, are freed outside the lock.
  std::unique_lock lock(mu_);
  params_.swap(params);
  wt_.swap(wt);
  loaded_ = true;
  return params_.size();
}

bool Decoder::loaded() const {
  std::shared_lock lock(mu_);
  return loaded_;
}

// The recipe's count is checked before allocating and dequantising. A failure in either step
// throws before load_weights is reached, leaving the current weights in place.
size_t Decoder::load_weightpack(ByteView raw, std::span<const uint32_t> recipe) {
  const size_t count = codec::recipe_weight_count(raw, recipe);
  if (count != weight_count()) {
    throw ValueError(fmt::format("weight recipe holds {} weights, expected {}", count,
                                 weight_count()));
  }
  std::vector<float> w(count);
  codec::dequantize_recipe(raw, recipe, w);
  return load_weights(w);
}

namespace {

// A null affine means plain output. The band count must divide the outputs: 6 outputs accept 3
// bands but not 4.
void check_affine(const OutputAffine* affine, int output_dim) {
  if (affine == nullptr) return;
  const size_t bands = affine->scale.size();
  if (bands == 0 || affine->offset.size() != bands ||
      static_cast<size_t>(output_dim) % bands != 0) {
    throw ValueError(fmt::format(
        "de-normalisation needs one scale and one offset per band, with the band count "
        "dividing {} outputs; got {} scales and {} offsets",
        output_dim, bands, affine->offset.size()));
  }
}

}  // namespace

void Decoder::forward(std::span<const float> coords, std::span<float> out,
                      const OutputAffine* affine) const {
  check_affine(affine, output_dim());
  // Held until the evaluation returns, which makes a concurrent load wait at its swap.
  std::shared_lock lock(mu_);
  if (!loaded_) throw RuntimeError("decoder weights are not loaded; call load_weights first");
  if (coords.size() % 3 != 0 ||
      out.size() != coords.size() / 3 * static_cast<size_t>(output_dim())) {
    throw ValueError(fmt::format("forward needs n x 3 coordinates and n x {} outputs",
                                 output_dim()));
  }
  field_.forward(coords, params_, wt_, out, affine);
}

void Decoder::forward_mlp(std::span<const float> features, std::span<float> out) const {
  const size_t in = static_cast<size_t>(decoder_in_dim());
  // The length checks need no lock because they depend on the configuration, which loading leaves
  // alone.
  if (features.size() % in != 0 ||
      out.size() != features.size() / in * static_cast<size_t>(output_dim())) {
    throw ValueError(fmt::format("forward_mlp needs n x {} features and n x {} outputs", in,
                                 output_dim()));
  }
  std::shared_lock lock(mu_);
  if (!loaded_) throw RuntimeError("decoder weights are not loaded; call load_weights first");
  field_.forward_mlp(features, wt_, out);
}

// Evaluates n pixels in rows of the given width, starting at column off_c and row off_r. n need
// not be a multiple of width, so the last row may be cut short.
void Decoder::forward_window(int64_t off_c, int64_t off_r, double div_w, double div_h,
                             int64_t width, int64_t n, double t_val, std::span<float> out,
                             const OutputAffine* affine) const {
  check_affine(affine, output_dim());
  if (width < 1 || n < 0) {
    throw ValueError(fmt::format("forward_window needs width >= 1 and n >= 0, got {} and {}",
                                 width, n));
  }
  // The form !(x > 0) also refuses NaN, which x <= 0 would let through.
  if (!(div_w > 0) || !(div_h > 0) || !std::isfinite(div_w) || !std::isfinite(div_h)) {
    throw ValueError(fmt::format("forward_window needs positive divisors, got {} and {}",
                                 div_w, div_h));
  }
  const size_t count = static_cast<size_t>(n);
  if (out.size() != count * static_cast<size_t>(output_dim())) {
    throw ValueError(fmt::format("forward_window writes {} x {} values, the buffer holds {}",
                                 n, output_dim(), out.size()));
  }
  std::shared_lock lock(mu_);
  if (!loaded_) throw RuntimeError("decoder weights are not loaded; call load_weights first");
  const float fw = static_cast<float>(div_w), fh = static_cast<float>(div_h);
  const float t = static_cast<float>(t_val);
  field_.forward_window({off_c, off_r, fw, fh, width, n, t}, params_, wt_, out, affine);
}

}  // namespace zema::field
