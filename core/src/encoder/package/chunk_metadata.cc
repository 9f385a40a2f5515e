/*
 * Turns loosely typed encoder inputs into the dataset and chunk metadata of the format library.
 * Values given once for all bands are spread over the bands, and per-band arrays are looked up by
 * index. Times go through isoize, so dataset and chunk records write them in the same form. Inputs
 * of the wrong type or too short throw instead of producing a partial record.
 */
#include "zema/encoder/package/chunk_metadata.h"

#include <fmt/format.h>

#include "zema/base/error.h"

namespace zema::encoder {
namespace {

constexpr const char* kIndexOutOfRange = "list index out of range";

// Tests the shape NNNN-NN-NN only; month and day ranges are not looked at.
bool is_date_only(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// A single [min, max] pair rather than one pair per band.
bool is_single_pair(const Json& data_range) {
  return data_range.is_array() && data_range.size() == 2 && !data_range[0].is_array();
}

// list(entry) of a per-band range entry.
Json as_list(const Json& entry) {
  if (!entry.is_array()) {
    throw TypeError(fmt::format("'{}' object is not iterable", json_type_name(entry)));
  }
  return entry;
}

// Entry i of a per-band number (a scalar for every band, or an array with `missing` past its
// end), as float() takes it.
double band_number(const Json& value, size_t i, double missing) {
  // A scalar serves each band, while an array of one entry covers band 0 and leaves the others at
  // `missing`.
  if (!value.is_array()) return format::convert_double(value);
  return i < value.size() ? format::convert_double(value[i]) : missing;
}

// Both ends are required; a single date gives no range.
std::optional<format::TrainTimeRange> time_range(const ChunkMetaInputs& in) {
  if (!in.global_start || !in.global_end) return std::nullopt;
  return format::TrainTimeRange{isoize(*in.global_start), isoize(*in.global_end), in.n_timestamps};
}

}  // namespace

std::string isoize(std::string_view text) {
  std::string s(text);
  // Only the first blank becomes the separator, and only if the text has no T yet.
  if (s.find('T') == std::string::npos) {
    const size_t space = s.find(' ');
    if (space != std::string::npos) s[space] = 'T';
  }
  // A bare date must be caught before the zone test, which would append just a Z and leave it
  // without a time.
  if (is_date_only(s)) return s + "T00:00:00Z";
  const bool zulu = !s.empty() && s.back() == 'Z';
  // The search for a sign starts behind the date, whose own hyphens at 4 and 7 would otherwise
  // pass for a negative offset. In 2021-06-01T10:30:00-05:00 the sign is found at 19, so no Z is
  // added.
  const bool plus = s.size() > 10 && s.find('+', 10) != std::string::npos;
  const bool minus = s.size() > 11 && s.find('-', 11) != std::string::npos;
  if (!zulu && !plus && !minus) s += 'Z';
  return s;
}

// Null gives each band [0.0, 1.0], and a single pair is repeated n_bands times. An array of pairs
// is copied as it stands, without comparing its length to n_bands.
Json train_data_range(const Json& data_range, int64_t n_bands) {
  Json out = Json::array();
  if (data_range.is_null()) {
    for (int64_t i = 0; i < n_bands; ++i) out.push_back(Json::array({0.0, 1.0}));
    return out;
  }
  if (!data_range.is_array()) {
    throw TypeError(fmt::format("object of type '{}' has no len()", json_type_name(data_range)));
  }
  if (is_single_pair(data_range)) {
    for (int64_t i = 0; i < n_bands; ++i) out.push_back(data_range);
    return out;
  }
  // An array of three numbers is no single pair, so it arrives here and as_list throws on its
  // first entry.
  for (const Json& entry : data_range) out.push_back(as_list(entry));
  return out;
}

format::Meta build_dataset_meta(const DatasetMetaInputs& in) {
  // The shape is ordered like the axes below, so index 3 is the band count.
  const int64_t C = in.shape[3];
  format::Meta m;
  m.shape.assign(in.shape.begin(), in.shape.end());
  m.axes = {"time", "y", "x", "band"};
  m.dtype = in.dtype;

  // Records replace the generated bands altogether: their number sets the band count, and names,
  // scales, offsets and data_range are not consulted.
  if (in.band_records) {
    for (const Json& record : *in.band_records) {
      m.bands.push_back(std::make_shared<format::BandInfo>(format::BandInfo::from_dict(record)));
    }
  } else {
    const bool named = in.band_names && !in.band_names->empty();
    const bool single_range = is_single_pair(in.data_range);
    // Checked ahead of the loop, so a wrong type throws even when there are no bands.
    if (!in.data_range.is_null() && !in.data_range.is_array()) {
      throw TypeError(
          fmt::format("object of type '{}' has no len()", json_type_name(in.data_range)));
    }
    for (int64_t i = 0; i < C; ++i) {
      const auto k = static_cast<size_t>(i);
      auto b = std::make_shared<format::BandInfo>();
      if (named) {
        // A name list that is too short is an error, unlike a short scale or offset array, which
        // falls back to 1.0 or 0.0.
        if (k >= in.band_names->size()) throw IndexError(kIndexOutOfRange);
        b->name = (*in.band_names)[k];
      } else {
        b->name = fmt::format("B{}", i + 1);
      }
      b->scale_factor = band_number(in.scale_factor, k, 1.0);
      b->add_offset = band_number(in.add_offset, k, 0.0);
      // One pair applies to each band; otherwise band k needs its own entry. A null data_range
      // leaves valid_range untouched.
      if (single_range) {
        b->valid_range = in.data_range;
      } else if (in.data_range.is_array()) {
        if (k >= in.data_range.size()) throw IndexError(kIndexOutOfRange);
        b->valid_range = as_list(in.data_range[k]);
      }
      m.bands.push_back(std::move(b));
    }
  }

  m.crs = in.crs;
  m.transform = in.transform;
  m.pixel_anchor = in.pixel_anchor;
  m.missing_fill = in.missing_fill;
  m.use_log = in.use_log;
  // The time axis hangs on the timestamps: without them the global dates, calendar and sensor ids
  // are dropped.
  if (!in.timestamps.empty()) {
    auto t = std::make_shared<format::TimeInfo>();
    t->values = Json::array();
    for (const std::string& ts : in.timestamps) t->values.push_back(isoize(ts));
    t->calendar = in.calendar;
    if (in.global_start) t->global_start = isoize(*in.global_start);
    if (in.global_end) t->global_end = isoize(*in.global_end);
    t->sensor_id = in.sensor_id;
    m.time = std::move(t);
  }
  // An empty sensor list is treated like an absent one.
  if (in.sensors && !in.sensors->empty()) m.sensors = in.sensors;
  return m;
}

format::ChunkMeta build_chunk_meta(const ChunkMetaInputs& in) {
  format::ChunkMeta c;
  c.model_config = in.model_config;
  c.quantization_info = format::QuantizationInfo::from_dict(in.quantization);
  c.train_data_range = train_data_range(in.data_range, in.n_bands);
  c.train_time_range = time_range(in);
  c.has_residuals = in.has_residuals;
  if (in.residual_info) c.residual_info = format::ResidualInfo::from_dict(*in.residual_info);
  // Starting from an object keeps extras an object even when none of the keys is set.
  c.extras = Json::object();
  // The array order is the order in which keys enter extras, and the pointers avoid copying the
  // JSON values.
  const std::pair<const char*, const Json*> keys[] = {
      {"norm_mode", &in.norm_mode},
      {"local_xyz_params", &in.local_xyz_params},
      {"local_planar_params", &in.local_planar_params}};
  for (const auto& [key, value] : keys) {
    if (!value->is_null()) c.extras[key] = *value;
  }
  return c;
}

}  // namespace zema::encoder
