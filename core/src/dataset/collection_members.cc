/*
 * Turns what a caller gives for a collection into checked values: a memory limit into bytes,
 * files, folders and patterns into a sorted list of container paths, and a member's metadata into
 * a bounding box. Paths take two forms: a resolved one that follows links and is used to drop
 * duplicates, and a lexical one that serves as a key. Functions keep no state between calls. Bad
 * limits, missing transforms and unreadable folders raise errors, while a CRS text that cannot be
 * parsed just compares as different.
 */
#include "zema/dataset/collection_members.h"

#include <fnmatch.h>
#include <glob.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <string_view>
#include <system_error>
#include <unordered_map>

#ifdef _WIN32
#include <windows.h>
#endif

#include <cpl_error.h>
#include <ogr_spatialref.h>

#include "zema/base/error.h"
#include "zema/base/number_text.h"
#include "zema/dataset/dataset.h"
#include "zema/format/container_writer.h"

namespace zema::dataset {

namespace fs = std::filesystem;

Json Member::to_dict() const {
  Json out = Json::object();
  out["id"] = id;
  out["href"] = href;
  out["bbox"] = Json::array({bbox[0], bbox[1], bbox[2], bbox[3]});
  out["shape"] = Json(shape);
  out["size_bytes"] = size_bytes;
  out["modified_ns"] = modified_ns;
  return out;
}

// ---- memory budget ----

int64_t available_memory_bytes() {
#ifdef _WIN32
  MEMORYSTATUSEX status;
  status.dwLength = sizeof(status);
  if (GlobalMemoryStatusEx(&status) != 0) return static_cast<int64_t>(status.ullAvailPhys);
#endif
  // sysconf gives -1 for a value it cannot supply; 4 GiB is then assumed, which leads to a default
  // limit of 1 GiB.
  const long pages = sysconf(_SC_AVPHYS_PAGES);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  if (pages < 0 || page_size < 0) return 4 * kGiB;
  return static_cast<int64_t>(pages) * static_cast<int64_t>(page_size);
}

// A quarter of the available memory, held between 256 MiB and 8 GiB. With 16 GiB available the
// limit is 4 GiB, and with 100 GiB the quarter of 25 GiB is cut to 8 GiB. The floor applies even
// where it exceeds what is available.
int64_t default_memory_limit(int64_t available) {
  return std::max<int64_t>(int64_t{256} << 20, std::min(available / 4, 8 * kGiB));
}

namespace {

constexpr const char* kMaxLimitMessage =
    "memory_limit must be at most 9223372036854775807 bytes; give a smaller limit";

[[noreturn]] void not_positive() { throw ValueError("memory_limit must be positive"); }

bool py_blank(char c) {
  // The ASCII characters str.strip() removes.
  return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f');
}

// A suffix in lower case, as it is compared with text already folded and stripped of spaces, and
// the bytes that one such unit stands for.
struct Unit {
  std::string_view suffix;
  double multiplier;
};
// Longest suffix first, so "4gib" is gibibytes and never "4gi" bytes.
constexpr Unit kUnits[] = {{"kib", 1024.0}, {"mib", 1048576.0}, {"gib", 1073741824.0},
                           {"kb", 1e3},     {"mb", 1e6},        {"gb", 1e9},
                           {"b", 1.0}};

// Takes the text in front of a unit suffix and returns whole bytes, dropping any fraction: "1.5b"
// gives 1. The order of the checks matters. NaN is not <= 0, so it passes the first test and needs
// its own before the cast, and an infinite product must be caught before the range check to get
// its own message.
int64_t with_unit(std::string_view number, double multiplier) {
  const auto value = float_of_text(number);
  if (!value) {
    throw ValueError("could not convert string to float: " + py_quote(std::string(number)));
  }
  if (*value <= 0) not_positive();
  const double bytes = *value * multiplier;
  if (std::isnan(bytes)) throw ValueError("cannot convert float NaN to integer");
  if (std::isinf(bytes)) throw OverflowError("cannot convert float infinity to integer");
  // 2^63 - 1 has no exact double, so the bound is 2^63 itself. Any double below it fits in
  // int64_t, and casting one at or above it would be undefined.
  if (bytes >= 9223372036854775808.0) throw ValueError(kMaxLimitMessage);
  return static_cast<int64_t>(bytes);
}

}  // namespace

// Returns a limit in bytes or throws. The callback that measures memory runs just for kNone, so an
// explicit limit costs no system query.
int64_t parse_memory_limit(const MemoryLimitArg& value,
                           const std::function<int64_t()>& available) {
  using Kind = MemoryLimitArg::Kind;
  switch (value.kind) {
    case Kind::kNone:
      return default_memory_limit(available());
    case Kind::kBool:
      throw TypeError("memory_limit must be a byte count or a string such as '4 GiB'");
    case Kind::kInteger:
      // A non-zero big_sign marks an integer too large for the 64-bit field and gives its sign. It
      // has to be looked at first, because value.integer does not hold the number then.
      if (value.big_sign > 0) throw ValueError(kMaxLimitMessage);
      if (value.big_sign < 0 || value.integer <= 0) not_positive();
      return value.integer;
    case Kind::kOther:
      break;
  }
  std::string_view s = value.text;
  while (!s.empty() && py_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && py_blank(s.back())) s.remove_suffix(1);
  // Spaces inside the text are dropped as well, so "4 G i B" becomes "4gib". Other blanks inside
  // it stay and make the number malformed.
  std::string text;
  for (char c : s) {
    if (c != ' ') text.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  // The first suffix that fits decides, and there is no return to the loop after a bad number.
  // "4pb" ends in "b", so "4p" is handed on and refused as a float.
  for (const Unit& unit : kUnits) {
    if (text.ends_with(unit.suffix)) {
      return with_unit(std::string_view(text).substr(0, text.size() - unit.suffix.size()),
                       unit.multiplier);
    }
  }
  // Without a unit the text must be a whole number of bytes: "123" is accepted, "1.5" is
  // malformed.
  const IntText whole = int_of_text(text);
  if (whole.fault == IntTextFault::kMalformed) {
    throw ValueError("invalid memory_limit: " + value.repr);
  }
  if (whole.fault == IntTextFault::kOutOfRange) {
    // The number did not fit in 64 bits, so its value is not available; the minus sign in the text
    // tells which message applies.
    if (text.find('-') != std::string::npos) not_positive();
    throw ValueError(kMaxLimitMessage);
  }
  if (whole.value <= 0) not_positive();
  return whole.value;
}

// The unit is chosen from the exact value before rounding, so 1048575 prints as "1024.0 KiB" and
// not as "1.0 MiB". Negative values fall through to plain bytes.
std::string format_bytes(int64_t value) {
  char buf[64];
  const double v = static_cast<double>(value);
  if (value >= kGiB) {
    std::snprintf(buf, sizeof buf, "%.2f GiB", v / 1073741824.0);
  } else if (value >= 1048576) {
    std::snprintf(buf, sizeof buf, "%.1f MiB", v / 1048576.0);
  } else if (value >= 1024) {
    std::snprintf(buf, sizeof buf, "%.1f KiB", v / 1024.0);
  } else {
    std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(value));
  }
  return buf;
}

// ---- paths ----

namespace {

// An item with any of these characters is treated as a pattern, even if a file of that literal
// name exists.
bool has_wildcard(const std::string& s) { return s.find_first_of("*?[") != std::string::npos; }

// Path.suffix of the last component: from its last dot, unless the dot leads or ends it.
std::string lower_suffix(const std::string& path) {
  // ".hidden.ZEMA" gives ".zema", while ".zema" and "a." give an empty text.
  const std::string name = fs::path(path).filename().string();
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {};
  std::string out = name.substr(dot);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string folded(const std::string& s) {
  std::string out = s;
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Appends the paths that match. A pattern without matches adds nothing and is no error.
void add_matches(const std::string& pattern, std::vector<std::string>& out) {
  glob_t g{};
  // Backslashes are ordinary characters, as in Python's fnmatch; unreadable folders are
  // skipped the way Python's glob skips them.
  if (glob(pattern.c_str(), GLOB_NOESCAPE, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) {
      if (!format::is_temporary_name(fs::path(g.gl_pathv[i]).filename().native())) {
        out.emplace_back(g.gl_pathv[i]);
      }
    }
  }
  // Runs whether glob succeeded or not, since a failed call may have stored some paths already; g
  // starts zeroed so that this is valid.
  globfree(&g);
}

// A folder's entries share its resolved form, so only an entry that is a link is resolved on
// its own; those arrive in `out`, the others in `resolved`.
void add_folder(const std::string& folder, std::vector<std::string>& out,
                std::vector<std::string>& resolved) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) throw_os_error(ec.value(), folder);
  std::string base = resolved_path(folder);
  // The root folder already ends in a slash, and a second one would make its entries differ from
  // the same paths resolved singly.
  if (base.back() != '/') base += '/';
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw_os_error(ec.value(), folder);
    const std::string name = it->path().filename().string();
    // ".zema" alone has no suffix and is no container name; a write's temporary file is
    // none either, even where its name ends in ".zema".
    if (name.size() <= 5 || fnmatch("*.zema", name.c_str(), 0) != 0) continue;
    if (format::is_temporary_name(name)) continue;
    std::error_code link_ec;
    // If the link check itself fails, the entry is treated like a link and resolved on its own.
    if (it->is_symlink(link_ec) || link_ec) {
      out.push_back((fs::path(folder) / name).string());
    } else {
      resolved.push_back(base + name);
    }
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops before its own
  // check sees the error. Without this line a listing cut short would pass for a complete one.
  if (ec) throw_os_error(ec.value(), folder);
}

}  // namespace

// Expands the items, keeps names ending in .zema, and returns resolved paths without duplicates in
// a fixed order. The order of the items does not affect the result.
std::vector<std::string> as_paths(const std::vector<std::string>& items) {
  std::vector<std::string> found, found_resolved;
  for (const auto& item : items) {
    if (has_wildcard(item)) {
      add_matches(item, found);
      continue;
    }
    std::error_code ec;
    // A path that is missing or cannot be examined counts as no folder and is kept as a file name,
    // so its absence has to be noticed by whoever opens it.
    if (!item.empty() && fs::is_directory(item, ec)) {
      add_folder(item, found, found_resolved);
    } else {
      found.push_back(item);
    }
  }
  std::vector<std::string> resolved;
  std::unordered_map<std::string, size_t> seen;
  // The key is copied into the map before r is moved into the list; only the first sighting of a
  // path is kept.
  auto take = [&](std::string r) {
    if (seen.emplace(r, resolved.size()).second) resolved.push_back(std::move(r));
  };
  for (const auto& path : found) {
    // The suffix is tested on the name as given, before links are followed, so a link named x.zema
    // counts whatever its target is called.
    if (lower_suffix(path) == ".zema") take(resolved_path(path));
  }
  for (auto& path : found_resolved) take(std::move(path));
  std::vector<std::pair<std::string, std::string>> keyed;
  keyed.reserve(resolved.size());
  // folded(r) builds its own string before the pair takes over r, so the order in which the
  // arguments are evaluated does not matter.
  for (auto& r : resolved) keyed.emplace_back(folded(r), std::move(r));
  // Ties of folded text (a.zema beside A.zema) go by the exact text, not by the order in
  // which the folder happened to list them.
  std::sort(keyed.begin(), keyed.end());
  std::vector<std::string> out;
  out.reserve(keyed.size());
  for (auto& [key, path] : keyed) out.push_back(std::move(path));
  return out;
}

namespace {

// An absolute path that lexical normalisation leaves as it is: no empty, "." or ".."
// component and no trailing separator. Most keys are of hrefs that are already so.
bool normal_absolute(const std::string& p) {
  if (p.size() < 2 || p[0] != '/' || p.back() == '/') return false;
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '/') continue;
    // Each slash starts a component that runs to the next slash or to the end. In "/a//b" the
    // second slash starts an empty one, so the path is not normal.
    const size_t end = p.find('/', i + 1);
    const std::string_view part =
        std::string_view(p).substr(i + 1, (end == std::string::npos ? p.size() : end) - i - 1);
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}

}  // namespace

