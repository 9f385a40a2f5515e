// The dataset's time rules: a caller's time turned into a stored frame or into a normalised
// time over the container's span, and a global normalised time re-based onto the segment a
// temporal chunk was trained on. Texts are read by format::parse_iso_timestamp, the rule the
// container stores its timestamps in. Instants are UTC time points with microsecond
// resolution; a text's own UTC offset is kept beside its instant. TimeRules belongs to one
// dataset and is used by one thread at a time: it fills its parsed timestamps and global span
// lazily, without a lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zema/format/dates.h"
#include "zema/format/records.h"

namespace zema::dataset {

using format::TimePoint;
using format::ZonedTime;

// A stored timestamp as a JSON value: format::parse_iso_timestamp of a text; TypeError naming
// the argument `s` for any other value.
ZonedTime parse_iso_json(const Json& value);

// A time as a caller gave it, sorted by its kind in the bindings.
struct FrameIndex {
  int64_t value = 0;  // booleans arrive as 0 and 1
};
struct Instant {
  TimePoint utc;     // an instant without a zone arrives as UTC
  std::string repr;  // the caller's printable form, for messages
};
struct NormTime {
  double value = 0.0;
  std::string type_name = "float";  // named when a normalised time is not allowed
};
struct OtherType {
  std::string type_name;  // refused by every rule
};
using TimeSpec = std::variant<FrameIndex, std::string, Instant, NormTime, OtherType>;

// One end of a chunk's training segment, as its reader's dataset metadata holds it.
using SegmentDate = std::variant<std::monostate, std::string, TimePoint, OtherType>;
// null as none, a text as text, anything else as OtherType.
SegmentDate segment_date_from_json(const Json& value);

class TimeRules {
 public:
  // `time` may be null (no time record). `n_frames` is the metadata's frame count.
  // `n_temporal_chunks` is the number of chunks along time (1 when the manifest does not
  // divide time).
  TimeRules(std::shared_ptr<const format::TimeInfo> time, int64_t n_frames,
            int64_t n_temporal_chunks = 1);

  // The stored observation times, parsed on first use and kept; empty without a time record
  // or values. A value that fails to parse throws its error and nothing is kept.
  const std::vector<ZonedTime>& timestamps();
  int64_t n_timestamps() const { return n_frames_; }

  // The stored frame a time names. A frame index must lie in [0, n_timestamps) (IndexError
  // "time index <i> out of range [0, <T>)"); a text or instant must lie strictly within 1 s
  // of a stored timestamp, the first in stored order winning (ValueError otherwise, and
  // without timestamps). A normalised time or another type is TypeError "unsupported time
  // type: <name>".
  int64_t resolve_observed_time(const TimeSpec& time);

  // The normalised time of a time over the global span: a normalised time unchanged, a frame
  // index by list indexing into the timestamps (negative from the end), a text or instant as
  // it is. Throws ValueError "no timestamps; cannot map int -> norm", IndexError "list index
  // out of range", TypeError "unsupported time type: <name>", and the span's errors.
  double resolve_time_to_norm(const TimeSpec& time);

  // The global span: the time record's global start and end when both are set and not
  // empty, else the first and last timestamps; kept once found. ValueError "no time bounds;
  // cannot normalize" without either.
  std::pair<ZonedTime, ZonedTime> ensure_global_time_bounds();

  // `t_norm` over the global span re-based onto a chunk's segment [seg_start, seg_end] and
  // clamped to [0, 1] (NaN gives 0). Either end none gives `t_norm`; a segment of no
  // positive length gives 0. When the segment cannot be used (a date that does not parse or
  // is not a date), a container of one temporal chunk falls back to `t_norm`, while one of
  // several throws ValueError naming `chunk_label`. Other failures (no global span, an
  // instant outside years 1 to 9999, a NaN `t_norm`) give `t_norm`.
  double global_norm_to_chunk_norm(double t_norm, const SegmentDate& seg_start,
                                   const SegmentDate& seg_end, std::string_view chunk_label);

 private:
  std::shared_ptr<const format::TimeInfo> time_;
  int64_t n_frames_;
  int64_t n_temporal_chunks_;
  std::optional<std::vector<ZonedTime>> timestamps_;
  std::optional<ZonedTime> global_start_, global_end_;
};

}  // namespace zema::dataset
