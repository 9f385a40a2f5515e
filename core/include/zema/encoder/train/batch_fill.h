// Views of sample positions and batch outputs, and the host gather that turns a list of
// sample positions into one training batch. A position p names frame p / spatial_size, spatial
// index p % spatial_size and row p of the value table, decoded in unsigned 64-bit arithmetic. The
// views borrow; the gather only reads the tables, so any number of threads may gather from them at
// once, into disjoint rows of the outputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "zema/base/worker_pool.h"
#include "zema/encoder/value_table.h"

namespace zema::encoder {

// Sample positions as stored: 32- or 64-bit, signed 64-bit read as unsigned (so a negative
// position is out of range, never a row from the end).
struct PositionList {
  const void* data = nullptr;
  int64_t size = 0;
  bool wide = false;  // false: uint32_t; true: 64-bit

  uint64_t operator[](int64_t i) const {
    return wide ? static_cast<const uint64_t*>(data)[i] : static_cast<const uint32_t*>(data)[i];
  }
  static PositionList of(std::span<const uint32_t> p) {
    return {p.data(), static_cast<int64_t>(p.size()), false};
  }
  static PositionList of(std::span<const uint64_t> p) {
    return {p.data(), static_cast<int64_t>(p.size()), true};
  }
};

// Where a batch goes: coordinate rows of (x, y, t) and target rows of `cols` values, each row
// `row_bytes` after the previous one (float16 targets as half bits, written bytewise, so
// targets held as packed 32-bit words get their halves in order, low half first).
struct BatchOut {
  float* coords = nullptr;
  int64_t coords_row_floats = 3;
  std::byte* targets = nullptr;
  int64_t targets_row_bytes = 0;
  ValueType targets_type = ValueType::kFloat32;
  int64_t rows = 0;  // rows available in both outputs
};

// The tables a gather reads.
struct GatherTables {
  ValueTable values;
  std::span<const float> spatial_coords;  // spatial_size rows of (x, y)
  std::span<const float> time_values;     // one per frame
  int64_t spatial_size = 0;
};

// Writes batch rows [start, end) for positions selected[start, end): coords (x, y, t) and the
// value row, converted to the output type. IndexError "index P is out of bounds for axis 0
// with size N" for a frame, spatial index or row outside its table; rows before the bad one
// are written.
void fill_batch_range(const GatherTables& tables, PositionList selected, const BatchOut& out,
                      int64_t start, int64_t end);

// The row ranges of a batch of `count` rows split `workers` ways: min(max(workers, 1), count)
// ranges whose bounds are k * count / w truncated, disjoint, in order, lengths within one.
std::vector<int64_t> batch_range_bounds(int64_t count, int64_t workers);

// The whole batch of selected.size rows; split into ranges over `pool` when one is given and
// more than one range results, else gathered on the calling thread. ValueError when the
// outputs have fewer rows than selected or the coordinate table is not two columns wide.
void fill_batch(const GatherTables& tables, PositionList selected, const BatchOut& out,
                WorkerPool* pool, int64_t workers);

}  // namespace zema::encoder
