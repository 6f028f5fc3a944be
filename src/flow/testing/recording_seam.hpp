#pragma once

// Test doubles of the flow seam and the record-bar window: every call is noted as a line in one
// call log, which both may share so a test sees their order. What the real flow would answer
// from the session (the view after a browse, the end of a session) is answered from the real
// flow controller of the state.
//
//   "recording session=3 generation=1 phase=scenario_select", "recording phase=idle", "picker",
//   "scenario <id>", "browse <Kind> <step>", "settings", "cancel recording", "finish <id|none>",
//   "capture stop <id>";
//   "show", "position", "hide", "show after delivery", "await focus release", "frontmost",
//   "open settings"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app_state.hpp"
#include "flow/seam.hpp"
#include "flow/session.hpp"
#include "flow/state.hpp"
#include "hotkey_registry/escape.hpp"

namespace parlix::flow::testing {

class CallLog {
 public:
  void note(std::string line) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(line));
    changed_.notify_all();
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }
  // Waits until `line` was noted `count` times in all.
  bool wait_for(const std::string& line, std::size_t count = 1,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), line)) >= count;
    });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> calls_;
};

// "session=3 generation=1 phase=scenario_select", or "phase=idle" without a session.
inline std::string describe(const RecordingHotkeyObservation& o) {
  std::string text;
  if (o.session_id) text += fmt::format("session={} ", *o.session_id);
  if (o.generation) text += fmt::format("generation={} ", *o.generation);
  return text + fmt::format("phase={}", json_text(o.phase));
}

class RecordingFlowSeam final : public FlowSeam {
 public:
  explicit RecordingFlowSeam(std::shared_ptr<CallLog> log = std::make_shared<CallLog>())
      : log_(std::move(log)) {}

  void emit_recording_triggered_with_observation(shell::App&,
                                                 RecordingHotkeyObservation observation) override {
    log_->note("recording " + describe(observation));
  }
  void emit_scenario_picker_triggered(shell::App&) override { log_->note("picker"); }
  void emit_scenario_triggered(shell::App&, scenarios::Scenario scenario) override {
    log_->note("scenario " + scenario.id);
  }
  std::expected<FlowView, std::string> browse_flow_scenario_internal(
      shell::App&, app_state::AppState& state, std::int32_t step, scenarios::ScenarioKind kind,
      std::optional<std::uint64_t>) override {
    log_->note(fmt::format("browse {} {}", scenarios::log_text(kind), step));
    return current_flow_view(state);
  }
  std::expected<void, std::string> transition_to_settings(shell::App&,
                                                          app_state::AppState&) override {
    log_->note("settings");
    return {};
  }
  void cancel_active_recording(app_state::AppState&) override { log_->note("cancel recording"); }
  // As the window side does: the session ends unless a failure was set.
  std::expected<void, std::string> finish_flow_session_cancelled(
      shell::App&, app_state::AppState& state, std::optional<std::uint64_t> expected) override {
    log_->note(fmt::format("finish {}", expected ? std::to_string(*expected) : "none"));
    if (auto error = failure(finish_error_)) return std::unexpected(std::move(*error));
    auto cleared = clear_flow_session(state, expected);
    if (!cleared) return std::unexpected(std::move(cleared.error()));
    return {};
  }
  std::expected<CaptureFailureStop, std::string> stop_recording_after_capture_failure(
      shell::App&, app_state::AppState&, std::uint64_t session_id) override {
    log_->note(fmt::format("capture stop {}", session_id));
    std::lock_guard lock(mutex_);
    capture_stops_.push_back(session_id);
    if (stop_answers_.empty()) return CaptureFailureStop::Stopped;
    auto answer = std::move(stop_answers_.front());
    stop_answers_.pop_front();
    return answer;
  }

  void fail_finish(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    finish_error_ = std::move(error);
  }
  // Answers of the next capture-failure stops, in order; Stopped after them.
  void answer_capture_stops(std::vector<std::expected<CaptureFailureStop, std::string>> answers) {
    std::lock_guard lock(mutex_);
    stop_answers_.assign(answers.begin(), answers.end());
  }
  std::vector<std::uint64_t> capture_stops() const {
    std::lock_guard lock(mutex_);
    return capture_stops_;
  }

