/*
 * Turns a time given as a frame index, text, instant or normalised number into either a stored
 * frame index or a position in the dataset's global time span. A global position can then be
 * rebased onto the time range of one temporal chunk. Timestamps and global bounds are parsed on
 * first use and cached in the object, so the methods can be called in any order. Bounds come from
 * the metadata record when both ends are there, otherwise from the first and last timestamp.
 */
#include "zema/dataset/time_rules.h"

#include <cmath>
#include <limits>
#include <string>

#include "zema/base/error.h"
#include "zema/base/json.h"

namespace zema::dataset {
namespace {

using format::parse_iso_timestamp;
using std::chrono::microseconds;
using std::chrono::seconds;

// Text, indices and instants give an empty name; the callers of unsupported() handle those kinds
// before they get that far.
std::string spec_type_name(const TimeSpec& t) {
  if (const auto* n = std::get_if<NormTime>(&t)) return n->type_name;
  if (const auto* o = std::get_if<OtherType>(&t)) return o->type_name;
  return "";
}

// Being noreturn, it lets callers leave their target unset in the last branch of a kind check.
[[noreturn]] void unsupported(const TimeSpec& t) {
  throw TypeError("unsupported time type: " + spec_type_name(t));
}

// TimePoint counts microseconds, hence the division. The result is negative when b is earlier than
// a.
double seconds_between(TimePoint a, TimePoint b) {
  return static_cast<double>((b - a).count()) / 1e6;
}

// Years 1 to 9999, the range of Python's datetime.
constexpr int64_t kMinMicros =
    -62135596800LL * 1000000LL;  // 0001-01-01T00:00:00 since the epoch
constexpr int64_t kMaxMicros = 253402300799LL * 1000000LL + 999999LL;  // 9999-12-31T23:59:59.999999

}  // namespace

// A stored number such as 20200101 is refused rather than read as a date.
ZonedTime parse_iso_json(const Json& value) {
  if (!value.is_string()) {
    throw TypeError("Argument 's' has incorrect type (expected str, got " +
                    json_type_name(value) + ")");
  }
  return parse_iso_timestamp(value.get_ref<const std::string&>());
}

// Never throws for an odd value but records its type, and leaves text unparsed. Whether a bad date
// is an error depends on the number of temporal chunks, which global_norm_to_chunk_norm decides.
SegmentDate segment_date_from_json(const Json& value) {
  if (value.is_null()) return std::monostate{};
  if (value.is_string()) return value.get<std::string>();
  return OtherType{json_type_name(value)};
}

// time may be null, which counts as having no timestamps and no recorded bounds.
TimeRules::TimeRules(std::shared_ptr<const format::TimeInfo> time, int64_t n_frames,
                     int64_t n_temporal_chunks)
    : time_(std::move(time)), n_frames_(n_frames), n_temporal_chunks_(n_temporal_chunks) {}

const std::vector<ZonedTime>& TimeRules::timestamps() {
  if (!timestamps_) {
    // Parsing fills a local list that is stored once complete. If one entry throws, the cache
    // stays unset and the next call throws again instead of returning half a list.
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
    // Negative indices are refused here, unlike in resolve_time_to_norm. The check uses the frame
    // count, so an index works even without timestamps.
    if (idx->value < 0 || idx->value >= n_frames_) {
      throw IndexError("time index " + std::to_string(idx->value) + " out of range [0, " +
                       std::to_string(n_frames_) + ")");
    }
    return idx->value;
  }
  TimePoint target;
  std::string repr;
  if (const auto* text = std::get_if<std::string>(&time)) {
    target = parse_iso_timestamp(*text).utc;
    repr = py_quote(*text);
  } else if (const auto* instant = std::get_if<Instant>(&time)) {
    target = instant->utc;
    repr = instant->repr;
  } else {
    unsupported(time);
  }
  const auto& ts = timestamps();
  if (ts.empty()) throw ValueError("dataset has no timestamps; pass an integer index");
  // The first stored frame less than one second away wins, even if a later one is nearer. With
  // frames at 30.0 s and 30.6 s, a target of 30.5 s gives the first. A difference of exactly one
  // second does not match.
  for (size_t i = 0; i < ts.size(); ++i) {
    const auto diff = ts[i].utc - target;
    if (std::chrono::abs(diff) < seconds{1}) return static_cast<int64_t>(i);
  }
  throw ValueError("time=" + repr +
                   " does not exactly match any stored timestamp. Use interpolate() to "
                   "synthesize an unobserved time.");
}

double TimeRules::resolve_time_to_norm(const TimeSpec& time) {
  // Passed through without clamping, and without needing timestamps or bounds.
  if (const auto* norm = std::get_if<NormTime>(&time)) return norm->value;
  TimePoint target;
  if (const auto* idx = std::get_if<FrameIndex>(&time)) {
    const auto& ts = timestamps();
    if (ts.empty()) throw ValueError("no timestamps; cannot map int -> norm");
    const int64_t n = static_cast<int64_t>(ts.size());
    // Negative indices count from the end as in a Python list: with 2 timestamps, -1 becomes 1,
    // while -3 becomes -1 and is refused below. The limit is the number of timestamps, not the
    // frame count.
    const int64_t i = idx->value < 0 ? idx->value + n : idx->value;
    if (i < 0 || i >= n) throw IndexError("list index out of range");
    target = ts[static_cast<size_t>(i)].utc;
  } else if (const auto* text = std::get_if<std::string>(&time)) {
    target = parse_iso_timestamp(*text).utc;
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
  // A recorded start or end on its own is ignored; both must be present for the record to be used.
  if (time_ && json_truthy(time_->global_start) && json_truthy(time_->global_end)) {
    // The start is kept before the end is parsed, so a failing end leaves only the end
    // unset and the next call works both out again.
    global_start_ = parse_iso_json(time_->global_start);
    global_end_ = parse_iso_json(time_->global_end);
  } else {
    const auto& ts = timestamps();
    if (ts.empty()) throw ValueError("no time bounds; cannot normalize");
    // First and last in stored order; no minimum or maximum is sought.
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
    // Without usable global bounds there is no instant to rebase, so the global time is kept
    // however many chunks there are.
    return t_norm;
  }

  // A segment date that cannot be used would silently route the time to the wrong
  // temporal chunk when there are several, so only a single chunk falls back.
  auto segment_end = [&](const SegmentDate& d, const char* key) -> std::optional<TimePoint> {
    std::string cause;
    if (const auto* tp = std::get_if<TimePoint>(&d)) return *tp;
    if (const auto* text = std::get_if<std::string>(&d)) {
      try {
        return parse_iso_timestamp(*text).utc;
      } catch (const ValueError& e) {
        cause = e.what();
      }
    } else {
      // Missing dates returned early above, and instants and texts are handled before this, so the
      // value holds an OtherType here.
      cause = "a value of type " + std::get<OtherType>(d).type_name + " is not a date.";
    }
    if (n_temporal_chunks_ <= 1) return std::nullopt;
    throw ValueError("chunk " + std::string(chunk_label) + " has an unusable " + key + ": " +
                     cause + " Re-encode the container so that every temporal chunk records " +
                     "its time range.");
  };
  // The start is checked first, so if both ends are unusable the error names the start.
  const auto s = segment_end(seg_start, "global_start_date");
  const auto e = segment_end(seg_end, "global_end_date");
  if (!s || !e) return t_norm;

  const double span_global = seconds_between(global.first.utc, global.second.utc);
  const double offset_us = std::nearbyint(t_norm * span_global * 1e6);  // ties to even
  const double start_us = static_cast<double>(global.first.utc.time_since_epoch().count());
  // The range is tested in doubles before the cast, because converting NaN, infinity or a value
  // too large for int64_t is undefined behaviour.
  if (!std::isfinite(offset_us) || start_us + offset_us < static_cast<double>(kMinMicros) ||
      start_us + offset_us > static_cast<double>(kMaxMicros)) {
    return t_norm;
  }
  const TimePoint target = global.first.utc + microseconds{static_cast<int64_t>(offset_us)};

  const double span_seg = seconds_between(*s, *e);
  // Guards the division below against an empty or reversed segment.
  if (span_seg <= 0.0) return 0.0;
  // For example, 0.75 of the 366 days of 2020 is day 274.5. In a segment that starts on day 182
  // and lasts 184 days, that is 92.5 / 184, about 0.503.
  const double local = seconds_between(*s, target) / span_seg;
  // Written as negated comparisons so that a NaN would also end up at 0 rather than slip through
  // both tests.
  if (!(local > 0.0)) return 0.0;
  if (!(local < 1.0)) return 1.0;
  return local;
}

}  // namespace zema::dataset
