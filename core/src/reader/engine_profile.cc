#include "zema/reader/engine_profile.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "zema/base/error.h"

namespace zema::reader {
namespace {

constexpr const char* kRecipeMismatch = "Quantized recipe does not match the payload";
constexpr const char* kBadSegment = "Invalid quantization segment size or scale";
constexpr const char* kUnaligned = "Unaligned 16-bit weight segment";
constexpr const char* kNonfinite = "Nonfinite quantization multiplier";
// Past 32 bits the engine would read wrapped offsets: refuse, the caller goes float32.
constexpr const char* kTooLarge = "Quantized payload offsets do not fit the recipe's 32-bit words";
constexpr uint64_t kMaxWord = 0xFFFFFFFFull;

}  // namespace

std::vector<std::string> native_profile_problems(const NativeProfileFields& f) {
  std::vector<std::string> problems;
  if (f.type != "ZEMANetwork") problems.push_back("model type '" + f.type + "'");
  if (f.spatial_dims != "2") problems.push_back("spatial_dims=" + f.spatial_dims);
  if (f.norm_mode && f.norm_mode->integer_text != "3") {
    problems.push_back("norm_mode=" + f.norm_mode->value_text);
  }
  if (f.enable_deformation) problems.push_back("deformation network");
  if (f.temporal_mode != "hash3d") problems.push_back("temporal_mode='" + f.temporal_mode + "'");
  return problems;
}

void check_native_profile(const NativeProfileFields& fields) {
  std::vector<std::string> problems = native_profile_problems(fields);
  if (problems.empty()) return;
  std::string joined;
  for (size_t i = 0; i < problems.size(); ++i) {
    if (i > 0) joined += ", ";
    joined += problems[i];
  }
  throw NativeCapabilityError("Native V1 cannot interpret " + joined +
                              "; this native-only build supports norm_mode=3 hash3d models only.");
}

std::string native_config_json(const Json& config) { return dump_json(config); }

uint64_t check_weight_recipe(std::span<const uint32_t> words, uint64_t raw_size) {
  if (words.size() % codec::kRecipeSegmentWords != 0 || words.size() > codec::kMaxRecipeWords) {
    throw ValueError(kRecipeMismatch);
  }
  if (raw_size > kMaxWord) throw ValueError(kTooLarge);
  uint64_t byte_offset = 0;
  uint64_t element_offset = 0;
  for (size_t i = 0; i < words.size(); i += codec::kRecipeSegmentWords) {
    const uint32_t count = words[i + 2];
    const uint32_t kind = words[i + 3];
    const float multiplier = std::bit_cast<float>(words[i + 4]);
    if (words[i] != byte_offset || words[i + 1] != element_offset) {
      throw ValueError(kRecipeMismatch);
    }
    if (count == 0) throw ValueError(kBadSegment);
    if (kind > static_cast<uint32_t>(codec::WeightKind::kFloat16)) {
      throw ValueError("Unknown weight element kind " + std::to_string(kind) +
                       " in the quantized recipe");
    }
    if (kind != 0 && byte_offset % 2 != 0) throw ValueError(kUnaligned);
    if (!std::isfinite(multiplier)) throw ValueError(kNonfinite);
    if (!(multiplier > 0.0f)) throw ValueError(kBadSegment);
    byte_offset += count * codec::weight_kind_width(static_cast<codec::WeightKind>(kind));
    element_offset += count;
    // raw_size fits 32 bits, so an end past them can never cover it: the words would wrap.
    if (byte_offset > kMaxWord || element_offset > codec::kMaxRecipeWeights) {
      throw ValueError(kTooLarge);
    }
  }
  if (byte_offset != raw_size) throw ValueError(kRecipeMismatch);
  return element_offset;
}

void check_point_query_shape(std::span<const int64_t> shape) {
  if (shape.size() == 2 && shape[1] == 3) return;
  std::string text = "(";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(shape[i]);
  }
  if (shape.size() == 1) text += ",";
  text += ")";
  throw ValueError("coords must be an array of N rows of (x, y, t), shape (N, 3); got shape " +
                   text);
}

void check_window_query(int64_t off_c, int64_t off_r, double div_w, double div_h, int64_t width,
                        int64_t n) {
  auto refuse = [](const std::string& what) { throw ValueError("Invalid window query: " + what); };
  if (off_c < 0) refuse("off_c=" + std::to_string(off_c) + " must not be negative");
  if (off_r < 0) refuse("off_r=" + std::to_string(off_r) + " must not be negative");
  if (!std::isfinite(div_w) || div_w <= 0.0) {
    refuse("divW=" + json_float_text(div_w) + " must be a positive finite number");
  }
  if (!std::isfinite(div_h) || div_h <= 0.0) {
    refuse("divH=" + json_float_text(div_h) + " must be a positive finite number");
  }
  if (width < 1) refuse("width=" + std::to_string(width) + " must be at least 1");
  if (n < 0) refuse("n=" + std::to_string(n) + " must not be negative");
}

void DecoderPoolLedger::book_upload(bool packed, bool quantized, int64_t nbytes) {
  if (quantized) ++quantized_uploads;
  if (packed && !quantized) ++quantized_fallbacks;
  uploaded_bytes += nbytes;
  ++uploads;
}

size_t least_recently_used(std::span<const int64_t> last_used) {
  return static_cast<size_t>(std::min_element(last_used.begin(), last_used.end()) -
                             last_used.begin());
}

}  // namespace zema::reader
