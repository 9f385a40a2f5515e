// The collection's members and plain parts: its constants, the member record, and the
// stateless helpers that its constructor, membership and file code share (member path
// expansion, path keys and stored hrefs, footprints, CRS comparison, the memory budget of
// open members, byte texts).
// Stateless functions; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zema/base/json.h"
#include "zema/format/meta.h"

namespace zema::dataset {

inline constexpr const char* kCollectionFormat = "zema_collection";
inline constexpr const char* kCollectionVersion = "1.0";
inline constexpr int64_t kGiB = int64_t{1} << 30;
// Largest collection file load reads (64 MiB, the cap of a container's meta.json): about
// 200,000 members as save writes them (some 350 bytes each).
inline constexpr uint64_t kMaxCollectionFileBytes = uint64_t{64} << 20;

// One member container as the collection keeps it and writes it to its file.
struct Member {
  std::string id;    // the file's stem, or the id a collection file stored
  std::string href;  // absolute, resolved path of the container file
  std::array<double, 4> bbox{};  // west, south, east, north in the collection CRS
  std::vector<int64_t> shape;    // the cube's shape as its metadata lists it
  int64_t size_bytes = 0;        // the file's size when recorded
  int64_t modified_ns = 0;       // its modification time (ns since the epoch) when recorded

  // {"id", "href", "bbox", "shape", "size_bytes", "modified_ns"} in that order.
  Json to_dict() const;
  bool operator==(const Member&) const = default;
};

// ---- memory budget ----

// Available physical memory in bytes: GlobalMemoryStatusEx on Windows, then sysconf's
// available pages times the page size, else 4 GiB.
int64_t available_memory_bytes();

// A memory limit as the caller gave it. The binding sorts a Python value into these kinds;
// anything but none, a boolean and an integer arrives as its str() and repr().
struct MemoryLimitArg {
  enum class Kind { kNone, kBool, kInteger, kOther };
  Kind kind = Kind::kNone;
  int64_t integer = 0;  // kInteger within 64 bits
  int big_sign = 0;     // kInteger beyond 64 bits: its sign (+1 or -1), else 0
  std::string text;     // kOther: str(value)
  std::string repr;     // kOther: repr(value), for the "invalid memory_limit" message
};

// max(256 MiB, min(available / 4, 8 GiB)).
int64_t default_memory_limit(int64_t available);

// Bytes of a limit: none gives default_memory_limit(available()); TypeError for a boolean;
// ValueError "memory_limit must be positive" for a value of 0 or less; a text with a unit
// ("4 GiB", "1.5 gb"; case and blanks ignored) or a whole number. A limit past 2^63 - 1 bytes
// is a ValueError naming the bound, never a wrapped number.
int64_t parse_memory_limit(const MemoryLimitArg& value,
                           const std::function<int64_t()>& available = available_memory_bytes);

// "5.00 GiB", "117.7 MiB", "1.5 KiB" or "1023 B".
std::string format_bytes(int64_t value);

// ---- paths ----

// The container files that `items` name (files, folders, shell patterns), made absolute with
// links resolved, without duplicates (exact text: two spellings that differ in letter case
// are two files here), sorted by case-folded text, ties by the exact text. Files without the
// .zema suffix are dropped, and so are the temporary files of writes that folders and
// patterns turn up (format::is_temporary_name); a named file need not exist. File-system
// errors pass on.
std::vector<std::string> as_paths(const std::vector<std::string>& items);

// `path` absolute (against the working folder) and normalised lexically, links not followed:
// the one text under which the collection knows a member's file.
std::string path_key(const std::string& path);

// `path` absolute with symbolic links resolved; a missing tail is kept as written.
std::string resolved_path(const std::string& path);

// What the collection file stores as a member's href: the path relative to `base` when it
// lies inside `base`, else the path as given.
std::string serialize_href(const std::string& path, const std::string& base);

// ---- metadata ----

// The axis-aligned envelope of the four outer pixel corners. CoordinateError "collection
// members must contain a geospatial transform" without a transform; the axis lookups' errors.
std::array<double, 4> meta_bbox(const format::Meta& meta);

// Whether two CRS texts (null for none) name one system: equal texts are; otherwise both are
// parsed without file or network access and compared; a text that does not parse is not
// the same as anything but itself.
bool same_crs(const std::optional<std::string>& left, const std::optional<std::string>& right);

// Python's repr of a float pair or quadruple: "(30.0, 30.0)".
std::string float_tuple_repr(const double* values, size_t n);

}  // namespace zema::dataset
