// LZMA streams of the residual payloads through liblzma: XZ streams (what the packaging
// writes) and, on reading, legacy LZMA-alone streams too. Decoding is held to a memory limit
// and to the content size that the layout implies, so a hostile stream can neither make the
// decoder allocate more than kLzmaMemoryLimit nor produce more bytes than its reader expects.
// Stateless functions; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "zema/base/bytes.h"

namespace zema::codec {

// Decoder memory a stream may ask for (128 MiB): every preset up to 9 extreme needs less.
inline constexpr uint64_t kLzmaMemoryLimit = uint64_t{128} << 20;

// Preset the packaging writes (liblzma's default).
inline constexpr uint32_t kDefaultXzPreset = 6;

// Decodes one whole XZ or LZMA-alone `stream` into the front of `out` and returns the
// content's length. Throws ValueError naming `what` for a damaged or truncated stream, one
// that needs more than kLzmaMemoryLimit, or content longer than out.size().
size_t xz_decompress_upto(ByteView stream, std::span<char> out, const char* what);

// The same, for content that must fill `out` exactly (ValueError when it is shorter).
void xz_decompress_into(ByteView stream, std::span<char> out, const char* what);

// One XZ stream (CRC64 check) of `data` at `preset` (0 to 9). Throws ValueError when
// liblzma refuses.
std::string xz_compress(ByteView data, uint32_t preset = kDefaultXzPreset);

}  // namespace zema::codec
