/*
 * Tests the three narrow_positions overloads at and beyond the edges of the 32-bit range, and
 * their check of the output size.
 */
#include "zema/engine/pool_positions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "zema/base/error.h"

namespace zema::engine {
namespace {

TEST(PositionsTest, RefusesWhatWouldWrap) {
  std::vector<uint32_t> out(3);
  // 4294967295 is 2^32 - 1, the largest position that still fits.
  std::vector<int64_t> ok = {0, 7, 4294967295};
  narrow_positions(std::span<const int64_t>(ok), out);
  EXPECT_EQ(out, (std::vector<uint32_t>{0, 7, 4294967295u}));

  std::vector<uint32_t> one(1);
  // The nearest integers outside the range, one at each end.
  for (int64_t bad : {int64_t{4294967296}, int64_t{-1}}) {
    std::vector<int64_t> v = {bad};
    try {
      narrow_positions(std::span<const int64_t>(v), one);
      ADD_FAILURE() << bad;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()),
                "global_indices must lie in [0, 2^32), got " + std::to_string(bad));
    }
  }
  std::vector<uint64_t> big = {uint64_t{1} << 40};
  EXPECT_THROW(narrow_positions(std::span<const uint64_t>(big), one), ValueError);
  std::vector<double> reals = {3.9, 4294967296.0, std::nan("")};
  std::vector<double> first = {3.9};
  narrow_positions(std::span<const double>(first), one);
  EXPECT_EQ(one[0], 3u);  // cut toward zero like an integer conversion
  // Starts at 1 because 3.9 is valid and was tested above; 2^32 and NaN remain.
  for (size_t i = 1; i < reals.size(); ++i) {
    std::vector<double> v = {reals[i]};
    EXPECT_THROW(narrow_positions(std::span<const double>(v), one), ValueError);
  }
  // All three positions are valid, so only the single output slot can cause this error.
  EXPECT_THROW(narrow_positions(std::span<const int64_t>(ok), one), ValueError);  // sizes
}

}  // namespace
}  // namespace zema::engine
