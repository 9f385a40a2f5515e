#include "bindings/common/py.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "zema/base/output.h"
#include "zema/base/progress.h"
#include "bindings/common/bytes_arg.h"
#include "bindings/common/device.h"

namespace zema::pyb {
namespace {

// The bindings are built without -Wall; this keeps a new ErrorKind from being missed below.
#pragma GCC diagnostic push
#pragma GCC diagnostic warning "-Wswitch"

// A reference held for the life of the process.
PyObject* kept(py::object cls) { return cls.release().ptr(); }

// The Python class of `kind`, or nullptr for a number that names no kind. No default case:
// a new ErrorKind is a compile warning here.
PyObject* class_of(ErrorKind kind, const py::module_& exceptions, const py::module_& zipfile) {
  switch (kind) {
    case ErrorKind::kValue: return PyExc_ValueError;
    case ErrorKind::kKey: return PyExc_KeyError;
    case ErrorKind::kType: return PyExc_TypeError;
    case ErrorKind::kIndex: return PyExc_IndexError;
    case ErrorKind::kFileExists: return PyExc_FileExistsError;
    case ErrorKind::kFileNotFound: return PyExc_FileNotFoundError;
    case ErrorKind::kOS: return PyExc_OSError;
    case ErrorKind::kRuntime: return PyExc_RuntimeError;
    case ErrorKind::kNotImplemented: return PyExc_NotImplementedError;
    case ErrorKind::kImport: return PyExc_ImportError;
    case ErrorKind::kAttribute: return PyExc_AttributeError;
    case ErrorKind::kBadZipFile: return kept(zipfile.attr("BadZipFile"));
    case ErrorKind::kZEMA: return kept(exceptions.attr("ZEMAError"));
    case ErrorKind::kCoordinate: return kept(exceptions.attr("CoordinateError"));
    case ErrorKind::kDecompression: return kept(exceptions.attr("DecompressionError"));
    case ErrorKind::kNativeCapability: return kept(exceptions.attr("NativeCapabilityError"));
    case ErrorKind::kQueryMemory: return kept(exceptions.attr("QueryMemoryError"));
    case ErrorKind::kPermission: return PyExc_PermissionError;
    case ErrorKind::kIsADirectory: return PyExc_IsADirectoryError;
    case ErrorKind::kUnicodeDecode: return PyExc_ValueError;
    case ErrorKind::kOverflow: return PyExc_OverflowError;
    case ErrorKind::kZeroDivision: return PyExc_ZeroDivisionError;
  }
  return nullptr;
}

#pragma GCC diagnostic pop

// Class per kind, indexed by the kind's number (kinds are numbered densely from 0). Built on
// the first error, so importing the package does not import zipfile; kept for the life of
// the process (the references are never released).
const std::vector<PyObject*>* g_error_classes = nullptr;

const std::vector<PyObject*>& error_classes() {
  if (g_error_classes == nullptr) {
    py::module_ exceptions = py::module_::import("zemakit.exceptions");
    py::module_ zipfile = py::module_::import("zipfile");
    auto table = std::make_unique<std::vector<PyObject*>>();
    for (int k = 0;; ++k) {
      PyObject* cls = class_of(static_cast<ErrorKind>(k), exceptions, zipfile);
      if (cls == nullptr) break;
      table->push_back(cls);
    }
    // An import may have let another thread build it meanwhile; either table will do.
    if (g_error_classes == nullptr) g_error_classes = table.release();
  }
  return *g_error_classes;
}

// REQUIRES: the GIL is held (translators run with it).
void set_python_error(const Error& e) {
  const auto& classes = error_classes();
  const auto k = static_cast<size_t>(e.kind());
  PyErr_SetString(k < classes.size() ? classes[k] : PyExc_RuntimeError, e.what());
}

// tqdm-backed progress; every call takes the GIL because core calls it without.
class TqdmProgress : public Progress {
 public:
  explicit TqdmProgress(py::object bar) : bar_(std::move(bar)) {}
  ~TqdmProgress() override {
    if (!Py_IsInitialized()) return;
    py::gil_scoped_acquire gil;
    try {
      bar_->attr("close")();
    } catch (py::error_already_set&) {
    }
    bar_.reset();
  }
  void update(int64_t n) override {
    py::gil_scoped_acquire gil;
    bar_->attr("update")(n);
  }
  void set_postfix(const std::string& text) override {
    py::gil_scoped_acquire gil;
    bar_->attr("set_postfix_str")(text);
  }

