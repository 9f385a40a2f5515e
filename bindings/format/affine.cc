// zemakit.format.affine: the Affine geotransform, coerce_affine and the AffineTransform alias.
#include "zema/format/affine.h"

#include "bindings/common/py.h"
#include "zema/format/records.h"

namespace py = pybind11;
namespace pyb = zema::pyb;
using zema::format::Affine;

namespace {

// The position in this table is the coefficient's position in Affine, so reordering it would mix
// up coefficients in both from_object and from_rasterio.
constexpr const char* kKeys[6] = {"a", "b", "c", "d", "e", "f"};

// float() of one value: text through the core conversion, anything else through Python's
// own float(), so numpy scalars and other numbers work.
double as_double(py::handle v) {
  // Text is routed away from float() so that it follows the same number rules as the core format
  // code.
  if (PyUnicode_Check(v.ptr()))
    return zema::format::convert_double(zema::Json(pyb::arg_text(v, "value")));
  PyObject* f = PyNumber_Float(v.ptr());
  if (f == nullptr) throw py::error_already_set();
  // The unchecked macro is allowed because a successful PyNumber_Float yields a float object. The
  // value is copied out before the reference is released.
  double d = PyFloat_AS_DOUBLE(f);
  Py_DECREF(f);
  return d;
}

// Up to seven values of `it`, converted as they are taken; an endless iterator is not drained.
std::vector<double> take_values(py::handle it) {
  std::vector<double> out;
  py::iterator iter = py::iter(it);
  // Seven is one more than needed: ten input values give seven doubles, which is enough for the
  // length check in Affine to see that there are too many. The size is tested first, so the loop
  // ends without comparing the iterator again.
  while (out.size() < 7 && iter != py::iterator::sentinel()) {
    out.push_back(as_double(*iter));
    ++iter;
  }
  return out;
}

// Uses item lookup, so other mappings work as well as dicts. Keys are read from a to f, which is
// why the error names the first missing one; extra keys are ignored.
Affine from_object(py::handle obj) {
  double v[6];
  for (int i = 0; i < 6; ++i) v[i] = as_double(obj[py::str(kKeys[i])]);
  return Affine{v[0], v[1], v[2], v[3], v[4], v[5]};
}

// Reads attributes by name and not by iteration, so an object that holds more than six elements
// still gives the right coefficients. A missing attribute raises Python's AttributeError.
Affine from_rasterio(py::handle t) {
  double v[6];
  for (int i = 0; i < 6; ++i) v[i] = as_double(t.attr(kKeys[i]));
  return Affine{v[0], v[1], v[2], v[3], v[4], v[5]};
}

bool has_length_six(py::handle obj) {
  Py_ssize_t n = PyObject_Size(obj.ptr());
  if (n < 0) {
    // The failed size call leaves a Python error set, which would otherwise surface in a later,
    // unrelated call.
    PyErr_Clear();  // no length
    return false;
  }
  return n == 6;
}

// The order of the tests matters. A dict with the six keys also has length six, and iterating it
// would yield the key names, so it is handled before the length test. Sequences of another length
// fall through to the attribute test, so a list of five numbers ends in the TypeError. A generator
// has no length and ends there too, although from_iterable accepts it.
py::object coerce(py::handle obj) {
  if (obj.is_none()) throw zema::ValueError("affine is None");
  // The same Python object is handed back, which keeps its identity and costs no copy.
  if (py::isinstance<Affine>(obj)) return py::reinterpret_borrow<py::object>(obj);
  if (PyDict_Check(obj.ptr())) return py::cast(from_object(obj));
  if (has_length_six(obj)) return py::cast(Affine::from_list(take_values(obj)));
  bool has_all = true;
  for (const char* k : kKeys) {
    if (!py::hasattr(obj, k)) {
      has_all = false;
      break;
    }
  }
  if (has_all) return py::cast(from_rasterio(obj));
  throw zema::TypeError("cannot coerce " + pyb::type_name(obj) + " to Affine");
}

py::tuple as_tuple(const std::array<double, 6>& v) {
  return py::make_tuple(v[0], v[1], v[2], v[3], v[4], v[5]);
}

}  // namespace

