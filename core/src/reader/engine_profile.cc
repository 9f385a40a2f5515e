/*
 * Guards the native engine's inputs and keeps the books of its decoder pool. The profile check
 * gathers what the engine can't interpret into one error, while the query checks stop at the first
 * bad argument and name it with its value. The ledger counts uploads by the form they took, and a
 * small search picks the pool slot that has been idle longest.
 */
#include "zema/reader/engine_profile.h"

#include <algorithm>

#include "zema/base/error.h"

namespace zema::reader {
std::vector<std::string> native_profile_problems(const NativeProfileFields& f) {
  std::vector<std::string> problems;
  if (f.type != "ZEMANetwork") problems.push_back("model type '" + f.type + "'");
  if (f.spatial_dims != "2") problems.push_back("spatial_dims=" + f.spatial_dims);
  // Compares the integer form but reports the original text: 3.0 with integer form 3 passes, and
  // 1.5 with integer form 1 is reported as 1.5. An absent norm_mode is accepted.
  if (f.norm_mode && f.norm_mode->integer_text != "3") {
    problems.push_back("norm_mode=" + f.norm_mode->value_text);
  }
  if (f.enable_deformation) problems.push_back("deformation network");
  if (f.temporal_mode != "hash3d") problems.push_back("temporal_mode='" + f.temporal_mode + "'");
  return problems;
}

void check_native_profile(const NativeProfileFields& fields) {
  std::vector<std::string> problems = native_profile_problems(fields);
  if (problems.empty()) return;
  std::string joined;
  for (size_t i = 0; i < problems.size(); ++i) {
    if (i > 0) joined += ", ";
    joined += problems[i];
  }
  throw NativeCapabilityError("Native V1 cannot interpret " + joined +
                              "; this native-only build supports norm_mode=3 hash3d models only.");
}

std::string native_config_json(const Json& config) { return dump_json(config); }


void check_point_query_shape(std::span<const int64_t> shape) {
  // Only the second dimension is fixed, so zero rows pass.
  if (shape.size() == 2 && shape[1] == 3) return;
  std::string text = "(";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(shape[i]);
  }
  // Writes a single dimension as Python prints a one-element tuple, "(6,)".
  if (shape.size() == 1) text += ",";
  text += ")";
  throw ValueError("coords must be an array of N rows of (x, y, t), shape (N, 3); got shape " +
                   text);
}

void check_window_query(int64_t off_c, int64_t off_r, double div_w, double div_h, int64_t width,
                        int64_t n) {
  auto refuse = [](const std::string& what) { throw ValueError("Invalid window query: " + what); };
  if (off_c < 0) refuse("off_c=" + std::to_string(off_c) + " must not be negative");
  if (off_r < 0) refuse("off_r=" + std::to_string(off_r) + " must not be negative");
  // The finite test is needed for NaN, since NaN <= 0.0 is false and would slip through.
  if (!std::isfinite(div_w) || div_w <= 0.0) {
    refuse("divW=" + json_float_text(div_w) + " must be a positive finite number");
  }
  if (!std::isfinite(div_h) || div_h <= 0.0) {
    refuse("divH=" + json_float_text(div_h) + " must be a positive finite number");
  }
  if (width < 1) refuse("width=" + std::to_string(width) + " must be at least 1");
  if (n < 0) refuse("n=" + std::to_string(n) + " must not be negative");
}

void DecoderPoolLedger::book_upload(bool packed, bool quantized, int64_t nbytes) {
  if (quantized) ++quantized_uploads;
  // A packed upload that was not quantized is a fallback; an unpacked one only adds to the totals.
  if (packed && !quantized) ++quantized_fallbacks;
  uploaded_bytes += nbytes;
  ++uploads;
}

size_t least_recently_used(std::span<const int64_t> last_used) {
  // min_element returns the first of equal minima, so {3, 0, 0, 5} gives 1. An empty span gives 0,
  // which is not a valid index, so the caller has to rule that out.
  return static_cast<size_t>(std::min_element(last_used.begin(), last_used.end()) -
                             last_used.begin());
}

}  // namespace zema::reader
