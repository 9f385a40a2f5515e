#include "zema/render/sample_grid.h"

#include <gtest/gtest.h>

#include <numeric>

#include "testing/test_util.h"

namespace zema::render {
namespace {

// Each row's values were taken from numpy: np.round(np.linspace(first, last, count)).
struct LinspaceCase {
  int64_t first, last, count;
  std::vector<int64_t> head;  // the first positions
  std::vector<int64_t> tail;  // the last positions
  int64_t sum;                // all positions, summed
};

class Linspace : public testing::TestWithParam<LinspaceCase> {};

TEST_P(Linspace, MatchesNumpy) {
  const LinspaceCase& c = GetParam();
  const std::vector<int64_t> got = linspace_indices(c.first, c.last, c.count);
  ASSERT_EQ(got.size(), static_cast<size_t>(c.count));
  EXPECT_EQ(std::vector<int64_t>(got.begin(), got.begin() + c.head.size()), c.head);
  EXPECT_EQ(std::vector<int64_t>(got.end() - c.tail.size(), got.end()), c.tail);
  EXPECT_EQ(std::accumulate(got.begin(), got.end(), int64_t{0}), c.sum);
}

INSTANTIATE_TEST_SUITE_P(
    Grids, Linspace,
    testing::Values(LinspaceCase{0, 5, 3, {0, 2, 5}, {5}, 7},  // 2.5 goes to the even 2
                    LinspaceCase{0, 10, 4, {0, 3, 7, 10}, {10}, 20},
                    LinspaceCase{0, 2048, 1025, {0, 2, 4, 6}, {2046, 2048}, 1049600},
                    LinspaceCase{0, 9999, 2000, {0, 5, 10}, {9994, 9999}, 9999000},
                    LinspaceCase{7, 1006, 300, {7, 10, 14, 17}, {1003, 1006}, 151950},
                    LinspaceCase{3, 3, 4, {3, 3, 3, 3}, {3}, 12},
                    LinspaceCase{0, 0, 1, {0}, {0}, 0},
                    LinspaceCase{4, 9, 1, {4}, {4}, 4},  // one sample is the first
                    LinspaceCase{0, -1, 0, {}, {}, 0}));

TEST(Linspace, StepsAsNumpyDoesNotAsExactFractions) {
  // 47 * (3 / 94) is 1.4999999999999998 in doubles, so numpy gives 1 where 47 * 3 / 94
  // would round to 2.
  EXPECT_EQ(linspace_indices(0, 3, 95)[47], 1);
  EXPECT_EQ(linspace_indices(0, 7, 111)[55], 3);
}

TEST(Linspace, RefusesANegativeCount) {
  EXPECT_EQ(testutil::message_of<ValueError>([] { linspace_indices(0, 4, -1); }),
            "Number of samples, -1, must be non-negative.");
}

}  // namespace
}  // namespace zema::render
