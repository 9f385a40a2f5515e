/*
 * Reads and writes mask payloads that start with a 13-byte header: one type byte, then T, H and W
 * as little-endian int32. In the v05 layout each stored frame follows as its own compressed record
 * behind a 32-bit length, so a reader indexes the records first and decompresses single frames
 * later. The v04 layout compresses header and frames together, so it is decoded in one go. In
 * both, sizes declared by the data are checked before the full output is decompressed.
 */
#include "zema/codec/mask_payload.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "zema/base/error.h"
#include "zema/base/le.h"

namespace zema::codec {

uint64_t packed_frame_bytes(int64_t H, int64_t W) {
  if (H < 0 || W < 0) {
    throw ValueError(fmt::format("Mask frame size {} x {} is negative", H, W));
  }
  // H and W come from int32 fields or a chunk's shape, so the product fits 64 bits; refuse
  // what does not.
  uint64_t n = 0;
  if (__builtin_mul_overflow(static_cast<uint64_t>(H), static_cast<uint64_t>(W), &n) ||
      n > std::numeric_limits<uint64_t>::max() - 7) {
    throw ValueError(fmt::format("Mask frame size {} x {} overflows", H, W));
  }
  // Rounds up to whole bytes: 3 x 5 is 15 pixels, and (15 + 7) / 8 gives 2. The check above keeps
  // the + 7 from wrapping.
  return (n + 7) / 8;
}

MaskHeader read_mask_header(ByteView bytes) {
  MaskHeader h;
  h.type = read_u8(bytes, 0, "mask header");
  h.T = read_i32_le(bytes, 1, "mask header");
  h.H = read_i32_le(bytes, 5, "mask header");
  h.W = read_i32_le(bytes, 9, "mask header");
  if (h.T < 0 || h.H < 0 || h.W < 0) {
    throw ValueError(fmt::format("Mask header has a negative shape ({}, {}, {})", h.T, h.H, h.W));
  }
  h.bytes_per_frame = packed_frame_bytes(h.H, h.W);
  return h;
}

// Walks the length prefixes without decompressing. It stops quietly at the first prefix that does
// not fit, so the result can be shorter than stored_frames(), and callers must check its size
// before indexing. The last entry may still run past the payload; checked_mask_frame refuses that
// one when it is used.
std::vector<MaskFrameRef> index_mask_v05(ByteView payload, const MaskHeader& header) {
  std::vector<MaskFrameRef> refs;
  const int64_t n = header.stored_frames();
  // Every record needs its 4-byte prefix, which bounds the reservation by the payload.
  refs.reserve(static_cast<size_t>(std::min<uint64_t>(n, payload.size() / 4 + 1)));
  uint64_t offset = kMaskHeaderBytes;
  for (int64_t i = 0; i < n; ++i) {
    // The order matters: a long record can push offset past the end, and the unsigned subtraction
    // would then wrap to a huge value.
    if (offset > payload.size() || payload.size() - offset < 4) break;
    const uint32_t len = read_u32_le(payload, offset, "mask frame record");
    offset += 4;
    refs.push_back({offset, len});
    offset += len;
  }
  return refs;
}

ByteView checked_mask_frame(ByteView payload, const MaskFrameRef& ref,
                                    uint64_t bytes_per_frame) {
  // Written as a subtraction after the offset test, so no sum of offset and length can overflow.
  if (ref.offset > payload.size() || payload.size() - ref.offset < ref.length) {
    throw ValueError(fmt::format(
        "Mask frame record of {} bytes at offset {} runs past the {}-byte mask payload",
        ref.length, ref.offset, payload.size()));
  }
  const ByteView frame = payload.substr(ref.offset, ref.length);
  const uint64_t size = format::fast_decompressed_size(frame);
  if (size != bytes_per_frame) {
    throw ValueError(fmt::format(
        "Mask frame holds {} bytes once decompressed; a packed frame is {} bytes", size,
        bytes_per_frame));
  }
  return frame;
}

void decompress_mask_frame(ByteView payload, const MaskFrameRef& ref,
                           std::span<uint8_t> out) {
  // The size of out doubles as the expected frame size, so the caller must size it to
  // bytes_per_frame. A mismatch throws before anything is written to it.
  const ByteView frame = checked_mask_frame(payload, ref, out.size());
  format::fast_decompress_into(frame, {reinterpret_cast<char*>(out.data()), out.size()});
}

MaskV04 decode_mask_v04(ByteView section) {
  char head[kMaskHeaderBytes];
  // Only the header is decompressed at first, because its shape gives the limit for the size the
  // section declares. That keeps a bad size from driving the allocation below.
  format::fast_decompress_prefix(section, head);
  MaskV04 m;
  m.header = read_mask_header({head, kMaskHeaderBytes});
  const uint64_t size = format::fast_decompressed_size(section);
  // A T of 0 still allows one frame. For a header of (2, 3, 5) the limit is 2 frames x 2 bytes +
  // 13 = 17 bytes.
  const uint64_t frames = static_cast<uint64_t>(std::max<int64_t>(m.header.T, 1));
  uint64_t limit = 0;
  if (__builtin_mul_overflow(frames, m.header.bytes_per_frame, &limit) ||
      __builtin_add_overflow(limit, kMaskHeaderBytes, &limit)) {
    limit = std::numeric_limits<uint64_t>::max();
  }
  if (size > limit) {
    throw ValueError(fmt::format(
        "Mask content declares {} bytes; a header of ({}, {}, {}) allows at most {}", size,
        m.header.T, m.header.H, m.header.W, limit));
  }
  std::string content(size, '\0');
  format::fast_decompress_into(section, content);
  // The size check is an upper limit only, so packed can hold fewer bytes than the header's frames
  // need.
  m.packed = content.substr(kMaskHeaderBytes);
  return m;
}

std::string write_mask_v05(uint8_t type, int64_t T, int64_t H, int64_t W,
                           std::span<const uint8_t> packed_frames, int level) {
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  if (T < 0 || H < 0 || W < 0 || T > kMax || H > kMax || W > kMax) {
    throw ValueError(fmt::format("Mask shape ({}, {}, {}) does not fit the header", T, H, W));
  }
  MaskHeader h{type, T, H, W, packed_frame_bytes(H, W)};
  const uint64_t n = static_cast<uint64_t>(h.stored_frames());
  uint64_t total = 0;
  // An exact match is required, since the loop below slices packed_frames by frame index with no
  // further bounds check.
  if (__builtin_mul_overflow(n, h.bytes_per_frame, &total) || packed_frames.size() != total) {
    throw ValueError(fmt::format("Mask of {} frames of {} bytes was given {} bytes", n,
                                 h.bytes_per_frame, packed_frames.size()));
  }
  std::string out;
  // Field order and widths must mirror read_mask_header, which reads at the fixed offsets 0, 1, 5
  // and 9.
  append_u8(out, type);
  append_i32_le(out, static_cast<int32_t>(T));
  append_i32_le(out, static_cast<int32_t>(H));
  append_i32_le(out, static_cast<int32_t>(W));
  for (uint64_t i = 0; i < n; ++i) {
    const std::string frame = format::fast_compress(
        {reinterpret_cast<const char*>(packed_frames.data()) + i * h.bytes_per_frame,
         h.bytes_per_frame},
        level);
    if (frame.size() > std::numeric_limits<uint32_t>::max()) {
      throw ValueError("Compressed mask frame does not fit a 32-bit length");
    }
    append_u32_le(out, static_cast<uint32_t>(frame.size()));
    out += frame;
  }
  return out;
}

// Any nonzero flag sets its bit, high bit first: flag 9 goes to byte 1 as 0x80 >> 1 = 0x40. The
// loop only ORs, so out is cleared beforehand; it must hold at least one bit per flag.
void pack_bits_msb(std::span<const uint8_t> bits, std::span<uint8_t> out) {
  std::fill(out.begin(), out.end(), uint8_t{0});
  for (size_t i = 0; i < bits.size(); ++i) {
    if (bits[i] != 0) out[i / 8] |= static_cast<uint8_t>(0x80u >> (i % 8));
  }
}

std::string write_mask_planes(MaskType type, int64_t planes, int64_t H, int64_t W,
                              std::span<const uint8_t> nodata, int level) {
  const uint64_t bytes = packed_frame_bytes(H, W);
  // Cannot overflow, because packed_frame_bytes has already refused such a product.
  const uint64_t plane = static_cast<uint64_t>(H) * static_cast<uint64_t>(W);
  uint64_t flags = 0;
  if (planes < 0 || __builtin_mul_overflow(static_cast<uint64_t>(planes), plane, &flags) ||
      nodata.size() != flags) {
    throw ValueError(fmt::format("{} no-data flags are not {} planes of {} x {} pixels",
                                 nodata.size(), planes, H, W));
  }
  // Each plane starts on a fresh byte, so two planes of 10 pixels take 4 bytes, not 3. A packed
  // plane is never larger than its flag count, so this product fits whenever the one checked above
  // does.
  std::vector<uint8_t> packed(static_cast<uint64_t>(planes) * bytes);
  for (uint64_t i = 0; i < static_cast<uint64_t>(planes); ++i) {
    pack_bits_msb(nodata.subspan(i * plane, plane), std::span(packed).subspan(i * bytes, bytes));
  }
  return write_mask_v05(static_cast<uint8_t>(type), planes, H, W, packed, level);
}

}  // namespace zema::codec
