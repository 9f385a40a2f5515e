// The mask and residual half of zemakit.reader.reader: ZEMAReader's mask state, mask queries
// and residual decoding, the lazy outlier backend class and the reader dataset metadata
// builder. reader.cc includes this header inside its own namespace, after PyReader; every
// core type it needs is included before reader.cc opens that namespace, so this header only
// declares functions. Conversion only: the state, caches and checks live in core/reader.
// Arrays handed out of a cache are read-only views that keep the cached buffer alive.
#pragma once

// reader.cc includes this inside zema::pyb's unnamed namespace: step out for the core
// headers, then back in (one unnamed namespace per translation unit, so nothing changes).
}  // namespace
}  // namespace zema::pyb
#include <array>
#include <memory>
#include <optional>

#include "zema/reader/chunk_corrections.h"
#include "zema/reader/dataset_meta.h"
namespace zema::pyb {
namespace {

// ---- helpers ----

using reader::ChunkCorrections;
using reader::ChunkedResidualBackend;
using reader::ResidualState;

// A read-only numpy view over a shared buffer, kept alive by the array.
template <class T, class Holder>
py::array shared_view(std::shared_ptr<Holder> holder, const T* data,
                      std::vector<py::ssize_t> shape) {
  auto* keep = new std::shared_ptr<Holder>(std::move(holder));
  py::capsule base(keep, [](void* p) { delete static_cast<std::shared_ptr<Holder>*>(p); });
  py::array a(py::dtype::of<T>(), std::move(shape), {}, data, base);
  a.attr("flags").attr("writeable") = false;
  return a;
}

// An unpacked mask frame as an (H, W) boolean view.
py::object mask_array(std::shared_ptr<const reader::MaskFrame> f, int64_t H, int64_t W) {
  if (!f) return py::none();
  const auto* data = reinterpret_cast<const bool*>(f->data());
  return shared_view<bool>(f, data, {H, W});
}

// The corrections of the reader's current chunk, created on first use.
ChunkCorrections& corrections_of(PyReader& r) {
  if (auto* c = dynamic_cast<ChunkCorrections*>(r.core.corrections())) return *c;
  auto c = std::make_shared<ChunkCorrections>();
  ChunkCorrections& ref = *c;
  r.core.set_corrections(std::move(c));
  return ref;
}

// The reader dataset metadata's "shape" as four integers, when it has them.
std::optional<std::array<int64_t, 4>> dataset_shape(const PyReader& r) {
  if (!PyDict_Check(r.dataset_meta.ptr())) return std::nullopt;
  py::dict d = py::reinterpret_borrow<py::dict>(r.dataset_meta);
  if (!d.contains("shape")) return std::nullopt;
  py::object s = d["shape"];
  if (!py::isinstance<py::sequence>(s) || py::len(s) != 4) {
    throw ValueError("The reader dataset metadata's \"shape\" must hold four integers");
  }
  std::array<int64_t, 4> out{};
  py::sequence seq = s;
  for (size_t i = 0; i < 4; ++i) out[i] = py_int(seq[i]);
  return out;
}

// Frames of the chunk: the metadata's first shape entry, 1 without metadata.
int64_t chunk_frames(const PyReader& r) {
  if (!PyDict_Check(r.dataset_meta.ptr())) return 1;
  py::dict d = py::reinterpret_borrow<py::dict>(r.dataset_meta);
  if (d.empty() || !d.contains("shape")) return 1;
  py::sequence s = d["shape"];
  return py_int(s[0]);
}

void sync_chunk_dims(PyReader& r, ChunkCorrections& c) {
  const auto s = dataset_shape(r);
  c.mask().set_chunk_dims(s ? std::optional(reader::MaskState::ChunkDims{(*s)[0], (*s)[1], (*s)[2]})
                            : std::nullopt);
  c.set_chunk_frames(chunk_frames(r));
}

using I64 = py::array_t<int64_t, py::array::c_style | py::array::forcecast>;

I64 index_array(py::handle obj, const char* name, bool need_sequence) {
  py::array a = py::array::ensure(obj);
  if (!a) throw TypeError(std::string(name) + " must be a sequence of integers");
  if (need_sequence && a.ndim() == 0) {
    throw TypeError(std::string(name) + " must be a one-dimensional sequence, not a scalar");
  }
  return as_c_array<int64_t>(a);
}

std::vector<py::ssize_t> shape_of(const py::array& a) {
  return std::vector<py::ssize_t>(a.shape(), a.shape() + a.ndim());
}

std::shared_ptr<const std::string> payload_of(py::handle b) {
  return std::make_shared<const std::string>(arg_bytes(b, "mask_bytes"));
}

// ---- the hooks reader.cc calls ----

void decode_residual_section(py::handle self, PyReader& r, const std::string& residuals) {
  ChunkCorrections& c = corrections_of(r);
  sync_chunk_dims(r, c);
  py::object info = py::getattr(self, "residual_info", py::none());
  const Json j = info.is_none() ? Json(nullptr) : to_json(info);
  const auto shape = dataset_shape(r);
  py::gil_scoped_release nogil;
  c.residuals().decode(residuals, j, r.mask_version, shape);
}

void reset_mask_state(py::handle self, PyReader& r) {
  // A fresh state for the next chunk: nothing of the previous mask or residuals survives.
  r.core.set_corrections(std::make_shared<ChunkCorrections>());
}

// ---- the backend class ----

py::tuple outliers_tuple(std::shared_ptr<const reader::FrameOutliers> o) {
  return py::make_tuple(
      shared_view<int64_t>(o, o->positions.data(), {static_cast<py::ssize_t>(o->positions.size())}),
      shared_view<float>(o, o->values.data(), {static_cast<py::ssize_t>(o->values.size())}));
}

std::string text_form(py::handle v) {
  return PyUnicode_Check(v.ptr()) ? utf8_of(v) : std::string(py::str(v));
}

std::shared_ptr<ChunkedResidualBackend> make_backend(py::handle bytes, py::handle offsets,
                                                     py::handle T, py::handle H, py::handle W,
                                                     py::handle C, py::handle vals_codec,
                                                     py::handle cache_size, py::handle value_mode,
                                                     py::handle band_scales,
                                                     py::handle vals_dtype) {
  ChunkedResidualBackend::Options o;
  o.vals_codec = text_form(vals_codec);
  o.cache_size = arg_int(cache_size, "cache_size");
  o.value_mode = text_form(value_mode);
  if (!band_scales.is_none()) {
    std::vector<double> s;
    for (py::handle x : band_scales) s.push_back(py_float(x));
    o.band_scales = std::move(s);
  }
  o.vals_dtype = text_form(vals_dtype);
  auto offs = py::array_t<uint64_t, py::array::c_style | py::array::forcecast>::ensure(offsets);
  if (!offs) throw TypeError("offsets must be a sequence of unsigned integers");
  std::vector<uint64_t> table(offs.data(), offs.data() + offs.size());
  std::string area = arg_bytes(bytes, "chunked_bytes");
  const int64_t t = arg_int(T, "T"), h = arg_int(H, "H"), w = arg_int(W, "W"), c = arg_int(C, "C");
  py::gil_scoped_release nogil;
  return std::make_shared<ChunkedResidualBackend>(std::move(area), std::move(table), t, h, w, c,
                                                  std::move(o));
}

template <class T>
py::object index_view(const std::shared_ptr<const ChunkedResidualBackend::PixelIndex>& idx,
                      const std::vector<T>& v) {
  return shared_view<T>(idx, v.data(), {static_cast<py::ssize_t>(v.size())});
}

void register_backend(py::module_& m) {
  using B = ChunkedResidualBackend;
  py::class_<B, std::shared_ptr<B>> cls(
      m, "_ChunkedResidualBackend",
      "The outlier corrections of one chunk, kept compressed and decoded a frame at a time.");
  cls.def(py::init(&make_backend), py::arg("chunked_bytes"), py::arg("offsets"), py::arg("T"),
          py::arg("H"), py::arg("W"), py::arg("C"), py::arg("vals_codec") = "lzma",
          py::arg("cache_size") = 16, py::arg("value_mode") = "perframe_int16",
          py::arg("band_scales") = py::none(), py::arg("vals_dtype") = "int16")
      .def_property_readonly("shape",
                             [](const B& b) {
                               const auto& s = b.shape();
                               return py::make_tuple(s.T, s.H, s.W, s.C);
                             })
      .def_property_readonly("T", [](const B& b) { return b.shape().T; })
      .def_property_readonly("H", [](const B& b) { return b.shape().H; })
      .def_property_readonly("W", [](const B& b) { return b.shape().W; })
      .def_property_readonly("C", [](const B& b) { return b.shape().C; })
      .def_property(
          "cache_size", [](const B& b) { return b.cache_size(); },
          [](B& b, py::handle v) { b.set_cache_size(arg_int(v, "cache_size")); })
      .def_property(
          "sparse_cache_limit", [](const B& b) { return b.sparse_cache_limit(); },
          [](B& b, py::handle v) {
            b.set_sparse_cache_limit(static_cast<uint64_t>(std::max<int64_t>(0, arg_int(v, "sparse_cache_limit"))));
          })
      .def_property_readonly("_vals_codec", [](const B& b) { return b.options().vals_codec; })
      .def_property_readonly("_value_mode", [](const B& b) { return b.options().value_mode; })
      .def_property_readonly("_vals_np_dtype",
                             [](const B& b) {
                               return py::dtype(b.options().vals_dtype == "int8" ? "int8" : "int16");
                             })
      .def_property_readonly("_band_scales",
                             [](const B& b) -> py::object {
                               if (!b.band_scales()) return py::none();
                               return py::array_t<float>(b.band_scales()->size(),
                                                         b.band_scales()->data());
                             })
      .def_property_readonly("_bytes", [](const B& b) { return to_bytes(b.records()); })
      .def_property_readonly("_offsets",
                             [](const B& b) {
                               return py::array_t<uint64_t>(b.offsets().size(),
                                                            b.offsets().data());
                             })
      .def_property_readonly("_cache",
                             [](const B& b) { return py::cast(b.caches().dense); })
      .def_property_readonly("_sparse_cache",
                             [](const B& b) { return py::cast(b.caches().sparse); })
      .def_property_readonly("_sparse_cache_bytes",
                             [](const B& b) { return b.caches().sparse_bytes; })
      .def(
          "get_frame",
          [](B& b, py::handle t) {
            const int64_t i = arg_int(t, "t");
            std::shared_ptr<const reader::ResidualFrame> f;
            {
              py::gil_scoped_release nogil;
              f = b.get_frame(i);
            }
            const auto& s = b.shape();
            return shared_view<float>(f, f->data(), {s.H, s.W, s.C});
          },
          py::arg("t"), "Frame t's residuals (H, W, C), read-only, zero but at the outliers.")
      .def(
          "_decode_frame_outliers",
          [](B& b, py::handle t) {
            const int64_t i = arg_int(t, "t");
            std::shared_ptr<const reader::FrameOutliers> o;
            {
              py::gil_scoped_release nogil;
              o = b.decode_frame_outliers(i);
            }
            return outliers_tuple(o);
          },
          py::arg("t"))
      .def(
          "_decode_frame_outliers_uncached",
          [](B& b, py::handle t) {
            const int64_t i = arg_int(t, "t");
            reader::FrameOutliers o;
            {
              py::gil_scoped_release nogil;
              o = b.decode_frame_outliers_uncached(i);
            }
            return py::make_tuple(py::array_t<int64_t>(o.positions.size(), o.positions.data()),
                                  py::array_t<float>(o.values.size(), o.values.data()));
          },
          py::arg("t"))
      .def("estimated_total_bytes", &B::estimated_total_bytes)
      .def(
          "_build_pixel_index",
          [](B& b) {
            py::gil_scoped_release nogil;
            b.build_pixel_index();
          })
      .def_property_readonly("_pix_built", &B::pixel_index_built);
  for (const char* name : {"_pix_spat", "_pix_t", "_pix_band", "_pix_val"}) {
    const std::string key = name;
    cls.def_property_readonly(name, [key](B& b) -> py::object {
      if (!b.pixel_index_built()) return py::none();
      const auto idx = b.pixel_index();
      if (key == "_pix_spat") return index_view(idx, idx->spat);
      if (key == "_pix_t") return index_view(idx, idx->t);
      if (key == "_pix_band") return index_view(idx, idx->band);
      return index_view(idx, idx->val);
    });
  }
  cls.def(
         "get_pixel_series",
         [](B& b, py::handle row, py::handle col) {
           const int64_t r = arg_int(row, "row"), c = arg_int(col, "col");
           const auto& s = b.shape();
           auto [out, span] = new_array<float>({s.T, s.C});
           {
             py::gil_scoped_release nogil;
             b.pixel_series(r, c, span);
           }
           return out;
         },
         py::arg("row"), py::arg("col"), "One pixel's corrections for every frame, (T, C).")
      .def(
          "get_points",
          [](B& b, py::handle t, py::handle rows, py::handle cols) {
            const int64_t i = arg_int(t, "t");
            I64 r = index_array(rows, "rows", true), c = index_array(cols, "cols", true);
            if (r.size() != c.size()) throw ValueError("rows and cols must have the same shape");
            auto [out, span] = new_array<float>({static_cast<py::ssize_t>(r.size()), b.shape().C});
            {
              py::gil_scoped_release nogil;
              b.points(i, span_of(r), span_of(c), span);
            }
            return out;
          },
          py::arg("t"), py::arg("rows"), py::arg("cols"),
          "Frame t's corrections at paired pixels, (N, C).");
}

// ---- _build_legacy_dataset_meta ----

py::object build_dataset_meta(py::handle outer_meta, py::handle chunk_meta, py::handle chunk_entry,
                              py::handle overlap, py::handle t_overlap) {
  py::module_::import("zemakit.format.meta");
  py::module_::import("zemakit.format.manifest");
  const auto& meta = py::cast<const format::Meta&>(outer_meta);
  const format::ChunkMeta& cm = chunk_meta_of(chunk_meta);
  const auto& entry = py::cast<const format::ChunkEntry&>(chunk_entry);
  return from_json(reader::build_legacy_dataset_meta(meta, cm, entry, arg_int(overlap, "overlap"),
                                                     arg_int(t_overlap, "t_overlap")));
}

// ---- ZEMAReader's methods and attributes ----

py::object mask_shape_of(const reader::MaskInfo& m) {
  if (!m.shape) return py::none();
  return py::make_tuple((*m.shape)[0], (*m.shape)[1], (*m.shape)[2]);
}

template <class F>
auto with_mask(py::handle self, F&& f) {
  PyReader& r = reader_of(self);
  ChunkCorrections& c = corrections_of(r);
  sync_chunk_dims(r, c);
  return f(r, c);
}

py::object frame_query(py::handle self, py::handle t_idx, int which) {
  return with_mask(self, [&](PyReader&, ChunkCorrections& c) -> py::object {
    const reader::MaskInfo info = c.mask().info();
    if (which == 0 && !info.has_mask) return py::none();
    const int64_t t = info.is_static && info.has_mask ? 0 : arg_int(t_idx, "t_idx");
    std::shared_ptr<const reader::MaskFrame> f;
    {
      py::gil_scoped_release nogil;
      f = which == 0 ? c.mask().get_mask(t)
                     : which == 4 ? c.mask().get_mask_v04(t) : c.mask().get_mask_v05(t);
    }
    if (!info.shape) return py::none();
    return mask_array(f, (*info.shape)[1], (*info.shape)[2]);
  });
}

void register_mask_methods(py::module_& m, py::class_<PyReader>& cls) {
  register_backend(m);
  m.def("_build_legacy_dataset_meta", &build_dataset_meta, py::kw_only(), py::arg("outer_meta"),
        py::arg("chunk_meta"), py::arg("chunk_entry"), py::arg("overlap") = 0,
        py::arg("t_overlap") = 0,
        "The reader dataset metadata of one chunk, in the chunk's own frame.");

  auto info_of = [](py::handle self) { return corrections_of(reader_of(self)).mask().info(); };
  cls.def_property_readonly("mask_vol", [info_of](py::handle self) -> py::object {
        return info_of(self).has_mask ? py::object(py::bool_(true)) : py::object(py::none());
      })
      .def_property_readonly("mask_is_static",
                             [info_of](py::handle self) { return info_of(self).is_static; })
      .def_property_readonly("_mask_type", [info_of](py::handle self) -> py::object {
        const auto i = info_of(self);
        return i.type ? py::object(py::int_(*i.type)) : py::object(py::none());
      })
      .def_property_readonly("_mask_shape",
                             [info_of](py::handle self) { return mask_shape_of(info_of(self)); })
      .def_property_readonly("_bytes_per_frame", [info_of](py::handle self) -> py::object {
        const auto i = info_of(self);
        return i.bytes_per_frame ? py::object(py::int_(*i.bytes_per_frame)) : py::object(py::none());
      })
      .def_property_readonly("_mask_raw_bytes", [info_of](py::handle self) -> py::object {
        const auto i = info_of(self);
        return i.raw ? py::object(to_bytes(*i.raw)) : py::object(py::none());
      })
      .def_property_readonly("_mask_packed", [info_of](py::handle self) -> py::object {
        const auto i = info_of(self);
        return i.packed ? py::object(to_bytes(*i.packed)) : py::object(py::none());
      })
      .def_property_readonly("_mask_frame_index", [info_of](py::handle self) -> py::object {
        const auto i = info_of(self);
        if (!i.index) return py::none();
        py::list out;
        for (const auto& f : *i.index) out.append(py::make_tuple(f.offset, f.length));
        return out;
      })
      // Views of the caches: keys, and whether an entry holds an unpacked frame.
      .def_property_readonly("_mask_frame_cache",
                             [](py::handle self) {
                               py::dict d;
                               for (auto [k, has] : corrections_of(reader_of(self)).mask().caches().frame) {
                                 d[py::int_(k)] = py::bool_(has);
                               }
                               return d;
                             })
      .def_property_readonly("_mask_decimated_frame_cache",
                             [](py::handle self) {
                               py::dict d;
                               const auto v = corrections_of(reader_of(self)).mask().caches();
                               if (v.decimated) d[py::int_(*v.decimated)] = py::bool_(true);
                               return d;
                             })
      .def_property_readonly("_mask_points_cache",
                             [](py::handle self) {
                               py::object d = py::module_::import("collections").attr("OrderedDict")();
                               for (int64_t k : corrections_of(reader_of(self)).mask().caches().points) {
                                 d[py::int_(k)] = py::bool_(true);
                               }
                               return d;
                             })
      .def_property_readonly("_mask_points_cache_bytes",
                             [](py::handle self) {
                               return corrections_of(reader_of(self)).mask().caches().points_bytes;
                             })
      .def_property_readonly("residuals", [](py::handle self) -> py::object {
        const ResidualState& s = corrections_of(reader_of(self)).residuals();
        if (!s.dense) return py::none();
        const auto& d = s.dense_shape;
        return shared_view<float>(s.dense, s.dense->data(), {d[0], d[1], d[2], d[3]});
      })
      .def_property_readonly("_residual_backend", [](py::handle self) -> py::object {
        const auto& b = corrections_of(reader_of(self)).residuals().backend;
        return b ? py::cast(b) : py::object(py::none());
      });

  cls.def(
         "_decode_mask",
         [](py::handle self, py::handle mask_bytes) {
           with_mask(self, [&](PyReader& r, ChunkCorrections& c) {
             auto payload = payload_of(mask_bytes);
             py::gil_scoped_release nogil;
             c.mask().decode(std::move(payload), r.mask_version);
           });
         },
         py::arg("mask_bytes"), "Decodes a mask section by the reader's mask version.")
      .def(
          "_decode_mask_v05",
          [](py::handle self, py::handle mask_bytes) {
            with_mask(self, [&](PyReader&, ChunkCorrections& c) {
              auto payload = payload_of(mask_bytes);
              py::gil_scoped_release nogil;
              c.mask().decode_v05(std::move(payload));
            });
          },
          py::arg("mask_bytes"))
      .def(
          "_decode_mask_v04",
          [](py::handle self, py::handle mask_bytes) {
            with_mask(self, [&](PyReader&, ChunkCorrections& c) {
              auto payload = payload_of(mask_bytes);
              py::gil_scoped_release nogil;
              c.mask().decode_v04(*payload);
            });
          },
          py::arg("mask_bytes"))
      .def("get_mask", [](py::handle self, py::handle t) { return frame_query(self, t, 0); },
           py::arg("t_idx"), "Frame t_idx's no-data mask (H, W), read-only, or None.")
      .def("_get_mask_v04", [](py::handle self, py::handle t) { return frame_query(self, t, 4); },
           py::arg("t_idx"))
      .def("_get_mask_v05", [](py::handle self, py::handle t) { return frame_query(self, t, 5); },
           py::arg("t_idx"))
      .def("_ensure_mask_packed_cache",
           [](py::handle self) {
             with_mask(self, [&](PyReader&, ChunkCorrections& c) {
               py::gil_scoped_release nogil;
               c.mask().ensure_packed_cache();
             });
           })
      .def(
          "get_mask_decimated",
          [](py::handle self, py::handle t_idx, py::handle rows, py::handle cols) {
            I64 r = index_array(rows, "row_idx_np", true);
            I64 c = index_array(cols, "col_idx_np", true);
            return with_mask(self, [&](PyReader&, ChunkCorrections& cc) {
              const auto info = cc.mask().info();
              const int64_t t = info.is_static && info.has_mask ? 0 : arg_int(t_idx, "t_idx");
              auto [out, span] = new_array<bool>({static_cast<py::ssize_t>(r.size()),
                                                  static_cast<py::ssize_t>(c.size())});
              {
                py::gil_scoped_release nogil;
                cc.mask().decimated(t, span_of(r), span_of(c),
                                    {reinterpret_cast<uint8_t*>(span.data()), span.size()});
              }
              return out;
            });
          },
          py::arg("t_idx"), py::arg("row_idx_np"), py::arg("col_idx_np"),
          "The mask on the grid of the given rows and columns, (rows, cols).")
      .def(
          "get_mask_points",
          [](py::handle self, py::handle t_idx, py::handle rows, py::handle cols) {
            I64 r = index_array(rows, "rows", false);
            I64 c = index_array(cols, "cols", false);
            if (shape_of(r) != shape_of(c)) {
              throw ValueError("rows and cols must have the same shape");
            }
            return with_mask(self, [&](PyReader&, ChunkCorrections& cc) {
              const auto info = cc.mask().info();
              const int64_t t = info.is_static && info.has_mask ? 0 : arg_int(t_idx, "t_idx");
              auto [out, span] = new_array<bool>(shape_of(r));
              {
                py::gil_scoped_release nogil;
                cc.mask().points(t, span_of(r), span_of(c),
                                 {reinterpret_cast<uint8_t*>(span.data()), span.size()});
              }
              return out;
            });
          },
          py::arg("t_idx"), py::arg("rows"), py::arg("cols"),
          "The mask at paired pixels, in the shape of rows.")
      .def(
          "_mask_points_frame",
          [](py::handle self, py::handle effective_t) {
            const int64_t t = arg_int(effective_t, "effective_t");
            return with_mask(self, [&](PyReader&, ChunkCorrections& c) {
              std::shared_ptr<const reader::PackedFrame> f;
              {
                py::gil_scoped_release nogil;
                f = c.mask().points_frame(t);
              }
              return shared_view<uint8_t>(f, f->data(), {static_cast<py::ssize_t>(f->size())});
            });
          },
          py::arg("effective_t"))
      .def(
          "get_pixel_mask_series",
          [](py::handle self, py::handle row, py::handle col) {
            const int64_t rr = arg_int(row, "row"), cc = arg_int(col, "col");
            return with_mask(self, [&](PyReader& r, ChunkCorrections& c) {
              const int64_t frames = chunk_frames(r);
              const int64_t n = c.mask().series_length(frames);
              auto [out, span] = new_array<bool>({n});
              {
                py::gil_scoped_release nogil;
                c.mask().pixel_series(rr, cc, frames,
                                      {reinterpret_cast<uint8_t*>(span.data()), span.size()});
              }
              return out;
            });
          },
          py::arg("row"), py::arg("col"), "One pixel's mask at every frame, (T,).")
      .def(
          "get_point_mask_series",
          [](py::handle self, py::handle rows, py::handle cols) {
            I64 r = index_array(rows, "rows", true), c = index_array(cols, "cols", true);
            if (shape_of(r) != shape_of(c)) {
              throw ValueError("rows and cols must have the same shape");
            }
            return with_mask(self, [&](PyReader& rd, ChunkCorrections& cc) {
              const int64_t frames = chunk_frames(rd);
              const int64_t n = cc.mask().series_length(frames);
              const auto N = static_cast<py::ssize_t>(r.size());
              auto [out, span] = new_array<bool>({N, n});
              {
                py::gil_scoped_release nogil;
                auto* data = reinterpret_cast<uint8_t*>(span.data());
                for (py::ssize_t q = 0; q < N; ++q) {
                  cc.mask().pixel_series(r.data()[q], c.data()[q], frames,
                                         {data + q * n, static_cast<size_t>(n)});
                }
              }
              return out;
            });
          },
          py::arg("rows"), py::arg("cols"), "Paired pixels' masks at every frame, (N, T).")
      .def(
          "_decode_residuals",
          [](py::handle self, py::handle res_bytes) {
            if (res_bytes.is_none()) return;
            const std::string payload = arg_bytes(res_bytes, "res_bytes");
            PyReader& r = reader_of(self);
            decode_residual_section(self, r, payload);
          },
          py::arg("res_bytes"), "Decodes a residual section into dense residuals or a backend.")
      .def(
          "_decode_chunked_v1_outliers",
          [](py::handle self, py::handle tail) {
            const std::string bytes = arg_bytes(tail, "tail");
            PyReader& r = reader_of(self);
            ChunkCorrections& c = corrections_of(r);
            py::object info = py::getattr(self, "residual_info", py::none());
            const Json j = info.is_none() ? Json(nullptr) : to_json(info);
            const auto shape = dataset_shape(r);
            py::gil_scoped_release nogil;
            return c.residuals().decode_chunked_v1(bytes, j, shape);
          },
          py::arg("tail"), "Opens a chunked_v1 tail as the reader's lazy outlier backend.");
}
