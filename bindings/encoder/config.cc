// zemakit.encoder.config: ZEMAConfig, the encoder configuration as flat, writable attributes,
// read from the planner's configuration dictionary or its YAML form and written back. Which
// attribute comes from which entry, and its default, is core's table (zema/plan/front_end.h);
// this module converts and checks the kinds of the values. YAML goes only through PyYAML's
// safe_load and safe_dump.
#include <fmt/format.h>

#include <pybind11/eval.h>

#include "bindings/common/py.h"
#include "zema/base/small_file.h"
#include "zema/plan/front_end.h"

namespace zema::pyb {
namespace {

using plan::ConfigField;
using plan::ValueKind;

// Python's bool is a subclass of int, so True would pass a plain int test; the second test keeps
// it out of integer fields, and through is_real out of number fields too.
bool is_int(py::handle v) { return py::isinstance<py::int_>(v) && !py::isinstance<py::bool_>(v); }
bool is_real(py::handle v) { return is_int(v) || py::isinstance<py::float_>(v); }
bool is_seq(py::handle v) { return py::isinstance<py::list>(v) || py::isinstance<py::tuple>(v); }

// An empty sequence passes, since no item fails. A kind that needs a fixed count must test the
// length itself, as kOptRange does with 2 and each tile id with 3.
bool all_of(py::handle v, bool (*ok)(py::handle)) {
  for (py::handle item : v) {
    if (!ok(item)) return false;
  }
  return true;
}

// What a value of `kind` may be, for the error.
const char* kind_text(ValueKind kind) {
  switch (kind) {
    case ValueKind::kAny: return "any value";
    case ValueKind::kText: return "a text";
    case ValueKind::kOptText: return "a text or None";
    case ValueKind::kBool: return "true or false";
    case ValueKind::kOptBool: return "true, false or None";
    case ValueKind::kInt: return "an integer";
    case ValueKind::kOptInt: return "an integer or None";
    case ValueKind::kReal: return "a number";
    case ValueKind::kOptReal: return "a number or None";
    case ValueKind::kIntPair: return "a sequence of integers such as [1, 1]";
    case ValueKind::kOptRange: return "None or two numbers [low, high]";
    case ValueKind::kTileName: return "None or a tile name such as h12v04";
    case ValueKind::kTileIds: return "None or a list of [t, y, x] tile ids";
    case ValueKind::kThreshold: return "a number or one number per band";
    case ValueKind::kScale: return "None, a number or a list of numbers";
  }
  // Reached only by a value outside the listed kinds. A new kind needs a case here and in kind_ok,
  // where falling through the switch refuses every value.
  return "";
}

bool kind_ok(ValueKind kind, py::handle v) {
  const bool none = v.is_none();
  switch (kind) {
    case ValueKind::kAny: return true;
    case ValueKind::kText: return py::isinstance<py::str>(v);
    case ValueKind::kOptText: return none || py::isinstance<py::str>(v);
    case ValueKind::kBool: return py::isinstance<py::bool_>(v);
    case ValueKind::kOptBool: return none || py::isinstance<py::bool_>(v);
    case ValueKind::kInt: return is_int(v);
    case ValueKind::kOptInt: return none || is_int(v);
    case ValueKind::kReal: return is_real(v);
    case ValueKind::kOptReal: return none || is_real(v);
    case ValueKind::kIntPair: return is_seq(v) && all_of(v, is_int);
    case ValueKind::kOptRange: return none || (is_seq(v) && py::len(v) == 2 && all_of(v, is_real));
    case ValueKind::kTileName: return none || py::isinstance<py::str>(v);
    // Checks two levels: [[0, 1, 2]] passes, while [0, 1, 2] fails because its items are not
    // sequences, and [[0, 1]] fails on its length. An empty list passes.
    case ValueKind::kTileIds:
      if (none) return true;
      if (!is_seq(v)) return false;
      for (py::handle id : v) {
        if (!is_seq(id) || py::len(id) != 3 || !all_of(id, is_int)) return false;
      }
      return true;
    // Only the kind of each number is checked; the band count is not known here, so the length of
    // a sequence is not compared with it.
    case ValueKind::kThreshold: return is_real(v) || (is_seq(v) && all_of(v, is_real));
    case ValueKind::kScale: return none || is_real(v) || (is_seq(v) && all_of(v, is_real));
  }
  return false;
}

// Runs for values given to from_dict and to the constructor. The class is plain, so assigning an
// attribute later does not come through here.
void check_value(const ConfigField& f, py::handle v) {
  if (!kind_ok(f.kind, v)) {
    throw TypeError(fmt::format("ZEMAConfig.{} must be {}, got {}", f.attr, kind_text(f.kind),
                                quoted_value(v)));
  }
  // The kind test above has already limited the value to None or a str, so utf8_of gets text here;
  // the name's form is then left to core.
  if (f.kind == ValueKind::kTileName && !v.is_none()) plan::check_tile_name(utf8_of(v));
}

std::string entry_name(const ConfigField& f) {
  return fmt::format("{}.{}", f.section, f.key);
}

// Overwrites every table field and empties _extra, so it must run before any given value is
// stored. A field without a fallback becomes None, which from_dict later replaces or reports as
// missing.
void set_defaults(py::handle self) {
  for (const ConfigField& f : plan::config_fields()) {
    self.attr(py::str(f.attr.data(), f.attr.size())) =
        f.fallback ? from_json(*f.fallback) : py::object(py::none());
  }
  self.attr("_extra") = py::dict();
}

// Works on two views of the input: values are read from the caller's dict, while a copy loses each
// entry that became an attribute. What remains is kept as _extra for to_dict. For example,
// {"paths": {"input_path": "a", "note": 1}} leaves {"paths": {"note": 1}}.
py::object from_dict(py::object cls, py::handle d) {
  if (!py::isinstance<py::dict>(d)) {
    throw TypeError("ZEMAConfig.from_dict takes the planner's configuration dict, got " +
                    type_name(d));
  }
  py::dict config = py::reinterpret_borrow<py::dict>(d);
  // __new__ alone skips __init__, so the defaults have to be set explicitly on the next line.
  py::object self = cls.attr("__new__")(cls);
  set_defaults(self);
  py::dict extra;
  for (auto [name, section] : config) {
    if (!py::isinstance<py::dict>(section)) {
      extra[name] = section;
      continue;
    }
    // The pop further down would otherwise remove entries from the caller's own section. The copy
    // is shallow, so nested lists and dicts stay shared with the caller.
    extra[name] = section.attr("copy")();
  }
  for (const ConfigField& f : plan::config_fields()) {
    py::str section(f.section.data(), f.section.size()), key(f.key.data(), f.key.size());
    py::object sec = config.attr("get")(section);
    py::object value;
    // Tests for presence, not for a set value: an entry given as None counts as given and must
    // pass check_value instead of taking the default. A section that is absent or not a dict
    // counts as lacking all its entries.
    if (py::isinstance<py::dict>(sec) && PyDict_Contains(sec.ptr(), key.ptr()) == 1) {
      value = sec.attr("__getitem__")(key);
      extra.attr("__getitem__")(section).attr("pop")(key);
    } else if (!f.fallback) {
      throw ValueError(fmt::format("the configuration lacks {}; give it in section '{}'",
                                   entry_name(f), f.section));
    } else {
      continue;  // the default stays
    }
    check_value(f, value);
    self.attr(py::str(f.attr.data(), f.attr.size())) = value;
  }
  // Replaces the empty dict from set_defaults once every field has been accepted; an error before
  // this point returns no object at all.
  self.attr("_extra") = extra;
  return self;
}

// Rebuilds the layout in three passes: the project entry and the fixed sections, then the
// attributes, then the leftovers from _extra. The containers are new, but the values in them are
// the same objects the configuration holds.
py::dict to_dict(py::handle self) {
  py::dict out;
  py::dict extra = py::reinterpret_borrow<py::dict>(self.attr("_extra"));
  // Returns a reference to the dict stored in out, not a copy, so assigning into the result
  // changes out.
  auto section = [&](const char* name) -> py::dict {
    if (!out.contains(name)) out[name] = py::dict();
    return out[name];
  };
  if (extra.contains("project")) out["project"] = extra["project"];
  // Creating the sections up front fixes their order, which to_yaml keeps, and makes them appear
  // even when no entry is written to them.
  for (const char* name : {"paths", "data", "train", "output", "tiled"}) section(name);
  for (const ConfigField& f : plan::config_fields()) {
    py::object v = self.attr(py::str(f.attr.data(), f.attr.size()));
    // Leaves an unset value out, so from_dict gives that field its default again. A None in any
    // other field is written as an explicit entry.
    if (v.is_none() && (f.optional_param || f.section == "data")) continue;
    section(std::string(f.section).c_str())[py::str(f.key.data(), f.key.size())] = v;
  }
  for (auto [name, rest] : extra) {
    // Already written at the front of the result.
    if (py::str(name).equal(py::str("project"))) continue;
    if (!py::isinstance<py::dict>(rest)) {
      out[name] = rest;
      continue;
    }
    py::dict into = section(utf8_of(name).c_str());
    for (py::handle item : rest.attr("items")()) {
      py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
      // The attribute's value wins if _extra holds the same key.
      if (!into.contains(kv[0])) into[kv[0]] = kv[1];
    }
  }
  return out;
}

}  // namespace
}  // namespace zema::pyb

