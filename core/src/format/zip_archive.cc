#include "zema/format/zip_archive.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>

#include "zema/base/error.h"
#include "zema/base/le.h"

namespace zema::format {
namespace {

constexpr size_t kBlock = size_t{1} << 20;
constexpr uint64_t kLocalHeader = 30;  // fixed part of a local file header
// A stored entry of at least two pieces is read in pieces on TBB's threads; each piece is
// read and summed in steps small enough to be summed while still in cache.
constexpr size_t kPiece = size_t{2} << 20;
constexpr size_t kSumStep = size_t{256} << 10;

class FileSource final : public ByteSource {
 public:
  explicit FileSource(const std::filesystem::path& path) : path_(path.string()) {
    // Opened without blocking, so that a FIFO is refused below instead of waiting for a
    // writer; reads of a regular file never block, so the flag changes nothing else.
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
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
    if (!S_ISREG(st.st_mode)) {
      ::close(fd_);
      throw FileNotFoundError(path_ + " is not a regular file; a container is a .zema file");
    }
    size_ = static_cast<uint64_t>(st.st_size);
  }
  ~FileSource() override { ::close(fd_); }

  uint64_t size() override { return size_; }
  int file_descriptor() const override { return fd_; }
  bool concurrent_reads() const override { return true; }  // pread keeps no cursor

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

// Where the end records put the central directory, relative to where the archive begins.
struct EndRecord {
  uint64_t base = 0;       // bytes of leading data ahead of the archive proper
  uint64_t cd_offset = 0;  // central directory, from `base`
  uint64_t cd_size = 0;
  uint64_t entries = 0;  // records the end record counts
};

// Finds the end records the way zipfile does: the last end-of-central-directory signature in
// the file's tail, and the Zip64 end record just before it when there is one. Leading data is
// the end record's position minus where the directory says the directory ends. nullopt when
// no sound end record is found (libzip then decides what the bytes are).
std::optional<EndRecord> find_end_record(ByteSource& src, uint64_t size) {
  constexpr uint64_t kEnd = 22, kLoc = 20, kEnd64 = 56, kMaxComment = 65535;
  if (size < kEnd) return std::nullopt;
  const uint64_t tail_len = std::min(size, kEnd + kMaxComment);
  std::string tail(tail_len, '\0');
  if (src.read_at(size - tail_len, tail.data(), tail_len) != tail_len) return std::nullopt;
  const auto* t = reinterpret_cast<const unsigned char*>(tail.data());
  for (uint64_t i = tail_len - kEnd + 1; i-- > 0;) {
    if (std::memcmp(t + i, "PK\5\6", 4) != 0) continue;
    const uint64_t eocd = size - tail_len + i;
    EndRecord r;
    r.entries = read_u16_le(t, tail_len, i + 10);
    r.cd_size = read_u32_le(t, tail_len, i + 12);
    r.cd_offset = read_u32_le(t, tail_len, i + 16);
    uint64_t end_pos = eocd;
    if (eocd >= kLoc + kEnd64) {
      unsigned char z[kLoc + kEnd64];
      if (src.read_at(eocd - kLoc - kEnd64, z, sizeof z) == sizeof z &&
          std::memcmp(z + kEnd64, "PK\6\7", 4) == 0 && std::memcmp(z, "PK\6\6", 4) == 0) {
        r.entries = read_u64_le(z, sizeof z, 32);
        r.cd_size = read_u64_le(z, sizeof z, 40);
        r.cd_offset = read_u64_le(z, sizeof z, 48);
        end_pos = eocd - kLoc - kEnd64;
      }
    }
    if (r.cd_size > end_pos || r.cd_offset > end_pos - r.cd_size) return std::nullopt;
    r.base = end_pos - r.cd_size - r.cd_offset;
    return r;
  }
  return std::nullopt;
}

// The central directory records, in directory order. Sizes and offsets come from the Zip64
// extra field where the 32-bit fields say so. Throws BadZipFile for records that run past
// the directory.
std::vector<CentralRecord> read_central_directory(ByteSource& src, const EndRecord& end) {
  constexpr size_t kRecord = 46;
  std::string cd(static_cast<size_t>(end.cd_size), '\0');
  if (src.read_at(end.base + end.cd_offset, cd.data(), cd.size()) != cd.size()) {
    throw BadZipFile("Truncated central directory");
  }
  const auto* p = reinterpret_cast<const unsigned char*>(cd.data());
  const size_t n = cd.size();
  std::vector<CentralRecord> out;
  size_t pos = 0;
  while (pos + 4 <= n && std::memcmp(p + pos, "PK\1\2", 4) == 0) {
    if (n - pos < kRecord) throw BadZipFile("Truncated central directory");
    CentralRecord r;
    r.comp_size = read_u32_le(p, n, pos + 20);
    uint64_t usize = read_u32_le(p, n, pos + 24);
    const size_t name_len = read_u16_le(p, n, pos + 28);
    const size_t extra_len = read_u16_le(p, n, pos + 30);
    const size_t comment_len = read_u16_le(p, n, pos + 32);
    r.header_offset = read_u32_le(p, n, pos + 42);
    if (n - pos - kRecord < name_len + extra_len + comment_len) {
      throw BadZipFile("Truncated central directory");
    }
    r.raw_name.assign(cd, pos + kRecord, name_len);
    r.record_offset = pos;
    r.record_size = kRecord + name_len + extra_len + comment_len;
    // Zip64 extra field: the 64-bit values of the fields that hold 0xFFFFFFFF, in order.
    size_t e = pos + kRecord + name_len;
    const size_t e_end = e + extra_len;
    while (e + 4 <= e_end) {
      const uint32_t id = read_u16_le(p, n, e);
      const size_t len = read_u16_le(p, n, e + 2);
      if (e_end - e - 4 < len) break;
      if (id == 1) {
        size_t q = e + 4;
        const size_t q_end = q + len;
        auto take = [&](uint64_t& field) {
          if (field != 0xFFFFFFFFu) return;
          if (q_end - q < 8) throw BadZipFile("Corrupt Zip64 extra field in central directory");
          field = read_u64_le(p, n, q);
          q += 8;
        };
        take(usize);
        take(r.comp_size);
        take(r.header_offset);
      }
      e += 4 + len;
    }
    out.push_back(std::move(r));
    pos += kRecord + name_len + extra_len + comment_len;
  }
  return out;
}

// Reads bytes [begin, end) of the data at `at` into out + begin, summing their CRC-32 into
// `sum` step by step; false when the source ends first.
bool read_summed(ByteSource& src, uint64_t at, char* out, size_t begin, size_t end, uLong& sum) {
  sum = crc32(0L, Z_NULL, 0);
  for (size_t pos = begin; pos < end;) {
    const size_t want = std::min(kSumStep, end - pos);
    size_t got = 0;
    while (got < want) {
      const size_t n = src.read_at(at + pos + got, out + pos + got, want - got);
      if (n == 0) break;
      got += n;
    }
    sum = crc32(sum, reinterpret_cast<const Bytef*>(out + pos), static_cast<uInt>(got));
    if (got < want) return false;
    pos += got;
  }
  return true;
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
  const std::optional<EndRecord> end = find_end_record(*ctx_->source, total);
  ctx_->base = end ? end->base : 0;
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
  try {
    if (!end) throw BadZipFile("File is not a zip file");
    records_ = read_central_directory(*ctx_->source, *end);
    if (records_.size() != names_.size()) {
      throw BadZipFile(fmt::format("central directory holds {} records, but {} entries were read",
                                   records_.size(), names_.size()));
    }
    compute_spans(end->cd_offset);
    cd_offset_ = end->cd_offset;
    cd_size_ = end->cd_size;
  } catch (...) {
    zip_discard(za_);
    za_ = nullptr;
    throw;
  }
}

// Where each entry's bytes must end: at the next local header by offset, or at the directory.
// Nothing is refused here (opening validates no entry, as zipfile's does not); the entry is
// refused when it is opened.
void ZipReader::compute_spans(uint64_t cd_offset) {
  std::vector<size_t> order(records_.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return records_[a].header_offset < records_[b].header_offset;
  });
  span_end_.assign(records_.size(), cd_offset);
  for (size_t k = 0; k + 1 < order.size(); ++k) {
    span_end_[order[k]] = records_[order[k + 1]].header_offset;
  }
}

uint64_t ZipReader::check_local_header(size_t index) const {
  const CentralRecord& r = records_[index];
  unsigned char head[kLocalHeader];
  if (r.header_offset > ctx_->size - std::min<uint64_t>(ctx_->size, kLocalHeader) ||
      ctx_->source->read_at(ctx_->base + r.header_offset, head, sizeof head) != sizeof head ||
      std::memcmp(head, "PK\3\4", 4) != 0) {
    throw BadZipFile("Bad magic number for file header (entry " + py_quote(names_[index]) + ")");
  }
  const size_t name_len = read_u16_le(head, sizeof head, 26);
  const size_t extra_len = read_u16_le(head, sizeof head, 28);
  std::string local(name_len, '\0');
  if (ctx_->source->read_at(ctx_->base + r.header_offset + kLocalHeader, local.data(), name_len) !=
      name_len) {
    throw BadZipFile("Truncated file header for entry " + py_quote(names_[index]));
  }
  if (local != r.raw_name) {
    // The local name's bytes are the file's, not necessarily text: escape what is not ASCII.
    std::string shown;
    for (unsigned char c : local) {
      shown += c >= 0x20 && c < 0x7F ? std::string(1, static_cast<char>(c))
                                     : fmt::format("\\x{:02x}", c);
    }
    throw BadZipFile("File name in directory " + py_quote(names_[index]) + " and header " +
                     py_quote(shown) + " differ.");
  }
  // Its header and data must end where the next entry begins: entries that share bytes are
  // a ZIP bomb's shape (one deflated stream listed many times).
  const uint64_t end = span_end_[index];
  const uint64_t header_len = kLocalHeader + name_len + extra_len;
  if (r.header_offset > end || end - r.header_offset < header_len ||
      end - r.header_offset - header_len < r.comp_size) {
    throw BadZipFile("Overlapped entries: " + py_quote(names_[index]) + " (possible zip bomb)");
  }
  return r.header_offset + header_len;
}

uint64_t ZipReader::leading_bytes() const { return ctx_->base; }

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
  const uint64_t data_at = ctx_->base + check_local_header(index);
  ctx_->pending = nullptr;  // only what fails from here on belongs to this read
  zip_file_t* zf = zip_fopen_index(za_, index, 0);
  if (zf == nullptr) fail(name, zip_error_code_zip(zip_get_error(za_)), zip_strerror(za_));
  return ZipEntry(this, std::move(lock), zf, info, name, data_at);
}

bool ZipReader::reads_in_pieces(const ZipEntryInfo& info) const {
  return info.stored && info.size >= 2 * kPiece && ctx_->source->concurrent_reads();
}

// The stored bytes go straight from the source into `out`; libzip, which would read them on
// one thread through its own layers, is not involved, so no lock is held.
void ZipReader::read_pieces(size_t index, uint64_t at, char* out, size_t size, uint32_t crc) const {
  ByteSource& src = *ctx_->source;
  const size_t pieces = (size + kPiece - 1) / kPiece;
  std::vector<uLong> sums(pieces);
  std::atomic<bool> short_read{false};
  // Isolated: a caller holding a lock of its own must not pick up its other tasks here.
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(size_t{0}, pieces, [&](size_t p) {
      const size_t begin = p * kPiece, end = std::min(size, begin + kPiece);
      if (!read_summed(src, at, out, begin, end, sums[p])) short_read = true;
    });
  });
  if (short_read) {
    throw BadZipFile("Truncated file header or data for entry " + py_quote(names_[index]));
  }
  uLong whole = sums[0];
  for (size_t p = 1; p < pieces; ++p) {
    whole =
        crc32_combine(whole, sums[p], static_cast<z_off_t>(std::min(kPiece, size - p * kPiece)));
  }
  if (whole != crc) throw BadZipFile("Bad CRC-32 for file " + py_quote(names_[index]));
}