 private:
  GilHeld<> bar_;
};

void install_sinks() {
  set_output_sink([](std::string_view line) {
    if (!Py_IsInitialized()) {
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fputc('\n', stdout);
      return;
    }
    py::gil_scoped_acquire gil;
    std::string text(line);
    text += '\n';
    try {
      py::module_::import("sys").attr("stdout").attr("write")(text);
    } catch (py::error_already_set& err) {
      err.discard_as_unraisable("zemakit output");
    }
  });
  set_progress_factory([](const std::string& desc, int64_t total,
                          const std::string& unit) -> std::unique_ptr<Progress> {
    py::gil_scoped_acquire gil;
    try {
      py::object tqdm = py::module_::import("tqdm").attr("tqdm");
      py::dict kw;
      kw["desc"] = desc;
      if (total >= 0) kw["total"] = total;
      if (!unit.empty()) kw["unit"] = unit;
      return std::make_unique<TqdmProgress>(tqdm(**kw));
    } catch (py::error_already_set&) {
      return nullptr;
    }
  });
  set_cancel_check([] {
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  });
}

// std::filesystem's error as the OSError Python raises for the same failure: errno, its text
// and the path(s), so that OSError picks the subclass (FileNotFoundError, NotADirectoryError,
// ...) and the message reads "[Errno N] text: 'path'".
void set_filesystem_error(const std::filesystem::filesystem_error& e) {
  const std::error_code& code = e.code();
  if (code.category() != std::generic_category() && code.category() != std::system_category()) {
    PyErr_SetString(PyExc_OSError, e.what());
    return;
  }
  py::tuple args;
  const py::str text(std::strerror(code.value()));
  if (e.path1().empty()) {
    args = py::make_tuple(code.value(), text);
  } else if (e.path2().empty()) {
    args = py::make_tuple(code.value(), text, e.path1().string());
  } else {
    args = py::make_tuple(code.value(), text, e.path1().string(), py::none(), e.path2().string());
  }
  PyObject* exc = PyObject_Call(PyExc_OSError, args.ptr(), nullptr);
  if (exc == nullptr) return;  // the constructor's own error stands
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
  Py_DECREF(exc);
}

}  // namespace

// The Python error of `e`: a device failure that policy let through surfaces as the device's
// own error.
static void set_translated_error(const Error& e) {
  const auto* failure = dynamic_cast<const engine::DeviceFailure*>(&e);
  if (failure == nullptr) {
    set_python_error(e);
    return;
  }
  try {
    failure->rethrow_cause();
  } catch (py::error_already_set& cause) {
    cause.restore();
  } catch (const Error& cause) {
    set_python_error(cause);
  }
}

py::error_already_set python_error(const Error& e) {
  set_translated_error(e);
  return py::error_already_set();
}

void init_module(py::module_& m) {
  py::module_::import("zemakit.exceptions");
  // pybind11 keeps numpy's C API and its dtype parser in function-local statics, one copy per
  // module, filled on first use by importing numpy. Filled lazily, that import runs Python
  // inside the static's guard: a thread that holds the GIL and reaches the same static blocks
  // on the guard while the import waits for the GIL. So they are filled here, at import time.
  if (PyDict_GetItemString(PyImport_GetModuleDict(), "numpy") == nullptr) {
    // numpy now loads with the package's first module, ahead of the compressor, which sets
    // this before numpy loads (torch and numpy may each bring an OpenMP runtime, and the
    // process must not abort on the second one); so it is set here first. A user's own
    // choice stands.
    py::module_::import("os").attr("environ").attr("setdefault")("KMP_DUPLICATE_LIB_OK", "TRUE");
  }
  py::detail::npy_api::get();
  py::dtype(py::buffer_info(nullptr, sizeof(float), py::format_descriptor<float>::format(), 1,
                            {0}, {sizeof(float)}));
}

void init_package() {
  // One translator for the process: pybind11 shares registered translators among all
  // modules built against the same internals, which every zemakit module is.
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const Error& e) {
      set_translated_error(e);
    } catch (const std::filesystem::filesystem_error& e) {
      set_filesystem_error(e);
    }
  });
  install_sinks();
}

ErrorKind python_error_kind(const py::error_already_set& e) {
  if (e.matches(PyExc_RuntimeError)) return ErrorKind::kRuntime;
  if (e.matches(PyExc_ValueError)) return ErrorKind::kValue;
  if (e.matches(PyExc_KeyError)) return ErrorKind::kKey;
  if (e.matches(PyExc_TypeError)) return ErrorKind::kType;
  return ErrorKind::kOS;  // any other ordinary error: neither value nor runtime
}

