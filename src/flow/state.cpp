/*
 * Keeps the single active flow session as a phase state machine and turns it into JSON for
 * display. A session is a variant of phases, and its FlowData is moved from one phase to the next,
 * so the collected data survives each change of state. Work done for a session is tied to a
 * session id and a generation, and the controller methods compare both before they touch the
 * session, which is how late results are refused. Output goes through a claim: it is taken from a
 * running scenario, then dispatched once, then checked again on completion. The view is rebuilt
 * from the session on demand.
 */
#include "flow/state.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "runtime/saturating.hpp"

namespace parlix::flow {

namespace {

// Merges several lambdas into one callable for std::visit. The using declaration brings each
// operator() into the same overload set; without it, calls across the base classes would be
// ambiguous.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Builds the variant that matches a phase around the given data. Idle discards the data, since it
// has nowhere to hold it. Error gets a generic, non-retryable message and an Input checkpoint;
// transition() returns before reaching that case, so it serves a session started directly in
// Error, while fail() builds its own with the real cause.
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
  // Reached when the enum holds a value outside the cases above; running off the end of a non-void
  // function would be undefined behaviour.
  return FlowState{FlowState::Idle{}};
}

// The two session messages, or nothing when the active session has that id.
std::optional<std::string> session_mismatch(const std::optional<ActiveFlowSession>& active,
                                            std::uint64_t session_id, std::string_view what) {
  // An empty result also proves that a session exists, so callers dereference active right after
  // this check without testing it again.
  if (active && active->session_id == session_id) return std::nullopt;
  return session_gone_message(what, session_id, active_id(active));
}

// An empty optional becomes JSON null instead of a missing key, so readers find the same set of
// keys whatever the state.
template <class T>
json::OrderedValue optional_value(const std::optional<T>& v) {
  return v ? json::OrderedValue(*v) : json::OrderedValue(nullptr);
}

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
  // A phase value outside the enum is written as idle, matching the fallback in state_for.
  return "idle";
}

json::OrderedValue to_json(const FlowSelectionSnapshot& snapshot) {
  json::OrderedValue out = json::OrderedValue::object();
  out["text"] = snapshot.text;
  out["appBundleId"] = optional_value(snapshot.appBundleId);
  out["appName"] = optional_value(snapshot.appName);
  out["windowTitle"] = optional_value(snapshot.windowTitle);
  out["timestamp"] = snapshot.timestamp;
  return out;
}

RosterItem RosterItem::from(const scenarios::Scenario& scenario) {
  return RosterItem{scenario.id, scenario.title, scenario.icon, scenario.preset};
}

// Linear search that returns the zero-based index of the first match, so with duplicate ids the
// earlier entry wins. An unknown id or an empty roster gives nullopt, which contains() turns into
// false.
std::optional<std::size_t> PickerRoster::position_of(std::string_view id) const {
  const auto it = std::find_if(items.begin(), items.end(),
                               [&](const RosterItem& item) { return item.id == id; });
  if (it == items.end()) return std::nullopt;
  return static_cast<std::size_t>(it - items.begin());
}

bool PickerRoster::contains(std::string_view id) const { return position_of(id).has_value(); }

// Writes every key on each call and uses null for whatever the view leaves unset. A consumer can
// therefore replace its previous copy wholesale: a typingProgress that has ended arrives as null
// and does not linger.
json::OrderedValue to_json(const FlowView& view) {
  json::OrderedValue items = json::OrderedValue::array();
  for (const auto& item : view.roster.items) {
    json::OrderedValue entry = json::OrderedValue::object();
    entry["id"] = item.id;
    entry["title"] = item.title;
    entry["icon"] = item.icon;
    entry["preset"] = item.preset;
    items.push_back(std::move(entry));
  }
  json::OrderedValue roster = json::OrderedValue::object();
  roster["revision"] = view.roster.revision;
  roster["items"] = std::move(items);

  json::OrderedValue out = json::OrderedValue::object();
  out["sessionId"] = optional_value(view.sessionId);
  out["phase"] = json_text(view.phase);
  out["snapshot"] = view.snapshot ? to_json(*view.snapshot) : json::OrderedValue(nullptr);
  out["activeScenario"] = view.activeScenario ? scenarios::write_scenario(*view.activeScenario)
                                              : json::OrderedValue(nullptr);
  out["roster"] = std::move(roster);
  out["scenarioId"] = optional_value(view.scenarioId);
  out["scenarioKind"] = view.scenarioKind
                            ? json::OrderedValue(scenarios::json_text(*view.scenarioKind))
                            : json::OrderedValue(nullptr);
  out["voiceInstruction"] = optional_value(view.voiceInstruction);
  out["processorIndex"] = optional_value(view.processorIndex);
  out["processorCount"] = view.processorCount;
  out["resultText"] = optional_value(view.resultText);
  out["errorMsg"] = optional_value(view.errorMsg);
  out["retryable"] = view.retryable;
  out["errorCode"] = optional_value(view.errorCode);
  out["captureReady"] = view.captureReady;
  out["insertUnprocessedAvailable"] = view.insertUnprocessedAvailable;
  if (view.typingProgress) {
    json::OrderedValue typing = json::OrderedValue::object();
    typing["typed"] = view.typingProgress->typed;
    typing["total"] = view.typingProgress->total;
    out["typingProgress"] = std::move(typing);
  } else {
    out["typingProgress"] = nullptr;
  }
  out["transcribeProgress"] = view.transcribeProgress
                                  ? msg::transcribe_progress_json(*view.transcribeProgress)
                                  : json::OrderedValue(nullptr);
  out["partialTranscription"] = optional_value(view.partialTranscription);
  return out;
}

