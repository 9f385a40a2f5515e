// The viewer's pixel kernels (zema/render: stretch, composite, colour bar, grid resample) and
// the external mask read (zema/io/mask_read.h) as functions of zemakit.viewer._render.
// Conversion only: numpy outputs are allocated here, core fills them without the GIL.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "bindings/common/py.h"
#include "zema/io/mask_read.h"
#include "zema/render/colorbar.h"
#include "zema/render/composite.h"
#include "zema/render/frame_plan.h"
#include "zema/render/overview_resample.h"
#include "zema/render/resize.h"
#include "zema/render/stretch.h"
#include "zema/render/view_geometry.h"

namespace zema::pyb::viewer {

namespace render_kernels {

using Floats = py::array_t<float, py::array::c_style | py::array::forcecast>;
using Bytes = py::array_t<uint8_t, py::array::c_style | py::array::forcecast>;
using Flags = py::array_t<bool, py::array::c_style | py::array::forcecast>;
using Indices = py::array_t<int64_t, py::array::c_style | py::array::forcecast>;

// A frame as rows x columns x bands; a two-dimensional one is one band.
struct Frame {
  // Owns or references the pixel buffer; the kernels get raw pointers into it, so the Frame must
  // outlive their calls.
  Floats a;
  int64_t h = 0, w = 0, c = 0;
};

// Derives the sizes from the converted array. The values are in C order with the bands of a pixel
// side by side, so in a frame 4 columns wide with 3 bands, row 1, column 2, band 0 sits at (1 * 4
// + 2) * 3 = 18.
inline Frame frame_of(py::handle obj, const char* name) {
  Frame f{as_c_array<float>(obj)};
  if (f.a.ndim() == 2) {
    f.h = f.a.shape(0), f.w = f.a.shape(1), f.c = 1;
  } else if (f.a.ndim() == 3) {
    f.h = f.a.shape(0), f.w = f.a.shape(1), f.c = f.a.shape(2);
  } else {
    throw ValueError(std::string(name) + " must be rows x columns (x bands), got " +
                     std::to_string(f.a.ndim()) + " dimensions");
  }
  return f;
}

// Stricter than frame_of: an h x w x 1 array is refused here, not taken as one plane.
inline Floats plane_of(py::handle obj, const char* name) {
  Floats a = as_c_array<float>(obj);
  if (a.ndim() != 2) {
    throw ValueError(std::string(name) + " must be two-dimensional, got " +
                     std::to_string(a.ndim()) + " dimensions");
  }
  return a;
}

// Optional h x w flags; None gives no array and a null pointer.
inline std::optional<Flags> flags_of(py::handle obj, int64_t h, int64_t w, const char* name) {
  if (obj.is_none()) return std::nullopt;
  Flags f = as_c_array<bool>(obj);
  // Core receives only a pointer to the flags, without their size, so a mask smaller than the
  // frame would be read past its end.
  if (f.ndim() != 2 || f.shape(0) != h || f.shape(1) != w) {
    throw ValueError(std::string(name) + " must be a " + std::to_string(h) + " x " +
                     std::to_string(w) + " boolean array matching the frame");
  }
  return f;
}
// The pointer is borrowed from the optional, which has to stay in a local variable until the
// kernel returns.
inline const bool* ptr(const std::optional<Flags>& f) { return f ? f->data() : nullptr; }

// Flattens the input in C order, so a 2 x 3 array gives six indices. The values are copied, which
// leaves the kernels with plain C++ memory.
inline std::vector<int64_t> indices_of(py::handle obj) {
  Indices a = as_c_array<int64_t>(obj);
  return std::vector<int64_t>(a.data(), a.data() + a.size());
}

// f(values) over the sample's values in their own type: float32 stays float32, any other
// type is taken as float64, the type numpy computes its percentiles of integers in.
template <class F>
py::object with_sample(py::handle obj, F&& f) {
  // f may return a pybind11 object or a plain C++ value. The first is passed on and the second is
  // cast, so both branches below end in a py::object. The cast runs after f has returned, with the
  // GIL held.
  auto as_object = [](auto r) -> py::object {
    if constexpr (std::is_base_of_v<py::handle, decltype(r)>) {
      return std::move(r);
    } else {
      return py::cast(std::move(r));
    }
  };
  py::array a = numpy().attr("asarray")(obj);
  // Both tests are needed: int32 also has 4 bytes but kind 'i', and float16 has kind 'f' but 2
  // bytes. Both of those go on to float64.
  if (a.dtype().kind() == 'f' && a.itemsize() == 4) return as_object(f(as_c_array<float>(a)));
  return as_object(f(as_c_array<double>(a)));
}

// Returns a view, not a copy, so the table array must live as long as the ColorTable. A 256 x 3
// table gives a span of 768 bytes.
inline render::ColorTable table_of(const Bytes& t) {
  if (t.ndim() != 2 || t.shape(1) != 3) {
    throw ValueError("colour table must be n x 3 bytes (red, green, blue)");
  }
  return render::ColorTable{std::span<const uint8_t>(t.data(), static_cast<size_t>(t.size()))};
}

// Shapes a flat vector into rows of cols values: 12 values with cols = 3 give a 4 x 3 array. The
// length must be a multiple of cols, because the copy below writes every value into an array sized
// by the rounded-down row count.
inline py::array_t<float> to_array(std::vector<float> v, int64_t cols) {
  // Zero columns would divide by zero, so that case gives an empty one-dimensional array; v has to
  // be empty then.
  const auto rows = cols > 0 ? static_cast<py::ssize_t>(v.size()) / cols : 0;
  auto [a, s] = new_array<float>(cols > 0 ? std::vector<py::ssize_t>{rows, cols}
                                          : std::vector<py::ssize_t>{0});
  std::copy(v.begin(), v.end(), s.begin());
  return a;
}

}  // namespace render_kernels

// When adding a binding, convert arguments, check shapes and create arrays outside nogil, since
// these touch Python objects. Inside it, use just raw pointers, spans and plain values taken
// beforehand.
inline void register_render_kernels(py::module_& m) {
  using namespace render_kernels;

  m.def(
      "percentile",
      [](py::handle values, double q) {
        return with_sample(values, [q](const auto& v) {
          // The span only points into v, which with_sample keeps alive until this function
          // returns.
          auto s = span_of(v);
          return nogil([&] { return render::percentile_linear(s, q); });
        });
      },
      py::arg("values"), py::arg("q"));

  m.def(
      "stretch_sample",
      [](py::handle pixels) {
        return with_sample(pixels, [](const auto& p) {
          using T = typename std::decay_t<decltype(p)>::value_type;
          // The last axis is taken as the bands: a 100 x 200 x 4 array gives 4, and a
          // one-dimensional array of n values gives n. A zero-dimensional input has no axis to ask
          // and counts as one band.
          const int64_t bands = p.ndim() >= 1 ? p.shape(p.ndim() - 1) : 1;
          // Returning early also keeps a band count of 0, as from a 5 x 0 array, away from core.
          if (p.size() == 0) return py::array_t<T>(std::vector<py::ssize_t>{0});
          auto s = span_of(p);
          auto out = nogil([&] { return render::stretch_sample(s, bands); });
          // The result's length is known only once core has returned, so it arrives as a vector
          // and is copied into the array afterwards, with the GIL held again.
          auto [a, o] = new_array<T>({static_cast<py::ssize_t>(out.size())});
          std::copy(out.begin(), out.end(), o.begin());
          return a;
        });
      },
      py::arg("pixels"));

  m.def(
      "strided_pixels",
      [](py::handle vals, py::handle bands, py::handle nodata, int64_t step) {
        Frame f = frame_of(vals, "vals");
        const auto b = arg_int_list(bands, "bands");
        auto nd = flags_of(nodata, f.h, f.w, "nodata");
        auto out = nogil(
            [&] { return render::strided_pixels(f.a.data(), f.h, f.w, f.c, b, ptr(nd), step); });
        // One column per requested band, in a row per kept pixel: 2 bands and 5 pixels make 10
        // values and a 5 x 2 array.
        return to_array(std::move(out), static_cast<int64_t>(b.size()));
      },
      py::arg("vals"), py::arg("bands"), py::arg("nodata"), py::arg("step") = 10);

  m.def(
      "stretch_bounds",
      [](py::handle sample, const std::string& mode, std::optional<double> low_pct) {
        // low_pct has no default but may be None, which reaches core as an empty optional. The
        // result is turned into a Python object by with_sample.
        return with_sample(sample, [&](const auto& v) {
          auto s = span_of(v);
          return nogil([&] { return render::stretch_bounds(s, mode, low_pct); });
        });
      },
      py::arg("sample"), py::arg("mode"), py::arg("low_pct"));

  m.def(
      "compose_rgb",
      [](py::handle vals, py::handle bands, py::handle bounds, py::handle nodata) {
        Frame f = frame_of(vals, "vals");
        const auto b = arg_int_list(bands, "bands");
        // Exactly three, because b[0], b[1] and b[2] are read unchecked in the call below.
        if (b.size() != 3) throw ValueError("an RGB composite takes 3 band indices");
        std::optional<std::pair<double, double>> range;
        // None leaves range empty, which core receives as no given bounds. Otherwise a pair of
        // numbers is expected, and the cast must happen here, while the GIL is held.
        if (!bounds.is_none()) range = bounds.cast<std::pair<double, double>>();
        auto nd = flags_of(nodata, f.h, f.w, "nodata_dec");
        auto [a, o] = new_array<uint8_t>({f.h, f.w, 3});
        nogil([&] {
          render::compose_rgb_into(f.a.data(), f.h, f.w, f.c, {b[0], b[1], b[2]}, range, ptr(nd),
                                   o.data());
        });
        return a;
      },
      py::arg("vals"), py::arg("bands"), py::arg("bounds"), py::arg("nodata"));

  m.def(
      "compose_grey",
      [](py::handle vals, py::handle nodata) {
        Frame f = frame_of(vals, "vals");
        auto nd = flags_of(nodata, f.h, f.w, "nodata_dec");
        // One byte per pixel and no band axis, unlike compose_rgb, although core is given the
        // whole frame with its band count.
        auto [a, o] = new_array<uint8_t>({f.h, f.w});
        nogil([&] { render::compose_grey_into(f.a.data(), f.h, f.w, f.c, ptr(nd), o.data()); });
        return a;
      },
      py::arg("vals"), py::arg("nodata"));

  m.def(
      "ndvi",
      [](py::handle vals, py::handle nodata) {
        Frame f = frame_of(vals, "vals");
        auto nd = flags_of(nodata, f.h, f.w, "nodata_dec");
        auto [a, o] = new_array<float>({f.h, f.w});
        // There is no band argument; core gets the full interleaved frame and its band count and
        // picks the bands itself.
        nogil([&] { render::ndvi_into(f.a.data(), f.h, f.w, f.c, ptr(nd), o.data()); });
        return a;
      },
      py::arg("vals"), py::arg("nodata"));

  m.def(
      "colormap",
      [](py::handle arr, const Bytes& table, double vmin, double vmax) {
        Floats x = plane_of(arr, "arr");
        const auto t = table_of(table);
        const int64_t h = x.shape(0), w = x.shape(1);
        auto [a, o] = new_array<uint8_t>({h, w, 3});
        // The last argument is the length in bytes of one packed output row: 640 columns of 3
        // bytes make 1920.
        nogil([&] { render::colormap_into(x.data(), h, w, t, vmin, vmax, o.data(), w * 3); });
        return a;
      },
      py::arg("arr"), py::arg("table"), py::arg("vmin"), py::arg("vmax"));

  m.attr("COLORBAR_TEXT_WIDTH") = render::kColorbarTextWidth;
  m.def("colorbar_bucket", &render::colorbar_bucket, py::arg("height"));
  m.def("colorbar_strip_width", &render::colorbar_strip_width, py::arg("bucket"));
  m.def("colorbar_gap", &render::colorbar_gap, py::arg("width"));
  m.def(
      "colorbar_layout",
      [](int64_t fw, int64_t fh, int64_t bw, int64_t bh) {
        const auto l = render::colorbar_layout(fw, fh, bw, bh);
        // Widths come before heights here, the reverse of the order in array shapes.
        return py::make_tuple(l.out_w, l.out_h, l.bar_x, l.bar_y);
      },
      py::arg("frame_w"), py::arg("frame_h"), py::arg("bar_w"), py::arg("bar_h"));

  m.def(
      "colorbar_strip",
      [](const Bytes& table, int64_t bucket, int64_t strip_width) {
        const auto t = table_of(table);
        // A strip width of 0 is accepted, leaving only the text area; a height of 0 is not.
        if (bucket < 1 || strip_width < 0) throw ValueError("colour bar size must be positive");
        // The picture is bucket rows high. Its width is the strip plus the fixed text area, so
        // callers pass strip_width without the room for labels.
        auto [a, o] = new_array<uint8_t>({bucket, strip_width + render::kColorbarTextWidth, 3});
        nogil([&] { render::colorbar_strip_into(t, bucket, strip_width, o.data()); });
        return a;
      },
      py::arg("table"), py::arg("bucket"), py::arg("strip_width"));

  m.def(
      "colormap_with_colorbar",
      [](py::handle arr, const Bytes& table, double vmin, double vmax, const Bytes& bar) {
        Floats x = plane_of(arr, "arr");
        const auto t = table_of(table);
        // The third axis is read only after the dimension count is known to be 3. The bar has the
        // layout that colorbar_strip returns.
        if (bar.ndim() != 3 || bar.shape(2) != 3)
          throw ValueError("bar must be rows x columns x 3 bytes");
        const int64_t h = x.shape(0), w = x.shape(1), bh = bar.shape(0), bw = bar.shape(1);
        // colorbar_layout takes width before height, for the frame and for the bar, while the
        // compose call below takes height first. The output is sized from this layout, so swapped
        // arguments would give core a buffer of the wrong shape.
        const auto l = render::colorbar_layout(w, h, bw, bh);
        auto [a, o] = new_array<uint8_t>({l.out_h, l.out_w, 3});
        nogil([&] {
          render::compose_with_colorbar_into(x.data(), h, w, t, vmin, vmax, bar.data(), bh, bw,
                                             o.data());
        });
        return a;
      },
      py::arg("arr"), py::arg("table"), py::arg("vmin"), py::arg("vmax"), py::arg("bar"));

  m.def(
      "gather_grid",
      [](py::handle src, py::handle rows, py::handle cols) {
        Frame f = frame_of(src, "src");
        const auto r = indices_of(rows), c = indices_of(cols);
        // Rows and columns are independent lists that form a grid: 2 rows and 3 columns select 6
        // pixels. The band axis is kept even for a two-dimensional src, which then gives a last
        // axis of 1.
        auto [a, o] = new_array<float>(
            {static_cast<py::ssize_t>(r.size()), static_cast<py::ssize_t>(c.size()), f.c});
        nogil([&] { render::gather_grid_into(f.a.data(), f.h, f.w, f.c, r, c, o.data()); });
        return a;
      },
      py::arg("src"), py::arg("rows"), py::arg("cols"));

  m.def(
      "invalid_at_grid",
      [](py::handle valid, py::handle rows, py::handle cols) {
        Flags v = as_c_array<bool>(valid);
        // Both axes are read as sizes below, so another dimension count must stop here.
        if (v.ndim() != 2) throw ValueError("valid must be a two-dimensional boolean mask");
        const auto r = indices_of(rows), c = indices_of(cols);
        auto [a, o] = new_array<bool>(
            {static_cast<py::ssize_t>(r.size()), static_cast<py::ssize_t>(c.size())});
        nogil([&] {
          render::invalid_at_grid_into(v.data(), v.shape(0), v.shape(1), r, c, o.data());
        });
        return a;
      },
      py::arg("valid"), py::arg("rows"), py::arg("cols"));

  m.def(
      "nonfinite_flags",
      [](py::handle vals) {
        Frame f = frame_of(vals, "vals");
        auto [a, o] = new_array<bool>({f.h, f.w});
        // The grid shape does not matter to this kernel, so it gets a flat pixel count: a 100 x
        // 200 frame with 4 bands is 20000 pixels, with one flag for each.
        nogil([&] { render::nonfinite_flags_into(f.a.data(), f.h * f.w, f.c, o.data()); });
        return a;
      },
      py::arg("vals"));

  m.def(
      "render_grid",
      [](int64_t width, int64_t height, py::handle crop, int64_t max_dim) {
        std::optional<std::array<int64_t, 4>> window;
        // Whatever is false in Python, such as None or an empty tuple, means no crop and leaves
        // window empty. A true value must unpack into exactly four integers.
        if (py_truth(crop)) {
          const auto v = unpack(crop, 4);
          window = std::array<int64_t, 4>{py_int(v[0]), py_int(v[1]), py_int(v[2]), py_int(v[3])};
        }
        auto g = nogil([&] { return render::render_grid(width, height, window, max_dim); });
        // The extent is in x0, y0, x1, y1 order and the size is columns before rows, the same
        // orders grid_transform takes. The index arrays are copies, because g and its vectors end
        // with this call.
        return py::make_tuple(py::make_tuple(g.x0, g.y0, g.x1, g.y1),
                              py::make_tuple(g.cols, g.rows),
                              py::array_t<int64_t>(g.row_idx.size(), g.row_idx.data()),
                              py::array_t<int64_t>(g.col_idx.size(), g.col_idx.data()));
      },
      py::arg("W"), py::arg("H"), py::arg("cropped_region"), py::arg("max_dim"));

  m.def(
      "resample_nearest",
      [](py::handle src, int64_t rows, int64_t cols) {
        Frame f = frame_of(src, "src");
        // Tested before allocation, since the sizes become array dimensions. Zero is allowed and
        // gives an empty array.
        if (rows < 0 || cols < 0) throw ValueError("grid size must not be negative");
        auto [a, o] = new_array<float>({rows, cols, f.c});
        nogil([&] {
          render::resample_nearest_into(f.a.data(), f.h, f.w, f.c, rows, cols, o.data());
        });
        return a;
      },
      py::arg("src"), py::arg("rows"), py::arg("cols"));

  m.def(
      "resize_bilinear",
      [](py::handle picture, int64_t width, int64_t height) {
        Bytes p = as_c_array<uint8_t>(picture);
        if (p.ndim() != 2 && p.ndim() != 3) {
          throw ValueError("picture must be rows x columns (x bands) bytes, got " +
                           std::to_string(p.ndim()) + " dimensions");
        }
        const int64_t h = p.shape(0), w = p.shape(1), c = p.ndim() == 3 ? p.shape(2) : 1;
        // Sizes below one pixel reach core's error through an empty array.
        std::vector<py::ssize_t> shape{std::max<int64_t>(height, 0), std::max<int64_t>(width, 0)};
        // The result has as many dimensions as the input, so a plane stays a plane and does not
        // gain a band axis.
        if (p.ndim() == 3) shape.push_back(c);
        auto [a, o] = new_array<uint8_t>(shape);
        nogil([&, o = o] {
          // Core gets height and width as the caller gave them, not the clamped values: a width of
          // -5 allocates an empty array but is still passed as -5.
          render::resize_bilinear_into(p.data(), h, w, c, height, width, o.data());
        });
        return a;
      },
      py::arg("picture"), py::arg("width"), py::arg("height"));

  m.def(
      "fit_to_canvas",
      [](int64_t cw, int64_t ch, int64_t iw, int64_t ih) {
        const auto f = render::fit_to_canvas(cw, ch, iw, ih);
        // The tuple order is scale, width, height, x, y; callers unpack it by position.
        return py::make_tuple(f.scale, f.width, f.height, f.x, f.y);
      },
      py::arg("canvas_w"), py::arg("canvas_h"), py::arg("image_w"), py::arg("image_h"));

  m.def(
      "nearest_observation",
      [](const py::array_t<double, py::array::c_style | py::array::forcecast>& times,
         double value) {
        // An empty list has no nearest entry, so it is refused before core is asked.
        if (times.ndim() != 1 || times.size() == 0) {
          throw ValueError("times must be a non-empty 1-D array of POSIX seconds");
        }
        std::vector<double> t(times.data(), times.data() + times.size());
        return render::nearest_observation(t, value);
      },
      py::arg("times"), py::arg("value"));

  m.def(
      "read_validity_mask",
      [](py::handle path, int64_t h, int64_t w) {
        const std::string p = arg_path(path, "path");
        // The size comes from the caller, not from the file. Without an open container it may be
        // 0, hence the hint in the message.
        if (h < 1 || w < 1) {
          throw ValueError("mask size must be at least 1 x 1, got " + std::to_string(h) + " x " +
                           std::to_string(w) + ": open a container first");
        }
        auto [a, o] = new_array<bool>({h, w});
        // Opening and reading the file happen without the GIL, so a slow disk does not stall other
        // Python threads.
        nogil([&] { io::read_validity_mask_into(p, h, w, o.data()); });
        return a;
      },
      py::arg("path"), py::arg("h"), py::arg("w"));
}

}  // namespace zema::pyb::viewer
