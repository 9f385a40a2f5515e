// The mask section of a chunk binary (docs/mask-payload.md): the chunk's no-data mask as
// packed frames, one bit per pixel, most significant bit first, 1 = no data. Version 0.5
// (written and read) frames every packed frame as its own Zstandard frame behind a length
// prefix; version 0.4 (read only) is one Zstandard frame of the header and all packed frames.
// Readers index and decompress; they never trust a stored length or a frame's declared
// content size beyond what the header implies. Writers are here too, so the packaging and the
// readers share one layout. Stateless functions over caller-owned bytes; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zema/base/bytes.h"
#include "zema/format/zstd.h"

namespace zema::codec {

// Byte 0 of a mask payload. Persistent: never renumber. Other values are read as static.
enum class MaskType : uint8_t {
  kStatic = 0,   // one frame serves every time
  kDynamic = 1,  // one frame per time
};

// u8 type, then int32 T, H, W.
inline constexpr size_t kMaskHeaderBytes = 13;

// Level the packaging compresses mask frames at.
inline constexpr int kMaskZstdLevel = format::kDefaultZstdLevel;

struct MaskHeader {
  uint8_t type = 0;  // as stored
  int64_t T = 0;     // frames the header describes
  int64_t H = 0;     // rows of a frame
  int64_t W = 0;     // columns of a frame
  uint64_t bytes_per_frame = 0;  // (H * W + 7) / 8

  bool is_static() const { return type != static_cast<uint8_t>(MaskType::kDynamic); }
  // Frame records a version 0.5 payload holds: 1 for a static type, T otherwise.
  int64_t stored_frames() const {
    return type == static_cast<uint8_t>(MaskType::kStatic) ? 1 : T;
  }
};

// Where one frame's compressed bytes lie in a version 0.5 payload.
struct MaskFrameRef {
  uint64_t offset = 0;  // of the Zstandard frame, from the payload's start
  uint32_t length = 0;  // L, as stored
};

// Bytes of one packed frame of H x W pixels. Throws ValueError for a negative size.
uint64_t packed_frame_bytes(int64_t H, int64_t W);

// The 13-byte header. Throws ValueError when `bytes` is shorter or T, H or W is negative.
MaskHeader read_mask_header(ByteView bytes);

// The frame records of a version 0.5 payload: one for a static type, T otherwise, stopping
// at the first length prefix that no longer fits (a cut payload indexes fewer frames). A
// record whose bytes run past the payload is indexed and refused when it is decompressed.
std::vector<MaskFrameRef> index_mask_v05(ByteView payload, const MaskHeader& header);

// Checks that a frame record lies inside the payload and declares exactly `bytes_per_frame`
// bytes of content, and returns its Zstandard frame. Throws ValueError when the record runs
// past the payload, is not one whole Zstandard frame, or declares any other size.
ByteView checked_mask_frame(ByteView payload, const MaskFrameRef& ref,
                                    uint64_t bytes_per_frame);

// Decompresses one frame record into `out` (one packed frame), checked as above first.
void decompress_mask_frame(ByteView payload, const MaskFrameRef& ref,
                           std::span<uint8_t> out);

// A version 0.4 section: its header and its packed frames (the content from byte 13 on).
// The content may hold fewer frames than the header's T (missing frames read as valid), but
// not more: a frame declaring more content than 13 + max(T, 1) packed frames is refused
// before anything is allocated.
struct MaskV04 {
  MaskHeader header;
  std::string packed;
};
MaskV04 decode_mask_v04(ByteView section);

// Writes a version 0.5 payload: the header, then one record per frame of `packed_frames`
// (frames back to back, bytes_per_frame each) compressed at `level`.
// REQUIRES: packed_frames.size() == header.stored_frames() * header.bytes_per_frame.
// Throws ValueError for sizes that do not fit the layout's fields.
std::string write_mask_v05(uint8_t type, int64_t T, int64_t H, int64_t W,
                           std::span<const uint8_t> packed_frames, int level = kMaskZstdLevel);

// Packs 0/1 bytes (any non-zero byte counts as 1) into `out`, most significant bit first;
// the unused low bits of the last byte are 0. REQUIRES: out.size() == (bits.size() + 7) / 8.
void pack_bits_msb(std::span<const uint8_t> bits, std::span<uint8_t> out);

// Writes a version 0.5 payload of `type` from no-data flags (any non-zero byte is no data):
// `planes` planes of H x W flags back to back, packed one plane at a time. The header's frame
// count is `planes` (1 for a static mask). Throws ValueError when nodata.size() is not
// planes * H * W, and for sizes that do not fit the layout's fields.
std::string write_mask_planes(MaskType type, int64_t planes, int64_t H, int64_t W,
                              std::span<const uint8_t> nodata, int level = kMaskZstdLevel);

}  // namespace zema::codec