// Reduces the variant to the public phase. OutputClaimed reports ScenarioRunning, so code that
// must tell a running scenario from a claimed output has to inspect the variant itself, as
// claim_output does. There is no catch-all lambda, so a new alternative fails to compile until it
// is given a phase here.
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

// Makes a stop of the parent token also stop this stream. The callback holds its own copy of the
// cancel source and does not refer to the slot. It lives behind a unique_ptr because
// std::stop_callback can be neither copied nor moved. If the parent has already been stopped, the
// callback runs at once inside this call. Following another parent destroys the earlier link.
void LiveStreamSlot::follow(std::stop_token parent) {
  parent_link_ = std::make_unique<std::stop_callback<std::function<void()>>>(
      std::move(parent),
      std::function<void()>([source = cancel]() mutable { source.request_stop(); }));
}

// The parameters shadow the members of the same name, so each initializer reads the argument and
// does not depend on the order in which the members are declared.
ActiveFlowSession::ActiveFlowSession(FlowState state, std::uint64_t session_id,
                                     std::uint64_t generation)
    : state(std::move(state)),
      operation(OperationId::flow(session_id)),
      session_id(session_id),
      generation(generation) {}

// Returns null for Idle and otherwise a pointer into the current variant. The generic lambda
// requires each other alternative to have a data member. The pointer is valid only until the state
// is replaced, so it must not be kept across transition(), begin_output() or fail().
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

// Does nothing without a live stream, so callers need no check. The stop is requested first
// because the cancel handle can no longer be reached through the session after the reset.
void ActiveFlowSession::drop_live_stream() {
  if (live_stream) {
    live_stream->cancel.request_stop();
    live_stream.reset();
  }
}

// Moves the session to another phase and takes its data along. The live stream survives only a
// move to TranscribingForScenario; any other target stops it. Live segments are kept, unlike in
// begin_output() and fail(), so partial text gathered while recording stays visible during
// transcription. Leaving OutputClaimed this way drops the claim, and ensure_output_claim_current()
// then refuses it.
void ActiveFlowSession::transition(FlowPhase phase) {
  if (phase != FlowPhase::TranscribingForScenario) drop_live_stream();
  // An Error state needs a checkpoint and a cause, which this signature cannot carry. The current
  // state therefore stays as it is, with only the live stream dropped; fail() is the call that
  // enters Error.
  if (phase == FlowPhase::Error) return;
  if (phase == FlowPhase::Idle) {
    state.value = FlowState::Idle{};
    return;
  }
  FlowData data;
  // The data has to be moved out before the state is overwritten, because it lives inside the
  // variant being replaced. From Idle there is none, and the next phase starts with default data.
  if (FlowData* current = data_mut()) data = std::move(*current);
  data.transcribe_progress.reset();
  state = state_for(phase, std::move(data));
}

// Enters OutputClaimed without checking the current state; claim_output() and
// try_claim_unprocessed_voice_insert() do that first. The claim id is stored both in the status
// and beside it, so it can be read whichever status the output has reached.
void ActiveFlowSession::begin_output(std::uint64_t claim_id, std::string text) {
  FlowData data;
  if (FlowData* current = data_mut()) data = std::move(*current);
  data.transcribe_progress.reset();
  data.live_segments.clear();
  drop_live_stream();
  state.value = FlowState::OutputClaimed{
      std::move(data), OutputStatus{OutputStatus::Claimed{claim_id}}, std::move(text), claim_id};
}

