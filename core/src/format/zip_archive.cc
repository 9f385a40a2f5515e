#include "zema/format/zip_archive.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>

#include "zema/base/error.h"
#include "zema/base/le.h"

namespace zema::format {
namespace {

constexpr size_t kBlock = size_t{1} << 20;

class FileSource final : public ByteSource {
 public:
  explicit FileSource(const std::filesystem::path& path) : path_(path.string()) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw_os_error(errno, path_);
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
      const int err = errno;
      ::close(fd_);
      throw_os_error(err, path_);
    }
    if (S_ISDIR(st.st_mode)) {
      ::close(fd_);
      throw_os_error(EISDIR, path_);
    }
    size_ = static_cast<uint64_t>(st.st_size);
  }
  ~FileSource() override { ::close(fd_); }

  uint64_t size() override { return size_; }

  size_t read_at(uint64_t offset, void* buf, size_t n) override {
    size_t got = 0;
    while (got < n) {
      const ssize_t r =
          ::pread(fd_, static_cast<char*>(buf) + got, n - got, static_cast<off_t>(offset + got));
      if (r < 0) {
        if (errno == EINTR) continue;
        throw_os_error(errno, path_);
      }
      if (r == 0) break;
      got += static_cast<size_t>(r);
    }
    return got;
  }

 private:
  std::string path_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

// Bytes of leading data ahead of the archive proper, found the way zipfile finds it: the
// end record's position minus where the directory says the directory ends. 0 when the
// offsets are already absolute or the end record cannot be found (libzip then decides).
uint64_t leading_data(ByteSource& src, uint64_t size) {
  constexpr uint64_t kEnd = 22, kLoc = 20, kEnd64 = 56, kMaxComment = 65535;
  if (size < kEnd) return 0;
  const uint64_t tail_len = std::min(size, kEnd + kMaxComment);
  std::string tail(tail_len, '\0');
  if (src.read_at(size - tail_len, tail.data(), tail_len) != tail_len) return 0;
  const auto* t = reinterpret_cast<const unsigned char*>(tail.data());
  for (uint64_t i = tail_len - kEnd + 1; i-- > 0;) {
    if (std::memcmp(t + i, "PK\5\6", 4) != 0) continue;
    const uint64_t eocd = size - tail_len + i;
    uint64_t cd_size = read_u32_le(t, tail_len, i + 12),
             cd_offset = read_u32_le(t, tail_len, i + 16), end_pos = eocd;
    if (eocd >= kLoc + kEnd64) {
      unsigned char z[kLoc + kEnd64];
      if (src.read_at(eocd - kLoc - kEnd64, z, sizeof z) == sizeof z &&
          std::memcmp(z + kEnd64, "PK\6\7", 4) == 0 && std::memcmp(z, "PK\6\6", 4) == 0) {
        cd_size = read_u64_le(z, sizeof z, 40);
        cd_offset = read_u64_le(z, sizeof z, 48);
        end_pos = eocd - kLoc - kEnd64;
      }
    }
    if (cd_size > end_pos || cd_offset > end_pos - cd_size) return 0;
    return end_pos - cd_size - cd_offset;
  }
  return 0;
}

time_t fixed_mtime() {
  // libzip turns time_t into DOS time through localtime, so build the instant from local
  // time: every time zone then stores 1980-01-01 00:00.
  static const time_t t = [] {
    std::tm tm{};
    tm.tm_year = 80;
    tm.tm_mon = 0;
    tm.tm_mday = 1;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
  }();
  return t;
}

}  // namespace

std::shared_ptr<ByteSource> open_file_source(const std::filesystem::path& path) {
  return std::make_shared<FileSource>(path);
}

struct ZipReader::SourceContext {
  std::shared_ptr<ByteSource> source;
  uint64_t base = 0;  // leading data skipped
  uint64_t size = 0;  // bytes from base to the end
  uint64_t pos = 0;
  zip_error_t error{};
  std::exception_ptr pending;  // what the source threw, rethrown once libzip gives up

  SourceContext() { zip_error_init(&error); }
  ~SourceContext() { zip_error_fini(&error); }

  void rethrow_pending() {
    if (pending) {
      std::exception_ptr p = pending;
      pending = nullptr;
      std::rethrow_exception(p);
    }
  }

