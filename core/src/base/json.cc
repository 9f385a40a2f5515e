/*
 * Reads and writes JSON the way Python's json module does, down to error texts, number layout and
 * the non-standard words NaN and Infinity. Parser checks the whole text as UTF-8, then descends
 * through it with an index that each reader moves past what it consumed. Writer walks a value in
 * the same recursive way and appends to one output string. Both apply the same nesting limit and
 * throw at the first problem. The remaining functions render or classify a value as Python's repr,
 * str, bool and type would.
 */
#include "zema/base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "zema/base/error.h"
#include "zema/base/json_number.h"
#include "zema/base/number_text.h"
#include "zema/base/utf8.h"

namespace zema {
namespace {

// Python stops at about this depth with a RecursionError; so do we, before the stack does.
constexpr int kMaxDepth = 1000;

// A spot where `text` is not valid UTF-8, as Python's decoder reports it.
struct Utf8Fault {
  size_t start = 0;
  size_t end = 0;  // one past the last byte named in the message
  const char* reason = nullptr;
};

// Returns the first fault, or nullopt for valid text. The lead byte sets how many continuation
// bytes must follow and narrows the range of the first one, which is enough to shut out overlong
// forms, surrogates and values above U+10FFFF.
std::optional<Utf8Fault> find_utf8_fault(std::string_view s) {
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    // Most text is ASCII: eight bytes at a time while no high bit is set.
    while (i + 8 <= n) {
      // memcpy reads the word without needing s.data() + i to be aligned.
      uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if (word & 0x8080808080808080u) break;
      i += 8;
    }
    if (i >= n) break;
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t need = 0;
    unsigned lo = 0x80, hi = 0xBF;  // allowed range of the first continuation byte
    // 0x80 to 0xBF can only continue a sequence, 0xC0 and 0xC1 could only start overlong forms,
    // and anything above 0xF4 would pass U+10FFFF.
    if (b < 0xC2 || b > 0xF4) return Utf8Fault{i, i + 1, "invalid start byte"};
    if (b < 0xE0) {
      need = 1;
    } else if (b < 0xF0) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;  // overlong
      if (b == 0xED) hi = 0x9F;  // surrogates
    } else {
      need = 3;
      if (b == 0xF0) lo = 0x90;  // overlong
      if (b == 0xF4) hi = 0x8F;  // above U+10FFFF
    }
    for (size_t k = 1; k <= need; ++k) {
      // A text that ends in E2 82 still lacks a byte, so the fault covers both bytes up to the
      // end.
      if (i + k >= n) return Utf8Fault{i, n, "unexpected end of data"};
      const auto c = static_cast<unsigned char>(s[i + k]);
      const unsigned klo = k == 1 ? lo : 0x80, khi = k == 1 ? hi : 0xBF;
      // The offending byte is left out of the fault: E2 82 41 reports the first two bytes, E2 41
      // only the first.
      if (c < klo || c > khi) return Utf8Fault{i, i + k, "invalid continuation byte"};
    }
    i += need + 1;
  }
  return std::nullopt;
}

void check_utf8(std::string_view s) {
  auto fault = find_utf8_fault(s);
  if (!fault) return;
  // Python words the message differently for one byte and for several, and the range it prints is
  // inclusive, hence the end - 1 below.
  if (fault->end - fault->start == 1) {
    throw ValueError(fmt::format("'utf-8' codec can't decode byte 0x{:02x} in position {}: {}",
                                 static_cast<unsigned char>(s[fault->start]), fault->start,
                                 fault->reason));
  }
  throw ValueError(fmt::format("'utf-8' codec can't decode bytes in position {}-{}: {}",
                               fault->start, fault->end - 1, fault->reason));
}

