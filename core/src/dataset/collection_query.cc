#include "zema/dataset/collection_query.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <utility>

#include "zema/base/error.h"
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
  for (const auto& t : times) {
    if (t.position) {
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

constexpr size_t kLinearMembers = 32;

}  // namespace

std::vector<int64_t> member_indices(const Collection& c, std::span<const double> xy) {
  const size_t n = xy.size() / 2;
  std::vector<int64_t> out(n, -1);
  const auto& boxes = c.bbox_index();
  const size_t m = boxes.size();
  if (m == 0) return out;
  const auto linear = [&](size_t i) {
    for (size_t k = 0; k < m; ++k) {
      if (holds(boxes[k], xy[2 * i], xy[2 * i + 1])) {
        out[i] = static_cast<int64_t>(k);
        return;
      }
    }
  };
  const auto b = *c.bounds();
  const int64_t side = static_cast<int64_t>(std::ceil(std::sqrt(static_cast<double>(m))));
  const double cw = (b[2] - b[0]) / static_cast<double>(side);
  const double ch = (b[3] - b[1]) / static_cast<double>(side);
  if (m <= kLinearMembers || !(cw > 0) || !(ch > 0) || !std::isfinite(cw) || !std::isfinite(ch)) {
    for (size_t i = 0; i < n; ++i) linear(i);
    return out;
  }
  // Bins over the union of the boxes; each lists, in member order, the members whose box
  // reaches into it. floor((v - origin) / cell) grows with v, so the bin of a point inside a
  // box lies within the bins of the box's edges.
  const auto bin = [&](double v, double origin, double cell) {
    const double k = std::floor((v - origin) / cell);
    return static_cast<int64_t>(std::clamp(k, 0.0, static_cast<double>(side - 1)));
  };
  std::vector<std::vector<uint32_t>> bins(static_cast<size_t>(side * side));
  for (size_t k = 0; k < m; ++k) {
    const auto& box = boxes[k];
    if (!(box[0] < box[2]) || !(box[1] < box[3])) continue;  // holds nothing (or NaN)
    const int64_t x0 = bin(box[0], b[0], cw), x1 = bin(box[2], b[0], cw);
    const int64_t y0 = bin(box[1], b[1], ch), y1 = bin(box[3], b[1], ch);
    for (int64_t yb = y0; yb <= y1; ++yb) {
      for (int64_t xb = x0; xb <= x1; ++xb) bins[yb * side + xb].push_back(static_cast<uint32_t>(k));
    }
  }
  for (size_t i = 0; i < n; ++i) {
    const double x = xy[2 * i], y = xy[2 * i + 1];
    if (!(b[0] <= x && x < b[2] && b[1] <= y && y < b[3])) continue;
    for (uint32_t k : bins[bin(y, b[1], ch) * side + bin(x, b[0], cw)]) {
      if (holds(boxes[k], x, y)) {
        out[i] = k;
        break;
      }
    }
  }
  return out;
}

// ---- member calls ----

void query_member(Dataset& ds, const Collection& c, std::span<const double> points,
                  const std::vector<SelectedTime>& times, const std::vector<int64_t>& bands,
                  bool interpolate, std::span<float> out) {
  ds.check_open();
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
  const StitchSource src = ds.stitch_source();
  const QueryPlan plan = plan_query(src, r);
  // (k, C) for one time and (k, T, C) otherwise hold the same values in the same order.
  if (plan.size() != static_cast<int64_t>(out.size())) {
    throw ValueError(ds.path() + " answered " + std::to_string(plan.size()) + " values for " +
                     std::to_string(k) + " points where " + std::to_string(out.size()) +
                     " were expected; its time axis or bands differ from the collection's");
  }
  query_into(src, plan, out);
}

struct PointBlocks::Parallel {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Task> pending;
  std::deque<std::pair<PointBlock, std::exception_ptr>> done;
  size_t remaining = 0;  // results not yet handed out
  bool closing = false;   // the iteration ended or was abandoned: idle workers leave
  std::vector<std::thread> threads;

  // Waits for every submitted task, then ends the workers.
  void close() {
    {
      std::lock_guard<std::mutex> lock(mu);
      closing = true;
    }
    cv.notify_all();
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
  }
};

PointBlocks::PointBlocks(Collection& c, PointJob job) : c_(c), job_(std::move(job)) {}

PointBlocks::~PointBlocks() {
  if (parallel_) parallel_->close();
}

PointBlock PointBlocks::run(const Task& task, Dataset& ds) const {
  PointBlock block;
  block.indices = task.indices;
  std::vector<double> xy;
  xy.reserve(task.indices.size() * 2);
  for (int64_t i : task.indices) {
    xy.push_back(job_.points[2 * i]);
    xy.push_back(job_.points[2 * i + 1]);
  }
  block.data.resize(task.indices.size() * job_.times.size() * job_.bands.size());
  query_member(ds, c_, xy, job_.times, job_.bands, job_.interpolate, block.data);
  return block;
}

void PointBlocks::start() {
  started_ = true;
  if (job_.times.empty()) return;  // (N, 0, C): nothing to ask a member
  const auto owners = member_indices(c_, job_.points);
  std::vector<std::vector<int64_t>> groups(c_.members().size());
  for (size_t i = 0; i < owners.size(); ++i) {
    if (owners[i] >= 0) groups[owners[i]].push_back(static_cast<int64_t>(i));
  }
  for (size_t m = 0; m < groups.size(); ++m) {
    auto& g = groups[m];
    if (g.empty()) continue;
    if (job_.workers > 1) {
      tasks_.push_back({m, std::move(g)});
      continue;
    }
    for (size_t s = 0; s < g.size(); s += job_.batch_size) {
      const size_t e = std::min(g.size(), s + static_cast<size_t>(job_.batch_size));
      tasks_.push_back({m, std::vector<int64_t>(g.begin() + s, g.begin() + e)});
    }
  }
  if (job_.workers <= 1 || tasks_.size() < 2) return;
  parallel_ = std::make_unique<Parallel>();
  Parallel& p = *parallel_;
  p.remaining = tasks_.size();
  p.pending = std::move(tasks_);
  tasks_.clear();
  const size_t n = std::min(p.pending.size(), static_cast<size_t>(job_.workers));
  for (size_t t = 0; t < n; ++t) {
    p.threads.emplace_back([this, &p] {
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
            result.first = run(task, *ds->dataset());
          } catch (...) {
            ds->close();
            throw;
          }
          ds->close();
        } catch (...) {
          result.second = std::current_exception();
        }
        std::lock_guard<std::mutex> lock(p.mu);
        p.done.push_back(std::move(result));
        p.cv.notify_all();
      }
    });
    // Named by the caller, so every worker carries its name once start() returns.
    pthread_setname_np(p.threads.back().native_handle(), "zema-query");
  }
}