py::object package_exception(const char* name) {
  return py::module_::import("zemakit.exceptions").attr(name);
}

std::string type_name(py::handle obj) {
  return py::str(py::type::handle_of(obj).attr("__name__")).cast<std::string>();
}

void throw_arg_type(const char* name, const char* expected, py::handle got) {
  throw TypeError(std::string("Argument '") + name + "' has incorrect type (expected " +
                  expected + ", got " + type_name(got) + ")");
}

// UTF-8 of a str (subclasses included).
std::string utf8_of(py::handle obj) {
  Py_ssize_t len = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj.ptr(), &len);
  if (data == nullptr) throw py::error_already_set();
  return std::string(data, static_cast<size_t>(len));
}

std::string arg_text(py::handle obj, const char* name) {
  if (!PyUnicode_CheckExact(obj.ptr())) throw_arg_type(name, "str", obj);
  return utf8_of(obj);
}

std::optional<std::string> arg_opt_text(py::handle obj, const char* name) {
  if (obj.is_none()) return std::nullopt;
  return arg_text(obj, name);
}

int64_t arg_int(py::handle obj, const char* name) {
  PyObject* o = obj.ptr();
  if (PyLong_Check(o)) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow != 0) {
      throw ValueError(std::string("Argument '") + name + "' is out of the 64-bit range");
    }
    return v;
  }
  if (PyFloat_Check(o)) {
    double d = PyFloat_AsDouble(o);
    if (!std::isfinite(d) || std::fabs(d) >= 9.2233720368547758e18) {
      throw ValueError(std::string("Argument '") + name + "' cannot be converted to an integer: " +
                       py::str(obj).cast<std::string>());
    }
    return static_cast<int64_t>(std::trunc(d));
  }
  if (PyIndex_Check(o)) return py::int_(py::reinterpret_borrow<py::object>(obj)).cast<int64_t>();
  if (PyNumber_Check(o) && !PyUnicode_Check(o)) {
    double d = py::float_(py::reinterpret_borrow<py::object>(obj)).cast<double>();
    if (!std::isfinite(d)) {
      throw ValueError(std::string("Argument '") + name + "' cannot be converted to an integer");
    }
    return static_cast<int64_t>(std::trunc(d));
  }
  throw_arg_type(name, "int", obj);
}

std::optional<int64_t> arg_opt_int(py::handle obj, const char* name) {
  if (obj.is_none()) return std::nullopt;
  return arg_int(obj, name);
}

double arg_real(py::handle obj, const char* name) {
  PyObject* o = obj.ptr();
  if (PyFloat_Check(o)) return PyFloat_AsDouble(o);
  if (PyNumber_Check(o) && !PyUnicode_Check(o)) {
    double d = PyFloat_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
  }
  throw_arg_type(name, "float", obj);
}

std::string arg_bytes(py::handle obj, const char* name) {
  return std::string(BytesArg(obj, name).view());
}

py::dict arg_dict(py::handle obj, const char* name) {
  if (!PyDict_CheckExact(obj.ptr())) throw_arg_type(name, "dict", obj);
  return py::reinterpret_borrow<py::dict>(obj);
}

std::vector<py::object> arg_items(py::handle obj, const char* name) {
  PyObject* o = obj.ptr();
  if (PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o) || PyDict_Check(o)) {
    throw_arg_type(name, "list", obj);
  }
  auto it = py::reinterpret_steal<py::object>(PyObject_GetIter(o));
  if (!it) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    throw_arg_type(name, "list", obj);
  }
  std::vector<py::object> out;
  while (PyObject* item = PyIter_Next(it.ptr())) {
    out.push_back(py::reinterpret_steal<py::object>(item));
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  return out;
}

std::vector<int64_t> arg_int_list(py::handle obj, const char* name) {
  std::vector<int64_t> out;
  for (const py::object& item : arg_items(obj, name)) out.push_back(arg_int(item, name));
  return out;
}

std::vector<std::string> arg_text_list(py::handle obj, const char* name) {
  std::vector<std::string> out;
  for (const py::object& item : arg_items(obj, name)) out.push_back(arg_text(item, name));
  return out;
}

int64_t py_int(py::handle obj) {
  py::object owned = py::reinterpret_steal<py::object>(PyNumber_Long(obj.ptr()));
  if (!owned) throw py::error_already_set();
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(owned.ptr(), &overflow);
  if (overflow != 0) throw ValueError(quoted_value(owned) + " does not fit 64 bits");
  return v;
}

