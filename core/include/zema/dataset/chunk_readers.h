// ChunkReaders: how a dataset obtains the loaded reader of a chunk. Without a shared pool the
// readers live in the dataset's own ReaderCache under the chunk key; with one, acquire() and
// cached() go to the pool under the shared key (source key, version, mode, chunk key) and the
// own cache stays untouched, so readers are shared between datasets of the same unchanged
// file in the same mode. Readers are built by the dataset's ChunkReaderLoader, on the thread
// that missed. It serves the prefetch iterator as its ReaderSupply.
// Ownership: owns the own cache; borrows the loader and the pool (the collection's), which
// must outlive it. One thread at a time, like its dataset; the pool serialises itself.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "zema/dataset/prefetch.h"
#include "zema/dataset/reader_cache.h"
#include "zema/dataset/reader_pool.h"
#include "zema/format/manifest.h"

namespace zema::dataset {

// Builds readers; the binding implements it over ZEMAReader.
class ChunkReaderLoader {
 public:
  virtual ~ChunkReaderLoader() = default;
  // A newly built and loaded reader of `entry`: from `payload` when it is not empty, else
  // from the chunk's stored bytes read now. Consults and fills no cache.
  virtual std::shared_ptr<CachedReader> load(const format::ChunkEntry& entry,
                                             const ChunkPayload& payload) = 0;
};

// The first three parts of a shared reader key, fixed when the dataset opened its file.
struct SharedSource {
  std::string source_key;               // the container file's normalised path
  std::pair<int64_t, int64_t> version;  // its modification time in ns and size in bytes
  std::string mode;                     // the dataset's decode mode
};

class ChunkReaders final : public ReaderSupply {
 public:
  // `pool` may be null (the own cache serves every acquisition). Throws the own cache's
  // ValueError for a bound of 0 or less.
  ChunkReaders(ChunkReaderLoader& loader, std::optional<int64_t> max_cached_readers,
               ChunkReaderPool* pool, SharedSource shared);

  // The own cache's reader of `entry`, built from `payload` on a miss (a hit drops it),
  // whether or not there is a pool.
  std::shared_ptr<CachedReader> chunk_reader(const format::ChunkEntry& entry,
                                             const ChunkPayload& payload = {});
  // The entry's reader held until the lease is released: from the pool when there is one
  // (the own cache untouched; `payload` dropped when the pool has the reader), else from the
  // own cache, where it stays afterwards.
  ReaderLease acquire(const format::ChunkEntry& entry, ChunkPayload payload) override;
  // The pool's contains() for the shared key, else whether the own cache holds the chunk.
  bool cached(const format::ChunkEntry& entry) override;

  PoolKey shared_key(const format::ChunkEntry& entry) const;

  ReaderCache& cache() { return cache_; }
  const ReaderCache& cache() const { return cache_; }
  ChunkReaderPool* pool() const { return pool_; }

 private:
  ReaderLoad load_of(const format::ChunkEntry& entry, const ChunkPayload& payload);

  ChunkReaderLoader& loader_;
  ReaderCache cache_;
  ChunkReaderPool* pool_;
  SharedSource shared_;
};

}  // namespace zema::dataset
