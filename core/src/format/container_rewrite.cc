#include "zema/format/container_rewrite.h"

#include <fcntl.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "zema/base/error.h"
#include "zema/base/le.h"
#include "zema/format/container_writer.h"
#include "zema/format/zip_archive.h"

namespace zema::format {

namespace rewrite_detail {

uint64_t copy_file_bytes(int in, uint64_t offset, int out, uint64_t len, const std::string& what,
                         bool in_kernel) {
  constexpr uint64_t kSlice = uint64_t{1} << 30;
  uint64_t done = 0;
  auto at = static_cast<off64_t>(offset);
  while (in_kernel && done < len) {
    const ssize_t n = ::copy_file_range(in, &at, out, nullptr,
                                        static_cast<size_t>(std::min(len - done, kSlice)), 0);
    if (n > 0) {
      done += static_cast<uint64_t>(n);
    } else if (n == 0) {
      return done;
    } else if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
      in_kernel = false;  // this pair of file systems cannot: the rest goes through a buffer
    } else if (errno != EINTR) {
      throw_os_error(errno, what);
    }
  }
  if (done == len) return done;
  constexpr size_t kBuffer = size_t{1} << 20;
  std::unique_ptr<char[]> buf(new char[kBuffer]);
  while (done < len) {
    const ssize_t r =
        ::pread(in, buf.get(), static_cast<size_t>(std::min<uint64_t>(len - done, kBuffer)), at);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno, what);
    }
    if (r == 0) break;
    for (ssize_t w = 0; w < r;) {
      const ssize_t n = ::write(out, buf.get() + w, static_cast<size_t>(r - w));
      if (n < 0) {
        if (errno == EINTR) continue;
        throw_os_error(errno, what);
      }
      w += n;
    }
    at += r;
    done += static_cast<uint64_t>(r);
  }
  return done;
}

namespace {

constexpr uint32_t kMax32 = 0xFFFFFFFFu;
constexpr size_t kRecord = 46;  // fixed part of a central directory record

void put16_at(std::string& s, size_t pos, uint16_t v) {
  s[pos] = static_cast<char>(v & 0xFF);
  s[pos + 1] = static_cast<char>(v >> 8);
}
void put32_at(std::string& s, size_t pos, uint32_t v) {
  put16_at(s, pos, static_cast<uint16_t>(v & 0xFFFF));
  put16_at(s, pos + 2, static_cast<uint16_t>(v >> 16));
}
void put64_at(std::string& s, size_t pos, uint64_t v) {
  put32_at(s, pos, static_cast<uint32_t>(v & kMax32));
  put32_at(s, pos + 4, static_cast<uint32_t>(v >> 32));
}

}  // namespace

std::string relocated_record(std::string record, uint64_t offset) {
  const std::string_view r = record;
  const size_t name_len = read_u16_le(r, 28, "central directory record");
  const size_t extra_len = read_u16_le(r, 30, "central directory record");
  const bool wide_offset = read_u32_le(r, 42, "central directory record") == kMax32;
  if (!wide_offset && offset < kMax32) {
    put32_at(record, 42, static_cast<uint32_t>(offset));
    return record;
  }
  // The Zip64 field holds the 64-bit values of the fixed fields that read 0xFFFFFFFF, in the
  // order uncompressed size, compressed size, offset, disk.
  const size_t extra = kRecord + name_len;
  const size_t extra_end = extra + extra_len;
  if (record.size() < extra_end) throw BadZipFile("Truncated central directory");
  size_t grow_at = extra_end;
  std::string grown;
  size_t field_len_at = 0;
  for (size_t e = extra; e + 4 <= extra_end;) {
    const uint16_t id = read_u16_le(r, e);
    const size_t len = read_u16_le(r, e + 2);
    if (extra_end - e - 4 < len) break;
    if (id == 1) {
      size_t q = e + 4;
      if (read_u32_le(r, 24) == kMax32) q += 8;
      if (read_u32_le(r, 20) == kMax32) q += 8;
      if (wide_offset) {
        if (q + 8 > e + 4 + len) throw BadZipFile("Corrupt Zip64 extra field in central directory");
        put64_at(record, q, offset);
        return record;
      }
      if (q > e + 4 + len) throw BadZipFile("Corrupt Zip64 extra field in central directory");
      grow_at = q;
      field_len_at = e + 2;
      break;
    }
    e += 4 + len;
  }
  if (wide_offset) throw BadZipFile("Corrupt Zip64 extra field in central directory");
  if (field_len_at == 0) {  // no Zip64 field yet: a new one of the offset alone
    append_u16_le(grown, 1);
    append_u16_le(grown, 8);
  }
  append_u64_le(grown, offset);
  if (extra_len + grown.size() > 0xFFFF ||
      (field_len_at != 0 && read_u16_le(r, field_len_at) + size_t{8} > 0xFFFF)) {
    throw ValueError(
        "the directory record of entry " + py_quote(std::string(r.substr(kRecord, name_len))) +
        " has no room for an offset past 4 GiB; extract the archive and write it anew");
  }
  if (field_len_at != 0) {
    put16_at(record, field_len_at, static_cast<uint16_t>(read_u16_le(r, field_len_at) + 8));
  }
  const auto new_extra_len = static_cast<uint16_t>(extra_len + grown.size());
  record.insert(grow_at, grown);
  put16_at(record, 30, new_extra_len);
  put32_at(record, 42, kMax32);
  if (read_u16_le(std::string_view(record), 6) < 45) put16_at(record, 6, 45);  // Zip64 needs 4.5
  return record;
}

}  // namespace rewrite_detail

