// The collection's queries: the entry checks, time and band selection, the member lookup of
// points, the memory guard, and point blocks answered member by member through each member
// dataset's own query. A point goes to the first member, in member order, whose half-open
// box (west <= x < east, south <= y < north) holds it; each member call answers the points of
// one member at once. Blocks come one at a time from PointBlocks, on the consuming thread
// with the collection's shared datasets, or from "zema-query" worker threads that each open
// a dataset of their own; a worker's member call runs in a task arena of its share of the
// usable CPUs, so the workers together use them once. The collection must outlive the
// iterators it hands out, and is not used by anything else while one runs.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zema/dataset/collection.h"
#include "zema/dataset/query.h"
#include "zema/dataset/time_rules.h"

namespace zema::dataset {

// A time as the caller gave it, with the texts the selection compares and shows.
struct TimeArg {
  bool integer = false;  // an integer of any integer type (booleans included)
  int64_t index = 0;     // its value when `integer`
  std::string key;       // the time key: ISO text with "Z" for a datetime, else str()
  std::string text;      // str() of the value
  std::string repr;      // repr() of the value, for messages
  TimeSpec spec;         // the value as a member dataset takes it
};

// The time argument: none, one value, a list (list, tuple or array) or a slice.
struct TimeQuery {
  enum class Kind { kNone, kOne, kList, kSlice };
  Kind kind = Kind::kNone;
  std::vector<TimeArg> values;              // kOne: one; kList: the elements
  std::optional<TimeArg> start, stop;       // kSlice
  std::optional<int64_t> step;              // kSlice
};

// One selected time: a position on the observed axis, or the caller's value.
struct SelectedTime {
  bool position = false;
  int64_t index = 0;  // when `position`
  TimeArg value;      // when not
};

// The arguments of query() after their forms were taken.
struct QueryEntry {
  bool points = false, bbox = false, stream = false, out = false;
  int64_t batch_size = 4096;
  std::optional<int64_t> workers;
  bool resolution_or_out_shape = false;
};

// Checks 1 to 5 of a query in order; returns the effective worker count.
int64_t check_query_entry(const Collection& c, const QueryEntry& e);
// The "resolution and out_shape are only valid for bbox queries" check of point queries.
void check_point_entry(const QueryEntry& e);

// The band positions: all for none; names looked up in band_names (KeyError "unknown band
// 'x'; available bands: [...]"); positions in [0, C) (IndexError "band index i out of range").
std::vector<int64_t> resolve_collection_bands(const Collection& c, const BandSelection& bands);
std::vector<SelectedTime> resolve_collection_times(const Collection& c, const TimeQuery& time,
                                                   bool interpolate);
// The position of a time on the observed axis: an integer in [0, T) (IndexError otherwise);
// else the first stored timestamp equal to its key (either "Z" form), or failing that the
// first of the same date (KeyError "timestamp <repr> is not in the observed time axis").
int64_t timestamp_index(const Collection& c, const TimeArg& value);
// The text of each time: under interpolation its key, else the stored timestamp of a position
// (IndexError "time index <i> out of range" outside the axis) or the value's text; a
// collection without a time axis shows positions as numbers.
std::vector<std::string> time_labels(const Collection& c, const std::vector<SelectedTime>& times,
                                     bool interpolate);

// QueryMemoryError when `output_bytes` exceeds the memory limit; equal passes.
void ensure_memory(const Collection& c, int64_t output_bytes);
// n * t * c * 4, or none when it does not fit 64 bits.
std::optional<int64_t> float32_bytes(int64_t n, int64_t t, int64_t c);

// Per point (x, y pairs), the position of its member or -1. Exactly the first member in
// member order whose box holds the point; past a few members through a table over the cells
// that the box edges cut, or bins over the members' bounds when that table would be large.
std::vector<int64_t> member_indices(const Collection& c, std::span<const double> xy);

struct PointBlock {
  std::vector<int64_t> indices;  // ascending positions in the query's point list
  std::vector<float> data;       // (k, T, C)
};

struct PointJob {
  std::span<const double> points;    // N x 2 (x, y); REQUIRES: alive as long as the blocks
  std::shared_ptr<const void> keep;  // what holds `points` when the job owns them
  std::vector<SelectedTime> times;
  std::vector<int64_t> bands;
  bool interpolate = false;
  int64_t batch_size = 4096;
  int64_t workers = 1;
  // Sequential calls open a dataset of their own per call instead of the collection's shared
  // ones: a block evaluated on a pool thread, where the shared datasets may not be touched.
  bool own_datasets = false;
};

// The blocks of a point query, one per member call, made lazily: sequential blocks in task
// order, parallel ones in completion order. Destroying it waits for running tasks.
class PointBlocks {
 public:
  // ValueError "batch_size must be positive" for a batch size below 1.
  PointBlocks(Collection& c, PointJob job);
  PointBlocks(const PointBlocks&) = delete;
  PointBlocks& operator=(const PointBlocks&) = delete;
  ~PointBlocks();

