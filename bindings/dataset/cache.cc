// zemakit.dataset.cache: the chunk-reader pool that a collection shares between its member
// datasets. The pool holds whatever the loader callable returns, each object wrapped once as a
// PyPooledReader; acquire waits for other threads' loads and holds without the GIL.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "bindings/common/py.h"
#include "bindings/dataset/pooled_reader.h"
#include "zema/dataset/reader_pool.h"

namespace zema::pyb {
namespace {

using dataset::CachedReader;
using dataset::ChunkReaderPool;
using dataset::PoolKey;
using dataset::ReaderLease;
using dataset::ReaderLoad;

[[noreturn]] void bad_key(py::handle key) {
  throw TypeError("key must be a tuple (source key, (mtime_ns, size), mode, chunk id), got " +
                  quoted_value(key));
}

// Converts one integer of a pool key; the whole key is passed along only so that the error can
// show it.
int64_t key_int(py::handle v, py::handle key) {
  // An index, never a float: 1.5 and 1 must not name one chunk.
  if (!PyIndex_Check(v.ptr())) bad_key(key);
  return py_int(v);
}

// Turns the Python tuple into core's key, checking the shape first. For example ("src", (17,
// 4096), "m", (0, 2)) gives version {17, 4096} and chunk {0, 2}.
PoolKey pool_key(py::handle key) {
  if (!py::isinstance<py::tuple>(key) || py::len(key) != 4) bad_key(key);
  py::tuple t = py::reinterpret_borrow<py::tuple>(key);
  // A str is a sequence too, so it is ruled out by name as a chunk id; otherwise an empty string
  // would pass as a chunk id with no indices.
  if (!PyUnicode_Check(t[0].ptr()) || !PyUnicode_Check(t[2].ptr()) ||
      !py::isinstance<py::sequence>(t[1]) || !py::isinstance<py::sequence>(t[3]) ||
      PyUnicode_Check(t[3].ptr()) || py::len(t[1]) != 2) {
    bad_key(key);
  }
  PoolKey out;
  out.source = utf8_of(t[0]);
  py::sequence version = t[1].cast<py::sequence>();
  out.version = {key_int(version[0], key), key_int(version[1], key)};
  out.mode = utf8_of(t[2]);
  for (py::handle v : t[3].cast<py::sequence>()) out.chunk.push_back(key_int(v, key));
  return out;
}

// The scope that acquire() returns: entering it takes the reader, leaving it releases it.
class ReaderScope {
 public:
  ReaderScope(py::object pool, PoolKey key, py::object load)
      : pool_(std::move(pool)), key_(std::move(key)), load_(std::move(load)) {}

  py::object enter() {
    // One scope stands for one hold. The flag is set before the load and never cleared, so a scope
    // whose load failed, or that was already left, cannot be entered again.
    if (entered_) {
      throw RuntimeError("this acquire() scope was already entered; call acquire() again");
    }
    entered_ = true;
    ChunkReaderPool& pool = pool_.cast<ChunkReaderPool&>();
    // The loader captures a reference, not a py::object, so copying the loader while the GIL is
    // released changes no Python reference count.
    const py::object& load = load_;
    ReaderLoad loader = [&load]() -> std::shared_ptr<CachedReader> {
      py::gil_scoped_acquire gil;
      return std::make_shared<PyPooledReader>(load());
    };
    // The wait may be for another thread's load, which needs the GIL to finish; holding it here
    // would leave both threads stuck. The loader above takes it back for its own call.
    lease_ = nogil([&] { return pool.acquire(key_, loader); });
    // The pool stores core's CachedReader type, so the Python object can be had only if this key's
    // entry really is a PyPooledReader.
    auto* reader = dynamic_cast<PyPooledReader*>(lease_->reader().get());
    if (reader == nullptr) {
      throw RuntimeError("the pool holds a reader for this key that is no Python object");
    }
    return reader->object();
  }

  bool exit(py::args) {
    if (!lease_) return false;
    // The lease is moved out and lease_ emptied before the GIL is let go, so a second exit, even
    // from another thread meanwhile, finds nothing to release. Returning false lets an exception
    // from the `with` body go on.
    ReaderLease lease = std::move(*lease_);
    lease_.reset();
    nogil([&] { lease.release(); });
    return false;
  }

 private:
  py::object pool_;  // declared first: the lease goes before the pool it came from
  PoolKey key_;
  py::object load_;
  std::optional<ReaderLease> lease_;
  bool entered_ = false;
};

}  // namespace
}  // namespace zema::pyb

PYBIND11_MODULE(cache, m) {
  namespace py = pybind11;
  using zema::dataset::ChunkReaderPool;
  using zema::pyb::nogil;
  using zema::pyb::ReaderScope;
  zema::pyb::init_module(m);
  m.doc() = "The chunk-reader pool shared by a collection's datasets.";

  py::class_<ReaderScope>(m, "_ReaderScope")
      .def("__enter__", &ReaderScope::enter)
      .def("__exit__", &ReaderScope::exit);

  py::class_<ChunkReaderPool>(
      m, "ChunkReaderPool",
      "Loaded chunk readers shared by several datasets and threads within a byte budget.")
      .def(py::init([](py::handle cache_limit) {
             return std::make_unique<ChunkReaderPool>(
                 zema::pyb::arg_int(cache_limit, "cache_limit"));
           }),
           py::arg("cache_limit"))
      .def(
          "acquire",
          [](py::object self, py::handle key, py::object load) {
            // The scope keeps `self`, so the pool stays alive as long as a scope does. Nothing is
            // loaded until the scope is entered.
            return ReaderScope(self, zema::pyb::pool_key(key), std::move(load));
          },
          py::arg("key"), py::arg("load"),
          "A scope whose entry gives the reader kept under `key`, or the one `load()` "
          "builds; the reader is held until the scope is left.")
      .def(
          "contains",
          [](const ChunkReaderPool& p, py::handle key) {
            // The key is converted first, since reading Python objects needs the GIL that the
            // lookup gives up.
            const auto k = zema::pyb::pool_key(key);
            return nogil([&] { return p.contains(k); });
          },
          py::arg("key"))
      .def("info",
           [](const ChunkReaderPool& p) {
             const auto info = nogil([&] { return p.info(); });
             py::dict out;
             for (const auto& [name, value] : info.items()) out[name] = value;
             return out;
           })
      .def(
          "invalidate_source",
          [](ChunkReaderPool& p, py::handle source_key) {
            const std::string source = zema::pyb::arg_text(source_key, "source_key");
            nogil([&] { p.invalidate_source(source); });
          },
          py::arg("source_key"))
      .def("close", [](ChunkReaderPool& p) { nogil([&] { p.close(); }); })
      .def("_waiting", [](const ChunkReaderPool& p) { return p.waiting(); },
           "Threads waiting in acquire now (lets a test wait until a waiter sleeps).");
}
