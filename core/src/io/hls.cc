/*
 * Finds HLS granule folders by name and serves them as frames of one tile, each frame a block of
 * float channels with invalid pixels set to NaN. The band table is the common root: its row order
 * is the channel order, and its two asset columns decide which files a sensor must have, which
 * channels it reports and which files are read. A scan walks the folders, parses each name,
 * filters by time, checks completeness and sorts. HlsTileSource scans once in its constructor and
 * fixes the grid there; later reads open the rasters of the requested frame again.
 */
#include "zema/io/hls.h"

#include <gdal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>

#include "zema/base/error.h"
#include "zema/base/number_text.h"
#include "zema/format/dates.h"
#include "zema/io/raster.h"

namespace zema::io::hls {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// Plain range tests rather than isdigit, so the locale has no say and a negative char is simply
// not a digit.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_upper_or_digit(char c) { return is_digit(c) || (c >= 'A' && c <= 'Z'); }

// The last non-empty component of a path text, as pathlib's name gives it.
std::string_view last_component(std::string_view name) {
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  // Without a slash the whole text is the name. "/data/tile/HLS.L30.T10SEG.2024001T000000/" loses
  // its trailing slash first, then gives the part after the last remaining one.
  const size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// kGranulePattern by hand: "HLS." product "." tile "." YYYYDDDTHHMMSS then "." or the end.
// Returns the offsets of the product, tile and date-time groups, or false.
bool match_granule(std::string_view s, std::string_view& product, std::string_view& tile,
                   std::string_view& when) {
  // The length test comes first because all fixed positions below rely on it: 4 + 3 + 1 + 6 + 1 +
  // 14 = 29 characters. In "HLS.S30.T31UFQ.2023123T103021" the product starts at 4, the tile at 8
  // and the date-time at 15. The three results are views into `s`, so they live only as long as
  // its text.
  if (s.size() < 4 + 3 + 1 + 6 + 1 + 14 || s.substr(0, 4) != "HLS.") return false;
  product = s.substr(4, 3);
  if (product != "S30" && product != "L30") return false;
  if (s[7] != '.' || s[8] != 'T') return false;
  for (size_t i = 9; i < 14; ++i) {
    if (!is_upper_or_digit(s[i])) return false;
  }
  tile = s.substr(8, 6);
  if (s[14] != '.') return false;
  when = s.substr(15, 14);
  // Position 7 must be the 'T' between date and time, the other 13 must be digits.
  // parse_granule_id depends on this when it cuts numbers out of `when`.
  for (size_t i = 0; i < 14; ++i) {
    if (i == 7 ? when[i] != 'T' : !is_digit(when[i])) return false;
  }
  // What follows a '.' is not checked, so a file name such as
  // "HLS.L30.T31UFQ.2023123T103021.B02.tif" matches too, while a trailing "x" does not.
  return s.size() == 29 || s[29] == '.';
}

// True when `name` ends with "." + asset + ".tif".
bool names_asset(std::string_view name, std::string_view asset) {
  // Five extra characters: the dot before the asset and the four of ".tif". The leading dot keeps
  // an asset from matching the tail of a longer word.
  const size_t n = asset.size() + 5;
  if (name.size() < n) return false;
  const std::string_view tail = name.substr(name.size() - n);
  return tail[0] == '.' && tail.substr(1, asset.size()) == asset &&
         tail.substr(1 + asset.size()) == ".tif";
}

// Gives the first match in directory order, which the standard leaves unspecified, so a folder
// should hold one file per asset. A folder that can't be opened or read on gives nullopt, the same
// as one without the asset.
std::optional<fs::path> first_asset(const std::string& dir, std::string_view asset) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    if (names_asset(it->path().filename().native(), asset)) return it->path();
  }
  return std::nullopt;
}

// floor, unlike a plain cast, rounds down for times before 1970 as well, so they keep their own
// calendar day and year.
int year_of(TimePoint t) {
  return static_cast<int>(year_month_day{floor<days>(t)}.year());
}

// Every id other than kSensorS30 selects the L30 column; callers that must refuse unknown ids call
// sensor_name first. The reference points into `band`, not to a copy.
const std::optional<std::string>& asset_of(const HlsBand& band, int64_t sensor_id) {
  return sensor_id == kSensorS30 ? band.s30_asset : band.l30_asset;
}

// Directories below `dir` named "HLS.*", depth first, names sorted within each folder.
void walk(const fs::path& dir, std::vector<fs::path>& found) {
  // Errors are not reported: a folder that can't be listed ends its own listing and the walk goes
  // on. `dir` itself is never tested against the name, only what lies below it. Entries are
  // gathered first, so the folder is closed again before the walk goes deeper.
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(*it);
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& e : entries) {
    // is_directory follows links, so a linked granule folder is found. Links are not descended
    // into, which keeps a link to a parent folder from sending the walk round in circles. A
    // matching folder is still searched for more below it.
    const bool is_dir = e.is_directory(ec) && !ec;
    if (is_dir && e.path().filename().native().rfind("HLS.", 0) == 0) found.push_back(e.path());
    if (is_dir && !e.is_symlink(ec)) walk(e.path(), found);
  }
}

}  // namespace

