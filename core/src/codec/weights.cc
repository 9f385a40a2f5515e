#include "zema/codec/weights.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <optional>

#include "zema/base/error.h"
#include "zema/base/float16.h"
#include "zema/base/number_text.h"

namespace zema::codec {
namespace {

constexpr const char* kInvalidSegment = "Invalid quantization segment size or scale";
constexpr const char* kNonfiniteMultiplier = "Nonfinite quantization multiplier";
constexpr const char* kUnaligned = "Unaligned quantized payload";
constexpr const char* kRecipeMismatch = "Quantized recipe does not match the payload";
constexpr const char* kRecipeUnaligned = "Unaligned 16-bit weight segment";
// Past 32 bits the engine would read wrapped offsets: refuse, the caller goes float32.
constexpr const char* kTooLarge = "Quantized payload offsets do not fit the recipe's 32-bit words";
constexpr uint64_t kMaxWord = 0xFFFFFFFFull;
constexpr const char* kSizesScalesDiffer = "Quantization sizes and scales differ in length";

// int() of a JSON value, as Python converts a size.
int64_t to_int(const Json& v) {
  static constexpr IntWording kWording{
      "int() argument must be a string, a bytes-like object or a real number, not ",
      "Quantization size {} is too large", "Quantization size {} is too large"};
  return int_of_json(v, kWording);
}

const Json& required(const Json& info, const char* key) {
  auto it = info.find(key);
  if (it == info.end()) throw KeyError(key);
  return *it;
}

const Json& required_list(const Json& info, const char* key) {
  const Json& v = required(info, key);
  if (!v.is_array()) {
    throw TypeError("object of type '" + json_type_name(v) + "' has no len()");
  }
  return v;
}

// The mode of `info`: "float16" when absent; nullopt for anything outside the seven.
struct Mode {
  std::string name;
  WeightKind kind = WeightKind::kFloat16;
  bool per_tensor = false;
  bool f16dec = false;
};

std::optional<Mode> parse_mode(const Json& info) {
  auto it = info.find("mode");
  if (it == info.end()) return Mode{"float16"};
  if (!it->is_string()) return std::nullopt;
  const std::string& name = it->get_ref<const std::string&>();
  if (std::find(std::begin(kQuantModes), std::end(kQuantModes), name) == std::end(kQuantModes)) {
    return std::nullopt;
  }
  Mode m{name};
  if (name.starts_with("int8")) {
    m.kind = WeightKind::kInt8;
  } else if (name.starts_with("int16")) {
    m.kind = WeightKind::kInt16;
  }
  m.per_tensor = name.find("per_tensor") != std::string::npos;
  m.f16dec = name.ends_with("_f16dec");
  return m;
}

std::string mode_text(const Json& info) {
  auto it = info.find("mode");
  return it == info.end() ? std::string("float16") : json_str(*it);
}

// A segment as the info states it, before offsets are assigned.
struct Planned {
  int64_t count;
  WeightKind kind;
  double scale;
};

// The segments of `info` in payload order. Single-segment modes need the payload length.
std::vector<Planned> plan_segments(ByteView raw, const Json& info, const Mode& mode) {
  std::vector<Planned> out;
  if (mode.per_tensor) {
    const Json& sizes = required_list(info, "sizes");
    const Json& scales = required_list(info, "scales");
    if (sizes.size() != scales.size()) throw ValueError(kSizesScalesDiffer);
    out.reserve(sizes.size() + 1);
    for (size_t i = 0; i < sizes.size(); ++i) {
      out.push_back({to_int(sizes[i]), mode.kind, float_of_json(scales[i])});
    }
    if (mode.f16dec)
      out.push_back({to_int(required(info, "decoder_size")), WeightKind::kFloat16, 1.0});
    return out;
  }
  const uint64_t width = weight_kind_width(mode.kind);
  if (raw.size() % width != 0) throw ValueError(kUnaligned);
  // Half floats are widened as they are; integers always carry their scale.
  double scale = mode.kind == WeightKind::kFloat16 ? 1.0 : float_of_json(required(info, "scale"));
  out.push_back({static_cast<int64_t>(raw.size() / width), mode.kind, scale});
  return out;
}

// float32(1 / scale), or nullopt for a scale that is not positive and finite.
std::optional<float> multiplier_of(double scale) {
  if (!std::isfinite(scale) || scale <= 0.0) return std::nullopt;
  return static_cast<float>(1.0 / scale);
}

uint16_t load_u16(const char* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  if constexpr (std::endian::native == std::endian::big)
    v = static_cast<uint16_t>((v >> 8) | (v << 8));
  return v;
}

// float32(1 / scale) as the CPU decode forms it: any sign, Python's error for a zero scale.
// Scales that are not finite, or so small that the multiplier is not, are refused: their
// weights would be NaN, infinite or all zero.
float decode_multiplier(double scale) {
  if (scale == 0.0) throw ZeroDivisionError("float division by zero");
  if (!std::isfinite(scale)) throw ValueError(kInvalidSegment);
  const float m = static_cast<float>(1.0 / scale);
  if (!std::isfinite(m)) throw ValueError(kNonfiniteMultiplier);
  return m;
}

std::string decimal(__int128 v) {
  if (v >= INT64_MIN && v <= INT64_MAX) return std::to_string(static_cast<int64_t>(v));
  std::string out;
  const bool negative = v < 0;
  unsigned __int128 u = negative ? -static_cast<unsigned __int128>(v) : v;
  for (; u > 0; u /= 10) out.insert(out.begin(), static_cast<char>('0' + u % 10));
  return negative ? "-" + out : out;
}

// The segments of a per-tensor payload, checked against its length with the messages users
// know: "scales", "sizes" and "decoder_size" are read in that order, as the decoder always
// has, and a 16-bit payload of odd length is refused before any key is read.
std::vector<Planned> per_tensor_segments(ByteView raw, const Json& info, const Mode& mode) {
  const uint64_t width = weight_kind_width(mode.kind);
  if (!mode.f16dec && raw.size() % width != 0) throw ValueError(kUnaligned);
  const Json& scales = required_list(info, "scales");
  const Json& sizes = required_list(info, "sizes");
  std::optional<int64_t> decoder_size;
  if (mode.f16dec) decoder_size = to_int(required(info, "decoder_size"));
  if (sizes.size() != scales.size()) throw ValueError(kSizesScalesDiffer);
  std::vector<Planned> out;
  out.reserve(sizes.size() + 1);
  __int128 total = 0;  // int64 sizes, at most a payload's worth of them: no overflow
  for (size_t i = 0; i < sizes.size(); ++i) {
    const int64_t count = to_int(sizes[i]);
    if (count < 0) throw ValueError(kInvalidSegment);
    total += count;
    out.push_back({count, mode.kind, float_of_json(scales[i])});
  }
  if (mode.f16dec) {
    if (*decoder_size < 0) throw ValueError(kInvalidSegment);
    const __int128 grid_bytes = total * static_cast<__int128>(width);
    const __int128 decoder_bytes = static_cast<__int128>(*decoder_size) * 2;
    if (grid_bytes + decoder_bytes != static_cast<__int128>(raw.size())) {
      throw ValueError("per_tensor_f16dec size mismatch: expected " + decimal(grid_bytes) + "+" +
                       decimal(decoder_bytes) + "=" + decimal(grid_bytes + decoder_bytes) +
                       " bytes, got " + std::to_string(raw.size()));
    }
    out.push_back({*decoder_size, WeightKind::kFloat16, 1.0});
  } else if (total != static_cast<__int128>(raw.size() / width)) {
    throw ValueError("Per-tensor quant size mismatch: sizes=" + json_repr(sizes) + " sum to " +
                     decimal(total) + " but buffer has " + std::to_string(raw.size() / width) +
                     " elements");
  }
  return out;
}

}  // namespace

WeightLayout decode_layout(ByteView raw, const Json& info) {
  std::optional<Mode> mode = parse_mode(info);
  if (!mode) throw ValueError("Unsupported quantization mode: " + mode_text(info));
  std::vector<Planned> planned;
  if (mode->per_tensor) {
    planned = per_tensor_segments(raw, info, *mode);
  } else {
    planned = plan_segments(raw, info, *mode);
  }
  WeightLayout layout;
  uint64_t bytes = 0;
  for (const Planned& p : planned) {
    WeightSegment seg;
    seg.byte_offset = bytes;
    seg.element_offset = layout.count;
    seg.count = static_cast<uint64_t>(p.count);
    seg.kind = p.kind;
    seg.multiplier = decode_multiplier(p.scale);
    bytes += seg.count * weight_kind_width(p.kind);
    layout.count += seg.count;
    if (seg.count > 0) layout.segments.push_back(seg);
  }
  return layout;
}

void decode_weights_into(ByteView raw, const WeightLayout& layout, std::span<float> out) {
  for (const WeightSegment& seg : layout.segments) {
    const char* src = raw.data() + seg.byte_offset;
    float* dst = out.data() + seg.element_offset;
    const float m = seg.multiplier;
    switch (seg.kind) {
      case WeightKind::kInt8:
        for (uint64_t i = 0; i < seg.count; ++i) {
          dst[i] = static_cast<float>(static_cast<int8_t>(src[i])) * m;
        }
        break;
      case WeightKind::kInt16:
        for (uint64_t i = 0; i < seg.count; ++i) {
          dst[i] = static_cast<float>(static_cast<int16_t>(load_u16(src + 2 * i))) * m;
        }
        break;
      case WeightKind::kFloat16:
        if (std::endian::native == std::endian::little &&
            reinterpret_cast<uintptr_t>(src) % alignof(uint16_t) == 0) {
          halves_to_floats({reinterpret_cast<const uint16_t*>(src), seg.count}, {dst, seg.count});
          for (uint64_t i = 0; i < seg.count; ++i) dst[i] *= m;
        } else {
          for (uint64_t i = 0; i < seg.count; ++i) {
            dst[i] = half_to_float(load_u16(src + 2 * i)) * m;
          }
        }
        break;
    }
  }
}

std::vector<float> decode_weights_from_raw(ByteView raw, const Json& info) {
  WeightLayout layout = decode_layout(raw, info);
  std::vector<float> out(layout.count);
  decode_weights_into(raw, layout, out);
  return out;
}

WeightRecipe build_weight_recipe(ByteView raw, const Json& info) {
  std::optional<Mode> mode = parse_mode(info);
  if (!mode) throw ValueError("Unsupported GPU quantization mode: " + mode_text(info));
  std::vector<Planned> planned = plan_segments(raw, info, *mode);
  WeightRecipe recipe;
  uint64_t bytes = 0;
  uint64_t elements = 0;
  for (const Planned& p : planned) {
    std::optional<float> m = p.count > 0 ? multiplier_of(p.scale) : std::nullopt;
    if (!m) throw ValueError(kInvalidSegment);
    if (p.kind != WeightKind::kInt8 && bytes % 2 != 0)
      throw ValueError("Unaligned 16-bit weight segment");
    if (!std::isfinite(*m)) throw ValueError(kNonfiniteMultiplier);
    const uint64_t count = static_cast<uint64_t>(p.count);
    // Words are 32 bits; a wrapped offset would place weights at the wrong bytes.
    if (bytes > 0xFFFFFFFFull || elements > 0xFFFFFFFFull || count > 0xFFFFFFFFull) {
      throw ValueError(kTooLarge);
    }
    recipe.words.push_back(static_cast<uint32_t>(bytes));
    recipe.words.push_back(static_cast<uint32_t>(elements));
    recipe.words.push_back(static_cast<uint32_t>(count));
    recipe.words.push_back(static_cast<uint32_t>(p.kind));
    recipe.words.push_back(std::bit_cast<uint32_t>(*m));
    bytes += count * weight_kind_width(p.kind);
    elements += count;
  }
  if (bytes != raw.size() || elements > kMaxRecipeWeights ||
      recipe.words.size() > kMaxRecipeWords) {
    throw ValueError(kRecipeMismatch);
  }
  // The engine refuses a payload whose end lies past 32 bits; refuse it here, where the caller
  // still decodes to float32, rather than keep a packed value that can never be uploaded.
  if (raw.size() > kMaxWord) throw ValueError(kTooLarge);
  recipe.count = elements;
  return recipe;
}

uint64_t check_weight_recipe(std::span<const uint32_t> words, uint64_t raw_size) {
  if (words.size() % kRecipeSegmentWords != 0 || words.size() > kMaxRecipeWords) {
    throw ValueError(kRecipeMismatch);
  }
  if (raw_size > kMaxWord) throw ValueError(kTooLarge);
  uint64_t byte_offset = 0;
  uint64_t element_offset = 0;
  for (size_t i = 0; i < words.size(); i += kRecipeSegmentWords) {
    const uint32_t count = words[i + 2];
    const uint32_t kind = words[i + 3];
    const float multiplier = std::bit_cast<float>(words[i + 4]);
    if (words[i] != byte_offset || words[i + 1] != element_offset) {
      throw ValueError(kRecipeMismatch);
    }
    if (count == 0) throw ValueError(kInvalidSegment);
    if (kind > static_cast<uint32_t>(WeightKind::kFloat16)) {
      throw ValueError("Unknown weight element kind " + std::to_string(kind) +
                       " in the quantized recipe");
    }
    if (kind != 0 && byte_offset % 2 != 0) throw ValueError(kRecipeUnaligned);
    if (!std::isfinite(multiplier)) throw ValueError(kNonfiniteMultiplier);
    if (!(multiplier > 0.0f)) throw ValueError(kInvalidSegment);
    byte_offset += count * weight_kind_width(static_cast<WeightKind>(kind));
    element_offset += count;
    // raw_size fits 32 bits, so an end past them can never cover it: the words would wrap.
    if (byte_offset > kMaxWord || element_offset > kMaxRecipeWeights) {
      throw ValueError(kTooLarge);
    }
  }
  if (byte_offset != raw_size) throw ValueError(kRecipeMismatch);
  return element_offset;
}

}  // namespace zema::codec
