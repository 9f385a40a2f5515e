// The reads of ZEMADataset: the selectors, read, interpolate, _extract and series, and the
// seam, routing and unobserved-band helpers. Core plans each read (every check, the result's
// shape) and then writes the stitched result into the numpy array allocated here; both run
// without the GIL.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "bindings/dataset/dataset_object.h"
#include "bindings/dataset/time_args.h"
#include "zema/dataset/selection.h"
#include "zema/dataset/series.h"
#include "zema/dataset/stitch.h"

namespace zema::pyb {

// A selector's items as numbers, in the caller's order; None stays none.
inline std::optional<std::vector<double>> selector_items(py::handle v, const char* name) {
  // An absent selector and an empty one stay distinct: None gives nullopt, while an empty sequence
  // gives a vector that is present but has no items.
  if (v.is_none()) return std::nullopt;
  std::vector<double> out;
  // py::iter takes any iterable, so lists, tuples and numpy arrays all work. The selector's name
  // goes along with each item so that an error can point at the argument.
  for (py::handle item : py::iter(v)) out.push_back(arg_real(item, name));
  return out;
}

// Gathers the four selectors without choosing between them: several may be set at once, or none,
// and the planner that receives the struct sees exactly which were given.
inline dataset::SpatialSelector selector(py::handle window, py::handle bbox, py::handle rowcol,
                                         py::handle latlng) {
  dataset::SpatialSelector s;
  s.window = selector_items(window, "window");
  s.bbox = selector_items(bbox, "bbox");
  // The repr is kept because the conversion to doubles loses the caller's own spelling. It is
  // taken only after every item has converted.
  if (s.bbox) s.bbox_text = py::repr(bbox).cast<std::string>();
  s.rowcol = selector_items(rowcol, "rowcol");
  s.latlng = selector_items(latlng, "latlng");
  return s;
}

// A list of band positions exactly (a tuple or a list subclass is refused), or None.
inline std::optional<std::vector<int64_t>> band_list(py::handle bands, const char* name) {
  if (bands.is_none()) return std::nullopt;
  if (!PyList_CheckExact(bands.ptr())) throw_arg_type(name, "list", bands);
  std::vector<int64_t> out;
  // Only the type of each position is dealt with here. Order and duplicates are kept, so [2, 0, 2]
  // arrives as three entries, and an empty list stays distinct from None.
  for (py::handle b : bands) out.push_back(arg_int(b, name));
  return out;
}

// The shared second half of a read. The array is allocated while the GIL is held, then core fills
// it through the span with the GIL released; the span points into the memory of `out`, which stays
// alive until the return.
inline py::array_t<float> extracted(const dataset::StitchSource& src,
                                     const dataset::ExtractPlan& plan) {
  std::vector<py::ssize_t> shape(plan.shape.begin(), plan.shape.end());
  auto [out, span] = new_array<float>(shape);
  nogil([&] { dataset::extract_into(src, plan, span); });
  return out;
}

// read() and interpolate(): the closed guard, the caller's time, place and bands, then the
// plan that `planner` makes of them (plan_read or plan_interpolate).
template <class Planner>
py::array_t<float> timed_read(PyDataset& d, Planner planner, py::handle time, py::handle window,
                              py::handle bbox, py::handle rowcol, py::handle latlng,
                              py::handle bands) {
  // The guard comes first, so a closed dataset is reported before any complaint about the
  // arguments.
  d.ds().check_open();
  const dataset::TimeSpec t = time_spec(time);
  auto where = selector(window, bbox, rowcol, latlng);
  auto b = band_list(bands, "bands");
  const dataset::StitchSource src = d.ds().stitch_source();
  // All Python arguments are plain C++ values by now, which is what allows planning without the
  // GIL. `where` and `b` are moved into the planner and must not be used afterwards.
  const auto plan = nogil([&] { return planner(src, t, std::move(where), std::move(b)); });
  return extracted(src, plan);
}

// The type of `time` decides its meaning: the default, integer 0, becomes a frame index, whereas
// 0.0 becomes a normalised time.
inline py::array_t<float> read(PyDataset& d, py::handle time, py::handle window, py::handle bbox,
                               py::handle rowcol, py::handle latlng, py::handle bands) {
  return timed_read(d, &dataset::plan_read, time, window, bbox, rowcol, latlng, bands);
}

inline py::array_t<float> interpolate(PyDataset& d, py::handle time, py::handle window,
                                      py::handle bbox, py::handle rowcol, py::handle latlng,
                                      py::handle bands) {
  return timed_read(d, &dataset::plan_interpolate, time, window, bbox, rowcol, latlng, bands);
}

// Takes the time as a frame index or a normalised time in separate arguments, bypassing time_spec.
// Both are handed to plan_extract as given, with no choice made between them here.
inline py::array_t<float> extract(PyDataset& d, py::handle window, py::handle bbox,
                                  py::handle rowcol, py::handle latlng, py::handle bands,
                                  py::handle t_idx, py::handle t_norm) {
  dataset::ExtractRequest r;
  r.where = selector(window, bbox, rowcol, latlng);
  r.bands = band_list(bands, "bands");
  r.t_idx = arg_opt_int(t_idx, "t_idx");
  if (!t_norm.is_none()) r.t_norm = arg_real(t_norm, "t_norm");
  const dataset::StitchSource src = d.ds().stitch_source();
  const auto plan = nogil([&] { return dataset::plan_extract(src, r); });
  return extracted(src, plan);
}

// Has its own path because a series is shaped by frames and bands: 365 frames of 4 bands give a
// (365, 4) array. Only the two pixel selectors exist here, and they go to the planner unmerged.
inline py::array_t<float> series(PyDataset& d, py::handle rowcol, py::handle latlng,
                                 py::handle bands) {
  d.ds().check_open();
  auto rc = selector_items(rowcol, "rowcol");
  auto ll = selector_items(latlng, "latlng");
  auto b = band_list(bands, "bands");
  const dataset::StitchSource src = d.ds().stitch_source();
  const auto plan = nogil([&] { return dataset::plan_series(src, rc, ll, std::move(b)); });
  auto [out, span] = new_array<float>({plan.frames, plan.n_bands});
  nogil([&] { dataset::series_into(src, plan, span); });
  return out;
}

// Works on positions of any shape and returns weights of the same shape: a (2, 3) input gives a
// (2, 3) result, computed over the flat C-order data.
inline py::array_t<double> feather_1d(py::handle idx, py::handle c_lo, py::handle c_hi,
                                      py::handle s_lo, py::handle s_hi) {
  // c_style guarantees contiguous memory for span_of, copying if necessary. forcecast lets other
  // numeric types through by casting, so a position of 2.7 becomes 2.
  auto positions = py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(idx);
  // ensure() clears numpy's own error and returns an empty handle when it fails, so the error has
  // to be raised here.
  if (!positions) throw_arg_type("idx", "an array of integer positions", idx);
  const int64_t clo = arg_int(c_lo, "c_lo"), chi = arg_int(c_hi, "c_hi");
  const int64_t slo = arg_int(s_lo, "s_lo"), shi = arg_int(s_hi, "s_hi");
  std::vector<py::ssize_t> shape(positions.shape(), positions.shape() + positions.ndim());
  auto [out, span] = new_array<double>(shape);
  dataset::feather_1d(span_of(positions), clo, chi, slo, shi, span);
  return out;
}

// Returns a list with one flag per entry of band_indices, in that order, or None when core has no
// flags to report.
inline py::object unobserved_flags(PyDataset& d, py::handle t_idx, py::handle band_indices) {
  const int64_t t = arg_int(t_idx, "t_idx");
  // Refusing None here matters: band_list would turn it into nullopt, and `*bands` below needs a
  // value.
  if (!PyList_Check(band_indices.ptr())) throw_arg_type("band_indices", "list", band_indices);
  const auto bands = band_list(band_indices, "band_indices");
  const auto flags = dataset::unobserved_flags(d.ds().meta(), t, *bands);
  if (!flags) return py::none();
  py::list out;
  for (bool f : *flags) out.append(py::bool_(f));
  return out;
}

// Writes into the caller's array in place and returns that same object; without flags it is
// returned untouched.
inline py::object fill_unobserved_last_axis(PyDataset& d, py::object arr, py::handle t_idx,
                                            py::handle band_indices) {
  py::object flags = unobserved_flags(d, t_idx, band_indices);
  if (flags.is_none()) return arr;
  const float fill = dataset::fill_value(d.ds().meta());
  py::list list = flags;
  for (size_t ci = 0; ci < list.size(); ++ci) {
    // `ci` is the place in band_indices, not the band number: for [5, 2] with flags [False, True],
    // arr[..., 1] is filled. The ellipsis allows any number of leading axes, but the last axis
    // must follow the order of band_indices.
    if (list[ci].cast<bool>()) arr[py::make_tuple(py::ellipsis(), ci)] = py::float_(fill);
  }
  return arr;
}

// The order is offsets first, then sizes; with_point appends is_point as a fifth entry.
inline py::tuple rect_tuple(const dataset::PixelRect& r, bool with_point) {
  if (!with_point) return py::make_tuple(r.row_off, r.col_off, r.height, r.width);
  return py::make_tuple(r.row_off, r.col_off, r.height, r.width, r.is_point);
}

template <class Class>
void register_reads(py::module_& m, Class& cls) {
  using py::arg;
  m.def("_feather_1d", &feather_1d, arg("idx"), arg("c_lo"), arg("c_hi"), arg("s_lo"),
        arg("s_hi"), "Seam weights of pixel centres for a core inside a stored extent.");
  cls.def("read", &read, arg("time") = 0, py::kw_only(), arg("window") = py::none(),
          arg("bbox") = py::none(), arg("rowcol") = py::none(), arg("latlng") = py::none(),
          arg("bands") = py::none(), "Observed data of one stored frame, float32.")
      .def("interpolate", &interpolate, arg("time"), py::kw_only(), arg("window") = py::none(),
           arg("bbox") = py::none(), arg("rowcol") = py::none(), arg("latlng") = py::none(),
           arg("bands") = py::none(), "Values synthesised at any time, float32.")
      .def("_extract", &extract, arg("window"), arg("bbox"), arg("rowcol"), arg("latlng"),
           arg("bands"), py::kw_only(), arg("t_idx") = py::none(), arg("t_norm") = py::none())
      .def("series", &series, py::kw_only(), arg("rowcol") = py::none(),
           arg("latlng") = py::none(), arg("bands") = py::none(),
           "The (T, C) float32 series of one pixel.")
      .def(
          "_tnorm_to_frame_index",
          [](PyDataset& d, py::handle t_norm) {
            return d.ds().routing_frame(arg_real(t_norm, "t_norm"));
          },
          arg("t_norm"))
      .def("_unobserved_flags", &unobserved_flags, arg("t_idx"), arg("band_indices"))
      .def("_fill_unobserved_last_axis", &fill_unobserved_last_axis, arg("arr"), arg("t_idx"),
           arg("band_indices"))
      .def(
          "_resolve_spatial",
          [](PyDataset& d, py::handle window, py::handle bbox, py::handle rowcol,
             py::handle latlng) {
            return rect_tuple(
                dataset::resolve_spatial(d.ds().meta(), selector(window, bbox, rowcol, latlng)),
                true);
          },
          arg("window"), arg("bbox"), arg("rowcol"), arg("latlng"))
      .def(
          "_resolve_point",
          [](PyDataset& d, py::handle rowcol, py::handle latlng) {
            const auto [row, col] = dataset::resolve_point(
                d.ds().meta(), selector_items(rowcol, "rowcol"), selector_items(latlng, "latlng"));
            return py::make_tuple(row, col);
          },
          arg("rowcol"), arg("latlng"))
      .def(
          "_bbox_to_pixel_window",
          [](PyDataset& d, py::handle bbox) {
            // None becomes an empty vector here, so core receives no values together with the text
            // "None".
            const auto values = selector_items(bbox, "bbox").value_or(std::vector<double>{});
            return rect_tuple(dataset::bbox_to_pixel_window(d.ds().meta(), values,
                                                            py::repr(bbox).cast<std::string>()),
                              false);
          },
          arg("bbox"));
}

}  // namespace zema::pyb
