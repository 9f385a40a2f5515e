/*
 * Reads and writes residual payloads: a compressed main block of dense values, followed by a tail
 * that lists outliers. split_residual_payload separates the two; the main block goes to
 * decode_main_residuals, and the tail to the reader for its layout: a bitmap, a plain list, or one
 * record per frame behind an offset table. Chunked tails are read in two steps, first the table
 * and then single records through decode_frame_record. Input whose sizes or counts disagree is
 * refused with ValueError. The writers produce the framed, chunked form.
 */
#include "zema/codec/residual_payload.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "zema/base/bytes.h"
#include "zema/base/error.h"
#include "zema/base/float16.h"
#include "zema/base/le.h"
#include "zema/codec/bits.h"

namespace zema::codec {
namespace {

constexpr int64_t kMaxValues = std::numeric_limits<int64_t>::max();

// Little-endian integers of `bytes`, widened. The stored order is little-endian; so is every
// host this builds for, where the copy is a plain memcpy.
template <class T>
void load_le(const char* bytes, size_t n, T* out) {
  // memcpy needs valid pointers even for no bytes, and an empty vector's data() is null.
  if (n == 0) return;
  std::memcpy(out, bytes, n * sizeof(T));
  if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) {
    for (size_t i = 0; i < n; ++i) {
      auto* b = reinterpret_cast<unsigned char*>(&out[i]);
      std::reverse(b, b + sizeof(T));
    }
  }
}

// `bytes` stored elements of `elem` as float32, integers times `scale`.
void widen(const char* bytes, size_t n, ResidualElem elem, float scale, float* out) {
  switch (elem) {
    case ResidualElem::kInt8: {
      // Single bytes need neither alignment nor byte swapping, so they are read in place; the
      // two-byte kinds go through load_le into an aligned vector first.
      const auto* v = reinterpret_cast<const int8_t*>(bytes);
      for (size_t i = 0; i < n; ++i) out[i] = static_cast<float>(v[i]) * scale;
      break;
    }
    case ResidualElem::kInt16: {
      std::vector<int16_t> v(n);
      load_le(bytes, n, v.data());
      for (size_t i = 0; i < n; ++i) out[i] = static_cast<float>(v[i]) * scale;
      break;
    }
    case ResidualElem::kFloat16: {
      std::vector<uint16_t> v(n);
      load_le(bytes, n, v.data());
      // scale is ignored here: half floats already hold final values.
      halves_to_floats(v, {out, n});
      break;
    }
  }
}

// Decompressed content of a Zstandard frame that must hold exactly `expected` bytes, checked
// before anything is allocated.
std::string zstd_exact(ByteView frame, uint64_t expected, const char* what) {
  const uint64_t size = format::fast_decompressed_size(frame);
  if (size != expected) {
    throw ValueError(fmt::format("{} holds {} bytes once decompressed; {} expected", what, size,
                                 expected));
  }
  std::string out(size, '\0');
  format::fast_decompress_into(frame, out);
  return out;
}

ByteView take(ByteView bytes, uint64_t offset, uint64_t n, const char* what) {
  // Written as a subtraction because offset + n could wrap around in 64 bits. An offset equal to
  // the size is accepted when n is 0 and gives an empty view.
  if (offset > bytes.size() || bytes.size() - offset < n) {
    throw ValueError(fmt::format("{} truncated: {} bytes needed at offset {}, {} available", what,
                                 n, offset, bytes.size()));
  }
  return bytes.substr(offset, n);
}

CubeShape read_shape(ByteView bytes, size_t offset, const char* what) {
  const int64_t T = read_i32_le(bytes, offset, what);
  const int64_t H = read_i32_le(bytes, offset + 4, what);
  const int64_t W = read_i32_le(bytes, offset + 8, what);
  const int64_t C = read_i32_le(bytes, offset + 12, what);
  return checked_shape(T, H, W, C, what);
}

}  // namespace

CubeShape checked_shape(int64_t T, int64_t H, int64_t W, int64_t C, const char* what) {
  if (T < 0 || H < 0 || W < 0 || C < 0) {
    throw ValueError(fmt::format("{}: shape ({}, {}, {}, {}) has a negative size", what, T, H, W, C));
  }
  int64_t n = 0;
  // The product is built as H * W * C * T and refused at the first overflow, even if a later size
  // is 0. With H and W at 2^31 - 1 it is just under 2^62 and fits, but a C of 8 then overflows.
  if (__builtin_mul_overflow(H, W, &n) || __builtin_mul_overflow(n, C, &n) ||
      __builtin_mul_overflow(n, T, &n) || n > kMaxValues) {
    throw ValueError(fmt::format("{}: shape ({}, {}, {}, {}) overflows", what, T, H, W, C));
  }
  return {T, H, W, C};
}

