/*
 * Tests the stored adapter preference and that creating a WGPU device reads it. The preference is
 * shared by the whole process, so the fixture clears it after each test. The device test expects
 * native_decoder to fail in this build and recognises the preference in the error text.
 */
#include "zema/engine/wgpu_adapter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/fake_decoder.h"
#include "zema/base/error.h"
#include "zema/engine/native_device.h"

namespace zema::engine {
namespace {

using ::testing::HasSubstr;

class WgpuAdapterTest : public ::testing::Test {
 protected:
  void TearDown() override {
    set_wgpu_adapter_index(std::nullopt);
    set_wgpu_adapter_name(std::nullopt);
  }
};

TEST_F(WgpuAdapterTest, IndexAndNameAreStoredAndCleared) {
  EXPECT_FALSE(wgpu_adapter_preference().index);
  EXPECT_FALSE(wgpu_adapter_preference().name);
  set_wgpu_adapter_index(0);
  set_wgpu_adapter_name("nvidia");
  EXPECT_EQ(wgpu_adapter_preference().index, 0);
  EXPECT_EQ(wgpu_adapter_preference().name, "nvidia");
  // Index and name are independent: clearing one keeps the other.
  set_wgpu_adapter_index(std::nullopt);
  EXPECT_FALSE(wgpu_adapter_preference().index);
  EXPECT_EQ(wgpu_adapter_preference().name, "nvidia");
}

TEST_F(WgpuAdapterTest, NegativeIndexIsRefusedAndKeepsThePrevious) {
  set_wgpu_adapter_index(2);
  try {
    set_wgpu_adapter_index(-1);
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_THAT(e.what(), HasSubstr("got -1"));
  }
  EXPECT_EQ(wgpu_adapter_preference().index, 2);
}

TEST_F(WgpuAdapterTest, NewWgpuDeviceReadsThePreference) {
  const std::string config = testing::fake_config_json();
  struct Case {
    std::optional<int64_t> index;
    std::optional<std::string> name;
    const char* said;
  };
  // An empty name behaves as no name, and with both set the index is the one reported.
  for (const Case& c : {Case{std::nullopt, "", "no usable WGPU device"},
                        Case{std::nullopt, "NVIDIA", "adapter matching 'NVIDIA'"},
                        Case{0, "NVIDIA", "adapter index 0"}}) {
    set_wgpu_adapter_index(c.index);
    set_wgpu_adapter_name(c.name);
    try {
      native_decoder(Device::kWgpu, config);
      FAIL() << "this build has no WGPU device";
    } catch (const DeviceFailure& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.said));
      // Mirrors the rule in describe_wgpu_adapter_preference: the message may say "asked for" only
      // when an index or a non-empty name was given.
      const bool named = c.index || (c.name && !c.name->empty());
      EXPECT_EQ(std::string(e.what()).find("asked for") != std::string::npos, named);
    } catch (const Error& e) {
      FAIL() << "configuration refused: " << e.what();
    }
  }
}

}  // namespace
}  // namespace zema::engine
