/*
 * Cuts a (time, y, x) raster cube into tiles and packs the trained tiles into one container.
 * prepare_tiled_input plans the folder, rejects frames that share a time, checks the valid range
 * against the data, and splits the grid into chosen tiles and those not trained. For a single
 * tile, further helpers derive its metadata and batch size and explain why it has no valid pixels.
 * write_tiled_container then joins the blobs with a cube-wide Meta and a manifest. A separate
 * group of functions sets the number of worker processes, their thread limits and their end when
 * the parent dies.
 */
#include "zema/encoder/tiled.h"

#include <fmt/format.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include <cerrno>
#include <csignal>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#include <unistd.h>

#include "zema/base/env.h"
#include "zema/base/error.h"
#include "zema/base/output.h"
#include "zema/base/threads.h"
#include "zema/encoder/compressor.h"
#include "zema/encoder/train/schedule.h"
#include "zema/format/affine.h"
#include "zema/format/dates.h"
#include "zema/format/container_writer.h"
#include "zema/io/inputscan.h"
#include "zema/io/raster.h"
#include "zema/plan/front_end.h"

namespace zema::encoder {
namespace {

namespace fs = std::filesystem;
using format::TimePoint;

using format::timestamp_text;

// One axis cut into tiles of `size` (the whole axis when size is 0 or less, or not smaller).
std::pair<int64_t, int64_t> cut(int64_t extent, int64_t size) {
  if (size <= 0 || size >= extent) return {1, extent};
  // Rounds the count up, so the last tile may be short: an extent of 10 with size 4 gives 3 tiles,
  // the last holding 2.
  return {(extent + size - 1) / size, size};
}

// Shared by the three messages about a range that excludes pixels, so they end with the same
// advice.
constexpr std::string_view kRangeRemedy =
    "set input_valid_range to the data's physical range, or to null to keep every finite value";

std::string range_text(std::pair<double, double> r) {
  return fmt::format("[{}, {}]", r.first, r.second);
}

}  // namespace

// The manifest and the container both take a chunk's name from here, so they agree. Id [3, 0, 12]
// gives chunks/t0003_y0000_x0012.zemac; numbers above 9999 simply become longer.
std::string TileSpec::entry_name() const {
  return fmt::format("chunks/t{:04d}_y{:04d}_x{:04d}.zemac", id[0], id[1], id[2]);
}

// Each tile gets a core, and the cores split the cube without gaps or overlap, and a stored range,
// which is the core widened by the overlap and clipped to the cube. With extent 10, size 4 and
// overlap 1, the second tile has core [4, 8) and stored [3, 9), the third [8, 10) and [7, 10).
TileGrid plan_tiles(int64_t frames, int64_t height, int64_t width, int64_t xy_tile_size,
                    int64_t t_tile_size, int64_t overlap, int64_t t_overlap) {
  if (frames < 1 || height < 1 || width < 1) {
    throw ValueError(fmt::format("cannot tile an empty cube of {} x {} x {}", frames, height,
                                 width));
  }
  if (overlap < 0) {
    throw ValueError(fmt::format("overlap must be 0 or more pixels, got {}", overlap));
  }
  if (t_overlap < 0) {
    throw ValueError(fmt::format("t_overlap must be 0 or more frames, got {}", t_overlap));
  }
  TileGrid g;
  g.extent = {frames, height, width};
  g.overlap = overlap;
  g.t_overlap = t_overlap;
  const int64_t sizes[3] = {t_tile_size, xy_tile_size, xy_tile_size};
  for (int a = 0; a < 3; ++a) std::tie(g.count[a], g.size[a]) = cut(g.extent[a], sizes[a]);
  const int64_t halo[3] = {t_overlap, overlap, overlap};
  // Time is the outermost loop and x the innermost. select_tiles computes positions in this list
  // from that order, so the two must change together.
  for (int64_t t = 0; t < g.count[0]; ++t) {
    for (int64_t y = 0; y < g.count[1]; ++y) {
      for (int64_t x = 0; x < g.count[2]; ++x) {
        TileSpec s;
        s.id = {t, y, x};
        for (int a = 0; a < 3; ++a) {
          const int64_t first = s.id[a] * g.size[a];
          s.core[a] = {first, std::min(g.extent[a], first + g.size[a])};
          s.stored[a] = {std::max<int64_t>(0, s.core[a].first - halo[a]),
                         std::min(g.extent[a], s.core[a].end + halo[a])};
        }
        g.tiles.push_back(s);
      }
    }
  }
  return g;
}

// Without a list the whole grid is returned, while an empty list selects nothing. Marking wanted
// tiles first means that repeated ids count once and the result keeps the grid's order, whatever
// the order of the request.
std::vector<TileSpec> select_tiles(const TileGrid& grid,
                                   const std::optional<std::vector<std::vector<int64_t>>>& ids) {
  if (!ids) return grid.tiles;
  std::vector<bool> wanted(grid.tiles.size(), false);
  for (const auto& id : *ids) {
    bool inside = id.size() == 3;
    // The length test comes first, so an id that does not have three parts is never indexed.
    for (size_t a = 0; inside && a < 3; ++a) inside = id[a] >= 0 && id[a] < grid.count[a];
    if (!inside) {
      throw ValueError(fmt::format(
          "only_tiles holds [{}], not a tile of the {} x {} x {} (time, y, x) grid; give ids "
          "[t, y, x] inside it",
          fmt::join(id, ", "), grid.count[0], grid.count[1], grid.count[2]));
    }
    // Repeats the loop order of plan_tiles: in a 2 x 3 x 4 grid, id [1, 2, 3] is at (1 * 3 + 2) *
    // 4 + 3 = 23.
    wanted[static_cast<size_t>((id[0] * grid.count[1] + id[1]) * grid.count[2] + id[2])] = true;
  }
  std::vector<TileSpec> out;
  for (size_t i = 0; i < grid.tiles.size(); ++i) {
    if (wanted[i]) out.push_back(grid.tiles[i]);
  }
  return out;
}

// An explicit argument wins and the variable is then not read. With neither, a quarter of the
// usable processors is taken, but at least one.
int64_t tiled_workers(std::optional<int64_t> given) {
  const int64_t n =
      given ? *given : env_int("ZEMAKIT_TILED_WORKERS", std::max<int64_t>(1, usable_cpus() / 4));
  if (n < 1) {
    throw ValueError(fmt::format(
        "workers must be 1 or more processes, got {} (set ZEMAKIT_TILED_WORKERS or pass "
        "workers=)",
        n));
  }
  return n;
}

// Divides the processors among the workers, rounding down: 16 over 3 gives 5 each. With more
// workers than processors, each still gets one thread.
int64_t threads_per_worker(int64_t workers) {
  return std::max<int64_t>(1, usable_cpus() / std::max<int64_t>(1, workers));
}

// TBB applies the limit only while the control object lives, so it is kept in a static pointer
// after the call returns. The mutex orders concurrent calls, and a later call replaces the earlier
// limit.
void limit_process_threads(int64_t threads) {
  static std::mutex lock;
  static std::unique_ptr<tbb::global_control> control;
  std::lock_guard<std::mutex> hold(lock);
  control = std::make_unique<tbb::global_control>(
      tbb::global_control::max_allowed_parallelism, static_cast<size_t>(std::max<int64_t>(1, threads)));
}

// To be called in the worker with the pid of the process that started it. Comparing with that pid,
// rather than testing for 1, also works where orphans are adopted by some other process.
void end_with_parent(int64_t parent_pid) {
  const auto orphaned = [parent_pid] { return static_cast<int64_t>(::getppid()) != parent_pid; };
#if defined(__linux__)
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) throw_os_error(errno, "prctl(PR_SET_PDEATHSIG)");
#else
  // Without a parent-death signal, a detached thread looks once a second. It holds its own copy of
  // the check because it outlives this call, and _exit ends the process without running
  // destructors under threads still at work.
  std::thread([orphaned] {
    while (!orphaned()) std::this_thread::sleep_for(std::chrono::seconds(1));
    ::_exit(1);
  }).detach();
#endif
  // The parent may have died before the signal was asked for.
  if (orphaned()) ::_exit(1);
}