// Expects a code point up to 0x10FFFF that is not a surrogate, since neither is checked here.
// U+20AC takes the three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Recursive descent over a view, so the text must outlive the parser. Readers take the index by
// reference, expect it on their first character and leave it just after their last.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s), n_(s.size()) {}

  Json document() {
    // Done before any parsing, so that string() can copy raw bytes unchecked and fail() can count
    // characters by skipping continuation bytes.
    check_utf8(s_);
    // A BOM is valid UTF-8 and gets past the check above; without this test it would surface as a
    // vague "Expecting value".
    if (s_.starts_with("\xEF\xBB\xBF")) fail("Unexpected UTF-8 BOM (decode using utf-8-sig)", 0);
    size_t i = skip_ws(0);
    Json v = value(i, 0);
    i = skip_ws(i);
    if (i != n_) fail("Extra data", i);
    return v;
  }

 private:
  // Python's JSONDecodeError text; positions count characters, not bytes.
  [[noreturn]] void fail(const char* what, size_t pos) const {
    size_t chars = 0, line = 1, nl_chars = 0;
    bool seen_nl = false;
    for (size_t k = 0; k < pos; ++k) {
      const auto b = static_cast<unsigned char>(s_[k]);
      // Continuation bytes belong to a character already counted.
      if ((b & 0xC0) == 0x80) continue;
      if (b == '\n') {
        ++line;
        nl_chars = chars;
        seen_nl = true;
      }
      ++chars;
    }
    const size_t column = seen_nl ? chars - nl_chars : chars + 1;
    throw ValueError(fmt::format("{}: line {} column {} (char {})", what, line, column, chars));
  }

  size_t skip_ws(size_t i) const {
    while (i < n_ && is_ws(s_[i])) ++i;
    return i;
  }

  bool word_at(size_t i, std::string_view word) const { return s_.substr(i).starts_with(word); }

  // Picks the reader from the first character. depth is the number of containers around this
  // value, so only objects and arrays raise it. A word that doesn't match falls through to
  // number(), which also gives the error for characters that start no value.
  Json value(size_t& i, int depth) {
    if (i >= n_) fail("Expecting value", i);
    switch (s_[i]) {
      case '"': return Json(string(i));
      case '{': return object(i, depth + 1);
      case '[': return array(i, depth + 1);
      case 'n':
        // The comma operator moves the index past the word before the result is built; the other
        // words do the same with their own lengths.
        if (word_at(i, "null")) return i += 4, Json(nullptr);
        break;
      case 't':
        if (word_at(i, "true")) return i += 4, Json(true);
        break;
      case 'f':
        if (word_at(i, "false")) return i += 5, Json(false);
        break;
      case 'N':
        if (word_at(i, "NaN")) return i += 3, Json(std::nan(""));
        break;
      case 'I':
        if (word_at(i, "Infinity")) return i += 8, Json(HUGE_VAL);
        break;
      case '-':
        if (word_at(i, "-Infinity")) return i += 9, Json(-HUGE_VAL);
        break;
      default:
        break;
    }
    return number(i);
  }

  Json number(size_t& i) {
    const size_t start = i;
    bool is_float = false;
    const size_t k = json_number_end(s_, start, is_float);
    if (k == std::string_view::npos) fail("Expecting value", start);
    i = k;
    const std::string_view text = s_.substr(start, k - start);
    // A fraction or an exponent makes the value a double even when it is whole, so 1.0 and 1e2
    // don't become integers.
    if (is_float) return Json(decimal_to_double(text));
    int64_t v = 0;
    // Signed comes first, so unsigned storage is used only above the int64_t range:
    // 9223372036854775807 is stored signed, 9223372036854775808 unsigned, and 18446744073709551616
    // fits neither and throws.
    if (std::from_chars(text.data(), text.data() + text.size(), v).ec == std::errc()) {
      return Json(v);
    }
    uint64_t u = 0;
    if (text[0] != '-' &&
        std::from_chars(text.data(), text.data() + text.size(), u).ec == std::errc()) {
      return Json(u);
    }
    // Python keeps any size of integer; ours must fit 64 bits, and saying so beats rounding.
    const std::string shown =
        text.size() > 40 ? std::string(text.substr(0, 40)) + "..." : std::string(text);
    throw ValueError("integer " + shown +
                     " is too large to store; use a value within the 64-bit range");
  }

  // Reads the string whose opening quote is at i; leaves i after the closing quote.
  std::string string(size_t& i) {
    // Kept because an unterminated string is reported at its opening quote, not where the text ran
    // out.
    const size_t begin = i;
    std::string out;
    size_t k = i + 1;
    while (true) {
      // Scans a run of ordinary bytes and copies it in one append. Bytes of multi-byte characters
      // are 0x80 or more, so they can't be mistaken for a quote, a backslash or a control
      // character.
      size_t j = k;
      while (j < n_) {
        const auto c = static_cast<unsigned char>(s_[j]);
        if (c == '"' || c == '\\') break;
        if (c < 0x20) fail("Invalid control character at", j);
        ++j;
      }
      out.append(s_.data() + k, j - k);
      if (j >= n_) fail("Unterminated string starting at", begin);
      if (s_[j] == '"') {
        i = j + 1;
        return out;
      }
      ++j;  // past the backslash
      if (j >= n_) fail("Unterminated string starting at", begin);
      const char c = s_[j];
      if (c != 'u') {
        switch (c) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          // j - 1 is the backslash, which is where Python places this error.
          default: fail("Invalid \\escape", j - 1);
        }
        k = j + 1;
        continue;
      }
      // Like Python, an escape needs one more character after its four digits.
      if (j + 5 >= n_) fail("Invalid \\uXXXX escape", j);
      // j is at the 'u', and the bound just checked lets hex4 read j + 1 to j + 4 without a check
      // of its own.
      uint32_t cp = hex4(j);
      size_t end = j + 5;
      if (cp >= 0xD800 && cp <= 0xDBFF && end + 6 < n_ && s_[end] == '\\' && s_[end + 1] == 'u') {
        const uint32_t low = hex4(end + 1);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          end += 6;
        }
      }
      // A lone surrogate has no UTF-8 form; U+FFFD keeps the text valid for every reader.
      if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
      append_utf8(out, cp);
      k = end;
    }
  }

  // Four hex digits after the 'u' at u.
  uint32_t hex4(size_t u) const {
    uint32_t cp = 0;
    for (size_t d = u + 1; d < u + 5; ++d) {
      const int h = hex_value(s_[d]);
      if (h < 0) fail("Invalid \\uXXXX escape", u);
      cp = (cp << 4) | static_cast<uint32_t>(h);
    }
    return cp;
  }

  Json object(size_t& i, int depth) {
    // The outermost container has depth 1 and both kinds count together, so 1000 nested levels
    // pass and the next one throws.
    if (depth > kMaxDepth) {
      throw RuntimeError(
          "maximum recursion depth exceeded while decoding a JSON object from a unicode string");
    }
    // Members gather here first, so duplicates can be settled before the ordered result is filled
    // in one go.
    std::vector<std::pair<std::string, Json>> items;
    std::unordered_map<std::string, size_t> index;  // built once an object grows past a few keys
    size_t k = skip_ws(i + 1);
    // Only here may '}' come without a member before it. After a comma the loop insists on a key,
    // so {"a":1,} is an error.
    if (k < n_ && s_[k] == '}') {
      i = k + 1;
      return Json::object();
    }
    while (true) {
      if (k >= n_ || s_[k] != '"') fail("Expecting property name enclosed in double quotes", k);
      std::string key = string(k);
      k = skip_ws(k);
      if (k >= n_ || s_[k] != ':') fail("Expecting ':' delimiter", k);
      k = skip_ws(k + 1);
      Json v = value(k, depth);
      put(items, index, std::move(key), std::move(v));
      k = skip_ws(k);
      if (k < n_ && s_[k] == '}') break;
      if (k >= n_ || s_[k] != ',') fail("Expecting ',' delimiter", k);
      k = skip_ws(k + 1);
    }
    i = k + 1;
    Json result = Json::object();
    auto& obj = result.get_ref<Json::object_t&>();
    obj.reserve(items.size());
    // Keys are unique by now, so skip the map's own linear lookups.
    for (auto& [key, v] : items) obj.Container::emplace_back(std::move(key), std::move(v));
    return result;
  }

  // A repeated key keeps its first position and takes the new value, as a Python dict does.
  static void put(std::vector<std::pair<std::string, Json>>& items,
                  std::unordered_map<std::string, size_t>& index, std::string key, Json v) {
    // Small objects are scanned, which avoids hashing and a second copy of each key. From the 17th
    // put on, index does the lookup.
    constexpr size_t kLinear = 16;
    if (items.size() < kLinear) {
      for (auto& item : items) {
        if (item.first == key) {
          item.second = std::move(v);
          return;
        }
      }
    } else {
      // Runs once, on the first put that finds 16 items. From then on index must learn of each new
      // key.
      if (index.empty()) {
        for (size_t p = 0; p < items.size(); ++p) index.emplace(items[p].first, p);
      }
      // items.size() is the position the append below will give this key. The key is copied into
      // index, not moved, because items still needs it.
      auto [it, inserted] = index.emplace(key, items.size());
      if (!inserted) {
        items[it->second].second = std::move(v);
        return;
      }
    }
    items.emplace_back(std::move(key), std::move(v));
  }

  Json array(size_t& i, int depth) {
    if (depth > kMaxDepth) {
      throw RuntimeError(
          "maximum recursion depth exceeded while decoding a JSON array from a unicode string");
    }
    Json result = Json::array();
    size_t k = skip_ws(i + 1);
    // As with objects, ']' is accepted without an element only here, so [1,] fails on the missing
    // value.
    if (k < n_ && s_[k] == ']') {
      i = k + 1;
      return result;
    }
    while (true) {
      result.push_back(value(k, depth));
      k = skip_ws(k);
      if (k < n_ && s_[k] == ']') break;
      if (k >= n_ || s_[k] != ',') fail("Expecting ',' delimiter", k);
      k = skip_ws(k + 1);
    }
    i = k + 1;
    return result;
  }

  std::string_view s_;
  size_t n_;
};

