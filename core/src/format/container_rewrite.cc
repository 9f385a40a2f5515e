#include "zema/format/container_rewrite.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "zema/base/error.h"
#include "zema/format/zip_archive.h"

namespace zema::format {
namespace {

namespace fs = std::filesystem;

// The temporary file beside the container: created exclusively, owner-only at first and
// then given the container's permission bits (mkstemp's 0600 would make a shared container
// private). Removed on destruction unless committed.
class TempFile {
 public:
  TempFile(const fs::path& container, mode_t mode) {
    fs::path dir = container.parent_path();
    if (dir.empty()) dir = ".";
    std::string leaf = ".";
    leaf += container.filename().string();
    leaf += ".XXXXXX.zema";
    std::string tmpl = (dir / leaf).string();
    const int fd = ::mkstemps(tmpl.data(), 5);
    if (fd < 0) throw_os_error(errno, tmpl);
    path_ = tmpl;
    const int err = ::fchmod(fd, mode & 07777) == 0 ? 0 : errno;
    ::close(fd);  // the archive writer opens it again by name
    if (err != 0) {
      ::unlink(path_.c_str());
      throw_os_error(err, path_.string());
    }
  }
  ~TempFile() {
    if (!committed_) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const fs::path& path() const { return path_; }
  void commit() { committed_ = true; }

 private:
  fs::path path_;
  bool committed_ = false;
};

// Where libzip writes the new archive: the temporary file itself, so libzip makes no
// "<name>.XXXXXX" of its own. libzip writes in small pieces and seeks back to complete local
// headers, so writes gather in a buffer that is flushed before any seek and at the end.
struct Sink {
  static constexpr size_t kBuffer = size_t{4} << 20;
  int fd = -1;
  std::string pending;  // written by libzip, not yet by us
  zip_error_t error{};

  Sink() { zip_error_init(&error); }
  ~Sink() {
    if (fd >= 0) ::close(fd);
    zip_error_fini(&error);
  }

  zip_int64_t fail(int zip_code) {
    zip_error_set(&error, zip_code, errno);
    return -1;
  }

