/*
 * Serves sparse per-frame outlier records as dense frames, pixel time series or single points. The
 * constructor validates the offset table and settles how stored values are scaled. Queries for one
 * frame decode its record through the sparse cache, and get_frame then scatters the result into a
 * dense frame with a cache of its own. Pixel series use an index over all frames, sorted by pixel
 * and built on first use. The mutex mu_ guards both caches, their limits and the index but is
 * released while records decode, and shared pointers keep results valid after eviction.
 */
#include "zema/reader/residual_backend.h"

#include <algorithm>
#include <exception>

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include "zema/base/error.h"
#include "zema/codec/bits.h"

namespace zema::reader {
namespace {

// The same formula is applied on insertion and on eviction, which keeps sparse_bytes_ exact: 12
// bytes per outlier, so 1000 outliers count as 12000.
uint64_t outlier_bytes(const FrameOutliers& o) {
  return o.positions.size() * sizeof(int64_t) + o.values.size() * sizeof(float);
}

// One outlier while the index is being built; key is the pixel number row * W + col.
struct IndexEntry {
  int64_t key;
  int32_t t;
  int16_t band;
  float val;
};

}  // namespace

// Frame t occupies the bytes from offsets[t] to offsets[t + 1]. A bad shape or offset table throws
// here, so decoding can slice records_ without checking again.
ChunkedResidualBackend::ChunkedResidualBackend(std::string records, std::vector<uint64_t> offsets,
                                               int64_t T, int64_t H, int64_t W, int64_t C,
                                               Options options)
    : records_(std::move(records)),
      offsets_(std::move(offsets)),
      shape_(codec::checked_shape(T, H, W, C, "Outlier section")),
      options_(std::move(options)),
      cache_size_(options_.cache_size) {
  codec::check_chunked_offsets(offsets_, T, records_.size());
  if (options_.value_mode == "native" && options_.band_scales) {
    std::vector<float> s(options_.band_scales->begin(), options_.band_scales->end());
    // A single scale stands for every band: {0.1} with C = 3 becomes {0.1, 0.1, 0.1}, so the
    // missing-band check after decoding does not apply to it.
    if (s.size() == 1 && C > 1) s.assign(static_cast<size_t>(C), s[0]);
    band_scales_ = std::move(s);
    // Fewer scales than bands still decode the bands that have one; the record decoder reads
    // a factor for every band, so it gets a padded copy and positions in the missing bands
    // are refused after decoding.
    decode_scales_ = *band_scales_;
    if (static_cast<int64_t>(decode_scales_.size()) < std::max<int64_t>(C, 1)) {
      decode_scales_.resize(static_cast<size_t>(std::max<int64_t>(C, 1)), 0.0f);
    }
  }
  // Only the exact strings lzma and int8 select those decoders; every other codec name leaves lzma
  // off, and every other dtype is read as int16.
  decoding_.lzma_values = options_.vals_codec == "lzma";
  decoding_.elem = options_.vals_dtype == "int8" ? codec::ResidualElem::kInt8
                                                 : codec::ResidualElem::kInt16;
  if (band_scales_) decoding_.band_scales = decode_scales_;
  decoding_.C = std::max<int64_t>(C, 1);
  decoding_.frame_values = shape_.frame_values();
}

// Protects the read of offsets_[t + 1], which exists only for t in [0, T).
void ChunkedResidualBackend::check_frame(int64_t t) const {
  if (t < 0 || t >= shape_.T) {
    throw IndexError(fmt::format("Frame {} is outside the outlier section's frames [0, {})", t,
                                 shape_.T));
  }
}

// Needed because a column past the edge would alias a pixel of the next row: with W = 5, (0, 5)
// has the same key as (1, 0).
void ChunkedResidualBackend::check_pixel(int64_t row, int64_t col) const {
  if (row < 0 || row >= shape_.H || col < 0 || col >= shape_.W) {
    throw IndexError(fmt::format("Pixel ({}, {}) is outside the chunk's {} x {} pixels", row, col,
                                 shape_.H, shape_.W));
  }
}

// Reads the record bytes and touches neither cache nor lock, which lets build_pixel_index call it
// from many threads at once.
FrameOutliers ChunkedResidualBackend::decode_frame_outliers_uncached(int64_t t) const {
  check_frame(t);
  const uint64_t start = offsets_[static_cast<size_t>(t)];
  const uint64_t end = offsets_[static_cast<size_t>(t) + 1];
  FrameOutliers out;
  codec::decode_frame_record(std::string_view(records_).substr(start, end - start), decoding_,
                             out);
  // With C = 3 and two scales, positions 39 and 40 are bands 0 and 1 and pass, while 41 is band 2
  // and fails the whole frame.
  if (band_scales_ && static_cast<int64_t>(band_scales_->size()) < shape_.C) {
    const auto n = static_cast<int64_t>(band_scales_->size());
    for (int64_t p : out.positions) {
      if (p % shape_.C >= n) {
        throw IndexError(fmt::format(
            "index {} is out of bounds for axis 0 with size {}: outlier position {} of frame {} "
            "lies in band {}, but band_scales holds only {} entries (write one scale, or one "
            "per band)",
            p % shape_.C, n, p, t, p % shape_.C, n));
      }
    }
  }
  return out;
}

// The caller must hold mu_. The list runs from least to most recently used, so frames are evicted
// from the front until both the byte limit and the entry limit leave room.
void ChunkedResidualBackend::insert_sparse_locked(int64_t t,
                                                  std::shared_ptr<const FrameOutliers> o) {
  const uint64_t n = outlier_bytes(*o);
  // Without this test an oversized frame would empty the cache and still exceed the limit.
  if (n > sparse_cache_limit_) return;
  while (!sparse_.empty() &&
         (sparse_bytes_ + n > sparse_cache_limit_ || sparse_.size() >= kSparseCacheEntries)) {
    sparse_bytes_ -= outlier_bytes(*sparse_.front().second);
    sparse_.pop_front();
  }
  sparse_.emplace_back(t, std::move(o));
  sparse_bytes_ += n;
}

// A miss decodes with the lock released, so slow decoding does not block other callers. If
// decoding throws, nothing is inserted; a frame too large to cache is still returned.
std::shared_ptr<const FrameOutliers> ChunkedResidualBackend::decode_frame_outliers(int64_t t) {
  {
    std::lock_guard lock(mu_);
    for (auto it = sparse_.begin(); it != sparse_.end(); ++it) {
      if (it->first == t) {
        // splice relinks the node at the most recently used end without copying, so back() is the
        // hit itself.
        sparse_.splice(sparse_.end(), sparse_, it);
        return sparse_.back().second;
      }
    }
  }
  auto o = std::make_shared<const FrameOutliers>(decode_frame_outliers_uncached(t));
  std::lock_guard lock(mu_);
  insert_sparse_locked(t, o);
  return o;
}

// A miss goes through decode_frame_outliers and so also warms the sparse cache; a dense hit leaves
// the sparse order alone.
std::shared_ptr<const ResidualFrame> ChunkedResidualBackend::get_frame(int64_t t) {
  check_frame(t);
  {
    std::lock_guard lock(mu_);
    for (auto it = dense_.begin(); it != dense_.end(); ++it) {
      if (it->first == t) {
        dense_.splice(dense_.end(), dense_, it);
        return dense_.back().second;
      }
    }
  }
  const auto o = decode_frame_outliers(t);
  auto frame = std::make_shared<ResidualFrame>(shape_.frame_values());
  // Positions were checked against the frame when the record was decoded.
  codec::scatter_f32(o->positions, o->values, *frame);
  std::shared_ptr<const ResidualFrame> out = std::move(frame);
  std::lock_guard lock(mu_);
  dense_.emplace_back(t, out);
  // With a limit of 0 and an empty list the new frame is dropped again at once, and the caller
  // still gets it through out.
  if (static_cast<int64_t>(dense_.size()) > cache_size_) dense_.pop_front();
  return out;
}

// Decodes every frame, flattens the outliers into one array with a run per frame, then merges runs
// until one is left. All frames are in memory together for a while. Readers that hold an earlier
// index keep it when index_ is replaced.
void ChunkedResidualBackend::build_pixel_index() {
  const auto T = static_cast<size_t>(shape_.T);
  std::vector<std::shared_ptr<const FrameOutliers>> frames(T);
  {
    std::lock_guard lock(mu_);
    for (const auto& [t, o] : sparse_) frames[static_cast<size_t>(t)] = o;
  }
  // Frames decode in parallel; a failure is rethrown here, after the loop.
  std::vector<std::exception_ptr> errors(T);
  // Each task writes only its own frames[t] and errors[t], so the loop takes no lock. Frames taken
  // from the sparse cache are skipped.
  tbb::parallel_for(size_t{0}, T, [&](size_t t) {
    if (frames[t]) return;
    try {
      frames[t] = std::make_shared<const FrameOutliers>(
          decode_frame_outliers_uncached(static_cast<int64_t>(t)));
    } catch (...) {
      errors[t] = std::current_exception();
    }
  });
  // The lowest failing frame decides which exception is thrown, whatever order the tasks ran in.
  // This comes before the cache update, so a failure changes neither the caches nor index_.
  for (auto& e : errors) {
    if (e) std::rethrow_exception(e);
  }
  {
    // As if every frame had passed through the sparse cache in order.
    std::lock_guard lock(mu_);
    // An insertion can evict a frame that was cached before the loop; frames[t] still holds it, so
    // it goes back in when its turn comes.
    for (size_t t = 0; t < T; ++t) {
      bool held = false;
      for (auto it = sparse_.begin(); it != sparse_.end(); ++it) {
        if (it->first == static_cast<int64_t>(t)) {
          sparse_.splice(sparse_.end(), sparse_, it);
          held = true;
          break;
        }
      }
      if (!held) insert_sparse_locked(static_cast<int64_t>(t), frames[t]);
    }
  }

  // Each frame is one run of ascending keys; merging neighbouring runs pass by pass keeps
  // equal keys in frame order (std::merge takes the left run first), so no general sort.
  const int64_t C = std::max<int64_t>(shape_.C, 1);
  // Run i spans bounds[i] to bounds[i + 1]. Frames with 2, 0 and 3 outliers give {0, 2, 2, 5}, the
  // empty frame being an empty run.
  std::vector<size_t> bounds{0};
  size_t n = 0;
  for (const auto& f : frames) bounds.push_back(n += f->positions.size());
  std::vector<IndexEntry> a(n), b(n);
  tbb::parallel_for(size_t{0}, T, [&](size_t t) {
    const auto& f = *frames[t];
    IndexEntry* dst = a.data() + bounds[t];
    for (size_t i = 0; i < f.positions.size(); ++i) {
      // With C = 3, position 41 becomes key 13, band 2. Integer division keeps ascending positions
      // ascending as keys, so each run starts out sorted.
      dst[i] = {f.positions[i] / C, static_cast<int32_t>(t),
                static_cast<int16_t>(f.positions[i] % C), f.values[i]};
    }
  });
  frames.clear();
  auto by_key = [](const IndexEntry& x, const IndexEntry& y) { return x.key < y.key; };
  // Each pass merges pairs of runs from a into b and swaps the two: 5 runs become 3, then 2, then
  // 1. With at most one frame the loop is skipped.
  while (bounds.size() > 2) {
    std::vector<size_t> next{0};
    const size_t pairs = (bounds.size() - 1) / 2;
    tbb::parallel_for(size_t{0}, pairs, [&](size_t p) {
      const size_t lo = bounds[2 * p], mid = bounds[2 * p + 1], hi = bounds[2 * p + 2];
      std::merge(a.begin() + lo, a.begin() + mid, a.begin() + mid, a.begin() + hi, b.begin() + lo,
                 by_key);
    });
    for (size_t p = 0; p < pairs; ++p) next.push_back(bounds[2 * p + 2]);
    // The last run of an odd count has no partner, but it must still be copied, because b takes
    // the place of a after the swap.
    if ((bounds.size() - 1) % 2 == 1) {
      const size_t lo = bounds[bounds.size() - 2];
      std::copy(a.begin() + lo, a.end(), b.begin() + lo);
      next.push_back(bounds.back());
    }
    a.swap(b);
    bounds.swap(next);
  }
  b.clear();
  b.shrink_to_fit();
  auto idx = std::make_shared<PixelIndex>();
  idx->spat.resize(n);
  idx->t.resize(n);
  idx->band.resize(n);
  idx->val.resize(n);
  for (size_t i = 0; i < n; ++i) {
    idx->spat[i] = a[i].key;
    idx->t[i] = a[i].t;
    idx->band[i] = a[i].band;
    idx->val[i] = a[i].val;
  }
  std::lock_guard lock(mu_);
  index_ = std::move(idx);
}

// build_pixel_index takes mu_ itself, so it is called with the lock released. Threads that arrive
// together may each build an index; the results are equal and the last one stays.
std::shared_ptr<const ChunkedResidualBackend::PixelIndex> ChunkedResidualBackend::pixel_index() {
  {
    std::lock_guard lock(mu_);
    if (index_) return index_;
  }
  build_pixel_index();
  std::lock_guard lock(mu_);
  return index_;
}

bool ChunkedResidualBackend::pixel_index_built() const {
  std::lock_guard lock(mu_);
  return index_ != nullptr;
}

// out must hold T * C floats, ordered by frame and then band. The first call needs every frame
// decoded, so one unreadable record makes it throw, before out is touched.
void ChunkedResidualBackend::pixel_series(int64_t row, int64_t col, std::span<float> out) {
  check_pixel(row, col);
  const auto idx = pixel_index();
  std::fill(out.begin(), out.end(), 0.0f);
  const int64_t key = row * shape_.W + col;
  const auto lo = std::lower_bound(idx->spat.begin(), idx->spat.end(), key);
  // Both bounds coincide for a pixel without outliers, and its series stays zero.
  const auto hi = std::upper_bound(lo, idx->spat.end(), key);
  const auto C = static_cast<size_t>(shape_.C);
  for (auto i = static_cast<size_t>(lo - idx->spat.begin());
       i < static_cast<size_t>(hi - idx->spat.begin()); ++i) {
    out[static_cast<size_t>(idx->t[i]) * C + static_cast<size_t>(idx->band[i])] = idx->val[i];
  }
}

// out holds C values per requested point. Pixels and frame are checked before the fill, so a
// refused request leaves out unchanged.
void ChunkedResidualBackend::points(int64_t t, std::span<const int64_t> rows,
                                    std::span<const int64_t> cols, std::span<float> out) {
  if (rows.size() != cols.size()) throw ValueError("rows and cols must have the same shape");
  for (size_t q = 0; q < rows.size(); ++q) check_pixel(rows[q], cols[q]);
  const auto o = decode_frame_outliers(t);
  std::fill(out.begin(), out.end(), 0.0f);
  const size_t P = o->positions.size(), N = rows.size();
  if (P == 0 || N == 0) return;
  const int64_t C = shape_.C;
  std::vector<int64_t> key(N);
  // True only for sorted points without repeats. The search per outlier finds a single q, so a
  // repeated pixel would have its values filled in just once; such requests take the search per
  // point instead.
  bool ascending = true;
  for (size_t q = 0; q < N; ++q) {
    key[q] = rows[q] * shape_.W + cols[q];
    if (q > 0 && key[q] <= key[q - 1]) ascending = false;
  }
  if (P < N && ascending) {
    // Few outliers, sorted distinct points: one search per outlier into the points.
    for (size_t j = 0; j < P; ++j) {
      const int64_t s = o->positions[j] / C;
      const auto q = static_cast<size_t>(std::lower_bound(key.begin(), key.end(), s) - key.begin());
      if (q < N && key[q] == s) out[q * static_cast<size_t>(C) + o->positions[j] % C] = o->values[j];
    }
    return;
  }
  // One search per point and band into the frame's ascending positions.
  for (size_t q = 0; q < N; ++q) {
    for (int64_t b = 0; b < C; ++b) {
      const int64_t e = key[q] * C + b;
      const auto it = std::lower_bound(o->positions.begin(), o->positions.end(), e);
      if (it != o->positions.end() && *it == e) {
        out[q * static_cast<size_t>(C) + static_cast<size_t>(b)] =
            o->values[static_cast<size_t>(it - o->positions.begin())];
      }
    }
  }
}

int64_t ChunkedResidualBackend::cache_size() const {
  std::lock_guard lock(mu_);
  return cache_size_;
}

void ChunkedResidualBackend::set_cache_size(int64_t n) {
  std::lock_guard lock(mu_);
  cache_size_ = n;
}

uint64_t ChunkedResidualBackend::sparse_cache_limit() const {
  std::lock_guard lock(mu_);
  return sparse_cache_limit_;
}

// Evicts nothing by itself; entries beyond the new limit go when a frame that fits within it is
// next inserted.
void ChunkedResidualBackend::set_sparse_cache_limit(uint64_t n) {
  std::lock_guard lock(mu_);
  sparse_cache_limit_ = n;
}

// Counts payload only: 12 bytes per cached outlier, 4 per dense value and 18 per index entry. List
// nodes and spare capacity are left out.
uint64_t ChunkedResidualBackend::cache_bytes() const {
  std::lock_guard lock(mu_);
  uint64_t n = sparse_bytes_;
  for (const auto& [t, f] : dense_) n += f->size() * sizeof(float);
  if (index_) n += index_->spat.size() * (8 + 4 + 2 + 4);
  return n;
}

// Lists frame numbers from least to most recently used, read under one lock so that the parts
// agree with each other.
ChunkedResidualBackend::CacheView ChunkedResidualBackend::caches() const {
  std::lock_guard lock(mu_);
  CacheView v;
  for (const auto& [t, f] : dense_) v.dense.push_back(t);
  for (const auto& [t, f] : sparse_) v.sparse.push_back(t);
  v.sparse_bytes = sparse_bytes_;
  return v;
}

}  // namespace zema::reader
