// The encoder configuration's core side. A configuration file is YAML read by PyYAML's
// safe_load into a dict, which the binding matches against core's field table; that half needs
// a Python interpreter and is tested from pytest. What the dict's values then meet is core:
// the field table, the tile-name rule, the block-size rule, the HiGLASS layout and the
// layout's tile and scale, and the bounds of the model sizes a chunk is trained with. Here the
// input is the dict as JSON text (a JSON document is YAML's flow style, and safe_load gives
// the same values), walked as from_dict walks it and handed to those functions, each value of
// the kind the binding would have let through. Each call answers or refuses with zema's
// errors, and what the layout writer makes, the layout readers read back.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zema/base/error.h"
#include "zema/base/json.h"
#include "zema/base/output.h"
#include "zema/field/config.h"
#include "zema/plan/front_end.h"

namespace {

using namespace zema;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

template <class F>
void guarded(F&& f) {
  try {
    f();
  } catch (const Error&) {
  }
}

// config[section][key], as from_dict finds it; null when absent.
const Json* entry(const Json& config, std::string_view section, std::string_view key) {
  const auto s = config.find(std::string(section));
  if (s == config.end() || !s->is_object()) return nullptr;
  const auto v = s->find(std::string(key));
  return v == s->end() ? nullptr : &*v;
}

const Json* field_value(const Json& config, std::string_view attr) {
  const plan::ConfigField* f = plan::config_field(attr);
  check(f != nullptr && f->attr == attr);
  return entry(config, f->section, f->key);
}

bool is_int(const Json& v) { return v.is_number_integer() || v.is_number_unsigned(); }
bool is_real(const Json& v) { return v.is_number(); }

std::optional<std::string> text(const Json* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zema::set_output_sink([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Json config;
  try {
    config = parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const Error&) {
    return 0;
  }
  if (!config.is_object()) return 0;
  for (const plan::ConfigField& f : plan::config_fields()) {
    check(plan::config_field(f.attr) == &f);
    entry(config, f.section, f.key);
  }

  const std::string mode = text(field_value(config, "dataset_mode")).value_or("standard");
  plan::is_compound_mode(mode);
  const std::optional<std::string> tile = text(field_value(config, "tile_name"));
  if (tile) guarded([&] { plan::check_tile_name(*tile); });

  // The block size: an integer or a sequence of integers.
  std::vector<int64_t> block;
  if (const Json* b = field_value(config, "block_size")) {
    if (is_int(*b)) block.push_back(b->get<int64_t>());
    if (b->is_array()) {
      for (const Json& item : *b) {
        if (is_int(item)) block.push_back(item.get<int64_t>());
      }
    }
    guarded([&] { plan::block_size_pair(block); });
  }

  // Without a layout, the HiGLASS layout compress makes from the tile and data_scale, read
  // back as the tiled encoder reads it: the same tile, and the scale when LAI and FPAR share
  // one.
  const Json* layout = field_value(config, "layout");
  const bool no_layout = layout == nullptr || layout->is_null();
  std::optional<std::vector<double>> scales;
  double scale = 1.0;
  if (const Json* s = field_value(config, "data_scale")) {
    if (s->is_array()) {
      std::vector<double> v;
      for (const Json& item : *s) {
        if (is_real(item) && v.size() < 2) v.push_back(item.get<double>());
      }
      scales = std::move(v);
    } else if (is_real(*s)) {
      scale = s->get<double>();
    }
  }
  if (no_layout) {
    guarded([&] {
      const std::optional<Json> made = plan::higlass_layout(mode, tile, scales, scale);
      if (!made) return;
      check(plan::layout_tile(mode, *made) == tile);
      const double lai = scales ? (*scales)[0] : scale, fpar = scales ? (*scales)[1] : scale;
      try {
        check(plan::layout_scale(*made) == lai && lai == fpar);
      } catch (const ValueError&) {
        check(!(lai == fpar));  // refused exactly when the two differ (NaN differs from all)
      }
    });
  } else {  // a layout given as it stands
    guarded([&] { plan::layout_tile(mode, *layout); });
    guarded([&] { plan::layout_scale(*layout); });
  }
  const std::optional<std::string> train_mode = text(field_value(config, "train_mode"));
  const Json* lr_hash = field_value(config, "lr_hash");
  plan::lr_hash_follows_lr(train_mode.value_or(""), lr_hash == nullptr || lr_hash->is_null());

  // The model configuration a chunk trains with holds the train section's sizes (the
  // compressor adds the band count and the block), bounded before anything is allocated.
  if (const auto train = config.find("train"); train != config.end()) {
    if (train->is_object()) {
      Json model = *train;
      if (const Json* n = entry(config, "data", "n_bands")) model["n_bands"] = *n;
      if (block.size() == 1) model["block_size"] = Json::array({block[0], block[0]});
      if (block.size() == 2) model["block_size"] = Json::array({block[0], block[1]});
      guarded([&] {
        const field::FieldConfig f = field::FieldConfig::from_json(model);
        check(f.weight_count() <= field::kMaxParams && f.output_dim() <= field::kMaxOutputDim);
      });
    }
  }
  return 0;
}
