// zemakit.encoder.hls: the HLS band table, sensors, granule names and HlsTileSource.
#include <memory>

#include "bindings/common/py.h"
#include "bindings/encoder/data_source.h"
#include "bindings/encoder/time_args.h"
#include "zema/io/hls.h"

namespace zema::pyb {
namespace {

namespace hls = io::hls;

// The Python form of a path argument: pathlib.Path(obj), and its text.
py::object as_path(py::handle obj, const char* name) {
  arg_path(obj, name);  // refuses what is neither str nor os.PathLike
  // The arg_path call above serves as a check; its text is dropped and pathlib builds the path
  // from the caller's own object.
  return py::module_::import("pathlib").attr("Path")(obj);
}
// str() of a pathlib.Path is its normalised text, so "a//b/" becomes "a/b". The result is a plain
// C++ string, which lets callers go on using it after they release the GIL.
std::string path_text(const py::object& path) { return py::str(path).cast<std::string>(); }

// An unset optional becomes Python's None. Both branches are wrapped in py::object because the
// conditional operator needs one common type, which py::str and py::none do not give it.
py::object opt_text(const std::optional<std::string>& s) {
  return s ? py::object(py::str(*s)) : py::object(py::none());
}

// One granule as a dict of plain Python values, with the directory as a pathlib.Path. `_granules`
// and `_scan_granules` both go through here, so a changed key shows in the two of them. The GIL
// must be held.
py::dict granule_record(const hls::Granule& g) {
  py::dict d;
  d["dir"] = py::module_::import("pathlib").attr("Path")(g.dir);
  d["sensor_id"] = g.sensor_id;
  d["tile"] = g.tile;
  d["acquired"] = to_datetime(g.acquired);
  return d;
}

// Keeps the order of the vector, so entry i of the list is granule i of the scan.
py::list granule_records(const std::vector<hls::Granule>& granules) {
  py::list out;
  for (const auto& g : granules) out.append(granule_record(g));
  return out;
}

// Turns the three filter arguments into core's filter. A start or end of None leaves that bound as
// GranuleFilter sets it by default. It reads Python objects, so callers build the filter before
// they release the GIL.
hls::GranuleFilter filter_args(py::handle year, py::handle start, py::handle end) {
  hls::GranuleFilter f;
  f.year = arg_opt_int(year, "year");
  if (!start.is_none()) f.start = naive_datetime_arg(start, "start");
  if (!end.is_none()) f.end = naive_datetime_arg(end, "end");
  return f;
}

// The Python-side HlsTileSource. The constructor sets src before the object reaches Python, so the
// properties dereference it without a null check. The four py::object members are there to be read
// back as attributes; the filtering itself was done from the same arguments when src was built, so
// they have no effect on later reads.
struct HlsTileSourceObj : DataSource {
  std::unique_ptr<hls::HlsTileSource> src;
  py::object root, year, start, end;
};

// Texts go through Python's own repr, which brings the quotes and escapes, while an absent asset
// prints as a bare None. The keywords stand in the order of the constructor's parameters, so a new
// field has to be added in both places.
std::string band_repr(const hls::HlsBand& b) {
  auto opt = [](const std::optional<std::string>& s) {
    return s ? py::repr(py::str(*s)).cast<std::string>() : std::string("None");
  };
  return "HlsBand(name=" + py::repr(py::str(b.name)).cast<std::string>() +
         ", common_name=" + py::repr(py::str(b.common_name)).cast<std::string>() +
         ", l30_asset=" + opt(b.l30_asset) + ", s30_asset=" + opt(b.s30_asset) +
         ", center_wavelength=" + float_repr(b.center_wavelength) +
         ", unit=" + py::repr(py::str(b.unit)).cast<std::string>() + ")";
}

}  // namespace
}  // namespace zema::pyb

