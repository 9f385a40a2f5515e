#include "zema/dataset/query.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "stitch_detail.h"
#include "zema/base/error.h"
#include "zema/dataset/properties.h"
#include "zema/dataset/series.h"

namespace zema::dataset {

// ---- the shared resolutions ----

std::vector<int64_t> resolve_query_bands(const format::Meta& meta, const BandSelection& bands) {
  const int64_t n = meta.n_bands();
  std::vector<int64_t> out;
  if (!bands) {
    for (int64_t b = 0; b < n; ++b) out.push_back(b);
    return out;
  }
  std::vector<std::string> names;
  auto name_list = [&]() -> const std::vector<std::string>& {
    if (names.empty()) {
      if (auto stored = band_names(meta); stored && !stored->empty()) {
        names = std::move(*stored);
      } else {
        for (int64_t b = 0; b < n; ++b) names.push_back(fmt::format("B{}", b + 1));
      }
    }
    return names;
  };
  for (const BandSpec& spec : *bands) {
    if (const auto* name = std::get_if<std::string>(&spec)) {
      const std::vector<std::string>& list = name_list();
      const auto it = std::find(list.begin(), list.end(), *name);
      if (it == list.end()) {
        std::string printed = "[";
        for (size_t i = 0; i < list.size(); ++i) printed += (i ? ", " : "") + py_quote(list[i]);
        throw KeyError("unknown band " + py_quote(*name) + "; available bands: " + printed + "]");
      }
      out.push_back(static_cast<int64_t>(it - list.begin()));
      continue;
    }
    const int64_t b = std::get<int64_t>(spec);
    if (b < 0 || b >= n) throw IndexError(fmt::format("band index {} out of range", b));
    out.push_back(b);
  }
  return out;
}

std::vector<TimeSpec> resolve_query_times(TimeRules& time, const TimeSelection& selection,
                                          bool interpolate) {
  std::vector<TimeSpec> out;
  if (std::holds_alternative<AllTimes>(selection)) {
    if (interpolate) {
      const std::vector<ZonedTime>& ts = time.timestamps();
      if (!ts.empty()) {
        for (const ZonedTime& z : ts) {
          out.push_back(Instant{z.utc, py_quote(fmt::format("{:%Y-%m-%dT%H:%M:%S}", z.utc))});
        }
        return out;
      }
    }
    for (int64_t t = 0; t < time.n_timestamps(); ++t) out.push_back(FrameIndex{t});
    return out;
  }
  if (const auto* slice = std::get_if<TimeSlice>(&selection)) {
    if (interpolate) throw ValueError("slice time selection requires observed timestamps");
    const int64_t start = slice->start ? time.resolve_observed_time(*slice->start) : 0;
    const int64_t stop =
        slice->stop ? time.resolve_observed_time(*slice->stop) + 1 : time.n_timestamps();
    const int64_t step = slice->step.value_or(1);
    if (step == 0) throw ValueError("range() arg 3 must not be zero");
    for (int64_t t = start; step > 0 ? t < stop : t > stop; t += step) out.push_back(FrameIndex{t});
    return out;
  }
  if (const auto* list = std::get_if<TimeList>(&selection)) return list->values;
  out.push_back(std::get<TimeSpec>(selection));
  return out;
}

bool has_single_temporal_chunk(const format::Manifest& manifest) {
  const format::AxisChunking* t = manifest.axis("time");
  return t == nullptr || t->n <= 1;
}

// ---- point grouping ----

namespace {

using detail::checked_size;

// Each point's global pixel and whether it lies inside the grid.
struct Pixels {
  std::vector<int64_t> rows, cols;
  std::vector<uint8_t> inside;  // bytes, so points resolve in parallel
};

// Runs body(i) for i in [0, n) in parallel. When any call throws, the calls run again in order
// so the error is the first point's, as a plain loop would raise it.
template <class F>
void each_point(size_t n, F body) {
  try {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n, 2048), [&](const auto& r) {
      for (size_t i = r.begin(); i < r.end(); ++i) body(i);
    });
  } catch (...) {
    for (size_t i = 0; i < n; ++i) body(i);
    throw;
  }
}

Pixels resolve_pixels(const format::Meta& meta, std::span<const double> xy, int64_t n) {
  Pixels px;
  px.rows.resize(static_cast<size_t>(n));
  px.cols.resize(static_cast<size_t>(n));
  px.inside.resize(static_cast<size_t>(n));
  const int64_t height = meta.height(), width = meta.width();
  if (n == 0) return px;
  // The first point through the full rule, so a missing transform is its error.
  resolve_point(meta, std::nullopt, std::vector<double>{xy[0], xy[1]});
  const format::Affine& transform = *meta.transform;
  each_point(static_cast<size_t>(n), [&](size_t i) {
    const auto [row, col] = world_to_pixel(transform, xy[2 * i], xy[2 * i + 1]);
    px.rows[i] = row;
    px.cols[i] = col;
    px.inside[i] = row >= 0 && row < height && col >= 0 && col < width;
  });
  return px;
}

struct PixelHash {
  size_t operator()(const std::pair<int64_t, int64_t>& p) const noexcept {
    return std::hash<int64_t>()(p.first * 0x9E3779B97F4A7C15ULL ^ p.second);
  }
};

// The points one chunk owns, in ascending order.
struct Group {
  const format::ChunkEntry* entry = nullptr;
  std::vector<int64_t> indices;
};

