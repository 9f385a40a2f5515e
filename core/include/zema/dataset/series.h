// The observed time series of one pixel across a dataset's chunks: every stored frame, all
// bands or a chosen list. Each chunk that holds the pixel decodes its stored frames there;
// frames two temporal chunks both store are blended with the seam weights of window reads,
// a frame in which a chunk's kept values are not all finite counting nothing from that chunk.
// Frames no chunk supplies stay NaN; bands a frame's sensor did not measure get the missing
// fill. Stateless; borrows its dataset through StitchSource for the call, caller's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zema/dataset/stitch.h"

namespace zema::dataset {

struct SeriesPlan {
  int64_t row = 0, col = 0;                   // the global pixel, unchecked against the grid
  std::optional<std::vector<int64_t>> bands;  // none: all bands
  int64_t frames = 0;                         // T of the result: the dataset's frames
  int64_t n_bands = 0;                        // C of the result
  int64_t size() const { return frames * n_bands; }
};

// The pixel of exactly one of `rowcol` and `latlng` (resolve_point's errors) and the
// (frames, C) shape. `bands`: positions in the order wanted, negative from the end; none or
// empty: all bands.
SeriesPlan plan_series(const StitchSource& ds, const std::optional<std::vector<double>>& rowcol,
                       const std::optional<std::vector<double>>& latlng,
                       std::optional<std::vector<int64_t>> bands);

// Writes the (frames, C) series into `out` (plan.size() values). A band position outside a
// chunk's bands is IndexError; a chunk whose series does not have its stored frame count is
// ValueError; decoder errors pass unchanged.
void series_into(const StitchSource& ds, const SeriesPlan& plan, std::span<float> out);

}  // namespace zema::dataset
