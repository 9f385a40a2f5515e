/*
 * Writes the two text descriptions of a dataset: a one-line repr and a longer report of aligned
 * label and value lines. dataset_info collects the report's lines in a vector from top to bottom
 * and joins them at the end; its helpers return a line or append to that vector. Optional metadata
 * that is absent leaves its lines out. A file whose size cannot be read is an error, while trouble
 * with the first chunk merely shortens the report.
 */
#include "zema/dataset/summary.h"

#include <fmt/format.h>

#include <system_error>
#include <utility>
#include <vector>

#include "zema/base/error.h"
#include "zema/base/json.h"
#include "zema/dataset/properties.h"
#include "zema/format/chunk_io.h"

namespace zema::dataset {
namespace {

// Being a double, it also turns the integer byte counts into floating point when they are divided:
// 1572864 bytes print as 1.50.
constexpr double kMiB = 1048576.0;
constexpr size_t kCrsShown = 80;  // code points of a CRS text shown before it is cut
constexpr size_t kMissingShown = 5;
// Matches label(), which takes two characters of indent and a field of 15, so continuation lines
// start right under the values.
const std::string kContinuation(17, ' ');

// A label padded so that its value starts at the 18th character.
std::string label(std::string_view name) { return fmt::format("  {:<15}", std::string(name) + ":"); }

// Six significant digits, so long coordinates are rounded: 1234567 prints as 1.23457e+06.
std::string g6(double v) { return fmt::format("{:.6g}", v); }

std::string grouped(int64_t v) {
  // Negating as unsigned keeps the smallest int64 well defined, since its magnitude does not fit a
  // signed value.
  std::string digits = std::to_string(v < 0 ? -static_cast<uint64_t>(v) : static_cast<uint64_t>(v));
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // True where a multiple of three digits is left: for 1234567 that is at i = 1 and i = 4,
    // giving 1,234,567.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return v < 0 ? "-" + out : out;
}

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// The first `n` code points of UTF-8 `s`, with "…" when more follow.
std::string cut_text(const std::string& s, size_t n) {
  size_t points = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a code point and are not counted, so the cut falls on a
    // first byte and does not split a character.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    // Reached only when one more code point begins, so a text of exactly n comes back whole.
    if (points == n) return s.substr(0, i) + "…";
    ++points;
  }
  return s;
}

std::string crs_line(const Json& crs) {
  // Only a string is shortened; a CRS held as another kind of JSON value is printed in full.
  if (crs.is_string()) return cut_text(crs.get<std::string>(), kCrsShown);
  return json_str(crs);
}

std::string sensor_counts(const format::Meta& meta, const std::vector<int64_t>& ids) {
  // A vector of pairs keeps the names in order of first appearance, which a map would not. Ids 1,
  // 2, 1 with names a and b give "a 2, b 1".
  std::vector<std::pair<std::string, int64_t>> counts;
  for (int64_t id : ids) {
    const auto sensor = meta.sensor_by_id(id);
    // An id absent from the sensor table is counted under its number. Ids that share a name share
    // one count.
    const std::string name = sensor ? sensor->name : std::to_string(id);
    auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == name; });
    if (it == counts.end()) {
      counts.emplace_back(name, 1);
    } else {
      ++it->second;
    }
  }
  std::vector<std::string> parts;
  for (const auto& [name, n] : counts) parts.push_back(name + " " + std::to_string(n));
  return joined(parts, ", ");
}

std::string band_line(const format::BandInfo& b) {
  std::string line = "    [" + b.name + "]";
  if (json_truthy(b.description)) line += "  " + json_str(b.description);
  std::vector<std::string> notes;
  if (json_truthy(b.unit)) notes.push_back("unit=" + json_str(b.unit));
  // If either value differs from the identity, both are printed, so the formula is complete.
  if (b.scale_factor != 1.0 || b.add_offset != 0.0) {
    notes.push_back("physical = raw × " + float_repr(b.scale_factor) + " + " +
                    float_repr(b.add_offset));
  }
  if (json_truthy(b.valid_range)) notes.push_back("valid_range=" + json_str(b.valid_range));
  // Tested for null and not for truth, because a fill of 0 has to be shown.
  if (!b.fill_value.is_null()) notes.push_back("fill=" + json_str(b.fill_value));
  if (!notes.empty()) line += "  (" + joined(notes, ", ") + ")";
  return line;
}

