// Training targets as the 32-bit words a device trainer takes: half-precision values packed two
// to a word (the CUDA streaming step, and indexed pools of float16 targets), or the float32
// bits one to a word; and the names of an indexed pool's two target encodings.
// Stateless functions; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace zema::engine {

// Words needed for `values` half-precision values: ceil(values / 2).
inline constexpr uint64_t half_word_count(uint64_t values) { return (values + 1) / 2; }

// Packs half-precision bit patterns two per word: word k = h[2k] | h[2k+1] << 16, with a
// positive zero after the last value of an odd count. Pairs run across sample boundaries.
// REQUIRES: out.size() == half_word_count(halves.size()) (ValueError otherwise).
void pack_half_words(std::span<const uint16_t> halves, std::span<uint32_t> out);

// Rounds float32 targets to half precision (nearest, ties to even; beyond the range to
// infinity) and packs them as pack_half_words does.
// REQUIRES: out.size() == half_word_count(values.size()) (ValueError otherwise).
void pack_float_targets_as_half_words(std::span<const float> values, std::span<uint32_t> out);

// The first out.size() values of packed half words, as float32.
// REQUIRES: words.size() == half_word_count(out.size()) (ValueError otherwise).
void unpack_half_words(std::span<const uint32_t> words, std::span<float> out);

// The two target encodings of an indexed pool; the flag the device receives is true for
// kFloat16. Any other name is ValueError "target_dtype must be 'float16' or 'float32'".
enum class TargetEncoding { kFloat16, kFloat32 };
TargetEncoding parse_target_dtype(std::string_view target_dtype);

}  // namespace zema::engine
