// zemakit.format.container: Container, is_zema_container, write_container,
// extract_container and package_folder over zema::format.
#include "zema/format/container.h"

#include <cstring>
#include <deque>
#include <memory>

#include "bindings/common/bytes_arg.h"
#include "bindings/common/py.h"
#include "bindings/format/py_container.h"
#include "zema/format/container_writer.h"

namespace zema::pyb {
namespace {

namespace fs = std::filesystem;
using format::ByteSource;
using format::Container;
using format::Manifest;
using format::Meta;
using format::NamedBytes;

// A caller's seekable binary stream as a ByteSource. Core calls it without the GIL, so each
// call takes it; the stream is never closed here.
class PyStreamSource final : public ByteSource {
 public:
  // Only stores the reference: nothing is read or measured until core asks, so constructing a
  // source leaves the stream's position alone.
  explicit PyStreamSource(py::object stream) : stream_(std::move(stream)) {}

  uint64_t size() override {
    py::gil_scoped_acquire gil;
    // Measured once by seeking to the end (whence 2), then cached, so a stream that grows later
    // keeps its first size here. The seek moves the stream's position, which does not disturb
    // read_at because that seeks to an absolute offset itself.
    if (size_ < 0) {
      stream_->attr("seek")(0, 2);
      size_ = stream_->attr("tell")().cast<int64_t>();
    }
    return static_cast<uint64_t>(size_);
  }

  size_t read_at(uint64_t offset, void* buf, size_t n) override {
    py::gil_scoped_acquire gil;
    // Seeks on every call, since size(), an earlier read or the caller may have left the position
    // elsewhere.
    stream_->attr("seek")(offset);
    size_t got = 0;
    // A raw stream may return fewer bytes than asked, so reading goes on until the request is
    // filled. With n = 100 and a first chunk of 60 bytes, the next read asks for 40 and lands at
    // buf + 60.
    while (got < n) {
      py::object chunk = stream_->attr("read")(n - got);
      py::buffer_info info = py::buffer(chunk).request();
      // info.size counts items, so it is multiplied by itemsize to get bytes. The min keeps the
      // copy inside `buf` even if the stream hands back more than was asked for.
      const size_t len = std::min(static_cast<size_t>(info.size * info.itemsize), n - got);
      // An empty chunk means the end of the stream; without this exit the loop would never finish
      // on a short stream.
      if (len == 0) break;
      std::memcpy(static_cast<char*>(buf) + got, info.ptr, len);
      got += len;
    }
    // Less than n when the stream ended early; the caller has to compare the count.
    return got;
  }

