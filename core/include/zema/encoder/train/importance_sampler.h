// The error-weighted sampler of host-fed training: one pass of the model over every valid
// sample gives each sample the weight max(mse, 0)^alpha + 1e-8, kept as a two-level
// cumulative distribution (float32 running sums restarted every 2^20 samples, float64 block
// totals), from which batches of sample indices are drawn with replacement.
// A record is built once and never changed afterwards, so a producer thread may draw from it
// while the training thread builds the next one. Sample index i names valid_positions[i].
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "zema/encoder/train/batch_fill.h"

namespace zema::engine {
class EngineTrainer;
}

namespace zema::encoder {

inline constexpr int64_t kCdfBlockSize = int64_t{1} << 20;

struct SamplerRecord {
  std::vector<float> local_cdf;      // per block, the inclusive running sum of its weights
  std::vector<double> block_cdf;     // inclusive running sum of block_totals
  std::vector<double> block_totals;  // last local_cdf entry of each block, widened
  int64_t block_size = kCdfBlockSize;
};

// A record held elsewhere (a caller's arrays).
struct SamplerView {
  std::span<const float> local_cdf;
  std::span<const double> block_cdf;
  std::span<const double> block_totals;
  int64_t block_size = kCdfBlockSize;

  static SamplerView of(const SamplerRecord& r) {
    return {r.local_cdf, r.block_cdf, r.block_totals, r.block_size};
  }
};

// Fills its span with independent doubles uniform in [0, 1).
using UniformDraws = std::function<void(std::span<double>)>;

// Evaluates `model` over every valid sample in batches of max(8192, min(65536, 4 * batch))
// rows. Weights that hold a NaN or an infinity, or whose maximum is not positive, become 1.0
// everywhere (uniform). ValueError for no valid sample or a model whose output count differs
// from the value columns; the model's errors and a cancel (check_cancel, between evaluation
// batches) propagate.
SamplerRecord build_importance_sampler(engine::EngineTrainer& model, const GatherTables& tables,
                                       PositionList valid_positions, int64_t batch_size,
                                       double alpha);

// The sampler over given weights (the last steps of the build): the uniform fallback, then
// the block running sums. `weights` becomes local_cdf.
SamplerRecord sampler_from_weights(std::vector<float> weights);

// Draws out.size() sample indices, non-decreasing: draw(block choices) first, then
// draw(positions within the chosen blocks), each exactly once and for out.size() values (also
// when that is 0). Indices above valid_count - 1 are lowered to it. IndexError when the
// record cannot answer a draw (no blocks, or a NaN total).
void sample_hierarchical_cdf(const SamplerView& sampler, int64_t valid_count,
                             const UniformDraws& draw, std::span<int64_t> out);

// The distribution as one float32 array of valid_count entries: block b's local sums plus
// block_cdf[b - 1] rounded to float32.
std::vector<float> flatten_hierarchical_cdf(const SamplerView& sampler, int64_t valid_count);

}  // namespace zema::encoder