std::string grid_line(const format::Manifest& manifest) {
  std::vector<std::string> parts;
  for (const auto& [axis, c] : manifest.chunk_grid) {
    std::string part = axis + "=" + std::to_string(c.n);
    part += (c.regular && c.size != 0) ? "×" + std::to_string(c.size) + "px" : " (irregular)";
    parts.push_back(std::move(part));
  }
  return label("chunk_grid") + joined(parts, ", ");
}

// The quantisation and model lines of the first chunk; a failure leaves out what follows it.
void first_chunk_lines(const format::Container& container, std::vector<std::string>& lines) {
  // Lines go straight into the report, so a quantization line already added stays when a later
  // step throws.
  try {
    const auto& chunks = container.manifest()->chunks;
    if (chunks.empty()) return;
    const format::ChunkMeta cm =
        format::read_chunk_bytes(container.read_chunk(chunks.front().file)).chunk_meta;
    if (!cm.quantization_info) return;
    const format::QuantizationInfo& q = *cm.quantization_info;
    // The count is the decoder's size plus each entry of sizes(), with an absent value counting as
    // 0.
    int64_t params = q.decoder_size().value_or(0);
    for (int64_t s : q.sizes().value_or(std::vector<int64_t>{})) params += s;
    lines.push_back(label("quantization") + q.mode() + "  (" + grouped(params) +
                    " params / chunk)");
    const Json& cfg = cm.model_config;
    if (!cfg.is_object()) return;
    auto value = [&](const char* key) {
      auto it = cfg.find(key);
      return it == cfg.end() ? std::string("None") : json_str(*it);
    };
    lines.push_back(label("model_config") + "xy_hash=" + value("xy_hash_size") +
                    " t_hash=" + value("t_hash_size") + " decoder_hidden=" +
                    value("decoder_hidden") + " block_size=" + value("block_size"));
  } catch (const std::exception&) {
    // The summary stands without them.
  }
}

std::string missing_line(const format::Manifest& manifest) {
  std::vector<std::string> ids;
  int64_t total = 0;
  // A list in the manifest wins even when it is empty; the missing cells are derived only where
  // there is no list.
  if (manifest.listed_missing) {
    total = static_cast<int64_t>(manifest.listed_missing->size());
    for (size_t i = 0; i < manifest.listed_missing->size() && i < kMissingShown; ++i) {
      ids.push_back(json_str(Json((*manifest.listed_missing)[i].id)));
    }
  } else {
    const format::MissingCells cells = manifest.derived_missing();
    total = cells.size();
    for (int64_t i = 0; i < total && i < static_cast<int64_t>(kMissingShown); ++i) {
      ids.push_back(json_str(Json(cells[i].id)));
    }
  }
  // The empty string tells dataset_info to leave the line out.
  if (total == 0) return {};
  // With seven missing chunks the line says 7, shows five ids and ends them with an ellipsis.
  return label("missing") + std::to_string(total) + " chunks (" + joined(ids, ", ") +
         (total > static_cast<int64_t>(kMissingShown) ? "…" : "") + ")";
}

}  // namespace

std::string dataset_repr(const std::string& path, bool closed, const format::Meta& meta,
                         const format::Manifest& manifest) {
  // A closed dataset shows its full path and does not look at meta or manifest; an open one shows
  // just the file name.
  if (closed) return "ZEMADataset(<closed: " + py_quote(path) + ">)";
  const auto [T, H, W, C] = shape(meta);
  return fmt::format("ZEMADataset({}: shape=({}, {}, {}, {}), chunks={}, crs={})",
                     py_quote(std::filesystem::path(path).filename().string()), T, H, W, C,
                     manifest.chunks.size(), json_repr(meta.crs));
}