  static zip_int64_t callback(void* ud, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* c = static_cast<SourceContext*>(ud);
    switch (cmd) {
      case ZIP_SOURCE_OPEN:
        c->pos = 0;
        return 0;
      case ZIP_SOURCE_READ: {
        const uint64_t avail = c->pos < c->size ? c->size - c->pos : 0;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(len, avail));
        size_t got = 0;
        try {
          while (got < n) {
            const size_t r =
                c->source->read_at(c->base + c->pos + got, static_cast<char*>(data) + got, n - got);
            if (r == 0) break;
            got += r;
          }
        } catch (...) {
          c->pending = std::current_exception();
          zip_error_set(&c->error, ZIP_ER_READ, EIO);
          return -1;
        }
        c->pos += got;
        return static_cast<zip_int64_t>(got);
      }
      case ZIP_SOURCE_CLOSE:
      case ZIP_SOURCE_FREE:
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &c->error);
        if (st == nullptr) return -1;
        zip_stat_init(st);
        st->size = c->size;
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(*st);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&c->error, data, len);
      case ZIP_SOURCE_SEEK: {
        const zip_int64_t np =
            zip_source_seek_compute_offset(c->pos, c->size, data, len, &c->error);
        if (np < 0) return -1;
        c->pos = static_cast<uint64_t>(np);
        return 0;
      }
      case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(c->pos);
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(
            ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR,
            ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS, -1);
      default:
        zip_error_set(&c->error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }
};

ZipReader::ZipReader(std::shared_ptr<ByteSource> source) { open_from(std::move(source)); }

std::unique_ptr<ZipReader> ZipReader::open(const std::filesystem::path& path) {
  return std::make_unique<ZipReader>(open_file_source(path));
}

ZipReader::~ZipReader() { close(); }

void ZipReader::open_from(std::shared_ptr<ByteSource> source) {
  ctx_ = std::make_unique<SourceContext>();
  ctx_->source = std::move(source);
  const uint64_t total = ctx_->source->size();
  // libzip takes an empty file for an empty archive; zipfile, rightly, for no archive.
  if (total == 0) throw BadZipFile("File is not a zip file");
  archive_size_ = total;
  ctx_->base = leading_data(*ctx_->source, total);
  ctx_->size = total - ctx_->base;

  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* zs = zip_source_function_create(&SourceContext::callback, ctx_.get(), &err);
  if (zs == nullptr) {
    zip_error_fini(&err);
    throw std::bad_alloc();
  }
  za_ = zip_open_from_source(zs, ZIP_RDONLY, &err);
  if (za_ == nullptr) {
    zip_source_free(zs);
    const int code = zip_error_code_zip(&err);
    const std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    ctx_->rethrow_pending();
    if (code == ZIP_ER_NOZIP) throw BadZipFile("File is not a zip file");
    if (code == ZIP_ER_MEMORY) throw std::bad_alloc();
    throw BadZipFile(text);
  }
  zip_error_fini(&err);

  const zip_int64_t n = zip_get_num_entries(za_, 0);
  names_.reserve(static_cast<size_t>(std::max<zip_int64_t>(n, 0)));
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name = zip_get_name(za_, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_STRICT);
    if (name == nullptr) {
      ctx_->rethrow_pending();
      const std::string text = zip_strerror(za_);
      zip_discard(za_);
      za_ = nullptr;
      throw BadZipFile(text);
    }
    names_.emplace_back(name);
    index_[names_.back()] = static_cast<size_t>(i);
  }
}

std::optional<size_t> ZipReader::find(std::string_view name) const {
  auto it = index_.find(std::string(name));
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

size_t ZipReader::require(std::string_view name) const {
  if (auto i = find(name)) return *i;
  throw KeyError("There is no item named " + py_quote(std::string(name)) + " in the archive");
}

void ZipReader::check_open() const {
  if (za_ == nullptr) throw ValueError("Attempt to use ZIP archive that was already closed");
}

bool ZipReader::closed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return za_ == nullptr;
}

void ZipReader::close() noexcept {
  std::lock_guard<std::mutex> lock(mu_);
  if (za_ != nullptr) {
    zip_discard(za_);
    za_ = nullptr;
  }
}

void ZipReader::fail(const std::string& what, int zip_err, const std::string& detail) const {
  ctx_->rethrow_pending();
  switch (zip_err) {
    case ZIP_ER_CRC:
      throw BadZipFile("Bad CRC-32 for file " + py_quote(what));
    case ZIP_ER_MEMORY:
      throw std::bad_alloc();
    case ZIP_ER_COMPNOTSUPP:
      throw NotImplementedError("That compression method is not supported: " + py_quote(what));
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD:
      throw RuntimeError("File " + py_quote(what) +
                         " is encrypted, password required for extraction");
    default:
      throw BadZipFile(detail + " (entry " + py_quote(what) + ")");
  }
}

