/*
 * Expands a packed byte payload into float weights by following a recipe of fixed-size segments.
 * Each segment gives its byte offset, element offset, element count, kind and the bits of a float
 * multiplier. weightpack_count validates the whole recipe and returns the number of weights, which
 * tells a caller how large the output must be; dequantize_weightpack repeats that check and then
 * decodes. half_to_float serves the segments that hold half floats.
 */
#include "zema/field/weightpack.h"

#include <bit>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "zema/base/error.h"

namespace zema::field {

// Converts by rearranging bits, with no rounding, since a float can represent each half value. A
// normal number only needs its exponent bias moved from 15 to 127: 0x3C00 has exponent 15, which
// becomes 127, giving 1.0.
float half_to_float(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  const uint32_t exp = (h >> 10) & 0x1Fu;
  uint32_t mant = h & 0x3FFu;
  uint32_t bits;
  if (exp == 0) {
    if (mant == 0) {
      bits = sign;
    } else {  // subnormal: normalise
      // Shifts until the leading 1 reaches bit 10, where a float keeps it implicit, and lowers the
      // exponent to match. For 0x0001 that takes 10 shifts, so e is 9 and the exponent field 103,
      // which is 2^-24.
      int e = -1;
      do {
        ++e;
        mant <<= 1;
      } while ((mant & 0x400u) == 0);
      bits = sign | static_cast<uint32_t>(127 - 15 - e) << 23 | (mant & 0x3FFu) << 13;
    }
  } else if (exp == 0x1F) {
    // A zero mantissa stays infinity and a non-zero one stays NaN.
    bits = sign | 0x7F800000u | mant << 13;
  } else {
    bits = sign | (exp + 127 - 15) << 23 | mant << 13;
  }
  return std::bit_cast<float>(bits);
}

// Segments must follow one another without gaps or overlaps in both bytes and elements, and end
// exactly at the payload's end. An empty recipe therefore passes only with an empty payload.
size_t weightpack_count(std::span<const uint8_t> raw, std::span<const uint32_t> recipe) {
  if (recipe.size() % kRecipeWords != 0) {
    throw ValueError(fmt::format("weight recipe has {} words, not a multiple of {}",
                                 recipe.size(), kRecipeWords));
  }
  const size_t segments = recipe.size() / kRecipeWords;
  if (segments > kMaxRecipeSegments) {
    throw ValueError(fmt::format("weight recipe has {} segments, at most {} are allowed",
                                 segments, kMaxRecipeSegments));
  }
  // The 64-bit totals cannot wrap, even though each count may fill 32 bits. After a first segment
  // of three 8-bit values, the next must start at byte 3 and element 3, and may not hold 16-bit
  // values because 3 is odd.
  uint64_t byte = 0, element = 0;
  for (size_t s = 0; s < segments; ++s) {
    const uint32_t* w = recipe.data() + s * kRecipeWords;
    const uint32_t kind = w[3];
    if (w[0] != byte || w[1] != element) {
      throw ValueError(fmt::format(
          "weight recipe segment {} starts at byte {} and element {}, expected {} and {}", s,
          w[0], w[1], byte, element));
    }
    if (w[2] == 0) throw ValueError(fmt::format("weight recipe segment {} is empty", s));
    if (kind > 2) {
      throw ValueError(fmt::format("weight recipe segment {} has unknown kind {}", s, kind));
    }
    if (kind != 0 && byte % 2 != 0) {
      throw ValueError(fmt::format("weight recipe segment {} of 16-bit values starts at odd byte {}",
                                   s, byte));
    }
    const float mult = std::bit_cast<float>(w[4]);
    if (!std::isfinite(mult)) {
      throw ValueError(fmt::format("weight recipe segment {} has a non-finite multiplier", s));
    }
    byte += static_cast<uint64_t>(w[2]) * (kind == 0 ? 1 : 2);
    element += w[2];
  }
  if (byte != raw.size()) {
    throw ValueError(fmt::format("weight recipe covers {} bytes, the payload holds {}", byte,
                                 raw.size()));
  }
  return static_cast<size_t>(element);
}

void dequantize_weightpack(std::span<const uint8_t> raw, std::span<const uint32_t> recipe,
                           std::span<float> out) {
  // Must come before the loops, which index raw and out without bounds checks of their own.
  const size_t count = weightpack_count(raw, recipe);
  if (out.size() != count) {
    throw ValueError(fmt::format("weight recipe holds {} weights, expected {}", count,
                                 out.size()));
  }
  for (size_t s = 0; s < recipe.size() / kRecipeWords; ++s) {
    const uint32_t* w = recipe.data() + s * kRecipeWords;
    const uint8_t* src = raw.data() + w[0];
    float* dst = out.data() + w[1];
    const float mult = std::bit_cast<float>(w[4]);
    const uint32_t n = w[2];
    switch (w[3]) {
      case 0:
        // The cast to int8_t restores the sign: byte 0xFF is -1, so a multiplier of 0.5 gives
        // -0.5.
        for (uint32_t i = 0; i < n; ++i) dst[i] = static_cast<float>(static_cast<int8_t>(src[i])) * mult;
        break;
      case 1:
        for (uint32_t i = 0; i < n; ++i) {
          // Joins the bytes low first, whatever the host's byte order: 0x34, 0x12 becomes 0x1234.
          const uint16_t u = static_cast<uint16_t>(src[2 * i] | src[2 * i + 1] << 8);
          dst[i] = static_cast<float>(static_cast<int16_t>(u)) * mult;
        }
        break;
      // Only kind 2 gets here, as weightpack_count rejects anything higher.
      default:
        for (uint32_t i = 0; i < n; ++i) {
          const uint16_t u = static_cast<uint16_t>(src[2 * i] | src[2 * i + 1] << 8);
          dst[i] = half_to_float(u) * mult;
        }
        break;
    }
  }
}

}  // namespace zema::field
