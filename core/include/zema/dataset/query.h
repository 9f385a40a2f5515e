// The dataset's high-level query and its warm-up: point values, point time series or stacks
// of bbox windows for a chosen set of times and bands, and the loading of the chunk readers
// such a query would need. Point queries group the points by the chunk that owns them (the
// first chunk the manifest lists for a pixel; nothing is blended) and give each chunk group
// one reader call -- once for all times on the full-series and observed-frames paths, once per
// time on the per-time path -- scattering the answers into an (N, T, C) result allocated
// first. Containers split along time answer a full-series query one point at a time through
// the pixel-series read, which blends the temporal seams.
// Stateless functions; they borrow the dataset through StitchSource for the call and run on
// the caller's thread, one call per dataset at a time (the groups' decodes and scatters may
// run on worker threads side by side, as the window reads' do). The caller checks that the dataset is
// open before calling.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zema/dataset/stitch.h"
#include "zema/dataset/time_rules.h"

namespace zema::dataset {

// ---- selections as the caller gave them ----

// One band: a name or a position. The binding wraps a single band into a one-element list
// and truncates numbers to integers.
using BandSpec = std::variant<std::string, int64_t>;
// None (all bands) or the caller's list.
using BandSelection = std::optional<std::vector<BandSpec>>;

struct AllTimes {};  // time=None
struct TimeList {    // a list, tuple or one-dimensional array: its elements as times
  std::vector<TimeSpec> values;
};
struct TimeSlice {  // a slice of observed times; an absent part is none
  std::optional<TimeSpec> start, stop;
  std::optional<int64_t> step;
};
// A single time is one TimeSpec (a text is one time, never its characters).
using TimeSelection = std::variant<AllTimes, TimeSpec, TimeList, TimeSlice>;

// The caller's points converted to a float64 array of any shape, C order.
struct PointArray {
  std::vector<int64_t> shape;
  std::span<const double> values;  // borrowed for the call
};

// ---- the shared resolutions ----

// The number of (x, y) pairs and whether they came as one flat pair: ValueError "a point must
// be an (x, y) pair" for a one-dimensional array that is not one pair, "points must have
// shape (N, 2)" for any other shape but (N, 2).
std::pair<int64_t, bool> point_pairs(const PointArray& points);

// The band positions a selection names: none, all bands in order; a text looked up in the
// band names (the stored names when there are any, else "B1", "B2", ...) by exact comparison,
// its first occurrence winning; a position kept as given. Order and repeats are kept.
// KeyError "unknown band '<name>'; available bands: [<names>]"; IndexError "band index <i>
// out of range" for a position outside [0, bands) (negative ones are refused, not counted
// from the end).
std::vector<int64_t> resolve_query_bands(const format::Meta& meta, const BandSelection& bands);

// The time selection as a list of times. None: with interpolation and stored timestamps the
// timestamps themselves (as instants), else every frame index in order. A slice: refused with
// interpolation (ValueError "slice time selection requires observed timestamps"), else its
// start and stop resolved to stored frames (their errors), the stop inclusive, the step 1
// when absent (ValueError "range() arg 3 must not be zero" for 0; a negative step counts
// down). A list: its entries unchanged. One time: a list of it. Entries other than slice
// bounds are resolved by the path that uses them.
std::vector<TimeSpec> resolve_query_times(TimeRules& time, const TimeSelection& selection,
                                          bool interpolate);

// Whether the manifest's chunk grid does not divide time: no "time" axis, or at most one
// chunk along it.
bool has_single_temporal_chunk(const format::Manifest& manifest);

// ---- query ----

struct QueryRequest {
  std::optional<PointArray> points;
  std::optional<std::vector<double>> bbox;  // (west, south, east, north)
  std::string bbox_text;                    // the caller's bbox as printed, for messages
  TimeSelection time = AllTimes{};
  BandSelection bands;
  bool interpolate = false;
  bool resolution_or_out_shape = false;  // either was given
};

enum class QueryPath {
  kBox,             // one read or interpolate per time
  kFullSeries,      // every stored frame, one point-series call per chunk group
  kSeriesPerPoint,  // every stored frame of a container split along time: one series a point
  kSelectedTimes,   // the chosen times: fused per chunk for observed frames in a container
                    // not split along time, else per time and chunk
  kObservedFused,   // observed frames fused per chunk, routed by the first of them, whether
                    // or not the container is split along time (plan_point_path only)
};

struct QueryPlan {
  QueryPath path = QueryPath::kSelectedTimes;
  std::vector<int64_t> bands;   // C positions
  std::vector<TimeSpec> times;  // T times
  bool interpolate = false;
  std::span<const double> points;  // N x 2 world (x, y), borrowed from the request
  int64_t n_points = 0;
  std::vector<ExtractPlan> frames;  // kBox: one per time
  std::vector<int64_t> shape;       // of the result, C order
  int64_t size() const;
};

// The checks in order, the selections resolved and the result's shape, before anything is
// decoded: ValueError "provide exactly one of points= or bbox=", "resolution and out_shape are
// currently available on ZEMACollection queries", the band errors, the time-selection errors;
// for a bbox each time's read errors and ValueError "time selection is empty"; for points
// ValueError "a point must be an (x, y) pair" (a one-dimensional array that is not one pair)
// and "points must have shape (N, 2)".
// Shapes: points (N, T, C), (N, C) when the selected-times path answers exactly one time,
// without the first axis for a single pair; a bbox (H, W, C) for one frame, else (T, H, W, C).
QueryPlan plan_query(const StitchSource& ds, const QueryRequest& r);

// One point path on its own, for a caller that chose it and resolved the times itself: the
// points are (N, 2) world (x, y) pairs (one flat pair counts as N = 1, an empty array as no
// points), and the result is (N, T, C) whatever N and T are. kFullSeries takes every stored
// frame and ignores `times`; kSelectedTimes picks the fused or the per-time path as a query
// does; kObservedFused always fuses, and refuses an empty `times` with an IndexError once the
// times and points are resolved. `interpolate` counts for kSelectedTimes only. Errors: the
// band errors of resolve_query_bands, the points' shape errors of plan_query, and when
// answered those of the path (times that are not stored frames, a missing geotransform, the
// readers').
QueryPlan plan_point_path(const StitchSource& ds, QueryPath path, const PointArray& points,
                          std::vector<TimeSpec> times, const BandSelection& bands,
                          bool interpolate);

// Writes the result into `out` (plan.size() values, C order). Points no chunk decodes stay NaN
// apart from unobserved bands, which take the missing fill at stored frames. Errors of times
// that no path accepts, of point placement (CoordinateError without a geotransform) and of the
// readers pass unchanged; `out` then holds a partial result.
void query_into(const StitchSource& ds, const QueryPlan& plan, std::span<float> out);

// Where a point query's answer goes inside a larger array: the value of point i at time t and
// band c is out[rows[i] * row_stride + t * time_stride + c].
struct PointPlaces {
  std::span<const int64_t> rows;  // one per point of the plan, each >= 0
  size_t row_stride = 0, time_stride = 0;
};

// A point plan's answer written straight to `places` in `out`, the same values query_into
// gives; elements at no place stay as they are. Rows a decode writes whole are not filled
// first, so after a failure the places hold no defined values. ValueError when the plan is a
// bbox plan, the rows do not match its points or a place lies outside `out`.
void query_into_places(const StitchSource& ds, const QueryPlan& plan, std::span<float> out,
                       const PointPlaces& places);

// ---- prefetch ----

struct PrefetchRequest {
  std::optional<PointArray> points;
  std::optional<std::vector<double>> bbox;
  std::string bbox_text;
  TimeSelection time = TimeSpec{FrameIndex{0}};  // AllTimes: every temporal chunk
  bool interpolate = false;
};

// Passes every distinct chunk the points or the bbox touch at the selected times (at any time
// for AllTimes) once through the dataset's reader acquisition, in the order first met, and
// returns how many there were; nothing is decoded. Errors in order: ValueError "provide
// exactly one of points= or bbox="; the time-selection errors; ValueError "points must have
// shape (N, 2)" (a one-dimensional array counts as one point); the coordinate and window
// errors of placing the points or the bbox; the errors of times that are not stored ones
// without interpolation; then the readers' loading errors. Readers loaded before a failure
// stay loaded.
int64_t prefetch(const StitchSource& ds, const PrefetchRequest& r);

}  // namespace zema::dataset
