// A Compressor encodes one chunk of a data cube on the native engine. It holds the set-up it
// was made with (the training mode and the host value type) and runs fit whole: the argument
// checks, the batch sizing, the loss weights, the choice of data path (out of core, resident
// pools, threaded host streaming) and the fall-back from resident pools to host streaming,
// which goes on from the share of the schedule the resident run finished.
//
// It holds what its steps read and fill (CompressorState: the loaded cube or the streaming
// source, the prepared training table, the model), sharing each array with whoever set it.
// It plans and runs an in-memory preparation (the loaded cube is normalised and regrouped in
// place). fit calls the steps a caller may replace through a FitSite, which the binding
// implements over the Python object and tests implement in C++.
// One thread at a time; fit starts its producers and pools itself and joins them before it
// returns or throws.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zema/base/host_array.h"
#include "zema/base/json.h"
#include "zema/encoder/package/chunk_metadata.h"
#include "zema/encoder/package/save.h"
#include "zema/encoder/measure/measure_step.h"
#include "zema/encoder/prepare/prepare.h"
#include "zema/encoder/prepare/state_steps.h"
#include "zema/encoder/train/batch_fill.h"
#include "zema/encoder/train/resident_pools.h"
#include "zema/encoder/train/schedule.h"
#include "zema/encoder/train/streaming_fit.h"
#include "zema/engine/engine_decoder.h"
#include "zema/engine/engine_trainer.h"
#include "zema/engine/forward_model.h"

