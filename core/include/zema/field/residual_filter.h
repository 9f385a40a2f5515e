// The 1x1 residual filter of the residual pass: splits a batch of residual rows into sparse
// corrections (every value whose magnitude is not below its band's threshold) and per-band
// error sums before and after correction. Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zema::field {

struct ResidualFilterResult {
  std::vector<int64_t> positions;  // position * bands + band of each correction, row-major
  std::vector<float> values;       // the residual of each correction
  // Per band, over all finite residuals (before) and over what stays uncorrected (after;
  // corrected values count as 0).
  std::vector<double> sq_before, abs_before, max_before;
  std::vector<double> sq_after, abs_after, max_after;
};

// residuals: positions.size() rows of thresholds.size() bands. Non-finite residuals are never
// corrections and add nothing to the sums. ValueError when the sizes disagree.
ResidualFilterResult residual_filter_1x1(std::span<const int64_t> positions,
                                         std::span<const float> residuals,
                                         std::span<const float> thresholds);

}  // namespace zema::field
