#include "zema/dataset/collection_query.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <unordered_set>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "zema/base/error.h"
#include "zema/base/threads.h"
#include "zema/dataset/dataset.h"

namespace zema::dataset {

// ---- entry ----

int64_t check_query_entry(const Collection& c, const QueryEntry& e) {
  if (e.points == e.bbox) throw ValueError("provide exactly one of points= or bbox=");
  if (e.stream && e.out) throw ValueError("stream=True and out= cannot be used together");
  if (e.batch_size <= 0) throw ValueError("batch_size must be positive");
  const int64_t workers = e.workers.value_or(c.settings().workers);
  if (workers <= 0) throw ValueError("workers must be positive");
  if (c.settings().mode != "native_cpu" && workers > 1) {
    throw ValueError("parallel member queries currently require mode='native_cpu'");
  }
  return workers;
}

void check_point_entry(const QueryEntry& e) {
  if (e.resolution_or_out_shape) {
    throw ValueError("resolution and out_shape are only valid for bbox queries");
  }
}

// ---- selection ----

std::vector<int64_t> resolve_collection_bands(const Collection& c, const BandSelection& bands) {
  const std::vector<std::string> names = c.band_names();
  std::vector<int64_t> out;
  if (!bands) {
    for (size_t i = 0; i < names.size(); ++i) out.push_back(static_cast<int64_t>(i));
    return out;
  }
  for (const auto& band : *bands) {
    if (const auto* name = std::get_if<std::string>(&band)) {
      auto it = std::find(names.begin(), names.end(), *name);
      if (it == names.end()) {
        std::string list = "[";
        for (size_t i = 0; i < names.size(); ++i) list += (i ? ", " : "") + py_quote(names[i]);
        throw KeyError("unknown band " + py_quote(*name) + "; available bands: " + list + "]");
      }
      out.push_back(it - names.begin());
    } else {
      const int64_t index = std::get<int64_t>(band);
      if (index < 0 || index >= static_cast<int64_t>(names.size())) {
        throw IndexError("band index " + std::to_string(index) + " out of range");
      }
      out.push_back(index);
    }
  }
  return out;
}

namespace {

std::string z_as_offset(const std::string& s) {
  std::string out;
  for (char ch : s) {
    if (ch == 'Z') {
      out += "+00:00";
    } else {
      out += ch;
    }
  }
  return out;
}

SelectedTime at(int64_t index) { return SelectedTime{true, index, {}}; }
SelectedTime as_given(const TimeArg& value) { return SelectedTime{false, 0, value}; }

}  // namespace

int64_t timestamp_index(const Collection& c, const TimeArg& value) {
  const auto& stamps = c.timestamps();
  if (value.integer) {
    if (value.index < 0 || value.index >= static_cast<int64_t>(stamps.size())) {
      throw IndexError("time index " + std::to_string(value.index) + " out of range");
    }
    return value.index;
  }
  // An exact match anywhere on the axis wins over an earlier timestamp of the same date.
  const std::string key_z = z_as_offset(value.key);
  for (size_t i = 0; i < stamps.size(); ++i) {
    if (stamps[i] == value.key || z_as_offset(stamps[i]) == key_z) return static_cast<int64_t>(i);
  }
  const std::string day = value.key.substr(0, 10);
  for (size_t i = 0; i < stamps.size(); ++i) {
    if (stamps[i].substr(0, 10) == day) return static_cast<int64_t>(i);
  }
  throw KeyError("timestamp " + value.repr + " is not in the observed time axis");
}

std::vector<SelectedTime> resolve_collection_times(const Collection& c, const TimeQuery& time,
                                                   bool interpolate) {
  using Kind = TimeQuery::Kind;
  const int64_t n = static_cast<int64_t>(c.timestamps().size());
  std::vector<SelectedTime> out;
  if (n == 0) {
    switch (time.kind) {
      case Kind::kNone:
        out.push_back(at(0));
        break;
      case Kind::kSlice:
        throw ValueError("slice time selection is only available for observed timestamps");
      default:
        for (const auto& v : time.values) out.push_back(as_given(v));
    }
    return out;
  }
  switch (time.kind) {
    case Kind::kNone:
      for (int64_t i = 0; i < n; ++i) out.push_back(at(i));
      break;
    case Kind::kSlice: {
      if (interpolate) {
        throw ValueError("slice time selection is only available for observed timestamps");
      }
      const int64_t start = time.start ? timestamp_index(c, *time.start) : 0;
      const int64_t stop = time.stop ? timestamp_index(c, *time.stop) + 1 : n;
      const int64_t step = time.step.value_or(1);
      if (step == 0) throw ValueError("range() arg 3 must not be zero");
      for (int64_t i = start; step > 0 ? i < stop : i > stop; i += step) out.push_back(at(i));
      break;
    }
    case Kind::kOne:
    case Kind::kList:
      for (const auto& v : time.values) {
        out.push_back(interpolate ? as_given(v) : at(timestamp_index(c, v)));
      }
      break;
  }
  return out;
}

std::vector<std::string> time_labels(const Collection& c, const std::vector<SelectedTime>& times,
                                     bool interpolate) {
  std::vector<std::string> out;
  const bool axis = !c.timestamps().empty();
  const int64_t n = static_cast<int64_t>(c.timestamps().size());
  for (const auto& t : times) {
    if (t.position) {
      if (!interpolate && axis && (t.index < 0 || t.index >= n)) {
        throw IndexError("time index " + std::to_string(t.index) + " out of range");
      }
      out.push_back(interpolate || !axis ? std::to_string(t.index)
                                         : c.timestamps()[static_cast<size_t>(t.index)]);
    } else {
      out.push_back(interpolate ? t.value.key : t.value.text);
    }
  }
  return out;
}

void ensure_memory(const Collection& c, int64_t output_bytes) {
  if (output_bytes <= c.settings().memory_limit) return;
  throw QueryMemoryError("query output requires approximately " + format_bytes(output_bytes) +
                         ", exceeding the configured " + format_bytes(c.settings().memory_limit) +
                         " memory limit; use stream=True, specify out='result.npy', reduce the "
                         "spatial resolution, or query a shorter time range");
}

std::optional<int64_t> float32_bytes(int64_t n, int64_t t, int64_t c) {
  int64_t out = 4;
  for (int64_t f : {n, t, c}) {
    if (f < 0 || __builtin_mul_overflow(out, f, &out)) return std::nullopt;
  }
  return out;
}

// ---- member lookup ----

namespace {

bool holds(const std::array<double, 4>& b, double x, double y) {
  return b[0] <= x && x < b[2] && b[1] <= y && y < b[3];
}

constexpr size_t kLinearMembers = 4;
constexpr size_t kPointGrain = 4096;
constexpr size_t kSlabCells = size_t{1} << 16;  // a table of this many cells stays in cache
constexpr size_t kSlabWork = size_t{1} << 24;   // members x cells spent building it, at most
constexpr size_t kCountedEdges = 16;  // up to this many edges a slab is found by counting

// The member lookup of single points, prepared once per query. Few members are tested in
// order. Otherwise the box edges cut the plane into cells that every box either covers or
// misses, so a table of each cell's first covering member answers exactly after two searches
// among the edges; when that table would be large, bins over the union of the boxes list
// their candidates in member order.
class MemberLookup {
 public:
  explicit MemberLookup(const Collection& c) : boxes_(c.bbox_index()) {
    const size_t m = boxes_.size();
    if (m <= kLinearMembers) return;
    for (const auto& box : boxes_) {
      if (!(box[0] < box[2]) || !(box[1] < box[3])) continue;  // holds nothing (or NaN)
      ex_.push_back(box[0]);
      ex_.push_back(box[2]);
      ey_.push_back(box[1]);
      ey_.push_back(box[3]);
    }
    for (auto* e : {&ex_, &ey_}) {
      std::sort(e->begin(), e->end());
      e->erase(std::unique(e->begin(), e->end()), e->end());
    }
    const size_t cells = ex_.empty() ? 0 : (ex_.size() - 1) * (ey_.size() - 1);
    if (cells <= kSlabCells && cells * m <= kSlabWork) {
      kind_ = Kind::kSlabs;
      table_.assign(cells, -1);
      if (cells == 0) return;
      const size_t nx = ex_.size() - 1;
      const auto at = [](const std::vector<double>& e, double v) {
        return static_cast<size_t>(std::lower_bound(e.begin(), e.end(), v) - e.begin());
      };
      // Later members first, so that an earlier one overwrites them where they overlap.
      for (size_t k = m; k-- > 0;) {
        const auto& box = boxes_[k];
        if (!(box[0] < box[2]) || !(box[1] < box[3])) continue;
        const size_t i0 = at(ex_, box[0]), i1 = at(ex_, box[2]);
        for (size_t j = at(ey_, box[1]); j < at(ey_, box[3]); ++j) {
          std::fill(table_.begin() + j * nx + i0, table_.begin() + j * nx + i1,
                    static_cast<int32_t>(k));
        }
      }
      return;
    }
    const auto b = *c.bounds();
    side_ = static_cast<int64_t>(std::ceil(std::sqrt(static_cast<double>(m))));
    origin_ = {b[0], b[1]};
    cell_ = {(b[2] - b[0]) / static_cast<double>(side_), (b[3] - b[1]) / static_cast<double>(side_)};
    bounds_ = b;
    if (!(cell_[0] > 0) || !(cell_[1] > 0) || !std::isfinite(cell_[0]) ||
        !std::isfinite(cell_[1])) {
      return;
    }
    kind_ = Kind::kBins;
    // floor((v - origin) / cell) grows with v, so the bin of a point inside a box lies within
    // the bins of the box's edges.
    bins_.resize(static_cast<size_t>(side_ * side_));
    for (size_t k = 0; k < m; ++k) {
      const auto& box = boxes_[k];
      if (!(box[0] < box[2]) || !(box[1] < box[3])) continue;
      const int64_t x0 = bin(box[0], 0), x1 = bin(box[2], 0);
      const int64_t y0 = bin(box[1], 1), y1 = bin(box[3], 1);
      for (int64_t yb = y0; yb <= y1; ++yb) {
        for (int64_t xb = x0; xb <= x1; ++xb) {
          bins_[yb * side_ + xb].push_back(static_cast<uint32_t>(k));
        }
      }
    }
  }