namespace zema::encoder {

// ---- set-up ----

// A training mode split at its first "_" into a back end and a device.
struct TrainMode {
  std::string mode;     // "native_wgpu", "native_cpu", "native_cuda", "tcnn_cuda"
  std::string backend;  // "native" or "tcnn"
  std::optional<std::string> native_device;  // the native engine's device; none for "tcnn"
  std::string device;                        // host tensors' device: "cpu" for native modes
};

// The mode of `text` lower-cased: none or empty is "native_wgpu", "tcnn" is "tcnn_cuda".
// ValueError "train_mode must be one of: native_cpu, native_wgpu, native_cuda, tcnn_cuda".
TrainMode resolve_train_mode(std::optional<std::string_view> text);

// The host value type of `requested`: "auto" is float16 on WGPU, else float32. ValueError
// "Native training requires train_dtype='float16' or 'float32'." for anything else.
ValueType resolve_train_dtype(std::string_view requested, const TrainMode& mode);

std::string_view dtype_name(ValueType type);  // "float16" or "float32"

// ---- state ----

// The compressor's model: any ForwardModel, and the trainer when it is the engine's.
struct ModelSlot {
  std::shared_ptr<engine::ForwardModel> model;  // null: no model
  std::shared_ptr<Origin> origin;               // what the caller set, given back as it was
  bool is_set() const { return origin != nullptr || model != nullptr; }
  engine::EngineTrainer* trainer() const {
    return dynamic_cast<engine::EngineTrainer*>(model.get());
  }
};

// What the compressor holds between its steps. Each field is unset until a step or the caller
// sets it; a caller may set any of them, and the next step reads what it finds.
struct CompressorState {
  HostArray volume;      // the loaded cube, frames x rows x columns x bands
  HostArray nodata;      // its no-data flags, one per pixel (frames x rows x columns)
  HostArray values;      // the prepared training table: one row per sample position
  HostArray mask;        // one flag per row of `values`: trained or not
  HostArray pixel_mask;  // one validity flag per pixel of the cube as loaded
  HostArray coords;      // (x, y) per spatial index of the training grid
  HostArray times;       // one normalised time per frame
  ModelSlot model;
  std::shared_ptr<Origin> streaming_source;  // null: none; read through the caller's readers
};

// ---- preparation ----

// What an in-memory preparation makes of a loaded cube, decided and checked before anything
// changes, so that a refused preparation can be retried.
struct PreparationPlan {
  BlockShape shape;
  io::FrameType type = io::FrameType::kFloat32;
  bool blocked = false;  // the block is not (1, 1)
  bool in_place = true;  // the table is the loaded storage itself (regrouped when blocked)
  int workers = 1;       // threads of each pass
  uint64_t pixels() const { return shape.frames * shape.height * shape.width; }
  uint64_t table_rows() const { return blocked ? shape.block_rows() : pixels(); }
  uint64_t table_cols() const { return blocked ? shape.block_cols() : shape.bands; }
  uint64_t grid_h() const { return blocked ? shape.grid_h() : shape.height; }
  uint64_t grid_w() const { return blocked ? shape.grid_w() : shape.width; }
};

// Where an in-memory preparation writes: one validity flag per pixel, one per block row when
// blocked, and the padded table when the blocks do not divide the raster (else null).
struct PreparationOutputs {
  std::span<uint8_t> pixel_valid;
  std::span<uint8_t> block_valid;
  void* padded = nullptr;
};

// ---- loading ----

// The folder layouts a folder load reads; any text but the two HiGLASS names is standard.
enum class FolderMode { kStandard, kHiglass, kHiglassPair };

// A size the folder loader's metadata reports: `value` is none when it is not an integer.
struct ReportedSize {
  std::string key;  // "n_bands", "height" or "width"
  std::optional<int64_t> value;
  std::string text;  // the value as the loader wrote it
};

// Where a folder load's "scale_factor" comes from: the caller's factor wins, then the one the
// loader reports, then kFolderScaleFactor.
enum class ScaleSource { kCaller, kLoader, kDefault };
inline constexpr double kFolderScaleFactor = 0.1;

// ---- model ----

// The thirteen hash-grid and network sizes of a model, in the order the record stores them.
inline constexpr std::string_view kModelSizeKeys[] = {
    "xy_hash_size",          "xy_base_resolution",   "xy_n_levels",       "xy_per_level_scale",
    "xy_features_per_level", "t_hash_size",          "t_base_resolution", "t_n_levels",
    "t_per_level_scale",     "t_features_per_level", "spatial_scale",     "decoder_hidden",
    "n_hidden_layers"};

// build_zema_model's arguments, converted; the sizes are stored as given.
struct ModelRequest {
  Json sizes = Json::array();  // one per kModelSizeKeys
  Json n_bands;
  int spatial_dims = 3;
  std::optional<double> norm_mode;  // none: not a number
  bool enable_deformation = false;
  double ref_t_for_deformation = -1.0;
  bool disable_temporal = false;
  int64_t block_rows = 1, block_cols = 1;
  Json temporal_mode = "hash3d";
};

// What build_zema_model reports of the trainer it made.
struct TrainerReport {
  std::string device;   // "cpu", "wgpu" or "cuda"
  std::string adapter;  // the adapter's name
  bool cooperative_matrix = false;
  std::optional<std::string> fused_mlp_min_batch;  // none: no fused MLP
  std::optional<std::string> fallback_reason;      // none: the device asked for
};

// The seed every new trainer is initialised from, so that a rebuild trains the same way.
inline constexpr int kModelSeed = 42;

// ---- fit ----

// fit's arguments, converted.
struct FitRequest {
  int64_t epochs = 100;
  int64_t batch_size = 524288;  // requested, before the device and workload caps
  double lr = 0.01;
  std::optional<double> lr_hash;  // only reported: one Adam rate serves every parameter
  std::string loss_type = "mse";  // "mse" or "mse_rrmse", any case
  EarlyStopOptions early_stop;
  bool importance_sampling = false;
  double imp_warmup_frac = 0.1;
  double imp_alpha = 1.0;
  int64_t imp_refresh_epochs = 5;
  // epochs and lr as the caller wrote them, for the start line.
  std::string epochs_text = "100";
  std::string lr_text = "0.01";
};

// The meta_info figures fit reads, converted once by the caller. An absent figure is none;
// fit raises KeyError naming it where it needs it, so a run that never gets there succeeds.
struct FitGrid {
  std::optional<int64_t> height, width;           // the training grid
  std::optional<std::vector<double>> data_range;  // (minimum, maximum) pairs, flattened
  bool use_log = false;
  std::string model_type;  // the type name of the model set, for the error of a wrong one
};

// The resident-pool run fit asks for, over the tables it trains from.
struct ResidentCall {
  ValueTable values;
  std::span<const uint32_t> valid_positions;
  std::span<const float> spatial_coords;
  std::span<const float> time_values;
  int64_t spatial_size = 0;
  int64_t grid_width = 0;
  ResidentPoolOptions options;
};

// How a resident run ended: at its end (`stepped` as the run says) or in a runtime error
// (`failure`), and then how far it got, when it says so.
struct ResidentFailure {
  std::string message;
  std::optional<int64_t> completed_steps;
  std::optional<int64_t> total_steps;
};
struct ResidentOutcome {
  bool stepped = false;
  std::optional<ResidentFailure> failure;
};

// The built-in resident run: fit_resident_pools, whose runtime errors (and those of the
// device it wraps) become a failure carrying the run's progress; other errors propagate.
ResidentOutcome run_resident_pools(engine::EngineTrainer& trainer, const ResidentCall& call);

// What fit cannot do without the caller: the steps a caller may replace, its arguments (read
// only once fit has passed the streaming check, since that path takes them unconverted), and
// the probes of the caller's environment. Called on fit's thread, in the order of fit's checks.
class FitSite {
 public:
  virtual ~FitSite() = default;
  // Out-of-core training with fit's arguments as the caller gave them.
  virtual bool fit_streaming() = 0;
  virtual FitRequest request() = 0;
  // The printed form of an array of the relative loss, with `precision` decimals.
  virtual std::string array_text(std::span<const float> values, int precision) = 0;
  virtual std::string array_text(std::span<const double> values, int precision) = 0;
  // Whether the engine offers the fused host gather.
  virtual bool offers_fused_gather() = 0;
  virtual std::optional<int64_t> available_memory() = 0;
  // The resident run; run_resident_pools unless a caller replaced it.
  virtual ResidentOutcome fit_resident(const ResidentCall& call) = 0;
};

// The path a fit took, and what it left to report.
enum class FitPath { kNone, kStreaming, kResident, kHostStreaming };
struct FitOutcome {
  FitPath path = FitPath::kNone;  // kNone: no valid sample, nothing trained
  bool stepped = false;  // a training step ran (for kStreaming/kResident: the step's result)
  // The resident run that failed before host streaming took over, with its progress.
  std::optional<ResidentFailure> fallback;
  int64_t first_host_step = 0;  // the host-streaming step the run went on from
};

// ---- save ----

// The dataset record's entries that give a save its pixel shape: "original_shape" when the
// record has one, else the number of "timestamps", "height", "width" and "n_bands".
struct ShapeRecord {
  std::optional<PixelShape> original_shape;
  int64_t frames = 0, height = 0, width = 0, bands = 1;
};

// A save's arguments and the records it reads, converted.
struct SaveRequest {
  SaveSettings settings;
  std::string bits_text = "16";  // quantization_bit as the caller wrote it
  ShapeRecord shape;
  int64_t block_rows = 1, block_cols = 1;  // the configuration's "block_size"
  ChunkMetaInputs chunk;  // the chunk records' dataset entries and model configuration
  engine::NativeProfileFields profile;  // chunk.model_config's, for the decoder it builds
};

// What standing a decoder of stored weights in for the model asks of the caller.
class ModelSwapSite {
 public:
  virtual ~ModelSwapSite() = default;
  // The device of a model that is not the engine's trainer; the decoder is built there.
  virtual std::string model_device() = 0;
  // Lets such a model free its training pools, when it keeps any, before the decoder is built.
  virtual void clear_training_pools() = 0;
  virtual engine::ProviderPtr decoder_engines() = 0;
  // What a caller sees as the model while `decoder` stands in (the slot's origin; may be null).
  virtual std::shared_ptr<Origin> show_decoder(
      const std::shared_ptr<engine::EngineDecoder>& decoder) = 0;
};

// What a save asks of its caller beyond the state: the steps a caller may replace, the records
// kept outside core and the chunk framing, each as SaveSteps describes it.
class SaveSite : public ModelSwapSite {
 public:
  // The weights payload of a model that is not the engine's trainer.
  virtual WeightsPayload model_weights(int64_t bits, std::string_view bits_text) = 0;
  virtual ResidualPayload residuals(const PixelShape& shape) = 0;
  virtual std::optional<Json> sampled_metrics() = 0;
  virtual std::optional<Json> pass_metrics(bool after_correction) = 0;
  virtual format::Meta dataset_meta(const PixelShape& shape) = 0;
  virtual std::string frame_chunk(const format::ChunkMeta& meta, ByteView weights, ByteView mask,
                                  ByteView residuals) = 0;
};

// The scope in which the compressor's model is a decoder over stored weights: the model it
// stands in for comes back exactly once, at restore() or when the scope ends.
class ModelSwap {
 public:
  ModelSwap(CompressorState& state, ModelSlot previous)
      : state_(state), previous_(std::move(previous)) {}
  ~ModelSwap() { restore(); }
  ModelSwap(const ModelSwap&) = delete;
  ModelSwap& operator=(const ModelSwap&) = delete;
  void restore();

