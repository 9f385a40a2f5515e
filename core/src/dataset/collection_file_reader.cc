#include "zema/dataset/collection_file_reader.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <system_error>

#include "zema/base/error.h"
#include "zema/base/json_number.h"
#include "zema/base/number_text.h"
#include "zema/base/utf8.h"

namespace zema::dataset {

namespace {

using FileContent = CollectionFileContent;

constexpr IntWording kIntWording{"int() argument must be a string or a number, not ",
                                 "integer {} is out of the 64-bit range",
                                 "float {} is out of the 64-bit integer range"};

const Json& required(const Json& item, const char* key) {
  auto it = item.find(key);
  if (it == item.end()) throw KeyError(key);
  return *it;
}

const Json* optional_key(const Json& doc, const char* key) {
  auto it = doc.find(key);
  return it == doc.end() ? nullptr : &*it;
}

const Json& list_of(const Json& value, const char* what, const std::string& path) {
  if (!value.is_array()) {
    throw TypeError(std::string(what) + " in " + path + " must be a list, not " +
                    json_type_name(value));
  }
  return value;
}

// The operating system would open the href cut at a NUL, another file than the one named.
void check_href(std::string_view href, const std::string& id, const std::string& path) {
  if (href.find('\0') != std::string_view::npos) {
    throw ValueError("member " + py_quote(id) + " in " + path +
                     " has an href with an embedded null byte: " + py_quote(std::string(href)));
  }
}

// POSIX's test of fs::path::is_absolute, without building a path per member.
bool absolute_href(std::string_view href) { return !href.empty() && href.front() == '/'; }

Member member_of(const Json& item, const HrefResolve& resolve, const std::string& path) {
  if (!item.is_object()) {
    throw TypeError("a member in " + path + " must be an object, not " + json_type_name(item));
  }
  const Json& href_value = required(item, "href");
  if (!href_value.is_string()) {
    throw TypeError("a member's href in " + path + " must be a text, not " +
                    json_type_name(href_value));
  }
  const std::string& href = href_value.get_ref<const std::string&>();
  Member m;
  m.id = json_str(required(item, "id"));
  check_href(href, m.id, path);
  m.href = absolute_href(href) ? href : resolve(href);
  const Json& bbox = list_of(required(item, "bbox"), "a member's bbox", path);
  if (bbox.size() != 4) {
    throw ValueError("member " + py_quote(m.id) + " in " + path +
                     " has a bbox of " + std::to_string(bbox.size()) +
                     " numbers; it needs west, south, east, north");
  }
  for (size_t i = 0; i < 4; ++i) m.bbox[i] = float_of_json(bbox[i]);
  for (const auto& v : list_of(required(item, "shape"), "a member's shape", path)) {
    m.shape.push_back(int_of_json(v, kIntWording));
  }
  if (const Json* v = optional_key(item, "size_bytes")) m.size_bytes = int_of_json(*v, kIntWording);
  if (const Json* v = optional_key(item, "modified_ns")) m.modified_ns = int_of_json(*v, kIntWording);
  return m;
}

std::optional<std::pair<double, double>> resolution_of(const Json& v, const std::string& path) {
  if (!json_truthy(v)) return std::nullopt;
  const Json& r = list_of(v, "resolution", path);
  if (r.size() != 2) {
    throw ValueError("resolution in " + path + " must hold two numbers (x, y), got " +
                     json_repr(r));
  }
  return std::pair{float_of_json(r[0]), float_of_json(r[1])};
}

std::vector<Json> bands_of(const Json& v, const std::string& path) {
  std::vector<Json> out;
  for (const auto& band : list_of(v, "bands", path)) out.push_back(band);
  return out;
}

std::vector<std::string> timestamps_of(const Json& v, const std::string& path) {
  std::vector<std::string> out;
  for (const auto& t : list_of(v, "timestamps", path)) out.push_back(json_str(t));
  return out;
}

// The file read through the JSON parser: every value becomes a Json first. This reading
// defines the results and the errors; the direct reader below must agree with it.
FileContent read_parsed(std::string_view text, const std::string& path,
                        const HrefResolve& resolve) {
  const Json doc = parse_json(text);
  const Json* format = doc.is_object() ? optional_key(doc, "format") : nullptr;
  if (format == nullptr || *format != kCollectionFormat) {
    throw ValueError("not a ZEMA collection: " + path);
  }
  const Json* version_value = optional_key(doc, "version");
  const std::string version = version_value ? json_str(*version_value) : std::string();
  if (!version.starts_with("1.")) {
    throw ValueError("unsupported ZEMA collection version: " + py_quote(version));
  }
  FileContent out;
  if (const Json* v = optional_key(doc, "crs")) out.crs = *v;
  if (const Json* v = optional_key(doc, "resolution")) out.resolution = resolution_of(*v, path);
  if (const Json* v = optional_key(doc, "bands")) out.bands = bands_of(*v, path);
  if (const Json* v = optional_key(doc, "timestamps")) out.timestamps = timestamps_of(*v, path);
  if (const Json* v = optional_key(doc, "members")) {
    for (const auto& item : list_of(*v, "members", path)) {
      out.members.push_back(member_of(item, resolve, path));
    }
  }
  return out;
}

// Reads a collection file in one pass straight into the member records, without a Json per
// value: the loading of a large collection is mostly its member list. It takes the form that
// the collection's own writer gives (and the same text spaced or ordered otherwise); anything
// else (escapes in the texts it reads itself, a repeated key, a number where a text stands, an
// error of any kind) makes it give up, and the file is read again by read_parsed, which
// gives the result or the error. Values it does not read itself (the grid, the bounds and
// unknown keys) go through parse_json one by one, so they are checked as read_parsed checks them.
class DirectReader {
 public:
  DirectReader(std::string_view text, const std::string& path, const HrefResolve& resolve)
      : s_(text), n_(text.size()), path_(path), resolve_(resolve) {}