  // The position of the first member whose box holds (x, y), or -1.
  int32_t find(double x, double y) const {
    switch (kind_) {
      case Kind::kSlabs:
        if (!(ex_.size() > 1 && ex_.front() <= x && x < ex_.back() && ey_.front() <= y &&
              y < ey_.back())) {
          return -1;
        }
        return table_[slab(ey_, y) * (ex_.size() - 1) + slab(ex_, x)];
      case Kind::kBins:
        if (!(bounds_[0] <= x && x < bounds_[2] && bounds_[1] <= y && y < bounds_[3])) return -1;
        for (uint32_t k : bins_[bin(y, 1) * side_ + bin(x, 0)]) {
          if (holds(boxes_[k], x, y)) return static_cast<int32_t>(k);
        }
        return -1;
      case Kind::kLinear:
        break;
    }
    for (size_t k = 0; k < boxes_.size(); ++k) {
      if (holds(boxes_[k], x, y)) return static_cast<int32_t>(k);
    }
    return -1;
  }

  // find() of the `n` points at `xy`, into `out`; the kind of lookup is chosen once.
  void find_all(const double* xy, size_t n, int32_t* out) const {
    if (kind_ == Kind::kSlabs && ex_.size() > 1 && ey_.size() > 1) {
      const size_t edges = std::max(ex_.size(), ey_.size());
      if (edges <= 6) return find_counted<4>(xy, n, out);
      if (edges <= 10) return find_counted<8>(xy, n, out);
      if (edges <= kCountedEdges) return find_counted<kCountedEdges>(xy, n, out);
    }
    for (size_t i = 0; i < n; ++i) out[i] = find(xy[2 * i], xy[2 * i + 1]);
  }

 private:
  enum class Kind { kLinear, kSlabs, kBins };

