/*
 * Turns a file or folder path into a list of TIFF frames with a date for each, ordered by date and
 * then by name. The folder is listed first, then file indices are sorted by name, dates are read
 * from the names and gaps filled, and only then is the order changed to follow the dates. Filling
 * depends on name order, so it can't come after the date sort. Both public probe functions run the
 * same scan; the one with a detail argument also pays for file sizes.
 */
#include "zema/io/inputscan.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "zema/base/error.h"

namespace zema::io {
namespace {

namespace fs = std::filesystem;

// Changes A to Z only, whatever the locale, so the bytes of UTF-8 names pass through unchanged.
char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Comparing against the start of "tiff" covers both lengths: three characters must be "tif", four
// "tiff", in either case. A name such as ".tif" has no stem and is refused.
bool is_tiff(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return false;
  const std::string_view s = name.substr(dot + 1);
  if (s.size() != 3 && s.size() != 4) return false;
  constexpr std::string_view tiff = "tiff";
  for (size_t i = 0; i < s.size(); ++i) {
    if (lower_ascii(s[i]) != tiff[i]) return false;
  }
  return true;
}

// Lets unique_ptr close the folder on every way out, including the throw in list_tiffs.
struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

// One pass over the folder with names relative to its descriptor: a folder of many small
// frames is dominated by per-entry work, and a stat by relative name skips the path walk.
struct Listed {
  std::string name;
  int64_t bytes = 0;
};

// A folder that can't be opened gives an empty list, which scan reports as having no frames.
// `prefix` serves only the error text.
std::vector<Listed> list_tiffs(const std::string& folder, const std::string& prefix,
                               bool sizes) {
  std::vector<Listed> out;
  const std::unique_ptr<DIR, DirCloser> dir(opendir(folder.c_str()));
  if (!dir) return out;
  // The descriptor belongs to `dir` and is closed with it, so it must not be closed separately.
  const int fd = dirfd(dir.get());
  while (const dirent* e = readdir(dir.get())) {
    const std::string_view name(e->d_name);
    if (name == "." || name == ".." || !is_tiff(name)) continue;
    // Zeroed for each entry, so a regular file that is not stat'ed records 0 bytes.
    struct stat st {};
    // The entry type already proves a regular file, so without `sizes` no stat is needed. Links
    // and entries of unknown type are always stat'ed, since only that tells what they are.
    if (e->d_type == DT_REG) {
      if (sizes && fstatat(fd, e->d_name, &st, 0) != 0) {
        throw_os_error(errno, prefix + e->d_name);
      }
    } else if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
      // Links count as what they point to; a dangling one is no frame.
      if (fstatat(fd, e->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
    } else {
      continue;
    }
    out.push_back({std::string(name), static_cast<int64_t>(st.st_size)});
  }
  return out;
}

// `detail` may be null; then sizes of regular files in a folder are not collected and the byte sum
// goes nowhere.
ProbeResult scan(const std::string& input_path, ScanDetail* detail) {
  // Resolves links and dots where possible. If that fails, the path is only tidied as text, and
  // the stat below decides whether it exists.
  std::error_code ec;
  fs::path path = fs::weakly_canonical(fs::absolute(input_path), ec);
  if (ec) path = fs::absolute(input_path).lexically_normal();
  const std::string text = path.string();

  ProbeResult out;
  std::vector<Listed> files;
  std::string prefix;
  struct stat st {};
  const bool exists = ::stat(text.c_str(), &st) == 0;
  if (exists && S_ISREG(st.st_mode)) {
    const std::string name = path.filename().string();
    if (!is_tiff(name)) throw ValueError(text + ": expected .tif/.tiff");
    out.input_folder = path.parent_path().string();
    // Cuts the name off and keeps the slash: "/d/a.tif" gives "/d/", so prefix plus name is a full
    // path, as in the folder case.
    prefix = text.substr(0, text.size() - name.size());
    files.push_back({name, static_cast<int64_t>(st.st_size)});
  } else if (exists && S_ISDIR(st.st_mode)) {
    prefix = text.back() == '/' ? text : text + '/';
    files = list_tiffs(text, prefix, detail != nullptr);
    if (files.empty()) throw FileNotFoundError("No .tif/.tiff files found in " + text);
    out.input_folder = text;
  } else {
    throw FileNotFoundError(text + " not found");
  }

  // Name order: lower-cased names, then the names themselves. Indices are sorted, not the
  // entries, and each name is lower-cased once.
  const size_t n = files.size();
  std::vector<std::string> lower(n);
  for (size_t i = 0; i < n; ++i) {
    lower[i].resize(files[i].name.size());
    std::transform(files[i].name.begin(), files[i].name.end(), lower[i].begin(), lower_ascii);
  }
  std::vector<uint32_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
  // The second comparison settles names that differ only in case, such as "A.tif" and "a.tif",
  // which would otherwise land in no fixed order.
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    const int c = lower[a].compare(lower[b]);
    return c != 0 ? c < 0 : files[a].name < files[b].name;
  });