// The first chunk the manifest lists for a pixel (at a frame when given), as
// Manifest::chunks_for_point finds it, with each chunk's stored ranges worked out once: a
// look-up is a few integer comparisons per chunk, with no allocation.
class FirstOwner {
 public:
  FirstOwner(const format::Manifest& manifest, std::optional<int64_t> frame)
      : frame_(frame) {
    const char* axes[3] = {"time", "y", "x"};
    int64_t extent[3] = {0, 0, 0};
    for (const format::ChunkEntry& e : manifest.chunks) {
      for (int k = 0; k < 3; ++k) {
        if (const format::AxisRange* b = e.bound(axes[k])) extent[k] = std::max(extent[k], b->end);
      }
    }
    const int64_t halo[3] = {manifest.t_overlap, manifest.overlap, manifest.overlap};
    for (const format::ChunkEntry& e : manifest.chunks) {
      Ranges r;
      for (int k = 0; k < 3; ++k) {
        const format::AxisRange* b = e.bound(axes[k]);
        if (b == nullptr) continue;  // the axis does not restrict this chunk
        r.lo[k] = std::max<int64_t>(0, detail::sat_sub(b->first, halo[k]));
        r.hi[k] = std::min(extent[k], detail::sat_add(b->end, halo[k]));
      }
      ranges_.push_back(r);
    }
  }

  // Index into the manifest's chunks, or -1 when no chunk stores the pixel.
  int64_t find(int64_t row, int64_t col) const {
    for (size_t i = 0; i < ranges_.size(); ++i) {
      const Ranges& r = ranges_[i];
      if (r.lo[1] <= row && row < r.hi[1] && r.lo[2] <= col && col < r.hi[2] &&
          (!frame_ || (r.lo[0] <= *frame_ && *frame_ < r.hi[0]))) {
        return static_cast<int64_t>(i);
      }
    }
    return -1;
  }

 private:
  struct Ranges {
    int64_t lo[3] = {INT64_MIN, INT64_MIN, INT64_MIN};
    int64_t hi[3] = {INT64_MAX, INT64_MAX, INT64_MAX};
  };
  std::optional<int64_t> frame_;
  std::vector<Ranges> ranges_;
};

// Groups the inside points by the first chunk the manifest lists for their pixel (at `frame`
// when given), in the order each group's first point is met. `owners`, when given, receives
// each point's chunk index, -1 for a point in no group.
std::vector<Group> group_points(const format::Manifest& manifest, const Pixels& px,
                                std::optional<int64_t> frame,
                                std::vector<int64_t>* owners = nullptr) {
  const FirstOwner owner(manifest, frame);
  std::vector<int64_t> local;
  std::vector<int64_t>& owner_of = owners != nullptr ? *owners : local;
  owner_of.assign(px.rows.size(), -1);
  each_point(px.rows.size(), [&](size_t i) {
    if (px.inside[i]) owner_of[i] = owner.find(px.rows[i], px.cols[i]);
  });
  // Counted and filled block by block in parallel, so each group's indices stay ascending and
  // the groups keep the order of their first points.
  const size_t n = px.rows.size(), chunks = manifest.chunks.size();
  constexpr size_t kBlock = 16384;
  const size_t blocks = (n + kBlock - 1) / kBlock;
  std::vector<size_t> counts(blocks * chunks, 0), firsts(blocks * chunks, SIZE_MAX);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, blocks, 1), [&](const auto& r) {
    for (size_t b = r.begin(); b < r.end(); ++b) {
      for (size_t i = b * kBlock; i < std::min(n, (b + 1) * kBlock); ++i) {
        const int64_t c = owner_of[i];
        if (c < 0) continue;
        const size_t at = b * chunks + static_cast<size_t>(c);
        if (counts[at]++ == 0) firsts[at] = i;
      }
    }
  });
  std::vector<size_t> first(chunks, SIZE_MAX), total(chunks, 0);
  for (size_t b = 0; b < blocks; ++b) {
    for (size_t c = 0; c < chunks; ++c) {
      const size_t at = b * chunks + c;
      first[c] = std::min(first[c], firsts[at]);
      firsts[at] = total[c];  // now the block's offset into the group
      total[c] += counts[at];
    }
  }
  std::vector<size_t> order;
  for (size_t c = 0; c < chunks; ++c) {
    if (total[c] > 0) order.push_back(c);
  }
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return first[a] < first[b]; });
  std::vector<Group> groups(order.size());
  std::vector<int64_t*> dest(chunks, nullptr);
  for (size_t g = 0; g < order.size(); ++g) {
    groups[g].entry = &manifest.chunks[order[g]];
    groups[g].indices.resize(total[order[g]]);
    dest[order[g]] = groups[g].indices.data();
  }
  tbb::parallel_for(tbb::blocked_range<size_t>(0, blocks, 1), [&](const auto& r) {
    for (size_t b = r.begin(); b < r.end(); ++b) {
      size_t* offset = firsts.data() + b * chunks;
      for (size_t i = b * kBlock; i < std::min(n, (b + 1) * kBlock); ++i) {
        const int64_t c = owner_of[i];
        if (c >= 0) dest[static_cast<size_t>(c)][offset[c]++] = static_cast<int64_t>(i);
      }
    }
  });
  return groups;
}

// A group's chunk-local pixels: global minus the chunk's stored origin.
struct LocalPoints {
  std::vector<int64_t> rows, cols;
  PointSet set() const { return {rows, cols}; }
};

LocalPoints local_points(const Pixels& px, const Group& g, const ChunkExtent& ext) {
  LocalPoints lp;
  lp.rows.resize(g.indices.size());
  lp.cols.resize(g.indices.size());
  each_point(g.indices.size(), [&](size_t j) {
    const size_t i = static_cast<size_t>(g.indices[j]);
    lp.rows[j] = px.rows[i] - ext.stored_y.lo;
    lp.cols[j] = px.cols[i] - ext.stored_x.lo;
  });
  return lp;
}

// The output of a point query: (N, T, C) float32, C order, or the places of its rows inside a
// larger array.
struct PointOutput {
  std::span<float> out;
  size_t n = 0, t = 0, c = 0;
  const PointPlaces* places = nullptr;
  // The caller left the rows unfilled: a path sets to NaN every row it does not write whole.
  bool unfilled = false;
  float* at(size_t point, size_t time) const {
    if (places == nullptr) return out.data() + (point * t + time) * c;
    return out.data() + static_cast<size_t>(places->rows[point]) * places->row_stride +
           time * places->time_stride;
  }
};