  std::optional<FileContent> read() {
    try {
      FileContent out;
      if (!valid_utf8(s_) || s_.starts_with("\xEF\xBB\xBF")) return std::nullopt;
      document(out);
      return out;
    } catch (...) {
      return std::nullopt;
    }
  }

 private:
  struct GiveUp {};
  // A nested value this deep goes to read_parsed, whose depth limit counts from the top.
  static constexpr int kMaxDepth = 900;

  [[noreturn]] static void give_up() { throw GiveUp{}; }

  static bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  void ws() {
    while (i_ < n_ && is_ws(s_[i_])) ++i_;
  }
  bool at(char c) {
    ws();
    return i_ < n_ && s_[i_] == c;
  }
  void expect(char c) {
    if (!at(c)) give_up();
    ++i_;
  }
  // After a list element or an object member: true for a comma, false for the closing mark.
  bool more(char close) {
    ws();
    if (i_ < n_ && s_[i_] == ',') return ++i_, true;
    if (i_ < n_ && s_[i_] == close) return ++i_, false;
    give_up();
  }

  // A string without escapes, as the bytes between its quotes.
  std::string_view plain_string() {
    ws();
    if (i_ >= n_ || s_[i_] != '"') give_up();
    size_t j = i_ + 1;
    while (j < n_) {
      const auto c = static_cast<unsigned char>(s_[j]);
      if (c == '"') break;
      if (c == '\\' || c < 0x20) give_up();
      ++j;
    }
    if (j >= n_) give_up();
    const std::string_view out = s_.substr(i_ + 1, j - i_ - 1);
    i_ = j + 1;
    return out;
  }

  // The JSON number at i_, as parse_json tokenises it: an integer token sets `integer`
  // (within 64 signed bits, else give up), a float token returns its double.
  double number(int64_t& integer, bool& is_integer) {
    ws();
    const size_t start = i_;
    bool is_float = false;
    const size_t k = json_number_end(s_, start, is_float);
    if (k == std::string_view::npos) give_up();
    i_ = k;
    const std::string_view text = s_.substr(start, k - start);
    is_integer = !is_float;
    if (is_float) return decimal_to_double(text);
    if (std::from_chars(text.data(), text.data() + text.size(), integer).ec == std::errc()) {
      return static_cast<double>(integer);
    }
    uint64_t u = 0;
    if (text[0] != '-' &&
        std::from_chars(text.data(), text.data() + text.size(), u).ec == std::errc()) {
      is_integer = false;  // an int beyond int64: float() takes it, int() refuses it
      return static_cast<double>(u);
    }
    give_up();
  }
  double real() {
    int64_t integer = 0;
    bool is_integer = false;
    return number(integer, is_integer);
  }
  int64_t whole() {
    int64_t integer = 0;
    bool is_integer = false;
    number(integer, is_integer);
    if (!is_integer) give_up();
    return integer;
  }

