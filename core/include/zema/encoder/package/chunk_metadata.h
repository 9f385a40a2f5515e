// The metadata a saved chunk carries: the dataset's Meta (meta.json) and the chunk's ChunkMeta,
// built from the compressor's dataset record once the bindings have turned its Python values
// into the plain inputs below. The builders only assemble; they print nothing and touch no
// file. Stateless; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zema/base/json.h"
#include "zema/format/chunk_io.h"
#include "zema/format/meta.h"

namespace zema::encoder {

// ISO-8601 text of a time: the first " " becomes "T" when the text has no "T"; "Z" is added
// unless the text ends with "Z" or carries an offset ("+" from index 10, "-" from index 11).
// A date alone ("2021-06-01") becomes midnight UTC ("2021-06-01T00:00:00Z"), a form that
// datetime.fromisoformat reads back, which a bare "2021-06-01Z" is not.
std::string isoize(std::string_view text);

// The per-band [min, max] pairs of a training range: `data_range` null gives n_bands pairs
// [0.0, 1.0]; a single pair (two entries, the first not an array) n_bands copies of it; any
// other array its own entries, each of which must be an array (TypeError otherwise), however
// many there are. TypeError for a value that is neither null nor an array.
Json train_data_range(const Json& data_range, int64_t n_bands);

// The compressor's dataset record, with its values already in plain form.
struct DatasetMetaInputs {
  std::array<int64_t, 4> shape{};  // frames, rows, columns, bands
  // "bands": complete band records, which win over the four entries after them.
  std::optional<std::vector<Json>> band_records;
  // "band_names" as texts; absent or empty: "B1" ... "B<C>".
  std::optional<std::vector<std::string>> band_names;
  Json scale_factor = 1.0;  // a number for every band, or an array (missing entries 1.0)
  Json add_offset = 0.0;    // the same, missing entries 0.0
  Json data_range;          // null, one [min, max] pair, or one pair per band
  std::optional<format::Affine> transform;
  std::vector<std::string> timestamps;  // text forms; empty: no time axis is written
  std::string calendar = "gregorian";
  std::optional<std::string> global_start;  // text form of a set, non-empty date
  std::optional<std::string> global_end;
  std::optional<std::vector<int64_t>> sensor_id;
  std::string dtype = "uint8";
  Json crs;  // null = none
  std::string pixel_anchor = "upper_left";
  Json missing_fill;
  bool use_log = false;
  std::optional<format::RecordList<format::SensorInfo>> sensors;  // null or empty: none
};

// The Meta of axes ("time", "y", "x", "band"). IndexError when band names or a per-band data
// range hold fewer than C entries, TypeError for a data-range entry that is not an array, and
// the conversions' errors for scales, offsets and band records.
format::Meta build_dataset_meta(const DatasetMetaInputs& in);

struct ChunkMetaInputs {
  Json model_config = Json::object();  // a copy of the compressor's configuration
  Json quantization = Json::object();  // the weights writer's record
  bool has_residuals = false;
  std::optional<Json> residual_info;        // the residual writer's record
  std::optional<std::string> global_start;  // text forms of set, non-empty dates
  std::optional<std::string> global_end;
  int64_t n_timestamps = 0;
  Json data_range;  // as train_data_range takes it
  int64_t n_bands = 1;
  // Coordinate-normalisation entries, written to extras in this order when not null.
  Json norm_mode, local_xyz_params, local_planar_params;
};

// The train time range is set only when both dates are. Errors of the record classes pass.
format::ChunkMeta build_chunk_meta(const ChunkMetaInputs& in);

}  // namespace zema::encoder
