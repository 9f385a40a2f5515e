#include "zema/base/env.h"

#include <charconv>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "decimal.h"
#include "zema/base/error.h"

namespace zema {
namespace {

// The raw value, empty included; nullopt only when unset.
std::optional<std::string> raw(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string_view strip(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\n\r\f\v";
  const size_t first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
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

int64_t env_int(std::string_view name, int64_t fallback) {
  auto v = raw(name);
  if (!v) return fallback;
  std::string_view s = strip(*v);
  // from_chars takes '-' but not '+'; int() takes both.
  if (s.size() > 1 && s[0] == '+' && s[1] != '-') s.remove_prefix(1);
  int64_t out = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec == std::errc::result_out_of_range && ptr == s.data() + s.size()) {
    malformed(name, *v, "an integer within the 64-bit range");
  }
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) {
    malformed(name, *v, "an integer");
  }
  return out;
}

double env_real(std::string_view name, double fallback) {
  auto v = raw(name);
  if (!v) return fallback;
  std::string_view s = strip(*v);
  if (s.size() > 1 && s[0] == '+' && s[1] != '-') s.remove_prefix(1);
  // from_chars also reads "nan(chars)", which float() refuses.
  std::optional<double> out;
  if (!s.empty() && s.find('(') == std::string_view::npos) out = detail::decimal_to_double(s);
  if (!out) malformed(name, *v, "a number");
  return *out;
}

bool env_flag(std::string_view name, bool fallback) {
  auto v = raw(name);
  if (!v) return fallback;
  const std::string s = lower(strip(*v));
  if (s.empty()) return fallback;
  if (s == "1" || s == "true" || s == "yes" || s == "on") return true;
  if (s == "0" || s == "false" || s == "no" || s == "off") return false;
  malformed(name, *v, "one of 1, true, yes, on, 0, false, no, off");
}

}  // namespace zema
