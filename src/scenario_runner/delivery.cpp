/*
 * Puts text into the front application and translates the result for the front end, the history
 * and the statistics. insert_flow_text_claimed reads the settings and permissions, moves the claim
 * into typing or dispatch, and then tries the accessibility back end before typing or pasting
 * through deliver_with_fallback. While typing runs, two callbacks working on the same claim
 * publish progress and decide when to stop. Claim and lock errors leave as the unexpected value,
 * whereas back-end failures become an InsertOutcome, which report, insert_run_status and
 * insert_outcome_usage each read in their own way.
 */
#include "scenario_runner/delivery.hpp"

#include <algorithm>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "adapters/adapters.hpp"
#include "app_state.hpp"
#include "error.hpp"
#include "flow/output.hpp"
#include "flow/seam.hpp"
#include "history/handle.hpp"
#include "json/json.hpp"
#include "logging.hpp"
#include "scenario_runner/scenario_runner.hpp"
#include "settings_store/settings_store.hpp"
#include "stats_file.hpp"
#include "typing/typing.hpp"

namespace parlix::scenario_runner {

namespace {

// Plain text rather than a structured error, so a reader of the failure finds no code in it.
constexpr std::string_view kDeliveryNotPossible = "Доставка невозможна";

// Builds the structured error for typing that ended early. The cause picks the code; the counts go
// in as strings because the parameters are a string map.
std::string typing_stopped_error(const InsertOutcome::TypingStopped& stopped) {
  using Kind = text_delivery::StopCause::Kind;
  const std::string_view code =
      stopped.cause.kind == Kind::SecureInput ? "output.typing_stopped_secure_input"
      : stopped.cause.kind == Kind::Failed    ? "output.typing_stopped_failed"
                                              : "output.typing_stopped";
  // When the stop came after the last character, "total" is sent empty and the message names one
  // number. 3 of 10 gives typed "3" and total "10"; 10 of 10 gives typed "10" and an empty total.
  const bool whole = stopped.typed == stopped.total;
  std::map<std::string, std::string> params{
      {"typed", std::to_string(stopped.typed)},
      {"total", whole ? std::string() : std::to_string(stopped.total)}};
  const std::string fallback =
      whole ? fmt::format("Остановлено: напечатано {} символов", stopped.typed)
            : fmt::format("Остановлено: напечатано {} из {}", stopped.typed, stopped.total);
  return error::err_structured_params(code, std::move(params), fallback);
}

// Both messages say that nothing was typed, so this may be used only while the typed count is
// still zero.
std::string typing_not_started(bool secure_input) {
  return secure_input
             ? error::err_structured(
                   "output.typing_secure_input",
                   "Активен защищённый ввод macOS: набор невозможен, ничего не напечатано.")
             : error::err_structured(
                   "permission.accessibility_missing_typing",
                   "Нет разрешения Accessibility: набор невозможен, ничего не напечатано.");
}

// Meant for a delivery already known to be blocked: with the permission present, secure input is
// the one remaining reason, so the single flag is enough to choose the text.
std::string_view blocked_reason(bool trusted) {
  return trusted ? "macOS secure input active" : "Accessibility permission missing";
}

// Hides the bar before the text goes out and waits until it no longer holds the focus.
void hand_focus_back(shell::App& app, app_state::AppState& state, std::string_view what) {
  // A failure to hide is logged and does not end the delivery; the wait below still runs, because
  // the text must not go out while the bar holds the focus.
  flow::RecordBarWindow& bar = flow::record_bar_window(state);
  if (auto hidden = bar.hide_main_window_for_output(app, state); !hidden) {
    PARLIX_LOG_WARN(LOG_TARGET, "insert_text: could not hide HUD before {}: {}", what,
                    hidden.error());
  }
  bar.await_overlay_focus_release(app);
}

// The typing's stop check: the session's cancellation decides between a dismissal and the
// user's stop; otherwise the user's own key presses stop it.
std::optional<text_delivery::StopCause> typing_stop_cause(app_state::AppState& state,
                                                          const OperationContext& operation,
                                                          const typing::KeyGuard& guard,
                                                          const flow::OutputClaim& claim) {
  // While the operation is not cancelled, the flow state is not consulted and no lock is taken;
  // the guard alone decides, and nullopt lets the typing go on.
  if (!operation.is_cancelled()) {
    if (guard.user_input()) return text_delivery::StopCause::user();
    return std::nullopt;
  }
  // From here on the operation is cancelled, so each path returns a cause. If the flow cannot be
  // locked or the claim is no longer current, the stop counts as the user's.
  auto flow = state.flow_controller.lock();
  if (!flow) return text_delivery::StopCause::user();
  if (!(*flow)->ensure_output_claim_current(claim)) return text_delivery::StopCause::user();
  // The active session is dereferenced without a check of its own, relying on the claim check just
  // above. Keep that order, and keep the lock held while the session is read.
  const flow::ActiveFlowSession& session = *(*flow)->active;
  if (const auto* out = std::get_if<flow::FlowState::OutputClaimed>(&session.state.value)) {
    if (const auto* typing = std::get_if<flow::OutputStatus::Typing>(&out->status.value)) {
      // A stop requested through the typing status counts as a dismissal. The difference matters
      // before the first character: deliver_with_fallback reports a dismissal at 0 as
      // TypingStopped, but a user's stop at 0 as Failed.
      return typing->stop_requested ? text_delivery::StopCause::dismissed()
                                    : text_delivery::StopCause::user();
    }
  }
  return text_delivery::StopCause::user();
}

// Called by the typing back end with its running count. The zero call brings the bar back on
// screen, and later calls are thinned out: for a total of 12, the counts 0, 5, 10 and 12 are
// published. Failures are only logged, so progress trouble does not interrupt the typing.
void publish_typing_progress(shell::App& app, app_state::AppState& state,
                             const flow::OutputClaim& claim, std::uint64_t typed,
                             std::uint64_t total) {
  if (typed == 0) {
    if (auto shown = flow::record_bar_window(state).show_overlay_window_after_delivery(app);
        !shown) {
      PARLIX_LOG_WARN(LOG_TARGET, "insert_text: cannot show HUD while typing: {}", shown.error());
    }
  } else if (typed != total && typed % 5 != 0) {
    // The last count passes even when it is not a multiple of five; otherwise the display would
    // end at 10 of 12.
    return;
  }
  if (auto published = flow::set_flow_typing_progress(app, state, claim, typed, total);
      !published) {
    PARLIX_LOG_WARN(LOG_TARGET, "insert_text: typing progress not published: {}",
                    published.error());
  }
}

}  // namespace

// Visits without a catch-all branch, as the two functions below do, so a new alternative in the
// variant does not compile until each of them handles it.
InsertOutcome::Report InsertOutcome::report() const {
  struct Visit {
    Report operator()(const Inserted&) const { return {"inserted", std::nullopt}; }
    Report operator()(const PasteDispatched&) const { return {"paste_dispatched", std::nullopt}; }
    Report operator()(const Typed&) const { return {"typed", std::nullopt}; }
    Report operator()(const TypingStopped& s) const {
      return {"typing_stopped", typing_stopped_error(s)};
    }
    // The text did reach the clipboard, but the outcome still carries an error, since the user has
    // to be told why it was not pasted.
    Report operator()(const ClipboardFallback& c) const {
      return {"clipboard_fallback",
              c.secure_input
                  ? error::err_structured(
                        "output.secure_input_active",
                        "Результат скопирован в буфер: активен защищённый ввод macOS.")
                  : error::err_structured(
                        "permission.accessibility_missing",
                        "Результат скопирован в буфер: нет разрешения Accessibility для вставки.")};
    }
    // The error passes through unchanged and may be plain text or a structured error, depending on
    // where the failure arose.
    Report operator()(const Failed& f) const { return {"failed", f.error}; }
  };
  return std::visit(Visit{}, value);
}

std::optional<RunStatusReport> insert_run_status(const InsertOutcome& outcome) {
  using history::RunStatus;
  using Kind = text_delivery::StopCause::Kind;
  struct Visit {
    std::optional<RunStatusReport> operator()(const InsertOutcome::Inserted&) const {
      return RunStatusReport{RunStatus::Inserted, std::nullopt};
    }
    std::optional<RunStatusReport> operator()(const InsertOutcome::PasteDispatched&) const {
      return RunStatusReport{RunStatus::Dispatched, std::nullopt};
    }
    std::optional<RunStatusReport> operator()(const InsertOutcome::Typed&) const {
      return RunStatusReport{RunStatus::Typed, std::nullopt};
    }
    std::optional<RunStatusReport> operator()(const InsertOutcome::TypingStopped& s) const {
      // Only faults get a code; a stop by the user or a dismissal is recorded without one. Both
      // faults share one code here, while report() tells secure input and failure apart.
      const bool fault = s.cause.kind == Kind::SecureInput || s.cause.kind == Kind::Failed;
      return RunStatusReport{
          RunStatus::TypingStopped,
          fault ? std::optional<std::string>("output.typing_stopped") : std::nullopt};
    }
    std::optional<RunStatusReport> operator()(const InsertOutcome::ClipboardFallback&) const {
      return RunStatusReport{RunStatus::ClipboardFallback, std::nullopt};
    }
    std::optional<RunStatusReport> operator()(const InsertOutcome::Failed&) const {
      return std::nullopt;
    }
  };
  return std::visit(Visit{}, outcome.value);
}

scenario_usage_stats::ScenarioUsageOutcome insert_outcome_usage(const InsertOutcome& outcome) {
  using Usage = scenario_usage_stats::ScenarioUsageOutcome;
  using Kind = text_delivery::StopCause::Kind;
  struct Visit {
    Usage operator()(const InsertOutcome::Inserted&) const { return Usage::Inserted; }
    Usage operator()(const InsertOutcome::PasteDispatched&) const { return Usage::Dispatched; }
    // Typed text is counted with dispatched pastes, although the history keeps the two statuses
    // apart.
    Usage operator()(const InsertOutcome::Typed&) const { return Usage::Dispatched; }
    Usage operator()(const InsertOutcome::TypingStopped& s) const {
      // A deliberate stop counts as cancelled even if part of the text was typed; other causes
      // count as a failure.
      return s.cause.kind == Kind::User || s.cause.kind == Kind::Dismissed ? Usage::Cancelled
                                                                           : Usage::Failed;
    }
    Usage operator()(const InsertOutcome::ClipboardFallback&) const {
      return Usage::ClipboardFallback;
    }
    Usage operator()(const InsertOutcome::Failed&) const { return Usage::Failed; }
  };
  return std::visit(Visit{}, outcome.value);
}

std::optional<std::string> delivery_warning(bool capture_interrupted, bool llm_fallback,
                                            bool guard_warned) {
  if (capture_interrupted) return "capture_interrupted";
  if (llm_fallback) return "llm_unprocessed";
  if (guard_warned) return "llm_guard_warned";
  return std::nullopt;
}

// The first back end's success becomes Inserted, while the caller names the outcome for the
// second, which may be typing or pasting. A refusal by the first moves on whatever its reason, and
// the second gets the whole text again, so the first must not refuse after putting part of it out.
InsertOutcome deliver_with_fallback(text_delivery::TextDelivery& first,
                                    text_delivery::TextDelivery& second, std::string_view text,
                                    InsertOutcome success) {
  auto delivered = first.deliver(text);
  if (delivered) return {InsertOutcome::Inserted{}};
  PARLIX_LOG_INFO(LOG_TARGET, "insert_text: AX delivery unavailable ({}), falling back to paste",
                  text_delivery::debug(delivered.error()));
  auto fallback = second.deliver(text);
  if (fallback) return success;
  struct Visit {
    InsertOutcome operator()(const text_delivery::Unsupported&) const {
      return {InsertOutcome::Failed{std::string(kDeliveryNotPossible)}};
    }
    InsertOutcome operator()(const text_delivery::Failed& f) const {
      return {InsertOutcome::Failed{f.text}};
    }
    InsertOutcome operator()(const text_delivery::Stopped& s) const {
      using Kind = text_delivery::StopCause::Kind;
      // Decides between a partial result and a failure. A user's stop at 3 of 10 becomes
      // TypingStopped and at 0 of 10 becomes Failed, while a dismissal at 0 of 10 is still
      // TypingStopped.
      if (s.cause.kind == Kind::Dismissed || s.typed > 0) {
        PARLIX_LOG_INFO(LOG_TARGET, "insert_text: typing stopped at {}/{} ({})", s.typed, s.total,
                        text_delivery::debug(s.cause));
        return {InsertOutcome::TypingStopped{s.cause, s.typed, s.total}};
      }
      // Reached only with nothing typed and no dismissal, which is what lets the messages below
      // state that nothing was typed.
      switch (s.cause.kind) {
        case Kind::SecureInput:
          return {InsertOutcome::Failed{typing_not_started(true)}};
        case Kind::Failed:
          return {InsertOutcome::Failed{error::err_structured_params(
              "output.typing_failed", {{"detail", s.cause.failure}},
              fmt::format("Не удалось напечатать текст: {}", s.cause.failure))}};
        // The user's stop before the first character ends here.
        default:
          return {InsertOutcome::Failed{
              error::err_structured("output.typing_cancelled",
                                    "Набор остановлен до первого символа: ничего не напечатано.")}};
      }
    }
  };
  return std::visit(Visit{}, fallback.error());
}

std::expected<InsertOutcome, std::string> insert_flow_text_claimed(
    shell::App& app, app_state::AppState& state, const adapters::PlatformLike& platform,
    const adapters::TextOutputSink& sink, std::string_view text, const flow::OutputClaim& claim) {
  // Logs the length in code points, not the text itself. In UTF-8, "привет" counts as 6 here
  // although it takes 12 bytes.
  PARLIX_LOG_INFO(LOG_TARGET, "insert_text: {} символов", json::code_point_count(text));
  const settings::Settings settings = settings_store::load_settings_impl(app);
  text_delivery::AxTextDelivery accessibility(platform);
  const bool trusted = platform.check_accessibility();
  // Secure input is queried only with the permission present, so a true value implies trusted.
  // Without the permission this stays false, and the missing permission becomes the reason shown.
  const bool secure = trusted && platform.secure_input_active();

  if (settings.typing_delivery) {
    // The claim enters the typing state before the permissions are judged. typing_stop_cause later
    // looks for that state to recognise a dismissal.
    if (auto begun = flow::begin_flow_output_typing(state, claim); !begun) {
      return std::unexpected(std::move(begun.error()));
    }
    if (!trusted || secure) {
      PARLIX_LOG_WARN(LOG_TARGET, "insert_text: {}, typing not started", blocked_reason(trusted));
      // A blocked typing is an outcome, not an unexpected error: the claim was valid and the
      // result still has to be reported. Unlike the paste path, nothing is written to the
      // clipboard here.
      return InsertOutcome{InsertOutcome::Failed{typing_not_started(secure)}};
    }
    // The guard starts before the bar is hidden and the first character goes out, and it lives
    // until this branch returns, since the stop callback asks it for key presses. Keys supplied by
    // the state go to both the guard and the typing back end.
    typing::KeyGuard guard = state.typing_keys ? typing::KeyGuard::start(state.typing_keys, nullptr)
                                               : typing::KeyGuard::start();
    flow::RecordBarWindow& bar = flow::record_bar_window(state);
    // Focus is handed back only if the bar is in front; the paste path below does it without
    // asking.
    if (bar.overlay_is_frontmost(app)) hand_focus_back(app, state, "typing");
    // The lock lasts only for this lambda. It must be released before the typing starts, because
    // typing_stop_cause takes the same lock during it.
    std::expected<OperationContext, std::string> operation = [&] {
      auto flow = state.flow_controller.lock();
      if (!flow)
        return std::expected<OperationContext, std::string>(
            std::unexpected(flow.error().display()));
      return (*flow)->active_operation(claim.session_id, "insert_text");
    }();
    if (!operation) return std::unexpected(std::move(operation.error()));
    // Both callbacks capture locals by reference. That holds because the delivery runs to its end
    // inside this frame, before the operation, the guard or the claim can go away.
    auto progress = [&](std::uint64_t typed, std::uint64_t total) {
      publish_typing_progress(app, state, claim, typed, total);
    };
    auto stop = [&] { return typing_stop_cause(state, *operation, guard, claim); };
    auto typing = state.typing_keys
                      ? text_delivery::TypingDelivery(platform, progress, stop, state.typing_keys)
                      : text_delivery::TypingDelivery(platform, progress, stop);
    return deliver_with_fallback(accessibility, typing, text, {InsertOutcome::Typed{}});
  }

  // As with typing, the claim is moved on first, so a refused claim returns before the clipboard
  // or the focus is touched.
  if (auto begun = flow::begin_flow_output_dispatch(state, claim); !begun) {
    return std::unexpected(std::move(begun.error()));
  }
  if (trusted && !secure) {
    hand_focus_back(app, state, "delivery");
    text_delivery::ClipboardPasteDelivery paste(sink, platform);
    return deliver_with_fallback(accessibility, paste, text, {InsertOutcome::PasteDispatched{}});
  }
  PARLIX_LOG_WARN(LOG_TARGET, "insert_text: {}, leaving result in clipboard",
                  blocked_reason(trusted));
  // Without the right to paste, the text is left for the user to paste by hand. Failing here too
  // makes the outcome Failed, as the text has then reached neither place.
  if (auto written = sink.write_clipboard(text); !written) {
    return InsertOutcome{InsertOutcome::Failed{
        fmt::format("Не удалось записать результат в буфер обмена: {}", written.error())}};
  }
  // This point is reached without the permission or with secure input active, so trusted being
  // true means that secure input was the obstacle. That is why it can fill the secure_input field.
  return InsertOutcome{InsertOutcome::ClipboardFallback{trusted}};
}

void send_live_delivery(app_state::AppState& state,
                        std::optional<std::pair<history::EntryId, history::Run>> live_run,
                        history::RunStatus status, std::optional<history::RunWarning> warning,
                        std::optional<std::string> error_code, std::string_view delivered_text) {
  if (!live_run) return;
  auto& [id, run] = *live_run;
  const std::int64_t now = stats_file::now_ms();
  // A clock that stands still or moves back yields 0; casting the negative difference to unsigned
  // would give a huge duration. A start at 1000 gives 450 when now is 1450, and 0 when now is 900.
  run.durationMs = now > run.startedAtMs ? static_cast<std::uint64_t>(now - run.startedAtMs) : 0;
  run.status = status;
  run.warning = warning;
  run.errorCode = std::move(error_code);
  run.result = std::string(delivered_text);
  // The run is moved into the command, so the fields above have to be filled in before this line.
  state.history.send(history::HistoryCommand::LiveRun{id, std::move(run)});
}

}  // namespace parlix::scenario_runner
