/*
 * Runs choose_stream_path over a table of devices, offered capabilities and environment settings.
 * Each case sets its variables, passes callbacks that count their calls, and then checks both the
 * path and how often the device was asked. The variables belong to the whole process, so TearDown
 * removes them before the next case.
 */
#include "zema/engine/stream_path.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace zema::engine {
namespace {

struct PathCase {
  Device device;
  bool has_streaming;
  bool has_f16;
  const char* wgpu_async;  // nullptr: unset
  // As above, nullptr leaves the variable unset, which is a different case from an empty string
  // that is set.
  const char* cuda_dtype;
  StreamPath expected;
};

class StreamPathTest : public ::testing::TestWithParam<PathCase> {
 protected:
  void TearDown() override {
    unsetenv("ZEMAKIT_WGPU_STREAM_ASYNC");
    unsetenv("ZEMAKIT_CUDA_STREAM_TARGET_DTYPE");
  }
};

TEST_P(StreamPathTest, FollowsDeviceOffersAndSwitches) {
  const PathCase& c = GetParam();
  if (c.wgpu_async) setenv("ZEMAKIT_WGPU_STREAM_ASYNC", c.wgpu_async, 1);
  if (c.cuda_dtype) setenv("ZEMAKIT_CUDA_STREAM_TARGET_DTYPE", c.cuda_dtype, 1);
  int streaming_asks = 0, f16_asks = 0;
  StreamPath p = choose_stream_path(
      c.device,
      [&] {
        ++streaming_asks;
        return c.has_streaming;
      },
      [&] {
        ++f16_asks;
        return c.has_f16;
      });
  EXPECT_EQ(p, c.expected);
  EXPECT_EQ(streaming_asks, is_gpu(c.device) ? 1 : 0);  // the CPU never asks the device
  // An upper bound, because the f16 question is skipped when streaming is missing or the switch
  // asks for float32.
  EXPECT_LE(f16_asks, c.device == Device::kCuda ? 1 : 0);
}

using P = StreamPath;
constexpr Device kW = Device::kWgpu, kC = Device::kCuda, kCpu = Device::kCpu;
// The two switches parse differently: " 0" and "false" leave WGPU async on because only an exact
// "0" turns it off, while the CUDA switch ignores case and outer spaces, so " F32 " and "OFF"
// count. Each switch is also set for the other GPU, where it must change nothing.
INSTANTIATE_TEST_SUITE_P(
    Switches, StreamPathTest,
    ::testing::Values(PathCase{kW, true, false, nullptr, nullptr, P::kWgpuAsync},
                      PathCase{kW, true, false, "0", nullptr, P::kSync},
                      PathCase{kW, true, false, "false", nullptr, P::kWgpuAsync},
                      PathCase{kW, true, false, " 0", nullptr, P::kWgpuAsync},
                      PathCase{kW, true, false, "", nullptr, P::kWgpuAsync},
                      PathCase{kW, false, true, nullptr, nullptr, P::kSync},
                      PathCase{kW, true, true, nullptr, "float32", P::kWgpuAsync},
                      PathCase{kC, true, true, nullptr, nullptr, P::kCudaHalf},
                      PathCase{kC, true, false, nullptr, nullptr, P::kCudaFloat},
                      PathCase{kC, true, true, nullptr, " F32 ", P::kCudaFloat},
                      PathCase{kC, true, true, nullptr, "float32", P::kCudaFloat},
                      PathCase{kC, true, true, nullptr, "OFF", P::kCudaFloat},
                      PathCase{kC, true, true, nullptr, "0", P::kCudaFloat},
                      PathCase{kC, true, true, nullptr, "", P::kCudaHalf},
                      PathCase{kC, true, true, nullptr, "bf16", P::kCudaHalf},
                      PathCase{kC, true, true, "0", nullptr, P::kCudaHalf},
                      PathCase{kC, false, true, nullptr, nullptr, P::kSync},
                      PathCase{kCpu, true, true, nullptr, nullptr, P::kSync},
                      PathCase{kCpu, true, true, "1", "float16", P::kSync}));

}  // namespace
}  // namespace zema::engine
