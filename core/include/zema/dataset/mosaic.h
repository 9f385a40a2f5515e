// The tiled mosaic: one reader surface over a multi-chunk dataset. It aggregates the chunks'
// flags and the dataset's metadata once, gives each chunk its own time value for a global
// time, and renders decimated mosaics of a frame -- each chunk's field evaluated only at the
// requested pixels of its support window, masked, corrected and blended with feathered seams.
// Chunk readers are reached through MosaicSource: the binding serves the dataset's reader
// cache, tests a fake whose values are a closed-form function of (t, row, col, band).
// Coordinates are built here in float32 for all of a chunk's queries at once; a torch source
// takes them over to its device per batch of kTorchBatch queries.
// Stateless functions; they borrow the source and the records for the call, one call per
// dataset at a time. The source is only called on the caller's thread; grids are built,
// corrected to physical units and combined on every core (TBB), each output value written by
// one task, so the bytes do not depend on the number of threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zema/base/json.h"
#include "zema/dataset/stitch.h"
#include "zema/dataset/time_rules.h"
#include "zema/format/container.h"
#include "zema/format/dates.h"
#include "zema/format/manifest.h"
#include "zema/format/meta.h"
#include "zema/reader/chunk_geometry.h"
#include "zema/reader/corrections.h"

namespace zema::dataset {

// ---- construction ----

struct MosaicFlags {
  bool has_residuals = false;
  bool has_mask = false;
  bool mask_is_static = false;  // some chunk is masked and every masked chunk's mask is static
};

// The flags of the chunks whose heads could be read (none: skipped, counts as neither).
MosaicFlags aggregate_flags(std::span<const std::optional<format::ChunkFlags>> chunks);

// "gpu" for "native_wgpu" and "native_cuda", "cuda" for "tcnn_cuda", else "cpu" (none too).
std::string mosaic_device(const std::optional<std::string>& mode);

// The mosaic's date-time rule, format::parse_isoformat: "Z" becomes "+00:00", the first blank
// becomes "T" when there is no "T", then YYYY-MM-DD, optionally one separator and
// HH[:MM[:SS[.fff|.ffffff]]] with an optional +HH:MM[:SS] offset. Naive values are UTC.
// ValueError "Invalid isoformat string: '<text>'" otherwise.
format::TimePoint parse_mosaic_time(std::string_view text);

// The composite metadata, keys in order, "t_norms" last: the normalised time of every
// timestamp over the global start and end (stored, else the first and last timestamp), or
// [] when any of them does not parse or there are none.
Json composite_meta(const format::Meta& m);

// ---- chunks as the mosaic sees them ----

// Queries per model call of a torch source, and what crosses to its device at once.
inline constexpr int64_t kTorchBatch = 2097152;

// A loaded chunk reader. Its rows, columns and frames count from its support window.
class MosaicChunk {
 public:
  virtual ~MosaicChunk() = default;
  // "native" or "tcnn"; any other back end as its printable representation ("'x'", "None").
  virtual std::string backend() const = 0;
  virtual const reader::ChunkGeometry& geometry() const = 0;
  virtual bool has_residuals() const = 0;
  // The decoded mask and residuals; null when the chunk has neither.
  virtual reader::Corrections* corrections() = 0;
  // coords.size() / columns queries of `columns` floats each (spatial ..., t) evaluated in one
  // model call into out (output_dim values per query, normalised).
  virtual void forward(std::span<const float> coords, int64_t columns, std::span<float> out) = 0;
  // "global_start_date" and "global_end_date" of the reader's metadata.
  virtual std::pair<SegmentDate, SegmentDate> training_segment() const = 0;
};

// The dataset's chunk readers.
class MosaicSource {
 public:
  virtual ~MosaicSource() = default;
  // The loaded reader of `entry`, from the reader cache (loaded on a miss).
  virtual std::shared_ptr<MosaicChunk> chunk(const format::ChunkEntry& entry) = 0;
  // Takes the entry's reader out of the cache and resets it; nothing when it is not there.
  virtual void release(const format::ChunkEntry& entry) = 0;
};

// What the mosaic borrows of its dataset for a call.
struct MosaicView {
  const format::Meta& meta;
  const format::Manifest& manifest;
};

// The chunk's extent with the manifest's margins, after checking its bounds against the
// dataset (ValueError naming the chunk and the axis for a range outside it or reversed).
ChunkExtent checked_extent(const MosaicView& v, const format::ChunkEntry& entry);

// The chunk-local time value of a global frame or normalised time (t_idx wins; both none
// give 0.0). A frame reads the chunk's t_norms at its place in the support span `st`, else
// that place over the span's length less one (at least 1). A normalised time maps the
// dataset's stored global span onto the chunk's training segment; without a stored span it
// is returned unchanged. Parse errors of either span pass on as ValueError.
double chunk_t_val(const MosaicChunk& chunk, std::optional<int64_t> t_idx,
                   std::optional<double> t_norm, IndexRange st, const format::TimeInfo* time);

// ---- grid decoding ----

// The crossing of chunk-local rows and columns at one time (rows outer); bh x bw the block
// each query of the chunk's model decodes.
struct GridRequest {
  std::span<const int64_t> rows, cols;
  double t = 0.0;
  int64_t bh = 1, bw = 1;
  bool blocked() const { return bh != 1 || bw != 1; }
  int64_t size() const { return static_cast<int64_t>(rows.size() * cols.size()); }
};

// Native queries (x, y, t) in float32, computed in double and rounded once. NotImplementedError
// "native viewer render supports norm_mode=3 only" unless the chunk's norm_mode is 3.
std::vector<float> native_grid_coords(const reader::ChunkGeometry& g, const GridRequest& r);
// Torch queries (spatial ..., t) in float32 arithmetic for the chunk's norm_mode (absent: 2);
// sets `columns` to 3 (modes 2, 3) or 4 (modes 0, 1). RuntimeError "GeoTransform is required
// for tcnn norm_mode 0, 1, or 2", "local_planar_params are required for norm_mode=2";
// KeyError for a parameter key that is missing.
std::vector<float> tcnn_grid_coords(const reader::ChunkGeometry& g, const GridRequest& r,
                                    int64_t& columns);

// Query and block buffers that a caller decoding many chunks keeps between the calls, so
// their memory is mapped once. Grown on demand, never cleared: every use writes them whole.
class GridBuffers {
 public:
  std::span<float> coords_for(int64_t n) { return coords_.room(n); }
  std::span<float> raw_for(int64_t n) { return raw_.room(n); }

