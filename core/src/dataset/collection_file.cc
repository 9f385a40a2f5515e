// The collection file: one JSON document in Python's dialect (indent 2, non-ASCII as
// itself), written into a TemporarySibling of the target and renamed over it, so savers of
// one collection never share a temporary file and a failed or killed save leaves none.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zema/base/error.h"
#include "zema/base/small_file.h"
#include "zema/dataset/collection.h"
#include "zema/dataset/collection_file_reader.h"
#include "zema/format/container_writer.h"

namespace zema::dataset {

namespace fs = std::filesystem;

namespace {

void write_all(int fd, const std::string& text, const std::string& path) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno, path);
    }
    done += static_cast<size_t>(n);
  }
}

// Resolves member hrefs relative to the file's folder, resolving each distinct parent folder
// once: a file that is no symbolic link resolves to its resolved folder plus its name.
class HrefResolver {
 public:
  explicit HrefResolver(std::string folder) : folder_(std::move(folder)) {}

  std::string operator()(std::string_view href) {
    const size_t slash = href.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? href : href.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") {
      return resolved_path(folder_ + "/" + std::string(href));
    }
    // Members mostly share a folder: the last one found is tried first.
    const std::string_view parent_rel =
        slash == std::string_view::npos ? std::string_view() : href.substr(0, slash);
    if (last_ == nullptr || last_rel_ != parent_rel || last_has_slash_ != (slash != std::string_view::npos)) {
      std::string parent = folder_;
      if (slash != std::string_view::npos) (parent += '/') += parent_rel;
      auto it = parents_.find(parent);
      if (it == parents_.end()) {
        struct stat st;
        const bool folder = ::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        std::string resolved = resolved_path(parent);
        if (resolved.back() != '/') resolved += '/';
        it = parents_.emplace(std::move(parent), Parent{std::move(resolved), folder}).first;
      }
      last_ = &it->second;
      last_rel_.assign(parent_rel);
      last_has_slash_ = slash != std::string_view::npos;
    }
    std::string candidate;
    candidate.reserve(last_->resolved.size() + name.size());
    (candidate += last_->resolved) += name;
    // Only a file in an existing folder can be a link to follow.
    struct stat st;
    if (last_->exists && ::lstat(candidate.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return resolved_path(candidate);
    }
    return candidate;
  }

 private:
  struct Parent {
    std::string resolved;  // with a final '/'
    bool exists;
  };
  std::string folder_;
  std::unordered_map<std::string, Parent> parents_;  // nodes stay put: last_ may point in
  const Parent* last_ = nullptr;
  std::string last_rel_;
  bool last_has_slash_ = false;
};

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
  const std::string text = dump_json(doc, options);
  format::TemporarySibling part(target);
  write_all(part.fd(), text, part.path().string());
  part.commit(/*overwrite=*/true);
  path_ = target;
  return target;
}

void Collection::load(const std::string& path) {
  const std::string p = resolved_path(path);
  const std::string text =
      read_small_file(p, kMaxCollectionFileBytes, "collection file",
                      "it is not a collection file, or was not written by save");
  HrefResolver resolver(fs::path(p).parent_path().string());
  CollectionFileContent content =
      read_collection_text(text, p, [&](std::string_view href) { return resolver(href); });

  path_ = p;
  crs_ = std::move(content.crs);
  resolution_ = content.resolution;
  bands_ = std::move(content.bands);
  timestamps_ = std::move(content.timestamps);
  members_ = std::move(content.members);
  rebuild_index();
}

}  // namespace zema::dataset
