// Decoding of a chunk's weights payload: the decompressed bytes of quantised network weights
// (8- or 16-bit integers, or half floats) and the quantisation info that describes them.
// Two roads lead from a payload to the flat float32 weight vector: the CPU decode below, and
// the dequantisation recipe that the native engine's packed upload applies on the device.
// Both are built from one segment list and give the same vector bit for bit: each weight is
// element x float32(1 / scale), computed in float32, and half floats are widened unscaled.
// Stateless functions over caller-owned bytes; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zema/base/bytes.h"
#include "zema/base/json.h"

namespace zema::codec {

// Element kinds, word 3 of a recipe segment. Persistent: never renumber.
enum class WeightKind : uint32_t {
  kInt8 = 0,     // signed 8-bit integer
  kInt16 = 1,    // signed 16-bit little-endian integer
  kFloat16 = 2,  // IEEE 754 half, little-endian
};

// Bytes one element of `kind` occupies in the payload.
constexpr uint64_t weight_kind_width(WeightKind kind) { return kind == WeightKind::kInt8 ? 1 : 2; }

// A run of elements of one kind sharing one multiplier.
struct WeightSegment {
  uint64_t byte_offset = 0;     // first element's byte in the payload
  uint64_t element_offset = 0;  // first weight's index in the flat vector
  uint64_t count = 0;           // elements in the run
  WeightKind kind = WeightKind::kFloat16;
  float multiplier = 1.0f;  // float32(1 / scale); 1 for half floats
};

// The segments that cover a payload exactly, in payload order.
struct WeightLayout {
  std::vector<WeightSegment> segments;
  uint64_t count = 0;  // total weights
};

// The seven quantisation modes, "float16" when info holds no "mode".
inline constexpr std::string_view kQuantModes[] = {"float16",
                                                   "int8",
                                                   "int16",
                                                   "int8_per_tensor",
                                                   "int16_per_tensor",
                                                   "int8_per_tensor_f16dec",
                                                   "int16_per_tensor_f16dec"};

// The segment list of the CPU decode. Reads "mode", and "scale" ("int8", "int16"), or
// "scales", "sizes" and, in the "_f16dec" modes, "decoder_size" (in that order) of `info`.
// Each weight is element x float32(1 / scale), a negative scale included. Throws
// ZeroDivisionError "float division by zero" for a zero scale; ValueError for an unknown mode
// (named in the message), a 16-bit payload of odd length, an "_f16dec" payload whose length
// is not the sizes' ("per_tensor_f16dec size mismatch: expected 5+4=9 bytes, got 8"), a
// per-tensor payload holding another element count ("Per-tensor quant size mismatch:
// sizes=[1000, 400] sum to 1400 but buffer has 1399 elements"), a negative size, or a scale
// that is not finite or whose reciprocal is not; KeyError for a missing key; TypeError for a
// value of the wrong kind.
WeightLayout decode_layout(ByteView raw, const Json& info);

// Writes the weights of `layout` into `out`.
// REQUIRES: layout came from `raw`; out.size() == layout.count.
void decode_weights_into(ByteView raw, const WeightLayout& layout, std::span<float> out);

// decode_layout + decode_weights_into: the flat float32 weight vector of a payload.
std::vector<float> decode_weights_from_raw(ByteView raw, const Json& info);

// Five words per recipe segment: byte offset, element offset, count, kind, multiplier bits.
inline constexpr size_t kRecipeSegmentWords = 5;
// At most 64 segments.
inline constexpr size_t kMaxRecipeWords = 320;
// Largest total weight count the recipe can describe.
inline constexpr uint64_t kMaxRecipeWeights = 0xFFFFFFFFull;

struct WeightRecipe {
  std::vector<uint32_t> words;  // kRecipeSegmentWords per segment
  uint64_t count = 0;           // total weights
};

// The dequantisation recipe of the engine's packed upload. Throws ValueError with the
// system's messages when the payload cannot be described by a recipe (unknown mode, unaligned
// payload or 16-bit segment, bad size or scale, offsets that do not fit 32-bit words, sizes
// that do not cover the payload, more than 64 segments); KeyError and TypeError as above.
// Touches only the segment list, never the weights.
WeightRecipe build_weight_recipe(ByteView raw, const Json& info);

// Validates a recipe against a payload of `raw_size` bytes before it is dequantised or handed
// to an engine: whole segments, at most kMaxRecipeWords, contiguous from byte 0 and element 0,
// known kinds, aligned 16-bit segments, positive finite multipliers, exact cover of the
// payload, every offset and end within 32 bits (never wrapped). Returns the element count;
// throws ValueError with the messages of build_weight_recipe otherwise.
uint64_t check_weight_recipe(std::span<const uint32_t> words, uint64_t raw_size);

}  // namespace zema::codec
