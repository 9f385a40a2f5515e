// The input probe: describes a GeoTIFF file, or a folder of GeoTIFF frames, from the file
// names, the file sizes and the header of one file, without reading pixels. PlanInput is
// the part of that description the estimation and the report read. Stateless; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zema/format/dates.h"

namespace zema::plan {

struct ProbeResult {
  std::string input_folder;              // the folder given, or the single file's parent
  std::vector<std::string> input_files;  // absolute paths, in frame order
  int64_t H = 0;                         // rows of the metadata file
  int64_t W = 0;                         // columns of the metadata file
  int64_t T = 0;                         // frames: the number of input files
  int64_t n_bands = 0;                   // bands of the metadata file
  std::string dtype;                     // numpy's name of band 1's data type
  std::vector<format::TimePoint> dates;  // one per file, parallel to input_files
  bool has_nodata = false;               // band 1 declares a no-data value
  std::optional<std::string> crs;        // "AUTHORITY:CODE", else WKT; none without a CRS
  std::optional<std::array<double, 4>> bounds;  // (left, bottom, right, top)
  int64_t file_size_total = 0;           // bytes of all input files, links followed
  std::vector<std::string> notes;        // how the dates were obtained
};

// Lists and dates the frames as the input scan does (zema/io/inputscan.h, with its errors),
// then reads the header of the first file in name order, which supplies H, W, n_bands,
// dtype, crs, bounds and has_nodata for the whole series, and sums the file sizes. Adds one
// note when some or all names carry no date. Raster and file-system errors pass unchanged.
ProbeResult probe(const std::string& input_path);

// What estimate_params and build_report read of a probe.
struct PlanInput {
  std::string input_folder;          // its text form
  int64_t n_files = 0;               // entries of input_files
  int64_t H = 0, W = 0, T = 0, n_bands = 0;
  std::string dtype;
  format::TimePoint earliest{}, latest{};  // of the dates
  std::optional<std::string> crs;
  int64_t file_size_total = 0;
  std::vector<std::string> notes;
};

// ValueError "min() arg is an empty sequence" for a probe without dates.
PlanInput plan_input(const ProbeResult& probe);

// The final component of a path as pathlib names it: trailing separators ignored, "" for the
// root and for ".".
std::string path_name(const std::string& path);

}  // namespace zema::plan
