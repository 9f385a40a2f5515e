/*
 * Renders requested rows and columns of a chunked dataset at one time into a single array, and
 * derives the composite's metadata from the stored one. Rendering walks the manifest in order,
 * checks each chunk's bounds, skips chunks that hold nothing requested, and decodes and corrects
 * the others on their own grids. These grids stay in memory until a parallel pass over the output
 * rows combines them through an index of which chunks cover each row. Manifest order is kept
 * throughout, because it decides which chunk wins where they overlap without blending.
 */
#include "zema/dataset/mosaic.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "mosaic_rows.h"
#include "zema/base/error.h"

namespace zema::dataset {

// ---- construction ----

MosaicFlags aggregate_flags(std::span<const std::optional<format::ChunkFlags>> chunks) {
  // Chunks whose flags are unset count for nothing. Residuals or a mask in one chunk are enough to
  // set the flag for the whole mosaic.
  MosaicFlags f;
  bool all_static = true;
  for (const auto& c : chunks) {
    if (!c) continue;
    if (c->has_residuals) f.has_residuals = true;
    if (c->has_mask) {
      f.has_mask = true;
      all_static = all_static && c->mask_is_static;
    }
  }
  // all_static is still true when no chunk has a mask, so it means something only together with
  // has_mask. Chunks without a mask do not make a static mask dynamic.
  f.mask_is_static = f.has_mask && all_static;
  return f;
}

// An unset mode equals none of these strings and so ends at "cpu", as does a mode not listed here.
std::string mosaic_device(const std::optional<std::string>& mode) {
  if (mode == "native_wgpu" || mode == "native_cuda") return "gpu";
  if (mode == "tcnn_cuda") return "cuda";
  return "cpu";
}

format::TimePoint parse_mosaic_time(std::string_view text) { return format::parse_isoformat(text); }

namespace {

// A stored value's text form, as str() gives it.
std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// Null and the empty string count as absent. Other values, 0 and false included, count as present
// and go on to the time parser as text.
bool non_empty(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_string()) return !v.get<std::string>().empty();
  return true;
}

// Dividing by 1e6 relies on TimePoint ticking in microseconds. The result is negative when b is
// earlier than a.
double seconds_between(format::TimePoint a, format::TimePoint b) {
  return static_cast<double>((b - a).count()) / 1e6;
}

double posix_seconds(format::TimePoint t) {
  return static_cast<double>(t.time_since_epoch().count()) / 1e6;
}

}  // namespace

// Each key is set whatever the dataset lacks: a missing transform or date becomes null and missing
// timestamps an empty array, so a reader can look keys up without testing for them.
Json composite_meta(const format::Meta& m) {
  Json out = Json::object();
  out["shape"] = Json::array({m.n_frames(), m.height(), m.width(), m.n_bands()});
  out["height"] = m.height();
  out["width"] = m.width();
  out["n_bands"] = m.n_bands();
  out["dtype"] = m.dtype;
  Json stamps = Json::array();
  if (m.time && m.time->values.is_array()) stamps = m.time->values;
  out["timestamps"] = stamps;
  // A stored end of the time span wins; without one the first or last timestamp stands in, and
  // with no timestamps the end is null.
  auto span_end = [&](const Json& stored, bool first) -> Json {
    if (m.time && non_empty(stored)) return stored;
    if (stamps.empty()) return nullptr;
    return first ? stamps.front() : stamps.back();
  };
  const Json start = span_end(m.time ? m.time->global_start : Json(), true);
  const Json end = span_end(m.time ? m.time->global_end : Json(), false);
  out["global_start_date"] = start;
  out["global_end_date"] = end;
  out["crs"] = m.crs;
  Json transform = nullptr;
  if (m.transform) {
    transform = Json::array();
    for (double c : m.transform->to_list()) transform.push_back(c);
  }
  out["transform"] = transform;
  out["trans_matrix"] = transform;
  // One factor stands for the whole dataset: the first band's, or 1.0 when no bands are described.
  out["scale_factor"] = m.bands.empty() ? 1.0 : m.bands.front()->scale_factor;
  // These settings are constants for the composite and are not taken from the chunks, apart from
  // use_log, which is the dataset's own.
  out["data_range"] = Json::array({0.0, 1.0});
  out["use_log"] = m.use_log;
  out["block_size"] = Json::array({1, 1});
  out["norm_mode"] = 2;
  out["local_xyz_params"] = nullptr;
  out["local_planar_params"] = nullptr;
  out["bounds"] = nullptr;
  Json norms = Json::array();
  if (!stamps.empty() && non_empty(start) && non_empty(end)) {
    // An Error while parsing or normalising must not cost the caller the rest of the metadata, so
    // it ends here and only t_norms comes out empty.
    try {
      const format::TimePoint gs = parse_mosaic_time(text_of(start));
      const format::TimePoint ge = parse_mosaic_time(text_of(end));
      for (const Json& ts : stamps) {
        norms.push_back(format::normalize_time(parse_mosaic_time(text_of(ts)), gs, ge));
      }
    } catch (const Error&) {
      norms = Json::array();  // one bad time leaves no partial list
    }
  }
  out["t_norms"] = norms;
  return out;
}

