/*
 * Reads, checks and writes the JSON manifest that lists a dataset's chunks, and finds the chunks
 * that a range or a point touches. Parsing goes from the grid to the chunk entries, the halo
 * widths and total, and then to checks that need all of these together. Cells without a chunk come
 * either from a list kept in the manifest or, when there is none, from the grid minus the cells
 * named by chunk ids. That derived form stays compact: it stores the present cells in sorted order
 * and computes a missing one on request. Damaged input ends in a ValueError that names the path at
 * fault.
 */
#include "zema/format/manifest.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "zema/base/error.h"
#include "zema/base/json.h"

namespace zema::format {
namespace {

constexpr const char* kWhere = "manifest.json";
// The order carries meaning: a name's position here is its position in a three-index id.
constexpr std::string_view kCanonicalAxes[] = {"time", "y", "x"};

// Declared noreturn so that callers can go on to use the value right after the check, with no else
// branch.
[[noreturn]] void bad_value(const std::string& path, const char* expected, const Json& got) {
  JsonWriteOptions text;
  // Keeps non-ASCII text from the manifest readable in the message instead of escaping it.
  text.ensure_ascii = false;
  throw ValueError(
      fmt::format("{}: {} must be {}, got {}.", kWhere, path, expected, dump_json(got, text)));
}

int64_t read_int(const Json& v, const std::string& path, int64_t min_value) {
  // The type is tested first, so the value is only converted once it is known to be an integer.
  if (!v.is_number_integer() || v.get<int64_t>() < min_value) {
    bad_value(path, min_value == 0 ? "a non-negative integer" : "an integer", v);
  }
  return v.get<int64_t>();
}

// An optional integer key: absent or null gives `fallback`.
int64_t read_opt_int(const Json& obj, const char* key, const std::string& path, int64_t fallback) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return fallback;
  // A key that is present gets no leniency: a wrong type or a negative number throws and does not
  // turn into the fallback.
  return read_int(*it, path + "." + key, 0);
}

// The reference points into obj and lives only as long as it does. A null value counts as present
// here, so its type is left for the caller to check.
const Json& require(const Json& obj, const char* key, const std::string& path) {
  const auto it = obj.find(key);
  if (it == obj.end()) {
    throw ValueError(fmt::format("{}: {} lacks the required key '{}'.", kWhere, path, key));
  }
  return *it;
}

// Chunks and missing cells share this reader. For a missing cell, file and size_bytes are not
// looked at and keep their defaults.
ChunkEntry read_entry(const Json& v, const std::string& path, bool is_missing) {
  if (!v.is_object()) bad_value(path, "an object", v);
  ChunkEntry e;
  const Json& id = require(v, "id", path);
  if (!id.is_array()) bad_value(path + ".id", "a list of non-negative integers", id);
  for (size_t i = 0; i < id.size(); ++i) {
    // Refusing negative indices here is what lets check_chunk_ids test the upper limit alone.
    e.id.push_back(read_int(id[i], fmt::format("{}.id[{}]", path, i), 0));
  }
  if (const auto it = v.find("bounds"); it != v.end() && !it->is_null()) {
    if (!it->is_object()) bad_value(path + ".bounds", "an object", *it);
    for (const auto& [axis, pair] : it->items()) {
      const std::string where = fmt::format("{}.bounds['{}']", path, axis);
      // The order of the tests matters: the size is known to be 2 before the elements are indexed,
      // and both are integers before they are compared. An empty range such as [4, 4] is accepted,
      // [5, 4] is not.
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number_integer() ||
          !pair[1].is_number_integer() || pair[0].get<int64_t>() < 0 ||
          pair[0].get<int64_t>() > pair[1].get<int64_t>()) {
        bad_value(where, "a pair [first, end] of integers with 0 <= first <= end", pair);
      }
      e.bounds.push_back({axis, pair[0].get<int64_t>(), pair[1].get<int64_t>()});
    }
  }
  if (!is_missing) {
    const Json& file = require(v, "file", path);
    if (!file.is_string() || file.get_ref<const std::string&>().empty()) {
      bad_value(path + ".file", "a non-empty text", file);
    }
    e.file = file.get<std::string>();
    e.size_bytes = read_opt_int(v, "size_bytes", path, 0);
  }
  return e;
}

