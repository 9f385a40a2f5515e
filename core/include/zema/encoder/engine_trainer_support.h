// The rules of the training adapter over the native engine (zemakit.encoder.engine_trainer)
// that need no Python object: target words for the engine's resident pools and half-precision
// streaming step, the range check on indexed-pool positions, the grid sizes of the flat weight
// layout and its split into named components, the streaming path chosen from the device and
// the ZEMAKIT_* switches, the loss-weight check and the names of a profiled step's timings.
// Stateless functions; safe from any thread (the switches are read from the environment at
// every call, so nothing may call setenv at the same time).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zema::encoder {

// ---- Target words ----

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

// The two target encodings of an indexed pool; the flag the engine receives is `true` for
// kFloat16. Any other name is ValueError "target_dtype must be 'float16' or 'float32'".
enum class TargetEncoding { kFloat16, kFloat32 };
TargetEncoding parse_target_dtype(std::string_view target_dtype);

// ---- Indexed-pool positions ----

// Flat sample positions as the engine's 32-bit words. A position below 0 or at 2^32 and above
// is refused with ValueError naming it rather than wrapped, since a wrapped position would
// train on another pixel's coordinates with this one's target.
// REQUIRES: out.size() == positions.size() (ValueError otherwise).
void narrow_positions(std::span<const int64_t> positions, std::span<uint32_t> out);
void narrow_positions(std::span<const uint64_t> positions, std::span<uint32_t> out);
// Real positions are cut toward zero first, as an integer conversion would; NaN is refused.
void narrow_positions(std::span<const double> positions, std::span<uint32_t> out);
// The refusal itself, for a position the caller holds only as text (beyond 64 bits).
[[noreturn]] void refuse_position(const std::string& position_text);

// ---- Flat weight layout ----

// The hash-grid keys of one prefix, already converted by the caller (integers as int(),
// the scale as float32).
struct GridCountKeys {
  int64_t n_levels = 0;            // <prefix>_n_levels
  int64_t features_per_level = 0;  // <prefix>_features_per_level
  int64_t log2_hash_size = 0;      // <prefix>_hash_size; the table holds 2^this entries
  int64_t base_resolution = 0;     // <prefix>_base_resolution
  float per_level_scale = 0.0f;    // <prefix>_per_level_scale
};

// Parameters of one hash grid of `dimensions` inputs, per level min(align8(res^D), table) x
// features, every resolution computed in float32 exactly as docs/field.md states. ValueError
// for inputs no grid can have (a table of 2^63 entries or more, fewer than 1 dimension, a level
// resolution that is not a finite number of at least 1, a count beyond 64 bits).
int64_t grid_weight_count(const GridCountKeys& keys, int64_t dimensions);

// One named slice of the flat weight vector.
struct WeightComponent {
  std::string name;     // "spatial", "phenology" or "decoder"
  uint64_t offset = 0;  // first value
  uint64_t length = 0;  // values
};

// The components of a vector of `weight_count` values: the spatial grid, the temporal grid
// when present, and the decoder as the rest. ValueError when the grids leave no decoder
// values, since the packaging step would otherwise store parts that do not decode again.
std::vector<WeightComponent> split_weight_components(uint64_t weight_count, uint64_t spatial_count,
                                                     std::optional<uint64_t> temporal_count);

// ---- Streaming step ----

// Paths of train_step_streaming.
enum class StreamPath {
  kWgpuAsync,  // the engine's train_step_streaming on WGPU
  kCudaHalf,   // train_step_streaming_f16 with packed half-precision targets
  kCudaFloat,  // train_step_streaming with float32 targets on CUDA
  kSync,       // the synchronous train_step
};

// ZEMAKIT_WGPU_STREAM_ASYNC: the asynchronous WGPU step is on unless the value is exactly "0".
bool wgpu_stream_async(std::optional<std::string_view> value);
// ZEMAKIT_CUDA_STREAM_TARGET_DTYPE: half-precision targets unless the trimmed, lower-cased
// value is "float32", "f32", "off" or "0".
bool cuda_stream_half_targets(std::optional<std::string_view> value);

// The path for `device`, asking the engine's offers only when they decide (has_streaming for
// "wgpu" and "cuda", has_streaming_f16 for "cuda" when half targets are asked for) and
// reading the matching switch from the environment anew.
StreamPath choose_stream_path(std::string_view device, const std::function<bool()>& has_streaming,
                              const std::function<bool()>& has_streaming_f16);

// ---- Loss weights ----

// ValueError "loss weights have N values, expected M" unless count == output_dim.
void check_loss_weight_count(uint64_t count, int64_t output_dim);
// Whether every weight is exactly 1.0 (NaN is not).
bool all_unit_weights(std::span<const float> weights);

// ---- Profiling ----

inline constexpr size_t kProfileValues = 12;
// Names of the engine's twelve values, in its order ("loss" first, "host_total_ms" last).
const std::array<const char*, kProfileValues>& profile_value_names();
inline constexpr const char* kGpuTotalKey = "gpu_total_ms";

using ProfileRecord = std::vector<std::pair<std::string, double>>;

// ValueError with the unpacking texts unless a profiled step answered exactly twelve values.
void check_profile_value_count(size_t count);
// A profiled step: exactly twelve values (ValueError otherwise); "loss" and positions 1 to 10,
// then "gpu_total_ms", then "host_total_ms". The total is `gpu_total` when given (the sum the
// caller made on the engine's own values, whose type may be narrower than double), else
// positions 1 + 2 + 9 + 10 added left to right.
ProfileRecord profile_step_record(std::span<const double> values,
                                  std::optional<double> gpu_total = std::nullopt);
// A profiled pool step: names paired with as many values as there are (at most twelve), then
// "gpu_total_ms" last. KeyError naming the first missing term when fewer than eleven values.
ProfileRecord profile_pool_record(std::span<const double> values);

}  // namespace zema::encoder
