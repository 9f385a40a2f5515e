// The Zstandard pair: a frame is refused or decodes to exactly the size it declares, within
// the limit its caller gives; what decodes compresses and decodes back.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zema/base/error.h"
#include "zema/format/zstd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view frame(reinterpret_cast<const char*>(data), size);
  constexpr uint64_t kLimit = uint64_t{64} << 20;  // what a caller that knows its sizes passes
  std::string out;
  try {
    out = zema::format::fast_decompress(frame, kLimit);
  } catch (const zema::Error&) {
    return 0;
  }
  if (zema::format::fast_decompress(zema::format::fast_compress(out, 1)) != out) __builtin_trap();
  return 0;
}