std::string dataset_info(const std::filesystem::path& path, const format::Container& container) {
  std::error_code ec;
  // The overload with an error code does not throw filesystem_error, so the failure can be raised
  // through throw_os_error together with the path.
  const uintmax_t file_size = std::filesystem::file_size(path, ec);
  if (ec) throw_os_error(ec.value(), path.string());
  const format::Meta& meta = *container.meta();
  const format::Manifest& manifest = *container.manifest();
  const auto [T, H, W, C] = shape(meta);

  std::vector<std::string> lines;
  lines.push_back("ZEMA Container: " + path.string());
  lines.push_back(label("file size") + fmt::format("{:.2f}", file_size / kMiB) + " MB");
  lines.push_back(label("format") + meta.format + " v" + meta.version);
  std::vector<std::string> axes(meta.axes.begin(), meta.axes.end());
  lines.push_back(label("shape") + fmt::format("T={}  H={}  W={}  C={}    (axes: {})", T, H, W, C,
                                               joined(axes, ", ")));
  lines.push_back(label("dtype") + meta.dtype);
  lines.push_back(label("CRS") + crs_line(meta.crs));
  // Bounds and resolution are asked for only when there is a transform to place the grid in the
  // world.
  if (meta.transform) {
    const format::Affine& t = *meta.transform;
    lines.push_back(label("transform") + "a=" + g6(t.a) + " b=" + g6(t.b) + " c=" + g6(t.c));
    lines.push_back(kContinuation + "d=" + g6(t.d) + " e=" + g6(t.e) + " f=" + g6(t.f));
    const BoundingBox box = bounds(meta);
    lines.push_back(fmt::format("  bounds (world): [{:.4f}, {:.4f}, {:.4f}, {:.4f}]", box.left,
                                box.bottom, box.right, box.top));
    const auto [rx, ry] = resolution(meta);
    lines.push_back(label("resolution") + "x=" + g6(rx) + "  y=" + g6(ry));
  }
  if (meta.time) {
    const format::TimeInfo& time = *meta.time;
    lines.push_back(label("time") + std::to_string(T) + " frames (" + json_str(time.global_start) +
                    " → " + json_str(time.global_end) + ")");
    lines.push_back(kContinuation + "calendar=" + time.calendar);
    // With a single stored value, first and last would be the same, so the line needs two.
    if (time.values.is_array() && time.values.size() >= 2) {
      lines.push_back(kContinuation + "first/last obs: " + json_str(time.values.front()) +
                      "  ...  " + json_str(time.values.back()));
    }
    // The counts need both the ids per frame and a sensor table to name them.
    if (time.sensor_id && !time.sensor_id->empty() && meta.sensors && !meta.sensors->empty()) {
      lines.push_back(kContinuation + "sensors: " + sensor_counts(meta, *time.sensor_id));
    }
  }
  lines.push_back("  bands (" + std::to_string(meta.bands.size()) + "):");
  for (const auto& b : meta.bands) lines.push_back(band_line(*b));
  lines.push_back(label("chunks") + std::to_string(manifest.chunks.size()) + "  (" +
                  fmt::format("{:.2f}", manifest.total_size_bytes / kMiB) +
                  " MB total weight blobs)");
  if (!manifest.chunk_grid.empty()) lines.push_back(grid_line(manifest));
  if (manifest.overlap != 0 || manifest.t_overlap != 0) {
    lines.push_back(label("overlap") + fmt::format("xy={}px  t={}frames  (feather-blended seams)",
                                                   manifest.overlap, manifest.t_overlap));
  }
  first_chunk_lines(container, lines);
  if (std::string line = missing_line(manifest); !line.empty()) lines.push_back(std::move(line));
  std::vector<std::string> sidecars;
  for (std::string_view name : {"preview.png", "metrics.json", "provenance.json"}) {
    if (container.has_sidecar(name)) sidecars.emplace_back(name);
  }
  // Entries the container does not recognise follow the known names, which keep their fixed order.
  for (std::string& name : container.unrecognized_entries()) sidecars.push_back(std::move(name));
  if (!sidecars.empty()) lines.push_back(label("sidecars") + joined(sidecars, ", "));
  return joined(lines, "\n");
}

}  // namespace zema::dataset
