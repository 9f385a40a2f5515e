// JSON text in Python's json dialect, over nlohmann's ordered_json values (key order kept).
// Reading accepts the bare tokens NaN, Infinity and -Infinity, keeps the last value of a key
// that occurs twice (at the position of its first occurrence), and refuses a leading BOM.
// Writing gives the same text as Python's json.dumps with the same options.
// Stateless functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zema {

using Json = nlohmann::ordered_json;

// Options of dump_json, mirroring json.dumps.
struct JsonWriteOptions {
  // Indent width; none writes one line. Default none, like json.dumps.
  std::optional<int> indent;
  // Escape every non-ASCII character as \uXXXX (surrogate pairs above the BMP). Default on.
  bool ensure_ascii = true;
  // Separators; when unset, Python's defaults: (", ", ": ") without indent, (",", ": ") with.
  std::optional<std::string> item_separator;
  std::optional<std::string> key_separator;
  // Sort object keys by code point. Default off.
  bool sort_keys = false;
};

// Parses `text` (UTF-8). Throws ValueError with a message naming the position on bad input.
// Invalid UTF-8 is a ValueError with Python's decoder wording; integers beyond 64 bits are a
// ValueError; more than 1000 nested containers a RuntimeError, as Python's RecursionError.
// An escaped lone surrogate (\ud800 without its pair) reads as U+FFFD: UTF-8 has no form for it.
Json parse_json(std::string_view text);

// Writes `value` as Python's json.dumps would.
// A string that is not valid UTF-8 is a ValueError; nesting beyond 1000 levels a RuntimeError.
std::string dump_json(const Json& value, const JsonWriteOptions& options = {});

// Python's repr of a double: shortest round-trip digits, "1.0" style for integral values,
// exponent form below 1e-4 and from 1e16 on, "nan", "inf", "-inf".
std::string float_repr(double value);

// Python's str of a double as it appears in JSON: float_repr, with NaN/Infinity/-Infinity.
std::string json_float_text(double value);

// Python's repr of the value a JSON value becomes: 'text', None, True, 1.0, [1, 'a'], {'k': 2}.
std::string json_repr(const Json& value);

// Python's str of that value: a text as it is, anything else as json_repr.
std::string json_str(const Json& value);

// The name of the Python type a JSON value becomes ("NoneType", "int", "list", ...).
std::string json_type_name(const Json& value);

// Python's truth value of a JSON value (null, false, 0, "", [] and {} are false).
bool json_truthy(const Json& value);

}  // namespace zema