// The order inside matters: the imports register foreign types, HlsBand is registered next, and
// after that py::cast can turn the band table into Python objects. A cast of a type pybind11 does
// not know yet would make the import of this module fail.
PYBIND11_MODULE(hls, m) {
  namespace py = pybind11;
  namespace hls = zema::io::hls;
  using namespace zema::pyb;
  init_module(m);
  datetime_api();
  // SensorInfo has to be registered before the sensors are cast for HLS_SENSORS further down.
  py::module_::import("zemakit.format.meta");      // SensorInfo
  // pybind11 refuses to define a class whose C++ base is unknown to it, so DataSource has to be
  // registered before HlsTileSource names it as its base.
  py::module_::import("zemakit.encoder.sources");  // DataSource
  m.doc() = R"doc(HLS granules of one MGRS tile as training frames.

One MGRS tile directory is one dataset; each granule is one acquisition with a timestamp to
the second and a sensor id; an L30 granule and an S30 granule of the same day stay two frames;
the channels that only the Sentinel-2 sensor has are NaN on Landsat frames, not empty rasters.
)doc";

  m.attr("SENSOR_L30") = hls::kSensorL30;
  m.attr("SENSOR_S30") = hls::kSensorS30;
  // Keyed by the same integer ids that `sensor_ids` gives for the frames, so SENSOR_NAME[id] works
  // on those values directly.
  py::dict names;
  names[py::int_(hls::kSensorL30)] = "L30";
  names[py::int_(hls::kSensorS30)] = "S30";
  m.attr("SENSOR_NAME") = names;
  m.attr("FMASK_INVALID_BITS") = hls::kFmaskInvalidBits;
  m.attr("HLS_FILL") = hls::kHlsFill;
  m.attr("HLS_SCALE") = hls::kHlsScale;
  // Core's pattern text is compiled by Python's `re` as well, so it has to stay within the syntax
  // `re` accepts; a pattern it rejects would raise here and stop the import.
  m.attr("GRANULE_RE") = py::module_::import("re").attr("compile")(hls::kGranulePattern);

  // The fields are read-only from Python, which keeps the hash of a band constant while it is a
  // dict key or a set member.
  py::class_<hls::HlsBand>(m, "HlsBand", "One canonical HLS channel and its asset in each product.")
      .def(py::init([](py::handle name, py::handle common_name, py::handle l30_asset,
                       py::handle s30_asset, py::handle center_wavelength, py::handle unit) {
             // The parameters arrive as bare handles, so conversion is done by the arg_ helpers,
             // which are told the argument's name, and not by pybind11's overload matching.
             hls::HlsBand b;
             b.name = arg_text(name, "name");
             b.common_name = arg_text(common_name, "common_name");
             b.l30_asset = arg_opt_text(l30_asset, "l30_asset");
             b.s30_asset = arg_opt_text(s30_asset, "s30_asset");
             b.center_wavelength = arg_real(center_wavelength, "center_wavelength");
             b.unit = arg_text(unit, "unit");
             return b;
           }),
           py::arg("name"), py::arg("common_name"), py::arg("l30_asset"), py::arg("s30_asset"),
           py::arg("center_wavelength"), py::arg("unit") = "1")
      .def_readonly("name", &hls::HlsBand::name)
      .def_readonly("common_name", &hls::HlsBand::common_name)
      .def_readonly("l30_asset", &hls::HlsBand::l30_asset)
      .def_readonly("s30_asset", &hls::HlsBand::s30_asset)
      .def_readonly("center_wavelength", &hls::HlsBand::center_wavelength)
      .def_readonly("unit", &hls::HlsBand::unit)
      .def("__eq__", [](const hls::HlsBand& a, py::handle b) -> py::object {
        // NotImplemented lets Python ask the other operand and then fall back to identity, so
        // comparing a band with, say, a string gives False and raises nothing.
        if (!py::isinstance<hls::HlsBand>(b)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        return py::bool_(a == b.cast<const hls::HlsBand&>());
      })
      .def("__hash__", [](const hls::HlsBand& b) {
        // Python hashes a tuple of the six fields, with an unset asset as None. Bands that compare
        // equal must hash equal, so a field that operator== ignores must not be added here.
        // pybind11 sets __hash__ to None for a class that defines __eq__ alone.
        return py::hash(py::make_tuple(b.name, b.common_name, b.l30_asset, b.s30_asset,
                                       b.center_wavelength, b.unit));
      })
      .def("__repr__", &band_repr);

  // Each slot gets a Python-owned copy of the band, in the order of core's table.
  py::tuple bands(hls::hls_bands().size());
  for (size_t i = 0; i < hls::hls_bands().size(); ++i) bands[i] = py::cast(hls::hls_bands()[i]);
  m.attr("HLS_BANDS") = bands;
  m.attr("CANONICAL_BAND_NAMES") = py::cast(hls::canonical_band_names());
  m.attr("L30_BAND_NAMES") = py::cast(hls::l30_band_names());
  m.attr("S30_BAND_NAMES") = py::cast(hls::s30_band_names());
  // Entries 0 and 1 are picked by hand to make a tuple, whereas the `sensors` property casts the
  // whole container; another sensor in core would need another entry here.
  const auto sensors = hls::hls_sensors();
  m.attr("HLS_SENSORS") = py::make_tuple(py::cast(sensors[0]), py::cast(sensors[1]));

  m.def(
      "_source_assets",
      [](py::handle attr) {
        // The field is looked up as a Python attribute of HlsBand, so an unknown name raises
        // AttributeError. With "l30_asset" the bands that have no L30 asset are left out; with
        // "unit", which is not optional, no row is dropped. The dict keeps the order of the band
        // table.
        const std::string field = arg_text(attr, "attr");
        py::dict out;
        for (const auto& b : hls::hls_bands()) {
          py::object v = py::cast(b).attr(field.c_str());
          if (!v.is_none()) out[py::str(b.name)] = v;
        }
        return out;
      },
      py::arg("attr"), "Channel name -> the value of HlsBand field `attr`, rows where it is set.");
  m.def(
      "channel_availability",
      [](py::handle sensor_id) {
        const auto avail = hls::channel_availability(arg_int(sensor_id, "sensor_id"));
        // The array is as long as core's answer, and element i is the flag of channel i.
        py::array_t<bool> out(static_cast<py::ssize_t>(avail.size()));
        for (size_t i = 0; i < avail.size(); ++i) out.mutable_at(i) = avail[i];
        return out;
      },
      py::arg("sensor_id"), "Which of the ten channels the sensor observes (bool array).");
  m.def(
      "parse_hls_granule_id",
      [](py::handle name) {
        const auto id = hls::parse_granule_id(arg_text(name, "name"));
        return py::make_tuple(id.sensor_id, id.tile, to_datetime(id.acquired));
      },
      py::arg("name"), "(sensor id, tile id, acquisition date-time) of a granule name or path.");
  m.def(
      "_granule_complete",
      [](py::handle granule_dir, py::handle sensor_id) {
        // Both arguments become C++ values first, because no Python object may be touched while
        // the GIL is released below.
        const std::string dir = path_text(as_path(granule_dir, "granule_dir"));
        const int64_t sensor = arg_int(sensor_id, "sensor_id");
        bool complete = false;
        {
          // Other Python threads can run during the file system work. The inner block ends the
          // release before the return; if core throws, unwinding takes the GIL back before
          // pybind11 turns the exception into a Python one.
          py::gil_scoped_release release;
          complete = hls::granule_complete(dir, sensor);
        }
        return complete;
      },
      py::arg("granule_dir"), py::arg("sensor_id"));
  m.def(
      "_asset_path",
      [](py::handle granule_dir, py::handle asset) {
        const std::string dir = path_text(as_path(granule_dir, "granule_dir"));
        const std::string name = arg_text(asset, "asset");
        std::string found;
        {
          py::gil_scoped_release release;
          found = hls::asset_path(dir, name);
        }
        // Creating the Path needs the GIL, so it waits until the block above has ended.
        return py::module_::import("pathlib").attr("Path")(found);
      },
      py::arg("granule_dir"), py::arg("asset"));

  // Construction scans the directory and builds the core source. Later properties hand back
  // constructor arguments, ask src, or return constants of the product. dynamic_attr gives
  // instances a __dict__, so Python code can attach attributes of its own.
  py::class_<HlsTileSourceObj, DataSource> cls(m, "HlsTileSource", py::dynamic_attr(), R"doc(
Training-data source over the complete HLS granules of one MGRS tile.

Parameters
----------
root : str or os.PathLike
    Directory searched (at any depth) for granule directories.
year : int, optional
    Keep only granules acquired in that year.
start, end : datetime.datetime, optional
    Inclusive bounds on the (naive, UTC) acquisition time.
spatial_window : sequence of 4 int, optional
    (row0, row1, col0, col1) of the full raster; the ends are exclusive.

Raises
------
FileNotFoundError
    No complete granule passes the filters.
ValueError
    A bad window, or granules of more than one tile.
)doc");
  // These three are class attributes, the same for all sources and readable without scanning a
  // tile.
  cls.attr("name") = "hls";
  cls.attr("keep_channel_nan") = true;
  cls.attr("C") = hls::kChannels;
  cls.def(py::init([](py::handle root, py::handle year, py::handle start, py::handle end,
                      py::handle spatial_window) {
            // Held by unique_ptr so that an exception in a later step frees the half-built object;
            // on success the ownership passes to pybind11.
            auto obj = std::make_unique<HlsTileSourceObj>();
            obj->root = as_path(root, "root");
            // The year is kept as the plain int that arg_int read, while start and end below are
            // kept as the caller's own objects.
            obj->year = year.is_none() ? py::object(py::none()) : py::object(py::int_(arg_int(year, "year")));
            obj->start = py::reinterpret_borrow<py::object>(start);
            obj->end = py::reinterpret_borrow<py::object>(end);
            // Unset stands for no window. A window that was given but holds no values is still
            // set, so core can tell it from None. The loop takes any iterable of integers and
            // passes on as many values as it yields.
            std::optional<std::vector<int64_t>> window;
            if (!spatial_window.is_none()) {
              window.emplace();
              for (py::handle v : py::iter(spatial_window)) {
                window->push_back(arg_int(v, "spatial_window"));
              }
            }
            const auto filter = filter_args(year, start, end);
            const std::string root_text = path_text(obj->root);
            {
              // Everything core needs is now in root_text, filter and window, none of which holds
              // a Python object. The search through the directory tree can therefore run without
              // the GIL.
              py::gil_scoped_release release;
              obj->src = std::make_unique<hls::HlsTileSource>(root_text, filter, window);
            }
            return obj;
          }),
          py::arg("root"), py::kw_only(), py::arg("year") = py::none(),
          py::arg("start") = py::none(), py::arg("end") = py::none(),
          py::arg("spatial_window") = py::none());
  cls.def_readonly("root", &HlsTileSourceObj::root)
      .def_readonly("year", &HlsTileSourceObj::year)
      .def_readonly("start", &HlsTileSourceObj::start)
      .def_readonly("end", &HlsTileSourceObj::end)
      .def_property_readonly("_window", [](const HlsTileSourceObj& s) -> py::object {
        const auto& w = s.src->window();
        if (!w) return py::none();
        return py::make_tuple((*w)[0], (*w)[1], (*w)[2], (*w)[3]);
      })
      .def_property_readonly("dtype", [](const HlsTileSourceObj& s) { return s.src->dtype(); })
      .def_property_readonly("crs", [](const HlsTileSourceObj& s) { return opt_text(s.src->crs()); })
      .def_property_readonly("nodata", [](const HlsTileSourceObj&) { return py::none(); })
      .def_property_readonly("_row0", [](const HlsTileSourceObj& s) { return s.src->row0(); })
      .def_property_readonly("_col0", [](const HlsTileSourceObj& s) { return s.src->col0(); })
      .def_property_readonly("H", [](const HlsTileSourceObj& s) { return s.src->height(); })
      .def_property_readonly("W", [](const HlsTileSourceObj& s) { return s.src->width(); })
      .def_property_readonly("transform", [](const HlsTileSourceObj& s) {
        // A new list on each access, so changing it in Python leaves the source as it was.
        const auto& t = s.src->transform();
        return py::cast(std::vector<double>(t.begin(), t.end()));
      })
      .def_property_readonly("T", [](const HlsTileSourceObj& s) { return s.src->n_frames(); })
      .def_property_readonly("dates", [](const HlsTileSourceObj& s) {
        // `dates`, `sensor_ids` and `_granules` walk the same granule vector, so index t means the
        // same frame in all three.
        py::list out;
        for (const auto& g : s.src->granules()) out.append(to_datetime(g.acquired));
        return out;
      })
      .def_property_readonly("sensor_ids", [](const HlsTileSourceObj& s) {
        py::list out;
        for (const auto& g : s.src->granules()) out.append(g.sensor_id);
        return out;
      })
      .def_property_readonly("_granules", [](const HlsTileSourceObj& s) {
        return granule_records(s.src->granules());
      })
      .def_property_readonly("band_names", [](const HlsTileSourceObj&) {
        return py::cast(hls::canonical_band_names());
      })
      .def_property_readonly("scales", [](const HlsTileSourceObj&) {
        // Parentheses select the (count, value) constructor: kChannels entries, each equal to
        // kHlsScale. Braces would be read as a list of values instead.
        return py::cast(std::vector<double>(hls::kChannels, hls::kHlsScale));
      })
      .def_property_readonly("sensors", [](const HlsTileSourceObj&) {
        return py::cast(hls::hls_sensors());
      })
      .def_property_readonly("tile", [](const HlsTileSourceObj& s) { return s.src->tile(); })
      .def_static(
          "_scan_granules",
          [](py::handle root, py::handle year, py::handle start, py::handle end) {
            // The same argument handling as in the constructor, but without building a source.
            // `year` has no default here, so callers have to pass it, even when it is None.
            const std::string root_text = path_text(as_path(root, "root"));
            const auto filter = filter_args(year, start, end);
            std::vector<hls::Granule> found;
            {
              py::gil_scoped_release release;
              found = hls::scan_granules(root_text, filter);
            }
            return granule_records(found);
          },
          py::arg("root"), py::arg("year"), py::arg("start") = py::none(),
          py::arg("end") = py::none(),
          "The granule records under `root` that pass the filters, in frame order.")
      .def(
          "read_window",
          [](const HlsTileSourceObj& s, py::handle t, py::handle r0, py::handle r1, py::handle c0,
             py::handle c1) {
            // a and b bound the rows, c and d the columns; both ends are exclusive.
            const int64_t ti = arg_int(t, "t"), a = arg_int(r0, "r0"), b = arg_int(r1, "r1");
            const int64_t c = arg_int(c0, "c0"), d = arg_int(c1, "c1");
            // The array's sides are the differences of the bounds: rows 10 to 74 and columns 0 to
            // 32 give shape (64, 32, kChannels). Allocation needs the GIL, so it happens before
            // the release.
            auto [out, span] = new_array<float>({b - a, d - c, hls::kChannels});
            {
              // Core writes through `span` straight into the new array's buffer. `out` keeps that
              // buffer alive, and no other Python code has seen the array yet, so nothing reads it
              // half filled.
              py::gil_scoped_release release;
              s.src->read_window_into(ti, a, b, c, d, span);
            }
            return out;
          },
          py::arg("t"), py::arg("r0"), py::arg("r1"), py::arg("c0"), py::arg("c1"),
          R"doc(Frame `t` over rows [r0, r1) and columns [c0, c1) of the source's window.

Returns a new float32 array (rows, columns, 10) in physical units; fill, non-finite,
unobserved and Fmask-flagged values are NaN.
)doc");
}
