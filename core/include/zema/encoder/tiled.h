// The tiled encoder's policy: how a cube is cut into tiles, what each tile reads, the checks
// made on the whole input before any tile trains, and the one container assembled from the
// tiles' chunk binaries. Training a tile is the compressor's; the driver (zemakit.tiled)
// maps tiles over an executor and calls into here for everything that touches data.
//
// A tile has a core (the cells it owns in the container's grid) and a stored window: the
// core widened by `overlap` pixels along y and x and `t_overlap` frames along time, clipped
// to the cube. A reader rebuilds the same window from the manifest's bounds and overlaps, so
// the two must agree exactly.
// Plain values and stateless functions; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zema/base/bytes.h"
#include "zema/base/json.h"
#include "zema/format/dates.h"
#include "zema/format/manifest.h"
#include "zema/format/meta.h"
#include "zema/io/folder_loader.h"

namespace zema::encoder {

// Axis order of tile ids, bounds and the container's chunk grid.
inline constexpr std::array<const char*, 3> kTileAxes = {"time", "y", "x"};

// A half-open index range along one axis.
struct Span {
  int64_t first = 0, end = 0;
  int64_t size() const { return end - first; }
  bool operator==(const Span&) const = default;
};

struct TileSpec {
  std::array<int64_t, 3> id{};     // index per axis: time, y, x
  std::array<Span, 3> core{};      // the cells the tile owns
  std::array<Span, 3> stored{};    // what it reads and trains on
  io::FolderWindow window() const {
    return {stored[0].first, stored[0].end, stored[1].first, stored[1].end, stored[2].first,
            stored[2].end};
  }
  // "chunks/t0000_y0000_x0000.zemac"
  std::string entry_name() const;
};

struct TileGrid {
  std::array<int64_t, 3> extent{};  // frames, rows, columns of the cube
  std::array<int64_t, 3> count{};   // tiles per axis
  std::array<int64_t, 3> size{};    // tile size per axis (the extent when not tiled)
  int64_t overlap = 0, t_overlap = 0;
  std::vector<TileSpec> tiles;      // every cell, row-major over (time, y, x)
};

// Cuts a frames x rows x columns cube. A tile size of 0 or less, or one not smaller than its
// axis, leaves that axis whole (xy_tile_size serves y and x). ValueError for an empty cube
// or a negative overlap, naming the value.
TileGrid plan_tiles(int64_t frames, int64_t height, int64_t width, int64_t xy_tile_size,
                    int64_t t_tile_size, int64_t overlap, int64_t t_overlap);

// The tiles whose ids are listed, in grid order; nullopt keeps every tile. ValueError for an
// id that is not three indices inside the grid, naming it and the grid's counts.
std::vector<TileSpec> select_tiles(const TileGrid& grid,
                                   const std::optional<std::vector<std::vector<int64_t>>>& ids);

// Worker processes of a tiled encode: `given` when set, else ZEMAKIT_TILED_WORKERS, else
// usable_cpus() / 4; at least 1. ValueError for a count below 1.
int64_t tiled_workers(std::optional<int64_t> given);
// Engine threads of one worker: its share of usable_cpus(), at least 1.
int64_t threads_per_worker(int64_t workers);
// Caps the engine's threads in this process for as long as it lives (a worker's own).
// REQUIRES: threads >= 1.
void limit_process_threads(int64_t threads);
// Ends this process (a worker's own) when its parent `parent_pid` dies, so that a killed
// encode leaves no worker behind: on Linux the kernel sends SIGKILL at the parent's death
// (the thread that started the worker must live as long as the worker), elsewhere a watch
// thread checks the parent once a second. Exits at once when the parent is already gone.
void end_with_parent(int64_t parent_pid);

// ---- the whole input, before any tile trains ----

// ValueError when two frames of a multi-frame input share one timestamp: the field sees one
// normalised time for both and decodes their mix. Names two such files.
void check_distinct_times(const std::vector<format::TimePoint>& dates,
                          const std::vector<std::string>& files);

// The warning line for pixels that `valid_range` turns into no data, or nullopt when it
// excludes none; ValueError naming input_valid_range when it excludes every valid pixel.
// Both name the remedy.
std::optional<std::string> range_census_warning(const io::RangeCensus& census,
                                                std::pair<double, double> valid_range);

// ---- one tile ----

// The folder loader's plan of the input for a tiled encode, read in physical values (stored
// value x scale + offset; the scale is `scale_factor`, else the first raster's, else 0.1).
// `mode` is the data-source mode lower-cased ("standard" and anything but the HiGLASS names:
// the standard layout with the first file's band count); `tile_name` the LAI/FPAR tile.
struct InputPlan {
  io::FolderLoadOptions options;
  io::FolderPlan plan;
};
InputPlan plan_input(const std::string& input_path, const std::string& mode,
                     const std::string& tile_name, std::optional<double> scale_factor,
                     std::optional<std::pair<double, double>> valid_range);

// The dataset metadata a compressor trains a tile with: the folder plan's, with the tile's
// size, its frames' timestamps, t_norms over its own span, the transform moved to its
// window and "global_start_date" / "global_end_date": the span from its first timestamp to
// its last plus one day.
Json tile_meta(const io::FolderPlan& plan, const TileSpec& tile);

// ---- one tile's training ----

// The batch a tile's fit takes: `requested` (the fit's own default when none), but never more
// than one pass over the tile's `valid_samples`, and no more than lets the fit's minimum step
// count (kMinSteps) take about `epochs` passes (the fit's default when none), so a tile trains
// for the epochs its plan names rather than the minimum steps of the whole batch. Both caps
// are rounded down to the engine's batch multiple (kBatchMultiple of
// zema/encoder/train/schedule.h); the epochs cap never goes below it, and a tile of fewer
// valid samples than the multiple takes them all.
// REQUIRES: valid_samples >= 1.
int64_t tile_batch_size(std::optional<int64_t> requested, int64_t valid_samples,
                        std::optional<int64_t> epochs = std::nullopt);

// For a tile left with no valid sample: ValueError naming the tile and input_valid_range when
// the range made every valid pixel of its window no data (the tile's data would be lost).
// Returns when the window keeps a pixel, and for one whose every pixel is no data in its
// files: its chunk stores no data, which is what it holds.
void check_empty_tile(const InputPlan& in, const TileSpec& tile);

// What a tiled encode is asked to read and cut.
struct TiledRequest {
  std::string input_path;
  std::string mode = "standard";  // lower-cased data-source mode
  std::string tile_name;          // the LAI/FPAR tile
  std::optional<double> scale_factor;
  std::optional<std::pair<double, double>> valid_range;
  int64_t xy_tile_size = -1, t_tile_size = -1, overlap = 0, t_overlap = 0;
  std::optional<std::vector<std::vector<int64_t>>> only_tiles;
};

struct TiledInput {
  InputPlan input;
  TileGrid grid;
  std::vector<TileSpec> tiles;        // to train, in grid order
  std::vector<TileSpec> not_trained;  // outside only_tiles
};

// Plans the input and its tiles and makes every whole-input check, printing the range
// warning: what the parent does before any tile trains.
TiledInput prepare_tiled_input(const TiledRequest& request);

// ---- the container ----

// One trained tile: where it sits and its chunk binary.
struct TileBlob {
  TileSpec tile;
  std::string blob;  // the chunk binary
};

struct TiledContainer {
  std::filesystem::path path;
  format::Meta meta;  // a tile's dataset record; shape, time and transform are replaced
  // Every trained tile's dataset record: the cube's band value ranges span theirs.
  std::vector<format::Meta> tile_metas;
  TileGrid grid;
  std::vector<TileBlob> blobs;         // the tiles trained, in any order
  std::vector<TileSpec> not_trained;   // listed as missing
  Json timestamps = Json::array();     // every frame's, in frame order
  std::optional<std::array<double, 6>> transform;  // the cube's (a..f)
  std::optional<std::string> global_start, global_end;
};

// The cube-wide Meta and the manifest of the tiles.
format::Meta container_meta(const TiledContainer& c);
format::Manifest container_manifest(const TiledContainer& c);
// Writes the container; FileExistsError when the target exists (nothing is replaced).
std::filesystem::path write_tiled_container(const TiledContainer& c);

}  // namespace zema::encoder
