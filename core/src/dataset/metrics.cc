/*
 * Gives the error figures of a dataset band by band. A stored sidecar is returned as parsed;
 * without one, the quality records in the chunks' metadata are pooled. Each record's averages are
 * turned back into sums by its count of valid values, the sums are added over the chunks, and one
 * division at the end gives the overall figures. A chunk that cannot be read is left out and
 * reported in a printed line, but a malformed record in a readable chunk throws.
 */
#include "zema/dataset/metrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "zema/base/error.h"
#include "zema/base/output.h"
#include "zema/format/chunk_io.h"

namespace zema::dataset {
namespace {

constexpr std::string_view kSidecar = "metrics.json";

// Running totals of one band: squared errors, absolute errors and the largest error. The maximum
// starts at 0, so a band without records reports 0.
struct BandSums {
  double sq = 0.0, abs = 0.0, max = 0.0;
  Json count = int64_t{0};  // stays an integer while every record's count is one
};

// The result refers into the record and is valid only as long as the record is.
const Json& field(const Json& record, const char* key, const std::string& file) {
  auto it = record.find(key);
  if (it == record.end()) {
    throw KeyError(fmt::format("quality record of chunk {} has no {}", py_quote(file),
                               py_quote(key)));
  }
  return *it;
}

// Booleans count as 1 and 0, as they do in Python.
double number(const Json& record, const char* key, const std::string& file) {
  if (!record.is_object()) {
    throw TypeError(fmt::format("quality record of chunk {}: a band record is {} ({}), not an object",
                                py_quote(file), json_type_name(record), json_repr(record)));
  }
  const Json& v = field(record, key, file);
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (!v.is_number()) {
    throw TypeError(fmt::format("quality record of chunk {}: {} is {} ({}), not a number",
                                py_quote(file), py_quote(key), json_type_name(v), json_repr(v)));
  }
  return v.get<double>();
}

// Adds as integers while both are integers and the sum fits 64 bits, otherwise as doubles: 3 and 4
// give 7, 3 and 4.5 give 7.5.
Json add_count(const Json& total, const Json& n) {
  int64_t sum = 0;
  if (total.is_number_integer() && n.is_number_integer() &&
      !__builtin_add_overflow(total.get<int64_t>(), n.get<int64_t>(), &sum)) {
    return sum;
  }
  return total.get<double>() + n.get<double>();
}

// Takes the upper end of each band's range as its peak, so (0.1, 0.9) gives 0.9.
std::vector<double> peaks_of(const Json& ranges, const std::string& file) {
  std::vector<double> out;
  for (const Json& pair : ranges) {
    if (!pair.is_array() || pair.size() < 2 || !pair[1].is_number()) {
      throw TypeError(fmt::format(
          "train_data_range of chunk {} holds {}, not a (low, high) pair of numbers",
          py_quote(file), json_repr(pair)));
    }
    out.push_back(pair[1].get<double>());
  }
  return out;
}

}  // namespace

std::optional<Json> metrics(const format::Container& container) {
  if (container.has_sidecar(kSidecar)) return parse_json(container.read_sidecar(kSidecar));

  const auto& chunks = container.manifest()->chunks;
  // Stays unset until a record is found; the first one fixes the number of bands.
  std::optional<std::vector<BandSums>> sums;
  Json source = nullptr;
  std::vector<double> peaks;
  bool have_peaks = false;
  size_t left_out = 0;
  for (const format::ChunkEntry& entry : chunks) {
    format::ChunkMeta cm;
    // Only reading and parsing are covered, so the errors thrown for a bad record further down
    // still reach the caller.
    try {
      cm = format::read_chunk_bytes(container.read_chunk(entry.file)).chunk_meta;
    } catch (const std::exception&) {
      ++left_out;
      continue;
    }
    auto rec_it = cm.extras.find("quality_metrics");
    // A chunk without a record, or with an empty one, is passed over and not counted as left out.
    if (rec_it == cm.extras.end() || !json_truthy(*rec_it)) continue;
    const Json& rec = *rec_it;
    if (!rec.is_object()) {
      throw TypeError(fmt::format("quality_metrics of chunk {} is {}, not an object",
                                  py_quote(entry.file), json_type_name(rec)));
    }
    auto src = rec.find("source");
    // The last chunk with a record decides the source, even if that makes it null again.
    source = src == rec.end() ? Json(nullptr) : *src;
    // Peaks come from the first chunk that has both a record and a range; later ranges are not
    // looked at.
    if (!have_peaks && cm.train_data_range && !cm.train_data_range->empty()) {
      peaks = peaks_of(*cm.train_data_range, entry.file);
      have_peaks = true;
    }
    const Json& bands = field(rec, "bands", entry.file);
    if (!bands.is_array()) {
      throw TypeError(fmt::format("quality record of chunk {}: 'bands' is {}, not a list",
                                  py_quote(entry.file), json_type_name(bands)));
    }
    if (!sums) sums.emplace(bands.size());
    const Json& n_json = field(rec, "n_valid", entry.file);
    if (!n_json.is_number()) {
      throw TypeError(fmt::format("quality record of chunk {}: 'n_valid' is {}, not a number",
                                  py_quote(entry.file), json_type_name(n_json)));
    }
    const double n = n_json.get<double>();
    // Fewer bands than the first record are accepted, and the missing ones then gain neither
    // errors nor count from this chunk.
    if (bands.size() > sums->size()) {
      throw IndexError(fmt::format(
          "quality record of chunk {} has {} bands, but the first chunk with a record has {}",
          py_quote(entry.file), bands.size(), sums->size()));
    }
    for (size_t i = 0; i < bands.size(); ++i) {
      BandSums& s = (*sums)[i];
      const double rmse = number(bands[i], "rmse", entry.file);
      // Squaring undoes the root. An RMSE of 1 over 100 values and 3 over 300 sum to 100 + 2700 =
      // 2800, and the root of 2800 / 400 is about 2.65, where a plain mean would give 2.
      s.sq += rmse * rmse * n;
      s.abs += number(bands[i], "mae", entry.file) * n;
      const double mx = number(bands[i], "max", entry.file);
      if (mx > s.max) s.max = mx;
      // Counted per band, because a shorter record adds to only some of them.
      s.count = add_count(s.count, n_json);
    }
  }
  if (left_out > 0) {
    print_line(fmt::format("metrics: left out {} of {} chunks that could not be read", left_out,
                           chunks.size()));
  }
  if (!sums || sums->empty()) return std::nullopt;

  const auto& meta_bands = container.meta()->bands;
  Json bands = Json::array();
  for (size_t i = 0; i < sums->size(); ++i) {
    const BandSums& s = (*sums)[i];
    // At least 1, so a band with no valid values does not divide by zero.
    const double d = std::max(s.count.get<double>(), 1.0);
    const double rmse = std::sqrt(s.sq / d);
    Json band = Json::object();
    // Bands beyond the dataset's metadata are named by position, starting at B1.
    band["band"] = i < meta_bands.size() ? meta_bands[i]->name : fmt::format("B{}", i + 1);
    band["rmse"] = rmse;
    band["mae"] = s.abs / d;
    band["max"] = s.max;
    band["n_valid"] = s.count;
    // Left out without a positive peak or with no error at all, where the logarithm has no finite
    // value. A peak of 1 and an RMSE of 0.1 give 20 dB.
    if (i < peaks.size() && peaks[i] > 0.0 && rmse > 0.0) {
      band["psnr"] = 20.0 * std::log10(peaks[i] / rmse);
    }
    bands.push_back(std::move(band));
  }
  Json out = Json::object();
  out["unit"] = "physical";
  out["source"] = source;
  out["bands"] = std::move(bands);
  return out;
}

}  // namespace zema::dataset
