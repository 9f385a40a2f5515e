/*
 * Builds the flat JSON description of one chunk from the container's metadata, the chunk's own
 * metadata and its entry. The chunk's bounds are settled first: taken from the entry or the full
 * axis, widened by the overlaps and clamped. The shape, the slice of timestamps and the shifted
 * transform all follow from these widened bounds, so they have to be computed after that step. The
 * other values are copied, with a fallback where the source may lack them.
 */
#include "zema/reader/dataset_meta.h"

#include <algorithm>

namespace zema::reader {

Json build_legacy_dataset_meta(const format::Meta& outer_meta, const format::ChunkMeta& chunk_meta,
                               const format::ChunkEntry& chunk_entry, int64_t overlap,
                               int64_t t_overlap) {
  // The defaults are read first, so a container without "y" or "x" fails even when the
  // entry has its own bounds.
  const int64_t n_frames = outer_meta.n_frames();
  const int64_t height = outer_meta.height();
  const int64_t width = outer_meta.width();
  // Ranges are half-open, so end minus first is the length. Each axis falls back on its own: an
  // entry may bound time and leave y and x at full size.
  auto range = [&](const char* axis, int64_t size) -> std::pair<int64_t, int64_t> {
    if (const format::AxisRange* b = chunk_entry.bound(axis)) return {b->first, b->end};
    return {0, size};
  };
  auto [t0, t1] = range("time", n_frames);
  auto [y0, y1] = range("y", height);
  auto [x0, x1] = range("x", width);
  // Clamping makes the overlap one-sided at an edge. With height 100 and overlap 8, rows 40 to 60
  // become 32 to 68, but rows 0 to 20 become 0 to 28.
  if (overlap > 0) {
    y0 = std::max<int64_t>(0, y0 - overlap);
    y1 = std::min(height, y1 + overlap);
    x0 = std::max<int64_t>(0, x0 - overlap);
    x1 = std::min(width, x1 + overlap);
  }
  if (t_overlap > 0) {
    t0 = std::max<int64_t>(0, t0 - t_overlap);
    t1 = std::min(n_frames, t1 + t_overlap);
  }
  const int64_t T = t1 - t0, H = y1 - y0, W = x1 - x0;
  const int64_t C = outer_meta.n_bands();

  Json timestamps = Json::array();
  if (outer_meta.time && outer_meta.time->values.is_array()) {
    const Json& values = outer_meta.time->values;
    const auto n = static_cast<int64_t>(values.size());
    // The upper limit is also the length of the list, so a short list of times gives fewer
    // timestamps than frames in the shape.
    for (int64_t i = std::max<int64_t>(t0, 0); i < std::min(t1, n); ++i) {
      timestamps.push_back(values[static_cast<size_t>(i)]);
    }
  }
  Json transform = nullptr;
  if (outer_meta.transform) {
    // Moves the origin to the chunk's first pixel, overlap included, so that pixel (0, 0) of the
    // chunk keeps its place on the map.
    const auto c = outer_meta.transform
                       ->translate_pixel(static_cast<double>(x0), static_cast<double>(y0))
                       .to_list();
    transform = Json::array();
    for (double v : c) transform.push_back(v);
  }
  Json start = nullptr, end = nullptr;
  if (chunk_meta.train_time_range) {
    start = chunk_meta.train_time_range->start;
    end = chunk_meta.train_time_range->end;
  } else if (outer_meta.time) {
    start = outer_meta.time->global_start;
    end = outer_meta.time->global_end;
  }
  Json data_range = Json::array({0.0, 1.0});
  // An empty array counts as no range and leaves the default of 0 to 1.
  if (chunk_meta.train_data_range && chunk_meta.train_data_range->is_array() &&
      !chunk_meta.train_data_range->empty()) {
    data_range = *chunk_meta.train_data_range;
  }
  const Json& cfg = chunk_meta.model_config;
  const Json& extras = chunk_meta.extras;
  auto extra = [&](const char* key, Json fallback) -> Json {
    if (extras.is_object()) {
      // A key that is present wins even if its value is null; the fallback is only for a missing
      // key.
      if (auto it = extras.find(key); it != extras.end()) return *it;
    }
    return fallback;
  };
  Json block = Json::array({1, 1});
  if (cfg.is_object()) {
    if (auto it = cfg.find("block_size"); it != cfg.end()) block = *it;
  }

  Json m = Json::object();
  m["shape"] = Json::array({T, H, W, C});
  m["height"] = H;
  m["width"] = W;
  m["n_bands"] = C;
  m["timestamps"] = std::move(timestamps);
  m["global_start_date"] = std::move(start);
  m["global_end_date"] = std::move(end);
  m["crs"] = outer_meta.crs;
  // Copied, not moved, because the same value is stored again under the next key.
  m["transform"] = transform;
  m["trans_matrix"] = transform;
  m["scale_factor"] = outer_meta.bands.empty() ? 1.0 : outer_meta.bands.front()->scale_factor;
  m["data_range"] = std::move(data_range);
  m["use_log"] = outer_meta.use_log;
  m["block_size"] = std::move(block);
  m["norm_mode"] = extra("norm_mode", 2);
  m["local_xyz_params"] = extra("local_xyz_params", nullptr);
  m["local_planar_params"] = extra("local_planar_params", nullptr);
  m["bounds"] = nullptr;
  return m;
}

}  // namespace zema::reader
