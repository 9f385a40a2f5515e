// Chunk binaries: the framing and the chunk-meta JSON. A binary splits into its sections or is
// refused with zema's errors; what splits writes back to a binary that splits the same.
#include <cstddef>
#include <cstdint>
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
  if (!(read_chunk_bytes(again) == s)) __builtin_trap();
  return 0;
}