  // Dates in name order: an undated file takes the date of the dated file before it (the
  // first date for those before any). Ordering by date then stays stable, so files on one
  // date keep their name order.
  std::vector<std::optional<format::TimePoint>> found(n);
  int64_t dated = 0;
  // From here k is a position in name order, and order[k] leads to the entry in `files`.
  for (size_t k = 0; k < n; ++k) {
    found[k] = format::extract_date_from_filename(files[order[k]].name);
    if (found[k]) ++dated;
  }
  std::vector<format::TimePoint> dates(n);
  size_t first_by_name = 0;
  if (dated == 0) {
    using namespace std::chrono;
    // With no date in any name, all files share one fixed day and stay in name order; a `dated` of
    // 0 tells the caller so.
    std::fill(dates.begin(), dates.end(), format::TimePoint{sys_days{year{2025} / 1 / 1}});
  } else {
    // Starting from the first date found covers the undated files before it. The double
    // dereference is valid because `dated` is above 0. With a.tiff, b_2020-03-01.TIF,
    // c_2020-01-01.tif and link.tif the dates become March, March, January, January.
    format::TimePoint carried = **std::find_if(found.begin(), found.end(),
                                               [](const auto& d) { return d.has_value(); });
    for (size_t k = 0; k < n; ++k) {
      if (found[k]) carried = *found[k];
      dates[k] = carried;
    }
    // When dates already rise with the names, nothing moves and first_by_name stays 0.
    if (!std::is_sorted(dates.begin(), dates.end())) {
      std::vector<uint32_t> by_date(n);
      for (size_t k = 0; k < n; ++k) by_date[k] = static_cast<uint32_t>(k);
      std::stable_sort(by_date.begin(), by_date.end(),
                       [&](uint32_t a, uint32_t b) { return dates[a] < dates[b]; });
      std::vector<uint32_t> o2(n);
      std::vector<format::TimePoint> d2(n);
      // by_date[k] is the old position of the file now at k. In the example it is 2, 3, 0, 1, so
      // the file that was first by name ends up at 2. Order and dates are rebuilt together to stay
      // in step.
      for (size_t k = 0; k < n; ++k) {
        o2[k] = order[by_date[k]];
        d2[k] = dates[by_date[k]];
        if (by_date[k] == 0) first_by_name = k;
      }
      order = std::move(o2);
      dates = std::move(d2);
    }
  }

  out.input_files.reserve(n);
  int64_t bytes = 0;
  for (const uint32_t i : order) {
    out.input_files.push_back(prefix + files[i].name);
    bytes += files[i].bytes;
  }
  out.dates = std::move(dates);
  if (detail) *detail = ScanDetail{first_by_name, dated, bytes};
  return out;
}

}  // namespace

// Keeps the dot and the case: "a.TIF" gives ".TIF". Names like ".tif" or "a." have no suffix and
// give an empty text.
std::string path_suffix(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
  return name.substr(dot);
}

// Built on path_suffix, so stem and suffix joined always give back the name.
std::string path_stem(const std::string& name) {
  const std::string suffix = path_suffix(name);
  return name.substr(0, name.size() - suffix.size());
}

std::string lower_name(std::string name) {
  for (char& c : name) c = lower_ascii(c);
  return name;
}

ProbeResult probe(const std::string& input_path) { return scan(input_path, nullptr); }

ProbeResult probe(const std::string& input_path, ScanDetail& detail) {
  return scan(input_path, &detail);
}

}  // namespace zema::io