Json entry_json(const ChunkEntry& e, bool is_missing) {
  Json out = Json::object();
  out["id"] = e.id;
  // A chunk gets a bounds object even when it is empty, while a missing cell without bounds is
  // written as its id alone, for example {"id": [0, 3]}.
  if (!is_missing || !e.bounds.empty()) {
    Json bounds = Json::object();
    for (const AxisRange& r : e.bounds) bounds[r.axis] = Json::array({r.first, r.end});
    out["bounds"] = std::move(bounds);
  }
  if (!is_missing) {
    out["file"] = e.file;
    out["size_bytes"] = e.size_bytes;
  }
  return out;
}

// Where along an entry's id the index of grid axis `k` of `n_grid` sits: the grid's own
// order when the id has one index per grid axis, else the time, y, x order of full ids.
std::optional<size_t> id_position(const std::string& axis, size_t k, size_t n_grid,
                                  size_t id_size) {
  // Takes precedence over the fixed order: with three grid axes, a three-index id follows the grid
  // whatever the axes are called. With a grid of only y and x, the id [0, 4, 7] uses the names
  // instead, giving position 1 for y and 2 for x.
  if (id_size == n_grid) return k;
  if (id_size != std::size(kCanonicalAxes)) return std::nullopt;
  for (size_t i = 0; i < std::size(kCanonicalAxes); ++i) {
    if (kCanonicalAxes[i] == axis) return i;
  }
  return std::nullopt;
}

// Cells of the grid, 0 for an empty grid or one with an empty axis. Throws ValueError past
// kMaxGridCells, which also keeps the product inside 64 bits.
int64_t grid_cells(const std::vector<std::pair<std::string, AxisChunking>>& grid) {
  // Without this the empty product would be 1, and a manifest with no grid would seem to have one
  // cell.
  if (grid.empty()) return 0;
  int64_t cells = 1;
  for (const auto& [axis, c] : grid) {
    if (c.n <= 0) return 0;
    // Dividing tests the product before it is formed. If the limit were 100, then 30 cells times 4
    // is refused because 30 > 100/4 = 25, while 25 times 4 just fits.
    if (c.n > kMaxGridCells || cells > kMaxGridCells / c.n) {
      throw ValueError(fmt::format(
          "{}: the chunk grid has more than {} cells; a grid this large is not supported.", kWhere,
          kMaxGridCells));
    }
    cells *= c.n;
  }
  return cells;
}

// Row-major indices of the grid cells the chunks' ids name, those inside the grid only,
// ascending and each once.
std::vector<int64_t> present_cells(const std::vector<std::pair<std::string, AxisChunking>>& grid,
                                   const std::vector<ChunkEntry>& chunks) {
  std::vector<int64_t> present;
  for (const ChunkEntry& e : chunks) {
    int64_t cell = 0;
    size_t k = 0;
    for (; k < grid.size(); ++k) {
      // Ids that do not fit the grid are skipped rather than reported, because build accepts
      // chunks without checking their ids.
      const auto pos = id_position(grid[k].first, k, grid.size(), e.id.size());
      if (!pos || e.id[*pos] < 0 || e.id[*pos] >= grid[k].second.n) break;
      // Folds the indices with the last axis varying fastest: in a 2 by 3 by 4 grid, [1, 2, 3]
      // becomes (1*3 + 2)*4 + 3 = 23. MissingCells::operator[] undoes exactly this order.
      cell = cell * grid[k].second.n + e.id[*pos];  // below kMaxGridCells: no overflow
    }
    // True only if no axis broke out of the loop. An empty grid would pass at once with cell 0,
    // but derived_missing returns before calling this for a grid without cells.
    if (k == grid.size()) present.push_back(cell);
  }
  std::sort(present.begin(), present.end());
  // unique drops only neighbouring repeats, so it depends on the sort before it.
  present.erase(std::unique(present.begin(), present.end()), present.end());
  return present;
}