 private:
  CompressorState& state_;
  std::optional<ModelSlot> previous_;
};

class Compressor {
 public:
  // Prints the value-type line and "Training mode: <mode>". Errors of the mode and value type
  // as above, before anything is printed.
  Compressor(std::optional<std::string_view> train_mode, std::string_view train_dtype);

  const TrainMode& mode() const { return mode_; }
  void set_mode(TrainMode mode) { mode_ = std::move(mode); }
  ValueType value_type() const { return value_type_; }
  void set_value_type(ValueType type) { value_type_ = type; }
  int64_t bytes_per_pixel() const { return value_type_ == ValueType::kFloat16 ? 2 : 4; }

  CompressorState& state() { return state_; }
  const CompressorState& state() const { return state_; }

  // The plan for a t x h x w x c cube of `type` values, `nodata_flags` no-data flags and pixel
  // blocks of (block_h, block_w). ValueError for a cube without bands, negative block sides
  // and blocks out of bounds; IndexError when the flags are not one per pixel;
  // ZeroDivisionError for a side of 0; the ZEMAKIT_NATIVE_PREP_THREADS errors.
  static PreparationPlan plan_preparation(io::FrameType type, uint64_t t, uint64_t h, uint64_t w,
                                          uint64_t c, int64_t block_h, int64_t block_w,
                                          uint64_t nodata_flags);