PYBIND11_MODULE(config, m) {
  namespace py = pybind11;
  using namespace zema::pyb;
  init_module(m);
  m.doc() = "ZEMAConfig: the encoder configuration, from the planner's dictionary or YAML.";

  // A plain class: instances keep their attributes in their own __dict__, writable, picklable.
  py::dict ns;
  ns["__doc__"] = R"doc(The encoder configuration as flat, writable attributes.

Built from the planner's configuration dictionary (``from_dict``) or its YAML form
(``from_yaml``); ``to_yaml`` writes it back in the same layout. Keywords of the constructor
set attributes by name over the defaults.)doc";
  // Pickle finds a class by its module and name, so this must match the module where ZEMAConfig is
  // stored.
  ns["__module__"] = "zemakit.encoder.config";
  py::object builtins = py::module_::import("builtins");
  py::object cls = builtins.attr("type")("ZEMAConfig", py::make_tuple(builtins.attr("object")), ns);
  m.attr("ZEMAConfig") = cls;
  py::object staticmethod = builtins.attr("staticmethod");

  // __init__ is a Python function so that keywords arrive however the class is called; it
  // hands them to the converter below as one dict.
  m.def(
      "_init_config",
      [](py::object self, py::dict kwargs) {
        // Defaults go first so that the keywords override them. Required entries are not enforced
        // on this path: a field with neither fallback nor keyword stays None.
        set_defaults(self);
        for (py::handle item : kwargs.attr("items")()) {
          py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
          const auto* f = zema::plan::config_field(utf8_of(kv[0]));
          if (f == nullptr) {
            throw zema::TypeError("ZEMAConfig has no attribute '" + utf8_of(kv[0]) + "'");
          }
          check_value(*f, kv[1]);
          self.attr(kv[0]) = kv[1];
        }
      },
      py::arg("self"), py::arg("kwargs"));
  py::dict scope;
  scope["_init_config"] = m.attr("_init_config");
  // The scope dict becomes the globals of __init__, which looks up _init_config there at each
  // call; the entry must therefore stay in it.
  py::exec("def __init__(self, **kwargs):\n    _init_config(self, kwargs)\n", scope);
  cls.attr("__init__") = scope["__init__"];
  cls.attr("from_dict") = staticmethod(py::cpp_function(
      [](py::handle d) {
        // The class is looked up at call time and is ZEMAConfig itself, so calling this through a
        // subclass still builds a ZEMAConfig.
        return from_dict(py::module_::import("zemakit.encoder.config").attr("ZEMAConfig"), d);
      },
      py::name("from_dict"), py::arg("d"),
      R"doc(The configuration of a planner dictionary (sections paths, data, train, output,
tiled); entries it leaves out take their defaults.

Raises
------
ValueError
    paths.input_path or paths.output_model missing; a bad tile name.
TypeError
    A value of the wrong kind, named with its attribute.
)doc"));
  cls.attr("from_yaml") = staticmethod(py::cpp_function(
      [](py::handle path) {
        const std::string p = arg_path(path, "path");
        py::object yaml = py::module_::import("yaml");
        // The lambda handles only C++ strings, which is what allows it to run without the GIL;
        // decoding and parsing need the GIL and come after.
        const std::string bytes = nogil([&] {
          return zema::read_small_file(p, zema::plan::kMaxConfigFileBytes, "configuration file",
                                       "it is not a YAML configuration");
        });
        py::object text = to_bytes(bytes).attr("decode")("utf-8");
        py::object d = yaml.attr("safe_load")(text);
        // An empty file loads as None and a bare list as a list; both are refused here with the
        // path in the message, before from_dict would raise its TypeError.
        if (!py::isinstance<py::dict>(d)) {
          throw zema::ValueError(p +
                                 " holds no configuration mapping (sections paths, data, train, "
                                 "output, tiled)");
        }
        return from_dict(py::module_::import("zemakit.encoder.config").attr("ZEMAConfig"), d);
      },
      py::name("from_yaml"), py::arg("path"),
      "The configuration of a YAML file laid out like the planner dictionary."));
  cls.attr("to_dict") = py::cpp_function([](py::object self) { return to_dict(self); },
                                         py::name("to_dict"), py::is_method(cls),
                                         "The planner dictionary layout of the attributes.");
  cls.attr("to_yaml") = py::cpp_function(
      [](py::object self, py::handle path) {
        py::object yaml = py::module_::import("yaml");
        // The text is complete before the file is opened, so a value safe_dump cannot represent
        // raises without touching an existing file. Tuples are written as YAML lists and load back
        // as lists.
        py::object text = yaml.attr("safe_dump")(to_dict(self), py::arg("sort_keys") = false,
                                                 py::arg("allow_unicode") = true);
        if (!path.is_none()) {
          // Non-ASCII characters are left unescaped in the text, so the encoding is fixed to
          // UTF-8, the one from_yaml decodes.
          py::module_::import("pathlib")
              .attr("Path")(arg_path(path, "path"))
              .attr("write_text")(text, py::arg("encoding") = "utf-8");
        }
        return text;
      },
      py::name("to_yaml"), py::is_method(cls), py::arg("path") = py::none(),
      "The YAML text of to_dict(), also written to `path` when given.");
  // Lists the set fields in table order as constructor keywords, skipping None and leaving _extra
  // out: p='a', q=None and r=3 give ZEMAConfig(p='a', r=3).
  cls.attr("__repr__") = py::cpp_function(
      [](py::object self) {
        std::string out = "ZEMAConfig(";
        bool first = true;
        for (const auto& f : zema::plan::config_fields()) {
          py::object v = self.attr(py::str(f.attr.data(), f.attr.size()));
          if (v.is_none()) continue;
          out += (first ? "" : ", ") + std::string(f.attr) + "=" + utf8_of(py::repr(v));
          first = false;
        }
        return out + ")";
      },
      py::name("__repr__"), py::is_method(cls));
}
