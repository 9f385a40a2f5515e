/*
 * Holds one bit-packed pixel mask and answers queries for whole frames, grids, point lists and
 * time series. decode picks a path by version: newer payloads stay compressed beside an index and
 * are unpacked on request, older ones are decompressed at once into one flat buffer. Separate
 * caches keep recent frames for the different kinds of query. mu_ guards the mask, the chunk
 * dimensions and the caches; queries take it, while helpers such as effective_frame, check_pixel
 * and decompress_frame expect it to be held. Chunk dimensions must be set before decode if the
 * payload is to be checked against them.
 */
#include "zema/reader/mask_state.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "zema/base/error.h"
#include "zema/base/output.h"
#include "zema/codec/bits.h"
#include "zema/format/zstd.h"

namespace zema::reader {
namespace {

// The span borrows the string's bytes, so it must not outlive s.
std::span<const uint8_t> octets(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Bit `p` of a packed frame starting at `start`; bits past the buffer read as 0.
inline uint8_t bit_at(std::span<const uint8_t> buf, uint64_t start, uint64_t p) {
  const uint64_t byte = start + p / 8;
  if (byte >= buf.size()) return 0;
  // Bits run from the most significant down: start = 2 and p = 8 read byte 3 with a shift of 7,
  // its top bit.
  return (buf[byte] >> (7 - p % 8)) & 1;
}

}  // namespace

void MaskState::reset() {
  std::lock_guard lock(mu_);
  m_ = MaskInfo{};
  chunk_.reset();
  frame_cache_.clear();
  decimated_cache_.reset();
  points_cache_.clear();
  points_cache_bytes_ = 0;
}

// Keeps the mask itself, including a flat buffer built by ensure_packed_locked.
void MaskState::clear_caches() {
  std::lock_guard lock(mu_);
  frame_cache_.clear();
  decimated_cache_.reset();
  points_cache_.clear();
  points_cache_bytes_ = 0;
}

// Takes effect for later decodes and range checks; a mask already held is not compared with the
// new dimensions.
void MaskState::set_chunk_dims(std::optional<ChunkDims> dims) {
  std::lock_guard lock(mu_);
  chunk_ = dims;
}

// An absent or empty payload clears the caches and leaves the mask as it was. Versions are
// compared as text: "0.9" takes the indexed path, "0.4" the flat one.
void MaskState::decode(std::shared_ptr<const std::string> payload, std::string_view version) {
  clear_caches();
  if (!payload || payload->empty()) return;
  if (version >= std::string_view("0.5")) {
    decode_v05(std::move(payload));
  } else {
    decode_v04(*payload);
  }
}

// Needs type and shape to be set already, and for a dynamic v0.5 mask the index too, since its
// size is the chunk count printed.
void MaskState::print_decoded(const char* version) const {
  const auto& s = *m_.shape;
  const std::string shape = fmt::format("({}, {}, {})", s[0], s[1], s[2]);
  const bool v05 = std::string_view(version) == "0.5";
  if (*m_.type == 0) {
    print_line(fmt::format("  -> Mask decoded (v{}): {} {}", version, shape,
                           v05 ? "(Static, 1 chunk)" : "(Static)"));
  } else if (*m_.type == 1) {
    print_line(v05 ? fmt::format("  -> Mask decoded (v0.5): {} (Dynamic, {} chunks)", shape,
                                 m_.index->size())
                   : fmt::format("  -> Mask decoded (v0.4): {} (Dynamic - Raw)", shape));
  } else {
    print_line(fmt::format("Warning: Unknown mask type {}, treating as Static.", *m_.type));
  }
}

// Height and width must match exactly. With a chunk of 5 frames, a static header passes with 1 or
// 5 frames, a dynamic one only with 5. Without chunk dimensions nothing is checked.
void MaskState::check_against_chunk(const codec::MaskHeader& h) const {
  if (!chunk_) return;
  if (h.H != chunk_->H || h.W != chunk_->W) {
    throw ValueError(fmt::format("Mask frames are {} x {} pixels; the chunk is {} x {}", h.H,
                                 h.W, chunk_->H, chunk_->W));
  }
  // A static mask is written with one frame; any other count must be the chunk's, or every
  // mask series would be as long as the header says.
  if (h.T != chunk_->T && !(h.is_static() && h.T <= 1)) {
    throw ValueError(fmt::format("mask has {} frames; the chunk has {}", h.T, chunk_->T));
  }
}

// Stores the payload and an index of its records; decompress_frame and ensure_packed_locked
// decompress them later. A header that fails the check throws before m_ is changed.
void MaskState::decode_v05(std::shared_ptr<const std::string> payload) {
  std::lock_guard lock(mu_);
  frame_cache_.clear();
  const codec::MaskHeader h = codec::read_mask_header(*payload);
  check_against_chunk(h);
  m_.type = h.type;
  m_.shape = std::array<int64_t, 3>{h.T, h.H, h.W};
  m_.bytes_per_frame = h.bytes_per_frame;
  // The payload is moved away on the next line, so header and index have to be read from it first.
  m_.index = codec::index_mask_v05(*payload, h);
  m_.raw = std::move(payload);
  m_.has_mask = true;
  m_.is_static = h.is_static();
  print_decoded("0.5");
}

// Turns the whole payload into one buffer in which frame t starts at t * bytes_per_frame.
void MaskState::decode_v04(std::string_view payload) {
  std::lock_guard lock(mu_);
  // The header alone bounds the content, so it is checked before the rest is decompressed.
  if (chunk_) {
    std::array<char, codec::kMaskHeaderBytes> head{};
    format::fast_decompress_prefix(payload, head);
    check_against_chunk(codec::read_mask_header(std::string_view(head.data(), head.size())));
  }
  codec::MaskV04 v = codec::decode_mask_v04(payload);
  const codec::MaskHeader& h = v.header;
  m_.type = h.type;
  // Only the packed string is moved out of v, so h, which refers to v.header, stays valid below.
  m_.packed = std::make_shared<const std::string>(std::move(v.packed));
  m_.bytes_per_frame = h.bytes_per_frame;
  m_.shape = std::array<int64_t, 3>{h.T, h.H, h.W};
  m_.has_mask = true;
  m_.is_static = h.is_static();
  print_decoded("0.4");
}

MaskInfo MaskState::info() const {
  std::lock_guard lock(mu_);
  return m_;
}

bool MaskState::has_mask() const {
  std::lock_guard lock(mu_);
  return m_.has_mask;
}

// Maps a requested frame to a stored one. A static mask answers with frame 0, but t must still lie
// inside the chunk when its frame count is known. A dynamic mask is bounded by its own count: 5
// frames allow t from 0 to 4.
int64_t MaskState::effective_frame(int64_t t) const {
  if (m_.is_static) {
    if (chunk_ && chunk_->T > 0 && (t < 0 || t >= chunk_->T)) {
      throw IndexError(fmt::format("t_idx {} is outside the chunk's frames [0, {})", t, chunk_->T));
    }
    return 0;
  }
  const int64_t T = (*m_.shape)[0];
  if (t < 0 || t >= T) {
    throw IndexError(fmt::format("t_idx {} is outside the mask's frames [0, {})", t, T));
  }
  return t;
}

// Bounds come from the mask's shape if set, else from the chunk; with neither, the position is
// accepted unchecked.
void MaskState::check_pixel(int64_t row, int64_t col) const {
  int64_t H = 0, W = 0;
  if (m_.shape) {
    H = (*m_.shape)[1];
    W = (*m_.shape)[2];
  } else if (chunk_) {
    H = chunk_->H;
    W = chunk_->W;
  } else {
    return;
  }
  if (row < 0 || row >= H || col < 0 || col >= W) {
    throw IndexError(
        fmt::format("Pixel ({}, {}) is outside the chunk's {} x {} pixels", row, col, H, W));
  }
}

// The bound is the number of stored records, which for a static mask can be lower than the frame
// count its header states.
PackedFrame MaskState::decompress_frame(size_t i) const {
  const auto& index = *m_.index;
  if (i >= index.size()) {
    throw IndexError(fmt::format("Mask frame {} is not stored: the payload holds {} frames", i,
                                 index.size()));
  }
  PackedFrame out(*m_.bytes_per_frame);
  codec::decompress_mask_frame(*m_.raw, index[i], out);
  return out;
}

// Null means that there is no mask or that an indexed frame has no bit set; either way nothing is
// masked.
std::shared_ptr<const MaskFrame> MaskState::get_mask(int64_t t) {
  bool per_frame = false, flat = false;
  {
    std::lock_guard lock(mu_);
    if (!m_.has_mask) return nullptr;
    per_frame = m_.index.has_value();
    flat = m_.packed != nullptr;
  }
  // The lock is already released because both methods take it themselves; they test the state
  // again, as another thread may have reset it meanwhile. The index goes first, so a mask that
  // also has a flat buffer still uses its records.
  if (per_frame) return get_mask_v05(t);
  if (flat) return get_mask_v04(t);
  return nullptr;
}

std::shared_ptr<const MaskFrame> MaskState::unpack_flat(int64_t t) const {
  const uint64_t B = *m_.bytes_per_frame;
  const uint64_t n = static_cast<uint64_t>((*m_.shape)[1] * (*m_.shape)[2]);
  const auto all = octets(*m_.packed);
  const uint64_t start = static_cast<uint64_t>(t) * B;
  // The span is cut to what the buffer holds, so a short buffer gives a partial or empty frame,
  // not a read past the end. With B = 2, frame 3 covers bytes 6 and 7.
  const auto frame = start < all.size() ? all.subspan(start, std::min<uint64_t>(B, all.size() - start))
                                        : std::span<const uint8_t>();
  auto out = std::make_shared<MaskFrame>(n);
  codec::unpack_bits_msb(frame, *out);
  return out;
}

std::shared_ptr<const MaskFrame> MaskState::get_mask_v04(int64_t t) {
  std::lock_guard lock(mu_);
  if (!m_.has_mask) return nullptr;
  if (!m_.packed) ensure_packed_locked();
  if (!m_.packed) return nullptr;
  return unpack_flat(effective_frame(t));
}

// A cache entry is either an unpacked frame or null, the mark of a frame with nothing masked,
// which spares decompressing it again.
std::shared_ptr<const MaskFrame> MaskState::get_mask_v05(int64_t t) {
  std::lock_guard lock(mu_);
  if (!m_.has_mask || !m_.index) return nullptr;
  const int64_t e = effective_frame(t);
  if (auto it = frame_cache_.find(e); it != frame_cache_.end()) return it->second;
  const PackedFrame packed = decompress_frame(static_cast<size_t>(e));
  const uint64_t n = static_cast<uint64_t>((*m_.shape)[1] * (*m_.shape)[2]);
  if (!codec::any_bit_set(packed, n)) {
    frame_cache_[e] = nullptr;
    return nullptr;
  }
  auto frame = std::make_shared<MaskFrame>(n);
  codec::unpack_bits_msb(packed, *frame);
  // At most one unpacked frame: drop the others, keep the "nothing masked" marks.
  std::erase_if(frame_cache_, [](const auto& kv) { return kv.second != nullptr; });
  // Callers still holding an erased frame keep it alive through their shared pointer.
  frame_cache_[e] = frame;
  return frame;
}

// Record i lands at i * B, the layout decode_v04 also leaves, so pixel_series and unpack_flat
// handle a single form.
void MaskState::ensure_packed_locked() {
  if (m_.packed || !m_.index) return;
  const auto& index = *m_.index;
  const uint64_t B = *m_.bytes_per_frame;
  // Every record is checked before the buffer of all of them is allocated.
  std::vector<std::string_view> frames;
  frames.reserve(index.size());
  for (const auto& ref : index) frames.push_back(codec::checked_mask_frame(*m_.raw, ref, B));
  std::string buf(index.size() * B, '\0');
  for (size_t i = 0; i < frames.size(); ++i) {
    format::fast_decompress_into(frames[i], {buf.data() + i * B, B});
  }
  // Assigned last, so a record that fails to decompress leaves no half-filled buffer behind.
  m_.packed = std::make_shared<const std::string>(std::move(buf));
}

void MaskState::ensure_packed_cache() {
  std::lock_guard lock(mu_);
  ensure_packed_locked();
}

// Fills a rows x cols grid in row-major order; out needs room for rows.size() * cols.size()
// values. It is zeroed first, so without a mask each cell reads as unmasked.
void MaskState::decimated(int64_t t, std::span<const int64_t> rows, std::span<const int64_t> cols,
                          std::span<uint8_t> out) {
  std::lock_guard lock(mu_);
  std::fill(out.begin(), out.end(), uint8_t{0});
  if (!m_.has_mask) {
    if (chunk_) {
      if (chunk_->T > 0 && (t < 0 || t >= chunk_->T)) effective_frame(t);
      for (int64_t r : rows) check_pixel(r, 0);
      for (int64_t c : cols) check_pixel(0, c);
    }
    return;
  }
  const int64_t e = effective_frame(t);
  // Rows and columns are valid independently, so pairing each with 0 covers the grid in rows +
  // cols checks instead of rows * cols.
  for (int64_t r : rows) check_pixel(r, 0);
  for (int64_t c : cols) check_pixel(0, c);
  const int64_t W = (*m_.shape)[2];
  std::shared_ptr<const PackedFrame> frame;
  std::span<const uint8_t> buf;
  uint64_t start = 0;
  if (m_.index) {
    // One packed frame is kept, so repeated grids from the same frame, or from a static mask,
    // decompress it once.
    if (decimated_cache_ && decimated_cache_->first == e) {
      frame = decimated_cache_->second;
    } else {
      frame = std::make_shared<const PackedFrame>(decompress_frame(static_cast<size_t>(e)));
      decimated_cache_.emplace(e, frame);
    }
    buf = *frame;
  } else {
    buf = octets(*m_.packed);
    start = static_cast<uint64_t>(e) * *m_.bytes_per_frame;
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    // Rows are packed without padding between them: with W = 5, row 1, column 3 is bit 8 of the
    // frame.
    const uint64_t base = static_cast<uint64_t>(rows[i] * W);
    uint8_t* dst = out.data() + i * cols.size();
    for (size_t j = 0; j < cols.size(); ++j) {
      dst[j] = bit_at(buf, start, base + static_cast<uint64_t>(cols[j]));
    }
  }
}

// A least recently used cache: the list runs from the oldest use to the newest, and a hit moves to
// the back. It locks mu_ itself, so points calls it after releasing the lock.
std::shared_ptr<const PackedFrame> MaskState::points_frame(int64_t effective_t) {
  std::lock_guard lock(mu_);
  for (auto it = points_cache_.begin(); it != points_cache_.end(); ++it) {
    if (it->first == effective_t) {
      points_cache_.splice(points_cache_.end(), points_cache_, it);
      return points_cache_.back().second;
    }
  }
  if (!m_.index || effective_t < 0) {
    throw IndexError(fmt::format("Mask frame {} is not stored", effective_t));
  }
  auto frame = std::make_shared<const PackedFrame>(decompress_frame(static_cast<size_t>(effective_t)));
  const uint64_t n = frame->size();
  // A frame larger than the whole budget is handed out uncached; the loop below would empty the
  // cache and still not make it fit.
  if (n > kMaskPointsCacheBytes) return frame;
  while (!points_cache_.empty() && (points_cache_bytes_ + n > kMaskPointsCacheBytes ||
                                    points_cache_.size() >= kMaskPointsCacheEntries)) {
    points_cache_bytes_ -= points_cache_.front().second->size();
    points_cache_.pop_front();
  }
  points_cache_.emplace_back(effective_t, frame);
  points_cache_bytes_ += n;
  return frame;
}

// Pairs rows[k] with cols[k], where decimated crosses them. The positions are all checked before
// the first bit is read.
void MaskState::points(int64_t t, std::span<const int64_t> rows, std::span<const int64_t> cols,
                       std::span<uint8_t> out) {
  if (rows.size() != cols.size()) throw ValueError("rows and cols must have the same shape");
  std::fill(out.begin(), out.end(), uint8_t{0});
  int64_t e = 0, W = 0;
  bool per_frame = false;
  {
    std::lock_guard lock(mu_);
    if (!m_.has_mask) {
      if (chunk_) {
        if (chunk_->T > 0 && (t < 0 || t >= chunk_->T)) effective_frame(t);
        for (size_t k = 0; k < rows.size(); ++k) check_pixel(rows[k], cols[k]);
      }
      return;
    }
    e = effective_frame(t);
    for (size_t k = 0; k < rows.size(); ++k) check_pixel(rows[k], cols[k]);
    W = (*m_.shape)[2];
    per_frame = m_.index.has_value();
  }
  if (per_frame) {
    // The bits are read without the lock; the shared pointer keeps the frame alive even if another
    // thread evicts it.
    const auto frame = points_frame(e);
    for (size_t k = 0; k < rows.size(); ++k) {
      out[k] = bit_at(*frame, 0, static_cast<uint64_t>(rows[k] * W + cols[k]));
    }
    return;
  }
  std::lock_guard lock(mu_);
  const auto buf = octets(*m_.packed);
  const uint64_t start = static_cast<uint64_t>(e) * *m_.bytes_per_frame;
  for (size_t k = 0; k < rows.size(); ++k) {
    out[k] = bit_at(buf, start, static_cast<uint64_t>(rows[k] * W + cols[k]));
  }
}

// A static mask has no time axis of its own, so its series takes the caller's length.
int64_t MaskState::series_length(int64_t chunk_frames) const {
  std::lock_guard lock(mu_);
  if (m_.has_mask && m_.shape && !m_.is_static) return (*m_.shape)[0];
  return chunk_frames;
}

// A pixel sits at the same bit of each frame. With W = 5 and 2 bytes per frame, row 1, column 3 is
// bit 8, so byte 1 with shift 7, and frame t is read from byte 2t + 1.
void MaskState::pixel_series(int64_t row, int64_t col, int64_t chunk_frames,
                             std::span<uint8_t> out) {
  std::lock_guard lock(mu_);
  std::fill(out.begin(), out.end(), uint8_t{0});
  check_pixel(row, col);
  if (!m_.has_mask || !m_.shape) return;
  // The first series of an indexed mask decompresses all its records; the buffer then stays in m_
  // for later calls.
  ensure_packed_locked();
  if (!m_.packed) return;
  const uint64_t p = static_cast<uint64_t>(row * (*m_.shape)[2] + col);
  const uint64_t byte = p / 8;
  const int shift = 7 - static_cast<int>(p % 8);
  const auto buf = octets(*m_.packed);
  const uint64_t stride = *m_.bytes_per_frame;
  if (m_.is_static) {
    if (byte >= buf.size()) throw IndexError("The static mask holds no stored frame");
    std::fill(out.begin(), out.end(), static_cast<uint8_t>((buf[byte] >> shift) & 1));
    return;
  }
  // The division drops a partial frame at the end, so the loop below stays inside the buffer.
  const uint64_t stored = stride == 0 ? 0 : buf.size() / stride;
  if (out.size() > stored && stride != 0) {
    throw IndexError(fmt::format("The mask holds {} of its {} frames", stored, out.size()));
  }
  for (size_t t = 0; t < out.size(); ++t) out[t] = (buf[t * stride + byte] >> shift) & 1;
}

// Counts decompressed data, not the compressed payload in m_.raw. The decimated and points caches
// decompress their frames separately, so a frame held by both rightly counts twice.
uint64_t MaskState::resident_bytes() const {
  std::lock_guard lock(mu_);
  uint64_t n = m_.packed ? m_.packed->size() : 0;
  for (const auto& [k, f] : frame_cache_) n += f ? f->size() : 0;
  if (decimated_cache_) n += decimated_cache_->second->size();
  return n + points_cache_bytes_;
}

// Points are listed from the oldest use to the newest; a false beside a frame number is a "nothing
// masked" mark.
MaskState::CacheView MaskState::caches() const {
  std::lock_guard lock(mu_);
  CacheView v;
  for (const auto& [k, f] : frame_cache_) v.frame.emplace_back(k, f != nullptr);
  if (decimated_cache_) v.decimated = decimated_cache_->first;
  for (const auto& [k, f] : points_cache_) v.points.push_back(k);
  v.points_bytes = points_cache_bytes_;
  return v;
}

}  // namespace zema::reader
