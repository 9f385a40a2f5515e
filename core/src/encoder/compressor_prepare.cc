// The compressor's loading, preparation and model steps over its state.
#include <fmt/format.h>

#include <cstring>
#include <utility>

#include "zema/base/error.h"
#include "zema/base/output.h"
#include "zema/encoder/compressor.h"
#include "zema/engine/native_profile.h"

namespace zema::encoder {
namespace {

// Another field's storage under another shape: a caller gets a new array over it, not the
// object the storage came from.
class SharedStorage final : public Origin {
 public:
  // Shares ownership of the base origin, so that origin lives on while the reshaped array does,
  // even once the field it came from has been cleared.
  explicit SharedStorage(std::shared_ptr<Origin> base) : base_(std::move(base)) {}

 private:
  std::shared_ptr<Origin> base_;
};

// Copies the descriptor, not the elements: the view keeps the data pointer of `a`. Nothing here
// compares element counts, so the caller must pass a shape of the same size. A {2, 4, 6, 1} cube
// becomes {48, 1} over the same 48 values.
HostArray reshaped(const HostArray& a, std::vector<int64_t> shape) {
  HostArray view = a;
  view.shape = std::move(shape);
  view.origin = std::make_shared<SharedStorage>(a.origin);
  return view;
}

Element element_of(ValueType type) {
  switch (type) {
    case ValueType::kFloat16:
      return Element::kFloat16;
    case ValueType::kFloat64:
      return Element::kFloat64;
    case ValueType::kFloat32:
      break;
  }
  return Element::kFloat32;
}

// An empty result means the element is not one of the three float types. The callers turn that
// into their own outcome: preparation throws a TypeError, and the Zarr path passes the kind on as
// 'i' for check_zarr_frames to judge.
std::optional<ValueType> value_type_of(Element type) {
  switch (type) {
    case Element::kFloat16:
      return ValueType::kFloat16;
    case Element::kFloat32:
      return ValueType::kFloat32;
    case Element::kFloat64:
      return ValueType::kFloat64;
    default:
      return std::nullopt;
  }
}

// The frame times, one per frame.
const HostArray& frame_times(const PrepareRequest& r, int64_t frames) {
  if (!r.times) throw KeyError("t_norms");
  const HostArray& times = *r.times;
  // The length alone is not enough: a {3, 1} array holds three times for three frames and is still
  // refused, for its second dimension.
  if (times.ndim() != 1 || times.shape[0] != frames) {
    throw ValueError(
        fmt::format("meta_info['t_norms'] holds {} times for {} frames", times.size(), frames));
  }
  // This reference points into the request, so it is good only while the request lives; both
  // preparation methods copy it into the state.
  return times;
}

// One row per grid cell and none per frame, as all frames share the same grid. A 4 x 6 raster in 2
// x 3 blocks has a 2 x 2 grid and so gets four rows.
HostArray centres(uint64_t grid_h, uint64_t grid_w) {
  HostArray xyz =
      HostArray::allocate(Element::kFloat32, {static_cast<int64_t>(grid_h * grid_w), 2});
  pixel_centres(grid_h, grid_w, xyz.as<float>());
  return xyz;
}

// The layout of `shape` as the metadata records it; a streamed layout always names its grid.
PreparedLayout layout_of(const BlockShape& shape, const PrepareRequest& r, bool streaming) {
  const auto side = [](uint64_t v) { return static_cast<int64_t>(v); };
  PreparedLayout l;
  l.streaming = streaming;
  l.use_log = r.use_log;
  l.original_shape = {side(shape.frames), side(shape.height), side(shape.width), side(shape.bands)};
  l.blocked = streaming || r.block_h != 1 || r.block_w != 1;
  l.grid_h = side(shape.grid_h());
  l.grid_w = side(shape.grid_w());
  // The padded sides are whole blocks: 5 x 7 pixels in 2 x 2 blocks give a 3 x 4 grid and padded
  // sides of 6 x 8.
  l.padded_shape = {side(shape.frames), side(shape.padded_h()), side(shape.padded_w()),
                    side(shape.bands)};
  l.block_h = r.block_h;
  l.block_w = r.block_w;
  return l;
}

}  // namespace

// The result reports is_set() as false but carries a non-null origin, the two facts by which the
// tests recognise a cleared field. Each call makes its own Origin, so cleared fields share
// nothing.
HostArray cleared_field() {
  HostArray none;
  none.origin = std::make_shared<Origin>();
  return none;
}

// Returns names for the caller to use and loads nothing itself. The argument lists differ: the
// pair loader alone takes tile_name and year_range, the standard one alone takes expected_bands.
FolderLoaderCall Compressor::folder_loader(FolderMode mode) {
  switch (mode) {
    case FolderMode::kHiglass:
      return {"load_folder_HiGLASS",
              {"folder_path", "scale_factor", "valid_range", "p99_removal", "global_start_date",
               "global_end_date"}};
    case FolderMode::kHiglassPair:
      return {"load_folder_HiGLASS_LAI_FPAR",
              {"folder_path", "tile_name", "scale_factor", "valid_range", "p99_removal",
               "global_start_date", "global_end_date", "year_range"}};
    case FolderMode::kStandard:
      break;
  }
  return {"load_folder",
          {"folder_path", "expected_bands", "scale_factor", "valid_range", "p99_removal",
           "global_start_date", "global_end_date"}};
}

void Compressor::hold_volume(HostArray volume, HostArray nodata) {
  state_.volume = std::move(volume);
  state_.nodata = std::move(nodata);
  // fit goes out of core whenever a streaming source is set, so one left over from an earlier load
  // would win over the volume just stored.
  state_.streaming_source = nullptr;
}

// Checks and masks before it touches the state, so a refused read leaves the earlier source and
// volume in place.
std::vector<BandRange> Compressor::hold_zarr_volume(HostArray frames, const CubeSize& n,
                                                    std::pair<double, double> range) {
  const std::optional<ValueType> float_type = value_type_of(frames.type);
  const io::FrameType type = check_zarr_frames(
      float_type ? 'f' : 'i', static_cast<int64_t>(element_size(frames.type)),
      element_name(frames.type), frames.shape, n.frames, n.height, n.width, n.bands);
  // Counts pixels without their bands, since the mask has one flag per pixel: 2 frames of 3 x 4
  // pixels need 24 flags for any number of bands.
  const int64_t pixels = n.frames * n.height * n.width;
  HostArray nodata = HostArray::allocate(Element::kBool, {n.frames, n.height, n.width});
  // Has to run before the move below, because it reads the values through `frames`.
  std::vector<BandRange> bands =
      mask_zarr_volume(type, frames.data, pixels, n.bands, nodata.as<uint8_t>(), range);
  hold_volume(std::move(frames), std::move(nodata));
  return bands;
}

void Compressor::hold_streaming_source(std::shared_ptr<Origin> source, const CubeSize& n) {
  state_.streaming_source = std::move(source);
  announce_streaming(n.frames, n.height, n.width, n.bands);
  // With the volume and mask cleared, prepare_training_data refuses to run on a cube left from an
  // earlier load.
  state_.volume = cleared_field();
  state_.nodata = cleared_field();
}

// Runs in three stages: every argument and state check, then the normalisation, then the filling
// of the state. The checks come first because normalising writes over the loaded volume, after
// which a refusal could no longer leave it as it was.
PreparedLayout Compressor::prepare_training_data(const PrepareRequest& r) {
  CompressorState& s = state_;
  if (!s.volume.is_set() || !s.nodata.is_set()) {
    throw RuntimeError("native data preparation requires an in-memory volume and mask");
  }
  print_line("[Native] Preparing NumPy training data (Force Zero Training: " + r.force_zero_text +
             ")...");
  const HostArray& volume = s.volume;
  if (volume.ndim() > 4) throw ValueError("too many values to unpack (expected 4)");
  if (volume.ndim() < 4) {
    throw ValueError(
        fmt::format("not enough values to unpack (expected 4, got {})", volume.ndim()));
  }
  const std::optional<ValueType> type = value_type_of(volume.type);
  if (!type) {
    throw TypeError("native data preparation requires a float16, float32 or float64 volume, got " +
                    std::string(element_name(volume.type)));
  }
  // Asked for every layout, also when the table gets storage of its own, since prepare_in_memory
  // is handed volume.data in both cases.
  if (!volume.writable) throw ValueError("assignment destination is read-only");
  const auto t = static_cast<uint64_t>(volume.shape[0]), h = static_cast<uint64_t>(volume.shape[1]);
  const auto w = static_cast<uint64_t>(volume.shape[2]), c = static_cast<uint64_t>(volume.shape[3]);
  const HostArray flags = converted(s.nodata, Element::kBool);
  const PreparationPlan plan = plan_preparation(*type, t, h, w, c, r.block_h, r.block_w,
                                                static_cast<uint64_t>(flags.size()));
  const HostArray& times = frame_times(r, volume.shape[0]);

  // From here on the loaded storage changes.
  const auto n = static_cast<int64_t>(plan.pixels());
  const auto rows = static_cast<int64_t>(plan.table_rows());
  const auto cols = static_cast<int64_t>(plan.table_cols());
  HostArray valid = HostArray::allocate(Element::kBool, {n});
  // Without blocks a table row is a pixel, so `valid` serves for both and this array stays empty.
  HostArray block_valid = HostArray::allocate(Element::kBool, {plan.blocked ? rows : 0});
  HostArray table = plan.in_place ? reshaped(volume, {rows, cols})
                                  : HostArray::allocate(volume.type, {rows, cols});
  // A null third pointer tells prepare_in_memory that there is no separate table: the volume's own
  // storage, which `table` views, becomes the result.
  const PreparationOutputs out{valid.as<uint8_t>(), block_valid.as<uint8_t>(),
                               plan.in_place ? nullptr : table.data};
  PreparedLayout layout = layout_of(plan.shape, r, false);
  layout.data_range =
      prepare_in_memory(plan, volume.data, flags.as<const uint8_t>(), out, r.use_log, r.force_zero);

  // When the types match, the table keeps its storage, so an in-place float32 cube is trained from
  // the loaded memory. Asking for float16 makes a new array.
  s.values = converted(table, element_of(value_type_));
  // With blocks the two masks differ in length: `mask` has a flag per table row, `pixel_mask` one
  // per pixel.
  if (plan.blocked) {
    s.mask = std::move(block_valid);
    s.pixel_mask = std::move(valid);
  } else {
    // The training mask and the pixel mask are separate arrays that later steps change apart.
    s.pixel_mask = HostArray::allocate(Element::kBool, {n});
    std::memcpy(s.pixel_mask.data, valid.data, valid.bytes());
    s.mask = std::move(valid);
  }
  s.coords = centres(plan.shape.grid_h(), plan.shape.grid_w());
  s.times = times;
  // `volume` refers to this field, so nothing below may read it. An in-place table keeps its
  // memory through the origin that reshaped gave it.
  s.volume = cleared_field();
  s.nodata = cleared_field();
  print_line(fmt::format(" -> Native spatial cache created: Shape ({}, 2)",
                         layout.grid_h * layout.grid_w));
  print_line("Ready for Native Training.");
  return layout;
}

PreparedLayout Compressor::prepare_streaming_data(const PrepareRequest& r,
                                                  const StreamingSourceShape& source) {
  // No pass over the data looks for its extremes here, so the declared range is the sole source of
  // data_range.
  if (!source.valid_range) throw ValueError("native streaming requires input_valid_range");
  const CubeSize& n = source.size;
  const BlockShape shape = streaming_shape(
      static_cast<uint64_t>(n.frames), static_cast<uint64_t>(n.height),
      static_cast<uint64_t>(n.width), static_cast<uint64_t>(n.bands), r.block_h, r.block_w);
  const HostArray& times = frame_times(r, n.frames);

  PreparedLayout layout = layout_of(shape, r, true);
  const auto [lo, hi] = *source.valid_range;
  // All bands get the same range: two bands declared 0 to 100 without logarithms yield two entries
  // that end at 100.
  layout.data_range.assign(static_cast<size_t>(n.bands), streaming_range(lo, hi, r.use_log));

  state_.coords = centres(shape.grid_h(), shape.grid_w());
  state_.times = times;
  // Tables of an earlier in-memory preparation would not belong to the new grid, so they go. The
  // loaded volume is left alone.
  state_.values = cleared_field();
  state_.mask = cleared_field();
  print_line(fmt::format(" -> Native streaming spatial cache: Shape ({}, 2)",
                         layout.grid_h * layout.grid_w));
  print_line("Ready for Native Streaming Training.");
  return layout;
}

std::shared_ptr<engine::EngineTrainer> Compressor::build_trainer(const Json& config,
                                                                 engine::ProviderPtr provider) {
  // Comes first so that a refused configuration leaves the model slot untouched.
  engine::validate_native_config(config);
  const std::optional<engine::Device> device =
      engine::parse_device(mode_.native_device.value_or(""));
  if (!device) throw ValueError("native training device must be 'cpu', 'wgpu', or 'cuda'");
  auto trainer = std::make_shared<engine::EngineTrainer>(config, *device, std::move(provider));
  state_.model = {trainer, nullptr};
  trainer->initialize_weights(kModelSeed);

  TrainerReport report;
  // Asks the trainer and not `device`, because the trainer may have fallen back: a wgpu request
  // without an adapter is reported as cpu.
  report.device = std::string(engine::device_name(trainer->device()));
  report.adapter = trainer->adapter_name();
  report.cooperative_matrix = report.device != "cuda" && trainer->cooperative_matrix_enabled();
  if (trainer->fused_mlp_enabled()) {
    report.fused_mlp_min_batch = std::to_string(trainer->fused_mlp_min_batch());
  }
  report.fallback_reason = trainer->fallback_reason();
  // Dropping an empty reason leaves report_trainer a reason only when there is text to show.
  if (report.fallback_reason && report.fallback_reason->empty()) report.fallback_reason.reset();
  report_trainer(report);
  return trainer;
}

}  // namespace zema::encoder
