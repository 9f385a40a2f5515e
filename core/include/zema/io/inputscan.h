// The input scan of a GeoTIFF series: the frames of a file or folder and a date for each,
// taken from the file names. Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zema/format/dates.h"

namespace zema::io {

struct ProbeResult {
  std::string input_folder;              // the folder given, or the single file's parent
  std::vector<std::string> input_files;  // absolute paths, in series order
  std::vector<format::TimePoint> dates;  // one per file, parallel to input_files
};

// Resolves `input_path` (absolute, links followed) and lists its frames: the file itself when
// it is a .tif/.tiff file (ValueError "<path>: expected .tif/.tiff" for another suffix), else
// the folder's top-level .tif/.tiff files by lower-cased name (FileNotFoundError
// "No .tif/.tiff files found in <path>" when there is none); FileNotFoundError
// "<path> not found" for neither. Dates come from the file names: undated files take the
// date of the dated file before them (the first date for those before any), then the frames
// are ordered by (date, lower-cased name, name); with no date at all every file gets
// 2025-01-01 and the name order stays.
ProbeResult probe(const std::string& input_path);

// What the planner's probe takes from the same listing pass.
struct ScanDetail {
  size_t first_by_name = 0;     // index in input_files of the first file in name order
  int64_t n_dated = 0;          // files whose names hold a date
  int64_t file_size_total = 0;  // bytes of all files, links followed
};

// probe, filling `detail` as well: one stat per file, which also tells a frame from a folder
// or a dangling link. A listed file whose stat fails raises the OSError naming it.
ProbeResult probe(const std::string& input_path, ScanDetail& detail);

// The file-name suffix as pathlib gives it: from the last dot that is neither the first nor
// the last character of the name; "" when there is none.
std::string path_suffix(const std::string& name);

// The name without that suffix (pathlib's stem).
std::string path_stem(const std::string& name);

// The name with ASCII letters lower-cased: how names are compared where case must not count.
std::string lower_name(std::string name);

}  // namespace zema::io
