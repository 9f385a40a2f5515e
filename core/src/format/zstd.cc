#include "zema/format/zstd.h"

#define ZSTD_STATIC_LINKING_ONLY
#include <fmt/format.h>
#include <zstd.h>

#include "zema/base/error.h"

namespace zema::format {
namespace {

// The most data the frame's blocks can regenerate, whatever its header claims: raw and RLE
// blocks state their size, a compressed block yields at most blockSizeMax.
// REQUIRES: ZSTD_findFrameCompressedSize accepted the frame, so its block headers are sound.
uint64_t block_bound(std::string_view frame, const ZSTD_frameHeader& head) {
  const auto* b = reinterpret_cast<const unsigned char*>(frame.data());
  const size_t end = frame.size() - (head.checksumFlag ? 4 : 0);
  size_t pos = head.headerSize;
  uint64_t bound = 0;
  while (pos + 3 <= end) {
    const uint32_t block = b[pos] | (uint32_t{b[pos + 1]} << 8) | (uint32_t{b[pos + 2]} << 16);
    const bool last = (block & 1) != 0;
    const uint32_t type = (block >> 1) & 3;
    const uint32_t size = block >> 3;
    pos += 3;
    if (type == 0) {  // raw
      bound += size;
      pos += size;
    } else if (type == 1) {  // RLE: one byte repeated `size` times
      bound += size;
      pos += 1;
    } else {
      bound += head.blockSizeMax;
      pos += size;
    }
    if (last) break;
  }
  return bound;
}

}  // namespace

std::string fast_compress(std::string_view data, int level) {
  if (level < ZSTD_minCLevel() || level > ZSTD_maxCLevel()) {
    throw ValueError(fmt::format("Zstandard level {} is out of range; use {} to {}", level,
                                 ZSTD_minCLevel(), ZSTD_maxCLevel()));
  }
  std::string out(ZSTD_compressBound(data.size()), '\0');
  // The one-shot API always writes the content size into the frame header.
  const size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), level);
  if (ZSTD_isError(n)) {
    throw ValueError(fmt::format("Zstandard compression failed: {}", ZSTD_getErrorName(n)));
  }
  out.resize(n);
  return out;
}

uint64_t fast_decompressed_size(std::string_view frame) {
  ZSTD_frameHeader head{};
  const size_t need = ZSTD_getFrameHeader(&head, frame.data(), frame.size());
  if (ZSTD_isError(need)) {
    throw ValueError(fmt::format("Input of {} bytes is not a Zstandard frame ({}).", frame.size(),
                                 ZSTD_getErrorName(need)));
  }
  if (need > 0) {
    throw ValueError(fmt::format(
        "Input of {} bytes is too short for a Zstandard frame header, which needs {} bytes.",
        frame.size(), need));
  }
  if (head.frameType == ZSTD_skippableFrame) {
    throw ValueError("Input is a skippable Zstandard frame, which holds no data.");
  }
  const size_t frame_size = ZSTD_findFrameCompressedSize(frame.data(), frame.size());
  if (ZSTD_isError(frame_size)) {
    throw ValueError(fmt::format("Zstandard frame of {} bytes is truncated or damaged ({}).",
                                 frame.size(), ZSTD_getErrorName(frame_size)));
  }
  if (frame_size != frame.size()) {
    throw ValueError(fmt::format(
        "Input holds {} bytes after its Zstandard frame of {} bytes; expected exactly one frame.",
        frame.size() - frame_size, frame_size));
  }
  if (head.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN) {
    throw ValueError(
        "Zstandard frame does not record its content size; compress with fast_compress or with "
        "a compressor that writes the content size.");
  }
  const uint64_t size = head.frameContentSize;
  const uint64_t bound = block_bound(frame, head);
  if (size > bound) {
    throw ValueError(fmt::format(
        "Zstandard frame declares {} bytes of content, but its blocks hold at most {}; the "
        "frame is damaged.",
        size, bound));
  }
  if (size > kMaxDecompressedBytes) {
    throw ValueError(
        fmt::format("Zstandard frame declares {} bytes of content, more than the {} bytes that "
                    "fast_decompress accepts.",
                    size, kMaxDecompressedBytes));
  }
  return size;
}

void fast_decompress_into(std::string_view frame, std::span<char> out) {
  const size_t n = ZSTD_decompress(out.data(), out.size(), frame.data(), frame.size());
  if (ZSTD_isError(n)) {
    throw ValueError(fmt::format("Zstandard frame is damaged: {}.", ZSTD_getErrorName(n)));
  }
  if (n != out.size()) {
    throw ValueError(fmt::format(
        "Zstandard frame declares {} bytes of content but holds {}; the frame is damaged.",
        out.size(), n));
  }
}

std::string fast_decompress(std::string_view frame) {
  std::string out(fast_decompressed_size(frame), '\0');
  fast_decompress_into(frame, out);
  return out;
}

}  // namespace zema::format