std::string ZipReader::read(size_t index) const { return read(index, nullptr); }

std::string ZipReader::read(size_t index,
                            const std::function<void(const ZipEntryInfo&)>& admit) const {
  const ZipEntryInfo record = info(index);  // before the entry holds the archive's lock
  if (reads_in_pieces(record)) {
    const uint64_t at = open_entry(index).data_at_;  // every check of an opened entry
    if (admit) admit(record);
    std::string out(static_cast<size_t>(record.size), '\0');
    read_pieces(index, at, out.data(), out.size(), record.crc);
    return out;
  }
  ZipEntry entry = open_entry(index);
  if (admit) admit(record);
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

EntryBytes ZipReader::read_buffer(size_t index,
                                  const std::function<void(const ZipEntryInfo&)>& admit) const {
  const ZipEntryInfo record = info(index);
  EntryBytes out;
  if (reads_in_pieces(record)) {
    const uint64_t at = open_entry(index).data_at_;
    if (admit) admit(record);
    out.size = static_cast<size_t>(record.size);
    out.data = std::make_unique_for_overwrite<char[]>(out.size);
    read_pieces(index, at, out.data.get(), out.size, record.crc);
    return out;
  }
  const std::string bytes = read(index, admit);
  out.size = bytes.size();
  out.data = std::make_unique_for_overwrite<char[]>(std::max<size_t>(out.size, 1));
  std::memcpy(out.data.get(), bytes.data(), bytes.size());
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
                   const ZipEntryInfo& info, std::string name, uint64_t data_at)
    : reader_(reader),
      lock_(std::move(lock)),
      file_(file),
      size_(info.size),
      stored_(info.stored),
      data_at_(data_at),
      name_(std::move(name)) {}

ZipEntry::ZipEntry(ZipEntry&& other) noexcept
    : reader_(other.reader_),
      lock_(std::move(other.lock_)),
      file_(other.file_),
      size_(other.size_),
      stored_(other.stored_),
      data_at_(other.data_at_),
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

// The file libzip writes the archive into: opened by us at the final name, so libzip makes no
// temporary of its own. libzip seeks back to complete local headers, so writes are positional.
struct ZipWriter::Sink {
  std::string path;
  int fd = -1;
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

  static zip_int64_t callback(void* ud, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* s = static_cast<Sink*>(ud);
    switch (cmd) {
      case ZIP_SOURCE_STAT:
        // No archive to read: libzip starts a new one.
        zip_error_set(&s->error, ZIP_ER_READ, ENOENT);
        return -1;
      case ZIP_SOURCE_OPEN:
      case ZIP_SOURCE_CLOSE:
      case ZIP_SOURCE_FREE:
      case ZIP_SOURCE_COMMIT_WRITE:
      case ZIP_SOURCE_ROLLBACK_WRITE:
        return 0;
      case ZIP_SOURCE_BEGIN_WRITE:
        if (::ftruncate(s->fd, 0) != 0 || ::lseek(s->fd, 0, SEEK_SET) != 0) {
          return s->fail(ZIP_ER_WRITE);
        }
        return 0;
      case ZIP_SOURCE_WRITE: {
        const char* p = static_cast<const char*>(data);
        zip_uint64_t left = len;
        while (left > 0) {
          const ssize_t w = ::write(s->fd, p, left);
          if (w < 0) {
            if (errno == EINTR) continue;
            return s->fail(ZIP_ER_WRITE);
          }
          p += w;
          left -= static_cast<zip_uint64_t>(w);
        }
        return static_cast<zip_int64_t>(len);
      }
      case ZIP_SOURCE_SEEK_WRITE: {
        auto* args = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, len, &s->error);
        if (args == nullptr) return -1;
        if (::lseek(s->fd, static_cast<off_t>(args->offset), args->whence) < 0) {
          return s->fail(ZIP_ER_SEEK);
        }
        return 0;
      }
      case ZIP_SOURCE_REMOVE:  // an archive without entries is no file, as libzip has it
        if (::unlink(s->path.c_str()) != 0 && errno != ENOENT) return s->fail(ZIP_ER_REMOVE);
        return 0;
      case ZIP_SOURCE_TELL_WRITE: {
        const off_t at = ::lseek(s->fd, 0, SEEK_CUR);
        if (at < 0) return s->fail(ZIP_ER_TELL);
        return static_cast<zip_int64_t>(at);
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

ZipWriter::ZipWriter(const std::filesystem::path& path) : path_(path), sink_(new Sink) {
  sink_->path = path.string();
  sink_->fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (sink_->fd < 0) throw_os_error(errno, path.string());
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* zs = zip_source_function_create(&Sink::callback, sink_.get(), &err);
  if (zs != nullptr) {
    za_ = zip_open_from_source(zs, ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (za_ == nullptr) zip_source_free(zs);
  }
  if (za_ == nullptr) {
    const std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    ::unlink(path.c_str());
    throw OSError(text + ": " + py_quote(path.string()));
  }
  zip_error_fini(&err);
}

ZipWriter::~ZipWriter() {
  if (za_ != nullptr) {
    zip_discard(za_);
    ::unlink(path_.c_str());
  }
}

void ZipWriter::add(const std::string& name, ByteView data) {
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
  if (::close(sink_->fd) != 0) {
    sink_->fd = -1;
    throw_os_error(errno, path_.string());
  }
  sink_->fd = -1;
}

}  // namespace zema::format