  // Takes a block; `place` may run on several threads at once, each with its own block.
  using Place = std::function<void(const PointBlock&)>;

  // The next block, or none at the end. A member's error passes on here.
  std::optional<PointBlock> next();
  // Every block handed to `place` instead of out of next(): on the worker that answered it in
  // parallel mode, on the calling thread otherwise. A member's error passes on once the
  // running calls finished (parallel mode) or at once. REQUIRES: no block was taken yet.
  void drain(const Place& place);
  // `out` ((N, T, C), C order) filled with NaN, then every block's rows written into it.
  void fill(std::span<float> out);

  // Where write_into() puts query point i: at row (i / width) * pitch + origin + i % width of
  // `out` (row i when width is 0), rows `row_stride` values apart and a row's times
  // `time_stride` apart, C values each.
  struct Layout {
    size_t width = 0, pitch = 0, origin = 0;
    size_t row_stride = 0, time_stride = 0;
  };
  // As fill(), but each member call writes its answer straight into its points' places and
  // only the places of points no member holds are set to NaN; elements at no place are left
  // alone. A failed call's places, and in parallel mode those of calls that finish after a
  // failure, are NaN again before the error passes on. With no block handed out, a sequential
  // call carries as many whole batches as fit in about 2^20 values, at least one.
  // REQUIRES: no block was taken yet.
  void write_into(std::span<float> out, const Layout& layout);
  int64_t n_points() const { return static_cast<int64_t>(job_.points.size() / 2); }
  const PointJob& job() const { return job_; }

 private:
  struct Task {
    size_t member;
    size_t begin, end;  // the task's run of order_
  };
  struct Parallel;

  void start(const Place* place);
  void work(Parallel& p);
  PointBlock run(const Task& task, Dataset& ds, std::vector<float> buffer) const;
  // write_into(): the place row of query point i, and the task's places set to NaN.
  size_t place_row(size_t i) const;
  void unplace(const Task& task) const;
  PointBlock run_sequential(const Task& task, std::vector<float> buffer);
  // The next finished block of the worker pool, none once every block is in; a block's
  // failure ends the run and is raised (the other tasks finish, their results dropped).
  std::optional<PointBlock> take_parallel();

  // Leaves the elements of a resized vector unset: the grouping writes every one of them, in
  // parallel, so a serial clearing pass first would only cost time.
  template <class T>
  struct Uncleared : std::allocator<T> {
    template <class U>
    struct rebind {
      using other = Uncleared<U>;
    };
    Uncleared() = default;
    template <class U>
    Uncleared(const Uncleared<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
      ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... A>
    void construct(U* p, A&&... a) {
      ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
    }
  };
  template <class T>
  using Buffer = std::vector<T, Uncleared<T>>;

