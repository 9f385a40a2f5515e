/*
 * Keeps chunk readers in least-recently-used order, optionally bounded by a number of entries.
 * order_ holds key and slot pairs from least to most recently used, and index_ maps a key to its
 * list node, so the two must change together. A miss makes room first, then runs the caller's load
 * and appends the result. Leases raise a slot's hold count; evicting a held reader only marks it,
 * and its last lease does the reset. Nothing here locks, so sharing one cache between threads
 * needs outside synchronization.
 */
#include "zema/dataset/reader_cache.h"

#include "zema/base/error.h"

namespace zema::dataset {

// Each step folds the running value back in through its shifts, so the order of coordinates
// matters as well as their values. An empty key hashes to 0.
size_t ChunkKeyHash::operator()(const ChunkKey& key) const noexcept {
  size_t h = key.size();
  for (int64_t v : key) {
    h ^= std::hash<int64_t>{}(v) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  }
  return h;
}

std::string chunk_key_repr(const ChunkKey& key) {
  std::string out = "(";
  for (size_t i = 0; i < key.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(key[i]);
  }
  // A one-element tuple needs its trailing comma: {3} gives "(3,)", while an empty key gives "()".
  if (key.size() == 1) out += ",";
  return out + ")";
}

// Only Error is swallowed. Any other exception, such as an interruption, passes through to whoever
// caused the reset.
void reset_quietly(CachedReader& reader) {
  try {
    reader.reset();
  } catch (const Error&) {
    // An ordinary failure: the reader is dropped and counts as released all the same.
  }
}

// A negative estimate, or one that fails with Error, counts as 0, so one bad reader cannot lower a
// total.
int64_t resident_bytes_of(const CachedReader& reader) {
  try {
    const int64_t n = reader.estimated_resident_bytes();
    return n > 0 ? n : 0;
  } catch (const Error&) {
    return 0;
  }
}

// ---- ReaderLease ----

ReaderLease::ReaderLease(std::shared_ptr<CachedReader> reader, std::function<void()> on_release)
    : reader_(std::move(reader)), on_release_(std::move(on_release)) {}

ReaderLease::ReaderLease(ReaderLease&& other) noexcept
    : reader_(std::move(other.reader_)), on_release_(std::move(other.on_release_)) {
  // A moved-from std::function is left in an unspecified state. Without this, both leases might
  // run the callback and give back one hold twice.
  other.on_release_ = nullptr;
}

ReaderLease& ReaderLease::operator=(ReaderLease&& other) noexcept {
  if (this != &other) {
    // The overwritten lease gives up its own hold first. The operator is noexcept, so an exception
    // escaping from here would end the program.
    try {
      release();
    } catch (...) {
    }
    reader_ = std::move(other.reader_);
    on_release_ = std::move(other.on_release_);
    other.on_release_ = nullptr;
  }
  return *this;
}

ReaderLease::~ReaderLease() {
  try {
    release();
  } catch (...) {
    // A destructor cannot pass an interruption on; release() explicitly to see it.
  }
}

void ReaderLease::release() {
  // The callback leaves the member before it runs, so a second release(), or the destructor after
  // an explicit one, finds nothing to call, even if the callback threw.
  auto on_release = std::move(on_release_);
  on_release_ = nullptr;
  reader_.reset();
  if (on_release) on_release();
}

// ---- ReaderCache ----

ReaderCache::ReaderCache(std::optional<int64_t> max_entries) : max_entries_(max_entries) {
  if (max_entries_ && *max_entries_ <= 0) throw ValueError("max_cached_readers must be positive");
}

ReaderCache::~ReaderCache() = default;

std::shared_ptr<ReaderCache::Slot> ReaderCache::find_and_touch(const ChunkKey& key) {
  auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  // splice relinks the node without invalidating iterators, so the one stored in index_ stays
  // usable.
  order_.splice(order_.end(), order_, it->second);
  return it->second->second;
}

// Needs a nonempty order_. The entry leaves both containers before the reset, so they still agree
// if the reset throws.
void ReaderCache::release_oldest() {
  std::shared_ptr<Slot> slot = std::move(order_.front().second);
  // The key is read from the list node, so this must come before pop_front().
  index_.erase(order_.front().first);
  order_.pop_front();
  if (slot->holds > 0) {
    slot->reset_pending = true;
  } else {
    reset_quietly(*slot->reader);
  }
}

std::shared_ptr<ReaderCache::Slot> ReaderCache::load_into(const ChunkKey& key,
                                                          const ReaderLoad& load) {
  // Room is made before the load, so the readers of a bound never coexist with a new one.
  if (max_entries_) {
    while (!order_.empty() && static_cast<int64_t>(order_.size()) >= *max_entries_) {
      release_oldest();
    }
  }
  auto slot = std::make_shared<Slot>();
  // The entry is added only after a successful load. If the load throws, no entry is left behind,
  // but evictions already made stand.
  slot->reader = load();
  if (!slot->reader) throw RuntimeError("the chunk reader load returned no reader");
  order_.emplace_back(key, slot);
  index_.emplace(key, std::prev(order_.end()));
  return slot;
}

// The returned pointer does not count as a hold, so a later eviction can reset the reader while
// the caller still has it. acquire() prevents that.
std::shared_ptr<CachedReader> ReaderCache::get(const ChunkKey& key, const ReaderLoad& load) {
  if (auto slot = find_and_touch(key)) return slot->reader;
  return load_into(key, load)->reader;
}

ReaderLease ReaderCache::lease_of(const std::shared_ptr<Slot>& slot) {
  ++slot->holds;
  // Capturing the slot by value keeps the count and the reader alive after the entry has left the
  // cache.
  return ReaderLease(slot->reader, [slot] {
    if (--slot->holds == 0 && slot->reset_pending) {
      slot->reset_pending = false;
      reset_quietly(*slot->reader);
    }
  });
}

ReaderLease ReaderCache::acquire(const ChunkKey& key, const ReaderLoad& load) {
  auto slot = find_and_touch(key);
  if (!slot) slot = load_into(key, load);
  return lease_of(slot);
}

int64_t ReaderCache::set_max_entries(int64_t value) {
  if (value <= 0) throw ValueError("max_cached_readers must be positive");
  // The new bound is stored before trimming, so it holds even if a reset throws midway. The count
  // returned includes held readers whose reset is still to come.
  max_entries_ = value;
  int64_t released = 0;
  while (static_cast<int64_t>(order_.size()) > value) {
    release_oldest();
    ++released;
  }
  return released;
}

ReaderCacheInfo ReaderCache::info() const {
  ReaderCacheInfo out;
  out.entries = static_cast<int64_t>(order_.size());
  out.max_entries = max_entries_;
  for (const auto& [key, slot] : order_) out.estimated_resident_bytes += resident_bytes_of(*slot->reader);
  return out;
}

bool ReaderCache::contains(const ChunkKey& key) const { return index_.count(key) != 0; }

std::vector<ChunkKey> ReaderCache::keys() const {
  std::vector<ChunkKey> out;
  out.reserve(order_.size());
  for (const auto& node : order_) out.push_back(node.first);
  return out;
}

std::vector<std::pair<ChunkKey, std::shared_ptr<CachedReader>>> ReaderCache::items() const {
  std::vector<std::pair<ChunkKey, std::shared_ptr<CachedReader>>> out;
  out.reserve(order_.size());
  for (const auto& [key, slot] : order_) out.emplace_back(key, slot->reader);
  return out;
}

std::shared_ptr<CachedReader> ReaderCache::peek(const ChunkKey& key) const {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : it->second->second->reader;
}

// The duty to reset passes to the caller: reset_pending stays false, so leases still out on this
// reader will not reset it.
std::shared_ptr<CachedReader> ReaderCache::pop(const ChunkKey& key) {
  auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  std::shared_ptr<Slot> slot = std::move(it->second->second);
  // The list iterator is read from the index entry, so the node goes first.
  order_.erase(it->second);
  index_.erase(it);
  return slot->reader;
}

std::shared_ptr<CachedReader> ReaderCache::erase(const ChunkKey& key) {
  auto reader = pop(key);
  if (!reader) throw KeyError(chunk_key_repr(key));
  return reader;
}

int64_t ReaderCache::clear() {
  int64_t released = 0;
  while (!order_.empty()) {
    release_oldest();
    ++released;
  }
  return released;
}

}  // namespace zema::dataset
