// Per-output loss weights of the band-wise relative MSE: weight_j proportional to span_j^2 /
// power_j, where span_j is the physical range of output j's band and power_j the mean square
// of its physical values over the valid samples, normalised to mean 1. A trainer given these
// weights minimises the sum over outputs of the squared physical error relative to each
// output's power. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "zema/encoder/train/batch_fill.h"

namespace zema::encoder {

struct RelativeLossWeights {
  std::vector<float> weights;      // one per output, mean 1
  std::vector<double> band_power;  // mean square of the physical value, at least 1e-4
  double relative_scale = 0.0;     // mean of the weights before normalisation
};

// ValueError "MSE_RRMSE is not supported together with use_log" when `use_log`.
void check_relative_loss_log(bool use_log);

// `ranges` holds R rows of (minimum, maximum); output j uses row j mod R. ValueError when
// use_log (first), when the output count is not a multiple of R, and when every band's span
// is zero (no output could be weighted). Reads the valid rows in chunks of 1000000.
RelativeLossWeights relative_loss_weights(const ValueTable& values, PositionList valid_positions,
                                          std::span<const double> ranges, bool use_log);

}  // namespace zema::encoder