// Also serves as the check of a sensor id, since it throws for all but the two known ones.
const char* sensor_name(int64_t sensor_id) {
  if (sensor_id == kSensorL30) return "L30";
  if (sensor_id == kSensorS30) return "S30";
  throw ValueError("unknown HLS sensor_id=" + std::to_string(sensor_id));
}

// Each row is the name, a second name, the L30 asset, the S30 asset and the wavelength. Row order
// is the channel order of the arrays read_window_into fills, so moving a row changes the data
// layout. The six bands both sensors have come first, which leaves channels 6 to 9 without an L30
// asset. An asset name means nothing without its sensor: B05 is nir_narrow for L30 but red_edge_1
// for S30.
const std::vector<HlsBand>& hls_bands() {
  static const std::vector<HlsBand> bands = {
      {"blue", "blue", "B02", "B02", 490.0},
      {"green", "green", "B03", "B03", 560.0},
      {"red", "red", "B04", "B04", 665.0},
      {"nir_narrow", "nir", "B05", "B8A", 865.0},
      {"swir1", "swir16", "B06", "B11", 1610.0},
      {"swir2", "swir22", "B07", "B12", 2200.0},
      {"red_edge_1", "rededge", std::nullopt, "B05", 705.0},
      {"red_edge_2", "rededge", std::nullopt, "B06", 740.0},
      {"red_edge_3", "rededge", std::nullopt, "B07", 783.0},
      {"nir_broad", "nir08", std::nullopt, "B08", 842.0},
  };
  return bands;
}

std::vector<std::string> canonical_band_names() {
  std::vector<std::string> out;
  for (const auto& b : hls_bands()) out.push_back(b.name);
  return out;
}

namespace {
// Keeps table order, so the names line up with the channels that channel_availability marks true.
std::vector<std::string> observed_names(int64_t sensor_id) {
  std::vector<std::string> out;
  for (const auto& b : hls_bands()) {
    if (asset_of(b, sensor_id)) out.push_back(b.name);
  }
  return out;
}
}  // namespace

std::vector<std::string> l30_band_names() { return observed_names(kSensorL30); }
std::vector<std::string> s30_band_names() { return observed_names(kSensorS30); }

// An unknown id is refused by sensor_name before the result can be returned, so the L30 texts in
// the conditionals below never describe it.
format::SensorInfo sensor_info(int64_t sensor_id) {
  const bool s30 = sensor_id == kSensorS30;
  format::SensorInfo s;
  s.id = sensor_id;
  s.name = sensor_name(sensor_id);
  s.bands = observed_names(sensor_id);
  s.platform = s30 ? "Sentinel-2" : "Landsat-8/9";
  s.instrument = s30 ? "MSI" : "OLI";
  s.product = s30 ? "HLS.S30" : "HLS.L30";
  s.source_assets = Json::object();
  // Maps the band name to the sensor's file asset; bands the sensor lacks get no key rather than a
  // null.
  for (const auto& b : hls_bands()) {
    if (const auto& a = asset_of(b, sensor_id)) s.source_assets[b.name] = *a;
  }
  return s;
}

std::vector<format::SensorInfo> hls_sensors() {
  return {sensor_info(kSensorL30), sensor_info(kSensorS30)};
}

// One flag per channel in table order: for L30 six times true, then four times false.
std::vector<bool> channel_availability(int64_t sensor_id) {
  sensor_name(sensor_id);  // refuses unknown ids
  std::vector<bool> out;
  for (const auto& b : hls_bands()) out.push_back(asset_of(b, sensor_id).has_value());
  return out;
}

