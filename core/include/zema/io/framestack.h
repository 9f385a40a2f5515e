// Conversion of a dated GeoTIFF series into an NPY frame series: one HWC .npy file per frame
// (the source's data type, unscaled) plus metadata.json with the common metadata and the
// authoritative frame order. Every file is written to a hidden ".<name>.part" sibling and
// renamed into place, so a crash leaves only complete frames (and at most the temporary of
// the frame it stopped in, which the next run removes; a failure removes its own); a
// second run resumes, keeping
// each frame whose NPY header still fits and whose source is unchanged since the run that
// recorded it (size and modification time in metadata.json).
//
// Runs on the caller's thread, one frame at a time, with at most one frame's pixels mapped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zema/base/json.h"
#include "zema/io/raster_signature.h"  // same_nodata

namespace zema::io {

inline constexpr const char* kMetadataFilename = "metadata.json";
inline constexpr int kFormatVersion = 1;
inline constexpr const char* kSeriesFormat = "zemakit-npy-series";

// Converts `input_folder` (a folder of frames or one .tif file) into `output_folder` and
// returns the absolute path of the written metadata.json. With `overwrite` every frame is
// rewritten. Prints "[tif2npy] i/n written|skipped: <file>" per frame and a final
// "[tif2npy] dataset ready: <path>".
// Throws ValueError when the folders resolve to the same path, when two frames map to one
// NPY name, when a frame's bands differ in type, when a frame's metadata differs from the
// first frame's, and when the first frame's no-data value is infinite (before any frame is
// written); FileExistsError when an existing NPY file does not fit its source and
// `overwrite` is off; OSError, before the first frame is written, when the output's file
// system cannot hold the frames still to be written; OSError "[Errno 12] ..." naming the
// frame's size and the address-space limit when its mapping is refused; the input scan's
// errors.
std::string convert_tif_folder_to_npy(const std::string& input_folder,
                                      const std::string& output_folder, bool overwrite);

// metadata.json's form of a no-data value: null, the text "NaN", or the number. ValueError
// for an infinite value, which JSON cannot hold.
Json json_nodata(const std::optional<double>& value);

// The NPY header numpy writes for a new C-order array of `dtype` (numpy's name) and `shape`.
// ValueError for a type NPY cannot describe.
std::string npy_header(const std::string& dtype, const std::vector<int64_t>& shape);

// The dtype name and shape an NPY file's header declares, or nullopt when the file is not a
// readable NPY file whose data is all present.
struct NpyInfo {
  std::string dtype;
  std::vector<int64_t> shape;
};
std::optional<NpyInfo> read_npy_info(const std::string& path);

}  // namespace zema::io
