// The parts of a cube host that need no Python object: the identifiers it files loaded
// readers under, the metadata record of a loaded chunk, and the band selection of a pixel
// series. The host itself (the two maps of reader objects and records) lives with the
// reader objects in the bindings. Stateless functions; any thread may call them.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "zema/base/json.h"

namespace zema::service {

// The canonical text of a random version-4 UUID (RFC 4122), drawn from std::random_device:
// 36 characters, lower-case hexadecimal digits in groups of 8, 4, 4, 4 and 12 joined by
// hyphens. Throws RuntimeError when the random device fails.
std::string new_file_id();
// The same text for 16 given random bytes, with the version and variant bits set.
std::string uuid4_text(std::array<uint8_t, 16> bytes);

// The metadata record of a loaded chunk, as ordered JSON with its 15 entries in this order:
// "file_path", "height", "width", "n_bands", "n_timestamps", "crs", "bounds", "resolution",
// "band_names", "has_residuals", "has_mask", "timestamps", "global_start_date",
// "global_end_date", "bands".
//
// `dataset_meta` holds the reader dataset metadata's entries as plain values: "shape" (four
// integers, frames first), "transform" (six coefficients a..f, or null), "timestamps" (texts),
// "t_norms" (numbers), and any of "source_path", "crs", "band_names", "band_wavelengths",
// "global_start_date" and "global_end_date", which are copied as stored (null when absent;
// "file_path" is "" without "source_path"). `model_config` gives "n_bands" (1 when absent).
//
// Time records pair "timestamps" and "t_norms" position by position up to the shorter list:
// {"index", "datetime", "t_norm"}. Band records {"index", "name", "wavelength"} take a name or
// wavelength where the list has one for the band, else null. Bounds {"left", "bottom",
// "right", "top"} are the chunk's corners x = c and c + a * W, y = f and f + e * H, ordered
// so that left <= right and bottom <= top whatever the signs of a and e (rotation terms
// unused); "resolution" is [|a|, |e|] in the coefficients' own kinds. Without a transform
// both are null.
// Throws KeyError('shape') without a shape, IndexError for a shape of fewer than three
// entries or a transform of fewer than six, TypeError for an entry of the wrong kind.
Json metadata_record(const Json& dataset_meta, const Json& model_config, bool has_residuals,
                     bool has_mask);

// The columns `band_indices` names among `bands`, a negative index counting from the last.
// Throws IndexError "index 5 is out of bounds for axis 1 with size 3" for one outside.
std::vector<int64_t> band_columns(std::span<const int64_t> band_indices, int64_t bands);

// A series gives one entry per time record from rows [0, rows) of its decoded frames, read
// in place. Throws IndexError "index 4 is out of bounds for axis 0 with size 4" when there are
// more time records than frames.
void check_series_rows(int64_t rows, int64_t frames);

}  // namespace zema::service
