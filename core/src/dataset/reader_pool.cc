/*
 * Shares chunk readers between threads within a byte budget, with one holding thread per reader at
 * a time. A mutex guards the index, the recency list and the byte total, while loads, size
 * estimates and resets run outside it. A miss links a placeholder entry, loads, then fills it in;
 * other threads wanting that key wait on the condition variable and look it up again when woken.
 * Releasing a lease measures the reader again and trims idle entries from the oldest on. Entries
 * removed while in use are marked detached, and their last release resets the reader.
 */
#include "zema/dataset/reader_pool.h"

#include <exception>

#include "zema/base/error.h"

namespace zema::dataset {

// Starts from the chunk's hash and mixes in source, both version numbers and mode, so readers of
// one chunk under another version or mode are separate entries.
size_t PoolKeyHash::operator()(const PoolKey& key) const noexcept {
  size_t h = ChunkKeyHash{}(key.chunk);
  auto mix = [&h](size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(std::hash<std::string>{}(key.source));
  mix(std::hash<int64_t>{}(key.version.first));
  mix(std::hash<int64_t>{}(key.version.second));
  mix(std::hash<std::string>{}(key.mode));
  return h;
}

std::vector<std::pair<const char*, int64_t>> ReaderPoolInfo::items() const {
  return {{"resident_bytes", resident_bytes},
          {"entries", entries},
          {"held", held},
          {"cache_limit", cache_limit}};
}

// A limit of 0 is accepted: idle readers with a positive size are then dropped as soon as they are
// released.
ChunkReaderPool::ChunkReaderPool(int64_t cache_limit) : cache_limit_(cache_limit) {
  if (cache_limit < 0) {
    throw ValueError("cache_limit must be a nonnegative number of bytes, got " +
                     std::to_string(cache_limit));
  }
}

ChunkReaderPool::~ChunkReaderPool() = default;

// Needs the lock, and the caller's own copy of the pointer: erasing the list node destroys the
// pointer stored there.
void ChunkReaderPool::unlink(const std::shared_ptr<Entry>& e) {
  index_.erase(e->key);
  order_.erase(e->pos);
}

// Follows unlink() under the lock. An idle reader goes to victims for a reset after unlocking; a
// held or loading one is only marked detached. A loading entry has added no bytes yet, so none are
// taken off.
void ChunkReaderPool::drop(const std::shared_ptr<Entry>& e, Victims& victims) {
  if (!e->loading) resident_ -= e->bytes;
  e->detached = true;
  if (!e->loading && e->holder == std::thread::id{}) victims.push_back(std::move(e->reader));
}

void ChunkReaderPool::trim(Victims& victims) {
  auto it = order_.begin();
  while (resident_ > cache_limit_ && it != order_.end()) {
    // The iterator moves on before unlink() erases the node it pointed to.
    std::shared_ptr<Entry> e = *it++;
    // Pinned entries are passed over, so the total can stay above the limit until their holders
    // let go.
    if (e->loading || e->holder != std::thread::id{}) continue;  // pinned
    unlink(e);
    drop(e, victims);
  }
}

void ChunkReaderPool::reset_all(Victims& victims) {
  for (auto& r : victims) reset_quietly(*r);
  victims.clear();
}

// The lease refers to the pool by plain pointer, so the pool must outlive it. The captured entry
// stays alive even after being unlinked.
ReaderLease ChunkReaderPool::lease_of(const std::shared_ptr<Entry>& e) {
  return ReaderLease(e->reader, [this, e] { release(e); });
}

ReaderLease ChunkReaderPool::acquire(const PoolKey& key, const ReaderLoad& load) {
  const std::thread::id me = std::this_thread::get_id();
  Victims victims;  // declared before the lock: destroyed only after it is let go
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    auto found = index_.find(key);
    if (found == index_.end()) break;
    std::shared_ptr<Entry> e = found->second;
    if (e->holder == me) {
      // Waiting here would never end, because the thread to wait for is this one.
      if (e->loading) {
        throw RuntimeError("the load of chunk " + chunk_key_repr(key.chunk) +
                           " asked the pool for the same chunk");
      }
      ++e->depth;
      order_.splice(order_.end(), order_, e->pos);
      return lease_of(e);
    }
    if (!e->loading && e->holder == std::thread::id{}) {
      e->holder = me;
      e->depth = 1;
      order_.splice(order_.end(), order_, e->pos);
      return lease_of(e);
    }
    ++waiting_;
    // The wait gives up the lock, so the entry may have been dropped or its load may have failed
    // meanwhile. The loop therefore looks the key up afresh.
    cv_.wait(lock);
    --waiting_;
  }

  // A miss: this thread loads, as the first holder; the placeholder makes others wait.
  auto e = std::make_shared<Entry>();
  e->key = key;
  e->holder = me;
  e->depth = 1;
  order_.push_back(e);
  e->pos = std::prev(order_.end());
  index_.emplace(key, e);
  // Loading without the lock lets other threads use other keys meanwhile.
  lock.unlock();

  std::shared_ptr<CachedReader> reader;
  int64_t bytes = 0;
  try {
    reader = load();
    if (!reader) throw RuntimeError("the chunk reader load returned no reader");
    bytes = resident_bytes_of(*reader);
  } catch (...) {
    lock.lock();
    // If the entry was dropped during the load, it is already unlinked, and the key may by now
    // belong to another thread's entry, which must stay.
    if (!e->detached) unlink(e);
    e->loading = false;
    e->detached = true;
    e->holder = {};
    cv_.notify_all();
    lock.unlock();
    throw;
  }

  lock.lock();
  e->reader = reader;
  e->loading = false;
  // An entry dropped during the load stays out of the total, but this caller still gets its
  // reader, which is reset on the last release.
  if (!e->detached) {
    e->bytes = bytes;
    resident_ += bytes;
    // The new entry is held by this thread, so trimming can only take other, idle readers.
    trim(victims);
  }
  cv_.notify_all();
  lock.unlock();
  // The lease first: a reset that passes an interruption on must not leave the key held.
  ReaderLease lease = lease_of(e);
  reset_all(victims);
  return lease;
}

void ChunkReaderPool::release(const std::shared_ptr<Entry>& e) {
  // Measured while still held, so nobody else uses the reader meanwhile.
  int64_t bytes = 0;
  std::exception_ptr failure;
  try {
    bytes = resident_bytes_of(*e->reader);
  } catch (...) {
    // A failed estimate must not skip the bookkeeping, or the key would stay held and its waiters
    // blocked. The last known size stands in, and the exception is rethrown at the end.
    failure = std::current_exception();
    bytes = e->bytes;
  }
  Victims victims;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (--e->depth == 0) {
      e->holder = {};
      if (e->detached) {
        victims.push_back(e->reader);
      } else {
        // Only the difference is added: a reader that grew from 100 to 400 bytes while held raises
        // the total by 300.
        resident_ += bytes - e->bytes;
        e->bytes = bytes;
        trim(victims);
      }
      cv_.notify_all();
    } else if (!e->detached) {
      resident_ += bytes - e->bytes;
      e->bytes = bytes;
    }
  }
  reset_all(victims);
  if (failure) std::rethrow_exception(failure);
}

