/*
 * Gathers training batches: each selected position is split into a spatial index and a frame, and
 * its coordinates and value row are copied into the output, converting between float32 and float16
 * where the types differ. fill_batch checks the buffers and cuts the rows into ranges, which run
 * on a pool or on the calling thread.
 */
#include "zema/encoder/train/batch_fill.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "zema/base/error.h"
#include "zema/base/float16.h"

namespace zema::encoder {
namespace {

[[noreturn]] void out_of_bounds(uint64_t index, int64_t size) {
  throw IndexError(fmt::format("index {} is out of bounds for axis 0 with size {}", index, size));
}

}  // namespace

// Fills output rows start to end - 1 and touches no others.
void fill_batch_range(const GatherTables& t, PositionList selected, const BatchOut& out,
                      int64_t start, int64_t end) {
  const uint64_t spatial = static_cast<uint64_t>(t.spatial_size);
  const int64_t coord_rows = static_cast<int64_t>(t.spatial_coords.size() / 2);
  const int64_t frames = static_cast<int64_t>(t.time_values.size());
  const int64_t cols = t.values.cols;
  const bool same_type = t.values.type == out.targets_type;
  const size_t in_row_bytes = static_cast<size_t>(cols) * t.values.element_bytes();
  const auto* values = static_cast<const std::byte*>(t.values.data);
  for (int64_t r = start; r < end; ++r) {
    const uint64_t p = selected[r];
    // With 4 cells a frame, position 5 is cell 1 of frame 1.
    const uint64_t s = p % spatial, f = p / spatial;
    // All three bounds are tested before the row is written. The order decides the message: a
    // position past both the time table and the values reports its frame.
    if (s >= static_cast<uint64_t>(coord_rows)) out_of_bounds(s, coord_rows);
    if (f >= static_cast<uint64_t>(frames)) out_of_bounds(f, frames);
    if (p >= static_cast<uint64_t>(t.values.rows)) out_of_bounds(p, t.values.rows);
    float* c = out.coords + r * out.coords_row_floats;
    c[0] = t.spatial_coords[2 * s];
    c[1] = t.spatial_coords[2 * s + 1];
    c[2] = t.time_values[f];
    std::byte* dst = out.targets + r * out.targets_row_bytes;
    const std::byte* src = values + p * in_row_bytes;
    if (same_type) {
      std::memcpy(dst, src, in_row_bytes);
    } else if (out.targets_type == ValueType::kFloat16) {
      for (int64_t j = 0; j < cols; ++j) {
        float v;
        // memcpy avoids assuming that the byte pointers are aligned for their type.
        std::memcpy(&v, src + 4 * j, 4);
        const uint16_t h = float_to_half(v);
        std::memcpy(dst + 2 * j, &h, 2);
      }
    } else {
      for (int64_t j = 0; j < cols; ++j) {
        uint16_t h;
        std::memcpy(&h, src + 2 * j, 2);
        const float v = half_to_float(h);
        std::memcpy(dst + 4 * j, &v, 4);
      }
    }
  }
}

std::vector<int64_t> batch_range_bounds(int64_t count, int64_t workers) {
  // Never more ranges than rows, so none is empty; a count of 0 gives no bounds at all.
  const int64_t w = std::min(std::max<int64_t>(workers, 1), count);
  std::vector<int64_t> bounds;
  if (w <= 0) return bounds;
  const double step = static_cast<double>(count) / static_cast<double>(w);
  bounds.reserve(static_cast<size_t>(w) + 1);
  // Truncation spreads the remainder: 10 rows over 3 workers start at 0, 3 and 6. The last bound
  // is the count itself, free of rounding.
  for (int64_t k = 0; k < w; ++k) bounds.push_back(static_cast<int64_t>(k * step));
  bounds.push_back(count);
  return bounds;
}

void fill_batch(const GatherTables& tables, PositionList selected, const BatchOut& out,
                WorkerPool* pool, int64_t workers) {
  if (tables.spatial_coords.size() % 2 != 0) {
    throw ValueError("spatial_coords must have exactly 2 columns");
  }
  // Checked before any range starts, so a refused call writes nothing.
  if (out.rows < selected.size) {
    throw ValueError(fmt::format("batch buffers hold {} rows, {} positions were selected", out.rows,
                                 selected.size));
  }
  const std::vector<int64_t> bounds = batch_range_bounds(selected.size, workers);
  const int64_t ranges = static_cast<int64_t>(bounds.size()) - 1;
  if (ranges <= 0) return;
  if (pool == nullptr || ranges == 1) {
    fill_batch_range(tables, selected, out, 0, selected.size);
    return;
  }
  // Ranges cover disjoint output rows, so the tasks need no lock between them.
  pool->run(ranges,
            [&](int64_t k) { fill_batch_range(tables, selected, out, bounds[k], bounds[k + 1]); });
}

}  // namespace zema::encoder