// Appends to out_ as it walks the value. A throw leaves partial text there, so take() is meant for
// after a completed write.
class Writer {
 public:
  // No indent is stored as -1, and a negative one becomes 0, which still breaks lines but adds no
  // spaces. With an indent the default item separator drops its space, which would otherwise trail
  // at the end of each line.
  explicit Writer(const JsonWriteOptions& o)
      : indent_(o.indent ? std::max(*o.indent, 0) : -1),
        ensure_ascii_(o.ensure_ascii),
        sort_keys_(o.sort_keys),
        item_sep_(o.item_separator ? *o.item_separator : (o.indent ? "," : ", ")),
        key_sep_(o.key_separator ? *o.key_separator : ": ") {}

  std::string take() { return std::move(out_); }

  // level is the number of containers around v; it drives both the indentation and the depth
  // limit.
  void write(const Json& v, int level) {
    switch (v.type()) {
      case Json::value_t::null: out_ += "null"; return;
      case Json::value_t::boolean: out_ += v.get<bool>() ? "true" : "false"; return;
      case Json::value_t::number_integer: append_int(v.get<int64_t>()); return;
      case Json::value_t::number_unsigned: append_int(v.get<uint64_t>()); return;
      case Json::value_t::number_float: out_ += json_float_text(v.get<double>()); return;
      case Json::value_t::string: write_string(v.get_ref<const std::string&>()); return;
      case Json::value_t::array: write_array(v, level); return;
      case Json::value_t::object: write_object(v, level); return;
      case Json::value_t::binary:
        throw TypeError("Object of type bytes is not JSON serializable");
      case Json::value_t::discarded:
        throw TypeError("Object of type discarded is not JSON serializable");
    }
  }

