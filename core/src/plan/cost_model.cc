#include "zema/plan/cost_model.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "zema/base/error.h"

namespace zema::plan {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

int64_t clamp64(__int128 v) {
  if (v > kMax) return kMax;
  if (v < kMin) return kMin;
  return static_cast<int64_t>(v);
}

int64_t mul_sat(int64_t a, int64_t b) { return clamp64(static_cast<__int128>(a) * b); }
int64_t add_sat(int64_t a, int64_t b) { return clamp64(static_cast<__int128>(a) + b); }

// max(1, round(base_res * scale^level)), halves to even; saturates at INT64_MAX.
int64_t level_resolution(double base_res, double scale, int64_t level) {
  const double r = std::nearbyint(base_res * std::pow(scale, static_cast<double>(level)));
  if (std::isnan(r)) throw ValueError("cannot convert float NaN to integer");
  if (r >= 9.2233720368547758e18) return kMax;
  return std::max<int64_t>(1, static_cast<int64_t>(r));
}

// res^dims, capped at `cap` as soon as it passes it, so it never overflows.
int64_t capped_power(int64_t res, int64_t dims, int64_t cap) {
  int64_t cells = 1;
  for (int64_t d = 0; d < dims; ++d) {
    if (cells > cap / res) return cap;
    cells *= res;
  }
  return std::min(cells, cap);
}

}  // namespace

double data_scale_of(std::string_view dtype) {
  for (const DtypeScale& e : kDtypeScale) {
    if (dtype == e.dtype) return e.scale;
  }
  return 1.0;
}

int64_t count_hash_params(int64_t base_res, double scale, int64_t n_levels, int64_t hash_size,
                          int64_t features, int64_t dims) {
  if (hash_size < 0 || hash_size > kHashSizeLimit) {
    throw ValueError("hash_size must be between 0 and 62, got " + std::to_string(hash_size));
  }
  if (dims < 0) throw ValueError("dims must be >= 0, got " + std::to_string(dims));
  const int64_t slots = int64_t{1} << hash_size;
  int64_t total = 0;
  for (int64_t i = 0; i < n_levels; ++i) {
    const int64_t res = level_resolution(static_cast<double>(base_res), scale, i);
    total = add_sat(total, mul_sat(capped_power(res, dims, slots), features));
  }
  return total;
}

int64_t solve_hash_size_for_collision_ratio(double base_res, double scale, int64_t n_levels,
                                            int64_t dims, double max_collision_ratio,
                                            int64_t hard_cap) {
  if (!(max_collision_ratio >= 1.0)) throw ValueError("max_collision_ratio must be >= 1.0");
  if (dims < 0) throw ValueError("dims must be >= 0, got " + std::to_string(dims));
  const int64_t finest = level_resolution(base_res, scale, n_levels - 1);
  // The exact cell count up to 2^126, then as a double: log2 needs no more.
  double cells = 1.0;
  __int128 exact = 1;
  bool is_exact = true;
  for (int64_t d = 0; d < dims; ++d) {
    if (is_exact && exact <= (static_cast<__int128>(1) << 126) / finest) {
      exact *= finest;
    } else {
      if (is_exact) cells = static_cast<double>(exact);
      is_exact = false;
      cells *= static_cast<double>(finest);
    }
  }
  if (is_exact) cells = static_cast<double>(exact);
  const double needed = std::ceil(std::log2(std::max(cells, 1.0) / max_collision_ratio));
  const double capped = std::min(static_cast<double>(hard_cap), needed);
  return std::max(kHashMin, static_cast<int64_t>(std::max(capped, static_cast<double>(kMin))));
}

int64_t decoder_params(int64_t hidden, int64_t n_hidden_layers, int64_t input_dim,
                       int64_t output_dim) {
  const int64_t h = hidden;
  const int64_t hidden_layers = mul_sat(n_hidden_layers, add_sat(mul_sat(h, h), h));
  return add_sat(add_sat(add_sat(add_sat(mul_sat(input_dim, h), h), hidden_layers),
                         mul_sat(h, output_dim)),
                 output_dim);
}

double residual_threshold_for(int64_t total_values, double base) {
  if (total_values <= 100'000'000) return base;
  if (total_values <= 1'000'000'000) return base * 4;
  if (total_values <= 5'000'000'000) return base * 10;
  return base * 20;
}

double estimate_gpu_mem_gb(int64_t total_params, int64_t block_pixels, int64_t n_bands) {
  const double weights_gb =
      static_cast<double>(static_cast<__int128>(total_params) * 12) * 2.0 / 1073741824.0;
  const double out_channels = std::max(
      1.0, static_cast<double>(static_cast<__int128>(block_pixels) * n_bands));
  return weights_gb + (kActivationBufferGb + std::min(0.05 * out_channels, 4.0));
}

}  // namespace zema::plan
