// The quality-metrics record of a trained chunk (per band: rmse, mae and largest absolute
// error in physical units, with the number of counted samples) and the pieces its producers
// share: float64 error sums, the record builders, and the deterministic frame and position
// sampling of the sampled metrics pass. Values and pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zema/base/json.h"

namespace zema::encoder {

// Per-band float64 sums of squared and of absolute errors and the running maximum of the
// absolute error, all zero at the start.
struct ErrorSums {
  ErrorSums() = default;
  explicit ErrorSums(size_t bands) : sq(bands, 0.0), abs(bands, 0.0), max(bands, 0.0) {}

  size_t bands() const { return sq.size(); }
  // Adds `other`'s sums and raises the maxima. REQUIRES: the same band count.
  void merge(const ErrorSums& other);

  std::vector<double> sq, abs, max;
};

struct BandMetrics {
  double rmse = 0, mae = 0, max = 0;
  std::optional<int64_t> n_valid;  // set only in records with per-band counts
};

// The record; `unit` is always "physical".
struct MetricsRecord {
  std::string source;
  int64_t n_valid = 0;
  std::vector<BandMetrics> bands;

  // {"unit", "source", "n_valid", "bands": [{"rmse", "mae", "max"[, "n_valid"]}, ...]}.
  Json to_json() const;
};

// Every band shares `count`: rmse = sqrt(sq / count), mae = abs / count, max as given.
// nullopt when count <= 0. One band per entry of `sq`; IndexError when `abs` or `max` is
// shorter.
std::optional<MetricsRecord> metrics_record(std::span<const double> sq, std::span<const double> abs,
                                            std::span<const double> max, int64_t count,
                                            std::string source);

// Per-band counts: each band divides by max(its count, 1) and records it; the top-level
// count is `total`. REQUIRES: counts.size() == sums.bands().
MetricsRecord metrics_record_per_band(const ErrorSums& sums, std::span<const int64_t> counts,
                                      int64_t total, std::string source);

// "{n} frame" or "{n} frames".
std::string frame_count_text(int64_t n);

// The frames a sampled pass evaluates: min(n_frames, frames) values spaced evenly from 0 to
// frames - 1 (both ends; one value gives 0), rounded half to even, unique and ascending.
// ValueError "Number of samples, {n}, must be non-negative." for a negative count.
std::vector<int64_t> sampled_frames(int64_t n_frames, int64_t frames);

// The positions of one frame that the in-memory sampled pass evaluates, from the frame's
// training-mask entries: at most `per_frame` of them, strided evenly over the valid ones
// (every position when all are valid, at floor(i * P / take)), always the first valid one.
// REQUIRES: per_frame >= 1.
std::vector<int64_t> sampled_positions(std::span<const uint8_t> frame_mask, int64_t per_frame);

}  // namespace zema::encoder
