// ZarrStreamingSource reads training frames of one variable of a consolidated Zarr store out
// of core, through GDAL's multidimensional API. The store is opened once; whole frames (all
// rows and columns) are read on demand, decoded as xarray decodes them (fill values and
// missing_value to NaN, CF scale_factor/add_offset applied once), brought to physical units,
// clipped to the valid range and normalised to [0, 1] before the cast to the frame type, so
// that magnitudes above the float16 maximum cannot overflow.
//
// Thread rule: immutable after construction; read_timesteps_into and build_meta_info may run
// on any number of threads at once. GDAL handles are not shareable, so each concurrent read
// checks out its own open handle from a small pool (opened on demand, kept for reuse).
// Memory per read stays within one time chunk of working buffer beyond the caller's output.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zema/base/json.h"
#include "zema/format/dates.h"

namespace zema::io {

using format::TimePoint;

// A time bound and the text it is shown with in messages.
struct TimeBound {
  TimePoint at;
  std::string text;
};

struct ZarrSourceOptions {
  // Data variable to read; nullopt: the store's only data variable.
  std::optional<std::string> variable;
  // Frames at or after `start` and before `end` (the end is exclusive); nullopt: open.
  std::optional<TimeBound> start;
  std::optional<TimeBound> end;
  // Storage-to-physical multiplier for stores without CF scaling of their own; a store's
  // scale_factor/add_offset are always applied, exactly once. nullopt: the store's own
  // scale_factor, else 1.0.
  std::optional<double> scale_factor;
  // (vmin, vmax) in physical units, the normalisation end points; reads refuse without it.
  std::optional<std::pair<double, double>> valid_range;
};

// Element type of the frames handed out.
enum class FrameType { kFloat16, kFloat32, kFloat64 };

inline size_t frame_type_size(FrameType t) {
  return t == FrameType::kFloat16 ? 2 : t == FrameType::kFloat32 ? 4 : 8;
}
// numpy's name of the type.
inline const char* frame_type_name(FrameType t) {
  return t == FrameType::kFloat16 ? "float16" : t == FrameType::kFloat32 ? "float32" : "float64";
}

// The GDAL name of a store path or URI: file:// is dropped, http(s)://, s3:// and gs:// go
// through GDAL's virtual file systems.
std::string gdal_store_name(const std::string& path_or_uri);

// `path_or_uri` without credentials: the userinfo ("user:secret@") and the query string of
// a URI are removed; plain paths are unchanged.
std::string redact_uri(const std::string& path_or_uri);

class ZarrStreamingSource {
 public:
  // Opens the store, resolves the variable, decodes the time axis and cuts the range.
  // KeyError for an unknown variable; ValueError when no variable is named and the store
  // has not exactly one data variable, for an array whose metadata GDAL refuses (with
  // GDAL's reason), for an extent that is negative or beyond kMaxCubeExtent, for a time axis
  // of another length than the variable's or whose units or calendar cannot be decoded, and
  // for an empty range; FileNotFoundError / OSError when the store cannot be opened, and
  // OSError for an entry of a local store that is not a file or folder (a FIFO would block
  // every read).
  ZarrStreamingSource(std::string zarr_path, const ZarrSourceOptions& options);
  ~ZarrStreamingSource();
  ZarrStreamingSource(const ZarrStreamingSource&) = delete;
  ZarrStreamingSource& operator=(const ZarrStreamingSource&) = delete;

  int64_t n_timesteps() const { return static_cast<int64_t>(times_.size()); }
  int64_t height() const { return h_; }
  int64_t width() const { return w_; }
  int64_t n_bands() const { return 1; }
  const std::optional<std::pair<double, double>>& valid_range() const { return valid_range_; }
  double scale_factor() const { return scale_factor_; }
  double add_offset() const { return add_offset_; }
  const std::string& variable() const { return variable_; }
  // Frame times of the range, in frame order.
  const std::vector<TimePoint>& times() const { return times_; }
  // The range's bounds: the given ones, else the first / last frame time to the second.
  TimePoint global_start() const { return global_start_; }
  TimePoint global_end() const { return global_end_; }

  // The fourteen entries the compressor merges into its dataset metadata ("timestamps",
  // "t_norms", "crs", "transform", "trans_matrix", "width", "height", "n_bands", "bounds",
  // "scale_factor", "source_units", "source_long_name", "source_variable",
  // "source_zarr_path"). KeyError when the store has no latitude or longitude coordinate.
  Json build_meta_info() const;

  // Frames at `positions` (frame k of `out` is the frame at positions[k]; repeats and any
  // order allowed), normalised, as K x H x W elements of `type`. IndexError
  // "time_indices out of range [0, N)" for a position outside, then ValueError without a
  // valid range; both before anything is read.
  // REQUIRES: out holds positions.size() * H * W elements of `type`.
  void read_timesteps_into(std::span<const int64_t> positions, FrameType type, void* out) const;

  // Throws ValueError with the size and the limit when reading `frames` frames into an
  // output of `out_bytes_per_value` per value, with the read's own working buffers, needs
  // more memory than the process can get (zema/base/resources.h).
  void require_memory_for_read(size_t frames, uint64_t out_bytes_per_value) const;

  // The store's data variables (arrays that are neither dimensions nor named in a
  // "coordinates" attribute), sorted by name as zarr lists them.
  std::vector<std::string> data_variables() const;

 private:
  struct Handle;
  std::unique_ptr<Handle> checkout() const;
  void give_back(std::unique_ptr<Handle> h) const;
  std::unique_ptr<Handle> open_handle() const;
  std::vector<std::string> list_variables(Handle& h) const;
  // Root arrays with metadata in the store that GDAL did not list.
  std::vector<std::string> skipped_arrays(Handle& h) const;
  // OSError naming the first entry of a local store that is neither a file nor a folder.
  void refuse_special_files() const;
  void decode_frames(Handle& h, int64_t first, int64_t count, float* dst) const;

  std::string zarr_path_;
  std::string gdal_name_;
  std::string variable_;
  std::vector<TimePoint> times_;
  int64_t base_ = 0;  // store index of the range's first frame
  int64_t h_ = 0, w_ = 0;
  int64_t chunk_t_ = 1;  // frames per chunk along time
  TimePoint global_start_{}, global_end_{};
  double scale_factor_ = 1.0;
  double add_offset_ = 0.0;
  std::optional<std::pair<double, double>> valid_range_;

  // How stored values become physical ones, as xarray decodes them.
  int raw_type_ = 0;             // GDALDataType of the stored values
  bool wide_ = false;            // masking / scaling in float64 rather than float32
  std::vector<double> fills_;    // stored values that mean "missing"
  bool cf_scaled_ = false;       // the store has scale_factor or add_offset of its own
  std::optional<double> cf_scale_, cf_offset_;
  double extra_scale_ = 1.0;     // explicit scale for stores without CF scaling

  mutable std::mutex pool_mu_;
  mutable std::vector<std::unique_ptr<Handle>> pool_;
};

}  // namespace zema::io