// Writes the selected columns of a decoded group (its points x `frames` x chunk bands) into
// the output rows of its points, at the output times from `t0` on.
void scatter(const PointOutput& o, const Group& g, const std::vector<size_t>& cols,
             const std::vector<float>& values, size_t frames, size_t chunk_bands, size_t t0) {
  bool leading = true;  // the columns are the chunk's first ones in order: rows copy whole
  for (size_t k = 0; k < cols.size(); ++k) leading = leading && cols[k] == k;
  // Rows placed far apart miss the cache on every write; the rows a few points ahead are
  // asked for early so that those misses overlap.
  constexpr size_t kAhead = 8;
  const size_t n = g.indices.size(), c = cols.size();
  tbb::parallel_for(tbb::blocked_range<size_t>(0, n, 2048), [&](const auto& r) {
    for (size_t j = r.begin(); j < r.end(); ++j) {
      if (o.places != nullptr && j + kAhead < r.end() && c > 0) {
        for (size_t f = 0; f < frames; ++f) {
          const float* ahead = o.at(static_cast<size_t>(g.indices[j + kAhead]), t0 + f);
          __builtin_prefetch(ahead, 1);
          __builtin_prefetch(ahead + c - 1, 1);
        }
      }
      for (size_t f = 0; f < frames; ++f) {
        const float* src = values.data() + (j * frames + f) * chunk_bands;
        float* dst = o.at(static_cast<size_t>(g.indices[j]), t0 + f);
        if (leading) {
          std::copy_n(src, c, dst);
        } else {
          for (size_t k = 0; k < c; ++k) dst[k] = src[cols[k]];
        }
      }
    }
  });
}

// With `o.unfilled`, NaN into every row of the points in no group (owner -1): the groups'
// decodes write all the others whole.
void fill_ungrouped(const PointOutput& o, const std::vector<int64_t>& owners,
                    const std::vector<Group>& groups) {
  if (!o.unfilled) return;
  size_t grouped = 0;
  for (const Group& g : groups) grouped += g.indices.size();
  if (grouped == o.n) return;  // the usual case: every point is in a group
  each_point(o.n, [&](size_t i) {
    if (owners[i] >= 0) return;
    for (size_t k = 0; k < o.t; ++k) {
      std::fill_n(o.at(i, k), o.c, std::numeric_limits<float>::quiet_NaN());
    }
  });
}

// With `o.unfilled`, NaN into every row.
void fill_all(const PointOutput& o) {
  if (!o.unfilled) return;
  each_point(o.n, [&](size_t i) {
    for (size_t k = 0; k < o.t; ++k) {
      std::fill_n(o.at(i, k), o.c, std::numeric_limits<float>::quiet_NaN());
    }
  });
}

// The missing fill into the bands that stored frame `frame`'s sensor did not measure, at
// output time `t` of every point.
void fill_time(const format::Meta& meta, const PointOutput& o, size_t t, int64_t frame,
               const std::vector<int64_t>& bands) {
  if (bands.empty()) return;
  const std::optional<std::vector<bool>> flags = unobserved_flags(meta, frame, bands);
  if (!flags) return;
  const float fill = fill_value(meta);
  for (size_t n = 0; n < o.n; ++n) {
    float* row = o.at(n, t);
    for (size_t k = 0; k < o.c; ++k) {
      if ((*flags)[k]) row[k] = fill;
    }
  }
}

Halo halo_of(const format::Manifest& m) { return Halo{m.overlap, m.t_overlap}; }

ChunkExtent extent_of(const StitchSource& ds, const format::ChunkEntry& entry, Halo halo) {
  return chunk_extent(entry, ds.meta.n_frames(), ds.meta.height(), ds.meta.width(), halo);
}

// ---- the point paths ----

// One chunk group's decode: its chunk-local points, the chunk's band count and the kept
// columns, planned on the caller's thread.
struct GroupJob {
  const Group* group = nullptr;
  ChunkExtent ext;
  LocalPoints points;
  int64_t chunk_bands = 0;
  std::vector<size_t> cols;
};

// Decodes each group with `plan` and `run` and scatters its answer (its points x `frames` x
// chunk bands) into the output from time `t0` on; the groups hold disjoint points, so their
// decodes and scatters may go concurrently.
template <class Plan, class Run>
void decode_groups(const StitchSource& ds, const Pixels& px, const std::vector<Group>& groups,
                   size_t frames, size_t t0, const PointOutput& o, Plan plan, Run run) {
  const Halo halo = halo_of(ds.manifest);
  std::vector<GroupJob> jobs(groups.size());
  detail::DecodeJobs d;
  d.count = groups.size();
  d.entry = [&](size_t i) -> const format::ChunkEntry& { return *groups[i].entry; };
  // The chunk-local points of every group at once, so the plans on the caller's thread only
  // check them.
  tbb::parallel_for(tbb::blocked_range<size_t>(0, groups.size(), 1), [&](const auto& r) {
    for (size_t i = r.begin(); i < r.end(); ++i) {
      GroupJob& j = jobs[i];
      j.group = &groups[i];
      j.ext = extent_of(ds, *j.group->entry, halo);
      j.points = local_points(px, *j.group, j.ext);
    }
  });
  d.plan = [&](size_t i, ChunkDecode& dec) -> size_t {
    GroupJob& j = jobs[i];
    plan(j, dec);
    return 0;  // each run scatters and drops its own answer
  };
  d.run = [&](size_t i, ChunkDecode& dec) {
    const GroupJob& j = jobs[i];
    std::vector<float> values(checked_size({static_cast<int64_t>(j.group->indices.size()),
                                            static_cast<int64_t>(frames), j.chunk_bands}));
    run(j, dec, values);
    scatter(o, *j.group, j.cols, values, frames, static_cast<size_t>(j.chunk_bands), t0);
  };
  detail::run_decodes(ds, d);
}

