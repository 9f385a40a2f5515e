// Little-endian integers and floats read from and appended to byte buffers, as the on-disk
// layouts store them. Every read checks its bounds and throws ValueError("... truncated ...")
// instead of reading past the end. Header-only, stateless; safe from any thread.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "zema/base/bytes.h"
#include "zema/base/error.h"

namespace zema {
namespace le_detail {

// `what` names the buffer in the message ("chunk header truncated: ...").
inline void check(size_t size, size_t offset, size_t width, std::string_view what) {
  // The offset is tested first because size - offset is unsigned and would wrap to a huge value
  // for an offset past the end. Subtracting rather than adding offset + width also keeps an offset
  // near the top of size_t from overflowing. With size 10, offset 8 and width 4, 2 < 4 throws;
  // offset 6 passes.
  if (offset > size || size - offset < width) {
    throw ValueError(fmt::format("{} truncated: {} bytes needed at offset {}, {} available", what,
                                 width, offset, size));
  }
}

// Does no bounds check: `p` must have sizeof(T) readable bytes, which read() makes sure of first.
// Going byte by byte, it needs no alignment and gives the same value on a host of either byte
// order.
template <class T>
T load(const unsigned char* p) {
  using U = std::conditional_t<sizeof(T) == 1, uint8_t,
            std::conditional_t<sizeof(T) == 2, uint16_t,
            std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>>;
  U u = 0;
  // Each byte is widened to U before the shift, since shifting a promoted int by 32 or more would
  // be undefined for 8-byte types. Bytes 34 12 (hex) give 0x34 | 0x12 << 8 = 0x1234.
  for (size_t i = 0; i < sizeof(U); ++i) u |= static_cast<U>(static_cast<U>(p[i]) << (8 * i));
  // Reinterprets the bits without converting the value: FF FF read as int16_t is -1.
  return std::bit_cast<T>(u);
}

template <class T>
void store(std::string& out, T value) {
  using U = std::conditional_t<sizeof(T) == 1, uint8_t,
            std::conditional_t<sizeof(T) == 2, uint16_t,
            std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>>;
  // Shifts need an integer, so a float goes through its bit pattern.
  const U u = std::bit_cast<U>(value);
  char bytes[sizeof(U)];
  for (size_t i = 0; i < sizeof(U); ++i) bytes[i] = static_cast<char>((u >> (8 * i)) & 0xFF);
  // The explicit length keeps zero bytes, which a C-string append would stop at.
  out.append(bytes, sizeof(U));
}

template <class T>
T read(const void* data, size_t size, size_t offset, std::string_view what) {
  // Must come before the pointer arithmetic below, which is valid only for an offset inside the
  // buffer.
  check(size, offset, sizeof(T), what);
  return load<T>(static_cast<const unsigned char*>(data) + offset);
}

}  // namespace le_detail

// Reads from `n` bytes at `data`. Each type also has overloads for spans of std::byte or
// unsigned char and for ByteView.
#define ZEMA_LE_READ(Name, T)                                                                   \
  inline T Name(const void* data, size_t n, size_t offset, std::string_view what = "data") {  \
    return le_detail::read<T>(data, n, offset, what);                                          \
  }                                                                                            \
  inline T Name(std::span<const std::byte> b, size_t offset, std::string_view what = "data") { \
    return le_detail::read<T>(b.data(), b.size(), offset, what);                               \
  }                                                                                            \
  inline T Name(std::span<const unsigned char> b, size_t offset,                               \
                std::string_view what = "data") {                                             \
    return le_detail::read<T>(b.data(), b.size(), offset, what);                               \
  }                                                                                            \
  inline T Name(ByteView b, size_t offset, std::string_view what = "data") {                   \
    return le_detail::read<T>(b.data(), b.size(), offset, what);                               \
  }

// Each use defines four overloads that differ only in how the buffer is passed.
ZEMA_LE_READ(read_u8, uint8_t)
ZEMA_LE_READ(read_u16_le, uint16_t)
ZEMA_LE_READ(read_u32_le, uint32_t)
ZEMA_LE_READ(read_u64_le, uint64_t)
ZEMA_LE_READ(read_i16_le, int16_t)
ZEMA_LE_READ(read_i32_le, int32_t)
ZEMA_LE_READ(read_i64_le, int64_t)
ZEMA_LE_READ(read_f32_le, float)
ZEMA_LE_READ(read_f64_le, double)

#undef ZEMA_LE_READ

inline void append_u8(std::string& out, uint8_t v) { out += static_cast<char>(v); }
// The parameter type fixes the width written, so a wider argument is reduced before store() sees
// it: 70000 is stored as 4464.
inline void append_u16_le(std::string& out, uint16_t v) { le_detail::store(out, v); }
inline void append_u32_le(std::string& out, uint32_t v) { le_detail::store(out, v); }
inline void append_u64_le(std::string& out, uint64_t v) { le_detail::store(out, v); }
// Negative values are written in two's complement: -2 becomes FE FF.
inline void append_i16_le(std::string& out, int16_t v) { le_detail::store(out, v); }
inline void append_i32_le(std::string& out, int32_t v) { le_detail::store(out, v); }
inline void append_i64_le(std::string& out, int64_t v) { le_detail::store(out, v); }
// 1.0f becomes 00 00 80 3F.
inline void append_f32_le(std::string& out, float v) { le_detail::store(out, v); }
inline void append_f64_le(std::string& out, double v) { le_detail::store(out, v); }

}  // namespace zema