// Each listed chunk owns one cell of the grid: ids outside it, or one id listed many times,
// would let a small manifest stand for any number of chunk readers over the same pixels.
void check_chunk_ids(const std::vector<std::pair<std::string, AxisChunking>>& grid,
                     const std::vector<ChunkEntry>& chunks) {
  auto id_text = [](const ChunkEntry& e) { return fmt::format("[{}]", fmt::join(e.id, ", ")); };
  // Without a grid there is nothing to place ids in, so only the search for repeated ids below
  // applies.
  if (!grid.empty()) {
    for (size_t i = 0; i < chunks.size(); ++i) {
      const ChunkEntry& e = chunks[i];
      for (size_t k = 0; k < grid.size(); ++k) {
        const auto& [axis, c] = grid[k];
        const auto pos = id_position(axis, k, grid.size(), e.id.size());
        if (!pos) {
          throw ValueError(fmt::format(
              "{}: chunks[{}].id {} has {} indices, where the chunk grid's {} axes need one each "
              "(or time, y and x); the manifest is damaged.",
              kWhere, i, id_text(e), e.id.size(), grid.size()));
        }
        if (e.id[*pos] >= c.n) {
          throw ValueError(fmt::format(
              "{}: chunks[{}].id {} lies outside the chunk grid: its {} index {} is not below "
              "the grid's {}; the manifest is damaged.",
              kWhere, i, id_text(e), axis, e.id[*pos], c.n));
        }
      }
    }
  }
  // Positions are sorted instead of the chunks, which keeps the manifest's order and lets the
  // error name the original places. The stable sort puts the earlier of two equal ids first, so
  // the message reads chunks[2] and chunks[5], not the reverse.
  std::vector<size_t> order(chunks.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return chunks[a].id < chunks[b].id; });
  for (size_t k = 1; k < order.size(); ++k) {
    if (chunks[order[k]].id == chunks[order[k - 1]].id) {
      throw ValueError(fmt::format(
          "{}: chunks[{}] and chunks[{}] both have the id {}; each chunk is listed once, so "
          "the manifest is damaged.",
          kWhere, order[k - 1], order[k], id_text(chunks[order[k]])));
    }
  }
}

int64_t total_size(const std::vector<ChunkEntry>& chunks) {
  int64_t total = 0;
  for (const ChunkEntry& e : chunks) {
    // The builtin reports the overflow without undefined behaviour, where a plain signed sum would
    // have it.
    if (__builtin_add_overflow(total, e.size_bytes, &total)) {
      throw ValueError(
          fmt::format("{}: the chunks' size_bytes add up to more than {}; the manifest is damaged.",
                      kWhere, std::numeric_limits<int64_t>::max()));
    }
  }
  return total;
}