 private:
  struct Room {
    std::unique_ptr<float[]> data;
    size_t size = 0;
    std::span<float> room(int64_t n) {
      const auto want = static_cast<size_t>(n);
      if (size < want) {
        data.reset(new float[want]);  // uninitialised
        size = want;
      }
      return {data.get(), want};
    }
  };
  Room coords_, raw_;
};

// The chunk's physical values on the grid into out (rows x cols x bands): one model call
// for a native chunk, batches of kTorchBatch for a torch one, each query's own block cell,
// de-normalised. Coordinates, block cells and units are computed on every core. RuntimeError
// "Unsupported viewer decode backend: <repr>" for other back ends.
void decode_grid(MosaicChunk& chunk, const GridRequest& r, std::span<float> out,
                 GridBuffers* keep = nullptr);

// ---- rendering ----

struct RenderRequest {
  std::optional<double> t_norm;
  std::optional<int64_t> t_idx;         // wins; masks and residuals need it
  std::span<const int64_t> rows, cols;  // global indices, any order, repeats allowed
  bool apply_mask = true;
  bool add_residuals = true;
  bool retain_readers = true;  // false: each drawn chunk released after it is drawn
};

// Renders into out (rows x cols x bands, every value written): NaN where nothing valid
// covers a pixel. Chunks without a requested row or column inside their support window are
// never loaded. Mask and residual errors pass on, as do the decoders' and the loads'. The
// drawn chunks' values are held until the end (about the size of out, more where chunks
// overlap), then combined in one pass over the output rows.
void render_decimated_into(const MosaicView& v, MosaicSource& source, const RenderRequest& r,
                           std::span<float> out);

}  // namespace zema::dataset