// Every stored frame of a container not split along time: one point-series call per group.
void full_series(const StitchSource& ds, const QueryPlan& p, const PointOutput& o) {
  const Pixels px = resolve_pixels(ds.meta, p.points, p.n_points);
  if (o.c == 0) return;
  std::vector<int64_t> owners;
  const std::vector<Group> groups = group_points(ds.manifest, px, std::nullopt, &owners);
  fill_ungrouped(o, owners, groups);
  decode_groups(
      ds, px, groups, o.t, 0, o,
      [&](GroupJob& j, ChunkDecode& dec) {
        const SeriesShape shape = dec.plan_point_series(j.points.set());
        if (shape.frames != static_cast<int64_t>(o.t)) {
          throw ValueError(fmt::format(
              "chunk {} decodes {} frames where the dataset has {}; the container is "
              "inconsistent",
              detail::chunk_label(*j.group->entry), shape.frames, o.t));
        }
        j.cols = detail::band_columns(p.bands, shape.bands, 2);
        j.chunk_bands = shape.bands;
      },
      [](const GroupJob& j, ChunkDecode& dec, std::span<float> values) {
        dec.run_point_series(j.points.set(), values);
      });
  // Without any decoded point the result stays NaN throughout.
  if (groups.empty()) return;
  for (size_t t = 0; t < o.t; ++t) fill_time(ds.meta, o, t, static_cast<int64_t>(t), p.bands);
}

// Observed frames of a container not split along time: one fused call per group for all
// frames, the groups routed by the first selected frame.
void observed_fused(const StitchSource& ds, const QueryPlan& p, const PointOutput& o) {
  std::vector<int64_t> frames;
  frames.reserve(p.times.size());
  for (const TimeSpec& t : p.times) frames.push_back(ds.time.resolve_observed_time(t));
  const Pixels px = resolve_pixels(ds.meta, p.points, p.n_points);
  if (frames.empty() && p.path == QueryPath::kObservedFused) {
    throw IndexError("no time selected: the observed-frames path routes its points by the "
                     "first selected time; pass at least one");
  }
  if (frames.empty() || o.c == 0) return;
  std::vector<int64_t> owners;
  const std::vector<Group> groups = group_points(ds.manifest, px, frames.front(), &owners);
  fill_ungrouped(o, owners, groups);
  std::vector<std::vector<int64_t>> local(groups.size());
  decode_groups(
      ds, px, groups, frames.size(), 0, o,
      [&](GroupJob& j, ChunkDecode& dec) {
        std::vector<int64_t>& l = local[static_cast<size_t>(j.group - groups.data())];
        l.resize(frames.size());
        for (size_t k = 0; k < frames.size(); ++k) l[k] = frames[k] - j.ext.stored_t.lo;
        j.chunk_bands = dec.plan_points_times(j.points.set(), l);
        j.cols = detail::band_columns(p.bands, j.chunk_bands, 2);
      },
      [&](const GroupJob& j, ChunkDecode& dec, std::span<float> values) {
        dec.run_points_times(j.points.set(), local[static_cast<size_t>(j.group - groups.data())],
                             values);
      });
  for (size_t t = 0; t < o.t; ++t) fill_time(ds.meta, o, t, frames[t], p.bands);
}

// Interpolated times, or observed ones in a container split along time: per time, one call
// per chunk group at that time's routing frame.
void per_time(const StitchSource& ds, const QueryPlan& p, const PointOutput& o) {
  fill_all(o);  // a point may be in a group at one time and in none at another
  const Pixels px = resolve_pixels(ds.meta, p.points, p.n_points);
  const int64_t n_frames = ds.meta.n_frames();
  std::unordered_map<int64_t, std::vector<Group>> by_route;  // groups depend on the route only
  std::vector<int64_t> observed;  // the stored frame of each time, without interpolation
  for (size_t t = 0; t < p.times.size(); ++t) {
    double global_norm = 0.0;
    int64_t route = 0;
    if (p.interpolate) {
      global_norm = ds.time.resolve_time_to_norm(p.times[t]);
      route = routing_frame(ds.time, global_norm, n_frames);
    } else {
      route = ds.time.resolve_observed_time(p.times[t]);
      observed.push_back(route);
    }
    if (o.c == 0) continue;  // nothing to decode, but every time is still checked
    auto it = by_route.find(route);
    if (it == by_route.end())
      it = by_route.emplace(route, group_points(ds.manifest, px, route)).first;
    std::vector<std::optional<int64_t>> t_idx(it->second.size());
    std::vector<std::optional<double>> t_norm(it->second.size());
    const std::vector<Group>& groups = it->second;
    decode_groups(
        ds, px, groups, 1, t, o,
        [&](GroupJob& j, ChunkDecode& dec) {
          const size_t g = static_cast<size_t>(j.group - groups.data());
          if (p.interpolate) {
            const auto [seg_start, seg_end] = dec.training_segment();
            t_norm[g] = ds.time.global_norm_to_chunk_norm(global_norm, seg_start, seg_end,
                                                          detail::chunk_label(*j.group->entry));
          } else {
            t_idx[g] = detail::sat_sub(route, j.ext.stored_t.lo);
          }
          j.chunk_bands = dec.plan_points(j.points.set(), t_idx[g], t_norm[g]);
          j.cols = detail::band_columns(p.bands, j.chunk_bands, 1);
        },
        [&](const GroupJob& j, ChunkDecode& dec, std::span<float> values) {
          const size_t g = static_cast<size_t>(j.group - groups.data());
          dec.run_points(j.points.set(), t_idx[g], t_norm[g], values);
        });
  }
  if (p.interpolate) return;  // interpolated values keep every band
  for (size_t t = 0; t < o.t; ++t) fill_time(ds.meta, o, t, observed[t], p.bands);
}

