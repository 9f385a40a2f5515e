// The chunk index of a container (manifest.json, docs/manifest.md): how the cube is divided
// per axis, each chunk's id, core bounds, entry name and size, the seam overlap, and the
// lookups of the chunks that meet a region or hold a point. A Manifest is a plain value;
// const methods are safe from any number of threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zema::format {

// Version written as "manifest_version"; readers refuse newer ones. Persistent.
inline constexpr int64_t kManifestVersion = 1;

// How one axis is divided.
struct AxisChunking {
  int64_t n = 0;        // chunks along the axis
  bool regular = true;  // all chunks of one size
  int64_t size = 0;     // that size in frames or pixels; 0 when unknown or irregular
  bool operator==(const AxisChunking&) const = default;
};

// A half-open range [first, end) of global indices along a named axis.
struct AxisRange {
  std::string axis;
  int64_t first = 0;
  int64_t end = 0;
  bool operator==(const AxisRange&) const = default;
};

// A position along a named axis.
struct AxisIndex {
  std::string axis;
  int64_t index = 0;
};

// One chunk of the container (or, in Manifest::missing, one the container lacks).
struct ChunkEntry {
  std::vector<int64_t> id;        // index per axis: time, y, x
  std::vector<AxisRange> bounds;  // the chunk's core; an absent axis spans the whole axis
  std::string file;               // entry name, "chunks/...zemac"; empty for a missing chunk
  int64_t size_bytes = 0;         // the chunk binary's length

  // The bound along `axis`, or nullptr when the entry has none.
  const AxisRange* bound(std::string_view axis) const;
  bool operator==(const ChunkEntry&) const = default;
};

// The grid cells that no chunk's id names, as a compact sequence: the present cells are
// kept, the missing ones computed on access, so a sparse grid of millions of cells costs what
// its chunks cost. A value, independent of the manifest it came from; safe from any number
// of threads.
class MissingCells {
 public:
  MissingCells() = default;
  int64_t size() const { return cells_ - static_cast<int64_t>(present_.size()); }
  bool empty() const { return size() == 0; }
  // The i-th missing cell in row-major grid order (last axis fastest), with `id` only.
  // REQUIRES: 0 <= i < size().
  ChunkEntry operator[](int64_t i) const;

 private:
  friend struct Manifest;
  std::vector<int64_t> extent_;   // cells along each grid axis, in grid order
  std::vector<int64_t> present_;  // row-major indices of the cells a chunk names, ascending
  int64_t cells_ = 0;
};

struct Manifest {
  std::vector<std::pair<std::string, AxisChunking>> chunk_grid;  // axis name -> division
  std::vector<ChunkEntry> chunks;  // in the order the container holds them
  int64_t overlap = 0;             // halo in pixels by which a chunk's stored extent exceeds
                                   // its core along y and x
  int64_t t_overlap = 0;           // the same halo in frames along time
  int64_t total_size_bytes = 0;    // the chunk binaries together
  // Grid cells without a chunk as manifest.json or a caller listed them; absent means they
  // follow from the grid and the chunks (derived_missing()), so a large, sparse grid costs
  // nothing, and they are not written to manifest.json either.
  std::optional<std::vector<ChunkEntry>> listed_missing;

  // A manifest from its grid and chunks alone: no overlap, total_size_bytes the sum of
  // size_bytes, missing cells derived. Throws ValueError for a grid of more than
  // kMaxGridCells cells, or sizes whose sum passes the 64-bit range.
  static Manifest build(std::vector<std::pair<std::string, AxisChunking>> chunk_grid,
                        std::vector<ChunkEntry> chunks);

  // Parses manifest.json. Throws ValueError naming the key and value it cannot read, a
  // manifest_version newer than kManifestVersion, or sizes and bounds whose sums (the total
  // size, a bound's end widened by its halo) pass the 64-bit range, a chunk id that lies
  // outside a given chunk_grid, and a chunk id listed twice.
  static Manifest from_json(std::string_view text);
  // UTF-8 JSON text; `indent` none writes one line. Missing cells are written only when they
  // are listed: readers derive the others from the grid and the chunks, as this one does.
  std::string to_json(std::optional<int> indent = 2) const;

  // The grid cells the container lacks, each with `id` only (and `bounds` where listed): the
  // listed ones, else derived_missing(), enumerated now. Costs a record per cell; callers
  // that may meet a large grid use derived_missing() or missing_count().
  std::vector<ChunkEntry> missing() const;
  // The cells no chunk's id names (ids in grid axis order), whatever is listed.
  MissingCells derived_missing() const;
  // Their number, without enumerating the grid.
  int64_t missing_count() const;

  // Chunks whose cores overlap every given range, in manifest order. Axes not given, and
  // axes an entry has no bound for, do not restrict.
  std::vector<const ChunkEntry*> chunks_intersecting(const std::vector<AxisRange>& ranges) const;
  // Chunks whose stored extent (the core widened by overlap along y and x and t_overlap
  // along time, clipped to the grid's extent) holds the point, in manifest order. Near a
  // seam with overlap a point lies in several chunks. Axes not given do not restrict.
  std::vector<const ChunkEntry*> chunks_for_point(const std::vector<AxisIndex>& point) const;

  const AxisChunking* axis(std::string_view name) const;
  // Field by field; missing cells compare as lists, listed or derived.
  bool operator==(const Manifest& other) const;
};

// Most grid cells a manifest may have.
inline constexpr int64_t kMaxGridCells = int64_t{1} << 24;

}  // namespace zema::format
