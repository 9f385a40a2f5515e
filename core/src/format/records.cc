/*
 * Turns JSON objects into band, time and sensor records and back, and compares values by Python's
 * rules. Each from_dict refuses a non-object first, then looks keys up and converts the typed
 * fields with convert_text, convert_int or convert_double. Optional fields without a fixed type
 * stay as raw Json, where null means absent; to_dict leaves those out, so its result can be read
 * again by from_dict. The three operator== use json_equal for the raw fields, so there 1 and 1.0
 * are equal.
 */
#include "zema/format/records.h"

#include <cmath>

#include "record_fields.h"
#include "zema/base/error.h"
#include "zema/base/number_text.h"

namespace zema::format {
namespace {

// Values JSON holds as numbers, with booleans as 0 and 1 the way Python compares them.
bool numeric(const Json& v) { return v.is_number() || v.is_boolean(); }

// Both arguments must satisfy numeric(). Integers are not converted to double, because rounding
// above 2^53 would merge neighbours: for 9007199254740993 and 9007199254740992.0 the double is
// cast to an integer instead, and the two differ.
bool numbers_equal(const Json& x, const Json& y) {
  // Meant for booleans and signed integers; unsigned values are handled apart, since those above
  // the int64_t maximum would not fit.
  auto as_int = [](const Json& v) -> int64_t {
    return v.is_boolean() ? (v.get<bool>() ? 1 : 0) : v.get<int64_t>();
  };
  if (x.is_number_float() || y.is_number_float()) {
    if (x.is_number_float() && y.is_number_float()) return x.get<double>() == y.get<double>();
    const Json& fl = x.is_number_float() ? x : y;
    const Json& in = x.is_number_float() ? y : x;
    double dv = fl.get<double>();
    // An infinity equals its own trunc and passes this test; the range checks below turn it away.
    if (!(dv == std::trunc(dv))) return false;  // fractional or NaN
    if (in.is_number_unsigned()) {
      // The range is tested before the cast, as converting an out-of-range double to an integer is
      // undefined. The bound is 2^64 with >=, since the largest uint64_t has no exact double.
      if (dv < 0 || dv >= 18446744073709551616.0) return false;
      return static_cast<uint64_t>(dv) == in.get<uint64_t>();
    }
    // -2^63 fits int64_t and is let through; 2^63 does not and is refused.
    if (dv < -9223372036854775808.0 || dv >= 9223372036854775808.0) return false;
    return static_cast<int64_t>(dv) == as_int(in);
  }
  if (x.is_number_unsigned() || y.is_number_unsigned()) {
    if (x.is_number_unsigned() && y.is_number_unsigned()) {
      return x.get<uint64_t>() == y.get<uint64_t>();
    }
    const Json& un = x.is_number_unsigned() ? x : y;
    int64_t other = as_int(x.is_number_unsigned() ? y : x);
    // The sign is tested first: cast to uint64_t, -1 would become 18446744073709551615 and match
    // that value.
    return other >= 0 && static_cast<uint64_t>(other) == un.get<uint64_t>();
  }
  return as_int(x) == as_int(y);
}

}  // namespace

bool json_equal(const Json& lhs, const Json& rhs) {
  // Must come before the type check, because 1, 1.0 and true carry three different JSON types yet
  // count as equal.
  if (numeric(lhs) && numeric(rhs)) return numbers_equal(lhs, rhs);
  if (lhs.type() != rhs.type()) return false;
  switch (lhs.type()) {
    case Json::value_t::array: {
      if (lhs.size() != rhs.size()) return false;
      for (size_t i = 0; i < lhs.size(); ++i) {
        if (!json_equal(lhs[i], rhs[i])) return false;
      }
      return true;
    }
    case Json::value_t::object: {
      // Keys are unique within an object, so equal sizes plus finding each left key on the right
      // prove the same key set, whatever the order.
      if (lhs.size() != rhs.size()) return false;
      for (const auto& [k, v] : lhs.items()) {
        auto it = rhs.find(k);
        if (it == rhs.end() || !json_equal(v, *it)) return false;
      }
      return true;
    }
    default:
      return lhs == rhs;
  }
}

// A top-level string comes back bare, while strings inside a list or object are quoted: "a" gives
// a, but [1, "a"] gives [1, 'a'].
std::string convert_text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return value.get<std::string>();
    case Json::value_t::null:
      return "None";
    default:
      return json_repr(value);
  }
}