ResidualParts split_residual_payload(ByteView payload, bool framed) {
  if (!framed) return {payload, {}};
  const uint32_t len = read_u32_le(payload, 0, "residual payload");
  // read_u32_le has already thrown if fewer than 4 bytes are present, so the subtraction cannot
  // wrap.
  if (payload.size() - 4 < len) {
    throw ValueError(fmt::format(
        "Residual main block of {} bytes runs past the {}-byte residual payload", len,
        payload.size()));
  }
  return {payload.substr(4, len), payload.substr(4 + len)};
}

void decode_main_residuals(ByteView block, bool lzma, ResidualElem elem, float scale,
                           std::span<float> out) {
  const size_t w = elem_width(elem);
  const uint64_t n = out.size();
  // The caller's buffer decides how many elements are expected: three int16 values need 16 + 3 * 2
  // = 22 bytes, so a 20-byte block is refused with "Expected 3, got 2".
  const uint64_t expected = 16 + n * w;
  auto check_count = [&](uint64_t size) {
    // Must be tested first, since size - 16 below is unsigned and would wrap.
    if (size < 16) {
      throw ValueError(
          fmt::format("Residual block holds {} bytes, fewer than its 16-byte header", size));
    }
    // The header's two int64 words are not interpreted.
    if ((size - 16) % w != 0) {
      throw ValueError(fmt::format("Residual values of {} bytes are not whole {}-byte elements",
                                   size - 16, w));
    }
    if ((size - 16) / w != n) {
      throw ValueError(
          fmt::format("Residual size mismatch! Expected {}, got {}.", n, (size - 16) / w));
    }
  };
  std::string raw;
  if (lzma) {
    // One spare element, so a block one element too long still reports its count.
    raw.resize(expected + w);
    raw.resize(xz_decompress_upto(block, raw, "Residual block"));
    check_count(raw.size());
  } else {
    const uint64_t size = format::fast_decompressed_size(block);
    check_count(size);
    raw.resize(size);
    format::fast_decompress_into(block, raw);
  }
  widen(raw.data() + 16, n, elem, scale, out.data());
}

Outliers read_bitmap_v1(ByteView tail, bool lzma_values, uint64_t dense_values) {
  // The tail here still has its leading byte, so reading starts at 1; read_chunked_v1 is given its
  // tail with that byte removed.
  size_t cur = 1;
  const CubeShape shape = read_shape(tail, cur, "Outlier bitmap shape");
  cur += 16;
  const uint64_t M = shape.values();
  const uint32_t B = read_u32_le(tail, cur, "Outlier bitmap");
  cur += 4;
  const ByteView blob = take(tail, cur, B, "Outlier bitmap");
  cur += B;
  const uint64_t max_bytes = (M + 7) / 8;
  const uint64_t size = format::fast_decompressed_size(blob);
  if (size > max_bytes) {
    throw ValueError(fmt::format(
        "Outlier bitmap holds {} bytes once decompressed; its {} bits need at most {}", size, M,
        max_bytes));
  }
  std::string bits(size, '\0');
  format::fast_decompress_into(blob, bits);
  const auto octets = as_octets(bits);
  // Only the first M bits count; bits missing at the end are 0.
  const uint64_t n_bits = std::min<uint64_t>(M, uint64_t{octets.size()} * 8);
  auto byte_at = [&](uint64_t i) -> uint8_t {
    uint8_t b = octets[i];
    // Clears the bits past n_bits in the last byte. With n_bits = 12 and i = 1 the shift is 4,
    // 0xFF00 >> 4 is 0x0FF0, and the cast leaves 0xF0, which keeps the top four bits.
    if ((i + 1) * 8 > n_bits) b &= static_cast<uint8_t>(0xFF00u >> (n_bits - i * 8));
    return b;
  };
  const uint64_t n_bytes = (n_bits + 7) / 8;
  uint64_t P = 0;
  // P is the number of set bits and so the number of values required. The position loop below uses
  // the same byte_at, so it yields exactly P positions.
  for (uint64_t i = 0; i < n_bytes; ++i) P += std::popcount(byte_at(i));

  const float value_scale = read_f32_le(tail, cur, "Outlier bitmap values");
  cur += 4;
  const uint32_t V = read_u32_le(tail, cur, "Outlier bitmap values");
  cur += 4;
  const ByteView vblob = take(tail, cur, V, "Outlier bitmap values");
  auto check_count = [&](uint64_t size) {
    if (size % 2 != 0) {
      throw ValueError(
          fmt::format("Outlier bitmap values of {} bytes are not whole 2-byte elements", size));
    }
    if (size / 2 != P) {
      throw ValueError(fmt::format("Outlier bitmap / value count mismatch: {} vs {}", P, size / 2));
    }
  };
  std::string raw;
  if (lzma_values) {
    raw.resize(2 * P + 2);
    raw.resize(xz_decompress_upto(vblob, raw, "Outlier bitmap values"));
    check_count(raw.size());
  } else {
    const uint64_t vsize = format::fast_decompressed_size(vblob);
    check_count(vsize);
    raw.resize(vsize);
    format::fast_decompress_into(vblob, raw);
  }
  Outliers out;
  out.positions.reserve(P);
  for (uint64_t i = 0; i < n_bytes; ++i) {
    uint8_t b = byte_at(i);
    while (b != 0) {
      // Bits run from the most significant end: byte 1 with value 0x01 gives k = 7 and position 1
      // * 8 + 7 = 15. Positions therefore come out in increasing order.
      const int k = std::countl_zero(b);
      out.positions.push_back(static_cast<int64_t>(i * 8 + k));
      b = static_cast<uint8_t>(b & ~(0x80u >> k));
    }
  }
  out.values.resize(P);
  widen(raw.data(), P, ResidualElem::kInt16, value_scale, out.values.data());
  // The bitmap's own shape can be larger than the dense cube, so positions are also checked
  // against dense_values: position 15 fails when there are only 8 values.
  check_positions(out.positions, dense_values, "Outlier bitmap");
  return out;
}

