// Sizing helpers for configuring a neural field by hand: a hash-grid layout proposed from the
// image size, frame count and GPU memory, and the time-grid span and smoothing epsilon that
// follow from a start date. Both print their report lines through zema::print_line while they
// compute. Hash sizes are base-2 logarithms of table entry counts. Stateless; any thread.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "zema/base/error.h"

namespace zema::plan {

// The proposed layout; the three temporal hash sizes are one value.
struct ZmcConfig {
  int64_t n_levels = 0;
  int64_t base_resolution = 0;
  double per_level_scale = 1.0;  // rounded to 4 decimals
  int64_t xy_hash_size = 0;
  int64_t t_hash_size = 0;
};

// Arguments of suggest_zmc_config, with their defaults.
struct ZmcInputs {
  int64_t width = 0;               // image width, pixels
  int64_t height = 0;              // image height, pixels
  int64_t num_timestamps = 0;      // frames
  int64_t base_resolution = 256;   // resolution of the coarsest level
  int64_t n_levels = 8;            // number of levels
  double valid_pixel_ratio = 0.5;  // expected share of valid pixels
  int64_t gpu_mem_gb = 24;         // GPU memory; bounds the spatial table
};

// Proposes a layout and prints the report. Throws ZeroDivisionError for a base resolution of 0
// with more than one level, ValueError("math domain error") when the pixel or entry estimate
// is not positive; lines printed before the failure stay printed.
ZmcConfig suggest_zmc_config(const ZmcInputs& in);

// The result dictionary as Python prints it: {'n_levels': 8, ..., 'yt_hash_size': 21}.
std::string zmc_config_text(const ZmcConfig& c);

// A number as the caller passed it: integers stay exact, and `text` is how it prints.
struct Number {
  bool is_int = false;
  int64_t i = 0;     // when is_int
  double d = 0.0;    // when !is_int
  std::string text;  // Python's str() of the value

  static Number of_int(int64_t v);
  static Number of_real(double v);
  double real() const { return is_int ? static_cast<double>(i) : d; }
};

struct TimeParams {
  std::string end_date;  // "%Y-%m-%d"
  double eps = 0.0;      // smoothing interval in normalised time
};

// Finest cell count, span, end date and epsilon of a multi-resolution time grid; prints the
// report. Throws ValueError for a start date that does not match "%Y-%m-%d" and
// OverflowError for an end outside the years 1 to 9999, both before any line.
TimeParams calculate_time_params(std::string_view start_date, const Number& base_res,
                                 const Number& n_levels, const Number& scale,
                                 const Number& days_per_cell = Number::of_real(5.0),
                                 const Number& smooth_interval_days = Number::of_real(1.0));

}  // namespace zema::plan