  // The slab lookup with the inner edges counted over K slots, the spare ones +inf: a fixed
  // run of compares without branches, and a table entry read for every point (a point outside
  // counts to a cell of the table too) and kept only when the point is inside.
  template <size_t K>
  void find_counted(const double* xy, size_t n, int32_t* out) const {
    std::array<double, K> ix, iy;
    ix.fill(std::numeric_limits<double>::infinity());
    iy.fill(std::numeric_limits<double>::infinity());
    std::copy(ex_.begin() + 1, ex_.end() - 1, ix.begin());
    std::copy(ey_.begin() + 1, ey_.end() - 1, iy.begin());
    const double x0 = ex_.front(), x1 = ex_.back(), y0 = ey_.front(), y1 = ey_.back();
    const size_t nx = ex_.size() - 1;
    const int32_t* table = table_.data();
    for (size_t i = 0; i < n; ++i) {
      const double x = xy[2 * i], y = xy[2 * i + 1];
      size_t kx = 0, ky = 0;
      for (size_t j = 0; j < K; ++j) {
        kx += ix[j] <= x;
        ky += iy[j] <= y;
      }
      const bool in = (x0 <= x) & (x < x1) & (y0 <= y) & (y < y1);
      const int32_t k = table[ky * nx + kx];
      out[i] = in ? k : -1;
    }
  }

  // The last edge at or below v. REQUIRES: e.front() <= v < e.back().
  static size_t slab(const std::vector<double>& e, double v) {
    if (e.size() <= kCountedEdges) {
      // Counting the inner edges at or below v needs no chain of dependent loads.
      size_t k = 0;
      for (size_t i = 1; i + 1 < e.size(); ++i) k += e[i] <= v;
      return k;
    }
    const double* base = e.data();
    for (size_t len = e.size(); len > 1;) {
      const size_t half = len / 2;
      base = base[half] <= v ? base + half : base;  // no branch to mispredict
      len -= half;
    }
    return static_cast<size_t>(base - e.data());
  }

  int64_t bin(double v, int axis) const {
    const double k = std::floor((v - origin_[axis]) / cell_[axis]);
    return static_cast<int64_t>(std::clamp(k, 0.0, static_cast<double>(side_ - 1)));
  }

  const std::vector<std::array<double, 4>>& boxes_;
  Kind kind_ = Kind::kLinear;
  std::vector<double> ex_, ey_;  // kSlabs: the distinct box edges along x and y
  std::vector<int32_t> table_;   // kSlabs: each cell's first covering member, row by row
  int64_t side_ = 0;             // kBins: bins along each axis
  std::array<double, 2> origin_{}, cell_{};
  std::array<double, 4> bounds_{};
  std::vector<std::vector<uint32_t>> bins_;  // kBins: candidates in member order
};

}  // namespace

std::vector<int64_t> member_indices(const Collection& c, std::span<const double> xy) {
  const size_t n = xy.size() / 2;
  std::vector<int64_t> out(n);
  const MemberLookup lookup(c);
  // Each point's answer depends on that point alone, so points are looked up in parallel.
  tbb::parallel_for(tbb::blocked_range<size_t>(0, n, kPointGrain), [&](const auto& r) {
    std::array<int32_t, 1024> found;
    for (size_t b = r.begin(); b < r.end(); b += found.size()) {
      const size_t k = std::min(found.size(), r.end() - b);
      lookup.find_all(xy.data() + 2 * b, k, found.data());
      std::copy_n(found.begin(), k, out.begin() + static_cast<ptrdiff_t>(b));
    }
  });
  return out;
}

// ---- member calls ----

namespace {

// A member dataset's plan for `points` at `times` and `bands`, checked to answer `expected`
// values.
QueryPlan member_plan(Dataset& ds, const StitchSource& src, const Collection& c,
                      std::span<const double> points, const std::vector<SelectedTime>& times,
                      const std::vector<int64_t>& bands, bool interpolate, size_t expected) {
  const int64_t k = static_cast<int64_t>(points.size() / 2);
  QueryRequest r;
  r.points = PointArray{{k, 2}, points};
  bool whole = !interpolate && times.size() == c.timestamps().size();
  for (size_t i = 0; whole && i < times.size(); ++i) {
    whole = times[i].position && times[i].index == static_cast<int64_t>(i);
  }
  const auto spec = [](const SelectedTime& t) -> TimeSpec {
    return t.position ? TimeSpec{FrameIndex{t.index}} : t.value.spec;
  };
  if (whole) {
    r.time = AllTimes{};
  } else if (times.size() < 2) {
    r.time = spec(times.at(0));
  } else {
    TimeList list;
    for (const auto& t : times) list.values.push_back(spec(t));
    r.time = std::move(list);
  }
  std::vector<BandSpec> b(bands.begin(), bands.end());
  r.bands = std::move(b);
  r.interpolate = interpolate;
  QueryPlan plan = plan_query(src, r);
  // (k, C) for one time and (k, T, C) otherwise hold the same values in the same order.
  if (plan.size() != static_cast<int64_t>(expected)) {
    throw ValueError(ds.path() + " answered " + std::to_string(plan.size()) + " values for " +
                     std::to_string(k) + " points where " + std::to_string(expected) +
                     " were expected; its time axis or bands differ from the collection's");
  }
  return plan;
}

}  // namespace

void query_member(Dataset& ds, const Collection& c, std::span<const double> points,
                  const std::vector<SelectedTime>& times, const std::vector<int64_t>& bands,
                  bool interpolate, std::span<float> out) {
  ds.check_open();
  const StitchSource src = ds.stitch_source();
  const QueryPlan plan = member_plan(ds, src, c, points, times, bands, interpolate, out.size());
  query_into(src, plan, out);
}

void query_member(Dataset& ds, const Collection& c, std::span<const double> points,
                  const std::vector<SelectedTime>& times, const std::vector<int64_t>& bands,
                  bool interpolate, std::span<float> out, const PointPlaces& places) {
  ds.check_open();
  const StitchSource src = ds.stitch_source();
  const QueryPlan plan = member_plan(ds, src, c, points, times, bands, interpolate,
                                     points.size() / 2 * times.size() * bands.size());
  query_into_places(src, plan, out, places);
}

namespace {

constexpr size_t kGroupPieces = 64;  // at most this many pieces of points group in parallel
constexpr size_t kCallValues = size_t{1} << 20;  // about this many values a written call holds

// The threads of each of `threads` workers' arenas: together the machine's threads once.
int arena_slots(size_t threads) {
  const size_t all = static_cast<size_t>(usable_cpus());
  return static_cast<int>(std::max<size_t>(1, (all + threads - 1) / std::max<size_t>(1, threads)));
}

void fill_nan(std::span<float> out) {
  tbb::parallel_for(tbb::blocked_range<size_t>(0, out.size(), size_t{1} << 16), [&](const auto& r) {
    std::fill(out.begin() + static_cast<ptrdiff_t>(r.begin()),
              out.begin() + static_cast<ptrdiff_t>(r.end()), std::nanf(""));
  });
}

}  // namespace

struct PointBlocks::Parallel {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Task> pending;
  std::deque<std::pair<PointBlock, std::exception_ptr>> done;
  size_t remaining = 0;  // results not yet handed out
  bool closing = false;  // the iteration ended or was abandoned: idle workers leave
  bool failed = false;   // a task failed: later blocks are no longer placed
  const Place* place = nullptr;  // drain(): blocks are placed on the workers
  int slots = 1;                 // threads of each worker's task arena
  WorkerThreads workers;

