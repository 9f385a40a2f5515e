// The JSON reader: any input is parsed or refused with zema's errors, and what it parses
// writes back to text that parses to the same value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zema/base/error.h"
#include "zema/base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  zema::Json value;
  try {
    value = zema::parse_json(text);
  } catch (const zema::Error&) {
    return 0;
  }
  zema::JsonWriteOptions pretty;
  pretty.indent = 2;
  pretty.ensure_ascii = false;
  for (const auto& options : {zema::JsonWriteOptions{}, pretty}) {
    const std::string back = zema::dump_json(value, options);
    if (zema::dump_json(zema::parse_json(back), options) != back) __builtin_trap();
  }
  return 0;
}
