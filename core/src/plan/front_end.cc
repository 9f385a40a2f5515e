/*
 * Holds the table of configuration fields and the rules that check or derive values from them:
 * tile names, layouts, scales, block sizes and output paths. The table is built once, on first
 * use, and config_field searches it. higlass_layout builds a layout object from a tile and its
 * scales; layout_tile and layout_scale go the other way, reading a layout's variables through one
 * shared helper and throwing when these disagree. The remaining functions are independent of each
 * other and keep no state.
 */
#include "zema/plan/front_end.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "zema/base/error.h"
#include "zema/base/number_text.h"
#include "zema/io/inputscan.h"

namespace zema::plan {
namespace {

namespace fs = std::filesystem;

// Picks a value kind from the key's spelling alone. Whatever matches no rule becomes an optional
// integer, so a new text, boolean or real key needs a rule here.
ValueKind param_kind(std::string_view key) {
  auto ends = [&](std::string_view tail) {
    // The size test comes first because the subtraction is unsigned and would wrap for a key
    // shorter than the tail.
    return key.size() >= tail.size() && key.substr(key.size() - tail.size()) == tail;
  };
  if (key == "train_loss_type" || key == "train_dtype" || key == "temporal_mode") {
    return ValueKind::kOptText;
  }
  if (key == "enable_deformation" || key == "disable_temporal" || key == "use_log" ||
      key == "force_zero_training" || key == "early_stop" || key == "importance_sampling") {
    return ValueKind::kOptBool;
  }
  if (ends("_scale") || key == "early_stop_min_delta_rel" || key == "early_stop_ema_alpha" ||
      key == "imp_alpha" || key == "imp_warmup_frac") {
    return ValueKind::kOptReal;
  }
  return ValueKind::kOptInt;
}

std::vector<ConfigField> make_fields() {
  using K = ValueKind;
  // The first name in a row is the one config_field looks up and can differ from the name within
  // the section: train_mode is "mode" under "train". std::nullopt in the last column is distinct
  // from Json(nullptr), which is a present JSON null.
  std::vector<ConfigField> f = {
      {"input_folder", "paths", "input_path", K::kText, std::nullopt},
      {"output_model", "paths", "output_model", K::kText, std::nullopt},
      {"dataset_mode", "data", "dataset_mode", K::kText, Json("standard")},
      {"data_scale", "data", "data_scale", K::kScale, Json(nullptr)},
      {"input_valid_range", "data", "input_valid_range", K::kOptRange, Json(nullptr)},
      {"global_start_date", "data", "global_start_date", K::kAny, Json(nullptr)},
      {"global_end_date", "data", "global_end_date", K::kAny, Json(nullptr)},
      {"layout", "data", "layout", K::kAny, Json(nullptr)},
      {"tile_name", "data", "tile_name", K::kTileName, Json(nullptr)},
      {"train_mode", "train", "mode", K::kText, Json("native_wgpu")},
      {"lr", "train", "lr", K::kReal, Json(0.001)},
      {"lr_hash", "train", "lr_hash", K::kOptReal, Json(nullptr)},
      {"batch_size", "train", "batch_size", K::kOptInt, Json(nullptr)},
      {"block_size", "train", "block_size", K::kIntPair, Json::array({1, 1})},
      {"cords_norm_mode", "train", "cords_norm_mode", K::kOptInt, Json(3)},
      {"quantization_bit", "output", "quantization_bit", K::kInt, Json(16)},
      {"mask_mode", "output", "mask_mode", K::kText, Json("static")},
      {"save_residuals", "output", "save_residuals", K::kBool, Json(false)},
      {"residual_threshold", "output", "residual_threshold", K::kThreshold, Json(0.005)},
      {"bake_preview", "output", "bake_preview", K::kBool, Json(false)},
      {"tiled_enabled", "tiled", "enabled", K::kBool, Json(false)},
      {"xy_tile_size", "tiled", "xy_tile_size", K::kInt, Json(-1)},
      {"t_tile_size", "tiled", "t_tile_size", K::kInt, Json(-1)},
      {"tile_overlap", "tiled", "overlap", K::kInt, Json(0)},
      {"t_tile_overlap", "tiled", "t_overlap", K::kInt, Json(0)},
      {"only_tiles", "tiled", "only_tiles", K::kTileIds, Json(nullptr)},
      {"prefetch_chunks", "tiled", "prefetch_chunks", K::kInt, Json(1)},
  };
  for (std::string_view key : kTiledParamKeys) {
    // A key that already has a row above keeps that row's kind and default, and attr values stay
    // unique with respect to those rows.
    const bool listed = std::any_of(f.begin(), f.end(), [&](const ConfigField& c) { return c.attr == key; });
    if (!listed) f.push_back({key, "train", key, param_kind(key), Json(nullptr), true});
  }
  return f;
}

}  // namespace

const std::vector<ConfigField>& config_fields() {
  // Initialised once, even with concurrent first calls, and never modified, so pointers handed out
  // by config_field stay valid while the program runs.
  static const std::vector<ConfigField> fields = make_fields();
  return fields;
}

// Linear search by exact name; an unknown name gives nullptr, which callers must check.
const ConfigField* config_field(std::string_view attr) {
  for (const ConfigField& f : config_fields()) {
    if (f.attr == attr) return &f;
  }
  return nullptr;
}

bool is_compound_mode(std::string_view mode) {
  const std::string m = io::lower_name(std::string(mode));
  return m == "dual_var_multiband" || m == "higlass" || m == "higlass_lai_fpar" || m == "hls";
}

// A single element serves for both sides, so {4} becomes 4 and 4; an empty list or more than two
// elements throws.
std::pair<int64_t, int64_t> block_size_pair(const std::vector<int64_t>& elements) {
  if (elements.size() == 1) return {elements[0], elements[0]};
  if (elements.size() == 2) return {elements[0], elements[1]};
  throw ValueError("block_size must be an int or a 1-2 element sequence");
}

void check_tile_name(std::string_view name) {
  // "." and ".." consist of permitted characters and need their own exclusion. A slash is not
  // permitted, so higlass_layout can append the name to "LAI/" and add exactly one path component.
  const bool plain =
      !name.empty() && name != "." && name != ".." &&
      std::all_of(name.begin(), name.end(), [](char c) {
        // std::isalnum is undefined for negative values, which a plain char can hold for bytes
        // above 127.
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
      });
  if (!plain) {
    throw ValueError(fmt::format(
        "tile_name '{}' must be one plain path component (letters, digits, '_', '-', '.'; not "
        "'.' or '..'), such as h12v04",
        shortened(name)));
  }
}

// Returns nothing for modes other than the two HiGLASS ones. Errors come in a fixed order: missing
// tile, too few scales, then a malformed tile name.
std::optional<Json> higlass_layout(std::string_view mode, const std::optional<std::string>& tile,
                                   const std::optional<std::vector<double>>& scales,
                                   double scale) {
  const std::string m = io::lower_name(std::string(mode));
  if (m != "higlass_lai_fpar" && m != "higlass") return std::nullopt;
  if (!tile || tile->empty()) {
    throw ValueError(fmt::format("dataset_mode='{}' requires data.tile_name or data.layout", mode));
  }
  // The common scale applies to both products unless a list is given, whose first two elements
  // then replace it; further elements are ignored.
  double lai = scale, fpar = scale;
  if (scales) {
    if (scales->size() < 2) throw ValueError("HiGLASS data_scale requires [LAI scale, FPAR scale]");
    lai = (*scales)[0];
    fpar = (*scales)[1];
  }
  check_tile_name(*tile);
  Json layout = Json::object();
  layout["variables"] = Json::array(
      {Json{{"name", "LAI"}, {"subdir", "LAI/" + *tile}, {"scale", lai}},
       Json{{"name", "FPAR"}, {"subdir", "FPAR/" + *tile}, {"scale", fpar}}});
  layout["bands_per_file"] = 73;
  layout["step_days"] = 5;
  return layout;
}

namespace {

// The variables of a layout object; a missing or false-like entry holds none, as Python's
// `layout.get("variables") or ()` reads it.
std::vector<const Json*> layout_variables(const Json& layout) {
  std::vector<const Json*> out;
  const auto it = layout.find("variables");
  if (it == layout.end()) return out;
  const Json& vars = *it;
  // null, false, 0, "", [] and {} all count as no variables. Other values that are not arrays,
  // such as true or a non-empty string, go on to the TypeError.
  const bool empty = vars.is_null() || (vars.is_boolean() && !vars.get<bool>()) ||
                     (vars.is_number() && vars.get<double>() == 0.0) ||
                     ((vars.is_string() || vars.is_array() || vars.is_object()) && vars.empty());
  if (empty) return out;
  if (!vars.is_array()) {
    throw TypeError("layout variables must be a list of objects, got " + json_repr(vars));
  }
  for (const Json& var : vars) {
    // Guarantees objects to the callers, which look up members by name without checking again.
    if (!var.is_object()) {
      throw TypeError("layout variables must be objects such as {'subdir': 'LAI/h12v04', "
                      "'scale': 0.1}, got " + json_repr(var));
    }
    out.push_back(&var);
  }
  return out;
}

}  // namespace

std::optional<std::string> layout_tile(std::string_view mode, const Json& layout) {
  const std::string m = io::lower_name(std::string(mode));
  if ((m != "higlass" && m != "higlass_lai_fpar") || !layout.is_object()) return std::nullopt;
  std::vector<std::string> names;
  for (const Json* var : layout_variables(layout)) {
    const auto it = var->find("subdir");
    const std::string subdir = it == var->end() ? std::string() : json_str(*it);
    const size_t slash = subdir.find('/');
    // Drops everything up to the first slash, so "LAI/h12v04" and "FPAR/h12v04" both give h12v04
    // and count once. Text without a slash is kept whole, and a missing subdir gives an empty
    // name.
    std::string name = slash == std::string::npos ? subdir : subdir.substr(slash + 1);
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  // True for differing tiles and also for a layout without variables, where the list in the
  // message is empty.
  if (names.size() != 1) {
    // Byte order of UTF-8 is code-point order, as Python sorts text.
    std::sort(names.begin(), names.end());
    throw ValueError("layout variables name different tiles " + json_repr(Json(names)) +
                     "; a tiled encode reads one tile");
  }
  return names.front();
}

// Variables without a scale are skipped, so one scaled variable is enough to decide; with none the
// result is empty.
std::optional<double> layout_scale(const Json& layout) {
  if (!layout.is_object()) return std::nullopt;
  std::vector<Json> scales;
  for (const Json* var : layout_variables(layout)) {
    const auto it = var->find("scale");
    if (it != var->end()) scales.push_back(*it);
  }
  return one_scale(scales);
}

// Reduces the list to its one distinct value: 0.1 and 0.1 give 0.1, an empty list gives nothing,
// and 0.1 with 0.01 throws, listing them in ascending order.
std::optional<double> one_scale(const std::vector<Json>& scales) {
  std::vector<double> distinct;
  for (const Json& s : scales) {
    const double v = float_of_json(s);
    // NaN equals nothing, so each counts apart, as in a Python set of floats.
    if (std::find(distinct.begin(), distinct.end(), v) == distinct.end()) distinct.push_back(v);
  }
  if (distinct.empty()) return std::nullopt;
  if (distinct.size() > 1) {
    // Insertion by `<` alone, as Python sorts a short list: safe with NaN among the values.
    for (size_t i = 1; i < distinct.size(); ++i) {
      for (size_t j = i; j > 0 && distinct[j] < distinct[j - 1]; --j) {
        std::swap(distinct[j], distinct[j - 1]);
      }
    }
    throw ValueError("layout scales " + json_repr(Json(distinct)) +
                     " differ; the folder loader applies one scale factor to both products, so "
                     "give one data_scale");
  }
  return distinct.front();
}

bool lr_hash_follows_lr(std::string_view train_mode, bool lr_hash_is_none) {
  // The prefix has seven characters; a shorter train_mode yields a shorter substring and does not
  // match.
  return lr_hash_is_none && train_mode.substr(0, 7) == "native_";
}

fs::path default_output_path(const fs::path& resolved_input) {
  std::error_code ec;
  // The error_code overload returns false instead of throwing, so a path that does not exist is
  // treated like a folder.
  if (fs::is_regular_file(resolved_input, ec)) {
    fs::path out = resolved_input;
    out.replace_filename(io::path_stem(resolved_input.filename().string()) + ".zema");
    return out;
  }
  // The folder's own name is used inside it: /d/scene gives /d/scene/scene.zema. This needs a path
  // without a trailing separator, as filename() would otherwise be empty.
  return resolved_input / (resolved_input.filename().string() + ".zema");
}

// Adds up files and the regular files directly inside folders, without descending further. Sizes
// that cannot be read count as zero, and a path listed twice counts twice.
int64_t total_file_size(const std::vector<std::string>& paths) {
  int64_t total = 0;
  for (const std::string& p : paths) {
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
      // A folder that cannot be opened yields an empty range here and adds nothing.
      for (const auto& entry : fs::directory_iterator(p, ec)) {
        std::error_code size_ec;
        if (entry.is_regular_file(size_ec)) {
          const auto n = fs::file_size(entry.path(), size_ec);
          if (!size_ec) total += static_cast<int64_t>(n);
        }
      }
    } else {
      const auto n = fs::file_size(p, ec);
      // On failure file_size returns the largest unsigned value, which the cast would turn into
      // -1, so the error is tested first.
      if (!ec) total += static_cast<int64_t>(n);
    }
  }
  return total;
}

}  // namespace zema::plan