  // Waits for every submitted task, then ends the workers.
  void close() {
    {
      std::lock_guard<std::mutex> lock(mu);
      closing = true;
    }
    cv.notify_all();
    workers.join();
  }
};

PointBlocks::PointBlocks(Collection& c, PointJob job) : c_(c), job_(std::move(job)) {
  if (job_.batch_size <= 0) throw ValueError("batch_size must be positive");
}

PointBlocks::~PointBlocks() {
  if (!parallel_) return;
  try {
    parallel_->close();
  } catch (...) {
    // A worker's failure outside its tasks goes with the abandoned iteration.
  }
}

size_t PointBlocks::place_row(size_t i) const {
  if (layout_.width == 0) return i;
  return i / layout_.width * layout_.pitch + layout_.origin + i % layout_.width;
}

void PointBlocks::unplace(const Task& task) const {
  const size_t t = job_.times.size(), c = job_.bands.size();
  const int64_t* rows = (layout_.width == 0 ? order_.data() : rows_.data()) + task.begin;
  tbb::parallel_for(tbb::blocked_range<size_t>(0, task.end - task.begin, 4096), [&](const auto& r) {
    for (size_t q = r.begin(); q < r.end(); ++q) {
      float* row = into_.data() + static_cast<size_t>(rows[q]) * layout_.row_stride;
      for (size_t k = 0; k < t; ++k) std::fill_n(row + k * layout_.time_stride, c, std::nanf(""));
    }
  });
}

PointBlock PointBlocks::run(const Task& task, Dataset& ds, std::vector<float> buffer) const {
  const size_t k = task.end - task.begin;
  const auto xy = std::span<const double>(xy_).subspan(2 * task.begin, 2 * k);
  if (writing_) {
    const int64_t* rows = (layout_.width == 0 ? order_.data() : rows_.data()) + task.begin;
    const PointPlaces places{{rows, k}, layout_.row_stride, layout_.time_stride};
    query_member(ds, c_, xy, job_.times, job_.bands, job_.interpolate, into_, places);
    return {};
  }
  PointBlock block;
  block.indices.assign(order_.begin() + static_cast<ptrdiff_t>(task.begin),
                       order_.begin() + static_cast<ptrdiff_t>(task.end));
  buffer.resize(k * job_.times.size() * job_.bands.size());
  block.data = std::move(buffer);
  query_member(ds, c_, xy, job_.times, job_.bands, job_.interpolate, block.data);
  return block;
}

namespace {

// f(dataset) on the collection's shared dataset of `member`, which stays open, or on a dataset
// of its own, closed afterwards whether f succeeds or not.
template <class F>
auto with_member_dataset(Collection& c, const Member& member, bool shared, F&& f) {
  if (shared) {
    auto ds = c.open_dataset(member);
    if (ds->dataset() == nullptr) throw RuntimeError("a member dataset without a core");
    return f(*ds->dataset());
  }
  auto ds = c.open_member(member);
  try {
    if (ds->dataset() == nullptr) throw RuntimeError("a member dataset without a core");
    auto out = f(*ds->dataset());
    ds->close();
    return out;
  } catch (...) {
    ds->close();
    throw;
  }
}

}  // namespace

void query_member_points(Collection& c, const Member& member, std::span<const double> points,
                         const std::vector<SelectedTime>& times,
                         const std::vector<int64_t>& bands, bool interpolate, bool shared,
                         std::span<float> out) {
  with_member_dataset(c, member, shared, [&](Dataset& ds) {
    query_member(ds, c, points, times, bands, interpolate, out);
    return true;
  });
}

PointBlock PointBlocks::run_sequential(const Task& task, std::vector<float> buffer) {
  const Member member = c_.members()[task.member];
  return with_member_dataset(c_, member, !job_.own_datasets, [&](Dataset& ds) {
    return run(task, ds, std::move(buffer));
  });
}

void PointBlocks::start(const Place* place) {
  started_ = true;
  if (job_.times.empty()) return;  // (N, 0, C): nothing to ask a member
  const MemberLookup lookup(c_);
  const size_t m = c_.members().size(), n = job_.points.size() / 2;
  // The points in fixed pieces: each piece looks its points up and counts them per member,
  // and the counts taken member by member, piece by piece, give every piece its place in each
  // member's run, so the pieces place their points in parallel and each run stays in
  // ascending point order.
  // A piece holds at least as many points as there are members, so the counts stay within n.
  const size_t piece = std::max({kPointGrain, (n + kGroupPieces - 1) / kGroupPieces, m});
  const size_t pieces = (n + piece - 1) / piece;
  Buffer<int32_t> owners(n);
  // Each piece's counts on cache lines of their own, as pieces count on different threads.
  const size_t stride = (m + 7) / 8 * 8 + 8;
  std::vector<size_t> at(pieces * stride, 0);
  // The loops read and write through locals, which the compiler need not reload after every
  // store as it must members.
  const double* points = job_.points.data();
  int32_t* owner = owners.data();
  tbb::parallel_for(size_t{0}, pieces, [&](size_t p) {
    size_t* count = at.data() + p * stride;
    const size_t b = p * piece, e = std::min(n, (p + 1) * piece);
    lookup.find_all(points + 2 * b, e - b, owner + b);
    for (size_t i = b; i < e; ++i) {
      if (owner[i] >= 0) ++count[owner[i]];
    }
  });
  std::vector<size_t> run_of(m + 1, 0);
  size_t total = 0;
  for (size_t k = 0; k < m; ++k) {
    run_of[k] = total;
    for (size_t p = 0; p < pieces; ++p) {
      const size_t count = at[p * stride + k];
      at[p * stride + k] = total;
      total += count;
    }
  }
  run_of[m] = total;
  order_.resize(total);
  xy_.resize(2 * total);
  const bool mapped = writing_ && layout_.width != 0;
  if (mapped) rows_.resize(total);
  const size_t t = job_.times.size(), c = job_.bands.size();
  int64_t* order = order_.data();
  int64_t* rows = rows_.data();
  double* xy = xy_.data();
  tbb::parallel_for(size_t{0}, pieces, [&](size_t p) {
    size_t* next = at.data() + p * stride;
    for (size_t i = p * piece; i < std::min(n, (p + 1) * piece); ++i) {
      const int32_t k = owner[i];
      if (k < 0) {
        if (!writing_) continue;
        // No member call writes this point's places.
        float* row = into_.data() + place_row(i) * layout_.row_stride;
        for (size_t q = 0; q < t; ++q) std::fill_n(row + q * layout_.time_stride, c, std::nanf(""));
        continue;
      }
      const size_t j = next[k]++;
      order[j] = static_cast<int64_t>(i);
      if (mapped) rows[j] = static_cast<int64_t>(place_row(i));
      xy[2 * j] = points[2 * i];
      xy[2 * j + 1] = points[2 * i + 1];
    }
  });
  size_t batch = static_cast<size_t>(job_.batch_size);
  if (writing_) {
    // No block is handed out, so a call carries whole batches up to about kCallValues values:
    // fewer, larger calls share the cores better, and their points meet the decoder's fixed
    // runs of points where the batches' would.
    const size_t row = std::max<size_t>(1, t * c);
    const size_t want = std::max<size_t>(1, kCallValues / row);
    batch *= std::max<size_t>(1, want / batch);
  }
  for (size_t k = 0; k < m; ++k) {
    const size_t b = run_of[k], e = run_of[k + 1];
    if (b == e) continue;
    if (job_.workers > 1) {
      tasks_.push_back({k, b, e});
      continue;
    }
    for (size_t s = b; s < e; s += batch) tasks_.push_back({k, s, std::min(e, s + batch)});
  }
  if (job_.workers <= 1 || tasks_.size() < 2) return;
  parallel_ = std::make_unique<Parallel>();
  Parallel& p = *parallel_;
  p.remaining = tasks_.size();
  p.pending = std::move(tasks_);
  tasks_.clear();
  p.place = place;
  const size_t threads = std::min(p.pending.size(), static_cast<size_t>(job_.workers));
  p.slots = arena_slots(threads);
  p.workers.start(static_cast<int64_t>(threads), "zema-query", [this, &p](int64_t) { work(p); });
}

void PointBlocks::work(Parallel& p) {
  // The member calls of all workers share the machine's threads instead of each asking for
  // every one of them.
  tbb::task_arena arena(p.slots);
  for (;;) {
    Task task;
    {
      // The pool lives as long as the iteration: a worker without work waits for its end.
      std::unique_lock<std::mutex> lock(p.mu);
      p.cv.wait(lock, [&] { return !p.pending.empty() || p.closing; });
      if (p.pending.empty()) return;
      task = std::move(p.pending.front());
      p.pending.pop_front();
    }
    std::pair<PointBlock, std::exception_ptr> result;
    try {
      const Member member = c_.members()[task.member];
      auto ds = c_.open_member(member);
      try {
        if (ds->dataset() == nullptr) throw RuntimeError("a member dataset without a core");
        arena.execute([&] { result.first = run(task, *ds->dataset(), {}); });
      } catch (...) {
        ds->close();
        throw;
      }
      ds->close();
      if (p.place != nullptr) {
        bool failed;
        {
          std::lock_guard<std::mutex> lock(p.mu);
          failed = p.failed;
        }
        if (!failed) {
          arena.execute([&] { (*p.place)(result.first); });
        } else if (writing_) {
          arena.execute([&] { unplace(task); });  // its answer is dropped
        }
        result.first = PointBlock{};
      }
    } catch (...) {
      result.second = std::current_exception();
      if (writing_) arena.execute([&] { unplace(task); });
    }
    std::lock_guard<std::mutex> lock(p.mu);
    if (result.second) p.failed = true;
    p.done.push_back(std::move(result));
    p.cv.notify_all();
  }
}

std::optional<PointBlock> PointBlocks::take_parallel() {
  Parallel& p = *parallel_;
  std::unique_lock<std::mutex> lock(p.mu);
  if (p.remaining == 0) {
    lock.unlock();
    p.close();
    return std::nullopt;
  }
  p.cv.wait(lock, [&] { return !p.done.empty(); });
  auto result = std::move(p.done.front());
  p.done.pop_front();
  --p.remaining;
  if (result.second) {
    p.remaining = 0;
    p.failed = true;
    lock.unlock();
    p.close();
    std::rethrow_exception(result.second);
  }
  return std::move(result.first);
}

std::optional<PointBlock> PointBlocks::next() {
  if (!started_) start(nullptr);
  if (parallel_) return take_parallel();
  if (tasks_.empty()) return std::nullopt;
  const Task task = tasks_.front();
  tasks_.pop_front();
  return run_sequential(task, {});
}

void PointBlocks::drain(const Place& place) {
  if (started_) {
    while (auto block = next()) place(*block);
    return;
  }
  start(&place);
  if (parallel_) {
    // The workers place their blocks themselves; what comes back is only their end.
    while (take_parallel()) {
    }
    return;
  }
  // A result written in place shows no block between member calls, so the shared datasets
  // matter only as the query leaves them: a member whose dataset would be closed again before
  // the end is answered by one of its own, opened once for its run of calls, and the set is
  // then left as the calls through it would leave it. Otherwise every query over more members
  // than max_open would reopen each of them.
  const bool settle = writing_ && !job_.own_datasets;
  std::vector<size_t> sequence;
  std::vector<std::string> after;
  std::unordered_set<std::string> kept;
  if (settle) {
    for (const Task& t : tasks_) sequence.push_back(t.member);
    after = c_.open_after(sequence);
    kept.insert(after.begin(), after.end());
  }
  std::shared_ptr<MemberDataset> own;
  size_t own_member = 0;
  const auto drop_own = [&] {
    if (own) std::exchange(own, nullptr)->close();
  };
  size_t done = 0;
  while (!tasks_.empty()) {
    const Task task = tasks_.front();
    tasks_.pop_front();
    PointBlock block;
    bool reached = false;  // the task's dataset was open
    try {
      const Member& member = c_.members()[task.member];
      if (settle && kept.count(path_key(member.href)) == 0) {
        if (!own || own_member != task.member) {
          drop_own();
          own = c_.open_member(member);
          own_member = task.member;
        }
        reached = true;
        if (own->dataset() == nullptr) throw RuntimeError("a member dataset without a core");
        block = run(task, *own->dataset(), std::move(spare_));
      } else if (settle) {
        drop_own();
        auto ds = c_.open_dataset(member);
        reached = true;
        if (ds->dataset() == nullptr) throw RuntimeError("a member dataset without a core");
        block = run(task, *ds->dataset(), std::move(spare_));
      } else {
        block = run_sequential(task, std::move(spare_));
      }
    } catch (...) {
      if (settle) {
        drop_own();
        c_.keep_open(c_.open_after(std::span<const size_t>(sequence).first(done + reached)));
      }
      if (writing_) {
        // The failed call and those never made leave NaN at their places.
        unplace(task);
        for (const Task& later : tasks_) unplace(later);
      }
      throw;
    }
    ++done;
    place(block);
    spare_ = std::move(block.data);
  }
  if (settle) {
    drop_own();
    c_.keep_open(after);
  }
}

void PointBlocks::write_into(std::span<float> out, const Layout& layout) {
  if (started_) throw RuntimeError("write_into() needs blocks that were not taken yet");
  if (layout.width != 0 && layout.pitch < layout.width) {
    throw ValueError("a row pitch of " + std::to_string(layout.pitch) + " is below the width " +
                     std::to_string(layout.width));
  }
  writing_ = true;
  into_ = out;
  layout_ = layout;
  const size_t t = job_.times.size(), c = job_.bands.size(), n = job_.points.size() / 2;
  if (n > 0 && t > 0 && c > 0) {
    // Rows grow with the point, so the last point's last element bounds every other.
    size_t end = 0, span = 0;
    if (__builtin_mul_overflow(place_row(n - 1), layout.row_stride, &end) ||
        __builtin_mul_overflow(t - 1, layout.time_stride, &span) ||
        __builtin_add_overflow(end, span, &end) || __builtin_add_overflow(end, c, &end) ||
        end > out.size()) {
      throw ValueError("the places of " + std::to_string(n) + " points reach past the " +
                       std::to_string(out.size()) + " values of the output");
    }
  }
  drain([](const PointBlock&) {});
}

void PointBlocks::fill(std::span<float> out) {
  const size_t row = job_.times.size() * job_.bands.size();
  if (!started_) {
    // Every row is a place: the member calls write theirs, the rest are set to NaN.
    write_into(out, {0, 0, 0, row, job_.bands.size()});
    return;
  }
  fill_nan(out);
  drain([&](const PointBlock& b) {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, b.indices.size(), 512), [&](const auto& r) {
      for (size_t q = r.begin(); q < r.end(); ++q) {
        std::copy_n(b.data.data() + q * row, row,
                    out.data() + static_cast<size_t>(b.indices[q]) * row);
      }
    });
  });
}