  // The training grid of a streamed t x h x w x c source in blocks of (block_h, block_w), with
  // the plan's errors for the block sides.
  static BlockShape streaming_shape(uint64_t t, uint64_t h, uint64_t w, uint64_t c, int64_t block_h,
                                    int64_t block_w);
  // A streamed band's normalisation range from the source's valid range: log1p of it with
  // `use_log`, in float32 as the training values are.
  static BandRange streaming_range(double lo, double hi, bool use_log);

  // The layout `mode` names (none: not a text, so standard), with its banner printed.
  // ValueError "Mode 'higlass_lai_fpar' requires 'tile_name' to be specified." for the pair
  // layout without `tile`.
  static FolderMode folder_mode(std::optional<std::string_view> mode,
                                std::optional<std::string_view> tile);

  // A folder loader's result must describe one cube: `shape` (T, H, W, C) within the bounds,
  // `flags` = T*H*W no-data flags, and the reported sizes the cube's. An outside loader is
  // trusted with nothing that later steps index by. ValueError naming the value otherwise.
  static void check_folder_result(std::span<const int64_t> shape, int64_t flags,
                                  std::span<const ReportedSize> sizes);

  static ScaleSource folder_scale(bool caller_gave, bool loader_reported);

  // The banner of a Zarr load of the variable `variable` (as repr shows it).
  static void announce_zarr(std::string_view variable, bool streaming);

  // A Zarr in-memory load's (vmin, vmax): required, finite and increasing, as the
  // normalisation needs. ValueError otherwise.
  static std::pair<double, double> zarr_range(std::optional<std::pair<double, double>> range);

  // Prints the size line of a t x h x w x c volume of `dtype` (`item` bytes a value) read
  // whole from `store`, then refuses it when the process cannot hold it
  // (require_memory_for_zarr_load). REQUIRES: the shape passed check_cube_shape.
  static void plan_zarr_load(const std::string& store, int64_t t, int64_t h, int64_t w, int64_t c,
                             int64_t item, std::string_view dtype);

  // The type of the frames a Zarr source returned: a float of 2, 4 or 8 bytes (`kind` and
  // `item` as numpy says, `dtype` its name), of the shape it reports. TypeError / ValueError.
  static io::FrameType check_zarr_frames(char kind, int64_t item, std::string_view dtype,
                                         std::span<const int64_t> shape, int64_t t, int64_t h,
                                         int64_t w, int64_t c);

  // Flags the pixels of the loaded `values` that are not finite (mask_nonfinite_in_place
  // replaces their values) and returns each band's range, (vmin, vmax).
  static std::vector<BandRange> mask_zarr_volume(io::FrameType type, void* values, int64_t pixels,
                                                 int64_t bands, std::span<uint8_t> nodata,
                                                 std::pair<double, double> range);

  // The line a streaming load prints for its source.
  static void announce_streaming(int64_t t, int64_t h, int64_t w, int64_t c);

