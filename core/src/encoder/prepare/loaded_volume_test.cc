/*
 * Runs the in-place repair on float, half and double data and compares both the repaired values
 * and the pixel mask. The float and half tests share one small input and one expected mask; the
 * double test uses a volume large enough to be split between tasks. The last test covers a mask of
 * the wrong length.
 */
#include "zema/encoder/prepare/loaded_volume.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "zema/base/error.h"
#include "zema/base/float16.h"

namespace zema::encoder {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// Three pixels of two bands: clean, NaN in band 1, +inf and -inf.
const std::vector<float> kValues = {0.25f, 0.5f, 0.75f, std::nanf(""), kInf, -kInf};
const std::vector<uint8_t> kMask = {0, 1, 1};

TEST(LoadedVolumeTest, Float32FlagsPixelsAndRepairsLikeNanToNum) {
  std::vector<float> v = kValues;
  // Filled with 7 so that a flag left unwritten for the clean pixel would fail the comparison.
  std::vector<uint8_t> mask(3, 7);
  mask_nonfinite_in_place(io::FrameType::kFloat32, v.data(), 3, 2, mask);
  EXPECT_EQ(mask, kMask);
  const float big = std::numeric_limits<float>::max();
  // Whole vectors can be compared because no NaN is left; a NaN would be unequal even to itself.
  EXPECT_EQ(v, (std::vector<float>{0.25f, 0.5f, 0.75f, 0.0f, big, -big}));
}

TEST(LoadedVolumeTest, Float16BitPatterns) {
  std::vector<uint16_t> v;
  for (float x : kValues) v.push_back(float_to_half(x));
  std::vector<uint8_t> mask(3);
  mask_nonfinite_in_place(io::FrameType::kFloat16, v.data(), 3, 2, mask);
  EXPECT_EQ(mask, kMask);
  EXPECT_EQ(half_to_float(v[2]), 0.75f);
  // Compares bits, so a negative zero (0x8000) would fail here.
  EXPECT_EQ(v[3], 0);
  EXPECT_EQ(half_to_float(v[4]), 65504.0f);
  EXPECT_EQ(half_to_float(v[5]), -65504.0f);
}

TEST(LoadedVolumeTest, ManyPixelsAcrossWorkers) {
  // More than the 65536-pixel grain of the scan, so TBB can split the range.
  const int64_t n = 300000;
  std::vector<double> v(static_cast<size_t>(n), 1.0);
  for (int64_t i = 0; i < n; i += 7) v[static_cast<size_t>(i)] = std::nan("");
  std::vector<uint8_t> mask(static_cast<size_t>(n));
  mask_nonfinite_in_place(io::FrameType::kFloat64, v.data(), n, 1, mask);
  for (int64_t i = 0; i < n; ++i) {
    ASSERT_EQ(mask[static_cast<size_t>(i)], i % 7 == 0 ? 1 : 0) << i;
    ASSERT_EQ(v[static_cast<size_t>(i)], i % 7 == 0 ? 0.0 : 1.0) << i;
  }
}

TEST(LoadedVolumeTest, MaskSizeMustMatch) {
  std::vector<float> v(4);
  std::vector<uint8_t> mask(3);
  // Four one-band pixels against three flags.
  EXPECT_THROW(mask_nonfinite_in_place(io::FrameType::kFloat32, v.data(), 4, 1, mask), ValueError);
}

}  // namespace
}  // namespace zema::encoder