 private:
  template <class T>
  void append_int(T x) {
    // The longest 64-bit integer takes 20 characters with its sign, so to_chars has room and its
    // error code needs no check.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, x);
    out_.append(buf, r.ptr);
  }

  void enter(int level) const {
    // level starts at 0, so this allows 1000 nested containers, the same as the parser.
    if (level >= kMaxDepth) {
      throw RuntimeError("maximum recursion depth exceeded while encoding a JSON object");
    }
  }

  void newline(int level) {
    if (indent_ < 0) return;
    out_ += '\n';
    // An indent of 2 at level 3 gives six spaces.
    out_.append(static_cast<size_t>(indent_) * static_cast<size_t>(level), ' ');
  }

  void write_array(const Json& v, int level) {
    enter(level);
    // Returning early keeps an empty array as [] with no line break inside, even when indenting.
    if (v.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out_ += item_sep_;
      first = false;
      newline(level + 1);
      write(e, level + 1);
    }
    newline(level);
    out_ += ']';
  }

  void write_object(const Json& v, int level) {
    enter(level);
    if (v.empty()) {
      out_ += "{}";
      return;
    }
    const auto& obj = v.get_ref<const Json::object_t&>();
    // Pointers are sorted instead of members, so nothing is copied and the caller's value keeps
    // its order.
    std::vector<const std::pair<const std::string, Json>*> items;
    items.reserve(obj.size());
    for (const auto& item : obj) items.push_back(&item);
    // UTF-8 byte order is code point order, which is how Python sorts str keys.
    if (sort_keys_) {
      std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->first < b->first; });
    }
    out_ += '{';
    bool first = true;
    for (const auto* item : items) {
      if (!first) out_ += item_sep_;
      first = false;
      newline(level + 1);
      write_string(item->first);
      out_ += key_sep_;
      write(item->second, level + 1);
    }
    newline(level);
    out_ += '}';
  }

  void write_string(const std::string& s) {
    // Comes before the decoding below, which trusts lead bytes and lengths, and also covers text
    // that is copied through unescaped.
    check_utf8(s);
    out_ += '"';
    const size_t n = s.size();
    size_t run = 0;  // start of the bytes not yet copied
    for (size_t i = 0; i < n;) {
      const auto c = static_cast<unsigned char>(s[i]);
      // With ensure_ascii the limit is 0x7F itself, so DEL is escaped as well. Bytes from 0x80 up
      // are not plain only in that mode, so the decoding branch runs for it alone.
      const bool plain = c >= 0x20 && c != '"' && c != '\\' && (!ensure_ascii_ || c < 0x7F);
      if (plain) {
        ++i;
        continue;
      }
      // Flushes the plain bytes before the one that needs an escape; run then restarts after that
      // character.
      out_.append(s.data() + run, i - run);
      if (c < 0x80) {
        escape_ascii(c);
        ++i;
      } else {
        // Valid UTF-8 by now: decode one code point and escape it.
        uint32_t cp;
        size_t len;
        if (c < 0xE0) {
          cp = c & 0x1F;
          len = 2;
        } else if (c < 0xF0) {
          cp = c & 0x0F;
          len = 3;
        } else {
          cp = c & 0x07;
          len = 4;
        }
        for (size_t k = 1; k < len; ++k) {
          cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        }
        // JSON escapes hold 16 bits, so larger code points are split in two: U+1F600 leaves v =
        // 0xF600, which gives d83d and de00.
        if (cp >= 0x10000) {
          const uint32_t v = cp - 0x10000;
          append_u(0xD800 | (v >> 10));
          append_u(0xDC00 | (v & 0x3FF));
        } else {
          append_u(cp);
        }
        i += len;
      }
      run = i;
    }
    out_.append(s.data() + run, n - run);
    out_ += '"';
  }

  void escape_ascii(unsigned char c) {
    switch (c) {
      case '"': out_ += "\\\""; break;
      case '\\': out_ += "\\\\"; break;
      case '\n': out_ += "\\n"; break;
      case '\r': out_ += "\\r"; break;
      case '\t': out_ += "\\t"; break;
      case '\b': out_ += "\\b"; break;
      case '\f': out_ += "\\f"; break;
      default: append_u(c);
    }
  }

  void append_u(uint32_t unit) {
    static constexpr char kHex[] = "0123456789abcdef";
    // Takes a 16-bit unit; higher bits would be dropped. The array has no terminator, so the
    // append passes the length.
    const char esc[6] = {'\\', 'u', kHex[(unit >> 12) & 0xF], kHex[(unit >> 8) & 0xF],
                         kHex[(unit >> 4) & 0xF], kHex[unit & 0xF]};
    out_.append(esc, 6);
  }

  int indent_;  // -1: one line
  bool ensure_ascii_;
  bool sort_keys_;
  std::string item_sep_;
  std::string key_sep_;
  std::string out_;
};

}  // namespace

