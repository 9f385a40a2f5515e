// The accumulation kernel of residual filtering: per-band float64 error sums of a run of
// residual rows and the offsets of the values that need a correction, compiled for every
// instruction set Highway supports and chosen at run time. A plain header with no SIMD
// types; the kernel has a scalar twin used as the reference in tests. Stateless; safe from
// any thread.
//
// Residuals are rows of `width` columns laid end to end; per-column vectors are passed tiled:
// repeated to tile_entries(width) entries, so that entry e of a row-aligned run uses tile entry
// e % tile_entries(width) and every vector of lanes reads one contiguous piece of the tile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <numeric>
#include <vector>

namespace zema::field {

// The tile length for rows of `width` values: a whole number of rows and a multiple of every
// vector width in floats (16 lanes at most).
inline size_t tile_entries(size_t width) { return std::lcm(width, size_t{16}); }

// Per-tile-entry float64 sums of one run of residuals: index t of each array gathers the
// entries e with e % tile == t. Non-finite residuals count nowhere. With thresholds, a finite
// residual whose magnitude is not below thresholds[t] is a correction: it counts before but
// not after, and its offset e is appended to `corrected` in ascending order.
struct TileSums {
  explicit TileSums(size_t tile)
      : sq(tile),
        abs(tile),
        max(tile),
        sq_after(tile),
        abs_after(tile),
        max_after(tile),
        finite(tile) {}
  size_t tile() const { return sq.size(); }
  void clear();
  std::vector<double> sq, abs, max;                    // before correction
  std::vector<double> sq_after, abs_after, max_after;  // after (corrections count as exact)
  std::vector<float> finite;                           // finite residuals (exact below 2^24)
};

// REQUIRES: at most 2^24 values per tile entry; thresholds null or tile entries.
void accumulate_errors(const float* r, size_t count, const float* thresholds, TileSums& sums,
                       std::vector<uint32_t>& corrected);
void accumulate_errors_scalar(const float* r, size_t count, const float* thresholds, TileSums& sums,
                              std::vector<uint32_t>& corrected);

}  // namespace zema::field
