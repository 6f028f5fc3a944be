#pragma once

// The one dictation session and its state machine. The records live behind the "flow
// controller" slot of the application state; every method here runs while the caller holds that
// lock, never waits, never emits and never starts a task: callers act on the results after
// releasing it. Every asynchronous result of a dictation is applied only while the session id
// and generation it was started for are still current, and the text of a session is delivered
// only by the holder of the current output claim.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "history/entry_id.hpp"
#include "history/model.hpp"
#include "json/json.hpp"
#include "operation.hpp"
#include "runtime/channel.hpp"
#include "scenario_usage_stats/scenario_usage_stats.hpp"
#include "scenarios/scenarios.hpp"
#include "settings/types.hpp"
#include "supervisor/supervisor.hpp"
#include "voice-protocol/msg.hpp"

namespace parlix::flow {

inline constexpr std::string_view LOG_TARGET = "parlix_lib::flow";

enum class FlowPhase : std::uint8_t {
  Idle,
  ScenarioSelect,
  RecordingForScenario,
  TranscribingForScenario,
  ScenarioRunning,
  Error,
};
// "idle", "scenario_select", ...
std::string_view json_text(FlowPhase phase);

// What one scenario request of a session counts in the usage statistics; travels inside the
// session until it is taken at delivery or at the end of the session.
struct FlowUsage {
  // Filled by the recording side when the transcript arrives.
  std::optional<std::uint64_t> voice_word_count;
  std::optional<std::uint64_t> voice_recording_seconds;
  // Unicode scalar values of the selection; only for a selected-text scenario.
  std::optional<std::uint64_t> selected_text_char_count;
  // The session id in decimal.
  std::string request_id;
  std::string scenario_id;
  std::string scenario_title;
  std::chrono::steady_clock::time_point started_instant;
  // Unix ms of the start of the local clock hour the request started in.
  std::uint64_t hour_start = 0;
  scenario_usage_stats::ScenarioUsageSource source =
      scenario_usage_stats::ScenarioUsageSource::Voice;
  // Set just before the steps run; a record never started is never counted.
  bool started = false;
  bool user_bypassed_processing = false;

  friend bool operator==(const FlowUsage&, const FlowUsage&) = default;
};

// The front application and the selected text when the session started. Fields in JSON order.
struct FlowSelectionSnapshot {
  // As copied, not trimmed; empty without a selection and for a voice flow.
  std::string text;
  std::optional<std::string> appBundleId;
  std::optional<std::string> appName;
  std::optional<std::string> windowTitle;
  // Unix ms when the snapshot was built.
  std::uint64_t timestamp = 0;

  friend bool operator==(const FlowSelectionSnapshot&, const FlowSelectionSnapshot&) = default;
};
// Keys "text", "appBundleId", "appName", "windowTitle", "timestamp"; absent values as null.
json::OrderedValue to_json(const FlowSelectionSnapshot& snapshot);

struct RosterItem {
  std::string id;
  std::string title;
  std::string icon;
  bool preset = false;

  static RosterItem from(const scenarios::Scenario& scenario);
  friend bool operator==(const RosterItem&, const RosterItem&) = default;
};

// The list the picker shows, stamped with the configuration revision it was built at.
struct PickerRoster {
  std::uint64_t revision = 0;
  std::vector<RosterItem> items;

