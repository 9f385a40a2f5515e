// The one header every binding file includes: pybind11, the shared argument helpers, the
// JSON <-> Python converters, array helpers, the holder of Python references that core drops
// without the GIL, and module initialisation (error translation, output and progress sinks).
// Binding files hold conversion only; logic lives in core/.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include "zema/base/error.h"
#include "zema/base/json.h"

namespace zema::pyb {

namespace py = pybind11;

// Imports zemakit.exceptions, whose import sets up the process once (init_package), and sets
// up this module's own copies of pybind11's numpy statics (see py.cc). Every module calls it
// first in its PYBIND11_MODULE body, so it works when imported alone first.
void init_module(py::module_& m);

// Registers the one error translator (core errors to Python classes, looked up once) and
// installs the sys.stdout line sink, tqdm progress and the Ctrl-C check. Called once, by
// zemakit.exceptions, after it has made its classes.
void init_package();

// The name of obj's type as Python shows it ("str", "NoneType", "Path").
std::string type_name(py::handle obj);

// "Argument 'name' has incorrect type (expected KIND, got TYPE)".
[[noreturn]] void throw_arg_type(const char* name, const char* expected, py::handle got);

// Text argument: exactly str (a subclass, None or anything else is the type error).
std::string arg_text(py::handle obj, const char* name);
// Optional text: None gives nullopt.
std::optional<std::string> arg_opt_text(py::handle obj, const char* name);
// Integer argument: any number, truncated toward zero; a non-number is the type error.
int64_t arg_int(py::handle obj, const char* name);
std::optional<int64_t> arg_opt_int(py::handle obj, const char* name);
// Real argument: any number converted to double.
double arg_real(py::handle obj, const char* name);
// Bytes argument: a copy of any bytes-like object, as BytesArg (bytes_arg.h) takes it.
std::string arg_bytes(py::handle obj, const char* name);
// Dictionary argument: exactly dict (a subclass is the type error).
py::dict arg_dict(py::handle obj, const char* name);

// Items of a list argument, in order: any iterable (list, tuple, generator, numpy array) but
// a str, bytes, bytearray or dict, whose characters, byte values or keys are never meant;
// anything else is the type error naming `name`. Errors of the iteration pass unchanged.
std::vector<py::object> arg_items(py::handle obj, const char* name);
// A list argument whose items are integers (as arg_int) or texts (as arg_text).
std::vector<int64_t> arg_int_list(py::handle obj, const char* name);
std::vector<std::string> arg_text_list(py::handle obj, const char* name);

// Python's int(x) (ValueError beyond 64 bits), float(x) and bool(x). py_truth is how every
// binding takes a truth value: an error raised by __bool__ passes unchanged.
int64_t py_int(py::handle obj);
double py_float(py::handle obj);
bool py_truth(py::handle obj);

// The UTF-8 text of a str or str subclass (no type check of its own).
std::string utf8_of(py::handle obj);

// A filesystem path from str or os.PathLike, as text. ValueError "embedded null byte" for a
// path holding a NUL, as open() has it.
std::string arg_path(py::handle obj, const char* name);
// A path argument taken as text by rules of its own (exactly a str, or str(obj)): `path`
// itself, or ValueError "embedded null byte" as arg_path has it.
std::string checked_path(std::string path);

// repr(value) for an error message, cut as shortened() cuts (kQuotedChars characters and
// "…"). Lists, tuples and dicts are written only as far as the cut, so a value that shares
// itself many times over (a YAML alias bomb) or holds itself costs no more than the cut.
std::string quoted_value(py::handle value);

// JSON values <-> Python objects, with json.dumps' rules for what serialises.
Json to_json(py::handle obj);
py::object from_json(const Json& value);
// to_json with numpy scalars and arrays taken as the Python values they hold (tolist()), at
// any depth of lists, tuples and dicts. Dict keys follow json.dumps' rule, as in to_json.
Json plain_json(py::handle obj);

// The numpy module, imported once and kept for the life of the process.
py::module_ numpy();

// bytes without an extra copy where the source is a std::string we own.
inline py::bytes to_bytes(const std::string& s) { return py::bytes(s.data(), s.size()); }
inline py::bytes to_bytes(std::string_view s) { return py::bytes(s.data(), s.size()); }

// `obj` as a C-order array of T, converted as numpy.asarray(obj, dtype=T) would be and not
// copied when it already is one. A failed conversion raises numpy's own error (ValueError
// "could not convert string to float: 'a'"); array_t::ensure would clear it instead.
template <class T>
py::array_t<T, py::array::c_style | py::array::forcecast> as_c_array(py::handle obj) {
  return py::array_t<T, py::array::c_style | py::array::forcecast>(
      py::reinterpret_borrow<py::object>(obj));
}

// Contiguous read-only view of a numpy array (convert first with as_c_array).
template <class T>
std::span<const T> span_of(const py::array_t<T, py::array::c_style | py::array::forcecast>& a) {
  return {a.data(), static_cast<size_t>(a.size())};
}

// Allocates a numpy array of `shape` and returns it with a writable span over its data.
template <class T>
std::pair<py::array_t<T>, std::span<T>> new_array(const std::vector<py::ssize_t>& shape) {
  py::array_t<T> a(shape);
  return {a, std::span<T>(a.mutable_data(), static_cast<size_t>(a.size()))};
}

// A one-dimensional numpy array that owns `values` (moved in, never copied).
template <class T>
py::array_t<T> owning_array(std::vector<T>&& values) {
  auto* kept = new std::vector<T>(std::move(values));
  py::capsule owner(kept, [](void* p) { delete static_cast<std::vector<T>*>(p); });
  return py::array_t<T>({static_cast<py::ssize_t>(kept->size())}, {sizeof(T)}, kept->data(), owner);
}

// A Python reference (a py::object or one of its subclasses) that may be dropped on any
// thread, with or without the GIL: letting it go takes the GIL, and once the interpreter is
// gone only forgets the reference, since nothing is left to decrement. Reading or changing the
// object still needs the GIL. Moves take no GIL; there are no copies (a copy adds a reference).
template <class T = py::object>
class GilHeld {
 public:
  GilHeld() = default;
  explicit GilHeld(T obj) : obj_(std::move(obj)) {}
  GilHeld(GilHeld&& other) noexcept = default;
  GilHeld& operator=(GilHeld&& other) noexcept {
    if (this != &other) {
      reset();
      obj_ = std::move(other.obj_);
    }
    return *this;
  }
  GilHeld(const GilHeld&) = delete;
  GilHeld& operator=(const GilHeld&) = delete;
  ~GilHeld() { reset(); }