// The chunks Manifest::chunks_for_point lists for a pixel on the spatial axes alone, with
// each chunk's stored ranges worked out once.
class SpatialHolders {
 public:
  explicit SpatialHolders(const format::Manifest& manifest) {
    const char* axes[2] = {"y", "x"};
    int64_t extent[2] = {0, 0};
    for (const format::ChunkEntry& e : manifest.chunks) {
      for (int k = 0; k < 2; ++k) {
        if (const format::AxisRange* b = e.bound(axes[k])) extent[k] = std::max(extent[k], b->end);
      }
    }
    for (const format::ChunkEntry& e : manifest.chunks) {
      Ranges r;
      for (int k = 0; k < 2; ++k) {
        const format::AxisRange* b = e.bound(axes[k]);
        if (b == nullptr) continue;
        r.lo[k] = std::max<int64_t>(0, detail::sat_sub(b->first, manifest.overlap));
        r.hi[k] = std::min(extent[k], detail::sat_add(b->end, manifest.overlap));
      }
      ranges_.push_back(r);
    }
  }
  size_t size() const { return ranges_.size(); }
  bool holds(size_t chunk, int64_t row, int64_t col) const {
    const Ranges& r = ranges_[chunk];
    return r.lo[0] <= row && row < r.hi[0] && r.lo[1] <= col && col < r.hi[1];
  }

 private:
  struct Ranges {
    int64_t lo[2] = {INT64_MIN, INT64_MIN};
    int64_t hi[2] = {INT64_MAX, INT64_MAX};
  };
  std::vector<Ranges> ranges_;
};

// A float's bits without its sign.
inline uint32_t magnitude_bits(float v) { return std::bit_cast<uint32_t>(v) & 0x7fffffffu; }