PYBIND11_MODULE(affine, m) {
  pyb::init_module(m);
  m.doc() = "The six-coefficient pixel-to-world geotransform of a dataset.";

  py::class_<Affine, std::shared_ptr<Affine>> cls(m, "Affine", R"doc(
Pixel-to-world geotransform: x = a*col + b*row + c, y = d*col + e*row + f.

Immutable and hashable. A bare list of six numbers is always in the order
(a, b, c, d, e, f); the GDAL order (c, a, b, f, d, e) is used only by
``from_gdal`` and ``to_gdal``.)doc");
  // Unlike from_object, each argument goes through arg_real with its own name, not through
  // as_double.
  cls.def(py::init([](py::object a, py::object b, py::object c, py::object d, py::object e,
                      py::object f) {
            return Affine{pyb::arg_real(a, "a"), pyb::arg_real(b, "b"), pyb::arg_real(c, "c"),
                          pyb::arg_real(d, "d"), pyb::arg_real(e, "e"), pyb::arg_real(f, "f")};
          }),
          py::arg("a"), py::arg("b"), py::arg("c"), py::arg("d"), py::arg("e"), py::arg("f"));
  cls.def_property_readonly(
      "a", [](const Affine& t) { return t.a; }, "Change of world x per column.");
  cls.def_property_readonly(
      "b", [](const Affine& t) { return t.b; }, "Change of world x per row.");
  cls.def_property_readonly(
      "c", [](const Affine& t) { return t.c; }, "World x of pixel (0, 0).");
  cls.def_property_readonly(
      "d", [](const Affine& t) { return t.d; }, "Change of world y per column.");
  cls.def_property_readonly(
      "e", [](const Affine& t) { return t.e; }, "Change of world y per row.");
  cls.def_property_readonly(
      "f", [](const Affine& t) { return t.f; }, "World y of pixel (0, 0).");

  cls.def_static(
      "from_object", [](py::object obj) { return from_object(obj); }, py::arg("obj"), R"doc(
Build from a mapping with the keys "a" to "f" (numbers or text holding numbers).

Raises
------
KeyError
    Naming the first missing key.)doc");
  cls.def_static(
      "from_iterable", [](py::object it) { return Affine::from_list(take_values(it)); },
      py::arg("it"), R"doc(
Build from any iterable of six values in the order (a, b, c, d, e, f).

Raises
------
ValueError
    When the iterable holds more or fewer than six values.)doc");
  // The GDAL input (100, 10, 0, 200, 0, -10) means c=100, a=10, b=0, f=200, d=0, e=-10. Passing
  // the same six numbers to from_iterable would take 100 as a.
  cls.def_static(
      "from_gdal", [](py::object gt) { return Affine::from_gdal(take_values(gt)); }, py::arg("gt"),
      "Build from a GDAL geotransform (c, a, b, f, d, e).");
  cls.def_static(
      "from_rasterio", [](py::object t) { return from_rasterio(t); }, py::arg("t"),
      "Build from any object with the attributes a to f (rasterio's Affine).");

  cls.def(
      "to_object", [](const Affine& t) { return pyb::from_json(t.to_object()); },
      "The meta.json form: a new dict {'a': a, ..., 'f': f}.");
  cls.def(
      "to_list",
      [](const Affine& t) {
        auto v = t.to_list();
        return py::list(as_tuple(v));
      },
      "A new list [a, b, c, d, e, f].");
  cls.def(
      "to_gdal", [](const Affine& t) { return as_tuple(t.to_gdal()); },
      "The GDAL geotransform tuple (c, a, b, f, d, e).");
  cls.def(
      "to_rasterio",
      [](const Affine& t) {
        // Imported here, not at module import: rasterio is heavy and optional for most callers.
        py::object raster_affine = py::module_::import("rasterio").attr("Affine");
        return raster_affine(t.a, t.b, t.c, t.d, t.e, t.f);
      },
      "A new rasterio Affine with the same coefficients.");

  cls.def(
      "map_pixel_to_world",
      [](const Affine& t, py::object col, py::object row) {
        // With a=10, b=0, c=100, d=0, e=-10, f=200, pixel (2, 3) maps to x = 20 + 0 + 100 = 120
        // and y = 0 - 30 + 200 = 170.
        auto [x, y] = t.map_pixel_to_world(pyb::arg_real(col, "col"), pyb::arg_real(row, "row"));
        return py::make_tuple(x, y);
      },
      py::arg("col"), py::arg("row"), "World (x, y) of pixel position (col, row).");
  cls.def(
      "translate_pixel",
      [](const Affine& t, py::object col_off, py::object row_off) {
        // For the transform with a=10, e=-10, c=100, f=200 and no rotation, an offset of (2, 3)
        // moves the origin to (120, 170); the scale per pixel stays as it was.
        return t.translate_pixel(pyb::arg_real(col_off, "col_off"),
                                 pyb::arg_real(row_off, "row_off"));
      },
      py::arg("col_off"), py::arg("row_off"),
      "The geotransform of the sub-grid whose pixel (0, 0) is (col_off, row_off) of this one.");

  // NotImplemented lets Python try the other operand's comparison and then settle on False, so
  // comparing with a foreign type does not raise.
  cls.def("__eq__", [](const Affine& t, py::object other) -> py::object {
    if (!py::isinstance<Affine>(other))
      return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    return py::bool_(t == other.cast<const Affine&>());
  });
  // Hashes the six coefficients as a Python tuple in list order, so equal coefficients give equal
  // hashes, as dict and set lookup require.
  cls.def("__hash__", [](const Affine& t) { return py::hash(as_tuple(t.to_list())); });
  cls.def("__repr__", &Affine::repr);

  m.def(
      "coerce_affine", [](py::object obj) { return coerce(obj); }, py::arg("obj"), R"doc(
Return an Affine for any accepted form.

An Affine is returned as is; a dict goes through ``from_object``; anything with a
length of six through ``from_iterable`` (list order, never GDAL order); an object
with the attributes a to f (rasterio's Affine) through ``from_rasterio``.

Raises
------
ValueError
    "affine is None" for None.
TypeError
    "cannot coerce <type> to Affine" for anything else.)doc");

  // Any value that stands for a geotransform; declared for annotations only.
  py::object typing = py::module_::import("typing");
  py::object builtins = py::module_::import("builtins");
  py::object float_type = builtins.attr("float");
  // Subscripting Union and Dict with several arguments takes one tuple, as Union[a, b] does in
  // Python source.
  m.attr("AffineTransform") = typing.attr("Union")[py::make_tuple(
      cls, typing.attr("Sequence")[float_type],
      typing.attr("Dict")[py::make_tuple(builtins.attr("str"), float_type)])];
}
