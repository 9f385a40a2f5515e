/*
 * Tests the profile check and the JSON dump of a configuration. A table of configurations runs
 * through validate_native_config and is compared with the full error message, while separate tests
 * cover values that cannot be converted to integers and the exact text of native_config_json.
 */
#include "zema/engine/native_profile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/test_util.h"
#include "zema/base/error.h"

namespace zema::engine {
namespace {

using ::testing::HasSubstr;
using testutil::message_of;

// Fixed end of the refusal message; the test puts the prefix and the case's problem list in front
// of it.
constexpr const char* kFrame = "; this native-only build supports norm_mode=3 hash3d models only.";

// ---- profile ----

struct ProfileCase {
  const char* name;
  const char* config;    // JSON object
  const char* problems;  // joined problem list, "" when inside the profile
};

class NativeProfileTest : public ::testing::TestWithParam<ProfileCase> {};

TEST_P(NativeProfileTest, ReportsEveryProblemInOrder) {
  const ProfileCase& c = GetParam();
  const Json config = parse_json(c.config);
  // An empty expected list means the configuration has to be accepted. Otherwise the whole message
  // is compared, so separators and order count too.
  if (*c.problems == '\0') {
    EXPECT_NO_THROW(validate_native_config(config));
    return;
  }
  EXPECT_EQ(message_of<NativeCapabilityError>([&] { validate_native_config(config); }),
            std::string("Native V1 cannot interpret ") + c.problems + kFrame);
}

// Numbers are cut before they are compared: 3.0 gives 3 and 2.7 gives 2, so both pass. The list
// [0] is true because it is not empty, whatever its element. The all_five case gives its keys in
// another order than the report, which shows that the checks and not the input set the order.
INSTANTIATE_TEST_SUITE_P(
    Cases, NativeProfileTest,
    ::testing::Values(
        ProfileCase{"defaults", "{}", ""},
        ProfileCase{"norm_mode_null", R"({"norm_mode": null})", ""},
        ProfileCase{"converted_numbers", R"({"norm_mode": 3.0, "spatial_dims": 2.7})", ""},
        ProfileCase{"integer_texts", R"({"norm_mode": " 3", "spatial_dims": "2"})", ""},
        ProfileCase{"type_and_dims", R"({"type": "Other", "spatial_dims": 3})",
                    "model type 'Other', spatial_dims=3"},
        ProfileCase{"norm_mode_keeps_value_text", R"({"norm_mode": 1.5})", "norm_mode=1.5"},
        ProfileCase{"deformation_by_truth", R"({"enable_deformation": [0]})",
                    "deformation network"},
        ProfileCase{"python_text_forms", R"({"type": null, "temporal_mode": ["a", 1.0]})",
                    "model type 'None', temporal_mode='['a', 1.0]'"},
        ProfileCase{"all_five",
                    R"({"temporal_mode": "latent", "type": "X", "enable_deformation": 1,
                        "norm_mode": 2, "spatial_dims": 1})",
                    "model type 'X', spatial_dims=1, norm_mode=2, deformation network, "
                    "temporal_mode='latent'"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NativeProfile, ConversionErrorsAreInt) {
  EXPECT_EQ(message_of<ValueError>(
                [] { validate_native_config(parse_json(R"({"spatial_dims": "two"})")); }),
            "invalid literal for int() with base 10: 'two'");
  // A list is the wrong type rather than a bad literal, hence TypeError here and ValueError above.
  EXPECT_THAT(
      message_of<TypeError>([] { validate_native_config(parse_json(R"({"norm_mode": [3]})")); }),
      HasSubstr("not 'list'"));
  // The conversion comes at its own check: a problem found before it is not reported.
  EXPECT_THROW(validate_native_config(parse_json(R"({"type": "X", "spatial_dims": NaN})")),
               ValueError);
}

TEST(NativeProfileConfigJson, MatchesPythonDefaultDumps) {
  // Keys have to come out in the order they are set here; sorted keys would put block_size first.
  // The two UTF-8 bytes of the label become one escape.
  Json config = Json::object();
  config["type"] = "ZEMANetwork";
  config["xy_per_level_scale"] = 1.5;
  config["block_size"] = Json::array({1, 1});
  config["label"] = "\xc3\xa9";  // é, escaped as Python does by default
  config["enable_deformation"] = false;
  EXPECT_EQ(native_config_json(config),
            "{\"type\": \"ZEMANetwork\", \"xy_per_level_scale\": 1.5, \"block_size\": [1, 1], "
            "\"label\": \"\\u00e9\", \"enable_deformation\": false}");
}

}  // namespace
}  // namespace zema::engine
