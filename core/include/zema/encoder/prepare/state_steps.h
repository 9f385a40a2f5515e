// The typed arguments and results of the compressor's loading and preparation steps, which run
// over the compressor's own state: what a caller's dictionaries hold is read into these once.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zema/base/host_array.h"
#include "zema/encoder/prepare/prepare.h"

namespace zema::encoder {

// A field set to nothing, which a caller reads as None (an unset field reads as missing).
HostArray cleared_field();

// The sides of a loaded or streamed cube.
struct CubeSize {
  int64_t frames = 0, height = 0, width = 0, bands = 0;
};

// The folder loader's method for a layout and its keyword arguments, in the order it is given
// them.
struct FolderLoaderCall {
  std::string_view method;
  std::vector<std::string_view> keywords;
};

// What a preparation is asked for.
struct PrepareRequest {
  bool use_log = false;
  bool force_zero = false;
  std::string force_zero_text = "False";  // as the caller wrote it, for the opening line
  int64_t block_h = 1, block_w = 1;
  std::optional<HostArray> times;  // meta_info "t_norms" in float32; none: no such key
};

// What preparation reads of a streaming source.
struct StreamingSourceShape {
  CubeSize size;
  std::optional<std::pair<double, double>> valid_range;  // none: the source has none
};

// What a preparation leaves for the dataset's metadata.
struct PreparedLayout {
  bool streaming = false;
  bool use_log = false;
  std::array<int64_t, 4> original_shape{};
  bool blocked = false;  // a block other than (1, 1); a streamed layout always names its grid
  int64_t grid_h = 0, grid_w = 0;
  std::array<int64_t, 4> padded_shape{};
  std::vector<BandRange> data_range;
  int64_t block_h = 1, block_w = 1;
};

}  // namespace zema::encoder
