// Applying a dequantisation recipe (weights.h builds and checks it) on the host: the float32
// weight vector that a device makes of a packed upload, for the decoders that run on the CPU.
// Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "zema/base/bytes.h"

namespace zema::codec {

// Checks that `recipe` describes `raw` exactly (check_weight_recipe) and returns the element
// count. ValueError with the reason otherwise.
size_t recipe_weight_count(ByteView raw, std::span<const uint32_t> recipe);

// Writes element * multiplier (float32) of every segment into out.
// REQUIRES: out.size() == recipe_weight_count(raw, recipe) (checked; ValueError).
void dequantize_recipe(ByteView raw, std::span<const uint32_t> recipe, std::span<float> out);

}  // namespace zema::codec
