/*
 * Reads a window or a point at one time from a chunked dataset and joins the decoded pieces into
 * one float array. plan_extract settles the rectangle, frame and bands; extract_into then copies
 * chunk cores side by side when there is no halo, or blends the stored extents by feather weights
 * when there is. Both ways, like the pixel series, send their chunks through detail::run_decodes,
 * which acquires, plans, decodes, releases and finishes them in batches. A read of an observed
 * frame ends by putting the fill value in bands its sensor did not record; an interpolated read
 * skips that step.
 */
#include "zema/dataset/stitch.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <unordered_set>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "stitch_detail.h"
#include "zema/base/error.h"
#include "zema/dataset/properties.h"

namespace zema::dataset {

namespace detail {

// A sum overflows just when both operands have the same sign, so the sign of b tells which limit
// to return. Bounds made from extreme offsets then stay in order instead of wrapping round.
int64_t sat_add(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}

// Subtracting a negative b can overflow upward and a positive b downward, the reverse of sat_add.
int64_t sat_sub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) {
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}

// Makes negative band numbers count from the end, so with 3 bands -1 becomes 2, and keeps order
// and duplicates. An absent list means all bands and stays absent, while an empty list selects
// none; callers rely on that difference.
std::optional<std::vector<int64_t>> band_selection(std::optional<std::vector<int64_t>> bands,
                                                   int64_t n_bands, int axis) {
  if (!bands) return bands;
  for (int64_t& b : *bands) {
    if (b >= n_bands || b < -n_bands) {
      throw IndexError(
          fmt::format("index {} is out of bounds for axis {} with size {}", b, axis, n_bands));
    }
    if (b < 0) b += n_bands;
  }
  return bands;
}

// Spells out an absent selection as 0 to n_bands - 1, for callers that need real band numbers.
std::vector<int64_t> band_list(const std::optional<std::vector<int64_t>>& bands, int64_t n_bands) {
  if (bands) return *bands;
  std::vector<int64_t> all(static_cast<size_t>(std::max<int64_t>(n_bands, 0)));
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<int64_t>(i);
  return all;
}

// Tests against the chunk's own band count, which can differ from the dataset's, so a band the
// dataset has may still be refused here.
std::vector<size_t> band_columns(const std::vector<int64_t>& bands, int64_t chunk_bands, int axis) {
  std::vector<size_t> cols;
  cols.reserve(bands.size());
  for (const int64_t b : bands) {
    if (b >= chunk_bands || b < -chunk_bands) {
      throw IndexError(
          fmt::format("index {} is out of bounds for axis {} with size {}", b, axis, chunk_bands));
    }
    cols.push_back(static_cast<size_t>(b < 0 ? b + chunk_bands : b));
  }
  return cols;
}

std::string chunk_label(const format::ChunkEntry& entry) { return chunk_key_repr(entry.id); }

DecoderHold hold_decoder(const StitchSource& ds, const format::ChunkEntry& entry) {
  DecoderHold hold = ds.acquire(entry);
  if (!hold.decoder) {
    throw RuntimeError(fmt::format("chunk {} has no reader to decode it", chunk_label(entry)));
  }
  return hold;
}

// Takes the jobs in index order, a batch at a time. Acquiring and planning happen on the calling
// thread, decodes may run in parallel, and finish is called in index order once the batch is
// decoded. Callers depend on that order for repeatable sums and overwrites.
void run_decodes(const StitchSource& ds, const DecodeJobs& jobs) {
  const size_t max_holds = std::max<size_t>(ds.max_holds, 1);
  std::vector<DecoderHold> holds;
  size_t next = 0;
  while (next < jobs.count) {
    const size_t begin = next;
    // Drops the previous batch's decoder pointers before more are acquired; their leases were
    // released when that batch ended.
    holds.clear();
    bool together = jobs.side_by_side && max_holds > 1;
    size_t bytes = 0;
    // The first chunk is taken whatever its size. A decoder that cannot run concurrently closes
    // the batch it joins, and that batch is then decoded one by one: if the third of four is such
    // a decoder, the batch ends at three and they run in turn.
    do {
      holds.push_back(hold_decoder(ds, jobs.entry(next)));
      ChunkDecode& d = *holds.back().decoder;
      together = together && d.runs_concurrently();
      bytes += jobs.plan(next, d);
      ++next;
    } while (together && next < jobs.count && holds.size() < max_holds && bytes < kBatchBytes);

    if (holds.size() == 1 || !together) {
      for (size_t k = 0; k < holds.size(); ++k) jobs.run(begin + k, *holds[k].decoder);
    } else {
      // Errors are kept by job and the first in index order is rethrown after the whole batch has
      // run, so the chunk reported does not depend on thread timing.
      std::vector<std::exception_ptr> errors(holds.size());
      tbb::parallel_for(tbb::blocked_range<size_t>(0, holds.size(), 1), [&](const auto& r) {
        for (size_t k = r.begin(); k < r.end(); ++k) {
          try {
            jobs.run(begin + k, *holds[k].decoder);
          } catch (...) {
            errors[k] = std::current_exception();
          }
        }
      });
      for (const std::exception_ptr& e : errors) {
        if (e) std::rethrow_exception(e);
      }
    }
    for (size_t k = 0; k < holds.size(); ++k) {
      // The lease goes back before finish runs, so finish must work from the buffers that run
      // filled and not from the decoder.
      holds[k].lease.release();
      if (jobs.finish) jobs.finish(begin + k);
    }
    // The range is half-open: next is the first job of the following batch.
    if (jobs.batch_done) jobs.batch_done(begin, next);
  }
}

size_t checked_size(std::initializer_list<int64_t> dims) {
  // Leaves room for the float32 byte count, as numpy's own limit does.
  constexpr int64_t kMaxElements = std::numeric_limits<int64_t>::max() / 8;
  int64_t n = 1;
  for (const int64_t d : dims) {
    // Comparing with the quotient tests the product before it is formed. A zero dimension skips
    // the division and makes the result 0. A negative one gives a negative quotient, which n
    // exceeds, so it is refused as well.
    if (d != 0 && n > kMaxElements / d) {
      throw ValueError(
          "array is too big; `arr.size * arr.dtype.itemsize` is larger than the maximum "
          "possible size.");
    }
    n *= d;
  }
  return static_cast<size_t>(n);
}

}  // namespace detail

