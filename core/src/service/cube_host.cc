/*
 * Builds the metadata record describing a cube, generates random identifiers for files, and checks
 * indices before series data is selected. The record combines the reader's metadata with the
 * model's configuration: the shape is required, while other entries fall back to null, an empty
 * value or a default. Small accessors turn malformed JSON into Python-style errors that name the
 * entry at fault. Index checks follow NumPy's rules, including negative indices.
 */
#include "zema/service/cube_host.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <string>

#include "zema/base/error.h"
#include "zema/format/affine.h"

namespace zema::service {
namespace {

// Python's d[key] on the metadata: KeyError naming the key.
const Json& at_key(const Json& obj, const char* key) {
  // The returned reference points into obj, which must outlive its use.
  if (!obj.is_object() || !obj.contains(key)) throw KeyError(std::string("'") + key + "'");
  return obj.at(key);
}

// obj.get(key) as stored, null when absent.
Json get_or_null(const Json& obj, const char* key) {
  // Returns a copy, unlike at_key, because an absent key leaves no element to refer to.
  if (!obj.is_object() || !obj.contains(key)) return nullptr;
  return obj.at(key);
}

// list[i] of an entry, with Python's IndexError for a list too short.
const Json& item(const Json& list, size_t i, const char* what) {
  if (!list.is_array()) {
    throw TypeError(std::string(what) + " must be a list, not " + json_type_name(list));
  }
  if (i >= list.size()) throw IndexError(std::string(what) + ": list index out of range");
  return list[i];
}

int64_t integer(const Json& v, const char* what) {
  // A float is refused even when it is whole, so 10.0 raises TypeError. Booleans count as 0 or 1,
  // as they do in Python.
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  throw TypeError(std::string(what) + " must be an integer, not " + json_type_name(v));
}

double real(const Json& v, const char* what) {
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  throw TypeError(std::string(what) + " must be a number, not " + json_type_name(v));
}

// abs() of a coefficient, keeping an integer an integer.
Json magnitude(const Json& v, const char* what) {
  // Handled apart from floats so that -3 is reported as 3, not 3.0.
  if (v.is_number_integer()) {
    const int64_t x = v.get<int64_t>();
    return Json(x < 0 ? -x : x);
  }
  if (v.is_number_unsigned()) return v;
  return Json(std::fabs(real(v, what)));
}

// The i-th entry of an optional per-band list, null past its end or without one.
Json per_band(const Json& list, size_t i) {
  if (!list.is_array() || list.empty() || i >= list.size()) return nullptr;
  return list[i];
}

// Uses t in the order a, b, c, d, e, f. With [2, 0, 100, 0, -2, 900], 10 rows and 20 columns,
// right is 100 + 2 * 20 = 140 and bottom is 900 - 2 * 10 = 880.
Json bounds_record(const Json& t, int64_t height, int64_t width) {
  const double a = real(item(t, 0, "transform"), "transform[0]");
  const double c = real(item(t, 2, "transform"), "transform[2]");
  const double e = real(item(t, 4, "transform"), "transform[4]");
  const double f = real(item(t, 5, "transform"), "transform[5]");
  // Ordered, so a south-up grid (e > 0) does not put its bottom above its top. The rule
  // reads no rotation term, so b and d are not taken from the record.
  const auto box =
      format::Affine{a, 0.0, c, 0.0, e, f}.bounds(height, width, format::BoundsRule::kDiagonal);
  Json b = Json::object();
  b["left"] = box[0];
  b["bottom"] = box[1];
  b["right"] = box[2];
  b["top"] = box[3];
  return b;
}

}  // namespace

std::string uuid4_text(std::array<uint8_t, 16> bytes) {
  // Six bits are overwritten in all, four here and two in byte 8, which leaves 122 of the 128 as
  // given.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits, 36 characters in
    // total.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0f];
  }
  return out;
}

std::string new_file_id() {
  std::array<uint8_t, 16> bytes{};
  try {
    std::random_device rd;
    // Four 32-bit draws fill the 16 bytes, low byte first.
    for (size_t i = 0; i < bytes.size(); i += 4) {
      const uint32_t v = rd();
      for (size_t k = 0; k < 4; ++k) bytes[i + k] = static_cast<uint8_t>(v >> (8 * k));
    }
  } catch (const std::exception& e) {
    // A failing source raises an error instead of falling back to a weaker generator, which could
    // repeat identifiers.
    throw RuntimeError(std::string("the system's random source failed: ") + e.what());
  }
  return uuid4_text(bytes);
}

