/*
 * Checks when half_mirror makes an FP16 copy and when it hands back the array it was given, told
 * apart by comparing data pointers. Printed lines are captured so that the announcement, or its
 * absence, can be checked too.
 */
#include "zema/encoder/train/stream_tuning.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "zema/base/float16.h"
#include "zema/base/output.h"

namespace zema::encoder {
namespace {

class HalfMirrorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_output_sink([this](std::string_view line) { lines_.emplace_back(line); });
    unsetenv("ZEMAKIT_NATIVE_STREAM_FP16_MIRROR");
  }
  void TearDown() override {
    // The sink captures this fixture, so it has to go before lines_ is destroyed.
    set_output_sink({});
    unsetenv("ZEMAKIT_NATIVE_STREAM_FP16_MIRROR");
  }
  // Starts from floats whatever the type asked for, so the double table holds the same values. 1/3
  // and 1e-3 are inexact as halves and 65504 is the largest finite one, so rounding and range are
  // both tried.
  static HostArray table(Element type) {
    HostArray a = HostArray::allocate(Element::kFloat32, {3, 2});
    const float v[] = {0.0f, 0.5f, 1.0f / 3.0f, -2.0f, 65504.0f, 1e-3f};
    std::copy(std::begin(v), std::end(v), a.as<float>().begin());
    return converted(a, type);
  }
  std::vector<std::string> lines_;
};

TEST_F(HalfMirrorTest, CopiesOtherTypesAsHalvesAndAnnouncesTheCopy) {
  for (Element type : {Element::kFloat32, Element::kFloat64}) {
    const HostArray values = table(type);
    const HostArray mirror = half_mirror(values, [] { return std::nullopt; });
    ASSERT_EQ(mirror.type, Element::kFloat16);
    EXPECT_EQ(mirror.shape, values.shape);
    const HostArray expected = converted(table(Element::kFloat32), Element::kFloat16);
    EXPECT_TRUE(std::equal(mirror.as<uint16_t>().begin(), mirror.as<uint16_t>().end(),
                           expected.as<uint16_t>().begin()));
  }
  // Six halves are 12 bytes, which prints as 0 MB; there is one line for each of the two source
  // types.
  EXPECT_EQ(lines_, std::vector<std::string>(
                        2,
                        "Native CUDA host target mirror: FP16 0 MB (avoids per-batch FP32 "
                        "conversion)"));
}

TEST_F(HalfMirrorTest, KeepsTheValuesWhenNoCopyIsWanted) {
  const HostArray halves = table(Element::kFloat16);
  bool asked = false;
  EXPECT_EQ(half_mirror(halves, [&] { return asked = true, std::nullopt; }).data, halves.data);
  EXPECT_FALSE(asked);  // half values need no settings read
  const HostArray floats = table(Element::kFloat32);
  // The copy needs 12 bytes, but a quarter of the 40 available is 10.
  EXPECT_EQ(half_mirror(floats, [] { return std::optional<int64_t>(40); }).data, floats.data);
  setenv("ZEMAKIT_NATIVE_STREAM_FP16_MIRROR", "off", 1);
  EXPECT_EQ(half_mirror(floats, [] { return std::nullopt; }).data, floats.data);
  EXPECT_TRUE(lines_.empty());
}

}  // namespace
}  // namespace zema::encoder
