/*
 * Checks a caller's settings, array shapes and loader results, and turns them into plans,
 * normalised tables and a model configuration for training. The constructor settles the train mode
 * first and the value type from it, and model_config later reads that mode. For data in memory,
 * plan_preparation has to run first, because prepare_in_memory takes the shape, the worker count
 * and the in-place choice from its plan and does not check them again. The folder and Zarr steps
 * hold a loader's arrays to the shape and type it reported. Bad input ends in an error named after
 * a Python exception, and progress goes out through print_line.
 */
#include "zema/encoder/compressor.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <new>

#include "zema/base/env.h"
#include "zema/base/error.h"
#include "zema/base/float16.h"
#include "zema/base/output.h"
#include "zema/encoder/prepare/load_bounds.h"
#include "zema/encoder/prepare/loaded_volume.h"
#include "zema/encoder/train/host_streaming.h"
#include "zema/encoder/train/loss_weights.h"
#include "zema/encoder/train/stream_tuning.h"
#include "zema/engine/device.h"
#include "zema/engine/stream_path.h"

namespace zema::encoder {
namespace {

// Each name is a backend and a device joined by one underscore. resolve_train_mode splits at that
// underscore, so a new entry has to keep the same form.
constexpr std::string_view kModes[] = {"native_cpu", "native_wgpu", "native_cuda", "tcnn_cuda"};

// Lower-cases byte by byte. The lambda takes an unsigned char because std::tolower is undefined
// for the negative values a plain char can hold.
std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

// Matches without regard to case, and reads a missing or empty text as native_wgpu. "TCNN" becomes
// "tcnn", then "tcnn_cuda", and ends as backend "tcnn" with device "cuda". "native_cuda" ends as
// backend "native", native_device "cuda" and device "cpu".
TrainMode resolve_train_mode(std::optional<std::string_view> text) {
  std::string mode = text && !text->empty() ? lowered(*text) : std::string("native_wgpu");
  if (mode == "tcnn") mode = "tcnn_cuda";
  if (std::find(std::begin(kModes), std::end(kModes), mode) == std::end(kModes)) {
    throw ValueError("train_mode must be one of: native_cpu, native_wgpu, native_cuda, tcnn_cuda");
  }
  TrainMode m;
  // The underscore is sure to be found, since the list check above has passed and each accepted
  // name contains one.
  const size_t cut = mode.find('_');
  m.backend = mode.substr(0, cut);
  const std::string device = mode.substr(cut + 1);
  // A native mode puts its device in native_device and reports "cpu" as device, even for
  // native_cuda. Code that wants the engine's device must therefore read native_device.
  if (m.backend == "native") {
    m.native_device = device;
    m.device = "cpu";
  } else {
    m.device = device;
  }
  // The move comes last because both substr calls above still read the text.
  m.mode = std::move(mode);
  return m;
}

// Matches the exact lower-case names, unlike the train mode. "auto" picks float16 for the native
// wgpu device and float32 for the others, while an explicit name is taken whatever the mode. Other
// text throws, for modes that are not native as well.
ValueType resolve_train_dtype(std::string_view requested, const TrainMode& mode) {
  if (requested == "auto") {
    return mode.native_device == "wgpu" ? ValueType::kFloat16 : ValueType::kFloat32;
  }
  if (requested == "float16") return ValueType::kFloat16;
  if (requested == "float32") return ValueType::kFloat32;
  throw ValueError("Native training requires train_dtype='float16' or 'float32'.");
}

// Every type other than kFloat16 reads as "float32", so kFloat64 would too. Use it for the
// training types that resolve_train_dtype returns.
std::string_view dtype_name(ValueType type) {
  return type == ValueType::kFloat16 ? "float16" : "float32";
}

// value_type_ is resolved from mode_, so mode_ has to be declared before value_type_ in the class:
// members are initialised in declaration order, not in the order written here. Either resolver can
// throw, and then nothing has been printed yet.
Compressor::Compressor(std::optional<std::string_view> train_mode, std::string_view train_dtype)
    : mode_(resolve_train_mode(train_mode)), value_type_(resolve_train_dtype(train_dtype, mode_)) {
  // The prepared tables read as None until a preparation fills them; the loaded cube is absent.
  for (HostArray* f : {&state_.values, &state_.mask, &state_.coords, &state_.times}) {
    *f = cleared_field();
  }
  print_line(value_type_ == ValueType::kFloat16
                 ? "Using Float16 Resident Target Mode (Float32 compute)."
                 : "Using Float32 (High Precision) Mode.");
  print_line("Training mode: " + mode_.mode);
}

BlockShape Compressor::streaming_shape(uint64_t t, uint64_t h, uint64_t w, uint64_t c,
                                       int64_t block_h, int64_t block_w) {
  // A side of 0 fails where the padded size divides by it; a negative side describes no layout.
  if (block_h == 0 || block_w == 0) throw ZeroDivisionError("division by zero");
  // The sign is tested before the casts below, since a side of -1 cast to uint64_t would wrap to
  // the largest 64-bit number and pass for a size.
  if (block_h < 0 || block_w < 0) {
    throw ValueError(fmt::format("block_size must be positive, got ({}, {})", block_h, block_w));
  }
  return {t, h, w, c, static_cast<uint64_t>(block_h), static_cast<uint64_t>(block_w)};
}

// Narrows the ends to float first and takes log1p in float, so the results carry float precision.
// With use_log, the range 0 to 1 becomes 0 to about 0.6931. An end below -1 has no logarithm and
// gives NaN.
BandRange Compressor::streaming_range(double lo, double hi, bool use_log) {
  float low = static_cast<float>(lo), high = static_cast<float>(hi);
  if (use_log) {
    low = std::log1p(low);
    high = std::log1p(high);
  }
  return {low, high};
}

// Decides how a (t, h, w, c) cube will be prepared without touching its values. The checks run in
// order: bands, mask length, block sides, then the block shape against the type. A cube of 2 x 4 x
// 6 needs exactly 48 no-data flags, whatever its number of bands.
PreparationPlan Compressor::plan_preparation(io::FrameType type, uint64_t t, uint64_t h, uint64_t w,
                                             uint64_t c, int64_t block_h, int64_t block_w,
                                             uint64_t nodata_flags) {
  if (c == 0) throw ValueError("native data preparation requires at least one band");
  PreparationPlan p;
  p.type = type;
  const uint64_t n = t * h * w;
  if (nodata_flags != n) {
    throw IndexError(fmt::format(
        "boolean index did not match indexed array along dimension 0; dimension is {} but "
        "corresponding boolean dimension is {}",
        n, nodata_flags));
  }
  p.shape = streaming_shape(t, h, w, c, block_h, block_w);
  // Blocks of 1 x 1 mean no regrouping, so the block check is skipped and the plan counts as in
  // place. A 4 x 6 raster in 2 x 3 blocks is also in place, while 5 x 6 is not, because 2 does not
  // divide 5.
  p.blocked = block_h != 1 || block_w != 1;
  if (p.blocked) check_block_shape(p.shape, type);
  // Blocks that divide the raster are regrouped in place; others need a new, padded table.
  p.in_place = !p.blocked || (p.shape.padded_h() == h && p.shape.padded_w() == w);
  p.workers = preparation_workers(preparation_threads(), n);
  return p;
}

// Takes one of three routes. Without blocks it normalises and returns; with blocks that fit, one
// call normalises and regroups in the same table; with padding it normalises first and then copies
// into out.padded. `values` must hold pixels x bands elements of p.type, and out.padded is needed
// on the third route alone, with block_rows x block_cols elements.
std::vector<BandRange> Compressor::prepare_in_memory(const PreparationPlan& p, void* values,
                                                     std::span<const uint8_t> nodata,
                                                     const PreparationOutputs& out, bool use_log,
                                                     bool force_zero) const {
  const uint64_t n = p.pixels();
  const MutableValueTable table{values, static_cast<int64_t>(n),
                                static_cast<int64_t>(p.shape.bands), p.type};
  const NormalizeOptions options{use_log, force_zero, p.workers};
  // block_valid is handed over here for in-place blocks. On the padded route it is filled by the
  // later call, so it is not ready once this one returns.
  std::vector<BandRange> bands =
      p.blocked && p.in_place ? normalize_training_blocks(table, nodata, out.pixel_valid, p.shape,
                                                          out.block_valid, options)
                              : normalize_training_values(table, nodata, out.pixel_valid, options);
  for (size_t k = 0; k < bands.size(); ++k) {
    print_line(fmt::format("    Band {}: Range [{:.4f}, {:.4f}]", k, bands[k].lo, bands[k].hi));
  }
  if (!p.blocked) return bands;
  // This step reads the table and out.pixel_valid as the normalising call left them, so it cannot
  // move ahead of that call.
  if (!p.in_place) {
    const MutableValueTable padded{out.padded, static_cast<int64_t>(p.shape.block_rows()),
                                   static_cast<int64_t>(p.shape.block_cols()), p.type};
    block_training_values(table, out.pixel_valid, p.shape, padded, out.block_valid, p.workers);
  }
  print_line(fmt::format(" -> Native block reshape: {}x{} -> {}x{}, output={}", p.shape.height,
                         p.shape.width, p.shape.grid_h(), p.shape.grid_w(), p.shape.block_cols()));
  return bands;
}

// The names are compared exactly, case included. A missing mode, or one that matches neither name,
// gives kStandard without a message, and `tile` is looked at for the pair mode alone.
FolderMode Compressor::folder_mode(std::optional<std::string_view> mode,
                                   std::optional<std::string_view> tile) {
  if (mode == "higlass") {
    print_line(">>> Using HiGLASS Loader Mode <<<");
    return FolderMode::kHiglass;
  }
  if (mode == "higlass_lai_fpar") {
    if (!tile) throw ValueError("Mode 'higlass_lai_fpar' requires 'tile_name' to be specified.");
    print_line(fmt::format(">>> Using HiGLASS Pair Loader (LAI + FPAR) for Tile {} <<<", *tile));
    return FolderMode::kHiglassPair;
  }
  return FolderMode::kStandard;
}

void Compressor::check_folder_result(std::span<const int64_t> shape, int64_t flags,
                                     std::span<const ReportedSize> sizes) {
  // The rank is tested first because the next lines index four sides of `shape`.
  if (shape.size() != 4) {
    throw ValueError(fmt::format(
        "the folder loader returned values of {} dimensions; expected (T, H, W, C)", shape.size()));
  }
  const int64_t t = shape[0], h = shape[1], w = shape[2], c = shape[3];
  check_cube_shape(t, h, w, c);
  // One flag covers all bands of a pixel, so the channel count stays out of the product: values of
  // shape (2, 3, 4, 5) need 24 flags, not 120.
  if (flags != t * h * w) {
    throw ValueError(fmt::format(
        "the folder loader returned a no-data mask of {} flags for {} pixels", flags, t * h * w));
  }
  for (const ReportedSize& size : sizes) {
    // A key other than "n_bands" or "height" is compared with the width, so a new kind of reported
    // size needs a branch of its own here.
    const int64_t expected = size.key == "n_bands" ? c : size.key == "height" ? h : w;
    if (size.value != expected) {
      throw ValueError(fmt::format("the folder loader's \"{}\" is {}, but its values hold {}",
                                   size.key, size.text, expected));
    }
  }
}

// The caller's scale wins even when the loader reports one, and the default applies when neither
// gave any.
ScaleSource Compressor::folder_scale(bool caller_gave, bool loader_reported) {
  if (caller_gave) return ScaleSource::kCaller;
  return loader_reported ? ScaleSource::kLoader : ScaleSource::kDefault;
}

void Compressor::announce_zarr(std::string_view variable, bool streaming) {
  print_line(fmt::format(">>> Using Zarr {} (variable={}) <<<",
                         streaming ? "Streaming Mode" : "In-Memory Loader", variable));
}

// The range is required rather than measured, as the same two numbers both clip the data and set
// the ends of its normalisation. It is returned unchanged once check_value_range lets it pass.
std::pair<double, double> Compressor::zarr_range(std::optional<std::pair<double, double>> range) {
  if (!range) {
    throw ValueError(
        "load_dataset_zarr requires input_valid_range (used as both physical-unit "
        "clip and normalisation endpoints).");
  }
  check_value_range(range->first, range->second);
  return *range;
}

void Compressor::plan_zarr_load(const std::string& store, int64_t t, int64_t h, int64_t w,
                                int64_t c, int64_t item, std::string_view dtype) {
  // The size is counted in units of 10^9 bytes: 100 x 1000 x 1000 x 1 values of 4 bytes print as
  // ~0.4 GB. The line goes out before the memory check, so the size is on screen if the load is
  // refused.
  const double gigabytes = static_cast<double>(t * h * w * c * item) / 1e9;
  print_line(
      fmt::format("  Loading full volume into RAM: ({}, {}, {}, {}) {} ~{:.1f} GB, "
                  "normalised to [0, 1] by valid_range",
                  t, h, w, c, dtype, gigabytes));
  require_memory_for_zarr_load(store, t, h, w, c, item);
}

io::FrameType Compressor::check_zarr_frames(char kind, int64_t item, std::string_view dtype,
                                            std::span<const int64_t> shape, int64_t t, int64_t h,
                                            int64_t w, int64_t c) {
  const std::vector<int64_t> expected = {t, h, w, c};
  // With both end iterators given, std::equal compares the lengths as well, so frames of another
  // rank fail here without a read past either shape.
  if (!std::equal(shape.begin(), shape.end(), expected.begin(), expected.end())) {
    throw ValueError("the Zarr source returned frames of another shape than it reports");
  }
  // A floating type of another width, such as 16 bytes, falls through to the same TypeError as an
  // integer type.
  if (kind == 'f') {
    if (item == 2) return io::FrameType::kFloat16;
    if (item == 4) return io::FrameType::kFloat32;
    if (item == 8) return io::FrameType::kFloat64;
  }
  throw TypeError(
      fmt::format("the Zarr source returned {} frames; expected a floating-point type", dtype));
}

// Nothing is measured or scaled here. Each band receives a copy of the given range, so three bands
// with (0, 1) return three equal entries.
std::vector<BandRange> Compressor::mask_zarr_volume(io::FrameType type, void* values,
                                                    int64_t pixels, int64_t bands,
                                                    std::span<uint8_t> nodata,
                                                    std::pair<double, double> range) {
  mask_nonfinite_in_place(type, values, pixels, bands, nodata);
  return std::vector<BandRange>(static_cast<size_t>(bands), BandRange{range.first, range.second});
}

void Compressor::announce_streaming(int64_t t, int64_t h, int64_t w, int64_t c) {
  print_line(
      fmt::format("  Streaming source: {} timesteps, {} x {} grid, {} channel(s)", t, h, w, c));
}

void Compressor::announce_model(std::string_view xy_hash_size, std::string_view t_hash_size,
                                std::string_view disable_temporal) {
  print_line(fmt::format("Building ZEMA Model (Quality: xy={}, t={}, disable_temporal={})...",
                         xy_hash_size, t_hash_size, disable_temporal));
}

// Modes 2 and 3 give two dimensions. Any other mode, or none at all, gives three, since an empty
// optional compares unequal to both numbers. norm_text serves the message alone.
int Compressor::model_spatial_dims(std::optional<double> norm_mode, std::string_view norm_text) {
  const int dims = norm_mode == 2.0 || norm_mode == 3.0 ? 2 : 3;
  print_line(fmt::format("Detected Spatial Dims: {} (based on norm_mode={})", dims, norm_text));
  return dims;
}

// Returns the configuration for a native backend and nullopt for another one. The block and size
// checks apply to both, while the norm_mode demand comes after the backend test and so binds
// native training alone. A missing norm_mode fails that demand too.
std::optional<Json> Compressor::model_config(const ModelRequest& r) const {
  // A block larger than the field decodes, or an empty one, would only fail deep in training.
  check_block_size(r.block_rows, r.block_cols);
  if (r.sizes.size() != std::size(kModelSizeKeys)) {
    throw ValueError(
        fmt::format("a model takes {} sizes, got {}", std::size(kModelSizeKeys), r.sizes.size()));
  }
  Json config = Json::object();
  config["type"] = "ZEMANetwork";
  config["train_mode"] = mode_.mode;
  config["n_bands"] = r.n_bands;
  // Sizes are matched to their keys by position, so the caller must list them in the order of
  // kModelSizeKeys. The count check above keeps the index in range but cannot notice two swapped
  // sizes.
  for (size_t i = 0; i < std::size(kModelSizeKeys); ++i) {
    config[std::string(kModelSizeKeys[i])] = r.sizes[i];
  }
  config["spatial_dims"] = r.spatial_dims;
  config["enable_deformation"] = r.enable_deformation;
  config["ref_t_for_deformation"] = r.ref_t_for_deformation;
  config["disable_temporal"] = r.disable_temporal;
  config["block_size"] = Json::array({r.block_rows, r.block_cols});
  config["temporal_mode"] = r.temporal_mode;
  if (mode_.backend != "native") return std::nullopt;
  if (r.norm_mode != 3.0) {
    throw ValueError("native training integration currently requires cords_norm_mode=3");
  }
  return config;
}

void Compressor::report_trainer(const TrainerReport& t) {
  std::string kernel;
  // The device is tested first, so a cuda trainer is labelled "CUDA f32" even when
  // cooperative_matrix is set.
  if (t.device == "cuda") {
    kernel = ", CUDA f32";
  } else if (t.cooperative_matrix) {
    kernel = ", cooperative matrix";
  } else {
    kernel = ", portable f32";
  }
  const std::string fused =
      t.fused_mlp_min_batch ? ", fused MLP >= " + *t.fused_mlp_min_batch : std::string();
  print_line(
      fmt::format("Native trainer ready: native_{} ({}{}{})", t.device, t.adapter, kernel, fused));
  // The fallback reason follows the ready line, which by then already names the device in use.
  if (t.fallback_reason) {
    print_line("Native WGPU unavailable; using CPU fallback: " + *t.fallback_reason);
  }
}

}  // namespace zema::encoder
