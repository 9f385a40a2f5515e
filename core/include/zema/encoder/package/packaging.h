// Packaging of a trained chunk: the weights, mask and residual payloads as a save prints and
// stores them, the residual record and the quality figures the stored corrections leave, the
// one-chunk container and the bare chunk blob. The payload layouts are the codecs'
// (zema/codec); this is what the compressor decides around them. Lines are printed through
// print_line. Stateless functions; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zema/base/bytes.h"
#include "zema/base/json.h"
#include "zema/codec/residual_writer.h"
#include "zema/codec/weights_writer.h"
#include "zema/format/manifest.h"
#include "zema/format/meta.h"

namespace zema::encoder {

// Bytes in mebibytes with two decimals, as every packaging line shows sizes.
std::string mebibytes(uint64_t bytes);

// ---- weights ----

struct WeightsPayload {
  std::string payload;  // one Zstandard frame of the quantised weights
  Json record;          // the quantisation record
};

// Quantises (codec::quantize_weights), prints a line per component in the integer modes and
// " -> Weights Ready: <MB> MB (<mode>)", and compresses. `bits_text` is the width as the
// caller wrote it, for the component lines.
WeightsPayload build_weights_payload(std::span<const codec::NamedWeights> components, int64_t bits,
                                     std::string_view bits_text);

// A network member whose "params" the weights payload stores, and the component's name.
struct WeightMember {
  const char* member;
  const char* name;
};

// The members of a network that does not export its own components, in the order of its
// weight vector: the spatial grid, the temporal encoders its configuration uses ("latent":
// code and time; any other mode: phenology; none with `disable_temporal`), the decoder last.
std::vector<WeightMember> default_weight_members(bool disable_temporal, bool latent_time);

// ---- mask ----

enum class MaskMode { kNone, kStatic, kDynamic };

// The mask modes a caller names; any other name is kDynamic.
struct MaskModeName {
  const char* text;
  MaskMode mode;
};
inline constexpr MaskModeName kMaskModeNames[] = {{"no", MaskMode::kNone},
                                                  {"static", MaskMode::kStatic}};

// The validity mask of the training data (1 = valid).
struct ValidityFlags {
  std::span<const uint8_t> flags;
  // Pixel flags, N x H x W; otherwise one flag per block of block_h x block_w pixels over
  // N x ceil(H / block_h) x ceil(W / block_w) blocks, each covering its pixels.
  bool per_pixel = true;
  int64_t block_h = 1, block_w = 1;
};

// The mask payload of N frames of H x W pixels: empty for kNone or without flags; else one
// no-data plane true where a pixel has no data in any frame (kStatic) or one plane per frame
// (kDynamic). Prints " -> Mask (Real): None|Static|Dynamic" and, for a payload,
// " -> Mask Packed: <MB> MB (<planes> frames)". ValueError, as numpy words a failed reshape,
// when the flags do not fill that shape.
std::string build_mask_payload(MaskMode mode, const std::optional<ValidityFlags>& valid, int64_t N,
                               int64_t H, int64_t W);

// ---- residuals ----

// The per-band scales of the "native" value mode: the source's digital-number steps, one
// repeated for every band, when they are C positive numbers; nullopt otherwise.
std::optional<std::vector<double>> native_band_scales(std::span<const double> band_scales,
                                                      int64_t C);

// The element type a dataset records for its source values ("src_dtype").
enum class SourceType {
  kUnrecorded,  // none recorded
  kInteger,     // an integer type: the values are whole digital-number steps
  kOther,       // a floating type, or a name that is no type at all
};

// What a dataset records that decides its residual value mode.
struct ValueModeFacts {
  std::optional<std::vector<double>> band_scales;  // the recorded scales; nullopt: none
  SourceType source = SourceType::kUnrecorded;
  int64_t block_slots = 1;  // block rows x block columns of the network
};

// The band scales of the "native" value mode, or nullopt for "perframe_int16": the mode needs
// one pixel per block, an integer source and recorded scales that native_band_scales takes.
std::optional<std::vector<double>> native_band_scales(const ValueModeFacts& facts, int64_t C);

// The thresholds a "native" save selects with: thr_c - step_c / 2, which leaves room for the
// rounding to whole steps. `thresholds` holds one value or C; prints the selection line.
// ValueError "residual threshold has <n> values for <C> bands" for another count, and for a
// threshold that is not finite or at most half its band's step, which would select every value.
std::vector<double> native_selection_threshold(std::span<const double> thresholds,
                                               std::span<const double> band_scales);

// Where the two back ends part in a "native" save: the native one keeps room for the rounding
// to whole steps; the torch one selects at the caller's threshold and counts afterwards what
// the rounding left above it (warn_coarse_corrections).
enum class NativeSelection {
  kReserveRounding,  // thr_c - step_c / 2, with its refusals and its line
  kAsGiven,          // thr_c itself; nothing printed, nothing refused but the count
};

// native_selection_threshold for either rule; kReserveRounding is the two-argument form.
// ValueError "residual threshold has <n> values for <C> bands" in both.
std::vector<double> native_selection_threshold(std::span<const double> thresholds,
                                               std::span<const double> band_scales,
                                               NativeSelection rule);

// The corrections of `packed` (packed from `positions`, in that order, over C bands) whose
// stored value still misses by more than their band's threshold, counted; prints
// " -> Warning: <k> of <n> residual corrections are stored more coarsely than the threshold;
// those values stay off by more than it" when there is any. `thresholds` holds one value or C.
int64_t warn_coarse_corrections(const codec::PackedOutliers& packed,
                                std::span<const int64_t> positions,
                                std::span<const double> thresholds, int64_t C);

// pack_outliers and its lines: " -> Residuals Packed: ..." and, when integers had to be
// clipped to the stored type, a warning that counts them.
codec::PackedOutliers build_residual_payload(std::span<const int64_t> positions,
                                             std::span<const float> values,
                                             const codec::CubeShape& shape,
                                             std::span<const double> band_scales);

// The residual record of a packing, keys in their stored order. `threshold` is the caller's
// threshold (a number or a list), `scale` the dataset's scale factor.
Json residual_info(const codec::PackedOutliers& packed,
                   const std::optional<std::vector<double>>& band_scales, const Json& threshold,
                   const Json& scale);

// The residual pass a residual save runs, as the compressor offers it.
class CorrectionPass {
 public:
  virtual ~CorrectionPass() = default;
  struct Corrections {
    std::span<const int64_t> positions;  // value indices
    std::span<const float> values;       // residuals, physical units
    std::shared_ptr<const void> owner;   // keeps the two alive
  };
  // The corrections at the caller's own threshold (nullopt) or at the per-band selection
  // thresholds of the "native" value mode.
  virtual Corrections run(const std::optional<std::vector<double>>& selection) = 0;
  // Runs the packing of the corrections; a caller holding an interpreter's lock may let go
  // of it meanwhile.
  virtual void pack(const std::function<void()>& work) { work(); }
};

struct ResidualSaveInputs {
  codec::CubeShape shape;                          // before block padding
  std::optional<std::vector<double>> band_scales;  // native_band_scales; nullopt: per frame
  std::vector<double> thresholds;  // the caller's threshold, flattened (one, or one per band)
  Json threshold_record;           // the caller's threshold as the residual record keeps it
  Json scale_record;               // the dataset's scale factor as the record keeps it
};

struct ResidualSave {
  codec::PackedOutliers packed;
  Json info;  // residual_info of the packing
};

// The residual payload of a save: refuses positions that the layout cannot hold before the
// pass runs; in the "native" mode prints " -> Residual value mode: native DN (per-band
// scale=[...])" and selects with native_selection_threshold; prints " -> Computing Residuals
// for Ultra version (sparse)...", runs the pass and packs (build_residual_payload).
ResidualSave build_residual_save(const ResidualSaveInputs& in, CorrectionPass& pass);

// One band of a quality-metrics record after the stored corrections' quantisation error is
// added to it.
struct BandFigures {
  double rmse = 0.0;
  double mae = 0.0;
  std::optional<double> max;  // nullopt: the stored maximum is not a number and stays
};

// Folds the quantisation error of band `c` into figures measured over `n_valid` samples.
// REQUIRES: n_valid > 0.
BandFigures fold_quantization_error(const BandFigures& band, int64_t n_valid,
                                    const codec::PackedOutliers& packed, size_t c);

// The bands of a residual pass's after-correction record (`record`, as the compressor keeps
// it) with the quantisation error of the stored corrections folded in, band c from band c of
// `packed`, for as many bands as both have. Empty when there is nothing to fold: no record
// (null), no correction stored, or no valid sample ("n_valid" at most 0). A band's "max" that
// is no number stays as it is (nullopt). ValueError naming the key when "n_valid", "bands",
// or a folded band's "rmse" or "mae" is missing or no number.
std::vector<BandFigures> fold_quantization_errors(const Json& record,
                                                  const codec::PackedOutliers& packed);

// ---- containers and blobs ----

// Prints the warning of a dataset transform that is no geotransform; the save goes on without
// one. `shown` is the transform's repr, `reason` why it was refused.
void warn_unusable_transform(std::string_view shown, std::string_view reason);

// What a save does with the rectified chunk.
enum class RectifiedChunk {
  kNotAsked,        // no residuals asked for, or none built
  kStore,           // the corrections are stored
  kNothingToStore,  // built, but zero outliers: the rectified chunk would equal the standard one
};

// `built`: a rectified chunk record exists; `outliers` the corrections it holds.
RectifiedChunk rectified_chunk(bool save_residuals, bool built, int64_t outliers);

// The rectified container beside `target`: a final ".zema" (any case) becomes
// "-rectified.zema"; otherwise "-rectified.zema" is appended.
std::string rectified_name(std::string_view target);

// The manifest of a container that holds the whole (T, H, W) cube as chunk [0, 0, 0].
format::Manifest single_chunk_manifest(int64_t T, int64_t H, int64_t W, int64_t blob_bytes);

// Writes `meta`, the one-chunk manifest and `blob` as a container at `path` through the
// container writer; refuses an existing target (FileExistsError, nothing written).
void write_single_chunk_container(const std::filesystem::path& path, const format::Meta& meta,
                                  ByteView blob);

// Writes `blob` to `path`, creating missing parent folders and replacing a file there: the
// bytes go to a format::TemporarySibling of the target, are flushed to disk and renamed over
// it, so a reader sees the old file or the new one, never a part, and of writers that run at
// once the last rename wins. The temporary is removed on any error. OSError subclasses name
// the failing path.
void write_chunk_blob(const std::filesystem::path& path, ByteView blob);

}  // namespace zema::encoder
