// The records a container's JSON entries hold: meta.json, manifest.json (with its lookups and
// derived cells) and the chunk-meta JSON. Each parses or refuses with zema's errors, and what
// parses writes back to JSON that reads back equal.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "zema/base/error.h"
#include "zema/base/json.h"
#include "zema/format/chunk_io.h"
#include "zema/format/manifest.h"
#include "zema/format/meta.h"

namespace {

using namespace zema;
using namespace zema::format;

void manifest(std::string_view text) {
  Manifest m;
  try {
    m = Manifest::from_json(text);
  } catch (const Error&) {
    return;
  }
  for (const ChunkEntry& e : m.chunks) {
    std::vector<AxisRange> ranges;
    std::vector<AxisIndex> point;
    for (const AxisRange& r : e.bounds) {
      ranges.push_back(r);
      point.push_back({r.axis, r.first});
    }
    m.chunks_intersecting(ranges);
    m.chunks_for_point(point);
  }
  // Listing every missing cell is the caller's choice and may be large; a count is not.
  m.missing_count();
  if (m.missing_count() <= 4096 && !(Manifest::from_json(m.to_json()) == m)) __builtin_trap();
}

void meta(std::string_view text) {
  try {
    const Meta m = Meta::from_json(text);
    Meta::from_json(m.to_json());
  } catch (const Error&) {
  }
}

void chunk_meta(std::string_view text) {
  try {
    const ChunkMeta m = ChunkMeta::from_json(parse_json(text));
    // Compared as text: a NaN inside the record never equals itself.
    const std::string once = dump_json(m.to_json());
    if (dump_json(ChunkMeta::from_json(parse_json(once)).to_json()) != once) __builtin_trap();
  } catch (const Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  manifest(text);
  meta(text);
  chunk_meta(text);
  return 0;
}
