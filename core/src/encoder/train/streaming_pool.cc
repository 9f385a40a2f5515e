/*
 * Turns pools of frames into training rows, one row per spatial block of a frame, and finds the
 * rows that hold real data. block_layout cuts frames into blocks and pads the edges with zeros;
 * valid_pool_rows then works on that layout, replacing non-finite values and listing the usable
 * rows. relog_in_place changes the scaling from linear to logarithmic and keeps NaN, so gaps can
 * still be found after it. The loops are split into ranges that write separate elements, so they
 * need no locks.
 */
#include "zema/encoder/train/streaming_pool.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "zema/base/error.h"
#include "zema/encoder/thread_policy.h"

namespace zema::encoder {
namespace {

// Expects a >= 0 and b > 0. Rounding up gives a partly filled edge block its own cell: 7 pixels in
// blocks of 2 make 4 cells.
int64_t ceil_div(int64_t a, int64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// body(begin, end) over [0, count) in contiguous ranges, on `workers` and the calling thread,
// or on the calling thread alone.
template <class Body>
void for_ranges(int64_t count, WorkerPool* workers, int64_t grain, const Body& body) {
  // Also keeps parts at 1 or more below, so the range arithmetic never divides by zero.
  if (count <= 0) return;
  if (workers == nullptr || workers->threads() == 0) {
    body(0, count);
    return;
  }
  // No more parts than there are grains of work: 100000 items with a grain of 65536 make 2 parts
  // however many threads exist. Neighbouring parts compute their common bound with the same
  // formula, so nothing is skipped or done twice: 10 items in 4 parts split at 0, 2, 5, 7, 10.
  const int64_t parts = std::min<int64_t>(workers->threads() + 1, (count + grain - 1) / grain);
  workers->run(parts, [&](int64_t k) { body(k * count / parts, (k + 1) * count / parts); });
}

void require_size(size_t got, int64_t expected, const char* what) {
  if (static_cast<int64_t>(got) != expected) {
    throw ValueError(std::string(what) + " holds " + std::to_string(got) + " values, expected " +
                     std::to_string(expected));
  }
}

// Row flags of a transformed pool, then the valid rows in order.
template <class Index>
void collect_valid(std::span<float> rows, const FrameBlockShape& s, std::vector<Index>& valid,
                   WorkerPool* workers) {
  const int64_t cols = s.columns();
  require_size(rows.size(), s.rows() * cols, "the pool");
  const int64_t gh = s.grid_h(), gw = s.grid_w();
  // Bytes rather than vector<bool>, whose packed bits would make threads writing neighbouring
  // flags race.
  std::vector<uint8_t> ok(static_cast<size_t>(s.rows()), 0);
  // The unit of work is one block row of one frame. With gh = 3, kr = 5 is block row 2 of frame 1.
  for_ranges(s.frames * gh, workers, 1, [&](int64_t first, int64_t last) {
    for (int64_t kr = first; kr < last; ++kr) {
      const int64_t r = kr % gh;
      for (int64_t c = 0; c < gw; ++c) {
        const int64_t row = kr * gw + c;
        float* v = rows.data() + row * cols;
        bool any = false;
        for (int64_t i = 0; i < s.block_h; ++i) {
          for (int64_t j = 0; j < s.block_w; ++j) {
            float* px = v + (i * s.block_w + j) * s.bands;
            // Padding is 0.0 and therefore finite, so without this test a block with no observed
            // pixel could pass as valid.
            const bool inside = r * s.block_h + i < s.height && c * s.block_w + j < s.width;
            bool finite = true;
            // The loop does not stop at the first gap, because every non-finite band must be
            // zeroed. One bad band disqualifies the whole pixel: {1, NaN} becomes {1, 0} and does
            // not make its row valid.
            for (int64_t b = 0; b < s.bands; ++b) {
              if (!std::isfinite(px[b])) {
                finite = false;
                px[b] = 0.0f;
              }
            }
            any = any || (inside && finite);
          }
        }
        ok[static_cast<size_t>(row)] = any ? 1 : 0;
      }
    }
  });
  // Collected in one serial pass, so positions ascend however the work was split.
  valid.clear();
  for (size_t row = 0; row < ok.size(); ++row) {
    if (ok[row]) valid.push_back(static_cast<Index>(row));
  }
}

}  // namespace

int64_t FrameBlockShape::grid_h() const { return ceil_div(height, block_h); }
int64_t FrameBlockShape::grid_w() const { return ceil_div(width, block_w); }

// Maps each value back to its physical scale, then rescales its log1p. With the range 0 to 100,
// 0.5 becomes about 50 and then 3.93 / 4.62, about 0.85. vmin must be above -1 for the logarithm
// to be finite.
void relog_in_place(std::span<float> values, double vmin, double vmax, WorkerPool* workers) {
  const float span = static_cast<float>((vmax - vmin) + 1e-6);
  const float low = static_cast<float>(vmin);
  const float lmin = std::log1p(static_cast<float>(vmin));
  const float lmax = std::log1p(static_cast<float>(vmax));
  // The small term is added in double before narrowing and keeps the divisor above zero when vmin
  // equals vmax.
  const float lspan = static_cast<float>(static_cast<double>(lmax - lmin) + 1e-6);
  for_ranges(static_cast<int64_t>(values.size()), workers, 1 << 16,
             [&](int64_t first, int64_t last) {
               for (int64_t i = first; i < last; ++i) {
                 const float x = values[i] * span + low;
                 values[i] = (std::log1p(x) - lmin) / lspan;
               }
             });
}

// out must already have its full size and must not overlap frames. Rows are ordered by frame,
// block row, block column: with a 3 x 4 grid, cell (2, 3) of frame 1 is row (1 * 3 + 2) * 4 + 3 =
// 23. NaN is copied unchanged.
void block_layout(std::span<const float> frames, const FrameBlockShape& s, std::span<float> out,
                  WorkerPool* workers) {
  require_size(frames.size(), s.frames * s.height * s.width * s.bands, "the frames");
  const int64_t cols = s.columns();
  require_size(out.size(), s.rows() * cols, "the block layout");
  const int64_t gh = s.grid_h(), gw = s.grid_w();
  for_ranges(s.frames * gh, workers, 1, [&](int64_t first, int64_t last) {
    for (int64_t kr = first; kr < last; ++kr) {
      const int64_t k = kr / gh, r = kr % gh;
      for (int64_t c = 0; c < gw; ++c) {
        float* dst = out.data() + (kr * gw + c) * cols;
        for (int64_t i = 0; i < s.block_h; ++i) {
          const int64_t y = r * s.block_h + i;
          for (int64_t j = 0; j < s.block_w; ++j) {
            const int64_t x = c * s.block_w + j;
            float* px = dst + (i * s.block_w + j) * s.bands;
            if (y < s.height && x < s.width) {
              const float* src = frames.data() + ((k * s.height + y) * s.width + x) * s.bands;
              std::copy_n(src, s.bands, px);
            } else {
              std::fill_n(px, s.bands, 0.0f);
            }
          }
        }
      }
    }
  });
}

void valid_pool_rows(std::span<float> rows, const FrameBlockShape& shape,
                     std::vector<uint32_t>& valid, WorkerPool* workers) {
  // Exactly 2^32 rows still fit, since the last position is then 2^32 - 1.
  if (shape.rows() > (int64_t{1} << 32)) {
    throw ValueError("pool rows do not fit 32-bit positions");
  }
  collect_valid(rows, shape, valid, workers);
}

void valid_pool_rows(std::span<float> rows, const FrameBlockShape& shape,
                     std::vector<uint64_t>& valid, WorkerPool* workers) {
  collect_valid(rows, shape, valid, workers);
}

std::optional<FrameBlockShape> pool_block_shape(std::span<const int64_t> dims, int64_t block_h,
                                                int64_t block_w) {
  // Decided before dims is looked at, because one-pixel blocks need no rearranging and so accept a
  // pool of any shape.
  if (block_h == 1 && block_w == 1) return std::nullopt;
  if (dims.size() != 4) {
    throw ValueError("a streamed pool must be (frames, height, width, bands), got " +
                     std::to_string(dims.size()) + " dimension(s)");
  }
  if (block_h < 1 || block_w < 1) throw ValueError("block_size must be positive");
  return FrameBlockShape{dims[0], dims[1], dims[2], dims[3], block_h, block_w};
}

namespace {

// Below 262144 values no threads are started and the caller does all the work. Otherwise one
// thread fewer is made than processor_threads returns, because the caller takes a share: a result
// of 4 gives 3 workers.
WorkerPool transform_workers(size_t values) {
  const int threads = static_cast<int>(processor_threads(4));
  return WorkerPool(values < (size_t{1} << 18) ? 0 : threads - 1, "zema-pool-transform");
}

}  // namespace

// For callers without a worker pool of their own; the one made here lasts for this call only.
void relog_pool(std::span<float> values, double vmin, double vmax) {
  WorkerPool workers = transform_workers(values.size());
  relog_in_place(values, vmin, vmax, &workers);
}

void block_pool(std::span<const float> frames, const FrameBlockShape& shape, std::span<float> out) {
  WorkerPool workers = transform_workers(frames.size());
  block_layout(frames, shape, out, &workers);
}

}  // namespace zema::encoder
