/*
 * Derives grid and hash-table sizes from image dimensions, and an end date from a start date,
 * printing each derivation as a text report. The two public calculations are independent and keep
 * no state between calls. suggest_zmc_config prints each section as its numbers become known, so
 * failing input leaves the earlier sections printed, while calculate_time_params finishes its
 * arithmetic first and prints nothing if it throws. The helpers reproduce Python's conversions,
 * rounding and error messages, so changing one changes both the report text and the exceptions
 * callers see.
 */
#include "zema/plan/field_sizing.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "zema/base/error.h"
#include "zema/base/json.h"
#include "zema/base/number_text.h"
#include "zema/base/output.h"
#include "zema/format/dates.h"

namespace zema::plan {
namespace {

// Digits of an integral value with a comma between groups of three ("16,064,064").
std::string grouped(double integral) {
  // The sign is dropped before counting digits; otherwise "-123" would have four characters and
  // get a comma right after the minus.
  std::string digits = fmt::format("{:.0f}", std::fabs(integral));
  std::string out;
  const size_t n = digits.size();
  for (size_t i = 0; i < n; ++i) {
    // n - i is the number of digits still to write: for 1462920 a comma goes in with 6 and with 3
    // digits left, giving 1,462,920.
    if (i > 0 && (n - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return integral < 0 ? "-" + out : out;
}

// int(x) of a float, with Python's errors.
double truncate_checked(double x) {
  if (std::isnan(x)) throw ValueError("cannot convert float NaN to integer");
  if (std::isinf(x)) throw OverflowError("cannot convert float infinity to integer");
  return std::trunc(x);
}

// math.ceil(math.log2(x)) with math's domain error for x <= 0.
double log2_checked(double x) {
  // NaN passes this test, as it compares false with everything, and is caught later when
  // truncate_checked receives it.
  if (x <= 0.0) throw ValueError("math domain error");
  return std::log2(x);
}

// round(x, 4): the correctly rounded 4-decimal text read back.
double round4(double x) {
  if (!std::isfinite(x)) return x;
  return decimal_to_double(fmt::format("{:.4f}", x));
}

// Multiplies in 128 bits because the product of two int64_t values can exceed 64 bits; rounding
// then happens once, in the conversion to double.
double product_as_real(int64_t a, int64_t b) {
  return static_cast<double>(static_cast<__int128>(a) * static_cast<__int128>(b));
}

std::string steps_text(const std::vector<double>& steps) {
  std::string out = "[";
  for (size_t i = 0; i < steps.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("{:.0f}", steps[i]);
  }
  return out + "]";
}

using std::chrono::sys_days;

// Bounds of Python's date type; an end date outside them is refused.
constexpr sys_days kFirstDay{std::chrono::year{1} / 1 / 1};
constexpr sys_days kLastDay{std::chrono::year{9999} / 12 / 31};

// Whole days of timedelta(days=span): microseconds rounded half to even, then floored.
int64_t delta_days(bool exact, int64_t span_int, double span_real) {
  constexpr int64_t kMaxDays = 999999999;
  long double days;
  if (exact) {
    days = static_cast<long double>(span_int);
  } else {
    if (std::isnan(span_real)) throw ValueError("cannot convert float NaN to integer");
    if (std::isinf(span_real))
      throw OverflowError("cannot convert float infinity to integer");
    // nearbyint rounds half to even in the default rounding mode. A span of 1.5 days becomes
    // 129,600,000,000 microseconds and floors to 1 day, while -0.5 floors to -1.
    const long double us = std::nearbyint(static_cast<long double>(span_real) * 86400.0L * 1e6L);
    days = std::floor(us / (86400.0L * 1e6L));
  }
  // Checked ahead of the cast below, which needs a value that fits int64_t.
  if (std::fabs(days) > static_cast<long double>(kMaxDays)) {
    throw OverflowError(
        fmt::format("days={:.0f}; must have magnitude <= 999999999", static_cast<double>(days)));
  }
  return static_cast<int64_t>(days);
}

}  // namespace

Number Number::of_int(int64_t v) { return Number{true, v, 0.0, std::to_string(v)}; }

Number Number::of_real(double v) { return Number{false, 0, v, float_repr(v)}; }

// Each logarithm is taken before its section's heading is printed, so a zero pixel or entry count
// throws with the previous section as the last output.
ZmcConfig suggest_zmc_config(const ZmcInputs& in) {
  print_line("");
  print_line("=== ZMC Configuration Auto-Calculator ===");
  print_line(
      fmt::format("Input: {}x{} pixels, {} frames.", in.width, in.height, in.num_timestamps));
  const int64_t target = std::max(in.width, in.height);
  print_line(fmt::format("Goal:  Base={} -> Target={}, Levels={}", in.base_resolution, target,
                         in.n_levels));

  double scale = 1.0;
  // With one level the root 1 / (n_levels - 1) would divide by zero, so scale stays 1.0 and
  // base_resolution may even be zero.
  if (in.n_levels > 1) {
    if (in.base_resolution == 0) throw ZeroDivisionError("division by zero");
    const double ratio = static_cast<double>(target) / static_cast<double>(in.base_resolution);
    // Chosen so that base * scale^(n_levels - 1) reaches the target: base 256, target 2048 and 4
    // levels give the cube root of 8, a scale of 2.
    scale = std::pow(ratio, 1.0 / static_cast<double>(in.n_levels - 1));
  }
  print_line("");
  print_line("[1] Multi-Resolution Hierarchy:");
  print_line(fmt::format(" -> Calculated Scale: {:.4f}", scale));
  std::vector<double> steps;
  for (int64_t i = 0; i < in.n_levels; ++i) {
    steps.push_back(truncate_checked(static_cast<double>(in.base_resolution) *
                                     std::pow(scale, static_cast<double>(i))));
  }
  print_line(" -> Resolution Steps: " + steps_text(steps));
  // Both bounds count as acceptable: exactly 2.0 or exactly 1.4 reaches the last branch. The test
  // uses the unrounded scale.
  if (scale > 2.0) {
    print_line("    (!) Warning: Scale > 2.0. MLP interpolation might be hard.");
  } else if (scale < 1.4) {
    print_line("    (!) Warning: Scale < 1.4. Levels are too dense.");
  } else {
    print_line("    (OK) Scale is in the golden range [1.4 - 2.0].");
  }

  const double valid = product_as_real(in.width, in.height) * in.valid_pixel_ratio;
  const double xy_ideal = log2_checked(valid);
  const double xy_suggested = truncate_checked(std::ceil(xy_ideal));
  const double xy_limit = in.gpu_mem_gb < 24 ? 21 : in.gpu_mem_gb < 40 ? 24 : 26;
  // The floor of 19 is applied last but cannot break the memory limit, whose smallest value is 21.
  const auto xy = static_cast<int64_t>(std::max(19.0, std::min(xy_suggested, xy_limit)));
  print_line("");
  print_line("[2] Spatial Hashmap (XY Plane):");
  print_line(" -> Estimated Valid Pixels: " + grouped(truncate_checked(valid)));
  print_line(fmt::format(" -> Ideal Log2 Size: {:.2f}", xy_ideal));
  print_line(fmt::format(" -> Suggested xy_hash_size: {} (Capacity: {})", xy,
                         grouped(std::ldexp(1.0, static_cast<int>(xy)))));

  const double xt = product_as_real(in.width, in.num_timestamps) * in.valid_pixel_ratio;
  const double yt = product_as_real(in.height, in.num_timestamps) * in.valid_pixel_ratio;
  // One size serves both the XT and the YT plane, so the fuller plane decides it.
  const double entries = std::max(xt, yt);
  const double t_ideal = log2_checked(entries);
  const double t_suggested = truncate_checked(std::ceil(t_ideal));
  // Clamped to 17 through 22 whatever the GPU memory; 5,120 entries need 13 bits and are raised to
  // 17.
  const auto t = static_cast<int64_t>(std::min(22.0, std::max(17.0, t_suggested)));
  print_line("");
  print_line("[3] Temporal Hashmap (XT/YT Planes):");
  print_line(" -> Estimated Spatio-Temporal Entries: " + grouped(truncate_checked(entries)));
  print_line(fmt::format(" -> Ideal Log2 Size: {:.2f}", t_ideal));
  print_line(fmt::format(" -> Suggested t_hash_size: {} (Capacity: {})", t,
                         grouped(std::ldexp(1.0, static_cast<int>(t)))));

  // Only the returned scale is rounded to four decimals; the steps and the warning above used the
  // full value.
  ZmcConfig c{in.n_levels, in.base_resolution, round4(scale), xy, t};
  print_line("");
  print_line("=== Final Recommended Config ===");
  print_line(zmc_config_text(c));
  return c;
}

// Writes the config as a Python dict literal. The single t_hash_size fills the t, xt and yt
// entries, and doubled braces are fmt's escape for literal ones.
std::string zmc_config_text(const ZmcConfig& c) {
  return fmt::format(
      "{{'n_levels': {}, 'base_resolution': {}, 'per_level_scale': {}, 'xy_hash_size': {}, "
      "'t_hash_size': {}, 'xt_hash_size': {}, 'yt_hash_size': {}}}",
      c.n_levels, c.base_resolution, float_repr(c.per_level_scale), c.xy_hash_size, c.t_hash_size,
      c.t_hash_size, c.t_hash_size);
}

TimeParams calculate_time_params(std::string_view start_date, const Number& base_res,
                                 const Number& n_levels, const Number& scale,
                                 const Number& days_per_cell, const Number& smooth_interval_days) {
  // Finest cell count = int(base_res * scale ** (n_levels - 1)), exact while all are integers.
  bool exact = false;
  int64_t finest_int = 0;
  double finest_real = 0.0;
  const bool int_exponent = n_levels.is_int;
  const double exponent = int_exponent ? static_cast<double>(n_levels.i) - 1.0 : n_levels.d - 1.0;
  // Python raises here, whereas std::pow would return infinity.
  if (scale.real() == 0.0 && exponent < 0.0) {
    throw ZeroDivisionError("0.0 cannot be raised to a negative power");
  }
  if (base_res.is_int && scale.is_int && int_exponent && n_levels.i >= 1) {
    __int128 acc = base_res.i;
    exact = true;
    // acc is within int64_t before each multiplication, so the 128-bit product cannot overflow.
    // Leaving that range clears exact and the power is recomputed in double below; a zero ends the
    // loop early.
    for (int64_t k = 0; k < n_levels.i - 1 && exact && acc != 0; ++k) {
      acc *= scale.i;
      if (acc > INT64_MAX || acc < INT64_MIN) exact = false;
    }
    if (exact) finest_int = static_cast<int64_t>(acc);
  }
  if (!exact) {
    const double p = std::pow(scale.real(), exponent);
    if (std::isinf(p) && std::isfinite(scale.real())) {
      throw OverflowError("(34, 'Numerical result out of range')");
    }
    finest_real = truncate_checked(base_res.real() * p);
    // A truncated double below this bound fits int64_t, so the cell count becomes an integer
    // again: 1.5 * 2^1 gives 3 cells.
    if (std::fabs(finest_real) < 9.2e18) {
      exact = true;
      finest_int = static_cast<int64_t>(finest_real);
    }
  }

  // Total span in days; an integer while both factors are.
  bool span_exact = false;
  int64_t span_int = 0;
  double span_real = 0.0;
  if (exact && days_per_cell.is_int) {
    __int128 s = static_cast<__int128>(finest_int) * days_per_cell.i;
    if (s <= INT64_MAX && s >= INT64_MIN) {
      span_exact = true;
      span_int = static_cast<int64_t>(s);
    }
  }
  if (!span_exact) {
    // Reached when days_per_cell is real or the integer product leaves int64_t.
    span_real = (exact ? static_cast<double>(finest_int) : finest_real) * days_per_cell.real();
  }
  const double span = span_exact ? static_cast<double>(span_int) : span_real;

  const sys_days start = format::parse_strptime_ymd(start_date);
  const sys_days end = start + std::chrono::days{delta_days(span_exact, span_int, span_real)};
  // Must precede the calendar conversion, because std::chrono::year cannot represent the years a
  // very large span would reach.
  if (end < kFirstDay || end > kLastDay) throw OverflowError("date value out of range");
  const std::chrono::year_month_day e{end};
  const std::string end_text =
      fmt::format("{}-{:02d}-{:02d}", static_cast<int>(e.year()),
                  static_cast<unsigned>(e.month()), static_cast<unsigned>(e.day()));

  // The smoothing interval as a fraction of the span. A zero or negative span has no usable
  // fraction and takes the fixed 0.001.
  const double eps = span > 0.0 ? smooth_interval_days.real() / span : 0.001;

  print_line("--- Zemacube Time Parameters ---");
  print_line(fmt::format("{:<21}{}", "Grid Max Cells:",
                         exact ? std::to_string(finest_int) : fmt::format("{:.0f}", finest_real)));
  print_line(fmt::format("{:<21}{} days/cell", "Resolution:", days_per_cell.text));
  print_line(fmt::format("{:<21}{:.1f} days", "Total Span:", span));
  print_line(fmt::format("{:<21}{}", "Global Start:", start_date));
  print_line(fmt::format("{:<21}{}", "Global End:", end_text));
  print_line(
      fmt::format("{:<21}{} days (Physical)", "Smooth Interval:", smooth_interval_days.text));
  print_line(fmt::format("{:<21}{:.8f} (Normalized)", "Calculated Eps:", eps));
  print_line(std::string(30, '-'));
  return {end_text, eps};
}

}  // namespace zema::plan
