// ChunkReaderPool: the loaded chunk readers that several datasets share (a collection hands
// one pool to every member dataset, on several worker threads at once), kept within a byte
// budget over their estimated resident bytes, least recently used evicted and reset first.
// acquire() gives a ReaderLease: a held reader is pinned (never evicted) and has one holding
// thread at a time; another thread asking for it waits until it is released (the holding
// thread itself may acquire it again). A key that several threads miss at once is loaded once,
// by the first; the others wait for that load. Loads, resets and size estimates run outside
// the pool's lock, and no reader is destroyed under it, so a reader backed by Python may take
// the GIL in any of them.
// REQUIRES: a thread holds readers of one key at a time, or acquires keys in one order (two
// threads each holding one key and waiting for the other's would wait for ever).
// Thread-safe. Ownership: the pool shares its readers with the leases it hands out.
// REQUIRES: every lease is released before the pool is destroyed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "zema/dataset/reader_cache.h"

namespace zema::dataset {

// Readers are shared between datasets that opened the same unchanged file in the same
// decode mode, never across modes or file versions.
struct PoolKey {
  std::string source;                   // the container file's normalised path
  std::pair<int64_t, int64_t> version;  // its modification time in ns and size in bytes
  std::string mode;                     // the decode mode
  ChunkKey chunk;
  bool operator==(const PoolKey&) const = default;
};

struct PoolKeyHash {
  size_t operator()(const PoolKey& key) const noexcept;
};

struct ReaderPoolInfo {
  int64_t resident_bytes = 0;  // estimated bytes of the readers the pool keeps
  int64_t entries = 0;         // loaded readers kept
  int64_t held = 0;            // of those, held by a lease now
  int64_t cache_limit = 0;     // the byte budget
  // (key, value) in the order the info mapping lists them.
  std::vector<std::pair<const char*, int64_t>> items() const;
};

class ChunkReaderPool {
 public:
  // ValueError for a negative budget. A budget of 0 keeps no reader beyond its release.
  explicit ChunkReaderPool(int64_t cache_limit);
  ChunkReaderPool(const ChunkReaderPool&) = delete;
  ChunkReaderPool& operator=(const ChunkReaderPool&) = delete;
  ~ChunkReaderPool();

  // The reader kept under `key`, or, when there is none, the one `load` builds, which the
  // pool then keeps within its budget (pinned until released; measured at load and at each
  // release). Waits while another thread loads or holds the key. A failed load keeps nothing
  // and passes its error on; a thread that waited for it loads the key itself.
  ReaderLease acquire(const PoolKey& key, const ReaderLoad& load);

  // True when a loaded reader is kept under `key`; loads nothing.
  bool contains(const PoolKey& key) const;
  ReaderPoolInfo info() const;

  // Drops every reader of the container file `source`: those not held are reset now, held
  // ones when released; readers of other files stay. A load of that file still running
  // hands its reader to its caller and then resets it on release instead of keeping it.
  void invalidate_source(std::string_view source);
  // Drops every reader as invalidate_source does. The pool stays usable (a collection may be
  // queried again after its close), and a second close is harmless.
  void close();

  // Threads waiting in acquire() right now; lets a test wait until a waiter sleeps.
  int64_t waiting() const;

 private:
  struct Entry {
    PoolKey key;
    std::shared_ptr<CachedReader> reader;  // null while loading
    bool loading = true;
    bool detached = false;  // dropped from the pool; reset at release
    std::thread::id holder;
    int depth = 0;  // the holder's nested acquisitions
    int64_t bytes = 0;
    std::list<std::shared_ptr<Entry>>::iterator pos;
  };
  using Victims = std::vector<std::shared_ptr<CachedReader>>;

  ReaderLease lease_of(const std::shared_ptr<Entry>& e);
  void release(const std::shared_ptr<Entry>& e);
  // Unlinks `e` from the index and the order. REQUIRES: mu_ held, `e` linked.
  void unlink(const std::shared_ptr<Entry>& e);
  // Drops `e`: its reader goes into `victims` when nobody holds it, else at release.
  void drop(const std::shared_ptr<Entry>& e, Victims& victims);
  // Evicts least recent unheld readers while over budget. REQUIRES: mu_ held.
  void trim(Victims& victims);
  static void reset_all(Victims& victims);

  const int64_t cache_limit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<PoolKey, std::shared_ptr<Entry>, PoolKeyHash> index_;  // guarded by mu_
  std::list<std::shared_ptr<Entry>> order_;  // least recent first; guarded by mu_
  int64_t resident_ = 0;                     // guarded by mu_
  int64_t waiting_ = 0;                      // guarded by mu_
};

}  // namespace zema::dataset
