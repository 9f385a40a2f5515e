// The packed weight recipe: segments of five little-endian uint32 words (byte offset, element
// offset, count, kind 0 int8 / 1 int16 / 2 float16, float32 bits of the multiplier) that turn a
// quantised weights payload into the flat float32 vector. Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "zema/base/bytes.h"

namespace zema::field {

inline constexpr size_t kRecipeWords = 5;
inline constexpr size_t kMaxRecipeSegments = 64;

// Checks that `recipe` describes `raw` exactly (codec::check_weight_recipe) and returns the
// element count. ValueError with the reason otherwise.
size_t weightpack_count(ByteView raw, std::span<const uint32_t> recipe);

// Writes element * multiplier (float32) of every segment into out.
// REQUIRES: out.size() == weightpack_count(raw, recipe) (checked; ValueError).
void dequantize_weightpack(ByteView raw, std::span<const uint32_t> recipe, std::span<float> out);

}  // namespace zema::field
