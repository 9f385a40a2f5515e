/*
 * Keeps training samples in a list of pools and copies batches of coordinates and targets out of
 * the selected one. A batch also returns its row numbers; passing those rows to record_errors
 * stores an error per sample, refresh_cdf turns the errors into cumulative weights, and
 * gather_random can then draw by importance. Recorded errors have no effect on draws until
 * refresh_cdf has run. Gathering, recording and both CDF methods act on the selected pool, so the
 * selection must not change between taking a batch and recording its errors.
 */
#include "zema/field/training_pool.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "zema/base/error.h"
#include "zema/base/float16.h"

namespace zema::field {
namespace {

// Scrambles a 64-bit value so that neighbouring inputs such as seed + 0 and seed + 1 give
// unrelated outputs. The arithmetic relies on unsigned wraparound.
uint64_t splitmix64(uint64_t z) {
  z += 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

// Appends a pool with explicit coordinates, three floats per sample, and selects it at once.
// Returns the new pool's sample count. The infinite errors mark samples as not trained yet, which
// refresh_cdf looks for.
size_t TrainingPools::upload(std::span<const float> coords, std::span<const float> targets) {
  Pool p;
  p.coords.assign(coords.begin(), coords.end());
  p.targets.assign(targets.begin(), targets.end());
  p.errors.assign(p.size(), std::numeric_limits<float>::infinity());
  pools_.push_back(std::move(p));
  selected_ = pools_.size() - 1;
  return pools_.back().size();
}

// Appends a pool that stores a position per sample instead of coordinates; sample_row derives
// those later. All checks run before the pool is built, so a rejected call leaves the existing
// pools and the selection as they were. Unlike upload, it returns the number of pools and selects
// the new one only when it is the first.
size_t TrainingPools::append_indexed(std::span<const uint32_t> positions,
                                     std::span<const uint32_t> words, bool float16,
                                     std::span<const float> time_values, int64_t spatial_size,
                                     int64_t grid_width) {
  if (spatial_size < 1 || grid_width < 1 || grid_width > spatial_size) {
    throw ValueError(fmt::format(
        "spatial_size and grid_width must satisfy 1 <= grid_width <= spatial_size, got {} and {}",
        spatial_size, grid_width));
  }
  const size_t n = positions.size();
  const size_t values = n * static_cast<size_t>(output_dim_);
  // Two half floats share a word, so an odd count rounds up: 3 values need 2 words, and the upper
  // half of the last is ignored.
  const size_t expected = float16 ? (values + 1) / 2 : values;
  if (words.size() != expected) {
    throw ValueError(fmt::format("targets have {} words, expected {} for {} samples of {} outputs",
                                 words.size(), expected, n, output_dim_));
  }
  // A position is frame * spatial_size + pixel, which makes frames * spatial_size the first
  // invalid one. With no frames the limit is 0 and any position is rejected. This check is what
  // lets sample_row index times without one.
  const uint64_t limit = static_cast<uint64_t>(time_values.size()) *
                         static_cast<uint64_t>(spatial_size);
  for (size_t i = 0; i < n; ++i) {
    if (positions[i] >= limit) {
      throw ValueError(fmt::format(
          "sample position {} lies beyond {} frames of {} pixels", positions[i],
          time_values.size(), spatial_size));
    }
  }
  Pool p;
  p.indexed = true;
  p.positions.assign(positions.begin(), positions.end());
  p.times.assign(time_values.begin(), time_values.end());
  p.spatial_size = spatial_size;
  p.grid_width = grid_width;
  p.targets.resize(values);
  for (size_t k = 0; k < values; ++k) {
    if (float16) {
      // The low half comes first: value 4 is the low 16 bits of words[2], value 5 the high 16
      // bits.
      const uint32_t w = words[k / 2];
      p.targets[k] = half_to_float(static_cast<uint16_t>((k % 2 == 0) ? w & 0xFFFFu : w >> 16));
    } else {
      p.targets[k] = std::bit_cast<float>(words[k]);
    }
  }
  p.errors.assign(n, std::numeric_limits<float>::infinity());
  pools_.push_back(std::move(p));
  if (pools_.size() == 1) selected_ = 0;
  return pools_.size();
}

size_t TrainingPools::select(int64_t index) {
  if (index < 0 || static_cast<size_t>(index) >= pools_.size()) {
    throw IndexError(fmt::format("training pool index {} out of range for {} pools", index,
                                 pools_.size()));
  }
  selected_ = static_cast<size_t>(index);
  return pools_[selected_].size();
}

const TrainingPools::Pool& TrainingPools::selected() const {
  if (pools_.empty()) {
    throw RuntimeError(
        "no resident training pool; call upload_training_pool or append_indexed_training_pool "
        "first");
  }
  return pools_[selected_];
}

// Installs a caller's CDF for the selected pool. It need not end at 1, because gather_random
// scales its draw by the last entry. Equal neighbours give a sample no width: with 1, 1, 3 the
// middle sample is not drawn.
size_t TrainingPools::update_cdf(std::span<const float> cdf) {
  Pool& p = selected();
  if (cdf.size() != p.size()) {
    throw ValueError(fmt::format("importance CDF has {} values, the pool holds {} samples",
                                 cdf.size(), p.size()));
  }
  float prev = 0.0f;
  for (float c : cdf) {
    if (!std::isfinite(c) || c < prev) {
      throw ValueError("importance CDF must be finite and non-decreasing from 0");
    }
    prev = c;
  }
  if (!(prev > 0.0f)) throw ValueError("importance CDF must end above 0");
  p.cdf.assign(cdf.begin(), cdf.end());
  return p.cdf.size();
}

// Rebuilds the CDF from the recorded errors, each weighted as error to the power alpha_. With
// alpha_ 1 and errors 0.5, infinity, 2, the untrained sample counts as 2 and the CDF becomes about
// 0.5, 2.5, 4.5.
size_t TrainingPools::refresh_cdf() {
  Pool& p = selected();
  // Samples not trained yet get the largest error seen, so they are drawn early.
  float seen = 0.0f;
  for (float e : p.errors) {
    if (std::isfinite(e)) seen = std::max(seen, e);
  }
  // With no positive error recorded, untrained samples fall back to 1, so a fresh pool is drawn
  // uniformly.
  const float unseen = seen > 0.0f ? seen : 1.0f;
  p.cdf.resize(p.size());
  double acc = 0.0;
  for (size_t k = 0; k < p.size(); ++k) {
    float e = std::isfinite(p.errors[k]) ? p.errors[k] : unseen;
    // The small offset keeps a sample with zero error from getting zero weight when alpha_ is
    // positive. An alpha_ of 0 makes each weight 1. Summing in double limits the rounding that
    // builds up over a large pool.
    acc += std::pow(static_cast<double>(e) + 1e-12, alpha_);
    p.cdf[k] = static_cast<float>(acc);
  }
  return p.cdf.size();
}

// Takes effect at the next refresh_cdf; CDFs already built keep their old weights.
void TrainingPools::set_alpha(double alpha) {
  if (!std::isfinite(alpha) || alpha < 0.0) {
    throw ValueError(fmt::format("importance alpha must be finite and >= 0, got {}", alpha));
  }
  alpha_ = alpha;
}

// Leaves alpha_ and draws_ alone, so the random sequence continues instead of restarting.
void TrainingPools::clear() {
  pools_.clear();
  selected_ = 0;
}

size_t TrainingPools::total() const {
  size_t t = 0;
  for (const Pool& p : pools_) t += p.size();
  return t;
}

// Writes sample k as output_dim_ targets and three coordinates. For an indexed pool with
// spatial_size 6 and grid_width 3, position 10 is pixel 4 of frame 1, that is column 1, row 1 of a
// grid 2 high. The 0.5 picks the pixel centre, giving 1.5 / 3 = 0.5 and 1.5 / 2 = 0.75, followed
// by times[1].
void TrainingPools::sample_row(const Pool& p, size_t k, float* coord, float* target) const {
  const size_t od = static_cast<size_t>(output_dim_);
  std::copy_n(p.targets.data() + k * od, od, target);
  if (!p.indexed) {
    std::copy_n(p.coords.data() + k * 3, 3, coord);
    return;
  }
  const uint64_t pos = p.positions[k];
  const uint64_t ss = static_cast<uint64_t>(p.spatial_size);
  const uint64_t gw = static_cast<uint64_t>(p.grid_width);
  const uint64_t s = pos % ss;
  // Rounds up so that a partly filled last row still counts as a row.
  const uint64_t height = (ss + gw - 1) / gw;
  coord[0] = (static_cast<float>(s % gw) + 0.5f) / static_cast<float>(gw);
  coord[1] = (static_cast<float>(s / gw) + 0.5f) / static_cast<float>(height);
  coord[2] = p.times[pos / ss];
}

const TrainingPools::Pool& TrainingPools::begin_batch(size_t batch, std::vector<float>& coords,
                                                      std::vector<float>& targets,
                                                      std::vector<uint32_t>& rows) const {
  const Pool& p = selected();
  // Both gather methods rely on this: an empty pool would make gather_range take a remainder by
  // zero and gather_random compute size - 1 below zero.
  if (p.size() == 0) throw RuntimeError("the selected training pool is empty");
  coords.resize(batch * 3);
  targets.resize(batch * static_cast<size_t>(output_dim_));
  rows.resize(batch);
  return p;
}

// Walks the pool in fixed steps and wraps at its end: 5 samples with start 3 and stride 2 give
// rows 3, 0, 2, 4, 1.
void TrainingPools::gather_range(uint64_t start, uint64_t stride, size_t batch,
                                 std::vector<float>& coords, std::vector<float>& targets,
                                 std::vector<uint32_t>& rows) const {
  const Pool& p = begin_batch(batch, coords, targets, rows);
  const size_t size = p.size();
  const uint64_t s = stride % size, b = start % size;
  for (size_t i = 0; i < batch; ++i) {
    // (start + i * stride) mod size without overflow.
    const size_t k = static_cast<size_t>((b + (static_cast<unsigned __int128>(i) * s) % size) % size);
    rows[i] = static_cast<uint32_t>(k);
    sample_row(p, k, coords.data() + i * 3, targets.data() + i * static_cast<size_t>(output_dim_));
  }
}

void TrainingPools::gather_random(size_t batch, bool importance, std::vector<float>& coords,
                                  std::vector<float>& targets, std::vector<uint32_t>& rows) {
  const Pool& p = begin_batch(batch, coords, targets, rows);
  const size_t size = p.size();
  // Each call advances draws_, so successive batches differ, while the same sequence of calls
  // repeats the same draws.
  const uint64_t seed = splitmix64(++draws_ * 0xD1B54A32D192ED03ull);
  // Without a CDF of matching size, an importance request quietly becomes a uniform draw.
  const bool by_cdf = importance && p.cdf.size() == size;
  for (size_t i = 0; i < batch; ++i) {
    // Keeps the top 53 bits, as many as a double holds exactly, and scales them into [0, 1).
    const double u = static_cast<double>(splitmix64(seed + i) >> 11) * 0x1.0p-53;
    size_t k;
    if (by_cdf) {
      const float target = static_cast<float>(u * p.cdf.back());
      // Finds the first entry strictly above the target. With CDF 0.5, 2.5, 4.5 and u = 0.5 the
      // target is 2.25, which selects row 1.
      k = static_cast<size_t>(std::upper_bound(p.cdf.begin(), p.cdf.end(), target) -
                              p.cdf.begin());
      // Rounding to float can lift the target to the last entry itself; upper_bound then returns
      // the end, one past the last row.
      k = std::min(k, size - 1);
    } else {
      k = std::min(static_cast<size_t>(u * static_cast<double>(size)), size - 1);
    }
    rows[i] = static_cast<uint32_t>(k);
    sample_row(p, k, coords.data() + i * 3, targets.data() + i * static_cast<size_t>(output_dim_));
  }
}

// Skips rows out of range and non-finite errors, so a diverged sample keeps its previous error. A
// row that occurs twice keeps the later value.
void TrainingPools::record_errors(std::span<const uint32_t> rows,
                                  std::span<const float> row_errors) {
  if (pools_.empty()) return;
  Pool& p = pools_[selected_];
  for (size_t i = 0; i < rows.size() && i < row_errors.size(); ++i) {
    if (rows[i] < p.errors.size() && std::isfinite(row_errors[i])) p.errors[rows[i]] = row_errors[i];
  }
}

}  // namespace zema::field
