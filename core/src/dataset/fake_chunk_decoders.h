// A fake chunk decoder for the stitching tests: it answers a known function of chunk-local
// (time, row, col, band), checks windows against its stored extent as the reader does, records
// every request, and counts the holds its acquisition hands out and gets back. Header only;
// one thread per decoder (a read may run several decoders at once when they allow it).
#pragma once

#include <fmt/format.h>

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zema/base/error.h"
#include "zema/dataset/reader_cache.h"
#include "zema/dataset/stitch.h"

namespace zema::testing {

// A chunk-local sample position; exactly one of t_idx and t_norm is set.
struct LocalSample {
  std::optional<int64_t> t_idx;
  std::optional<double> t_norm;
  int64_t row = 0, col = 0, band = 0;
};

using SampleFn = std::function<float(const LocalSample&)>;

// The plan calls report the size of a result and the run calls fill it, so out must have room for
// what the plan reported. Being a CachedReader as well lets the same object stand behind a lease.
class FakeChunkDecoder : public dataset::ChunkDecode, public dataset::CachedReader {
 public:
  FakeChunkDecoder(int64_t frames, int64_t height, int64_t width, int64_t bands, SampleFn fn)
      : frames_(frames), height_(height), width_(width), bands_(bands), fn_(std::move(fn)) {}

  int64_t plan_window(const dataset::WindowRequest& r) override {
    if (!r.t_idx && !r.t_norm) throw ValueError("provide t_idx or t_norm");
    // The end may touch the extent but not pass it: with a height of 10, offset 8 and height 2
    // fit, while height 3 is refused.
    if (r.row_off < 0 || r.col_off < 0 || r.height <= 0 || r.width <= 0 ||
        r.row_off + r.height > height_ || r.col_off + r.width > width_) {
      throw ValueError(fmt::format("window out of bounds ({}x{})", height_, width_));
    }
    return bands_;
  }
  void run_window(const dataset::WindowRequest& r, std::span<float> out) override {
    // Comes before the recording, so a run told to fail leaves no entry in windows.
    fail_if_asked();
    windows.push_back(r);
    // Runs by row, then column, then band. In a window 3 wide with 2 bands, row 1, column 2, band
    // 1 lands at (1 * 3 + 2) * 2 + 1 = 11.
    size_t i = 0;
    for (int64_t y = 0; y < r.height; ++y) {
      for (int64_t x = 0; x < r.width; ++x) {
        for (int64_t b = 0; b < bands_; ++b) {
          // The index wins when a request carries both times, which keeps to one time per sample.
          LocalSample s{r.t_idx, r.t_idx ? std::nullopt : r.t_norm, r.row_off + y, r.col_off + x,
                        b};
          out[i++] = fn_(s);
        }
      }
    }
  }

  // The shape comes from the stored extent alone, so it is the same for any pixel.
  dataset::SeriesShape plan_pixel_series(int64_t row, int64_t col) override {
    return {frames_, bands_};
  }
  void run_pixel_series(int64_t row, int64_t col, std::span<float> out) override {
    fail_if_asked();
    pixels.emplace_back(row, col);
    size_t i = 0;
    for (int64_t t = 0; t < frames_; ++t) {
      // Bands vary fastest: with 2 bands, frame 2 starts at position 4.
      for (int64_t b = 0; b < bands_; ++b) out[i++] = fn_({t, std::nullopt, row, col, b});
    }
  }

  // Points are checked before the time, so a request wrong in both reports the points.
  int64_t plan_points(dataset::PointSet p, std::optional<int64_t> t_idx,
                      std::optional<double> t_norm) override {
    check_points(p);
    if (!t_idx && !t_norm) throw ValueError("provide t_idx or t_norm");
    // Passes the single index as a span of one to reuse the range check and its message; with 3
    // frames, index 3 is refused as outside 0..2.
    if (t_idx && (*t_idx < 0 || *t_idx >= frames_)) check_frames({&*t_idx, 1});
    return bands_;
  }
  void run_points(dataset::PointSet p, std::optional<int64_t> t_idx, std::optional<double> t_norm,
                  std::span<float> out) override {
    fail_if_asked();
    // The entry is recorded first and its time filled in afterwards. A normalized time is noted
    // only when no index was given, matching what the samples receive.
    record(PointCall::kAtTime, p, {}).t_idx = t_idx;
    if (!t_idx) point_calls.back().t_norm = t_norm;
    size_t i = 0;
    for (size_t n = 0; n < p.rows.size(); ++n) {
      for (int64_t b = 0; b < bands_; ++b) {
        out[i++] = fn_({t_idx, t_idx ? std::nullopt : t_norm, p.rows[n], p.cols[n], b});
      }
    }
  }

  int64_t plan_points_times(dataset::PointSet p, std::span<const int64_t> t_indices) override {
    check_points(p);
    // Needs its own check, as the range check would let an empty list through.
    if (t_indices.empty()) {
      throw ValueError("t_indices must be a non-empty one-dimensional sequence");
    }
    check_frames(t_indices);
    return bands_;
  }
  void run_points_times(dataset::PointSet p, std::span<const int64_t> t_indices,
                        std::span<float> out) override {
    fail_if_asked();
    // The indices are copied, because the span only borrows the caller's memory.
    record(PointCall::kTimes, p, {t_indices.begin(), t_indices.end()});
    fill_series(p, t_indices, out);
  }