 private:
  GilHeld<> stream_;
  // -1 means not measured yet, which keeps an empty stream (size 0) from being measured again.
  int64_t size_ = -1;
};

// Duck typing: whatever has a `read` attribute is a stream. Callers test this before trying a
// path, so an object that offers both `read` and `__fspath__` is read as a stream.
bool is_stream(py::handle obj) { return py::hasattr(obj, "read"); }

// A path from str or os.PathLike. Raw bytes are refused: they are neither a path here nor a
// stream (wrap them in io.BytesIO).
std::string path_arg(py::handle obj, const char* name) {
  if (PyBytes_Check(obj.ptr()) || PyByteArray_Check(obj.ptr())) {
    throw_arg_type(name, "str, os.PathLike or a binary stream", obj);
  }
  return arg_path(obj, name);
}

}  // namespace

// Converts the arguments while the GIL is held and releases it just for the open, which may do
// slow I/O. A label of None becomes the empty string.
PyContainer::PyContainer(py::object src, py::object label) {
  std::string text = arg_opt_text(label, "label").value_or("");
  if (is_stream(src)) {
    auto source = std::make_shared<PyStreamSource>(src);
    // Core can run without the GIL here because the source's methods take it back for each call.
    // Being declared after `source`, this guard ends first, so the GIL is held again when the
    // local reference goes.
    py::gil_scoped_release nogil;
    core_ = Container::open(source, std::move(text));
  } else {
    // Resolved before the release, since reading a str or calling `__fspath__` needs the GIL.
    std::string path = path_arg(src, "src");
    py::gil_scoped_release nogil;
    core_ = Container::open(fs::path(path), std::move(text));
  }
}

namespace {

bool is_container_filelike(py::object buf) {
  // Taken outside the try: if tell() fails there is no position to restore, and the error goes
  // straight to the caller.
  py::object pos = buf.attr("tell")();
  bool result = false;
  try {
    PyStreamSource source(buf);
    // The GIL stays held for the whole check; the source acquiring it again is a harmless nested
    // acquire.
    result = format::is_zema_container(source);
  } catch (py::error_already_set& e) {
    // An OSError from the stream, which includes io.UnsupportedOperation, is answered with False.
    // Other Python errors are passed on, but only after the position is put back.
    if (!e.matches(PyExc_OSError)) {
      buf.attr("seek")(pos);
      throw;
    }
    result = false;
  } catch (...) {
    // The same restoring step for C++ exceptions, which the handler above does not catch.
    buf.attr("seek")(pos);
    throw;
  }
  buf.attr("seek")(pos);
  return result;
}

bool is_zema_container(py::object path) {
  if (is_stream(path)) return is_container_filelike(path);
  std::string p = path_arg(path, "path");
  // The path case does its file access without the GIL; `p` is a C++ string by now, so no Python
  // object is touched.
  py::gil_scoped_release nogil;
  return format::is_zema_container(fs::path(p));
}

std::optional<fs::path> opt_path(py::handle obj, const char* name) {
  // None stays distinct from a path all the way into core, so the default location is chosen there
  // and not in the binding.
  if (obj.is_none()) return std::nullopt;
  return fs::path(path_arg(obj, name));
}

// Works in two phases: first everything Python is checked and turned into C++ values or views with
// the GIL held, then core writes without it. A bad argument therefore raises before core's writer
// is called.
fs::path write_container(py::object path, py::object meta, py::object manifest, py::object chunks,
                         py::object sidecars, py::object overwrite) {
  std::optional<py::dict> sidecar_dict;
  if (!sidecars.is_none()) sidecar_dict = arg_dict(sidecars, "sidecars");
  const fs::path target(path_arg(path, "path"));
  if (!py::isinstance<Meta>(meta)) throw_arg_type("meta", "Meta", meta);
  if (!py::isinstance<Manifest>(manifest)) throw_arg_type("manifest", "Manifest", manifest);
  // Shared ownership keeps both records alive for the whole write, during which the GIL is
  // released.
  auto meta_ptr = meta.cast<std::shared_ptr<Meta>>();
  auto manifest_ptr = manifest.cast<std::shared_ptr<Manifest>>();
  // Evaluated here because a truth test can run Python code.
  const bool replace = py_truth(overwrite);

  // Holds the bytes the views below point into, unchanged while the GIL is released, so an
  // entry is what the caller passed even if another thread writes to its buffer meanwhile.
  // A deque never moves what it holds.
  std::deque<BytesArg> keep;
  std::vector<NamedBytes> chunk_list;
  for (const py::object& item : arg_items(chunks, "chunks")) {
    // Accepts any iterable as a pair, so a list works as well as a tuple. PySequence_Tuple returns
    // a new reference, hence the steal; a null result means a Python error is already set and is
    // rethrown as it is.
    auto pair = py::reinterpret_steal<py::tuple>(PySequence_Tuple(item.ptr()));
    if (!pair) throw py::error_already_set();
    if (pair.size() != 2) {
      throw ValueError("each chunk must be a pair (entry name, bytes), got " +
                       std::to_string(pair.size()) + " items");
    }
    std::string name = arg_text(pair[0], "name");
    // The BytesArg goes into `keep` first and the view is taken from the stored element. A view of
    // a temporary would dangle once the temporary was gone.
    keep.emplace_back(pair[1], "data", BytesArg::kStable);
    chunk_list.push_back({std::move(name), keep.back().view()});
  }
  std::optional<std::vector<NamedBytes>> sidecar_list;
  // An empty dict is treated like None: `sidecar_list` stays unset in both cases.
  if (sidecar_dict && !sidecar_dict->empty()) {
    sidecar_list.emplace();
    for (auto item : *sidecar_dict) {
      std::string name = arg_text(item.first, "name");
      // Sidecars share the deque with the chunks; adding elements at its end leaves the views
      // already handed out valid.
      keep.emplace_back(item.second, "data", BytesArg::kStable);
      sidecar_list->push_back({std::move(name), keep.back().view()});
    }
  }
  // Declared last so that it is destroyed first: the GIL is back before `keep` and the Python
  // references are released.
  py::gil_scoped_release nogil;
  return format::write_container(target, *meta_ptr, *manifest_ptr, std::move(chunk_list),
                                 sidecar_list, replace);
}

// A `max_bytes` argument: None is no choice of the caller's; a negative count is refused.
std::optional<uint64_t> opt_byte_limit(py::object max_bytes) {
  const std::optional<int64_t> limit = arg_opt_int(max_bytes, "max_bytes");
  // Must come before the conversion to unsigned, where -1 would turn into 18446744073709551615 and
  // lift the limit. Zero passes as a real limit.
  if (limit && *limit < 0) throw ValueError("max_bytes must be 0 or more");
  return limit ? std::optional<uint64_t>(*limit) : std::nullopt;
}

// The same with None meaning `fallback`.
uint64_t byte_limit(py::object max_bytes, uint64_t fallback) {
  return opt_byte_limit(std::move(max_bytes)).value_or(fallback);
}

fs::path extract_container(py::object src, py::object dest, py::object max_bytes) {
  const fs::path source(path_arg(src, "src"));
  const auto into = opt_path(dest, "dest");
  // None is forwarded as an unset value instead of a number, since core derives the default from
  // the archive's size.
  const std::optional<uint64_t> limit = opt_byte_limit(std::move(max_bytes));
  py::gil_scoped_release nogil;
  return format::extract_container(source, into, limit);
}

fs::path package_folder(py::object folder, py::object output, py::object overwrite) {
  const fs::path dir(path_arg(folder, "folder"));
  const auto out = opt_path(output, "output");
  // Like the paths above, this is settled before the GIL is released, because it may call the
  // object's own `__bool__`.
  const bool replace = py_truth(overwrite);
  py::gil_scoped_release nogil;
  return format::package_folder(dir, out, replace);
}

}  // namespace
}  // namespace zema::pyb

