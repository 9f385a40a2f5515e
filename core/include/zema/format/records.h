// Band, time and sensor records of a dataset's metadata, and the value conversions that the
// metadata readers share. Records are plain mutable values: construction checks nothing,
// from_dict converts and validates, to_dict writes required keys always and optional keys
// only when set. Optional fields read "as stored" are kept as Json, null meaning none, so any
// stored value survives a round trip. A record owns everything it holds; distinct records may
// be used from different threads, one record from one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zema/base/json.h"

namespace zema::format {

// Python's == on the values that JSON holds: numbers and booleans compare by value, objects
// without regard to key order.
bool json_equal(const Json& lhs, const Json& rhs);

// Conversion to text: a text unchanged, an integer in decimal, a double in its shortest
// round-trip form with a fractional part ("2.0"); other values as Python's str shows them.
std::string convert_text(const Json& value);

// Conversion to integer, as Python's int(): an integer unchanged, a double truncated toward
// zero, a text as int() reads it ("1_000", " -5 "). Throws ValueError for other texts,
// non-finite doubles and values beyond 64 bits; TypeError for null, lists and objects.
int64_t convert_int(const Json& value);

// Conversion to double, as Python's float(): a number as a double, a text as float() reads
// it (also "nan", "inf", "infinity"; not "nan(1)"). Throws ValueError for other texts,
// TypeError for null, lists and objects.
double convert_double(const Json& value);

// Throws the TypeError that a from_dict gives when its argument `d` is not an object.
void require_dict_arg(const Json& d);

// One band (channel) of the cube.
struct BandInfo {
  std::string name;
  Json description;  // as stored; null = none
  Json unit;         // as stored; null = none
  double scale_factor = 1.0;
  double add_offset = 0.0;
  Json valid_range;        // null or an array of the stored elements
  Json fill_value;         // as stored; null = none
  Json center_wavelength;  // as stored; null = none
  Json common_name;        // as stored; null = none

  // REQUIRES nothing; throws TypeError when `d` is not an object, KeyError without "name",
  // and the conversions' errors.
  static BandInfo from_dict(const Json& d);
  Json to_dict() const;
  std::string repr() const;
  bool operator==(const BandInfo& other) const;
};

// The time axis.
struct TimeInfo {
  Json values;  // null or an array: one timestamp per frame, in frame order
  std::string calendar = "gregorian";
  Json global_start;  // as stored; null = none
  Json global_end;    // as stored; null = none
  Json units;         // as stored; null = none
  // Per frame, the id of the sensor that acquired it.
  std::optional<std::vector<int64_t>> sensor_id;

  // Throws ValueError when sensor ids and values differ in length.
  static TimeInfo from_dict(const Json& d);
  Json to_dict() const;
  // The number of values; ValueError when values is unset.
  int64_t n_frames() const;
  std::string repr() const;
  bool operator==(const TimeInfo& other) const;
};

// One observing system that contributed acquisitions to the cube.
struct SensorInfo {
  int64_t id = 0;
  std::string name;
  // Band names this sensor observed; the other bands of its frames are reconstructed.
  std::vector<std::string> bands;
  Json platform;       // as stored; null = none
  Json instrument;     // as stored; null = none
  Json product;        // as stored; null = none
  Json source_assets;  // null or an object from band name to source asset name

  // Throws ValueError when "bands" is absent, KeyError without "id" or "name".
  static SensorInfo from_dict(const Json& d);
  Json to_dict() const;
  // Exact, case-sensitive membership of `band_name` in bands.
  bool observes(std::string_view band_name) const;
  std::string repr() const;
  bool operator==(const SensorInfo& other) const;
};

// The records a Meta holds, held by shared ownership: a record handed out (to Python, where
// `meta.bands[0].name = "x"` must stay in meta) keeps its edits in its holder, and stays valid
// for whoever keeps it after the holder replaces its list. Copying a holder shares its
// records; from_dict builds new ones. REQUIRES: no null element.
template <class T>
using RecordList = std::vector<std::shared_ptr<T>>;

// Equality by the records' values, in order.
template <class T>
bool same_records(const RecordList<T>& lhs, const RecordList<T>& rhs) {
  if (lhs.size() != rhs.size()) return false;
  for (size_t i = 0; i < lhs.size(); ++i) {
    if (lhs[i] != rhs[i] && !(*lhs[i] == *rhs[i])) return false;
  }
  return true;
}

}  // namespace zema::format
