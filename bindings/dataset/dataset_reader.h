// A dataset's chunk reader: the ZEMAReader object as the caches see it (a CachedReader) and
// as the stitching reads decode through it (a ChunkDecode). Decodes go straight to the core
// reader without the GIL, as ZEMAReader's own queries do, with its defaults: all bands, the
// no-data mask and the residual corrections applied.
// REQUIRES: the GIL is held to build one; the decode calls may run without it.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "bindings/common/dates.h"
#include "bindings/dataset/pooled_reader.h"
#include "bindings/reader/py_reader.h"
#include "zema/dataset/stitch.h"

namespace zema::pyb {

// A chunk's segment end as the reader's metadata holds it. Needs the GIL.
inline dataset::SegmentDate segment_date(py::handle v) {
  if (v.is_none()) return std::monostate{};
  if (PyUnicode_Check(v.ptr())) return utf8_of(v);
  if (is_datetime(v)) {
    if (auto tp = time_or_nat_arg(v, "date", false)) return *tp;
  }
  return dataset::OtherType{type_name(v)};
}

class DatasetReader final : public PyPooledReader, public dataset::ChunkDecode {
 public:
  explicit DatasetReader(py::object reader)
      : PyPooledReader(std::move(reader)), reader_(object().cast<PyReader&>()) {}

  int64_t plan_window(const dataset::WindowRequest& r) override {
    require_model(reader_);
    return reader_.core
        .plan_window(reader_.mode, r.t_idx, r.t_norm, r.row_off, r.col_off, r.height, r.width,
                     window_options())
        .bands;
  }
  void run_window(const dataset::WindowRequest& r, std::span<float> out) override {
    const reader::QueryOptions o = window_options();
    const reader::WindowPlan p = reader_.core.plan_window(reader_.mode, r.t_idx, r.t_norm,
                                                          r.row_off, r.col_off, r.height,
                                                          r.width, o);
    keeping_weights([&] { reader_.core.run_window(p, o, out); });
  }

  dataset::SeriesShape plan_pixel_series(int64_t row, int64_t col) override {
    require_model(reader_);
    reader_.core.check_pixel_series(reader_.mode, row, col, series_options());
    const reader::ChunkGeometry& g = reader_.core.geometry();
    return {g.frames, g.bands};
  }
  void run_pixel_series(int64_t row, int64_t col, std::span<float> out) override {
    keeping_weights([&] { reader_.core.run_pixel_series(row, col, series_options(), out); });
  }

  int64_t plan_points(dataset::PointSet p, std::optional<int64_t> t_idx,
                      std::optional<double> t_norm) override {
    require_model(reader_);
    return reader_.core.plan_points(rows_of(p), cols_of(p), t_idx, t_norm, window_options())
        .bands;
  }
  void run_points(dataset::PointSet p, std::optional<int64_t> t_idx, std::optional<double> t_norm,
                  std::span<float> out) override {
    const reader::QueryOptions o = window_options();
    run_planned(reader_.core.plan_points(rows_of(p), cols_of(p), t_idx, t_norm, o), out);
  }
  int64_t plan_points_times(dataset::PointSet p, std::span<const int64_t> t_indices) override {
    require_model(reader_);
    return reader_.core.plan_points_times(rows_of(p), cols_of(p), times_of(t_indices),
                                          window_options())
        .bands;
  }
  void run_points_times(dataset::PointSet p, std::span<const int64_t> t_indices,
                        std::span<float> out) override {
    run_planned(reader_.core.plan_points_times(rows_of(p), cols_of(p), times_of(t_indices),
                                               window_options()),
                out);
  }
  dataset::SeriesShape plan_point_series(dataset::PointSet p) override {
    require_model(reader_);
    const auto plan = reader_.core.plan_point_series(rows_of(p), cols_of(p), window_options());
    return {static_cast<int64_t>(plan.frames.size()), plan.bands};
  }
  void run_point_series(dataset::PointSet p, std::span<float> out) override {
    run_planned(reader_.core.plan_point_series(rows_of(p), cols_of(p), window_options()), out);
  }

  std::pair<dataset::SegmentDate, dataset::SegmentDate> training_segment() const override {
    py::gil_scoped_acquire gil;
    py::object meta = reader_.dataset_meta;
    if (!PyDict_Check(meta.ptr())) return {std::monostate{}, std::monostate{}};
    return {segment_date(meta.attr("get")("global_start_date")),
            segment_date(meta.attr("get")("global_end_date"))};
  }

  // The CPU engine keeps all its state in this reader; a device or a pooled decoder does not.
  bool runs_concurrently() const override {
    return reader_.engine != nullptr && reader_.decoder_pool.is_none() &&
           reader_.core.backend() == reader::Backend::kNative && reader_.core.device() == "cpu";
  }

 private:
  static reader::QueryOptions window_options() {
    reader::QueryOptions o;
    o.chunk_size = 262144;
    return o;
  }
  static reader::QueryOptions series_options() {
    reader::QueryOptions o;
    o.chunk_size = 65536;
    return o;
  }

  static std::vector<int64_t> rows_of(dataset::PointSet p) { return {p.rows.begin(), p.rows.end()}; }
  static std::vector<int64_t> cols_of(dataset::PointSet p) { return {p.cols.begin(), p.cols.end()}; }
  static std::vector<int64_t> times_of(std::span<const int64_t> t) { return {t.begin(), t.end()}; }
  void run_planned(const reader::PointsPlan& plan, std::span<float> out) {
    keeping_weights([&] { reader_.core.run_points(plan, window_options(), out); });
  }

  // The engine decoder's kept weights are held across the decode (taken and dropped with the
  // GIL), so a switch to the CPU meanwhile never drops a Python buffer without it.
  template <class F>
  void keeping_weights(F&& f) {
    if (reader_.engine == nullptr) {
      f();
      return;
    }
    std::optional<engine_binding::KeepKept> kept;
    {
      py::gil_scoped_acquire gil;
      kept.emplace(*reader_.engine);
    }
    struct Drop {
      std::optional<engine_binding::KeepKept>& k;
      ~Drop() {
        py::gil_scoped_acquire gil;
        k.reset();
      }
    } drop{kept};
    f();
  }

  PyReader& reader_;
};

}  // namespace zema::pyb
