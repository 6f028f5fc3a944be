/*
 * Reads and changes the active flow session under the flow controller's lock and tells the front
 * end about the result. A caller names the session it worked for, and in some operations the
 * generation too, so a result that arrives after the session was replaced or restarted is refused
 * instead of being applied to its successor. The operations that change what is shown end their
 * locked block first and then go through `emit_flow_changed`, which locks again to read a fresh
 * view. Failures pass through `checkpoint_for`, which picks the place a retry starts from, and
 * `flow_error_metadata` reads the code and retryability out of an error text.
 */
#include "flow/session.hpp"

#include <array>
#include <charconv>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "flow/seam.hpp"
#include "logging.hpp"
#include "platform/shell/app.hpp"

namespace parlix::flow {

namespace {

std::string lock_failure(const AppError& error) { return error.display(); }

// Some(7) or None, as the async-completion message writes the active session.
std::string debug_optional(std::optional<std::uint64_t> id) {
  return id ? fmt::format("Some({})", *id) : std::string("None");
}

// The result is a view into `text` and is valid only as long as its characters are. For " 403 "
// the first kept index is 1 and the last is 3, which gives a length of 3 and "403"; text of
// nothing but whitespace gives an empty view.
std::string_view trim_ascii_space(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

// An HTTP status given as text that names a resource the user cannot reach: retrying will not
// help.
bool is_permanent_http_status(const nlohmann::json& value) {
  // Each level is checked before it is read, because the error text can be any JSON. A status
  // written as a JSON number is not accepted here, so such an error stays retryable.
  if (!value.is_object()) return false;
  const auto params = value.find("params");
  if (params == value.end() || !params->is_object()) return false;
  const auto status = params->find("status");
  if (status == params->end() || !status->is_string()) return false;
  std::string_view text = trim_ascii_space(status->get_ref<const std::string&>());
  // `std::from_chars` does not take a leading plus, so one is dropped by hand: "+403" reads as
  // 403, while "++403" still fails.
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint16_t number = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  // The end pointer must reach the end of the text, which turns down "403x"; a number above 65535
  // does not fit the 16-bit target and comes back as an error.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return false;
  return number == 401 || number == 403 || number == 404;
}

// Where a failure of the session's current state can be retried from. A session that failed
// already keeps the checkpoint of the state it failed in: a failure reported again must neither
// emit again nor trade a kept recording for the selection.
FlowCheckpoint checkpoint_for(const ActiveFlowSession& session) {
  if (const auto* failed = std::get_if<FlowState::Error>(&session.state.value)) {
    return failed->checkpoint;
  }
  // A state without data, or one that kept no selection, yields an empty string, and that is what
  // the selection checkpoint then carries.
  const FlowData* data = session.data();
  const std::string selection = data ? data->snapshot.text : std::string();
  switch (session.phase()) {
    case FlowPhase::RecordingForScenario:
    case FlowPhase::TranscribingForScenario:
      return FlowCheckpoint{FlowCheckpoint::Audio{}};
    case FlowPhase::ScenarioRunning:
      // The furthest finished step wins: a stored result needs only its output repeated, a
      // transcript needs the scenario run again, and the selection is the last resort. A claimed
      // output also reports this phase and so keeps its result.
      if (data && data->result_text)
        return FlowCheckpoint{FlowCheckpoint::Output{*data->result_text}};
      if (data && data->transcript) return FlowCheckpoint{FlowCheckpoint::Input{*data->transcript}};
      return FlowCheckpoint{FlowCheckpoint::Input{selection}};
    // The picker has produced nothing yet, so its retry begins from the selection. The phases are
    // listed without a default so that a compiler can point out a new one that has no checkpoint.
    case FlowPhase::Idle:
    case FlowPhase::ScenarioSelect:
    case FlowPhase::Error:
      break;
  }
  return FlowCheckpoint{FlowCheckpoint::Input{selection}};
}

}  // namespace

json::OrderedValue to_json(const FlowNotice& notice) {
  json::OrderedValue out = json::OrderedValue::object();
  out["error"] = notice.error;
  return out;
}

json::OrderedValue to_json(const FlowOutputNotification& n) {
  // The null is built explicitly because both branches of the conditional must have one type; the
  // key is written even when the value is absent.
  const auto optional = [](const std::optional<std::string>& v) {
    return v ? json::OrderedValue(*v) : json::OrderedValue(nullptr);
  };
  json::OrderedValue out = json::OrderedValue::object();
  out["sessionId"] = n.sessionId;
  out["outcome"] = n.outcome;
  out["error"] = optional(n.error);
  out["warning"] = optional(n.warning);
  return out;
}

// The view is returned by value and the lock ends with the call, so the caller can serialize it
// without blocking other tasks.
std::expected<FlowView, std::string> current_flow_view(app_state::AppState& state) {
  auto flow = state.flow_controller.lock();
  if (!flow) return std::unexpected(lock_failure(flow.error()));
  return (*flow)->view();
}

// The view is read here and not handed in by the caller, so the event shows the session as it is
// now. When two changes follow each other closely, both events may carry the later state.
std::expected<void, std::string> emit_flow_changed(shell::App& app, app_state::AppState& state) {
  auto view = current_flow_view(state);
  if (!view) return std::unexpected(std::move(view.error()));
  // The event's object keys come out sorted; the front end reads them by name.
  json::Value payload;
  // A view that cannot be converted is sent as null, so the front end still gets the event.
  try {
    payload = json::Value(to_json(*view));
  } catch (const std::exception&) {
    payload = nullptr;
  }
  auto emitted = app.emit_json("flow-changed", payload);
  if (!emitted) {
    return std::unexpected(fmt::format("Не удалось эмитить flow-changed: {}", emitted.error()));
  }
  return {};
}

void emit_flow_notice(shell::App& app, const FlowNotice& notice) {
  auto emitted = app.emit_json("flow-notice", json::Value(to_json(notice)));
  if (!emitted) {
    PARLIX_LOG_WARN(LOG_TARGET, "flow notice: cannot emit: {}", emitted.error());
  }
}

std::expected<void, std::string> reject_cancel_while_dispatching(
    app_state::AppState& state, std::optional<std::uint64_t> session_id) {
  if (!session_id) return {};
  auto flow = state.flow_controller.lock();
  if (!flow) return std::unexpected(lock_failure(flow.error()));
  const auto& active = (*flow)->active;
  if (!active || active->session_id != *session_id) return {};
  const auto* claimed = std::get_if<FlowState::OutputClaimed>(&active->state.value);
  // A claim whose dispatch has not begun can still be cancelled; any other status of a claimed
  // output is refused.
  if (claimed == nullptr || std::holds_alternative<OutputStatus::Claimed>(claimed->status.value)) {
    return {};
  }
  return std::unexpected("Rejected(AlreadyDispatching)");
}

// The id comparison and the removal happen under one lock, so no other session can take the place
// of the checked one in between. A mismatch is a success with no id, not an error.
std::expected<std::optional<std::uint64_t>, std::string> clear_flow_session(
    app_state::AppState& state, std::optional<std::uint64_t> session_id) {
  auto flow = state.flow_controller.lock();
  if (!flow) return std::unexpected(lock_failure(flow.error()));
  const auto& active = (*flow)->active;
  if (session_id && (!active || active->session_id != *session_id)) return std::nullopt;
  return (*flow)->clear_session();
}

// The answer holds for the moment of the check, since the lock is released on return. The `what`
// text names the step in the message.
std::expected<void, std::string> ensure_flow_session_active(app_state::AppState& state,
                                                            std::optional<std::uint64_t> session_id,
                                                            std::string_view what) {
  if (!session_id) return {};
  auto flow = state.flow_controller.lock();
  if (!flow) return std::unexpected(lock_failure(flow.error()));
  const auto& active = (*flow)->active;
  if (!active || active->session_id != *session_id) {
    return std::unexpected(session_gone_message(what, *session_id, active_id(active)));
  }
  return {};
}

std::expected<void, std::string> ensure_flow_generation_active(app_state::AppState& state,
                                                               std::uint64_t session_id,
                                                               std::uint64_t generation,
                                                               std::string_view what) {
  auto flow = state.flow_controller.lock();
  if (!flow) return std::unexpected(lock_failure(flow.error()));
  const auto& active = (*flow)->active;
  // The session is compared before the generation, because a generation number means something
  // only within its own session. A wrong session is therefore reported with both ids, even if the
  // generation differs as well.
  if (!active || active->session_id != session_id) {
    return std::unexpected(session_gone_message(what, session_id, active_id(active)));
  }
  if (active->generation != generation) {
    return std::unexpected(fmt::format("Flow generation is no longer active for {}", what));
  }
  return {};
}

// The inner block ends the lock before the event is sent, because `emit_flow_changed` takes the
// same lock itself.
std::expected<void, std::string> set_flow_phase_for_session(shell::App& app,
                                                            app_state::AppState& state,
                                                            std::uint64_t session_id,
                                                            FlowPhase phase) {
  {
    auto flow = state.flow_controller.lock();
    if (!flow) return std::unexpected(lock_failure(flow.error()));
    auto& active = (*flow)->active;
    if (!active || active->session_id != session_id) {
      return std::unexpected(fmt::format(
          "Flow session is no longer active for async completion: expected #{}, active {}",
          session_id, debug_optional(active_id(active))));
    }
    // Besides saving a repeated event, this keeps a claimed output intact: it reports
    // `ScenarioRunning`, so asking for that phase must not replace its state.
    if (active->phase() == phase) return {};
    active->transition(phase);
  }
  return emit_flow_changed(app, state);
}

std::expected<void, std::string> set_flow_error_for_generation(
    shell::App& app, app_state::AppState& state, std::uint64_t session_id, std::uint64_t generation,
    std::optional<std::string> message, std::optional<std::string> code, bool retryable) {
  {
    auto flow = state.flow_controller.lock();
    if (!flow) return std::unexpected(lock_failure(flow.error()));
    auto& active = (*flow)->active;
    // One combined check covers session and generation, so a task left over from before a restart
    // cannot fail the run that followed it.
    if (!active || active->session_id != session_id || active->generation != generation) {
      return std::unexpected(fmt::format("Flow generation is no longer active: expected #{}/{}",
                                         session_id, generation));
    }
    // Tested after the activity check, so a stale generation is an error even when there is no
    // message to store.
    if (!message) return {};
    // The checkpoint has to be worked out before `fail` replaces the state it is derived from.
    FlowCheckpoint checkpoint = checkpoint_for(*active);
    FlowError error{std::move(*message), std::move(code), retryable};
    if (const auto* failed = std::get_if<FlowState::Error>(&active->state.value)) {
      // A session that already failed gets its own checkpoint back from `checkpoint_for`, so in
      // effect the error decides. The same message and code with another `retryable` is a new
      // failure and is emitted.
      if (failed->error == error && failed->checkpoint == checkpoint) return {};
    }
    active->fail(std::move(checkpoint), std::move(error));
  }
  return emit_flow_changed(app, state);
}

// Works through a chain of conditions and stops at the first that does not hold: a coded message,
// a readable and idle flow, an existing bar window, a successful show. The log entry is written
// before all of them, so every refusal leaves a trace.
void report_hotkey_failure(shell::App& app, app_state::AppState& state, std::string_view message) {
  PARLIX_LOG_ERROR(LOG_TARGET, "{}", message);
  if (!flow_error_metadata(message).code) return;
  {
    auto flow = state.flow_controller.lock();
    // A session shows its own state; a failed lock tells nothing safe to show.
    if (!flow || (*flow)->active) return;
  }
  if (!app.has_window(MAIN_WINDOW)) return;
  RecordBarWindow& bar = record_bar_window(state);
  // The bar is placed before it is shown, and the notice follows only once showing has succeeded,
  // so no notice is sent for a bar that could not be shown.
  bar.position_main_window(app);
  PARLIX_LOG_INFO(LOG_TARGET, "[live] re-show flow: hotkey_refusal_notice");
  auto shown = bar.show_overlay_window(app);
  if (!shown) {
    PARLIX_LOG_WARN(LOG_TARGET, "hotkey refusal: cannot show HUD: {}", shown.error());
    return;
  }
  emit_flow_notice(app, FlowNotice{std::string(message)});
}

// The three values are copied under one lock and so describe the same moment. Without a session
// the default observation is returned, just as after a failed lock.
RecordingHotkeyObservation capture_recording_hotkey_observation(shell::App& app) {
  auto flow = app.state().flow_controller.lock();
  if (!flow || !(*flow)->active) return {};
  const ActiveFlowSession& active = *(*flow)->active;
  return RecordingHotkeyObservation{active.session_id, active.generation, active.phase()};
}

std::expected<std::optional<std::uint64_t>, std::string> active_flow_session_id(
    app_state::AppState& state) {
  auto flow = state.flow_controller.lock();
  if (!flow) return std::unexpected(lock_failure(flow.error()));
  return active_id((*flow)->active);
}

std::expected<std::optional<FlowSelectionSnapshot>, std::string> active_flow_snapshot(
    app_state::AppState& state) {
  auto flow = state.flow_controller.lock();
  if (!flow) return std::unexpected(lock_failure(flow.error()));
  const auto& active = (*flow)->active;
  // The pointer is null both without a session and in a state that holds no data; either way the
  // caller gets no snapshot instead of an error. The snapshot is copied out before the lock ends.
  const FlowData* data = active ? active->data() : nullptr;
  if (data == nullptr) return std::nullopt;
  return data->snapshot;
}

std::expected<OperationContext, std::string> active_flow_operation(
    app_state::AppState& state, std::optional<std::uint64_t> session_id) {
  auto flow = state.flow_controller.lock();
  if (!flow) return std::unexpected(lock_failure(flow.error()));
  return (*flow)->active_operation(session_id);
}

FlowErrorMetadata flow_error_metadata(std::string_view error_text) {
  // Codes are compared as whole strings, so a new code is retryable until it is added here; the
  // array size has to be raised with it.
  static constexpr std::array<std::string_view, 9> kPermanent = {
      "llm.model_unavailable",
      "scenario.voice_required",
      "llm.bad_request",
      "llm.parse_error",
      "stt.model_onnx_unsupported",
      "scenario.selection_required",
      "output.typing_nothing_printable",
      "scenario.voice_instruction_required",
      "permission.accessibility_missing_typing",
  };
  auto parsed = json::parse(error_text);
  if (!parsed || !parsed->is_object()) return {};
  const auto code = parsed->find("code");
  if (code == parsed->end() || !code->is_string()) return {};
  // Retryable is the starting assumption and is only ever taken away below. With the code
  // "llm.http_error" the status decides: "404" makes it permanent, "500" leaves it retryable.
  FlowErrorMetadata metadata{code->get<std::string>(), true};
  for (std::string_view permanent : kPermanent) {
    if (*metadata.code == permanent) metadata.retryable = false;
  }
  if (*metadata.code == "llm.http_error" && is_permanent_http_status(*parsed)) {
    metadata.retryable = false;
  }
  return metadata;
}

std::expected<void, std::string> set_flow_transcribe_progress(
    shell::App& app, app_state::AppState& state, std::uint64_t session_id, std::uint64_t generation,
    std::uint64_t processed, std::uint64_t total) {
  bool stored = false;
  {
    auto flow = state.flow_controller.lock();
    if (!flow) return std::unexpected(lock_failure(flow.error()));
    auto& active = (*flow)->active;
    constexpr std::string_view kWhat = "transcribe progress";
    if (!active || active->session_id != session_id) {
      return std::unexpected(session_gone_message(kWhat, session_id, active_id(active)));
    }
    if (active->generation != generation) {
      return std::unexpected(fmt::format("Flow generation is no longer active for {}", kWhat));
    }
    auto* transcribing = std::get_if<FlowState::TranscribingForScenario>(&active->state.value);
    // A report that arrives once the session has left transcription is dropped as a success, since
    // the task did nothing wrong.
    if (transcribing == nullptr) return {};
    // This refers into the session's state and may be used only while the lock is held. The first
    // report is stored without a comparison; later ones are compared by cross-multiplying in 128
    // bits, where the product of two 64-bit values cannot overflow.
    auto& progress = transcribing->data.transcribe_progress;
    using Wide = unsigned __int128;
    // Exact comparison of processed/total fractions: progress never moves backwards.
    if (!progress || static_cast<Wide>(processed) * progress->total >
                         static_cast<Wide>(progress->processed) * total) {
      // With 1/3 stored, 2/10 is dropped because 2*3=6 is not above 1*10=10, while 3/4 is stored
      // because 3*3=9 is above 1*4=4. An equal fraction such as 2/6 is dropped too, so it causes
      // no event.
      progress = msg::TranscribeProgress{processed, total};
      stored = true;
    }
  }
  if (!stored) return {};
  return emit_flow_changed(app, state);
}

}  // namespace parlix::flow
