/*
 * Expands a packed payload into floats by following a recipe of fixed-size segments. Each segment
 * gives a byte offset, an output index, an element count, a kind and a multiplier, and is decoded
 * on its own. The recipe is checked against the payload before the loop reads anything.
 */
#include "zema/codec/recipe_dequantize.h"

#include <fmt/format.h>

#include <bit>

#include "zema/base/error.h"
#include "zema/base/float16.h"
#include "zema/codec/weights.h"

namespace zema::codec {

size_t recipe_weight_count(ByteView raw, std::span<const uint32_t> recipe) {
  return static_cast<size_t>(check_weight_recipe(recipe, raw.size()));
}

void dequantize_recipe(ByteView raw, std::span<const uint32_t> recipe, std::span<float> out) {
  // The loop does no bounds checks of its own, so this check has to come first.
  const size_t count = recipe_weight_count(raw, recipe);
  if (out.size() != count) {
    throw ValueError(fmt::format("weight recipe holds {} weights, expected {}", count, out.size()));
  }
  const std::span<const uint8_t> octets = as_octets(raw);
  for (size_t s = 0; s < recipe.size() / kRecipeSegmentWords; ++s) {
    const uint32_t* w = recipe.data() + s * kRecipeSegmentWords;
    const uint8_t* src = octets.data() + w[0];
    float* dst = out.data() + w[1];
    // The multiplier's float bits sit in an integer word; a numeric cast would turn 0x3f800000
    // into about 1.07e9 instead of 1.
    const float mult = std::bit_cast<float>(w[4]);
    const uint32_t n = w[2];
    switch (static_cast<WeightKind>(w[3])) {
      case WeightKind::kInt8:
        for (uint32_t i = 0; i < n; ++i) {
          dst[i] = static_cast<float>(static_cast<int8_t>(src[i])) * mult;
        }
        break;
      case WeightKind::kInt16:
        for (uint32_t i = 0; i < n; ++i) {
          const uint16_t u = static_cast<uint16_t>(src[2 * i] | src[2 * i + 1] << 8);
          dst[i] = static_cast<float>(static_cast<int16_t>(u)) * mult;
        }
        break;
      case WeightKind::kFloat16:
        for (uint32_t i = 0; i < n; ++i) {
          const uint16_t u = static_cast<uint16_t>(src[2 * i] | src[2 * i + 1] << 8);
          dst[i] = half_to_float(u) * mult;
        }
        break;
    }
  }
}

}  // namespace zema::codec
