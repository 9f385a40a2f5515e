/*
 * Converts and checks the data a trainer is set up and fed with: targets become packed half-float
 * words, positions become 32-bit numbers, and hash-grid settings become weight counts and named
 * slices of one flat weight array. Other functions pick a stream path from the device and
 * environment switches, and turn raw profile values into named records. Nothing is shared between
 * calls except a constant table of profile names, whose order both record builders rely on. Output
 * spans belong to the caller and must have exactly the needed length. Unacceptable input ends in
 * an exception, by which time part of an output may already be written.
 */
#include "zema/encoder/engine_trainer_support.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include "zema/base/env.h"
#include "zema/base/error.h"
#include "zema/base/float16.h"

namespace zema::encoder {
namespace {

// The last accepted position is 4294967295. A power of two converts to double exactly, so the
// overload for real numbers tests against the same bound.
constexpr uint64_t kPositionLimit = uint64_t{1} << 32;

// An output that is too long is refused as well as one that is too short; the input length only
// serves the message.
void check_sizes(size_t in, size_t out, uint64_t expected) {
  if (out != expected) {
    throw ValueError(fmt::format("output holds {} words, {} values need {}", out, in, expected));
  }
}

// The running total of a grid count; beyond 64 bits no configuration can be meant.
void add_checked(__int128& total, __int128 term) {
  // The sum is formed in 128 bits and tested afterwards, so it can pass the 64-bit range without
  // wrapping.
  total += term;
  if (total > std::numeric_limits<int64_t>::max() || total < std::numeric_limits<int64_t>::min()) {
    throw ValueError("grid weight count does not fit 64 bits");
  }
}

}  // namespace

// Value 2k goes to the low 16 bits of word k and value 2k + 1 to the high 16 bits: 0x3800 and
// 0xC000 become 0xC0003800.
void pack_half_words(std::span<const uint16_t> halves, std::span<uint32_t> out) {
  check_sizes(halves.size(), out.size(), half_word_count(halves.size()));
  const size_t pairs = halves.size() / 2;
  for (size_t k = 0; k < pairs; ++k) {
    // Both halves are widened first; otherwise a half with its top bit set would be shifted as a
    // signed int.
    out[k] =
        static_cast<uint32_t>(halves[2 * k]) | (static_cast<uint32_t>(halves[2 * k + 1]) << 16);
  }
  if (halves.size() % 2 != 0) out[pairs] = halves.back();  // high half: +0.0
}

void pack_float_targets_as_half_words(std::span<const float> values, std::span<uint32_t> out) {
  // Checked before the temporary vector is allocated, although pack_half_words checks again.
  check_sizes(values.size(), out.size(), half_word_count(values.size()));
  std::vector<uint16_t> halves(values.size());
  floats_to_halves(values, halves);
  pack_half_words(halves, out);
}

// Neither case nor white space is forgiven here, unlike in cuda_stream_half_targets.
TargetEncoding parse_target_dtype(std::string_view target_dtype) {
  if (target_dtype == "float16") return TargetEncoding::kFloat16;
  if (target_dtype == "float32") return TargetEncoding::kFloat32;
  throw ValueError("target_dtype must be 'float16' or 'float32'");
}

// Takes text so that the signed, unsigned and real overloads share one message. It always throws,
// and the callers depend on that: their next step is the narrowing cast.
void refuse_position(const std::string& position_text) {
  throw ValueError("global_indices must lie in [0, 2^32), got " + position_text);
}

void narrow_positions(std::span<const int64_t> positions, std::span<uint32_t> out) {
  check_sizes(positions.size(), out.size(), positions.size());
  for (size_t i = 0; i < positions.size(); ++i) {
    const int64_t p = positions[i];
    // The sign is tested before the cast to unsigned. Positions ahead of the refused one are
    // already in the output.
    if (p < 0 || static_cast<uint64_t>(p) >= kPositionLimit) refuse_position(std::to_string(p));
    out[i] = static_cast<uint32_t>(p);
  }
}

void narrow_positions(std::span<const uint64_t> positions, std::span<uint32_t> out) {
  check_sizes(positions.size(), out.size(), positions.size());
  for (size_t i = 0; i < positions.size(); ++i) {
    if (positions[i] >= kPositionLimit) refuse_position(std::to_string(positions[i]));
    out[i] = static_cast<uint32_t>(positions[i]);
  }
}

void narrow_positions(std::span<const double> positions, std::span<uint32_t> out) {
  check_sizes(positions.size(), out.size(), positions.size());
  for (size_t i = 0; i < positions.size(); ++i) {
    // Truncation comes before the range test, so 3.9 gives 3 and -0.5 gives -0.0, which passes as
    // position 0.
    const double t = std::trunc(positions[i]);
    // Written as a negated range so that NaN, which fails every comparison, is refused. The test
    // must precede the cast, which is undefined for values outside the target type.
    if (!(t >= 0.0 && t < static_cast<double>(kPositionLimit))) {
      refuse_position(fmt::format("{}", positions[i]));
    }
    out[i] = static_cast<uint32_t>(t);
  }
}

// Each level holds min(table, resolution^dimensions rounded up to 8) entries. With 4 levels, 2
// features, a 1024 table, base 16, scale 2 and 2 dimensions, the resolutions 16, 32, 64, 128 give
// (256 + 3 x 1024) x 2 = 6656.
int64_t grid_weight_count(const GridCountKeys& keys, int64_t dimensions) {
  if (keys.log2_hash_size < 0 || keys.log2_hash_size > 62) {
    throw ValueError(fmt::format("hash_size must lie in 0 .. 62, got {}", keys.log2_hash_size));
  }
  if (dimensions < 1) {
    throw ValueError(fmt::format("a hash grid needs at least 1 dimension, got {}", dimensions));
  }
  const uint64_t table = uint64_t{1} << keys.log2_hash_size;
  // Kept in float32 on purpose: the resolution is rounded up later, so a last-bit difference from
  // the field layout's arithmetic could add a whole cell per axis.
  const float log2_scale = std::log2(keys.per_level_scale);
  const float base = static_cast<float>(keys.base_resolution);
  const __int128 features = keys.features_per_level;
  __int128 total = 0;
  for (int64_t level = 0; level < keys.n_levels; ++level) {
    const float raw = std::exp2(static_cast<float>(level) * log2_scale) * base;
    // The negated comparison also catches NaN, which a negative scale produces through log2. A
    // base of 0 fails as resolution 0.
    if (!(raw > 0.0f) || !std::isfinite(raw)) {
      throw ValueError(
          fmt::format("per_level_scale {} and base_resolution {} give level {} the resolution {}",
                      keys.per_level_scale, keys.base_resolution, level, raw));
    }
    uint64_t entries = table;
    const double resolution = std::ceil(static_cast<double>(raw));
    // Compared as double because a finite float can be far too large for uint64_t. Above the table
    // size a single axis already fills the level.
    if (resolution <= static_cast<double>(table)) {
      const auto res = static_cast<uint64_t>(resolution);
      uint64_t grid = 1;
      for (int64_t d = 0; d < dimensions && grid <= table; ++d) {
        // Dividing avoids an overflowing product. For resolution 54 and table 2048, 54 > 2048 / 54
        // = 37, so grid becomes 2049 and the loop stops. The resolution is at least 1 here, so the
        // divisor is never 0.
        grid = grid > table / res ? table + 1 : grid * res;  // saturates just above the table
      }
      // 9 cells become 16 entries; a saturated grid is cut back to the table.
      entries = std::min((grid + 7) / 8 * 8, table);
    }
    // Level sizes stop changing once they fill the table on a growing grid, or at once when
    // the scale is 1: count the remaining levels in one go.
    const bool settled = (entries == table && log2_scale >= 0.0f) || log2_scale == 0.0f;
    const __int128 levels = settled ? keys.n_levels - level : 1;
    // Holding levels x entries to 64 bits leaves room for the factor features in 128 bits. Without
    // features the term is 0 and nothing can overflow.
    if (levels > 1 && features != 0 &&
        levels > std::numeric_limits<int64_t>::max() / static_cast<__int128>(entries)) {
      throw ValueError("grid weight count does not fit 64 bits");
    }
    add_checked(total, levels * static_cast<__int128>(entries) * features);
    if (settled) break;
  }
  return static_cast<int64_t>(total);
}

// The parts lie back to back and cover all weights: 100 weights with 30 spatial and 20 temporal
// give offsets 0, 30 and 50, the decoder taking the last 50.
std::vector<WeightComponent> split_weight_components(uint64_t weight_count, uint64_t spatial_count,
                                                     std::optional<uint64_t> temporal_count) {
  const uint64_t grids = spatial_count + temporal_count.value_or(0);
  // A sum below one of its terms has wrapped around. Equality is refused too, since it would leave
  // the decoder empty.
  if (grids < spatial_count || grids >= weight_count) {
    throw ValueError(fmt::format(
        "the configuration's hash grids need {} weights, but the trainer holds {} in all; the "
        "weights do not belong to this configuration",
        grids < spatial_count ? std::numeric_limits<uint64_t>::max() : grids, weight_count));
  }
  std::vector<WeightComponent> parts;
  parts.push_back({"spatial", 0, spatial_count});
  // Presence decides, not size: a temporal count of 0 still yields a part of length 0.
  if (temporal_count) parts.push_back({"phenology", spatial_count, *temporal_count});
  parts.push_back({"decoder", grids, weight_count - grids});
  return parts;
}

// Only the exact text "0" switches this off; unset, empty, "false" and " 0" leave it on.
bool wgpu_stream_async(std::optional<std::string_view> value) { return !(value && *value == "0"); }

// On by default: only four words, after trimming and lowercasing, switch it off. " F32 " does,
// while an empty or unknown text such as "bf16" does not.
bool cuda_stream_half_targets(std::optional<std::string_view> value) {
  if (!value) return true;
  std::string_view v = *value;
  // Python's str.strip() white space, ASCII part.
  auto space = [](char c) {
    return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f);
  };
  while (!v.empty() && space(v.front())) v.remove_prefix(1);
  while (!v.empty() && space(v.back())) v.remove_suffix(1);
  std::string lower(v);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return !(lower == "float32" || lower == "f32" || lower == "off" || lower == "0");
}

