// A fake chunk decoder for the stitching tests: it answers a known function of chunk-local
// (time, row, col, band), checks windows against its stored extent as the reader does, records
// every request, and counts the holds its acquisition hands out and gets back. Header only;
// one thread.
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

class FakeChunkDecoder : public dataset::ChunkDecode, public dataset::CachedReader {
 public:
  FakeChunkDecoder(int64_t frames, int64_t height, int64_t width, int64_t bands, SampleFn fn)
      : frames_(frames), height_(height), width_(width), bands_(bands), fn_(std::move(fn)) {}

  int64_t plan_window(const dataset::WindowRequest& r) override {
    if (!r.t_idx && !r.t_norm) throw ValueError("provide t_idx or t_norm");
    if (r.row_off < 0 || r.col_off < 0 || r.height <= 0 || r.width <= 0 ||
        r.row_off + r.height > height_ || r.col_off + r.width > width_) {
      throw ValueError(fmt::format("window out of bounds ({}x{})", height_, width_));
    }
    return bands_;
  }
  void run_window(const dataset::WindowRequest& r, std::span<float> out) override {
    windows.push_back(r);
    size_t i = 0;
    for (int64_t y = 0; y < r.height; ++y) {
      for (int64_t x = 0; x < r.width; ++x) {
        for (int64_t b = 0; b < bands_; ++b) {
          LocalSample s{r.t_idx, r.t_idx ? std::nullopt : r.t_norm, r.row_off + y, r.col_off + x,
                        b};
          out[i++] = fn_(s);
        }
      }
    }
  }

  dataset::SeriesShape plan_pixel_series(int64_t row, int64_t col) override {
    return {frames_, bands_};
  }
  void run_pixel_series(int64_t row, int64_t col, std::span<float> out) override {
    pixels.emplace_back(row, col);
    size_t i = 0;
    for (int64_t t = 0; t < frames_; ++t) {
      for (int64_t b = 0; b < bands_; ++b) out[i++] = fn_({t, std::nullopt, row, col, b});
    }
  }

  std::pair<dataset::SegmentDate, dataset::SegmentDate> training_segment() const override {
    return segment;
  }

  void reset() override {}
  int64_t estimated_resident_bytes() const override { return 0; }

  std::pair<dataset::SegmentDate, dataset::SegmentDate> segment;
  std::vector<dataset::WindowRequest> windows;
  std::vector<std::pair<int64_t, int64_t>> pixels;

 private:
  int64_t frames_, height_, width_, bands_;
  SampleFn fn_;
};

// Decoders by chunk key; acquire() hands them out as the dataset's acquisition would.
class FakeChunkDecoders {
 public:
  std::shared_ptr<FakeChunkDecoder> add(const std::vector<int64_t>& key,
                                        std::shared_ptr<FakeChunkDecoder> d) {
    by_key_[key] = d;
    return d;
  }
  dataset::AcquireDecoder acquire() {
    return [this](const format::ChunkEntry& entry) {
      auto it = by_key_.find(entry.id);
      if (it == by_key_.end()) throw KeyError(fmt::format("no reader for chunk {}", entry.file));
      ++acquired;
      dataset::DecoderHold hold;
      hold.decoder = it->second;
      hold.lease = dataset::ReaderLease(it->second, [this] { ++released; });
      return hold;
    };
  }
  int acquired = 0;
  int released = 0;

 private:
  std::map<std::vector<int64_t>, std::shared_ptr<FakeChunkDecoder>> by_key_;
};

}  // namespace zema::testing