double py_float(py::handle obj) {
  py::object owned = py::reinterpret_steal<py::object>(PyNumber_Float(obj.ptr()));
  if (!owned) throw py::error_already_set();
  return PyFloat_AS_DOUBLE(owned.ptr());
}

bool py_truth(py::handle obj) {
  int r = PyObject_IsTrue(obj.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

namespace {

// repr(v) appended to `out`, stopping once `out` holds more than `stop` bytes. Items are held
// while their repr runs, which may be Python code that changes the container.
void bounded_repr(py::handle v, std::string& out, size_t stop) {
  if (out.size() > stop) return;
  PyObject* o = v.ptr();
  const bool list = PyList_CheckExact(o), tuple = PyTuple_CheckExact(o);
  if (list || tuple) {
    out += list ? '[' : '(';
    Py_ssize_t i = 0;
    for (; out.size() <= stop && i < (list ? PyList_GET_SIZE(o) : PyTuple_GET_SIZE(o)); ++i) {
      if (i > 0) out += ", ";
      const auto item = py::reinterpret_borrow<py::object>(list ? PyList_GET_ITEM(o, i)
                                                                : PyTuple_GET_ITEM(o, i));
      bounded_repr(item, out, stop);
    }
    if (tuple && i == 1 && PyTuple_GET_SIZE(o) == 1) out += ',';
    out += list ? ']' : ')';
    return;
  }
  if (PyDict_CheckExact(o)) {
    out += '{';
    bool first = true;
    for (const auto& [key, item] : py::reinterpret_borrow<py::dict>(v)) {
      if (out.size() > stop) break;
      if (!first) out += ", ";
      first = false;
      const auto k = py::reinterpret_borrow<py::object>(key);
      const auto x = py::reinterpret_borrow<py::object>(item);
      bounded_repr(k, out, stop);
      out += ": ";
      bounded_repr(x, out, stop);
    }
    out += '}';
    return;
  }
  if (PyUnicode_CheckExact(o) && PyUnicode_GET_LENGTH(o) > static_cast<Py_ssize_t>(kQuotedChars)) {
    // The head is enough: its repr alone runs past the cut.
    auto head = py::reinterpret_steal<py::object>(
        PyUnicode_Substring(o, 0, static_cast<Py_ssize_t>(kQuotedChars) + 1));
    if (!head) throw py::error_already_set();
    out += utf8_of(py::repr(head));
    return;
  }
  out += utf8_of(py::repr(v));
}

}  // namespace

std::string quoted_value(py::handle value) {
  std::string out;
  // A character is at most 4 bytes: past this many bytes the cut has been reached.
  bounded_repr(value, out, 4 * kQuotedChars + 4);
  return shortened(out);
}

std::string checked_path(std::string path) {
  refuse_embedded_nul(path);
  return path;
}

std::string arg_path(py::handle obj, const char* name) {
  PyObject* o = obj.ptr();
  if (PyUnicode_Check(o)) return checked_path(utf8_of(obj));
  if (PyBytes_Check(o)) return checked_path(arg_bytes(obj, name));
  if (py::hasattr(obj, "__fspath__")) {
    py::object p = obj.attr("__fspath__")();
    if (PyBytes_Check(p.ptr())) return checked_path(arg_bytes(p, name));
    if (!PyUnicode_Check(p.ptr())) throw_arg_type(name, "str or os.PathLike", obj);
    return checked_path(utf8_of(p));
  }
  throw_arg_type(name, "str or os.PathLike", obj);
}

namespace {

// A dict key as json.dumps writes it: str as it is, true/false/null, an int's digits, a
// float's repr; any other key is json.dumps' TypeError.
std::string json_key(py::handle k) {
  PyObject* o = k.ptr();
  if (PyUnicode_Check(o)) return utf8_of(k);
  if (o == Py_True) return "true";
  if (o == Py_False) return "false";
  if (o == Py_None) return "null";
  if (PyLong_Check(o)) return py::str(k).cast<std::string>();
  if (PyFloat_Check(o)) return json_float_text(PyFloat_AsDouble(o));
  throw TypeError("keys must be str, int, float, bool or None, not " + type_name(k));
}

// A dict as a JSON object, each value through `value`.
Json json_object(py::handle dict, Json (*value)(py::handle)) {
  Json res = Json::object();
  for (auto item : py::reinterpret_borrow<py::dict>(dict)) {
    res[json_key(item.first)] = value(item.second);
  }
  return res;
}

}  // namespace

Json to_json(py::handle obj) {
  PyObject* o = obj.ptr();
  if (o == Py_None) return Json(nullptr);
  if (o == Py_True) return Json(true);
  if (o == Py_False) return Json(false);
  if (PyLong_Check(o)) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow == 0) return Json(static_cast<int64_t>(v));
    if (overflow > 0) {
      unsigned long long u = PyLong_AsUnsignedLongLong(o);
      if (!PyErr_Occurred()) return Json(static_cast<uint64_t>(u));
      PyErr_Clear();
    }
    throw ValueError("integer " + py::str(obj).cast<std::string>() +
                     " is too large to store; use a value within the 64-bit range");
  }
  if (PyFloat_Check(o)) return Json(PyFloat_AsDouble(o));
  if (PyUnicode_Check(o)) return Json(utf8_of(obj));
  if (PyList_Check(o) || PyTuple_Check(o)) {
    Json arr = Json::array();
    for (py::handle item : obj) arr.push_back(to_json(item));
    return arr;
  }
  if (PyDict_Check(o)) return json_object(obj, to_json);
  throw TypeError("Object of type " + type_name(obj) + " is not JSON serializable");
}