  std::vector<std::string> calls() const { return log_->calls(); }
  void clear() { log_->clear(); }
  bool wait_for(const std::string& line, std::size_t count = 1,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    return log_->wait_for(line, count, limit);
  }

 private:
  std::optional<std::string> failure(const std::optional<std::string>& slot) const {
    std::lock_guard lock(mutex_);
    return slot;
  }

  std::shared_ptr<CallLog> log_;
  mutable std::mutex mutex_;
  std::optional<std::string> finish_error_;
  std::deque<std::expected<CaptureFailureStop, std::string>> stop_answers_;
  std::vector<std::uint64_t> capture_stops_;
};

class RecordingRecordBar final : public RecordBarWindow {
 public:
  explicit RecordingRecordBar(std::shared_ptr<CallLog> log = std::make_shared<CallLog>())
      : log_(std::move(log)) {}

  std::expected<void, std::string> show_overlay_window(shell::App&) override {
    log_->note("show");
    if (auto error = failure(show_error_)) return std::unexpected(std::move(*error));
    return {};
  }
  void position_main_window(shell::App&) override { log_->note("position"); }
  // As the window side does: hiding the bar releases the Escape accelerator.
  std::expected<void, std::string> hide_main_window_for_output(
      shell::App& app, app_state::AppState& state) override {
    log_->note("hide");
    if (auto error = failure(hide_error_)) return std::unexpected(std::move(*error));
    hotkey_registry::unregister_escape_to_close(app, state);
    return {};
  }
  std::expected<void, std::string> show_overlay_window_after_delivery(shell::App&) override {
    log_->note("show after delivery");
    return {};
  }
  void await_overlay_focus_release(shell::App&) override { log_->note("await focus release"); }
  bool overlay_is_frontmost(shell::App&) override {
    log_->note("frontmost");
    return false;
  }
  void open_settings_window(shell::App&) override { log_->note("open settings"); }

  void fail_show(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    show_error_ = std::move(error);
  }
  void fail_hide(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    hide_error_ = std::move(error);
  }

  std::vector<std::string> calls() const { return log_->calls(); }
  bool wait_for(const std::string& line, std::size_t count = 1,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    return log_->wait_for(line, count, limit);
  }

 private:
  std::optional<std::string> failure(const std::optional<std::string>& slot) const {
    std::lock_guard lock(mutex_);
    return slot;
  }

  std::shared_ptr<CallLog> log_;
  mutable std::mutex mutex_;
  std::optional<std::string> show_error_;
  std::optional<std::string> hide_error_;
};

// Both doubles on one log, installed on `state`.
struct RecordingSeams {
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  std::shared_ptr<RecordingFlowSeam> flow = std::make_shared<RecordingFlowSeam>(log);
  std::shared_ptr<RecordingRecordBar> bar = std::make_shared<RecordingRecordBar>(log);

  void install(app_state::AppState& state) const {
    state.flow_seam = flow;
    state.record_bar = bar;
  }
};

// A real session numbered `id` in `phase` on the state's flow controller.
inline void start_session_numbered(app_state::AppState& state, std::uint64_t id, FlowPhase phase) {
  auto flow = state.flow_controller.lock();
  (*flow)->session_counter = id - 1;
  (void)(*flow)->start_session({}, phase, std::nullopt);
}

// A session numbered `id` that failed at its audio with an error only a fix in the settings
// lifts (not retryable as it is): a dictation kept for recovery.
inline void fail_session_numbered(app_state::AppState& state, std::uint64_t id) {
  start_session_numbered(state, id, FlowPhase::RecordingForScenario);
  auto flow = state.flow_controller.lock();
  (*flow)->active->fail(FlowCheckpoint{FlowCheckpoint::Audio{}},
                        FlowError{"no model", "stt.no_model", false});
}

}  // namespace parlix::flow::testing