// Returns the index just past the longest number at start, or npos if there is none. It doesn't
// look at what follows: "01" ends after the 0, and "1." and "1e" end after the 1, leaving the
// caller to reject the rest.
size_t json_number_end(std::string_view s, size_t start, bool& is_float) {
  const size_t n = s.size();
  size_t k = start;
  is_float = false;
  if (k < n && s[k] == '-') ++k;
  if (k >= n) return std::string_view::npos;
  if (s[k] >= '1' && s[k] <= '9') {
    while (k < n && is_digit(s[k])) ++k;
  } else if (s[k] == '0') {
    ++k;
  } else {
    return std::string_view::npos;
  }
  if (k + 1 < n && s[k] == '.' && is_digit(s[k + 1])) {
    is_float = true;
    k += 2;
    while (k < n && is_digit(s[k])) ++k;
  }
  if (k < n && (s[k] == 'e' || s[k] == 'E')) {
    // A separate index looks ahead, and k moves only once a digit confirms the exponent, so "1e+"
    // keeps k at the 'e'.
    size_t e = k + 1;
    if (e < n && (s[e] == '+' || s[e] == '-')) ++e;
    if (e < n && is_digit(s[e])) {
      while (e < n && is_digit(s[e])) ++e;
      k = e;
      is_float = true;
    }
  }
  return k;
}