bool ChunkReaderPool::contains(const PoolKey& key) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = index_.find(key);
  return it != index_.end() && !it->second->loading;
}

// Entries still loading are left out. held counts readers, not leases, so nested leases on one
// reader count once.
ReaderPoolInfo ChunkReaderPool::info() const {
  std::lock_guard<std::mutex> lock(mu_);
  ReaderPoolInfo out;
  out.resident_bytes = resident_;
  out.cache_limit = cache_limit_;
  for (const auto& e : order_) {
    if (e->loading) continue;
    ++out.entries;
    if (e->holder != std::thread::id{}) ++out.held;
  }
  return out;
}

void ChunkReaderPool::invalidate_source(std::string_view source) {
  Victims victims;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = order_.begin(); it != order_.end();) {
      std::shared_ptr<Entry> e = *it++;
      if (e->key.source != source) continue;
      unlink(e);
      drop(e, victims);
    }
    // Waiters on a dropped key look again and load it themselves.
    cv_.notify_all();
  }
  reset_all(victims);
}

// The pool stays usable afterwards: a later acquire() misses and loads again. Readers in use are
// reset when their last lease is released.
void ChunkReaderPool::close() {
  Victims victims;
  {
    std::lock_guard<std::mutex> lock(mu_);
    while (!order_.empty()) {
      std::shared_ptr<Entry> e = order_.front();
      unlink(e);
      drop(e, victims);
    }
    cv_.notify_all();
  }
  reset_all(victims);
}

int64_t ChunkReaderPool::waiting() const {
  std::lock_guard<std::mutex> lock(mu_);
  return waiting_;
}

}  // namespace zema::dataset
