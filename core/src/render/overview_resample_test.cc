/*
 * Checks grid gathering against a plain loop and the two flag functions against literal results.
 */
#include "zema/render/overview_resample.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "zema/base/error.h"

namespace zema::render {
namespace {

TEST(GatherGridTest, PicksEveryPairAgainstScalarLoop) {
  const int64_t h = 7, w = 9, c = 3;
  std::vector<float> src(h * w * c);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<float>(i) * 0.5f;
  // Row 2 appears twice and the columns are unsorted: lists need only be in range.
  const std::vector<int64_t> rows{0, 2, 2, 6}, cols{8, 0, 4};
  std::vector<float> out(rows.size() * cols.size() * c);
  gather_grid_into(src.data(), h, w, c, rows, cols, out.data());
  for (size_t i = 0; i < rows.size(); ++i) {
    for (size_t j = 0; j < cols.size(); ++j) {
      for (int64_t k = 0; k < c; ++k) {
        EXPECT_EQ(out[(i * cols.size() + j) * c + k], src[(rows[i] * w + cols[j]) * c + k]);
      }
    }
  }
  // 7 is one past the last row and -1 lies before the first column, so both ends of the check are
  // covered.
  const std::vector<int64_t> bad{7};
  EXPECT_THROW(gather_grid_into(src.data(), h, w, c, bad, cols, out.data()), IndexError);
  EXPECT_THROW(gather_grid_into(src.data(), h, w, c, rows, std::vector<int64_t>{-1}, out.data()),
               IndexError);
}

TEST(GridFlagsTest, InvalidAtGridAndNonFinite) {
  const int64_t h = 4, w = 5;
  std::vector<char> valid(h * w, 1);
  // The one invalid pixel is row 1, column 3, the first pair of the grid, so only the first flag
  // is set.
  valid[1 * w + 3] = 0;
  const std::vector<int64_t> rows{1, 3}, cols{3, 0};
  std::vector<char> out(4, 9);
  invalid_at_grid_into(reinterpret_cast<const bool*>(valid.data()), h, w, rows, cols,
                       reinterpret_cast<bool*>(out.data()));
  EXPECT_EQ(out, (std::vector<char>{1, 0, 0, 0}));

  // Six pixels of two bands; a NaN or infinity in either band flags the whole pixel, as in (4,
  // inf).
  const std::vector<float> vals{1, 2, NAN, 3, 4, INFINITY, 0, 0, -INFINITY, 5, 6, 7};
  std::vector<char> flags(6, 9);
  nonfinite_flags_into(vals.data(), 6, 2, reinterpret_cast<bool*>(flags.data()));
  EXPECT_EQ(flags, (std::vector<char>{0, 1, 1, 0, 1, 0}));
}

}  // namespace
}  // namespace zema::render
