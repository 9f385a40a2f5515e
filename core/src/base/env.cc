/*
 * Reads settings from the process environment as text, words, integers, reals or flags. The
 * readers all start from raw, which keeps an unset variable apart from an empty one, so each can
 * treat the two differently. Unset yields nullopt or the fallback, while text that does not parse
 * ends in malformed, a ValueError that names the variable and quotes its unstripped value.
 */
#include "zema/base/env.h"

#include <cstdlib>

#include <fmt/format.h>

#include "zema/base/error.h"
#include "zema/base/number_text.h"

namespace zema {
namespace {

// The raw value, empty included; nullopt only when unset.
std::optional<std::string> raw(std::string_view name) {
  // The temporary string supplies the terminating NUL that a string_view does not guarantee.
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string_view strip(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\n\r\f\v";
  const size_t first = s.find_first_not_of(kBlanks);
  // Without this return an all-blank text would pass npos to substr, which throws.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // ASCII only, so the result does not depend on the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

[[noreturn]] void malformed(std::string_view name, const std::string& value,
                            std::string_view expected) {
  throw ValueError(fmt::format("{} must be {}, got {}", name, expected, py_quote(value)));
}

}  // namespace

std::optional<std::string> env_text(std::string_view name) {
  auto v = raw(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

std::optional<std::string> env_word(std::string_view name) {
  auto v = raw(name);
  if (!v) return std::nullopt;
  return lower(strip(*v));
}

int64_t env_int(std::string_view name, int64_t fallback) {
  auto v = raw(name);
  if (!v) return fallback;
  const IntText parsed = int_of_text(*v);
  // Tested before the general fault so that a well-formed but too large number gets its own
  // message.
  if (parsed.fault == IntTextFault::kOutOfRange) {
    malformed(name, *v, "an integer within the 64-bit range");
  }
  if (parsed.fault != IntTextFault::kNone) malformed(name, *v, "an integer");
  return parsed.value;
}

double env_real(std::string_view name, double fallback) {
  auto v = raw(name);
  if (!v) return fallback;
  std::optional<double> out = float_of_text(*v);
  if (!out) malformed(name, *v, "a number");
  return *out;
}

bool env_flag(std::string_view name, bool fallback) {
  auto v = raw(name);
  if (!v) return fallback;
  const std::string s = lower(strip(*v));
  // A blank flag counts as not set.
  if (s.empty()) return fallback;
  if (s == "1" || s == "true" || s == "yes" || s == "on") return true;
  if (s == "0" || s == "false" || s == "no" || s == "off") return false;
  malformed(name, *v, "one of 1, true, yes, on, 0, false, no, off");
}

}  // namespace zema