  // The line that opens a model build: the two hash sizes and disable_temporal as given.
  static void announce_model(std::string_view xy_hash_size, std::string_view t_hash_size,
                             std::string_view disable_temporal);

  // The coordinates' dimensions for normalisation mode `norm_mode` (none: not a number),
  // printed with the mode as given: planar (2) for modes 2 and 3, else 3.
  static int model_spatial_dims(std::optional<double> norm_mode, std::string_view norm_text);

  // The model configuration record (its keys and their order are part of the stored format),
  // or none when the back end builds no native trainer. ValueError for a block edge outside
  // 1..kMaxBlockEdge (before anything else) and, on the native back end, a normalisation
  // mode other than 3.
  std::optional<Json> model_config(const ModelRequest& request) const;

  // The line of the trainer a build made, and the fall-back line when its device differs.
  static void report_trainer(const TrainerReport& report);

  // Normalises the loaded `values` in place by band (log1p first with `use_log`; no-data rows
  // trained as 0.0 with `force_zero`), regroups them into the plan's blocks (in place, or into
  // out.padded) and fills the flags; prints the band ranges and the block layout. Returns the
  // band ranges. REQUIRES: the outputs sized as the plan says.
  std::vector<BandRange> prepare_in_memory(const PreparationPlan& plan, void* values,
                                           std::span<const uint8_t> nodata,
                                           const PreparationOutputs& out, bool use_log,
                                           bool force_zero) const;

  // ---- fit ----

  // Trains the state's model in place: out of core through the site when a streaming source
  // is set, else from the state's values, mask, coords and times. RuntimeError without a
  // model or prepared data; TypeError for a model that is not the engine's trainer;
  // ValueError for arguments out of range, with the messages of the checks.
  FitOutcome fit(const FitGrid& grid, FitSite& site) const;

  // The state's model as the engine's trainer. TypeError "native training needs the
  // EngineTrainer built by build_zema_model, got <model_type>" otherwise (no model included).
  engine::EngineTrainer& trainer_for(std::string_view model_type) const;

  // The out-of-core run's options for fit's arguments, checked as that path checks them
  // (MSE only, positive counts, a warm-up share in [0, 1]); prints the lr_hash note. The pool
  // settings and the memory probe are the caller's, from `base`.
  StreamingOptions streaming_options(const FitRequest& request, StreamingOptions base) const;

  // ---- save ----

  static PixelShape save_shape(const ShapeRecord& record);
  // Adds "block_size" [1, 1] to a configuration that has none; true when it did.
  static bool default_block_size(Json& config);

  // The weights payload of the engine trainer (build_weights_payload); nullopt when the model
  // is not the engine's trainer.
  std::optional<WeightsPayload> trainer_weights(int64_t bits, std::string_view bits_text) const;

  // The mask payload of N x H x W pixels from the per-pixel mask when there is one, else from
  // the training mask over blocks of block_rows x block_cols (build_mask_payload); kNone's
  // payload without a training mask.
  std::string mask_payload(MaskMode mode, int64_t block_rows, int64_t block_cols, int64_t N,
                           int64_t H, int64_t W) const;

  // Makes an EngineDecoder of `config` over `weights` the model, on the device of the model it
  // stands in for. When it throws, the model is the one it was.
  std::unique_ptr<ModelSwap> swap_in_decoder(ModelSwapSite& site, const Json& config,
                                             const engine::NativeProfileFields& profile,
                                             const WeightsPayload& weights);

  // The save (zema/encoder/package/save.h) over the state: the weights of the trainer, the
  // mask of the state's masks, the swap of the state's model and the request's records.
  SaveArtifacts save_artifacts(SaveSite& site, const SaveRequest& request);
  void save_container(SaveSite& site, const std::string& target, const SaveRequest& request);
  SavedBlob save_chunk_blob(SaveSite& site, const std::filesystem::path& target,
                            const SaveRequest& request);

  // ---- loading, preparation and the model over the state ----

  static FolderLoaderCall folder_loader(FolderMode mode);

  // Holds a loaded cube and its no-data flags, and drops a streaming source.
  void hold_volume(HostArray volume, HostArray nodata);

  // Holds the frames a Zarr source read whole (checked as check_zarr_frames does) with their
  // non-finite pixels flagged, drops a streaming source, and returns each band's range.
  std::vector<BandRange> hold_zarr_volume(HostArray frames, const CubeSize& size,
                                          std::pair<double, double> range);

