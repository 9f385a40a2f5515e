/*
 * Fills one training batch by stepping through a list of positions with a stride, wrapping at the
 * list's end, and looking each position up in the spatial, time and value tables. After the size
 * checks, fill makes two parallel passes in the object's own TBB arena. Both derive a row's
 * position from the same lambda: the first tests ranges, the second copies.
 */
#include "zema/field/batch_gather.h"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "zema/base/error.h"

namespace zema::field {

struct BatchGather::Arena {
  explicit Arena(int n) : arena(n) {}
  tbb::task_arena arena;
};

// A worker count below 1 becomes 1. The arena is sized from workers_, so workers_ has to be
// declared before arena_ in the class.
BatchGather::BatchGather(int workers)
    : workers_(std::max(1, workers)), arena_(std::make_unique<Arena>(workers_)) {}

// Defined here because unique_ptr needs the complete Arena type to delete it.
BatchGather::~BatchGather() = default;

void BatchGather::fill(std::span<const uint32_t> positions, std::span<const float> values,
                       size_t value_cols, std::span<const float> spatial_coords,
                       std::span<const float> time_values, uint64_t spatial_size,
                       uint64_t first, uint64_t stride, uint64_t offset,
                       std::span<float> coords, std::span<float> targets) const {
  if (coords.size() % 3 != 0) throw ValueError("coords buffer must have 3 columns");
  const size_t batch = coords.size() / 3;
  if (targets.size() != batch * value_cols) {
    throw ValueError(fmt::format("targets buffer holds {} values, expected {} x {}",
                                 targets.size(), batch, value_cols));
  }
  if (batch == 0) return;
  if (positions.empty()) throw ValueError("no valid positions to gather from");
  if (spatial_size == 0 || spatial_coords.size() < spatial_size * 2) {
    throw ValueError(fmt::format("spatial_coords must hold spatial_size = {} rows of 2",
                                 spatial_size));
  }
  if (value_cols == 0 || values.size() % value_cols != 0) {
    throw ValueError("values must have value_cols columns");
  }
  const uint64_t value_rows = values.size() / value_cols;
  const uint64_t count = positions.size();
  // Check every row first so a bad table writes nothing.
  const uint64_t s = stride % count, o = offset % count, f = first % count;
  // Row i reads positions[(offset + (first + i) * stride) mod count]. With count 10, first 8,
  // stride 3 and offset 4, row 5 has m = 13 % 10 = 3 and k = (4 + 9) % 10 = 3. The 128-bit product
  // keeps m * s from wrapping when count is large.
  auto position_of = [&](size_t i) {
    unsigned __int128 m = (static_cast<unsigned __int128>(f) + i) % count;
    uint64_t k = static_cast<uint64_t>((o + (m * s) % count) % count);
    return positions[k];
  };
  std::atomic<bool> bad{false};
  arena_->arena.execute([&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, batch, 4096), [&](const auto& r) {
      bool local_bad = false;
      for (size_t i = r.begin(); i < r.end(); ++i) {
        const uint64_t p = position_of(i);
        // A position packs time and space as time row * spatial_size + spatial row.
        if (p >= value_rows || p / spatial_size >= time_values.size()) local_bad = true;
      }
      // Relaxed order is enough, since parallel_for joins its tasks before the flag is read.
      if (local_bad) bad.store(true, std::memory_order_relaxed);
    });
  });
  if (bad.load()) {
    throw ValueError("a valid position lies beyond the value or time tables");
  }
  arena_->arena.execute([&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, batch, 4096), [&](const auto& r) {
      for (size_t i = r.begin(); i < r.end(); ++i) {
        const uint64_t p = position_of(i);
        const uint64_t sp = p % spatial_size;
        coords[i * 3] = spatial_coords[sp * 2];
        coords[i * 3 + 1] = spatial_coords[sp * 2 + 1];
        coords[i * 3 + 2] = time_values[p / spatial_size];
        std::copy_n(values.data() + p * value_cols, value_cols, targets.data() + i * value_cols);
      }
    });
  });
}

}  // namespace zema::field
