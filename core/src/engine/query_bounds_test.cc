/*
 * Tests which point shapes and window queries are accepted, and that a refusal names the offending
 * shape or field.
 */
#include "zema/engine/query_bounds.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "testing/test_util.h"
#include "zema/base/error.h"

namespace zema::engine {
namespace {

using ::testing::HasSubstr;
using testutil::message_of;

TEST(EngineQueryBounds, PointShape) {
  // Zero rows are fine as long as there are three columns.
  const int64_t good[] = {0, 3};
  EXPECT_NO_THROW(check_point_query_shape(good));
  // Six numbers would fill two rows, but a flat shape is still refused.
  const int64_t flat[] = {6};
  EXPECT_EQ(message_of<ValueError>([&] { check_point_query_shape(flat); }),
            "coords must be an array of N rows of (x, y, t), shape (N, 3); got shape (6,)");
  const int64_t wide[] = {5, 4};
  EXPECT_THAT(message_of<ValueError>([&] { check_point_query_shape(wide); }), HasSubstr("(5, 4)"));
}

TEST(EngineQueryBounds, Window) {
  auto window = [](int64_t c, int64_t r, double dw, double dh, int64_t w, int64_t n) {
    return WindowQuery{.off_c = c, .off_r = r, .div_w = dw, .div_h = dh, .width = w, .n = n};
  };
  EXPECT_NO_THROW(check_window_query(window(0, 0, 64.0, 64.0, 8, 0)));
  // Each entry breaks one field of an otherwise valid query, so the expected text has to come from
  // that field's check.
  const std::pair<WindowQuery, const char*> bad[] = {
      {window(-1, 0, 64.0, 64.0, 8, 64), "off_c=-1"},
      {window(0, -2, 64.0, 64.0, 8, 64), "off_r=-2"},
      {window(0, 0, 0.0, 64.0, 8, 64), "divW=0.0"},
      {window(0, 0, 64.0, std::nan(""), 8, 64), "divH=NaN"},
      {window(0, 0, 64.0, 64.0, 0, 64), "width=0"},
      {window(0, 0, 64.0, 64.0, 8, -8), "n=-8"},
  };
  for (const auto& [q, word] : bad) {
    EXPECT_THAT(message_of<ValueError>([&] { check_window_query(q); }), HasSubstr(word));
  }
}

}  // namespace
}  // namespace zema::engine
