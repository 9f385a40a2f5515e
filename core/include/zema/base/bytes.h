// ByteView: the one read-only view of bytes across libzema (payloads, entries, packed weights).
// It borrows; whoever hands one out keeps the bytes alive for as long as it is used.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace zema {

using ByteView = std::string_view;

// The same bytes as unsigned octets, for kernels that index them.
inline std::span<const uint8_t> as_octets(ByteView bytes) {
  return {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
}

}  // namespace zema
