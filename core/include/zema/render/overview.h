// The geometry of a container's overview: how many pixels it has on each side, which
// full-image rows and columns it samples, and its geotransform. The pixels themselves come
// from the mosaic reader at those samples; the sidecar's bytes are core/io's (overview_tif.h).
// Pure functions; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace zema::render {

// The top-level entry that holds a container's overview.
inline constexpr const char* kOverviewSidecar = "overview.tif";

struct OverviewGrid {
  int64_t stride = 1;         // max(1, ceil(max(H, W) / max_dim)): fixes the counts only
  int64_t oh = 0, ow = 0;     // ceil(H / stride) rows, ceil(W / stride) columns
  std::vector<int64_t> rows;  // oh full-image rows, evenly spaced from 0 to H - 1
  std::vector<int64_t> cols;  // ow full-image columns, evenly spaced from 0 to W - 1
};

// The overview of an H x W image at most `max_dim` pixels on each side. ValueError
// "max_dim must be positive" for max_dim <= 0, before anything else.
OverviewGrid overview_grid(int64_t height, int64_t width, int64_t max_dim);

// The overview's transform (a, b, c, d, e, f) from the full image's: a scaled by W / ow and
// e by H / oh, the rest kept (a rotation is not rescaled). No full transform gives the
// identity, whatever the stride.
std::array<double, 6> overview_transform(const std::optional<std::array<double, 6>>& full,
                                         int64_t height, int64_t width, int64_t oh, int64_t ow);

}  // namespace zema::render