  // The index of the first item with that id.
  std::optional<std::size_t> position_of(std::string_view id) const;
  bool contains(std::string_view id) const;
  friend bool operator==(const PickerRoster&, const PickerRoster&) = default;
};

// The data of a session, carried across every phase but idle.
struct FlowData {
  FlowSelectionSnapshot snapshot;
  // Of the picker, or of the scenario started directly.
  std::optional<scenarios::ScenarioKind> scenario_kind;
  PickerRoster roster;
  // Highlighted in the picker, or confirmed.
  std::optional<std::string> scenario_id;
  std::optional<scenarios::Scenario> active_scenario;
  // The "sttDecodeMode" setting copied when the session started.
  settings::SttDecodeMode decode_mode = settings::SttDecodeMode::Segmented;
  bool capture_ready = false;
  // The recording ended early because the capture failed.
  bool capture_interrupted = false;
  // 16 kHz mono; kept from the stop of the capture until its transcript arrives.
  std::shared_ptr<const std::vector<float>> recorded_audio;
  // Live transcription segments of the current recording.
  std::vector<std::string> live_segments;
  std::optional<msg::TranscribeProgress> transcribe_progress;
  // For a voice-source pipeline.
  std::optional<std::string> transcript;
  // For a selected-text pipeline that also takes a spoken instruction.
  std::optional<std::string> voice_instruction;
  std::vector<std::string> doubtful_words;
  // The running language-model step, and how many the scenario has.
  std::optional<std::uint32_t> processor_index;
  std::uint32_t processor_count = 0;
  // The result of the steps awaiting delivery.
  std::optional<std::string> result_text;
  std::optional<FlowUsage> usage;
  // The run being recorded into the history; only stored, copied and dropped here.
  std::optional<history::Run> history_run;
  // Set once, when the live history entry is opened.
  std::optional<history::EntryId> history_entry_id;
};

struct TypingProgress {
  std::uint64_t typed = 0;
  std::uint64_t total = 0;
  friend bool operator==(const TypingProgress&, const TypingProgress&) = default;
};

struct OutputStatus {
  struct Claimed {
    std::uint64_t claim_id = 0;
  };
  struct Typing {
    // Absent until the first report.
    std::optional<TypingProgress> progress;
    std::uint64_t claim_id = 0;
    bool stop_requested = false;
  };
  struct Dispatched {
    std::uint64_t claim_id = 0;
  };
  std::variant<Claimed, Typing, Dispatched> value;
};

// Where a failed session can be retried from.
struct FlowCheckpoint {
  // No text yet: transcribe the kept recording again, or record again.
  struct Audio {
    friend bool operator==(const Audio&, const Audio&) = default;
  };
  // The input of the steps.
  struct Input {
    std::string text;
    friend bool operator==(const Input&, const Input&) = default;
  };
  // The result of the steps: delivered again without running them.
  struct Output {
    std::string text;
    friend bool operator==(const Output&, const Output&) = default;
  };
  std::variant<Audio, Input, Output> value;
  friend bool operator==(const FlowCheckpoint&, const FlowCheckpoint&) = default;
};

struct FlowError {
  std::string message;
  std::optional<std::string> code;
  bool retryable = false;
  friend bool operator==(const FlowError&, const FlowError&) = default;
};

struct FlowState {
  struct Idle {};
  struct ScenarioSelect {
    FlowData data;
  };
  struct RecordingForScenario {
    FlowData data;
  };
  struct TranscribingForScenario {
    FlowData data;
  };
  struct ScenarioRunning {
    FlowData data;
  };
  struct OutputClaimed {
    FlowData data;
    OutputStatus status;
    std::string text;
    std::uint64_t claim_id = 0;
  };
  struct Error {
    FlowData data;
    FlowCheckpoint checkpoint;
    FlowError error;
    std::chrono::system_clock::time_point failed_at;
  };
  std::variant<Idle, ScenarioSelect, RecordingForScenario, TranscribingForScenario, ScenarioRunning,
               OutputClaimed, Error>
      value;

  // `OutputClaimed` shows scenario_running.
  FlowPhase phase() const;
};

// The live transcription of one session. Dropping the slot after `cancel` fired ends its tasks;
// cancelling the session's operation fires `cancel` too once `follow` linked them.
struct LiveStreamSlot {
  runtime::ChannelSender<std::vector<float>> audio_tx;
  // Recording samples already put on `audio_tx`, counted from the start of the recording.
  std::shared_ptr<std::atomic<std::uint64_t>> streamed_samples =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<bool>> pump_stop_requested = std::make_shared<std::atomic<bool>>();
  std::shared_ptr<std::atomic<bool>> pump_finished = std::make_shared<std::atomic<bool>>();
  std::stop_source cancel;
  std::uint64_t session_id = 0;
  std::uint64_t generation = 0;
  runtime::OneshotReceiver<supervisor::PassResult> result_rx;

  // Makes `cancel` a child of `parent`: it fires when `parent` does.
  void follow(std::stop_token parent);

 private:
  std::unique_ptr<std::stop_callback<std::function<void()>>> parent_link_;
};

// The ticket that delivery presents to the claim checks.
struct OutputClaim {
  std::uint64_t session_id = 0;
  std::uint64_t generation = 0;
  std::uint64_t claim_id = 0;
  friend bool operator==(const OutputClaim&, const OutputClaim&) = default;
};

// The claim of the unprocessed transcript, under a new generation.
struct BypassClaim {
  std::string transcript;
  std::uint64_t session_id = 0;
  std::uint64_t generation = 0;
  std::uint64_t claim_id = 0;
  friend bool operator==(const BypassClaim&, const BypassClaim&) = default;
};

// The snapshot of the session the front end renders; see to_json for its keys.
struct FlowView {
  std::optional<std::uint64_t> sessionId;
  FlowPhase phase = FlowPhase::Idle;
  std::optional<FlowSelectionSnapshot> snapshot;
  std::optional<scenarios::Scenario> activeScenario;
  PickerRoster roster;
  std::optional<std::string> scenarioId;
  std::optional<scenarios::ScenarioKind> scenarioKind;
  std::optional<std::string> voiceInstruction;
  std::optional<std::uint32_t> processorIndex;
  std::uint32_t processorCount = 0;
  // The claimed text while output is claimed, else the result awaiting delivery.
  std::optional<std::string> resultText;
  std::optional<std::string> errorMsg;
  bool retryable = false;
  std::optional<std::string> errorCode;
  bool captureReady = false;
  bool insertUnprocessedAvailable = false;
  std::optional<TypingProgress> typingProgress;
  std::optional<msg::TranscribeProgress> transcribeProgress;
  std::optional<std::string> partialTranscription;
};
// All nineteen keys in the order the front end documents them, absent values as null. This is
// the form of command results; "flow-changed" carries it with its keys sorted.
json::OrderedValue to_json(const FlowView& view);

class ActiveFlowSession {
 public:
  ActiveFlowSession(FlowState state, std::uint64_t session_id, std::uint64_t generation);

