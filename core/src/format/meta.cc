/*
 * Converts the meta record between JSON and a Meta object, and answers questions about its axes
 * and sensors. Text passes a strict UTF-8 check, then the parser, then from_dict, whose reading
 * order decides which error a caller sees when several keys are bad. Keys without a field of their
 * own are kept in extras and written back by to_dict. Band, time and sensor records are held
 * through shared pointers, so an edit made through one holder is seen by the others.
 */
#include "zema/format/meta.h"

#include <array>
#include <cstdio>

#include "record_fields.h"
#include "zema/base/error.h"

namespace zema::format {
namespace {

using detail::find_key;
using detail::put_if_set;
using detail::require_list;
using detail::required;
using detail::stored;

// These are the keys that from_dict reads into fields. A new field needs its key here too, or the
// value would land both in the field and in extras.
constexpr std::array<std::string_view, 13> kKnownKeys = {
    "format",    "version",      "shape",        "axes",    "dtype", "bands",  "crs",
    "transform", "pixel_anchor", "missing_fill", "use_log", "time",  "sensors"};

bool known_key(std::string_view key) {
  for (std::string_view k : kKnownKeys) {
    if (k == key) return true;
  }
  return false;
}

// Python's strict UTF-8 decoder: no overlong forms, no surrogates, nothing above U+10FFFF.
void check_utf8(std::string_view s) {
  // Does not return: it throws, and the scan below relies on that. Callers pass the start of the
  // sequence even when a later byte is wrong, so ED A0 80 is reported as byte 0xed.
  auto fail = [&](size_t pos, const char* why) {
    char byte[8];
    std::snprintf(byte, sizeof byte, "0x%02x", static_cast<unsigned char>(s[pos]));
    throw ValueError(std::string("'utf-8' codec can't decode byte ") + byte + " in position " +
                     std::to_string(pos) + ": " + why);
  };
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n = 0;
    // Lead bytes E0 and F0 raise the lower limit to shut out overlong forms. ED lowers the upper
    // one, since ED A0 would begin the surrogates at U+D800, and F4 does so to stop at U+10FFFF.
    // C0 and C1 need no entry: they could only encode values below 0x80 and fail as start bytes.
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      fail(i, "invalid start byte");
    }
    for (size_t k = 1; k <= n; ++k) {
      // Checked before the byte is read, so a sequence cut off by the end of the text never
      // indexes past it.
      if (i + k >= s.size()) fail(i, "unexpected end of data");
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      bool ok = k == 1 ? (cc >= lo && cc <= hi) : (cc >= 0x80 && cc <= 0xBF);
      if (!ok) fail(i, "invalid continuation byte");
    }
    i += n + 1;
  }
}

// Index of the first `name` in axes, or npos.
size_t axis_position(const std::vector<std::string>& axes, std::string_view name) {
  for (size_t i = 0; i < axes.size(); ++i) {
    if (axes[i] == name) return i;
  }
  return std::string::npos;
}

// Nothing in from_dict compares the lengths of shape and axes, so a named axis can lack a size.
// That case ends here in an IndexError.
int64_t shape_at(const std::vector<int64_t>& shape, size_t pos) {
  if (pos >= shape.size()) throw IndexError("list index out of range");
  return shape[pos];
}

// For axes that must exist: a missing name is a ValueError.
int64_t required_axis(const Meta& m, std::string_view name) {
  size_t pos = axis_position(m.axes, name);
  if (pos == std::string::npos) throw ValueError(py_quote(std::string(name)) + " is not in list");
  return shape_at(m.shape, pos);
}

// An axis that isn't named counts as length 1. One that is named but has no size still throws.
int64_t optional_axis(const Meta& m, std::string_view name) {
  size_t pos = axis_position(m.axes, name);
  return pos == std::string::npos ? 1 : shape_at(m.shape, pos);
}

}  // namespace

