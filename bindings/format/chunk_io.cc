// zemakit.format.chunk_io: the chunk binary writer and reader and the chunk records.
#include "zema/format/chunk_io.h"

#include "bindings/common/bytes_arg.h"
#include "bindings/common/py.h"
#include "bindings/format/chunk_records.h"

namespace zema::pyb {
namespace {

using format::ChunkMeta;
using format::ChunkSections;
using format::QuantizationInfo;
using format::ResidualInfo;
using format::TrainTimeRange;

// Record equality for __eq__: by value, NotImplemented for other types.
template <class T>
py::object same_record(const T& a, py::handle b) {
  // NotImplemented hands the decision back to Python, which tries the other operand and then falls
  // back to identity. Because these classes define __eq__ without __hash__, pybind11 makes their
  // instances unhashable.
  if (!py::isinstance<T>(b)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
  return py::bool_(a == b.cast<const T&>());
}

// None becomes an empty optional, and another type is an error naming the argument. The record is
// copied, so later changes to the object the caller passed in do not reach the chunk record.
template <class T>
std::optional<T> opt_record(py::handle obj, const char* name, const char* kind) {
  if (obj.is_none()) return std::nullopt;
  if (!py::isinstance<T>(obj)) throw_arg_type(name, kind, obj);
  return obj.cast<const T&>();
}

// Returns a fresh copy on each read. Changing a field of the returned record, such as the start of
// a train_time_range, leaves the chunk record as it was; assign the changed record back to store
// it.
template <class T>
py::object record_or_none(const std::optional<T>& value) {
  return value ? py::cast(std::make_shared<T>(*value)) : py::object(py::none());
}

// Casts the plain value inside the optional, and gives None when it is empty. The value is
// converted to a Python object, so callers hold nothing that points into the record.
template <class T>
py::object optional_value(const std::optional<T>& value) {
  return value ? py::cast(*value) : py::object(py::none());
}

// Goes through Python objects so the text uses Python spelling, such as True and None, where JSON
// would have true and null.
std::string dict_repr(const Json& value) { return py::repr(from_json(value)).cast<std::string>(); }

// A list argument kept as a JSON array of its items (train_data_range, a pair of numbers).
Json json_list(py::handle obj, const char* name) {
  // Items keep the type to_json gives them and their number is not checked here, so a list of
  // three is stored as three.
  Json out = Json::array();
  for (const py::object& item : arg_items(obj, name)) out.push_back(to_json(item));
  return out;
}

// The index k follows the same numbering as the dict accessors of ChunkMeta: 0 is model_config and
// anything else is extras. None is stored as an empty object and not as a JSON null, so readers
// find an object either way.
void set_model_config_or_extras(ChunkMeta& m, size_t k, py::handle value, const char* name) {
  Json j = value.is_none() ? Json::object() : to_json(arg_dict(value, name));
  (k == 0 ? m.model_config : m.extras) = std::move(j);
}

// Both info records take their fields as keywords and pass them to from_dict, so the constructor
// and the static method apply the same core checks. QuantizationInfo exposes its values without
// setters: to change one, build a new record. TrainTimeRange is plain data and has setters.
void bind_info_records(py::module_& m) {
  py::class_<QuantizationInfo, std::shared_ptr<QuantizationInfo>>(
      m, "QuantizationInfo", "How a chunk's weights payload is quantised.")
      .def(py::init([](py::kwargs fields) { return QuantizationInfo::from_dict(to_json(fields)); }))
      .def_static(
          "from_dict",
          [](py::handle record) {
            return QuantizationInfo::from_dict(to_json(arg_dict(record, "record")));
          },
          py::arg("record"))
      .def("to_dict", [](const QuantizationInfo& q) { return from_json(q.to_dict()); })
      .def_property_readonly("mode", &QuantizationInfo::mode)
      .def_property_readonly("sizes",
                             [](const QuantizationInfo& q) { return optional_value(q.sizes()); })
      .def_property_readonly(
          "decoder_size",
          [](const QuantizationInfo& q) { return optional_value(q.decoder_size()); })
      .def_property_readonly("scale",
                             [](const QuantizationInfo& q) { return optional_value(q.scale()); })
      .def_property_readonly("scales",
                             [](const QuantizationInfo& q) { return optional_value(q.scales()); })
      .def("__eq__", &same_record<QuantizationInfo>)
      .def("__repr__", [](const QuantizationInfo& q) {
        // The text is itself a call that rebuilds the record, provided its values have a Python
        // literal form.
        return "QuantizationInfo.from_dict(" + dict_repr(q.to_dict()) + ")";
      });

  // No field is exposed as a property here; Python code reads the contents through to_dict.
  py::class_<ResidualInfo, std::shared_ptr<ResidualInfo>>(
      m, "ResidualInfo", "How a chunk's residual section is encoded.")
      .def(py::init([](py::kwargs fields) { return ResidualInfo::from_dict(to_json(fields)); }))
      .def_static(
          "from_dict",
          [](py::handle record) {
            return ResidualInfo::from_dict(to_json(arg_dict(record, "record")));
          },
          py::arg("record"))
      .def("to_dict", [](const ResidualInfo& r) { return from_json(r.to_dict()); })
      .def("__eq__", &same_record<ResidualInfo>)
      .def("__repr__", [](const ResidualInfo& r) {
        return "ResidualInfo.from_dict(" + dict_repr(r.to_dict()) + ")";
      });

  py::class_<TrainTimeRange, std::shared_ptr<TrainTimeRange>>(
      m, "TrainTimeRange", "The global time span a chunk was trained on.")
      .def(py::init([](py::handle start, py::handle end, py::handle n_frames) {
             // Start and end are kept as text and are not parsed or compared here, so their order
             // is the caller's concern. The constructor is keyword-only, and n_frames falls back
             // to 0 when left out.
             return TrainTimeRange{arg_text(start, "start"), arg_text(end, "end"),
                                   arg_int(n_frames, "n_frames")};
           }),
           py::kw_only(), py::arg("start"), py::arg("end"), py::arg("n_frames") = 0)
      .def_property(
          "start", [](const TrainTimeRange& r) { return r.start; },
          [](TrainTimeRange& r, py::handle v) { r.start = arg_text(v, "start"); })
      .def_property(
          "end", [](const TrainTimeRange& r) { return r.end; },
          [](TrainTimeRange& r, py::handle v) { r.end = arg_text(v, "end"); })
      .def_property(
          "n_frames", [](const TrainTimeRange& r) { return r.n_frames; },
          [](TrainTimeRange& r, py::handle v) { r.n_frames = arg_int(v, "n_frames"); })
      .def("__eq__", &same_record<TrainTimeRange>)
      .def("__repr__", [](const TrainTimeRange& r) {
        // Start and end are quoted by py_quote so that quotes inside them do not break the printed
        // form.
        return "TrainTimeRange(start=" + py_quote(r.start) + ", end=" + py_quote(r.end) +
               ", n_frames=" + std::to_string(r.n_frames) + ")";
      });
}

// The class has dynamic attributes because model_config and extras are handed out as live Python
// dicts that stay with the wrapper object. That is why their accessors, and the comparison and
// repr, take the Python object and not a ChunkMeta reference: a plain cast would reach the C++
// record without going through the wrapper.
void bind_chunk_meta(py::module_& m) {
  py::class_<ChunkMeta, std::shared_ptr<ChunkMeta>>(m, "ChunkMeta", py::dynamic_attr(),
                                                    "The chunk-meta JSON of one chunk binary.")
      .def(py::init([](py::handle model_config, py::handle quantization_info,
                       py::handle train_data_range, py::handle train_time_range,
                       py::handle has_residuals, py::handle residual_info, py::handle extras) {
             ChunkMeta c;
             set_model_config_or_extras(c, 0, model_config, "model_config");
             c.quantization_info = opt_record<QuantizationInfo>(
                 quantization_info, "quantization_info", "QuantizationInfo");
             // None leaves the optional empty, which is different from an empty list; that is
             // stored as an empty array.
             if (!train_data_range.is_none()) {
               c.train_data_range = json_list(train_data_range, "train_data_range");
             }
             c.train_time_range =
                 opt_record<TrainTimeRange>(train_time_range, "train_time_range", "TrainTimeRange");
             // Taken by truth value, so 1 or a non-empty list counts as true. It is stored
             // independently of residual_info; neither is derived from the other here.
             c.has_residuals = py_truth(has_residuals);
             c.residual_info =
                 opt_record<ResidualInfo>(residual_info, "residual_info", "ResidualInfo");
             set_model_config_or_extras(c, 1, extras, "extras");
             return c;
           }),
           py::kw_only(), py::arg("model_config") = py::none(),
           py::arg("quantization_info") = py::none(), py::arg("train_data_range") = py::none(),
           py::arg("train_time_range") = py::none(), py::arg("has_residuals") = false,
           py::arg("residual_info") = py::none(), py::arg("extras") = py::none())
      .def_property(
          "model_config", [](py::handle self) { return chunk_meta_dict(self, 0); },
          [](py::handle self, py::handle v) { set_chunk_meta_dict(self, 0, v, "model_config"); })
      .def_property(
          "extras", [](py::handle self) { return chunk_meta_dict(self, 1); },
          [](py::handle self, py::handle v) { set_chunk_meta_dict(self, 1, v, "extras"); })
      .def_property(
          "quantization_info",
          [](const ChunkMeta& c) { return record_or_none(c.quantization_info); },
          [](ChunkMeta& c, py::handle v) {
            // If the type check throws, the assignment does not happen and the old value stays.
            c.quantization_info =
                opt_record<QuantizationInfo>(v, "quantization_info", "QuantizationInfo");
          })
      .def_property(
          "train_data_range",
          [](const ChunkMeta& c) {
            // Builds a new Python list from the stored array, so appending to the result does not
            // change the record. Assign a whole list to replace it.
            return c.train_data_range ? from_json(*c.train_data_range) : py::object(py::none());
          },
          [](ChunkMeta& c, py::handle v) {
            if (v.is_none()) {
              c.train_data_range.reset();
            } else {
              c.train_data_range = json_list(v, "train_data_range");
            }
          })
      .def_property(
          "train_time_range", [](const ChunkMeta& c) { return record_or_none(c.train_time_range); },
          [](ChunkMeta& c, py::handle v) {
            c.train_time_range =
                opt_record<TrainTimeRange>(v, "train_time_range", "TrainTimeRange");
          })
      .def_property(
          "has_residuals", [](const ChunkMeta& c) { return c.has_residuals; },
          [](ChunkMeta& c, py::handle v) { c.has_residuals = py_truth(v); })
      .def_property(
          "residual_info", [](const ChunkMeta& c) { return record_or_none(c.residual_info); },
          [](ChunkMeta& c, py::handle v) {
            c.residual_info = opt_record<ResidualInfo>(v, "residual_info", "ResidualInfo");
          })
      .def("__eq__",
           [](py::handle a, py::handle b) -> py::object {
             if (!py::isinstance<ChunkMeta>(b))
               return py::reinterpret_borrow<py::object>(Py_NotImplemented);
             // Both sides go through chunk_meta_of, so the wrappers are treated alike whichever
             // side of the comparison they are on.
             return py::bool_(chunk_meta_of(a) == chunk_meta_of(b));
           })
      .def("__repr__", [](py::handle self) {
        const ChunkMeta& c = chunk_meta_of(self);
        return "ChunkMeta(" + dict_repr(c.to_json()) + ")";
      });
}

// ChunkSections keeps its payloads as owned strings, and the bytes properties copy them into new
// Python bytes on each read. For a large section, keep the result in place of reading the property
// repeatedly. The properties have no setters, so a change means building new sections.
void bind_sections(py::module_& m) {
  py::class_<ChunkSections, std::shared_ptr<ChunkSections>>(
      m, "ChunkSections", py::dynamic_attr(),
      "A chunk binary split into its metadata and sections.")
      .def(py::init([](py::handle chunk_meta, py::handle weights, py::handle mask,
                       py::handle residuals) {
             // The parameter is an untyped handle, so pybind11 does not check it; this has to
             // happen before chunk_meta_of reads it as a ChunkMeta.
             if (!py::isinstance<ChunkMeta>(chunk_meta)) {
               throw_arg_type("chunk_meta", "ChunkMeta", chunk_meta);
             }
             // The BytesArg temporaries live until the end of this full expression, so the strings
             // must be built from their views right here. A view kept for a later statement would
             // dangle.
             return ChunkSections{chunk_meta_of(chunk_meta),
                                  std::string(BytesArg(weights, "weights_bytes").view()),
                                  std::string(BytesArg(mask, "mask_bytes").view()),
                                  std::string(BytesArg(residuals, "residual_bytes").view())};
           }),
           py::kw_only(), py::arg("chunk_meta"), py::arg("weights_bytes") = py::bytes(),
           py::arg("mask_bytes") = py::bytes(), py::arg("residual_bytes") = py::bytes())
      // The record inside the sections, one wrapper for the life of the sections' wrapper,
      // so `sections.chunk_meta.extras[k] = v` edits a dict that stays attached.
      .def_property_readonly("chunk_meta",
                             [](py::handle self) {
                               // The instance dict exists because the class is declared with
                               // dynamic_attr; without that this lookup would fail.
                               py::dict d = self.attr("__dict__");
                               if (d.contains("_zema_chunk_meta"))
                                 return py::object(d["_zema_chunk_meta"]);
                               auto s = self.cast<std::shared_ptr<ChunkSections>>();
                               // The aliasing constructor points at the member but shares
                               // ownership of the whole ChunkSections. The metadata wrapper
                               // therefore keeps the sections' memory alive even after Python has
                               // dropped the sections object. It holds the C++ object and not the
                               // sections' wrapper, so storing it in that wrapper's dict makes no
                               // reference cycle.
                               py::object meta =
                                   py::cast(std::shared_ptr<ChunkMeta>(s, &s->chunk_meta));
                               // Without this entry the wrapper could be collected between two
                               // reads, and the next read would start with a new one that lacks
                               // the dicts edited earlier.
                               d["_zema_chunk_meta"] = meta;
                               return meta;
                             })
      .def_property_readonly("weights_bytes",
                             [](const ChunkSections& s) { return to_bytes(s.weights_bytes); })
      .def_property_readonly("mask_bytes",
                             [](const ChunkSections& s) { return to_bytes(s.mask_bytes); })
      .def_property_readonly("residual_bytes",
                             [](const ChunkSections& s) { return to_bytes(s.residual_bytes); })
      .def("__eq__",
           [](py::handle a, py::handle b) -> py::object {
             if (!py::isinstance<ChunkSections>(b))
               return py::reinterpret_borrow<py::object>(Py_NotImplemented);
             // Compares the sections through their wrappers, so that metadata reached through the
             // cached chunk_meta object can be taken into account.
             return py::bool_(chunk_sections_of(a) == chunk_sections_of(b));
           })
      .def("__repr__", [](py::handle self) {
        const ChunkSections& s = chunk_sections_of(self);
        // Prints sizes in place of contents, since payloads can be large: ten bytes of weights and
        // nothing else give weights_bytes=<10 bytes>, mask_bytes=<0 bytes>, residual_bytes=<0
        // bytes>. The metadata is left out.
        return "ChunkSections(weights_bytes=<" + std::to_string(s.weights_bytes.size()) +
               " bytes>, mask_bytes=<" + std::to_string(s.mask_bytes.size()) +
               " bytes>, residual_bytes=<" + std::to_string(s.residual_bytes.size()) + " bytes>)";
      });
}

}  // namespace
}  // namespace zema::pyb

PYBIND11_MODULE(chunk_io, m) {
  namespace py = pybind11;
  using namespace zema::pyb;
  // Runs before the classes are registered, so the shared package setup, including the translation
  // of core errors, is in place before a binding can raise one.
  init_module(m);
  m.doc() = "The chunk binary (.zemac) writer and reader and the chunk records.";
  bind_info_records(m);
  bind_chunk_meta(m);
  bind_sections(m);

  m.def(
      "write_chunk_bytes",
      [](py::handle chunk_meta, py::handle weights, py::handle mask, py::handle residuals) {
        if (!py::isinstance<zema::format::ChunkMeta>(chunk_meta)) {
          throw_arg_type("chunk_meta", "ChunkMeta", chunk_meta);
        }
        // A copy: with the GIL released another thread may assign the record's fields.
        const zema::format::ChunkMeta meta = chunk_meta_of(chunk_meta);
        // Created while the GIL is held and declared outside the block below, so they outlive the
        // write and are destroyed after the GIL has been taken back. The writer reads the caller's
        // data through these views, so the caller must not change a mutable buffer during the
        // call.
        BytesArg w(weights, "weights_bytes"), k(mask, "mask_bytes"), r(residuals, "residual_bytes");
        std::string blob;
        {
          // Nothing in this scope may touch a Python object. If the writer throws, leaving the
          // scope takes the GIL back before the error becomes a Python exception.
          py::gil_scoped_release nogil;
          blob = zema::format::write_chunk_bytes(meta, w.view(), k.view(), r.view());
        }
        // Building the bytes object needs the GIL, which is why blob is declared outside the
        // released scope. This copies the finished binary once more.
        return to_bytes(blob);
      },
      py::arg("chunk_meta"), py::arg("weights_bytes"), py::arg("mask_bytes"),
      py::arg("residual_bytes"));
  m.def(
      "read_chunk_bytes",
      [](py::handle blob) {
        // Must stay alive until the reader returns, since the reader gets a view into the argument
        // and not a copy.
        BytesArg view(blob, "blob");
        // Allocated in a shared_ptr, the holder type of the class, so returning it hands the same
        // object to Python without copying the payloads again.
        auto sections = std::make_shared<zema::format::ChunkSections>();
        {
          // Parsing works on C++ data alone, so other Python threads can run while a large chunk
          // is split.
          py::gil_scoped_release nogil;
          *sections = zema::format::read_chunk_bytes(view.view());
        }
        return sections;
      },
      py::arg("blob"));
  m.def(
      "encode_chunk_filename",
      [](py::handle id, py::handle axes) {
        // Both lists are converted to C++ values before the core call, so a wrong item type is
        // reported under the argument name "id" or "axes".
        return zema::format::encode_chunk_filename(arg_int_list(id, "id"),
                                                   arg_text_list(axes, "axes"));
      },
      py::arg("id"), py::arg("axes"));
}