// The two lists run in parallel: files[i] names the frame taken at dates[i].
void check_distinct_times(const std::vector<TimePoint>& dates,
                          const std::vector<std::string>& files) {
  if (dates.size() < 2) return;
  std::map<TimePoint, size_t> seen;
  for (size_t i = 0; i < dates.size(); ++i) {
    // emplace leaves an existing entry alone, so on a repeat the iterator still points to the
    // first frame with that time and the message can name both.
    const auto [it, fresh] = seen.emplace(dates[i], i);
    if (fresh) continue;
    throw ValueError(fmt::format(
        "{} and {} share the timestamp {}: frames at one instant cannot be told apart and "
        "would decode as their mix. Name each frame file with its date (YYYYMMDD or "
        "YYYY-MM-DD), or its date and time (YYYYMMDDTHHMM, YYYYMMDDTHHMMSS or "
        "YYYY-MM-DDTHH:MM[:SS])",
        fs::path(files.at(it->second)).filename().string(), fs::path(files.at(i)).filename().string(),
        timestamp_text(dates[i])));
  }
}

// Has three outcomes: nothing when no pixel is excluded, an error when none would be left, and
// otherwise a warning line for the caller to print.
std::optional<std::string> range_census_warning(const io::RangeCensus& census,
                                                std::pair<double, double> valid_range) {
  // Must come before the comparison below: with no valid pixels both counts are 0, which would
  // otherwise be reported as a range excluding everything.
  if (census.excluded == 0) return std::nullopt;
  const std::string range = range_text(valid_range);
  if (census.excluded >= census.valid) {
    throw ValueError(fmt::format(
        "input_valid_range {} excludes every valid pixel (observed {} .. {}); {}", range,
        census.min, census.max, kRangeRemedy));
  }
  const double share = 100.0 * static_cast<double>(census.excluded) / static_cast<double>(census.valid);
  return fmt::format(
      "Warning: input_valid_range {} makes {} of {} valid pixels ({:.2f}%) no data; observed "
      "minimum {}, maximum {}; {}",
      range, census.excluded, census.valid, share, census.min, census.max, kRangeRemedy);
}

