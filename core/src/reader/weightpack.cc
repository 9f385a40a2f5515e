/*
 * Bundles raw weight bytes with the recipe built from them and the owner that keeps those bytes
 * alive.
 */
#include "zema/reader/weightpack.h"

namespace zema::reader {

PackedWeights packed_weights(ByteView raw, std::shared_ptr<const void> owner,
                             const Json& info) {
  codec::WeightRecipe recipe = codec::build_weight_recipe(raw, info);
  PackedWeights out;
  out.raw = raw;
  out.owner = std::move(owner);
  out.info = info;
  out.recipe = std::move(recipe.words);
  out.count = recipe.count;
  return out;
}

PackedWeights packed_weights(std::shared_ptr<const std::string> raw, const Json& info) {
  // Taken before raw is moved; moving the pointer leaves the string where it is.
  ByteView view = *raw;
  return packed_weights(view, std::move(raw), info);
}

}  // namespace zema::reader