PYBIND11_MODULE(container, m) {
  namespace py = pybind11;
  using zema::pyb::arg_text;
  using zema::pyb::PyContainer;
  using zema::pyb::nogil;
  zema::pyb::init_module(m);
  // Container hands out these records; their types must be registered first.
  py::module_::import("zemakit.format.meta");
  // write_container depends on this import and the one above as well: its isinstance checks need
  // Meta and Manifest to be registered with pybind11.
  py::module_::import("zemakit.format.manifest");
  m.doc() = "The .zema container: reading, writing, extracting and packing.";

  py::class_<PyContainer>(m, "Container",
                          "An open .zema container (a ZIP archive) read from a path or from a "
                          "seekable binary stream, which stays open when the container closes.")
      .def(py::init<py::object, py::object>(), py::arg("src"), py::kw_only(),
           py::arg("label") = py::none())
      .def_static(
          "open",
          [](py::object src, py::object label) {
            // A unique_ptr matches the class's default holder, so the new container passes to
            // Python without a copy.
            return std::make_unique<PyContainer>(std::move(src), std::move(label));
          },
          py::arg("src"), py::kw_only(), py::arg("label") = py::none(),
          "Open a container; the same as the constructor.")
      .def_property_readonly("meta", &PyContainer::meta)
      .def_property_readonly("manifest", &PyContainer::manifest)
      .def_property_readonly("source_label",
                             [](const PyContainer& c) { return c.core().source_label(); })
      .def(
          "read_chunk",
          [](const PyContainer& c, py::object file, py::object max_bytes) {
            std::string name = arg_text(file, "file");
            // None selects kMaxChunkEntryBytes here, unlike in extract_container, where core
            // receives the unset value.
            const uint64_t limit =
                zema::pyb::byte_limit(max_bytes, zema::format::kMaxChunkEntryBytes);
            // Only the core call sits inside the lambda. The name is converted before it and the
            // bytes object is made after it, because both steps touch Python objects.
            std::string data = nogil([&] { return c.core().read_chunk(name, limit); });
            return zema::pyb::to_bytes(data);
          },
          py::arg("file"), py::kw_only(), py::arg("max_bytes") = py::none(),
          "The chunk entry's bytes; a compressed entry may expand to at most `max_bytes` "
          "(default 1 GiB) and 100 times its stored size.")
      .def(
          "chunk_size",
          [](const PyContainer& c, py::object file) {
            std::string name = arg_text(file, "file");
            return nogil([&] { return c.core().chunk_size(name); });
          },
          py::arg("file"))
      .def(
          "peek_chunk_flags",
          [](const PyContainer& c, py::object file) {
            std::string name = arg_text(file, "file");
            // The flags come back as a plain C++ value, so the dict can be filled once the GIL is
            // held again.
            auto flags = nogil([&] { return c.core().peek_chunk_flags(name); });
            py::dict out;
            out["has_residuals"] = flags.has_residuals;
            out["has_mask"] = flags.has_mask;
            out["mask_is_static"] = flags.mask_is_static;
            return out;
          },
          py::arg("file"))
      .def("list_chunk_files", [](const PyContainer& c) { return c.core().list_chunk_files(); })
      .def(
          "has_sidecar",
          [](const PyContainer& c, py::object name) {
            return c.core().has_sidecar(arg_text(name, "name"));
          },
          py::arg("name"))
      .def(
          "read_sidecar",
          [](const PyContainer& c, py::object name) {
            std::string entry = arg_text(name, "name");
            // Same split as read_chunk, but no limit is taken from the caller.
            std::string data = nogil([&] { return c.core().read_sidecar(entry); });
            return zema::pyb::to_bytes(data);
          },
          py::arg("name"))
      .def("unrecognized_entries",
           [](const PyContainer& c) { return c.core().unrecognized_entries(); })
      .def("close", &PyContainer::close)
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__",
           [](PyContainer& c, py::args) {
             c.close();
             // False tells Python not to swallow an exception raised in the with block; the
             // container is closed either way.
             return false;
           })
      .def("__repr__", [](const PyContainer& c) { return c.core().repr(); });

  m.def("is_zema_container", &zema::pyb::is_zema_container, py::arg("path"),
        "Whether `path` (a path or a binary stream) is a .zema container.");
  // Bound separately from is_zema_container, which reaches the same function for streams, so the
  // argument here must support tell() and seek().
  m.def("_is_container_filelike", &zema::pyb::is_container_filelike, py::arg("buf"),
        "The stream case of is_zema_container; the stream's position is restored.");
  m.def("write_container", &zema::pyb::write_container, py::arg("path"), py::arg("meta"),
        py::arg("manifest"), py::arg("chunks"), py::kw_only(), py::arg("sidecars") = py::none(),
        py::arg("overwrite") = true,
        "Write a container atomically through '<path>.part'; returns the resolved path.");
  m.def("extract_container", &zema::pyb::extract_container, py::arg("src"),
        py::arg("dest") = py::none(), py::kw_only(), py::arg("max_bytes") = py::none(),
        "Unpack a container into a folder, writing at most `max_bytes` (by default 16 times "
        "the archive's size); returns the resolved folder.");
  m.def("package_folder", &zema::pyb::package_folder, py::arg("folder"),
        py::arg("output") = py::none(), py::kw_only(), py::arg("overwrite") = true,
        "Pack an extracted folder back into a container; returns the resolved path.");
}
