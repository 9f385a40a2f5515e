// ZEMACompressor: training-data preparation. Core prepares what a load left in its state; the
// binding reads the frame times and a streaming source's sides once and writes the layout core
// returns into meta_info, whose "data_range" is the very list `channel_ranges` holds.
#pragma once

#include <span>
#include <vector>

#include "bindings/common/host_array.h"
#include "bindings/encoder/compressor/compressor.h"

namespace zema::pyb::compressor {

// Python values are gathered into plain structs, core computes a layout from them without the GIL,
// and the layout is written back as Python objects. The public method records the norm mode,
// reduces the block size to a pair of ints and calls the native one by attribute name; that one
// picks the streaming or the in-memory path by whether a streaming source is set. Reads of Python
// state come before the GIL is released. Write-back starts after core has returned, so an
// exception from core leaves the channel ranges and the layout entries as they were.
inline py::list int_list(std::initializer_list<int64_t> values) {
  py::list out;
  for (int64_t v : values) out.append(v);
  return out;
}

// One new [lo, hi] list per band.
inline py::list range_list(const std::vector<encoder::BandRange>& bands) {
  // The inner pairs are lists because pass_layout looks at the type of the first element to tell
  // one range per band from a single shared pair.
  py::list ranges;
  for (const encoder::BandRange& band : bands)
    ranges.append(py::list(py::make_tuple(band.lo, band.hi)));
  return ranges;
}

inline encoder::PrepareRequest prepare_request(py::handle self, bool use_log, py::handle force_zero,
                                               const std::vector<py::object>& block) {
  // `block` must hold at least two items, rows first; the caller ensures this by unpacking exactly
  // two.
  encoder::PrepareRequest r;
  r.use_log = use_log;
  r.force_zero = py_truth(force_zero);
  // The text form travels beside the truth value, so core receives both: None gives false with
  // "None", and 2 gives true with "2".
  r.force_zero_text = utf8_of(py::str(force_zero));
  r.block_h = py_int(block[0]);
  r.block_w = py_int(block[1]);
  py::object meta = field(self, "meta_info");
  // Without this key `times` keeps its default, and it is left to core to deal with missing frame
  // times.
  if (meta.contains("t_norms")) {
    // asarray hands back the same array when it is already float32 and a converted copy otherwise,
    // so float64 times are narrowed here.
    r.times = host_array_of(numpy().attr("asarray")(meta["t_norms"], "float32"), "t_norms");
  }
  return r;
}

// The sides are read only when there is a range, as core refuses a source without one first.
inline encoder::StreamingSourceShape source_shape(py::handle source) {
  encoder::StreamingSourceShape s;
  py::object range = source.attr("valid_range");
  // With no range the default shape goes back untouched, and core raises the error when it is
  // asked to prepare.
  if (range.is_none()) return s;
  // The order is frames, rows, columns, bands, the same order in which write_layout unpacks the
  // shapes.
  s.size = {py_int(source.attr("n_timesteps")), py_int(source.attr("height")),
            py_int(source.attr("width")), py_int(source.attr("n_bands"))};
  s.valid_range = {py_float(range[py::int_(0)]), py_float(range[py::int_(1)])};
  return s;
}

// numpy lets a caller clear `writeable` after setting the field: core must see the flag as it
// is now.
inline void refresh_writable(HostArray& a) {
  // The cast gives null when the volume has no origin or its memory does not come from a Python
  // array; the flag then stays as it is.
  const auto* origin = dynamic_cast<const PyOrigin*>(a.origin.get());
  if (origin != nullptr && origin->array()) {
    a.writable = py::reinterpret_borrow<py::array>(origin->array()).writeable();
  }
}

inline void write_layout(py::handle self, const encoder::PreparedLayout& l) {
  // The two orders matter because a dict keeps insertion order: keys new to meta_info appear in
  // the sequence listed here, while keys already present keep their place.
  static constexpr const char* kLoaded[] = {"use_log",    "original_shape",   "height",
                                            "width",      "padded_shape",     "data_range",
                                            "block_size", "pixel_norm_params"};
  static constexpr const char* kStreamed[] = {"data_range",     "use_log",     "block_size",
                                              "height",         "width",       "pixel_norm_params",
                                              "original_shape", "padded_shape"};
  py::list ranges = range_list(l.data_range);
  // The same list object goes into both places, so a later in-place change through one is visible
  // through the other.
  self.attr("channel_ranges") = ranges;
  const auto& [t, h, w, c] = l.original_shape;
  py::dict entries, grid;
  grid["H"] = l.grid_h;
  grid["W"] = l.grid_w;
  entries["use_log"] = py::bool_(l.use_log);
  entries["original_shape"] = int_list({t, h, w, c});
  // Unblocked layouts get no height, width or padded_shape entry, so whatever meta_info already
  // holds under those keys survives.
  if (l.blocked) {
    entries["height"] = l.grid_h;
    entries["width"] = l.grid_w;
    const auto& [pt, ph, pw, pc] = l.padded_shape;
    entries["padded_shape"] = int_list({pt, ph, pw, pc});
  }
  entries["data_range"] = ranges;
  entries["block_size"] = int_list({l.block_h, l.block_w});
  entries["pixel_norm_params"] = grid;
  py::object meta = field(self, "meta_info");
  // Both arrays have eight names, so both spans deduce the same fixed-extent type, which the
  // conditional needs. Adding a key to one array alone stops this from compiling.
  for (const char* key : l.streaming ? std::span(kStreamed) : std::span(kLoaded)) {
    if (entries.contains(key)) meta[key] = entries[key];
  }
}

inline void add_prepare(py::module_& m, Class& cls) {
  cls.def(
      "_prepare_training_data_native",
      [](py::object self, py::object use_log, py::object norm_mode, py::object force_zero_training,
         py::object block_size) {
        // This is tested before anything else is read, so an unsupported mode fails without
        // touching the state or the layout.
        if (py_int(norm_mode) != 3) {
          throw ValueError("native training integration currently requires cords_norm_mode=3");
        }
        const encoder::PrepareRequest r =
            prepare_request(self, py_truth(use_log), force_zero_training, unpack(block_size, 2));
        encoder::Compressor& core = py::cast<encoder::Compressor&>(self);
        py::object source = field(self, "streaming_source");
        if (!source.is_none()) {
          const encoder::StreamingSourceShape shape = source_shape(source);
          // The lambda captures only C++ values, since it runs without the GIL; write_layout runs
          // once the GIL is held again.
          write_layout(self, nogil([&] { return core.prepare_streaming_data(r, shape); }));
        } else {
          // This asks numpy for the flag, so it has to come before the GIL is released below.
          refresh_writable(core.state().volume);
          write_layout(self, nogil([&] { return core.prepare_training_data(r); }));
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
        // The value is stored as the caller gave it; the native method converts it to an int only
        // for its comparison.
        field(self, "meta_info")[py::str("norm_mode")] = norm_mode;
        // Indexing accepts any sequence, so a list or a numpy array [4, 2] becomes the tuple (4,
        // 2).
        py::tuple pair =
            py::make_tuple(py_int(block_size[py::int_(0)]), py_int(block_size[py::int_(1)]));
        // Looking the method up on the object lets an override in a Python subclass take effect.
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
