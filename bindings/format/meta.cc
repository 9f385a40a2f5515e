// zemakit.format.meta: BandInfo, TimeInfo, SensorInfo and Meta, the records of meta.json.
//
// Fields are properties that convert on every access. The records a Meta holds are shared
// with Python (records.h, RecordList): `meta.bands[0].name = "x"`, `meta.time.units = "s"`
// and `meta.sensor_by_id(1).bands = [...]` edit the records inside meta, and a record taken
// out stays valid and keeps its edits after the field is assigned a new list. The lists
// themselves (`bands`, `sensors`, `shape`, ...) and `extras` come back new on every read, so
// `meta.bands.append(b)` changes only that list: assign the field to change its members.
#include "zema/format/meta.h"

#include <algorithm>
#include <climits>

#include "bindings/common/bytes_arg.h"
#include "bindings/common/py.h"

namespace py = pybind11;
namespace pyb = zema::pyb;
using zema::Json;
using zema::format::Affine;
using zema::format::BandInfo;
using zema::format::Meta;
using zema::format::RecordList;
using zema::format::SensorInfo;
using zema::format::TimeInfo;

namespace {

// The holder is std::shared_ptr, the pointer type record_list puts into a RecordList, so a Python
// object and a Meta own a record together and it lives until the last of them lets go.
// record_list, time_arg and to_list depend on this holder to pass the pointer across the border
// instead of a copy.
template <class T>
using Class = py::class_<T, std::shared_ptr<T>>;

// None or a JSON array of the items, unconverted.
Json opt_json_list(py::handle v, const char* name) {
  // None and an empty sequence stay distinct: None gives a default Json, while [] falls through to
  // the loop and gives an empty array.
  if (v.is_none()) return Json();
  Json out = Json::array();
  // Converting item by item turns any accepted sequence into an array, so a valid_range of (0,
  // 100) reads back as [0, 100]. Neither the number of items nor their order is checked here.
  for (const py::object& item : pyb::arg_items(v, name)) out.push_back(pyb::to_json(item));
  return out;
}

// The records themselves, not copies: Meta(bands=[b]) and meta.bands = [b] share b.
template <class T>
RecordList<T> record_list(py::handle v, const char* name, const char* kind) {
  // The list is built completely before it is returned, so a setter that assigns the result keeps
  // its old list when an item is refused: meta.bands = [b, 3] throws at the 3 and leaves
  // meta.bands as it was. A record given twice is stored as two pointers to one object, and an
  // edit shows at both positions.
  RecordList<T> out;
  for (const py::object& item : pyb::arg_items(v, name)) {
    // The type test must come before the cast. pybind11 converts None to a null shared_ptr without
    // an error, so without the test [None] would put a null pointer into the list. Instances of
    // Python subclasses pass.
    if (!py::isinstance<T>(item)) pyb::throw_arg_type(name, kind, item);
    out.push_back(item.cast<std::shared_ptr<T>>());
  }
  return out;
}

// A new list of the live records.
template <class T>
py::list to_list(const RecordList<T>& items) {
  py::list out;
  // Casting the shared_ptr, not the object it points to, is what keeps the item live; casting
  // *item would give Python a copy. pybind11 reuses the existing Python object of a record while
  // there is one, so b is found again in meta.bands as the same object.
  for (const auto& item : items) out.append(py::cast(item));
  return out;
}

Json opt_dict(py::handle v, const char* name) {
  // Only None means unset. An empty dict is converted like any other dict and is not folded into
  // None.
  if (v.is_none()) return Json();
  return pyb::to_json(pyb::arg_dict(v, name));
}

// Shared by the from_dict of BandInfo, TimeInfo and SensorInfo, whose parameter is called "d" like
// the name passed on here. Meta goes through meta_from_dict instead, because its transform may be
// something JSON cannot hold.
Json dict_arg(py::handle d) { return pyb::to_json(pyb::arg_dict(d, "d")); }

// Properties over members, converting on each access.
template <class T>
void json_field(Class<T>& cls, const char* name, Json T::*member, const char* doc) {
  // The getter builds a new Python value, so changing a returned list or dict in place does not
  // reach the record; the field has to be assigned. In the setter the conversion runs before the
  // assignment, so a value that to_json refuses leaves the old one in place.
  cls.def_property(
      name, [member](const T& r) { return pyb::from_json(r.*member); },
      [member](T& r, py::object v) { r.*member = pyb::to_json(v); }, doc);
}

template <class T>
void text_field(Class<T>& cls, const char* name, std::string T::*member, const char* doc) {
  // The setter captures name as a bare pointer and uses it long after this call returns, so name
  // must outlive the class. The callers pass string literals; a temporary string's c_str() would
  // dangle.
  cls.def_property(
      name, [member](const T& r) { return r.*member; },
      [member, name](T& r, py::object v) { r.*member = pyb::arg_text(v, name); }, doc);
}

template <class T>
void equality(Class<T>& cls) {
  cls.def("__eq__", [](const T& self, py::object other) -> py::object {
    // NotImplemented lets Python try the other operand's __eq__ and then fall back to identity, so
    // band == 3 is False instead of an error. The constant is a shared object, so it is borrowed
    // and its reference count raised.
    if (!py::isinstance<T>(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    // The cast to a const reference compares the other record in place, without copying it.
    return py::bool_(self == other.cast<const T&>());
  });
  // With None here hash(record) raises TypeError, which keeps records out of sets and dict keys.
  // Equality follows the current field values, so a record edited after insertion could no longer
  // be found there.
  cls.attr("__hash__") = py::none();  // mutable records
  cls.def("__repr__", &T::repr);
}

// Unlike the records, the Affine is copied out: py::cast of an lvalue copies it, so the object
// Python receives is not tied to the Meta.
py::object affine_or_none(const std::optional<Affine>& t) { return t ? py::cast(*t) : py::none(); }

std::optional<Affine> affine_arg(py::handle v) {
  if (v.is_none()) return std::nullopt;
  // The constructor and the transform setter are strict and take an Affine or None only. Other
  // forms, such as a plain tuple of coefficients, are refused here; coerce_affine is called only
  // from meta_from_dict.
  if (!py::isinstance<Affine>(v)) pyb::throw_arg_type("transform", "Affine or None", v);
  return v.cast<const Affine&>();
}

// Returns a pointer to the caller's own record, with null for no time axis. Two Metas given the
// same TimeInfo share it, so an edit through one is visible through the other.
std::shared_ptr<TimeInfo> time_arg(py::handle v) {
  if (v.is_none()) return nullptr;
  if (!py::isinstance<TimeInfo>(v)) pyb::throw_arg_type("time", "TimeInfo or None", v);
  return v.cast<std::shared_ptr<TimeInfo>>();
}

std::optional<RecordList<SensorInfo>> sensors_arg(py::handle v) {
  // None gives an empty optional, while [] gives an optional that holds an empty list. The sensors
  // getter relies on this to return None for the first and [] for the second.
  if (v.is_none()) return std::nullopt;
  return record_list<SensorInfo>(v, "sensors", "list of SensorInfo");
}

// Meta.from_dict of a Python dict. A "transform" that JSON cannot hold (an Affine, a
// rasterio Affine, which is a tuple subclass, a numpy array) travels as a placeholder and is
// coerced by the Python coerce_affine in its turn, so every form coerce_affine takes works
// and an earlier key's fault (a foreign format first of all) is still the one reported.
Meta meta_from_dict(py::handle d) {
  py::dict src = pyb::arg_dict(d, "d");
  if (src.contains("transform")) {
    py::object t = src["transform"];
    PyObject* o = t.ptr();
    // List and tuple are tested exactly, so their subclasses count as not JSON even though they
    // would pass as sequences. A plain (1, 0, 0, 0, 1, 0) goes on as JSON, while a namedtuple with
    // the same numbers goes to coerce_affine. Dict, int, float and str subclasses are accepted as
    // JSON.
    bool json_kind = t.is_none() || PyBool_Check(o) || PyLong_Check(o) || PyFloat_Check(o) ||
                     PyUnicode_Check(o) || PyList_CheckExact(o) || PyTuple_CheckExact(o) ||
                     PyDict_Check(o);
    if (!json_kind) {
      py::dict copy(src);
      copy["transform"] = py::dict();
      // The callback ignores the Json it is given, which is only the placeholder, and converts the
      // captured object instead. The capture holds its own reference to that object. Since the
      // callback runs Python code, the GIL has to stay held during this call.
      return Meta::from_dict(pyb::to_json(copy), [t](const Json&) {
        py::object coerce = py::module_::import("zemakit.format.affine").attr("coerce_affine");
        return coerce(t).cast<Affine>();
      });
    }
  }
  // Reached when the transform is absent or of a JSON kind. Then the whole dict is converted at
  // once and Meta::from_dict is called without a callback.
  return Meta::from_dict(pyb::to_json(src));
}

std::string blob_arg(py::handle v) {
  PyObject* o = v.ptr();
  if (PyUnicode_Check(o)) return pyb::arg_text(v, "blob");
  // The bytes are copied into a string because the view is only usable while the temporary
  // BytesArg exists, which ends with this statement. The copy also leaves from_json with data that
  // needs no GIL. Any object with the buffer protocol gets this far, for example a bytearray or a
  // memoryview.
  if (PyObject_CheckBuffer(o)) return std::string(pyb::BytesArg(v, "blob").view());
  pyb::throw_arg_type("blob", "bytes or str", v);
}

void bind_band(py::module_& m) {
  Class<BandInfo> cls(m, "BandInfo", R"doc(
One band (channel) of the cube: the entries of meta.json's "bands" array.

A plain mutable record; construction checks nothing, ``from_dict`` converts and
validates. Equal when all fields are equal; not hashable.)doc");
  // The parameters are plain py::object, so pybind11 accepts any value and the pyb helpers do the
  // checking and name the field in their errors. They run in the order written, so when several
  // arguments are bad the first one converted is reported.
  cls.def(py::init([](py::object name, py::object description, py::object unit,
                      py::object scale_factor, py::object add_offset, py::object valid_range,
                      py::object fill_value, py::object center_wavelength, py::object common_name) {
            BandInfo b;
            b.name = pyb::arg_text(name, "name");
            b.description = pyb::to_json(description);
            b.unit = pyb::to_json(unit);
            b.scale_factor = pyb::arg_real(scale_factor, "scale_factor");
            b.add_offset = pyb::arg_real(add_offset, "add_offset");
            b.valid_range = opt_json_list(valid_range, "valid_range");
            b.fill_value = pyb::to_json(fill_value);
            b.center_wavelength = pyb::to_json(center_wavelength);
            b.common_name = pyb::to_json(common_name);
            return b;
          }),
          py::arg("name"), py::arg("description") = py::none(), py::arg("unit") = py::none(),
          py::arg("scale_factor") = 1.0, py::arg("add_offset") = 0.0,
          py::arg("valid_range") = py::none(), py::arg("fill_value") = py::none(),
          py::arg("center_wavelength") = py::none(), py::arg("common_name") = py::none());
  text_field(cls, "name", &BandInfo::name, "Band name.");
  json_field(cls, "description", &BandInfo::description, "Free description, or None.");
  json_field(cls, "unit", &BandInfo::unit, "Physical unit, or None.");
  cls.def_property(
      "scale_factor", [](const BandInfo& b) { return b.scale_factor; },
      [](BandInfo& b, py::object v) { b.scale_factor = pyb::arg_real(v, "scale_factor"); },
      "Scale factor of the band's values (1.0).");
  cls.def_property(
      "add_offset", [](const BandInfo& b) { return b.add_offset; },
      [](BandInfo& b, py::object v) { b.add_offset = pyb::arg_real(v, "add_offset"); },
      "Additive offset of the band's values (0.0).");
  // json_field would store any JSON value, a bare number included. Going through opt_json_list
  // limits the field to None or an array.
  cls.def_property(
      "valid_range", [](const BandInfo& b) { return pyb::from_json(b.valid_range); },
      [](BandInfo& b, py::object v) { b.valid_range = opt_json_list(v, "valid_range"); },
      "Valid value range as a new list, or None.");
  json_field(cls, "fill_value", &BandInfo::fill_value, "Fill value, or None.");
  json_field(cls, "center_wavelength", &BandInfo::center_wavelength, "Centre wavelength, or None.");
  json_field(cls, "common_name", &BandInfo::common_name, "Common name, or None.");
  cls.def_static(
      "from_dict", [](py::object d) { return BandInfo::from_dict(dict_arg(d)); }, py::arg("d"),
      R"doc(
Build from a band object of meta.json.

Raises
------
TypeError
    When ``d`` is not a dict, or "scale_factor"/"add_offset" is null, a list or a dict.
KeyError
    When "name" is missing.
ValueError
    When "scale_factor"/"add_offset" is text that holds no number.)doc");
  cls.def(
      "to_dict", [](const BandInfo& b) { return pyb::from_json(b.to_dict()); },
      "A new dict: name, scale_factor, add_offset, then the optional keys that are set.");
  equality(cls);
}

void bind_time(py::module_& m) {
  Class<TimeInfo> cls(m, "TimeInfo", R"doc(
The time axis: meta.json's "time" object.

A plain mutable record; construction checks nothing. Not hashable.)doc");
  cls.def(py::init([](py::object values, py::object calendar, py::object global_start,
                      py::object global_end, py::object units, py::object sensor_id) {
            TimeInfo t;
            t.values = opt_json_list(values, "values");
            t.calendar = pyb::arg_text(calendar, "calendar");
            t.global_start = pyb::to_json(global_start);
            t.global_end = pyb::to_json(global_end);
            t.units = pyb::to_json(units);
            // None leaves the optional empty, while an empty list is stored as a list with no ids.
            // The length is not compared with values here.
            if (!sensor_id.is_none()) t.sensor_id = pyb::arg_int_list(sensor_id, "sensor_id");
            return t;
          }),
          py::arg("values") = py::none(), py::arg("calendar") = "gregorian",
          py::arg("global_start") = py::none(), py::arg("global_end") = py::none(),
          py::arg("units") = py::none(), py::arg("sensor_id") = py::none());
  cls.def_property(
      "values", [](const TimeInfo& t) { return pyb::from_json(t.values); },
      [](TimeInfo& t, py::object v) { t.values = opt_json_list(v, "values"); },
      "One timestamp per frame as a new list, or None.");
  text_field(cls, "calendar", &TimeInfo::calendar, "Calendar of the timestamps ('gregorian').");
  json_field(cls, "global_start", &TimeInfo::global_start,
             "Start of the global time range that normalised times refer to, or None.");
  json_field(cls, "global_end", &TimeInfo::global_end, "End of that range, or None.");
  json_field(cls, "units", &TimeInfo::units, "Time units, or None.");
  cls.def_property(
      "sensor_id",
      [](const TimeInfo& t) -> py::object {
        return t.sensor_id ? py::object(py::cast(*t.sensor_id)) : py::none();
      },
      [](TimeInfo& t, py::object v) {
        // Clearing is a case of its own because arg_int_list yields a list and cannot express
        // None. In the other branch a failing conversion throws before the assignment, so the
        // previous ids remain.
        if (v.is_none()) {
          t.sensor_id.reset();
        } else {
          t.sensor_id = pyb::arg_int_list(v, "sensor_id");
        }
      },
      "Per frame, the id of the sensor that acquired it, as a new list; or None.");
  // A method, so Python needs the call time.n_frames(), whereas Meta.n_frames is a property.
  cls.def("n_frames", &TimeInfo::n_frames, R"doc(
The number of values.

Raises
------
ValueError
    When ``values`` is None.)doc");
  cls.def_static(
      "from_dict", [](py::object d) { return TimeInfo::from_dict(dict_arg(d)); }, py::arg("d"),
      R"doc(
Build from the time object of meta.json.

Raises
------
ValueError
    When sensor ids and values differ in length.)doc");
  cls.def(
      "to_dict", [](const TimeInfo& t) { return pyb::from_json(t.to_dict()); },
      "A new dict: calendar, then the optional keys that are set.");
  equality(cls);
}

void bind_sensor(py::module_& m) {
  Class<SensorInfo> cls(m, "SensorInfo", R"doc(
One observing system that contributed acquisitions: meta.json's "sensors" entries.

A plain mutable record; construction checks nothing. Not hashable.)doc");
  cls.def(py::init([](py::object id, py::object name, py::object bands, py::object platform,
                      py::object instrument, py::object product, py::object source_assets) {
            SensorInfo s;
            s.id = pyb::arg_int(id, "id");
            s.name = pyb::arg_text(name, "name");
            s.bands = pyb::arg_text_list(bands, "bands");
            s.platform = pyb::to_json(platform);
            s.instrument = pyb::to_json(instrument);
            s.product = pyb::to_json(product);
            s.source_assets = opt_dict(source_assets, "source_assets");
            return s;
          }),
          py::arg("id"), py::arg("name"), py::arg("bands"), py::arg("platform") = py::none(),
          py::arg("instrument") = py::none(), py::arg("product") = py::none(),
          py::arg("source_assets") = py::none());
  // Only this record changes. Renumbering a sensor from 1 to 2 leaves the entries equal to 1 in
  // TimeInfo.sensor_id as they are, so the caller must update them too.
  cls.def_property(
      "id", [](const SensorInfo& s) { return s.id; },
      [](SensorInfo& s, py::object v) { s.id = pyb::arg_int(v, "id"); },
      "The integer stored in TimeInfo.sensor_id for this sensor's frames.");
  text_field(cls, "name", &SensorInfo::name, "Sensor name.");
  // These are names, not links to BandInfo records. Renaming a band through meta.bands[0].name
  // does not change the name listed here.
  cls.def_property(
      "bands", [](const SensorInfo& s) { return py::cast(s.bands); },
      [](SensorInfo& s, py::object v) { s.bands = pyb::arg_text_list(v, "bands"); },
      "Names of the bands this sensor observed, as a new list.");
  json_field(cls, "platform", &SensorInfo::platform, "Platform, or None.");
  json_field(cls, "instrument", &SensorInfo::instrument, "Instrument, or None.");
  json_field(cls, "product", &SensorInfo::product, "Product name, or None.");
  cls.def_property(
      "source_assets", [](const SensorInfo& s) { return pyb::from_json(s.source_assets); },
      [](SensorInfo& s, py::object v) { s.source_assets = opt_dict(v, "source_assets"); },
      "A new dict from band name to source asset name, or None.");
  cls.def(
      "observes",
      [](const SensorInfo& s, py::object band_name) {
        return s.observes(pyb::arg_text(band_name, "band_name"));
      },
      py::arg("band_name"), "True when ``band_name`` is one of ``bands`` (case-sensitive).");
  cls.def_static(
      "from_dict", [](py::object d) { return SensorInfo::from_dict(dict_arg(d)); }, py::arg("d"),
      R"doc(
Build from a sensor object of meta.json.

Raises
------
ValueError
    "sensors[].bands is required" when the key "bands" is absent.
KeyError
    When "id" or "name" is missing.)doc");
  cls.def(
      "to_dict", [](const SensorInfo& s) { return pyb::from_json(s.to_dict()); },
      "A new dict: id, name, bands, then the optional keys that are set.");
  equality(cls);
}

void bind_meta(py::module_& m) {
  Class<Meta> cls(m, "Meta", R"doc(
Dataset-level metadata of a container, stored as its meta.json entry.

A plain mutable record; nothing ties the fields together. Its band, time and sensor
records are live: ``meta.bands[0].name = "x"`` changes meta. List fields and
``extras`` are new on every read, so assign the field to add or remove members
(``meta.bands = meta.bands + [b]``). Not hashable.)doc");
  cls.def(
      py::init([](py::object shape, py::object axes, py::object dtype, py::object bands,
                  py::object crs, py::object transform, py::object pixel_anchor,
                  py::object missing_fill, py::object use_log, py::object time, py::object sensors,
                  py::object extras, py::object format, py::object version) {
        Meta r;
        r.shape = pyb::arg_int_list(shape, "shape");
        r.axes = pyb::arg_text_list(axes, "axes");
        r.dtype = pyb::arg_text(dtype, "dtype");
        // The default for bands is one Python list made when the class is bound and shared by all
        // calls. It is only read here, and each Meta gets its own RecordList, so no members leak
        // from one Meta to the next.
        r.bands = record_list<BandInfo>(bands, "bands", "list of BandInfo");
        r.crs = pyb::to_json(crs);
        r.transform = affine_arg(transform);
        r.pixel_anchor = pyb::arg_text(pixel_anchor, "pixel_anchor");
        r.missing_fill = pyb::to_json(missing_fill);
        r.use_log = pyb::py_truth(use_log);
        r.time = time_arg(time);
        r.sensors = sensors_arg(sensors);
        r.extras = pyb::to_json(pyb::arg_dict(extras, "extras"));
        r.format = pyb::arg_text(format, "format");
        r.version = pyb::arg_text(version, "version");
        return r;
      }),
      py::arg("shape"), py::arg("axes"), py::arg("dtype"), py::arg("bands") = py::list(),
      py::arg("crs") = py::none(), py::arg("transform") = py::none(),
      py::arg("pixel_anchor") = "upper_left", py::arg("missing_fill") = py::none(),
      py::arg("use_log") = false, py::arg("time") = py::none(), py::arg("sensors") = py::none(),
      py::arg("extras") = py::dict(), py::arg("format") = std::string(zema::format::kFormatName),
      py::arg("version") = std::string(zema::format::kFormatVersion));

  cls.def_property(
      "shape", [](const Meta& r) { return py::cast(r.shape); },
      [](Meta& r, py::object v) { r.shape = pyb::arg_int_list(v, "shape"); },
      "Size of each axis, in the order of ``axes``, as a new list.");
  cls.def_property(
      "axes", [](const Meta& r) { return py::cast(r.axes); },
      [](Meta& r, py::object v) { r.axes = pyb::arg_text_list(v, "axes"); },
      "Axis names as a new list; 'time', 'y', 'x' and 'band' carry meaning.");
  text_field(cls, "dtype", &Meta::dtype, "Name of the cube's element type.");
  // In meta.bands = meta.bands + [b] the getter wraps the existing records, Python joins the
  // lists, and the setter stores pointers to the same records plus b. Nothing is copied, so
  // references held elsewhere still point into meta.
  cls.def_property(
      "bands", [](const Meta& r) { return to_list(r.bands); },
      [](Meta& r, py::object v) {
        r.bands = record_list<BandInfo>(v, "bands", "list of BandInfo");
      },
      "One BandInfo per band: a new list of the records themselves.");
  json_field(cls, "crs", &Meta::crs, "Coordinate reference system, or None.");
  cls.def_property(
      "transform", [](const Meta& r) { return affine_or_none(r.transform); },
      [](Meta& r, py::object v) { r.transform = affine_arg(v); },
      "Pixel-to-world Affine, or None.");
  text_field(cls, "pixel_anchor", &Meta::pixel_anchor,
             "The point of a pixel the transform addresses ('upper_left').");
  json_field(cls, "missing_fill", &Meta::missing_fill,
             "Value that stands for samples without data, or None.");
  cls.def_property(
      "use_log", [](const Meta& r) { return r.use_log; },
      [](Meta& r, py::object v) { r.use_log = pyb::py_truth(v); },
      "Log flag of the encoded values.");
  cls.def_property(
      "time", [](const Meta& r) -> py::object { return r.time ? py::cast(r.time) : py::none(); },
      [](Meta& r, py::object v) { r.time = time_arg(v); }, "The time axis (the record), or None.");
  cls.def_property(
      "sensors",
      [](const Meta& r) -> py::object {
        // The arms have the types py::list and py::none, so one is turned into py::object to give
        // the conditional a single type.
        return r.sensors ? py::object(to_list(*r.sensors)) : py::none();
      },
      [](Meta& r, py::object v) { r.sensors = sensors_arg(v); },
      "SensorInfo records as a new list of the records themselves, or None (which differs "
      "from []).");
  // Extras has no None state, so assign {} to clear it. To change one key, read the dict, edit it
  // and assign it back.
  cls.def_property(
      "extras", [](const Meta& r) { return pyb::from_json(r.extras); },
      [](Meta& r, py::object v) { r.extras = pyb::to_json(pyb::arg_dict(v, "extras")); },
      "Top-level keys that are not fields, as a new dict.");
  text_field(cls, "format", &Meta::format, "Format name.");
  text_field(cls, "version", &Meta::version, "Format version.");

  // This and the next three have no setter, so assigning to them raises AttributeError; set shape
  // and axes instead.
  cls.def_property_readonly("n_bands", &Meta::n_bands, "Size of the 'band' axis; 1 without one.");
  cls.def_property_readonly("n_frames", &Meta::n_frames, "Size of the 'time' axis; 1 without one.");
  cls.def_property_readonly("height", &Meta::height,
                            "Size of the 'y' axis (ValueError without one).");
  cls.def_property_readonly("width", &Meta::width,
                            "Size of the 'x' axis (ValueError without one).");

  cls.def_static(
      "from_dict", [](py::object d) { return meta_from_dict(d); }, py::arg("d"), R"doc(
Build from the parsed top level of meta.json.

Raises
------
ValueError
    "not a zema meta (format=...)" or "unsupported meta version: ..." before
    anything else is read; also for malformed nested records.
KeyError
    When "shape", "axes" or "dtype" is missing.
TypeError
    When ``d`` is not a dict, or a nested value has the wrong kind.)doc");
  cls.def(
      "to_dict", [](const Meta& r) { return pyb::from_json(r.to_dict()); },
      "A new dict ready for JSON: required keys, set optional keys, then extras.");
  cls.def_static(
      "from_json",
      [](py::object blob) {
        std::string text = blob_arg(blob);
        // The text is already an owned C++ string, so parsing can run while other Python threads
        // work. No Python object may be touched in this scope. The GIL is taken again when the
        // scope ends, also on an exception, before pybind11 builds the result or translates the
        // error.
        py::gil_scoped_release nogil;
        return Meta::from_json(text);
      },
      py::arg("blob"), R"doc(
Parse meta.json given as UTF-8 bytes or as text.

Raises
------
ValueError
    For bytes that are not UTF-8 (a byte order mark included) or text that is not JSON.)doc");
  cls.def(
      "to_json",
      [](const Meta& r, py::object indent) {
        std::optional<int64_t> n = pyb::arg_opt_int(indent, "indent");
        std::optional<int> width;
        // Clamping first makes the narrowing cast exact: 4294967298 becomes INT_MAX, where a bare
        // cast would typically wrap it to 2. The type argument is spelled out because the limits
        // are int and *n is int64_t. For None, width stays empty and is passed on that way.
        if (n) width = static_cast<int>(std::clamp<int64_t>(*n, INT_MIN, INT_MAX));
        // The GIL stays held: another thread could assign a field of this record meanwhile.
        return pyb::to_bytes(r.to_json(width));
      },
      py::kw_only(), py::arg("indent") = 2, R"doc(
The UTF-8 JSON text of ``to_dict()``, as ``json.dumps(d, ensure_ascii=False,
indent=indent)`` writes it; no final newline. ``indent=None`` writes one line.)doc");
  cls.def(
      "sensor_by_id",
      [](const Meta& r, py::object sensor_id) -> py::object {
        std::shared_ptr<SensorInfo> s = r.sensor_by_id(pyb::arg_int(sensor_id, "sensor_id"));
        // A null pointer means no match and becomes None. Otherwise the shared record is returned,
        // so edits to it show in meta.sensors.
        return s ? py::cast(s) : py::none();
      },
      py::arg("sensor_id"),
      "The first sensor whose id is ``sensor_id`` (the record itself, not a copy), or None.");
  cls.def(
      "observed_band_mask",
      [](const Meta& r, py::object sensor_id) -> py::object {
        auto mask = r.observed_band_mask(pyb::arg_int(sensor_id, "sensor_id"));
        // The mask is dereferenced only when there is one, which keeps an unknown sensor (None)
        // apart from a known one that observed no band.
        return mask ? py::object(py::cast(*mask)) : py::none();
      },
      py::arg("sensor_id"),
      "Per band, whether that sensor observed it; None for an unknown sensor.");
  equality(cls);
}

}  // namespace

PYBIND11_MODULE(meta, m) {
  pyb::init_module(m);
  m.doc() = "Metadata records of a .zema container: BandInfo, TimeInfo, SensorInfo, Meta.";
  // Has to succeed before Meta is used: while Affine is unregistered, py::isinstance<Affine> is
  // false for any object, so affine_arg would refuse real Affines, and affine_or_none could not
  // cast one. If the import fails, loading this module fails too, before a class is bound.
  py::module_::import("zemakit.format.affine");  // registers Affine for Meta.transform
  bind_band(m);
  bind_time(m);
  bind_sensor(m);
  bind_meta(m);
}
