// Compressor::fit and its two pool runs over the state the compressor holds.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <new>

#include "zema/base/env.h"
#include "zema/base/error.h"
#include "zema/base/output.h"
#include "zema/encoder/compressor.h"
#include "zema/encoder/train/host_streaming.h"
#include "zema/encoder/train/loss_weights.h"
#include "zema/encoder/train/stream_tuning.h"
#include "zema/engine/device.h"
#include "zema/engine/stream_path.h"

namespace zema::encoder {
namespace {

// Both texts complete trainer_of's TypeError, so the message tells a fit without a usable trainer
// from a pool run without one.
constexpr std::string_view kFitNeed = "the EngineTrainer built by build_zema_model";
constexpr std::string_view kPoolNeed = "model to be an EngineTrainer";

// The largest mask whose positions all fit 32 bits.
constexpr uint64_t kNarrowMaskLimit = 4294967295ULL;

// More valid samples than this make the CPU warning worth printing.
constexpr int64_t kCpuWarningSamples = 10000000;

// Python's RuntimeError and its subclasses: the errors that send fit to host streaming.
bool is_runtime(const Error& e) {
  return e.kind() == ErrorKind::kRuntime || e.kind() == ErrorKind::kNotImplemented;
}

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// Prints when lr_hash is given and differs from lr. An equal value changes nothing and stays
// silent.
void lr_hash_note(const FitRequest& r) {
  if (r.lr_hash && !(*r.lr_hash == r.lr)) {
    print_line("Native training uses one Adam learning rate; lr_hash is ignored.");
  }
}

// Expects `loss` in upper case already, as fit passes it. It runs before the tables are converted,
// so a bad argument fails before that cost is paid.
void check_request(const FitRequest& r, const std::string& loss) {
  if (loss != "MSE" && loss != "MSE_RRMSE") {
    throw ValueError("native training currently supports loss_type='MSE' or 'MSE_RRMSE'");
  }
  lr_hash_note(r);
  // The range is written as a negated "inside" test so that NaN, which fails every comparison, is
  // refused too.
  if (!(r.imp_warmup_frac >= 0.0 && r.imp_warmup_frac <= 1.0)) {
    throw ValueError("imp_warmup_frac must be between 0 and 1");
  }
  if (r.imp_alpha < 0.0) throw ValueError("imp_alpha must be non-negative");
  if (r.imp_refresh_epochs <= 0) throw ValueError("imp_refresh_epochs must be positive");
  if (r.batch_size <= 0) throw ValueError("batch_size must be positive");
  if (r.epochs <= 0) throw ValueError("epochs must be positive");
}

// The training figures of fit's arguments that both pool runs take, with the batch size.
template <class Options>
void take_request(const FitRequest& r, int64_t batch_size, Options& o) {
  // The batch size comes as its own argument because fit may have adjusted it since the request.
  // The out-of-core run passes the requested one unchanged.
  o.epochs = r.epochs;
  o.batch_size = batch_size;
  o.lr = r.lr;
  o.early_stop = r.early_stop;
  o.importance_sampling = r.importance_sampling;
  o.imp_warmup_frac = r.imp_warmup_frac;
  o.imp_alpha = r.imp_alpha;
  o.imp_refresh_epochs = r.imp_refresh_epochs;
}

TrainerLimits limits_of(const engine::EngineTrainer& trainer) {
  TrainerLimits l;
  l.device = engine::device_name(trainer.device());
  // Storage limits are read for wgpu alone. For other devices those two fields keep their
  // defaults, and training_batch_size receives little more than the name.
  if (*l.device != "wgpu") return l;
  l.storage_limit_bytes = trainer.storage_limit_bytes();
  l.training_scratch_bytes_per_query = trainer.training_scratch_bytes_per_query();
  return l;
}

// The positions of the set flags, ascending, in 32 bits when the mask allows.
struct Positions {
  // One of the two vectors is filled and the other stays empty, as is_wide tells. list() returns a
  // view into the filled one, so the Positions object must outlive each list taken from it.
  std::vector<uint32_t> narrow;
  std::vector<uint64_t> wide;
  bool is_wide = false;
  PositionList list() const {
    return is_wide ? PositionList::of(std::span<const uint64_t>(wide))
                   : PositionList::of(std::span<const uint32_t>(narrow));
  }
};

// Counts first and reserves exactly, since the list can run to billions of entries and growing it
// would copy it again and again. The flags 0, 1, 1, 0, 1 give 1, 2, 4, and any nonzero byte counts
// as set.
Positions valid_positions(std::span<const uint8_t> mask) {
  Positions p;
  // The width follows the mask's length, not the number of set flags, so a huge mask with few
  // valid entries is wide as well. At the limit itself the last position is 4294967294, which
  // still fits.
  p.is_wide = mask.size() > kNarrowMaskLimit;
  const auto count = static_cast<size_t>(
      std::count_if(mask.begin(), mask.end(), [](uint8_t flag) { return flag != 0; }));
  if (p.is_wide) {
    p.wide.reserve(count);
  } else {
    p.narrow.reserve(count);
  }
  for (size_t i = 0; i < mask.size(); ++i) {
    if (mask[i] == 0) continue;
    if (p.is_wide) {
      p.wide.push_back(i);
    } else {
      p.narrow.push_back(static_cast<uint32_t>(i));
    }
  }
  return p;
}

// Returns a plain reference and takes no ownership, so the slot's model must stay in place for as
// long as the caller trains. model_type is used in the message alone.
engine::EngineTrainer& trainer_of(const ModelSlot& slot, std::string_view need,
                                  std::string_view model_type) {
  engine::EngineTrainer* trainer = slot.trainer();
  if (trainer == nullptr) {
    throw TypeError(fmt::format("native training needs {}, got {}", need, model_type));
  }
  return *trainer;
}

// A figure of meta_info fit needs; KeyError naming it when the caller had none.
int64_t figure(const std::optional<int64_t>& value, const char* key) {
  if (!value) throw KeyError(key);
  return *value;
}

// A float32 table of the state (a field never set reads as none); `a` itself when it is one.
HostArray floats_of(const HostArray& a) {
  return a.is_set() ? converted(a, Element::kFloat32) : HostArray{};
}

// The span borrows the array's memory. An unset array gives an empty span rather than an error, so
// a caller that needs the data has to test its size or shape itself.
std::span<const float> span_of(const HostArray& a) {
  return a.is_set() ? a.as<const float>() : std::span<const float>();
}

// The state's tables as fit trains from them: the values in float16 or float32 (any other
// type read as float32), one flag per mask element, coordinates and times in float32. Each
// holds the state's own array when it has the type, else fit's converted copy.
struct FitTables {
  // `table` points into `values`, and the spans fit takes point into the other arrays, so this
  // object has to live until training ends.
  HostArray values, mask, coords, times;
  ValueTable table;
  int64_t spatial_columns = -1;  // columns of the coordinate table; -1 when not a table

