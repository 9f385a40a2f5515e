// A Container is an open .zema archive, read-only: meta.json and manifest.json parsed once
// at opening, chunk binaries and sidecars read on demand.
//
// Ownership: the container owns its ZIP handle until close(); opened over a caller's
// ByteSource it shares the source and never closes what lies behind it (a caller's stream
// stays the caller's). meta() and manifest() are shared with whoever asks for them.
// Threads: read operations may run on two (or more) threads at once; each positioning and
// read of the archive runs under one lock. close() may not race them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zema/format/manifest.h"
#include "zema/format/meta.h"
#include "zema/format/zip_archive.h"

namespace zema::format {

// What the head of a chunk binary says about its optional sections.
struct ChunkFlags {
  bool has_residuals = false;   // truth value of the chunk meta's "has_residuals"
  bool has_mask = false;        // mask_len > 0
  bool mask_is_static = false;  // the mask section starts with type byte 0
};

// Largest meta.json or manifest.json a container may hold (64 MiB): far above any real one
// (a manifest of ten thousand chunks is a few MiB), small enough that parsing it is cheap.
inline constexpr uint64_t kMaxRecordEntryBytes = uint64_t{64} << 20;
// Largest a compressed chunk entry may expand to in read_chunk unless the caller allows more
// (1 GiB). Containers store their entries, so only a re-packed or hostile archive has
// compressed ones; a real chunk binary is far smaller.
inline constexpr uint64_t kMaxChunkEntryBytes = uint64_t{1} << 30;
// Largest ratio of a compressed chunk entry's size to its stored bytes (chunk binaries hold
// Zstandard frames and barely compress), checked for entries above kExpansionFloorBytes
// (1 MiB), so what read_chunk allocates stays within a multiple of the archive's real bytes.
inline constexpr uint64_t kMaxChunkExpansion = 100;
inline constexpr uint64_t kExpansionFloorBytes = uint64_t{1} << 20;
// Largest chunk-meta JSON peek_chunk_flags reads (16 MiB); real ones are a few KiB.
inline constexpr uint64_t kMaxChunkMetaBytes = uint64_t{16} << 20;

class Container {
 public:
  // Opens, checks the two required entries and parses them. `label` names the container in
  // messages; empty means the path text as given. Opening errors pass on unchanged
  // (FileNotFoundError, BadZipFile, ...); a missing required entry is the ValueError
  // label + ": missing meta.json" (meta.json is looked for first); a required entry larger
  // than kMaxRecordEntryBytes is a ValueError naming it and the cap, before it is read;
  // record errors pass on. A failed open leaves nothing open.
  static std::unique_ptr<Container> open(const std::filesystem::path& path, std::string label = {});
  // The same over a caller's source holding the whole archive; empty label is "<buffer>".
  static std::unique_ptr<Container> open(std::shared_ptr<ByteSource> source,
                                         std::string label = {});

  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;
  ~Container();

  const std::shared_ptr<Meta>& meta() const { return meta_; }
  const std::shared_ptr<Manifest>& manifest() const { return manifest_; }
  const std::string& source_label() const { return label_; }

  // The whole chunk entry. KeyError "chunk 'f' not present in <label>" when absent. A
  // compressed entry that would expand past `max_bytes`, or (above kExpansionFloorBytes) to
  // more than kMaxChunkExpansion times its stored bytes, is a ValueError naming the entry,
  // both sizes and the remedy, before anything is allocated.
  std::string read_chunk(std::string_view file, uint64_t max_bytes = kMaxChunkEntryBytes) const;
  // Uncompressed size from the ZIP directory, without reading the entry. KeyError when absent.
  uint64_t chunk_size(std::string_view file) const;
  // Reads the head of a chunk binary only: its length fields, the chunk meta JSON and one
  // byte of the mask section; the weights are seeked over. Lengths that run past the
  // entry (a truncated or lying head) are a ValueError before anything is allocated, and
  // the chunk meta is read as it arrives, never more than kMaxChunkMetaBytes, so a
  // compressed entry that lies about its size allocates nothing for it; a binary that ends
  // right after the weights reads as "no mask".
  ChunkFlags peek_chunk_flags(std::string_view file) const;
  // Entry names under "chunks/" with the chunk suffix, sorted by byte value.
  std::vector<std::string> list_chunk_files() const;
  // Whether an entry of exactly that name exists (required and chunk entries count).
  bool has_sidecar(std::string_view name) const;
  // The whole entry; zipfile's KeyError when absent. A compressed entry is admitted as
  // read_chunk admits one with max_bytes kMaxChunkEntryBytes (the ValueError names it
  // "sidecar 'name'"), before anything is allocated.
  std::string read_sidecar(std::string_view name) const;
  // The same bytes in a buffer written once by the read (a large sidecar is not zero-filled
  // ahead of it).
  EntryBytes read_sidecar_buffer(std::string_view name) const;
  // Entries neither required, nor under "chunks/", nor known sidecars, in archive order.
  std::vector<std::string> unrecognized_entries() const;
  // Entry names in archive order.
  const std::vector<std::string>& entry_names() const { return zip_->names(); }

  // Closes the archive; never fails; a second call does nothing. Reads afterwards throw
  // ValueError.
  void close() noexcept;
  bool closed() const { return zip_->closed(); }

  // "Container('<label>', shape=[12, 256, 256, 4], chunks=4)".
  std::string repr() const;

 private:
  Container(std::unique_ptr<ZipReader> zip, std::string label);

  std::unique_ptr<ZipReader> zip_;
  std::string label_;
  std::shared_ptr<Meta> meta_;
  std::shared_ptr<Manifest> manifest_;
};

// Whether `path` names a container: an existing file whose first four bytes are the ZIP
// signature and whose directory lists meta.json and manifest.json. OS and archive errors
// read as false; other errors pass on.
bool is_zema_container(const std::filesystem::path& path);
// The same for a caller's source (offset 0 is where the archive must begin).
bool is_zema_container(ByteSource& source);

}  // namespace zema::format
