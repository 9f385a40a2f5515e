#include "zema/dataset/exports.h"

#include <fmt/format.h>

#include <chrono>
#include <map>

#include "zema/base/error.h"
#include "zema/base/json.h"

namespace zema::dataset {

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
    const bool dated = !timestamps.empty() && i < static_cast<int64_t>(timestamps.size());
    tags.push_back(dated ? date_tag(timestamps[static_cast<size_t>(i)]) : fmt::format("{:04d}", i));
    ++count[tags.back()];
  }
  std::map<std::string, int> seen;
  std::vector<std::string> names;
  for (const std::string& tag : tags) {
    std::string name = prefix + "_" + tag;
    if (count[tag] > 1) name += "_" + std::to_string(++seen[tag]);
    names.push_back(name + ".tif");
  }
  return names;
}

}  // namespace zema::dataset