  explicit FitTables(const CompressorState& s) {
    if (s.values.ndim() != 2) {
      throw ValueError(fmt::format("training values must be two-dimensional, got {} dimensions",
                                   s.values.ndim()));
    }
    // Float16 values are kept as they are, with no widened copy. Float64 values, for example, are
    // converted, and the table then points at that float32 copy.
    const bool half = s.values.type == Element::kFloat16;
    values = half || s.values.type == Element::kFloat32 ? s.values
                                                        : converted(s.values, Element::kFloat32);
    table = {values.data, values.shape[0], values.shape[1],
             half ? ValueType::kFloat16 : ValueType::kFloat32};
    mask = converted(s.mask, Element::kBool);
    coords = floats_of(s.coords);
    // Coordinates that are not two-dimensional leave the -1 in place. The error is left to fit,
    // which asks for exactly 2 columns.
    if (coords.ndim() == 2) spatial_columns = coords.shape[1];
    times = floats_of(s.times);
  }
  std::span<const uint8_t> flags() const { return mask.as<const uint8_t>(); }
};

}  // namespace

// Turns a runtime error into a returned failure, so that fit can go on with host streaming. Other
// kinds, such as a ValueError about bad input, are thrown on, because another path would not cure
// them.
ResidentOutcome run_resident_pools(engine::EngineTrainer& trainer, const ResidentCall& call) {
  ResidentPoolInputs in;
  in.rows = call.values;
  in.valid_positions = call.valid_positions;
  in.time_values = call.time_values;
  in.spatial_size = call.spatial_size;
  in.grid_width = call.grid_width;
  // Declared outside the try block so that the handler can still read how many steps were done
  // when the error came.
  ResidentProgress progress;
  try {
    return {fit_resident_pools(trainer, in, call.options, progress), std::nullopt};
  } catch (const Error& e) {
    if (!is_runtime(e)) throw;
    return {false, ResidentFailure{e.what(), progress.completed_steps, progress.total_steps}};
  }
}

// `o` arrives with the caller's pool settings and leaves with the request's figures written over
// it. This path accepts "MSE" in any case but not "MSE_RRMSE", which fit does accept for tables in
// memory.
StreamingOptions Compressor::streaming_options(const FitRequest& r, StreamingOptions o) const {
  if (upper(r.loss_type) != "MSE") {
    throw ValueError("native streaming currently supports loss_type='MSE' only");
  }
  lr_hash_note(r);
  if (r.epochs <= 0 || r.batch_size <= 0)
    throw ValueError("epochs and batch_size must be positive");
  if (!(r.imp_warmup_frac >= 0.0 && r.imp_warmup_frac <= 1.0)) {
    throw ValueError("imp_warmup_frac must be between 0 and 1");
  }
  if (r.imp_alpha < 0.0 || r.imp_refresh_epochs <= 0) {
    throw ValueError("importance alpha must be non-negative and refresh positive");
  }
  take_request(r, r.batch_size, o);
  return o;
}

engine::EngineTrainer& Compressor::trainer_for(std::string_view model_type) const {
  return trainer_of(state_.model, kFitNeed, model_type);
}

bool Compressor::fit_out_of_core(const StreamingOptions& options, StreamingGeometry geometry,
                                 PoolReader& reader, std::string_view model_type) const {
  engine::EngineTrainer& trainer = trainer_of(state_.model, kPoolNeed, model_type);
  // The geometry holds spans into these two arrays, so they are named locals that last until
  // fit_streaming returns.
  const HostArray coords = floats_of(state_.coords), times = floats_of(state_.times);
  geometry.spatial_coords = span_of(coords);
  geometry.time_values = span_of(times);
  return fit_streaming(trainer, reader, geometry, options);
}

bool Compressor::fit_resident(ResidentPoolOptions options, const ResidentPoolInputs& inputs,
                              std::string_view model_type, ResidentProgress& progress) const {
  engine::EngineTrainer& trainer = trainer_of(state_.model, kPoolNeed, model_type);
  // The compressor's own value type decides this flag, replacing whatever the caller put in the
  // options.
  options.float16_targets = value_type_ == ValueType::kFloat16;
  return fit_resident_pools(trainer, inputs, options, progress);
}

// Picks one of three paths. A streaming source goes straight to the site; tables in memory go to
// resident pools when the device and settings allow it, and otherwise, or after a runtime failure
// there, to host streaming. The method is const because the compressor's fields stay as they are,
// while the trainer it refers to is changed.
FitOutcome Compressor::fit(const FitGrid& grid, FitSite& site) const {
  FitOutcome outcome;
  if (!state_.model.is_set()) throw RuntimeError("Build the model before calling fit().");
  engine::EngineTrainer& trainer = trainer_for(grid.model_type);
  // This branch leaves before site.request() is called, so check_request and the batch adjustments
  // below do not apply to a streamed source.
  if (state_.streaming_source) {
    outcome.path = FitPath::kStreaming;
    outcome.stepped = site.fit_streaming();
    return outcome;
  }
  if (!state_.values.is_set() || !state_.mask.is_set()) {
    throw RuntimeError("Prepare in-memory training data before native fit().");
  }
  const FitRequest r = site.request();
  const std::string loss = upper(r.loss_type);
  check_request(r, loss);

  // The first of two batch adjustments, made from the device's limits. The second needs the number
  // of valid samples and has to wait until the mask has been read.
  const BatchDecision sized = training_batch_size(limits_of(trainer), r.batch_size);
  int64_t batch = sized.size;
  if (sized.reason && !sized.reason->empty()) {
    print_line(fmt::format("Native batch size auto-adjusted to {} (requested {}; {}).", batch,
                           r.batch_size, *sized.reason));
  }

  // Owns the arrays behind `values` and both spans below. It stays in scope until the end, as both
  // training paths read through them.
  const FitTables state_tables(state_);
  const ValueTable& values = state_tables.table;
  const std::span<const float> spatial_coords = span_of(state_tables.coords);
  const std::span<const float> time_values = span_of(state_tables.times);
  const Positions positions = valid_positions(state_tables.flags());
  const PositionList valid = positions.list();
  // An empty mask is a warning, not an error: the outcome goes back with no path set and no step
  // counted. The height, width and column checks come later and are not reached.
  if (valid.size == 0) {
    print_line("Warning: No valid pixels found! Skipping training.");
    return outcome;
  }
  const int64_t spatial_size = figure(grid.height, "height") * figure(grid.width, "width");
  const int64_t channels = values.cols;
  // A batch of the wrong width must never reach the engine.
  check_training_columns(trainer, channels);
  if (state_tables.spatial_columns != 2) {
    throw ValueError("xyz_cache must have exactly 2 columns, one row per spatial index");
  }

  // Stays empty for plain MSE, and is handed to the resident and the host path alike.
  std::optional<double> rrmse_scale;
  if (loss == "MSE_RRMSE") {
    if (!grid.data_range) throw KeyError("data_range");
    const RelativeLossWeights w =
        relative_loss_weights(values, valid, *grid.data_range, grid.use_log);
    // The weights live in the trainer, so they are set once here, before either path starts, and
    // still hold if the run falls back to host streaming.
    trainer.set_loss_weights(w.weights);
    rrmse_scale = w.relative_scale;
    print_line("Native loss: band-wise relative MSE (power=" + site.array_text(w.band_power, 4) +
               ", weights=" + site.array_text(w.weights, 3) + ")");
  } else {
    // Plain MSE writes ones explicitly, since the trainer may still hold the band weights of an
    // earlier fit with relative loss.
    const std::vector<float> ones(static_cast<size_t>(trainer.output_dim()), 1.0f);
    trainer.set_loss_weights(ones);
  }

  const int64_t valid_count = valid.size;
  const BatchDecision work = workload_batch_size(batch, valid_count, r.epochs);
  // The new size is adopted only together with a reason. Without one, work.size is ignored and the
  // batch stays.
  if (work.reason && !work.reason->empty()) {
    print_line(fmt::format("Native batch size workload-adjusted to {} (from {}; {}).", work.size,
                           batch, *work.reason));
    batch = work.size;
  }
  // Built from the final batch size, so it has to follow both adjustments. The step counts of the
  // host path come from it.
  const FitSchedule schedule = fit_schedule(valid_count, batch, r.epochs);
  const std::string device = engine::device_name(trainer.device());
  print_line("Native Training Start: backend=native_" + device + ", epochs=" + r.epochs_text +
             ", LR=" + r.lr_text + ", batch=" + std::to_string(batch));
  if (device == "cpu" && valid_count > kCpuWarningSamples) {
    print_line("Warning: native CPU training is a compatibility fallback and may be slow.");
  }

  // The resident path.
  const bool float16_targets = value_type_ == ValueType::kFloat16;
  if ((device == "wgpu" || device == "cuda") && resident_pools_enabled()) {
    ResidentRequest request;
    request.storage_limit_bytes = trainer.storage_limit_bytes();
    request.valid_count = valid_count;
    request.channels = channels;
    // Targets take the width of value_type_, not that of the stored table. One million samples of
    // 3 channels need 6 MB in float16 and 12 MB in float32.
    request.target_bytes = float16_targets ? 2 : 4;
    request.time_bytes = static_cast<int64_t>(time_values.size_bytes());
    request.batch_size = batch;
    request.narrow_positions = !positions.is_wide;
    const ResidentChoice resident = choose_resident_pools(request);
    if (resident.use) {
      ResidentCall call;
      call.values = values;
      // The call carries 32-bit positions alone. For a wide mask this vector is empty, which is
      // why the request above states through narrow_positions whether it can be used.
      call.valid_positions = positions.narrow;
      call.spatial_coords = spatial_coords;
      call.time_values = time_values;
      call.spatial_size = spatial_size;
      call.grid_width = figure(grid.width, "width");
      ResidentPoolOptions& o = call.options;
      take_request(r, batch, o);
      o.resident_capacity = resident.capacity;
      o.pool_bytes_per_sample = resident.bytes_per_sample;
      o.rrmse_scale = rrmse_scale;
      o.rotate_pools = resident.rotate_pools;
      o.float16_targets = float16_targets;
      ResidentOutcome ran = site.fit_resident(call);
      if (!ran.failure) {
        outcome.path = FitPath::kResident;
        outcome.stepped = ran.stepped;
        return outcome;
      }
      // Lets go of what the failed run may have left in the trainer before host batches start. A
      // runtime error here is dropped, since the fallback is under way already; any other kind
      // still ends the fit.
      try {
        trainer.clear_training_pools();
      } catch (const Error& e) {
        if (!is_runtime(e)) throw;
      }
      print_line("Native resident GPU pool unavailable; using CPU batches: " +
                 ran.failure->message);
      // Go on from the same share of the schedule when the resident run says how far it got.
      const ResidentFailure& f = *ran.failure;
      outcome.first_host_step =
          resumed_step(f.completed_steps, f.total_steps, schedule.total_steps);
      // `f` refers to the failure inside `ran`, so the step counts and the message have to be read
      // before this move.
      outcome.fallback = std::move(ran.failure);
    } else if (resident.note) {
      print_line(*resident.note);
    }
  }

  // Threaded host streaming.
  HostStreamingOptions o;
  o.lr = r.lr;
  o.epoch_length = schedule.epoch_length;
  o.early_stop = r.early_stop;
  o.importance_alpha = r.imp_alpha;
  o.rrmse_scale = rrmse_scale;
  HostBatchPlan& plan = o.plan;
  plan.importance = r.importance_sampling;
  // The fraction is applied to the whole schedule and rounded down: 1001 steps with 0.25 give 250.
  // A fraction of 1 makes every step a warm-up step.
  plan.importance_warmup_steps =
      static_cast<int64_t>(static_cast<double>(schedule.total_steps) * r.imp_warmup_frac);
  // Epochs become steps here: an epoch of 50 steps refreshed every 2 epochs gives 100. The floor
  // of 1 keeps the interval from ever being zero.
  plan.importance_refresh_steps =
      std::max<int64_t>(1, schedule.epoch_length * r.imp_refresh_epochs);
  plan.batch_size = batch;
  plan.total_steps = schedule.total_steps;
  plan.first_step = outcome.first_host_step;
  plan.steps_per_pass = schedule.steps_per_pass;
  plan.half_targets =
      trainer.device() == engine::Device::kCuda && engine::cuda_stream_half_targets();

  // Float16 targets are gathered from a float16 mirror of the values when the settings allow.
  HostArray mirror;
  // Copies the view, not the data. `values` keeps describing the original table, and both are
  // passed on, so a mirror changes what targets are gathered from and nothing else.
  ValueTable stream = values;
  if (plan.half_targets) {
    mirror = half_mirror(state_tables.values, [&site] { return site.available_memory(); });
    stream.data = mirror.data;
    // The data pointer is replaced in any case but the type only for a float16 mirror, so a mirror
    // of another type must have the type of `values`. Free memory is asked through the lambda,
    // when half_mirror wants to know it.
    if (mirror.type == Element::kFloat16) stream.type = ValueType::kFloat16;
  }
  plan.prep_workers = stream_prep_threads();
  plan.buffer_count = stream_buffer_count();
  // Needs every condition at once: wgpu, float32 targets, 32-bit positions, no importance sampling
  // and one coordinate pair per spatial index. A spatial size of 20000 thus needs 40000 floats.
  // The site is asked last, once the cheaper tests have passed.
  if (env_text("ZEMAKIT_NATIVE_FUSED_GATHER") == "1" && device == "wgpu" && !plan.importance &&
      !valid.wide && stream.type == ValueType::kFloat32 && !plan.half_targets &&
      static_cast<int64_t>(spatial_coords.size() / 2) == spatial_size &&
      site.offers_fused_gather()) {
    plan.fused_gather = true;
    print_line(fmt::format("Native fused host gather: {} workers", plan.prep_workers));
  }
  const HostStreamingTables tables{
      {stream, spatial_coords, time_values, spatial_size}, values, valid};
  const bool stepped = train_host_streaming(trainer, tables, o);
  // Steps done before the resident run failed have already changed the model. They count as
  // training even when the host path then has none left to do.
  const bool resident_ran = outcome.fallback && outcome.fallback->completed_steps.value_or(0) > 0 &&
                            outcome.fallback->total_steps.value_or(0) > 0;
  outcome.path = FitPath::kHostStreaming;
  outcome.stepped = stepped || resident_ran;
  return outcome;
}

}  // namespace zema::encoder
