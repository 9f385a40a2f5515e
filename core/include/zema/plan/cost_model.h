// The planner's cost model: parameter counts of a multi-resolution hash grid and of the
// decoder, the GPU memory training is expected to need, the residual threshold for a cube of
// a given size and the smallest hash size within a collision budget. Counts are exact and
// saturate at INT64_MAX instead of wrapping; "GB" means 2^30 bytes. Pure functions of their
// arguments; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zema::plan {

// Constants of the planner module. CLIFF_LOG2, L_MAX_XY, L_MAX_T and HASH_MAX_T are offered
// to callers; no planner operation reads them.
inline constexpr int64_t kCliffLog2 = 27;   // log2 of the grid kernel's slots-times-features limit
inline constexpr int64_t kLMaxXy = 10;      // level-count limit of the spatial grid
inline constexpr int64_t kLMaxT = 8;        // level-count limit of the temporal grid
inline constexpr int64_t kHashMin = 16;     // smallest solved hash size
inline constexpr int64_t kHashMaxXy = 25;   // largest spatial hash size
inline constexpr int64_t kHashMaxT = 24;    // largest spatio-temporal hash size
inline constexpr double kActivationBufferGb = 2.0;  // fixed activation term of the estimate

// Largest hash size whose slot count 2^hash_size is an exact 64-bit count.
inline constexpr int64_t kHashSizeLimit = 62;

// The value scale by sample type (numpy's names), in the order the module publishes it.
struct DtypeScale {
  const char* dtype;
  double scale;
};
inline constexpr DtypeScale kDtypeScale[] = {
    {"uint8", 1.0 / 255.0}, {"uint16", 0.0001}, {"int16", 0.0001},
    {"float32", 1.0},       {"float64", 1.0},
};

// kDtypeScale's entry for `dtype`, 1.0 for a type without one.
double data_scale_of(std::string_view dtype);

// Parameters the grid allocates: per level, min(max(1, round(base_res * scale^i))^dims,
// 2^hash_size) entries of `features`. Rounding halves to even. ValueError for a hash size
// outside [0, 62] or negative dims, and for a scale that gives a NaN resolution.
int64_t count_hash_params(int64_t base_res, double scale, int64_t n_levels, int64_t hash_size,
                          int64_t features, int64_t dims);

// The smallest hash size whose table holds the finest level at no more than
// `max_collision_ratio` cells per slot, within [kHashMin, hard_cap] (kHashMin wins a
// conflict). ValueError "max_collision_ratio must be >= 1.0" below 1.0 (and for NaN).
int64_t solve_hash_size_for_collision_ratio(double base_res, double scale, int64_t n_levels,
                                            int64_t dims, double max_collision_ratio = 1.0,
                                            int64_t hard_cap = kHashMaxXy);

// Weights and biases of the decoder: input layer, n_hidden_layers hidden layers, output layer.
int64_t decoder_params(int64_t hidden, int64_t n_hidden_layers, int64_t input_dim,
                       int64_t output_dim);

// `base` for at most 1e8 values, x4 up to 1e9, x10 up to 5e9, x20 above (bounds inclusive).
double residual_threshold_for(int64_t total_values, double base = 0.005);

// 24 bytes a parameter plus the activation buffer, which grows 0.05 GB per output channel
// (block pixels x bands, at least one) up to 4 GB.
double estimate_gpu_mem_gb(int64_t total_params, int64_t block_pixels = 1, int64_t n_bands = 3);

// Free GPU memory. The planner queries no device, so there is never an answer.
inline std::optional<double> gpu_free_gb() { return std::nullopt; }

}  // namespace zema::plan
