// Chunk binaries: the framing and the chunk-meta JSON. A binary splits into its sections or is
// refused with zema's errors; what splits writes back to a binary that splits and writes to the
// same bytes again. Bytes are compared, not records: a NaN in the chunk meta is never equal to
// itself, yet it must survive the round trip.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "zema/base/error.h"
#include "zema/format/chunk_io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zema::format;
  const std::string_view blob(reinterpret_cast<const char*>(data), size);
  ChunkSections s;
  try {
    parse_chunk_head(blob);
    s = read_chunk_bytes(blob);
  } catch (const zema::Error&) {
    return 0;
  }
  const std::string again =
      write_chunk_bytes(s.chunk_meta, s.weights_bytes, s.mask_bytes, s.residual_bytes);
  const ChunkSections t = read_chunk_bytes(again);
  const std::string twice =
      write_chunk_bytes(t.chunk_meta, t.weights_bytes, t.mask_bytes, t.residual_bytes);
  if (twice != again || t.weights_bytes != s.weights_bytes || t.mask_bytes != s.mask_bytes ||
      t.residual_bytes != s.residual_bytes) {
    __builtin_trap();
  }
  return 0;
}
