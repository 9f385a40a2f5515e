// The Python side of a ZEMACollection: the core Collection, the ChunkReaderPool object it
// shares with its datasets, and the opener that makes member datasets as ZEMADataset
// objects; plus the argument conversions the collection module shares.
// Needs the GIL, except where core calls the opener (it takes the GIL itself).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings/common/py.h"
#include "bindings/dataset/dataset_object.h"
#include "zema/dataset/collection.h"

namespace zema::pyb {

// A member dataset as the ZEMADataset object that wraps it.
class PyMemberDataset final : public dataset::MemberDataset {
 public:
  explicit PyMemberDataset(py::object obj)
      : obj_(std::move(obj)), core_(obj_->cast<PyDataset&>().core.get()) {}
  void close() override { core_->close(); }
  dataset::Dataset* dataset() override { return core_; }
  // REQUIRES: the GIL is held.
  const py::object& object() const { return *obj_; }

 private:
  GilHeld<> obj_;
  dataset::Dataset* core_;
};

class PyMemberOpener final : public dataset::MemberOpener {
 public:
  explicit PyMemberOpener(py::object pool) : pool_(std::move(pool)) {}
  std::shared_ptr<dataset::MemberDataset> open(const std::string& path, const std::string& mode,
                                               dataset::ChunkReaderPool&) override {
    using namespace py::literals;
    py::gil_scoped_acquire gil;
    py::object cls = py::module_::import("zemakit.dataset.dataset").attr("ZEMADataset");
    return std::make_shared<PyMemberDataset>(cls(path, "mode"_a = mode, "reader_pool"_a = *pool_));
  }

 private:
  GilHeld<> pool_;
};

struct PyCollection {
  py::object pool;  // the ChunkReaderPool object; outlives the core and its datasets
  std::unique_ptr<PyMemberOpener> opener;
  std::unique_ptr<dataset::Collection> core;

  dataset::Collection& c() { return *core; }
};

// A memory limit as the parser takes it: None, a bool, an int, or anything else as its
// str() and repr().
inline dataset::MemoryLimitArg limit_arg(py::handle value) {
  using Kind = dataset::MemoryLimitArg::Kind;
  dataset::MemoryLimitArg out;
  if (value.is_none()) return out;
  if (PyBool_Check(value.ptr())) {
    out.kind = Kind::kBool;
  } else if (PyLong_Check(value.ptr())) {
    out.kind = Kind::kInteger;
    int overflow = 0;
    out.integer = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    out.big_sign = overflow;
  } else {
    out.kind = Kind::kOther;
    out.text = py::str(value).cast<std::string>();
    out.repr = py::repr(value).cast<std::string>();
  }
  return out;
}

// The items of `paths` as path texts: one str or path-like object, or an iterable of them.
inline std::vector<std::string> path_items(py::handle paths) {
  const bool single = PyUnicode_Check(paths.ptr()) || PyBytes_Check(paths.ptr()) ||
                      py::hasattr(paths, "__fspath__");
  std::vector<std::string> out;
  if (single) {
    out.push_back(arg_path(paths, "paths"));
  } else {
    for (py::handle item : py::iter(paths)) out.push_back(arg_path(item, "paths"));
  }
  return out;
}

inline py::object path_object(const std::string& path) {
  return py::module_::import("pathlib").attr("Path")(path);
}

inline py::object float_tuple(const double* v, size_t n) {
  py::tuple t(n);
  for (size_t i = 0; i < n; ++i) t[i] = py::float_(v[i]);
  return t;
}

// Python's datetime.isoformat with "+00:00" written as "Z"; str() of anything else.
inline std::string time_key(py::handle value) {
  py::object datetime = py::module_::import("datetime").attr("datetime");
  std::string text;
  if (py::isinstance(value, datetime)) {
    text = value.attr("isoformat")().cast<std::string>();
    for (size_t at = text.find("+00:00"); at != std::string::npos; at = text.find("+00:00", at)) {
      text.replace(at, 6, "Z");
    }
  } else {
    text = py::str(value).cast<std::string>();
  }
  return text;
}

}  // namespace zema::pyb