using detail::sat_add;
using detail::sat_sub;

// The returned function keeps a reference to readers, which must outlive it.
AcquireDecoder acquire_from(ReaderSupply& readers) {
  return [&readers](const format::ChunkEntry& entry) {
    DecoderHold hold;
    hold.lease = readers.acquire(entry, {});
    // The cast gives null for a reader of another type. On success the decoder shares ownership
    // with the reader, and the lease travels with it in the hold.
    hold.decoder = std::dynamic_pointer_cast<ChunkDecode>(hold.lease.reader());
    if (!hold.decoder) {
      throw RuntimeError(
          fmt::format("the reader of chunk {} cannot decode windows", detail::chunk_label(entry)));
    }
    return hold;
  };
}

// ---- point queries a decoder may lack ----

namespace {
// The default bodies below call this, so a decoder overrides just the point queries it supports.
// Being noreturn lets the non-void ones end without a return value.
[[noreturn]] void no_point_queries() {
  throw NotImplementedError("this chunk reader does not answer point queries");
}
}  // namespace

int64_t ChunkDecode::plan_points(PointSet, std::optional<int64_t>, std::optional<double>) {
  no_point_queries();
}
void ChunkDecode::run_points(PointSet, std::optional<int64_t>, std::optional<double>,
                             std::span<float>) {
  no_point_queries();
}
int64_t ChunkDecode::plan_points_times(PointSet, std::span<const int64_t>) { no_point_queries(); }
void ChunkDecode::run_points_times(PointSet, std::span<const int64_t>, std::span<float>) {
  no_point_queries();
}
SeriesShape ChunkDecode::plan_point_series(PointSet) { no_point_queries(); }
void ChunkDecode::run_point_series(PointSet, std::span<float>) { no_point_queries(); }

// ---- shared helpers ----

double feather_weight(int64_t idx, int64_t c_lo, int64_t c_hi, int64_t s_lo, int64_t s_hi) {
  const double x = static_cast<double>(idx) + 0.5;  // the pixel centre
  double w = 1.0;
  // The halo widths on either side. A side cut off at the grid's edge has width 0 and gets no
  // ramp. The casts come before the subtraction so that extreme bounds cannot overflow an integer.
  const double left = static_cast<double>(c_lo) - static_cast<double>(s_lo);
  const double right = static_cast<double>(s_hi) - static_cast<double>(c_hi);
  // Rises across the left halo: with the core starting at 10 and storage at 8, index 8 weighs (8.5
  // - 8) / 2 = 0.25 and index 9 weighs 0.75.
  if (left > 0 && x < static_cast<double>(c_lo)) w = (x - static_cast<double>(s_lo)) / left;
  // Where both sides apply (a core with c_hi < c_lo) the right-hand rule wins.
  if (right > 0 && x >= static_cast<double>(c_hi)) w = (static_cast<double>(s_hi) - x) / right;
  // The floor above zero means that a position held by one chunk alone still has a positive weight
  // sum to divide by.
  return std::clamp(w, 1e-6, 1.0);
}

