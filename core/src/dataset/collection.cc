/*
 * Keeps a set of container files that share one CRS, resolution, band list and time axis, and
 * opens them as datasets on demand. The first member added sets that common grid and later ones
 * are compared with it. members_ is the master list, sorted by id; lookup_ and bbox_index_ hold
 * positions into it or rows parallel to it, so rebuild_index must run after members_ changes.
 * open_ is a list of open datasets ordered from least to most recently used and bounded by
 * max_open, and their readers live in a pool passed in by the caller.
 */
#include "zema/dataset/collection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <string_view>
#include <unordered_set>

#include "zema/base/error.h"
#include "zema/base/threads.h"
#include "zema/format/container.h"

namespace zema::dataset {

namespace fs = std::filesystem;

namespace {

bool gpu_mode(const std::string& mode) { return mode == "native_wgpu" || mode == "native_cuda"; }

// An unset function and one that returns nothing both mean that the default applies.
std::optional<int64_t> read_count(const std::function<std::optional<int64_t>()>& f) {
  return f ? f() : std::nullopt;
}

struct FileStatus {
  bool regular = false;
  int64_t size = 0;
  int64_t mtime_ns = 0;
};

FileStatus status_of(const struct stat& st) {
  return {S_ISREG(st.st_mode), static_cast<int64_t>(st.st_size),
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// Refuses a member file that is no regular file before anything reads it: opened without
// blocking, so a FIFO named in a collection file cannot hang the query.
void require_regular_file(const std::string& path) {
  // c_str() would end at an embedded NUL, and the check would then look at another file than the
  // one named.
  refuse_embedded_nul(path);
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw_os_error(errno, path);
  struct stat st;
  const int rc = ::fstat(fd, &st);
  // Saved before close, which may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (rc != 0) throw_os_error(err, path);
  if (!S_ISREG(st.st_mode)) {
    throw FileNotFoundError(path + " is not a regular file; a collection member must be a "
                                   ".zema container file");
  }
}

// The file name without its last suffix. The files add takes end in ".zema" (any case), so
// the common case needs no path object.
std::string stem_of(const std::string& path) {
  // "/data/a.b.ZEMA" gives "a.b". Requiring the dot to lie past the start of the name rules out
  // dots in directories and leaves a file called just ".zema" to the general path below, which
  // keeps that name whole.
  const size_t slash = path.rfind('/');
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = path.rfind('.');
  if (dot != std::string::npos && dot > start && path.size() - dot == 5) {
    const std::string_view suffix = std::string_view(path).substr(dot + 1);
    bool zema = true;
    for (size_t i = 0; i < 4; ++i) {
      zema = zema && std::tolower(static_cast<unsigned char>(suffix[i])) == "zema"[i];
    }
    if (zema) return path.substr(start, dot - start);
  }
  return fs::path(path).stem().string();
}

std::string resolution_repr(const std::optional<std::pair<double, double>>& r) {
  if (!r) return "None";
  const double v[] = {r->first, r->second};
  return float_tuple_repr(v, 2);
}

// The "name" entry of a band mapping; null without one.
const Json* band_name(const Json& band) {
  // The result points into `band` and is valid only while that value lives unchanged.
  if (band.is_object()) {
    auto it = band.find("name");
    if (it != band.end()) return &*it;
  }
  return nullptr;
}

}  // namespace

std::optional<std::string> crs_text(const Json& value, const char* name) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return value.get<std::string>();
  throw TypeError(std::string(name) + " must be a CRS text or None, not " + json_type_name(value));
}

// Explicit arguments win over defaults, and the defaults depend on the mode. The platform's memory
// and CPU queries are passed in as functions, so they can be replaced.
CollectionSettings CollectionSettings::resolve(const CollectionArgs& args,
                                               const CollectionPlatform& platform) {
  CollectionSettings s;
  s.mode = args.mode;
  const bool gpu = gpu_mode(s.mode);
  s.memory_limit = parse_memory_limit(args.memory_limit, platform.available_memory);
  if (args.cache_limit.kind != MemoryLimitArg::Kind::kNone) {
    s.cache_limit = parse_memory_limit(args.cache_limit, platform.available_memory);
  } else if (gpu) {
    s.cache_limit = kGiB;
  } else {
    // A quarter of the available memory, held between 1 and 4 GiB: 8 GiB available gives 2 GiB, 2
    // GiB gives 1 and 64 GiB gives 4.
    s.cache_limit = std::clamp(platform.available_memory() / 4, kGiB, 4 * kGiB);
  }
  s.max_open = read_count(args.max_open).value_or(gpu ? 2 : 8);
  // open_dataset evicts until the list fits max_open; with 0 it would close the very dataset it is
  // about to return.
  if (s.max_open <= 0) throw ValueError("max_open must be positive");
  if (const auto w = read_count(args.workers)) {
    s.workers = *w;
  } else if (s.mode == "native_cpu") {
    s.workers = std::min<int64_t>(platform.cpu_count ? platform.cpu_count() : usable_cpus(), 4);
  } else {
    s.workers = 1;
  }
  if (s.workers <= 0) throw ValueError("workers must be positive");
  return s;
}

Collection::Collection(CollectionSettings settings, ChunkReaderPool& pool, MemberOpener& opener)
    : settings_(std::move(settings)), pool_(pool), opener_(opener) {}

Collection::~Collection() = default;

// Lists each path key once, in member order. If several members share a key, the index is the one
// lookup_ holds, which is the last of them.
std::vector<std::pair<std::string, size_t>> Collection::lookup_items() const {
  std::vector<std::pair<std::string, size_t>> out;
  std::unordered_set<std::string> seen;
  for (size_t i = 0; i < members_.size(); ++i) {
    std::string key = path_key(members_[i].href);
    if (!seen.insert(key).second) continue;
    const size_t index = lookup_.at(key);
    out.emplace_back(std::move(key), index);
  }
  return out;
}

// Union of the member boxes: the first two numbers of a row are minima and the last two maxima.
// [0, 0, 2, 2] and [1, -1, 3, 1] give [0, -1, 3, 2]. An empty collection has no bounds.
std::optional<std::array<double, 4>> Collection::bounds() const {
  if (bbox_index_.empty()) return std::nullopt;
  std::array<double, 4> out = bbox_index_[0];
  for (const auto& row : bbox_index_) {
    out[0] = std::min(out[0], row[0]);
    out[1] = std::min(out[1], row[1]);
    out[2] = std::max(out[2], row[2]);
    out[3] = std::max(out[3], row[3]);
  }
  return out;
}

std::vector<std::string> Collection::band_names() const {
  std::vector<std::string> out;
  for (size_t i = 0; i < bands_.size(); ++i) {
    const bool named = bands_[i].is_object() && bands_[i].contains("name");
    // Unnamed bands are numbered from 1 by position, so a nameless third band is "B3".
    out.push_back(named ? json_str(bands_[i]["name"]) : "B" + std::to_string(i + 1));
  }
  return out;
}

// ---- membership ----

void Collection::accept_metadata(const format::Meta& meta, const std::string& path) {
  if (!meta.transform) meta_bbox(meta);  // refuses a member without a transform
  const format::Affine& t = *meta.transform;
  if (std::abs(t.b) > 1e-12 || std::abs(t.d) > 1e-12) {
    throw CoordinateError(path + ": rotated transforms are not supported in collections");
  }
  // Without rotation terms, a and e alone give the pixel size. Their signs only tell the axis
  // direction, so a = 10 with e = -10 is a resolution of 10 by 10.
  const std::pair<double, double> resolution{std::abs(t.a), std::abs(t.e)};
  const Json* times = meta.time && meta.time->values.is_array() ? &meta.time->values : nullptr;
  // With no members the grid is overwritten, not compared. That also discards what a failed first
  // add may have left behind, since the grid is set before the member is stored.
  if (members_.empty()) {
    crs_ = meta.crs;
    resolution_ = resolution;
    bands_.clear();
    for (const auto& band : meta.bands) bands_.push_back(band->to_dict());
    timestamps_.clear();
    if (times) {
      for (const auto& v : *times) timestamps_.push_back(json_str(v));
    }
    return;
  }
  if (!same_crs(crs_text(crs_, "left"), crs_text(meta.crs, "right"))) {
    throw ValueError(path + ": CRS " + json_repr(meta.crs) + " does not match collection CRS " +
                     json_repr(crs_));
  }
  // Written as a negated "within tolerance" so that a NaN resolution is refused as well.
  if (!resolution_ || !(std::abs(resolution_->first - resolution.first) <= 1e-12) ||
      !(std::abs(resolution_->second - resolution.second) <= 1e-12)) {
    throw ValueError(path + ": resolution " + resolution_repr(resolution) + " does not match " +
                     resolution_repr(resolution_));
  }
  // Every member after the first is only compared: no band mapping or time text is built.
  bool names_match = meta.bands.size() == bands_.size();
  for (size_t i = 0; names_match && i < bands_.size(); ++i) {
    const Json* name = band_name(bands_[i]);
    names_match = name && name->is_string() &&
                  name->get_ref<const std::string&>() == meta.bands[i]->name;
  }
  if (!names_match) throw ValueError(path + ": band names do not match the collection");
  // A missing time axis counts as zero entries. Two missing axes therefore match, and the loop
  // never dereferences a null `times`.
  bool times_match = (times ? times->size() : 0) == timestamps_.size();
  for (size_t i = 0; times_match && i < timestamps_.size(); ++i) {
    const Json& v = (*times)[i];
    // Non-string values go through json_str, the same conversion that built timestamps_ from the
    // first member.
    times_match = v.is_string() ? v.get_ref<const std::string&>() == timestamps_[i]
                                : json_str(v) == timestamps_[i];
  }
  if (!times_match) throw ValueError(path + ": time axis does not match the collection");
}

// Takes the files in order and stops at the first that fails; those before it stay in the
// collection. A path already known replaces its record in place, and both kinds count towards the
// result.
int64_t Collection::add(const std::vector<std::string>& files, const std::string& paths_repr) {
  if (files.empty()) throw FileNotFoundError("no .zema files matched " + paths_repr);
  std::unordered_set<std::string> ids;
  for (const auto& m : members_) ids.insert(m.id);
  int64_t count = 0;
  try {
    for (const auto& path : files) {
      struct stat st;
      if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) throw FileNotFoundError(path);
      Member record;
      {
        const auto box = format::Container::open(path);
        const format::Meta& meta = *box->meta();
        record.bbox = meta_bbox(meta);
        accept_metadata(meta, path);
        if (::stat(path.c_str(), &st) != 0) throw_os_error(errno, path);
        const FileStatus status = status_of(st);
        record.id = stem_of(path);
        record.href = path;
        record.shape = meta.shape;
        record.size_bytes = status.size;
        record.modified_ns = status.mtime_ns;
      }
      // The positions in lookup_ stay valid during the loop because members are only appended or
      // overwritten; sorting waits for rebuild_index.
      const auto found = lookup_.find(path_key(record.href));
      if (found != lookup_.end()) {
        members_[found->second] = std::move(record);
      } else {
        // Ids come from file names, so "a/x.zema" and "b/x.zema" clash. They have to differ
        // because remove also accepts an id.
        if (ids.count(record.id)) {
          throw ValueError("duplicate member id " + py_quote(record.id) +
                           "; rename one file or remove the old member");
        }
        ids.insert(record.id);
        members_.push_back(std::move(record));
      }
      ++count;
    }
  } catch (...) {
    // The records kept so far stay findable: lookup and index agree with them.
    rebuild_index();
    throw;
  }
  rebuild_index();
  return count;
}

void Collection::reset_grid() {
  crs_ = nullptr;
  resolution_.reset();
  bands_.clear();
  timestamps_.clear();
}

// `text` may be an id or a path. The first member that matches either way is removed, and false
// means none did.
bool Collection::remove(const std::string& text) {
  const std::string key = path_key(text);
  auto it = std::find_if(members_.begin(), members_.end(), [&](const Member& m) {
    return m.id == text || path_key(m.href) == key;
  });
  if (it == members_.end()) return false;
  // Copied before the erase, which invalidates `it`.
  const std::string target_key = path_key(it->href);
  members_.erase(it);
  // Runs on success and on failure: the member is already gone from members_, so the index must be
  // rebuilt even if closing its dataset throws.
  auto finish = [&] {
    rebuild_index();
    if (members_.empty()) reset_grid();
  };
  try {
    auto open = std::find_if(open_.begin(), open_.end(),
                             [&](const OpenEntry& e) { return e.key == target_key; });
    if (open != open_.end()) {
      // Taken out of the list before closing, so a throwing close cannot leave a half-closed
      // dataset to be handed out again.
      auto ds = std::move(open->dataset);
      open_.erase(open);
      ds->close();
    }
    pool_.invalidate_source(target_key);
  } catch (...) {
    finish();
    throw;
  }
  finish();
  return true;
}

// Sorts by id, then rebuilds the path lookup and the boxes so that row i of bbox_index_ belongs to
// member i. Positions obtained before this call may point to other members afterwards.
void Collection::rebuild_index() {
  const auto by_id = [](const Member& a, const Member& b) { return a.id < b.id; };
  if (!std::is_sorted(members_.begin(), members_.end(), by_id)) {
    std::stable_sort(members_.begin(), members_.end(), by_id);
  }
  lookup_.clear();
  lookup_.reserve(members_.size());
  bbox_index_.clear();
  bbox_index_.reserve(members_.size());
  for (size_t i = 0; i < members_.size(); ++i) {
    // For equal path keys the later member's position wins.
    lookup_[path_key(members_[i].href)] = i;
    bbox_index_.push_back(members_[i].bbox);
  }
}

// ---- datasets ----

std::shared_ptr<MemberDataset> Collection::open_dataset(const Member& member) {
  const std::string key = path_key(member.href);
  for (auto it = open_.begin(); it != open_.end(); ++it) {
    if (it->key == key) {
      // Moves the entry to the most recently used end without copying it; `it` stays valid.
      open_.splice(open_.end(), open_, it);
      return open_.back().dataset;
    }
  }
  require_regular_file(member.href);
  auto ds = opener_.open(member.href, settings_.mode, pool_);
  open_.push_back({key, ds});
  // The new entry sits at the back and max_open is at least 1, so it is not evicted itself. With a
  // limit of 2 and A, B open, opening C closes A, even if a caller still holds a pointer to A.
  while (static_cast<int64_t>(open_.size()) > settings_.max_open) {
    auto victim = std::move(open_.front().dataset);
    open_.pop_front();
    victim->close();
  }
  return ds;
}

std::shared_ptr<MemberDataset> Collection::open_member(const Member& member) const {
  // The dataset is not entered in open_: it does not count towards max_open, is not evicted, and
  // close() does not reach it, so closing it is up to the caller.
  require_regular_file(member.href);
  return opener_.open(member.href, settings_.mode, pool_);
}

std::vector<std::pair<std::string, std::shared_ptr<MemberDataset>>> Collection::open_datasets()
    const {
  // Least recently used first, the order of open_ itself.
  std::vector<std::pair<std::string, std::shared_ptr<MemberDataset>>> out;
  for (const auto& e : open_) out.emplace_back(e.key, e.dataset);
  return out;
}

std::vector<std::string> Collection::open_after(std::span<const size_t> sequence) const {
  // Replays on keys alone what open_dataset would do for this sequence of member positions,
  // without opening a file, so a change to the eviction there must be mirrored here. With a limit
  // of 2, A and B open and the sequence A, C, the hit on A gives B, A; adding C then drops B and
  // leaves A, C. An invalid position makes at() throw.
  std::list<std::string> keys;
  for (const auto& e : open_) keys.push_back(e.key);
  for (const size_t m : sequence) {
    const std::string key = path_key(members_.at(m).href);
    const auto it = std::find(keys.begin(), keys.end(), key);
    if (it != keys.end()) {
      keys.splice(keys.end(), keys, it);
      continue;
    }
    keys.push_back(key);
    while (static_cast<int64_t>(keys.size()) > settings_.max_open) keys.pop_front();
  }
  return {keys.begin(), keys.end()};
}

void Collection::keep_open(const std::vector<std::string>& keys) {
  // Closes open datasets whose key is not listed, then puts the rest in the order given. It takes
  // a list such as open_after returns; a key that is not open is skipped, not opened.
  const std::unordered_set<std::string> kept(keys.begin(), keys.end());
  for (auto it = open_.begin(); it != open_.end();) {
    if (kept.count(it->key) != 0) {
      ++it;
      continue;
    }
    auto ds = std::move(it->dataset);
    it = open_.erase(it);
    ds->close();
  }
  // Moving each key to the back in turn leaves them in list order, the last one most recently
  // used: A, C open with keys C, A ends as C, A.
  for (const auto& key : keys) {
    const auto it = std::find_if(open_.begin(), open_.end(),
                                 [&](const OpenEntry& e) { return e.key == key; });
    if (it != open_.end()) open_.splice(open_.end(), open_, it);
  }
}

void Collection::close() {
  // Each entry leaves the list before it is closed, so a second call after a throw goes on with
  // the remaining ones. The pool is closed only once no listed dataset is left.
  while (!open_.empty()) {
    auto ds = std::move(open_.front().dataset);
    open_.pop_front();
    ds->close();
  }
  pool_.close();
}

// ---- texts ----

std::string Collection::info() const {
  const auto b = bounds();
  // The cache line sets the resident bytes of the whole pool against this collection's cache
  // limit, so other users of the same pool count too.
  const int64_t resident = pool_.info().resident_bytes;
  std::string bands;
  for (const auto& name : band_names()) bands += (bands.empty() ? "" : ", ") + name;
  std::string out = "ZEMACollection: " + path_.value_or("<unsaved>");
  out += "\n  members:       " + std::to_string(members_.size());
  out += "\n  bounds:        " + (b ? float_tuple_repr(b->data(), 4) : std::string("None"));
  out += "\n  crs:           " + json_str(crs_);
  out += "\n  resolution:    " + resolution_repr(resolution_);
  out += "\n  bands:         " + bands;
  out += "\n  timestamps:    " + std::to_string(timestamps_.size());
  out += "\n  memory limit:  " + format_bytes(settings_.memory_limit);
  out += "\n  model cache:   " + format_bytes(resident) + "/" + format_bytes(settings_.cache_limit);
  out += "\n  open files:    " + std::to_string(open_.size()) + "/" +
         std::to_string(settings_.max_open);
  out += "\n  workers:       " + std::to_string(settings_.workers);
  return out;
}

}  // namespace zema::dataset