  bool write_all(const char* p, size_t len) {
    while (len > 0) {
      const ssize_t w = ::write(fd, p, len);
      if (w < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      p += w;
      len -= static_cast<size_t>(w);
    }
    return true;
  }

  bool flush() {
    const bool ok = write_all(pending.data(), pending.size());
    pending.clear();
    return ok;
  }

  static zip_int64_t callback(void* ud, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* s = static_cast<Sink*>(ud);
    switch (cmd) {
      case ZIP_SOURCE_STAT:
        zip_error_set(&s->error, ZIP_ER_READ, ENOENT);  // no archive to read: a new one
        return -1;
      case ZIP_SOURCE_OPEN:
      case ZIP_SOURCE_CLOSE:
      case ZIP_SOURCE_FREE:
      case ZIP_SOURCE_ROLLBACK_WRITE:
        return 0;
      case ZIP_SOURCE_COMMIT_WRITE:
        return s->flush() ? 0 : s->fail(ZIP_ER_WRITE);
      case ZIP_SOURCE_BEGIN_WRITE:
        s->pending.clear();
        s->pending.reserve(kBuffer);
        // The file is new and empty: truncating it anyway would make ext4 flush it to disk
        // on close (its guard for files rewritten in place), which a rename needs not.
        if (::lseek(s->fd, 0, SEEK_END) != 0 && ::ftruncate(s->fd, 0) != 0) {
          return s->fail(ZIP_ER_WRITE);
        }
        if (::lseek(s->fd, 0, SEEK_SET) != 0) return s->fail(ZIP_ER_WRITE);
        return 0;
      case ZIP_SOURCE_WRITE: {
        const char* p = static_cast<const char*>(data);
        if (s->pending.size() + len > kBuffer && !s->flush()) return s->fail(ZIP_ER_WRITE);
        if (len >= kBuffer) {
          if (!s->write_all(p, len)) return s->fail(ZIP_ER_WRITE);
        } else {
          s->pending.append(p, len);
        }
        return static_cast<zip_int64_t>(len);
      }
      case ZIP_SOURCE_SEEK_WRITE: {
        auto* args = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, len, &s->error);
        if (args == nullptr) return -1;
        if (!s->flush()) return s->fail(ZIP_ER_WRITE);
        if (::lseek(s->fd, static_cast<off_t>(args->offset), args->whence) < 0) {
          return s->fail(ZIP_ER_SEEK);
        }
        return 0;
      }
      case ZIP_SOURCE_REMOVE: {
        // libzip drops an archive left without entries; a ZIP of none is its end record.
        static const char kEmpty[22] = {'P', 'K', 5, 6};
        s->pending.clear();
        if (::ftruncate(s->fd, 0) != 0 || ::lseek(s->fd, 0, SEEK_SET) != 0 ||
            !s->write_all(kEmpty, sizeof kEmpty)) {
          return s->fail(ZIP_ER_WRITE);
        }
        return 0;
      }
      case ZIP_SOURCE_TELL_WRITE: {
        const off_t at = ::lseek(s->fd, 0, SEEK_CUR);
        if (at < 0) return s->fail(ZIP_ER_TELL);
        return static_cast<zip_int64_t>(at) + static_cast<zip_int64_t>(s->pending.size());
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&s->error, data, len);
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(
            ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR,
            ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS,
            ZIP_SOURCE_BEGIN_WRITE, ZIP_SOURCE_COMMIT_WRITE, ZIP_SOURCE_ROLLBACK_WRITE,
            ZIP_SOURCE_WRITE, ZIP_SOURCE_SEEK_WRITE, ZIP_SOURCE_TELL_WRITE, ZIP_SOURCE_REMOVE, -1);
      default:
        zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }
};

// The source file mapped read-only: libzip copies entries from memory in small pieces,
// which from the file would be a read and a seek each.
class Mapping {
 public:
  explicit Mapping(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw_os_error(errno, path.string());
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      throw_os_error(err, path.string());
    }
    size_ = static_cast<size_t>(st.st_size);
    void* p = size_ > 0 ? ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0) : MAP_FAILED;
    const int err = errno;
    ::close(fd);
    if (p == MAP_FAILED) throw_os_error(size_ > 0 ? err : EINVAL, path.string());
    data_ = p;
  }
  ~Mapping() { ::munmap(data_, size_); }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  const void* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  void* data_ = nullptr;
  size_t size_ = 0;
};

struct Discard {
  void operator()(zip_t* za) const { zip_discard(za); }
};
using Archive = std::unique_ptr<zip_t, Discard>;

// The encoding flag that stores `raw` again as it was: ASCII needs none, a name libzip had
// to convert from CP437 stays CP437, anything else was flagged UTF-8.
zip_flags_t encoding_of(const char* raw, const char* strict) {
  bool ascii = true;
  for (const char* p = raw; *p != '\0'; ++p) ascii &= static_cast<unsigned char>(*p) < 0x80;
  if (ascii) return ZIP_FL_ENC_GUESS;
  return std::string_view(raw) != std::string_view(strict) ? ZIP_FL_ENC_CP437 : ZIP_FL_ENC_UTF_8;
}

[[noreturn]] void fail_zip(zip_t* za, const std::string& what) {
  zip_error_t* ze = zip_get_error(za);
  if (zip_error_code_zip(ze) == ZIP_ER_MEMORY) throw std::bad_alloc();
  throw BadZipFile(what + ": " + zip_strerror(za));
}

// The source as both the ZIP layer's checked reader and a libzip handle to copy from.
struct Source {
  explicit Source(const fs::path& path)
      : checked(open_file_source(path)), mapping(std::make_unique<Mapping>(path)) {
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* zs = zip_source_buffer_create(mapping->data(), mapping->size(), 0, &err);
    if (zs != nullptr) {
      za.reset(zip_open_from_source(zs, ZIP_RDONLY, &err));
      if (!za) zip_source_free(zs);
    }
    if (!za) {
      const std::string text = zip_error_strerror(&err);
      zip_error_fini(&err);
      throw BadZipFile(text + ": " + py_quote(path.string()));
    }
    zip_error_fini(&err);
    if (zip_get_num_entries(za.get(), 0) != static_cast<zip_int64_t>(checked.names().size())) {
      throw BadZipFile("the central directory of " + py_quote(path.string()) +
                       " lists its entries inconsistently");
    }
  }
  void close() {
    za.reset();
    mapping.reset();
    checked.close();
  }

  ZipReader checked;
  std::unique_ptr<Mapping> mapping;
  Archive za;  // declared last: released before the mapping it reads
};

// Adds entry `i` of the source to `dst` as its raw bytes, with its record kept.
void copy_entry(const Source& src, size_t i, zip_t* dst) {
  const std::string& shown = src.checked.names()[i];
  src.checked.open_entry(i);  // the hostile-archive checks, before a byte is copied
  zip_t* za = src.za.get();
  const auto idx = static_cast<zip_uint64_t>(i);
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za, idx, 0, &st) != 0) fail_zip(za, py_quote(shown));
  const char* raw = zip_get_name(za, idx, ZIP_FL_ENC_RAW);
  const char* strict = zip_get_name(za, idx, ZIP_FL_ENC_STRICT);
  if (raw == nullptr || strict == nullptr) fail_zip(za, py_quote(shown));

