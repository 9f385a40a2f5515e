// The fused host batch gather: fills one training batch (coords and targets) from the value,
// coordinate and time tables by the strided-pass rule of the native batch producer. Owns a TBB
// arena of the requested worker count. fill may be called from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace zema::field {

class BatchGather {
 public:
  // workers >= 1 (smaller values count as 1).
  explicit BatchGather(int workers);
  ~BatchGather();
  int workers() const { return workers_; }

  // For row i < batch: m = first + i, k = (offset + m * stride) mod positions.size(),
  // p = positions[k]; coords row i = (spatial_coords[p mod spatial_size][0..1],
  // time_values[p div spatial_size]) and targets row i = values row p (value_cols floats).
  // batch = coords.size() / 3. ValueError when a table is too small for a position or the
  // buffers disagree in rows; nothing is written then.
  void fill(std::span<const uint32_t> positions, std::span<const float> values,
            size_t value_cols, std::span<const float> spatial_coords,
            std::span<const float> time_values, uint64_t spatial_size, uint64_t first,
            uint64_t stride, uint64_t offset, std::span<float> coords,
            std::span<float> targets) const;

 private:
  int workers_;
  struct Arena;
  std::unique_ptr<Arena> arena_;
};

}  // namespace zema::field
