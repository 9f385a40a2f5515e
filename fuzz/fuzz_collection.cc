// The collection file: any text is read or refused with zema's errors, and where the one-pass
// reader takes a text, it gives what the JSON parser's reading gives.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "zema/base/error.h"
#include "zema/dataset/collection_file_reader.h"

namespace {

using zema::dataset::CollectionFileContent;

// Equal as stored values: NaN bounds compare by their bits.
bool same_double(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool same(const CollectionFileContent& a, const CollectionFileContent& b) {
  if (a.crs != b.crs || a.bands != b.bands || a.timestamps != b.timestamps ||
      a.resolution.has_value() != b.resolution.has_value() ||
      a.members.size() != b.members.size()) {
    return false;
  }
  if (a.resolution && (!same_double(a.resolution->first, b.resolution->first) ||
                       !same_double(a.resolution->second, b.resolution->second))) {
    return false;
  }
  for (size_t i = 0; i < a.members.size(); ++i) {
    const auto &m = a.members[i], &n = b.members[i];
    if (m.id != n.id || m.href != n.href || m.shape != n.shape ||
        m.size_bytes != n.size_bytes || m.modified_ns != n.modified_ns) {
      return false;
    }
    for (size_t k = 0; k < 4; ++k) {
      if (!same_double(m.bbox[k], n.bbox[k])) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string path = "/fuzz/c.zemacol";
  // No file system: a relative href lands under a fixed folder.
  const zema::dataset::HrefResolve resolve = [](std::string_view href) {
    return "/fuzz/" + std::string(href);
  };
  const auto direct = zema::dataset::read_collection_direct(text, path, resolve);
  CollectionFileContent parsed;
  try {
    parsed = zema::dataset::read_collection_parsed(text, path, resolve);
  } catch (const zema::Error&) {
    if (direct) __builtin_trap();  // taken directly, refused by the parser
    return 0;
  }
  if (direct && !same(*direct, parsed)) __builtin_trap();
  return 0;
}