std::optional<PointBlock> PointBlocks::next() {
  if (!started_) start();
  if (parallel_) {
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
      // A failure ends the iteration: the other tasks finish and their results are dropped.
      p.remaining = 0;
      lock.unlock();
      p.close();
      std::rethrow_exception(result.second);
    }
    return std::move(result.first);
  }
  if (tasks_.empty()) return std::nullopt;
  const Task task = std::move(tasks_.front());
  tasks_.pop_front();
  const Member member = c_.members()[task.member];
  auto ds = c_.open_dataset(member);
  if (ds->dataset() == nullptr) throw RuntimeError("a member dataset without a core");
  return run(task, *ds->dataset());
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

std::optional<WindowBlock> WindowBlocks::next() {
  if (!started_) {
    started_ = true;
    if (chunk_shape_.size() != 3) {
      throw ValueError("chunk_shape must hold three values (times, rows, columns), got " +
                       std::to_string(chunk_shape_.size()));
    }
    tc_ = std::max<int64_t>(1, chunk_shape_[0]);
    yc_ = std::max<int64_t>(1, chunk_shape_[1]);
    xc_ = std::max<int64_t>(1, chunk_shape_[2]);
  }
  const int64_t T = static_cast<int64_t>(times_.size());
  if (t0_ >= T) return std::nullopt;
  WindowBlock b;
  b.t0 = t0_;
  b.t_count = std::min(tc_, T - t0_);
  b.row_off = row_;
  b.col_off = col_;
  b.height = std::min(yc_, grid_.height - row_);
  b.width = std::min(xc_, grid_.width - col_);
  const double west = bbox_[0], east = bbox_[2], north = bbox_[3];
  b.bbox = {west + static_cast<double>(col_) * grid_.xres,
            north - static_cast<double>(row_ + b.height) * grid_.yres,
            std::min(west + static_cast<double>(col_ + b.width) * grid_.xres, east),
            north - static_cast<double>(row_) * grid_.yres};
  // Pixel centres once per row run and per column run.
  std::vector<double> xs(static_cast<size_t>(b.width)), ys(static_cast<size_t>(b.height));
  for (int64_t j = 0; j < b.width; ++j) {
    xs[j] = west + (static_cast<double>(col_ + j) + 0.5) * grid_.xres;
  }
  for (int64_t i = 0; i < b.height; ++i) {
    ys[i] = north - (static_cast<double>(row_ + i) + 0.5) * grid_.yres;
  }
  const int64_t n = b.width * b.height;
  const int64_t C = static_cast<int64_t>(bands_.size());
  PointJob job;
  job.points.resize(static_cast<size_t>(2 * n));
  for (int64_t i = 0; i < b.height; ++i) {
    for (int64_t j = 0; j < b.width; ++j) {
      job.points[2 * (i * b.width + j)] = xs[j];
      job.points[2 * (i * b.width + j) + 1] = ys[i];
    }
  }
  job.times.assign(times_.begin() + t0_, times_.begin() + t0_ + b.t_count);
  job.bands = bands_;
  job.interpolate = interpolate_;
  job.batch_size = std::max<int64_t>(4096, n);
  job.workers = workers_;
  ensure_memory(c_, *float32_bytes(n, b.t_count, C));
  // Point results (n, t, C) rearranged to (t, h, w, C).
  b.data.assign(static_cast<size_t>(b.t_count * n * C), std::nanf(""));
  PointBlocks blocks(c_, std::move(job));
  while (auto pb = blocks.next()) {
    for (size_t q = 0; q < pb->indices.size(); ++q) {
      const int64_t p = pb->indices[q];
      for (int64_t k = 0; k < b.t_count; ++k) {
        std::copy_n(pb->data.begin() + (q * b.t_count + k) * C, C,
                    b.data.begin() + (k * n + p) * C);
      }
    }
  }
  col_ += xc_;
  if (col_ >= grid_.width) {
    col_ = 0;
    row_ += yc_;
    if (row_ >= grid_.height) {
      row_ = 0;
      t0_ += tc_;
    }
  }
  return b;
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
  std::vector<std::exception_ptr> errors(jobs.size());
  std::mutex mu;
  size_t next = 0;
  bool failed = false;
  std::vector<std::thread> threads;
  const size_t n = std::min(jobs.size(), static_cast<size_t>(workers));
  for (size_t t = 0; t < n; ++t) {
    threads.emplace_back([&] {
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
          errors[i] = std::current_exception();
          std::lock_guard<std::mutex> lock(mu);
          failed = true;
        }
      }
    });
    pthread_setname_np(threads.back().native_handle(), "zema-prefetch");
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < jobs.size(); ++i) {
    if (errors[i]) std::rethrow_exception(errors[i]);
    total += counts[i];
  }
  return total;
}

}  // namespace zema::dataset