// Takes the smallest of three limits: the requested size, the valid samples rounded down to the
// batch multiple, and a size that leaves enough steps over the planned passes.
int64_t tile_batch_size(std::optional<int64_t> requested, int64_t valid_samples,
                        std::optional<int64_t> epochs) {
  const int64_t asked = requested.value_or(FitRequest{}.batch_size);
  int64_t batch = std::min(asked, floor_multiple(valid_samples, kBatchMultiple));
  const int64_t passes = epochs.value_or(FitRequest{}.epochs);
  // With no passes planned there is no step count to protect, so only the first two limits apply.
  if (passes > 0) {
    // The fit's minimum step count over `passes` passes, but not below the engine's multiple:
    // smaller batches than that only add steps' overhead.
    const __int128 work = static_cast<__int128>(valid_samples) * passes;
    // Rounded up, this is the smallest batch that covers the work in at most kMinSteps steps;
    // rounding it down to the multiple afterwards brings the step count back up. The product is
    // formed in 128 bits because samples times passes can exceed 64, and the quotient is clamped
    // before it is narrowed.
    const __int128 per_step = (work + kMinSteps - 1) / kMinSteps;
    const int64_t target = per_step > INT64_MAX ? INT64_MAX : static_cast<int64_t>(per_step);
    batch = std::min(batch, std::max(kBatchMultiple, floor_multiple(target, kBatchMultiple)));
  }
  return batch;
}

// Throws only when the valid range itself emptied the tile. It returns quietly if no range is set,
// if the tile had no valid pixels to begin with, or if some remain.
void check_empty_tile(const InputPlan& in, const TileSpec& tile) {
  if (!in.options.valid_range) return;
  const io::RangeCensus census = io::census_value_range(in.plan, in.options, tile.window());
  if (census.valid == 0 || census.excluded < census.valid) return;
  const io::FolderWindow w = tile.window();
  // The window's ends are exclusive, so 1 is subtracted to print the last frame, row and column.
  throw ValueError(fmt::format(
      "tile [{}, {}, {}] (frames {}..{}, rows {}..{}, columns {}..{}) has no valid pixel left: "
      "input_valid_range {} makes all {} of its valid pixels no data (observed {} .. {}); {}",
      tile.id[0], tile.id[1], tile.id[2], w.t0, w.t1 - 1, w.row0, w.row1 - 1, w.col0,
      w.col1 - 1, range_text(*in.options.valid_range), census.valid, census.min, census.max,
      kRangeRemedy));
}

// Turns the request into loading options and a folder plan. The tile name is checked and used only
// for higlass_lai_fpar, and a mode other than the two named ones is handled as a plain raster
// folder.
InputPlan plan_input(const std::string& input_path, const std::string& mode,
                     const std::string& tile_name, std::optional<double> scale_factor,
                     std::optional<std::pair<double, double>> valid_range) {
  InputPlan in;
  io::FolderLoadOptions& o = in.options;
  if (mode == "higlass") {
    o.layout = io::FolderLayout::kHiGlass;
  } else if (mode == "higlass_lai_fpar") {
    o.layout = io::FolderLayout::kLaiFpar;
    plan::check_tile_name(tile_name);
    o.tile_name = tile_name;
  } else {
    // Every frame is checked against the first's band count when the folder is planned.
    const io::ProbeResult found = io::probe(input_path);
    o.expected_bands = io::Raster(found.input_files.at(0)).count();
  }
  o.scale_factor = scale_factor;
  o.valid_range = valid_range;
  // A tile trains on physical values: what its readers return, what valid_range and the
  // residual threshold are given in, and what the band records' scale says the counts mean.
  o.physical_values = true;
  in.plan = io::plan_folder(input_path, o);
  return in;
}