  // Any value, read by parse_json from its extent in the text.
  Json any_value() {
    ws();
    const size_t start = i_;
    int depth = 0;
    while (i_ < n_) {
      const char c = s_[i_];
      if (c == '"') {
        size_t j = i_ + 1;
        while (j < n_ && s_[j] != '"') j += s_[j] == '\\' ? 2 : 1;
        if (j >= n_) give_up();
        i_ = j + 1;
        continue;
      }
      if (c == '{' || c == '[') {
        if (++depth > kMaxDepth) give_up();
      } else if (c == '}' || c == ']') {
        if (depth == 0) break;
        --depth;
      } else if (c == ',' && depth == 0) {
        break;
      }
      ++i_;
    }
    return parse_json(s_.substr(start, i_ - start));
  }

  void document(FileContent& out) {
    expect('{');
    bool format = false, version = false;
    std::vector<std::string_view> keys;
    if (!at('}')) {
      do {
        const std::string_view key = plain_string();
        if (std::find(keys.begin(), keys.end(), key) != keys.end()) give_up();
        keys.push_back(key);
        expect(':');
        if (key == "format") {
          if (plain_string() != kCollectionFormat) give_up();
          format = true;
        } else if (key == "version") {
          if (!plain_string().starts_with("1.")) give_up();
          version = true;
        } else if (key == "crs") {
          out.crs = any_value();
        } else if (key == "resolution") {
          out.resolution = resolution_of(any_value(), path_);
        } else if (key == "bands") {
          out.bands = bands_of(any_value(), path_);
        } else if (key == "timestamps") {
          out.timestamps = timestamps_of(any_value(), path_);
        } else if (key == "members") {
          members(out.members);
        } else {
          any_value();  // the bounds and unknown keys: checked, not kept
        }
      } while (more('}'));
    } else {
      ++i_;
    }
    ws();
    if (i_ != n_ || !format || !version) give_up();
  }

  void members(std::vector<Member>& out) {
    expect('[');
    if (at(']')) return void(++i_);
    do {
      out.push_back(member());
    } while (more(']'));
  }

  Member member() {
    enum : unsigned { kId = 1, kHref = 2, kBbox = 4, kShape = 8, kSize = 16, kModified = 32 };
    expect('{');
    Member m;
    std::string_view href;
    unsigned seen = 0;
    auto mark = [&](unsigned bit) {
      if (seen & bit) give_up();
      seen |= bit;
    };
    if (at('}')) give_up();
    do {
      const std::string_view key = plain_string();
      expect(':');
      if (key == "id") {
        mark(kId);
        m.id = plain_string();
      } else if (key == "href") {
        mark(kHref);
        href = plain_string();
      } else if (key == "bbox") {
        mark(kBbox);
        expect('[');
        for (size_t k = 0; k < 4; ++k) {
          if (k) expect(',');
          m.bbox[k] = real();
        }
        expect(']');
      } else if (key == "shape") {
        mark(kShape);
        m.shape.reserve(4);
        expect('[');
        if (at(']')) {
          ++i_;
        } else {
          do {
            m.shape.push_back(whole());
          } while (more(']'));
        }
      } else if (key == "size_bytes") {
        mark(kSize);
        m.size_bytes = whole();
      } else if (key == "modified_ns") {
        mark(kModified);
        m.modified_ns = whole();
      } else {
        any_value();
      }
    } while (more('}'));
    if ((seen & (kId | kHref | kBbox | kShape)) != (kId | kHref | kBbox | kShape)) give_up();
    m.href = absolute_href(href) ? std::string(href) : resolve_(href);
    return m;
  }

  std::string_view s_;
  size_t n_;
  size_t i_ = 0;
  const std::string& path_;
  const HrefResolve& resolve_;
};

}  // namespace

CollectionFileContent read_collection_parsed(std::string_view text, const std::string& path,
                                             const HrefResolve& resolve) {
  return read_parsed(text, path, resolve);
}

std::optional<CollectionFileContent> read_collection_direct(std::string_view text,
                                                            const std::string& path,
                                                            const HrefResolve& resolve) {
  return DirectReader(text, path, resolve).read();
}

CollectionFileContent read_collection_text(std::string_view text, const std::string& path,
                                           const HrefResolve& resolve) {
  if (std::optional<CollectionFileContent> c = read_collection_direct(text, path, resolve)) {
    return std::move(*c);
  }
  return read_collection_parsed(text, path, resolve);
}

}  // namespace zema::dataset