// Reads in a fixed order: format, version, bands, time, sensors, transform, extras, then shape,
// axes, dtype and the rest. Moving a block changes which error is thrown for input with several
// faults.
Meta Meta::from_dict(const Json& d, const std::function<Affine(const Json&)>& coerce_transform) {
  require_dict_arg(d);
  // Format and version come first, so a foreign or newer file is refused whatever it holds.
  const Json* fmt = find_key(d, "format");
  if (fmt == nullptr || !fmt->is_string() || fmt->get_ref<const std::string&>() != kFormatName) {
    std::string printed = fmt == nullptr ? "None" : json_repr(*fmt);
    throw ValueError("not a " + std::string(kFormatName) + " meta (format=" + printed + ")");
  }
  const Json* ver_value = find_key(d, "version");
  // An absent version becomes an empty string, which fails the prefix test below and is reported
  // as ''.
  std::string ver = ver_value == nullptr ? std::string() : convert_text(*ver_value);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test:
  // "0.9.3" passes and so does "0.95", while "1.0" does not.
  if (ver.rfind("0.9", 0) != 0) {
    throw ValueError("unsupported meta version: " + py_quote(ver) + " (this reader handles 0.9.x)");
  }

  Meta m;
  // Only an absent key leaves the list empty. A null reaches require_list and is refused, unlike a
  // null for sensors or transform.
  if (const Json* v = find_key(d, "bands")) {
    for (const Json& e : require_list(*v, "bands")) {
      m.bands.push_back(std::make_shared<BandInfo>(BandInfo::from_dict(e)));
    }
  }
  if (const Json* v = find_key(d, "time")) {
    m.time = std::make_shared<TimeInfo>(TimeInfo::from_dict(*v));
  }
  // Null means the same as absent, but an empty list is kept as a list with no sensors, and
  // to_dict writes it back as [].
  if (const Json* v = find_key(d, "sensors"); v != nullptr && !v->is_null()) {
    RecordList<SensorInfo> sensors;
    for (const Json& e : require_list(*v, "sensors")) {
      sensors.push_back(std::make_shared<SensorInfo>(SensorInfo::from_dict(e)));
    }
    m.sensors = std::move(sensors);
  }
  if (const Json* v = find_key(d, "transform"); v != nullptr && !v->is_null()) {
    // A coercer given by the caller replaces the built-in one entirely, and its exceptions pass
    // through unchanged.
    m.transform = coerce_transform ? coerce_transform(*v) : coerce_affine(*v);
  }
  for (const auto& [k, v] : d.items()) {
    if (!known_key(k)) m.extras[k] = v;
  }
  for (const Json& e : require_list(required(d, "shape"), "shape")) {
    m.shape.push_back(convert_int(e));
  }
  for (const Json& e : require_list(required(d, "axes"), "axes")) {
    m.axes.push_back(convert_text(e));
  }
  m.dtype = convert_text(required(d, "dtype"));
  m.crs = stored(d, "crs");
  if (const Json* v = find_key(d, "pixel_anchor")) m.pixel_anchor = convert_text(*v);
  m.missing_fill = stored(d, "missing_fill");
  // Takes the truth value of whatever is stored, so the text "no" counts as true and an empty text
  // as false.
  if (const Json* v = find_key(d, "use_log")) m.use_log = json_truthy(*v);
  m.format = convert_text(*fmt);
  m.version = std::move(ver);
  return m;
}

Meta Meta::from_json(std::string_view utf8_or_text) {
  // Runs before the parser so that a bad byte is reported with its value and position.
  check_utf8(utf8_or_text);
  return from_dict(parse_json(utf8_or_text));
}

// The order of the assignments is the order of the keys in the output. Unset optional fields are
// left out, while bands, pixel_anchor and use_log are written even at their defaults.
Json Meta::to_dict() const {
  Json out = Json::object();
  out["format"] = format;
  out["version"] = version;
  out["shape"] = shape;
  out["axes"] = axes;
  out["dtype"] = dtype;
  Json band_list = Json::array();
  for (const auto& b : bands) band_list.push_back(b->to_dict());
  out["bands"] = std::move(band_list);
  out["pixel_anchor"] = pixel_anchor;
  out["use_log"] = use_log;
  put_if_set(out, "crs", crs);
  if (transform) out["transform"] = transform->to_object();
  put_if_set(out, "missing_fill", missing_fill);
  if (time) out["time"] = time->to_dict();
  if (sensors) {
    Json sensor_list = Json::array();
    for (const auto& s : *sensors) sensor_list.push_back(s->to_dict());
    out["sensors"] = std::move(sensor_list);
  }
  // A field always wins over an extra of the same name.
  if (extras.is_object()) {
    for (const auto& [k, v] : extras.items()) {
      // Only names already written are skipped. With crs unset, an extra called "crs" goes out
      // under that name and comes back as the field on the next read.
      if (out.find(k) == out.end()) out[k] = v;
    }
  }
  return out;
}

