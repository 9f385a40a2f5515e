// MaskState: a reader's decoded no-data mask and the queries over it (whole frames,
// decimated grids, point sets, pixel and point series). Decoding keeps the payload packed:
// the version 0.5 layout keeps the payload and an index of its frame records, the version
// 0.4 layout its packed frames; queries decompress and unpack only what they are asked for.
// Caches: at most one unpacked frame (plus "nothing masked" marks), one packed frame for
// decimated queries, and up to 16 packed frames / 2 MiB for point queries. Answers are
// 0/1 bytes, 1 = no data. Frames handed out are shared and immutable.
// Thread-safe: one lock per state guards the caches, so one reader may serve several threads.
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zema/codec/bits.h"
#include "zema/codec/mask_payload.h"

namespace zema::reader {

// Bytes of 0/1, one per pixel, row-major.
using MaskFrame = codec::FrameBuffer<uint8_t>;
// One packed frame.
using PackedFrame = std::vector<uint8_t>;

// Bounds of the point-frame cache.
inline constexpr uint64_t kMaskPointsCacheBytes = 2097152;
inline constexpr size_t kMaskPointsCacheEntries = 16;

// What the mask decoding set, as the reader's attributes show it.
struct MaskInfo {
  bool has_mask = false;  // mask_vol
  bool is_static = true;
  std::optional<int> type;
  std::optional<std::array<int64_t, 3>> shape;  // (T, H, W)
  std::optional<uint64_t> bytes_per_frame;
  std::shared_ptr<const std::string> raw;                  // version 0.5 payload
  std::optional<std::vector<codec::MaskFrameRef>> index;   // version 0.5 frame records
  std::shared_ptr<const std::string> packed;               // flat packed frames
};

class MaskState {
 public:
  // The chunk's own extent, when the reader knows it (from its dataset metadata): decoding
  // refuses a mask of another frame size, and queries refuse frames, rows and columns
  // outside it.
  struct ChunkDims {
    int64_t T = 0, H = 0, W = 0;
  };

  // The initial "no mask" state with empty caches.
  void reset();
  // Empties the four caches and nothing else.
  void clear_caches();
  void set_chunk_dims(std::optional<ChunkDims> dims);

  // Decodes by version: "0.5" and above (as text) the per-frame layout, else version 0.4.
  // An empty payload only empties the caches. Prints the system's decode lines.
  // Throws ValueError for a damaged payload, one whose frame size differs from the chunk's, and
  // "mask has N frames; the chunk has T" unless N is T or the mask is static with one frame.
  void decode(std::shared_ptr<const std::string> payload, std::string_view mask_version);
  void decode_v05(std::shared_ptr<const std::string> payload);
  void decode_v04(std::string_view payload);

  MaskInfo info() const;
  bool has_mask() const;

  // ---- queries; IndexError for a frame, row or column outside the mask or the chunk ----

  // Frame t unpacked (H x W), or null when nothing is to be masked: no mask, or a
  // per-frame frame without no-data pixels.
  std::shared_ptr<const MaskFrame> get_mask(int64_t t);
  std::shared_ptr<const MaskFrame> get_mask_v04(int64_t t);
  std::shared_ptr<const MaskFrame> get_mask_v05(int64_t t);
  // Builds the flat packed buffer of a per-frame mask once.
  void ensure_packed_cache();
  // out[i * cols.size() + j] = mask at (rows[i], cols[j]).
  void decimated(int64_t t, std::span<const int64_t> rows, std::span<const int64_t> cols,
                 std::span<uint8_t> out);
  // out[k] = mask at (rows[k], cols[k]).
  void points(int64_t t, std::span<const int64_t> rows, std::span<const int64_t> cols,
              std::span<uint8_t> out);
  // The packed frame at position `effective_t` of the frame index, through the point cache.
  std::shared_ptr<const PackedFrame> points_frame(int64_t effective_t);
  // Length of a pixel's series: the stored frames of a dynamic mask, else `chunk_frames`.
  int64_t series_length(int64_t chunk_frames) const;
  // out (series_length values) = the pixel's mask at every frame.
  void pixel_series(int64_t row, int64_t col, int64_t chunk_frames, std::span<uint8_t> out);

  // Bytes the decoded mask and its caches hold now.
  uint64_t resident_bytes() const;

  // Cache contents, for tests and the bindings' views of them.
  struct CacheView {
    std::vector<std::pair<int64_t, bool>> frame;  // key, holds an unpacked frame
    std::optional<int64_t> decimated;
    std::vector<int64_t> points;  // least recently used first
    uint64_t points_bytes = 0;
  };
  CacheView caches() const;

 private:
  void check_against_chunk(const codec::MaskHeader& h) const;
  int64_t effective_frame(int64_t t) const;
  void check_pixel(int64_t row, int64_t col) const;
  PackedFrame decompress_frame(size_t i) const;
  void ensure_packed_locked();
  std::shared_ptr<const MaskFrame> unpack_flat(int64_t t) const;
  void print_decoded(const char* version) const;

  mutable std::mutex mu_;
  std::optional<ChunkDims> chunk_;
  MaskInfo m_;
  // Caches.
  std::map<int64_t, std::shared_ptr<const MaskFrame>> frame_cache_;
  std::optional<std::pair<int64_t, std::shared_ptr<const PackedFrame>>> decimated_cache_;
  std::list<std::pair<int64_t, std::shared_ptr<const PackedFrame>>> points_cache_;  // LRU first
  uint64_t points_cache_bytes_ = 0;
};

}  // namespace zema::reader
