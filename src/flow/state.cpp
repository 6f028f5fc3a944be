#include "flow/state.hpp"

#include <array>
#include <charconv>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "json/json.hpp"
#include "logging.hpp"
#include "runtime/saturating.hpp"

namespace parlix::flow {

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

FlowState state_for(FlowPhase phase, FlowData data) {
  switch (phase) {
    case FlowPhase::Idle:
      return FlowState{FlowState::Idle{}};
    case FlowPhase::ScenarioSelect:
      return FlowState{FlowState::ScenarioSelect{std::move(data)}};
    case FlowPhase::RecordingForScenario:
      return FlowState{FlowState::RecordingForScenario{std::move(data)}};
    case FlowPhase::TranscribingForScenario:
      return FlowState{FlowState::TranscribingForScenario{std::move(data)}};
    case FlowPhase::ScenarioRunning:
      return FlowState{FlowState::ScenarioRunning{std::move(data)}};
    case FlowPhase::Error:
      return FlowState{FlowState::Error{std::move(data), FlowCheckpoint{FlowCheckpoint::Input{}},
                                        FlowError{"Flow failed", std::nullopt, false},
                                        std::chrono::system_clock::now()}};
  }
  return FlowState{FlowState::Idle{}};
}

std::string lock_failure(const AppError& error) { return error.display(); }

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
  if (!value.is_object()) return false;
  const auto params = value.find("params");
  if (params == value.end() || !params->is_object()) return false;
  const auto status = params->find("status");
  if (status == params->end() || !status->is_string()) return false;
  std::string_view text = trim_ascii_space(status->get_ref<const std::string&>());
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint16_t number = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return false;
  return number == 401 || number == 403 || number == 404;
}

std::shared_ptr<FlowHooks> installed_hooks(app_state::AppState& state) { return state.flow_hooks; }

}  // namespace

std::string_view json_text(FlowPhase phase) {
  switch (phase) {
    case FlowPhase::Idle:
      return "idle";
    case FlowPhase::ScenarioSelect:
      return "scenario_select";
    case FlowPhase::RecordingForScenario:
      return "recording_for_scenario";
    case FlowPhase::TranscribingForScenario:
      return "transcribing_for_scenario";
    case FlowPhase::ScenarioRunning:
      return "scenario_running";
    case FlowPhase::Error:
      return "error";
  }
  return "idle";
}

FlowPhase FlowState::phase() const {
  return std::visit(
      Overloaded{
          [](const Idle&) { return FlowPhase::Idle; },
          [](const ScenarioSelect&) { return FlowPhase::ScenarioSelect; },
          [](const RecordingForScenario&) { return FlowPhase::RecordingForScenario; },
          [](const TranscribingForScenario&) { return FlowPhase::TranscribingForScenario; },
          [](const ScenarioRunning&) { return FlowPhase::ScenarioRunning; },
          [](const OutputClaimed&) { return FlowPhase::ScenarioRunning; },
          [](const Error&) { return FlowPhase::Error; },
      },
      value);
}

void LiveStreamSlot::follow(std::stop_token parent) {
  parent_link_ = std::make_unique<std::stop_callback<std::function<void()>>>(
      std::move(parent),
      std::function<void()>([source = cancel]() mutable { source.request_stop(); }));
}

ActiveFlowSession::ActiveFlowSession(FlowState state, std::uint64_t session_id,
                                     std::uint64_t generation)
    : state(std::move(state)),
      operation(OperationId::flow(session_id)),
      session_id(session_id),
      generation(generation) {}

const FlowData* ActiveFlowSession::data() const {
  return std::visit(Overloaded{
                        [](const FlowState::Idle&) -> const FlowData* { return nullptr; },
                        [](const auto& variant) -> const FlowData* { return &variant.data; },
                    },
                    state.value);
}

FlowData* ActiveFlowSession::data_mut() {
  return std::visit(Overloaded{
                        [](FlowState::Idle&) -> FlowData* { return nullptr; },
                        [](auto& variant) -> FlowData* { return &variant.data; },
                    },
                    state.value);
}

void ActiveFlowSession::drop_live_stream() {
  if (live_stream) {
    live_stream->cancel.request_stop();
    live_stream.reset();
  }
}

void ActiveFlowSession::transition(FlowPhase phase) {
  if (phase != FlowPhase::TranscribingForScenario) drop_live_stream();
  if (phase == FlowPhase::Error) return;
  if (phase == FlowPhase::Idle) {
    state.value = FlowState::Idle{};
    return;
  }
  FlowData data;
  if (FlowData* current = data_mut()) data = std::move(*current);
  data.transcribe_progress.reset();
  state = state_for(phase, std::move(data));
}

std::expected<std::uint64_t, std::string> FlowControllerState::start_session(FlowPhase phase) {
  if (phase == FlowPhase::Idle) {
    return std::unexpected("Idle is represented by the absence of an active flow session");
  }
  clear_session();
  const std::uint64_t id = runtime::saturating_increment(session_counter);
  active.emplace(state_for(phase, FlowData{}), id, 1);
  return id;
}

