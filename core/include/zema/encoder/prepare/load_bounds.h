// The bounds a loaded dataset must keep before anything is allocated or trained for it: its
// shape, its value range and the pixel block of its model. Sizes come from files and from
// outside loaders, so each is checked once, where it enters the compressor. The extents are
// those a reader accepts for one chunk, so nothing is encoded that cannot be decoded.
// Stateless functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace zema::encoder {

inline constexpr int64_t kMaxCubeExtent = int64_t{1} << 20;  // frames, rows or columns
inline constexpr int64_t kMaxCubeBands = 256;                // bands per pixel of one field
inline constexpr int64_t kMaxCubeValues = int64_t{1} << 48;  // T * H * W * C
inline constexpr int64_t kMaxBlockEdge = 16;                 // rows or columns of a block

// Throws ValueError naming the shape when an extent leaves 1..kMaxCubeExtent, the band count
// leaves 1..kMaxCubeBands, or the cube holds more than kMaxCubeValues values.
void check_cube_shape(int64_t frames, int64_t height, int64_t width, int64_t bands);

// Throws ValueError with the size and the limit when a Zarr volume read whole (values of
// `value_bytes` each and a no-data flag per pixel) needs more memory than the process can
// get (zema/base/resources.h), naming `store` and the streaming load as the remedy.
// REQUIRES: the shape passed check_cube_shape.
void require_memory_for_zarr_load(const std::string& store, int64_t frames, int64_t height,
                                  int64_t width, int64_t bands, int64_t value_bytes);

// Throws ValueError unless both ends are finite and vmin < vmax: the range is a
// normalisation's end points, so an empty or reversed one would corrupt every value.
void check_value_range(double vmin, double vmax);

// Throws ValueError unless both block edges lie in 1..kMaxBlockEdge.
void check_block_size(int64_t rows, int64_t cols);

}  // namespace zema::encoder
