// The ZIP layer under the container: a random-access ByteSource, a ZipReader over one, and a
// ZipWriter for stored entries. libzip stays behind it.
//
// Ownership: a ZipReader shares its ByteSource and never closes anything it did not open
// (a caller's stream stays open). An Entry borrows its reader and must not outlive it.
// Threads: a ZipReader may be read from several threads at once; every libzip positioning
// and read runs under the reader's one mutex (libzip archives are not thread-safe), and an
// Entry holds that mutex from open to destruction; a large stored entry of a source that
// takes concurrent reads is read past libzip, through the source alone, without the mutex.
// close() may not race reads. A ZipWriter belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zema/base/bytes.h"

typedef struct zip zip_t;
typedef struct zip_file zip_file_t;

namespace zema::format {

// Random-access bytes. REQUIRES: size() stays fixed while a reader uses the source.
// Implementations may throw anything; readers pass the exception on unchanged.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual uint64_t size() = 0;
  // Reads up to n bytes at offset into buf; returns the count, 0 at or past the end.
  virtual size_t read_at(uint64_t offset, void* buf, size_t n) = 0;
  // The open file's descriptor, so that its status describes the very file being read; -1
  // when the bytes are not a file's.
  virtual int file_descriptor() const { return -1; }
  // Whether read_at may be called from several threads at once.
  virtual bool concurrent_reads() const { return false; }
};

// A regular file read with pread. Throws the OSError family with Python's wording for
// `path` as given (missing file, folder, permission), and FileNotFoundError "<path> is not a
// regular file; ..." for anything else (a FIFO, a device), without waiting on it.
std::shared_ptr<ByteSource> open_file_source(const std::filesystem::path& path);

// What the central directory records of one entry.
struct ZipEntryInfo {
  uint64_t size = 0;       // uncompressed size
  uint64_t comp_size = 0;  // stored bytes
  uint32_t crc = 0;        // CRC-32 of the uncompressed bytes
  bool stored = true;      // ZIP stored method (no compression)
};

// A whole entry's bytes in a buffer of their own that is never zero-filled first.
struct EntryBytes {
  std::unique_ptr<char[]> data;
  size_t size = 0;
  ByteView view() const { return {data.get(), size}; }
};

class ZipReader;

// Sequential reader of one entry; holds the archive lock while it lives.
class ZipEntry {
 public:
  ZipEntry(ZipEntry&& other) noexcept;
  ZipEntry& operator=(ZipEntry&&) = delete;
  ~ZipEntry();

  uint64_t size() const { return size_; }
  // Reads up to n bytes; fewer only at the end of the entry (capped at the recorded size).
  size_t read(void* buf, size_t n);
  // Moves to an absolute offset of the entry; at or past the end, reads return 0.
  void seek(uint64_t offset);

 private:
  friend class ZipReader;
  ZipEntry(const ZipReader* reader, std::unique_lock<std::mutex> lock, zip_file_t* file,
           const ZipEntryInfo& info, std::string name, uint64_t data_at);
  void skip(uint64_t n);  // compressed entries cannot seek: decode and drop

  const ZipReader* reader_;
  std::unique_lock<std::mutex> lock_;
  zip_file_t* file_;
  uint64_t size_;
  bool stored_;
  uint64_t data_at_;       // where the entry's bytes begin in the source
  uint64_t pos_ = 0;       // logical position (may lie past the end)
  uint64_t file_pos_ = 0;  // where libzip's stream is
  std::string name_;
};

// One central directory record as stored: where its local header lies and its stored size.
struct CentralRecord {
  uint64_t header_offset = 0;  // local header, from where the archive begins
  uint64_t comp_size = 0;
  std::string raw_name;        // the name's bytes, undecoded
  uint64_t record_offset = 0;  // the record itself, from where the directory begins
  uint64_t record_size = 0;    // its fixed part, name, extra field and comment
};

// A ZIP archive opened for reading. An archive with leading data ahead of its first entry
// opens too (offsets are taken relative to where the archive really begins), as Python's
// zipfile does. Entry names are decoded as the ZIP APPNOTE says (UTF-8 when flagged,
// CP437 otherwise) and compared exactly.
// Every entry must own its bytes: when an entry is opened, a local header whose name differs
// from its directory record, or whose header and data run into the next entry (the same data
// listed many times is a ZIP bomb's shape), is a BadZipFile, as in Python's zipfile.
class ZipReader {
 public:
  // Throws BadZipFile when the bytes are not a ZIP archive.
  explicit ZipReader(std::shared_ptr<ByteSource> source);
  static std::unique_ptr<ZipReader> open(const std::filesystem::path& path);
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;
  ~ZipReader();