void feather_1d(std::span<const int64_t> idx, int64_t c_lo, int64_t c_hi, int64_t s_lo,
                int64_t s_hi, std::span<double> out) {
  for (size_t i = 0; i < idx.size(); ++i) out[i] = feather_weight(idx[i], c_lo, c_hi, s_lo, s_hi);
}

ChunkExtent chunk_extent(const format::ChunkEntry& entry, int64_t frames, int64_t height,
                         int64_t width, Halo halo) {
  // A chunk without a bound on an axis covers that whole axis.
  auto core = [&](const char* axis, int64_t length) {
    const format::AxisRange* b = entry.bound(axis);
    return b ? IndexRange{b->first, b->end} : IndexRange{0, length};
  };
  // The core is widened by the halo, then cut to the grid: core [3, 6) with a halo of 1 on an axis
  // of length 6 is stored as [2, 6). The core itself is left as the manifest gives it.
  auto stored = [](IndexRange c, int64_t h, int64_t length) {
    return IndexRange{std::max<int64_t>(sat_sub(c.lo, h), 0), std::min(sat_add(c.hi, h), length)};
  };
  ChunkExtent e;
  e.core_t = core("time", frames);
  e.core_y = core("y", height);
  e.core_x = core("x", width);
  e.stored_t = stored(e.core_t, halo.t_overlap, frames);
  e.stored_y = stored(e.core_y, halo.overlap, height);
  e.stored_x = stored(e.core_x, halo.overlap, width);
  return e;
}

int64_t tnorm_to_frame_index(double t_norm, int64_t frames) {
  // Returns before the NaN test, so with one frame or none even NaN gives 0; routing_frame tests
  // for NaN first.
  if (frames <= 1) return 0;
  const double r = std::nearbyint(t_norm * static_cast<double>(frames - 1));  // ties to even
  if (std::isnan(r)) throw ValueError("cannot convert float NaN to integer");
  if (std::isinf(r)) throw OverflowError("cannot convert float infinity to integer");
  // Clamped while still a double, so positions outside 0 to 1 land on an end frame and the cast
  // stays in range.
  return static_cast<int64_t>(std::clamp(r, 0.0, static_cast<double>(frames - 1)));
}

// Picks the frame whose timestamp is nearest to the instant t_norm stands for, not the nearest in
// an even spacing. With frames on days 0, 1, 2 and 10 and those ends as bounds, 0.7 is day 7 and
// gives frame 3, where even spacing would give 2.
int64_t routing_frame(TimeRules& time, double t_norm, int64_t frames) {
  if (std::isnan(t_norm)) throw ValueError("cannot convert float NaN to integer");
  const std::vector<ZonedTime>& ts = time.timestamps();
  // Without one timestamp per frame the instants cannot be matched to frames, so even spacing
  // decides.
  if (frames <= 1 || ts.empty() || static_cast<int64_t>(ts.size()) != frames) {
    return tnorm_to_frame_index(t_norm, frames);
  }
  const auto [start, end] = time.ensure_global_time_bounds();
  const double span = static_cast<double>((end.utc - start.utc).count());
  const double at = std::nearbyint(t_norm * span);  // the instant, to the microsecond
  // The limit lies below 2^63, which keeps the cast on the next line defined.
  if (!std::isfinite(at) || std::fabs(at) > 9.0e18) return tnorm_to_frame_index(t_norm, frames);
  const int64_t target = static_cast<int64_t>(at);
  int64_t best = 0;
  uint64_t best_gap = UINT64_MAX;
  for (int64_t i = 0; i < frames; ++i) {
    const int64_t offset = (ts[i].utc - start.utc).count();
    // Subtracts as unsigned, larger minus smaller, because a signed difference of far-apart values
    // could overflow.
    const uint64_t gap = offset >= target ? static_cast<uint64_t>(offset) - static_cast<uint64_t>(target)
                                          : static_cast<uint64_t>(target) - static_cast<uint64_t>(offset);
    // A tie goes to an even index, as in tnorm_to_frame_index: equally near frames 1 and 2 give 2,
    // and frames 2 and 3 give 2. In other ties the earlier frame stays.
    if (gap < best_gap || (gap == best_gap && best % 2 != 0 && i % 2 == 0)) {
      best = i;
      best_gap = gap;
    }
  }
  return best;
}