std::string Meta::to_json(std::optional<int> indent) const {
  JsonWriteOptions options;
  options.indent = indent;
  options.ensure_ascii = false;
  return dump_json(to_dict(), options);
}

int64_t Meta::n_bands() const { return optional_axis(*this, "band"); }
int64_t Meta::n_frames() const { return optional_axis(*this, "time"); }
int64_t Meta::height() const { return required_axis(*this, "y"); }
int64_t Meta::width() const { return required_axis(*this, "x"); }

// With a repeated id the first sensor in the list wins. The pointer refers to the stored record,
// so changes through it change this Meta.
std::shared_ptr<SensorInfo> Meta::sensor_by_id(int64_t sensor_id) const {
  if (!sensors) return nullptr;
  for (const auto& s : *sensors) {
    if (s->id == sensor_id) return s;
  }
  return nullptr;
}

// One flag for each band, in the order of bands and not in the sensor's own order. An unknown
// sensor gives no mask, which differs from a mask of false values for a sensor that observes none
// of them.
std::optional<std::vector<bool>> Meta::observed_band_mask(int64_t sensor_id) const {
  std::shared_ptr<const SensorInfo> s = sensor_by_id(sensor_id);
  if (s == nullptr) return std::nullopt;
  std::vector<bool> mask;
  mask.reserve(bands.size());
  for (const auto& b : bands) mask.push_back(s->observes(b->name));
  return mask;
}

std::string Meta::repr() const {
  std::vector<std::string> names;
  for (const auto& b : bands) names.push_back(b->name);
  std::string out = "Meta(format=" + py_quote(format) + ", version=" + py_quote(version) +
                    ", shape=" + json_repr(Json(shape)) + ", axes=" + json_repr(Json(axes)) +
                    ", dtype=" + py_quote(dtype) + ", bands=" + json_repr(Json(names));
  if (!crs.is_null()) out += ", crs=" + json_repr(crs);
  if (transform) out += ", transform=" + transform->repr();
  if (!missing_fill.is_null()) out += ", missing_fill=" + json_repr(missing_fill);
  if (use_log) out += ", use_log=True";
  // Only the number of values is printed, and only for an array; otherwise the time part is left
  // out.
  if (time && time->values.is_array()) {
    out += ", time=<" + std::to_string(time->values.size()) + " values>";
  }
  if (sensors) {
    std::vector<std::string> sensor_names;
    for (const auto& s : *sensors) sensor_names.push_back(s->name);
    out += ", sensors=" + json_repr(Json(sensor_names));
  }
  if (!extras.empty()) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : extras.items()) keys.push_back(k);
    out += ", extras=" + json_repr(Json(keys));
  }
  return out + ")";
}

bool Meta::operator==(const Meta& o) const {
  // Two unset times are equal, as are two pointers to one record. Otherwise both must be set and
  // equal by value, so a time on one side only makes the records differ.
  const bool same_time = time == o.time || (time && o.time && *time == *o.time);
  // Comparing has_value first keeps an unset sensor list distinct from an empty one and guards the
  // dereference that follows.
  const bool same_sensors = sensors.has_value() == o.sensors.has_value() &&
                            (!sensors || same_records(*sensors, *o.sensors));
  return shape == o.shape && axes == o.axes && dtype == o.dtype && same_records(bands, o.bands) &&
         json_equal(crs, o.crs) && transform == o.transform && pixel_anchor == o.pixel_anchor &&
         json_equal(missing_fill, o.missing_fill) && use_log == o.use_log && same_time &&
         same_sensors && json_equal(extras, o.extras) && format == o.format &&
         version == o.version;
}

}  // namespace zema::format
