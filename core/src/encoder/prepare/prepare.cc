#include "zema/encoder/prepare/prepare.h"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "prepare_kernels.h"
#include "zema/base/env.h"
#include "zema/base/error.h"
#include "zema/base/float16.h"
#include "zema/encoder/thread_policy.h"

namespace zema::encoder {
namespace {

constexpr std::string_view kThreadsVar = "ZEMAKIT_NATIVE_PREP_THREADS";
constexpr uint64_t kRowsPerWorker = 1'000'000;
constexpr int kDefaultThreadCap = 8;
// Rows handled at a time inside a range: small enough that a chunk stays in the L2 cache.
constexpr uint64_t kChunkValues = 16384;

// Table extents are signed in the view and unsigned in the arithmetic here.
uint64_t extent(int64_t n) { return static_cast<uint64_t>(n); }

// Runs fn(i) for i in [0, tasks) on an arena of `workers` threads; on the caller's thread
// alone when there is one worker. fn must not throw.
template <class Fn>
void run_tasks(int workers, uint64_t tasks, Fn&& fn) {
  if (workers <= 1 || tasks <= 1) {
    for (uint64_t i = 0; i < tasks; ++i) fn(i);
    return;
  }
  // Under a process-wide thread limit (a tiled worker's share of the cores) a wider arena
  // draws TBB's warning on the user's terminal; the tasks stay as they are.
  const auto limit = static_cast<int>(std::min<size_t>(
      tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism),
      static_cast<size_t>(workers)));
  tbb::task_arena arena(std::max(limit, 1));
  arena.execute([&] {
    tbb::parallel_for(
        tbb::blocked_range<uint64_t>(0, tasks, 1),
        [&](const tbb::blocked_range<uint64_t>& r) {
          for (uint64_t i = r.begin(); i < r.end(); ++i) fn(i);
        },
        tbb::simple_partitioner());
  });
}

// ---- element types ----
// A storage type S is computed in F. float and double are computed in place; float16 (as
// uint16_t bits) is widened chunk by chunk into a float buffer and every operation's result
// is rounded back to float16 before the next one reads it.

template <class S>
struct Element;

template <>
struct Element<float> {
  using F = float;
  static constexpr bool kWidened = false;
  static F eps() { return static_cast<float>(1e-6); }
  static F round(F x) { return x; }
};

template <>
struct Element<double> {
  using F = double;
  static constexpr bool kWidened = false;
  static F eps() { return 1e-6; }
  static F round(F x) { return x; }
};

template <>
struct Element<uint16_t> {
  using F = float;
  static constexpr bool kWidened = true;
  // 1e-6 is a float16 subnormal (17 units of 2^-24); through float it rounds the same way.
  static F eps() { return half_to_float(float_to_half(static_cast<float>(1e-6))); }
  static F round(F x) { return half_to_float(float_to_half(x)); }
};

template <class F>
bool all_finite(const F* v, size_t n) {
  bool ok = true;
  for (size_t k = 0; k < n; ++k) ok &= std::isfinite(v[k]);
  return ok;
}

template <class F>
void take_range(const F* v, size_t n, F* mn, F* mx) {
  for (size_t k = 0; k < n; ++k) {
    mn[k] = v[k] < mn[k] ? v[k] : mn[k];
    mx[k] = v[k] > mx[k] ? v[k] : mx[k];
  }
}

// Calls fn(i) for every i < n with flags[i] != 0, eight flags at a time: the flags are
// mostly zero (no-data rows) or mostly one (rows that take part), so most words are skipped
// without a branch per row.
template <class Fn>
void for_each_flagged(const uint8_t* flags, uint64_t n, bool flagged_when_zero, Fn&& fn) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  uint64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, flags + i, 8);
    // Each byte to 0 or 1 (any nonzero flag counts as set), then flipped when asked.
    w = ((w | (w >> 1) | (w >> 2) | (w >> 3) | (w >> 4) | (w >> 5) | (w >> 6) | (w >> 7)) & kOnes) ^
        (flagged_when_zero ? kOnes : 0);
    while (w != 0) {
      const int bit = std::countr_zero(w);
      fn(i + static_cast<uint64_t>(bit / 8));
      w &= w - 1;
    }
  }
  for (; i < n; ++i) {
    if ((flags[i] != 0) != flagged_when_zero) fn(i);
  }
}

