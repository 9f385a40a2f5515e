/*
 * Guards that run ahead of loading a dataset: they check the cube's shape, the memory a full load
 * needs, the value range and the block size. The shape, range and block checks throw ValueError
 * with the offending values in the text; the memory check hands its estimate to require_memory.
 */
#include "zema/encoder/prepare/load_bounds.h"

#include <fmt/format.h>

#include <cmath>

#include "zema/base/error.h"
#include "zema/base/json.h"
#include "zema/base/resources.h"
#include "zema/io/zarr_source.h"

namespace zema::encoder {

void check_cube_shape(int64_t frames, int64_t height, int64_t width, int64_t bands) {
  auto extent_ok = [](int64_t n) { return n >= 1 && n <= kMaxCubeExtent; };
  const std::string shape = fmt::format("({}, {}, {}, {})", frames, height, width, bands);
  if (!extent_ok(frames) || !extent_ok(height) || !extent_ok(width) || bands < 1 ||
      bands > kMaxCubeBands) {
    throw ValueError(fmt::format(
        "dataset shape {} is out of range: frames, rows and columns must lie in 1..{}, bands "
        "in 1..{}",
        shape, kMaxCubeExtent, kMaxCubeBands));
  }
  // Each factor is at most 2^20 (bands 2^8), so the partial products cannot overflow.
  const int64_t pixels = frames * height * width;
  // Dividing the limit avoids a further product, and bands is at least 1 here. Rounding down loses
  // nothing: for whole numbers, pixels * bands exceeds the limit exactly when pixels exceeds the
  // quotient.
  if (pixels > kMaxCubeValues / bands) {
    throw ValueError(
        fmt::format("dataset shape {} holds more than {} values", shape, kMaxCubeValues));
  }
}

void require_memory_for_zarr_load(const std::string& store, int64_t frames, int64_t height,
                                  int64_t width, int64_t bands, int64_t value_bytes) {
  // Nothing is validated here, and a negative extent would wrap to a huge unsigned number, so the
  // shape should have passed check_cube_shape.
  const uint64_t pixels =
      static_cast<uint64_t>(frames) * static_cast<uint64_t>(height) * static_cast<uint64_t>(width);
  // The estimate is all values plus one byte per pixel: 2 x 3 x 4 pixels with 5 bands of 4 bytes
  // need 480 + 24 = 504 bytes.
  require_memory(
      fmt::format("loading the Zarr volume ({}, {}, {}, {}) of {} into memory", frames, height,
                  width, bands, io::redact_uri(store)),
      pixels * static_cast<uint64_t>(bands) * static_cast<uint64_t>(value_bytes) + pixels,
      "stream the store with load_dataset_zarr_streaming instead");
}

void check_value_range(double vmin, double vmax) {
  // Equal ends are refused as well, so vmax - vmin is positive for any accepted range.
  if (!std::isfinite(vmin) || !std::isfinite(vmax) || !(vmin < vmax)) {
    throw ValueError(fmt::format(
        "valid_range must be two finite numbers (vmin, vmax) with vmin < vmax, got ({}, {})",
        float_repr(vmin), float_repr(vmax)));
  }
}

void check_block_size(int64_t rows, int64_t cols) {
  if (rows < 1 || rows > kMaxBlockEdge || cols < 1 || cols > kMaxBlockEdge) {
    throw ValueError(
        fmt::format("block_size edges must lie in 1..{}, got ({}, {})", kMaxBlockEdge, rows, cols));
  }
}

}  // namespace zema::encoder
