/*
 * Hands out chunk readers from the shared pool if there is one, else from the object's own cache,
 * and gives either a callback that loads a missing reader.
 */
#include "zema/dataset/chunk_readers.h"

namespace zema::dataset {

ChunkReaders::ChunkReaders(ChunkReaderLoader& loader, std::optional<int64_t> max_cached_readers,
                           ChunkReaderPool* pool, SharedSource shared)
    : loader_(loader), cache_(max_cached_readers), pool_(pool), shared_(std::move(shared)) {}

// Captures the entry and payload by reference, so the callback must run before the calling method
// returns and must not be stored.
ReaderLoad ChunkReaders::load_of(const format::ChunkEntry& entry, const ChunkPayload& payload) {
  return [this, &entry, &payload] { return loader_.load(entry, payload); };
}

// Uses the own cache even when a pool is set, unlike acquire and cached.
std::shared_ptr<CachedReader> ChunkReaders::chunk_reader(const format::ChunkEntry& entry,
                                                         const ChunkPayload& payload) {
  return cache_.get(entry.id, load_of(entry, payload));
}

ReaderLease ChunkReaders::acquire(const format::ChunkEntry& entry, ChunkPayload payload) {
  if (pool_ != nullptr) return pool_->acquire(shared_key(entry), load_of(entry, payload));
  return cache_.acquire(entry.id, load_of(entry, payload));
}

bool ChunkReaders::cached(const format::ChunkEntry& entry) {
  if (pool_ != nullptr) return pool_->contains(shared_key(entry));
  return cache_.contains(entry.id);
}

// The chunk id alone would clash between files in a common pool.
PoolKey ChunkReaders::shared_key(const format::ChunkEntry& entry) const {
  return PoolKey{shared_.source_key, shared_.version, shared_.mode, entry.id};
}

}  // namespace zema::dataset