  T& get() { return obj_; }
  const T& get() const { return obj_; }
  T& operator*() { return obj_; }
  const T& operator*() const { return obj_; }
  T* operator->() { return &obj_; }
  const T* operator->() const { return &obj_; }

  // Lets the object go now, as the destructor would.
  void reset() noexcept {
    if (!obj_) return;
    py::handle h = obj_.release();
    if (!Py_IsInitialized()) return;
    py::gil_scoped_acquire gil;
    h.dec_ref();
  }

 private:
  T obj_;
};

// A GilHeld that core may copy: the last owner lets the object go by GilHeld's rule.
inline std::shared_ptr<py::object> python_ref(py::object obj) {
  auto held = std::make_shared<GilHeld<>>(std::move(obj));
  return {held, &held->get()};
}

// Class object of zemakit.exceptions.<name>.
py::object package_exception(const char* name);

// A core error as the Python exception the one translator makes of it (a device failure as
// its device's own error), for a binding that must add to the exception before it leaves.
// REQUIRES: the GIL is held.
py::error_already_set python_error(const Error& e);

// f() with the GIL released: for core calls that compute, wait or start threads.
template <class F>
decltype(auto) nogil(F&& f) {
  py::gil_scoped_release release;
  return std::forward<F>(f)();
}

// Python's `a, b, ... = value` for n targets, with its messages: "cannot unpack non-iterable
// T object", "too many values to unpack (expected n)", "not enough values to unpack (expected
// n, got k)". Reads at most n + 1 items; errors of the iteration pass unchanged.
std::vector<py::object> unpack(py::handle value, size_t n);

// Copies the float answer of a caller's object (a decoder, a stand-in) into `out`, which it
// must fill exactly: "<who> answered N values where M were expected" as an error of `kind`,
// so that a misbehaving object cannot leave part of a result unwritten.
void copy_answer(py::handle answer, std::span<float> out, std::string_view who,
                 ErrorKind kind = ErrorKind::kValue);

}  // namespace zema::pyb