// ---- extents and chunk times ----

ChunkExtent checked_extent(const MosaicView& v, const format::ChunkEntry& entry) {
  // Runs for each manifest entry before the render decides whether to skip it, so a wrong entry
  // stops the render even when it lies outside the request.
  const int64_t frames = v.meta.n_frames(), height = v.meta.height(), width = v.meta.width();
  for (const format::AxisRange& b : entry.bounds) {
    const int64_t size = b.axis == "y"      ? height
                         : b.axis == "x"    ? width
                         : b.axis == "time" ? frames
                                            : -1;
    // Bounds on an axis other than y, x and time have no size to be compared with and are passed
    // over.
    if (size < 0) continue;
    // Ranges are half-open. With a height of 8, [4, 8) passes and [4, 9) throws; an empty range
    // such as [4, 4) passes too.
    if (b.first < 0 || b.end < b.first || b.end > size) {
      throw ValueError("chunk " + chunk_key_repr(entry.id) + " has " + b.axis + " bounds [" +
                       std::to_string(b.first) + ", " + std::to_string(b.end) +
                       ") outside the dataset's " + std::to_string(size) +
                       "; the manifest does not match the container");
    }
  }
  // A negative overlap in the manifest is taken as no halo.
  const Halo halo{std::max<int64_t>(v.manifest.overlap, 0),
                  std::max<int64_t>(v.manifest.t_overlap, 0)};
  return chunk_extent(entry, frames, height, width, halo);
}

namespace {

format::TimePoint segment_time(const SegmentDate& d) {
  if (const auto* tp = std::get_if<format::TimePoint>(&d)) return *tp;
  if (const auto* s = std::get_if<std::string>(&d)) return parse_mosaic_time(*s);
  // An unset date is parsed as the text "None", so it takes the same path as a malformed string
  // instead of needing a case of its own.
  if (std::holds_alternative<std::monostate>(d)) return parse_mosaic_time("None");
  throw TypeError("fromisoformat: argument must be str, not " + std::get<OtherType>(d).type_name);
}

}  // namespace

// Gives the time coordinate handed to the chunk's model. A frame index takes precedence over a
// normalised time, and with neither the result is 0. `st` is the chunk's stored frame range, halo
// included, so the local index counts from its start.
double chunk_t_val(const MosaicChunk& chunk, std::optional<int64_t> t_idx,
                   std::optional<double> t_norm, IndexRange st, const format::TimeInfo* time) {
  if (!t_idx && !t_norm) return 0.0;
  if (t_idx) {
    const int64_t local = *t_idx - st.lo;
    const auto& norms = chunk.geometry().t_norms;
    if (norms && local >= 0 && local < static_cast<int64_t>(norms->size())) {
      return (*norms)[static_cast<size_t>(local)];
    }
    // Without a stored norm for the frame, frames are spaced evenly over the stored range: frame 7
    // in [4, 9) is local 3 of 0 to 4, giving 0.75. The lower limit of 1 keeps a single-frame chunk
    // from dividing by zero.
    const int64_t m = std::max<int64_t>(st.hi - st.lo - 1, 1);
    return static_cast<double>(local) / static_cast<double>(m);
  }
  // Without both global dates there is no common clock, so the normalised time is used as the
  // chunk's own.
  if (time == nullptr || !non_empty(time->global_start) || !non_empty(time->global_end)) {
    return *t_norm;
  }
  const format::TimePoint gs = parse_mosaic_time(text_of(time->global_start));
  const format::TimePoint ge = parse_mosaic_time(text_of(time->global_end));
  const auto [seg_start, seg_end] = chunk.training_segment();
  const format::TimePoint cs = segment_time(seg_start);
  const format::TimePoint ce = segment_time(seg_end);
  double global_span = seconds_between(gs, ge);
  if (global_span == 0.0) global_span = 1.0;
  // Goes from dataset time to seconds, then to chunk time. With a global span of 100 s, a t_norm
  // of 0.5 and a chunk trained from 40 s to 60 s, the target is 50 s and the result (50 - 40) / 20
  // = 0.5. The result is not clamped: a t_norm of 0.9 gives 2.5. Spans of zero are taken as one
  // second to avoid dividing by zero.
  const double target = posix_seconds(gs) + *t_norm * global_span;
  double chunk_span = seconds_between(cs, ce);
  if (chunk_span == 0.0) chunk_span = 1.0;
  return (target - posix_seconds(cs)) / chunk_span;
}

