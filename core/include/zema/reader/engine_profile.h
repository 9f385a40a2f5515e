// The rules the native engine adapters apply without looking at Python objects: the "Native
// V1" model profile, the configuration text handed to every engine decoder, the bounds of a
// point or window query, and the bookkeeping of the shared WGPU decoder pool (counters and
// least-recently-used choice). Packed-weight recipes are checked by codec/weights.h.
// Free functions are stateless and safe from any thread. DecoderPoolLedger has no lock: its
// owner (the decoder pool) serialises every use under the pool's lock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zema/base/json.h"
#include "zema/codec/weights.h"

namespace zema::reader {

// ---- Native model profile ----

// The profile-relevant entries of a model configuration, already in text form by the caller
// (which knows how its own values convert). Defaults are those of an absent key.
struct NativeProfileFields {
  // Text form of "type"; must be "ZEMANetwork".
  std::string type = "ZEMANetwork";
  // Decimal text of "spatial_dims" converted to an integer; must be "2".
  std::string spatial_dims = "2";
  // Set when "norm_mode" is present and not null.
  struct NormMode {
    std::string value_text;    // text form of the value itself, used in the message
    std::string integer_text;  // decimal text of the value converted to an integer
  };
  std::optional<NormMode> norm_mode;
  // Truth value of "enable_deformation"; must be false.
  bool enable_deformation = false;
  // Text form of "temporal_mode"; must be "hash3d".
  std::string temporal_mode = "hash3d";
};

// Every violation of the profile, in the fixed order type, spatial_dims, norm_mode,
// deformation, temporal_mode. Empty when the configuration is inside the profile.
std::vector<std::string> native_profile_problems(const NativeProfileFields& fields);

// Throws NativeCapabilityError listing every problem at once; returns when there is none.
void check_native_profile(const NativeProfileFields& fields);

// The configuration as the engine and the pool receive it: json.dumps' default form
// (", " and ": " separators, insertion order, non-ASCII escaped). The pool compares these
// texts character for character, so this is the one place they are made.
std::string native_config_json(const Json& config);

// ---- Query bounds ----

// Point coordinates are N rows of (x, y, t). Throws ValueError naming the shape otherwise.
void check_point_query_shape(std::span<const int64_t> shape);

// A regular window: offsets at least 0, width at least 1, n at least 0, grid divisors
// positive and finite. Throws ValueError naming the first bad argument.
void check_window_query(int64_t off_c, int64_t off_r, double div_w, double div_h, int64_t width,
                        int64_t n);

// ---- Shared WGPU decoder pool ----

// Cumulative counters and clocks of one pool; they only grow (clear() leaves them).
struct DecoderPoolLedger {
  int64_t clock = 0;                // advanced by 1 at every use of a slot
  int64_t next_owner = 0;           // the last owner number handed out
  int64_t hits = 0;                 // acquisitions served by a resident slot
  int64_t uploads = 0;              // successful weight uploads
  int64_t quantized_uploads = 0;    // uploads through the packed path
  int64_t quantized_fallbacks = 0;  // packed weights that had to go as float32
  int64_t uploaded_bytes = 0;       // host bytes handed to the device by all uploads
  int64_t evictions = 0;            // takeovers of a slot that held another owner
  int64_t decoder_rebuilds = 0;     // device decoders built

  // Returns the new owner number (1 for the first call).
  int64_t new_owner() { return ++next_owner; }
  // Returns the clock value to store as the slot's last use.
  int64_t touch() { return ++clock; }
  // Books one successful upload; `packed` tells whether the values were packed weights.
  void book_upload(bool packed, bool quantized, int64_t nbytes);
};

// Index of the slot to take over: the smallest last use, the earliest slot among equals.
// REQUIRES: !last_used.empty().
size_t least_recently_used(std::span<const int64_t> last_used);

}  // namespace zema::reader