// The chunk of rows [begin, end) of one range seen in the compute type: for float and double
// the storage itself, for float16 a widened copy in `buffer`.
template <class S>
typename Element<S>::F* widen(S* rows, size_t n, std::vector<float>& buffer) {
  if constexpr (Element<S>::kWidened) {
    halves_to_floats(std::span<const uint16_t>(rows, n), std::span<float>(buffer.data(), n));
    return buffer.data();
  } else {
    return rows;
  }
}

template <class S>
void narrow(const typename Element<S>::F* chunk, S* rows, size_t n) {
  if constexpr (Element<S>::kWidened) {
    floats_to_halves(std::span<const float>(chunk, n), std::span<uint16_t>(rows, n));
  }
}

// Everything a range task reads; each task writes only its own rows and its own slot of
// the per-range results.
template <class S>
struct Job {
  using F = typename Element<S>::F;
  S* data;
  size_t cols;
  const uint8_t* nodata;
  uint8_t* valid;
  bool use_log;
  bool force_zero;
  std::vector<uint64_t> bounds;
  uint64_t chunk_rows;
  // Range pass: per range, cols minima then cols maxima.
  std::vector<F> extremes;
  // Normalisation pass: the per-band lower ends and denominators repeated over one band
  // pattern (a multiple of the band count), so that a flat loop over a chunk needs no
  // per-element band index.
  std::vector<F> lo_pattern, den_pattern;
  // In-place block layout, or null.
  const BlockShape* blocks = nullptr;
  uint8_t* block_valid = nullptr;
};

// Per-task working memory, made before the tasks so that none allocates.
template <class F>
struct Scratch {
  std::vector<float> widened;     // float16 chunks widened to float
  std::vector<F> mn, mx, nonfin;  // one band pattern each (see Job::lo_pattern)
  std::vector<F> band;            // in-place blocks: one row of blocks in the compute type
  std::vector<uint16_t> halves;   // ... and rounded to float16
};

// Applies log1p and takes the band extremes over rows [bounds[task], bounds[task + 1]) that
// take part; sets `valid`. Rows that do not take part are left for the normalisation pass
// to zero, except forced zeros, which are zeroed here because they enter the ranges.
template <class S>
void range_task(Job<S>& job, uint64_t task, Scratch<typename Element<S>::F>& scratch) {
  using F = typename Element<S>::F;
  constexpr F kInf = std::numeric_limits<F>::infinity();
  const size_t cols = job.cols;
  const size_t period = scratch.mn.size();
  F* mn = job.extremes.data() + task * 2 * cols;
  F* mx = mn + cols;
  std::fill(mn, mn + cols, kInf);
  std::fill(mx, mx + cols, -kInf);
  for (uint64_t begin = job.bounds[task]; begin < job.bounds[task + 1]; begin += job.chunk_rows) {
    const uint64_t end = std::min(begin + job.chunk_rows, job.bounds[task + 1]);
    S* rows = job.data + begin * cols;
    const size_t n = (end - begin) * cols;
    F* chunk = widen(rows, n, scratch.widened);
    if (job.use_log) {
      for (size_t i = 0; i < n; ++i) chunk[i] = Element<S>::round(std::log1p(chunk[i]));
      narrow<S>(chunk, rows, n);
    }
    // A no-data row is made a copy of the chunk's first data row (duplicates leave the
    // extremes alone), or zero when forced zeros take part, so that one flat loop over the
    // chunk gives the extremes of the rows that take part.
    const uint8_t* nodata = job.nodata + begin;
    const uint64_t count = end - begin;
    uint64_t donor = count;
    for (uint64_t i = 0; i < count; ++i) {
      if (nodata[i] == 0) {
        donor = i;
        break;
      }
    }
    for_each_flagged(nodata, count, false, [&](uint64_t i) {
      F* v = chunk + i * cols;
      if (job.force_zero) {
        std::fill_n(v, cols, F(0));
        if constexpr (Element<S>::kWidened) std::memset(rows + i * cols, 0, cols * sizeof(S));
      } else if (donor < count) {
        std::copy_n(chunk + donor * cols, cols, v);
      }
    });
    uint8_t* valid = job.valid + begin;
    if (!job.force_zero && donor == count) {
      std::fill_n(valid, count, uint8_t{0});
      continue;
    }
    std::fill(scratch.mn.begin(), scratch.mn.end(), kInf);
    std::fill(scratch.mx.begin(), scratch.mx.end(), -kInf);
    std::fill(scratch.nonfin.begin(), scratch.nonfin.end(), F(0));
    F* cmn = scratch.mn.data();
    F* cmx = scratch.mx.data();
    F* bad = scratch.nonfin.data();
    pattern_extremes(chunk, n, period, cmn, cmx, bad);
    bool finite = true;
    for (size_t j = 0; j < period; ++j) finite &= bad[j] == F(0);
    if (finite) {
      for (size_t j = 0; j < period; ++j) {
        const size_t k = j % cols;
        mn[k] = cmn[j] < mn[k] ? cmn[j] : mn[k];
        mx[k] = cmx[j] > mx[k] ? cmx[j] : mx[k];
      }
      if (job.force_zero) {
        std::fill_n(valid, count, uint8_t{1});
      } else {
        for (uint64_t i = 0; i < count; ++i) valid[i] = static_cast<uint8_t>(nodata[i] == 0);
      }
      continue;
    }
    // Some value is not finite: row by row; such a row does not take part.
    for (uint64_t i = 0; i < count; ++i) {
      const F* v = chunk + i * cols;
      const bool keep = nodata[i] != 0 ? job.force_zero : all_finite(v, cols);
      if (keep) take_range(v, cols, mn, mx);
      valid[i] = keep ? 1 : 0;
    }
  }
}

