#pragma once

// The one dictation session and the checks every asynchronous step of a dictation makes before
// it acts. The records live behind the "flow controller" slot of the application state; every
// method here runs while the caller holds that lock, never waits and never emits. What the
// flow controller proper does (advancing a recording, the "flow-changed" event) is reached
// through `FlowHooks`, installed on the application state.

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
#include "operation.hpp"
#include "runtime/channel.hpp"
#include "scenarios/scenarios.hpp"
#include "settings/types.hpp"
#include "supervisor/supervisor.hpp"
#include "voice-protocol/msg.hpp"

namespace parlix::shell {
class App;
}  // namespace parlix::shell

namespace parlix::app_state {
class AppState;
}  // namespace parlix::app_state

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

struct FlowUsage {
  std::optional<std::uint64_t> voice_word_count;
  std::optional<std::uint64_t> voice_recording_seconds;
  std::optional<std::uint64_t> selected_text_char_count;
  friend bool operator==(const FlowUsage&, const FlowUsage&) = default;
};

// The data of a session, carried across every phase but idle.
struct FlowData {
  std::optional<scenarios::Scenario> active_scenario;
  // The "sttDecodeMode" setting copied when the session started.
  settings::SttDecodeMode decode_mode = settings::SttDecodeMode::Segmented;
  bool capture_ready = false;
  // The recording ended early because the capture failed.
  bool capture_interrupted = false;
  // 16 kHz mono; kept from the stop of the capture until its transcript arrives.
  std::shared_ptr<const std::vector<float>> recorded_audio;
  std::optional<msg::TranscribeProgress> transcribe_progress;
  std::optional<std::string> transcript;
  std::optional<std::string> voice_instruction;
  std::vector<std::string> doubtful_words;
  std::optional<FlowUsage> usage;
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
  struct Audio {};
  struct Input {
    std::string text;
  };
  struct Output {
    std::string text;
  };
  std::variant<Audio, Input, Output> value;
};

struct FlowError {
  std::string message;
  std::optional<std::string> code;
  bool retryable = false;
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

class ActiveFlowSession {
 public:
  ActiveFlowSession(FlowState state, std::uint64_t session_id, std::uint64_t generation);

  FlowState state;
  // Every task of the session holds a copy and stops when it is cancelled.
  OperationContext operation;
  std::uint64_t session_id = 0;
  std::uint64_t generation = 1;
  std::optional<LiveStreamSlot> live_stream;

  FlowPhase phase() const { return state.phase(); }

  // Moves to the variant of `phase`, keeping the data. Toward any phase but
  // transcribing_for_scenario the live stream is cancelled and dropped; toward idle the data is
  // dropped; toward error only that happens (the error state is entered through a failure).
  void transition(FlowPhase phase);

  // The data of every variant but idle; null only after a transition to idle.
  const FlowData* data() const;
  FlowData* data_mut();

  // Cancels the live stream's token and drops the slot.
  void drop_live_stream();
};

// One instance, behind `AppState::flow_controller` ("flow controller").
struct FlowControllerState {
  std::optional<ActiveFlowSession> active;
  std::uint64_t session_counter = 0;
  std::uint64_t claim_counter = 0;

  // Replaces any active session (its operation cancelled, its live stream dropped) by a new one
  // in `phase`, with generation 1 and fresh data. Idle is refused.
  std::expected<std::uint64_t, std::string> start_session(FlowPhase phase);

  // When the active session (of `session_id`, when given) is typing its output: records the
  // stop request (or-ed), cancels the session's operation and answers true. Else false.
  bool request_typing_stop(std::optional<std::uint64_t> session_id, bool stop);

  // The operation of the session with `session_id`, or of any active session without one.
  std::expected<OperationContext, std::string> active_operation(
      std::optional<std::uint64_t> session_id, std::string_view what = "operation lookup") const;

  // Removes the session, cancelling its operation and live stream; its id, or none.
  std::optional<std::uint64_t> clear_session();
};

// "Flow session is no longer active for {what}: expected #{id}, but no active session remains"
// or "…: expected #{id}, active #{active}".
std::string session_gone_message(std::string_view what, std::uint64_t expected,
                                 std::optional<std::uint64_t> active);

// Succeeds when the active session has both this id and this generation.
std::expected<void, std::string> ensure_flow_generation_active(app_state::AppState& state,
                                                               std::uint64_t session_id,
                                                               std::uint64_t generation,
                                                               std::string_view what);
// Succeeds without a session id, or when the active session has that id.
std::expected<void, std::string> ensure_flow_session_active(app_state::AppState& state,
                                                            std::optional<std::uint64_t> session_id,
                                                            std::string_view what);

// With a session id removes only that session; without one, any. The removed id, or none.
std::expected<std::optional<std::uint64_t>, std::string> clear_flow_session(
    app_state::AppState& state, std::optional<std::uint64_t> session_id);

struct FlowErrorMetadata {
  std::optional<std::string> code;
  bool retryable = true;
  friend bool operator==(const FlowErrorMetadata&, const FlowErrorMetadata&) = default;
};
// The dotted code of a structured error text and whether a retry can help; plain texts have
// no code and are retryable.
FlowErrorMetadata flow_error_metadata(std::string_view error_text);

// Stores (processed, total) while the session of that id and generation is transcribing, never
// moving backwards, and emits "flow-changed" when it stored it. Fails when the session or the
// generation is no longer active.
std::expected<void, std::string> set_flow_transcribe_progress(
    shell::App& app, app_state::AppState& state, std::uint64_t session_id, std::uint64_t generation,
    std::uint64_t processed, std::uint64_t total);

enum class CaptureFailureStop : std::uint8_t {
  // The recording was stopped as the advance hotkey would.
  Stopped,
  // The session is still in the picker: ask again later.
  StillChoosing,
  NotApplicable,
};

// What the flow controller proper does for the recording side. Installed once on the
// application state before any task runs; implementations may be called from any thread.
class FlowHooks {
 public:
  virtual ~FlowHooks() = default;
  virtual std::expected<CaptureFailureStop, std::string> stop_recording_after_capture_failure(
      shell::App& app, app_state::AppState& state, std::uint64_t session_id) = 0;
  virtual std::expected<void, std::string> emit_flow_changed(shell::App& app,
                                                             app_state::AppState& state) = 0;
};

// Through the installed hooks; without hooks, NotApplicable / nothing (logged at debug).
std::expected<CaptureFailureStop, std::string> stop_recording_after_capture_failure(
    shell::App& app, app_state::AppState& state, std::uint64_t session_id);
std::expected<void, std::string> emit_flow_changed(shell::App& app, app_state::AppState& state);

}  // namespace parlix::flow
