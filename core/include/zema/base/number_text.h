// Python's int() and float() of text and of JSON values: the one reader of numbers that users
// write by hand (metadata fields, quantization info, ZEMAKIT_* settings), and the one
// decimal-to-double conversion under the JSON reader. Texts are UTF-8 and read the way Python
// reads a str: Unicode decimal digits count as digits and Unicode white space as blanks.
// Stateless functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "zema/base/json.h"

namespace zema {

// Why int(text) gave no 64-bit integer.
enum class IntTextFault {
  kNone,        // the text holds an integer that fits 64 bits
  kMalformed,   // int() raises ValueError
  kOutOfRange,  // int() reads it, but the value needs more than 64 bits
};

struct IntText {
  int64_t value = 0;  // set when fault is kNone
  IntTextFault fault = IntTextFault::kNone;
};

// Python's int(text) in base 10: blanks around, one sign, decimal digits with single
// underscores between them. Nothing else ("1e3", "0x10", "1.0" are malformed).
IntText int_of_text(std::string_view text);

// Python's float(text): blanks around, one sign, then "inf", "infinity" or "nan" in any case,
// or digits with an optional point and exponent, underscores allowed between digits. Correctly
// rounded; beyond the double range +-inf, below it +-0.0, as float() gives. nullopt where
// float() raises ValueError.
std::optional<double> float_of_text(std::string_view text);

// The correctly rounded double of a plain decimal number, with overflow to +-inf and
// underflow to +-0.0.
// REQUIRES: `text` is [-]digits[.digits][(e|E)[+-]digits] (a digit may stand on just one side
// of the point); anything else is a ValueError.
double decimal_to_double(std::string_view text);

// The value of the `n` ASCII digits at `pos` of `text`, or -1 when one of them is missing or
// no digit (fixed-width fields such as a date's).
int fixed_digits(std::string_view text, size_t pos, size_t n);

// How a caller words the int() errors that are its own rather than Python's.
struct IntWording {
  // The TypeError for a kind int() refuses, followed by the quoted type name, as in
  // "int() argument must be a string or a number, not 'NoneType'".
  std::string_view not_a_number;
  // The ValueError for an integer, or an integer text, beyond 64 bits; "{}" stands for the
  // value as written (blanks around a text removed).
  std::string_view too_large;
  // The same for a float whose integer part is beyond 64 bits; "{}" is its repr.
  std::string_view float_too_large;
};

// Python's int() of a JSON value: booleans 0 and 1, integers as they are, floats truncated
// toward zero, texts as int_of_text. ValueError for a malformed text and for NaN or infinity
// (Python's messages), and with `wording` for a value beyond 64 bits; TypeError with
// `wording` for null, lists and objects.
int64_t int_of_json(const Json& value, const IntWording& wording);

// Python's float() of a JSON value: booleans 0.0 and 1.0, numbers rounded to the nearest
// double, texts as float_of_text. ValueError for a malformed text, TypeError for null, lists
// and objects, both with Python's messages.
double float_of_json(const Json& value);

}  // namespace zema
