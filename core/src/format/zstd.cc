/*
 * Compresses byte buffers into single Zstandard frames and decodes them again, checking a frame's
 * header and block structure before memory is set aside for its content. fast_decompress chains
 * the steps: fast_decompressed_size checks the frame and returns the declared size, a string of
 * that size is allocated, and fast_decompress_into must fill it exactly. fast_decompress_prefix
 * instead decodes only as many bytes as its span holds. Both decoders share one context per
 * thread, so the streaming one has to leave it reset. Bad input, bad levels and failed allocations
 * of the output surface as ValueError.
 */
#include "zema/format/zstd.h"

#define ZSTD_STATIC_LINKING_ONLY
#include <fmt/format.h>
#include <zstd.h>

#include <algorithm>
#include <new>
#include <stdexcept>

#include "zema/base/error.h"

namespace zema::format {
namespace {

// The most data the frame's blocks can regenerate, whatever its header claims: raw and RLE
// blocks state their size, a compressed block yields at most blockSizeMax.
// REQUIRES: ZSTD_findFrameCompressedSize accepted the frame, so its block headers are sound.
uint64_t block_bound(ByteView frame, const ZSTD_frameHeader& head) {
  const auto* b = reinterpret_cast<const unsigned char*>(frame.data());
  const size_t end = frame.size() - (head.checksumFlag ? 4 : 0);
  size_t pos = head.headerSize;
  uint64_t bound = 0;
  while (pos + 3 <= end) {
    // A block header is 3 little-endian bytes: bit 0 marks the last block, bits 1-2 give the type
    // and the upper 21 bits the size. A final raw block of 1000 bytes is 1000 << 3 | 1 = 8001,
    // stored as 41 1F 00.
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

std::string fast_compress(ByteView data, int level) {
  if (level < ZSTD_minCLevel() || level > ZSTD_maxCLevel()) {
    throw ValueError(fmt::format("Zstandard level {} is out of range; use {} to {}", level,
                                 ZSTD_minCLevel(), ZSTD_maxCLevel()));
  }
  // ZSTD_compressBound is the worst case for this input size, so the single call cannot run out of
  // room; the string is cut to the real length afterwards.
  std::string out(ZSTD_compressBound(data.size()), '\0');
  // The one-shot API always writes the content size into the frame header.
  const size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), level);
  if (ZSTD_isError(n)) {
    throw ValueError(fmt::format("Zstandard compression failed: {}", ZSTD_getErrorName(n)));
  }
  out.resize(n);
  return out;
}

// The order of the checks matters: the header must parse before its fields are read, and the block
// walk must succeed before block_bound may follow the block sizes. The size returned never exceeds
// the blocks' bound or either limit, so a caller may allocate it.
uint64_t fast_decompressed_size(ByteView frame, uint64_t max_size) {
  ZSTD_frameHeader head{};
  const size_t need = ZSTD_getFrameHeader(&head, frame.data(), frame.size());
  if (ZSTD_isError(need)) {
    throw ValueError(fmt::format("Input of {} bytes is not a Zstandard frame ({}).", frame.size(),
                                 ZSTD_getErrorName(need)));
  }
  // The result has three meanings: an error code, 0 for a parsed header, or the number of bytes
  // needed to parse it.
  if (need > 0) {
    throw ValueError(fmt::format(
        "Input of {} bytes is too short for a Zstandard frame header, which needs {} bytes.",
        frame.size(), need));
  }
  // In a skippable frame the content size field holds the length of its user data, which the
  // checks below would take for a real content size.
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
  // The smaller limit wins, so a max_size above kMaxDecompressedBytes does not lift that cap.
  if (size > std::min(max_size, kMaxDecompressedBytes)) {
    throw ValueError(
        fmt::format("Zstandard frame declares {} bytes of content, more than the {} bytes "
                    "expected here.",
                    size, std::min(max_size, kMaxDecompressedBytes)));
  }
  return size;
}

// Never returns. fast_decompress calls it for both ways a string can fail to grow.
void refuse_unallocatable(uint64_t size) {
  throw ValueError(fmt::format(
      "Zstandard frame declares {} bytes of content, more than can be allocated; the frame is "
      "damaged or too large for this machine.",
      size));
}

// One decompression context per thread, reused across calls: creating one costs more than
// decompressing a small mask frame or residual record.
static ZSTD_DCtx* thread_dctx() {
  struct Holder {
    ZSTD_DCtx* ctx = ZSTD_createDCtx();
    ~Holder() { ZSTD_freeDCtx(ctx); }
  };
  // Built on a thread's first call and freed when the thread ends, so no lock is needed. If
  // creation fails, the null context stays and each later call on that thread throws too.
  thread_local Holder holder;
  if (holder.ctx == nullptr) {
    throw ValueError("Zstandard could not allocate a decompression context.");
  }
  return holder.ctx;
}

// REQUIRES: `out` has the size the frame declares, since the message below quotes it as such. A
// larger span is caught by the count check, a smaller one by the library.
void fast_decompress_into(ByteView frame, std::span<char> out) {
  const size_t n =
      ZSTD_decompressDCtx(thread_dctx(), out.data(), out.size(), frame.data(), frame.size());
  if (ZSTD_isError(n)) {
    throw ValueError(fmt::format("Zstandard frame is damaged: {}.", ZSTD_getErrorName(n)));
  }
  if (n != out.size()) {
    throw ValueError(fmt::format(
        "Zstandard frame declares {} bytes of content but holds {}; the frame is damaged.",
        out.size(), n));
  }
}

// Decoding stops once `out` is full, so the rest of the frame is not read. An empty span returns
// without decoding.
void fast_decompress_prefix(ByteView frame, std::span<char> out) {
  ZSTD_DCtx* ctx = thread_dctx();
  ZSTD_DCtx_reset(ctx, ZSTD_reset_session_only);
  ZSTD_inBuffer in{frame.data(), frame.size(), 0};
  ZSTD_outBuffer dst{out.data(), out.size(), 0};
  while (dst.pos < dst.size) {
    const size_t in_before = in.pos, out_before = dst.pos;
    const size_t r = ZSTD_decompressStream(ctx, &dst, &in);
    if (ZSTD_isError(r)) {
      // The reset comes before the throw because the next call on this thread gets the same
      // context.
      ZSTD_DCtx_reset(ctx, ZSTD_reset_session_only);
      throw ValueError(fmt::format("Zstandard frame is damaged: {}.", ZSTD_getErrorName(r)));
    }
    // Zero means the frame is complete. No movement on either side means the input has run out;
    // without this test a truncated frame would loop forever.
    if (r == 0 || (in.pos == in_before && dst.pos == out_before)) break;
  }
  // The context serves whole-frame calls next; drop the unfinished frame.
  ZSTD_DCtx_reset(ctx, ZSTD_reset_session_only);
  if (dst.pos < dst.size) {
    throw ValueError(fmt::format("Zstandard frame holds {} bytes of content, fewer than the {} "
                                 "bytes expected.",
                                 dst.pos, dst.size));
  }
}

std::string fast_decompress(ByteView frame, uint64_t max_size) {
  const uint64_t size = fast_decompressed_size(frame, max_size);
  std::string out;
  try {
    // Growing the string throws length_error when the size is beyond what a string can ever hold,
    // and bad_alloc when memory is short.
    out.resize(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    refuse_unallocatable(size);
  } catch (const std::length_error&) {
    refuse_unallocatable(size);
  }
  fast_decompress_into(frame, out);
  return out;
}

}  // namespace zema::format
