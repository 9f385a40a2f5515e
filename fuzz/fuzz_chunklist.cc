// The manifest's chunk list as the dataset reads it: a container's meta.json and manifest.json
// (the input's two texts, split at its first NUL byte) parsed, then for every chunk the reader
// metadata the dataset builds and its stored extent, the chunks a point or a box meets, and
// window reads and pixel series stitched across the chunks. Stand-in decoders take their
// region from that reader metadata and check every request against it as a reader does, so
// the routing must stay inside the regions the chunk list declares, or be refused with zema's
// errors, whatever the list claims.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zema/base/error.h"
#include "zema/base/output.h"
#include "zema/dataset/selection.h"
#include "zema/dataset/series.h"
#include "zema/dataset/stitch.h"
#include "zema/dataset/summary.h"
#include "zema/dataset/time_rules.h"
#include "zema/format/chunk_io.h"
#include "zema/format/manifest.h"
#include "zema/format/meta.h"
#include "zema/reader/dataset_meta.h"

namespace {

using namespace zema;

// Reads stay small: a window side, and the values of one pixel series.
constexpr int64_t kSide = 12;
constexpr int64_t kMaxSeries = int64_t{1} << 16;
constexpr size_t kMaxChunks = 256;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

struct Pixel {
  int64_t row, col;
};

// A chunk reader's decoding side over the region its dataset metadata gives ("shape"), with
// the reader's bound checks and a value that depends on the chunk-local position.
class RegionDecoder final : public dataset::ChunkDecode {
 public:
  RegionDecoder(const Json& meta) {
    const Json& shape = meta.at("shape");
    frames_ = shape.at(0).get<int64_t>();
    height_ = shape.at(1).get<int64_t>();
    width_ = shape.at(2).get<int64_t>();
    bands_ = shape.at(3).get<int64_t>();
    start_ = dataset::segment_date_from_json(meta.at("global_start_date"));
    end_ = dataset::segment_date_from_json(meta.at("global_end_date"));
  }

  int64_t plan_window(const dataset::WindowRequest& r) override {
    if (!r.t_idx && !r.t_norm) throw ValueError("provide t_idx or t_norm");
    if (r.row_off < 0 || r.col_off < 0 || r.height <= 0 || r.width <= 0 ||
        r.row_off > height_ - r.height || r.col_off > width_ - r.width) {
      throw ValueError(fmt::format("window out of bounds ({}x{})", height_, width_));
    }
    if (r.t_idx && (*r.t_idx < 0 || *r.t_idx >= frames_)) throw IndexError("frame out of range");
    return bands_;
  }
  void run_window(const dataset::WindowRequest& r, std::span<float> out) override {
    check(out.size() == static_cast<size_t>(r.height * r.width * bands_));
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<float>(i % 7) + 0.5f;
  }
  dataset::SeriesShape plan_pixel_series(int64_t row, int64_t col) override {
    if (row < 0 || col < 0 || row >= height_ || col >= width_) {
      throw ValueError(fmt::format("pixel out of bounds ({}x{})", height_, width_));
    }
    if (frames_ > kMaxSeries || bands_ > kMaxSeries / std::max<int64_t>(frames_, 1)) {
      throw ValueError("series too large for the fuzzer");
    }
    return {frames_, bands_};
  }
  void run_pixel_series(int64_t, int64_t, std::span<float> out) override {
    check(out.size() == static_cast<size_t>(frames_ * bands_));
    std::fill(out.begin(), out.end(), 0.25f);
  }
  std::pair<dataset::SegmentDate, dataset::SegmentDate> training_segment() const override {
    return {start_, end_};
  }