// ---- rendering ----

namespace {

// Chunk-local places of the requested indices inside [lo, hi): their positions in the
// request and the indices less lo.
struct Picked {
  // Parallel arrays: entry k of both describes the same requested index.
  std::vector<int64_t> pos, local;
};
// For indices {2, 5, 9} and support [4, 8), pos is {1} and local is {1}. Request order and
// duplicates are kept, so pos is strictly ascending while local need not be.
Picked pick(std::span<const int64_t> idx, IndexRange support) {
  Picked p;
  for (size_t i = 0; i < idx.size(); ++i) {
    if (idx[i] >= support.lo && idx[i] < support.hi) {
      p.pos.push_back(static_cast<int64_t>(i));
      p.local.push_back(idx[i] - support.lo);
    }
  }
  return p;
}

// Mask and residuals of one drawn chunk, at its grid, in place.
void correct_grid(const format::ChunkEntry& entry, MosaicChunk& chunk, int64_t local_t,
                  const Picked& py, const Picked& px, bool mask, bool residuals,
                  std::span<float> buf) {
  reader::Corrections* corr = chunk.corrections();
  mask = mask && corr != nullptr && corr->has_mask();
  residuals = residuals && corr != nullptr && chunk.has_residuals();
  // Chunks with nothing to apply leave before the shape is required, so they may come without one.
  if (!mask && !residuals) return;
  const reader::ChunkGeometry& g = chunk.geometry();
  g.require_shape();
  // The corrections index the chunk unchecked; a manifest that disagrees with the chunk stops.
  if (local_t < 0 || local_t >= g.frames ||
      *std::max_element(py.local.begin(), py.local.end()) >= g.height ||
      *std::max_element(px.local.begin(), px.local.end()) >= g.width) {
    throw ValueError("chunk " + chunk_key_repr(entry.id) + " holds " + std::to_string(g.frames) +
                     " frames of " + std::to_string(g.height) + "x" + std::to_string(g.width) +
                     " pixels, fewer than its support window in the manifest");
  }
  const size_t nx = px.local.size();
  std::vector<int64_t> rows(py.local.size() * nx), cols(rows.size());
  // Expands the grid into one (row, col) pair per pixel, in the order of buf. Rows {2, 3} and
  // columns {0, 5} become rows 2, 2, 3, 3 and columns 0, 5, 0, 5.
  for (size_t i = 0; i < py.local.size(); ++i) {
    std::fill_n(rows.begin() + static_cast<std::ptrdiff_t>(i * nx), nx, py.local[i]);
    std::copy(px.local.begin(), px.local.end(), cols.begin() + static_cast<std::ptrdiff_t>(i * nx));
  }
  const int64_t bands = g.bands;
  if (mask) corr->mask_points(local_t, rows, cols, bands, buf.data(), bands);
  if (residuals) corr->add_residuals_points(local_t, rows, cols, bands, buf.data(), bands);
}

// One chunk as drawn: its requested rows and columns, its feather weights along each (blend
// only) and its corrected physical values, rows x cols x bands.
struct Drawn {
  Picked py, px;
  // Indexed like py.pos and px.pos, that is by grid row and column, not by output position.
  std::vector<double> wy, wx;
  std::unique_ptr<float[]> values;  // uninitialised until decoded: the decoder writes it whole
};

// For every output row, the drawn chunks that cover it in manifest order and the row's place
// in each chunk's grid.
struct Cover {
  std::vector<size_t> first;                  // rows + 1 offsets into `at`
  std::vector<std::pair<size_t, size_t>> at;  // (drawn chunk, its grid row)
};
// Counts the chunks of each row, turns the counts into offsets, then fills. With three rows, chunk
// 0 on rows 0 and 1 and chunk 1 on rows 1 and 2, first is 0, 1, 3, 4 and at is (0, 0), (0, 1), (1,
// 0), (1, 1).
Cover cover_rows(std::span<const Drawn> drawn, int64_t rows) {
  Cover c;
  c.first.assign(static_cast<size_t>(rows) + 1, 0);
  for (const Drawn& d : drawn) {
    for (int64_t pos : d.py.pos) ++c.first[static_cast<size_t>(pos) + 1];
  }
  for (size_t i = 1; i < c.first.size(); ++i) c.first[i] += c.first[i - 1];
  c.at.resize(c.first.back());
  // One write cursor per row. Taking the chunks in the outer loop is what leaves each row's
  // entries in manifest order.
  std::vector<size_t> next(c.first.begin(), c.first.end() - 1);
  for (size_t k = 0; k < drawn.size(); ++k) {
    for (size_t ii = 0; ii < drawn[k].py.pos.size(); ++ii) {
      c.at[next[static_cast<size_t>(drawn[k].py.pos[ii])]++] = {k, ii};
    }
  }
  return c;
}

// Output row i from the drawn chunks, in manifest order. Blending sums each cell's finite
// values weighted by wy x wx in the row itself, then divides by the weight sum (none: NaN);
// without blending later chunks overwrite earlier ones, NaN included.
void combine_row(std::span<const Drawn> drawn, const Cover& c, int64_t i, int64_t bands, bool blend,
                 std::span<float> row, std::vector<float>& wsum) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  const auto first = c.at.begin() + static_cast<std::ptrdiff_t>(c.first[static_cast<size_t>(i)]);
  const auto last = c.at.begin() + static_cast<std::ptrdiff_t>(c.first[static_cast<size_t>(i) + 1]);
  if (!blend) {
    // Cells that no chunk covers keep this NaN.
    std::fill(row.begin(), row.end(), kNaN);
    for (auto it = first; it != last; ++it) {
      const Drawn& d = drawn[it->first];
      const size_t nx = d.px.pos.size();
      const float* src = d.values.get() + it->second * nx * static_cast<size_t>(bands);
      for (size_t jj = 0; jj < nx; ++jj, src += bands) {
        std::copy_n(src, bands, row.data() + d.px.pos[jj] * bands);
      }
    }
    return;
  }
  std::fill(row.begin(), row.end(), 0.0f);
  // The vector is reused from row to row of a task, so it has to be reset here.
  wsum.assign(row.size() / static_cast<size_t>(bands), 0.0f);
  for (auto it = first; it != last; ++it) {
    const Drawn& d = drawn[it->first];
    const size_t nx = d.px.pos.size();
    const double w_row = d.wy[it->second];
    const float* src = d.values.get() + it->second * nx * static_cast<size_t>(bands);
    for (size_t jj = 0; jj < nx; ++jj, src += bands) {
      // One non-finite band drops the whole pixel, because all bands of a cell share one weight
      // sum.
      if (!std::all_of(src, src + bands, [](float x) { return std::isfinite(x); })) continue;
      const auto w = static_cast<float>(w_row * d.wx[jj]);
      const auto cell = static_cast<size_t>(d.px.pos[jj]);
      float* dst = row.data() + cell * static_cast<size_t>(bands);
      for (int64_t b = 0; b < bands; ++b) dst[b] += w * src[b];
      wsum[cell] += w;
    }
  }
  for (size_t cell = 0; cell < wsum.size(); ++cell) {
    float* dst = row.data() + cell * static_cast<size_t>(bands);
    const float w = wsum[cell];
    // Values 10 and 20 with weights 0.75 and 0.25 give 12.5. If the second is NaN it adds neither
    // value nor weight, and 7.5 / 0.75 gives back 10.
    for (int64_t b = 0; b < bands; ++b) dst[b] = w > 0.0f ? dst[b] / w : kNaN;
  }
}

}  // namespace

