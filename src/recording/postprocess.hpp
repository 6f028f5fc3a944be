#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "settings/settings.hpp"

namespace parlix::app_state {
class AppState;
}  // namespace parlix::app_state

namespace parlix::shell {
class App;
}  // namespace parlix::shell

namespace parlix::model_capabilities {
enum class CapabilityState : std::uint8_t;
}  // namespace parlix::model_capabilities

namespace parlix::recording {

struct PostprocessResult {
  std::string text;
  // The unsure words still found in `text`, as given and in the order given.
  std::vector<std::string> surviving_words;
  // Number words were converted (whether or not any were found).
  bool itn_applied = false;
  // The dictionary is on and holds entries (whether or not any matched).
  bool dictionary_applied = false;

  friend bool operator==(const PostprocessResult&, const PostprocessResult&) = default;
};

// Every worker transcript passes through here before it is shown, stored or handed on: number
// words to digits when the settings and the model call for it, then the term dictionary, then
// the unsure words reduced to those still in the text. `app` and `state` serve only to find the
// model's capabilities. Never fails.
PostprocessResult postprocess(shell::App& app, app_state::AppState& state,
                              const settings::Settings& settings, std::string_view text,
                              std::span<const std::string> words);

namespace detail {

// Whether number words are converted; `digit_normalization` is the selected model's state of
// that capability, none without a model path.
bool converts_numbers(settings::SttAutoMode mode,
                      std::optional<model_capabilities::CapabilityState> digit_normalization);

}  // namespace detail

}  // namespace parlix::recording
