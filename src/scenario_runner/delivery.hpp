#pragma once

// Delivering a dictation's text into the front application under its output claim: typing or
// pasting as the settings choose, the permission checks, the record-bar hand-off, the order of
// back ends, and what the result becomes for the front end, the history and the statistics.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "flow/state.hpp"
#include "history/model.hpp"
#include "scenario_usage_stats/scenario_usage_stats.hpp"
#include "text_delivery/text_delivery.hpp"

namespace parlix::shell {
class App;
}  // namespace parlix::shell

namespace parlix::app_state {
class AppState;
}  // namespace parlix::app_state

namespace parlix::adapters {
class PlatformLike;
class TextOutputSink;
}  // namespace parlix::adapters

namespace parlix::scenario_runner {

// The result of one delivery.
struct InsertOutcome {
  struct Inserted {};
  struct PasteDispatched {};
  struct Typed {};
  struct TypingStopped {
    text_delivery::StopCause cause;
    std::uint64_t typed = 0;
    std::uint64_t total = 0;
  };
  // `secure_input`: secure input blocked the paste; false when accessibility was missing.
  struct ClipboardFallback {
    bool secure_input = false;
  };
  struct Failed {
    std::string error;
  };
  std::variant<Inserted, PasteDispatched, Typed, TypingStopped, ClipboardFallback, Failed> value;

  bool failed() const { return std::holds_alternative<Failed>(value); }

  struct Report {
    std::string outcome;
    std::optional<std::string> error;
    friend bool operator==(const Report&, const Report&) = default;
  };
  // "inserted", "paste_dispatched", "typed", "typing_stopped", "clipboard_fallback", "failed",
  // with the error the front end shows.
  Report report() const;
};

// The history run's status with its error code; none for a failed delivery, whose failure
// reaches the history with the session's error.
struct RunStatusReport {
  history::RunStatus status;
  std::optional<std::string> error_code;
};
std::optional<RunStatusReport> insert_run_status(const InsertOutcome& outcome);

// What the statistics count a delivery as.
scenario_usage_stats::ScenarioUsageOutcome insert_outcome_usage(const InsertOutcome& outcome);

// The warning of "flow-output-notification": "capture_interrupted", "llm_unprocessed" or
// "llm_guard_warned", the first whose flag holds.
std::optional<std::string> delivery_warning(bool capture_interrupted, bool llm_fallback,
                                            bool guard_warned);

// The first back end, then the second; the second's refusal becomes the user's error.
InsertOutcome deliver_with_fallback(text_delivery::TextDelivery& first,
                                    text_delivery::TextDelivery& second, std::string_view text,
                                    InsertOutcome success);

// Delivers `text` under `claim`: typed when "typingDelivery" is on, else pasted (or left on
// the clipboard without the right to paste). Blocks for the whole delivery: call it from a
// runtime task; the typing itself runs on the blocking pool. The error is a claim or lock
// error, before anything was delivered.
std::expected<InsertOutcome, std::string> insert_flow_text_claimed(
    shell::App& app, app_state::AppState& state, const adapters::PlatformLike& platform,
    const adapters::TextOutputSink& sink, std::string_view text, const flow::OutputClaim& claim);

// Completes the live run (duration, status, warning, code, result) and sends it to the history
// owner; nothing without a run.
void send_live_delivery(app_state::AppState& state,
                        std::optional<std::pair<history::EntryId, history::Run>> live_run,
                        history::RunStatus status, std::optional<history::RunWarning> warning,
                        std::optional<std::string> error_code, std::string_view delivered_text);

}  // namespace parlix::scenario_runner
