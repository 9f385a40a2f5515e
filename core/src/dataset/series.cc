/*
 * Reads one pixel over the dataset's frames for the chosen bands, blending the chunks that store
 * it. plan_series resolves the pixel and bands and checks the size; series_into takes that plan
 * with the same dataset and a buffer of frames x bands floats. Decoded chunks add weighted sums
 * per frame, which are divided by the summed weights at the end. Frames without a usable
 * contribution stay NaN, and a last pass puts the fill value in bands the frame's sensor did not
 * observe.
 */
#include "zema/dataset/series.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "stitch_detail.h"
#include "zema/base/error.h"

namespace zema::dataset {

SeriesPlan plan_series(const StitchSource& ds, const std::optional<std::vector<double>>& rowcol,
                       const std::optional<std::vector<double>>& latlng,
                       std::optional<std::vector<int64_t>> bands) {
  SeriesPlan p;
  // The pixel is not checked against the grid. One outside it finds no chunk in series_into and
  // reads as NaN.
  std::tie(p.row, p.col) = resolve_point(ds.meta, rowcol, latlng);
  p.frames = ds.meta.n_frames();
  p.n_bands = ds.meta.n_bands();
  p.bands = detail::band_selection(std::move(bands), p.n_bands, 1);
  if (p.bands) p.n_bands = static_cast<int64_t>(p.bands->size());
  // Called for its overflow check; the result is not needed.
  detail::checked_size({p.frames, p.n_bands});
  return p;
}

void series_into(const StitchSource& ds, const SeriesPlan& plan, std::span<float> out) {
  // Done first so that the early returns below leave a defined result.
  std::fill(out.begin(), out.end(), std::numeric_limits<float>::quiet_NaN());
  if (plan.n_bands == 0) return;  // nothing to decode
  // Time is left open, so the chunks of every temporal segment at this pixel come back.
  const std::vector<const format::ChunkEntry*> candidates =
      ds.manifest.chunks_for_point({{"y", plan.row}, {"x", plan.col}});
  if (candidates.empty()) return;  // no fill either: nothing holds the pixel

  const int64_t frames = plan.frames, height = ds.meta.height(), width = ds.meta.width();
  const Halo halo{ds.manifest.overlap, ds.manifest.t_overlap};
  const size_t c = static_cast<size_t>(plan.n_bands);
  std::vector<float> acc(out.size(), 0.0f), wsum(static_cast<size_t>(frames), 0.0f);
  // What one chunk passes from plan to run to finish, found again by its index.
  struct Part {
    ChunkExtent ext;
    int64_t local_row = 0, local_col = 0;
    int64_t chunk_bands = 0;
    std::vector<size_t> cols;
    std::vector<float> series;
  };
  std::vector<Part> parts(candidates.size());
  detail::DecodeJobs jobs;
  // One pixel's frames: a worker thread would cost more than the decode.
  jobs.side_by_side = false;
  jobs.count = candidates.size();
  jobs.entry = [&](size_t i) -> const format::ChunkEntry& { return *candidates[i]; };
  jobs.plan = [&](size_t i, ChunkDecode& d) -> size_t {
    const format::ChunkEntry& entry = *candidates[i];
    Part& part = parts[i];
    part.ext = chunk_extent(entry, frames, height, width, halo);
    const int64_t st0 = part.ext.stored_t.lo, st1 = part.ext.stored_t.hi;
    // Local rows count from the first stored row, which is the core start less the overlap but not
    // below 0. With core [3, 6) and overlap 1, pixel row 4 is local row 2.
    part.local_row =
        plan.row - std::max<int64_t>(0, detail::sat_sub(part.ext.core_y.lo, halo.overlap));
    part.local_col =
        plan.col - std::max<int64_t>(0, detail::sat_sub(part.ext.core_x.lo, halo.overlap));
    const SeriesShape shape = d.plan_pixel_series(part.local_row, part.local_col);
    const int64_t stored = std::max<int64_t>(st1 - st0, 0);
    // The finish step indexes the series by the manifest's extent, so a shorter decode would be
    // read past its end.
    if (shape.frames != stored) {
      throw ValueError(fmt::format(
          "chunk {} holds {} frames at pixel ({}, {}) where its manifest extent stores {}; the "
          "container is inconsistent",
          detail::chunk_label(entry), shape.frames, plan.row, plan.col, stored));
    }
    if (plan.bands) {
      part.cols = detail::band_columns(*plan.bands, shape.bands, 1);
    } else {
      if (shape.bands != plan.n_bands) {
        throw ValueError(fmt::format(
            "chunk {} decodes {} bands where the dataset has {}; the container is inconsistent",
            detail::chunk_label(entry), shape.bands, plan.n_bands));
      }
      for (size_t k = 0; k < c; ++k) part.cols.push_back(k);
    }
    part.chunk_bands = shape.bands;
    part.series.resize(detail::checked_size({shape.frames, shape.bands}));
    // The size feeds the batch limit of run_decodes, though with side_by_side off a batch is one
    // chunk anyway.
    return part.series.size() * sizeof(float);
  };
  jobs.run = [&](size_t i, ChunkDecode& d) {
    d.run_pixel_series(parts[i].local_row, parts[i].local_col, parts[i].series);
  };
  // Chunks blend in manifest order, as the sums always ran.
  jobs.finish = [&](size_t i) {
    const Part& part = parts[i];
    const ChunkExtent& ext = part.ext;
    const int64_t st0 = ext.stored_t.lo, st1 = ext.stored_t.hi;
    const size_t cb = static_cast<size_t>(part.chunk_bands);
    for (int64_t t = st0; t < st1; ++t) {
      const float* row = &part.series[static_cast<size_t>(t - st0) * cb];
      // Just the requested bands are tested. One of them being NaN or infinite drops the whole
      // frame from this chunk, while a NaN in another band does not matter.
      const bool valid = std::all_of(part.cols.begin(), part.cols.end(),
                                     [&](size_t k) { return std::isfinite(row[k]); });
      if (!valid) continue;  // weight 0: the frame takes nothing from this chunk
      const float wt =
          static_cast<float>(feather_weight(t, ext.core_t.lo, ext.core_t.hi, st0, st1));
      float* dst = &acc[static_cast<size_t>(t) * c];
      for (size_t k = 0; k < c; ++k) dst[k] += row[part.cols[k]] * wt;
      wsum[static_cast<size_t>(t)] += wt;
    }
  };
  detail::run_decodes(ds, jobs);
  for (size_t t = 0; t < static_cast<size_t>(frames); ++t) {
    // feather_weight gives at least 1e-6, so a zero sum means that no chunk had a valid frame
    // here.
    if (!(wsum[t] > 0.0f)) continue;
    for (size_t k = 0; k < c; ++k) out[t * c + k] = acc[t * c + k] / wsum[t];
  }
  // The fill needs dataset band numbers in output order, so a missing selection is spelled out as
  // the full list.
  const std::vector<int64_t> bands = detail::band_list(plan.bands, ds.meta.n_bands());
  if (bands.empty()) return;
  for (int64_t t = 0; t < frames; ++t) {
    fill_unobserved_last_axis(ds.meta, out.subspan(static_cast<size_t>(t) * c, c), t, bands);
  }
}

}  // namespace zema::dataset