Outliers read_outlier_list(ByteView tail, bool half_values) {
  // The list is a count, then all positions as int64, then all values as half or single floats.
  const uint32_t n = read_u32_le(tail, 0, "Outlier list");
  const size_t w = half_values ? 2 : 4;
  // n is widened before multiplying, as a 32-bit product would wrap from n = 2^29. Both takes run
  // before the vectors are sized, so a count larger than the tail can hold allocates nothing.
  const ByteView pos = take(tail, 4, uint64_t{n} * 8, "Outlier list positions");
  const ByteView vals = take(tail, 4 + uint64_t{n} * 8, uint64_t{n} * w,
                                     "Outlier list values");
  Outliers out;
  out.positions.resize(n);
  load_le(pos.data(), n, out.positions.data());
  out.values.resize(n);
  if (half_values) {
    widen(vals.data(), n, ResidualElem::kFloat16, 1.0f, out.values.data());
  } else {
    std::vector<uint32_t> bits(n);
    load_le(vals.data(), n, bits.data());
    for (size_t i = 0; i < n; ++i) out.values[i] = std::bit_cast<float>(bits[i]);
  }
  return out;
}

void check_chunked_offsets(std::span<const uint64_t> offsets, int64_t T, uint64_t area_bytes) {
  // T is tested for being negative before it is cast to unsigned. Passing also guarantees at least
  // one offset, which back() below relies on.
  if (T < 0 || offsets.size() != static_cast<uint64_t>(T) + 1) {
    throw ValueError(fmt::format("chunked_v1 offset count mismatch: expected {}, got {}", T + 1,
                                 offsets.size()));
  }
  for (size_t t = 0; t + 1 < offsets.size(); ++t) {
    // Equal neighbours are allowed and describe an empty record. Since the offsets never decrease,
    // testing the last one against the area bounds all of them.
    if (offsets[t + 1] < offsets[t]) {
      throw ValueError(fmt::format("chunked_v1 offsets decrease at frame {}: {} then {}", t,
                                   offsets[t], offsets[t + 1]));
    }
  }
  if (offsets.back() > area_bytes) {
    throw ValueError(fmt::format("chunked_v1 offsets end at {}, past the {}-byte record area",
                                 offsets.back(), area_bytes));
  }
}

