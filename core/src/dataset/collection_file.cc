// The collection file: one JSON document in Python's dialect (indent 2, non-ASCII as
// itself), written as a ".part" sibling and renamed over the target.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "zema/base/error.h"
#include "zema/base/number_text.h"
#include "zema/dataset/collection.h"

namespace zema::dataset {

namespace fs = std::filesystem;

namespace {

constexpr IntWording kIntWording{"int() argument must be a string or a number, not ",
                                 "integer {} is out of the 64-bit range",
                                 "float {} is out of the 64-bit integer range"};

void write_all(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw_os_error(errno, path);
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      throw_os_error(err, path);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) throw_os_error(errno, path);
}

std::string read_all(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_os_error(errno, path);
  std::string out;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      throw_os_error(err, path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

const Json& required(const Json& item, const char* key) {
  auto it = item.find(key);
  if (it == item.end()) throw KeyError(key);
  return *it;
}

const Json* optional_key(const Json& doc, const char* key) {
  auto it = doc.find(key);
  return it == doc.end() ? nullptr : &*it;
}

const Json& list_of(const Json& value, const char* what, const std::string& path) {
  if (!value.is_array()) {
    throw TypeError(std::string(what) + " in " + path + " must be a list, not " +
                    json_type_name(value));
  }
  return value;
}

// Resolves member hrefs relative to the file's folder, resolving each distinct parent folder
// once: a file that is no symbolic link resolves to its resolved folder plus its name.
class HrefResolver {
 public:
  explicit HrefResolver(std::string folder) : folder_(std::move(folder)) {}

  std::string operator()(const std::string& href) {
    const std::string joined = folder_ + "/" + href;
    const size_t slash = joined.rfind('/');
    const std::string_view name = std::string_view(joined).substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return resolved_path(joined);
    const std::string parent = joined.substr(0, slash);
    auto it = parents_.find(parent);
    if (it == parents_.end()) {
      struct stat st;
      const bool folder = ::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      it = parents_.emplace(parent, Parent{resolved_path(parent), folder}).first;
    }
    std::string candidate = it->second.resolved;
    if (candidate.back() != '/') candidate += '/';
    candidate += name;
    // Only a file in an existing folder can be a link to follow.
    struct stat st;
    if (it->second.exists && ::lstat(candidate.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return resolved_path(candidate);
    }
    return candidate;
  }

 private:
  struct Parent {
    std::string resolved;
    bool exists;
  };
  std::string folder_;
  std::unordered_map<std::string, Parent> parents_;
};

Member member_of(const Json& item, HrefResolver& resolve, const std::string& path) {
  if (!item.is_object()) {
    throw TypeError("a member in " + path + " must be an object, not " + json_type_name(item));
  }
  const Json& href_value = required(item, "href");
  if (!href_value.is_string()) {
    throw TypeError("a member's href in " + path + " must be a text, not " +
                    json_type_name(href_value));
  }
  const std::string& href = href_value.get_ref<const std::string&>();
  Member m;
  m.href = fs::path(href).is_absolute() ? href : resolve(href);
  m.id = json_str(required(item, "id"));
  const Json& bbox = list_of(required(item, "bbox"), "a member's bbox", path);
  if (bbox.size() != 4) {
    throw ValueError("member " + py_quote(m.id) + " in " + path +
                     " has a bbox of " + std::to_string(bbox.size()) +
                     " numbers; it needs west, south, east, north");
  }
  for (size_t i = 0; i < 4; ++i) m.bbox[i] = float_of_json(bbox[i]);
  for (const auto& v : list_of(required(item, "shape"), "a member's shape", path)) {
    m.shape.push_back(int_of_json(v, kIntWording));
  }
  if (const Json* v = optional_key(item, "size_bytes")) m.size_bytes = int_of_json(*v, kIntWording);
  if (const Json* v = optional_key(item, "modified_ns")) m.modified_ns = int_of_json(*v, kIntWording);
  return m;
}

}  // namespace

std::string Collection::save(const std::optional<std::string>& path) {
  std::string target;
  if (path) {
    target = resolved_path(*path);
  } else if (path_) {
    target = *path_;
  } else {
    throw ValueError("provide a path the first time a collection is saved");
  }
  const fs::path folder = fs::path(target).parent_path();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw_os_error(ec.value(), folder.string());

  Json members = Json::array();
  for (const auto& m : members_) {
    Json d = m.to_dict();
    d["href"] = serialize_href(m.href, folder.string());
    members.push_back(std::move(d));
  }
  Json doc = Json::object();
  doc["format"] = kCollectionFormat;
  doc["version"] = kCollectionVersion;
  doc["crs"] = crs_;
  doc["resolution"] =
      resolution_ ? Json::array({resolution_->first, resolution_->second}) : Json(nullptr);
  doc["bands"] = Json(bands_);
  doc["timestamps"] = Json(timestamps_);
  const auto b = bounds();
  doc["bounds"] = b ? Json::array({(*b)[0], (*b)[1], (*b)[2], (*b)[3]}) : Json(nullptr);
  doc["members"] = std::move(members);

  JsonWriteOptions options;
  options.indent = 2;
  options.ensure_ascii = false;
  const std::string part = target + ".part";
  write_all(part, dump_json(doc, options));
  if (::rename(part.c_str(), target.c_str()) != 0) throw_os_error(errno, target);
  path_ = target;
  return target;
}

void Collection::load(const std::string& path) {
  const std::string p = resolved_path(path);
  const Json doc = parse_json(read_all(p));
  const Json* format = doc.is_object() ? optional_key(doc, "format") : nullptr;
  if (format == nullptr || *format != kCollectionFormat) {
    throw ValueError("not a ZEMA collection: " + p);
  }
  const Json* version_value = optional_key(doc, "version");
  const std::string version = version_value ? json_str(*version_value) : std::string();
  if (!version.starts_with("1.")) {
    throw ValueError("unsupported ZEMA collection version: " + py_quote(version));
  }

  Json crs = nullptr;
  if (const Json* v = optional_key(doc, "crs")) crs = *v;
  std::optional<std::pair<double, double>> resolution;
  if (const Json* v = optional_key(doc, "resolution"); v && json_truthy(*v)) {
    const Json& r = list_of(*v, "resolution", p);
    if (r.size() != 2) {
      throw ValueError("resolution in " + p + " must hold two numbers (x, y), got " +
                       json_repr(r));
    }
    resolution = std::pair{float_of_json(r[0]), float_of_json(r[1])};
  }
  std::vector<Json> bands;
  if (const Json* v = optional_key(doc, "bands")) {
    for (const auto& band : list_of(*v, "bands", p)) bands.push_back(band);
  }
  std::vector<std::string> timestamps;
  if (const Json* v = optional_key(doc, "timestamps")) {
    for (const auto& t : list_of(*v, "timestamps", p)) timestamps.push_back(json_str(t));
  }
  std::vector<Member> members;
  if (const Json* v = optional_key(doc, "members")) {
    HrefResolver resolve(fs::path(p).parent_path().string());
    for (const auto& item : list_of(*v, "members", p)) members.push_back(member_of(item, resolve, p));
  }

  path_ = p;
  crs_ = std::move(crs);
  resolution_ = resolution;
  bands_ = std::move(bands);
  timestamps_ = std::move(timestamps);
  members_ = std::move(members);
  rebuild_index();
}

}  // namespace zema::dataset
