// ZEMAKIT_* settings, read from the environment at the point of use (every call reads anew,
// so a test or a user may change a variable between calls). Stateless functions; safe from
// any thread as long as nothing calls setenv at the same time.
//
// A malformed value is a ValueError naming the variable, the value and what is expected,
// e.g. "ZEMAKIT_NATIVE_STREAM_BUFFERS must be an integer, got 'abc'". Callers whose message
// or parsing rule is their own read the raw text through env_text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zema {

// The variable's text as set; nullopt when it is unset or empty.
std::optional<std::string> env_text(std::string_view name);

// The variable's text stripped of white space and lower-cased; nullopt when unset (a blank
// value gives "").
std::optional<std::string> env_word(std::string_view name);

// An integer as Python's int() reads it (sign, white space around, "1_000"); `fallback` when
// unset. A set but empty or blank value is malformed, like Python's int("").
int64_t env_int(std::string_view name, int64_t fallback);

// A number as Python's float() reads it (including "inf" and "nan"); `fallback` when unset.
// A set but empty or blank value is malformed.
double env_real(std::string_view name, double fallback);

// A switch: "1", "true", "yes", "on" or "0", "false", "no", "off", case-insensitive, white
// space around allowed; `fallback` when unset, empty or blank.
bool env_flag(std::string_view name, bool fallback);

}  // namespace zema
