// ZEMACompressor: training-data preparation.
//
// Turns what a load left on the compressor into the native training layout: `cpu_values`
// (one normalised row per frame and pixel, or pixel block), `cpu_mask`, `_native_pixel_mask`,
// `xyz_cache`, `time_lut` and `channel_ranges`, with their `meta_info` entries; for a streaming
// source only the coordinate and time tables and the ranges. The in-memory branch normalises
// the loaded array in place (core: zema/encoder/prepare/prepare.h), also regrouping it into pixel
// blocks in place when the blocks divide the raster; only blocks that need padding get a new
// table. Everything that can refuse the call is checked before the loaded array changes, so a
// refused call can be retried.
#pragma once

#include <fmt/format.h>

#include <cmath>
#include <string>
#include <vector>

#include "bindings/encoder/compressor/compressor.h"
#include "zema/base/output.h"
#include "zema/encoder/prepare/prepare.h"

namespace zema::pyb::compressor {

// meta_info["t_norms"] as float32, one time per frame.
inline py::array frame_times(py::handle self, int64_t frames) {
  py::object t_norms = field(self, "meta_info")[py::str("t_norms")];
  py::array times = numpy().attr("asarray")(t_norms, "float32");
  if (times.ndim() != 1 || times.shape(0) != frames) {
    throw ValueError(
        fmt::format("meta_info['t_norms'] holds {} times for {} frames", times.size(), frames));
  }
  return times;
}

inline py::list int_list(std::initializer_list<int64_t> values) {
  py::list out;
  for (int64_t v : values) out.append(v);
  return out;
}

// The spatial table of a grid_h x grid_w training grid.
inline py::array new_pixel_centres(uint64_t grid_h, uint64_t grid_w) {
  auto [xyz, out] = new_array<float>({static_cast<py::ssize_t>(grid_h * grid_w), 2});
  encoder::pixel_centres(grid_h, grid_w, out);
  return xyz;
}

inline io::FrameType value_type_of(const py::array& values) {
  const py::dtype dt = values.dtype();
  if (dt.equal(py::dtype("float16"))) return io::FrameType::kFloat16;
  if (dt.equal(py::dtype::of<float>())) return io::FrameType::kFloat32;
  if (dt.equal(py::dtype::of<double>())) return io::FrameType::kFloat64;
  throw TypeError("native data preparation requires a float16, float32 or float64 volume, got " +
                  utf8_of(py::str(py::handle(dt))));
}

inline void prepare_streaming(py::handle self, py::handle source, bool use_log,
                              std::pair<int64_t, int64_t> block) {
  py::object valid_range = source.attr("valid_range");
  if (valid_range.is_none()) throw ValueError("native streaming requires input_valid_range");
  const int64_t h = py_int(source.attr("height")), w = py_int(source.attr("width"));
  const int64_t t = py_int(source.attr("n_timesteps")), c = py_int(source.attr("n_bands"));
  const auto [bh, bw] = block;
  const encoder::BlockShape shape = encoder::Compressor::streaming_shape(
      static_cast<uint64_t>(t), static_cast<uint64_t>(h), static_cast<uint64_t>(w),
      static_cast<uint64_t>(c), bh, bw);
  const int64_t hg = static_cast<int64_t>(shape.grid_h()),
                wg = static_cast<int64_t>(shape.grid_w());
  py::array times = frame_times(self, t);

  py::array xyz = new_pixel_centres(shape.grid_h(), shape.grid_w());
  self.attr("xyz_cache") = xyz;
  self.attr("time_lut") = times;
  self.attr("cpu_values") = py::none();
  self.attr("cpu_mask") = py::none();

  const encoder::BandRange band = encoder::Compressor::streaming_range(
      py_float(valid_range[py::int_(0)]), py_float(valid_range[py::int_(1)]), use_log);
  py::list ranges;
  for (int64_t k = 0; k < c; ++k) {
    py::list pair;
    pair.append(band.lo);
    pair.append(band.hi);
    ranges.append(pair);
  }
  self.attr("channel_ranges") = ranges;
  py::object meta = field(self, "meta_info");
  meta["data_range"] = ranges;
  meta["use_log"] = py::bool_(use_log);
  meta["block_size"] = int_list({bh, bw});
  meta["height"] = hg;
  meta["width"] = wg;
  py::dict grid;
  grid["H"] = hg;
  grid["W"] = wg;
  meta["pixel_norm_params"] = grid;
  meta["original_shape"] = int_list({t, h, w, c});
  meta["padded_shape"] = int_list(
      {t, static_cast<int64_t>(shape.padded_h()), static_cast<int64_t>(shape.padded_w()), c});
  print_line(fmt::format(" -> Native streaming spatial cache: Shape ({}, 2)", hg * wg));
  print_line("Ready for Native Streaming Training.");
}

inline void prepare_in_memory(py::handle self, bool use_log, py::handle force_zero_arg,
                              std::pair<int64_t, int64_t> block) {
  py::object volume = field(self, "volume");
  py::object nodata = field(self, "nodata_mask_vol");
  if (volume.is_none() || nodata.is_none()) {
    throw RuntimeError("native data preparation requires an in-memory volume and mask");
  }
  const bool force_zero = py_truth(force_zero_arg);
  print_line("[Native] Preparing NumPy training data (Force Zero Training: " +
             utf8_of(py::str(force_zero_arg)) + ")...");
  py::module_ np = numpy();
  py::array vol = np.attr("ascontiguousarray")(volume);
  unpack(vol.attr("shape"), 4);
  const io::FrameType type = value_type_of(vol);
  if (!vol.writeable()) throw ValueError("assignment destination is read-only");
  const auto t = static_cast<uint64_t>(vol.shape(0)), h = static_cast<uint64_t>(vol.shape(1));
  const auto w = static_cast<uint64_t>(vol.shape(2)), c = static_cast<uint64_t>(vol.shape(3));
  py::array flags =
      np.attr("ascontiguousarray")(np.attr("asarray")(nodata).attr("reshape")(-1), "bool");
  const encoder::PreparationPlan plan = encoder::Compressor::plan_preparation(
      type, t, h, w, c, block.first, block.second, static_cast<uint64_t>(flags.size()));
  const uint64_t n = plan.pixels();
  py::array times = frame_times(self, static_cast<int64_t>(t));

  // From here on the loaded storage changes.
  self.attr("volume") = py::none();
  self.attr("nodata_mask_vol") = py::none();
  py::object meta = field(self, "meta_info");
  meta["use_log"] = py::bool_(use_log);
  const auto rows = static_cast<py::ssize_t>(plan.table_rows());
  const auto cols = static_cast<py::ssize_t>(plan.table_cols());
  py::array_t<bool> valid(static_cast<py::ssize_t>(n));
  py::array_t<bool> block_valid(plan.blocked ? rows : 0);
  py::array values = plan.in_place ? py::array(vol.attr("reshape")(rows, cols))
                                   : py::array(vol.dtype(), {rows, cols});
  const encoder::PreparationOutputs out{
      {reinterpret_cast<uint8_t*>(valid.mutable_data()), n},
      {reinterpret_cast<uint8_t*>(block_valid.mutable_data()),
       static_cast<size_t>(block_valid.size())},
      plan.in_place ? nullptr : values.mutable_data()};
  const std::span<const uint8_t> nodata_flags(static_cast<const uint8_t*>(flags.data()), n);
  const encoder::Compressor& core = py::cast<const encoder::Compressor&>(self);
  const std::vector<encoder::BandRange> bands = nogil([&] {
    return core.prepare_in_memory(plan, vol.mutable_data(), nodata_flags, out, use_log,
                                  force_zero);
  });
  py::list ranges;
  for (const encoder::BandRange& band : bands) {
    py::list pair;
    pair.append(band.lo);
    pair.append(band.hi);
    ranges.append(pair);
  }
  self.attr("channel_ranges") = ranges;
  meta["original_shape"] = int_list({static_cast<int64_t>(t), static_cast<int64_t>(h),
                                     static_cast<int64_t>(w), static_cast<int64_t>(c)});
  self.attr("_native_pixel_mask") = valid.attr("copy")();
  const auto hg = static_cast<int64_t>(plan.grid_h()), wg = static_cast<int64_t>(plan.grid_w());
  if (plan.blocked) {
    meta["height"] = hg;
    meta["width"] = wg;
    meta["padded_shape"] =
        int_list({static_cast<int64_t>(t), static_cast<int64_t>(plan.shape.padded_h()),
                  static_cast<int64_t>(plan.shape.padded_w()), static_cast<int64_t>(c)});
  }
  self.attr("xyz_cache") = new_pixel_centres(hg, wg);
  self.attr("time_lut") = times;
  self.attr("cpu_values") = np.attr("ascontiguousarray")(values, field(self, "dtype_np"));
  self.attr("cpu_mask") = plan.blocked ? py::object(block_valid) : py::object(valid);
  meta["data_range"] = ranges;
  meta["block_size"] = int_list({block.first, block.second});
  py::dict grid;
  grid["H"] = hg;
  grid["W"] = wg;
  meta["pixel_norm_params"] = grid;
  print_line(fmt::format(" -> Native spatial cache created: Shape ({}, 2)", hg * wg));
  print_line("Ready for Native Training.");
}

inline void add_prepare(py::module_& m, Class& cls) {
  cls.def(
      "_prepare_training_data_native",
      [](py::object self, py::object use_log, py::object norm_mode, py::object force_zero_training,
         py::object block_size) {
        if (py_int(norm_mode) != 3) {
          throw ValueError("native training integration currently requires cords_norm_mode=3");
        }
        const bool log = py_truth(use_log);
        const std::vector<py::object> sides = unpack(block_size, 2);
        const std::pair<int64_t, int64_t> block{py_int(sides[0]), py_int(sides[1])};
        py::object source = field(self, "streaming_source");
        if (!source.is_none()) {
          prepare_streaming(self, source, log, block);
        } else {
          prepare_in_memory(self, log, force_zero_training, block);
        }
      },
      py::arg("use_log"), py::arg("norm_mode"), py::arg("force_zero_training"),
      py::arg("block_size"),
      "Prepare the native training layout from the loaded data (see "
      "prepare_training_data_optimized).");
  cls.def(
      "prepare_training_data_optimized",
      [](py::object self, py::object use_log, py::object norm_mode, py::object force_zero_training,
         py::object block_size) {
        field(self, "meta_info")[py::str("norm_mode")] = norm_mode;
        py::tuple pair =
            py::make_tuple(py_int(block_size[py::int_(0)]), py_int(block_size[py::int_(1)]));
        self.attr("_prepare_training_data_native")(use_log, norm_mode, force_zero_training, pair);
      },
      py::arg("use_log") = false, py::arg("norm_mode") = 3, py::arg("force_zero_training") = false,
      py::arg("block_size") = py::make_tuple(1, 1),
      R"doc(Prepare normalised training data for native training.

Parameters
----------
use_log : bool
    Train on log1p of the values.
norm_mode : int
    Coordinate normalisation mode; native training supports 3 only.
force_zero_training : bool
    Train no-data pixels as 0.0 instead of masking them out.
block_size : (int, int)
    Pixel block (rows, columns) that one training row covers.

Raises
------
ValueError
    For a norm_mode other than 3, a streaming source without a valid range, or an
    invalid ZEMAKIT_NATIVE_PREP_THREADS.
RuntimeError
    When no in-memory volume and mask are loaded.
)doc");
}

}  // namespace zema::pyb::compressor
