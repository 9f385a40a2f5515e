// ChunkReaderIterator: the loaded reader of each entry of a caller's list of chunks, in order,
// while one worker thread ("zema-payload") reads the stored bytes of the next chunks and, when
// asked, prepares them for decoding. The payloads held ahead are bounded in count and in the
// stored bytes they occupy; chunks whose readers are cached are never read ahead. Readers
// are always built on the caller's thread, through the ReaderSupply (the dataset's cache or
// its shared pool), from the prefetched payload when there is one.
// The caller's thread does all bookkeeping, look-ups and reader construction; the worker only
// calls PayloadSource::read_chunk and PayloadPreparer::prepare, and hands payloads over
// through its task handles. The worker exists from the first read ahead until the iterator is
// closed, fails, or ends. Counters accumulate in a PrefetchStats that the dataset owns.
// One thread at a time uses an iterator (queued() excepted); the source must allow its
// read_chunk on the worker while the caller's thread reads too.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "zema/base/bytes.h"
#include "zema/dataset/reader_cache.h"
#include "zema/format/container.h"
#include "zema/format/manifest.h"
#include "zema/reader/preparation.h"

namespace zema::dataset {

// What the worker hands over for one entry: its stored bytes, or the chunk prepared from them.
// Both empty: nothing was read ahead, and the reader reads the chunk itself.
struct ChunkPayload {
  std::shared_ptr<const std::string> blob;
  std::shared_ptr<const reader::PreparedChunk> prepared;
  bool empty() const { return !blob && !prepared; }
};

// The container reads of the iterator.
class PayloadSource {
 public:
  virtual ~PayloadSource() = default;
  // The stored size of the entry's chunk in the archive, found without reading it. Caller's
  // thread.
  virtual uint64_t chunk_size(const format::ChunkEntry& entry) = 0;
  // The entry's stored bytes. Worker thread.
  virtual std::string read_chunk(const format::ChunkEntry& entry) = 0;
};

// A container's chunk entries, which its reads allow on two threads at once.
class ContainerPayloads final : public PayloadSource {
 public:
  // REQUIRES: `container` outlives this and is not closed while the worker reads.
  explicit ContainerPayloads(const format::Container& container) : container_(container) {}
  uint64_t chunk_size(const format::ChunkEntry& entry) override {
    return container_.chunk_size(entry.file);
  }
  std::string read_chunk(const format::ChunkEntry& entry) override {
    return container_.read_chunk(entry.file);
  }

 private:
  const format::Container& container_;
};

// Preparation of a read payload. Worker thread.
class PayloadPreparer {
 public:
  virtual ~PayloadPreparer() = default;
  // nullopt: the blob does not fit the budget and is used as it is.
  virtual std::optional<reader::PreparedChunk> prepare(ByteView blob, int64_t budget,
                                                       bool quantized) = 0;
};

// reader::prepare_chunk.
class ChunkPreparer final : public PayloadPreparer {
 public:
  std::optional<reader::PreparedChunk> prepare(ByteView blob, int64_t budget,
                                               bool quantized) override;
};

// Where the iterator's readers come from. Caller's thread.
class ReaderSupply {
 public:
  virtual ~ReaderSupply() = default;
  // Whether the entry's reader is cached now (a look-up that loads nothing).
  virtual bool cached(const format::ChunkEntry& entry) = 0;
  // The entry's loaded reader, held until the lease is released; built from `payload` on a
  // miss (or read by the supply when it is empty), which a hit drops.
  virtual ReaderLease acquire(const format::ChunkEntry& entry, ChunkPayload payload) = 0;
};

struct PrefetchSettings {
  // Budget in stored bytes for the payloads held ahead. Default 0: no read ahead, no worker.
  int64_t prefetch_bytes = 0;
  // Most payloads held ahead. Default 2; at least 1.
  int64_t prefetch_depth = 2;
  // Memory budget handed to the preparer. Default 0: payloads stay stored bytes. Any other
  // value holds one payload ahead, whatever prefetch_depth says.
  int64_t prepare_bytes = 0;
  // Prepare the weights packed for quantised GPU upload instead of decoded to float32.
  bool prepare_quantized = false;

