/*
 * Draws training samples in proportion to a power of the model's current error on them.
 * `build_importance_sampler` gathers the valid samples in chunks, runs the model, turns each error
 * into a weight and passes the list to `sampler_from_weights`, which stores it as a two-level
 * cumulative distribution. `sample_hierarchical_cdf` then picks a block by its share of the total
 * and a sample by the running sums inside that block. Those sums are float32 and restart at each
 * block, while the totals across blocks are kept in double.
 */
#include "zema/encoder/train/importance_sampler.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "zema/base/error.h"
#include "zema/base/progress.h"
#include "zema/engine/engine_trainer.h"

namespace zema::encoder {
namespace {

// Orders NaN after every number, as a sort of the draws does.
template <class T>
bool less_nan_last(T a, T b) {
  // This test comes first so that two NaNs compare as equal; `std::sort` and `std::lower_bound`
  // need a strict ordering.
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

// The first index i of `sorted` with sorted[i] >= v (NaN sorting last).
template <class T>
int64_t left_search(std::span<const T> sorted, T v) {
  // Needs sums that never fall. In 1, 2, 4 the value 1.5 gives index 1 and 1.0 gives index 0; a
  // value above 4 gives 3, the size.
  auto it = std::lower_bound(sorted.begin(), sorted.end(), v,
                             [](T element, T value) { return less_nan_last(element, value); });
  return static_cast<int64_t>(it - sorted.begin());
}

}  // namespace

// Takes the weights by value and overwrites them with their running sums, so the list is never
// held twice here. Weights should not be negative, because the searches rely on sums that never
// fall.
SamplerRecord sampler_from_weights(std::vector<float> weights) {
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  bool nan = false;
  for (float w : weights) {
    // Tracked separately because the min and max below skip over a NaN and would not show it.
    nan |= std::isnan(w);
    lo = std::min<double>(lo, w);
    hi = std::max<double>(hi, w);
  }
  if (weights.empty()) throw ValueError("the importance sampler needs at least one valid sample");
  // One NaN or infinite weight, or no positive weight, makes the whole list uniform: 1, NaN, 2
  // becomes 1, 1, 1.
  if (nan || !std::isfinite(lo) || !std::isfinite(hi) || hi <= 0.0) {
    std::fill(weights.begin(), weights.end(), 1.0f);
  }
  SamplerRecord r;
  const int64_t n = static_cast<int64_t>(weights.size());
  const int64_t blocks = (n + kCdfBlockSize - 1) / kCdfBlockSize;
  r.block_totals.resize(static_cast<size_t>(blocks));
  r.block_cdf.resize(static_cast<size_t>(blocks));
  double running = 0.0;
  for (int64_t b = 0; b < blocks; ++b) {
    const int64_t start = b * kCdfBlockSize, end = std::min(start + kCdfBlockSize, n);
    // Restarting at each block limits rounding loss: a float32 sum that has reached 2^24 no longer
    // changes when 1 is added.
    float sum = 0.0f;
    for (int64_t i = start; i < end; ++i) {
      sum += weights[static_cast<size_t>(i)];
      weights[static_cast<size_t>(i)] = sum;
    }
    r.block_totals[static_cast<size_t>(b)] = sum;
    running += sum;
    r.block_cdf[static_cast<size_t>(b)] = running;
  }
  r.local_cdf = std::move(weights);
  return r;
}

SamplerRecord build_importance_sampler(engine::EngineTrainer& model, const GatherTables& tables,
                                       PositionList valid_positions, int64_t batch_size,
                                       double alpha) {
  const int64_t count = valid_positions.size;
  if (count <= 0) throw ValueError("the importance sampler needs at least one valid sample");
  const int64_t cols = tables.values.cols;
  // Checked before any forward pass, because the prediction buffer is sized from the table's
  // columns.
  if (model.output_dim() != cols) {
    throw ValueError(
        fmt::format("the model outputs {} values per sample, the training values "
                    "have {} columns",
                    model.output_dim(), cols));
  }
  // Four batches, held between 8192 and 65536 samples: a batch of 1000 gives 8192, 10000 gives
  // 40000 and 20000 gives 65536.
  const int64_t eval = std::max<int64_t>(8192, std::min<int64_t>(65536, 4 * batch_size));
  const int64_t rows = std::min(eval, count);
  std::vector<float> coords(static_cast<size_t>(rows * 3));
  std::vector<float> targets(static_cast<size_t>(rows * cols));
  std::vector<float> prediction(static_cast<size_t>(rows * cols));
  std::vector<float> weights(static_cast<size_t>(count));
  const float a = static_cast<float>(alpha);
  for (int64_t start = 0; start < count; start += eval) {
    check_cancel();  // a full pass over a large cube takes a while
    const int64_t n = std::min(eval, count - start);
    // The position data is untyped, so it must be cast to its real width before `start` is added,
    // or the offset would count the wrong units.
    const PositionList part =
        valid_positions.wide
            ? PositionList{static_cast<const uint64_t*>(valid_positions.data) + start, n, true}
            : PositionList{static_cast<const uint32_t*>(valid_positions.data) + start, n, false};
    BatchOut out{coords.data(),
                 3,
                 reinterpret_cast<std::byte*>(targets.data()),
                 static_cast<int64_t>(cols * sizeof(float)),
                 ValueType::kFloat32,
                 n};
    fill_batch_range(tables, part, out, 0, n);
    const size_t values = static_cast<size_t>(n * cols);
    // The last chunk may be shorter than the buffers, so the spans are cut to `n` samples; stale
    // rows from the previous chunk lie beyond them.
    model.forward(std::span<const float>(coords.data(), static_cast<size_t>(n * 3)),
                  std::span<float>(prediction.data(), values));
    for (int64_t i = 0; i < n; ++i) {
      float sum = 0.0f;
      for (int64_t j = 0; j < cols; ++j) {
        const float d = prediction[i * cols + j] - targets[i * cols + j];
        sum += d * d;
      }
      const float mse = sum / static_cast<float>(cols);
      const float clipped = std::isnan(mse) ? mse : std::max(mse, 0.0f);
      // Errors of 0.5 and -0.5 give a mean square of 0.25, and with alpha 1 a weight of about
      // 0.25. Alpha 0 gives every sample 1. The small addend keeps a perfectly predicted sample's
      // weight above zero. A NaN error survives a nonzero alpha and triggers the uniform fallback.
      weights[static_cast<size_t>(start + i)] = std::pow(clipped, a) + 1e-8f;
    }
  }
  return sampler_from_weights(std::move(weights));
}

// Calls `draw` exactly twice with the full output size, even when that is zero, so the generator
// advances by a fixed amount. The indices come out in ascending order, not in draw order.
void sample_hierarchical_cdf(const SamplerView& s, int64_t valid_count, const UniformDraws& draw,
                             std::span<int64_t> out) {
  const size_t n = out.size();
  std::vector<double> u(n);
  draw(u);
  if (s.block_cdf.empty() && n > 0) {
    throw IndexError("index -1 is out of bounds for axis 0 with size 0");
  }
  const double total = s.block_cdf.empty() ? 0.0 : s.block_cdf.back();
  const int64_t blocks = static_cast<int64_t>(s.block_totals.size());
  // (block, draw within it as float32) per sample, then ordered by block and draw.
  std::vector<std::pair<int64_t, float>> picks(n);
  for (size_t i = 0; i < n; ++i) {
    const double d = u[i] * total;
    const int64_t b = std::isnan(d) ? static_cast<int64_t>(s.block_cdf.size())
                                    : left_search<double>(s.block_cdf, d);
    // A NaN draw, or one above the last cumulative total, finds no block and must stop here before
    // it indexes `block_totals`.
    if (b >= blocks) {
      throw IndexError(fmt::format("index {} is out of bounds for axis 0 with size {}", b, blocks));
    }
    picks[i].first = b;
  }
  draw(u);
  for (size_t i = 0; i < n; ++i) {
    // Narrowed to float32 to match the running sums it is compared with. With weights 1, 1, 2 a
    // draw of 0.375 becomes 1.5 and selects index 1.
    picks[i].second =
        static_cast<float>(u[i] * s.block_totals[static_cast<size_t>(picks[i].first)]);
  }
  std::sort(picks.begin(), picks.end(), [](const auto& x, const auto& y) {
    if (x.first != y.first) return x.first < y.first;
    return less_nan_last(x.second, y.second);
  });
  const int64_t local_size = static_cast<int64_t>(s.local_cdf.size());
  for (size_t i = 0; i < n; ++i) {
    const int64_t start = picks[i].first * s.block_size;
    // The last block is usually short, so its end is capped by both the sample count and the
    // stored sums.
    const int64_t end = std::min({start + s.block_size, valid_count, local_size});
    const std::span<const float> block =
        start < end
            ? s.local_cdf.subspan(static_cast<size_t>(start), static_cast<size_t>(end - start))
            : std::span<const float>();
    // A search that runs off the end of the last block would give `valid_count`, one too many; the
    // minimum brings it back to the last sample.
    out[i] = std::min(start + left_search<float>(block, picks[i].second), valid_count - 1);
  }
}

std::vector<float> flatten_hierarchical_cdf(const SamplerView& s, int64_t valid_count) {
  const int64_t n = std::clamp<int64_t>(valid_count, 0, static_cast<int64_t>(s.local_cdf.size()));
  std::vector<float> cdf(s.local_cdf.begin(), s.local_cdf.begin() + n);
  // Block 0 needs no offset. Each later block adds the total of those before it: after a block
  // summing to 1048576, a local sum of 5 becomes 1048581.
  for (size_t b = 1; b < s.block_cdf.size(); ++b) {
    const int64_t start = static_cast<int64_t>(b) * s.block_size;
    const int64_t end = std::min(start + s.block_size, n);
    const float offset = static_cast<float>(s.block_cdf[b - 1]);
    for (int64_t i = start; i < end; ++i) cdf[static_cast<size_t>(i)] += offset;
  }
  return cdf;
}

}  // namespace zema::encoder
