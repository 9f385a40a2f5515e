// The set-up the engine and encoder tests share around the fake trainers: a small model
// configuration, and a provider that builds one test's own trainer class.
#pragma once

#include <memory>
#include <string>

#include "testing/fake_trainer.h"
#include "zema/base/json.h"
#include "zema/engine/device.h"

namespace zema::testing {

// A small native model; `hash_size` (both grids) and `xy_levels` set how much it holds.
inline Json small_model_config(int n_bands, int hash_size = 10, int xy_levels = 3) {
  return {{"type", "ZEMANetwork"},        {"n_bands", n_bands},
          {"xy_hash_size", hash_size},    {"xy_base_resolution", 4},
          {"xy_n_levels", xy_levels},     {"xy_per_level_scale", 2.0},
          {"xy_features_per_level", 2},   {"t_hash_size", hash_size},
          {"t_base_resolution", 2},       {"t_n_levels", 2},
          {"t_per_level_scale", 2.0},     {"t_features_per_level", 2},
          {"decoder_hidden", 16},         {"n_hidden_layers", 1}};
}

// Builds a Trainer (a FakeTrainer subclass) from one shared script on every device and keeps
// the last one built; no decoders.
template <class Trainer>
class RecordingProvider : public engine::DeviceProvider {
 public:
  bool available() const override { return true; }
  std::unique_ptr<engine::DeviceTrainer> make_trainer(engine::Device,
                                                      const std::string& json) override {
    auto t = std::make_unique<Trainer>(script, json);
    last = t.get();
    return t;
  }
  std::unique_ptr<engine::DeviceDecoder> make_decoder(engine::Device,
                                                      const std::string&) override {
    return nullptr;
  }
  TrainerScriptPtr script = std::make_shared<TrainerScript>();
  Trainer* last = nullptr;
};

}  // namespace zema::testing