int64_t convert_int(const Json& value) {
  static constexpr IntWording kWording{"int() argument must be a string or a number, not ",
                                       "integer {} is out of the 64-bit range",
                                       "float {} is out of the 64-bit integer range"};
  return int_of_json(value, kWording);
}

double convert_double(const Json& value) { return float_of_json(value); }

// Needed before key lookups: find() on a JSON list or null reports every key as missing, so
// TimeInfo, which requires no key, would read a list as an empty record.
void require_dict_arg(const Json& d) {
  if (!d.is_object()) {
    throw TypeError("Argument 'd' has incorrect type (expected dict, got " + json_type_name(d) +
                    ")");
  }
}

using detail::find_key;
using detail::put_if_set;
using detail::require_list;
using detail::required;
using detail::stored;

// ---- BandInfo ----

BandInfo BandInfo::from_dict(const Json& d) {
  require_dict_arg(d);
  BandInfo b;
  b.name = convert_text(required(d, "name"));
  b.description = stored(d, "description");
  b.unit = stored(d, "unit");
  // Only an absent key keeps the default. A null is passed on to convert_double and ends in a
  // TypeError.
  if (const Json* v = find_key(d, "scale_factor")) b.scale_factor = convert_double(*v);
  if (const Json* v = find_key(d, "add_offset")) b.add_offset = convert_double(*v);
  // Here null counts as absent, unlike for scale_factor. The list is kept as it is; neither its
  // length nor its elements are checked.
  if (const Json* v = find_key(d, "valid_range"); v != nullptr && !v->is_null()) {
    b.valid_range = require_list(*v, "valid_range");
  }
  b.fill_value = stored(d, "fill_value");
  b.center_wavelength = stored(d, "center_wavelength");
  b.common_name = stored(d, "common_name");
  return b;
}

// The order of assignments is the order of keys in the dumped text, which the tests compare
// literally.
Json BandInfo::to_dict() const {
  Json out = Json::object();
  out["name"] = name;
  out["scale_factor"] = scale_factor;
  out["add_offset"] = add_offset;
  put_if_set(out, "description", description);
  put_if_set(out, "unit", unit);
  put_if_set(out, "valid_range", valid_range);
  put_if_set(out, "fill_value", fill_value);
  put_if_set(out, "center_wavelength", center_wavelength);
  put_if_set(out, "common_name", common_name);
  return out;
}

std::string BandInfo::repr() const {
  return "BandInfo(name=" + py_quote(name) + ", description=" + json_repr(description) +
         ", unit=" + json_repr(unit) + ", scale_factor=" + float_repr(scale_factor) +
         ", add_offset=" + float_repr(add_offset) + ", valid_range=" + json_repr(valid_range) +
         ", fill_value=" + json_repr(fill_value) +
         ", center_wavelength=" + json_repr(center_wavelength) +
         ", common_name=" + json_repr(common_name) + ")";
}

// scale_factor and add_offset compare as doubles, so a band holding NaN in either is not equal to
// itself.
bool BandInfo::operator==(const BandInfo& o) const {
  return name == o.name && json_equal(description, o.description) && json_equal(unit, o.unit) &&
         scale_factor == o.scale_factor && add_offset == o.add_offset &&
         json_equal(valid_range, o.valid_range) && json_equal(fill_value, o.fill_value) &&
         json_equal(center_wavelength, o.center_wavelength) &&
         json_equal(common_name, o.common_name);
}

// ---- TimeInfo ----

TimeInfo TimeInfo::from_dict(const Json& d) {
  require_dict_arg(d);
  TimeInfo t;
  if (const Json* v = find_key(d, "values"); v != nullptr && !v->is_null()) {
    t.values = require_list(*v, "values");
  }
  // The ids are converted before their number is checked, so an unusable id is reported ahead of a
  // length mismatch.
  if (const Json* v = find_key(d, "sensor_id"); v != nullptr && !v->is_null()) {
    std::vector<int64_t> ids;
    for (const Json& e : require_list(*v, "sensor_id")) ids.push_back(convert_int(e));
    // Relies on `values` having been read already. Without values there is nothing to match, and a
    // sensor_id list of any length is accepted.
    if (t.values.is_array() && ids.size() != t.values.size()) {
      throw ValueError("time.sensor_id length " + std::to_string(ids.size()) +
                       " != time.values length " + std::to_string(t.values.size()));
    }
    t.sensor_id = std::move(ids);
  }
  if (const Json* v = find_key(d, "calendar")) t.calendar = convert_text(*v);
  t.global_start = stored(d, "global_start");
  t.global_end = stored(d, "global_end");
  t.units = stored(d, "units");
  return t;
}

