// The residual section of a chunk binary (docs/residual-payload.md): an optional dense main
// block and an outlier tail of sparse corrections ("chunked_v1", the only form the packaging
// writes; "bitmap_v1" and the legacy outlier list, read only). Readers bound every count,
// length, offset and decompressed size by what the layout and the cube's shape imply and
// throw ValueError instead of reading or allocating past them. Writers are here too, so the
// packaging and the readers share one layout. Stateless functions over caller-owned bytes;
// safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zema/base/bytes.h"
#include "zema/codec/xz.h"
#include "zema/format/zstd.h"

namespace zema::codec {

inline constexpr std::string_view kChunkedV1 = "chunked_v1";
inline constexpr std::string_view kBitmapV1 = "bitmap_v1";

// Levels the packaging writes: the index blob with Zstandard, the values blob as XZ.
inline constexpr int kOutlierIndexZstdLevel = format::kDefaultZstdLevel;
inline constexpr uint32_t kOutlierValuesXzPreset = kDefaultXzPreset;

// Stored element types. Persistent: never renumber.
enum class ResidualElem : uint8_t {
  kInt8 = 0,     // signed 8-bit
  kInt16 = 1,    // signed 16-bit little-endian
  kFloat16 = 2,  // IEEE 754 half, little-endian
};
constexpr size_t elem_width(ResidualElem e) { return e == ResidualElem::kInt8 ? 1 : 2; }

// A cube's (T, H, W, C), checked: no size negative, T * H * W * C within 63 bits.
struct CubeShape {
  int64_t T = 0, H = 0, W = 0, C = 0;
  uint64_t frame_values() const { return static_cast<uint64_t>(H * W * C); }
  uint64_t values() const { return static_cast<uint64_t>(T) * frame_values(); }
  bool operator==(const CubeShape&) const = default;
};
// Throws ValueError naming `what` for a negative size or a product past 63 bits.
CubeShape checked_shape(int64_t T, int64_t H, int64_t W, int64_t C, const char* what);

// The main block and the outlier tail of a payload. In the version 0.6 framing a u32 main
// length comes first; otherwise the whole payload is the main block.
// Throws ValueError when the framed payload is shorter than 4 bytes or its main length runs
// past it.
struct ResidualParts {
  ByteView main;
  ByteView tail;
};
ResidualParts split_residual_payload(ByteView payload, bool framed);

// Decodes a non-empty main block (a Zstandard frame, or an XZ stream when `lzma`) of a
// 16-byte header and out.size() elements of `elem` into float32, integers times `scale`.
// Throws ValueError "Residual size mismatch! Expected <n>, got <m>." when the block holds
// another number of elements, and the decoders' errors.
void decode_main_residuals(ByteView block, bool lzma, ResidualElem elem, float scale,
                           std::span<float> out);

// Sparse corrections: flat positions and their values.
struct Outliers {
  std::vector<int64_t> positions;
  std::vector<float> values;
};

// A "bitmap_v1" tail from its has-outliers byte on (the caller has seen it is not 0). The
// bitmap's shape sizes it; `dense_values` bounds its positions. Throws ValueError "Outlier
// bitmap / value count mismatch: <p> vs <k>" when values and set bits disagree.
Outliers read_bitmap_v1(ByteView tail, bool lzma_values, uint64_t dense_values);

// A legacy outlier list (u32 count, int64 positions, float32 or half values).
Outliers read_outlier_list(ByteView tail, bool half_values);

// A "chunked_v1" tail after its has-outliers byte: the cube shape, the offset table and a
// copy of the record area. Throws ValueError "chunked_v1 offset count mismatch: expected
// <T + 1>, got <n>", or for a table or record area cut short, or offsets that decrease.
struct ChunkedTail {
  CubeShape shape;
  std::vector<uint64_t> offsets;  // T + 1 entries, non-decreasing, the last the area's size
  std::string records;
};
ChunkedTail read_chunked_v1(ByteView tail);

// Throws ValueError unless `offsets` has T + 1 non-decreasing entries that end within an
// area of `area_bytes`.
void check_chunked_offsets(std::span<const uint64_t> offsets, int64_t T, uint64_t area_bytes);

// How a backend reads its frame records.
struct RecordDecoding {
  bool lzma_values = true;                   // values blob codec: XZ, else Zstandard
  ResidualElem elem = ResidualElem::kInt16;  // kInt8 or kInt16
  std::span<const float> band_scales;        // non-empty: "native" per-band factors
  int64_t C = 1;                             // bands: position % C picks the band scale
  uint64_t frame_values = 0;                 // H * W * C: positions lie below it
};

// The fields of one frame record, its blobs as views into `record`.
struct FrameRecord {
  float scale = 1.0f;
  uint32_t count = 0;
  ByteView index_blob;
  ByteView values_blob;
};
// Throws ValueError when a field or blob runs past the record.
FrameRecord parse_frame_record(ByteView record);

// Decodes a record into `out` (replacing what it held): positions in strictly increasing
// order within [0, frame_values), values times the band or frame scale. Throws ValueError for
// a count that disagrees with the blobs, a negative first delta, a delta below 1 after it, or
// a position past the frame.
void decode_frame_record(ByteView record, const RecordDecoding& how, Outliers& out);

// The 16-byte record of a frame without outliers: scale 1.0, both lengths and the count 0.
std::string empty_frame_record();

// A frame record of strictly increasing `positions` and their stored `values` (each must fit
// `elem`, kInt8 or kInt16), the index at `zstd_level`, the values as XZ at `xz_preset` or,
// when `lzma_values` is false, as Zstandard at `zstd_level`.
std::string write_frame_record(std::span<const int64_t> positions, std::span<const int16_t> values,
                               float scale, ResidualElem elem, bool lzma_values = true,
                               int zstd_level = kOutlierIndexZstdLevel,
                               uint32_t xz_preset = kOutlierValuesXzPreset);

// A "chunked_v1" tail with its has-outliers byte 1: shape, T + 1 offsets, the records.
// REQUIRES: records.size() == shape.T.
std::string write_chunked_v1(const CubeShape& shape, std::span<const std::string> records);

// The version 0.6 framing of `main_block` and `tail`.
std::string write_residual_payload(ByteView main_block, ByteView tail);

}  // namespace zema::codec