// Starts from a copy of the folder's metadata and replaces what depends on the tile's window:
// size, times, transform and bounds. Other keys keep the folder's values.
Json tile_meta(const io::FolderPlan& plan, const TileSpec& tile) {
  const io::FolderWindow w = tile.window();
  Json m = plan.meta;
  m["height"] = w.height();
  m["width"] = w.width();
  const TimePoint start = plan.dates.at(static_cast<size_t>(w.t0));
  // Ending one day after the last frame keeps the time span above zero even for a tile with a
  // single frame.
  const TimePoint end = plan.dates.at(static_cast<size_t>(w.t1 - 1)) + std::chrono::days(1);
  Json stamps = Json::array(), norms = Json::array();
  for (int64_t t = w.t0; t < w.t1; ++t) {
    const TimePoint d = plan.dates[static_cast<size_t>(t)];
    stamps.push_back(timestamp_text(d));
    norms.push_back(format::normalize_time(d, start, end));
  }
  m["timestamps"] = std::move(stamps);
  m["t_norms"] = std::move(norms);
  const Json& t = plan.meta.at("transform");
  const double a = t[0].get<double>(), b = t[1].get<double>(), c = t[2].get<double>();
  const double d = t[3].get<double>(), e = t[4].get<double>(), f = t[5].get<double>();
  // Moves the origin to the window's first pixel, leaving the pixel size and rotation terms alone.
  // With a = 10, b = 0, c = 500 and col0 = 32, the new x origin is 820.
  const double c0 = a * static_cast<double>(w.col0) + b * static_cast<double>(w.row0) + c;
  const double f0 = d * static_cast<double>(w.col0) + e * static_cast<double>(w.row0) + f;
  const Json moved = {a, b, c0, d, e, f0};
  m["transform"] = moved;
  m["trans_matrix"] = moved;
  m["bounds"] = format::Affine{a, b, c0, d, e, f0}.bounds(w.height(), w.width(),
                                                          format::BoundsRule::kCorners);
  m["global_start_date"] = timestamp_text(start);
  m["global_end_date"] = timestamp_text(end);
  return m;
}

// The checks run before tiles are cut, so duplicate times or a range that excludes the entire cube
// stop the job early.
TiledInput prepare_tiled_input(const TiledRequest& r) {
  TiledInput out;
  out.input = plan_input(r.input_path, r.mode, r.tile_name, r.scale_factor, r.valid_range);
  const io::FolderPlan& plan = out.input.plan;
  std::vector<std::string> names;
  // A frame can have several files; its first one stands for it in the message about shared times.
  for (const auto& files : plan.frames) names.push_back(files.at(0));
  check_distinct_times(plan.dates, names);
  if (r.valid_range) {
    if (auto line = range_census_warning(io::census_value_range(plan, out.input.options),
                                         *r.valid_range)) {
      print_line(*line);
    }
  }
  out.grid = plan_tiles(static_cast<int64_t>(plan.frames.size()), plan.height, plan.width,
                        r.xy_tile_size, r.t_tile_size, r.overlap, r.t_overlap);
  out.tiles = select_tiles(out.grid, r.only_tiles);
  // Collects the rest of the grid by id, so tiles and not_trained together cover it exactly once.
  // container_manifest lists such tiles as missing.
  for (const TileSpec& s : out.grid.tiles) {
    const bool chosen = std::any_of(out.tiles.begin(), out.tiles.end(),
                                    [&](const TileSpec& t) { return t.id == s.id; });
    if (!chosen) out.not_trained.push_back(s);
  }
  return out;
}

