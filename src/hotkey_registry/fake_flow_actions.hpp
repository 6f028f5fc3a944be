/*
 * Records what the hotkeys ask of the flow and answers with values set by the test. One mutex
 * guards the lines and the prepared answers, because calls may arrive on task threads while the
 * test thread reads. Each new line wakes wait_for, which is how a test waits for work on another
 * thread. Overrides that also touch the prepared answers take the lock themselves and use
 * note_locked; the rest go through note.
 */
#pragma once

// The flow side of the hotkeys for tests: every call is recorded as a line, in order; a test
// sets the active session and the failures it wants.
//
//   "observe", "recording session=7", "picker", "scenario <id>", "browse <Kind> <step>",
//   "settings", "cancel recording", "finish <session>", "hide"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app_state.hpp"
#include "hotkey_registry/escape.hpp"
#include "hotkey_registry/host.hpp"

namespace parlix::hotkey_registry::testing {

class FakeFlowActions final : public FlowActions {
 public:
  FlowObservation capture_recording_hotkey_observation(shell::App&) override {
    std::lock_guard lock(mutex_);
    // note() would lock the mutex a second time, and std::mutex is not recursive, hence
    // note_locked.
    note_locked("observe");
    return observation_;
  }
  void emit_recording_triggered_with_observation(shell::App&,
                                                 FlowObservation observation) override {
    // The id is written out so that a test can see that the observation taken earlier is the one
    // handed on: with session 7 the line is "recording session=7", without a session just
    // "recording".
    note(observation.session_id ? fmt::format("recording session={}", *observation.session_id)
                                : std::string("recording"));
  }
  void emit_scenario_picker_triggered(shell::App&) override { note("picker"); }
  void emit_scenario_triggered(shell::App&, scenarios::Scenario scenario) override {
    note("scenario " + scenario.id);
  }
  std::expected<void, std::string> browse_flow_scenario_internal(
      shell::App&, app_state::AppState&, std::int32_t step, scenarios::ScenarioKind kind,
      std::optional<std::uint64_t>) override {
    // Only kind and step enter the line; the session argument is ignored.
    note(fmt::format("browse {} {}", scenarios::log_text(kind), step));
    return {};
  }
  std::expected<void, std::string> transition_to_settings(shell::App&,
                                                          app_state::AppState&) override {
    note("settings");
    return {};
  }
  void cancel_active_recording(app_state::AppState&) override { note("cancel recording"); }
  // Leaves no line, so lookups of the session do not show up between the actions in calls().
  error::Result<std::optional<std::uint64_t>> active_flow_session(app_state::AppState&) override {
    std::lock_guard lock(mutex_);
    return session_;
  }
  std::expected<void, std::string> finish_flow_session_cancelled(
      shell::App&, app_state::AppState&, std::optional<std::uint64_t> expected) override {
    std::lock_guard lock(mutex_);
    // Recorded before the failure check, so a finish that fails is visible too. The expected id is
    // only written down, not compared with session_.
    note_locked(fmt::format("finish {}", expected ? std::to_string(*expected) : "none"));
    if (finish_error_) return std::unexpected(*finish_error_);
    // Reached on success only: a failed finish leaves the session active.
    session_.reset();
    return {};
  }
  std::expected<void, std::string> hide_main_window_for_output(
      shell::App& app, app_state::AppState& state) override {
    {
      // The lock ends with this block, so the mutex is not held while the Escape slot is locked
      // and the plugin called below. A failed hide returns from inside it, and Escape then stays
      // registered.
      std::lock_guard lock(mutex_);
      note_locked("hide");
      if (hide_error_) return std::unexpected(*hide_error_);
    }
    // As the window side does: hiding the bar releases the Escape accelerator.
    unregister_escape_to_close(app, state);
    return {};
  }

  void set_session(std::optional<std::uint64_t> session) {
    std::lock_guard lock(mutex_);
    session_ = session;
  }
  void set_observation(FlowObservation observation) {
    std::lock_guard lock(mutex_);
    observation_ = std::move(observation);
  }
  // The error applies to each later finish until it is replaced; std::nullopt lifts it.
  void fail_finish(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    finish_error_ = std::move(error);
  }
  void fail_hide(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    hide_error_ = std::move(error);
  }

  // Returns a copy, which the test can compare while other threads go on recording.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Also restarts the counting in wait_for, which looks only at the lines still kept.
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }
  // Waits until `line` was recorded `count` times in all.
  bool wait_for(const std::string& line, std::size_t count = 1,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    std::unique_lock lock(mutex_);
    // The predicate is checked before the first wait, so lines recorded earlier count and no
    // wake-up is missed. The result is false when the limit passes first.
    return changed_.wait_for(lock, limit, [&] {
      return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), line)) >= count;
    });
  }

 private:
  void note(std::string line) {
    std::lock_guard lock(mutex_);
    note_locked(std::move(line));
  }
  // The caller must hold mutex_.
  void note_locked(std::string line) {
    calls_.push_back(std::move(line));
    changed_.notify_all();
  }

  // Mutable because the const readers calls() and wait_for() lock it.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> calls_;
  std::optional<std::uint64_t> session_;
  FlowObservation observation_;
  std::optional<std::string> finish_error_;
  std::optional<std::string> hide_error_;
};

}  // namespace parlix::hotkey_registry::testing
