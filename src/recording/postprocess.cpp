#include "recording/postprocess.hpp"

namespace parlix::recording {

PostprocessResult postprocess(app_state::AppState&, const settings::Settings&,
                              std::string_view text, std::span<const std::string> words) {
  // Russian number words to digits and the term-dictionary restore plug in here.
  return {std::string(text), std::vector<std::string>(words.begin(), words.end()), false, false};
}

}  // namespace parlix::recording