int64_t saturating_add(int64_t a, int64_t b) {
  int64_t out;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  // A sum overflows only when both operands have the same sign, so the sign of b tells which end
  // was passed.
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

int64_t saturating_sub(int64_t a, int64_t b) {
  int64_t out;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  // Subtracting a negative b moves upwards, so the limits are swapped compared with
  // saturating_add.
  return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// These axes are widened by overlap and "time" by t_overlap; other axes have no halo.
bool is_spatial(std::string_view axis) { return axis == "y" || axis == "x"; }

}  // namespace

// Returns the first range for the axis, or null when the entry has none, which the lookups treat
// as no restriction. The pointer is into bounds and goes stale when that vector changes.
const AxisRange* ChunkEntry::bound(std::string_view axis) const {
  for (const AxisRange& r : bounds) {
    if (r.axis == axis) return &r;
  }
  return nullptr;
}

// Null when the grid has no such axis; otherwise a pointer into chunk_grid, valid until that is
// modified.
const AxisChunking* Manifest::axis(std::string_view name) const {
  for (const auto& [axis, c] : chunk_grid) {
    if (axis == name) return &c;
  }
  return nullptr;
}

// Takes both lists over by move and computes the total from the chunks. No missing list is set, so
// missing cells are derived from the grid. Ids are not compared with the grid here, unlike in
// from_json.
Manifest Manifest::build(std::vector<std::pair<std::string, AxisChunking>> chunk_grid,
                         std::vector<ChunkEntry> chunks) {
  Manifest m;
  m.chunk_grid = std::move(chunk_grid);
  m.chunks = std::move(chunks);
  m.total_size_bytes = total_size(m.chunks);
  // Called only for its exception when the grid has too many cells; the count is not needed.
  grid_cells(m.chunk_grid);
  return m;
}

// Needs i from 0 up to, but not including, size(). In a 2 by 3 grid with cells 1, 2 and 4 present,
// the missing cells are 0, 3 and 5. For i = 1 the counts before the present cells are 1, 1 and 2,
// so the search stops at lo = 2, the cell is 1 + 2 = 3 and the id is [1, 0].
ChunkEntry MissingCells::operator[](int64_t i) const {
  // Before present_[k] lie present_[k] - k missing cells, a count that never decreases with
  // k; the i-th missing cell follows every present cell with at most i missing before it.
  size_t lo = 0, hi = present_.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (present_[mid] - static_cast<int64_t>(mid) <= i) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  int64_t cell = i + static_cast<int64_t>(lo);
  ChunkEntry e;
  e.id.resize(extent_.size());
  // Peels indices off from the last axis to the first. The test decrements k before the body runs,
  // which lets an unsigned counter reach 0 without wrapping.
  for (size_t k = extent_.size(); k-- > 0;) {
    e.id[k] = cell % extent_[k];
    cell /= extent_[k];
  }
  return e;
}

MissingCells Manifest::derived_missing() const {
  MissingCells out;
  out.cells_ = grid_cells(chunk_grid);
  // A grid without cells leaves the extents and present cells empty; nothing can be missing from
  // it.
  if (out.cells_ == 0) return out;
  for (const auto& [axis, c] : chunk_grid) out.extent_.push_back(c.n);
  // Must stay sorted and free of repeats, since operator[] runs a binary search over it and counts
  // each element as one cell.
  out.present_ = present_cells(chunk_grid, chunks);
  return out;
}

std::vector<ChunkEntry> Manifest::missing() const {
  // A list in the manifest wins even if it is empty, so an empty list means nothing is missing and
  // is not replaced by derived cells.
  if (listed_missing) return *listed_missing;
  const MissingCells cells = derived_missing();
  std::vector<ChunkEntry> out;
  // This holds an entry for every missing cell of the grid; missing_count gives the number without
  // building them.
  out.reserve(static_cast<size_t>(cells.size()));
  for (int64_t i = 0; i < cells.size(); ++i) out.push_back(cells[i]);
  return out;
}

int64_t Manifest::missing_count() const {
  if (listed_missing) return static_cast<int64_t>(listed_missing->size());
  return derived_missing().size();
}

bool Manifest::operator==(const Manifest& o) const {
  if (chunk_grid != o.chunk_grid || chunks != o.chunks || overlap != o.overlap ||
      t_overlap != o.t_overlap || total_size_bytes != o.total_size_bytes) {
    return false;
  }
  // Two derived lists follow from equal grids and chunks; otherwise compare the cells one by
  // one, never enumerating a derived list whole.
  if (!listed_missing && !o.listed_missing) return true;
  if (listed_missing && o.listed_missing) return *listed_missing == *o.listed_missing;
  const std::vector<ChunkEntry>& listed = listed_missing ? *listed_missing : *o.listed_missing;
  // Exactly one side has a list at this point, so the derived cells come from the other one. The
  // grids and chunks were already found equal above.
  const MissingCells derived = (listed_missing ? o : *this).derived_missing();
  // Also keeps the index in the loop below within the derived cells.
  if (static_cast<int64_t>(listed.size()) != derived.size()) return false;
  for (size_t i = 0; i < listed.size(); ++i) {
    if (!(listed[i] == derived[static_cast<int64_t>(i)])) return false;
  }
  return true;
}

Manifest Manifest::from_json(std::string_view text) {
  const Json root = parse_json(text);
  if (!root.is_object()) bad_value("the top level", "an object", root);
  // A manifest without a version counts as version 1. The check comes before the other fields are
  // read, so a newer layout is met with the upgrade message and not with a complaint about some
  // field.
  const int64_t version = read_opt_int(root, "manifest_version", "the top level", 1);
  if (version > kManifestVersion) {
    throw ValueError(fmt::format(
        "{} has manifest_version {}, newer than the {} this zemakit reads; upgrade zemakit.",
        kWhere, version, kManifestVersion));
  }
  Manifest m;
  if (const auto it = root.find("chunk_grid"); it != root.end() && !it->is_null()) {
    if (!it->is_object()) bad_value("chunk_grid", "an object", *it);
    for (const auto& [axis, v] : it->items()) {
      const std::string path = fmt::format("chunk_grid['{}']", axis);
      if (!v.is_object()) bad_value(path, "an object", v);
      AxisChunking c;
      c.n = read_int(require(v, "n", path), path + ".n", 0);
      if (const auto r = v.find("regular"); r != v.end() && !r->is_null()) {
        if (!r->is_boolean()) bad_value(path + ".regular", "a boolean", *r);
        c.regular = r->get<bool>();
      }
      c.size = read_opt_int(v, "size", path, 0);
      // The order in which axes are added becomes the grid's row-major order and the index order
      // of its ids.
      m.chunk_grid.emplace_back(axis, c);
    }
  }
  if (const auto it = root.find("chunks"); it != root.end() && !it->is_null()) {
    if (!it->is_array()) bad_value("chunks", "a list", *it);
    m.chunks.reserve(it->size());
    for (size_t i = 0; i < it->size(); ++i) {
      m.chunks.push_back(read_entry((*it)[i], fmt::format("chunks[{}]", i), false));
    }
  }
  m.overlap = read_opt_int(root, "overlap", "the top level", 0);
  m.t_overlap = read_opt_int(root, "t_overlap", "the top level", 0);
  // A total in the manifest is kept as given. The sum is an argument and so is computed either
  // way, which means sizes that overflow are refused even when a total is present.
  m.total_size_bytes =
      read_opt_int(root, "total_size_bytes", "the top level", total_size(m.chunks));
  // Lookups widen each bound by its halo; a manifest where that leaves 64 bits is refused.
  for (size_t i = 0; i < m.chunks.size(); ++i) {
    for (const AxisRange& r : m.chunks[i].bounds) {
      // Has to follow the reading of both overlaps above, as they supply the halo.
      const int64_t halo = is_spatial(r.axis) ? m.overlap : (r.axis == "time" ? m.t_overlap : 0);
      int64_t widened;
      // Only the end needs this test: first and the halo are both non-negative here, so first
      // minus the halo cannot leave 64 bits.
      if (__builtin_add_overflow(r.end, halo, &widened)) {
        throw ValueError(fmt::format(
            "{}: chunks[{}].bounds['{}'] ends at {}, which its halo of {} carries past {}; the "
            "manifest is damaged.",
            kWhere, i, r.axis, r.end, halo, std::numeric_limits<int64_t>::max()));
      }
    }
  }
  grid_cells(m.chunk_grid);
  check_chunk_ids(m.chunk_grid, m.chunks);
  if (const auto it = root.find("missing"); it != root.end() && !it->is_null()) {
    if (!it->is_array()) bad_value("missing", "a list", *it);
    // Set even for an empty list, which keeps "missing": [] distinct from an absent or null key,
    // where the cells are derived.
    m.listed_missing.emplace();
    m.listed_missing->reserve(it->size());
    for (size_t i = 0; i < it->size(); ++i) {
      m.listed_missing->push_back(read_entry((*it)[i], fmt::format("missing[{}]", i), true));
    }
  }
  return m;
}

std::string Manifest::to_json(std::optional<int> indent) const {
  Json root = Json::object();
  // Output carries the current version, whatever version the manifest was read from, since that
  // number is not kept.
  root["manifest_version"] = kManifestVersion;
  Json grid = Json::object();
  for (const auto& [axis, c] : chunk_grid) {
    grid[axis] = Json{{"n", c.n}, {"regular", c.regular}, {"size", c.size}};
  }
  root["chunk_grid"] = std::move(grid);
  root["overlap"] = overlap;
  root["t_overlap"] = t_overlap;
  root["total_size_bytes"] = total_size_bytes;
  Json list = Json::array();
  for (const ChunkEntry& e : chunks) list.push_back(entry_json(e, false));
  root["chunks"] = std::move(list);
  // Derived cells are not written out. Reading the text back leaves the list unset again, and the
  // cells follow from the grid as before.
  if (listed_missing) {
    Json gaps = Json::array();
    for (const ChunkEntry& e : *listed_missing) gaps.push_back(entry_json(e, true));
    root["missing"] = std::move(gaps);
  }
  JsonWriteOptions options;
  options.indent = indent;
  options.ensure_ascii = false;
  return dump_json(root, options);
}

// A chunk must meet all the given ranges, so an empty list of ranges returns every chunk. Halos
// play no part here. The pointers refer to elements of chunks and are invalid once that vector is
// changed.
std::vector<const ChunkEntry*> Manifest::chunks_intersecting(
    const std::vector<AxisRange>& ranges) const {
  std::vector<const ChunkEntry*> out;
  for (const ChunkEntry& e : chunks) {
    const bool hit = std::all_of(ranges.begin(), ranges.end(), [&](const AxisRange& r) {
      if (r.first >= r.end) return false;  // an empty range meets nothing
      const AxisRange* b = e.bound(r.axis);
      // Ranges are half-open, so touching is not meeting: [0, 10) and [10, 20) give 10 < 10, which
      // is false. A chunk without bounds on the axis is not restricted by it.
      return b == nullptr || std::max(b->first, r.first) < std::min(b->end, r.end);
    });
    if (hit) out.push_back(&e);
  }
  return out;
}

std::vector<const ChunkEntry*> Manifest::chunks_for_point(
    const std::vector<AxisIndex>& point) const {
  // The grid's extent per queried axis, so the halo never reaches outside the data.
  std::vector<int64_t> extent(point.size(), 0);
  for (const ChunkEntry& e : chunks) {
    for (size_t k = 0; k < point.size(); ++k) {
      // The largest end over all chunks, which needs a full pass before the first chunk can be
      // judged.
      if (const AxisRange* b = e.bound(point[k].axis)) extent[k] = std::max(extent[k], b->end);
    }
  }
  std::vector<const ChunkEntry*> out;
  for (const ChunkEntry& e : chunks) {
    bool hit = true;
    for (size_t k = 0; hit && k < point.size(); ++k) {
      const AxisRange* b = e.bound(point[k].axis);
      if (b == nullptr) continue;
      const int64_t halo =
          is_spatial(point[k].axis) ? overlap : (point[k].axis == "time" ? t_overlap : 0);
      // Saturating: overlap may be set to anything after parsing.
      const int64_t lo = std::max<int64_t>(0, saturating_sub(b->first, halo));
      // With chunks [0, 100) and [100, 200) and an overlap of 10, the widened ranges are [0, 110)
      // and [90, 200). Index 95 therefore finds both chunks, while 205 finds neither, because the
      // upper end is held at the extent of 200.
      const int64_t hi = std::min(extent[k], saturating_add(b->end, halo));
      hit = lo <= point[k].index && point[k].index < hi;
    }
    if (hit) out.push_back(&e);
  }
  return out;
}

}  // namespace zema::format
