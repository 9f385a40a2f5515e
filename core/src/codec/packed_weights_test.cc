/*
 * Checks that a PackedWeights views the caller's bytes without copying, keeps them alive, decodes
 * to known floats, and raises the expected error type for bad descriptions.
 */
#include "zema/codec/packed_weights.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zema/base/error.h"

namespace zema::codec {
namespace {

TEST(PackedWeights, SharesThePayloadAndDecodesLikeTheCpuPath) {
  auto raw = std::make_shared<const std::string>("\x02\x04\x06\x08\x00\x3c", 6);
  // The four int8 values are divided by their group's scale: 2/2, 4/2, 6/4 and 8/4. The last two
  // bytes are the half float 0x3c00, which is 1. Five floats take 20 bytes, and three segments of
  // five words make 15.
  const Json info = parse_json(R"({"mode": "int8_per_tensor_f16dec", "sizes": [2, 2],
                                   "scales": [2.0, 4.0], "decoder_size": 1})");
  PackedWeights p = packed_weights(raw, info);
  EXPECT_EQ(p.raw.data(), raw->data());  // a view, not a copy
  EXPECT_EQ(p.count, 5u);
  EXPECT_EQ(p.nbytes(), 20u);
  EXPECT_EQ(p.recipe.size(), 15u);
  EXPECT_EQ(p.info, info);
  EXPECT_THAT(p.decode(), ::testing::ElementsAre(1.0f, 2.0f, 1.5f, 2.0f, 1.0f));
  raw.reset();  // the value keeps the bytes alive on its own
  EXPECT_THAT(p.decode(), ::testing::ElementsAre(1.0f, 2.0f, 1.5f, 2.0f, 1.0f));
}

TEST(PackedWeights, RefusalsAreTheRecipeErrors) {
  auto raw = std::make_shared<const std::string>("abc");
  EXPECT_THROW(packed_weights(raw, parse_json(R"({"mode": "int16", "scale": 1})")), ValueError);
  EXPECT_THROW(packed_weights(raw, parse_json(R"({"mode": "int8"})")), KeyError);
  EXPECT_THROW(packed_weights(raw, parse_json(R"({"mode": "int8_per_tensor", "sizes": [3]})")),
               KeyError);
}

}  // namespace
}  // namespace zema::codec
