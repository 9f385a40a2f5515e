#include "zema/base/number_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "zema/base/error.h"

namespace zema {
namespace {

// The blanks Python's parsers strip: ASCII only, once wider white space has become ' '.
constexpr std::string_view kBlanks = " \t\n\v\f\r";

// The first code point of each run of ten Unicode decimal digits (category Nd) beyond ASCII,
// as Python 3.11's unicodedata (Unicode 14.0) lists them; every run holds 0 to 9 in order.
constexpr char32_t kDigitZeros[] = {
    0x660,   0x6f0,   0x7c0,   0x966,   0x9e6,   0xa66,   0xae6,   0xb66,   0xbe6,   0xc66,
    0xce6,   0xd66,   0xde6,   0xe50,   0xed0,   0xf20,   0x1040,  0x1090,  0x17e0,  0x1810,
    0x1946,  0x19d0,  0x1a80,  0x1a90,  0x1b50,  0x1bb0,  0x1c40,  0x1c50,  0xa620,  0xa8d0,
    0xa900,  0xa9d0,  0xa9f0,  0xaa50,  0xabf0,  0xff10,  0x104a0, 0x10d30, 0x11066, 0x110f0,
    0x11136, 0x111d0, 0x112f0, 0x11450, 0x114d0, 0x11650, 0x116c0, 0x11730, 0x118e0, 0x11950,
    0x11c50, 0x11d50, 0x11da0, 0x16a60, 0x16ac0, 0x16b50, 0x1d7ce, 0x1d7d8, 0x1d7e2, 0x1d7ec,
    0x1d7f6, 0x1e140, 0x1e2f0, 0x1e950, 0x1fbf0};

// Code points beyond ASCII that Python's str.isspace counts as white space.
constexpr char32_t kWideSpaces[] = {0x85,   0xa0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003,
                                    0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200a,
                                    0x2028, 0x2029, 0x202f, 0x205f, 0x3000};

constexpr char32_t kBadCodePoint = 0xFFFFFFFF;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view strip(std::string_view s) {
  const size_t first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

// The code point whose UTF-8 form starts at s[i], moving i past it; kBadCodePoint for a byte
// that starts no well-formed sequence (an environment value need not be UTF-8).
char32_t next_code_point(std::string_view s, size_t& i) {
  const auto lead = static_cast<unsigned char>(s[i++]);
  if (lead < 0x80) return lead;
  size_t extra = 0;
  char32_t cp = 0;
  char32_t least = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1, cp = lead & 0x1F, least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2, cp = lead & 0x0F, least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3, cp = lead & 0x07, least = 0x10000;
  } else {
    return kBadCodePoint;
  }
  for (; extra > 0; --extra, ++i) {
    if (i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return kBadCodePoint;
    cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  }
  if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kBadCodePoint;
  return cp;
}

// Python reads a str's wider digits and white space as their ASCII forms before it parses a
// number; this is that step. Returns false at a character that is neither (and not ASCII):
// the text is then no number. `out` views `text` itself, or `buffer` when anything changed.
bool as_ascii(std::string_view text, std::string& buffer, std::string_view& out) {
  if (std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; })) {
    out = text;
    return true;
  }
  buffer.clear();
  for (size_t i = 0; i < text.size();) {
    const char32_t cp = next_code_point(text, i);
    if (cp < 0x7F) {
      buffer += static_cast<char>(cp);
    } else if (std::find(std::begin(kWideSpaces), std::end(kWideSpaces), cp) !=
               std::end(kWideSpaces)) {
      buffer += ' ';
    } else {
      const auto* run = std::upper_bound(std::begin(kDigitZeros), std::end(kDigitZeros), cp);
      if (run == std::begin(kDigitZeros) || cp - run[-1] >= 10) return false;
      buffer += static_cast<char>('0' + (cp - run[-1]));
    }
  }
  out = buffer;
  return true;
}

bool equals_ignoring_case(std::string_view s, std::string_view lower_word) {
  if (s.size() != lower_word.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i] >= 'A' && s[i] <= 'Z' ? static_cast<char>(s[i] - 'A' + 'a') : s[i];
    if (c != lower_word[i]) return false;
  }
  return true;
}

// Whether `s` (no sign) is digits[.digits][(e|E)[+-]digits] with a digit on at least one
// side of the point.
bool plain_decimal(std::string_view s) {
  size_t i = 0;
  size_t mantissa_digits = 0;
  for (; i < s.size() && is_digit(s[i]); ++i) ++mantissa_digits;
  if (i < s.size() && s[i] == '.') {
    for (++i; i < s.size() && is_digit(s[i]); ++i) ++mantissa_digits;
  }
  if (mantissa_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    if (++i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i == s.size()) return false;
    for (; i < s.size(); ++i) {
      if (!is_digit(s[i])) return false;
    }
  }
  return i == s.size();
}

