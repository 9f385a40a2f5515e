// The JSON number token as the JSON reader (json.h) takes it, for a caller that reads numbers
// out of JSON text itself. Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace zema {

// End of the number token at `start`: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][-+]?[0-9]+)?, where a
// fraction or an exponent without digits is left out of the token, as Python's json does.
// `is_float` says whether a fraction or an exponent was taken. npos when no number starts
// at `start`.
size_t json_number_end(std::string_view text, size_t start, bool& is_float);

}  // namespace zema