bool FlowControllerState::request_typing_stop(std::optional<std::uint64_t> session_id, bool stop) {
  if (!active) return false;
  if (session_id && *session_id != active->session_id) return false;
  auto* claimed = std::get_if<FlowState::OutputClaimed>(&active->state.value);
  if (claimed == nullptr) return false;
  auto* typing = std::get_if<OutputStatus::Typing>(&claimed->status.value);
  if (typing == nullptr) return false;
  typing->stop_requested = typing->stop_requested || stop;
  active->operation.cancel();
  return true;
}

std::expected<OperationContext, std::string> FlowControllerState::active_operation(
    std::optional<std::uint64_t> session_id, std::string_view what) const {
  if (session_id) {
    if (!active || active->session_id != *session_id) {
      return std::unexpected(session_gone_message(
          what, *session_id, active ? std::optional(active->session_id) : std::nullopt));
    }
    return active->operation;
  }
  if (!active) return std::unexpected("Flow operation has no active session");
  return active->operation;
}

std::optional<std::uint64_t> FlowControllerState::clear_session() {
  if (!active) return std::nullopt;
  ActiveFlowSession session = std::move(*active);
  active.reset();
  session.operation.cancel();
  session.drop_live_stream();
  return session.session_id;
}

std::string session_gone_message(std::string_view what, std::uint64_t expected,
                                 std::optional<std::uint64_t> active) {
  if (!active) {
    return fmt::format(
        "Flow session is no longer active for {}: expected #{}, but no active session remains",
        what, expected);
  }
  return fmt::format("Flow session is no longer active for {}: expected #{}, active #{}", what,
                     expected, *active);
}

std::expected<void, std::string> ensure_flow_generation_active(app_state::AppState& state,
                                                               std::uint64_t session_id,
                                                               std::uint64_t generation,
                                                               std::string_view what) {
  auto flow = state.flow_controller.lock();
  if (!flow) return std::unexpected(lock_failure(flow.error()));
  const auto& active = (*flow)->active;
  if (!active || active->session_id != session_id) {
    return std::unexpected(session_gone_message(
        what, session_id, active ? std::optional(active->session_id) : std::nullopt));
  }
  if (active->generation != generation) {
    return std::unexpected(fmt::format("Flow generation is no longer active for {}", what));
  }
  return {};
}

std::expected<void, std::string> ensure_flow_session_active(app_state::AppState& state,
                                                            std::optional<std::uint64_t> session_id,
                                                            std::string_view what) {
  if (!session_id) return {};
  auto flow = state.flow_controller.lock();
  if (!flow) return std::unexpected(lock_failure(flow.error()));
  const auto& active = (*flow)->active;
  if (!active || active->session_id != *session_id) {
    return std::unexpected(session_gone_message(
        what, *session_id, active ? std::optional(active->session_id) : std::nullopt));
  }
  return {};
}

std::expected<std::optional<std::uint64_t>, std::string> clear_flow_session(
    app_state::AppState& state, std::optional<std::uint64_t> session_id) {
  auto flow = state.flow_controller.lock();
  if (!flow) return std::unexpected(lock_failure(flow.error()));
  const auto& active = (*flow)->active;
  if (session_id && (!active || active->session_id != *session_id)) return std::nullopt;
  return (*flow)->clear_session();
}

FlowErrorMetadata flow_error_metadata(std::string_view error_text) {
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
      return std::unexpected(session_gone_message(
          kWhat, session_id, active ? std::optional(active->session_id) : std::nullopt));
    }
    if (active->generation != generation) {
      return std::unexpected(fmt::format("Flow generation is no longer active for {}", kWhat));
    }
    auto* transcribing = std::get_if<FlowState::TranscribingForScenario>(&active->state.value);
    if (transcribing == nullptr) return {};
    auto& progress = transcribing->data.transcribe_progress;
    using Wide = unsigned __int128;
    // Exact comparison of processed/total fractions: progress never moves backwards.
    if (!progress || static_cast<Wide>(processed) * progress->total >
                         static_cast<Wide>(progress->processed) * total) {
      progress = msg::TranscribeProgress{processed, total};
      stored = true;
    }
  }
  if (!stored) return {};
  return emit_flow_changed(app, state);
}

std::expected<CaptureFailureStop, std::string> stop_recording_after_capture_failure(
    shell::App& app, app_state::AppState& state, std::uint64_t session_id) {
  const auto hooks = installed_hooks(state);
  if (!hooks) {
    PARLIX_LOG_DEBUG(LOG_TARGET, "flow hooks not installed: capture failure of session {} ignored",
                     session_id);
    return CaptureFailureStop::NotApplicable;
  }
  return hooks->stop_recording_after_capture_failure(app, state, session_id);
}

std::expected<void, std::string> emit_flow_changed(shell::App& app, app_state::AppState& state) {
  const auto hooks = installed_hooks(state);
  if (!hooks) {
    PARLIX_LOG_DEBUG(LOG_TARGET, "flow hooks not installed: flow-changed not emitted");
    return {};
  }
  return hooks->emit_flow_changed(app, state);
}

}  // namespace parlix::flow
