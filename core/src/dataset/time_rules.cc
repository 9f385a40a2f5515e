#include "zema/dataset/time_rules.h"

#include <cmath>
#include <limits>
#include <string>

#include "zema/base/error.h"
#include "zema/base/json.h"
#include "zema/base/number_text.h"

namespace zema::dataset {
namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::minutes;
using std::chrono::seconds;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Value of exactly `n` digits at `pos` (advancing it), or -1.
int take_digits(std::string_view s, size_t& pos, size_t n) {
  const int v = zema::fixed_digits(s, pos, n);
  if (v >= 0) pos += n;
  return v;
}

// One or two digits at `pos` (advancing it), or -1.
int short_digits(std::string_view s, size_t& pos) {
  if (pos >= s.size() || !is_digit(s[pos])) return -1;
  int v = s[pos++] - '0';
  if (pos < s.size() && is_digit(s[pos])) v = v * 10 + (s[pos++] - '0');
  return v;
}

bool take(std::string_view s, size_t& pos, char c) {
  if (pos < s.size() && s[pos] == c) {
    ++pos;
    return true;
  }
  return false;
}

size_t utf8_length(unsigned char lead) {
  if (lead >= 0xF0 && lead < 0xF8) return 4;
  if (lead >= 0xE0) return lead < 0xF0 ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

std::optional<TimePoint> day_of(int y, int m, int d) {
  if (y < 1) return std::nullopt;  // datetime's years start at 1
  const auto day = format::civil_day(y, m, d);
  if (!day) return std::nullopt;
  return TimePoint{*day};
}

std::optional<microseconds> clock_time(int h, int m, int s) {
  if (h < 0 || h > 23 || m < 0 || m > 59 || s < 0 || s > 59) return std::nullopt;
  return microseconds{hours{h} + minutes{m} + seconds{s}};
}

// ".fff" or ".ffffff" (exactly one of those widths when `millis_allowed`, else six) at `pos`.
std::optional<microseconds> fraction(std::string_view s, size_t& pos, bool millis_allowed) {
  size_t n = 0;
  while (pos + n < s.size() && is_digit(s[pos + n])) ++n;
  if (n != 6 && !(millis_allowed && n == 3)) return std::nullopt;
  int64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = v * 10 + (s[pos + i] - '0');
  pos += n;
  return microseconds{n == 3 ? v * 1000 : v};
}

// The strict ISO-8601 form; nullopt when `s` is not of it.
std::optional<ZonedTime> parse_strict(std::string_view s) {
  size_t pos = 0;
  const int y = take_digits(s, pos, 4);
  if (y < 0 || !take(s, pos, '-')) return std::nullopt;
  const int mo = take_digits(s, pos, 2);
  if (mo < 0 || !take(s, pos, '-')) return std::nullopt;
  const int d = take_digits(s, pos, 2);
  if (d < 0) return std::nullopt;
  std::optional<TimePoint> tp = day_of(y, mo, d);
  if (!tp) return std::nullopt;
  if (pos == s.size()) return ZonedTime{*tp};

  pos += utf8_length(static_cast<unsigned char>(s[pos]));
  const int h = take_digits(s, pos, 2);
  int mi = 0, sec = 0;
  microseconds frac{0};
  if (h < 0) return std::nullopt;
  if (take(s, pos, ':')) {
    mi = take_digits(s, pos, 2);
    if (mi < 0) return std::nullopt;
    if (take(s, pos, ':')) {
      sec = take_digits(s, pos, 2);
      if (sec < 0) return std::nullopt;
      if (take(s, pos, '.')) {
        const auto f = fraction(s, pos, /*millis_allowed=*/true);
        if (!f) return std::nullopt;
        frac = *f;
      }
    }
  }
  const auto clock = clock_time(h, mi, sec);
  if (!clock) return std::nullopt;
  *tp += *clock + frac;
  if (pos == s.size()) return ZonedTime{*tp};

  if (s[pos] != '+' && s[pos] != '-') return std::nullopt;
  const int sign = s[pos++] == '+' ? 1 : -1;
  const int oh = take_digits(s, pos, 2);
  if (oh < 0) return std::nullopt;
  int om = 0, os = 0;
  microseconds ofrac{0};
  if (take(s, pos, ':')) {
    om = take_digits(s, pos, 2);
    if (om < 0) return std::nullopt;
    if (take(s, pos, ':')) {
      os = take_digits(s, pos, 2);
      if (os < 0) return std::nullopt;
      if (take(s, pos, '.')) {
        const auto f = fraction(s, pos, /*millis_allowed=*/false);
        if (!f) return std::nullopt;
        ofrac = *f;
      }
    }
  } else {
    // "+0200": the offset written without its colon.
    om = take_digits(s, pos, 2);
    if (om < 0) return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  const auto offset_clock = clock_time(oh, om, os);
  if (!offset_clock) return std::nullopt;
  const microseconds offset = sign * (*offset_clock + ofrac);
  // The text shows local time at the offset; UTC is local time minus the offset.
  return ZonedTime{*tp - offset, offset};
}

// "%Y-%m-%dT%H:%M:%S" with one- or two-digit fields, as strptime reads it.
std::optional<ZonedTime> parse_pattern(std::string_view s) {
  size_t pos = 0;
  const int y = take_digits(s, pos, 4);
  if (y < 0 || !take(s, pos, '-')) return std::nullopt;
  const int mo = short_digits(s, pos);
  if (mo < 0 || !take(s, pos, '-')) return std::nullopt;
  const int d = short_digits(s, pos);
  // strptime matches its literals without regard to case.
  if (d < 0 || !(take(s, pos, 'T') || take(s, pos, 't'))) return std::nullopt;
  const int h = short_digits(s, pos);
  if (h < 0 || !take(s, pos, ':')) return std::nullopt;
  const int mi = short_digits(s, pos);
  if (mi < 0 || !take(s, pos, ':')) return std::nullopt;
  const int sec = short_digits(s, pos);
  if (sec < 0 || pos != s.size()) return std::nullopt;
  const auto day = day_of(y, mo, d);
  const auto clock = clock_time(h, mi, sec);
  if (!day || !clock) return std::nullopt;
  return ZonedTime{*day + *clock};
}

std::string spec_type_name(const TimeSpec& t) {
  if (const auto* n = std::get_if<NormTime>(&t)) return n->type_name;
  if (const auto* o = std::get_if<OtherType>(&t)) return o->type_name;
  return "";
}

[[noreturn]] void unsupported(const TimeSpec& t) {
  throw TypeError("unsupported time type: " + spec_type_name(t));
}

double seconds_between(TimePoint a, TimePoint b) {
  return static_cast<double>((b - a).count()) / 1e6;
}

// Years 1 to 9999, the range of Python's datetime.
constexpr int64_t kMinMicros =
    -62135596800LL * 1000000LL;  // 0001-01-01T00:00:00 since the epoch
constexpr int64_t kMaxMicros = 253402300799LL * 1000000LL + 999999LL;  // 9999-12-31T23:59:59.999999

}  // namespace

ZonedTime parse_iso(std::string_view s) {
  std::string text(s);
  if (text.find('T') == std::string::npos) {
    const size_t space = text.find(' ');
    if (space != std::string::npos) text[space] = 'T';
  }
  for (size_t at = text.find('Z'); at != std::string::npos; at = text.find('Z', at + 6)) {
    text.replace(at, 1, "+00:00");
  }
  if (auto strict = parse_strict(text)) return *strict;
  const size_t plus = text.find('+');
  if (auto loose = parse_pattern(std::string_view(text).substr(0, plus))) return *loose;
  throw ValueError("Invalid ISO-8601 time " + py_quote(std::string(s)) +
                   ": expected YYYY-MM-DD, optionally followed by THH:MM:SS[.ffffff] and a UTC "
                   "offset such as +02:00.");
}

ZonedTime parse_iso_json(const Json& value) {
  if (!value.is_string()) {
    throw TypeError("Argument 's' has incorrect type (expected str, got " +
                    json_type_name(value) + ")");
  }
  return parse_iso(value.get_ref<const std::string&>());
}

SegmentDate segment_date_from_json(const Json& value) {
  if (value.is_null()) return std::monostate{};
  if (value.is_string()) return value.get<std::string>();
  return OtherType{json_type_name(value)};
}

TimeRules::TimeRules(std::shared_ptr<const format::TimeInfo> time, int64_t n_frames,
                     int64_t n_temporal_chunks)
    : time_(std::move(time)), n_frames_(n_frames), n_temporal_chunks_(n_temporal_chunks) {}

const std::vector<ZonedTime>& TimeRules::timestamps() {
  if (!timestamps_) {
    std::vector<ZonedTime> parsed;
    if (time_ && time_->values.is_array()) {
      parsed.reserve(time_->values.size());
      for (const Json& v : time_->values) parsed.push_back(parse_iso_json(v));
    }
    timestamps_ = std::move(parsed);
  }
  return *timestamps_;
}

int64_t TimeRules::resolve_observed_time(const TimeSpec& time) {
  if (const auto* idx = std::get_if<FrameIndex>(&time)) {
    if (idx->value < 0 || idx->value >= n_frames_) {
      throw IndexError("time index " + std::to_string(idx->value) + " out of range [0, " +
                       std::to_string(n_frames_) + ")");
    }
    return idx->value;
  }
  TimePoint target;
  std::string repr;
  if (const auto* text = std::get_if<std::string>(&time)) {
    target = parse_iso(*text).utc;
    repr = py_quote(*text);
  } else if (const auto* instant = std::get_if<Instant>(&time)) {
    target = instant->utc;
    repr = instant->repr;
  } else {
    unsupported(time);
  }
  const auto& ts = timestamps();
  if (ts.empty()) throw ValueError("dataset has no timestamps; pass an integer index");
  for (size_t i = 0; i < ts.size(); ++i) {
    const auto diff = ts[i].utc - target;
    if (std::chrono::abs(diff) < seconds{1}) return static_cast<int64_t>(i);
  }
  throw ValueError("time=" + repr +
                   " does not exactly match any stored timestamp. Use interpolate() to "
                   "synthesize an unobserved time.");
}

double TimeRules::resolve_time_to_norm(const TimeSpec& time) {
  if (const auto* norm = std::get_if<NormTime>(&time)) return norm->value;
  TimePoint target;
  if (const auto* idx = std::get_if<FrameIndex>(&time)) {
    const auto& ts = timestamps();
    if (ts.empty()) throw ValueError("no timestamps; cannot map int -> norm");
    const int64_t n = static_cast<int64_t>(ts.size());
    const int64_t i = idx->value < 0 ? idx->value + n : idx->value;
    if (i < 0 || i >= n) throw IndexError("list index out of range");
    target = ts[static_cast<size_t>(i)].utc;
  } else if (const auto* text = std::get_if<std::string>(&time)) {
    target = parse_iso(*text).utc;
  } else if (const auto* instant = std::get_if<Instant>(&time)) {
    target = instant->utc;
  } else {
    unsupported(time);
  }
  const auto [start, end] = ensure_global_time_bounds();
  return format::normalize_time(target, start.utc, end.utc);
}

std::pair<ZonedTime, ZonedTime> TimeRules::ensure_global_time_bounds() {
  if (global_start_ && global_end_) return {*global_start_, *global_end_};
  if (time_ && json_truthy(time_->global_start) && json_truthy(time_->global_end)) {
    // The start is kept before the end is parsed, so a failing end leaves only the end
    // unset and the next call works both out again.
    global_start_ = parse_iso_json(time_->global_start);
    global_end_ = parse_iso_json(time_->global_end);
  } else {
    const auto& ts = timestamps();
    if (ts.empty()) throw ValueError("no time bounds; cannot normalize");
    global_start_ = ts.front();
    global_end_ = ts.back();
  }
  return {*global_start_, *global_end_};
}

double TimeRules::global_norm_to_chunk_norm(double t_norm, const SegmentDate& seg_start,
                                            const SegmentDate& seg_end,
                                            std::string_view chunk_label) {
  if (std::holds_alternative<std::monostate>(seg_start) ||
      std::holds_alternative<std::monostate>(seg_end)) {
    return t_norm;
  }
  std::pair<ZonedTime, ZonedTime> global;
  try {
    global = ensure_global_time_bounds();
  } catch (const Error&) {
    return t_norm;
  }

  // A segment date that cannot be used would silently route the time to the wrong
  // temporal chunk when there are several, so only a single chunk falls back.
  auto segment_end = [&](const SegmentDate& d, const char* key) -> std::optional<TimePoint> {
    std::string cause;
    if (const auto* tp = std::get_if<TimePoint>(&d)) return *tp;
    if (const auto* text = std::get_if<std::string>(&d)) {
      try {
        return parse_iso(*text).utc;
      } catch (const ValueError& e) {
        cause = e.what();
      }
    } else {
      cause = "a value of type " + std::get<OtherType>(d).type_name + " is not a date.";
    }
    if (n_temporal_chunks_ <= 1) return std::nullopt;
    throw ValueError("chunk " + std::string(chunk_label) + " has an unusable " + key + ": " +
                     cause + " Re-encode the container so that every temporal chunk records " +
                     "its time range.");
  };
  const auto s = segment_end(seg_start, "global_start_date");
  const auto e = segment_end(seg_end, "global_end_date");
  if (!s || !e) return t_norm;

  const double span_global = seconds_between(global.first.utc, global.second.utc);
  const double offset_us = std::nearbyint(t_norm * span_global * 1e6);  // ties to even
  const double start_us = static_cast<double>(global.first.utc.time_since_epoch().count());
  if (!std::isfinite(offset_us) || start_us + offset_us < static_cast<double>(kMinMicros) ||
      start_us + offset_us > static_cast<double>(kMaxMicros)) {
    return t_norm;
  }
  const TimePoint target = global.first.utc + microseconds{static_cast<int64_t>(offset_us)};

  const double span_seg = seconds_between(*s, *e);
  if (span_seg <= 0.0) return 0.0;
  const double local = seconds_between(*s, target) / span_seg;
  if (!(local > 0.0)) return 0.0;
  if (!(local < 1.0)) return 1.0;
  return local;
}

}  // namespace zema::dataset
