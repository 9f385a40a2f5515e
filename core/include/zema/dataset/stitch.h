// Window reads of a dataset across its chunks. A request -- a time and a pixel rectangle --
// is routed to the chunks whose extents meet it; each chunk's reader decodes only its own part
// in chunk-local coordinates (counted from the start of the chunk's stored extent), and the
// parts are joined into one float32 result: side by side when the manifest declares no halo,
// blended with feathered seam weights when it declares one. Samples no chunk supplies hold
// the missing fill; at a stored frame, bands the frame's sensor did not measure do too.
// The helpers the other reads share live here as well: the seam weights, chunk extents, the
// routing frame and the unobserved-band fill.
// Readers are reached through ChunkDecode, held for one decode each through the dataset's
// acquisition callback. The functions keep no state; they borrow the dataset's records and its
// TimeRules for the call and run on the caller's thread, one call per dataset at a time; only
// the decodes of decoders that allow it run on worker threads, side by side.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zema/dataset/prefetch.h"
#include "zema/dataset/reader_cache.h"
#include "zema/dataset/selection.h"
#include "zema/dataset/time_rules.h"
#include "zema/format/manifest.h"
#include "zema/format/meta.h"

namespace zema::dataset {

// ---- the chunk decoder ----

// A window of one chunk in its local coordinates. Exactly as the reader's reconstruct_window
// takes it: t_idx wins over t_norm; all bands, the default chunk size, the no-data mask and
// the residual corrections applied.
struct WindowRequest {
  std::optional<int64_t> t_idx;  // a frame of the chunk's stored frames
  std::optional<double> t_norm;  // a time normalised over the chunk's training segment
  int64_t row_off = 0, col_off = 0, height = 0, width = 0;
};

struct SeriesShape {
  int64_t frames = 0;  // the chunk's stored frames
  int64_t bands = 0;
};

// Chunk-local pixels of a point query: point i is (rows[i], cols[i]). The spans are the
// caller's and live for the call.
struct PointSet {
  std::span<const int64_t> rows, cols;
};

// The decoding side of a loaded chunk reader. The binding implements it on the same object as
// CachedReader; tests use fakes. Each query is a plan, which makes every check and tells the
// result's size, and a run that writes into memory the caller allocated from that size.
class ChunkDecode {
 public:
  virtual ~ChunkDecode() = default;

  // Checks `r` and returns the band count of its result. Throws the reader's errors:
  // RuntimeError "Model not loaded.", ValueError "provide t_idx or t_norm", ValueError
  // "window out of bounds (<H>x<W>)".
  virtual int64_t plan_window(const WindowRequest& r) = 0;
  // REQUIRES: plan_window(r) succeeded; out holds height x width x bands values.
  virtual void run_window(const WindowRequest& r, std::span<float> out) = 0;

  // reconstruct_pixel_series(row, col) with its defaults: the pixel at every stored frame.
  virtual SeriesShape plan_pixel_series(int64_t row, int64_t col) = 0;
  // REQUIRES: plan_pixel_series succeeded; out holds frames x bands values.
  virtual void run_pixel_series(int64_t row, int64_t col, std::span<float> out) = 0;

  // The point queries, each with the reader's defaults: all bands, the default chunk size,
  // the no-data mask and the residual corrections applied. Besides their own errors below
  // they throw RuntimeError "Model not loaded.", ValueError "rows and cols must have the same
  // shape" and "point coordinates out of bounds (<H>x<W>)". A decoder without point queries
  // keeps the defaults, which throw NotImplementedError.

  // reconstruct_points at one time: t_idx wins over t_norm (ValueError "provide t_idx or
  // t_norm" for neither). Returns the band count; the result is points x bands.
  virtual int64_t plan_points(PointSet p, std::optional<int64_t> t_idx,
                              std::optional<double> t_norm);
  // REQUIRES: plan_points succeeded; out holds points x bands values.
  virtual void run_points(PointSet p, std::optional<int64_t> t_idx, std::optional<double> t_norm,
                          std::span<float> out);

  // reconstruct_points_times at the chunk's frames `t_indices`, one fused workload. ValueError
  // "t_indices must be a non-empty one-dimensional sequence" and "time indices out of bounds
  // (0..<T-1>)". Returns the band count; the result is points x t_indices x bands.
  virtual int64_t plan_points_times(PointSet p, std::span<const int64_t> t_indices);
  // REQUIRES: plan_points_times succeeded; out holds points x t_indices x bands values.
  virtual void run_points_times(PointSet p, std::span<const int64_t> t_indices,
                                std::span<float> out);

  // reconstruct_point_series: every point at every stored frame.
  virtual SeriesShape plan_point_series(PointSet p);
  // REQUIRES: plan_point_series succeeded; out holds points x frames x bands values.
  virtual void run_point_series(PointSet p, std::span<float> out);

  // The ends of the chunk's training segment: "global_start_date" and "global_end_date" of
  // the reader's dataset metadata, none when absent.
  virtual std::pair<SegmentDate, SegmentDate> training_segment() const = 0;