// (v - lo) / den over the rows of one range; the rows that do not take part stay 0.0.
template <class S>
void normalize_task(Job<S>& job, uint64_t task, Scratch<typename Element<S>::F>& scratch) {
  std::vector<float>& buffer = scratch.widened;
  using F = typename Element<S>::F;
  const size_t cols = job.cols;
  const size_t period = job.lo_pattern.size();
  const F* lo = job.lo_pattern.data();
  const F* den = job.den_pattern.data();
  for (uint64_t begin = job.bounds[task]; begin < job.bounds[task + 1]; begin += job.chunk_rows) {
    const uint64_t end = std::min(begin + job.chunk_rows, job.bounds[task + 1]);
    S* rows = job.data + begin * cols;
    const size_t n = (end - begin) * cols;
    F* chunk = widen(rows, n, buffer);
    // Whole chunks at a time; the rows that do not take part are zeroed after.
    if constexpr (Element<S>::kWidened) {
      pattern_subtract(chunk, n, period, lo);
      narrow<S>(chunk, rows, n);  // the difference is rounded to float16 first
      widen(rows, n, buffer);
      pattern_divide(chunk, n, period, den);
    } else {
      pattern_normalize(chunk, n, period, lo, den);
    }
    for_each_flagged(job.valid + begin, end - begin, true,
                     [&](uint64_t i) { std::fill_n(chunk + i * cols, cols, F(0)); });
    narrow<S>(chunk, rows, n);
  }
}

// With the in-place block layout: (v - lo) / den over whole rows of blocks (block_h image
// rows each, the same storage before and after), written back in block order.
template <class S>
void normalize_blocks_task(Job<S>& job, uint64_t task, uint64_t tasks,
                           Scratch<typename Element<S>::F>& scratch) {
  using F = typename Element<S>::F;
  const BlockShape& shape = *job.blocks;
  const uint64_t lines = shape.frames * shape.grid_h();
  const uint64_t first = lines * task / tasks, last = lines * (task + 1) / tasks;
  const uint64_t w = shape.width, bh = shape.block_h, bw = shape.block_w, gw = shape.grid_w();
  const size_t cols = job.cols;
  const size_t period = job.lo_pattern.size();
  const uint64_t line_rows = bh * w;
  const size_t n = line_rows * cols;
  F* buf = scratch.band.data();
  for (uint64_t line = first; line < last; ++line) {
    S* storage = job.data + line * n;
    const uint64_t row0 = line * line_rows;
    const S* src;
    if constexpr (Element<S>::kWidened) {
      uint16_t* halves = scratch.halves.data();
      halves_to_floats(std::span<const uint16_t>(storage, n), std::span<float>(buf, n));
      pattern_subtract(buf, n, period, job.lo_pattern.data());
      floats_to_halves(std::span<const float>(buf, n), std::span<uint16_t>(halves, n));
      halves_to_floats(std::span<const uint16_t>(halves, n), std::span<float>(buf, n));
      pattern_divide(buf, n, period, job.den_pattern.data());
      for_each_flagged(job.valid + row0, line_rows, true,
                       [&](uint64_t i) { std::fill_n(buf + i * cols, cols, F(0)); });
      floats_to_halves(std::span<const float>(buf, n), std::span<uint16_t>(halves, n));
      src = halves;
    } else {
      std::copy_n(storage, n, buf);
      pattern_normalize(buf, n, period, job.lo_pattern.data(), job.den_pattern.data());
      for_each_flagged(job.valid + row0, line_rows, true,
                       [&](uint64_t i) { std::fill_n(buf + i * cols, cols, F(0)); });
      src = buf;
    }
    // Pixel (i, x) of the line goes to block x / bw, slot i * bw + x % bw.
    for (uint64_t i = 0; i < bh; ++i) {
      for (uint64_t c = 0; c < gw; ++c) {
        std::copy_n(src + (i * w + c * bw) * cols, bw * cols, storage + ((c * bh + i) * bw) * cols);
      }
    }
    uint8_t* flags = job.block_valid + line * gw;
    for (uint64_t c = 0; c < gw; ++c) {
      uint8_t any = 0;
      for (uint64_t i = 0; i < bh; ++i) {
        const uint8_t* v = job.valid + row0 + i * w + c * bw;
        for (uint64_t j = 0; j < bw; ++j) any |= v[j];
      }
      flags[c] = any != 0 ? 1 : 0;
    }
  }
}