  // ValueError "prefetch_bytes must be nonnegative and prefetch_depth positive", then
  // "prepare_bytes must be nonnegative".
  void check() const;
};

// The payload counters; they only ever grow.
struct PrefetchStats {
  int64_t reads = 0;               // payloads consumed
  int64_t bytes = 0;               // their stored sizes
  double waits_seconds = 0.0;      // the caller's waits for them, by a monotonic clock
  int64_t peak_pending_bytes = 0;  // most stored bytes held ahead at once
  int64_t prepared = 0;            // consumed payloads prepared, with preparation on
  int64_t prepare_fallbacks = 0;   // consumed payloads left as stored bytes, preparation on
  int64_t peak_prepared_bytes = 0;  // largest preparation estimate consumed

  using Value = std::variant<int64_t, double>;
  // (key, value) in the order of the dataset's prefetch_stats mapping.
  std::vector<std::pair<const char*, Value>> items() const;
};

class ChunkReaderIterator {
 public:
  struct Item {
    const format::ChunkEntry* entry;  // into the iterator's own list
    std::shared_ptr<CachedReader> reader;
  };

  // Reads nothing yet. `source`, `preparer`, `supply` and `stats` must outlive the iterator.
  // Throws the settings' ValueError.
  ChunkReaderIterator(std::vector<format::ChunkEntry> entries, PrefetchSettings settings,
                      PayloadSource& source, PayloadPreparer& preparer, ReaderSupply& supply,
                      PrefetchStats& stats);
  ChunkReaderIterator(const ChunkReaderIterator&) = delete;
  ChunkReaderIterator& operator=(const ChunkReaderIterator&) = delete;
  ~ChunkReaderIterator();

  // Releases the previous pair's reader, then gives the next entry with its loaded reader;
  // nullopt after the last or once closed. An error (a read or preparation on the worker, a
  // stored size, a reader build) passes to the caller after the iterator has closed itself.
  std::optional<Item> next();

  // Releases the current reader, cancels the reads not started, waits for the running one
  // and joins the worker. Idempotent.
  void close();
  // close() for a dataset closed under the iteration: next() then throws ZEMAError "Dataset
  // is closed.".
  void close_for_closed_dataset();

  bool worker_running() const { return worker_.joinable(); }
  // Reads submitted and not yet started; safe from any thread (lets a test see them
  // cancelled).
  size_t queued() const;

 private:
  struct Task {
    const format::ChunkEntry* entry;
    enum class State { kQueued, kRunning, kDone, kCancelled } state = State::kQueued;
    ChunkPayload payload;
    std::exception_ptr error;
  };

  void fill();
  void submit(size_t position, uint64_t size);
  ChunkPayload take(size_t position);
  void work();
  ChunkPayload read_payload(const format::ChunkEntry& entry);
  void stop_worker();

  const std::vector<format::ChunkEntry> entries_;
  const PrefetchSettings settings_;
  const size_t depth_;
  PayloadSource& source_;
  PayloadPreparer& preparer_;
  ReaderSupply& supply_;
  PrefetchStats& stats_;

  // Caller's thread only.
  std::map<size_t, std::pair<std::shared_ptr<Task>, uint64_t>> pending_;  // position -> size
  uint64_t reserved_ = 0;
  size_t cursor_ = 0;
  size_t next_ = 0;
  bool started_ = false;
  bool closed_ = false;
  bool dataset_closed_ = false;
  ReaderLease current_;

  // Shared with the worker.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Task>> queue_;  // guarded by mu_
  bool stop_ = false;                        // guarded by mu_
  std::thread worker_;
};

}  // namespace zema::dataset