// Every stored frame of a container split along time: the pixel series of each point, each
// chunk decoding all the points it holds in one call, blended over the temporal seams as a
// single pixel's series is (the same sums in the same order, so the same bits). Points
// outside the grid take the single-pixel read and its rules. Every row of the result is
// written here, so the caller leaves it unfilled.
void series_per_point(const StitchSource& ds, const QueryPlan& p, const PointOutput& o) {
  const size_t per_point = o.t * o.c;
  const Pixels px = resolve_pixels(ds.meta, p.points, p.n_points);
  const bool grouped = static_cast<size_t>(ds.meta.n_frames()) == o.t;
  std::optional<std::vector<double>> latlng(std::in_place, 2);
  for (size_t i = 0; i < o.n; ++i) {
    if (grouped && px.inside[i]) continue;
    (*latlng)[0] = p.points[2 * i];
    (*latlng)[1] = p.points[2 * i + 1];
    const SeriesPlan sp = plan_series(ds, std::nullopt, latlng, p.bands);
    series_into(ds, sp, o.out.subspan(i * per_point, per_point));
  }
  if (!grouped || o.c == 0) return;

  const format::Manifest& manifest = ds.manifest;
  const SpatialHolders holders(manifest);
  std::vector<uint8_t> has_holder(o.n, 0);  // bytes, so points resolve in parallel
  each_point(o.n, [&](size_t i) {
    if (!px.inside[i]) return;
    for (size_t ci = 0; ci < holders.size() && !has_holder[i]; ++ci) {
      has_holder[i] = holders.holds(ci, px.rows[i], px.cols[i]);
    }
    // A pixel no chunk stores stays NaN, without the fill.
    if (!has_holder[i]) {
      std::fill_n(o.at(i, 0), per_point, std::numeric_limits<float>::quiet_NaN());
    }
  });
  const int64_t frames = ds.meta.n_frames(), height = ds.meta.height(), width = ds.meta.width();
  const Halo halo = halo_of(manifest);
  const size_t c = o.c, t_all = static_cast<size_t>(frames);

  // The points each chunk holds, in ascending order; chunks without any decode nothing.
  struct Part {
    const format::ChunkEntry* entry = nullptr;
    ChunkExtent ext;
    std::vector<size_t> members;
    std::vector<int64_t> rows, cols;
    std::vector<size_t> band_cols;
    bool all_bands = false;      // band_cols is 0, 1, ..., chunk_bands - 1
    std::vector<float> weights;  // the seam weight of each stored frame
    size_t chunk_bands = 0, stored = 0;
    std::unique_ptr<float[]> values;  // members x stored frames x chunk bands
  };
  std::vector<Part> all(holders.size());
  tbb::parallel_for(tbb::blocked_range<size_t>(0, holders.size(), 1), [&](const auto& r) {
    for (size_t ci = r.begin(); ci < r.end(); ++ci) {
      Part& part = all[ci];
      part.entry = &manifest.chunks[ci];
      part.ext = chunk_extent(*part.entry, frames, height, width, halo);
      const int64_t oy = std::max<int64_t>(0, detail::sat_sub(part.ext.core_y.lo, halo.overlap));
      const int64_t ox = std::max<int64_t>(0, detail::sat_sub(part.ext.core_x.lo, halo.overlap));
      for (size_t i = 0; i < o.n; ++i) {
        if (!has_holder[i] || !holders.holds(ci, px.rows[i], px.cols[i])) continue;
        part.members.push_back(i);
        part.rows.push_back(px.rows[i] - oy);
        part.cols.push_back(px.cols[i] - ox);
      }
    }
  });
  std::vector<Part*> parts;  // in manifest order, the order the sums run in
  for (Part& part : all) {
    if (!part.members.empty()) parts.push_back(&part);
  }

  // The bands each frame's sensor did not measure, and the fill they take.
  std::vector<std::optional<std::vector<bool>>> unmeasured(t_all);
  for (size_t t = 0; t < t_all; ++t) {
    unmeasured[t] = unobserved_flags(ds.meta, static_cast<int64_t>(t), p.bands);
  }
  const float fill = fill_value(ds.meta);

  // Adds a part's member `m` into a point's sums: acc (frames x C) and ws (frames). A frame's
  // first sum starts from zero, so acc needs no clearing: a frame without any (ws 0) is unread.
  auto add = [&](const Part& part, size_t m, float* acc, float* ws) {
    const size_t cb = part.chunk_bands, sf = part.stored;
    const size_t st0 = static_cast<size_t>(part.ext.stored_t.lo);
    const float* values = part.values.get() + m * sf * cb;
    const size_t* cols = part.band_cols.data();
    for (size_t f = 0; f < sf; ++f) {
      const float* row = values + f * cb;
      // Not finite in some band: weight 0, the frame takes nothing from this chunk. The test
      // is on the bits (a finite magnitude plus one exponent step stays below the sign bit),
      // so it runs without branches.
      uint32_t bad = 0;
      if (part.all_bands) {
        for (size_t k = 0; k < c; ++k) bad |= magnitude_bits(row[k]) + 0x00800000u;
      } else {
        for (size_t k = 0; k < c; ++k) bad |= magnitude_bits(row[cols[k]]) + 0x00800000u;
      }
      if (bad & 0x80000000u) continue;
      const size_t t = st0 + f;
      const float wt = part.weights[f];
      float* dst = acc + t * c;
      if (ws[t] == 0.0f) {  // weights are positive: nothing summed yet
        if (part.all_bands) {
          for (size_t k = 0; k < c; ++k) dst[k] = 0.0f + row[k] * wt;
        } else {
          for (size_t k = 0; k < c; ++k) dst[k] = 0.0f + row[cols[k]] * wt;
        }
      } else if (part.all_bands) {
        for (size_t k = 0; k < c; ++k) dst[k] += row[k] * wt;
      } else {
        for (size_t k = 0; k < c; ++k) dst[k] += row[cols[k]] * wt;
      }
      ws[t] += wt;
    }
  };
  // A point's row from its sums; `dst` may be `acc` itself.
  auto settle = [&](const float* acc, const float* ws, float* dst) {
    for (size_t t = 0; t < t_all; ++t) {
      const float w = ws[t];
      const float* a = acc + t * c;
      float* d = dst + t * c;
      if (!(w > 0.0f)) {
        std::fill_n(d, c, std::numeric_limits<float>::quiet_NaN());
      } else {
        for (size_t k = 0; k < c; ++k) d[k] = a[k] / w;
      }
      if (const auto& flags = unmeasured[t]) {
        for (size_t k = 0; k < c; ++k) {
          if ((*flags)[k]) d[k] = fill;
        }
      }
    }
  };
  // Visits every held point of parts [b, e) in blocks of points, in parallel, with the parts
  // holding it and its place among their members, in manifest order.
  auto each_held = [&](size_t b, size_t e, auto visit) {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, o.n, 1024), [&](const auto& r) {
      std::vector<size_t> at(e - b);
      for (size_t k = b; k < e; ++k) {
        const std::vector<size_t>& m = parts[k]->members;
        at[k - b] =
            static_cast<size_t>(std::lower_bound(m.begin(), m.end(), r.begin()) - m.begin());
      }
      auto holding = [&](size_t i, auto add_one) {
        for (size_t k = b; k < e; ++k) {
          const std::vector<size_t>& m = parts[k]->members;
          size_t& j = at[k - b];
          if (j < m.size() && m[j] == i) add_one(*parts[k], j++);
        }
      };
      visit(r, holding);
    });
  };

  detail::DecodeJobs jobs;
  jobs.count = parts.size();
  jobs.entry = [&](size_t k) -> const format::ChunkEntry& { return *parts[k]->entry; };
  jobs.plan = [&](size_t k, ChunkDecode& dec) -> size_t {
    Part& part = *parts[k];
    const SeriesShape shape = dec.plan_point_series({part.rows, part.cols});
    const int64_t st0 = part.ext.stored_t.lo, st1 = part.ext.stored_t.hi;
    const int64_t stored = std::max<int64_t>(st1 - st0, 0);
    if (shape.frames != stored) {
      const size_t i = part.members.front();
      throw ValueError(fmt::format(
          "chunk {} holds {} frames at pixel ({}, {}) where its manifest extent stores {}; "
          "the container is inconsistent",
          detail::chunk_label(*part.entry), shape.frames, px.rows[i], px.cols[i], stored));
    }
    part.band_cols = detail::band_columns(p.bands, shape.bands, 1);
    part.chunk_bands = static_cast<size_t>(shape.bands);
    part.all_bands = part.band_cols.size() == part.chunk_bands;
    for (size_t k = 0; k < part.band_cols.size() && part.all_bands; ++k) {
      part.all_bands = part.band_cols[k] == k;
    }
    part.stored = static_cast<size_t>(stored);
    part.weights.resize(part.stored);
    for (size_t f = 0; f < part.stored; ++f) {
      part.weights[f] = static_cast<float>(feather_weight(
          st0 + static_cast<int64_t>(f), part.ext.core_t.lo, part.ext.core_t.hi, st0, st1));
    }
    const size_t n = checked_size(
        {static_cast<int64_t>(part.members.size()), shape.frames, shape.bands});
    part.values.reset(new float[n]);
    return n * sizeof(float);
  };
  jobs.run = [&](size_t k, ChunkDecode& dec) {
    Part& part = *parts[k];
    const size_t n = part.members.size() * part.stored * part.chunk_bands;
    dec.run_point_series({part.rows, part.cols}, std::span<float>(part.values.get(), n));
  };
  // Decoded in one batch (the usual case), each point sums its chunks in a scratch row and
  // writes its result once. Over several batches the sums wait in the result and in `wsum`.
  std::vector<float> wsum;
  jobs.batch_done = [&](size_t b, size_t e) {
    if (b == 0 && e == parts.size()) {
      each_held(b, e, [&](const auto& r, auto holding) {
        std::vector<float> acc(per_point), ws(t_all);
        for (size_t i = r.begin(); i < r.end(); ++i) {
          if (!has_holder[i]) continue;
          std::fill(ws.begin(), ws.end(), 0.0f);
          holding(i, [&](const Part& part, size_t m) { add(part, m, acc.data(), ws.data()); });
          settle(acc.data(), ws.data(), o.at(i, 0));
        }
      });
    } else {
      if (b == 0) wsum.assign(checked_size({static_cast<int64_t>(o.n), frames}), 0.0f);
      each_held(b, e, [&](const auto& r, auto holding) {
        for (size_t i = r.begin(); i < r.end(); ++i) {
          holding(i, [&](const Part& part, size_t m) {
            add(part, m, o.at(i, 0), wsum.data() + i * t_all);
          });
        }
      });
      if (e == parts.size()) {
        each_point(o.n, [&](size_t i) {
          if (has_holder[i]) settle(o.at(i, 0), wsum.data() + i * t_all, o.at(i, 0));
        });
      }
    }
    for (size_t k = b; k < e; ++k) parts[k]->values.reset();
  };
  detail::run_decodes(ds, jobs);
}