ChunkedTail read_chunked_v1(ByteView tail) {
  ChunkedTail out;
  out.shape = read_shape(tail, 0, "chunked_v1 shape");
  const uint32_t n = read_u32_le(tail, 16, "chunked_v1 offset count");
  // The count must agree with the shape before it sizes the table: T = 3 needs 4 offsets, one
  // start per frame and the final end.
  if (uint64_t{n} != static_cast<uint64_t>(out.shape.T) + 1) {
    throw ValueError(fmt::format("chunked_v1 offset count mismatch: expected {}, got {}",
                                 out.shape.T + 1, n));
  }
  const ByteView table = take(tail, 20, uint64_t{n} * 8, "chunked_v1 offset table");
  out.offsets.resize(n);
  load_le(table.data(), n, out.offsets.data());
  const uint64_t area_at = 20 + uint64_t{n} * 8;
  check_chunked_offsets(out.offsets, out.shape.T, tail.size() - area_at);
  // The records are copied with their offsets unchanged, still counted from the start of the area.
  // Bytes after the last offset are dropped.
  out.records = std::string(tail.substr(area_at, out.offsets.back()));
  return out;
}

FrameRecord parse_frame_record(ByteView record) {
  FrameRecord r;
  r.scale = read_f32_le(record, 0, "Outlier frame record");
  // The layout is scale, index length, index blob, count, values length, values blob. The count
  // comes after the index blob, so its place depends on li, which is widened so that the sums
  // cannot wrap.
  const uint32_t li = read_u32_le(record, 4, "Outlier frame record");
  r.index_blob = take(record, 8, li, "Outlier frame record index");
  r.count = read_u32_le(record, 8 + uint64_t{li}, "Outlier frame record");
  const uint32_t lv = read_u32_le(record, 12 + uint64_t{li}, "Outlier frame record");
  r.values_blob = take(record, 16 + uint64_t{li}, lv, "Outlier frame record values");
  return r;
}

void decode_frame_record(ByteView record, const RecordDecoding& how, Outliers& out) {
  out.positions.clear();
  out.values.clear();
  // A count of 0 decodes as empty whatever else the record holds: nothing is decompressed.
  const float scale = read_f32_le(record, 0, "Outlier frame record");
  const uint32_t li = read_u32_le(record, 4, "Outlier frame record");
  // The fields up to the count are read even for an empty record, so one too short to hold them
  // still throws.
  const uint32_t count = read_u32_le(record, 8 + uint64_t{li}, "Outlier frame record");
  if (count == 0) return;
  const FrameRecord r = parse_frame_record(record);
  // Strictly increasing positions inside the frame cannot outnumber its values, so this refuses an
  // oversized count before count * 4 bytes are allocated.
  if (count > how.frame_values) {
    throw ValueError(fmt::format("Outlier frame record counts {} outliers in a frame of {} values",
                                 count, how.frame_values));
  }
  const std::string deltas = zstd_exact(r.index_blob, uint64_t{count} * 4, "Outlier index blob");
  const size_t w = elem_width(how.elem);
  std::string raw(uint64_t{count} * w, '\0');
  if (how.lzma_values) {
    xz_decompress_into(r.values_blob, raw, "Outlier values blob");
  } else {
    raw = zstd_exact(r.values_blob, uint64_t{count} * w, "Outlier values blob");
  }

  out.positions.resize(count);
  std::vector<int32_t> d(count);
  load_le(deltas.data(), count, d.data());
  const int64_t limit = static_cast<int64_t>(how.frame_values);
  int64_t pos = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // The first position may be 0; later deltas must be at least 1, which rules out duplicates and
    // backward steps. Deltas 40 and 8 in a frame of 48 give 40, then 48, which is refused because
    // the last valid position is 47.
    if (d[i] < (i == 0 ? 0 : 1)) {
      throw ValueError(fmt::format(
          "Outlier index delta {} at entry {}: positions must start at 0 or later and increase",
          d[i], i));
    }
    pos += d[i];
    if (pos >= limit) {
      throw ValueError(fmt::format("Outlier position {} at entry {} is past the frame of {} values",
                                   pos, i, limit));
    }
    out.positions[i] = pos;
  }
  out.values.resize(count);
  if (how.band_scales.empty()) {
    widen(raw.data(), count, how.elem, scale, out.values.data());
  } else {
    widen(raw.data(), count, how.elem, 1.0f, out.values.data());
    for (uint32_t i = 0; i < count; ++i) {
      // The band is the position modulo C, so C must not be 0 and band_scales needs an entry for
      // each band: with C = 3, position 40 uses entry 1.
      out.values[i] *= how.band_scales[static_cast<size_t>(out.positions[i] % how.C)];
    }
  }
}

std::string empty_frame_record() {
  std::string r;
  // Sixteen bytes: scale 1 and zeros for the index length, the count and the values length, in the
  // order parse_frame_record reads them.
  append_f32_le(r, 1.0f);
  append_u32_le(r, 0);
  append_u32_le(r, 0);
  append_u32_le(r, 0);
  return r;
}

