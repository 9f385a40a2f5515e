// Packing of sparse residual corrections into the residual payload that residual_payload.h
// reads (docs/residual-payload.md): an empty main block and a "chunked_v1" tail of one frame
// record per frame, each record's positions as int32 deltas and its values as small integers,
// either in whole steps of a per-band scale ("native") or of one scale per frame
// ("perframe_int16"). Corrections that do not fit the layout are refused before anything is
// built. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "zema/codec/residual_payload.h"

namespace zema::codec {

// The largest frame (H * W * C values) whose local positions fit int32 deltas.
inline constexpr uint64_t kMaxOutlierFrameValues = uint64_t{1} << 31;

struct PackedOutliers {
  std::string payload;                       // the whole residual section
  ResidualElem elem = ResidualElem::kInt16;  // the stored integers: kInt8 or kInt16
  uint64_t count = 0;                        // corrections stored
  double value_scale = 1.0;                  // max(max |value| / 32767, 1e-6); 1 without any
  uint64_t position_bytes = 0;               // all position blocks together
  uint64_t value_bytes = 0;                  // all value blocks together
  uint64_t clipped = 0;                      // integers clipped to the element's range
  // Per band, over the stored corrections, the quantisation error value - q * step (float64):
  // sum of squares, sum of magnitudes, largest magnitude. C entries each.
  std::vector<double> sq_error, abs_error, max_error;
  // value - q * step of every correction, in the order given.
  std::vector<double> errors;
};

// Throws ValueError unless a (T, H, W, C) cube fits the tail's int32 fields and a frame's
// local positions fit int32 deltas (H * W * C below 2^31).
void check_outlier_layout(const CubeShape& shape);

// Packs corrections at value indices ((t * H + y) * W + x) * C + c of `shape`, in any order.
// `band_scales` empty: "perframe_int16", q = rint(v / s_t) with s_t = max(max |v| of frame t
// / 32767, 1e-6) stored in the record; otherwise "native", q = rint(v / band_scales[c]) with
// record scale 1, as int8 when every |q| is at most 127, else int16 (clipped, and counted).
// Rounding is to nearest, ties to even, in float64.
// Throws ValueError for a layout check_outlier_layout refuses, positions and values of
// different lengths, a position outside the cube or given twice, a value that is not finite,
// or band scales that are not C positive finite numbers.
PackedOutliers pack_outliers(std::span<const int64_t> positions, std::span<const float> values,
                             const CubeShape& shape, std::span<const double> band_scales);

}  // namespace zema::codec
