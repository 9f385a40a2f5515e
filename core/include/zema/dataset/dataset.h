// Dataset: one .zema container opened for reading. Opening checks the caller's settings
// before the file is touched, opens the container, reads the opened file's version once and
// sets up empty caches; no chunk is read until a reader is asked for. The dataset owns its
// container, its own reader cache, its time rules and its prefetch counters, and hands out
// chunk readers from that cache or from a shared pool (the collection's, borrowed). Readers
// are built by the caller's ReaderFactory from what the dataset read, parsed and described.
// close() stops running prefetch iterations first, then resets the own readers and closes
// the container; the metadata stays readable afterwards.
// One thread at a time, except the prefetch worker, which only reads the container.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zema/base/json.h"
#include "zema/dataset/chunk_readers.h"
#include "zema/dataset/prefetch.h"
#include "zema/dataset/properties.h"
#include "zema/dataset/stitch.h"
#include "zema/dataset/time_rules.h"
#include "zema/format/chunk_io.h"
#include "zema/format/container.h"
#include "zema/format/zip_archive.h"

namespace zema::dataset {

// What a reader of one chunk is built from: the chunk parsed once, its payload, and the
// reader's dataset metadata in the chunk's own frame.
struct ReaderSource {
  const format::ChunkEntry* entry = nullptr;
  std::shared_ptr<const std::string> blob;               // stored bytes; null when prepared
  std::shared_ptr<const format::ChunkSections> sections;  // never null
  std::shared_ptr<const reader::PreparedChunk> prepared;  // null for stored bytes
  Json reader_meta;
};

// Makes and loads the reader; the binding's is a ZEMAReader. Called on the thread that
// missed, without the dataset holding any lock.
class ReaderFactory {
 public:
  virtual ~ReaderFactory() = default;
  virtual std::shared_ptr<CachedReader> build(const ReaderSource& source) = 0;
};

struct DatasetOptions {
  std::string mode = "native_wgpu";
  std::optional<int64_t> max_cached_readers;  // none: unbounded
  bool has_decoder_pool = false;
  int64_t prefetch_bytes = 0;
  int64_t prefetch_depth = 2;
  int64_t prepare_bytes = 0;
  bool gpu_quantized_upload = true;

  // The checks made before the file is touched, in order: ValueError "prefetch_bytes must
  // be nonnegative and prefetch_depth positive", "prepare_bytes must be nonnegative",
  // "decoder_pool is only supported by mode='native_wgpu'".
  void check() const;
  // Quantised preparation only where the GPU dequantises.
  bool prepare_quantized() const { return gpu_quantized_upload && mode == "native_wgpu"; }
};

// `path` made absolute and normalised as os.path.abspath does.
std::string absolute_path(const std::string& path);

class Dataset {
 public:
  // Checks `options`, opens the container at absolute_path(path) labelled with that path,
  // then refuses a max_cached_readers of 0 or less (ValueError "max_cached_readers must be
  // positive", after the container's own open errors) and reads the file's version from the
  // open handle. A failure after opening closes the container again. `pool` and `factory`
  // are borrowed and must outlive the dataset.
  Dataset(const std::string& path, DatasetOptions options, ChunkReaderPool* pool,
          ReaderFactory& factory);
  Dataset(const Dataset&) = delete;
  Dataset& operator=(const Dataset&) = delete;
  ~Dataset();

  const std::string& path() const { return path_; }
  const std::string& mode() const { return options_.mode; }
  const DatasetOptions& options() const { return options_; }
  const std::shared_ptr<format::Container>& container() const { return container_; }
  const format::Meta& meta() const { return *meta_; }
  const format::Manifest& manifest() const { return *manifest_; }
  const SharedSource& shared_source() const { return shared_; }
  bool closed() const { return closed_; }
  // ZEMAError "Dataset is closed." once closed.
  void check_open() const;

  // Stops running iterations (their next() then raises "Dataset is closed."), resets the own
  // readers least recent first (ordinary reset failures ignored), empties the cache and
  // closes the container. Idempotent; the pool's readers stay with the pool.
  void close();

  // ---- metadata ----
  std::array<int64_t, 4> shape() const;  // guarded
  BoundingBox bounds() const;            // guarded
  std::pair<double, double> resolution() const;  // guarded
  // From the chunks' own flags, read once; false when the dataset closed before they were.
  bool has_residuals();
  TimeRules& time_rules() { return time_rules_; }

  // ---- chunk readers ----
  ChunkReaders& readers() { return *readers_; }
  // A new reader of `entry`, from `payload` when it is not empty; caches nothing.
  std::shared_ptr<CachedReader> load_chunk_reader(const format::ChunkEntry& entry,
                                                  const ChunkPayload& payload = {});
  // The payload iterator over `entries` (guarded), stopped by close().
  std::shared_ptr<ChunkReaderIterator> iter_chunk_readers(
      std::vector<format::ChunkEntry> entries);
  PrefetchStats& prefetch_stats() { return stats_; }

  // ---- reads ----
  // What the stitching reads borrow: the records, the time rules and the reader acquisition.
  StitchSource stitch_source();
  // The global frame a normalised time is routed by.
  int64_t routing_frame(double t_norm);

  // ---- texts and metrics ----
  std::string repr() const;
  std::string info() const;  // guarded
  std::optional<Json> metrics() const;

 private:
  class Loader final : public ChunkReaderLoader {
   public:
    explicit Loader(Dataset& ds) : ds_(ds) {}
    std::shared_ptr<CachedReader> load(const format::ChunkEntry& entry,
                                       const ChunkPayload& payload) override {
      return ds_.load_chunk_reader(entry, payload);
    }

   private:
    Dataset& ds_;
  };

  std::string path_;
  DatasetOptions options_;
  ReaderFactory& factory_;
  std::shared_ptr<format::ByteSource> file_;  // the open file, for its status
  std::shared_ptr<format::Container> container_;
  std::shared_ptr<format::Meta> meta_;
  std::shared_ptr<format::Manifest> manifest_;
  SharedSource shared_;
  Loader loader_{*this};
  std::unique_ptr<ChunkReaders> readers_;
  TimeRules time_rules_;
  PrefetchStats stats_;
  ContainerPayloads payloads_;
  ChunkPreparer preparer_;
  std::vector<std::weak_ptr<ChunkReaderIterator>> iterations_;
  std::optional<bool> has_residuals_;
  bool closed_ = false;
};

}  // namespace zema::dataset
