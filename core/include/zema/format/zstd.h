// The compression pair of the package: one Zstandard frame that records its content size.
// fast_compress writes such a frame; fast_decompress reads it and the frames that other
// writers produce with libzstd or python-zstandard, as long as they record their size.
// Decompression never trusts the declared size alone: it is checked against what the
// frame's blocks can produce and against a limit before anything is allocated. A compressed
// block can still regenerate 128 KiB from a few bytes, so a small frame may declare
// gigabytes: callers that know the size to expect (a known configuration's weights, a mask
// frame, a residual record) pass it as `max_size`. An allocation that fails is a ValueError,
// like every other refused frame. Stateless functions; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "zema/base/bytes.h"

namespace zema::format {

// Level fast_compress uses unless told otherwise: libzstd's default trade-off.
inline constexpr int kDefaultZstdLevel = 3;

// Largest content size fast_decompress accepts (64 GiB); larger frames are refused.
inline constexpr uint64_t kMaxDecompressedBytes = uint64_t{64} << 30;

// Compresses `data` into one frame whose header records the content size.
// Throws ValueError for a level outside libzstd's range.
std::string fast_compress(ByteView data, int level = kDefaultZstdLevel);

// The content size of the single frame in `frame`, validated: the input must hold exactly
// one Zstandard frame that records its size, the size must not exceed what its blocks can
// produce, nor `max_size`. Throws ValueError naming the fault otherwise.
uint64_t fast_decompressed_size(ByteView frame, uint64_t max_size = kMaxDecompressedBytes);

// Throws the ValueError for a frame whose declared content cannot be allocated.
[[noreturn]] void refuse_unallocatable(uint64_t size);

// Decompresses `frame` into `out`.
// REQUIRES: out.size() == fast_decompressed_size(frame).
// Throws ValueError when the frame is damaged or holds a different amount of data.
void fast_decompress_into(ByteView frame, std::span<char> out);

// The first out.size() bytes of the frame's content, without decompressing the rest (a
// layout's header, read to learn how large the whole content may be).
// Throws ValueError when the frame is damaged or its content is shorter.
void fast_decompress_prefix(ByteView frame, std::span<char> out);

// fast_decompressed_size, then fast_decompress_into a new string.
std::string fast_decompress(ByteView frame, uint64_t max_size = kMaxDecompressedBytes);

}  // namespace zema::format
