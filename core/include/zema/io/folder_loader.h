// The folder loader: a folder of GeoTIFF frames read fully into memory as a (T, H, W, C) cube
// of stored values with a (T, H, W) no-data mask and the dataset metadata the compressor
// merges into its own. Three layouts:
//
//   kStandard  every .tif/.tiff file at the folder's top level is one frame with
//              `expected_bands` bands, dated by its file name (inputscan's rules);
//   kHiGlass   one HiGLASS product: single-band files dated by their "A<year><day>" token,
//              one file per date;
//   kLaiFpar   the HiGLASS LAI and FPAR products of one tile, anywhere below the folder: a
//              file is LAI or FPAR by the product name in its path (FPAR is looked for
//              first), of the tile when its name holds the tile name (case ignored); each
//              date with both products is one two-band frame (LAI, FPAR).
//
// Loading is two calls so that the caller can allocate the cube first: plan_folder scans the
// files and checks that every frame fits the first (size, bands), read_folder_into reads
// them. Values stay in stored units (the scale factor is reported, not applied) unless
// `physical_values` asks for stored value x scale + offset; a pixel is no data when any band
// holds its file's declared no-data value, is not finite, lies outside `valid_range` once
// scaled to physical units, or does not fit the output element type; such pixels hold 0 in
// every band.
//
// Stateless functions; frames are read on worker threads, each with its own open rasters.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zema/base/json.h"
#include "zema/format/dates.h"
#include "zema/io/zarr_source.h"

namespace zema::io {

enum class FolderLayout { kStandard, kHiGlass, kLaiFpar };

struct FolderLoadOptions {
  FolderLayout layout = FolderLayout::kStandard;
  // Bands per frame file in the standard layout, 1 .. 256; the other layouts fix it.
  int64_t expected_bands = 1;
  // Storage-to-physical factor reported in the metadata; nullopt: the first raster's
  // declared scale, else 0.1.
  std::optional<double> scale_factor;
  // (min, max) in physical units (stored value x scale + offset); outside is no data.
  std::optional<std::pair<double, double>> valid_range;
  // Read physical values (stored value x scale + offset) instead of stored ones. The tiled
  // encoder trains on them, so that a reader's values, the band records' valid range and
  // valid_range are in one unit. Off (load_dataset_folder): stored values.
  bool physical_values = false;
  // Clip every band at its 99th percentile (numpy's linear rule) over the valid pixels.
  bool p99_removal = false;
  // Frames at or after `start` and before `end`; nullopt leaves that side open. t_norms run
  // from the start (else the first frame) to the end (else the last frame).
  std::optional<format::TimePoint> start, end;
  // kLaiFpar: the tile (matched in file names, case ignored) and the years to keep (both
  // included; nullopt keeps every year).
  std::string tile_name;
  std::optional<std::pair<int64_t, int64_t>> year_range;
};

struct FolderPlan {
  std::string folder;  // as given
  // One entry per frame in time order: its files, one per band group (one file in the
  // standard and HiGLASS layouts, LAI then FPAR in the pair layout).
  std::vector<std::vector<std::string>> frames;
  std::vector<format::TimePoint> dates;
  int64_t height = 0, width = 0, bands = 0;
  // The metadata: "n_bands", "height", "width", "timestamps", "t_norms", "crs",
  // "transform", "trans_matrix", "bounds", "scale_factor", "add_offset", "dtype",
  // "missing_fill", and "band_names" where the layout names its bands.
  Json meta;
};

// Scans `folder` for `options.layout`. Throws FileNotFoundError for a missing folder or one
// without frames; ValueError for an expected_bands out of range, an empty time selection, a
// file whose size or band count differs from the first (or from expected_bands), a file whose
// sample type, CRS, geotransform or band names differ from the first's ("<path>: metadata
// differs from the first TIFF: <keys>"; in the pair layout LAI is compared with LAI and FPAR
// with FPAR), two files of
// one date where a date is one frame, no LAI/FPAR pair, a bad valid_range or year_range, a
// cube too large to address; OSError for a file GDAL cannot read.
FolderPlan plan_folder(const std::string& folder, const FolderLoadOptions& options);

// Throws ValueError with the size and the limit when loading the plan as `type` (the cube,
// its mask and the read's working buffers) needs more memory than the process can get
// (zema/base/resources.h). Call it before allocating the cube.
void require_memory_for(const FolderPlan& plan, const FolderLoadOptions& options, FrameType type);

// Reads the planned frames into `values` (T x H x W x C of `type`, C order) and sets `nodata`
// (T x H x W flags, 1 = no data). REQUIRES: values holds T*H*W*C elements of `type` and
// nodata.size() == T*H*W (a ValueError otherwise, for the mask). Checks for cancellation
// between groups of frames.
void read_folder_into(const FolderPlan& plan, const FolderLoadOptions& options, FrameType type,
                      void* values, std::span<uint8_t> nodata);

// A part of the planned cube: frames [t0, t1), rows [row0, row1), columns [col0, col1).
struct FolderWindow {
  int64_t t0 = 0, t1 = 0, row0 = 0, row1 = 0, col0 = 0, col1 = 0;
  int64_t frames() const { return t1 - t0; }
  int64_t height() const { return row1 - row0; }
  int64_t width() const { return col1 - col0; }
};

// read_folder_into over `window` only: the same per-pixel rules, reading no pixel outside it
// (no 99th-percentile clipping: a part's percentile is not the cube's). REQUIRES: values
// holds frames*height*width*bands elements of `type`, nodata frames*height*width (ValueError
// otherwise, and for a window outside the plan).
void read_folder_window_into(const FolderPlan& plan, const FolderLoadOptions& options,
                             FrameType type, const FolderWindow& window, void* values,
                             std::span<uint8_t> nodata);

// What `valid_range` does to the planned cube, counted in pixels as the mask counts them: a
// pixel is valid by every other rule when each band is finite and not its file's no-data
// value, and the range excludes it when any of its bands lies outside.
struct RangeCensus {
  int64_t valid = 0;     // pixels valid before the range applies
  int64_t excluded = 0;  // of those, the ones the range makes no data
  double min = 0.0, max = 0.0;  // physical extremes of their bands' values; 0 when none
};

// Reads `window` of the plan (nullopt: every planned frame) a few rows at a time, without
// keeping the cube, so memory stays bounded whatever the frame size. The output element
// type's rule is not counted (a census has none). ValueError for a window outside the plan.
RangeCensus census_value_range(const FolderPlan& plan, const FolderLoadOptions& options,
                               const std::optional<FolderWindow>& window = std::nullopt);

}  // namespace zema::io