  dataset::SeriesShape plan_point_series(dataset::PointSet p) override {
    check_points(p);
    // The delta makes the decoder claim a series length that differs from its stored frames, and
    // the run below uses the same sum, so plan and run agree.
    return {frames_ + series_frames_delta, bands_};
  }
  void run_point_series(dataset::PointSet p, std::span<float> out) override {
    fail_if_asked();
    // With 3 stored frames and a delta of 1 this lists 0 to 3, so the sample function must also
    // answer for frame 3.
    std::vector<int64_t> all(static_cast<size_t>(frames_ + series_frames_delta));
    for (size_t t = 0; t < all.size(); ++t) all[t] = static_cast<int64_t>(t);
    record(PointCall::kSeries, p, all);
    fill_series(p, all, out);
  }

  std::pair<dataset::SegmentDate, dataset::SegmentDate> training_segment() const override {
    return segment;
  }

  bool runs_concurrently() const override { return concurrent; }

  // Does nothing, so the recorded calls survive a reset.
  void reset() override {}
  int64_t estimated_resident_bytes() const override { return 0; }

  // One run of a point query.
  struct PointCall {
    enum Kind { kAtTime, kTimes, kSeries } kind = kAtTime;
    std::vector<int64_t> rows, cols;
    // For kSeries these are the generated indices, the extra frames included.
    std::vector<int64_t> t_indices;  // kTimes and kSeries
    std::optional<int64_t> t_idx;    // kAtTime
    std::optional<double> t_norm;    // kAtTime without t_idx
  };

  // Handed back unchanged by training_segment().
  std::pair<dataset::SegmentDate, dataset::SegmentDate> segment;
  std::vector<dataset::WindowRequest> windows;
  std::vector<std::pair<int64_t, int64_t>> pixels;
  std::vector<PointCall> point_calls;
  int64_t series_frames_delta = 0;  // a point series with this many frames more than stored
  bool concurrent = false;          // runs may go on worker threads
  std::optional<std::string> run_error;  // every run throws RuntimeError with this text

 private:
  // Called first in each run method and in no plan method, so planning still succeeds when runs
  // are set to fail.
  void fail_if_asked() const {
    if (run_error) throw RuntimeError(*run_error);
  }
  void check_points(dataset::PointSet p) const {
    // Has to come first, since the loop indexes cols by the length of rows.
    if (p.rows.size() != p.cols.size()) throw ValueError("rows and cols must have the same shape");
    for (size_t i = 0; i < p.rows.size(); ++i) {
      if (p.rows[i] < 0 || p.rows[i] >= height_ || p.cols[i] < 0 || p.cols[i] >= width_) {
        throw ValueError(fmt::format("point coordinates out of bounds ({}x{})", height_, width_));
      }
    }
  }
  void check_frames(std::span<const int64_t> t) const {
    for (const int64_t f : t) {
      if (f < 0 || f >= frames_) {
        throw ValueError(fmt::format("time indices out of bounds (0..{})", frames_ - 1));
      }
    }
  }
  // Copies the coordinates out of the spans, so a test can look at them after the read. The
  // returned reference holds only until the next call is recorded.
  PointCall& record(PointCall::Kind kind, dataset::PointSet p, std::vector<int64_t> t) {
    point_calls.push_back({kind,
                           {p.rows.begin(), p.rows.end()},
                           {p.cols.begin(), p.cols.end()},
                           std::move(t),
                           {},
                           {}});
    return point_calls.back();
  }
  // Runs by point, then time, then band. With 3 times and 2 bands, the second point starts at (1 *
  // 3 + 0) * 2 = 6.
  void fill_series(dataset::PointSet p, std::span<const int64_t> t, std::span<float> out) const {
    size_t i = 0;
    for (size_t n = 0; n < p.rows.size(); ++n) {
      for (const int64_t f : t) {
        for (int64_t b = 0; b < bands_; ++b) {
          out[i++] = fn_({f, std::nullopt, p.rows[n], p.cols[n], b});
        }
      }
    }
  }

  int64_t frames_, height_, width_, bands_;
  SampleFn fn_;
};

// Decoders by chunk key; acquire() hands them out as the dataset's acquisition would.
class FakeChunkDecoders {
 public:
  std::shared_ptr<FakeChunkDecoder> add(const std::vector<int64_t>& key,
                                        std::shared_ptr<FakeChunkDecoder> d) {
    // A second decoder under the same key replaces the first.
    by_key_[key] = d;
    return d;
  }
  dataset::AcquireDecoder acquire() {
    return [this](const format::ChunkEntry& entry) {
      auto it = by_key_.find(entry.id);
      // An unknown chunk throws before anything is counted, so acquired covers only holds really
      // handed out.
      if (it == by_key_.end()) throw KeyError(fmt::format("no reader for chunk {}", entry.file));
      ++acquired;
      acquired_keys.push_back(entry.id);
      dataset::DecoderHold hold;
      hold.decoder = it->second;
      // The callback counts the hold as returned; equal acquired and released mean that none is
      // still out.
      hold.lease = dataset::ReaderLease(it->second, [this] { ++released; });
      return hold;
    };
  }
  int acquired = 0;
  int released = 0;
  std::vector<std::vector<int64_t>> acquired_keys;  // in the order handed out

 private:
  std::map<std::vector<int64_t>, std::shared_ptr<FakeChunkDecoder>> by_key_;
};

}  // namespace zema::testing