// ---- bbox grids ----

void check_bbox(const std::array<double, 4>& b) {
  if (!(b[0] < b[2]) || !(b[1] < b[3])) throw ValueError("bbox must be (west, south, east, north)");
}

namespace {

int64_t grid_side(double extent, double res) {
  const double n = std::max(1.0, std::ceil(extent / res));
  // Beyond 2^53 pixels a side no longer converts exactly; no grid that large can be held.
  if (!(n <= 9007199254740992.0)) {
    throw ValueError("an output grid side of " + float_repr(n) +
                     " pixels is too large; use a coarser resolution or a smaller bbox");
  }
  return static_cast<int64_t>(n);
}

}  // namespace

OutputGrid output_grid(const Collection& c, const std::array<double, 4>& b, const GridArgs& a) {
  const double w = b[0], s = b[1], e = b[2], n = b[3];
  if (a.resolution && a.out_shape) throw ValueError("provide resolution or out_shape, not both");
  OutputGrid g;
  if (a.out_shape) {
    if (a.out_shape->size() != 2) {
      throw ValueError("out_shape must hold two values (rows, columns), got " +
                       std::to_string(a.out_shape->size()));
    }
    g.height = (*a.out_shape)[0];
    g.width = (*a.out_shape)[1];
    if (g.height <= 0 || g.width <= 0) throw ValueError("out_shape must contain positive integers");
    g.xres = (e - w) / static_cast<double>(g.width);
    g.yres = (n - s) / static_cast<double>(g.height);
    return g;
  }
  if (!a.resolution) {
    if (!c.resolution()) {
      throw ValueError("resolution is required for a collection without native resolution");
    }
    g.xres = c.resolution()->first;
    g.yres = c.resolution()->second;
  } else if (a.resolution_scalar) {
    g.xres = g.yres = a.resolution->at(0);
  } else {
    if (a.resolution->size() != 2) {
      throw ValueError("resolution must be one value or an (x, y) pair, got " +
                       std::to_string(a.resolution->size()) + " values");
    }
    g.xres = std::abs((*a.resolution)[0]);
    g.yres = std::abs((*a.resolution)[1]);
  }
  if (!(g.xres > 0) || !(g.yres > 0)) throw ValueError("resolution must be positive");
  g.width = grid_side(e - w, g.xres);
  g.height = grid_side(n - s, g.yres);
  return g;
}

