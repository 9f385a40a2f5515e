#include "zema/format/container_writer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <random>
#include <set>
#include <unordered_map>
#include <utility>

#include "zema/base/error.h"
#include "zema/format/constants.h"
#include "zema/format/container.h"
#include "zema/format/zip_archive.h"

namespace zema::format {
namespace fs = std::filesystem;
namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Hands the descriptor to the caller, who closes it.
  int release() { return std::exchange(fd_, -1); }
  // Closes now and reports close()'s result (a failed write may only show here).
  int close_now() {
    const int r = ::close(fd_);
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

bool path_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// os.makedirs(path, exist_ok=True): an existing folder is fine, an existing file is
// FileExistsError naming the path.
void make_dirs(const fs::path& path) {
  fs::path cur;
  for (const fs::path& part : path) {
    cur /= part;
    struct stat st {};
    if (::stat(cur.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (::mkdir(cur.c_str(), 0777) != 0 && errno != EEXIST) throw_os_error(errno, cur.string());
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) throw_os_error(EEXIST, path.string());
}

// The suffix rule of Python's PurePath: the last "." that is neither first nor last.
fs::path with_suffix(const fs::path& p, std::string_view suffix) {
  std::string name = p.filename().string();
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0 && dot + 1 < name.size()) name.resize(dot);
  name += suffix;
  return p.parent_path() / name;
}

std::string read_file(const fs::path& p) {
  Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw_os_error(errno, p.string());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw_os_error(errno, p.string());
  std::string out(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  for (;;) {
    if (got == out.size()) out.resize(std::max<size_t>(out.size() * 2, 4096));
    const ssize_t r = ::read(fd.get(), out.data() + got, out.size() - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno, p.string());
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

bool is_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void fsync_path(const fs::path& p, int flags) {
  Fd fd(::open(p.c_str(), flags | O_CLOEXEC));
  if (fd.get() < 0) throw_os_error(errno, p.string());
  // Folders on some file systems refuse fsync; the data itself is what must be on disk.
  if (::fsync(fd.get()) != 0 && (flags & O_DIRECTORY) == 0) throw_os_error(errno, p.string());
}

std::string list_literal(const std::set<std::string>& names) {
  std::string out = "[";
  for (const std::string& n : names) {
    if (out.size() > 1) out += ", ";
    out += py_quote(n);
  }
  return out + "]";
}

void check_chunk_name(std::string_view name) {
  check_entry_name(name, "chunk");
  const std::string prefix = std::string(kChunkDir) + "/";
  if (!starts_with(name, prefix)) {
    throw ValueError("chunk entry name " + py_quote(std::string(name)) +
                     " lies outside the chunk folder; chunk entries are named " + prefix +
                     "<name>");
  }
}

// Moves the finished ".part" file onto the target in one step. The target is never deleted
// first, so it exists, old or new, at every moment.
void replace_target(const fs::path& part, const fs::path& target, bool overwrite) {
  if (overwrite) {
    if (::rename(part.c_str(), target.c_str()) != 0) throw_os_error(errno, target.string());
    return;
  }
  if (::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return;
  if (errno == EEXIST) throw FileExistsError(target.string());
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
    throw_os_error(errno, target.string());
  if (path_exists(target)) throw FileExistsError(target.string());
  if (::rename(part.c_str(), target.c_str()) != 0) throw_os_error(errno, target.string());
}

bool has_drive_letter(std::string_view name) {
  return name.size() >= 2 && name[1] == ':' &&
         ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
}

// The "/"-separated components of an entry name, empty ones included.
std::vector<std::string_view> components(std::string_view name) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    out.push_back(name.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The components an entry is extracted to: those that could leave the folder are dropped.
std::vector<std::string> safe_components(std::string_view name) {
  if (has_drive_letter(name)) name.remove_prefix(2);
  std::vector<std::string> parts;
  for (std::string_view comp : components(name)) {
    if (!comp.empty() && comp != "." && comp != "..") parts.emplace_back(comp);
  }
  return parts;
}

[[noreturn]] void refuse_link(const fs::path& where, std::string_view entry) {
  throw OSError("refusing to extract " + py_quote(std::string(entry)) + ": " +
                py_quote(where.string()) +
                " is a symbolic link, and writing through it could leave the destination");
}

// Opens (creating when missing) the folder `comp` inside `dir`, never following a link.
Fd open_subdir(int dir, const std::string& comp, const fs::path& where, std::string_view entry) {
  if (::mkdirat(dir, comp.c_str(), 0777) != 0 && errno != EEXIST) {
    throw_os_error(errno, where.string());
  }
  Fd fd(::openat(dir, comp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    const int err = errno;
    struct stat st {};
    if (::fstatat(dir, comp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      refuse_link(where, entry);
    }
    throw_os_error(err, where.string());
  }
  return fd;
}

// Writes one entry as a fresh file beside its final name and renames it into place, so an
// existing file, hard link or symbolic link of that name is replaced, never written through.
void extract_file(const ZipReader& zip, size_t index, int dir, const std::string& leaf,
                  const fs::path& where) {
  static std::atomic<unsigned> counter{0};
  std::string tmp;
  Fd fd;
  for (int attempt = 0; fd.get() < 0; ++attempt) {
    tmp = fmt::format(".zema-extract-{}-{}", ::getpid(), counter++);
    fd = Fd(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd.get() < 0 && (errno != EEXIST || attempt > 100)) throw_os_error(errno, where.string());
  }
  try {
    zip.read_to(index, [&](const char* data, size_t n) {
      while (n > 0) {
        const ssize_t w = ::write(fd.get(), data, n);
        if (w < 0) {
          if (errno == EINTR) continue;
          throw_os_error(errno, where.string());
        }
        data += w;
        n -= static_cast<size_t>(w);
      }
    });
    if (fd.close_now() != 0) throw_os_error(errno, where.string());
    if (::renameat(dir, tmp.c_str(), dir, leaf.c_str()) != 0) throw_os_error(errno, where.string());
  } catch (...) {
    ::unlinkat(dir, tmp.c_str(), 0);
    throw;
  }
}

bool all_alnum(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
}

// Whether `name` is a temporary of a write of the file `base`: "<base>.XXXXXX.part" of this
// release, "<base>.part" and "<base>.part.XXXXXX" of older ones, and ".<base>.XXXXXX.zema" of
// the sidecar rewrite of older ones.
bool is_temporary_of(std::string_view name, std::string_view base) {
  if (name.size() == base.size() + 13 && name[0] == '.' && name.substr(1, base.size()) == base &&
      name[base.size() + 1] == '.' && name.substr(base.size() + 8) == ".zema") {
    return all_alnum(name.substr(base.size() + 2, 6));
  }
  if (!starts_with(name, base) || name.size() <= base.size() || name[base.size()] != '.') {
    return false;
  }
  const std::string_view rest = name.substr(base.size() + 1);
  if (rest == "part") return true;
  if (rest.size() == 11 && starts_with(rest, "part.")) return all_alnum(rest.substr(5));
  return rest.size() == 11 && rest.substr(6) == ".part" && all_alnum(rest.substr(0, 6));
}

// Removes the temporaries of `target` whose writer is gone: a live writer holds its lock, so
// a file whose lock can be taken belongs to nobody.
void remove_stale_temporaries(const fs::path& target) {
  const std::string base = target.filename().string();
  std::error_code ec;
  for (fs::directory_iterator it(target.parent_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    const fs::path p = it->path();
    if (!is_temporary_of(p.filename().string(), base)) continue;
    Fd fd(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) continue;
    struct stat held {
    }, named{};
    if (::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode)) continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // The name may have moved on since it was opened (renamed over the target, or reused).
    if (::lstat(p.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino) {
      ::unlink(p.c_str());
    }
  }
}

// Six letters and digits, as mkstemp picks them.
std::string random_letters() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string s(6, 'x');
  for (char& ch : s) ch = kChars[rng() % (sizeof(kChars) - 1)];
  return s;
}

// A required JSON file of a folder, refused unread past the container's cap.
std::string read_record_file(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) > kMaxRecordEntryBytes) {
    throw ValueError(
        fmt::format("{} holds {} bytes, more than the {} bytes a container's {} may hold.",
                    p.string(), st.st_size, kMaxRecordEntryBytes, p.filename().string()));
  }
  return read_file(p);
}

}  // namespace

bool is_temporary_name(std::string_view name) {
  const size_t n = name.size();
  // The target's name is what is left once the temporary's own part is taken off.
  return (n > 13 && name[0] == '.' && is_temporary_of(name, name.substr(1, n - 13))) ||
         (n > 12 && is_temporary_of(name, name.substr(0, n - 12))) ||
         (n > 5 && is_temporary_of(name, name.substr(0, n - 5)));
}

TemporarySibling::TemporarySibling(const fs::path& target) : target_(target) {
  remove_stale_temporaries(target_);
  const fs::path folder = target_.parent_path().empty() ? fs::path(".") : target_.parent_path();
  // A nameless file is locked before it gets its name, so no other write can take it for a
  // stale one; where the file system has no nameless files, the name comes first.
  Fd unnamed(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666));
  if (unnamed.get() >= 0 && ::flock(unnamed.get(), LOCK_EX) != 0) unnamed = Fd();
  const std::string proc = unnamed.get() >= 0 ? fmt::format("/proc/self/fd/{}", unnamed.get()) : "";
  for (int attempt = 0;; ++attempt) {
    path_ = fs::path(fmt::format("{}.{}.part", target_.string(), random_letters()));
    if (unnamed.get() >= 0) {
      if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, path_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        fd_ = unnamed.release();
        break;
      }
      if (errno == EEXIST && attempt < 100) continue;
      if (errno != ENOENT && errno != EPERM && errno != EXDEV)
        throw_os_error(errno, path_.string());
      unnamed = Fd();  // no /proc to name it through: fall back to a named file
    }
    Fd fd(::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd.get() < 0) {
      if (errno == EEXIST && attempt < 100) continue;
      throw_os_error(errno, path_.string());
    }
    if (::flock(fd.get(), LOCK_EX) != 0) {
      const int err = errno;
      ::unlink(path_.c_str());
      throw_os_error(err, path_.string());
    }
    fd_ = fd.release();
    break;
  }
}

TemporarySibling::~TemporarySibling() {
  if (fd_ < 0) return;
  ::unlink(path_.c_str());
  ::close(fd_);
}

void TemporarySibling::commit(bool overwrite) {
  if (::fsync(fd_) != 0) throw_os_error(errno, path_.string());
  replace_target(path_, target_, overwrite);
  ::close(fd_);  // the file is the target now; closing releases the lock
  fd_ = -1;
  try {
    fsync_path(target_.parent_path().empty() ? fs::path(".") : target_.parent_path(),
               O_RDONLY | O_DIRECTORY);
  } catch (const Error&) {
    // The rename is done; a folder that cannot be synced does not undo it.
  }
}

void TemporarySibling::keep() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

fs::path resolve_path(const fs::path& path) {
  fs::path abs = path.empty() ? fs::current_path() : fs::absolute(path);
  std::error_code ec;
  fs::path out = fs::weakly_canonical(abs, ec);
  if (ec) out = abs.lexically_normal();
  while (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
  return out;
}

void check_entry_name(std::string_view name, std::string_view what) {
  auto refuse = [&](const char* why) {
    throw ValueError(std::string(what) + " entry name " + py_quote(std::string(name)) + " " + why +
                     "; entry names are relative paths inside the container");
  };
  if (name.empty()) refuse("is empty");
  if (name.find('\0') != std::string_view::npos) refuse("holds a NUL character");
  if (name.find('\\') != std::string_view::npos) refuse("holds a backslash");
  if (name.front() == '/') refuse("is absolute");
  if (has_drive_letter(name)) refuse("begins with a drive letter");
  for (std::string_view comp : components(name)) {
    if (comp == "..") refuse("has a '..' component");
    if (comp.empty() || comp == ".") refuse("has an empty or '.' component");
  }
}

fs::path write_container(const fs::path& path, const Meta& meta, const Manifest& manifest,
                         std::vector<NamedBytes> chunks,
                         const std::optional<std::vector<NamedBytes>>& sidecars, bool overwrite) {
  const fs::path target = resolve_path(path);
  if (!overwrite && path_exists(target)) throw FileExistsError(target.string());
  make_dirs(target.parent_path());

  // Names come from callers and folders on disk: check them all before anything is written.
  std::unordered_map<std::string, size_t> position;
  std::set<std::string> declared;
  for (const auto& entry : manifest.chunks) {
    check_chunk_name(entry.file);
    if (!position.emplace(entry.file, position.size()).second) {
      throw ValueError("manifest lists chunk " + py_quote(entry.file) +
                       " twice; each chunk entry name must be unique");
    }
    declared.insert(entry.file);
  }
  std::set<std::string> delivered;
  for (const NamedBytes& c : chunks) delivered.insert(c.name);
  if (delivered != declared) {
    std::set<std::string> missing, extra;
    std::set_difference(declared.begin(), declared.end(), delivered.begin(), delivered.end(),
                        std::inserter(missing, missing.end()));
    std::set_difference(delivered.begin(), delivered.end(), declared.begin(), declared.end(),
                        std::inserter(extra, extra.end()));
    throw ValueError("chunks delivered to write_container do not match manifest. missing=" +
                     list_literal(missing) + " extra=" + list_literal(extra));
  }
  if (chunks.size() != declared.size()) {
    std::set<std::string> seen;
    for (const NamedBytes& c : chunks) {
      if (!seen.insert(c.name).second) {
        throw ValueError("chunk " + py_quote(c.name) +
                         " delivered twice to write_container; deliver each chunk once");
      }
    }
  }
  if (sidecars) {
    std::set<std::string> seen;
    for (const NamedBytes& s : *sidecars) {
      // The required names are refused while writing, where they always were.
      if (s.name == kMetaFilename || s.name == kManifestFilename) continue;
      check_entry_name(s.name, "sidecar");
      if (declared.count(s.name) != 0) {
        throw ValueError("sidecar name conflicts with chunk entry: " + s.name);
      }
      if (!seen.insert(s.name).second) {
        throw ValueError("sidecar " + py_quote(s.name) +
                         " given twice; sidecar names must be unique");
      }
    }
  }

  TemporarySibling part(target);
  std::stable_sort(chunks.begin(), chunks.end(), [&](const NamedBytes& a, const NamedBytes& b) {
    return position.at(a.name) < position.at(b.name);
  });
  {
    ZipWriter zip(part.path());
    try {
      zip.add_owned(std::string(kMetaFilename), meta.to_json(2));
      zip.add_owned(std::string(kManifestFilename), manifest.to_json(2));
      for (const NamedBytes& c : chunks) zip.add(c.name, c.data);
      if (sidecars) {
        for (const NamedBytes& s : *sidecars) {
          if (s.name == kMetaFilename || s.name == kManifestFilename) {
            throw ValueError("sidecar name conflicts with required entry: " + s.name);
          }
          zip.add(s.name, s.data);
        }
      }
    } catch (...) {
      // What was added so far is written out, as far as it can be, and left for the next
      // write to remove.
      try {
        zip.close();
      } catch (...) {
      }
      part.keep();
      throw;
    }
    zip.close();
  }
  part.commit(overwrite);
  return target;
}

fs::path extract_container(const fs::path& src, const std::optional<fs::path>& dest,
                           std::optional<uint64_t> max_bytes) {
  const fs::path source = resolve_path(src);
  const fs::path root = resolve_path(dest ? *dest : with_suffix(source, ""));
  make_dirs(root);
  auto zip = ZipReader::open(source);

  const uint64_t limit = max_bytes.value_or(
      std::max(kExtractMinBytes, zip->archive_size() > UINT64_MAX / kExtractSizeFactor
                                     ? UINT64_MAX
                                     : zip->archive_size() * kExtractSizeFactor));
  uint64_t total = 0;
  for (size_t i = 0; i < zip->names().size(); ++i) {
    const uint64_t size = zip->info(i).size;
    total = size > UINT64_MAX - total ? UINT64_MAX : total + size;
  }
  if (total > limit) {
    throw ValueError(fmt::format(
        "{}: its entries hold {} bytes together, more than the {} bytes extract_container "
        "writes for an archive of {} bytes; pass max_bytes to allow more.",
        source.string(), total, limit, zip->archive_size()));
  }

  Fd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root_fd.get() < 0) throw_os_error(errno, root.string());
  const auto& names = zip->names();
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    const std::vector<std::string> parts = safe_components(name);
    if (parts.empty()) continue;
    const bool is_dir = name.back() == '/';
    const size_t n_dirs = is_dir ? parts.size() : parts.size() - 1;
    Fd dir(::dup(root_fd.get()));
    if (dir.get() < 0) throw_os_error(errno, root.string());
    fs::path where = root;
    for (size_t k = 0; k < n_dirs; ++k) {
      where /= parts[k];
      dir = open_subdir(dir.get(), parts[k], where, name);
    }
    if (!is_dir) extract_file(*zip, i, dir.get(), parts.back(), where / parts.back());
  }
  return root;
}

fs::path package_folder(const fs::path& folder, const std::optional<fs::path>& output,
                        bool overwrite) {
  const fs::path dir = resolve_path(folder);
  const fs::path meta_path = dir / std::string(kMetaFilename);
  const fs::path manifest_path = dir / std::string(kManifestFilename);
  if (!is_file(meta_path)) {
    throw FileNotFoundError(dir.string() + ": missing " + std::string(kMetaFilename));
  }
  if (!is_file(manifest_path)) {
    throw FileNotFoundError(dir.string() + ": missing " + std::string(kManifestFilename));
  }
  const fs::path target = resolve_path(output ? *output : with_suffix(dir, ".zema"));
  if (!overwrite && path_exists(target)) throw FileExistsError(target.string());

  const Meta meta = Meta::from_json(read_record_file(meta_path));
  const Manifest manifest = Manifest::from_json(read_record_file(manifest_path));
  // A manifest from disk may name anything; nothing outside the chunk folder is read.
  for (const auto& entry : manifest.chunks) check_chunk_name(entry.file);

  std::vector<std::string> chunk_bytes;
  chunk_bytes.reserve(manifest.chunks.size());
  for (const auto& entry : manifest.chunks) {
    const fs::path p = dir / entry.file;
    if (!is_file(p)) {
      throw FileNotFoundError("manifest references " + entry.file +
                              " but it is not on disk under " + dir.string());
    }
    chunk_bytes.push_back(read_file(p));
  }

  std::vector<std::string> sidecar_names, sidecar_bytes;
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name == kMetaFilename || name == kManifestFilename || name == kChunkDir) continue;
    if (!is_file(e.path())) continue;
    sidecar_names.push_back(name);
    sidecar_bytes.push_back(read_file(e.path()));
  }

  std::vector<NamedBytes> chunks;
  for (size_t i = 0; i < chunk_bytes.size(); ++i) {
    chunks.push_back({manifest.chunks[i].file, chunk_bytes[i]});
  }
  std::optional<std::vector<NamedBytes>> sidecars;
  if (!sidecar_names.empty()) {
    sidecars.emplace();
    for (size_t i = 0; i < sidecar_names.size(); ++i) {
      sidecars->push_back({sidecar_names[i], sidecar_bytes[i]});
    }
  }
  return write_container(target, meta, manifest, std::move(chunks), sidecars, overwrite);
}

}  // namespace zema::format
