// Parallel loops of the mosaic over the rows of a chunk's grid. Every task writes its own
// rows only, so the bytes do not depend on the number of threads.
#pragma once

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstdint>
#include <span>

namespace zema::dataset::mosaic_rows {

// Queries per task: small enough to spread a chunk's grid, large enough that a task's work
// outweighs its scheduling.
inline constexpr int64_t kTaskQueries = 8192;

// body(i) for every row i in [0, rows) of a grid `cols` wide.
template <class F>
void each_row(int64_t rows, int64_t cols, F&& body) {
  if (rows <= 0) return;
  const auto grain =
      static_cast<size_t>(std::max<int64_t>(1, kTaskQueries / std::max<int64_t>(cols, 1)));
  tbb::parallel_for(tbb::blocked_range<size_t>(0, static_cast<size_t>(rows), grain),
                    [&](const tbb::blocked_range<size_t>& r) {
                      for (size_t i = r.begin(); i < r.end(); ++i) body(static_cast<int64_t>(i));
                    });
}

// body(sub) over consecutive pieces of `values`, each a whole number of `stride` values.
template <class T, class F>
void each_piece(std::span<T> values, int64_t stride, F&& body) {
  const auto step = static_cast<size_t>(std::max<int64_t>(stride, 1));
  const size_t n = values.size() / step;
  tbb::parallel_for(tbb::blocked_range<size_t>(0, n, static_cast<size_t>(kTaskQueries)),
                    [&](const tbb::blocked_range<size_t>& r) {
                      body(values.subspan(r.begin() * step, (r.end() - r.begin()) * step));
                    });
}

}  // namespace zema::dataset::mosaic_rows