namespace {

namespace fs = std::filesystem;
using rewrite_detail::copy_file_bytes;
using rewrite_detail::relocated_record;

constexpr uint64_t kLocalHeader = 30;
constexpr uint32_t kMax32 = 0xFFFFFFFFu;
constexpr uint16_t kDescriptorFlag = 0x0008;
constexpr uint16_t kUtf8Flag = 0x0800;

// The new archive, written front to back: headers and the directory gather in a buffer,
// entry bytes go from file to file.
class Output {
 public:
  Output(int fd, std::string what) : fd_(fd), what_(std::move(what)) {}

  uint64_t position() const { return written_ + pending_.size(); }

  void append(std::string_view bytes) {
    pending_.append(bytes);
    if (pending_.size() >= kBuffer) flush();
  }
  void write(ByteView bytes) {
    flush();
    write_all(bytes.data(), bytes.size());
  }
  // Copies `len` bytes at `offset` of `in`; false when `in` ends first.
  bool copy(int in, uint64_t offset, uint64_t len) {
    flush();
    const uint64_t got = copy_file_bytes(in, offset, fd_, len, what_);
    written_ += got;
    return got == len;
  }
  void flush() {
    std::string out;
    out.swap(pending_);
    write_all(out.data(), out.size());
  }

 private:
  static constexpr size_t kBuffer = size_t{1} << 20;

  void write_all(const char* p, size_t len) {
    while (len > 0) {
      const ssize_t w = ::write(fd_, p, len);
      if (w < 0) {
        if (errno == EINTR) continue;
        throw_os_error(errno, what_);
      }
      p += w;
      len -= static_cast<size_t>(w);
      written_ += static_cast<uint64_t>(w);
    }
  }

  int fd_;
  std::string what_;
  uint64_t written_ = 0;
  std::string pending_;
};

// The container as the ZIP layer's checked reader, and the descriptor of the very file read.
class Source {
 public:
  explicit Source(const fs::path& path)
      : bytes_(open_file_source(path)), zip_(std::make_unique<ZipReader>(bytes_)) {}
  const ZipReader& zip() const { return *zip_; }
  int fd() const { return bytes_->file_descriptor(); }
  // Releases every handle on the file.
  void close() {
    zip_.reset();
    bytes_.reset();
  }

 private:
  std::shared_ptr<ByteSource> bytes_;
  std::unique_ptr<ZipReader> zip_;
};

void pread_exact(int fd, void* buf, size_t n, uint64_t offset, const std::string& shown) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r =
        ::pread(fd, static_cast<char*>(buf) + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw_os_error(errno, shown);
    if (r == 0) throw BadZipFile("Truncated file header for entry " + py_quote(shown));
    got += static_cast<size_t>(r);
  }
}

// Where entry `i`'s bytes lie in the source file: its local header, data and, when its flags
// say one follows, its data descriptor (an optional signature, the CRC and both sizes, 64-bit
// when the local header carries a Zip64 field). REQUIRES: the entry passed open_entry.
struct Span {
  uint64_t from = 0;
  uint64_t len = 0;
};
Span entry_span(const ZipReader& zip, int fd, size_t i) {
  const CentralRecord& r = zip.record(i);
  const std::string& shown = zip.names()[i];
  const uint64_t from = zip.leading_bytes() + r.header_offset;
  unsigned char head[kLocalHeader];
  pread_exact(fd, head, sizeof head, from, shown);
  const uint16_t flags = read_u16_le(head, sizeof head, 6);
  const size_t name_len = read_u16_le(head, sizeof head, 26);
  const size_t extra_len = read_u16_le(head, sizeof head, 28);
  uint64_t len = kLocalHeader + name_len + extra_len + r.comp_size;
  if ((flags & kDescriptorFlag) != 0) {
    std::string extra(extra_len, '\0');
    pread_exact(fd, extra.data(), extra_len, from + kLocalHeader + name_len, shown);
    bool wide = false;
    for (size_t e = 0; e + 4 <= extra_len;) {
      const size_t field = read_u16_le(extra, e + 2);
      wide |= read_u16_le(extra, e) == 1;
      e += 4 + field;
    }
    // The entry's bytes may not run into the next entry's (open_entry checked its data).
    const uint64_t room = zip.span_end(i) - r.header_offset - len;
    unsigned char sig[4] = {};
    uint64_t descriptor = wide ? 20 : 12;
    if (room >= 4) {
      pread_exact(fd, sig, 4, from + len, shown);
      if (std::memcmp(sig, "PK\7\10", 4) == 0) descriptor += 4;
    }
    len += std::min(descriptor, room);
  }
  return {from, len};
}

