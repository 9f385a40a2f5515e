// The viewer's view geometry in zemakit.viewer._render: canvas points to full-image pixels,
// the crop of a rubber-band drag, the observation a time step lands on, and the viewer's two
// count settings. Included by render.cc only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "bindings/common/py.h"
#include "zema/render/view_geometry.h"

namespace zema::pyb::viewer {

namespace view_geometry_detail {

// Each binding here follows one path: Python arguments are converted by the arg_ helpers, a render
// function does the geometry, and its result is turned back into plain Python values. The two
// helpers in the detail namespace build the placement and the optional rendered view that
// pick_pixel and crop_from_drag share, so both read a canvas point under the same inputs. No state
// is kept between calls; the caller passes the scale, offsets and extents every time.
inline render::Placement placement_arg(py::handle scale, py::handle off_x, py::handle off_y) {
  return {arg_real(scale, "img_scale"), arg_real(off_x, "img_offset_x"),
          arg_real(off_y, "img_offset_y")};
}

// `_render_extent` (x0, y0, x1, y1) and `_render_dims` (columns, rows); None for no render.
inline std::optional<render::RenderedView> view_arg(py::handle extent, py::handle dims) {
  // The extent alone decides whether there is a render; when it is None, dims is not looked at and
  // may hold anything.
  if (extent.is_none()) return std::nullopt;
  const std::vector<py::object> e = unpack(extent, 4);
  const std::vector<py::object> d = unpack(dims, 2);
  // The order matters, as the fields are filled by position: x0, y0, x1, y1, then columns and
  // rows.
  return render::RenderedView{arg_int(e[0], "_render_extent"), arg_int(e[1], "_render_extent"),
                              arg_int(e[2], "_render_extent"), arg_int(e[3], "_render_extent"),
                              arg_int(d[0], "_render_dims"), arg_int(d[1], "_render_dims")};
}

}  // namespace view_geometry_detail

inline void register_view_geometry(py::module_& m) {
  namespace d = view_geometry_detail;
  m.def(
      "pick_pixel",
      [](py::handle x, py::handle y, py::handle scale, py::handle off_x, py::handle off_y,
         py::handle extent, py::handle dims, py::handle width, py::handle height) -> py::object {
        // The point goes in as x then y, but the pixel comes back as (row, col).
        const auto px = render::pick_pixel(arg_real(x, "x"), arg_real(y, "y"),
                                           d::placement_arg(scale, off_x, off_y),
                                           d::view_arg(extent, dims), arg_int(width, "W"),
                                           arg_int(height, "H"));
        // No pixel for this point is an ordinary outcome, reported as None and not as an
        // exception.
        if (!px) return py::none();
        return py::make_tuple(px->row, px->col);
      },
      py::arg("x"), py::arg("y"), py::arg("img_scale"), py::arg("img_offset_x"),
      py::arg("img_offset_y"), py::arg("render_extent"), py::arg("render_dims"), py::arg("W"),
      py::arg("H"));
  m.def(
      "crop_from_drag",
      [](py::handle start, py::handle end, py::handle scale, py::handle off_x,
         py::handle off_y, py::handle extent, py::handle dims, py::handle width,
         py::handle height) -> py::tuple {
        const std::vector<py::object> p = unpack(start, 2);
        const std::vector<py::object> q = unpack(end, 2);
        // Both drag corners are passed on in the order given, start first; any ordering of them is
        // left to the core call.
        const render::Crop crop = render::crop_from_drag(
            arg_real(p[0], "start"), arg_real(p[1], "start"), arg_real(q[0], "end"),
            arg_real(q[1], "end"), d::placement_arg(scale, off_x, off_y),
            d::view_arg(extent, dims), arg_int(width, "W"), arg_int(height, "H"));
        // Python always gets a (verdict, rect) pair, so it can unpack first and test the word
        // after. The rect is None unless the verdict is "applied".
        switch (crop.verdict) {
          case render::CropVerdict::kIgnored:
            return py::make_tuple("ignored", py::none());
          case render::CropVerdict::kEmpty:
            return py::make_tuple("empty", py::none());
          // Leaves the switch for the code below, the one path that reads crop.rect.
          case render::CropVerdict::kApplied:
            break;
        }
        const render::PixelRect& r = crop.rect;
        // The rect lists columns before rows, unlike pick_pixel's (row, col): columns 5 to 20 and
        // rows 10 to 30 give (5, 10, 20, 30).
        return py::make_tuple("applied", py::make_tuple(r.col0, r.row0, r.col1, r.row1));
      },
      py::arg("start"), py::arg("end"), py::arg("img_scale"), py::arg("img_offset_x"),
      py::arg("img_offset_y"), py::arg("render_extent"), py::arg("render_dims"), py::arg("W"),
      py::arg("H"));
  m.def(
      "step_observation",
      [](py::array_t<double, py::array::c_style | py::array::forcecast> times,
         py::handle value, py::handle step) {
        // The array type has already converted the input to contiguous doubles, so only the shape
        // is left to check. A scalar, a 2-D array and an empty list all stop here; the empty list
        // is reported with shape (0,).
        if (times.ndim() != 1 || times.size() == 0) {
          throw ValueError("times must be a non-empty 1-D array of POSIX seconds, got shape " +
                           py::str(py::tuple(times.attr("shape"))).cast<std::string>());
        }
        // The span borrows the buffer of times, which the parameter keeps alive until the call
        // returns.
        return render::step_observation(span_of<double>(times), arg_real(value, "value"),
                                        arg_int(step, "step"));
      },
      py::arg("times"), py::arg("value"), py::arg("step"));
  m.def(
      "viewer_count_setting",
      [](py::handle name, py::handle fallback) {
        // The fallback is converted before the call, so a bad one raises even when the setting
        // itself would be used.
        return render::viewer_count_setting(arg_text(name, "name"),
                                            arg_int(fallback, "fallback"));
      },
      py::arg("name"), py::arg("fallback"));
}

}  // namespace zema::pyb::viewer