  zip_source_t* data = zip_source_zip(dst, za, idx, ZIP_FL_COMPRESSED, 0, -1);
  if (data == nullptr) fail_zip(dst, py_quote(shown));
  const zip_int64_t added = zip_file_add(dst, raw, data, encoding_of(raw, strict));
  if (added < 0) {
    zip_source_free(data);
    if (zip_error_code_zip(zip_get_error(dst)) == ZIP_ER_EXISTS) {
      throw ValueError("entry " + py_quote(shown) +
                       " is listed twice in the archive; a rewrite keeps one entry per name, "
                       "so extract the archive and write it anew");
    }
    fail_zip(dst, py_quote(shown));
  }
  const auto out = static_cast<zip_uint64_t>(added);
  // A new entry's default method is deflate: a stored one must say so, or it is compressed.
  if (st.comp_method == ZIP_CM_STORE && zip_set_file_compression(dst, out, ZIP_CM_STORE, 0) != 0) {
    fail_zip(dst, py_quote(shown));
  }
  // The source's stat carries its time to the new entry; these are the rest of its record.
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(za, idx, 0, &opsys, &attributes) != 0 ||
      zip_file_set_external_attributes(dst, out, 0, opsys, attributes) != 0) {
    fail_zip(dst, py_quote(shown));
  }
  zip_uint32_t comment_len = 0;
  const char* comment = zip_file_get_comment(za, idx, &comment_len, ZIP_FL_ENC_RAW);
  if (comment != nullptr && comment_len > 0) {
    const char* comment_strict = zip_file_get_comment(za, idx, nullptr, ZIP_FL_ENC_STRICT);
    if (zip_file_set_comment(dst, out, comment, static_cast<zip_uint16_t>(comment_len),
                             encoding_of(comment, comment_strict ? comment_strict : comment)) !=
        0) {
      fail_zip(dst, py_quote(shown));
    }
  }
  for (zip_flags_t where : {zip_flags_t{ZIP_FL_LOCAL}, zip_flags_t{ZIP_FL_CENTRAL}}) {
    const zip_int16_t n = zip_file_extra_fields_count(za, idx, where);
    if (n < 0) fail_zip(za, py_quote(shown));
    for (zip_uint16_t k = 0; k < static_cast<zip_uint16_t>(n); ++k) {
      zip_uint16_t id = 0, len = 0;
      const zip_uint8_t* field = zip_file_extra_field_get(za, idx, k, &id, &len, where);
      if (field == nullptr && len > 0) fail_zip(za, py_quote(shown));
      if (zip_file_extra_field_set(dst, out, id, ZIP_EXTRA_FIELD_NEW, field, len, where) != 0) {
        fail_zip(dst, py_quote(shown));
      }
    }
  }
}

void rewrite(Source& src, const fs::path& path, std::string_view name,
             std::optional<ByteView> sidecar, const RewriteOptions& options) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw_os_error(errno, path.string());
  TempFile temp(path, st.st_mode);

  Sink sink;
  sink.fd = ::open(temp.path().c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (sink.fd < 0) throw_os_error(errno, temp.path().string());
  zip_error_t err;
  zip_error_init(&err);
  Archive dst;
  if (zip_source_t* zs = zip_source_function_create(&Sink::callback, &sink, &err)) {
    dst.reset(zip_open_from_source(zs, ZIP_CREATE | ZIP_TRUNCATE, &err));
    if (!dst) zip_source_free(zs);
  }
  if (!dst) {
    const std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    throw OSError(text + ": " + py_quote(temp.path().string()));
  }
  zip_error_fini(&err);

  const std::vector<std::string>& names = src.checked.names();
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] != name) copy_entry(src, i, dst.get());
  }
  if (sidecar) {
    zip_source_t* data = zip_source_buffer(dst.get(), sidecar->data(), sidecar->size(), 0);
    if (data == nullptr) fail_zip(dst.get(), std::string(name));
    const zip_int64_t added =
        zip_file_add(dst.get(), std::string(name).c_str(), data, ZIP_FL_ENC_UTF_8);
    if (added < 0) {
      zip_source_free(data);
      fail_zip(dst.get(), std::string(name));
    }
    if (zip_set_file_compression(dst.get(), static_cast<zip_uint64_t>(added), ZIP_CM_STORE, 0) !=
        0) {
      fail_zip(dst.get(), std::string(name));
    }
  }

  zip_t* za = dst.release();
  if (zip_close(za) != 0) {
    zip_error_t* ze = zip_get_error(za);
    const int sys = zip_error_code_system(ze);
    const bool is_sys = zip_error_system_type(ze) == ZIP_ET_SYS;
    const std::string text = zip_strerror(za);
    zip_discard(za);
    if (is_sys && sys != 0) throw_os_error(sys, temp.path().string());
    throw OSError(text + ": " + py_quote(temp.path().string()));
  }
  const int fd = sink.fd;
  sink.fd = -1;
  if (::close(fd) != 0) throw_os_error(errno, temp.path().string());
  // No handle of ours stays open on the container when it is replaced.
  src.close();

  if (options.rename) {
    options.rename(temp.path(), path);
  } else if (::rename(temp.path().c_str(), path.c_str()) != 0) {
    throw_os_error(errno, path.string());
  }
  temp.commit();
}

}  // namespace

void put_sidecar(const fs::path& path, std::string_view name, ByteView data,
                 const RewriteOptions& options) {
  Source src(path);
  rewrite(src, path, name, data, options);
}

bool remove_sidecar(const fs::path& path, std::string_view name, const RewriteOptions& options) {
  Source src(path);
  if (!src.checked.contains(name)) return false;
  rewrite(src, path, name, std::nullopt, options);
  return true;
}

}  // namespace zema::format