// DOS date and time of now, as libzip stores a new entry's (local time, 1980 at the earliest).
std::pair<uint16_t, uint16_t> dos_now() {
  const time_t t = ::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  if (tm.tm_year < 80) tm.tm_year = 80;
  const auto date =
      static_cast<uint16_t>(((tm.tm_year - 80) << 9) + ((tm.tm_mon + 1) << 5) + tm.tm_mday);
  const auto time = static_cast<uint16_t>((tm.tm_hour << 11) + (tm.tm_min << 5) + (tm.tm_sec >> 1));
  return {date, time};
}

// The local header and the directory record of a new stored entry `name` at `offset`.
std::pair<std::string, std::string> new_entry(std::string_view name, ByteView data,
                                              uint64_t offset) {
  const uint64_t size = data.size();
  const bool wide_size = size >= kMax32;
  const bool wide_offset = offset >= kMax32;
  bool ascii = true;
  for (unsigned char c : name) ascii &= c < 0x80;
  const uint16_t flags = ascii ? 0 : kUtf8Flag;
  // lzma's CRC-32 is the ZIP one (the same polynomial and conditioning).
  const uint32_t crc = lzma_crc32(reinterpret_cast<const uint8_t*>(data.data()), data.size(), 0);
  const auto [date, time] = dos_now();
  const uint16_t version = wide_size || wide_offset ? 45 : 10;
  const uint32_t size32 = wide_size ? kMax32 : static_cast<uint32_t>(size);

  std::string local;
  append_u32_le(local, 0x04034B50);
  append_u16_le(local, version);
  append_u16_le(local, flags);
  append_u16_le(local, 0);  // stored
  append_u16_le(local, time);
  append_u16_le(local, date);
  append_u32_le(local, crc);
  append_u32_le(local, size32);
  append_u32_le(local, size32);
  append_u16_le(local, static_cast<uint16_t>(name.size()));
  append_u16_le(local, wide_size ? 20 : 0);
  local.append(name);
  if (wide_size) {  // a local Zip64 field holds both sizes
    append_u16_le(local, 1);
    append_u16_le(local, 16);
    append_u64_le(local, size);
    append_u64_le(local, size);
  }

  std::string zip64;
  if (wide_size) {
    append_u64_le(zip64, size);
    append_u64_le(zip64, size);
  }
  if (wide_offset) append_u64_le(zip64, offset);
  std::string central;
  append_u32_le(central, 0x02014B50);
  append_u16_le(central, (3 << 8) | 63);  // made on Unix by a writer of ZIP 6.3, as libzip's
  append_u16_le(central, version);
  append_u16_le(central, flags);
  append_u16_le(central, 0);
  append_u16_le(central, time);
  append_u16_le(central, date);
  append_u32_le(central, crc);
  append_u32_le(central, size32);
  append_u32_le(central, size32);
  append_u16_le(central, static_cast<uint16_t>(name.size()));
  append_u16_le(central, static_cast<uint16_t>(zip64.empty() ? 0 : zip64.size() + 4));
  append_u16_le(central, 0);               // comment
  append_u16_le(central, 0);               // disk
  append_u16_le(central, 0);               // internal attributes
  append_u32_le(central, 0100666u << 16);  // a regular file, as libzip marks new entries
  append_u32_le(central, wide_offset ? kMax32 : static_cast<uint32_t>(offset));
  central.append(name);
  if (!zip64.empty()) {
    append_u16_le(central, 1);
    append_u16_le(central, static_cast<uint16_t>(zip64.size()));
    central += zip64;
  }
  return {std::move(local), std::move(central)};
}