// Enters Error from any state and keeps the session data next to the checkpoint and cause.
// Transcription progress and live segments are cleared because they describe work that has ended.
void ActiveFlowSession::fail(FlowCheckpoint checkpoint, FlowError error) {
  FlowData data;
  if (FlowData* current = data_mut()) data = std::move(*current);
  data.transcribe_progress.reset();
  data.live_segments.clear();
  drop_live_stream();
  state.value = FlowState::Error{std::move(data), std::move(checkpoint), std::move(error),
                                 std::chrono::system_clock::now()};
}

// Tells whether the raw transcript may be inserted in place of the processed result. It tests the
// variant and not phase(), because a claimed output also reports ScenarioRunning and must not
// qualify. The scenario has to take voice, insert its output and have processors to skip.
bool unprocessed_insert_available(const ActiveFlowSession& session) {
  const auto* running = std::get_if<FlowState::ScenarioRunning>(&session.state.value);
  if (running == nullptr || session.operation.is_cancelled()) return false;
  const FlowData& data = running->data;
  if (data.scenario_kind == scenarios::ScenarioKind::Selection) return false;
  if (!data.active_scenario) return false;
  const auto& pipeline = data.active_scenario->pipeline;
  if (pipeline.source != scenarios::PipelineSource::Voice ||
      pipeline.output != scenarios::PipelineOutput::Insert || pipeline.processors.empty()) {
    return false;
  }
  // A processor must be in progress: with a count of 3, indexes 0 to 2 qualify, while 3 or an
  // unset index does not.
  if (!data.processor_index || *data.processor_index >= data.processor_count) return false;
  // A transcript made up only of white space counts as no transcript.
  return data.transcript && !json::trim_white_space(*data.transcript).empty();
}

// Joins segments with one space and skips blank ones: "hello", "  ", "world" gives "hello world".
// Trimming serves only the blank test, so spaces inside a kept segment's ends remain. No usable
// segments gives an empty string.
std::string join_live_segments(const std::vector<std::string>& segments) {
  std::string joined;
  for (const auto& segment : segments) {
    if (json::trim_white_space(segment).empty()) continue;
    if (!joined.empty()) joined += ' ';
    joined += segment;
  }
  return joined;
}

std::expected<std::uint64_t, std::string> FlowControllerState::start_session(
    FlowSelectionSnapshot snapshot, FlowPhase phase,
    std::optional<scenarios::ScenarioKind> scenario_kind) {
  // Checked before clear_session(), so a refused call leaves the running session untouched.
  if (phase == FlowPhase::Idle) {
    return std::unexpected("Idle is represented by the absence of an active flow session");
  }
  // The previous session is cancelled and removed before the new one takes its place, which keeps
  // at most one session active.
  clear_session();
  const std::uint64_t id = runtime::saturating_increment(session_counter);
  FlowData data;
  data.snapshot = std::move(snapshot);
  data.scenario_kind = scenario_kind;
  // Generations start at 1 for each session and rise on a restart or a bypass, so they mean
  // something only together with the session id.
  active.emplace(state_for(phase, std::move(data)), id, 1);
  return id;
}

// Reserves the right to deliver the output of a running scenario. A second claim is refused, with
// a message that tells a claim still waiting from one already dispatched. The generation is
// compared only when given: after one restart the session is at 2, so a caller passing 1 is
// refused, while one passing none is accepted.
std::expected<OutputClaim, std::string> FlowControllerState::claim_output(
    std::optional<std::uint64_t> session_id, std::string text,
    std::optional<std::uint64_t> generation) {
  if (!session_id) return std::unexpected("Flow session ID is required for output");
  if (auto gone = session_mismatch(active, *session_id, "output claim")) {
    return std::unexpected(std::move(*gone));
  }
  if (generation && *generation != active->generation) {
    return std::unexpected("Flow generation is no longer active for output claim");
  }
  // The number is taken before the state is examined, so a refused claim uses one up and ids may
  // have gaps. Claims should be compared for equality only.
  const std::uint64_t claim_id = runtime::saturating_increment(claim_counter);
  if (std::holds_alternative<FlowState::ScenarioRunning>(active->state.value)) {
    active->begin_output(claim_id, std::move(text));
    return OutputClaim{active->session_id, active->generation, claim_id};
  }
  if (const auto* claimed = std::get_if<FlowState::OutputClaimed>(&active->state.value)) {
    if (std::holds_alternative<OutputStatus::Claimed>(claimed->status.value)) {
      return std::unexpected("Rejected(OutputAlreadyClaimed)");
    }
    return std::unexpected("Rejected(AlreadyDispatching)");
  }
  return std::unexpected("Flow output claim requires running scenario");
}