Json parse_json(std::string_view text) { return Parser(text).document(); }

bool valid_utf8(std::string_view text) { return !find_utf8_fault(text); }

std::string dump_json(const Json& value, const JsonWriteOptions& options) {
  Writer w(options);
  w.write(value, 0);
  return w.take();
}

// Takes the digits and the exponent apart, then places the point by Python's rules. The text reads
// back as the same double, and whole numbers keep a ".0" in plain layout, so they stay floats when
// parsed again.
std::string float_repr(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // Shortest round-trip digits, as "d.ddde+XX"; then laid out the way Python's repr does.
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const size_t e_pos = sci.find('e');
  std::string digits;
  // Dropping the point leaves bare digits whose first one has weight 10^exp: 1.25e+02 becomes
  // "125" with exp 2.
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  // from_chars accepts a minus sign but not a plus.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  const int n = static_cast<int>(digits.size());

  // Outside 1e-4 up to, but not including, 1e16 the exponent form is used, with at least two
  // exponent digits: 1e-05, 1.5e+16.
  if (exp < -4 || exp >= 16) {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += fmt::format("e{}{:02d}", exp < 0 ? '-' : '+', std::abs(exp));
  } else if (exp < 0) {
    // 1.25e-03 has exp -3, so two zeros follow the point: 0.00125.
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else if (n <= exp + 1) {
    // All digits lie left of the point and zeros fill the gap: 1500 has "15" with exp 3, giving
    // "15", "00" and ".0". Zero also ends up here, as 0.0.
    out += digits;
    out.append(static_cast<size_t>(exp + 1 - n), '0');
    out += ".0";
  } else {
    // The point falls inside the digits: "125" with exp 1 splits into 12 and 5, giving 12.5.
    out.append(digits, 0, static_cast<size_t>(exp + 1));
    out += '.';
    out.append(digits, static_cast<size_t>(exp + 1));
  }
  return out;
}

// Only the non-finite spellings differ from repr; these are the words that the parser's value()
// accepts.
std::string json_float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  return float_repr(value);
}

// Recurses through containers and quotes each string and key with py_quote. Values without a case
// of their own, null among them, come out as None.
std::string json_repr(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return value.get<bool>() ? "True" : "False";
    case Json::value_t::number_integer:
      return std::to_string(value.get<int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(value.get<uint64_t>());
    case Json::value_t::number_float:
      return float_repr(value.get<double>());
    case Json::value_t::string:
      return py_quote(value.get_ref<const std::string&>());
    case Json::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < value.size(); ++i) {
        if (i > 0) out += ", ";
        out += json_repr(value[i]);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (const auto& [k, v] : value.items()) {
        if (!first) out += ", ";
        first = false;
        out += py_quote(k) + ": " + json_repr(v);
      }
      return out + "}";
    }
    default:
      return "None";
  }
}

// Like Python's str(), this leaves off the quotes only for a string at the top; strings inside a
// list or dict still get them.
std::string json_str(const Json& value) {
  return value.is_string() ? value.get<std::string>() : json_repr(value);
}

// Zero, null and anything empty are false, so "0" and [0] are true.
bool json_truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer: return value.get<int64_t>() != 0;
    case Json::value_t::number_unsigned: return value.get<uint64_t>() != 0;
    case Json::value_t::number_float: return value.get<double>() != 0.0;  // NaN is true
    case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !value.empty();
    case Json::value_t::binary: return !value.get_binary().empty();
    case Json::value_t::discarded: return false;
  }
  return false;
}

// Signed and unsigned share one name because the split only reflects how the parser stored the
// integer.
std::string json_type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "int";
    case Json::value_t::number_float:
      return "float";
    case Json::value_t::string:
      return "str";
    case Json::value_t::array:
      return "list";
    case Json::value_t::object:
      return "dict";
    case Json::value_t::binary:
      return "bytes";
    default:
      return "NoneType";
  }
}

}  // namespace zema
