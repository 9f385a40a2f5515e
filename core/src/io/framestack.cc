/*
 * Turns a folder of TIFF rasters into one NPY file per image plus a metadata file, and builds and
 * parses the NPY headers that takes. The conversion scans the folder, holds every source to the
 * signature of the first, and for each one either keeps the existing frame or writes a new one.
 * Pixels go through a shared mapping into a temporary, which is renamed into place once synced.
 * The metadata is written after the last frame, and the source stamps in it let a later run decide
 * which frames it may skip.
 */
#include "zema/io/framestack.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>

#include "zema/base/error.h"
#include "zema/base/output.h"
#include "zema/base/progress.h"
#include "zema/base/resources.h"
#include "zema/io/inputscan.h"
#include "zema/io/raster.h"
#include "zema/io/raster_signature.h"

namespace zema::io {
namespace {

namespace fs = std::filesystem;

// numpy name -> NPY type description in this machine's (little-endian) byte order.
std::optional<std::string> npy_descr(const std::string& dtype) {
  // Types missing here cannot be written, though some of them, such as float16 and bool, are
  // recognized when reading. Single-byte types carry '|' because byte order means nothing for
  // them.
  static const std::map<std::string, std::string> table = {
      {"uint8", "|u1"},   {"int8", "|i1"},    {"uint16", "<u2"},    {"int16", "<i2"},
      {"uint32", "<u4"},  {"int32", "<i4"},   {"uint64", "<u8"},    {"int64", "<i8"},
      {"float32", "<f4"}, {"float64", "<f8"}, {"complex64", "<c8"}, {"complex128", "<c16"}};
  const auto it = table.find(dtype);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

// Inverse lookup for reading. The optional order mark is cut off first, so "<u2" and "u2" both
// give uint16. Unknown or too short descriptions give nullopt.
std::optional<std::string> dtype_of_descr(std::string descr) {
  if (descr.size() < 2) return std::nullopt;
  if (descr[0] == '<' || descr[0] == '>' || descr[0] == '|' || descr[0] == '=') descr = descr.substr(1);
  static const std::map<std::string, std::string> table = {
      {"u1", "uint8"},   {"i1", "int8"},    {"u2", "uint16"},    {"i2", "int16"},
      {"u4", "uint32"},  {"i4", "int32"},   {"u8", "uint64"},    {"i8", "int64"},
      {"f2", "float16"}, {"f4", "float32"}, {"f8", "float64"},   {"c8", "complex64"},
      {"c16", "complex128"}, {"b1", "bool"}};
  const auto it = table.find(descr);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

// Bytes per element, taken from the digits after the two-character prefix: "<c16" gives 16. The
// dtype must be in the table of npy_descr, since the result is dereferenced unchecked; callers
// build the header first, which throws for any other type.
int64_t element_size(const std::string& dtype) {
  const std::string d = *npy_descr(dtype);
  return std::stoll(d.substr(2));
}

std::string iso_text(format::TimePoint t) {
  using namespace std::chrono;
  // Rounding down instead of toward zero keeps the time of day non-negative for dates before 1970.
  const sys_days day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<microseconds> hms{t - day};
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02ld:%02ld:%02ld",
                        static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                        static_cast<unsigned>(ymd.day()), static_cast<long>(hms.hours().count()),
                        static_cast<long>(hms.minutes().count()),
                        static_cast<long>(hms.seconds().count()));
  // Whole seconds get no fraction; otherwise it is padded to six digits, so half a second ends in
  // ".500000".
  if (hms.subseconds().count() != 0) {
    std::snprintf(buf + n, sizeof buf - n, ".%06ld", static_cast<long>(hms.subseconds().count()));
  }
  return buf;
}

// What a source file looked like when its frame was written.
struct SourceStamp {
  std::string source_file;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  // A frame is reused only if name, size and modification time all match; a change in any one of
  // them causes a new conversion.
  bool operator==(const SourceStamp&) const = default;
};

// Keeps just the file name, so moving the source folder does not by itself invalidate the frames.
// The time is folded into nanoseconds: 2 s and 5 ns become 2000000005.
SourceStamp stamp_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw_os_error(errno, path);
  return {fs::path(path).filename().string(), static_cast<int64_t>(st.st_size),
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// The stamps recorded by the last completed conversion into `dir`, by NPY file name.
std::map<std::string, SourceStamp> recorded_stamps(const fs::path& dir) {
  std::map<std::string, SourceStamp> out;
  std::ifstream in(dir / kMetadataFilename, std::ios::binary);
  // No metadata means no stamps, and without a stamp no frame is reused.
  if (!in) return out;
  std::ostringstream text;
  text << in.rdbuf();
  try {
    const Json meta = parse_json(text.str());
    if (!meta.is_object() || !meta.contains("frames") || !meta["frames"].is_array()) return out;
    for (const auto& f : meta["frames"]) {
      // An entry lacking a stamp field, or holding one of the wrong type, is passed over alone;
      // the other entries still count.
      if (!f.is_object() || !f.contains("file") || !f["file"].is_string() ||
          !f.contains("source_file") || !f["source_file"].is_string() ||
          !f.contains("source_size") || !f["source_size"].is_number_integer() ||
          !f.contains("source_mtime_ns") || !f["source_mtime_ns"].is_number_integer()) {
        continue;
      }
      out[f["file"].get<std::string>()] = {f["source_file"].get<std::string>(),
                                           f["source_size"].get<int64_t>(),
                                           f["source_mtime_ns"].get<int64_t>()};
    }
  } catch (const Error&) {
    out.clear();  // an unreadable record proves nothing: every frame is converted again
  }
  return out;
}

// A file that is already gone counts as success; any other failure throws.
void remove_if_present(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw_os_error(errno, path);
}

// Both paths lie in the same folder here, so the rename replaces the target in one step and a
// reader sees either the old file or the new one.
void replace_file(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) throw_os_error(errno, to);
}

// The ENOMEM of a mapping of `bytes`, with the size and, where one is set, the address-space
// limit in numbers: the usual cause of ENOMEM for a file mapping.
[[noreturn]] void throw_map_refused(const std::string& tif, uint64_t bytes) {
  const int err = ENOMEM;
  std::string why = "which the system refused with no address-space limit set";
  struct rlimit lim {};
  // The wording changes only when a finite limit is set; otherwise the message says that there is
  // none.
  if (::getrlimit(RLIMIT_AS, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    why = fmt::format("but the address-space limit (RLIMIT_AS) of {} leaves {}",
                      byte_size_text(static_cast<uint64_t>(lim.rlim_cur)),
                      byte_size_text(memory_budget().address_space.value_or(0)));
  }
  throw OSError(fmt::format(
      "[Errno {}] {}: the NPY frame of {} is mapped whole while it is written, which needs {} "
      "of address space, {}; raise the limit (ulimit -v) or convert where none is set",
      err, std::strerror(err), py_quote(tif), byte_size_text(bytes), why));
}

// Writes the frame as a fresh NPY file at `part`, the pixels read straight into its mapping.
void write_frame(const Raster& r, const RasterSignature& sig, const std::string& part,
                 const std::string& tif) {
  // Throws for a type NPY cannot hold before any file is created. For 100 x 200 x 3 uint16 the
  // header is 128 bytes and the pixels 120000, so the file is 120128 bytes long.
  const std::string header = npy_header(sig.dtype, {sig.height, sig.width, sig.count});
  const int64_t nbytes = sig.height * sig.width * sig.count * element_size(sig.dtype);
  const int64_t total = static_cast<int64_t>(header.size()) + nbytes;
  const int fd = ::open(part.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw_os_error(errno, part);
  // Closes the descriptor on every exit, including the throws below. Being declared before the
  // unmapper, it runs after it.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // The file must have its full length before it is written through the mapping: touching pages
  // beyond its end would raise SIGBUS.
  if (::ftruncate(fd, total) != 0) throw_os_error(errno, part);
  void* map = ::mmap(nullptr, static_cast<size_t>(total), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    if (errno == ENOMEM) throw_map_refused(tif, static_cast<uint64_t>(total));
    throw_os_error(errno, part);
  }
  struct Unmapper {
    void* p;
    size_t n;
    ~Unmapper() { ::munmap(p, n); }
  } unmapper{map, static_cast<size_t>(total)};
  std::memcpy(map, header.data(), header.size());
  if (nbytes > 0) r.read_all_hwc(static_cast<char*>(map) + header.size());
  // Waits for the data to reach the file, so that a write error surfaces here, before the caller
  // renames the temporary over the target.
  if (::msync(map, static_cast<size_t>(total), MS_SYNC) != 0) throw_os_error(errno, part);
}

// Refuses a series the output's file system cannot hold, before its first byte is written.
// Every frame has the first one's size (or the conversion stops at it). Frames not there yet
// stay; one that is there is at most rewritten through its temporary, which needs room for
// one more frame until the rename frees the old one.
void require_series_space(const fs::path& source, const fs::path& destination,
                          const std::vector<std::string>& names, const RasterSignature& first) {
  const std::string header = npy_header(first.dtype, {first.height, first.width, first.count});
  // 128-bit arithmetic keeps a huge raster from wrapping to a small number that would pass the
  // check; the total is clamped to 64 bits below.
  const unsigned __int128 frame =
      static_cast<unsigned __int128>(first.height) * static_cast<uint64_t>(first.width) *
          static_cast<uint64_t>(first.count) * static_cast<uint64_t>(element_size(first.dtype)) +
      header.size();
  uint64_t absent = 0, present = 0;
  std::error_code ec;
  for (const auto& name : names) {
    // The link itself is examined, so a dangling symlink counts as present. A name that cannot be
    // examined counts as absent, which never lowers the estimate.
    ++(fs::exists(fs::symlink_status(destination / name, ec)) ? present : absent);
  }
  // With 10 names of which 4 exist, this asks for 6 new frames plus one temporary, 7 in all; if
  // all 10 exist, for one.
  const unsigned __int128 need = frame * (absent + (present > 0 ? 1 : 0));
  const uint64_t bytes = need > std::numeric_limits<uint64_t>::max()
                             ? std::numeric_limits<uint64_t>::max()
                             : static_cast<uint64_t>(need);
  require_free_space(
      destination.string(),
      fmt::format("the NPY series of {} ({} frame(s) of {} x {} x {} {})", source.string(),
                  names.size(), first.height, first.width, first.count, first.dtype),
      bytes, "free space there or choose another output_folder");
}

}  // namespace

// JSON has no NaN either, so it is stored as the string "NaN"; a missing value becomes null.
Json json_nodata(const std::optional<double>& value) {
  if (!value) return nullptr;
  if (std::isnan(*value)) return "NaN";
  if (std::isinf(*value)) {
    throw ValueError("nodata value " + std::string(*value > 0 ? "inf" : "-inf") +
                     " cannot be stored in metadata.json (JSON has no infinity)");
  }
  return *value;
}

std::string npy_header(const std::string& dtype, const std::vector<int64_t>& shape) {
  const auto descr = npy_descr(dtype);
  if (!descr) throw ValueError("data type " + dtype + " cannot be stored as an NPY frame");
  std::string dict = "{'descr': '" + *descr + "', 'fortran_order': False, 'shape': (";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) dict += ", ";
    dict += std::to_string(shape[i]);
  }
  // A one-element Python tuple needs its trailing comma: (5,) against (3, 4, 2).
  dict += shape.size() == 1 ? ",), }" : "), }";
  // Magic, version 1.0 and a 2-byte length, then the dict padded so data starts 64-aligned.
  const size_t fixed = 10;
  // The extra 1 is the closing newline. For float32 and shape 3 x 4 x 2 the dict has 62
  // characters: 10 + 62 + 1 = 73 rounds up to 128, so 55 spaces are added and the stored length is
  // 118.
  size_t padded = fixed + dict.size() + 1;
  padded = (padded + 63) / 64 * 64;
  dict.append(padded - fixed - dict.size() - 1, ' ');
  dict += '\n';
  // The explicit length 8 is needed because the literal holds a zero byte, at which a plain C
  // string would end.
  std::string out("\x93NUMPY\x01\x00", 8);
  out += static_cast<char>(dict.size() & 0xff);
  out += static_cast<char>((dict.size() >> 8) & 0xff);
  return out + dict;
}

// Reads type and shape by searching the header text for its keys, without a full Python parser.
// Every failure gives nullopt, so the caller cannot tell a missing file from a damaged one.
std::optional<NpyInfo> read_npy_info(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::error_code ec;
  // Opening a directory as a stream can succeed, so the file kind is checked separately.
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  char magic[8];
  if (!in.read(magic, 8) || std::memcmp(magic, "\x93NUMPY", 6) != 0) return std::nullopt;
  const int major = static_cast<unsigned char>(magic[6]);
  uint64_t len = 0;
  // Version 1 stores the header length in 2 bytes, versions 2 and 3 in 4, all little-endian.
  size_t len_bytes = major == 1 ? 2 : (major == 2 || major == 3) ? 4 : 0;
  if (len_bytes == 0) return std::nullopt;
  unsigned char lb[4] = {0, 0, 0, 0};
  if (!in.read(reinterpret_cast<char*>(lb), static_cast<std::streamsize>(len_bytes))) return std::nullopt;
  for (size_t i = 0; i < len_bytes; ++i) len |= static_cast<uint64_t>(lb[i]) << (8 * i);
  // Bounds the allocation below when a damaged file claims an enormous header.
  if (len > (1u << 20)) return std::nullopt;
  std::string dict(len, '\0');
  if (!in.read(dict.data(), static_cast<std::streamsize>(len))) return std::nullopt;

  NpyInfo info;
  const size_t d = dict.find("'descr':");
  const size_t s = dict.find("'shape':");
  if (d == std::string::npos || s == std::string::npos) return std::nullopt;
  // Skips the 8 characters of the key, so the next quote opens the value.
  const size_t q1 = dict.find('\'', d + 8);
  const size_t q2 = q1 == std::string::npos ? q1 : dict.find('\'', q1 + 1);
  if (q2 == std::string::npos) return std::nullopt;
  const auto dtype = dtype_of_descr(dict.substr(q1 + 1, q2 - q1 - 1));
  if (!dtype) return std::nullopt;
  info.dtype = *dtype;
  const size_t p1 = dict.find('(', s);
  const size_t p2 = p1 == std::string::npos ? p1 : dict.find(')', p1);
  if (p2 == std::string::npos) return std::nullopt;
  std::stringstream tuple(dict.substr(p1 + 1, p2 - p1 - 1));
  std::string item;
  int64_t count = 1;
  while (std::getline(tuple, item, ',')) {
    const size_t a = item.find_first_not_of(' ');
    // Blank pieces, as left by a comma followed by a space, are not dimensions.
    if (a == std::string::npos) continue;
    try {
      info.shape.push_back(std::stoll(item.substr(a)));
    } catch (const std::exception&) {
      return std::nullopt;
    }
    count *= info.shape.back();
  }
  // A standard reader maps the data: it must all be there.
  const auto size = fs::file_size(path, ec);
  const auto esize = std::stoll(std::string(dict.substr(q1 + 1, q2 - q1 - 1)).substr(2));
  // For the 118-byte dict above, data starts at 6 + 2 + 2 + 118 = 128; 3 x 4 x 2 float32 values
  // add 96, so the file needs at least 224 bytes. A longer file is accepted.
  const uint64_t data_start = 6 + 2 + len_bytes + len;
  if (ec || size < data_start + static_cast<uint64_t>(count * esize)) return std::nullopt;
  return info;
}

std::string convert_tif_folder_to_npy(const std::string& input_folder,
                                      const std::string& output_folder, bool overwrite) {
  std::error_code ec;
  // Resolves links and ".." so that two spellings of one folder compare equal; the weak form also
  // accepts an output folder that does not exist yet.
  const fs::path source = fs::weakly_canonical(fs::absolute(input_folder));
  const fs::path destination = fs::weakly_canonical(fs::absolute(output_folder));
  if (source == destination) throw ValueError("input and output folders must be different");

  const ProbeResult scan = probe(source.string());
  fs::create_directories(destination, ec);
  if (ec) throw_os_error(ec.value(), destination.string());

  const size_t n = scan.input_files.size();
  std::vector<std::string> names;
  std::map<std::string, int> seen;
  for (const auto& f : scan.input_files) {
    names.push_back(path_stem(fs::path(f).filename().string()) + ".npy");
    // Two sources that would share an NPY name stop the conversion before any frame is written,
    // instead of the later one replacing the earlier.
    if (seen[lower_name(names.back())]++ > 0) {
      throw ValueError("input TIFF filenames do not map to unique NPY filenames");
    }
  }
  const auto recorded = overwrite ? std::map<std::string, SourceStamp>{} : recorded_stamps(destination);

  std::optional<RasterSignature> reference;
  Json frames = Json::array();
  for (size_t i = 0; i < n; ++i) {
    check_cancel();
    const std::string& tif = scan.input_files[i];
    const std::string target = (destination / names[i]).string();
    const std::string part = (destination / ("." + names[i] + ".part")).string();
    // Taken before the pixels are read: if the source changes meanwhile, the recorded stamp is the
    // older one and the next run converts it again.
    const SourceStamp stamp = stamp_of(tif);
    bool reused = false;
    {
      const Raster r(tif);
      const RasterSignature sig = signature_of(r);
      for (int b = 2; b <= sig.count; ++b) {
        if (r.band_type_name(b) != sig.dtype) {
          throw ValueError(tif + ": all bands must use the same dtype");
        }
      }
      if (!reference) {
        try {
          // Called only for its exception, so a nodata value the metadata cannot hold fails before
          // the first frame is written, not after the last.
          json_nodata(sig.nodata);
        } catch (const ValueError& e) {
          throw ValueError(tif + ": " + e.what());
        }
        reference = sig;
        require_series_space(source, destination, names, *reference);
      } else {
        check_same_as_first(tif, sig, *reference, /*with_nodata=*/true);
      }
      // An existing target must already have the right type and shape, otherwise the run stops
      // instead of replacing a file that may be something else.
      if (!overwrite && fs::exists(fs::symlink_status(target, ec))) {
        const auto info = read_npy_info(target);
        if (!info || info->dtype != sig.dtype ||
            info->shape != std::vector<int64_t>{sig.height, sig.width, sig.count}) {
          throw FileExistsError(target + " exists but does not match the source; use --overwrite");
        }
        const auto rec = recorded.find(names[i]);
        // A frame of the right layout whose stamp is missing or different is rewritten, even
        // without overwrite.
        reused = rec != recorded.end() && rec->second == stamp;
      }
      if (!reused) {
        // Clears what an interrupted run may have left under the temporary name.
        remove_if_present(part);
        try {
          write_frame(r, sig, part, tif);
          replace_file(part, target);
        } catch (...) {
          ::unlink(part.c_str());  // a failed frame leaves no partial file behind
          throw;
        }
      }
    }
    Json entry = Json::object();
    entry["file"] = names[i];
    entry["date"] = iso_text(scan.dates[i]);
    entry["source_file"] = stamp.source_file;
    entry["source_size"] = stamp.size;
    entry["source_mtime_ns"] = stamp.mtime_ns;
    frames.push_back(std::move(entry));
    print_line("[tif2npy] " + std::to_string(i + 1) + "/" + std::to_string(n) + " " +
               (reused ? "skipped" : "written") + ": " + names[i]);
  }

  // Set in the first pass of the loop, so this relies on the scan holding at least one file.
  const RasterSignature& ref = *reference;
  Json meta = Json::object();
  meta["format"] = kSeriesFormat;
  meta["format_version"] = kFormatVersion;
  meta["layout"] = "HWC";
  meta["shape"] = {static_cast<int64_t>(n), ref.height, ref.width, ref.count};
  meta["dtype"] = ref.dtype;
  meta["crs"] = ref.crs ? Json(*ref.crs) : Json(nullptr);
  meta["transform"] = Json(std::vector<double>(ref.transform.begin(), ref.transform.end()));
  meta["nodata"] = json_nodata(ref.nodata);
  meta["band_names"] = ref.band_names;
  meta["frames"] = std::move(frames);
  JsonWriteOptions opt;
  opt.indent = 2;
  opt.ensure_ascii = false;
  const std::string text = dump_json(meta, opt) + "\n";

  const std::string meta_path = (destination / kMetadataFilename).string();
  const std::string meta_part =
      (destination / (std::string(".").append(kMetadataFilename).append(".part"))).string();
  // Same temporary and rename as for the frames, so a failure here leaves the earlier metadata in
  // place.
  try {
    std::ofstream out(meta_part, std::ios::binary | std::ios::trunc);
    if (!out) throw_os_error(errno, meta_part);
    out << text;
    out.close();
    // Checked after closing because buffered output may fail only when flushed. EIO stands in when
    // the stream failed without setting errno.
    if (!out) throw_os_error(errno ? errno : EIO, meta_part);
    replace_file(meta_part, meta_path);
  } catch (...) {
    ::unlink(meta_part.c_str());
    throw;
  }
  print_line("[tif2npy] dataset ready: " + meta_path);
  return meta_path;
}

}  // namespace zema::io