template <class S>
std::vector<BandRange> normalize_typed(const MutableValueTable& values,
                                       std::span<const uint8_t> nodata, std::span<uint8_t> valid,
                                       const NormalizeOptions& options,
                                       const BlockShape* blocks = nullptr,
                                       std::span<uint8_t> block_valid = {}) {
  using F = typename Element<S>::F;
  const int workers = std::max(1, options.workers);
  const size_t cols = static_cast<size_t>(values.cols);
  Job<S> job{static_cast<S*>(values.data),
             cols,
             nodata.data(),
             valid.data(),
             options.use_log,
             options.force_zero_training,
             row_bounds(extent(values.rows), workers),
             std::max<uint64_t>(1, kChunkValues / cols),
             {},
             {},
             {}};
  job.blocks = blocks;
  job.block_valid = block_valid.data();
  const uint64_t tasks = static_cast<uint64_t>(workers);
  job.extremes.assign(tasks * 2 * cols, F(0));
  // The band pattern: 16 values when the bands divide 16 (a fixed-size loop), else 16 rows.
  const size_t period = 16 % cols == 0 ? 16 : cols * 16;
  std::vector<Scratch<F>> scratch(tasks);
  for (auto& sc : scratch) {
    if constexpr (Element<S>::kWidened) sc.widened.resize(job.chunk_rows * cols);
    sc.mn.resize(period);
    sc.mx.resize(period);
    sc.nonfin.resize(period);
    if (blocks != nullptr) {
      sc.band.resize(blocks->block_h * blocks->width * cols);
      if constexpr (Element<S>::kWidened) sc.halves.resize(sc.band.size());
    }
  }

  run_tasks(workers, tasks, [&](uint64_t t) { range_task(job, t, scratch[t]); });

  // Combined in range order; a band with no row taking part gets [0, 1].
  std::vector<F> lo(cols, std::numeric_limits<F>::infinity());
  std::vector<F> hi(cols, -std::numeric_limits<F>::infinity());
  for (uint64_t t = 0; t < tasks; ++t) {
    const F* mn = job.extremes.data() + t * 2 * cols;
    for (size_t k = 0; k < cols; ++k) {
      lo[k] = mn[k] < lo[k] ? mn[k] : lo[k];
      hi[k] = mn[cols + k] > hi[k] ? mn[cols + k] : hi[k];
    }
  }
  std::vector<BandRange> ranges(cols);
  std::vector<F> den(cols);
  for (size_t k = 0; k < cols; ++k) {
    if (!std::isfinite(lo[k]) || !std::isfinite(hi[k])) {
      lo[k] = F(0);
      hi[k] = F(1);
    }
    // Which zero wins a tie of -0.0 and 0.0 depends on the visiting order; +0.0 always, so
    // that the result does not depend on the worker count (v - 0.0 is v for every v).
    if (lo[k] == F(0)) lo[k] = F(0);
    if (hi[k] == F(0)) hi[k] = F(0);
    den[k] = Element<S>::round(Element<S>::round(hi[k] - lo[k]) + Element<S>::eps());
    ranges[k] = {static_cast<double>(lo[k]), static_cast<double>(hi[k])};
  }
  job.lo_pattern.resize(period);
  job.den_pattern.resize(period);
  for (size_t j = 0; j < period; ++j) {
    job.lo_pattern[j] = lo[j % cols];
    job.den_pattern[j] = den[j % cols];
  }

  if (blocks != nullptr) {
    run_tasks(workers, tasks,
              [&](uint64_t t) { normalize_blocks_task(job, t, tasks, scratch[t]); });
  } else {
    run_tasks(workers, tasks, [&](uint64_t t) { normalize_task(job, t, scratch[t]); });
  }
  return ranges;
}

}  // namespace