// Marks, per requested band, whether the frame's sensor lacks it. Returns nullopt when there is
// nothing to fill: no sensor data, a frame out of range, an unknown sensor, or all requested bands
// observed.
std::optional<std::vector<bool>> unobserved_flags(const format::Meta& meta, int64_t t_idx,
                                                  std::span<const int64_t> band_indices) {
  const std::optional<std::vector<int64_t>> ids = sensor_ids(meta);
  if (!ids || !meta.sensors || meta.sensors->empty()) return std::nullopt;
  if (t_idx < 0 || t_idx >= static_cast<int64_t>(ids->size())) return std::nullopt;
  const std::shared_ptr<format::SensorInfo> sensor =
      meta.sensor_by_id((*ids)[static_cast<size_t>(t_idx)]);
  if (!sensor) return std::nullopt;

  std::vector<std::string> names;
  if (auto stored = band_names(meta); stored && !stored->empty()) {
    names = std::move(*stored);
  } else {
    // Unnamed bands are called B1, B2 and so on, so a sensor must list those names for its bands
    // to count as observed.
    for (int64_t b = 0; b < meta.n_bands(); ++b) names.push_back(fmt::format("B{}", b + 1));
  }
  const std::unordered_set<std::string> observed(sensor->bands.begin(), sensor->bands.end());
  std::vector<bool> flags;
  flags.reserve(band_indices.size());
  bool any = false;
  for (const int64_t i : band_indices) {
    const bool named = i >= 0 && i < static_cast<int64_t>(names.size());
    // The range test comes first, so names is not indexed outside its bounds. A band without a
    // name counts as unobserved.
    const bool flag = !named || !observed.contains(names[static_cast<size_t>(i)]);
    flags.push_back(flag);
    any = any || flag;
  }
  if (!any) return std::nullopt;
  return flags;
}

float fill_value(const format::Meta& meta) {
  const std::optional<double> fill = nodata(meta);
  return fill ? static_cast<float>(*fill) : std::numeric_limits<float>::quiet_NaN();
}

// Expects whole pixels of one frame, with one sample per entry of band_indices. Flags go by output
// position, so for bands {2, 1} the first sample of a pixel is judged as band 2.
void fill_unobserved_last_axis(const format::Meta& meta, std::span<float> values, int64_t t_idx,
                               std::span<const int64_t> band_indices) {
  const std::optional<std::vector<bool>> flags = unobserved_flags(meta, t_idx, band_indices);
  if (!flags) return;
  const float fill = fill_value(meta);
  const size_t c = band_indices.size();
  if (c == 0) return;
  for (size_t at = 0; at < values.size(); at += c) {
    for (size_t ci = 0; ci < c; ++ci) {
      if ((*flags)[ci]) values[at + ci] = fill;
    }
  }
}

// ---- window reads ----

int64_t ExtractPlan::size() const {
  // Multiplies without a check, relying on plan_extract having passed the same dimensions through
  // checked_size.
  int64_t n = 1;
  for (const int64_t d : shape) n *= d;
  return n;
}

// Settles what can be checked without a decoder, so that extract_into works from resolved values
// and the caller can size the buffer from the plan.
ExtractPlan plan_extract(const StitchSource& ds, const ExtractRequest& r) {
  ExtractPlan p;
  p.rect = resolve_spatial(ds.meta, r.where);
  p.t_idx = r.t_idx;
  // A frame index wins over a normalised time when both are set. It is not compared with the frame
  // count here.
  if (r.t_idx) {
    p.frame = *r.t_idx;
  } else {
    if (!r.t_norm) {
      throw TypeError("float() argument must be a string or a real number, not 'NoneType'");
    }
    p.t_norm = *r.t_norm;
    // The frame chooses the chunks and their time weight, while t_norm is kept unrounded for the
    // decoder.
    p.frame = routing_frame(ds.time, p.t_norm, ds.meta.n_frames());
  }
  p.n_bands = ds.meta.n_bands();
  // The axis number serves the error text: bands are axis 0 of a point's result and axis 2 of a
  // window's.
  p.bands = detail::band_selection(r.bands, p.n_bands, p.rect.is_point ? 0 : 2);
  if (p.bands) p.n_bands = static_cast<int64_t>(p.bands->size());
  if (p.rect.height < 0 || p.rect.width < 0) {
    throw ValueError(fmt::format(
        "window of negative size (height {}, width {}): give a width and height of 0 or more",
        p.rect.height, p.rect.width));
  }
  // Refuses a product that would not fit before anything is allocated; the value itself is not
  // used.
  detail::checked_size({p.rect.height, p.rect.width, p.n_bands});
  if (p.rect.is_point) {
    // The rectangle of a point is still 1 x 1, so it is decoded like a window and just its shape
    // differs.
    p.shape = {p.n_bands};
  } else {
    p.shape = {p.rect.height, p.rect.width, p.n_bands};
  }
  return p;
}

