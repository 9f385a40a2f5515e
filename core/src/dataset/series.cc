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
  std::tie(p.row, p.col) = resolve_point(ds.meta, rowcol, latlng);
  p.frames = ds.meta.n_frames();
  p.n_bands = ds.meta.n_bands();
  p.bands = detail::band_selection(std::move(bands), p.n_bands, 1);
  if (p.bands) p.n_bands = static_cast<int64_t>(p.bands->size());
  detail::checked_size({p.frames, p.n_bands});
  return p;
}

void series_into(const StitchSource& ds, const SeriesPlan& plan, std::span<float> out) {
  std::fill(out.begin(), out.end(), std::numeric_limits<float>::quiet_NaN());
  if (plan.n_bands == 0) return;  // nothing to decode
  const std::vector<const format::ChunkEntry*> candidates =
      ds.manifest.chunks_for_point({{"y", plan.row}, {"x", plan.col}});
  if (candidates.empty()) return;  // no fill either: nothing holds the pixel

  const int64_t frames = plan.frames, height = ds.meta.height(), width = ds.meta.width();
  const Halo halo{ds.manifest.overlap, ds.manifest.t_overlap};
  const size_t c = static_cast<size_t>(plan.n_bands);
  std::vector<float> acc(out.size(), 0.0f), wsum(static_cast<size_t>(frames), 0.0f);
  std::vector<float> series;
  for (const format::ChunkEntry* entry : candidates) {
    const ChunkExtent ext = chunk_extent(*entry, frames, height, width, halo);
    const int64_t st0 = ext.stored_t.lo, st1 = ext.stored_t.hi;
    const int64_t local_row =
        plan.row - std::max<int64_t>(0, detail::sat_sub(ext.core_y.lo, halo.overlap));
    const int64_t local_col =
        plan.col - std::max<int64_t>(0, detail::sat_sub(ext.core_x.lo, halo.overlap));

    DecoderHold hold = detail::hold_decoder(ds, *entry);
    const SeriesShape shape = hold.decoder->plan_pixel_series(local_row, local_col);
    const int64_t stored = std::max<int64_t>(st1 - st0, 0);
    if (shape.frames != stored) {
      throw ValueError(fmt::format(
          "chunk {} holds {} frames at pixel ({}, {}) where its manifest extent stores {}; the "
          "container is inconsistent",
          detail::chunk_label(*entry), shape.frames, plan.row, plan.col, stored));
    }
    std::vector<size_t> cols;
    if (plan.bands) {
      cols = detail::band_columns(*plan.bands, shape.bands, 1);
    } else {
      if (shape.bands != plan.n_bands) {
        throw ValueError(fmt::format(
            "chunk {} decodes {} bands where the dataset has {}; the container is inconsistent",
            detail::chunk_label(*entry), shape.bands, plan.n_bands));
      }
      for (size_t k = 0; k < c; ++k) cols.push_back(k);
    }
    series.resize(detail::checked_size({shape.frames, shape.bands}));
    hold.decoder->run_pixel_series(local_row, local_col, series);
    hold.lease.release();

    const size_t cb = static_cast<size_t>(shape.bands);
    for (int64_t t = st0; t < st1; ++t) {
      const float* row = &series[static_cast<size_t>(t - st0) * cb];
      const bool valid =
          std::all_of(cols.begin(), cols.end(), [&](size_t k) { return std::isfinite(row[k]); });
      if (!valid) continue;  // weight 0: the frame takes nothing from this chunk
      const float wt =
          static_cast<float>(feather_weight(t, ext.core_t.lo, ext.core_t.hi, st0, st1));
      float* dst = &acc[static_cast<size_t>(t) * c];
      for (size_t k = 0; k < c; ++k) dst[k] += row[cols[k]] * wt;
      wsum[static_cast<size_t>(t)] += wt;
    }
  }
  for (size_t t = 0; t < static_cast<size_t>(frames); ++t) {
    if (!(wsum[t] > 0.0f)) continue;
    for (size_t k = 0; k < c; ++k) out[t * c + k] = acc[t * c + k] / wsum[t];
  }
  const std::vector<int64_t> bands = detail::band_list(plan.bands, ds.meta.n_bands());
  if (bands.empty()) return;
  for (int64_t t = 0; t < frames; ++t) {
    fill_unobserved_last_axis(ds.meta, out.subspan(static_cast<size_t>(t) * c, c), t, bands);
  }
}

}  // namespace zema::dataset