void point_paths(const StitchSource& ds, const QueryPlan& p, const PointOutput& o) {
  switch (p.path) {
    case QueryPath::kFullSeries:
      full_series(ds, p, o);
      break;
    case QueryPath::kSeriesPerPoint:
      series_per_point(ds, p, o);
      break;
    case QueryPath::kObservedFused:
      observed_fused(ds, p, o);
      break;
    default:
      if (!p.interpolate && has_single_temporal_chunk(ds.manifest)) {
        observed_fused(ds, p, o);
      } else {
        per_time(ds, p, o);
      }
  }
}

}  // namespace

// ---- query ----

int64_t QueryPlan::size() const {
  int64_t n = 1;
  for (const int64_t d : shape) n *= d;
  return n;
}

std::pair<int64_t, bool> point_pairs(const PointArray& a) {
  int64_t n = 0;
  bool single = false;
  if (a.shape.size() == 1) {
    if (a.shape[0] != 2) throw ValueError("a point must be an (x, y) pair");
    n = 1;
    single = true;
  } else if (a.shape.size() == 2 && a.shape[1] == 2) {
    n = a.shape[0];
  } else {
    throw ValueError("points must have shape (N, 2)");
  }
  if (a.values.size() != static_cast<size_t>(n) * 2) {
    throw ValueError(fmt::format("points hold {} values for {} pairs; pass a contiguous array",
                                 a.values.size(), n));
  }
  return {n, single};
}

QueryPlan plan_query(const StitchSource& ds, const QueryRequest& r) {
  if (r.points.has_value() == r.bbox.has_value()) {
    throw ValueError("provide exactly one of points= or bbox=");
  }
  if (r.resolution_or_out_shape) {
    throw ValueError("resolution and out_shape are currently available on ZEMACollection queries");
  }
  QueryPlan p;
  p.bands = resolve_query_bands(ds.meta, r.bands);
  p.times = resolve_query_times(ds.time, r.time, r.interpolate);
  p.interpolate = r.interpolate;
  const int64_t c = static_cast<int64_t>(p.bands.size());
  const int64_t t = static_cast<int64_t>(p.times.size());

  if (r.bbox) {
    p.path = QueryPath::kBox;
    if (p.times.empty()) throw ValueError("time selection is empty");
    for (const TimeSpec& time : p.times) {
      SpatialSelector where;
      where.bbox = *r.bbox;
      where.bbox_text = r.bbox_text;
      p.frames.push_back(r.interpolate ? plan_interpolate(ds, time, std::move(where), p.bands)
                                       : plan_read(ds, time, std::move(where), p.bands));
    }
    p.shape = p.frames.front().shape;
    if (t != 1) p.shape.insert(p.shape.begin(), t);
    checked_size({t, p.frames.front().size()});
    return p;
  }

  const auto [n, single] = point_pairs(*r.points);
  p.points = r.points->values;
  p.n_points = n;
  const bool full =
      !r.interpolate && std::holds_alternative<AllTimes>(r.time) && t == ds.time.n_timestamps();
  if (full) {
    p.path = has_single_temporal_chunk(ds.manifest) ? QueryPath::kFullSeries
                                                    : QueryPath::kSeriesPerPoint;
  } else {
    p.path = QueryPath::kSelectedTimes;
  }
  checked_size({n, t, c});
  p.shape = {n, t, c};
  if (p.path == QueryPath::kSelectedTimes && t == 1) p.shape.erase(p.shape.begin() + 1);
  if (single) p.shape.erase(p.shape.begin());
  return p;
}

QueryPlan plan_point_path(const StitchSource& ds, QueryPath path, const PointArray& points,
                          std::vector<TimeSpec> times, const BandSelection& bands,
                          bool interpolate) {
  if (path != QueryPath::kFullSeries && path != QueryPath::kSelectedTimes &&
      path != QueryPath::kObservedFused) {
    throw ValueError("plan_point_path answers the full-series, selected-times and "
                     "observed-frames paths only");
  }
  QueryPlan p;
  p.path = path;
  p.bands = resolve_query_bands(ds.meta, bands);
  p.times = path == QueryPath::kFullSeries ? resolve_query_times(ds.time, AllTimes{}, false)
                                           : std::move(times);
  p.interpolate = path == QueryPath::kSelectedTimes && interpolate;
  const int64_t n = points.values.empty() ? 0 : point_pairs(points).first;
  p.points = points.values;
  p.n_points = n;
  const int64_t t = static_cast<int64_t>(p.times.size());
  const int64_t c = static_cast<int64_t>(p.bands.size());
  checked_size({n, t, c});
  p.shape = {n, t, c};
  return p;
}

void query_into(const StitchSource& ds, const QueryPlan& p, std::span<float> out) {
  if (p.path == QueryPath::kBox) {
    const size_t frame = static_cast<size_t>(p.frames.front().size());
    for (size_t k = 0; k < p.frames.size(); ++k) {
      extract_into(ds, p.frames[k], out.subspan(k * frame, frame));
    }
    return;
  }
  if (p.path != QueryPath::kSeriesPerPoint) {  // that path writes every row itself
    tbb::parallel_for(tbb::blocked_range<size_t>(0, out.size(), 1 << 16), [&](const auto& r) {
      std::fill(out.begin() + static_cast<ptrdiff_t>(r.begin()),
                out.begin() + static_cast<ptrdiff_t>(r.end()),
                std::numeric_limits<float>::quiet_NaN());
    });
  }
  const PointOutput o{out, static_cast<size_t>(p.n_points), p.times.size(), p.bands.size()};
  point_paths(ds, p, o);
}

