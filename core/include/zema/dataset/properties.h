// The values a dataset reports about its container, computed from the container's records:
// the cube's shape, world bounds and pixel size, band names and wavelengths, the stored
// observation times, the sensor of a frame, the no-data value, whether any chunk carries
// residuals, the CRS as WKT, and the version of the file the dataset opened. Stateless
// functions over records the caller owns; safe from any thread as far as the records are
// (Meta's const calls may run on several threads; Container reads too).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zema/base/json.h"
#include "zema/format/container.h"
#include "zema/format/meta.h"

namespace zema::dataset {

// World extent, always ordered: left <= right and bottom <= top.
struct BoundingBox {
  double left = 0, bottom = 0, right = 0, top = 0;
  bool operator==(const BoundingBox&) const = default;
};

// (frames, height, width, bands). ValueError when the axes lack "y" or "x".
std::array<int64_t, 4> shape(const format::Meta& meta);

// Without a transform (0, 0, width, height) in pixels. With one, the box spanned by the
// corner (c, f) and the corner reached after width columns and height rows along a and e,
// ordered for any sign of a and e; rotation terms b and d are ignored.
BoundingBox bounds(const format::Meta& meta);

// (|a|, |e|) of the transform; (1.0, 1.0) without one.
std::pair<double, double> resolution(const format::Meta& meta);

// The band records' names in stored order; nullopt when there are no band records.
std::optional<std::vector<std::string>> band_names(const format::Meta& meta);

// Every band's centre wavelength as stored (null where unset), one entry per band; nullopt
// when no band sets one.
std::optional<std::vector<Json>> band_wavelengths(const format::Meta& meta);

// The stored observation times, one text per frame; empty without a time record or values.
// TypeError naming the position when a value is not a text.
std::vector<std::string> observation_texts(const format::Meta& meta);

// The per-frame sensor ids; nullopt when the time record or its ids are absent.
std::optional<std::vector<int64_t>> sensor_ids(const format::Meta& meta);

// The sensor record of `frame` (an observed frame index), or null when the file has no
// per-frame sensor ids or no sensor record carries that frame's id. IndexError when `frame`
// lies outside the ids.
std::shared_ptr<format::SensorInfo> frame_sensor(const format::Meta& meta, int64_t frame);

// The missing fill as float() reads it; nullopt when unset.
std::optional<double> nodata(const format::Meta& meta);

// Whether any chunk of the manifest stores residuals, read from the chunks' heads in manifest
// order and stopping at the first that does. Readers of the chunks are not consulted, so the
// answer does not depend on which chunks were decoded. The head reader's errors pass on
// (a listed chunk absent from the archive, a damaged head). The caller keeps the answer: the
// file does not change under an open dataset.
bool any_chunk_has_residuals(const format::Container& container);

// The stored CRS as WKT (WKT2:2019), or nullopt when none is stored. A text is read as an
// authority code, PROJ string or WKT, without reading files or the network, so a text that
// names a file fails like any text that is no CRS; an integer is an EPSG code; an object
// holds PROJ parameters; a two-element list is (authority, code). ValueError naming the
// stored value otherwise.
std::optional<std::string> crs_wkt(const Json& crs);

// Which state of a file a dataset opened: its modification time and size.
struct SourceVersion {
  int64_t mtime_ns = 0;
  int64_t size_bytes = 0;
  bool operator==(const SourceVersion&) const = default;
};

// The version of the file open as `fd`, from the descriptor itself, so it describes the
// very file that was opened even if the path is replaced meanwhile. `label` names the file
// in the OSError that a failed fstat raises.
SourceVersion source_version(int fd, const std::string& label);

}  // namespace zema::dataset
