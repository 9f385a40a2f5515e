/*
 * Copies or flags pixels at chosen grid positions, in parallel over rows or blocks. The two grid
 * functions check both index lists before any work starts, so a bad index throws with the output
 * untouched.
 */
#include "zema/render/overview_resample.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "zema/base/error.h"

namespace zema::render {

namespace {

void check_indices(std::span<const int64_t> idx, int64_t size, const char* axis) {
  for (int64_t i : idx) {
    if (i < 0 || i >= size) {
      throw IndexError(std::string(axis) + " index " + std::to_string(i) +
                       " is outside the image of " + std::to_string(size) + " " + axis + "s");
    }
  }
}

// Calls of f may run at the same time and in any order, so each may write only to the output of
// its own i.
template <class F>
void for_rows(int64_t n, F&& f) {
  tbb::parallel_for(tbb::blocked_range<int64_t>(0, n), [&](const tbb::blocked_range<int64_t>& r) {
    for (int64_t i = r.begin(); i < r.end(); ++i) f(i);
  });
}

}  // namespace

void gather_grid_into(const float* src, int64_t h, int64_t w, int64_t c,
                      std::span<const int64_t> rows, std::span<const int64_t> cols, float* out) {
  check_indices(rows, h, "row");
  check_indices(cols, w, "column");
  const auto nc = static_cast<int64_t>(cols.size());
  for_rows(static_cast<int64_t>(rows.size()), [&](int64_t i) {
    // Pixels are interleaved, so a source row spans w * c floats and one memcpy moves all bands of
    // a pixel.
    const float* line = src + rows[i] * w * c;
    float* o = out + i * nc * c;
    for (int64_t j = 0; j < nc; ++j) {
      std::memcpy(o + j * c, line + cols[j] * c, static_cast<size_t>(c) * sizeof(float));
    }
  });
}

void invalid_at_grid_into(const bool* valid, int64_t h, int64_t w, std::span<const int64_t> rows,
                          std::span<const int64_t> cols, bool* out) {
  check_indices(rows, h, "row");
  check_indices(cols, w, "column");
  const auto nc = static_cast<int64_t>(cols.size());
  for_rows(static_cast<int64_t>(rows.size()), [&](int64_t i) {
    const bool* line = valid + rows[i] * w;
    // The meaning flips here: the input marks valid pixels, the output invalid ones.
    for (int64_t j = 0; j < nc; ++j) out[i * nc + j] = !line[cols[j]];
  });
}

void nonfinite_flags_into(const float* vals, int64_t n, int64_t c, bool* out) {
  // Pixels are handed out in blocks to keep the cost per task small; 5000 pixels make two blocks,
  // the second ending at n.
  constexpr int64_t kBlock = 4096;
  for_rows((n + kBlock - 1) / kBlock, [&](int64_t blk) {
    const int64_t end = std::min(n, (blk + 1) * kBlock);
    for (int64_t p = blk * kBlock; p < end; ++p) {
      bool bad = false;
      for (int64_t k = 0; k < c; ++k) bad = bad || !std::isfinite(vals[p * c + k]);
      out[p] = bad;
    }
  });
}

}  // namespace zema::render
