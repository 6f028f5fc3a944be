/*
 * Wraps one AudioSystem in another: a call goes to the held system and its result or error comes
 * back unchanged. There is no state besides the shared pointer to that system, which stays alive
 * as long as the wrapper.
 */
#pragma once

// A sound server that hands every call to another one: tests derive from it and override only
// the call they make fail.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/audio/audio.hpp"

namespace parlix::platform::audio {

class ForwardingAudioSystem : public AudioSystem {
 public:
  // The pointer must not be null, because the members dereference it unchecked.
  explicit ForwardingAudioSystem(std::shared_ptr<AudioSystem> inner) : inner_(std::move(inner)) {}

  std::expected<std::vector<DeviceInfo>, AudioError> input_devices() override {
    return inner_->input_devices();
  }
  std::expected<std::optional<std::string>, AudioError> default_input_name() override {
    return inner_->default_input_name();
  }
  std::expected<std::optional<std::string>, AudioError> default_output_name() override {
    return inner_->default_output_name();
  }
  std::expected<std::unique_ptr<InputStream>, AudioError> build_input_stream(
      const DeviceInfo& device, const StreamConfig& config, DataCallback on_data,
      ErrorCallback on_error) override {
    // The callbacks are move-only, so an override that wants to observe them has to wrap them
    // before passing them on.
    return inner_->build_input_stream(device, config, std::move(on_data), std::move(on_error));
  }
  std::expected<std::unique_ptr<DeviceWatch>, AudioError> watch_device(
      std::uint32_t index, GoneCallback on_gone) override {
    return inner_->watch_device(index, std::move(on_gone));
  }
  std::expected<std::uint32_t, AudioError> load_module(std::string_view name,
                                                       std::string_view argument) override {
    return inner_->load_module(name, argument);
  }
  std::expected<void, AudioError> unload_module(std::uint32_t index) override {
    return inner_->unload_module(index);
  }
  std::expected<std::vector<ModuleInfo>, AudioError> modules() override {
    return inner_->modules();
  }
  // The inner system answers from its own members, so overriding input_devices() in a derived
  // class does not change this result.
  bool microphone_authorized() override { return inner_->microphone_authorized(); }

 private:
  std::shared_ptr<AudioSystem> inner_;
};

}  // namespace parlix::platform::audio