Json metadata_record(const Json& meta, const Json& model_config, bool has_residuals,
                     bool has_mask) {
  // Only the first three entries are read; the band count comes from the model configuration, not
  // from a fourth dimension.
  const Json& shape = at_key(meta, "shape");
  const int64_t frames = integer(item(shape, 0, "shape"), "shape[0]");
  const int64_t height = integer(item(shape, 1, "shape"), "shape[1]");
  const int64_t width = integer(item(shape, 2, "shape"), "shape[2]");
  const Json n_bands_entry = get_or_null(model_config, "n_bands");
  const int64_t n_bands = n_bands_entry.is_null() ? 1 : integer(n_bands_entry, "n_bands");

  const Json transform = get_or_null(meta, "transform");
  Json bounds = nullptr, resolution = nullptr;
  // Without a transform both bounds and resolution stay null. With one, a list too short or an
  // entry that is not a number throws, so no partial record is returned.
  if (!transform.is_null()) {
    bounds = bounds_record(transform, height, width);
    resolution = Json::array({magnitude(item(transform, 0, "transform"), "transform[0]"),
                              magnitude(item(transform, 4, "transform"), "transform[4]")});
  }

  Json times = Json::array();
  const Json stamps = get_or_null(meta, "timestamps"), norms = get_or_null(meta, "t_norms");
  if (stamps.is_array() && norms.is_array()) {
    // The shorter list sets the count, so three timestamps with two norms give two records; if
    // either is not a list, there are none.
    const size_t n = std::min(stamps.size(), norms.size());
    for (size_t i = 0; i < n; ++i) {
      if (!stamps[i].is_string()) {
        throw TypeError("timestamps[" + std::to_string(i) + "] must be text, not " +
                        json_type_name(stamps[i]));
      }
      Json rec = Json::object();
      rec["index"] = static_cast<int64_t>(i);
      rec["datetime"] = stamps[i];
      // Converted to double, so a stored integer 1 appears as 1.0 next to fractional values.
      rec["t_norm"] = real(norms[i], "t_norms entry");
      times.push_back(std::move(rec));
    }
  }

  const Json names = get_or_null(meta, "band_names");
  const Json wavelengths = get_or_null(meta, "band_wavelengths");
  Json bands = Json::array();
  // The loop runs to n_bands whatever the list lengths: missing names or wavelengths become null
  // and surplus ones are left out.
  for (int64_t i = 0; i < n_bands; ++i) {
    Json rec = Json::object();
    rec["index"] = i;
    rec["name"] = per_band(names, static_cast<size_t>(i));
    rec["wavelength"] = per_band(wavelengths, static_cast<size_t>(i));
    bands.push_back(std::move(rec));
  }

  const Json source = get_or_null(meta, "source_path");
  // Keys are inserted in the order in which the record is written out, and the tests compare that
  // order, so moving a line changes the output.
  Json r = Json::object();
  // An absent path becomes empty text, unlike the other optional entries, which stay null.
  r["file_path"] = source.is_null() ? Json("") : source;
  r["height"] = height;
  r["width"] = width;
  r["n_bands"] = n_bands;
  r["n_timestamps"] = frames;
  r["crs"] = get_or_null(meta, "crs");
  r["bounds"] = std::move(bounds);
  r["resolution"] = std::move(resolution);
  // The list goes out as stored, so its length may differ from that of the bands entry.
  r["band_names"] = names;
  r["has_residuals"] = has_residuals;
  r["has_mask"] = has_mask;
  r["timestamps"] = std::move(times);
  r["global_start_date"] = get_or_null(meta, "global_start_date");
  r["global_end_date"] = get_or_null(meta, "global_end_date");
  r["bands"] = std::move(bands);
  return r;
}

// Accepts -bands up to bands - 1 and counts negatives from the end: with 3 bands, -1 becomes 2.
// Order and repeats are kept, so each output position matches the index asked for there.
std::vector<int64_t> band_columns(std::span<const int64_t> band_indices, int64_t bands) {
  std::vector<int64_t> out;
  out.reserve(band_indices.size());
  for (int64_t k : band_indices) {
    if (k < -bands || k >= bands) {
      throw IndexError("index " + std::to_string(k) + " is out of bounds for axis 1 with size " +
                       std::to_string(bands));
    }
    out.push_back(k < 0 ? k + bands : k);
  }
  return out;
}

void check_series_rows(int64_t rows, int64_t frames) {
  // Rows may be fewer than frames. The message names the first index that does not exist: 3 rows
  // over 2 frames report index 2.
  if (rows > frames) {
    throw IndexError("index " + std::to_string(frames) + " is out of bounds for axis 0 with size " +
                     std::to_string(frames));
  }
}

}  // namespace zema::service
