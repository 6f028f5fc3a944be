#pragma once

// "check_stt_term_coverage_cmd": which forms of the saved term dictionary the configured speech
// model takes as recognition hints, as the worker finds when it tries each on the loaded model.

#include <cstddef>
#include <expected>
#include <string>

#include "settings/types.hpp"
#include "voice-protocol/msg.hpp"

namespace parlix::shell {
class App;
}  // namespace parlix::shell

namespace parlix::settings {
struct Settings;
}  // namespace parlix::settings

namespace parlix::commands::models {

// The answer for `settings`' dictionary and model. One row per form, duplicates included; the
// worker is asked only when the model may take hints and some form can be sent, each distinct
// sendable form once, under the background permit after one preload. The forms go in
// consecutive requests whose forms take at most `batch_budget` bytes of JSON each, so no
// dictionary makes a request too large for the channel; a form that alone exceeds it is not
// sent and counts as not inserted (the preload's hints never carry it either). Errors: the
// preload request's text or the display text of the worker's error. Blocks on the worker.
std::expected<settings::SttTermCoverage, std::string> check_term_coverage(
    shell::App& app, const settings::Settings& settings,
    std::size_t batch_budget = msg::HOTWORDS_BUDGET_BYTES);

// The same for the stored settings.
std::expected<settings::SttTermCoverage, std::string> check_stt_term_coverage(shell::App& app);

}  // namespace parlix::commands::models