namespace {

using detail::checked_size;

// Holds references to the caller's dataset and plan, so it must not outlive the extract_into call
// that builds it.
struct Request {
  const StitchSource& ds;
  const ExtractPlan& plan;
  int64_t frames, height, width;
  Halo halo;
};

// One part of a window read: the chunk-local window of `entry` that starts at global (row,
// col) and spans h x w, with the chunk's stored extent starting at (oy0, ox0), decoded into
// `dest` (h x w x C).
struct WindowPart {
  const format::ChunkEntry* entry = nullptr;
  ChunkExtent ext;
  int64_t row = 0, col = 0, h = 0, w = 0;
  std::span<float> dest;
  WindowRequest req;
  int64_t chunk_bands = 0;
  std::vector<size_t> cols;  // the kept bands, when only some are
};

WindowPart window_part(const format::ChunkEntry& entry, const ChunkExtent& ext, int64_t oy0,
                       int64_t ox0, int64_t row, int64_t col, int64_t h, int64_t w) {
  WindowPart part;
  part.entry = &entry;
  part.ext = ext;
  part.row = row;
  part.col = col;
  part.h = h;
  part.w = w;
  // Offsets count from the origin the caller passes: the core start without a halo, the stored
  // start with one. Row 5 of a chunk whose origin is row 2 is local row 3.
  part.req.row_off = row - oy0;
  part.req.col_off = col - ox0;
  part.req.height = h;
  part.req.width = w;
  return part;
}

// The part's request and checks, on the caller's thread.
void plan_part(const Request& q, WindowPart& part, ChunkDecode& d) {
  const ExtractPlan& p = q.plan;
  if (p.t_idx) {
    // Frames inside a chunk count from its first stored frame, halo included: frame 10 of a chunk
    // stored from 8 is local frame 2.
    part.req.t_idx = sat_sub(*p.t_idx, part.ext.stored_t.lo);
  } else {
    // A normalised time refers to the whole dataset, so it is converted to the segment this
    // chunk's decoder covers.
    const auto [seg_start, seg_end] = d.training_segment();
    part.req.t_norm = q.ds.time.global_norm_to_chunk_norm(p.t_norm, seg_start, seg_end,
                                                          detail::chunk_label(*part.entry));
  }
  part.chunk_bands = d.plan_window(part.req);
  if (!p.bands) {
    // The destination was sized with the dataset's band count, so another count would break the
    // pixel stride or run past the buffer.
    if (part.chunk_bands != p.n_bands) {
      throw ValueError(fmt::format(
          "chunk {} decodes {} bands where the dataset has {}; the container is inconsistent",
          detail::chunk_label(*part.entry), part.chunk_bands, p.n_bands));
    }
  } else {
    part.cols = detail::band_columns(*p.bands, part.chunk_bands, 2);
  }
}

void run_part(const Request& q, const WindowPart& part, ChunkDecode& d) {
  const size_t pixels = checked_size({part.h, part.w});
  // plan_part has checked that the band counts agree, so the decoder's layout matches dest and
  // needs no copy.
  if (!q.plan.bands) {
    d.run_window(part.req, part.dest.first(pixels * static_cast<size_t>(part.chunk_bands)));
    return;
  }
  // With a selection, the chunk's full set of bands is decoded first and then picked from. For
  // bands {2, 0} of 3, the first output sample of pixel 5 is scratch[5 * 3 + 2].
  std::vector<float> scratch(checked_size({part.h, part.w, part.chunk_bands}));
  d.run_window(part.req, scratch);
  const size_t cb = static_cast<size_t>(part.chunk_bands), c = part.cols.size();
  for (size_t px = 0; px < pixels; ++px) {
    for (size_t k = 0; k < c; ++k) part.dest[px * c + k] = scratch[px * cb + part.cols[k]];
  }
}

// Decodes every part, concurrently where the dataset allows; finish(i) follows part i's decode
// in order.
void decode_parts(const Request& q, std::vector<WindowPart>& parts,
                  std::function<void(size_t)> finish = {}) {
  detail::DecodeJobs jobs;
  jobs.count = parts.size();
  // The callbacks refer to parts by reference and index, so the vector must not change until
  // run_decodes returns.
  jobs.entry = [&](size_t i) -> const format::ChunkEntry& { return *parts[i].entry; };
  jobs.plan = [&](size_t i, ChunkDecode& d) -> size_t {
    plan_part(q, parts[i], d);
    return 0;  // the parts decode into memory the read holds anyway
  };
  jobs.run = [&](size_t i, ChunkDecode& d) { run_part(q, parts[i], d); };
  jobs.finish = std::move(finish);
  detail::run_decodes(q.ds, jobs);
}

// The ranges are half-open, and their ends saturate so that a frame or offset near the int64 limit
// does not wrap.
std::vector<format::AxisRange> request_ranges(const ExtractPlan& p) {
  const PixelRect& r = p.rect;
  return {{"time", p.frame, sat_add(p.frame, 1)},
          {"y", r.row_off, sat_add(r.row_off, r.height)},
          {"x", r.col_off, sat_add(r.col_off, r.width)}};
}

// Copies chunk cores into place. The caller has filled out beforehand, so pixels that no chunk
// covers keep the fill value.
void no_halo(const Request& q, std::span<float> out) {
  const PixelRect& r = q.plan.rect;
  const int64_t row_end = sat_add(r.row_off, r.height), col_end = sat_add(r.col_off, r.width);
  const std::vector<const format::ChunkEntry*> entries =
      q.ds.manifest.chunks_intersecting(request_ranges(q.plan));
  std::vector<WindowPart> parts;
  if (entries.size() == 1) {
    // The single chunk must contain the window completely. A window reaching past it takes the
    // general path below, which leaves the pixels outside untouched.
    const ChunkExtent ext = chunk_extent(*entries[0], q.frames, q.height, q.width, q.halo);
    if (r.row_off >= ext.core_y.lo && row_end <= ext.core_y.hi && r.col_off >= ext.core_x.lo &&
        col_end <= ext.core_x.hi) {
      // The whole window inside one chunk decodes straight into the result.
      parts.push_back(window_part(*entries[0], ext, ext.core_y.lo, ext.core_x.lo, r.row_off,
                                  r.col_off, r.height, r.width));
      parts.back().dest = out;
      decode_parts(q, parts);
      return;
    }
  }
  const size_t c = static_cast<size_t>(q.plan.n_bands);
  for (const format::ChunkEntry* entry : entries) {
    const ChunkExtent ext = chunk_extent(*entry, q.frames, q.height, q.width, q.halo);
    const int64_t ir_s = std::max(ext.core_y.lo, r.row_off),
                  ir_e = std::min(ext.core_y.hi, row_end);
    const int64_t ic_s = std::max(ext.core_x.lo, r.col_off),
                  ic_e = std::min(ext.core_x.hi, col_end);
    // Chunks that do not overlap the window are dropped before a decoder is acquired for them.
    if (ir_e <= ir_s || ic_e <= ic_s) continue;
    parts.push_back(window_part(*entry, ext, ext.core_y.lo, ext.core_x.lo, ir_s, ic_s,
                                ir_e - ir_s, ic_e - ic_s));
  }
  // Each part decodes into its own buffer, placed in manifest order as the decodes finish, so
  // overlapping cores of a damaged manifest overwrite as they always did.
  std::vector<std::unique_ptr<float[]>> buffers(parts.size());
  for (size_t i = 0; i < parts.size(); ++i) {
    const size_t n = checked_size({parts[i].h, parts[i].w, q.plan.n_bands});
    // Left uninitialised, since the decode writes the whole buffer before it is copied.
    buffers[i].reset(new float[n]);
    parts[i].dest = std::span<float>(buffers[i].get(), n);
  }
  decode_parts(q, parts, [&](size_t i) {
    const WindowPart& part = parts[i];
    const size_t row_len = static_cast<size_t>(part.w) * c;
    for (int64_t y = 0; y < part.h; ++y) {
      // The sample index of the part's row in the result. For a result 50 wide with 3 bands, a
      // part placed at row 4, column 10 starts at (4 * 50 + 10) * 3 = 630.
      const size_t dst =
          (static_cast<size_t>(part.row - r.row_off + y) * static_cast<size_t>(r.width) +
           static_cast<size_t>(part.col - r.col_off)) *
          c;
      std::copy_n(part.dest.data() + static_cast<size_t>(y) * row_len, row_len,
                  out.data() + dst);
    }
    // Frees the part as soon as it is placed, rather than holding the buffers until the read ends.
    buffers[i].reset();
  });
}

// One decoded part of a halo read and where its seam weights put it in the result.
struct HaloPart {
  size_t dy = 0, dx = 0, rows = 0, cols = 0;  // placement in the result
  float wt = 1.0f;                            // the temporal weight
  // One weight per row and one per column. The blend multiplies them as it goes, so no full plane
  // of weights is stored.
  std::vector<double> wy, wx;
  float* values = nullptr;                    // rows x cols x C, in the thread's part buffers
};

// Part buffers kept between reads on a thread, so a read of the same size touches memory
// that is already mapped; more than kKeptBytes is released after the read. A read nested in
// another on the same thread (a task picked up while waiting) takes buffers of its own.
class PartBuffers {
 public:
  void enter() { ++depth_; }
  // Hands out buffers in call order, so a repeated read with the same part sizes gets the same
  // memory. The contents are whatever was left there. Earlier pointers survive when bufs_ grows,
  // because the vector moves the owning pointers and not the arrays.
  float* take(size_t n) {
    if (used_ == bufs_.size()) bufs_.emplace_back();
    Buffer& b = bufs_[used_++];
    if (b.size < n) {
      b.data.reset(new float[n]);
      b.size = n;
    }
    return b.data.get();
  }
  void release() {
    // A nested read returns here without rewinding used_, so buffers the outer read still uses are
    // not handed out again. The rewind waits for the outermost read.
    if (--depth_ > 0) return;
    size_t kept = 0;
    for (Buffer& b : bufs_) kept += b.size * sizeof(float);
    if (kept > kKeptBytes) bufs_.clear();
    used_ = 0;
  }