Json TimeInfo::to_dict() const {
  Json out = Json::object();
  out["calendar"] = calendar;
  put_if_set(out, "values", values);
  put_if_set(out, "global_start", global_start);
  put_if_set(out, "global_end", global_end);
  put_if_set(out, "units", units);
  // An optional rather than Json, so it is tested directly; a set but empty list is still written.
  if (sensor_id) out["sensor_id"] = *sensor_id;
  return out;
}

int64_t TimeInfo::n_frames() const {
  // size() of a JSON null is 0, so without this test unset values would pass for zero frames. An
  // empty list does give 0.
  if (values.is_null()) throw ValueError("TimeInfo.values not set; cannot infer frame count");
  return static_cast<int64_t>(values.size());
}

std::string TimeInfo::repr() const {
  return "TimeInfo(values=" + json_repr(values) + ", calendar=" + py_quote(calendar) +
         ", global_start=" + json_repr(global_start) + ", global_end=" + json_repr(global_end) +
         ", units=" + json_repr(units) +
         ", sensor_id=" + (sensor_id ? json_repr(Json(*sensor_id)) : std::string("None")) + ")";
}

bool TimeInfo::operator==(const TimeInfo& o) const {
  return json_equal(values, o.values) && calendar == o.calendar &&
         json_equal(global_start, o.global_start) && json_equal(global_end, o.global_end) &&
         json_equal(units, o.units) && sensor_id == o.sensor_id;
}

// ---- SensorInfo ----

SensorInfo SensorInfo::from_dict(const Json& d) {
  require_dict_arg(d);
  // Tests only that the key exists, ahead of id and name, so an empty object is reported as
  // lacking bands. A null value gets past here and fails in require_list.
  if (find_key(d, "bands") == nullptr) throw ValueError("sensors[].bands is required");
  Json assets = stored(d, "source_assets");
  SensorInfo s;
  s.id = convert_int(required(d, "id"));
  s.name = convert_text(required(d, "name"));
  // The pointer cannot be null after the check at the top. Band names go through convert_text, so
  // 8 becomes "8".
  for (const Json& e : require_list(*find_key(d, "bands"), "bands")) {
    s.bands.push_back(convert_text(e));
  }
  s.platform = stored(d, "platform");
  s.instrument = stored(d, "instrument");
  s.product = stored(d, "product");
  // Checked last, so a bad id, name or bands list is reported before a bad source_assets. Null
  // passes as absent.
  if (!assets.is_null() && !assets.is_object()) {
    throw TypeError("'source_assets' must be a dict, not " + json_type_name(assets));
  }
  s.source_assets = std::move(assets);
  return s;
}

Json SensorInfo::to_dict() const {
  Json out = Json::object();
  out["id"] = id;
  out["name"] = name;
  // Written even when empty, since from_dict insists on the key.
  out["bands"] = bands;
  put_if_set(out, "platform", platform);
  put_if_set(out, "instrument", instrument);
  put_if_set(out, "product", product);
  put_if_set(out, "source_assets", source_assets);
  return out;
}

bool SensorInfo::observes(std::string_view band_name) const {
  for (const std::string& b : bands) {
    if (b == band_name) return true;
  }
  return false;
}

std::string SensorInfo::repr() const {
  return "SensorInfo(id=" + std::to_string(id) + ", name=" + py_quote(name) +
         ", bands=" + json_repr(Json(bands)) + ", platform=" + json_repr(platform) +
         ", instrument=" + json_repr(instrument) + ", product=" + json_repr(product) +
         ", source_assets=" + json_repr(source_assets) + ")";
}

// Bands compare in order: the same names listed differently make unequal sensors.
bool SensorInfo::operator==(const SensorInfo& o) const {
  return id == o.id && name == o.name && bands == o.bands && json_equal(platform, o.platform) &&
         json_equal(instrument, o.instrument) && json_equal(product, o.product) &&
         json_equal(source_assets, o.source_assets);
}

}  // namespace zema::format
