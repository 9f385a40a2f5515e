/*
 * Computes one loss weight per model output for a relative error, from the mean squared physical
 * value of each output over the valid samples. Stored values are scaled back through their band's
 * range, squared and averaged, and each weight is the squared span over that power, normalised so
 * the weights average 1. The removed factor is returned as `relative_scale`.
 */
#include "zema/encoder/train/loss_weights.h"

#include <fmt/format.h>

#include <algorithm>

#include "zema/base/error.h"

namespace zema::encoder {

void check_relative_loss_log(bool use_log) {
  if (use_log) throw ValueError("MSE_RRMSE is not supported together with use_log");
}

RelativeLossWeights relative_loss_weights(const ValueTable& values, PositionList valid,
                                          std::span<const double> ranges, bool use_log) {
  check_relative_loss_log(use_log);
  const int64_t outputs = values.cols;
  const int64_t bands = static_cast<int64_t>(ranges.size() / 2);
  // Testing for zero bands first avoids a modulo by zero. Outputs cycle through the bands: with 2
  // bands, outputs 0 and 2 share band 0.
  if (bands == 0 || outputs % bands != 0) {
    throw ValueError("MSE_RRMSE output dimension does not match band data ranges");
  }
  std::vector<double> lo(static_cast<size_t>(outputs)), span(static_cast<size_t>(outputs));
  bool any_span = false;
  for (int64_t j = 0; j < outputs; ++j) {
    const int64_t r = j % bands;
    lo[j] = ranges[2 * r];
    span[j] = ranges[2 * r + 1] - ranges[2 * r];
    any_span |= span[j] != 0.0;
  }
  // With no span at all every weight would be 0 / 0.
  if (!any_span) {
    throw ValueError(
        "MSE_RRMSE needs at least one band whose data range has a positive span; every band "
        "range is a single value");
  }
  std::vector<double> power(static_cast<size_t>(outputs), 0.0);
  // Partial sums per chunk limit rounding drift; another chunk size can change the last bits of
  // the result.
  constexpr int64_t kChunk = 1000000;
  std::vector<double> chunk_sum(static_cast<size_t>(outputs));
  for (int64_t start = 0; start < valid.size; start += kChunk) {
    const int64_t end = std::min(start + kChunk, valid.size);
    std::fill(chunk_sum.begin(), chunk_sum.end(), 0.0);
    for (int64_t i = start; i < end; ++i) {
      const uint64_t p = valid[i];
      if (p >= static_cast<uint64_t>(values.rows)) {
        throw IndexError(
            fmt::format("index {} is out of bounds for axis 0 with size {}", p, values.rows));
      }
      for (int64_t j = 0; j < outputs; ++j) {
        // For a range of 10 to 30, a stored 0.5 becomes 0.5 * 20 + 10 = 20.
        const double physical =
            static_cast<double>(values.at(static_cast<int64_t>(p), j)) * span[j] + lo[j];
        chunk_sum[j] += physical * physical;
      }
    }
    for (int64_t j = 0; j < outputs; ++j) power[j] += chunk_sum[j];
  }
  RelativeLossWeights out;
  const double count = static_cast<double>(std::max<int64_t>(valid.size, 1));
  out.band_power.resize(static_cast<size_t>(outputs));
  std::vector<double> raw(static_cast<size_t>(outputs));
  double sum = 0.0;
  for (int64_t j = 0; j < outputs; ++j) {
    // The floor avoids dividing by zero for an all-zero band or an empty valid list.
    out.band_power[j] = std::max(power[j] / count, 1e-4);
    raw[j] = span[j] * span[j] / out.band_power[j];
    sum += raw[j];
  }
  out.relative_scale = sum / static_cast<double>(outputs);
  out.weights.resize(static_cast<size_t>(outputs));
  for (int64_t j = 0; j < outputs; ++j) {
    // Raw values 1 and 3 have scale 2 and give weights 0.5 and 1.5. A band with no span gets 0.
    out.weights[j] = static_cast<float>(raw[j] / out.relative_scale);
  }
  return out;
}

}  // namespace zema::encoder