 private:
  static constexpr size_t kKeptBytes = size_t{256} << 20;
  struct Buffer {
    std::unique_ptr<float[]> data;  // left uninitialised
    size_t size = 0;
  };
  std::vector<Buffer> bufs_;
  size_t used_ = 0;
  int depth_ = 0;
};

// Decodes the stored extents that overlap the window, then forms for each pixel the weighted sum
// of values divided by the sum of weights. Jobs and parts grow together, so index i means the same
// chunk in both.
void with_halo(const Request& q, std::span<float> out) {
  const PixelRect& r = q.plan.rect;
  const int64_t row_end = sat_add(r.row_off, r.height), col_end = sat_add(r.col_off, r.width);
  const size_t c = static_cast<size_t>(q.plan.n_bands);
  std::vector<HaloPart> parts;
  thread_local PartBuffers buffers;
  buffers.enter();
  // A destructor makes sure the depth count drops even when a decode throws; otherwise later reads
  // on this thread would look nested and the buffers would never be rewound.
  struct Release {
    PartBuffers& b;
    ~Release() { b.release(); }
  } release{buffers};
  std::vector<WindowPart> jobs;
  for (const format::ChunkEntry& entry : q.ds.manifest.chunks) {
    const ChunkExtent ext = chunk_extent(entry, q.frames, q.height, q.width, q.halo);
    const int64_t f = q.plan.frame;
    // Tested against the stored frames, not the core, so a frame in a temporal halo draws on both
    // neighbouring segments.
    if (!(ext.stored_t.lo <= f && f < ext.stored_t.hi)) continue;
    const int64_t ir_s = std::max(ext.stored_y.lo, r.row_off),
                  ir_e = std::min(ext.stored_y.hi, row_end);
    const int64_t ic_s = std::max(ext.stored_x.lo, r.col_off),
                  ic_e = std::min(ext.stored_x.hi, col_end);
    if (ir_e <= ir_s || ic_e <= ic_s) continue;
    const int64_t ph = ir_e - ir_s, pw = ic_e - ic_s;
    WindowPart& job = jobs.emplace_back(
        window_part(entry, ext, ext.stored_y.lo, ext.stored_x.lo, ir_s, ic_s, ph, pw));
    HaloPart& part = parts.emplace_back();
    const size_t n = checked_size({ph, pw, q.plan.n_bands});
    part.values = buffers.take(n);
    job.dest = std::span<float>(part.values, n);
    // The part is one frame, so one time weight serves all its pixels. An interpolated read is
    // weighed by its routing frame.
    part.wt = static_cast<float>(
        feather_weight(f, ext.core_t.lo, ext.core_t.hi, ext.stored_t.lo, ext.stored_t.hi));
    part.dy = static_cast<size_t>(ir_s - r.row_off);
    part.dx = static_cast<size_t>(ic_s - r.col_off);
    part.rows = static_cast<size_t>(ph);
    part.cols = static_cast<size_t>(pw);
    part.wy.resize(part.rows);
    part.wx.resize(part.cols);
    for (int64_t y = 0; y < ph; ++y) {
      // Weights follow the global position, so a pixel is weighed alike whatever window it is read
      // through.
      part.wy[static_cast<size_t>(y)] =
          feather_weight(ir_s + y, ext.core_y.lo, ext.core_y.hi, ext.stored_y.lo, ext.stored_y.hi);
    }
    for (int64_t x = 0; x < pw; ++x) {
      part.wx[static_cast<size_t>(x)] =
          feather_weight(ic_s + x, ext.core_x.lo, ext.core_x.hi, ext.stored_x.lo, ext.stored_x.hi);
    }
  }
  // Returns once the decodes are done, so the blend below finds every part complete.
  decode_parts(q, jobs);
  // Each result row is blended on its own in a row-sized accumulator, so the parts are read
  // once and the result written once. Parts add in manifest order from zero, the order of a
  // whole-frame accumulator, so every sum keeps its bits.
  const size_t width = static_cast<size_t>(r.width);
  const float fill = fill_value(q.ds.meta);
  // Tasks write separate result rows and just read the parts, so they need no locking.
  tbb::parallel_for(tbb::blocked_range<size_t>(0, static_cast<size_t>(r.height), 4),
                    [&](const auto& range) {
    // Allocated once per task and cleared for each row, because a row must start from zero.
    std::vector<float> acc(width * c), wsum(width);
    for (size_t y = range.begin(); y < range.end(); ++y) {
      std::fill(acc.begin(), acc.end(), 0.0f);
      std::fill(wsum.begin(), wsum.end(), 0.0f);
      for (const HaloPart& part : parts) {
        if (y < part.dy || y >= part.dy + part.rows) continue;
        const size_t py = y - part.dy;
        const float* src = part.values + py * part.cols * c;
        for (size_t x = 0; x < part.cols; ++x) {
          // The plane is float32 before the temporal weight scales it.
          const float wgt = static_cast<float>(part.wy[py] * part.wx[x]) * part.wt;
          float* dst = &acc[(part.dx + x) * c];
          for (size_t k = 0; k < c; ++k) dst[k] += wgt * src[x * c + k];
          wsum[part.dx + x] += wgt;
        }
      }
      float* row = out.data() + y * width * c;
      for (size_t x = 0; x < width; ++x) {
        // No part reached this pixel. Written as a negation so that a NaN sum takes the fill as
        // well.
        if (!(wsum[x] > 0.0f)) {
          std::fill_n(row + x * c, c, fill);
          continue;
        }
        for (size_t k = 0; k < c; ++k) row[x * c + k] = acc[x * c + k] / wsum[x];
      }
    }
  });
}

}  // namespace