void query_into_places(const StitchSource& ds, const QueryPlan& p, std::span<float> out,
                       const PointPlaces& places) {
  if (p.path == QueryPath::kBox) throw ValueError("only a point query answers into places");
  const size_t n = static_cast<size_t>(p.n_points), t = p.times.size(), c = p.bands.size();
  if (places.rows.size() != n) {
    throw ValueError(fmt::format("{} places for {} points", places.rows.size(), n));
  }
  int64_t last = 0, low = 0;
  for (const int64_t r : places.rows) {  // without a branch, so that the pass vectorises
    last = std::max(last, r);
    low = std::min(low, r);
  }
  if (low < 0) {
    const int64_t r = *std::find_if(places.rows.begin(), places.rows.end(),
                                    [](int64_t v) { return v < 0; });
    throw ValueError(fmt::format("place row {} is negative", r));
  }
  // The farthest element written: the last row's last time and band, without wrapping.
  size_t end = 0, span = 0;
  if (n > 0 && t > 0 && c > 0 &&
      (__builtin_mul_overflow(static_cast<size_t>(last), places.row_stride, &end) ||
       __builtin_mul_overflow(t - 1, places.time_stride, &span) ||
       __builtin_add_overflow(end, span, &end) || __builtin_add_overflow(end, c, &end) ||
       end > out.size())) {
    throw ValueError(fmt::format("point places reach past the {} values of the output",
                                 out.size()));
  }
  if (p.path == QueryPath::kSeriesPerPoint) {
    // Its rows are blended in place: the answer goes through a result of its own.
    std::vector<float> own(checked_size({p.n_points, static_cast<int64_t>(t),
                                         static_cast<int64_t>(c)}));
    query_into(ds, p, own);
    const PointOutput o{out, n, t, c, &places};
    each_point(n, [&](size_t i) {
      for (size_t k = 0; k < t; ++k) std::copy_n(own.data() + (i * t + k) * c, c, o.at(i, k));
    });
    return;
  }
  // The paths fill only the rows that their decodes do not write whole: one pass over the
  // scattered places instead of two.
  const PointOutput o{out, n, t, c, &places, true};
  point_paths(ds, p, o);
}

// ---- prefetch ----

int64_t prefetch(const StitchSource& ds, const PrefetchRequest& r) {
  if (r.points.has_value() == r.bbox.has_value()) {
    throw ValueError("provide exactly one of points= or bbox=");
  }
  const std::vector<TimeSpec> times = resolve_query_times(ds.time, r.time, r.interpolate);
  const bool all_times = std::holds_alternative<AllTimes>(r.time);
  const int64_t n_frames = ds.meta.n_frames();
  auto frame_of = [&](const TimeSpec& t) {
    return r.interpolate ? routing_frame(ds.time, ds.time.resolve_time_to_norm(t), n_frames)
                         : ds.time.resolve_observed_time(t);
  };

  std::vector<const format::ChunkEntry*> chunks;  // in the order first met
  std::set<std::vector<int64_t>> seen;
  auto add = [&](const std::vector<const format::ChunkEntry*>& found) {
    for (const format::ChunkEntry* e : found) {
      if (seen.insert(e->id).second) chunks.push_back(e);
    }
  };

  if (r.points) {
    const PointArray& a = *r.points;
    // A flat array is one point of however many values it holds.
    const bool ok =
        (a.shape.size() == 1 && a.shape[0] == 2) || (a.shape.size() == 2 && a.shape[1] == 2);
    if (!ok) throw ValueError("points must have shape (N, 2)");
    const int64_t n = a.shape.size() == 1 ? 1 : a.shape[0];
    if (a.values.size() != static_cast<size_t>(n) * 2) {
      throw ValueError(fmt::format("points hold {} values for {} pairs; pass a contiguous array",
                                   a.values.size(), n));
    }
    const Pixels px = resolve_pixels(ds.meta, a.values, n);
    // The same pixel adds nothing new at the same frame, so it is looked up once.
    auto visit = [&](std::optional<int64_t> frame) {
      std::unordered_set<std::pair<int64_t, int64_t>, PixelHash> asked;
      std::vector<format::AxisIndex> at;
      if (frame) at.push_back({"time", *frame});
      at.push_back({"y", 0});
      at.push_back({"x", 0});
      for (size_t i = 0; i < px.rows.size(); ++i) {
        if (!asked.insert({px.rows[i], px.cols[i]}).second) continue;
        at[at.size() - 2].index = px.rows[i];
        at[at.size() - 1].index = px.cols[i];
        add(ds.manifest.chunks_for_point(at));
      }
    };
    if (all_times) {
      visit(std::nullopt);
    } else {
      for (const TimeSpec& t : times) visit(frame_of(t));
    }
  } else {
    SpatialSelector where;
    where.bbox = *r.bbox;
    where.bbox_text = r.bbox_text;
    const PixelRect rect = resolve_spatial(ds.meta, where);
    const format::AxisRange y{"y", rect.row_off, detail::sat_add(rect.row_off, rect.height)};
    const format::AxisRange x{"x", rect.col_off, detail::sat_add(rect.col_off, rect.width)};
    if (all_times) {
      add(ds.manifest.chunks_intersecting({{"time", 0, ds.time.n_timestamps()}, y, x}));
    } else {
      for (const TimeSpec& t : times) {
        const int64_t f = frame_of(t);
        add(ds.manifest.chunks_intersecting({{"time", f, detail::sat_add(f, 1)}, y, x}));
      }
    }
  }

  for (const format::ChunkEntry* e : chunks) {
    DecoderHold hold = ds.acquire(*e);
    hold.lease.release();
  }
  return static_cast<int64_t>(chunks.size());
}

}  // namespace zema::dataset
