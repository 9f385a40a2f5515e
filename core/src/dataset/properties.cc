/*
 * Answers questions about a stored dataset from its parsed metadata: grid shape, extent, pixel
 * size, bands, observation times, sensors, nodata and CRS. The functions are free and share no
 * state, so they can be called in any order. Missing optional metadata gives an empty answer or a
 * default, while a value that is present but unusable throws. Two answers come from elsewhere: the
 * residuals flag is peeked from the chunks, and the source version comes from an open file
 * descriptor.
 */
#include "zema/dataset/properties.h"

#include <fmt/format.h>
#include <ogr_spatialref.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "../io/gdal_util.h"
#include "zema/base/error.h"
#include "zema/format/records.h"

namespace zema::dataset {

using format::Meta;

// The order is frames, rows, columns, bands, whatever order the file's axes have.
std::array<int64_t, 4> shape(const Meta& meta) {
  return {meta.n_frames(), meta.height(), meta.width(), meta.n_bands()};
}

// Returns smallest x, smallest y, largest x, largest y. Without a transform the box is in pixel
// units, which agrees with the 1.0 steps resolution() then gives.
BoundingBox bounds(const Meta& meta) {
  const int64_t width = meta.width();
  const int64_t height = meta.height();
  if (!meta.transform) return {0.0, 0.0, static_cast<double>(width), static_cast<double>(height)};
  const auto b = meta.transform->bounds(height, width, format::BoundsRule::kDiagonal);
  return {b[0], b[1], b[2], b[3]};
}

std::pair<double, double> resolution(const Meta& meta) {
  if (!meta.transform) return {1.0, 1.0};
  // The sign of a or e only tells the direction of the axis, so it is dropped: e = -10 gives 10.
  return {std::abs(meta.transform->a), std::abs(meta.transform->e)};
}

std::optional<std::vector<std::string>> band_names(const Meta& meta) {
  if (meta.bands.empty()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(meta.bands.size());
  for (const auto& b : meta.bands) out.push_back(b->name);
  return out;
}

// Keeps a null for a band without a wavelength, so positions still match band indices. If no band
// has one, the result is nullopt rather than a list of nulls.
std::optional<std::vector<Json>> band_wavelengths(const Meta& meta) {
  std::vector<Json> out;
  bool any = false;
  for (const auto& b : meta.bands) {
    out.push_back(b->center_wavelength);
    any = any || !b->center_wavelength.is_null();
  }
  if (!any) return std::nullopt;
  return out;
}

std::vector<std::string> observation_texts(const Meta& meta) {
  std::vector<std::string> out;
  if (!meta.time || !meta.time->values.is_array()) return out;
  const Json& values = meta.time->values;
  out.reserve(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    if (!values[i].is_string()) {
      throw TypeError(fmt::format(
          "time value {} is {} ({}), not a text; store observation times as ISO-8601 texts", i,
          json_type_name(values[i]), json_repr(values[i])));
    }
    out.push_back(values[i].get<std::string>());
  }
  return out;
}

std::optional<std::vector<int64_t>> sensor_ids(const Meta& meta) {
  if (!meta.time || !meta.time->sensor_id) return std::nullopt;
  return *meta.time->sensor_id;
}

// Returns nullptr in two cases: the file lists no sensor ids, whatever the frame, or the frame's
// id has no sensor record. A frame outside an existing list throws instead.
std::shared_ptr<format::SensorInfo> frame_sensor(const Meta& meta, int64_t frame) {
  if (!meta.time || !meta.time->sensor_id) return nullptr;
  const std::vector<int64_t>& ids = *meta.time->sensor_id;
  // Must come before the cast to size_t below, which would turn a negative frame into a huge
  // index.
  if (frame < 0 || frame >= static_cast<int64_t>(ids.size())) {
    throw IndexError(fmt::format("frame {} has no sensor id: the file lists {} (frames 0 to {})",
                                 frame, ids.size(), static_cast<int64_t>(ids.size()) - 1));
  }
  return meta.sensor_by_id(ids[static_cast<size_t>(frame)]);
}

std::optional<double> nodata(const Meta& meta) {
  if (meta.missing_fill.is_null()) return std::nullopt;
  return format::convert_double(meta.missing_fill);
}

// Stops at the first chunk with the flag, so later chunks are not peeked. A manifest without
// chunks gives false.
bool any_chunk_has_residuals(const format::Container& container) {
  for (const format::ChunkEntry& entry : container.manifest()->chunks) {
    if (container.peek_chunk_flags(entry.file).has_residuals) return true;
  }
  return false;
}

namespace {

// A PROJ parameter value as a PROJ string writes it.
std::string proj_value(const Json& v) {
  // Text goes in bare, because dump_json would add JSON quotes.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_float()) return float_repr(v.get<double>());
  return dump_json(v);
}

// The text GDAL reads for a stored CRS value, in the forms a CRS may be given by a user.
std::string crs_input(const Json& crs) {
  if (crs.is_string()) return crs.get<std::string>();
  if (crs.is_number_integer() || crs.is_number_unsigned()) return "EPSG:" + dump_json(crs);
  if (crs.is_array() && crs.size() == 2 && crs[0].is_string() &&
      (crs[1].is_string() || crs[1].is_number_integer())) {
    return crs[0].get<std::string>() + ":" + json_str(crs[1]);
  }
  if (crs.is_object() && !crs.empty()) {
    if (crs.contains("type")) return dump_json(crs);  // PROJJSON
    std::string out;
    for (const auto& [key, v] : crs.items()) {
      // A true flag becomes a bare parameter such as +south, and a false one is left out.
      if (v.is_boolean() && !v.get<bool>()) continue;
      if (!out.empty()) out += ' ';
      out += '+';
      out += key;
      if (!v.is_boolean()) out += fmt::format("={}", proj_value(v));
    }
    return out;
  }
  throw ValueError(fmt::format(
      "crs {} cannot be read as a coordinate reference system: store an authority code such "
      "as 'EPSG:4326', a PROJ string or WKT",
      json_repr(crs)));
}

}  // namespace

std::optional<std::string> crs_wkt(const Json& crs) {
  if (crs.is_null()) return std::nullopt;
  const std::string input = crs_input(crs);
  io::QuietGdal quiet;
  OGRSpatialReference srs;
  // The limitations keep GDAL from opening a file or URL that the stored text names. Empty text
  // skips GDAL and goes straight to the error.
  const bool read = !input.empty() &&
                    srs.SetFromUserInput(input.c_str(),
                                         OGRSpatialReference::SET_FROM_USER_INPUT_LIMITATIONS_get()) ==
                        OGRERR_NONE;
  if (!read) {
    throw ValueError(fmt::format(
        "crs {} cannot be read as a coordinate reference system ({}): store an authority code "
        "such as 'EPSG:4326', a PROJ string or WKT",
        json_repr(crs), io::gdal_message("not a CRS")));
  }
  const char* const options[] = {"FORMAT=WKT2_2019", nullptr};
  // GDAL allocates this text, so both paths below release it with CPLFree, and the string is
  // copied out first.
  char* wkt = nullptr;
  if (srs.exportToWkt(&wkt, options) != OGRERR_NONE || wkt == nullptr) {
    CPLFree(wkt);
    throw ValueError(fmt::format("crs {} cannot be written as WKT ({})", json_repr(crs),
                                 io::gdal_message("no WKT form")));
  }
  std::string out(wkt);
  CPLFree(wkt);
  return out;
}

// Asks the descriptor, not the path, so a file later renamed over the path does not change the
// answer. The label only names the file in errors, and the descriptor stays open.
SourceVersion source_version(int fd, const std::string& label) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw_os_error(errno, label);
  return {static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
          static_cast<int64_t>(st.st_size)};
}

}  // namespace zema::dataset