ZipEntryInfo ZipReader::info(size_t index) const {
  std::lock_guard<std::mutex> lock(mu_);
  check_open();
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za_, index, 0, &st) != 0) {
    fail(index < names_.size() ? names_[index] : "?", zip_error_code_zip(zip_get_error(za_)),
         zip_strerror(za_));
  }
  ZipEntryInfo out;
  out.size = st.size;
  out.comp_size = st.comp_size;
  out.crc = (st.valid & ZIP_STAT_CRC) != 0 ? st.crc : 0;
  out.stored = st.comp_method == ZIP_CM_STORE;
  return out;
}

ZipEntry ZipReader::open_entry(size_t index) const {
  ZipEntryInfo info = this->info(index);
  const std::string& name = names_[index];
  // A stored entry's bytes lie inside the archive, so a directory that claims more is
  // damaged; refusing here keeps a lying size from driving an allocation.
  if (info.stored && info.size != info.comp_size) {
    throw BadZipFile(fmt::format("stored entry {} records {} bytes but stores {}", py_quote(name),
                                 info.size, info.comp_size));
  }
  if (info.stored && info.comp_size > archive_size_) {
    throw BadZipFile(fmt::format("entry {} records {} bytes, more than the archive's {}",
                                 py_quote(name), info.size, archive_size_));
  }
  // libzip checks the CRC only when a read reaches the end, and an entry recorded as empty
  // is never read; the CRC of no bytes is 0, so anything else is a damaged directory.
  if (info.size == 0 && info.crc != 0) throw BadZipFile("Bad CRC-32 for file " + py_quote(name));
  std::unique_lock<std::mutex> lock(mu_);
  check_open();
  ctx_->pending = nullptr;  // only what fails from here on belongs to this read
  zip_file_t* zf = zip_fopen_index(za_, index, 0);
  if (zf == nullptr) fail(name, zip_error_code_zip(zip_get_error(za_)), zip_strerror(za_));
  return ZipEntry(this, std::move(lock), zf, info, name);
}

std::string ZipReader::read(size_t index) const {
  ZipEntry entry = open_entry(index);
  const uint64_t size = entry.size();
  // A stored size is bounded by the archive already; a compressed one is only a claim, so
  // the buffer grows toward it as data actually arrives.
  std::string out(static_cast<size_t>(entry.stored_ ? size : std::min<uint64_t>(size, kBlock)),
                  '\0');
  size_t got = 0;
  while (got < size) {
    if (got == out.size()) {
      out.resize(static_cast<size_t>(std::min<uint64_t>(size, 2 * uint64_t{out.size()})));
    }
    const size_t r = entry.read(out.data() + got, out.size() - got);
    if (r == 0) break;
    got += r;
  }
  if (got != size) {
    throw BadZipFile("Truncated file header or data for entry " + py_quote(names_[index]));
  }
  return out;
}

void ZipReader::read_to(size_t index, const std::function<void(const char*, size_t)>& sink) const {
  ZipEntry entry = open_entry(index);
  std::string buf(
      static_cast<size_t>(std::min<uint64_t>(std::max<uint64_t>(entry.size(), 1), kBlock)), '\0');
  uint64_t done = 0;
  while (done < entry.size()) {
    const size_t r = entry.read(buf.data(), buf.size());
    if (r == 0) break;
    sink(buf.data(), r);
    done += r;
  }
  if (done != entry.size()) {
    throw BadZipFile("Truncated file header or data for entry " + py_quote(names_[index]));
  }
}

ZipEntry::ZipEntry(const ZipReader* reader, std::unique_lock<std::mutex> lock, zip_file_t* file,
                   const ZipEntryInfo& info, std::string name)
    : reader_(reader),
      lock_(std::move(lock)),
      file_(file),
      size_(info.size),
      stored_(info.stored),
      name_(std::move(name)) {}

ZipEntry::ZipEntry(ZipEntry&& other) noexcept
    : reader_(other.reader_),
      lock_(std::move(other.lock_)),
      file_(other.file_),
      size_(other.size_),
      stored_(other.stored_),
      pos_(other.pos_),
      file_pos_(other.file_pos_),
      name_(std::move(other.name_)) {
  other.file_ = nullptr;
}

ZipEntry::~ZipEntry() {
  if (file_ != nullptr) zip_fclose(file_);
}

void ZipEntry::seek(uint64_t offset) { pos_ = offset; }

