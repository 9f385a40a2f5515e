#include "zema/io/inputscan.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <optional>

#include "zema/base/error.h"

namespace zema::io {
namespace {

namespace fs = std::filesystem;

bool is_tiff(const std::string& name) {
  const std::string suffix = lower_name(path_suffix(name));
  return suffix == ".tif" || suffix == ".tiff";
}

}  // namespace

std::string path_suffix(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
  return name.substr(dot);
}

std::string path_stem(const std::string& name) {
  const std::string suffix = path_suffix(name);
  return name.substr(0, name.size() - suffix.size());
}

std::string lower_name(std::string name) {
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

ProbeResult probe(const std::string& input_path) {
  std::error_code ec;
  fs::path path = fs::weakly_canonical(fs::absolute(input_path), ec);
  if (ec) path = fs::absolute(input_path).lexically_normal();
  const std::string text = path.string();

  // Names are split off the path text and lower-cased once: path objects and per-comparison
  // copies would dominate a folder of many small frames.
  struct Entry {
    std::string path, name, lower;
  };
  const auto by_name = [](const Entry& a, const Entry& b) {
    return a.lower != b.lower ? a.lower < b.lower : a.name < b.name;
  };
  ProbeResult out;
  std::vector<Entry> files;
  if (fs::is_regular_file(path, ec)) {
    const std::string name = path.filename().string();
    if (!is_tiff(name)) throw ValueError(text + ": expected .tif/.tiff");
    files.push_back({text, name, lower_name(name)});
    out.input_folder = path.parent_path().string();
  } else if (fs::is_directory(path, ec)) {
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string& full = it->path().native();
      std::string name = full.substr(full.rfind('/') + 1);
      std::error_code fe;
      if (is_tiff(name) && it->is_regular_file(fe)) {
        std::string lower = lower_name(name);
        files.push_back({full, std::move(name), std::move(lower)});
      }
    }
    if (files.empty()) throw FileNotFoundError("No .tif/.tiff files found in " + text);
    std::sort(files.begin(), files.end(), by_name);
    out.input_folder = text;
  } else {
    throw FileNotFoundError(text + " not found");
  }

  std::vector<std::optional<format::TimePoint>> found;
  found.reserve(files.size());
  for (const auto& f : files) found.push_back(format::extract_date_from_filename(f.name));
  const auto first = std::find_if(found.begin(), found.end(), [](const auto& d) { return d.has_value(); });
  std::vector<format::TimePoint> dates;
  dates.reserve(files.size());
  if (first == found.end()) {
    using namespace std::chrono;
    dates.assign(files.size(), format::TimePoint{sys_days{year{2025} / 1 / 1}});
  } else {
    format::TimePoint carried = **first;
    for (const auto& d : found) {
      if (d) carried = *d;
      dates.push_back(carried);
    }
    std::vector<size_t> order(files.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      if (dates[a] != dates[b]) return dates[a] < dates[b];
      return by_name(files[a], files[b]);
    });
    std::vector<Entry> f2;
    std::vector<format::TimePoint> d2;
    f2.reserve(files.size());
    d2.reserve(files.size());
    for (size_t i : order) {
      f2.push_back(std::move(files[i]));
      d2.push_back(dates[i]);
    }
    files = std::move(f2);
    dates = std::move(d2);
  }
  out.input_files.reserve(files.size());
  for (auto& f : files) out.input_files.push_back(std::move(f.path));
  out.dates = std::move(dates);
  return out;
}

}  // namespace zema::io
