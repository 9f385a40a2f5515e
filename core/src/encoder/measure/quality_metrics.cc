/*
 * Turns running error sums into per-band RMSE, MAE and maximum, and picks the frames and positions
 * a sampled measurement looks at. Sums from separate parts are merged first; one of two builders
 * then divides them by a count, either shared by the bands or one per band, and to_json writes the
 * finished record. The samplers use no randomness and return ascending indices, so equal inputs
 * give equal samples.
 */
#include "zema/encoder/measure/quality_metrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "zema/base/error.h"

namespace zema::encoder {

// The loop runs over this object's bands, so other must hold at least as many.
void ErrorSums::merge(const ErrorSums& other) {
  for (size_t b = 0; b < sq.size(); ++b) {
    sq[b] += other.sq[b];
    abs[b] += other.abs[b];
    // A NaN maximum stays NaN, as numpy's maximum keeps it.
    if (other.max[b] > max[b] || std::isnan(other.max[b])) max[b] = other.max[b];
  }
}

Json MetricsRecord::to_json() const {
  Json bands_json = Json::array();
  for (const BandMetrics& b : bands) {
    Json entry = {{"rmse", b.rmse}, {"mae", b.mae}, {"max", b.max}};
    // The per-band count appears in the JSON only when the builder set it: metrics_record leaves
    // it out, metrics_record_per_band fills it in.
    if (b.n_valid) entry["n_valid"] = *b.n_valid;
    bands_json.push_back(std::move(entry));
  }
  return Json{{"unit", "physical"},
              {"source", source},
              {"n_valid", n_valid},
              {"bands", std::move(bands_json)}};
}

std::optional<MetricsRecord> metrics_record(std::span<const double> sq, std::span<const double> abs,
                                            std::span<const double> max, int64_t count,
                                            std::string source) {
  // Without a positive count there is no mean to give, so the caller gets no record instead of a
  // division by zero.
  if (count <= 0) return std::nullopt;
  MetricsRecord r{std::move(source), count, {}};
  const double n = static_cast<double>(count);
  for (size_t b = 0; b < sq.size(); ++b) {
    if (b >= abs.size() || b >= max.size()) {
      throw IndexError(fmt::format("index {} is out of bounds for axis 0 with size {}", b,
                                   std::min(abs.size(), max.size())));
    }
    r.bands.push_back({std::sqrt(sq[b] / n), abs[b] / n, max[b], std::nullopt});
  }
  return r;
}

MetricsRecord metrics_record_per_band(const ErrorSums& sums, std::span<const int64_t> counts,
                                      int64_t total, std::string source) {
  MetricsRecord r{std::move(source), total, {}};
  for (size_t b = 0; b < sums.bands(); ++b) {
    // A band with no counted values divides by 1, so zero sums give 0 and not NaN, while the
    // record still shows the true count of 0.
    const double n = static_cast<double>(std::max<int64_t>(counts[b], 1));
    r.bands.push_back({std::sqrt(sums.sq[b] / n), sums.abs[b] / n, sums.max[b], counts[b]});
  }
  return r;
}

std::string frame_count_text(int64_t n) {
  return fmt::format("{} {}", n, n == 1 ? "frame" : "frames");
}

std::vector<int64_t> sampled_frames(int64_t n_frames, int64_t frames) {
  const int64_t k = std::min(n_frames, frames);
  if (k < 0) throw ValueError(fmt::format("Number of samples, {}, must be non-negative.", k));
  std::vector<int64_t> out;
  out.reserve(static_cast<size_t>(k));
  // numpy.linspace's arithmetic: i * step from 0, the last value exactly frames - 1.
  const double last = static_cast<double>(frames - 1);
  // One sample has no spacing and would divide by zero here. For 3 of 6 frames the step is 5 / 2 =
  // 2.5, giving 0, 2.5 and 5.
  const double step = k > 1 ? last / static_cast<double>(k - 1) : 0.0;
  for (int64_t i = 0; i < k; ++i) {
    const double v = (k > 1 && i == k - 1) ? last : static_cast<double>(i) * step;
    out.push_back(static_cast<int64_t>(std::nearbyint(v)));  // ties to even
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<int64_t> sampled_positions(std::span<const uint8_t> frame_mask, int64_t per_frame) {
  const uint64_t p = frame_mask.size();
  uint64_t v = 0;
  for (uint8_t m : frame_mask) v += m != 0;
  const uint64_t take = std::min<uint64_t>(static_cast<uint64_t>(per_frame), v);
  std::vector<int64_t> out;
  out.reserve(take);
  if (v == p && take < p) {
    // With every position valid, rank and position are the same number, so no list of valid
    // positions is built.
    for (uint64_t i = 0; i < take; ++i) out.push_back(static_cast<int64_t>(i * p / take));
    return out;
  }
  std::vector<int64_t> valid;
  valid.reserve(v);
  for (uint64_t s = 0; s < p; ++s) {
    if (frame_mask[s] != 0) valid.push_back(static_cast<int64_t>(s));
  }
  if (take >= v) return valid;
  // Picks by rank among the valid positions: with 5 valid and 2 taken, the ranks are 0 * 5 / 2 = 0
  // and 1 * 5 / 2 = 2.
  for (uint64_t i = 0; i < take; ++i) out.push_back(valid[i * v / take]);
  return out;
}

}  // namespace zema::encoder
