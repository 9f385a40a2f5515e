#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "collection_detail.h"
#include "zema/base/error.h"
#include "zema/base/threads.h"
#include "zema/dataset/collection_query.h"
#include "zema/dataset/dataset.h"

namespace zema::dataset {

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

namespace detail {

int arena_slots(size_t threads) {
  const size_t all = static_cast<size_t>(usable_cpus());
  return static_cast<int>(std::max<size_t>(1, (all + threads - 1) / std::max<size_t>(1, threads)));
}

Dataset& core_of(MemberDataset& ds) {
  Dataset* core = ds.dataset();
  if (core == nullptr) throw RuntimeError("a member dataset without a core");
  return *core;
}

MemberLease::~MemberLease() noexcept(false) {
  if (std::uncaught_exceptions() > unwinding_) {
    try {
      close();
    } catch (...) {
      // The error that ends the lease's scope is the one to pass on.
    }
    return;
  }
  close();
}

void MemberLease::open(const Collection& c, const Member& member) {
  close();
  ds_ = c.open_member(member);
}

void MemberLease::close() {
  if (auto ds = std::exchange(ds_, nullptr)) ds->close();
}

}  // namespace detail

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
    const auto ds = c.open_dataset(member);
    return f(detail::core_of(*ds));
  }
  const detail::MemberLease own(c, member);
  return f(own.dataset());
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
  const detail::MemberLookup lookup(c_);
  const size_t m = c_.members().size(), n = job_.points.size() / 2;
  // The points in fixed pieces: each piece looks its points up and counts them per member,
  // and the counts taken member by member, piece by piece, give every piece its place in each
  // member's run, so the pieces place their points in parallel and each run stays in
  // ascending point order.
  // A piece holds at least as many points as there are members, so the counts stay within n.
  const size_t piece = std::max({detail::kPointGrain, (n + kGroupPieces - 1) / kGroupPieces, m});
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
  p.slots = detail::arena_slots(threads);
  p.workers.start(static_cast<int64_t>(threads), "zema-query", [this, &p](int64_t) { work(p); });
}

void PointBlocks::work(Parallel& p) {
  // The member calls of all workers share the usable CPUs instead of each asking for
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
      {
        const Member member = c_.members()[task.member];
        const detail::MemberLease ds(c_, member);
        arena.execute([&] { result.first = run(task, ds.dataset(), {}); });
      }  // closed before its block is placed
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
  detail::MemberLease own;
  size_t own_member = 0;
  size_t done = 0;
  while (!tasks_.empty()) {
    const Task task = tasks_.front();
    tasks_.pop_front();
    PointBlock block;
    bool reached = false;  // the task's dataset was open
    try {
      const Member& member = c_.members()[task.member];
      if (settle && kept.count(path_key(member.href)) == 0) {
        if (!own.held() || own_member != task.member) {
          own.open(c_, member);
          own_member = task.member;
        }
        reached = true;
        block = run(task, own.dataset(), std::move(spare_));
      } else if (settle) {
        own.close();
        auto ds = c_.open_dataset(member);
        reached = true;
        block = run(task, detail::core_of(*ds), std::move(spare_));
      } else {
        block = run_sequential(task, std::move(spare_));
      }
    } catch (...) {
      if (settle) {
        own.close();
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
    own.close();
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

}  // namespace zema::dataset