// Turns a waiting claim into a dispatched one. Since the status leaves Claimed here, a second call
// with the same claim is rejected and the text is not sent twice. Session, generation,
// cancellation and claim id must all pass before the status changes.
std::expected<void, std::string> FlowControllerState::begin_output_dispatch(
    const OutputClaim& claim, bool typing) {
  if (auto gone = session_mismatch(active, claim.session_id, "output dispatch")) {
    return std::unexpected(std::move(*gone));
  }
  if (claim.generation != active->generation) {
    return std::unexpected("Flow generation is no longer active for output dispatch");
  }
  if (active->operation.is_cancelled()) {
    return std::unexpected("operation.cancelled: Output cancelled");
  }
  auto* claimed = std::get_if<FlowState::OutputClaimed>(&active->state.value);
  if (claimed == nullptr) return std::unexpected("Flow output claim is no longer current");
  const auto* status = std::get_if<OutputStatus::Claimed>(&claimed->status.value);
  if (status == nullptr) return std::unexpected("Rejected(AlreadyDispatching)");
  if (status->claim_id != claim.claim_id) {
    return std::unexpected("Flow output claim is no longer current");
  }
  if (typing) {
    claimed->status.value = OutputStatus::Typing{std::nullopt, claim.claim_id, false};
  } else {
    claimed->status.value = OutputStatus::Dispatched{claim.claim_id};
  }
  return {};
}

// Confirms that a claim still owns the output when delivery ends. It compares the id held by
// OutputClaimed itself, so it works in any status, and it does not look at cancellation, so typing
// that was stopped can still be completed.
std::expected<void, std::string> FlowControllerState::ensure_output_claim_current(
    const OutputClaim& claim) const {
  if (auto gone = session_mismatch(active, claim.session_id, "output completion")) {
    return std::unexpected(std::move(*gone));
  }
  if (claim.generation != active->generation) {
    return std::unexpected("Flow generation is no longer active for output completion");
  }
  const auto* claimed = std::get_if<FlowState::OutputClaimed>(&active->state.value);
  if (claimed == nullptr || claimed->claim_id != claim.claim_id) {
    return std::unexpected("Flow output claim is no longer current");
  }
  return {};
}

// Stops typing that is under way and returns false when there is none. Without a session id it
// applies to whichever session is active.
bool FlowControllerState::request_typing_stop(std::optional<std::uint64_t> session_id, bool stop) {
  if (!active) return false;
  if (session_id && *session_id != active->session_id) return false;
  auto* claimed = std::get_if<FlowState::OutputClaimed>(&active->state.value);
  if (claimed == nullptr) return false;
  auto* typing = std::get_if<OutputStatus::Typing>(&claimed->status.value);
  if (typing == nullptr) return false;
  // The flag is sticky: once true, a later call with false cannot clear it. The operation is
  // cancelled in either case.
  typing->stop_requested = typing->stop_requested || stop;
  active->operation.cancel();
  return true;
}

// Skips the remaining processors and claims the output for the raw transcript. All checks come
// first, so a refusal changes nothing. On success the old work is cut off, the generation moves on
// and the returned claim carries the new one; for example, a bypass at generation 1 returns a
// claim for 2.
std::expected<BypassClaim, std::string> FlowControllerState::try_claim_unprocessed_voice_insert(
    std::uint64_t session_id, std::uint64_t generation) {
  if (auto gone = session_mismatch(active, session_id, "unprocessed voice insert claim")) {
    return std::unexpected(std::move(*gone));
  }
  if (generation != active->generation) {
    return std::unexpected("Flow generation is no longer active for bypass claim");
  }
  if (!unprocessed_insert_available(*active)) {
    return std::unexpected("Raw voice insert is not available for bypass");
  }
  FlowData* data = active->data_mut();
  // Copied rather than moved, so the session data keeps its transcript.
  std::string transcript = *data->transcript;
  std::uint64_t next_generation = active->generation;
  runtime::saturating_increment(next_generation);
  const std::uint64_t claim_id = runtime::saturating_increment(claim_counter);

  // Cancelling the old operation stops the running steps; their results carry the old
  // generation and are refused from now on.
  active->operation.cancel();
  active->generation = next_generation;
  // A fresh operation is required because begin_output_dispatch() refuses a cancelled one, and the
  // claim made here could otherwise not be dispatched.
  active->operation = OperationContext(OperationId::flow(session_id));
  // This must precede begin_output(), which moves the data out and replaces the variant that the
  // pointer refers to.
  if (data->usage) {
    data->usage->started = true;
    data->usage->user_bypassed_processing = true;
  }
  active->begin_output(claim_id, transcript);
  return BypassClaim{std::move(transcript), session_id, next_generation, claim_id};
}

