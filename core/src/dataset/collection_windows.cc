/*
 * Turns a bounding box and a requested resolution or shape into an output grid, then evaluates
 * that grid in blocks of times, rows and columns. A caller either takes one block at a time from
 * next() or has fill() write the whole result into its own buffer, with several blocks at once
 * when there are workers for it. Both go through begin(), advance() and evaluate() and share one
 * cursor, so a block handed out by one is not visited by the other. After a failure next() puts
 * the cursor back, while fill() runs it to the end and marks the rest as NaN.
 */
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

#include "collection_detail.h"
#include "zema/base/error.h"
#include "zema/base/threads.h"
#include "zema/dataset/collection_query.h"

namespace zema::dataset {

void check_bbox(const std::array<double, 4>& b) {
  // The comparisons are negated so that a NaN side is refused along with empty and reversed boxes.
  if (!(b[0] < b[2]) || !(b[1] < b[3])) throw ValueError("bbox must be (west, south, east, north)");
}

namespace {

int64_t grid_side(double extent, double res) {
  // Rounds up so the grid covers the whole extent, with at least one pixel: 100 at resolution 30
  // gives 4, and 10 at resolution 30 gives 1.
  const double n = std::max(1.0, std::ceil(extent / res));
  // Beyond 2^53 pixels a side no longer converts exactly; no grid that large can be held.
  if (!(n <= 9007199254740992.0)) {
    throw ValueError("an output grid side of " + float_repr(n) +
                     " pixels is too large; use a coarser resolution or a smaller bbox");
  }
  return static_cast<int64_t>(n);
}

}  // namespace

// Either the shape is given and the resolution follows from it, or the resolution is given or
// taken from the collection and the shape follows. A box 100 wide with 50 columns gets an x
// resolution of 2.
OutputGrid output_grid(const Collection& c, const std::array<double, 4>& b, const GridArgs& a) {
  const double w = b[0], s = b[1], e = b[2], n = b[3];
  if (a.resolution && a.out_shape) throw ValueError("provide resolution or out_shape, not both");
  OutputGrid g;
  if (a.out_shape) {
    if (a.out_shape->size() != 2) {
      throw ValueError("out_shape must hold two values (rows, columns), got " +
                       std::to_string(a.out_shape->size()));
    }
    // A shape is ordered rows then columns, the reverse of a resolution pair, which is x then y.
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
    // A single value keeps its sign, so a negative one is refused by the check below. A pair is
    // made positive first, which accepts the common form (10, -10).
    g.xres = g.yres = a.resolution->at(0);
  } else {
    if (a.resolution->size() != 2) {
      throw ValueError("resolution must be one value or an (x, y) pair, got " +
                       std::to_string(a.resolution->size()) + " values");
    }
    g.xres = std::abs((*a.resolution)[0]);
    g.yres = std::abs((*a.resolution)[1]);
  }
  // Written as a negation so that NaN is refused together with zero and negative values.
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
  // Sides below 1 are raised to 1. With a side of zero advance() would stay in place forever and
  // the block count in fill() would divide by zero.
  tc_ = std::max<int64_t>(1, chunk_shape_[0]);
  yc_ = std::max<int64_t>(1, chunk_shape_[1]);
  xc_ = std::max<int64_t>(1, chunk_shape_[2]);
}

// Hands out the block at the cursor and moves on, columns fastest, then rows, then times. With 5
// columns and a side of 2 the blocks start at 0, 2 and 4 and are 2, 2 and 1 wide. It takes no
// lock, so callers on several threads must hold one.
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
  // If the pixel count overflows, the largest integer stands in for the size, so the request still
  // passes through the same memory check instead of wrapping to a small number.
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
  // Uses the column within the whole grid, so a pixel gets the same centre however the grid is
  // split. With west 100, resolution 10 and column 2 the centre is 125.
  for (int64_t j = 0; j < g.width; ++j) {
    xs[j] = west + (static_cast<double>(g.col_off + j) + 0.5) * grid_.xres;
  }
  // Rows count down from the north edge: with north 50 and resolution 10, row 0 has its centre at
  // 45.
  for (int64_t i = 0; i < g.height; ++i) {
    ys[i] = north - (static_cast<double>(g.row_off + i) + 0.5) * grid_.yres;
  }
  // Has to come before the pixel product and the coordinate buffer below, which grow with the
  // block.
  guard(g);
  const int64_t n = g.width * g.height;
  auto points = std::make_shared<std::vector<double>>(static_cast<size_t>(2 * n));
  std::vector<double>& xy = *points;
  // Each row writes its own range of x, y pairs, so rows need no lock. In a block 4 wide, row 1
  // and column 2 is point 6, stored at 12 and 13.
  tbb::parallel_for(int64_t{0}, g.height, [&](int64_t i) {
    for (int64_t j = 0; j < g.width; ++j) {
      xy[2 * (i * g.width + j)] = xs[j];
      xy[2 * (i * g.width + j) + 1] = ys[i];
    }
  });
  PointJob job;
  job.points = xy;
  // Shares ownership of the coordinates, so the buffer lives at least as long as the job holds it.
  job.keep = points;
  job.times.assign(times_.begin() + g.t0, times_.begin() + g.t0 + g.t_count);
  job.bands = bands_;
  job.interpolate = interpolate_;
  job.batch_size = std::max<int64_t>(4096, n);
  // A pooled block already runs beside others, so it gets a single worker and datasets of its own
  // instead of multiplying the threads.
  job.workers = pooled ? 1 : workers_;
  job.own_datasets = pooled;
  PointBlocks blocks(c_, std::move(job));
  writing = true;  // from here on a failure leaves NaN at the places not written
  blocks.write_into(out, layout);
}

