// ChunkedResidualBackend: the outlier corrections of one chunk kept in their stored
// "chunked_v1" form (a record area and its offset table) and decoded one frame at a time.
// Decoded data lives in two bounded caches: dense frames (cache_size frames, LRU) and sparse
// (positions, values) pairs (16 frames and sparse_cache_limit bytes, LRU). A pixel index, built
// once by merging the frames' sorted keys, answers pixel series without decoding frames again.
// Everything handed out is shared and immutable. Thread-safe: one lock guards the caches and
// the index; frames are decoded outside it.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zema/codec/bits.h"
#include "zema/codec/residual_payload.h"

namespace zema::reader {

using FrameOutliers = codec::Outliers;
// One dense residual frame, H x W x C values.
using ResidualFrame = codec::FrameBuffer<float>;

// Entry bound of the sparse outlier cache, whatever its byte budget.
inline constexpr size_t kSparseCacheEntries = 16;

class ChunkedResidualBackend {
 public:
  struct Options {
    std::string vals_codec = "lzma";   // values blob codec: "lzma" is XZ, anything else zstd
    int64_t cache_size = 16;           // dense frames kept
    std::string value_mode = "perframe_int16";
    std::optional<std::vector<double>> band_scales;  // used in "native" mode
    std::string vals_dtype = "int16";  // "int8" reads 1-byte values, anything else 2-byte
  };

  // Throws ValueError for a negative or overflowing shape or an offset table that is not T + 1
  // non-decreasing offsets within the record area. One band scale serves every band; with
  // fewer than C, frames decode as long as no outlier lies in a band without a scale (an
  // IndexError names it).
  ChunkedResidualBackend(std::string records, std::vector<uint64_t> offsets, int64_t T,
                         int64_t H, int64_t W, int64_t C, Options options);

  const codec::CubeShape& shape() const { return shape_; }
  const Options& options() const { return options_; }
  const std::optional<std::vector<float>>& band_scales() const { return band_scales_; }
  const std::string& records() const { return records_; }
  const std::vector<uint64_t>& offsets() const { return offsets_; }

  // ---- frames; IndexError for t outside [0, T) ----
  // Dense frame t (H x W x C), through the dense frame cache.
  std::shared_ptr<const ResidualFrame> get_frame(int64_t t);
  // Frame t's outliers, through the sparse outlier cache.
  std::shared_ptr<const FrameOutliers> decode_frame_outliers(int64_t t);
  // Frame t's outliers decoded afresh; touches no cache.
  FrameOutliers decode_frame_outliers_uncached(int64_t t) const;
  // Bytes of the record area.
  uint64_t estimated_total_bytes() const { return records_.size(); }

  // ---- pixel index ----
  struct PixelIndex {
    std::vector<int64_t> spat;   // row * W + col, ascending
    std::vector<int32_t> t;      // frame; ascending within a key
    std::vector<int16_t> band;
    std::vector<float> val;
  };
  // Builds the index anew (from the sparse cache where it holds frames).
  void build_pixel_index();
  // The index, built first when needed.
  std::shared_ptr<const PixelIndex> pixel_index();
  bool pixel_index_built() const;

  // out (T x C) = the corrections of pixel (row, col), 0 where none is stored.
  // IndexError for a pixel outside the frame.
  void pixel_series(int64_t row, int64_t col, std::span<float> out);
  // out (N x C) = the corrections of frame t at (rows[q], cols[q]).
  void points(int64_t t, std::span<const int64_t> rows, std::span<const int64_t> cols,
              std::span<float> out);

  // ---- tunables and accounting ----
  int64_t cache_size() const;
  void set_cache_size(int64_t n);
  uint64_t sparse_cache_limit() const;
  void set_sparse_cache_limit(uint64_t n);
  // Bytes the caches and the index hold now (the record area and offsets not counted).
  uint64_t cache_bytes() const;

  struct CacheView {
    std::vector<int64_t> dense;   // least recently used first
    std::vector<int64_t> sparse;  // least recently used first
    uint64_t sparse_bytes = 0;
  };
  CacheView caches() const;

 private:
  void check_frame(int64_t t) const;
  void check_pixel(int64_t row, int64_t col) const;
  void insert_sparse_locked(int64_t t, std::shared_ptr<const FrameOutliers> o);

  std::string records_;
  std::vector<uint64_t> offsets_;
  codec::CubeShape shape_;
  Options options_;
  std::optional<std::vector<float>> band_scales_;
  std::vector<float> decode_scales_;  // band_scales_ padded to C for the record decoder
  codec::RecordDecoding decoding_;

  mutable std::mutex mu_;
  int64_t cache_size_ = 16;
  uint64_t sparse_cache_limit_ = 2097152;
  std::list<std::pair<int64_t, std::shared_ptr<const ResidualFrame>>> dense_;
  std::list<std::pair<int64_t, std::shared_ptr<const FrameOutliers>>> sparse_;
  uint64_t sparse_bytes_ = 0;
  std::shared_ptr<const PixelIndex> index_;
};

}  // namespace zema::reader
