/*
 * Packs half-precision values two to a 32-bit word and unpacks them again. The even-indexed value
 * takes the low half, and an odd count leaves the last word half used. Both directions check the
 * word count before touching the output, and the float functions convert through a temporary
 * vector of halves.
 */
#include "zema/engine/target_words.h"

#include <fmt/format.h>

#include <vector>

#include "zema/base/error.h"
#include "zema/base/float16.h"

namespace zema::engine {
namespace {

void check_words(size_t values, size_t words) {
  if (words != half_word_count(values)) {
    throw ValueError(fmt::format("{} half-precision values take {} words, got {}", values,
                                 half_word_count(values), words));
  }
}

}  // namespace

void pack_half_words(std::span<const uint16_t> halves, std::span<uint32_t> out) {
  check_words(halves.size(), out.size());
  const size_t pairs = halves.size() / 2;
  for (size_t k = 0; k < pairs; ++k) {
    // Widening before the shift keeps the arithmetic unsigned: a uint16_t would promote to a
    // signed int, and 0xC000 << 16 does not fit a 32-bit one.
    out[k] =
        static_cast<uint32_t>(halves[2 * k]) | (static_cast<uint32_t>(halves[2 * k + 1]) << 16);
  }
  if (halves.size() % 2 != 0) out[pairs] = halves.back();  // high half: +0.0
}

void pack_float_targets_as_half_words(std::span<const float> values, std::span<uint32_t> out) {
  check_words(values.size(), out.size());
  std::vector<uint16_t> halves(values.size());
  floats_to_halves(values, halves);
  pack_half_words(halves, out);
}

void unpack_half_words(std::span<const uint32_t> words, std::span<float> out) {
  check_words(out.size(), words.size());
  std::vector<uint16_t> halves(out.size());
  for (size_t i = 0; i < halves.size(); ++i) {
    // Value 3 comes from word 1 shifted by 16; for value 2 the shift is 0 and the cast drops value
    // 3.
    halves[i] = static_cast<uint16_t>(words[i / 2] >> (16 * (i % 2)));
  }
  halves_to_floats(halves, out);
}

// The match is exact, so other case or a trailing space is refused.
TargetEncoding parse_target_dtype(std::string_view target_dtype) {
  if (target_dtype == "float16") return TargetEncoding::kFloat16;
  if (target_dtype == "float32") return TargetEncoding::kFloat32;
  throw ValueError("target_dtype must be 'float16' or 'float32'");
}

}  // namespace zema::engine
