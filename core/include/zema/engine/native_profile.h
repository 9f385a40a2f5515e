// The "Native V1" profile: the model configurations the native engine interprets, checked by
// every adapter before it builds anything, and the configuration text that every device of
// one adapter (and the shared decoder pool) receives.
// Stateless functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "zema/base/json.h"

namespace zema::engine {

// The profile entries of a model configuration in text form, as Python's str(), int() and
// bool() see them. Defaults are those of an absent key. The bindings fill it from a Python
// dict with Python's own conversions; C++ callers use native_profile_fields.
struct NativeProfileFields {
  // Text form of "type"; must be "ZEMANetwork".
  std::string type = "ZEMANetwork";
  // Decimal text of "spatial_dims" converted to an integer; must be "2".
  std::string spatial_dims = "2";
  // Set when "norm_mode" is present and not null.
  struct NormMode {
    std::string value_text;    // text form of the value itself, used in the message
    std::string integer_text;  // decimal text of the value converted to an integer
  };
  std::optional<NormMode> norm_mode;
  // Truth value of "enable_deformation"; must be false.
  bool enable_deformation = false;
  // Text form of "temporal_mode"; must be "hash3d".
  std::string temporal_mode = "hash3d";
};

// The profile entries of `config` (a JSON object) with Python's conversions of JSON values.
// A value int() refuses raises int()'s own error at its key, in the check order below.
NativeProfileFields native_profile_fields(const Json& config);

// Every violation, in the fixed order type, spatial_dims, norm_mode, deformation,
// temporal_mode. Empty when the configuration is inside the profile.
std::vector<std::string> native_profile_problems(const NativeProfileFields& fields);

// Throws NativeCapabilityError listing every problem at once; returns when there is none.
void check_native_profile(const NativeProfileFields& fields);

// check_native_profile(native_profile_fields(config)).
void validate_native_config(const Json& config);

// The configuration as the engine and the pool receive it: json.dumps' default form
// (", " and ": " separators, insertion order, non-ASCII escaped). The pool compares these
// texts character for character, so this is the one place they are made.
std::string native_config_json(const Json& config);

}  // namespace zema::engine