// `out` must hold rows x cols x bands floats, row by row with the bands of a pixel together.
void render_decimated_into(const MosaicView& v, MosaicSource& source, const RenderRequest& r,
                           std::span<float> out) {
  const int64_t n_r = static_cast<int64_t>(r.rows.size());
  const int64_t n_c = static_cast<int64_t>(r.cols.size());
  const int64_t bands = v.meta.n_bands();
  // Must come before the parallel loop, whose grain size divides by n_c.
  if (n_r == 0 || n_c == 0) {
    std::fill(out.begin(), out.end(), std::numeric_limits<float>::quiet_NaN());
    return;
  }
  const bool blend = v.manifest.overlap > 0;
  const format::TimeInfo* time = v.meta.time.get();
  // Every chunk is decoded and corrected first; one pass over the output rows then combines
  // them, so each output value is written once.
  std::vector<Drawn> drawn;
  GridBuffers scratch;
  for (const format::ChunkEntry& entry : v.manifest.chunks) {
    const ChunkExtent ext = checked_extent(v, entry);
    // The test uses the core range, so a frame is not drawn by chunks that hold it only in their
    // time halo. With core [4, 8) and stored [3, 9), frame 3 is skipped and frame 4 is drawn as
    // local frame 1. A request by t_norm alone skips no chunk by time.
    if (r.t_idx && (*r.t_idx < ext.core_t.lo || *r.t_idx >= ext.core_t.hi)) continue;
    // Space uses the stored range instead, since blending needs the halo pixels. An empty pick is
    // dropped before the source is asked, so the chunk is not loaded.
    Drawn d{pick(r.rows, ext.stored_y), pick(r.cols, ext.stored_x), {}, {}, nullptr};
    if (d.py.pos.empty() || d.px.pos.empty()) continue;

    std::shared_ptr<MosaicChunk> chunk = source.chunk(entry);
    const reader::ChunkGeometry& g = chunk->geometry();
    const double t_val = chunk_t_val(*chunk, r.t_idx, r.t_norm, ext.stored_t, time);
    const size_t ny = d.py.pos.size(), nx = d.px.pos.size();
    if (chunk->backend() == "native" || chunk->backend() == "tcnn") {
      // The buffer is sized by the dataset's band count, so a mismatch has to stop before
      // decoding.
      if (g.bands != bands) {
        throw ValueError("chunk " + chunk_key_repr(entry.id) + " decodes " +
                         std::to_string(g.bands) + " bands; the dataset has " +
                         std::to_string(bands));
      }
    }
    const size_t n_values = ny * nx * static_cast<size_t>(bands);
    d.values.reset(new float[n_values]);
    const std::span<float> values(d.values.get(), n_values);
    decode_grid(*chunk, GridRequest{d.py.local, d.px.local, t_val, g.block_h, g.block_w}, values,
                &scratch);
    // Corrections belong to a frame, and a request by normalised time alone names none.
    if (r.t_idx) {
      correct_grid(entry, *chunk, *r.t_idx - ext.stored_t.lo, d.py, d.px, r.apply_mask,
                   r.add_residuals, values);
    }
    if (blend) {
      d.wy.resize(ny);
      d.wx.resize(nx);
      for (size_t i = 0; i < ny; ++i) {
        // Weights take dataset coordinates, unlike the decoder, which takes local ones.
        d.wy[i] = feather_weight(r.rows[d.py.pos[i]], ext.core_y.lo, ext.core_y.hi, ext.stored_y.lo,
                                 ext.stored_y.hi);
      }
      for (size_t j = 0; j < nx; ++j) {
        d.wx[j] = feather_weight(r.cols[d.px.pos[j]], ext.core_x.lo, ext.core_x.hi, ext.stored_x.lo,
                                 ext.stored_x.hi);
      }
    }
    drawn.push_back(std::move(d));
    // Drops this function's own reference first, so that it does not keep the chunk alive when the
    // source releases it.
    chunk.reset();
    if (!r.retain_readers) source.release(entry);
  }
  const Cover cover = cover_rows(drawn, n_r);
  const auto row_len = static_cast<size_t>(n_c * bands);
  // Each task gets about kTaskQueries pixels, but at least one row. Tasks only read drawn and
  // cover and write separate rows of out, so they need no lock; the weight buffer is local to each
  // task.
  tbb::parallel_for(
      tbb::blocked_range<int64_t>(0, n_r, std::max<int64_t>(1, mosaic_rows::kTaskQueries / n_c)),
      [&](const tbb::blocked_range<int64_t>& rg) {
        std::vector<float> wsum;
        for (int64_t i = rg.begin(); i < rg.end(); ++i) {
          combine_row(drawn, cover, i, bands, blend,
                      out.subspan(static_cast<size_t>(i) * row_len, row_len), wsum);
        }
      });
}

}  // namespace zema::dataset