std::string write_frame_record(std::span<const int64_t> positions, std::span<const int16_t> values,
                               float scale, ResidualElem elem, bool lzma_values, int zstd_level,
                               uint32_t xz_preset) {
  if (positions.size() != values.size()) {
    throw ValueError(fmt::format("Outlier record of {} positions was given {} values",
                                 positions.size(), values.size()));
  }
  if (elem == ResidualElem::kFloat16) {
    throw ValueError("Outlier values are stored as int8 or int16");
  }
  if (positions.size() > std::numeric_limits<uint32_t>::max()) {
    throw ValueError("Outlier record holds more than 2^32 - 1 outliers");
  }
  std::string index, vals;
  int64_t prev = 0;
  for (size_t i = 0; i < positions.size(); ++i) {
    const int64_t d = positions[i] - prev;
    // Positions are stored as gaps, under the same rule decode_frame_record enforces: 5, 9, 40
    // becomes 5, 4, 31. Each gap must fit an int32.
    if (d < (i == 0 ? 0 : 1) || d > std::numeric_limits<int32_t>::max()) {
      throw ValueError(fmt::format(
          "Outlier positions must increase from 0 by at most 2^31 - 1; entry {} is {}", i,
          positions[i]));
    }
    append_i32_le(index, static_cast<int32_t>(d));
    prev = positions[i];
    if (elem == ResidualElem::kInt8) {
      // Checked before the narrowing cast, which would turn 200 into -56.
      if (values[i] < -128 || values[i] > 127) {
        throw ValueError(fmt::format("Outlier value {} does not fit int8", values[i]));
      }
      append_u8(vals, static_cast<uint8_t>(static_cast<int8_t>(values[i])));
    } else {
      append_i16_le(vals, values[i]);
    }
  }
  // With no outliers the scale passed in is not stored; the fixed empty record is returned.
  if (positions.empty()) return empty_frame_record();
  const std::string index_blob = format::fast_compress(index, zstd_level);
  const std::string values_blob =
      lzma_values ? xz_compress(vals, xz_preset) : format::fast_compress(vals, zstd_level);
  if (index_blob.size() > std::numeric_limits<uint32_t>::max() ||
      values_blob.size() > std::numeric_limits<uint32_t>::max()) {
    throw ValueError("Outlier record blob does not fit a 32-bit length");
  }
  std::string r;
  append_f32_le(r, scale);
  append_u32_le(r, static_cast<uint32_t>(index_blob.size()));
  r += index_blob;
  append_u32_le(r, static_cast<uint32_t>(positions.size()));
  append_u32_le(r, static_cast<uint32_t>(values_blob.size()));
  r += values_blob;
  return r;
}

std::string write_chunked_v1(const CubeShape& shape, std::span<const std::string> records) {
  if (records.size() != static_cast<uint64_t>(shape.T)) {
    throw ValueError(fmt::format("chunked_v1 tail of {} frames was given {} records", shape.T,
                                 records.size()));
  }
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  if (shape.T > kMax || shape.H > kMax || shape.W > kMax || shape.C > kMax ||
      shape.T + 1 > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) {
    throw ValueError("chunked_v1 shape does not fit its 32-bit fields");
  }
  std::string out;
  // read_chunked_v1 does not consume this leading byte, so its caller strips it first.
  append_u8(out, 1);
  append_i32_le(out, static_cast<int32_t>(shape.T));
  append_i32_le(out, static_cast<int32_t>(shape.H));
  append_i32_le(out, static_cast<int32_t>(shape.W));
  append_i32_le(out, static_cast<int32_t>(shape.C));
  append_u32_le(out, static_cast<uint32_t>(shape.T + 1));
  // Offsets are running totals from the start of the record area, with one more than there are
  // frames: records of 16, 20 and 16 bytes give 0, 16, 36 and 52.
  uint64_t off = 0;
  for (const std::string& r : records) {
    append_u64_le(out, off);
    off += r.size();
  }
  append_u64_le(out, off);
  for (const std::string& r : records) out += r;
  return out;
}

std::string write_residual_payload(ByteView main_block, ByteView tail) {
  if (main_block.size() > std::numeric_limits<uint32_t>::max()) {
    throw ValueError("Residual main block does not fit a 32-bit length");
  }
  std::string out;
  // Only the main block gets a length; split_residual_payload takes whatever follows it as the
  // tail.
  append_u32_le(out, static_cast<uint32_t>(main_block.size()));
  out += main_block;
  out += tail;
  return out;
}

}  // namespace zema::codec