WindowBlocks::WindowBlocks(Collection& c, std::array<double, 4> bbox, OutputGrid grid,
                           std::vector<SelectedTime> times, std::vector<int64_t> bands,
                           bool interpolate, std::vector<int64_t> chunk_shape, int64_t workers)
    : c_(c), bbox_(bbox), grid_(grid), times_(std::move(times)), bands_(std::move(bands)),
      interpolate_(interpolate), chunk_shape_(std::move(chunk_shape)), workers_(workers) {}

void WindowBlocks::begin() {
  if (started_) return;
  started_ = true;
  if (chunk_shape_.size() != 3) {
    throw ValueError("chunk_shape must hold three values (times, rows, columns), got " +
                     std::to_string(chunk_shape_.size()));
  }
  tc_ = std::max<int64_t>(1, chunk_shape_[0]);
  yc_ = std::max<int64_t>(1, chunk_shape_[1]);
  xc_ = std::max<int64_t>(1, chunk_shape_[2]);
}

std::optional<WindowBlocks::Geometry> WindowBlocks::advance() {
  const int64_t T = static_cast<int64_t>(times_.size());
  if (t0_ >= T) return std::nullopt;
  Geometry g;
  g.t0 = t0_;
  g.t_count = std::min(tc_, T - t0_);
  g.row_off = row_;
  g.col_off = col_;
  g.height = std::min(yc_, grid_.height - row_);
  g.width = std::min(xc_, grid_.width - col_);
  // Past the last column run a row run is done, past the last row run a time run; the
  // offsets stop short of wrapping when a chunk side is far beyond the grid.
  if (xc_ >= grid_.width - col_) {
    col_ = 0;
    if (yc_ >= grid_.height - row_) {
      row_ = 0;
      t0_ = tc_ >= T - t0_ ? T : t0_ + tc_;
    } else {
      row_ += yc_;
    }
  } else {
    col_ += xc_;
  }
  return g;
}

