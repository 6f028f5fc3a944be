#pragma once

// Fixtures of the flow's task tests: a real flow controller and a capture on the scripted
// microphone, delivering into the platform and clipboard doubles through scripted typing keys,
// with the seam and record-bar doubles on one call log. No speech model is configured unless a
// fixture sets one, so a recording that reaches the worker fails its transcription.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "adapters/testing/doubles.hpp"
#include "app_state.hpp"
#include "flow/drive.hpp"
#include "flow/session.hpp"
#include "flow/state.hpp"
#include "flow/testing/recording_seam.hpp"
#include "parlix_test_paths.hpp"
#include "platform/keyboard/scripted_typing.hpp"
#include "recording/start.hpp"
#include "recording/test_support.hpp"
#include "scenario_runner/test_support.hpp"
#include "supervisor/supervisor.hpp"

namespace parlix::flow::testing {

using adapters::testing::FakePlatform;
using adapters::testing::RecordingTextOutput;

inline scenarios::Scenario voice_scenario(
    scenarios::PipelineOutput output = scenarios::PipelineOutput::Insert,
    scenarios::PipelineSource source = scenarios::PipelineSource::Voice) {
  scenarios::Scenario s = scenario_runner::testing::scenario_of({}, source);
  s.pipeline.output = output;
  return s;
}

inline nlohmann::json payload(const shell::RecordingEmitter::Emitted& e) {
  return nlohmann::json::parse(e.payload);
}

class DriveFlow : public recording::testing::ScriptedMicrophoneTest {
 protected:
  DriveFlow() {
    seams_.install(state_);
    state_.output_platform = platform_;
    state_.text_output = output_;
    state_.typing_keys = keys_;
    output_->set_clipboard("before");
  }
  ~DriveFlow() override {
    recording::cancel_active_recording(state_);
    runtime_.shutdown();
  }

  template <class F>
  auto with_session(F&& f) {
    auto flow = state_.flow_controller.lock();
    return f(*(*flow)->active);
  }
  bool session_active() { return (*state_.flow_controller.lock())->active.has_value(); }

  std::uint64_t start(FlowPhase phase, scenarios::Scenario scenario, std::string selection = "") {
    auto flow = state_.flow_controller.lock();
    FlowSelectionSnapshot snapshot;
    snapshot.text = std::move(selection);
    snapshot.appName = "Fixture";
    const std::uint64_t id = *(*flow)->start_session(std::move(snapshot), phase, scenario.kind);
    (*flow)->active->data_mut()->active_scenario = std::move(scenario);
    return id;
  }

  // A voice session whose one language-model step runs over `transcript`: the unprocessed insert
  // is offered.
  std::uint64_t running_step(std::string transcript) {
    scenarios::Scenario scenario = voice_scenario();
    scenario.pipeline.processors.push_back(scenario_runner::testing::llm_step("{{input}}"));
    const std::uint64_t id = start(FlowPhase::ScenarioRunning, std::move(scenario));
    with_session([&](ActiveFlowSession& s) {
      s.data_mut()->transcript = std::move(transcript);
      s.data_mut()->processor_index = 0;
      s.data_mut()->processor_count = 1;
    });
    return id;
  }

  // A voice dictation whose started capture holds `samples`, stopped as the advance action does.
  std::uint64_t record(std::vector<float> samples) {
    const std::uint64_t id = start(FlowPhase::RecordingForScenario, voice_scenario());
    EXPECT_EQ(recording::ensure_capture_started_once(app_, state_, id, 1),
              recording::CaptureStartOutcome::Started);
    {
      auto recording = state_.recording_state->lock();
      (*recording)->samples = std::move(samples);
    }
    with_session([](ActiveFlowSession& s) { s.transition(FlowPhase::TranscribingForScenario); });
    return id;
  }

  // A running voice session with this transcript, driven to its end.
  std::expected<void, std::string> deliver(std::string transcript,
                                           scenarios::Scenario scenario = voice_scenario()) {
    const std::uint64_t id = start(FlowPhase::ScenarioRunning, std::move(scenario));
    with_session([&](ActiveFlowSession& s) { s.data_mut()->transcript = transcript; });
    return drive_flow(app_, state_, id, 1);
  }

  std::vector<nlohmann::json> notifications() const {
    std::vector<nlohmann::json> out;
    for (const auto& e : app_.events().emitted("flow-output-notification")) {
      out.push_back(payload(e));
    }
    return out;
  }

  bool capture_running() { return (*state_.stream_handle.lock())->has_value(); }

  RecordingSeams seams_;
  std::shared_ptr<FakePlatform> platform_ = std::make_shared<FakePlatform>();
  std::shared_ptr<RecordingTextOutput> output_ = std::make_shared<RecordingTextOutput>();
  std::shared_ptr<platform::keyboard::ScriptedTypingKeys> keys_ =
      std::make_shared<platform::keyboard::ScriptedTypingKeys>();
};

// The early capture task of a session that is recording.
class SessionCapture : public DriveFlow {
 protected:
  std::uint64_t recording_session() {
    return start(FlowPhase::RecordingForScenario, voice_scenario());
  }
};

// Live transcription of a recording session on the scripted fake worker, which answers every
// piece of audio with the segment "segment <n>" (its script, "fake-worker.conf" in the data
// directory, may give other indices).
class LiveStream : public SessionCapture {
 protected:
  LiveStream() : tmpdir_("TMPDIR", data_.path().string()) {
    supervisor::SupervisorOptions options;
    options.reply_timeout = std::chrono::seconds(30);
    options.shutdown_reply_timeout = std::chrono::milliseconds(300);
    options.shutdown_term_pause = std::chrono::milliseconds(100);
    options.cancel_grace = std::chrono::milliseconds(300);
    options.backoff_sleep = [](std::chrono::nanoseconds) {};
    options.worker_executable = PARLIX_FAKE_VOICE_WORKER_BIN;
    state_.supervisor = supervisor::VoiceWorkerSupervisor::create(std::move(options));
    state_.supervisor->set_app_handle(supervisor::AppHandle{nullptr, std::nullopt, std::nullopt});
    use_settings([](settings::Settings& s) {
      s.stt_model_path = settings::SttModelSelection::Configured("/models/m");
    });
  }
  ~LiveStream() override {
    (void)clear_flow_session(state_, std::nullopt);
    recording::cancel_active_recording(state_);
    runtime_.shutdown();
    state_.supervisor->kill_process();
  }

  void add_samples(std::size_t n) {
    auto recording = state_.recording_state->lock();
    (*recording)->samples.insert((*recording)->samples.end(), n, 0.2F);
  }
  std::optional<std::string> partial() { return current_flow_view(state_)->partialTranscription; }
  bool has_slot() {
    return with_session([](ActiveFlowSession& s) { return s.live_stream.has_value(); });
  }

  recording::testing::ScopedEnv tmpdir_;
};

}  // namespace parlix::flow::testing
