// Meta is the dataset-level metadata of a container, stored as its meta.json entry: shape
// and axes, element type, bands, CRS, geotransform, pixel anchor, missing fill, log flag,
// time axis, sensors, free extra keys, format name and version. A plain mutable record;
// nothing ties the fields together (writers keep them consistent). Its band, time and sensor
// records are shared with whoever took them (records.h, RecordList), so a copy of a Meta
// shares them too. One Meta, with its records, is used from one thread at a time; const calls
// may run on several at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zema/base/json.h"
#include "zema/format/affine.h"
#include "zema/format/constants.h"
#include "zema/format/records.h"

namespace zema::format {

struct Meta {
  std::vector<int64_t> shape;     // size of each axis, in the order of axes
  std::vector<std::string> axes;  // "time", "y", "x" and "band" carry meaning
  std::string dtype;              // element type name of the cube
  RecordList<BandInfo> bands;     // one per band, in band order
  Json crs;                       // as stored; null = none
  std::optional<Affine> transform;
  std::string pixel_anchor = "upper_left";  // the point of a pixel the transform addresses
  Json missing_fill;                        // as stored; null = none
  bool use_log = false;
  std::shared_ptr<TimeInfo> time;  // null = none
  // None and an empty list are different states; both round-trip.
  std::optional<RecordList<SensorInfo>> sensors;
  // Top-level keys that are not fields, in input order; always an object.
  Json extras = Json::object();
  std::string format = std::string(kFormatName);
  std::string version = std::string(kFormatVersion);

  // The parsed top level of meta.json. Refuses a foreign format or a version that does not
  // begin with "0.9" before reading anything else (ValueError); KeyError without "shape",
  // "axes" or "dtype"; TypeError when `d` is not an object; the records' errors.
  // `coerce_transform` turns a present, non-null "transform" into an Affine in its turn
  // (coerce_affine when empty); the bindings pass one for values that JSON cannot hold.
  static Meta from_dict(const Json& d,
                        const std::function<Affine(const Json&)>& coerce_transform = {});
  // UTF-8 text of meta.json (bytes or text alike). ValueError on bad UTF-8 or bad JSON;
  // a leading byte order mark is refused.
  static Meta from_json(std::string_view utf8_or_text);

  // Required keys always, optional keys when set, then extras whose key is not yet written.
  Json to_dict() const;
  // json.dumps(to_dict(), ensure_ascii=False, indent=indent) as UTF-8; no final newline.
  std::string to_json(std::optional<int> indent = 2) const;

  // 1 without a "band" (or "time") axis, else the size of the first such axis.
  int64_t n_bands() const;
  int64_t n_frames() const;
  // Size of the first "y" / "x" axis. ValueError when the axis is absent, IndexError when
  // shape is shorter than axes.
  int64_t height() const;
  int64_t width() const;

  // The first sensor whose id is `sensor_id` (the record itself, not a copy), or null.
  std::shared_ptr<SensorInfo> sensor_by_id(int64_t sensor_id) const;
  // Per band, whether that sensor observed it; nullopt for an unknown sensor.
  std::optional<std::vector<bool>> observed_band_mask(int64_t sensor_id) const;

  std::string repr() const;
  bool operator==(const Meta& other) const;
};

}  // namespace zema::format
