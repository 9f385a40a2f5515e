// The entry checks of a collection query, its time and band selection, and the memory guard.
// Member lookup, point blocks, window blocks and prefetch live in collection_lookup.cc,
// collection_points.cc, collection_windows.cc and collection_prefetch.cc.
#include "zema/dataset/collection_query.h"

#include <algorithm>
#include <string>

#include "zema/base/error.h"

namespace zema::dataset {

// ---- entry ----

int64_t check_query_entry(const Collection& c, const QueryEntry& e) {
  // Equal flags mean that both or neither were given. The checks run in this order, so the first
  // broken rule decides the error.
  if (e.points == e.bbox) throw ValueError("provide exactly one of points= or bbox=");
  if (e.stream && e.out) throw ValueError("stream=True and out= cannot be used together");
  if (e.batch_size <= 0) throw ValueError("batch_size must be positive");
  const int64_t workers = e.workers.value_or(c.settings().workers);
  if (workers <= 0) throw ValueError("workers must be positive");
  if (c.settings().mode != "native_cpu" && workers > 1) {
    throw ValueError("parallel member queries currently require mode='native_cpu'");
  }
  // The count that applies, either the query's own or the collection's setting, is at least 1
  // here, and exactly 1 in modes other than native_cpu.
  return workers;
}

void check_point_entry(const QueryEntry& e) {
  if (e.resolution_or_out_shape) {
    throw ValueError("resolution and out_shape are only valid for bbox queries");
  }
}

// ---- selection ----

std::vector<int64_t> resolve_collection_bands(const Collection& c, const BandSelection& bands) {
  const std::vector<std::string> names = c.band_names();
  std::vector<int64_t> out;
  // No selection means all bands in the collection's order. An empty list is a selection too and
  // gives no bands.
  if (!bands) {
    for (size_t i = 0; i < names.size(); ++i) out.push_back(static_cast<int64_t>(i));
    return out;
  }
  for (const auto& band : *bands) {
    if (const auto* name = std::get_if<std::string>(&band)) {
      auto it = std::find(names.begin(), names.end(), *name);
      if (it == names.end()) {
        std::string list = "[";
        for (size_t i = 0; i < names.size(); ++i) list += (i ? ", " : "") + py_quote(names[i]);
        throw KeyError("unknown band " + py_quote(*name) + "; available bands: " + list + "]");
      }
      // Order and repeats of the selection are kept, so a request for bands 2, 0, 2 yields those
      // three entries. A name that occurs twice in the collection resolves to its first position.
      out.push_back(it - names.begin());
    } else {
      const int64_t index = std::get<int64_t>(band);
      // Negative indices are rejected; they don't count from the end.
      if (index < 0 || index >= static_cast<int64_t>(names.size())) {
        throw IndexError("band index " + std::to_string(index) + " out of range");
      }
      out.push_back(index);
    }
  }
  return out;
}

namespace {

// Lets the two spellings of UTC compare equal: "2024-05-01T00:00:00Z" becomes
// "2024-05-01T00:00:00+00:00". It works on text alone, so it must be applied to both sides of a
// comparison, and other offsets for the same instant still differ.
std::string z_as_offset(const std::string& s) {
  std::string out;
  for (char ch : s) {
    if (ch == 'Z') {
      out += "+00:00";
    } else {
      out += ch;
    }
  }
  return out;
}

// A selected time is either a position on the time axis or a value passed on unchanged. The first
// field tells which, and the index of a value is just a filler 0.
SelectedTime at(int64_t index) { return SelectedTime{true, index, {}}; }
SelectedTime as_given(const TimeArg& value) { return SelectedTime{false, 0, value}; }

}  // namespace

int64_t timestamp_index(const Collection& c, const TimeArg& value) {
  const auto& stamps = c.timestamps();
  if (value.integer) {
    if (value.index < 0 || value.index >= static_cast<int64_t>(stamps.size())) {
      throw IndexError("time index " + std::to_string(value.index) + " out of range");
    }
    return value.index;
  }
  // An exact match anywhere on the axis wins over an earlier timestamp of the same date.
  const std::string key_z = z_as_offset(value.key);
  for (size_t i = 0; i < stamps.size(); ++i) {
    if (stamps[i] == value.key || z_as_offset(stamps[i]) == key_z) return static_cast<int64_t>(i);
  }
  // The first ten characters are the date, so "2024-05-01T10:30" falls back to the first timestamp
  // on 2024-05-01, whatever its time of day. A shorter key such as "2024-05" matches no full
  // timestamp and ends in the KeyError.
  const std::string day = value.key.substr(0, 10);
  for (size_t i = 0; i < stamps.size(); ++i) {
    if (stamps[i].substr(0, 10) == day) return static_cast<int64_t>(i);
  }
  throw KeyError("timestamp " + value.repr + " is not in the observed time axis");
}

std::vector<SelectedTime> resolve_collection_times(const Collection& c, const TimeQuery& time,
                                                   bool interpolate) {
  using Kind = TimeQuery::Kind;
  const int64_t n = static_cast<int64_t>(c.timestamps().size());
  std::vector<SelectedTime> out;
  // Without an observed axis there is nothing to look values up in: no selection becomes position
  // 0, and given values go on unresolved, integers included.
  if (n == 0) {
    switch (time.kind) {
      case Kind::kNone:
        out.push_back(at(0));
        break;
      case Kind::kSlice:
        throw ValueError("slice time selection is only available for observed timestamps");
      default:
        for (const auto& v : time.values) out.push_back(as_given(v));
    }
    return out;
  }
  switch (time.kind) {
    case Kind::kNone:
      for (int64_t i = 0; i < n; ++i) out.push_back(at(i));
      break;
    case Kind::kSlice: {
      if (interpolate) {
        throw ValueError("slice time selection is only available for observed timestamps");
      }
      const int64_t start = time.start ? timestamp_index(c, *time.start) : 0;
      // The stop timestamp itself is included, hence the 1 added. With a positive step, a start at
      // position 1 and a stop at position 3 make the loop run to 4 and select 1, 2 and 3.
      const int64_t stop = time.stop ? timestamp_index(c, *time.stop) + 1 : n;
      const int64_t step = time.step.value_or(1);
      // A zero step would never move i, so a start beyond stop would loop without end.
      if (step == 0) throw ValueError("range() arg 3 must not be zero");
      for (int64_t i = start; step > 0 ? i < stop : i > stop; i += step) out.push_back(at(i));
      break;
    }
    case Kind::kOne:
    case Kind::kList:
      for (const auto& v : time.values) {
        // Interpolated times need not lie on the axis, so they are kept as given. Others are
        // resolved here, and an unknown one fails before a member is asked.
        out.push_back(interpolate ? as_given(v) : at(timestamp_index(c, v)));
      }
      break;
  }
  return out;
}

std::vector<std::string> time_labels(const Collection& c, const std::vector<SelectedTime>& times,
                                     bool interpolate) {
  std::vector<std::string> out;
  const bool axis = !c.timestamps().empty();
  const int64_t n = static_cast<int64_t>(c.timestamps().size());
  for (const auto& t : times) {
    if (t.position) {
      // Positions are checked only when they are about to index the timestamps. Without an axis,
      // or when interpolating, the label is the number itself, so position 0 of an empty axis
      // gives "0".
      if (!interpolate && axis && (t.index < 0 || t.index >= n)) {
        throw IndexError("time index " + std::to_string(t.index) + " out of range");
      }
      out.push_back(interpolate || !axis ? std::to_string(t.index)
                                         : c.timestamps()[static_cast<size_t>(t.index)]);
    } else {
      out.push_back(interpolate ? t.value.key : t.value.text);
    }
  }
  return out;
}

void ensure_memory(const Collection& c, int64_t output_bytes) {
  // A result of exactly the limit still passes.
  if (output_bytes <= c.settings().memory_limit) return;
  throw QueryMemoryError("query output requires approximately " + format_bytes(output_bytes) +
                         ", exceeding the configured " + format_bytes(c.settings().memory_limit) +
                         " memory limit; use stream=True, specify out='result.npy', reduce the "
                         "spatial resolution, or query a shorter time range");
}

// Bytes of n * t * c four-byte floats: 1000 points, 12 times and 64 bands give 4 * 1000 * 12 * 64
// = 3072000. A negative factor, or a product beyond int64_t at some step, gives nullopt instead of
// a wrapped number, so callers must handle that case before comparing with a limit.
std::optional<int64_t> float32_bytes(int64_t n, int64_t t, int64_t c) {
  int64_t out = 4;
  for (int64_t f : {n, t, c}) {
    if (f < 0 || __builtin_mul_overflow(out, f, &out)) return std::nullopt;
  }
  return out;
}

}  // namespace zema::dataset