std::string path_key(const std::string& path) {
#ifdef _WIN32
  std::string key = absolute_path(path);
  for (char& c : key) c = c == '/' ? '\\' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key;
#else
  // Works on the text alone and follows no links, so two links to one file keep two keys. The
  // shortcut avoids rebuilding a path that is already normal.
  return normal_absolute(path) ? path : absolute_path(path);
#endif
}

std::string resolved_path(const std::string& path) {
  const fs::path abs = fs::path(absolute_path(path));
  std::error_code ec;
  // weakly_canonical resolves the part that exists and normalises the rest, so a missing file
  // still gets a path. If it fails, the absolute path is used unresolved.
  fs::path r = fs::weakly_canonical(abs, ec);
  if (ec) return abs.string();
  std::string out = r.string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Gives a path relative to base when it lies below it, and otherwise the path exactly as passed
// in.
std::string serialize_href(const std::string& path, const std::string& base) {
  const fs::path rel = fs::path(absolute_path(path)).lexically_relative(absolute_path(base));
  const std::string text = rel.string();
  if (text.empty()) return path;
  // The separator is part of the test so that a folder named "..x" below base is not mistaken for
  // a step upwards.
  const std::string up = std::string("..") + static_cast<char>(fs::path::preferred_separator);
  if (text == ".." || text.starts_with(up)) return path;
  return text;
}

// ---- metadata ----

std::array<double, 4> meta_bbox(const format::Meta& meta) {
  if (!meta.transform) throw CoordinateError("collection members must contain a geospatial transform");
  const int64_t width = meta.width();
  const int64_t height = meta.height();
  return meta.transform->bounds(height, width, format::BoundsRule::kCorners);
}

bool same_crs(const std::optional<std::string>& left, const std::optional<std::string>& right) {
  // Equal texts match without being parsed, even when they are no valid CRS; two absent ones match
  // as well.
  if (left == right) return true;
  if (!left || !right) return false;
  // CRS texts come from member files and collection files: no file or network is read for
  // them, so a text naming a file is simply not understood.
  CPLPushErrorHandler(CPLQuietErrorHandler);
  OGRSpatialReference a, b;
  const CSLConstList limits = OGRSpatialReference::SET_FROM_USER_INPUT_LIMITATIONS_get();
  const bool parsed = a.SetFromUserInput(left->c_str(), limits) == OGRERR_NONE &&
                      b.SetFromUserInput(right->c_str(), limits) == OGRERR_NONE;
  const bool same = parsed && a.IsSame(&b);
  // Clears the error state left by a failed parse, so that later code does not take it for its
  // own; the pop then restores the caller's handler.
  CPLErrorReset();
  CPLPopErrorHandler();
  return same;
}

std::string float_tuple_repr(const double* values, size_t n) {
  std::string out = "(";
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ", ";
    out += float_repr(values[i]);
  }
  return out + ")";
}

}  // namespace zema::dataset