int preparation_threads() {
  const int64_t threads = env_int(kThreadsVar, processor_threads(kDefaultThreadCap));
  if (threads <= 0) throw ValueError(fmt::format("{} must be positive", kThreadsVar));
  return static_cast<int>(std::min<int64_t>(threads, std::numeric_limits<int>::max()));
}

int preparation_workers(int threads, uint64_t rows) {
  const uint64_t by_rows = std::max<uint64_t>(rows / kRowsPerWorker, 1);
  return static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(std::max(threads, 1)), by_rows));
}

std::vector<uint64_t> row_bounds(uint64_t rows, int workers) {
  const int n = std::max(workers, 1);
  std::vector<uint64_t> bounds(static_cast<size_t>(n) + 1);
  const double step = static_cast<double>(rows) / n;
  for (int i = 0; i < n; ++i) {
    bounds[i] = std::min(rows, static_cast<uint64_t>(std::floor(i * step)));
  }
  bounds[n] = rows;
  return bounds;
}

namespace {

void check_tables(const MutableValueTable& values, std::span<const uint8_t> nodata,
                  std::span<uint8_t> valid) {
  if (values.cols == 0) throw ValueError("training values need at least one band");
  if (nodata.size() != extent(values.rows) || valid.size() != extent(values.rows)) {
    throw ValueError(fmt::format(
        "training masks must hold one entry per row ({}), got {} no-data and {} valid flags",
        extent(values.rows), nodata.size(), valid.size()));
  }
}

template <class... Args>
std::vector<BandRange> normalize_any(const MutableValueTable& values, Args&&... args) {
  switch (values.type) {
    case ValueType::kFloat16:
      return normalize_typed<uint16_t>(values, args...);
    case ValueType::kFloat32:
      return normalize_typed<float>(values, args...);
    case ValueType::kFloat64:
      return normalize_typed<double>(values, args...);
  }
  throw ValueError("unknown training value type");
}

}  // namespace

std::vector<BandRange> normalize_training_values(const MutableValueTable& values,
                                                 std::span<const uint8_t> nodata,
                                                 std::span<uint8_t> valid,
                                                 const NormalizeOptions& options) {
  check_tables(values, nodata, valid);
  return normalize_any(values, nodata, valid, options);
}

std::vector<BandRange> normalize_training_blocks(const MutableValueTable& values,
                                                 std::span<const uint8_t> nodata,
                                                 std::span<uint8_t> valid, const BlockShape& shape,
                                                 std::span<uint8_t> block_valid,
                                                 const NormalizeOptions& options) {
  check_tables(values, nodata, valid);
  check_block_shape(shape, values.type);
  if (shape.padded_h() != shape.height || shape.padded_w() != shape.width ||
      extent(values.rows) != shape.frames * shape.height * shape.width ||
      extent(values.cols) != shape.bands || block_valid.size() != shape.block_rows()) {
    throw ValueError(fmt::format(
        "an in-place block layout needs {} frames x {} x {} x {} bands in blocks {} x {} that "
        "divide the raster",
        shape.frames, shape.height, shape.width, shape.bands, shape.block_h, shape.block_w));
  }
  return normalize_any(values, nodata, valid, options, &shape, block_valid);
}

void check_block_shape(const BlockShape& shape, ValueType type) {
  if (shape.block_h == 0 || shape.block_w == 0) {
    throw ValueError(
        fmt::format("block sides must be positive, got ({}, {})", shape.block_h, shape.block_w));
  }
  using Wide = unsigned __int128;
  constexpr Wide kLimit = Wide{1} << 62;
  const Wide side_h = Wide{shape.height} + shape.block_h,
             side_w = Wide{shape.width} + shape.block_w;
  const Wide block = Wide{shape.block_h} * shape.block_w;
  if (side_h >= kLimit || side_w >= kLimit || block >= kLimit ||
      block * shape.bands * io::frame_type_size(type) >= kLimit ||
      Wide{shape.block_rows()} * (block * shape.bands * io::frame_type_size(type)) >= kLimit) {
    throw ValueError(fmt::format("blocks of {} x {} pixels are too large for a {} x {} raster",
                                 shape.block_h, shape.block_w, shape.height, shape.width));
  }
}

