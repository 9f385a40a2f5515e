/*
 * Builds a PackedWeights from payload bytes and their Json description, keeping the payload
 * undecoded beside its recipe.
 */
#include "zema/codec/packed_weights.h"

namespace zema::codec {

PackedWeights packed_weights(ByteView raw, std::shared_ptr<const void> owner, const Json& info) {
  WeightRecipe recipe = build_weight_recipe(raw, info);
  PackedWeights out;
  out.raw = raw;
  out.owner = std::move(owner);
  out.info = info;
  out.recipe = std::move(recipe.words);
  out.count = recipe.count;
  return out;
}

PackedWeights packed_weights(std::shared_ptr<const std::string> raw, const Json& info) {
  // Taken before raw is moved from; the string itself stays where it is.
  ByteView view = *raw;
  return packed_weights(view, std::move(raw), info);
}

}  // namespace zema::codec
