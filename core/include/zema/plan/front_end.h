// The one-call front end's policy (zemakit.encoder.autopilot and the encoder configuration
// ZEMAConfig): which configuration attribute comes from which entry of the planner's
// configuration dictionary, the settings forwarded to every tile, the compound data-source
// modes, the block-size rule, the HiGLASS layout and the default output path. The bindings
// convert Python values and call these. Constants and stateless functions; safe from any
// thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zema/base/json.h"

namespace zema::plan {

// The model and training settings compress forwards to every tile, in this order.
inline constexpr std::string_view kTiledParamKeys[] = {
    "xy_hash_size", "xy_base_resolution", "xy_n_levels", "xy_per_level_scale",
    "xy_features_per_level", "t_hash_size", "t_base_resolution", "t_n_levels",
    "t_per_level_scale", "t_features_per_level", "spatial_scale", "decoder_hidden",
    "n_hidden_layers", "enable_deformation", "disable_temporal", "quantization_bit", "epochs",
    "lr", "train_loss_type", "use_log", "force_zero_training", "train_dtype", "train_mode",
    "early_stop", "early_stop_patience", "early_stop_min_delta_rel",
    "early_stop_warmup_epochs", "early_stop_ema_alpha", "importance_sampling", "imp_alpha",
    "imp_warmup_frac", "imp_refresh_epochs", "temporal_mode", "code_hash_size",
    "code_base_resolution", "code_n_levels", "code_per_level_scale", "code_features_per_level",
    "t1d_hash_size", "t1d_base_resolution", "t1d_n_levels", "t1d_per_level_scale",
    "t1d_features_per_level"};

// compress's defaults where the configuration leaves a value none.
inline constexpr double kDefaultLrHash = 0.005;
inline constexpr int64_t kDefaultBatchSize = 524288;

// Largest YAML configuration ZEMAConfig.from_yaml reads (64 MiB); real ones are a few KiB.
inline constexpr uint64_t kMaxConfigFileBytes = uint64_t{64} << 20;

// What kind of value a configuration attribute holds; from_dict refuses another kind.
enum class ValueKind {
  kAny,
  kText,          // str
  kOptText,       // str or None
  kBool,          // bool
  kInt,           // int (not bool)
  kOptInt,        // int or None
  kReal,          // int or float (not bool)
  kOptReal,       // int, float or None
  kOptBool,       // bool or None
  kIntPair,       // a sequence of integers (block_size)
  kOptRange,      // None or a sequence of two numbers
  kTileName,      // None or one plain path component
  kTileIds,       // None or a sequence of (t, y, x) integer triples
  kThreshold,     // a number or a sequence of numbers, one per band
  kScale,         // None, a number or a sequence of numbers
};

// One attribute of ZEMAConfig and the dictionary entry it comes from.
struct ConfigField {
  std::string_view attr;
  std::string_view section;  // "" for attributes the dictionary does not set
  std::string_view key;
  ValueKind kind;
  // Taken when the dictionary lacks the entry; none marks an entry the dictionary must
  // have (ValueError naming section.key).
  std::optional<Json> fallback;
  bool optional_param = false;  // one of kTiledParamKeys: absent means none
};

// Every attribute of ZEMAConfig, in the order to_yaml writes them.
const std::vector<ConfigField>& config_fields();

// The field of `attr`, or nullptr.
const ConfigField* config_field(std::string_view attr);

// "hls", "higlass", "higlass_lai_fpar" or "dual_var_multiband", compared lower-cased.
bool is_compound_mode(std::string_view mode);

// A block-size pair from the elements an integer or sequence converted to: one element
// gives (v, v), two give them as they are. ValueError "block_size must be an int or a 1-2
// element sequence" for any other count.
std::pair<int64_t, int64_t> block_size_pair(const std::vector<int64_t>& elements);

// ValueError unless `name` is one plain path component (letters, digits, "_", "-", ".";
// not "." or ".."): the HiGLASS layout joins it to "LAI/" and "FPAR/".
void check_tile_name(std::string_view name);

// The layout for the tiled encoder of a HiGLASS mode, or nullopt for any other mode.
// `mode` as written (it is lower-cased here); `scales`: the data_scale list (nullopt when
// data_scale is a single value `scale`). ValueErrors: "dataset_mode='<mode>' requires
// data.tile_name or data.layout" without a tile name, "HiGLASS data_scale requires [LAI
// scale, FPAR scale]" for a list of fewer than two values; check_tile_name's.
std::optional<Json> higlass_layout(std::string_view mode, const std::optional<std::string>& tile,
                                   const std::optional<std::vector<double>>& scales,
                                   double scale);

// What the tiled encoder reads of a layout (an object with "variables", as higlass_layout
// makes; any other value is no layout). Each variable is an object; a missing or empty
// "variables" names none.
//
// The tile of a HiGLASS mode's layout: each variable's "subdir" (Python's str of it) after
// its first "/", or all of it without one. nullopt for another mode (lower-cased here) or no
// layout. ValueError "layout variables name different tiles [...]; a tiled encode reads one
// tile" unless the variables name exactly one.
std::optional<std::string> layout_tile(std::string_view mode, const Json& layout);

// The one scale factor of the layout's variables that give a "scale" (Python's float() of
// it), nullopt for no layout or none given; layout_scales' ValueError when they differ.
std::optional<double> layout_scale(const Json& layout);

// The one value among `scales` (Python's float() of each; equal values count once), nullopt
// for none. ValueError "layout scales [...] differ; the folder loader applies one scale factor
// to both products, so give one data_scale" for two or more.
std::optional<double> one_scale(const std::vector<Json>& scales);

// Whether compress takes lr as the hash learning rate: a "native_" mode and no lr_hash.
bool lr_hash_follows_lr(std::string_view train_mode, bool lr_hash_is_none);

// The container estimate_config names when given none: an existing regular file's path with
// the suffix ".zema", else <folder>/<folder name>.zema.
std::filesystem::path default_output_path(const std::filesystem::path& resolved_input);

// The bytes of the given files, and of the regular files directly inside given folders
// (links followed); what cannot be measured counts 0.
int64_t total_file_size(const std::vector<std::string>& paths);

// The text the front end prints after the plan on a dry run, one line each.
inline constexpr std::string_view kDryRunLine = "(dry-run: not training)";

}  // namespace zema::plan