  // Entry names in central-directory order; duplicates kept.
  const std::vector<std::string>& names() const { return names_; }
  bool contains(std::string_view name) const { return find(name).has_value(); }
  // Index of an entry; the last one of a name listed twice, as zipfile does.
  std::optional<size_t> find(std::string_view name) const;
  ZipEntryInfo info(size_t index) const;
  // Bytes of the archive, leading data included.
  uint64_t archive_size() const { return archive_size_; }

  // The layout the directory records, for copying entries as their stored bytes: the leading
  // data's length, the directory's place (from where the archive begins), each entry's record
  // and where its bytes must end (from where the archive begins).
  uint64_t leading_bytes() const;
  uint64_t directory_offset() const { return cd_offset_; }
  uint64_t directory_size() const { return cd_size_; }
  const CentralRecord& record(size_t index) const { return records_.at(index); }
  uint64_t span_end(size_t index) const { return span_end_.at(index); }

  // The whole entry, checked against the size the directory records before anything is
  // allocated. Throws BadZipFile on damage (CRC, truncation, unsupported method).
  // A large stored entry of a source that takes concurrent reads is read straight from the
  // source in pieces on TBB's threads, each summed while it is in cache and the sums
  // combined; the bytes and the errors are those of a sequential read.
  std::string read(size_t index) const;
  // The same, calling `admit` with the entry's record once its header is checked and before
  // anything is allocated; what `admit` throws passes on and nothing is read.
  std::string read(size_t index, const std::function<void(const ZipEntryInfo&)>& admit) const;
  // The same bytes into a buffer that is written once (no zero fill ahead of the read), with
  // `admit` called as read calls it.
  EntryBytes read_buffer(size_t index,
                         const std::function<void(const ZipEntryInfo&)>& admit = nullptr) const;
  // Streams the entry to `sink` in blocks of at most 1 MiB, never buffering it whole.
  void read_to(size_t index, const std::function<void(const char*, size_t)>& sink) const;
  ZipEntry open_entry(size_t index) const;

  // Throws KeyError with zipfile's "There is no item named 'x' in the archive".
  size_t require(std::string_view name) const;

  // Releases the archive; later reads throw ValueError. Never fails; repeatable.
  void close() noexcept;
  bool closed() const;

 private:
  friend class ZipEntry;
  struct SourceContext;
  void open_from(std::shared_ptr<ByteSource> source);
  [[noreturn]] void fail(const std::string& what, int zip_err, const std::string& detail) const;
  void check_open() const;
  void compute_spans(uint64_t cd_offset);
  // Returns where the entry's bytes begin, from where the archive begins.
  uint64_t check_local_header(size_t index) const;
  bool reads_in_pieces(const ZipEntryInfo& info) const;
  void read_pieces(size_t index, uint64_t at, char* out, size_t size, uint32_t crc) const;

  mutable std::mutex mu_;
  std::unique_ptr<SourceContext> ctx_;
  zip_t* za_ = nullptr;
  uint64_t archive_size_ = 0;
  uint64_t cd_offset_ = 0;
  uint64_t cd_size_ = 0;
  std::vector<std::string> names_;
  std::unordered_map<std::string, size_t> index_;
  std::vector<CentralRecord> records_;  // parallel to names_
  std::vector<uint64_t> span_end_;      // where each entry's bytes must end: the next local
                                        // header by offset, or the central directory
};

// Writes a new archive of stored entries at `path`, which it creates (replacing a file of
// that name) and writes itself: libzip's own "<path>.XXXXXX" temporary is never made, so an
// interrupted write leaves nothing but `path`. Names are stored as UTF-8; times are fixed at
// 1980-01-01 00:00 and attributes at a regular 0644 file so the same input gives the same
// bytes. Zip64 records are written where sizes, offsets or the entry count need them.
class ZipWriter {
 public:
  explicit ZipWriter(const std::filesystem::path& path);
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;
  // Removes the file unless close() ran.
  ~ZipWriter();

  // REQUIRES: `data` stays valid until close(). Throws ValueError for a name already added.
  void add(const std::string& name, ByteView data);
  // Same, keeping its own copy of `data`.
  void add_owned(const std::string& name, std::string data);
  // Writes the archive. Throws OSError on I/O failure.
  void close();

 private:
  struct Sink;
  std::filesystem::path path_;
  std::unique_ptr<Sink> sink_;
  zip_t* za_ = nullptr;
  std::vector<std::unique_ptr<std::string>> owned_;
};

}  // namespace zema::format