void block_training_values(const ValueTable& pixels, std::span<const uint8_t> pixel_valid,
                           const BlockShape& shape, const MutableValueTable& blocks,
                           std::span<uint8_t> block_valid, int workers) {
  check_block_shape(shape, pixels.type);
  const uint64_t pixel_rows = shape.frames * shape.height * shape.width;
  if (extent(pixels.rows) != pixel_rows || extent(pixels.cols) != shape.bands ||
      pixel_valid.size() != pixel_rows || blocks.type != pixels.type ||
      extent(blocks.rows) != shape.block_rows() || extent(blocks.cols) != shape.block_cols() ||
      block_valid.size() != shape.block_rows()) {
    throw ValueError(fmt::format(
        "block layout of {} frames x {} x {} x {} bands in blocks {} x {} does not match its "
        "tables",
        shape.frames, shape.height, shape.width, shape.bands, shape.block_h, shape.block_w));
  }
  const size_t es = pixels.element_bytes();
  const uint64_t gh = shape.grid_h(), gw = shape.grid_w();
  const uint64_t bh = shape.block_h, bw = shape.block_w, c = shape.bands;
  const uint64_t H = shape.height, W = shape.width;
  const size_t pixel_bytes = c * es;
  const size_t block_bytes = shape.block_cols() * es;
  const auto* src = static_cast<const unsigned char*>(pixels.data);
  auto* dst = static_cast<unsigned char*>(blocks.data);

  // One task per band of block rows of one frame: its destination rows are its own.
  const uint64_t lines = shape.frames * gh;
  const uint64_t per_task = std::max<uint64_t>(1, (lines + 4 * workers - 1) / (4 * workers));
  const uint64_t tasks = (lines + per_task - 1) / per_task;
  run_tasks(std::max(1, workers), tasks, [&](uint64_t task) {
    const uint64_t first = task * per_task, last = std::min(lines, first + per_task);
    for (uint64_t line = first; line < last; ++line) {
      const uint64_t t = line / gh, r = line % gh;
      uint8_t* flags = block_valid.data() + line * gw;
      std::fill_n(flags, gw, uint8_t{0});
      unsigned char* out_line = dst + line * gw * block_bytes;
      for (uint64_t i = 0; i < bh; ++i) {
        const uint64_t y = r * bh + i;
        for (uint64_t cb = 0; cb < gw; ++cb) {
          unsigned char* out = out_line + cb * block_bytes + i * bw * pixel_bytes;
          const uint64_t x0 = cb * bw;
          const uint64_t have = y < H ? std::min(bw, W > x0 ? W - x0 : 0) : 0;
          if (have > 0) {
            const uint64_t p = (t * H + y) * W + x0;
            std::memcpy(out, src + p * pixel_bytes, have * pixel_bytes);
            uint8_t any = 0;
            for (uint64_t j = 0; j < have; ++j) any |= pixel_valid[p + j];
            flags[cb] |= any != 0 ? 1 : 0;
          }
          if (have < bw) std::memset(out + have * pixel_bytes, 0, (bw - have) * pixel_bytes);
        }
      }
    }
  });
}

void pixel_centres(uint64_t grid_h, uint64_t grid_w, std::span<float> out) {
  if (out.size() != 2 * grid_h * grid_w) {
    throw ValueError(fmt::format("pixel centres of a {} x {} grid need {} floats, got {}", grid_h,
                                 grid_w, 2 * grid_h * grid_w, out.size()));
  }
  std::vector<float> xs(grid_w);
  const float fw = static_cast<float>(grid_w), fh = static_cast<float>(grid_h);
  for (uint64_t c = 0; c < grid_w; ++c) xs[c] = (static_cast<float>(c) + 0.5f) / fw;
  for (uint64_t r = 0; r < grid_h; ++r) {
    const float y = (static_cast<float>(r) + 0.5f) / fh;
    float* row = out.data() + r * grid_w * 2;
    for (uint64_t c = 0; c < grid_w; ++c) {
      row[2 * c] = xs[c];
      row[2 * c + 1] = y;
    }
  }
}

}  // namespace zema::encoder