void WindowBlocks::guard(const Geometry& g) const {
  int64_t n = 0;
  std::optional<int64_t> bytes;
  if (!__builtin_mul_overflow(g.width, g.height, &n)) {
    bytes = float32_bytes(n, g.t_count, static_cast<int64_t>(bands_.size()));
  }
  ensure_memory(c_, bytes.value_or(std::numeric_limits<int64_t>::max()));
}

void WindowBlocks::evaluate(const Geometry& g, bool pooled, std::span<float> out,
                            const PointBlocks::Layout& layout, bool& writing) const {
  const double west = bbox_[0], north = bbox_[3];
  // Pixel centres once per row run and per column run.
  std::vector<double> xs(static_cast<size_t>(g.width)), ys(static_cast<size_t>(g.height));
  for (int64_t j = 0; j < g.width; ++j) {
    xs[j] = west + (static_cast<double>(g.col_off + j) + 0.5) * grid_.xres;
  }
  for (int64_t i = 0; i < g.height; ++i) {
    ys[i] = north - (static_cast<double>(g.row_off + i) + 0.5) * grid_.yres;
  }
  guard(g);
  const int64_t n = g.width * g.height;
  auto points = std::make_shared<std::vector<double>>(static_cast<size_t>(2 * n));
  std::vector<double>& xy = *points;
  tbb::parallel_for(int64_t{0}, g.height, [&](int64_t i) {
    for (int64_t j = 0; j < g.width; ++j) {
      xy[2 * (i * g.width + j)] = xs[j];
      xy[2 * (i * g.width + j) + 1] = ys[i];
    }
  });
  PointJob job;
  job.points = xy;
  job.keep = points;
  job.times.assign(times_.begin() + g.t0, times_.begin() + g.t0 + g.t_count);
  job.bands = bands_;
  job.interpolate = interpolate_;
  job.batch_size = std::max<int64_t>(4096, n);
  job.workers = pooled ? 1 : workers_;
  job.own_datasets = pooled;
  PointBlocks blocks(c_, std::move(job));
  writing = true;  // from here on a failure leaves NaN at the places not written
  blocks.write_into(out, layout);
}

std::optional<WindowBlock> WindowBlocks::next() {
  begin();
  const int64_t t0 = t0_, row = row_, col = col_;
  const auto g = advance();
  if (!g) return std::nullopt;
  WindowBlock b;
  b.t0 = g->t0;
  b.t_count = g->t_count;
  b.row_off = g->row_off;
  b.col_off = g->col_off;
  b.height = g->height;
  b.width = g->width;
  const double west = bbox_[0], east = bbox_[2], north = bbox_[3];
  b.bbox = {west + static_cast<double>(b.col_off) * grid_.xres,
            north - static_cast<double>(b.row_off + b.height) * grid_.yres,
            std::min(west + static_cast<double>(b.col_off + b.width) * grid_.xres, east),
            north - static_cast<double>(b.row_off) * grid_.yres};
  guard(*g);
  const size_t n = static_cast<size_t>(b.width * b.height), C = bands_.size();
  // The pixels in row-major order are the block's own rows, its times n pixels apart.
  b.data.resize(static_cast<size_t>(b.t_count) * n * C);
  try {
    const size_t w = static_cast<size_t>(b.width);
    bool writing = false;
    evaluate(*g, false, b.data, {w, w, 0, C, n * C}, writing);
  } catch (...) {
    // A failed block is asked again by the next request.
    t0_ = t0;
    row_ = row;
    col_ = col;
    throw;
  }
  return b;
}

