// Collection: many .zema containers on one grid (CRS, pixel size, band names, time axis)
// kept as one member list, with at most max_open member datasets open (least recently used
// closed first) and one borrowed chunk-reader pool that every dataset it opens shares.
// Members are opened only when asked for; adding one reads its metadata and nothing else.
// The collection owns its member records and its open datasets; the pool and the opener are
// the caller's and must outlive it. One thread at a time; it takes no locks.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zema/base/json.h"
#include "zema/dataset/collection_members.h"
#include "zema/dataset/reader_pool.h"
#include "zema/format/meta.h"

namespace zema::dataset {

class Dataset;

// An open member dataset as the opener made it (the binding's holds a ZEMADataset).
class MemberDataset {
 public:
  virtual ~MemberDataset() = default;
  // Closes the dataset; its readers in the shared pool stay there.
  virtual void close() = 0;
  // The core dataset behind it; null for a stand-in that has none.
  virtual Dataset* dataset() = 0;
};

// Opens member datasets: `path` is the member's absolute path, `mode` the collection's, and
// every dataset gets its readers through `pool`. Errors of opening pass on.
class MemberOpener {
 public:
  virtual ~MemberOpener() = default;
  virtual std::shared_ptr<MemberDataset> open(const std::string& path, const std::string& mode,
                                              ChunkReaderPool& pool) = 0;
};

// What the machine offers the defaults; a test fakes both.
struct CollectionPlatform {
  std::function<int64_t()> available_memory = available_memory_bytes;
  std::function<int64_t()> cpu_count;  // empty: usable_cpus(), the CPUs this process may use
};

// The constructor's arguments as given; none means the default of the mode.
struct CollectionArgs {
  std::string mode = "native_wgpu";
  MemoryLimitArg memory_limit;
  MemoryLimitArg cache_limit;
  // Read in their turn, after the limits are parsed, so that their type errors come after
  // the limits' errors; empty or none: the mode's default.
  std::function<std::optional<int64_t>()> max_open;
  std::function<std::optional<int64_t>()> workers;
};

struct CollectionSettings {
  std::string mode;
  int64_t memory_limit = 0;  // largest in-memory query result, bytes
  int64_t cache_limit = 0;   // the reader pool's budget, bytes
  int64_t max_open = 0;      // member datasets kept open
  int64_t workers = 0;       // threads of parallel queries and prefetch

  // The limits parsed (their errors first, both worded for memory_limit), then ValueError
  // "max_open must be positive" and "workers must be positive". GPU modes default to a 1 GiB
  // pool and 2 open datasets, the others to a quarter of the available memory within
  // [1 GiB, 4 GiB] and 8; "native_cpu" defaults to one worker per usable CPU, at most 4.
  static CollectionSettings resolve(const CollectionArgs& args,
                                    const CollectionPlatform& platform = {});
};

class Collection {
 public:
  // REQUIRES: `settings` came from resolve(); `pool` was built with settings.cache_limit.
  Collection(CollectionSettings settings, ChunkReaderPool& pool, MemberOpener& opener);
  Collection(const Collection&) = delete;
  Collection& operator=(const Collection&) = delete;
  ~Collection();

  const CollectionSettings& settings() const { return settings_; }
  ChunkReaderPool& pool() { return pool_; }

  // ---- state ----
  const std::optional<std::string>& path() const { return path_; }
  const std::vector<Member>& members() const { return members_; }
  // (path key, member position) in member order, one entry per key (the later member wins).
  std::vector<std::pair<std::string, size_t>> lookup_items() const;
  const Json& crs() const { return crs_; }  // null, or as the first member or the file held it
  const std::optional<std::pair<double, double>>& resolution() const { return resolution_; }
  const std::vector<Json>& bands() const { return bands_; }
  const std::vector<std::string>& timestamps() const { return timestamps_; }
  // One row per member, in member order.
  const std::vector<std::array<double, 4>>& bbox_index() const { return bbox_index_; }
  // The union of the footprints; none without members.
  std::optional<std::array<double, 4>> bounds() const;
  // Each band's "name" as text, or "B<position>" for a band without one.
  std::vector<std::string> band_names() const;

  // ---- membership ----
  // Adds or refreshes the container files `files` (as_paths' result); `paths_repr` is the
  // caller's argument as Python shows it, for FileNotFoundError "no .zema files matched ...".
  // Stops at the first failing file; records kept from earlier files stay, and the lookup
  // and the footprint index are rebuilt whether the call succeeds or not.
  int64_t add(const std::vector<std::string>& files, const std::string& paths_repr);
  // Removes the first member whose id is `text` or whose file has the path key of `text`,
  // closes its open dataset and drops its pooled readers; false when none matches.
  bool remove(const std::string& text);
  // Fixes the grid from `meta` when there are no members, else checks `meta` against it.
  // CoordinateError without a transform.
  void accept_metadata(const format::Meta& meta, const std::string& path);
  // Sorts the members by id (code points, stable) and rebuilds the lookup and the index.
  void rebuild_index();

  // ---- datasets ----
  // The open dataset of `member`, made the most recently used; opens it when needed (a file
  // that is no regular file is refused as FileNotFoundError before the archive is read) and
  // then closes the least recently used ones beyond max_open.
  std::shared_ptr<MemberDataset> open_dataset(const Member& member);
  // A new dataset of `member`, not kept (a parallel task's own); the same regular-file check.
  // Safe from several threads at once as far as the opener is.
  std::shared_ptr<MemberDataset> open_member(const Member& member) const;
  // (path key, dataset), least recently used first.
  std::vector<std::pair<std::string, std::shared_ptr<MemberDataset>>> open_datasets() const;
  // The path keys that open_dataset() of the members at `sequence`, in order, would leave
  // open, least recently used first; opens and closes nothing.
  std::vector<std::string> open_after(std::span<const size_t> sequence) const;
  // Closes the open datasets whose key is not in `keys` and orders the others as `keys` lists
  // them; a key with no open dataset is passed over.
  void keep_open(const std::vector<std::string>& keys);
  // Closes the open datasets least recent first (an error stops there and passes on, the rest
  // stay open), then closes the pool. The collection stays usable.
  void close();

  // ---- texts ----
  // The eleven-line summary.
  std::string info() const;

  // ---- collection file ----
  // Writes the file atomically (a format::TemporarySibling renamed over the target; a failed
  // save removes it, and savers of one target at once each write their own) and remembers
  // its path. ValueError "provide a path the first time a collection is saved" without one.
  std::string save(const std::optional<std::string>& path);
  // Fills the collection from a collection file; opens no member. A file larger than
  // kMaxCollectionFileBytes is a ValueError naming its size and the cap, before it is read;
  // a member href holding a NUL is a ValueError naming the member.
  void load(const std::string& path);

 private:
  struct OpenEntry {
    std::string key;
    std::shared_ptr<MemberDataset> dataset;
  };

  void reset_grid();

  CollectionSettings settings_;
  ChunkReaderPool& pool_;
  MemberOpener& opener_;
  std::optional<std::string> path_;
  std::vector<Member> members_;
  std::unordered_map<std::string, size_t> lookup_;
  std::vector<std::array<double, 4>> bbox_index_;
  Json crs_;
  std::optional<std::pair<double, double>> resolution_;
  std::vector<Json> bands_;
  std::vector<std::string> timestamps_;
  std::list<OpenEntry> open_;  // least recently used first
};

// The CRS a JSON value holds: null is none, a text is itself; TypeError naming `name` else.
std::optional<std::string> crs_text(const Json& value, const char* name);

}  // namespace zema::dataset