// For a plain decimal (no sign) that from_chars finds out of range: true when it lies beyond
// the largest double, false when below the smallest. The power of ten of its leading digit
// decides, since such values sit hundreds of powers away from 1.
bool overflows(std::string_view s) {
  size_t i = 0;
  int64_t int_digits = 0;
  int64_t power = 0;
  bool found = false;
  for (; i < s.size() && is_digit(s[i]); ++i, ++int_digits) {
    if (!found && s[i] != '0') found = true, power = -int_digits;
  }
  if (found) power += int_digits - 1;
  if (i < s.size() && s[i] == '.') {
    for (int64_t k = 1; ++i < s.size() && is_digit(s[i]); ++k) {
      if (!found && s[i] != '0') found = true, power = -k;
    }
  }
  int64_t exponent = 0;
  if (i < s.size()) {  // the exponent
    const bool negative = s[++i] == '-';
    if (s[i] == '+' || s[i] == '-') ++i;
    for (; i < s.size(); ++i) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (s[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  return power + exponent >= 0;
}

// decimal_to_double for `s` without its sign; nullopt when `s` is not a plain decimal.
std::optional<double> unsigned_decimal(std::string_view s) {
  if (!plain_decimal(s)) return std::nullopt;
  double value = 0.0;
  const auto [ptr, ec] =
      std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    return overflows(s) ? std::numeric_limits<double>::infinity() : 0.0;
  }
  return value;
}

std::string too_large(std::string_view wording, std::string_view shown) {
  return fmt::format(fmt::runtime(wording), shown);
}

}  // namespace

IntText int_of_text(std::string_view text) {
  constexpr IntText kMalformed{0, IntTextFault::kMalformed};
  std::string buffer;
  std::string_view s;
  if (!as_ascii(text, buffer, s)) return kMalformed;
  s = strip(s);
  const bool negative = !s.empty() && s.front() == '-';
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  if (s.empty() || !is_digit(s.front()) || !is_digit(s.back())) return kMalformed;
  uint64_t magnitude = 0;
  bool beyond = false;  // past 64 bits: the rest is still read, a later fault wins
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      // A digit precedes (the first character is one, and "__" fails here) and must follow.
      if (!is_digit(s[i + 1])) return kMalformed;
      continue;
    }
    if (!is_digit(s[i])) return kMalformed;
    const unsigned digit = static_cast<unsigned>(s[i] - '0');
    if (magnitude > (std::numeric_limits<uint64_t>::max() - digit) / 10) beyond = true;
    if (!beyond) magnitude = magnitude * 10 + digit;
  }
  const uint64_t limit = uint64_t{1} << 63;  // |INT64_MIN|; INT64_MAX is one less
  if (beyond || magnitude > limit - (negative ? 0 : 1)) return {0, IntTextFault::kOutOfRange};
  return {negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude),
          IntTextFault::kNone};
}

std::optional<double> float_of_text(std::string_view text) {
  std::string buffer;
  std::string_view s;
  if (!as_ascii(text, buffer, s)) return std::nullopt;
  s = strip(s);
  if (s.find('_') != std::string_view::npos) {
    std::string joined;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] != '_') {
        joined += s[i];
      } else if (i == 0 || !is_digit(s[i - 1]) || i + 1 == s.size() || !is_digit(s[i + 1])) {
        return std::nullopt;
      }
    }
    buffer = std::move(joined);
    s = buffer;
  }
  const bool negative = !s.empty() && s.front() == '-';
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  const double sign = negative ? -1.0 : 1.0;
  if (equals_ignoring_case(s, "inf") || equals_ignoring_case(s, "infinity")) {
    return std::copysign(std::numeric_limits<double>::infinity(), sign);
  }
  if (equals_ignoring_case(s, "nan")) {
    return std::copysign(std::numeric_limits<double>::quiet_NaN(), sign);
  }
  std::optional<double> magnitude = unsigned_decimal(s);
  if (!magnitude) return std::nullopt;
  return std::copysign(*magnitude, sign);
}

double decimal_to_double(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  std::optional<double> magnitude = unsigned_decimal(text.substr(negative ? 1 : 0));
  if (!magnitude) {
    throw ValueError("could not convert string to float: " + py_quote(std::string(text)));
  }
  return negative ? -*magnitude : *magnitude;
}

int64_t int_of_json(const Json& value, const IntWording& wording) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return value.get<bool>() ? 1 : 0;
    case Json::value_t::number_integer:
      return value.get<int64_t>();
    case Json::value_t::number_unsigned: {
      const uint64_t u = value.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        throw ValueError(too_large(wording.too_large, std::to_string(u)));
      }
      return static_cast<int64_t>(u);
    }
    case Json::value_t::number_float: {
      const double d = value.get<double>();
      if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
      if (std::isinf(d)) throw ValueError("cannot convert float infinity to integer");
      // Exactly the doubles in [-2^63, 2^63) truncate to a 64-bit integer.
      if (d < -0x1p63 || d >= 0x1p63) {
        throw ValueError(too_large(wording.float_too_large, float_repr(d)));
      }
      return static_cast<int64_t>(d);
    }
    case Json::value_t::string: {
      const std::string& text = value.get_ref<const std::string&>();
      const IntText parsed = int_of_text(text);
      if (parsed.fault == IntTextFault::kNone) return parsed.value;
      if (parsed.fault == IntTextFault::kOutOfRange) {
        throw ValueError(too_large(wording.too_large, strip(text)));
      }
      throw ValueError("invalid literal for int() with base 10: " + py_quote(text));
    }
    default:
      throw TypeError(std::string(wording.not_a_number) + "'" + json_type_name(value) + "'");
  }
}

double float_of_json(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return value.get<bool>() ? 1.0 : 0.0;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return value.get<double>();
    case Json::value_t::string: {
      const std::string& text = value.get_ref<const std::string&>();
      if (std::optional<double> d = float_of_text(text)) return *d;
      throw ValueError("could not convert string to float: " + py_quote(text));
    }
    default:
      throw TypeError("float() argument must be a string or a real number, not '" +
                      json_type_name(value) + "'");
  }
}

int fixed_digits(std::string_view text, size_t pos, size_t n) {
  if (pos + n > text.size()) return -1;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

}  // namespace zema
