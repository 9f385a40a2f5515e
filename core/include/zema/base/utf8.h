// UTF-8 validity as the JSON reader takes it (json.h): the same scan that gives parse_json's
// decoder errors, for a caller that only needs the answer. Stateless; safe from any thread.
#pragma once

#include <string_view>

namespace zema {

// Whether `text` is valid UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view text);

}  // namespace zema