Json plain_json(py::handle obj) {
  PyObject* o = obj.ptr();
  py::module_ np = numpy();
  if (py::isinstance(obj, np.attr("generic")) || py::isinstance(obj, np.attr("ndarray"))) {
    return to_json(obj.attr("tolist")());
  }
  if (PyList_Check(o) || PyTuple_Check(o)) {
    Json out = Json::array();
    for (py::handle item : obj) out.push_back(plain_json(item));
    return out;
  }
  if (PyDict_Check(o)) return json_object(obj, plain_json);
  return to_json(obj);
}

py::module_ numpy() {
  // Never released: a static py::object would be dropped after the interpreter has gone.
  static PyObject* module = nullptr;
  if (module == nullptr) {
    py::module_ np = py::module_::import("numpy");
    // The import may have let another thread keep it meanwhile; either reference will do.
    if (module == nullptr) module = np.release().ptr();
  }
  return py::reinterpret_borrow<py::module_>(module);
}

py::object from_json(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return py::none();
    case Json::value_t::boolean: return py::bool_(v.get<bool>());
    case Json::value_t::number_integer: return py::int_(v.get<int64_t>());
    case Json::value_t::number_unsigned: return py::int_(v.get<uint64_t>());
    case Json::value_t::number_float: return py::float_(v.get<double>());
    case Json::value_t::string: return py::str(v.get_ref<const std::string&>());
    case Json::value_t::array: {
      py::list out;
      for (const auto& e : v) out.append(from_json(e));
      return out;
    }
    case Json::value_t::object: {
      py::dict out;
      for (const auto& [k, e] : v.items()) out[py::str(k)] = from_json(e);
      return out;
    }
    default: return py::none();
  }
}

std::vector<py::object> unpack(py::handle value, size_t n) {
  PyObject* it = PyObject_GetIter(value.ptr());
  if (it == nullptr) {
    PyErr_Clear();
    throw TypeError("cannot unpack non-iterable " + type_name(value) + " object");
  }
  auto iter = py::reinterpret_steal<py::object>(it);
  std::vector<py::object> items;
  while (items.size() <= n) {
    PyObject* next = PyIter_Next(iter.ptr());
    if (next == nullptr) {
      if (PyErr_Occurred()) throw py::error_already_set();
      break;
    }
    items.push_back(py::reinterpret_steal<py::object>(next));
  }
  if (items.size() > n) {
    throw ValueError("too many values to unpack (expected " + std::to_string(n) + ")");
  }
  if (items.size() < n) {
    throw ValueError("not enough values to unpack (expected " + std::to_string(n) + ", got " +
                     std::to_string(items.size()) + ")");
  }
  return items;
}

void copy_answer(py::handle answer, std::span<float> out, std::string_view who, ErrorKind kind) {
  auto a = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(answer);
  if (!a) {
    PyErr_Clear();
    throw TypeError(std::string(who) + "'s answer is not an array of numbers");
  }
  if (static_cast<size_t>(a.size()) != out.size()) {
    throw Error(kind, std::string(who) + " answered " + std::to_string(a.size()) +
                          " values where " + std::to_string(out.size()) + " were expected");
  }
  std::copy(a.data(), a.data() + a.size(), out.begin());
}

}  // namespace zema::pyb