  // Holds a streaming source of `size` in place of a loaded cube and prints its line.
  void hold_streaming_source(std::shared_ptr<Origin> source, const CubeSize& size);

  // Prepares the loaded cube for training in place (see prepare_in_memory): fills the values,
  // masks, coordinate and time tables, and unsets the cube. RuntimeError "native data
  // preparation requires an in-memory volume and mask" without one; ValueError for a cube not
  // of four sides or read-only, TypeError for one not of floats; the plan's errors; KeyError /
  // ValueError for frame times missing or not one per frame. Every refusal leaves the state as
  // it was.
  PreparedLayout prepare_training_data(const PrepareRequest& request);

  // The streamed layout: the coordinate and time tables only, the training tables unset.
  // ValueError "native streaming requires input_valid_range" without a range; the block and
  // frame-time errors as above.
  PreparedLayout prepare_streaming_data(const PrepareRequest& request,
                                        const StreamingSourceShape& source);

  // Makes the trainer of `config` (a model_config record) on the native device from `provider`,
  // initialised from kModelSeed, holds it as the model and prints its line. The profile's
  // NativeCapabilityError; ValueError for a device the engine does not know.
  std::shared_ptr<engine::EngineTrainer> build_trainer(const Json& config,
                                                       engine::ProviderPtr provider);

  // ---- the pool runs of fit ----

  // Out-of-core training of the state's trainer from `reader`, on the state's coords and
  // times; true when a step ran. The geometry's figures are the caller's. fit_streaming's
  // errors; TypeError "native training needs model to be an EngineTrainer, got <model_type>".
  bool fit_out_of_core(const StreamingOptions& options, StreamingGeometry geometry,
                       PoolReader& reader, std::string_view model_type) const;

  // Resident-pool training of the state's trainer on the caller's tables, with targets in the
  // compressor's value type; fit_resident_pools' errors, and fit_out_of_core's TypeError.
  bool fit_resident(ResidentPoolOptions options, const ResidentPoolInputs& inputs,
                    std::string_view model_type, ResidentProgress& progress) const;

  // ---- residuals and quality metrics ----
  // The passes read the state (values, mask, pixel_mask, coords, times; a streaming pass the
  // caller's frames instead of values and mask) and call state().model one batch at a time on
  // the calling thread. They change no state. An engine model whose output width is not
  // block slots x bands is a ValueError before any batch runs; no model is a RuntimeError.

  // The pass compute_residuals runs: residual_pass_source (residual_pass.h) of the state.
  PassSource residual_source(const std::optional<std::string>& quantize,
                             const std::string& quantize_shown) const;
  // The pass compute_quality_metrics runs; none without a model.
  std::optional<PassSource> metrics_source() const;

  // The in-memory residual pass (residual_pass). `filter`: the fast path's residual filter,
  // null for none. ValueError for tables of the wrong shape, with the pass's own errors.
  MeasuredResiduals residuals_in_memory(const MeasureLayout& layout,
                                        std::span<const float> thresholds, int64_t batch_size,
                                        ResidualFilter* filter) const;
  // The streaming residual pass over layout.frames frames of `reader`, `group` frames a read
  // (raised to 1).
  MeasuredResiduals residuals_streaming(const MeasureLayout& layout,
                                        std::span<const float> thresholds, int64_t batch_size,
                                        int64_t group, FrameReader& reader) const;

  // block_slot_info (block_slots.h) of the grid, with the pixel mask when there is one.
  void block_slot_info(const MeasureLayout& layout, std::span<const int64_t> frames,
                       std::span<const int64_t> spatial, std::span<uint8_t> valid,
                       std::span<int64_t> pixels) const;

  // The in-memory sampled metrics record (sampled_metrics_record); none when nothing counted.
  std::optional<MetricsRecord> quality_metrics_in_memory(const MeasureLayout& layout,
                                                         int64_t n_frames,
                                                         int64_t batch_size) const;
  // The streaming sampled metrics over the frames sampled_frames picks of layout.frames.
  MeasuredMetrics quality_metrics_streaming(const MeasureLayout& layout, int64_t n_frames,
                                            int64_t batch_size, FrameReader& reader) const;

 private:
  TrainMode mode_;
  ValueType value_type_ = ValueType::kFloat32;
  CompressorState state_;
};

}  // namespace zema::encoder