 private:
  int64_t frames_ = 0, height_ = 0, width_ = 0, bands_ = 0;
  dataset::SegmentDate start_, end_;
};

template <class F>
void guarded(F&& f) {
  try {
    f();
  } catch (const Error&) {
  }
}

bool inside(const format::ChunkEntry& e, int64_t frames, int64_t height, int64_t width) {
  for (const format::AxisRange& b : e.bounds) {
    const int64_t extent = b.axis == "time" ? frames : b.axis == "y" ? height : width;
    if (b.axis != "time" && b.axis != "y" && b.axis != "x") continue;
    if (b.first < 0 || b.first > b.end || b.end > extent) return false;
  }
  return true;
}

int64_t temporal_chunks(const format::Manifest& manifest) {
  for (const auto& [axis, division] : manifest.chunk_grid) {
    if (axis == "time" || axis == "t") return std::max<int64_t>(division.n, 1);
  }
  return 1;
}

void read_windows(const dataset::StitchSource& ds, int64_t frames, int64_t height, int64_t width,
                  int64_t bands) {
  if (bands > 64) return;
  const int64_t h = std::min(height, kSide), w = std::min(width, kSide);
  // Corners and the middle of the grid, at the first, middle and last frame.
  for (int64_t t : {int64_t{0}, frames / 2, frames - 1}) {
    for (const Pixel p : {Pixel{0, 0}, {height / 2, width / 2}, {height - h, width - w}}) {
      const int64_t r = p.row, c = p.col;
      guarded([&] {
        dataset::SpatialSelector where;
        where.window = std::vector<double>{static_cast<double>(c), static_cast<double>(r),
                                           static_cast<double>(w), static_cast<double>(h)};
        const dataset::ExtractPlan plan =
            dataset::plan_read(ds, dataset::FrameIndex{t}, where, std::nullopt);
        check(plan.size() <= kSide * kSide * bands);
        std::vector<float> out(static_cast<size_t>(plan.size()));
        dataset::extract_into(ds, plan, out);
      });
    }
  }
  guarded([&] {
    dataset::SpatialSelector where;
    where.rowcol = std::vector<double>{static_cast<double>(height / 2), 0.0};
    const dataset::ExtractPlan plan =
        dataset::plan_interpolate(ds, dataset::NormTime{0.5}, where, std::nullopt);
    check(plan.size() <= bands);
    std::vector<float> out(static_cast<size_t>(plan.size()));
    dataset::extract_into(ds, plan, out);
  });
}

void read_series(const dataset::StitchSource& ds, int64_t height, int64_t width) {
  for (const Pixel p : {Pixel{0, 0}, {height / 2, width / 2}, {height - 1, width - 1}}) {
    const int64_t r = p.row, c = p.col;
    guarded([&] {
      const dataset::SeriesPlan plan = dataset::plan_series(
          ds, std::vector<double>{static_cast<double>(r), static_cast<double>(c)}, std::nullopt,
          std::nullopt);
      if (plan.size() > kMaxSeries) return;
      std::vector<float> out(static_cast<size_t>(plan.size()));
      dataset::series_into(ds, plan, out);
    });
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zema::set_output_sink([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\0');
  if (split == std::string_view::npos) return 0;
  std::shared_ptr<format::Meta> meta;
  format::Manifest manifest;
  try {
    meta = std::make_shared<format::Meta>(format::Meta::from_json(input.substr(0, split)));
    manifest = format::Manifest::from_json(input.substr(split + 1));
  } catch (const Error&) {
    return 0;
  }
  if (manifest.chunks.size() > kMaxChunks) return 0;

  guarded([&] { dataset::dataset_repr("/data/fuzz.zema", false, *meta, manifest); });
  int64_t frames = 0, height = 0, width = 0, bands = 0;
  try {
    frames = meta->n_frames();
    height = meta->height();
    width = meta->width();
    bands = meta->n_bands();
  } catch (const Error&) {
    return 0;
  }

  // What the dataset derives from each entry before it decodes anything.
  const dataset::Halo halo{std::max<int64_t>(manifest.overlap, 0),
                           std::max<int64_t>(manifest.t_overlap, 0)};
  for (const format::ChunkEntry& e : manifest.chunks) {
    guarded([&] {
      const Json m = reader::build_legacy_dataset_meta(*meta, format::ChunkMeta{}, e, halo.overlap,
                                                       halo.t_overlap);
      const dataset::ChunkExtent x = dataset::chunk_extent(e, frames, height, width, halo);
      // The region the reader is given is the stored extent the stitching cuts from, for
      // every entry whose core lies inside the grid (the reader takes other bounds as they
      // stand).
      if (!inside(e, frames, height, width)) return;
      check(m.at("shape").at(0).get<int64_t>() == x.stored_t.hi - x.stored_t.lo);
      check(m.at("shape").at(1).get<int64_t>() == x.stored_y.hi - x.stored_y.lo);
      check(m.at("shape").at(2).get<int64_t>() == x.stored_x.hi - x.stored_x.lo);
    });
  }
  for (const Pixel p : {Pixel{0, 0}, {height / 2, width / 2}, {height - 1, width - 1}}) {
    guarded([&] { manifest.chunks_for_point({{"y", p.row}, {"x", p.col}}); });
  }
  guarded([&] {
    manifest.chunks_intersecting({{"time", 0, frames}, {"y", 0, height}, {"x", 0, width}});
  });

  dataset::TimeRules time(meta->time, frames, temporal_chunks(manifest));
  auto acquire = [&](const format::ChunkEntry& e) {
    const Json m = reader::build_legacy_dataset_meta(*meta, format::ChunkMeta{}, e, halo.overlap,
                                                     halo.t_overlap);
    return dataset::DecoderHold{std::make_shared<RegionDecoder>(m), {}};
  };
  const dataset::StitchSource ds{*meta, manifest, time, acquire, 4};
  read_windows(ds, frames, height, width, bands);
  read_series(ds, height, width);
  return 0;
}
