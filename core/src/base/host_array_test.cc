/*
 * Checks that allocation gives zeroed memory of the right size, and that conversion truncates,
 * tests for nonzero or rounds as the target type requires. Converting to the same type shares
 * memory, while a real conversion gets its own.
 */
#include "zema/base/host_array.h"

#include <gtest/gtest.h>

#include "zema/base/float16.h"

namespace zema {
namespace {

TEST(HostArray, AllocatesZeroedStorageOfItsOwn) {
  HostArray a = HostArray::allocate(Element::kFloat32, {2, 3});
  ASSERT_TRUE(a.is_set());
  EXPECT_EQ(a.size(), 6);
  EXPECT_EQ(a.bytes(), 24u);
  for (float v : a.as<float>()) EXPECT_EQ(v, 0.0f);
  EXPECT_FALSE(HostArray{}.is_set());
}

TEST(HostArray, ConvertsAsNumpyAstypeDoes) {
  HostArray a = HostArray::allocate(Element::kFloat64, {4});
  // All four values have exact half forms, 65504 being the largest finite one, so the checks after
  // the trip through float16 can demand equality.
  auto in = a.as<double>();
  in[0] = -1.75;
  in[1] = 0.0;
  in[2] = 2.5;
  in[3] = 65504.0;

  HostArray same = converted(a, Element::kFloat64);
  EXPECT_EQ(same.data, a.data);  // no copy when the type already fits

  HostArray flags = converted(a, Element::kBool);
  EXPECT_EQ(std::vector<uint8_t>(flags.as<uint8_t>().begin(), flags.as<uint8_t>().end()),
            (std::vector<uint8_t>{1, 0, 1, 1}));
  HostArray ints = converted(a, Element::kInt32);
  EXPECT_EQ(ints.as<int32_t>()[0], -1);  // toward zero
  HostArray halves = converted(a, Element::kFloat16);
  EXPECT_EQ(half_to_float(halves.as<uint16_t>()[2]), 2.5f);
  EXPECT_EQ(half_to_float(halves.as<uint16_t>()[3]), 65504.0f);
  HostArray back = converted(halves, Element::kFloat32);
  EXPECT_EQ(back.as<float>()[0], -1.75f);
  EXPECT_NE(back.data, a.data);
}

}  // namespace
}  // namespace zema