// The callbacks are asked as late as possible: devices other than wgpu and cuda ask neither, and
// the half-float question comes only after streaming is offered and the switch allows it.
StreamPath choose_stream_path(std::string_view device, const std::function<bool()>& has_streaming,
                              const std::function<bool()>& has_streaming_f16) {
  if (device == "wgpu" && has_streaming()) {
    std::optional<std::string> v = env_text("ZEMAKIT_WGPU_STREAM_ASYNC");
    if (wgpu_stream_async(v ? std::optional<std::string_view>(*v) : std::nullopt)) {
      return StreamPath::kWgpuAsync;
    }
    return StreamPath::kSync;
  }
  if (device == "cuda" && has_streaming()) {
    std::optional<std::string> v = env_text("ZEMAKIT_CUDA_STREAM_TARGET_DTYPE");
    if (cuda_stream_half_targets(v ? std::optional<std::string_view>(*v) : std::nullopt) &&
        has_streaming_f16()) {
      return StreamPath::kCudaHalf;
    }
    return StreamPath::kCudaFloat;
  }
  return StreamPath::kSync;
}

void check_loss_weight_count(uint64_t count, int64_t output_dim) {
  // The sign is tested first because a negative dimension cast to unsigned would become a huge
  // count.
  if (output_dim < 0 || count != static_cast<uint64_t>(output_dim)) {
    throw ValueError(fmt::format("loss weights have {} values, expected {}", count, output_dim));
  }
}

