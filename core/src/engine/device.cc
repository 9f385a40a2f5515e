/*
 * Supplies the basics of the device layer: conversion between device values and names, host
 * weights in float32 form, and the provider of native decoders and trainers. Weights pair a span
 * with a shared owner, so they can refer to memory held elsewhere without copying it.
 */
#include "zema/engine/device.h"

#include <utility>

#include "zema/engine/native_device.h"

namespace zema::engine {

const char* device_name(Device device) {
  switch (device) {
    case Device::kCpu: return "cpu";
    case Device::kWgpu: return "wgpu";
    case Device::kCuda: return "cuda";
  }
  return "cpu";
}

// Matches exactly, case included, and leaves it to the caller to word an error for an unknown
// name.
std::optional<Device> parse_device(std::string_view name) {
  if (name == "cpu") return Device::kCpu;
  if (name == "wgpu") return Device::kWgpu;
  if (name == "cuda") return Device::kCuda;
  return std::nullopt;
}

// Throws the original exception with its own type when one was stored, otherwise an Error made
// from this failure's kind and text.
void DeviceFailure::rethrow_cause() const {
  if (cause_) std::rethrow_exception(cause_);
  throw Error(kind(), what());
}

namespace {

class Float32Weights : public HostWeights {
 public:
  Float32Weights(std::span<const float> values, std::shared_ptr<const void> owner)
      : values_(values), owner_(std::move(owner)) {}
  bool packed() const override { return false; }
  std::span<const float> values() const override { return values_; }
  ByteView raw() const override { return {}; }
  std::vector<uint32_t> recipe() const override { return {}; }
  std::shared_ptr<const HostWeights> decode() const override { return nullptr; }
  uint64_t float32_bytes() const override { return values_.size() * sizeof(float); }

 private:
  // A view only: owner_ keeps the memory alive, and with a null owner the caller has to.
  std::span<const float> values_;
  std::shared_ptr<const void> owner_;
};

}  // namespace

WeightsPtr float32_weights(std::span<const float> values, std::shared_ptr<const void> owner) {
  return std::make_shared<Float32Weights>(values, std::move(owner));
}

WeightsPtr float32_weights(std::vector<float> values) {
  // Moved into shared storage first, so the span points at memory that lives as long as the
  // weights.
  auto kept = std::make_shared<const std::vector<float>>(std::move(values));
  return float32_weights(std::span<const float>(*kept), kept);
}

}  // namespace zema::engine

namespace zema::engine {
namespace {

class NativeProvider : public DeviceProvider {
 public:
  bool available() const override { return true; }
  std::unique_ptr<DeviceDecoder> make_decoder(Device device,
                                              const std::string& config_json) override {
    return native_decoder(device, config_json);
  }
  std::unique_ptr<DeviceTrainer> make_trainer(Device device,
                                              const std::string& config_json) override {
    return native_trainer(device, config_json);
  }
};

}  // namespace

ProviderPtr native_provider() {
  // Created on first use and then shared; the language makes this initialisation safe across
  // threads.
  static ProviderPtr provider = std::make_shared<NativeProvider>();
  return provider;
}

}  // namespace zema::engine
