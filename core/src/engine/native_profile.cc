/*
 * Decides whether a model configuration lies inside the profile that the native engine can run.
 * The settings that matter are first read into text and truth values, then compared with the
 * supported ones, and the mismatches are joined into a single NativeCapabilityError. Conversion
 * errors surface during the reading step, before any mismatch is listed.
 */
#include "zema/engine/native_profile.h"

#include "zema/base/error.h"
#include "zema/base/number_text.h"

namespace zema::engine {
namespace {

constexpr IntWording kIntWording{
    .not_a_number = "int() argument must be a string, a bytes-like object or a real number, not ",
    .too_large = "{} does not fit 64 bits",
    .float_too_large = "{} does not fit 64 bits",
};

// Null stands for a missing key and for a configuration that is no object, so both leave the
// field's default in place. The pointer refers into config.
const Json* entry(const Json& config, const char* key) {
  if (!config.is_object()) return nullptr;
  auto it = config.find(key);
  return it == config.end() ? nullptr : &*it;
}

std::string int_text(const Json& value) { return std::to_string(int_of_json(value, kIntWording)); }

}  // namespace

NativeProfileFields native_profile_fields(const Json& config) {
  NativeProfileFields f;
  if (const Json* v = entry(config, "type")) f.type = json_str(*v);
  if (const Json* v = entry(config, "spatial_dims")) f.spatial_dims = int_text(*v);
  // A null norm_mode counts as absent, whereas a null type is converted and becomes the text None.
  if (const Json* v = entry(config, "norm_mode"); v != nullptr && !v->is_null()) {
    f.norm_mode = NativeProfileFields::NormMode{json_str(*v), int_text(*v)};
  }
  if (const Json* v = entry(config, "enable_deformation")) f.enable_deformation = json_truthy(*v);
  if (const Json* v = entry(config, "temporal_mode")) f.temporal_mode = json_str(*v);
  return f;
}

// The order of these checks fixes the order in the message, whatever the key order of the
// configuration.
std::vector<std::string> native_profile_problems(const NativeProfileFields& f) {
  std::vector<std::string> problems;
  if (f.type != "ZEMANetwork") problems.push_back("model type '" + f.type + "'");
  if (f.spatial_dims != "2") problems.push_back("spatial_dims=" + f.spatial_dims);
  // The integer text decides, the value text is reported: 1.5 converts to 1, fails, and appears as
  // norm_mode=1.5.
  if (f.norm_mode && f.norm_mode->integer_text != "3") {
    problems.push_back("norm_mode=" + f.norm_mode->value_text);
  }
  if (f.enable_deformation) problems.push_back("deformation network");
  if (f.temporal_mode != "hash3d") problems.push_back("temporal_mode='" + f.temporal_mode + "'");
  return problems;
}

void check_native_profile(const NativeProfileFields& fields) {
  const std::vector<std::string> problems = native_profile_problems(fields);
  if (problems.empty()) return;
  std::string joined;
  for (size_t i = 0; i < problems.size(); ++i) {
    if (i > 0) joined += ", ";
    joined += problems[i];
  }
  throw NativeCapabilityError("Native V1 cannot interpret " + joined +
                              "; this native-only build supports norm_mode=3 hash3d models only.");
}

void validate_native_config(const Json& config) {
  check_native_profile(native_profile_fields(config));
}

std::string native_config_json(const Json& config) { return dump_json(config); }

}  // namespace zema::engine
