/*
 * Checks the shape of point queries and the fields of window queries, and throws a ValueError that
 * names the first offending value.
 */
#include "zema/engine/query_bounds.h"

#include <cmath>
#include <string>

#include "zema/base/error.h"
#include "zema/base/json.h"

namespace zema::engine {

void check_point_query_shape(std::span<const int64_t> shape) {
  if (shape.size() == 2 && shape[1] == 3) return;
  std::string text = "(";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(shape[i]);
  }
  // A single dimension gets the trailing comma of a Python tuple, as in (6,).
  if (shape.size() == 1) text += ",";
  text += ")";
  throw ValueError("coords must be an array of N rows of (x, y, t), shape (N, 3); got shape " +
                   text);
}

void check_window_query(const WindowQuery& q) {
  auto refuse = [](const std::string& what) { throw ValueError("Invalid window query: " + what); };
  if (q.off_c < 0) refuse("off_c=" + std::to_string(q.off_c) + " must not be negative");
  if (q.off_r < 0) refuse("off_r=" + std::to_string(q.off_r) + " must not be negative");
  // NaN <= 0.0 is false, so the sign test alone would let NaN through, and infinity as well.
  if (!std::isfinite(q.div_w) || q.div_w <= 0.0) {
    refuse("divW=" + json_float_text(q.div_w) + " must be a positive finite number");
  }
  if (!std::isfinite(q.div_h) || q.div_h <= 0.0) {
    refuse("divH=" + json_float_text(q.div_h) + " must be a positive finite number");
  }
  if (q.width < 1) refuse("width=" + std::to_string(q.width) + " must be at least 1");
  // Zero is allowed here, unlike for width.
  if (q.n < 0) refuse("n=" + std::to_string(q.n) + " must not be negative");
}

}  // namespace zema::engine
