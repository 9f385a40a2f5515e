/*
 * Packs residual corrections, given as global positions and values, into one byte string: a zero
 * length for the main block, then either a single zero byte or a chunked tail with one record per
 * frame. pack_outliers checks positions and values before it quantizes for the records, visits
 * them through the permutation from ascending_order, and cuts that order into one run per frame.
 * Quotients come from the given band scales or, without them, from a step computed for each frame.
 * The error left by rounding and clipping is gathered on the way, per band and per correction.
 */
#include "zema/codec/residual_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "zema/base/error.h"
#include "zema/base/le.h"

namespace zema::codec {
namespace {

constexpr int64_t kMaxField = std::numeric_limits<int32_t>::max();

// The order in which to visit the corrections: ascending position (stable). Sorted input,
// what the fast residual path returns, needs no permutation.
std::vector<uint64_t> ascending_order(std::span<const int64_t> positions) {
  // Indices are sorted instead of the data, so a position stays paired with its value and errors
  // can be written back in the caller's order.
  std::vector<uint64_t> order(positions.size());
  std::iota(order.begin(), order.end(), uint64_t{0});
  if (!std::is_sorted(positions.begin(), positions.end())) {
    std::stable_sort(order.begin(), order.end(),
                     [&](uint64_t a, uint64_t b) { return positions[a] < positions[b]; });
  }
  return order;
}

}  // namespace

void check_outlier_layout(const CubeShape& shape) {
  // T stops one lower because the tail holds T + 1 record offsets, and that count has to fit as
  // well.
  if (shape.T > kMaxField - 1 || shape.H > kMaxField || shape.W > kMaxField ||
      shape.C > kMaxField) {
    throw ValueError(fmt::format(
        "Residual cube ({}, {}, {}, {}) does not fit the outlier layout's 32-bit fields", shape.T,
        shape.H, shape.W, shape.C));
  }
  if (shape.frame_values() >= kMaxOutlierFrameValues) {
    throw ValueError(fmt::format(
        "A frame of {} x {} x {} = {} values is too large for residual corrections: their "
        "positions are stored as 32-bit deltas, so a frame must hold fewer than 2^31 values; "
        "save this cube in smaller chunks",
        shape.H, shape.W, shape.C, shape.frame_values()));
  }
}

PackedOutliers pack_outliers(std::span<const int64_t> positions, std::span<const float> values,
                             const CubeShape& shape, std::span<const double> band_scales) {
  if (positions.size() != values.size()) {
    throw ValueError(
        fmt::format("{} residual positions were given {} values", positions.size(), values.size()));
  }
  const auto C = static_cast<size_t>(shape.C);
  const bool native = !band_scales.empty();
  if (native) {
    if (band_scales.size() != C) {
      throw ValueError(
          fmt::format("{} band scales were given for {} bands", band_scales.size(), C));
    }
    for (double s : band_scales) {
      // The scales become divisors below, so zero, NaN or infinity would spoil the quotients.
      if (!(s > 0.0) || !std::isfinite(s)) {
        throw ValueError(fmt::format("Band scale {} is not a positive finite number", s));
      }
    }
  }
  PackedOutliers out;
  out.sq_error.assign(C, 0.0);
  out.abs_error.assign(C, 0.0);
  out.max_error.assign(C, 0.0);
  out.count = positions.size();
  out.errors.assign(positions.size(), 0.0);
  append_u32_le(out.payload, 0);  // the main block is always empty
  if (positions.empty()) {
    append_u8(out.payload, 0);
    return out;
  }
  check_outlier_layout(shape);

  const std::vector<uint64_t> order = ascending_order(positions);
  const uint64_t stride = shape.frame_values();
  const uint64_t limit = shape.values();
  double vmax = 0.0;
  // -1 matches no valid position, as negatives are refused first. Ascending order makes duplicates
  // neighbours, so remembering one position is enough to find them.
  int64_t prev = -1;
  for (uint64_t k : order) {
    const int64_t p = positions[k];
    if (p < 0 || static_cast<uint64_t>(p) >= limit) {
      throw ValueError(
          fmt::format("Residual position {} lies outside the cube ({}, {}, {}, {}) of {} values", p,
                      shape.T, shape.H, shape.W, shape.C, limit));
    }
    if (p == prev) throw ValueError(fmt::format("Residual position {} is given twice", p));
    prev = p;
    const double v = values[k];
    if (!std::isfinite(v)) {
      throw ValueError(fmt::format("Residual correction at position {} is not finite", p));
    }
    vmax = std::max(vmax, std::fabs(v));
  }
  out.value_scale = std::max(vmax / 32767.0, 1e-6);

  // One element type serves the whole payload, so the largest quotient must be known before the
  // first record is written. At scale 0.5, a value of 63.5 gives 127 and keeps int8, while 64
  // gives 128 and moves everything to int16.
  double qmax = 0.0;
  if (native) {
    for (uint64_t k = 0; k < positions.size(); ++k) {
      const double q = std::nearbyint(static_cast<double>(values[k]) /
                                      band_scales[static_cast<size_t>(positions[k]) % C]);
      qmax = std::max(qmax, std::fabs(q));
    }
  }
  out.elem = native && qmax <= 127.0 ? ResidualElem::kInt8 : ResidualElem::kInt16;
  const double lo = out.elem == ResidualElem::kInt8 ? -128.0 : -32768.0;
  const double hi = out.elem == ResidualElem::kInt8 ? 127.0 : 32767.0;

  std::vector<std::string> records(static_cast<size_t>(shape.T));
  std::vector<int64_t> local;
  std::vector<int16_t> stored;
  size_t i = 0;
  for (int64_t t = 0; t < shape.T; ++t) {
    const uint64_t end_pos = static_cast<uint64_t>(t + 1) * stride;
    // The run [i, j) holds this frame's corrections. With 30 values per frame, sorted positions 0,
    // 3, 29, 31 give frame 0 the first three.
    size_t j = i;
    while (j < order.size() && static_cast<uint64_t>(positions[order[j]]) < end_pos) ++j;
    if (j == i) {
      records[static_cast<size_t>(t)] = empty_frame_record();
      continue;
    }
    const uint64_t base = static_cast<uint64_t>(t) * stride;
    double step = 1.0;
    if (!native) {
      double m = 0.0;
      for (size_t k = i; k < j; ++k)
        m = std::max(m, std::fabs(static_cast<double>(values[order[k]])));
      // The frame's largest magnitude maps to 32767; the floor avoids dividing by zero when all
      // its values are zero.
      step = std::max(m / 32767.0, 1e-6);
    }
    local.resize(j - i);
    stored.resize(j - i);
    for (size_t k = i; k < j; ++k) {
      const int64_t lp = positions[order[k]] - static_cast<int64_t>(base);
      // A frame holds a whole number of C-sized groups, so the local position gives the same band
      // as the global one used for qmax.
      const size_t c = static_cast<size_t>(lp) % C;
      const double v = values[order[k]];
      const double divisor = native ? band_scales[c] : step;
      double q = std::nearbyint(v / divisor);
      // With band scales a quotient can pass int16: 40000 at scale 1 is stored as 32767, leaving
      // an error of 7233.
      if (q < lo || q > hi) {
        q = std::clamp(q, lo, hi);
        ++out.clipped;
      }
      out.errors[order[k]] = v - q * divisor;
      const double e = std::fabs(v - q * divisor);
      out.sq_error[c] += e * e;
      out.abs_error[c] += e;
      out.max_error[c] = std::max(out.max_error[c], e);
      local[k - i] = lp;
      stored[k - i] = static_cast<int16_t>(q);
    }
    std::string& r = records[static_cast<size_t>(t)];
    r = write_frame_record(local, stored, static_cast<float>(step), out.elem);
    // scale f32, Lp, position block, n, Lv, value block.
    const uint32_t lp_len = read_u32_le(r, 4, "frame record");
    out.position_bytes += lp_len;
    out.value_bytes += r.size() - 16 - lp_len;
    i = j;
  }
  out.payload += write_chunked_v1(shape, records);
  return out;
}

}  // namespace zema::codec