// Prepares a retry within the same session: the id stays, the generation rises and a new operation
// replaces the cancelled one. The phase is not changed here, so a session in Error remains there
// until a transition.
std::expected<std::uint64_t, std::string> FlowControllerState::restart_generation(
    std::uint64_t session_id) {
  if (auto gone = session_mismatch(active, session_id, "retry")) {
    return std::unexpected(std::move(*gone));
  }
  active->operation.cancel();
  runtime::saturating_increment(active->generation);
  active->operation = OperationContext(OperationId::flow(session_id));
  if (FlowData* data = active->data_mut()) {
    data->transcribe_progress.reset();
    data->live_segments.clear();
  }
  active->drop_live_stream();
  return active->generation;
}

// Stores a new list of partial segments and returns true only if something changed. False covers a
// stale session or generation, a phase other than recording or transcribing, and an identical list
// alike.
bool FlowControllerState::set_live_segments(std::uint64_t session_id, std::uint64_t generation,
                                            const std::vector<std::string>& segments) {
  if (!active || active->session_id != session_id || active->generation != generation) {
    return false;
  }
  const FlowPhase phase = active->phase();
  if (phase != FlowPhase::RecordingForScenario && phase != FlowPhase::TranscribingForScenario) {
    return false;
  }
  FlowData* data = active->data_mut();
  if (data->live_segments == segments) return false;
  data->live_segments = segments;
  return true;
}

// With an id, that exact session must be active; without one, any active session will do. The text
// in what only completes the mismatch message.
std::expected<OperationContext, std::string> FlowControllerState::active_operation(
    std::optional<std::uint64_t> session_id, std::string_view what) const {
  if (session_id) {
    if (auto gone = session_mismatch(active, *session_id, what)) {
      return std::unexpected(std::move(*gone));
    }
    return active->operation;
  }
  if (!active) return std::unexpected("Flow operation has no active session");
  return active->operation;
}

// Builds a fresh snapshot of the session; with none active, it is a default view. Shared data is
// copied first, then the claimed output or the error adds its own fields.
FlowView FlowControllerState::view() const {
  FlowView view;
  if (!active) return view;
  const ActiveFlowSession& session = *active;
  view.sessionId = session.session_id;
  view.phase = session.phase();
  view.insertUnprocessedAvailable = unprocessed_insert_available(session);
  if (const FlowData* data = session.data()) {
    view.snapshot = data->snapshot;
    view.activeScenario = data->active_scenario;
    view.roster = data->roster;
    view.scenarioId = data->scenario_id;
    view.scenarioKind = data->scenario_kind;
    view.voiceInstruction = data->voice_instruction;
    view.processorIndex = data->processor_index;
    view.processorCount = data->processor_count;
    view.resultText = data->result_text;
    view.captureReady = data->capture_ready;
    view.transcribeProgress = data->transcribe_progress;
    if (view.phase == FlowPhase::RecordingForScenario ||
        view.phase == FlowPhase::TranscribingForScenario) {
      std::string partial = join_live_segments(data->live_segments);
      // Left unset when all segments are blank, so the JSON shows null and not an empty string.
      if (!partial.empty()) view.partialTranscription = std::move(partial);
    }
  }
  if (const auto* claimed = std::get_if<FlowState::OutputClaimed>(&session.state.value)) {
    // Replaces the result copied from the data above, so the view shows the text that is actually
    // being delivered.
    view.resultText = claimed->text;
    if (const auto* typing = std::get_if<OutputStatus::Typing>(&claimed->status.value)) {
      view.typingProgress = typing->progress;
    }
  } else if (const auto* failed = std::get_if<FlowState::Error>(&session.state.value)) {
    view.errorMsg = failed->error.message;
    view.retryable = failed->error.retryable;
    view.errorCode = failed->error.code;
  }
  return view;
}

// Ends the active session and returns its id, or nullopt if there was none, which makes repeated
// calls harmless.
std::optional<std::uint64_t> FlowControllerState::clear_session() {
  if (!active) return std::nullopt;
  // The session is detached before it is cancelled, so a callback that runs during the stop
  // request already finds no active session.
  ActiveFlowSession session = std::move(*active);
  active.reset();
  session.operation.cancel();
  session.drop_live_stream();
  return session.session_id;
}

// Words the mismatch for the user of an outdated id: expecting 3 while 4 is active ends in
// "expected #3, active #4", and with no session the message says that none remains.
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

}  // namespace parlix::flow
