// Decimal text to double for the JSON reader and the settings reader (private to base).
// Stateless; safe from any thread.
#pragma once

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>

namespace zema::detail {

// Converts `text` ([-]digits[.digits][e[+-]digits], or inf/nan words) with correct rounding.
// Out-of-range values become +-inf or +-0.0, as Python's float() gives, where from_chars
// would leave them unset. nullopt when the whole text is not a number.
inline std::optional<double> decimal_to_double(std::string_view text) {
  double value = 0.0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(first, last, value, std::chars_format::general);
  if (ptr != last) return std::nullopt;
  if (ec == std::errc()) return value;
  if (ec != std::errc::result_out_of_range) return std::nullopt;

  // Out of range: decide overflow or underflow from the power of ten of the leading digit.
  const bool negative = !text.empty() && text[0] == '-';
  size_t i = negative ? 1 : 0;
  int64_t lead = 0;
  bool found = false;
  int64_t int_digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++int_digits) {
    if (!found && text[i] != '0') {
      found = true;
      lead = int_digits;  // index within the integer part, fixed up below
    }
  }
  int64_t power = found ? int_digits - 1 - lead : 0;
  if (i < text.size() && text[i] == '.') {
    int64_t k = 0;
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++k) {
      if (!found && text[i] != '0') {
        found = true;
        power = -(k + 1);
      }
    }
  }
  int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) exp_negative = text[i++] == '-';
    for (; i < text.size(); ++i) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (text[i] - '0');
    }
    if (exp_negative) exponent = -exponent;
  }
  const double magnitude = power + exponent >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return negative ? -magnitude : magnitude;
}

}  // namespace zema::detail
