// HLS (Harmonized Landsat Sentinel-2) granules of one MGRS tile as training frames.
//
// One tile directory is one dataset; each granule directory (HLS.L30.T31UFQ.2023123T103021...)
// is one acquisition, timestamped to the second, with one GeoTIFF per band asset and an Fmask
// quality layer. Frames carry the ten canonical channels of kHlsBands: an L30 and an S30
// granule of the same day stay two frames, and the channels only Sentinel-2 observes are NaN
// on Landsat frames.
//
// The table and the free functions are constant and thread-safe. An HlsTileSource is
// immutable after construction: read_window may run on several threads at once, each call
// opening and closing its own rasters.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zema/format/dates.h"
#include "zema/format/records.h"

namespace zema::io::hls {

using format::TimePoint;

inline constexpr int64_t kSensorL30 = 0;  // Landsat granules (product L30)
inline constexpr int64_t kSensorS30 = 1;  // Sentinel-2 granules (product S30)
// Fmask bits 0-3 (cirrus, cloud, adjacent cloud, cloud shadow): any set masks the pixel.
inline constexpr int kFmaskInvalidBits = 15;
// Band fill value when a raster declares no no-data value.
inline constexpr int kHlsFill = -9999;
// Stored band value to reflectance.
inline constexpr double kHlsScale = 0.0001;
// An asset file smaller than this is taken as a partial download.
inline constexpr int64_t kMinAssetBytes = 50000;
inline constexpr const char* kGranulePattern =
    "^HLS\\.(S30|L30)\\.(T[0-9A-Z]{5})\\.(\\d{7}T\\d{6})(?:\\.|$)";

// "L30" / "S30".
const char* sensor_name(int64_t sensor_id);

// One canonical channel and its asset (file) name in each product.
struct HlsBand {
  std::string name;
  std::string common_name;
  std::optional<std::string> l30_asset;  // nullopt: Landsat does not observe the channel
  std::optional<std::string> s30_asset;
  double center_wavelength = 0.0;        // nanometres
  std::string unit = "1";

  bool operator==(const HlsBand&) const = default;
};

// Persistent: the row is the channel index of every frame; never reorder.
const std::vector<HlsBand>& hls_bands();
inline constexpr int kChannels = 10;

std::vector<std::string> canonical_band_names();
std::vector<std::string> l30_band_names();
std::vector<std::string> s30_band_names();

// The sensor's record: id, name, observed bands, platform, instrument, product and the
// channel-to-asset map.
format::SensorInfo sensor_info(int64_t sensor_id);
// Both records, L30 first.
std::vector<format::SensorInfo> hls_sensors();

// Which channels the sensor observes. ValueError "unknown HLS sensor_id=<id>".
std::vector<bool> channel_availability(int64_t sensor_id);

struct GranuleId {
  int64_t sensor_id = kSensorL30;
  std::string tile;     // with its leading "T"
  TimePoint acquired;   // UTC, to the second
};

// Parses the last path component of `name` against kGranulePattern. ValueError
// "not an HLS granule id: <name>" when it does not match, another ValueError when the
// date-time is out of range.
GranuleId parse_granule_id(std::string_view name);

// The assets a source reads from a granule of `sensor_id`: "Fmask", then each channel's
// asset in table order (any id but kSensorS30 counts as L30).
std::vector<std::string> needed_assets(int64_t sensor_id);

// True when every needed asset has a file of at least kMinAssetBytes; never throws for a
// missing or small file.
bool granule_complete(const std::string& granule_dir, int64_t sensor_id);

// The first entry of `granule_dir` named "*.<asset>.tif". FileNotFoundError
// "<asset> not found in <granule_dir>" when there is none.
std::string asset_path(const std::string& granule_dir, std::string_view asset);

struct Granule {
  std::string dir;
  int64_t sensor_id = kSensorL30;
  std::string tile;
  TimePoint acquired;
};

// Which granules a scan keeps; every bound is inclusive.
struct GranuleFilter {
  std::optional<int64_t> year;       // acquisition year
  std::optional<TimePoint> start;    // earliest acquisition
  std::optional<TimePoint> end;      // latest acquisition
};

// Every complete granule directory at any depth below `root` that passes the filter, ordered
// by (acquisition time, sensor id); ties keep the walk's order (names sorted per folder).
// Filtered granules are never looked into.
std::vector<Granule> scan_granules(const std::string& root, const GranuleFilter& filter);

// A spatial window (row0, row1, col0, col1), the ends exclusive.
using Window = std::array<int64_t, 4>;

class HlsTileSource {
 public:
  // Scans `root`, checks the granules share one tile and takes the grid of the earliest
  // granule's B02 raster. `window` must have four entries when given (checked first).
  // Throws ValueError for a bad window or several tiles, FileNotFoundError without granules.
  HlsTileSource(const std::string& root, const GranuleFilter& filter,
                const std::optional<std::vector<int64_t>>& window);

  int64_t n_frames() const { return static_cast<int64_t>(granules_.size()); }
  int64_t height() const { return h_; }
  int64_t width() const { return w_; }
  int64_t row0() const { return row0_; }
  int64_t col0() const { return col0_; }
  const std::optional<Window>& window() const { return window_; }
  const std::string& dtype() const { return dtype_; }
  const std::optional<std::string>& crs() const { return crs_; }
  // (a, b, c, d, e, f) of the window's upper-left corner.
  const std::array<double, 6>& transform() const { return transform_; }
  const std::vector<Granule>& granules() const { return granules_; }
  const std::string& tile() const { return tile_; }

  // Frame t (negative counts from the end; IndexError outside) over rows [r0, r1) and columns
  // [c0, c1) of the window, as rows x columns x kChannels float32 in physical units; fill,
  // non-finite, unobserved and Fmask-flagged values are NaN.
  // REQUIRES: out.size() == (r1 - r0) * (c1 - c0) * kChannels; the window inside H x W.
  void read_window_into(int64_t t, int64_t r0, int64_t r1, int64_t c0, int64_t c1,
                        std::span<float> out) const;

 private:
  std::vector<Granule> granules_;
  std::optional<Window> window_;
  std::string dtype_;
  std::optional<std::string> crs_;
  std::array<double, 6> transform_{};
  int64_t row0_ = 0, col0_ = 0, h_ = 0, w_ = 0;
  std::string tile_;
};

}  // namespace zema::io::hls
