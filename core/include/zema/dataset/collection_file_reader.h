// The text of a collection file read into what Collection::load keeps: the grid, the bands,
// the time axis and the member records. Pure functions of the text; member hrefs that are not
// absolute are turned into paths by the caller's resolver. Safe from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zema/base/json.h"
#include "zema/dataset/collection_members.h"

namespace zema::dataset {

struct CollectionFileContent {
  Json crs = nullptr;
  std::optional<std::pair<double, double>> resolution;
  std::vector<Json> bands;
  std::vector<std::string> timestamps;
  std::vector<Member> members;

  bool operator==(const CollectionFileContent&) const = default;
};

// A relative member href to the path the collection records.
using HrefResolve = std::function<std::string(std::string_view href)>;

// The file's content, or zema's error for text that is no collection of version 1.x; `path`
// names the file in messages.
CollectionFileContent read_collection_text(std::string_view text, const std::string& path,
                                           const HrefResolve& resolve);

// The two readings behind it. The parsed one goes through the JSON parser and defines the
// results and errors; the direct one reads the writer's form in one pass and gives nothing
// (rather than an error) for whatever it does not take. Where it gives a content, that
// content is the parsed one's.
CollectionFileContent read_collection_parsed(std::string_view text, const std::string& path,
                                             const HrefResolve& resolve);
std::optional<CollectionFileContent> read_collection_direct(std::string_view text,
                                                            const std::string& path,
                                                            const HrefResolve& resolve);

}  // namespace zema::dataset