  Collection& c_;
  PointJob job_;
  bool started_ = false;
  Buffer<int64_t> order_;  // point positions grouped by member, ascending within each
  Buffer<double> xy_;      // the points in that order
  std::deque<Task> tasks_;
  std::vector<float> spare_;    // a drained block's buffer, for the next sequential call
  std::unique_ptr<Parallel> parallel_;
  bool writing_ = false;      // write_into(): calls answer into `into_`
  std::span<float> into_;
  Layout layout_;
  Buffer<int64_t> rows_;  // the place rows in order_'s order, unless width is 0
};

// ---- bbox grids ----

// A north-up grid anchored at the rectangle's west and north edges.
struct OutputGrid {
  int64_t height = 0, width = 0;
  double xres = 0, yres = 0;
};

struct GridArgs {
  std::optional<std::vector<double>> resolution;  // one value (kept as given) or a pair
  bool resolution_scalar = false;
  std::optional<std::vector<int64_t>> out_shape;  // (rows, columns)
};

// ValueError "bbox must be (west, south, east, north)" unless west < east and south < north.
void check_bbox(const std::array<double, 4>& bbox);
// The grid over `bbox`: from out_shape exactly, or from a resolution (the collection's own
// when none is given) covering the rectangle, overshooting east and south by less than a
// pixel. A side beyond 2^53 pixels is a ValueError before it becomes an integer.
OutputGrid output_grid(const Collection& c, const std::array<double, 4>& bbox,
                       const GridArgs& args);

struct WindowBlock {
  int64_t t0 = 0, t_count = 0;  // the block's run of the selected times
  int64_t col_off = 0, row_off = 0, width = 0, height = 0;
  std::array<double, 4> bbox{};
  std::vector<float> data;  // (t_count, height, width, C)
};

// The blocks of a bbox query: time runs, then row runs north to south, then column runs west
// to east, each evaluated at its pixel centres as one point query (whose own result passes
// the memory guard). `chunk_shape` is checked for three values at the first request.
class WindowBlocks {
 public:
  WindowBlocks(Collection& c, std::array<double, 4> bbox, OutputGrid grid,
               std::vector<SelectedTime> times, std::vector<int64_t> bands, bool interpolate,
               std::vector<int64_t> chunk_shape, int64_t workers);
  std::optional<WindowBlock> next();
  // `out` ((T, height, width, C), C order) filled: every block written into its window and
  // time run, NaN where no member holds a pixel. With more than one worker and block, up to `workers` "zema-query"
  // threads evaluate blocks at once, each with datasets of its own; the first failure (in
  // completion order) stops handing out blocks and passes on once the running ones finish,
  // blocks written by then staying written. REQUIRES: no block was taken yet.
  void fill(std::span<float> out);

 private:
  struct Geometry {
    int64_t t0 = 0, t_count = 0, col_off = 0, row_off = 0, width = 0, height = 0;
  };
  void begin();
  // The next block in order, the offsets moved past it; none after the last.
  std::optional<Geometry> advance();
  // The memory guard over the block's own point values.
  void guard(const Geometry& g) const;
  // The block's pixel centres as one point query whose member calls write straight to the
  // places `layout` gives in `out`; `writing` is set once they may have written there.
  void evaluate(const Geometry& g, bool pooled, std::span<float> out,
                const PointBlocks::Layout& layout, bool& writing) const;

  Collection& c_;
  std::array<double, 4> bbox_;
  OutputGrid grid_;
  std::vector<SelectedTime> times_;
  std::vector<int64_t> bands_;
  bool interpolate_;
  std::vector<int64_t> chunk_shape_;
  int64_t workers_;
  bool started_ = false;
  int64_t tc_ = 1, yc_ = 1, xc_ = 1;
  int64_t t0_ = 0, row_ = 0, col_ = 0;
};

// ---- prefetch ----

struct CollectionPrefetch {
  std::optional<std::vector<double>> points;  // N x 2
  std::optional<std::array<double, 4>> bbox;
  TimeSelection time = TimeSpec{FrameIndex{0}};  // handed to every member unchanged
  bool interpolate = false;
  std::optional<int64_t> workers;
};

// Loads into the shared pool the chunk readers that a query of the same points or bbox would
// need, one dataset of its own per touched member (on "zema-prefetch" threads in mode
// "native_cpu" with several workers and jobs); returns the sum of the members' chunk counts.
// The argument checks come first; a failing member stops the call (parallel: jobs not yet
// started are dropped, running ones finish) and its error passes on.
int64_t prefetch_collection(const Collection& c, const CollectionPrefetch& p);

// A member dataset's answer for `points` (k x 2) at `times` and `bands`, written into `out`
// (k * T * C values in (k, T, C) order).
void query_member(Dataset& ds, const Collection& c, std::span<const double> points,
                  const std::vector<SelectedTime>& times, const std::vector<int64_t>& bands,
                  bool interpolate, std::span<float> out);
// The answer of `member` for `points` (k x 2), as query_member() writes it into `out`: from
// the collection's shared dataset of the member (`shared`, left open) or from a dataset of its
// own, closed before the call returns or its error passes on.
void query_member_points(Collection& c, const Member& member, std::span<const double> points,
                         const std::vector<SelectedTime>& times,
                         const std::vector<int64_t>& bands, bool interpolate, bool shared,
                         std::span<float> out);
// The same answer written straight to `places` in `out`.
void query_member(Dataset& ds, const Collection& c, std::span<const double> points,
                  const std::vector<SelectedTime>& times, const std::vector<int64_t>& bands,
                  bool interpolate, std::span<float> out, const PointPlaces& places);

}  // namespace zema::dataset
