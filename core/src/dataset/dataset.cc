/*
 * Opens one container file and serves its metadata, its chunk readers and its descriptive texts. A
 * chunk entry and its payload become a reader in load_chunk_reader(), which hands the collected
 * parts to the factory. The reader cache, the payload source and the container are shared by the
 * iterations started here, so close() has to end those iterations before it clears the cache and
 * closes the container.
 */
#include "zema/dataset/dataset.h"

#include <algorithm>
#include <cstdint>

#include "zema/base/error.h"
#include "zema/dataset/metrics.h"
#include "zema/dataset/summary.h"
#include "zema/reader/dataset_meta.h"

namespace zema::dataset {

namespace fs = std::filesystem;

void DatasetOptions::check() const {
  // Borrows the range checks of PrefetchSettings through a temporary object, so the rules live in
  // one place.
  PrefetchSettings{prefetch_bytes, prefetch_depth, prepare_bytes, false}.check();
  if (has_decoder_pool && mode != "native_wgpu") {
    throw ValueError("decoder_pool is only supported by mode='native_wgpu'");
  }
}

// Purely textual apart from the current directory: links are not resolved and the path need not
// exist. "/data/x/../a.zema/" becomes "/data/a.zema", and an empty path becomes the current
// directory.
std::string absolute_path(const std::string& path) {
  if (path.empty()) return fs::current_path().string();
  std::string out = fs::absolute(fs::path(path)).lexically_normal().string();
  // lexically_normal keeps a trailing separator; abspath does not.
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

namespace {

// Lets the options be validated inside the constructor's initialiser list, before its body runs.
DatasetOptions checked(DatasetOptions options) {
  options.check();
  return options;
}

// Takes the division of the first axis called time or t, never less than 1. Without such an axis
// the whole time range counts as one chunk.
int64_t temporal_chunks(const format::Manifest& manifest) {
  for (const auto& [axis, division] : manifest.chunk_grid) {
    if (axis == "time" || axis == "t") return std::max<int64_t>(division.n, 1);
  }
  return 1;
}

}  // namespace

// Members are initialised in the order of their declaration, not of this list, so file_ must be
// declared before container_, and container_ before the members read from it.
Dataset::Dataset(const std::string& path, DatasetOptions options, ChunkReaderPool* pool,
                 ReaderFactory& factory)
    : path_(absolute_path(path)),
      options_(checked(std::move(options))),
      factory_(factory),
      file_(format::open_file_source(path_)),
      container_(format::Container::open(file_, path_)),
      meta_(container_->meta()),
      manifest_(container_->manifest()),
      time_rules_(meta_->time, meta_->n_frames(), temporal_chunks(*manifest_)),
      payloads_(*container_) {
  if (options_.max_cached_readers && *options_.max_cached_readers <= 0) {
    throw ValueError("max_cached_readers must be positive");
  }
  // Modification time and size go into the shared identity next to path and mode, so a file
  // changed under the same path is not taken for the earlier one.
  const SourceVersion v = source_version(file_->file_descriptor(), path_);
  // Paths are case-sensitive here, so the key is the path itself.
  shared_ = SharedSource{path_, {v.mtime_ns, v.size_bytes}, options_.mode};
  readers_ = std::make_unique<ChunkReaders>(loader_, options_.max_cached_readers, pool, shared_);
}

Dataset::~Dataset() {
  // After close() the list is empty and this loop does nothing.
  for (auto& weak : iterations_) {
    if (auto it = weak.lock()) it->close_for_closed_dataset();
  }
}

void Dataset::check_open() const {
  if (closed_) throw ZEMAError("Dataset is closed.");
}

// A second call returns at once. The flag is set last, so if closing the container throws, the
// dataset does not count as closed and the call can be repeated.
void Dataset::close() {
  if (closed_) return;
  // A running worker reads the container that is about to close.
  for (auto& weak : iterations_) {
    if (auto it = weak.lock()) it->close_for_closed_dataset();
  }
  iterations_.clear();
  readers_->cache().clear();
  container_->close();
  closed_ = true;
}

std::array<int64_t, 4> Dataset::shape() const {
  check_open();
  return dataset::shape(*meta_);
}

BoundingBox Dataset::bounds() const {
  check_open();
  return dataset::bounds(*meta_);
}

std::pair<double, double> Dataset::resolution() const {
  check_open();
  return dataset::resolution(*meta_);
}

// The answer is computed once and kept, so it remains available after close(). If it was not asked
// for earlier, a closed dataset reports false instead of throwing.
bool Dataset::has_residuals() {
  if (!has_residuals_) {
    if (closed_) return false;
    has_residuals_ = any_chunk_has_residuals(*container_);
  }
  return *has_residuals_;
}

std::shared_ptr<CachedReader> Dataset::load_chunk_reader(const format::ChunkEntry& entry,
                                                         const ChunkPayload& payload) {
  ReaderSource source;
  // Only a pointer is stored, so the caller's entry must stay alive while the source is used.
  source.entry = &entry;
  if (payload.prepared) {
    source.prepared = payload.prepared;
    // Shares the prepared chunk's sections instead of copying them.
    source.sections = std::shared_ptr<const format::ChunkSections>(payload.prepared,
                                                                   &payload.prepared->sections);
  } else {
    // Bytes that came with the payload are used first; the container is read only when there are
    // none.
    source.blob = payload.blob ? payload.blob
                               : std::make_shared<const std::string>(
                                     container_->read_chunk(entry.file));
    source.sections =
        std::make_shared<const format::ChunkSections>(format::read_chunk_bytes(*source.blob));
  }
  // Negative overlaps in the manifest are treated as 0.
  source.reader_meta = reader::build_legacy_dataset_meta(
      *meta_, source.sections->chunk_meta, entry, std::max<int64_t>(manifest_->overlap, 0),
      std::max<int64_t>(manifest_->t_overlap, 0));
  return factory_.build(source);
}

std::shared_ptr<ChunkReaderIterator> Dataset::iter_chunk_readers(
    std::vector<format::ChunkEntry> entries) {
  check_open();
  PrefetchSettings settings{options_.prefetch_bytes, options_.prefetch_depth,
                            options_.prepare_bytes, options_.prepare_quantized()};
  auto it = std::make_shared<ChunkReaderIterator>(std::move(entries), settings, payloads_,
                                                  preparer_, *readers_, stats_);
  // Iterations are tracked by weak pointers, so this list does not keep them alive. Dropping the
  // expired ones here stops it from growing with each call.
  std::erase_if(iterations_, [](const auto& w) { return w.expired(); });
  iterations_.push_back(it);
  return it;
}

StitchSource Dataset::stitch_source() {
  // With a pool the value stays 1. Without one it is the cache bound, at least 1, or no limit when
  // the cache has none.
  size_t holds = 1;
  if (readers_->pool() == nullptr) {
    const std::optional<int64_t> bound = readers_->cache().max_entries();
    holds = bound ? static_cast<size_t>(std::max<int64_t>(*bound, 1)) : SIZE_MAX;
  }
  return StitchSource{*meta_, *manifest_, time_rules_, acquire_from(*readers_), holds};
}

int64_t Dataset::routing_frame(double t_norm) {
  return dataset::routing_frame(time_rules_, t_norm, meta_->n_frames());
}

// Receives the closed flag and works on a closed dataset, unlike info(), which throws.
std::string Dataset::repr() const {
  return dataset_repr(path_, closed_, *meta_, *manifest_);
}

std::string Dataset::info() const {
  check_open();
  return dataset_info(path_, *container_);
}

std::optional<Json> Dataset::metrics() const { return dataset::metrics(*container_); }

}  // namespace zema::dataset