// Builds the cube's Meta from the one supplied in c, replacing axis lengths, transform, band
// ranges and time.
format::Meta container_meta(const TiledContainer& c) {
  format::Meta meta = c.meta;
  for (size_t i = 0; i < meta.axes.size() && i < meta.shape.size(); ++i) {
    for (int a = 0; a < 3; ++a) {
      if (meta.axes[i] == kTileAxes[a]) meta.shape[i] = c.grid.extent[a];
    }
  }
  if (c.transform) meta.transform = format::Affine::from_list(*c.transform);
  // A tile's band records hold its own value range; the cube's span every tile's.
  for (size_t b = 0; b < meta.bands.size(); ++b) {
    // Band records are held by shared pointer, so the range is widened on a copy and the source
    // Meta stays as it was. Tiles with [0.1, 0.8] and [-0.2, 0.5] give [-0.2, 0.8].
    auto band = std::make_shared<format::BandInfo>(*meta.bands[b]);
    for (const format::Meta& m : c.tile_metas) {
      if (b >= m.bands.size()) continue;
      const Json& r = m.bands[b]->valid_range;
      Json& into = band->valid_range;
      // A band whose range is not a pair, on either side, is left out of the merge, because the
      // element access below needs two numbers.
      if (!r.is_array() || r.size() != 2 || !into.is_array() || into.size() != 2) continue;
      into[0] = std::min(into[0].get<double>(), r[0].get<double>());
      into[1] = std::max(into[1].get<double>(), r[1].get<double>());
    }
    meta.bands[b] = std::move(band);
  }
  // The tile's record is shared with the tile's Meta; the cube gets its own.
  auto time = std::make_shared<format::TimeInfo>(meta.time ? *meta.time : format::TimeInfo{});
  time->values = c.timestamps;
  time->sensor_id.reset();
  time->global_start = c.global_start ? Json(*c.global_start) : Json(nullptr);
  time->global_end = c.global_end ? Json(*c.global_end) : Json(nullptr);
  meta.time = std::move(time);
  return meta;
}

format::Manifest container_manifest(const TiledContainer& c) {
  std::vector<std::pair<std::string, format::AxisChunking>> grid;
  for (int a = 0; a < 3; ++a) {
    // An axis is regular when its tiles have equal length: 12 cut by 4 is recorded with size 4,
    // while 10 cut by 4 is recorded with size 0 and only the chunk bounds give the lengths.
    const bool regular = c.grid.extent[a] % c.grid.size[a] == 0;
    grid.push_back({kTileAxes[a], {c.grid.count[a], regular, regular ? c.grid.size[a] : 0}});
  }
  auto entry = [](const TileSpec& s) {
    format::ChunkEntry e;
    e.id.assign(s.id.begin(), s.id.end());
    // The bounds are those of the core, so chunks do not overlap in the manifest; the overlap is
    // recorded separately below.
    for (int a = 0; a < 3; ++a) e.bounds.push_back({kTileAxes[a], s.core[a].first, s.core[a].end});
    return e;
  };
  std::vector<const TileBlob*> order;
  for (const TileBlob& b : c.blobs) order.push_back(&b);
  // Puts the chunks in (t, y, x) order however the blobs are listed. Pointers are sorted so that
  // the blobs themselves need not move.
  std::sort(order.begin(), order.end(),
            [](const TileBlob* x, const TileBlob* y) { return x->tile.id < y->tile.id; });
  std::vector<format::ChunkEntry> chunks;
  for (const TileBlob* b : order) {
    format::ChunkEntry e = entry(b->tile);
    e.file = b->tile.entry_name();
    e.size_bytes = static_cast<int64_t>(b->blob.size());
    chunks.push_back(std::move(e));
  }
  format::Manifest m = format::Manifest::build(std::move(grid), std::move(chunks));
  m.overlap = c.grid.overlap;
  m.t_overlap = c.grid.t_overlap;
  if (!c.not_trained.empty()) {
    std::vector<format::ChunkEntry> missing;
    for (const TileSpec& s : c.not_trained) missing.push_back(entry(s));
    m.listed_missing = std::move(missing);
  }
  return m;
}

std::filesystem::path write_tiled_container(const TiledContainer& c) {
  const fs::path target = format::resolve_path(c.path);
  // An existing target is refused before directories are made, and overwrite=false passes the same
  // rule on to the writer.
  if (fs::exists(target)) throw FileExistsError(target.string());
  if (target.has_parent_path()) fs::create_directories(target.parent_path());
  std::vector<format::NamedBytes> chunks;
  // These stay in the order of c.blobs while the manifest is sorted, so a chunk and its record
  // belong together by name, not by position.
  for (const TileBlob& b : c.blobs) chunks.push_back({b.tile.entry_name(), b.blob});
  return format::write_container(target, container_meta(c), container_manifest(c),
                                 std::move(chunks), std::nullopt, /*overwrite=*/false);
}

}  // namespace zema::encoder
