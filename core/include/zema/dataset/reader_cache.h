// The dataset's own cache of loaded chunk readers: least recently used first, bounded by a
// count or unbounded, each reader reset as it leaves. Readers are core interfaces
// (CachedReader), so the binding backs them with ZEMAReader objects and tests with fakes; a
// cache never builds one itself but calls the loader its caller hands in, on the caller's
// thread.
// A reader handed out through acquire() is held by its ReaderLease: evicting or trimming it
// takes it out of the cache at once, but its reset waits until the lease is released, so a
// reader in use is never reset under its user. get() holds nothing, as a plain look-up.
// Ownership: the cache shares its readers with the leases and callers it hands them to.
// Not thread-safe: a dataset uses it from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zema::dataset {

// A chunk's index per axis (time, y, x): the tuple of its manifest entry's id.
using ChunkKey = std::vector<int64_t>;

struct ChunkKeyHash {
  size_t operator()(const ChunkKey& key) const noexcept;
};

// Python's repr of the key's tuple: "(0, 1, 2)", "(3,)".
std::string chunk_key_repr(const ChunkKey& key);

// A loaded chunk reader as the caches and the pool see it.
class CachedReader {
 public:
  virtual ~CachedReader() = default;
  // Drops the reader's decoded state. A zema::Error is an ordinary failure, which every
  // cache swallows (the reader counts as released anyway); any other exception, such as an
  // interruption that a binding passes up, reaches the caller.
  virtual void reset() = 0;
  // Bytes the loaded reader keeps; 0 when it cannot tell.
  virtual int64_t estimated_resident_bytes() const = 0;
};

// Builds and loads a new reader; called on a miss, on the thread that missed.
using ReaderLoad = std::function<std::shared_ptr<CachedReader>()>;

// reset() with its ordinary failures swallowed.
void reset_quietly(CachedReader& reader);
// estimated_resident_bytes(), 0 for an ordinary failure or a negative answer.
int64_t resident_bytes_of(const CachedReader& reader);

// A reader held until release() or destruction; move-only. Releasing may run a deferred
// reset, whose non-ordinary exception release() passes on (the destructor swallows it).
class ReaderLease {
 public:
  ReaderLease() = default;
  ReaderLease(std::shared_ptr<CachedReader> reader, std::function<void()> on_release);
  ReaderLease(ReaderLease&& other) noexcept;
  ReaderLease& operator=(ReaderLease&& other) noexcept;
  ReaderLease(const ReaderLease&) = delete;
  ReaderLease& operator=(const ReaderLease&) = delete;
  ~ReaderLease();

  const std::shared_ptr<CachedReader>& reader() const { return reader_; }
  explicit operator bool() const { return reader_ != nullptr; }
  // Idempotent.
  void release();

 private:
  std::shared_ptr<CachedReader> reader_;
  std::function<void()> on_release_;
};

// What chunk_reader_cache_info reports of the cache.
struct ReaderCacheInfo {
  int64_t entries = 0;
  std::optional<int64_t> max_entries;  // none: unbounded
  int64_t estimated_resident_bytes = 0;
};

class ReaderCache {
 public:
  // ValueError "max_cached_readers must be positive" for a bound of 0 or less.
  explicit ReaderCache(std::optional<int64_t> max_entries = std::nullopt);
  ReaderCache(const ReaderCache&) = delete;
  ReaderCache& operator=(const ReaderCache&) = delete;
  // Drops the readers without resetting them; close() with clear() first.
  ~ReaderCache();

  std::optional<int64_t> max_entries() const { return max_entries_; }

  // The reader under `key`, made the most recent. On a miss, first evicts least recent
  // entries until there is room for one more, then calls `load` and keeps its reader. A load
  // that throws leaves no entry, and the evicted readers stay evicted.
  std::shared_ptr<CachedReader> get(const ChunkKey& key, const ReaderLoad& load);
  // get(), with the reader held until the lease is released.
  ReaderLease acquire(const ChunkKey& key, const ReaderLoad& load);

  // Sets the bound and releases least recent entries beyond it; returns how many. A bound
  // of 0 or less throws ValueError "max_cached_readers must be positive" and changes
  // nothing.
  int64_t set_max_entries(int64_t value);

  ReaderCacheInfo info() const;

  // ---- the mapping view: least recent first; none of these resets or moves an entry ----
  bool contains(const ChunkKey& key) const;
  size_t size() const { return index_.size(); }
  std::vector<ChunkKey> keys() const;
  std::vector<std::pair<ChunkKey, std::shared_ptr<CachedReader>>> items() const;
  // nullptr when absent.
  std::shared_ptr<CachedReader> peek(const ChunkKey& key) const;
  // Takes the entry out and hands its reader to the caller, who resets it; nullptr when
  // absent. A lease on it no longer resets it.
  std::shared_ptr<CachedReader> pop(const ChunkKey& key);
  // pop() for a key that must be there: KeyError naming the key's tuple when absent.
  std::shared_ptr<CachedReader> erase(const ChunkKey& key);

  // Releases every entry (resetting the held ones when their leases are released); returns
  // how many.
  int64_t clear();

 private:
  struct Slot {
    std::shared_ptr<CachedReader> reader;
    int holds = 0;
    bool reset_pending = false;  // evicted while held
  };
  using Order = std::list<std::pair<ChunkKey, std::shared_ptr<Slot>>>;  // least recent first

  std::shared_ptr<Slot> find_and_touch(const ChunkKey& key);
  std::shared_ptr<Slot> load_into(const ChunkKey& key, const ReaderLoad& load);
  // Takes the least recent entry out and resets it, or defers that while it is held.
  void release_oldest();
  static ReaderLease lease_of(const std::shared_ptr<Slot>& slot);

  std::optional<int64_t> max_entries_;
  Order order_;
  std::unordered_map<ChunkKey, Order::iterator, ChunkKeyHash> index_;
};

}  // namespace zema::dataset
