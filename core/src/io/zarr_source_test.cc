#include "zema/io/zarr_source.h"

#include <gtest/gtest.h>

#include "testing/test_util.h"
#include "zema/base/error.h"

namespace zema::io {
namespace {

struct UriCase {
  const char* in;
  const char* redacted;
  const char* gdal;
};

class StoreNameTest : public ::testing::TestWithParam<UriCase> {};

TEST_P(StoreNameTest, CredentialsNeverReachTheMetadata) {
  EXPECT_EQ(redact_uri(GetParam().in), GetParam().redacted);
  EXPECT_EQ(gdal_store_name(GetParam().in), GetParam().gdal);
}

INSTANTIATE_TEST_SUITE_P(
    Uris, StoreNameTest,
    ::testing::Values(
        UriCase{"/data/era5.zarr", "/data/era5.zarr", "/data/era5.zarr"},
        UriCase{"rel/a?b.zarr", "rel/a?b.zarr", "rel/a?b.zarr"},  // a plain path keeps its '?'
        UriCase{"file:///data/x.zarr", "file:///data/x.zarr", "/data/x.zarr"},
        UriCase{"https://user:secret@host.example/x.zarr?sig=abc&se=1",
                "https://host.example/x.zarr",
                "/vsicurl/https://user:secret@host.example/x.zarr?sig=abc&se=1"},
        UriCase{"s3://key:secret@bucket/x.zarr", "s3://bucket/x.zarr",
                "/vsis3/key:secret@bucket/x.zarr"},
        UriCase{"gs://bucket/a@b/x.zarr?token=t", "gs://bucket/a@b/x.zarr", "/vsigs/bucket/a@b/x.zarr?token=t"}));

TEST(ZarrStreamingSource, MissingStoreIsFileNotFound) {
  testutil::TempDir tmp;
  EXPECT_THROW(ZarrStreamingSource((tmp.path() / "none.zarr").string(), {}), FileNotFoundError);
}

}  // namespace
}  // namespace zema::io