// Accepts a bare name, a path or a file name within a granule; only the last path component is
// matched, but errors quote the whole input.
GranuleId parse_granule_id(std::string_view name) {
  std::string_view product, tile, when;
  const std::string_view base = last_component(name);
  if (!match_granule(base, product, tile, when)) {
    throw ValueError("not an HLS granule id: " + std::string(name));
  }
  // match_granule has already proved these positions to be digits. In 2023123T103021 the year is
  // at 0, the day of year at 4, and the time starts at 8, past the 'T'.
  const int y = fixed_digits(when, 0, 4), doy = fixed_digits(when, 4, 3);
  const int hh = fixed_digits(when, 8, 2), mm = fixed_digits(when, 10, 2);
  const int ss = fixed_digits(when, 12, 2);
  if (y < 1 || doy < 1 || doy > 366 || hh > 23 || mm > 59 || ss > 59) {
    throw ValueError("HLS granule id " + std::string(name) + " has an invalid date-time " +
                     std::string(when) + " (expected YYYYDDDTHHMMSS, day of year 001-366)");
  }
  // With the day already held to 1 to 366, the case left to refuse is day 366 of a common year,
  // which is why the message can name it outright.
  const std::optional<sys_days> day = format::day_of_year(y, doy);
  if (!day) {
    throw ValueError("HLS granule id " + std::string(name) + " has day of year 366 in " +
                     std::to_string(y) + ", which has 365 days");
  }
  GranuleId id;
  // The pattern lets only S30 and L30 through, so "not S30" is L30 here.
  id.sensor_id = product == "S30" ? kSensorS30 : kSensorL30;
  id.tile = std::string(tile);
  id.acquired = TimePoint{*day} + hours{hh} + minutes{mm} + seconds{ss};
  return id;
}

// Fmask comes first, then the sensor's bands in table order: 7 assets for L30, 11 for S30. Unlike
// sensor_name this does not throw; an unknown id gets the L30 list.
std::vector<std::string> needed_assets(int64_t sensor_id) {
  std::vector<std::string> out{"Fmask"};
  const int64_t s = sensor_id == kSensorS30 ? kSensorS30 : kSensorL30;
  for (const auto& b : hls_bands()) {
    if (const auto& a = asset_of(b, s)) out.push_back(*a);
  }
  return out;
}

// Judges by file name and size alone and opens no raster. A missing folder, a missing asset, a
// failed size query or a file below kMinAssetBytes all give false; exactly kMinAssetBytes is
// enough.
bool granule_complete(const std::string& granule_dir, int64_t sensor_id) {
  for (const auto& asset : needed_assets(sensor_id)) {
    const auto file = first_asset(granule_dir, asset);
    if (!file) return false;
    std::error_code ec;
    const auto size = fs::file_size(*file, ec);
    if (ec || static_cast<int64_t>(size) < kMinAssetBytes) return false;
  }
  return true;
}

std::string asset_path(const std::string& granule_dir, std::string_view asset) {
  const auto file = first_asset(granule_dir, asset);
  if (!file) throw FileNotFoundError(std::string(asset) + " not found in " + granule_dir);
  return file->string();
}

// Folders with other names, outside the filter or incomplete are skipped silently, so an empty
// result is not an error here. Both `start` and `end` are inclusive.
std::vector<Granule> scan_granules(const std::string& root, const GranuleFilter& filter) {
  std::vector<fs::path> dirs;
  walk(root, dirs);
  std::vector<Granule> out;
  for (const auto& dir : dirs) {
    GranuleId id;
    try {
      id = parse_granule_id(dir.filename().native());
    } catch (const ValueError&) {
      continue;
    }
    if (filter.year && year_of(id.acquired) != *filter.year) continue;
    if (filter.start && id.acquired < *filter.start) continue;
    if (filter.end && id.acquired > *filter.end) continue;
    // Comes after the time filters because it is the test that has to touch the disk for every
    // asset.
    if (!granule_complete(dir.string(), id.sensor_id)) continue;
    out.push_back({dir.string(), id.sensor_id, std::move(id.tile), id.acquired});
  }
  // Two sensors at the same instant are ordered by sensor id. Should both be equal, the stable
  // sort keeps the order of the walk, which is sorted by name, so frame numbers stay the same from
  // run to run.
  std::stable_sort(out.begin(), out.end(), [](const Granule& a, const Granule& b) {
    return a.acquired != b.acquired ? a.acquired < b.acquired : a.sensor_id < b.sensor_id;
  });
  return out;
}