std::optional<WindowBlock> WindowBlocks::next() {
  begin();
  // Remembered before advance() moves the cursor, so the catch below can offer the same block
  // again.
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
  // Checked here as well as in evaluate(), because the result buffer is allocated first.
  guard(*g);
  const size_t n = static_cast<size_t>(b.width * b.height), C = bands_.size();
  // The pixels in row-major order are the block's own rows, its times n pixels apart.
  b.data.resize(static_cast<size_t>(b.t_count) * n * C);
  try {
    const size_t w = static_cast<size_t>(b.width);
    bool writing = false;
    // The buffer holds this block alone, so its pitch equals its width and its origin is 0. fill()
    // uses the width of the whole grid as pitch instead.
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
  // The buffer is ordered by time, row, column and band, and the offsets below rely on exactly
  // this size.
  if (out.size() != static_cast<size_t>(times_.size()) * H * W * C) {
    throw ValueError("a result of " + std::to_string(out.size()) + " values for a grid of " +
                     std::to_string(times_.size()) + " x " + std::to_string(H) + " x " +
                     std::to_string(W) + " x " + std::to_string(C));
  }
  // A block that fails before its member calls write, and every block never evaluated, is NaN.
  const auto unwritten = [&](const Geometry& g) {
    const size_t w = static_cast<size_t>(g.width) * C;
    // One index runs over times and rows together: with 3 rows, q = 7 is the third time of the run
    // and its second row.
    tbb::parallel_for(int64_t{0}, g.t_count * g.height, [&](int64_t q) {
      const size_t t = static_cast<size_t>(g.t0 + q / g.height);
      const size_t row = static_cast<size_t>(g.row_off + q % g.height);
      // For a grid of 10 rows, 20 columns and 2 bands, time 1, row 3 and column 5 start at ((1 *
      // 10 + 3) * 20 + 5) * 2 = 530.
      std::fill_n(out.data() + ((t * H + row) * W + static_cast<size_t>(g.col_off)) * C, w,
                  std::nanf(""));
    });
  };
  // A block's pixels go straight to their window, at the times of its run.
  const auto evaluate_into = [&](const Geometry& g, bool pooled) {
    PointBlocks::Layout layout;
    layout.width = static_cast<size_t>(g.width);
    layout.pitch = W;
    // The origin counts pixels from the start of one time, while the strides count floats. The
    // time offset is left to the subspan below.
    layout.origin = static_cast<size_t>(g.row_off) * W + static_cast<size_t>(g.col_off);
    layout.row_stride = C;
    layout.time_stride = H * W * C;
    bool writing = false;
    try {
      evaluate(g, pooled, out.subspan(static_cast<size_t>(g.t0) * H * W * C), layout, writing);
    } catch (...) {
      // Once writing has begun the block may hold finished values, which a blanket NaN would
      // erase.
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
  for (const auto& [extent, side] : {std::pair{T, tc_}, std::pair{grid_.height, yc_},
                                     std::pair{grid_.width, xc_}}) {
    // Rounds up without adding to the extent first, which could overflow: 10 in steps of 4 is 3
    // runs. If the product overflows there are more blocks than workers, so workers_ is a
    // sufficient count.
    const int64_t runs = extent / side + (extent % side != 0);
    if (__builtin_mul_overflow(blocks, runs, &blocks)) blocks = workers_;
  }
  const size_t threads = static_cast<size_t>(std::min(workers_, blocks));
  const int slots = detail::arena_slots(threads);
  // The handler below moves the cursor without the lock, which requires that no worker is still
  // running once run_workers has thrown.
  try {
    run_workers(static_cast<int64_t>(threads), "zema-query", [&](int64_t) {
      // Each worker has its own arena, so the parallel loops inside evaluate() are limited to
      // these slots.
      tbb::task_arena arena(slots);
      for (;;) {
        std::optional<Geometry> g;
        {
          // Covers both the failure flag and the cursor, so no block is handed out twice. The
          // evaluation itself runs outside the lock.
          std::lock_guard<std::mutex> lock(mu);
          if (failed) return;  // blocks not yet handed out are dropped
          g = advance();
        }
        if (!g) return;
        try {
          arena.execute([&] { evaluate_into(*g, true); });
        } catch (...) {
          std::lock_guard<std::mutex> lock(mu);
          // Set before rethrowing so that other workers stop at their next request; blocks already
          // under way are finished.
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

}  // namespace zema::dataset