void WindowBlocks::fill(std::span<float> out) {
  begin();
  const size_t H = static_cast<size_t>(grid_.height), W = static_cast<size_t>(grid_.width);
  const size_t C = bands_.size();
  if (out.size() != static_cast<size_t>(times_.size()) * H * W * C) {
    throw ValueError("a result of " + std::to_string(out.size()) + " values for a grid of " +
                     std::to_string(times_.size()) + " x " + std::to_string(H) + " x " +
                     std::to_string(W) + " x " + std::to_string(C));
  }
  // A block that fails before its member calls write, and every block never evaluated, is NaN.
  const auto unwritten = [&](const Geometry& g) {
    const size_t w = static_cast<size_t>(g.width) * C;
    tbb::parallel_for(int64_t{0}, g.t_count * g.height, [&](int64_t q) {
      const size_t t = static_cast<size_t>(g.t0 + q / g.height);
      const size_t row = static_cast<size_t>(g.row_off + q % g.height);
      std::fill_n(out.data() + ((t * H + row) * W + static_cast<size_t>(g.col_off)) * C, w,
                  std::nanf(""));
    });
  };
  // A block's pixels go straight to their window, at the times of its run.
  const auto evaluate_into = [&](const Geometry& g, bool pooled) {
    PointBlocks::Layout layout;
    layout.width = static_cast<size_t>(g.width);
    layout.pitch = W;
    layout.origin = static_cast<size_t>(g.row_off) * W + static_cast<size_t>(g.col_off);
    layout.row_stride = C;
    layout.time_stride = H * W * C;
    bool writing = false;
    try {
      evaluate(g, pooled, out.subspan(static_cast<size_t>(g.t0) * H * W * C), layout, writing);
    } catch (...) {
      if (!writing) unwritten(g);
      throw;
    }
  };
  const int64_t T = static_cast<int64_t>(times_.size());
  const bool several = T > tc_ || grid_.height > yc_ || grid_.width > xc_;
  if (workers_ <= 1 || !several) {
    try {
      while (auto g = advance()) evaluate_into(*g, false);
    } catch (...) {
      while (auto g = advance()) unwritten(*g);
      throw;
    }
    return;
  }
  // Blocks cover disjoint parts of `out`, so several are evaluated at once, each on its pool
  // thread with datasets of its own.
  std::mutex mu;
  bool failed = false;
  int64_t blocks = 1;
  for (const auto [extent, side] : {std::pair{T, tc_}, std::pair{grid_.height, yc_},
                                    std::pair{grid_.width, xc_}}) {
    const int64_t runs = extent / side + (extent % side != 0);
    if (__builtin_mul_overflow(blocks, runs, &blocks)) blocks = workers_;
  }
  const size_t threads = static_cast<size_t>(std::min(workers_, blocks));
  const int slots = arena_slots(threads);
  try {
    run_workers(static_cast<int64_t>(threads), "zema-query", [&](int64_t) {
      tbb::task_arena arena(slots);
      for (;;) {
        std::optional<Geometry> g;
        {
          std::lock_guard<std::mutex> lock(mu);
          if (failed) return;  // blocks not yet handed out are dropped
          g = advance();
        }
        if (!g) return;
        try {
          arena.execute([&] { evaluate_into(*g, true); });
        } catch (...) {
          std::lock_guard<std::mutex> lock(mu);
          failed = true;
          throw;
        }
      }
    });
  } catch (...) {
    while (auto g = advance()) unwritten(*g);
    throw;
  }
}

// ---- prefetch ----

namespace {

struct PrefetchJob {
  size_t member;
  std::vector<double> points;
  std::optional<std::array<double, 4>> bbox;
};

int64_t warm(const Collection& c, const PrefetchJob& job, const CollectionPrefetch& p) {
  auto ds = c.open_member(c.members()[job.member]);
  try {
    if (ds->dataset() == nullptr) throw RuntimeError("a member dataset without a core");
    Dataset& d = *ds->dataset();
    d.check_open();
    PrefetchRequest r;
    if (job.bbox) {
      r.bbox = std::vector<double>(job.bbox->begin(), job.bbox->end());
      r.bbox_text = float_tuple_repr(job.bbox->data(), 4);
    } else {
      r.points = PointArray{{static_cast<int64_t>(job.points.size() / 2), 2}, job.points};
    }
    r.time = p.time;
    r.interpolate = p.interpolate;
    const int64_t n = prefetch(d.stitch_source(), r);
    ds->close();
    return n;
  } catch (...) {
    ds->close();
    throw;
  }
}

}  // namespace

int64_t prefetch_collection(const Collection& c, const CollectionPrefetch& p) {
  if (p.points.has_value() == p.bbox.has_value()) {
    throw ValueError("provide exactly one of points= or bbox=");
  }
  const int64_t workers = p.workers.value_or(c.settings().workers);
  if (workers <= 0) throw ValueError("workers must be positive");
  if (c.settings().mode != "native_cpu" && workers > 1) {
    throw ValueError("parallel model prefetch currently requires mode='native_cpu'");
  }
  std::vector<PrefetchJob> jobs;
  if (p.points) {
    const auto owners = member_indices(c, *p.points);
    std::vector<std::vector<double>> shares(c.members().size());
    for (size_t i = 0; i < owners.size(); ++i) {
      if (owners[i] < 0) continue;
      shares[owners[i]].push_back((*p.points)[2 * i]);
      shares[owners[i]].push_back((*p.points)[2 * i + 1]);
    }
    for (size_t m = 0; m < shares.size(); ++m) {
      if (!shares[m].empty()) jobs.push_back({m, std::move(shares[m]), std::nullopt});
    }
  } else {
    const auto& b = *p.bbox;
    check_bbox(b);
    const auto& members = c.members();
    for (size_t m = 0; m < members.size(); ++m) {
      const auto& f = members[m].bbox;
      const std::array<double, 4> o = {std::max(b[0], f[0]), std::max(b[1], f[1]),
                                       std::min(b[2], f[2]), std::min(b[3], f[3])};
      if (o[0] < o[2] && o[1] < o[3]) jobs.push_back({m, {}, o});
    }
  }
  int64_t total = 0;
  if (workers <= 1 || jobs.size() <= 1) {
    for (const auto& job : jobs) total += warm(c, job, p);
    return total;
  }
  std::vector<int64_t> counts(jobs.size(), 0);
  std::mutex mu;
  size_t next = 0;
  bool failed = false;
  const size_t n = std::min(jobs.size(), static_cast<size_t>(workers));
  run_workers(static_cast<int64_t>(n), "zema-prefetch", [&](int64_t) {
    for (;;) {
      size_t i;
      {
        std::lock_guard<std::mutex> lock(mu);
        if (failed || next >= jobs.size()) return;  // jobs not yet started are dropped
        i = next++;
      }
      try {
        counts[i] = warm(c, jobs[i], p);
      } catch (...) {
        std::lock_guard<std::mutex> lock(mu);
        failed = true;
        throw;
      }
    }
  });
  for (const int64_t count : counts) total += count;
  return total;
}

}  // namespace zema::dataset