HlsTileSource::HlsTileSource(const std::string& root, const GranuleFilter& filter,
                             const std::optional<std::vector<int64_t>>& window) {
  // The shape is checked before the scan, so a malformed window is reported even if the root holds
  // no granules.
  if (window && window->size() != 4) {
    throw ValueError("spatial_window must be [row0, row1, col0, col1]");
  }
  if (window) window_ = Window{(*window)[0], (*window)[1], (*window)[2], (*window)[3]};
  granules_ = scan_granules(root, filter);
  if (granules_.empty()) throw FileNotFoundError("no HLS L30/S30 granules under " + root);
  std::set<std::string> tiles;
  for (const auto& g : granules_) tiles.insert(g.tile);
  if (tiles.size() > 1) {
    std::string list = "[";
    // The list starts as "[", so a size above 1 means a tile is already in it and a comma is due:
    // ['T31UFQ', 'T31UGQ'], sorted by the set.
    for (const auto& t : tiles) list += (list.size() > 1 ? ", '" : "'") + t + "'";
    throw ValueError("HlsTileSource requires one MGRS tile, found " + list + "]");
  }
  tile_ = *tiles.begin();

  int64_t full_h = 0, full_w = 0;
  {
    // The earliest granule supplies size, type, CRS and transform for the whole source. B02 is the
    // asset to ask for because both sensors have it. The inner block closes the raster as soon as
    // these are copied.
    const Raster r(asset_path(granules_.front().dir, "B02"));
    full_h = r.height();
    full_w = r.width();
    dtype_ = r.band_type_name(1);
    crs_ = r.crs_text();
    transform_ = r.transform();
  }
  Window w{0, full_h, 0, full_w};
  if (window_) {
    w = *window_;
    // Rows and columns are half-open ranges. The strict comparisons refuse empty windows, and an
    // end equal to the full size is still inside.
    if (!(0 <= w[0] && w[0] < w[1] && w[1] <= full_h && 0 <= w[2] && w[2] < w[3] &&
          w[3] <= full_w)) {
      throw ValueError("spatial_window (" + std::to_string(w[0]) + ", " + std::to_string(w[1]) +
                       ", " + std::to_string(w[2]) + ", " + std::to_string(w[3]) + ") outside " +
                       std::to_string(full_h) + "x" + std::to_string(full_w));
    }
  }
  row0_ = w[0];
  col0_ = w[2];
  h_ = w[1] - w[0];
  w_ = w[3] - w[2];
  // Moves the origin to the window's corner. Here t[2] and t[5] hold the origin, and the other
  // four the steps per column and row. With a step of -30 and row0 = 2, a northing of 4600000
  // becomes 4599940.
  if (row0_ != 0 || col0_ != 0) {
    auto& t = transform_;
    t[2] = t[2] + t[0] * static_cast<double>(col0_) + t[1] * static_cast<double>(row0_);
    t[5] = t[5] + t[3] * static_cast<double>(col0_) + t[4] * static_cast<double>(row0_);
  }
}

// Row and column bounds are relative to the source's window and half-open. `out` is row by row
// with the channels of a pixel side by side, and needs room for h * w * kChannels floats. A
// negative `t` counts from the end, so -1 is the latest frame.
void HlsTileSource::read_window_into(int64_t t, int64_t r0, int64_t r1, int64_t c0, int64_t c1,
                                     std::span<float> out) const {
  const int64_t n = n_frames();
  if (t < 0) t += n;
  if (t < 0 || t >= n) throw IndexError("list index out of range");
  const Granule& g = granules_[static_cast<size_t>(t)];
  const int64_t h = r1 - r0, w = c1 - c0;
  const int64_t col = col0_ + c0, row = row0_ + r0;
  const size_t pixels = static_cast<size_t>(h * w);
  std::fill(out.begin(), out.end(), std::nanf(""));

  const float scale = static_cast<float>(kHlsScale);
  constexpr int64_t kPixelBytes = kChannels * sizeof(float);
  const auto& bands = hls_bands();
  for (int c = 0; c < kChannels; ++c) {
    const auto& asset = asset_of(bands[c], g.sensor_id);
    if (!asset) continue;  // not observed by this sensor: stays NaN
    const Raster r(asset_path(g.dir, *asset));
    // The file's own nodata value wins, and kHlsFill applies only when none is declared. It is
    // cast to float so that it compares equal to pixels read as float, and it is compared before
    // scaling.
    const float fill = static_cast<float>(r.nodata(1).value_or(kHlsFill));
    // The strides let GDAL write straight into the interleaved buffer: start at channel c, step
    // one whole pixel between columns and w pixels between rows.
    r.read(1, col, row, w, h, out.data() + c, GDT_Float32, kPixelBytes, kPixelBytes * w);
    for (size_t p = 0; p < pixels; ++p) {
      float& v = out[p * kChannels + c];
      v = (!std::isfinite(v) || v == fill) ? std::nanf("") : v * scale;
    }
  }

  // The mask is applied last because the band loop overwrites whatever was there before; masking
  // first would be undone.
  std::vector<double> fmask(pixels);
  const Raster r(asset_path(g.dir, "Fmask"));
  r.read(1, col, row, w, h, fmask.data(), GDT_Float64, sizeof(double),
         static_cast<int64_t>(sizeof(double)) * w);
  for (size_t p = 0; p < pixels; ++p) {
    const double q = fmask[p];
    // A non-finite value counts as no bits set, since converting it to an integer is undefined.
    // One invalid bit is enough to turn all channels of the pixel into NaN.
    const auto bits = std::isfinite(q) ? static_cast<uint16_t>(static_cast<int64_t>(q)) : 0;
    if (bits & kFmaskInvalidBits) {
      std::fill_n(out.begin() + static_cast<ptrdiff_t>(p * kChannels), kChannels, std::nanf(""));
    }
  }
}

}  // namespace zema::io::hls
