/*
 * Assembles dataset-wide masks and residual frames from the corrections of single chunks. Each
 * function walks the manifest, keeps the chunks whose core holds the requested frame or pixels,
 * and asks the source for those chunks. Corrections work in support-window coordinates, so global
 * indices are shifted by the stored start, and only core pixels are placed, leaving margins to the
 * neighbour that owns them. Masks are read by handing over a zeroed buffer and testing it for NaN,
 * which becomes 1. Places no chunk covers read as masked in the whole-frame and pixel-series
 * functions, but as unmasked in the decimated one.
 */
#include "zema/dataset/mosaic_masks.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "zema/base/error.h"

namespace zema::dataset {

namespace {

// The chunk's core inside its support window, in the reader's numbering, checked against
// what the reader holds so the unchecked corrections are never indexed past the chunk.
struct LocalCore {
  int64_t r0, c0, h, w;  // the core's window in reader pixels
};

LocalCore local_core(const format::ChunkEntry& entry, const ChunkExtent& ext,
                     const reader::ChunkGeometry& g, int64_t local_t) {
  g.require_shape();
  // A core that starts at column 4 in a support starting at 2 gets c0 = 2; a core of [4, 8) gives
  // w = 4.
  const LocalCore lc{ext.core_y.lo - ext.stored_y.lo, ext.core_x.lo - ext.stored_x.lo,
                     ext.core_y.hi - ext.core_y.lo, ext.core_x.hi - ext.core_x.lo};
  if (local_t < 0 || local_t >= g.frames || lc.r0 + lc.h > g.height || lc.c0 + lc.w > g.width) {
    throw ValueError("chunk " + chunk_key_repr(entry.id) + " holds " + std::to_string(g.frames) +
                     " frames of " + std::to_string(g.height) + "x" + std::to_string(g.width) +
                     " pixels, fewer than its support window in the manifest");
  }
  return lc;
}

// Half-open: [4, 8) holds 4 but not 8, so a pixel on a seam belongs to one of two adjoining cores.
bool holds(IndexRange r, int64_t i) { return i >= r.lo && i < r.hi; }

}  // namespace

void composite_mask_into(const MosaicView& v, MosaicSource& source, int64_t t,
                         std::span<uint8_t> out) {
  const int64_t width = v.meta.width();
  // Starting from 1 leaves regions without a chunk masked; each chunk found overwrites its own
  // core.
  std::fill(out.begin(), out.end(), uint8_t{1});
  std::vector<float> frame;
  for (const format::ChunkEntry& entry : v.manifest.chunks) {
    const ChunkExtent ext = checked_extent(v, entry);
    if (!holds(ext.core_t, t)) continue;
    std::shared_ptr<MosaicChunk> chunk = source.chunk(entry);
    reader::Corrections* corr = chunk->corrections();
    const bool masked = corr != nullptr && corr->has_mask();
    // Without a mask only the core's size matters, so the offsets stay 0 and the chunk's geometry
    // is not consulted.
    LocalCore lc{0, 0, ext.core_y.hi - ext.core_y.lo, ext.core_x.hi - ext.core_x.lo};
    // The buffer is reused between chunks and must be zeroed, or NaNs of the previous one would
    // show up as masked pixels here.
    frame.assign(static_cast<size_t>(lc.h * lc.w), 0.0f);
    if (masked) {
      // Frames are counted from the support's start, not the core's: global frame 4 in a support
      // starting at 2 is local frame 2.
      lc = local_core(entry, ext, chunk->geometry(), t - ext.stored_t.lo);
      corr->mask_window(t - ext.stored_t.lo, lc.r0, lc.c0, lc.h, lc.w, 1, frame);
    }
    for (int64_t i = 0; i < lc.h; ++i) {
      uint8_t* dst = out.data() + (ext.core_y.lo + i) * width + ext.core_x.lo;
      for (int64_t j = 0; j < lc.w; ++j) dst[j] = std::isnan(frame[i * lc.w + j]) ? 1 : 0;
    }
  }
}

void composite_mask_decimated_into(const MosaicView& v, MosaicSource& source,
                                   std::optional<int64_t> t, std::span<const int64_t> rows,
                                   std::span<const int64_t> cols, std::span<uint8_t> out) {
  std::fill(out.begin(), out.end(), uint8_t{0});
  // Without a frame there is nothing to look up, so the result is all zeros and no chunk is
  // loaded.
  if (!t) return;
  const size_t n_c = cols.size();
  std::vector<int64_t> pr, pc, yp, xp;
  std::vector<float> vals;
  for (const format::ChunkEntry& entry : v.manifest.chunks) {
    const ChunkExtent ext = checked_extent(v, entry);
    if (!holds(ext.core_t, *t)) continue;
    yp.clear();
    xp.clear();
    for (size_t i = 0; i < rows.size(); ++i) {
      // Stores positions in the request rather than row numbers, so unsorted or repeated rows each
      // get their own output cell.
      if (holds(ext.core_y, rows[i])) yp.push_back(static_cast<int64_t>(i));
    }
    for (size_t j = 0; j < cols.size(); ++j) {
      if (holds(ext.core_x, cols[j])) xp.push_back(static_cast<int64_t>(j));
    }
    // Tested before source.chunk(), so chunks the request does not touch are not loaded.
    if (yp.empty() || xp.empty()) continue;
    std::shared_ptr<MosaicChunk> chunk = source.chunk(entry);
    reader::Corrections* corr = chunk->corrections();
    if (corr == nullptr || !corr->has_mask()) continue;
    const int64_t local_t = *t - ext.stored_t.lo;
    // Called for its checks alone; the returned window is not needed for point lookups.
    local_core(entry, ext, chunk->geometry(), local_t);
    pr.clear();
    pc.clear();
    for (int64_t i : yp) {
      for (int64_t j : xp) {
        pr.push_back(rows[i] - ext.stored_y.lo);
        pc.push_back(cols[j] - ext.stored_x.lo);
      }
    }
    vals.assign(pr.size(), 0.0f);
    corr->mask_points(local_t, pr, pc, 1, vals.data(), 1);
    // The values come back in the order the points were pushed, so these loops must nest exactly
    // as those above.
    size_t k = 0;
    for (int64_t i : yp) {
      for (int64_t j : xp) out[i * n_c + j] = std::isnan(vals[k++]) ? 1 : 0;
    }
  }
}

void composite_pixel_mask_series_into(const MosaicView& v, MosaicSource& source, int64_t row,
                                      int64_t col, std::span<uint8_t> out) {
  std::fill(out.begin(), out.end(), uint8_t{1});
  const auto frames = static_cast<int64_t>(out.size());
  std::vector<float> series;
  for (const format::ChunkEntry& entry : v.manifest.chunks) {
    const ChunkExtent ext = checked_extent(v, entry);
    if (!holds(ext.core_y, row) || !holds(ext.core_x, col)) continue;
    std::shared_ptr<MosaicChunk> chunk = source.chunk(entry);
    reader::Corrections* corr = chunk->corrections();
    // Both ends are clamped to the length of out, so a core reaching past it writes only the part
    // that fits, possibly nothing.
    const int64_t lo = std::min(ext.core_t.lo, frames), hi = std::min(ext.core_t.hi, frames);
    if (corr == nullptr || !corr->has_mask()) {
      std::fill(out.begin() + lo, out.begin() + hi, uint8_t{0});
      continue;
    }
    const reader::ChunkGeometry& g = chunk->geometry();
    // Checks the first core frame only; later ones are guarded by the comparison with g.frames in
    // the loop, and frames the chunk lacks stay 1.
    local_core(entry, ext, g, ext.core_t.lo - ext.stored_t.lo);
    series.assign(static_cast<size_t>(g.frames), 0.0f);
    corr->mask_pixel_series(row - ext.stored_y.lo, col - ext.stored_x.lo, 1, series);
    for (int64_t ft = lo; ft < hi; ++ft) {
      const int64_t local = ft - ext.stored_t.lo;
      if (local < g.frames) out[ft] = std::isnan(series[local]) ? 1 : 0;
    }
  }
}

// Returns true if at least one chunk supplied a residual frame; pixels without one stay 0.
bool composite_residual_into(const MosaicView& v, MosaicSource& source, int64_t t,
                             std::span<float> out) {
  const int64_t width = v.meta.width(), bands = v.meta.n_bands();
  std::fill(out.begin(), out.end(), 0.0f);
  bool any = false;
  std::vector<float> frame;
  for (const format::ChunkEntry& entry : v.manifest.chunks) {
    const ChunkExtent ext = checked_extent(v, entry);
    if (!holds(ext.core_t, t)) continue;
    std::shared_ptr<MosaicChunk> chunk = source.chunk(entry);
    reader::Corrections* corr = chunk->corrections();
    if (corr == nullptr || !chunk->has_residuals()) continue;
    const reader::ChunkGeometry& g = chunk->geometry();
    const int64_t local_t = t - ext.stored_t.lo;
    const LocalCore lc = local_core(entry, ext, g, local_t);
    // The band count is the stride of both buffers below, so a mismatch would shift every value
    // after the first pixel.
    if (g.bands != bands) {
      throw ValueError("chunk " + chunk_key_repr(entry.id) + " corrects " +
                       std::to_string(g.bands) + " bands; the dataset has " +
                       std::to_string(bands));
    }
    frame.assign(static_cast<size_t>(g.height * g.width * bands), 0.0f);
    if (!corr->residual_frame(local_t, bands, frame)) continue;
    for (int64_t i = 0; i < lc.h; ++i) {
      // The source is addressed by the chunk's full width, margins included, the destination by
      // the dataset's width.
      const float* src = frame.data() + ((lc.r0 + i) * g.width + lc.c0) * bands;
      float* dst = out.data() + ((ext.core_y.lo + i) * width + ext.core_x.lo) * bands;
      std::copy_n(src, lc.w * bands, dst);
    }
    any = true;
  }
  return any;
}

}  // namespace zema::dataset