  // Whether run_* may go on a worker thread while other decoders of the same read run theirs
  // (plan_* and training_segment stay on the caller's thread). A decoder that shares state
  // with other decoders (a device, a decoder pool) keeps the default.
  virtual bool runs_concurrently() const { return false; }
};

// A chunk's decoder, held until the lease is released.
struct DecoderHold {
  std::shared_ptr<ChunkDecode> decoder;
  ReaderLease lease;  // may be empty when nothing needs releasing
};

// The dataset's reader acquisition: the loaded reader of `entry`, held for one decode. In a
// dataset it wraps ChunkReaders::acquire.
using AcquireDecoder = std::function<DecoderHold(const format::ChunkEntry&)>;

// The acquisition over a dataset's readers (its ChunkReaders): each lease's reader decodes
// through its own ChunkDecode side. RuntimeError naming the chunk when a reader has none.
AcquireDecoder acquire_from(ReaderSupply& readers);

// What a read borrows of its dataset for the call.
struct StitchSource {
  const format::Meta& meta;
  const format::Manifest& manifest;
  TimeRules& time;  // for chunk-local normalised times
  AcquireDecoder acquire;
  // How many decoders a read may hold at once, so that their runs can go concurrently: 1
  // where each hold must be released before the next acquisition (a pool shared between
  // threads), else up to the own cache's bound, so one read never evicts its own decoders.
  size_t max_holds = 1;
};

// ---- shared helpers ----

// The seam weight of position `idx` along one axis, for core [c_lo, c_hi) inside stored
// extent [s_lo, s_hi): 1 in the core, falling linearly across each halo towards the far edge
// (at pixel centres), clipped to [1e-6, 1]. A side without halo keeps 1.
double feather_weight(int64_t idx, int64_t c_lo, int64_t c_hi, int64_t s_lo, int64_t s_hi);
// feather_weight of every position. REQUIRES: out.size() == idx.size().
void feather_1d(std::span<const int64_t> idx, int64_t c_lo, int64_t c_hi, int64_t s_lo,
                int64_t s_hi, std::span<double> out);

// A half-open range of global indices.
struct IndexRange {
  int64_t lo = 0, hi = 0;
  bool operator==(const IndexRange&) const = default;
};

// A chunk's core (its manifest bounds; an absent axis is the whole axis) and its stored
// extent (the core widened by the halo on both sides, clipped to the dataset).
struct ChunkExtent {
  IndexRange core_t, core_y, core_x;
  IndexRange stored_t, stored_y, stored_x;
};

// The manifest's halo: `overlap` in pixels, `t_overlap` in frames.
struct Halo {
  int64_t overlap = 0, t_overlap = 0;
};

ChunkExtent chunk_extent(const format::ChunkEntry& entry, int64_t frames, int64_t height,
                         int64_t width, Halo halo);

// The global frame by which a normalised time is routed to its temporal chunk: t_norm x
// (frames - 1) rounded half to even, clamped to the frames; 0 for at most one frame. ValueError
// for NaN.
int64_t tnorm_to_frame_index(double t_norm, int64_t frames);

// The routing frame of a dataset: the stored frame whose time lies nearest the instant that
// `t_norm` names over the global span (the lower index on a tie when it is even, else the
// upper), so a span that runs past the last frame or an uneven time axis still routes to the
// chunk whose segment holds the instant. Evenly spaced frames from the span's start to its
// end give tnorm_to_frame_index; so does a dataset without stored times. ValueError for NaN;
// the time rules' parse errors pass on.
int64_t routing_frame(TimeRules& time, double t_norm, int64_t frames);

// Per entry of `band_indices`, whether frame `t_idx`'s sensor did not measure that band (an
// index outside the bands always counts as unmeasured); bands are matched by name, "B1", "B2",
// ... without band records. Nullopt when the file has no sensor ids or sensors, `t_idx` lies
// outside the ids, the sensor is unknown, or no band is flagged.
std::optional<std::vector<bool>> unobserved_flags(const format::Meta& meta, int64_t t_idx,
                                                  std::span<const int64_t> band_indices);

// Writes the missing fill (NaN when unset) into every flagged position of the last axis of
// `values`, whose last axis runs parallel to `band_indices`. REQUIRES: values.size() is a
// multiple of band_indices.size().
void fill_unobserved_last_axis(const format::Meta& meta, std::span<float> values, int64_t t_idx,
                               std::span<const int64_t> band_indices);

// The missing fill as a float; NaN when unset.
float fill_value(const format::Meta& meta);

// ---- window reads ----

struct ExtractRequest {
  SpatialSelector where;
  // Band positions in the order wanted (negative from the end, repeats allowed); none or an
  // empty list: every band in stored order.
  std::optional<std::vector<int64_t>> bands;
  std::optional<int64_t> t_idx;  // a global stored frame; wins over t_norm
  std::optional<double> t_norm;  // a global normalised time
};

// A resolved request and the shape of its result.
struct ExtractPlan {
  PixelRect rect;
  std::optional<std::vector<int64_t>> bands;  // none: all bands
  std::optional<int64_t> t_idx;
  double t_norm = 0.0;         // used when t_idx is none
  int64_t frame = 0;           // the routing frame
  int64_t n_bands = 0;         // C of the result
  std::vector<int64_t> shape;  // (height, width, C), or (C,) for a point
  int64_t size() const;
};

// Resolves the place and the routing frame and checks the result's size, before anything is
// allocated or decoded. Throws the selector errors, TypeError when neither t_idx nor t_norm is
// given, ValueError for a rectangle of negative height or width.
ExtractPlan plan_extract(const StitchSource& ds, const ExtractRequest& r);
// Decodes and joins the parts into `out` (plan.size() values, C order). Decoder errors pass
// unchanged; `out` then holds a partial result.
void extract_into(const StitchSource& ds, const ExtractPlan& plan, std::span<float> out);

// read(): `time` resolved to a stored frame (its errors), then plan_extract.
ExtractPlan plan_read(const StitchSource& ds, const TimeSpec& time, SpatialSelector where,
                      std::optional<std::vector<int64_t>> bands);
// interpolate(): `time` resolved to a global normalised time (its errors), then plan_extract.
// Unmeasured bands keep their decoded values.
ExtractPlan plan_interpolate(const StitchSource& ds, const TimeSpec& time, SpatialSelector where,
                             std::optional<std::vector<int64_t>> bands);

}  // namespace zema::dataset
