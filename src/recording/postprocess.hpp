#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "settings/settings.hpp"

namespace parlix::app_state {
class AppState;
}  // namespace parlix::app_state

namespace parlix::recording {

struct PostprocessResult {
  std::string text;
  // The unsure words still found in `text`, as given and in the order given.
  std::vector<std::string> surviving_words;
  bool itn_applied = false;
  bool dictionary_applied = false;

  friend bool operator==(const PostprocessResult&, const PostprocessResult&) = default;
};

// Every worker transcript passes through here before it is shown, stored or handed on.
// Never fails.
PostprocessResult postprocess(app_state::AppState& state, const settings::Settings& settings,
                              std::string_view text, std::span<const std::string> words);

}  // namespace parlix::recording
