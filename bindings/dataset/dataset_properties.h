// The metadata properties of ZEMADataset: sizes, georeferencing in rasterio's types (imported
// on every read), bands, times and sensors, flags and the metadata dict.
// Needs the GIL.
#pragma once

#include <string>

#include "bindings/dataset/dataset_object.h"
#include "bindings/dataset/time_args.h"
#include "zema/dataset/properties.h"

namespace zema::pyb {

// The times are converted on the first read and the same list object is returned from then on, so
// a change made by one caller is seen by the next. None marks the list as not built; an empty list
// counts as built.
inline py::object timestamps_of(PyDataset& d) {
  if (d.timestamps.is_none()) {
    py::list out;
    for (const auto& t : d.ds().time_rules().timestamps()) out.append(zoned_datetime(t));
    // Stored only after the loop has finished. If a conversion raises, the cache stays None and
    // the next read starts again, so a partial list is never kept.
    d.timestamps = out;
  }
  return d.timestamps;
}

// The Python metadata object, for properties that return its attributes as they are. It does not
// go through ds(), so it does not enter the gate, unlike the meta helper below.
inline py::object meta_object(PyDataset& d) { return d.container.attr("meta"); }

// The sensor record of the observed frame at `time`, or None (without resolving the time)
// when the file has no per-frame sensor ids.
inline std::shared_ptr<format::SensorInfo> sensor_at(PyDataset& d, py::handle time) {
  // As this comes before time_spec, even a time that would otherwise be refused gives null when
  // there are no sensor ids.
  if (!dataset::sensor_ids(d.ds().meta())) return nullptr;
  const int64_t frame = d.ds().time_rules().resolve_observed_time(time_spec(time));
  // Callers must test the result, as both sensor_name and observed_bands do before they read a
  // field.
  return dataset::frame_sensor(d.ds().meta(), frame);
}

template <class Class>
void register_properties(Class& cls, py::object bounding_box) {
  using dataset::Dataset;
  // The written return type matters: without it the lambda would return by value and copy the
  // whole Meta on each read. The reference points into core, and each call enters the gate first.
  auto meta = [](PyDataset& d) -> const format::Meta& { return d.ds().meta(); };
  cls.def_property_readonly("mode", [](PyDataset& d) { return d.ds().mode(); })
      .def_property_readonly("container", [](PyDataset& d) { return d.container; })
      .def_property_readonly("manifest", [](PyDataset& d) { return d.container.attr("manifest"); })
      .def_property_readonly("shape",
                             [](PyDataset& d) {
                               const auto s = d.ds().shape();
                               return py::make_tuple(s[0], s[1], s[2], s[3]);
                             })
      .def_property_readonly("n_bands", [=](PyDataset& d) { return meta(d).n_bands(); })
      .def_property_readonly("n_timestamps", [=](PyDataset& d) { return meta(d).n_frames(); })
      .def_property_readonly("height", [=](PyDataset& d) { return meta(d).height(); })
      .def_property_readonly("width", [=](PyDataset& d) { return meta(d).width(); })
      .def_property_readonly("crs",
                             [=](PyDataset& d) -> py::object {
                               // Imported before the WKT is looked at, so a missing rasterio
                               // raises for every file and not just for those that have a CRS.
                               py::object cls = py::module_::import("rasterio.crs").attr("CRS");
                               const auto wkt = dataset::crs_wkt(meta(d).crs);
                               if (!wkt) return py::none();
                               return cls.attr("from_wkt")(*wkt);
                             })
      .def_property_readonly("transform",
                             [](PyDataset& d) -> py::object {
                               // The module is not used directly; importing it first gives the
                               // same error without rasterio whether or not the file has a
                               // transform.
                               py::module_::import("rasterio");
                               py::object t = meta_object(d).attr("transform");
                               return t.is_none() ? t : t.attr("to_rasterio")();
                             })
      .def_property_readonly("bounds",
                             [bounding_box](PyDataset& d) {
                               // The lambda keeps its own reference to the namedtuple class.
                               // Values are passed by position, so their order must match its
                               // fields: left, bottom, right, top.
                               const auto b = d.ds().bounds();
                               return bounding_box(b.left, b.bottom, b.right, b.top);
                             })
      .def_property_readonly("resolution",
                             [](PyDataset& d) {
                               const auto r = d.ds().resolution();
                               return py::make_tuple(r.first, r.second);
                             })
      .def_property_readonly("sensor_ids",
                             [=](PyDataset& d) -> py::object {
                               // None means the file has no ids, which differs from an empty list.
                               // Each read builds a new list, so changing it does not touch the
                               // metadata.
                               const auto ids = dataset::sensor_ids(meta(d));
                               return ids ? py::object(py::cast(*ids)) : py::none();
                             })
      .def_property_readonly("sensors",
                             [](PyDataset& d) { return meta_object(d).attr("sensors"); })
      .def(
          "sensor_name",
          [](PyDataset& d, py::handle time) -> py::object {
            // With the default time of 0 this asks about time 0. None covers both a file without
            // sensor ids and a frame for which no sensor record is found.
            const auto s = sensor_at(d, time);
            return s ? py::object(py::str(s->name)) : py::none();
          },
          py::arg("time") = 0)
      .def(
          "observed_bands",
          [](PyDataset& d, py::handle time) -> py::object {
            const auto s = sensor_at(d, time);
            return s ? py::object(py::cast(s->bands)) : py::none();
          },
          py::arg("time") = 0)
      .def_property_readonly("timestamps", &timestamps_of)
      .def_property_readonly("band_names",
                             [=](PyDataset& d) -> py::object {
                               const auto names = dataset::band_names(meta(d));
                               return names ? py::object(py::cast(*names)) : py::none();
                             })
      .def_property_readonly("band_wavelengths",
                             [=](PyDataset& d) -> py::object {
                               const auto w = dataset::band_wavelengths(meta(d));
                               return w ? from_json(Json(*w)) : py::none();
                             })
      .def_property_readonly("nodata",
                             [=](PyDataset& d) -> py::object {
                               // Tests for presence, not for the value, so a nodata of 0 comes
                               // back as 0.0 and only a missing one as None.
                               const auto v = dataset::nodata(meta(d));
                               return v ? py::object(py::float_(*v)) : py::none();
                             })
      .def_property_readonly("has_residuals",
                             [](PyDataset& d) { return nogil([&] { return d.ds().has_residuals(); }); })
      .def_property_readonly("has_mask", [](PyDataset&) { return true; })
      .def_property_readonly("meta", [](PyDataset& d) { return meta_object(d).attr("to_dict")(); });
}

}  // namespace zema::pyb
