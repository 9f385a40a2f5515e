/*
 * Sends weights to a device decoder, in packed form when the decoder takes it and as float32
 * otherwise. upload_weights tries the packed route first; if that is refused with a value, runtime
 * or capability error, it decodes on the host and uploads the floats. Other errors pass to the
 * caller. Weights that are already float32 go straight to load_weights.
 */
#include "zema/engine/upload.h"

#include <optional>
#include <utility>

#include "zema/base/error.h"
#include "zema/codec/weights.h"

namespace zema::engine {
namespace {

bool value_or_runtime(ErrorKind kind) {
  return kind == ErrorKind::kValue || kind == ErrorKind::kRuntime ||
         kind == ErrorKind::kNativeCapability;
}

// Holds a view of the encoded bytes, while owner_ shares ownership of whatever the caller passes
// to keep them alive. With a null owner the caller must keep the bytes valid itself. Decoding
// waits until decode() is called.
class PackedHostWeights : public HostWeights {
 public:
  PackedHostWeights(ByteView raw, std::vector<uint32_t> recipe, uint64_t count,
                    std::function<WeightsPtr()> decode, std::shared_ptr<const void> owner)
      : raw_(raw),
        recipe_(std::move(recipe)),
        count_(count),
        decode_(std::move(decode)),
        owner_(std::move(owner)) {}
  bool packed() const override { return true; }
  // Empty because this object holds no floats, so packed() has to be checked before reading
  // values().
  std::span<const float> values() const override { return {}; }
  ByteView raw() const override { return raw_; }
  std::vector<uint32_t> recipe() const override { return recipe_; }
  WeightsPtr decode() const override { return decode_(); }
  uint64_t float32_bytes() const override { return count_ * sizeof(float); }

 private:
  ByteView raw_;
  std::vector<uint32_t> recipe_;
  uint64_t count_;
  std::function<WeightsPtr()> decode_;
  std::shared_ptr<const void> owner_;
};

// The packed upload; nullopt when the weights must go as float32 instead.
std::optional<UploadResult> upload_packed(DeviceDecoder& decoder, const HostWeights& weights) {
  try {
    const std::vector<uint32_t> recipe = weights.recipe();
    const ByteView raw = weights.raw();
    // A recipe that does not describe the payload throws here, before the device sees either, and
    // so leads to the float32 route.
    codec::check_weight_recipe(recipe, raw.size());
    const int64_t count = decoder.load_weightpack(raw, recipe);
    return UploadResult{count, true, static_cast<int64_t>(raw.size())};
  } catch (const DeviceFailure& failure) {
    // DeviceFailure is an Error too, so its handler has to come first for its own test to apply.
    if (!failure.is_value_or_runtime()) throw;
  } catch (const Error& e) {
    if (!value_or_runtime(e.kind())) throw;
  }
  return std::nullopt;
}

}  // namespace

UploadResult upload_weights(DeviceDecoder& decoder, const HostWeights& weights) {
  WeightsPtr decoded;
  const HostWeights* values = &weights;
  if (weights.packed()) {
    if (decoder.offers_weightpack()) {
      if (auto done = upload_packed(decoder, weights)) return *done;
    }
    decoded = weights.decode();
    // Weights that are still packed can return an empty values() span, which would otherwise go to
    // the device as an upload of nothing.
    if (decoded == nullptr || decoded->packed()) {
      throw RuntimeError("packed weights decoded to no float32 weights");
    }
    values = decoded.get();
  }
  const std::span<const float> floats = values->values();
  const int64_t count = decoder.load_weights(floats);
  return UploadResult{count, false, static_cast<int64_t>(floats.size_bytes())};
}

WeightsPtr packed_host_weights(ByteView raw, std::vector<uint32_t> recipe, uint64_t count,
                               std::function<WeightsPtr()> decode,
                               std::shared_ptr<const void> owner) {
  return std::make_shared<PackedHostWeights>(raw, std::move(recipe), count, std::move(decode),
                                             std::move(owner));
}

}  // namespace zema::engine