  FlowState state;
  // Every task of the session holds a copy and stops when it is cancelled; a new generation
  // gets a fresh one.
  OperationContext operation;
  std::uint64_t session_id = 0;
  std::uint64_t generation = 1;
  std::optional<LiveStreamSlot> live_stream;

  FlowPhase phase() const { return state.phase(); }

  // Moves to the variant of `phase`, keeping the data. Toward any phase but
  // transcribing_for_scenario the live stream is cancelled and dropped; toward idle the data is
  // dropped; toward error only that happens (the error state is entered through `fail`).
  void transition(FlowPhase phase);
  // Claims the output: `OutputClaimed` with status `Claimed`, the live stream dropped.
  void begin_output(std::uint64_t claim_id, std::string text);
  // The error state with its retry checkpoint and the current time; the operation stays.
  void fail(FlowCheckpoint checkpoint, FlowError error);

  // The data of every variant but idle; null only after a transition to idle.
  const FlowData* data() const;
  FlowData* data_mut();

  // Cancels the live stream's token and drops the slot.
  void drop_live_stream();
};

// The id of the active session, if there is one.
inline std::optional<std::uint64_t> active_id(const std::optional<ActiveFlowSession>& active) {
  return active ? std::optional(active->session_id) : std::nullopt;
}

// Whether the unprocessed transcript may be inserted instead of the running steps' result:
// the session runs the voice steps of an inserting scenario, one of them still ahead, with a
// transcript that is not blank, and its operation is not cancelled.
bool unprocessed_insert_available(const ActiveFlowSession& session);

// The non-blank segments, unchanged, joined by one space.
std::string join_live_segments(const std::vector<std::string>& segments);

// One instance, behind `AppState::flow_controller` ("flow controller"). Ids, generations and
// claim ids start at 1 and saturate at the maximum.
struct FlowControllerState {
  std::optional<ActiveFlowSession> active;
  std::uint64_t session_counter = 0;
  std::uint64_t claim_counter = 0;

  // Replaces any active session (its operation cancelled, its live stream dropped) by a new one
  // in `phase`, with generation 1 and data at its start values. Idle is refused.
  std::expected<std::uint64_t, std::string> start_session(
      FlowSelectionSnapshot snapshot, FlowPhase phase,
      std::optional<scenarios::ScenarioKind> scenario_kind);

  // The output claim of a running scenario. Checks in order: a session id, the session, the
  // generation when given; then the claim counter advances whatever follows.
  std::expected<OutputClaim, std::string> claim_output(std::optional<std::uint64_t> session_id,
                                                       std::string text,
                                                       std::optional<std::uint64_t> generation);
  // Marks the claimed output as being typed or dispatched; refused once the operation is
  // cancelled or when delivery already started.
  std::expected<void, std::string> begin_output_dispatch(const OutputClaim& claim, bool typing);
  // Succeeds while the claim is the session's current one, whatever its status.
  std::expected<void, std::string> ensure_output_claim_current(const OutputClaim& claim) const;

  // When the active session (of `session_id`, when given) is typing its output: records the
  // stop request (or-ed), cancels the session's operation and answers true. Else false.
  bool request_typing_stop(std::optional<std::uint64_t> session_id, bool stop);

  // Claims the unprocessed transcript under a new generation: the running steps are cancelled
  // with the old operation, and their results are refused from then on.
  std::expected<BypassClaim, std::string> try_claim_unprocessed_voice_insert(
      std::uint64_t session_id, std::uint64_t generation);

  // A new generation with a fresh operation, the old one cancelled; progress, live segments
  // and the live stream go. The variant stays: the caller moves it first.
  std::expected<std::uint64_t, std::string> restart_generation(std::uint64_t session_id);

  // Stores the segments while that generation records or transcribes; true when they changed.
  bool set_live_segments(std::uint64_t session_id, std::uint64_t generation,
                         const std::vector<std::string>& segments);

  // The operation of the session with `session_id`, or of any active session without one.
  std::expected<OperationContext, std::string> active_operation(
      std::optional<std::uint64_t> session_id, std::string_view what = "operation lookup") const;

  FlowView view() const;

  // Removes the session, cancelling its operation and live stream; its id, or none.
  std::optional<std::uint64_t> clear_session();
};

// "Flow session is no longer active for {what}: expected #{id}, but no active session remains"
// or "…: expected #{id}, active #{active}".
std::string session_gone_message(std::string_view what, std::uint64_t expected,
                                 std::optional<std::uint64_t> active);

}  // namespace parlix::flow
