/*
 * Reads the facts the planner needs from an input path and reduces them to the planner's own input
 * record. A scan lists the files and their dates, then one raster is opened to supply shape, type,
 * CRS, bounds and nodata for the whole set. plan_input then copies the result and collapses the
 * dates to their earliest and latest.
 */
#include "zema/plan/probe.h"

#include <algorithm>

#include "zema/base/error.h"
#include "zema/format/affine.h"
#include "zema/io/inputscan.h"
#include "zema/io/raster.h"

namespace zema::plan {
namespace {

// rasterio's bounds of the grid under its transform (identity when none).
std::array<double, 4> raster_bounds(const io::Raster& r) {
  return format::Affine::from_list(r.transform())
      .bounds(r.height(), r.width(), format::BoundsRule::kRasterio);
}

}  // namespace

ProbeResult probe(const std::string& input_path) {
  io::ScanDetail detail;
  io::ProbeResult scan = io::probe(input_path, detail);
  ProbeResult out;
  {
    // Only the file that is first by name is opened, so its grid and bands stand for all the
    // inputs. The scope closes the raster as soon as its facts are copied.
    const io::Raster r(scan.input_files[detail.first_by_name]);
    out.H = r.height();
    out.W = r.width();
    out.n_bands = r.count();
    // Band 1 speaks for the whole file, here and for nodata below.
    out.dtype = r.band_type_name(1);
    out.crs = r.crs_text();
    out.bounds = raster_bounds(r);
    out.has_nodata = r.nodata(1).has_value();
  }
  out.file_size_total = detail.file_size_total;
  // Counted before the file list is moved out of scan below.
  const auto n = static_cast<int64_t>(scan.input_files.size());
  // At most one note is added: with 7 of 10 files dated it reads "Only 7/10", and with all of them
  // dated there is none.
  if (detail.n_dated == 0) {
    out.notes.push_back("No dates parseable from filenames; using placeholder 2025-01-01.");
  } else if (detail.n_dated < n) {
    out.notes.push_back("Only " + std::to_string(detail.n_dated) + "/" + std::to_string(n) +
                        " files had parseable dates; missing ones reuse the previous file's date.");
  }
  out.input_folder = std::move(scan.input_folder);
  out.input_files = std::move(scan.input_files);
  out.dates = std::move(scan.dates);
  out.T = n;
  return out;
}

PlanInput plan_input(const ProbeResult& probe) {
  // Without this check, min_element would return the end iterator and the dereference below would
  // be undefined.
  if (probe.dates.empty()) throw ValueError("min() arg is an empty sequence");
  PlanInput in;
  in.input_folder = probe.input_folder;
  in.n_files = static_cast<int64_t>(probe.input_files.size());
  in.H = probe.H;
  in.W = probe.W;
  in.T = probe.T;
  in.n_bands = probe.n_bands;
  in.dtype = probe.dtype;
  // The dates are searched rather than taken from the two ends, so they need not be sorted.
  in.earliest = *std::min_element(probe.dates.begin(), probe.dates.end());
  in.latest = *std::max_element(probe.dates.begin(), probe.dates.end());
  in.crs = probe.crs;
  in.file_size_total = probe.file_size_total;
  in.notes = probe.notes;
  return in;
}

// Returns the last component with trailing slashes ignored: "/data/x/" gives "x", while "/" and
// "." give an empty string.
std::string path_name(const std::string& path) {
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  if (end == 0) return "";
  // The search starts at the last kept character, so the stripped slashes are not found again. end
  // is at least 1 here, so the subtraction cannot wrap.
  const size_t start = path.rfind('/', end - 1);
  std::string name = path.substr(start == std::string::npos ? 0 : start + 1,
                                 end - (start == std::string::npos ? 0 : start + 1));
  return name == "." ? "" : name;
}

}  // namespace zema::plan