void extract_into(const StitchSource& ds, const ExtractPlan& plan, std::span<float> out) {
  Request q{ds,
            plan,
            ds.meta.n_frames(),
            ds.meta.height(),
            ds.meta.width(),
            Halo{ds.manifest.overlap, ds.manifest.t_overlap}};
  if (plan.n_bands == 0) return;  // nothing to decode
  if (q.halo.overlap <= 0 && q.halo.t_overlap <= 0) {
    // Filled first because no_halo writes just the pixels that a chunk covers.
    std::fill(out.begin(), out.end(), fill_value(ds.meta));
    no_halo(q, out);
  } else {
    with_halo(q, out);  // writes every sample, the fill included
  }
  // An interpolated time has no frame index and so no single sensor whose bands could be checked.
  if (plan.t_idx) {
    const std::vector<int64_t> bands = detail::band_list(plan.bands, ds.meta.n_bands());
    if (!bands.empty()) fill_unobserved_last_axis(ds.meta, out, *plan.t_idx, bands);
  }
}

ExtractPlan plan_read(const StitchSource& ds, const TimeSpec& time, SpatialSelector where,
                      std::optional<std::vector<int64_t>> bands) {
  // Sets the frame index and leaves t_norm empty, which makes this an observed read with the
  // sensor fill.
  ExtractRequest r{std::move(where), std::move(bands), ds.time.resolve_observed_time(time), {}};
  return plan_extract(ds, r);
}

ExtractPlan plan_interpolate(const StitchSource& ds, const TimeSpec& time, SpatialSelector where,
                             std::optional<std::vector<int64_t>> bands) {
  // The frame index stays empty, so plan_extract takes the normalised time and extract_into leaves
  // out the sensor fill.
  ExtractRequest r{std::move(where), std::move(bands), {}, ds.time.resolve_time_to_norm(time)};
  return plan_extract(ds, r);
}

}  // namespace zema::dataset