void ZipEntry::skip(uint64_t n) {
  char buf[8192];
  while (n > 0) {
    const zip_int64_t r = zip_fread(file_, buf, std::min<uint64_t>(n, sizeof buf));
    if (r < 0)
      reader_->fail(name_, zip_error_code_zip(zip_file_get_error(file_)), zip_file_strerror(file_));
    if (r == 0) return;
    n -= static_cast<uint64_t>(r);
    file_pos_ += static_cast<uint64_t>(r);
  }
}

size_t ZipEntry::read(void* buf, size_t n) {
  if (pos_ >= size_) return 0;
  n = static_cast<size_t>(std::min<uint64_t>(n, size_ - pos_));
  if (file_pos_ != pos_) {
    if (stored_) {
      if (zip_fseek(file_, static_cast<zip_int64_t>(pos_), SEEK_SET) != 0) {
        reader_->fail(name_, zip_error_code_zip(zip_file_get_error(file_)),
                      zip_file_strerror(file_));
      }
      file_pos_ = pos_;
    } else if (file_pos_ < pos_) {
      skip(pos_ - file_pos_);
      if (file_pos_ != pos_) return 0;
    } else {
      throw ValueError("cannot seek backwards in compressed entry " + py_quote(name_));
    }
  }
  size_t got = 0;
  while (got < n) {
    const zip_int64_t r = zip_fread(file_, static_cast<char*>(buf) + got, n - got);
    if (r < 0)
      reader_->fail(name_, zip_error_code_zip(zip_file_get_error(file_)), zip_file_strerror(file_));
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  pos_ += got;
  file_pos_ += got;
  if (pos_ == size_ && file_pos_ == size_) {
    // Reading on to the end is what makes libzip check the CRC; a stream that goes on past
    // the recorded size is damaged, and is never read further.
    char extra;
    const zip_int64_t r = zip_fread(file_, &extra, 1);
    if (r < 0)
      reader_->fail(name_, zip_error_code_zip(zip_file_get_error(file_)), zip_file_strerror(file_));
    if (r > 0) throw BadZipFile("entry " + py_quote(name_) + " holds more than its recorded size");
  }
  return got;
}

ZipWriter::ZipWriter(const std::filesystem::path& path) : path_(path) {
  int err = 0;
  za_ = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (za_ == nullptr) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    const int sys = zip_error_code_system(&ze);
    const bool is_sys = zip_error_system_type(&ze) == ZIP_ET_SYS;
    const std::string text = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    if (is_sys && sys != 0) throw_os_error(sys, path.string());
    throw OSError(text + ": " + py_quote(path.string()));
  }
}

ZipWriter::~ZipWriter() {
  if (za_ != nullptr) zip_discard(za_);
}

void ZipWriter::add(const std::string& name, std::string_view data) {
  if (za_ == nullptr) throw ValueError("ZIP archive is already closed");
  zip_source_t* src = zip_source_buffer(za_, data.data(), data.size(), 0);
  if (src == nullptr) throw std::bad_alloc();
  const zip_int64_t idx = zip_file_add(za_, name.c_str(), src, ZIP_FL_ENC_UTF_8);
  if (idx < 0) {
    zip_source_free(src);
    const int code = zip_error_code_zip(zip_get_error(za_));
    if (code == ZIP_ER_EXISTS) throw ValueError("duplicate entry name " + py_quote(name));
    throw ValueError(std::string(zip_strerror(za_)) + ": " + py_quote(name));
  }
  const auto i = static_cast<zip_uint64_t>(idx);
  if (zip_set_file_compression(za_, i, ZIP_CM_STORE, 0) != 0 ||
      zip_file_set_mtime(za_, i, fixed_mtime(), 0) != 0 ||
      zip_file_set_external_attributes(za_, i, 0, ZIP_OPSYS_UNIX, 0100644u << 16) != 0) {
    throw ValueError(std::string(zip_strerror(za_)) + ": " + py_quote(name));
  }
}

void ZipWriter::add_owned(const std::string& name, std::string data) {
  owned_.push_back(std::make_unique<std::string>(std::move(data)));
  add(name, *owned_.back());
}

void ZipWriter::close() {
  if (za_ == nullptr) return;
  if (zip_close(za_) != 0) {
    zip_error_t* ze = zip_get_error(za_);
    const int sys = zip_error_code_system(ze);
    const bool is_sys = zip_error_system_type(ze) == ZIP_ET_SYS;
    const std::string text = zip_strerror(za_);
    zip_discard(za_);
    za_ = nullptr;
    if (is_sys && sys != 0) throw_os_error(sys, path_.string());
    throw OSError(text + ": " + py_quote(path_.string()));
  }
  za_ = nullptr;
}

}  // namespace zema::format
