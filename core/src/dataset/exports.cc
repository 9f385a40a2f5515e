/*
 * Names the files of a frame export and fits float pixels to the type they will be written in. The
 * names of one export must come from a single call, because a name depends on how many frames
 * share its date. The pixel step works on one frame at a time and keeps no state, so the value to
 * declare follows from the dataset's value and the output type alone, not from the pixels.
 */
#include "zema/dataset/exports.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <map>

#include "zema/base/error.h"
#include "zema/base/json.h"
#include "zema/io/frame_export.h"

namespace zema::dataset {

// Dots within a longer prefix pass, since only a whole "." or ".." is a path step. An empty prefix
// passes too.
void check_name_prefix(const std::string& prefix) {
  if (prefix == "." || prefix == ".." || prefix.find('/') != std::string::npos ||
      prefix.find('\\') != std::string::npos) {
    throw ValueError("name_prefix " + py_quote(prefix) +
                     " must be a plain file-name prefix: no path separator, not '.' or '..'");
  }
}

namespace {

std::string date_tag(const ZonedTime& t) {
  using namespace std::chrono;
  // The offset is added before rounding down to a day, so 00:30 at +02:00, which is 22:30 UTC the
  // day before, keeps its local date.
  const year_month_day ymd{floor<days>(t.utc + t.offset)};
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

}  // namespace

std::vector<std::string> frame_export_names(const std::string& prefix,
                                            const std::vector<ZonedTime>& timestamps,
                                            int64_t n_frames) {
  check_name_prefix(prefix);
  std::vector<std::string> tags;
  std::map<std::string, int> count;
  for (int64_t i = 0; i < n_frames; ++i) {
    // Frames past the end of the timestamps are named by their index.
    const bool dated = !timestamps.empty() && i < static_cast<int64_t>(timestamps.size());
    tags.push_back(dated ? date_tag(timestamps[static_cast<size_t>(i)]) : fmt::format("{:04d}", i));
    ++count[tags.back()];
  }
  std::map<std::string, int> seen;
  std::vector<std::string> names;
  for (const std::string& tag : tags) {
    std::string name = prefix + "_" + tag;
    // Needs the finished counts from the first loop: the first of two frames on a date already
    // gets _1. Without the suffix both would have the same file name.
    if (count[tag] > 1) name += "_" + std::to_string(++seen[tag]);
    names.push_back(name + ".tif");
  }
  return names;
}

// Returns the nodata value to declare. The frame is changed in place only when that is the type's
// reserved value.
std::optional<double> prepare_frame_export(std::span<float> frame, std::optional<double> nodata,
                                           const std::string& out_dtype) {
  const auto range = io::integer_pixel_range(out_dtype);
  if (!range) return nodata;
  const auto [lo, hi] = *range;
  if (nodata && std::isfinite(*nodata) && *nodata == std::floor(*nodata) && *nodata >= lo &&
      *nodata <= hi) {
    return nodata;
  }
  const bool is_unsigned = lo == 0.0;
  const double reserved = is_unsigned ? hi : lo;
  // The float nearest the reserved value that still rounds to a valid one: beyond 2^24 the
  // neighbour one step short of it is no float, so the bound steps on to the next float.
  const double edge = is_unsigned ? hi - 1.0 : lo + 1.0;
  // For uint32 the edge 4294967294 rounds up to 4294967296 as a float, which is past the edge, so
  // the bound steps down to 4294967040. For uint8 the edge 254 is exact.
  float bound = static_cast<float>(edge);
  if (is_unsigned ? bound > edge : bound < edge) {
    bound = std::nextafter(bound, is_unsigned ? -std::numeric_limits<float>::infinity()
                                              : std::numeric_limits<float>::infinity());
  }
  // The dataset's value as a float32 frame holds it (an infinity beyond the float range).
  const bool fill = nodata && !std::isnan(*nodata);
  float fill_value = 0.0f;
  if (fill) {
    // Converting a double beyond the float range is undefined in C++, so the infinity is chosen by
    // hand.
    fill_value = std::fabs(*nodata) > std::numeric_limits<float>::max()
                     ? std::copysign(std::numeric_limits<float>::infinity(), *nodata)
                     : static_cast<float>(*nodata);
  }
  for (float& v : frame) {
    if (std::isnan(v) || (fill && v == fill_value)) {
      v = std::numeric_limits<float>::quiet_NaN();
    } else if (is_unsigned ? v > bound : v < bound) {
      v = bound;
    }
  }
  return reserved;
}

}  // namespace zema::dataset
