#include "zema/dataset/collection_file_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "zema/base/error.h"

namespace zema::dataset {
namespace {

std::string under_folder(std::string_view href) { return "/c/" + std::string(href); }

constexpr const char* kWritten = R"({
  "format": "zema_collection",
  "version": "1.0",
  "crs": "EPSG:4326",
  "resolution": [0.5, 0.5],
  "bands": ["red"],
  "timestamps": ["2020-01-01T00:00:00"],
  "bounds": [0.0, 0.0, 2.0, 1.0],
  "members": [
    {"id": "a", "href": "tiles/a.zema", "bbox": [0.0, 0.0, 1.0, 1.0], "shape": [1, 2, 2, 1],
     "size_bytes": 10, "modified_ns": 20},
    {"id": "b", "href": "/abs/b.zema", "bbox": [1, 0, 2.0, 1e0], "shape": [1, 2, 2, 1]}
  ]
})";

// The one-pass reading must be taken for the writer's form (or every load pays the parser),
// and where it gives up the parser's reading stands.
TEST(CollectionText, DirectReadingTakesTheWrittenFormAndAgrees) {
  const auto direct = read_collection_direct(kWritten, "c.json", under_folder);
  ASSERT_TRUE(direct.has_value());
  const CollectionFileContent parsed = read_collection_parsed(kWritten, "c.json", under_folder);
  EXPECT_EQ(*direct, parsed);
  ASSERT_EQ(parsed.members.size(), 2u);
  EXPECT_EQ(parsed.members[0].href, "/c/tiles/a.zema");
  EXPECT_EQ(parsed.members[1].href, "/abs/b.zema");
  EXPECT_EQ(parsed.members[1].bbox[3], 1.0);

  // An escape in a member id: the one-pass reader gives up, the parser reads it.
  std::string escaped = kWritten;
  escaped.replace(escaped.find("\"a\""), 3, "\"\\u00e9\"");
  EXPECT_FALSE(read_collection_direct(escaped, "c.json", under_folder).has_value());
  EXPECT_EQ(read_collection_text(escaped, "c.json", under_folder).members[0].id, "\xC3\xA9");
}

TEST(CollectionText, RefusesWhatIsNoCollection) {
  EXPECT_THROW(read_collection_text(R"({"format": "zema", "version": "1.0"})", "c.json",
                                    under_folder),
               ValueError);
  EXPECT_THROW(read_collection_text(R"({"format": "zema_collection", "version": "2.0"})",
                                    "c.json", under_folder),
               ValueError);
}

}  // namespace
}  // namespace zema::dataset