// The end records of a directory of `count` records at `offset`, `size` bytes long: Zip64
// ones ahead of the classic record when a value does not fit it. No archive comment.
std::string end_records(uint64_t count, uint64_t offset, uint64_t size) {
  std::string out;
  if (count >= 0xFFFF || offset >= kMax32 || size >= kMax32) {
    const uint64_t at = offset + size;
    append_u32_le(out, 0x06064B50);
    append_u64_le(out, 44);  // the record's size after this field
    append_u16_le(out, 45);
    append_u16_le(out, 45);
    append_u32_le(out, 0);
    append_u32_le(out, 0);
    append_u64_le(out, count);
    append_u64_le(out, count);
    append_u64_le(out, size);
    append_u64_le(out, offset);
    append_u32_le(out, 0x07064B50);
    append_u32_le(out, 0);
    append_u64_le(out, at);
    append_u32_le(out, 1);
  }
  append_u32_le(out, 0x06054B50);
  append_u16_le(out, 0);
  append_u16_le(out, 0);
  append_u16_le(out, static_cast<uint16_t>(std::min<uint64_t>(count, 0xFFFF)));
  append_u16_le(out, static_cast<uint16_t>(std::min<uint64_t>(count, 0xFFFF)));
  append_u32_le(out, static_cast<uint32_t>(std::min<uint64_t>(size, kMax32)));
  append_u32_le(out, static_cast<uint32_t>(std::min<uint64_t>(offset, kMax32)));
  append_u16_le(out, 0);
  return out;
}

void rewrite(Source& src, const fs::path& path, std::string_view name,
             std::optional<ByteView> sidecar, const RewriteOptions& options) {
  const ZipReader& zip = src.zip();
  const std::vector<std::string>& names = zip.names();
  const std::string shown_path = path.string();

  // Everything kept is checked before the temporary file exists.
  std::vector<size_t> kept;
  std::unordered_set<std::string_view> seen;
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) continue;
    if (!seen.insert(names[i]).second) {
      throw ValueError("entry " + py_quote(names[i]) +
                       " is listed twice in the archive; a rewrite keeps one entry per name, "
                       "so extract the archive and write it anew");
    }
    kept.push_back(i);
  }
  std::vector<Span> spans;
  spans.reserve(kept.size());
  for (size_t i : kept) {
    zip.open_entry(i);  // the hostile-archive checks, before a byte is copied
    spans.push_back(entry_span(zip, src.fd(), i));
  }
  std::string directory(static_cast<size_t>(zip.directory_size()), '\0');
  {
    size_t got = 0;
    while (got < directory.size()) {
      const ssize_t r =
          ::pread(src.fd(), directory.data() + got, directory.size() - got,
                  static_cast<off_t>(zip.leading_bytes() + zip.directory_offset() + got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) throw_os_error(errno, shown_path);
      if (r == 0) throw BadZipFile("Truncated central directory");
      got += static_cast<size_t>(r);
    }
  }

  struct stat st {};
  if (::fstat(src.fd(), &st) != 0) throw_os_error(errno, shown_path);
  TemporarySibling temp(path);
  // The container's permission bits, not the umask's: a shared container stays shared.
  if (::fchmod(temp.fd(), st.st_mode & 07777) != 0) throw_os_error(errno, temp.path().string());
  Output out(temp.fd(), temp.path().string());
  std::string records;
  for (size_t k = 0; k < kept.size();) {
    // A run of entries that lie back to back in the file goes over in one copy.
    const uint64_t from = spans[k].from;
    uint64_t len = 0;
    for (; k < kept.size() && spans[k].from == from + len; ++k) {
      const CentralRecord& r = zip.record(kept[k]);
      records += relocated_record(directory.substr(static_cast<size_t>(r.record_offset),
                                                   static_cast<size_t>(r.record_size)),
                                  out.position() + len);
      len += spans[k].len;
    }
    if (!out.copy(src.fd(), from, len)) {
      throw BadZipFile("the archive " + py_quote(shown_path) + " ends inside its entries");
    }
  }
  uint64_t count = kept.size();
  if (sidecar) {
    auto [local, central] = new_entry(name, *sidecar, out.position());
    out.append(local);
    out.write(*sidecar);
    records += central;
    ++count;
  }
  const uint64_t directory_at = out.position();
  out.append(records);
  out.append(end_records(count, directory_at, records.size()));
  out.flush();
  // No handle of ours stays open on the container when it is replaced.
  src.close();

  if (options.rename) {
    options.rename(temp.path(), path);
    temp.keep();  // moved by the hook: nothing is left to remove
  } else {
    temp.commit(/*overwrite=*/true);
  }
}

}  // namespace

void put_sidecar(const fs::path& path, std::string_view name, ByteView data,
                 const RewriteOptions& options) {
  Source src(path);
  rewrite(src, path, name, data, options);
}

bool remove_sidecar(const fs::path& path, std::string_view name, const RewriteOptions& options) {
  Source src(path);
  if (!src.zip().contains(name)) return false;
  rewrite(src, path, name, std::nullopt, options);
  return true;
}

}  // namespace zema::format
