// Overview sidecars: bytes opened as the viewer opens a container's overview.tif, then every
// band read. Anything that is not a float32 GeoTIFF within the size limit is refused with
// zema's errors; what opens reads whole, whichever of the two decoders takes it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zema/base/error.h"
#include "zema/base/output.h"
#include "zema/io/overview_tif.h"

namespace {

// Small enough that one input stays within the fuzzer's memory limit.
constexpr uint64_t kMaxBytes = 16u << 20;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zema::set_output_sink([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    const zema::io::OverviewTif tif(std::string(reinterpret_cast<const char*>(data), size),
                                    kMaxBytes);
    const int64_t h = tif.height(), w = tif.width(), c = tif.bands();
    check(h > 0 && w > 0 && c > 0 && static_cast<uint64_t>(h * w * c) * 4 <= kMaxBytes);
    tif.transform();
    try {
      tif.t_idx();
    } catch (const zema::Error&) {
    }
    std::vector<float> hwc(static_cast<size_t>(h * w * c));
    tif.read_into(hwc);
  } catch (const zema::Error&) {
  }
  return 0;
}