// True for an empty span; a NaN weight makes it false.
bool all_unit_weights(std::span<const float> weights) {
  return std::all_of(weights.begin(), weights.end(), [](float w) { return w == 1.0f; });
}

// The order is a contract: the record builders address positions 1, 2, 9, 10 and 11 by number, so
// moving a name changes what is summed or where it lands.
const std::array<const char*, kProfileValues>& profile_value_names() {
  static const std::array<const char*, kProfileValues> names = {"loss",
                                                                "resident_sample_ms",
                                                                "backward_ms",
                                                                "forward_ms",
                                                                "hash_forward_ms",
                                                                "mlp_forward_ms",
                                                                "loss_ms",
                                                                "mlp_input_gradient_ms",
                                                                "hash_gradient_ms",
                                                                "mlp_gradient_ms",
                                                                "adam_ms",
                                                                "host_total_ms"};
  return names;
}

void check_profile_value_count(size_t count) {
  if (count > kProfileValues) {
    throw ValueError(fmt::format("too many values to unpack (expected {})", kProfileValues));
  }
  if (count < kProfileValues) {
    throw ValueError(fmt::format("not enough values to unpack (expected {}, got {})",
                                 kProfileValues, count));
  }
}

ProfileRecord profile_step_record(std::span<const double> values,
                                  std::optional<double> gpu_total) {
  // Must come first: the default sum below reads up to values[10] even when gpu_total is given,
  // because value_or evaluates its argument.
  check_profile_value_count(values.size());
  const auto& names = profile_value_names();
  ProfileRecord record;
  for (size_t i = 0; i + 1 < kProfileValues; ++i) record.emplace_back(names[i], values[i]);
  record.emplace_back(kGpuTotalKey,
                      gpu_total.value_or(values[1] + values[2] + values[9] + values[10]));
  record.emplace_back(names[11], values[11]);
  return record;
}

// More lenient than profile_step_record: surplus values are dropped and 11 are enough, since the
// sum needs nothing past position 10. The GPU total goes last, after any host total.
ProfileRecord profile_pool_record(std::span<const double> values) {
  const auto& names = profile_value_names();
  ProfileRecord record;
  for (size_t i = 0; i < std::min(values.size(), kProfileValues); ++i) {
    record.emplace_back(names[i], values[i]);
  }
  double total = 0.0;
  bool first = true;
  for (size_t position : {1, 2, 9, 10}) {
    // Positions ascend, so the error names the first missing summand.
    if (position >= record.size()) throw KeyError(names[position]);
    total = first ? record[position].second : total + record[position].second;
    first = false;
  }
  record.emplace_back(kGpuTotalKey, total);
  return record;
}

}  // namespace zema::encoder
