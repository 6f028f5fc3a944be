#pragma once

// A dictation's whole world on a private desktop: Xvfb + openbox with the GTK text fixture in
// front (the text delivery tests' fixture), a private PulseAudio daemon with a pipe source, the
// real parlix-voice-worker with the default speech model, the providers in an in-memory
// Keychain, the history owner and the usage statistics in a temporary data directory. The
// front application, the clipboard and the typing keys are the desktop's own; the flow seam and
// the record bar are the call-log doubles.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "adapters/adapters.hpp"
#include "app_context/app_context.hpp"
#include "app_state.hpp"
#include "assets/serve.hpp"
#include "flow/capture.hpp"
#include "flow/drive.hpp"
#include "flow/session.hpp"
#include "flow/testing/recording_seam.hpp"
#include "flow/usage.hpp"
#include "history/entry_id.hpp"
#include "history/test_owner.hpp"
#include "llm_stats/llm_stats.hpp"
#include "models_manifest/resolve.hpp"
#include "parlix_test_paths.hpp"
#include "platform/keyring/memory_keyring.hpp"
#include "platform/shell/headless.hpp"
#include "providers/keychain.hpp"
#include "providers/records.hpp"
#include "recording/start.hpp"
#include "runtime/runtime.hpp"
#include "scenario_runner/test_support.hpp"
#include "scenario_usage_stats/scenario_usage_stats.hpp"
#include "settings_store/provider_store.hpp"
#include "settings_store/settings_store.hpp"
#include "settings_store/store.hpp"
#include "supervisor/supervisor.hpp"
#include "support/eventually.hpp"
#include "support/llm_peer.hpp"
#include "support/pulse_session.hpp"
#include "text_delivery/text_delivery_fixture.hpp"

namespace parlix::flow::testing {

using namespace std::chrono_literals;
using parlix::testing::eventually;

// How long the worker has for one answer. Generous: the sanitizer build decodes several times
// slower, and a cold worker's first model load on a loaded machine takes longer still.
constexpr auto kFlowWorkerReplyLimit = 120s;

class FlowOnX : public parlix::testing::text_delivery_desktop::OnX {
 protected:
  FlowOnX() : context_(*app_context::build_app_context(assets_)), app_(context_, state_) {
    ::setenv("XDG_DATA_HOME", tmp_.path().c_str(), 1);
    std::filesystem::create_directories(dir_);
    state_.runtime = &runtime_;
    // A fresh, empty speech catalog: nothing here asks the catalog host.
    (*state_.stt_manifest_cache.lock())->fetched_at = models_manifest::now();
    state_.provider_store = std::make_shared<settings_store::ProviderStore>(keyring_, state_);
    EXPECT_EQ(llm_stats::init(dir_), std::nullopt);
    EXPECT_EQ(scenario_usage_stats::init(dir_), std::nullopt);
    seams_.install(state_);

    supervisor::SupervisorOptions options;
    options.reply_timeout = kFlowWorkerReplyLimit;
    options.shutdown_reply_timeout = 300ms;
    options.shutdown_term_pause = 100ms;
    options.cancel_grace = 300ms;
    options.backoff_sleep = [](std::chrono::nanoseconds) {};
    options.worker_executable = PARLIX_VOICE_WORKER_BIN;
    state_.supervisor = supervisor::VoiceWorkerSupervisor::create(std::move(options));
    state_.supervisor->set_app_handle(supervisor::AppHandle{nullptr, std::nullopt, std::nullopt});

    const history::HistoryPolicy on{
        .enabled = true, .mode = settings::HistoryMode::TextAndVoice, .retention_days = 30};
    history_.handle.start(dir_ / "history", on.word(), {}, history_.options());
    state_.history = history_.handle;
  }
  ~FlowOnX() override {
    (void)clear_flow_session(state_, std::nullopt);
    recording::cancel_active_recording(state_);
    runtime_.shutdown();
    state_.supervisor->kill_process();
    state_.history = history::HistoryHandle();
    history_.stop();
  }

  // The program's settings for a dictation from the pipe source into the fixture, with the
  // providers in the Keychain.
  void configure(bool typing, std::vector<providers::ProviderConfig> configs = {}) {
    scenario_runner::testing::configure_program(
        app_, *keyring_, configs, [typing](settings::Settings& settings) {
          settings.stt_model_path =
              settings::SttModelSelection::Configured(PARLIX_DEFAULT_STT_MODEL_DIR);
          settings.audio_backend = "raw";
          settings.selected_audio_device = "Parlix Test Microphone";
          settings.stt_threads = 2;
          settings.typing_delivery = typing;
        });
  }

  // A voice session recording into the front application, its capture started by the
  // session's capture task; the session id.
  std::uint64_t start_recording(scenarios::Scenario scenario, settings::SttDecodeMode mode) {
    auto snapshot = prepare_recording_snapshot(output_platform(state_));
    EXPECT_TRUE(snapshot) << snapshot.error();
    std::uint64_t id = 0;
    {
      auto flow = state_.flow_controller.lock();
      id = *(*flow)->start_session(snapshot.value_or(FlowSelectionSnapshot{}),
                                   FlowPhase::RecordingForScenario, scenario.kind);
      (*flow)->active->data_mut()->active_scenario = std::move(scenario);
      (*flow)->active->data_mut()->decode_mode = mode;
    }
    spawn_capture_for_session(app_, id);
    EXPECT_TRUE(eventually([&] { return current_flow_view(state_)->captureReady; }));
    return id;
  }

  // The phrase between stretches of silence, as the pipe source's 48 kHz stereo frames, played
  // in real time; then what the daemon still buffers reaches the capture.
  void speak(std::string_view phrase) {
    auto frames = parlix::testing::spoken_frames(phrase);
    ASSERT_TRUE(frames.has_value()) << frames.error();
    pulse_.feed("parlix_mic", std::move(*frames));
    ASSERT_TRUE(pulse_.wait_fed(60s));
    std::this_thread::sleep_for(300ms);
  }

  // As the advance action stops a recording.
  void stop(std::uint64_t id) {
    {
      auto flow = state_.flow_controller.lock();
      ASSERT_TRUE((*flow)->active);
      (*flow)->active->transition(FlowPhase::TranscribingForScenario);
    }
    spawn_drive_flow(app_, id);
  }

  // A voice session whose recording was transcribed into `transcript`, with its live history
  // entry, as the transcription leaves it for the scenario; the session id.
  std::uint64_t running(scenarios::Scenario scenario, std::string transcript) {
    auto snapshot = prepare_recording_snapshot(output_platform(state_));
    EXPECT_TRUE(snapshot) << snapshot.error();
    const history::EntryId entry = history::EntryId::generate(1'700'000'000'000);
    history_.handle.send(history::HistoryCommand::Create{
        history::testing::entry_snapshot(entry, 1'700'000'000'000)});
    auto flow = state_.flow_controller.lock();
    const std::uint64_t id = *(*flow)->start_session(snapshot.value_or(FlowSelectionSnapshot{}),
                                                     FlowPhase::ScenarioRunning, scenario.kind);
    FlowData& data = *(*flow)->active->data_mut();
    data.usage = build_flow_usage(scenario, "", id);
    data.active_scenario = std::move(scenario);
    data.transcript = std::move(transcript);
    data.history_entry_id = entry;
    return id;
  }

  bool session_active() { return (*state_.flow_controller.lock())->active.has_value(); }

  // Waits until the stopped recording is transcribed: the session went on to its scenario or
  // already ended. The first dictation's transcription includes the worker's model load, which
  // may take far longer than the text's delivery, so it gets the worker's own limit.
  bool wait_transcribed() {
    return eventually(
        [&] {
          auto flow = state_.flow_controller.lock();
          const auto& active = (*flow)->active;
          return !active || (active->phase() != FlowPhase::RecordingForScenario &&
                             active->phase() != FlowPhase::TranscribingForScenario);
        },
        kFlowWorkerReplyLimit);
  }

  // The dictation's history entry once everything sent to the owner is stored and its runs
  // are settled: a run's final status is sent to the history after the session has ended, so
  // it can still read "running" just after the end.
  std::optional<history::HistoryEntry> history_entry() {
    std::optional<history::HistoryEntry> entry;
    eventually([&] {
      entry = read_history_entry();
      return entry && std::ranges::none_of(entry->runs, [](const history::Run& run) {
               return run.status == history::RunStatus::Running;
             });
    });
    return entry;
  }

  std::optional<history::HistoryEntry> read_history_entry() {
    EXPECT_TRUE(history_.handle.flush(30s));
    auto listed = history_.handle.list(history::HistoryQuery{});
    if (!listed || listed->items.size() != 1) return std::nullopt;
    auto view = history_.handle.entry(listed->items.front().id);
    if (!view) return std::nullopt;
    return view->entry;
  }

  parlix::testing::TempDir tmp_;
  const std::filesystem::path dir_ = tmp_.path() / "com.parlix";
  assets::EmbeddedAssets assets_;
  app_context::AppContext context_;
  AppState state_;
  shell::HeadlessApp app_;
  std::shared_ptr<keyring::MemoryKeyring> keyring_ = std::make_shared<keyring::MemoryKeyring>();
  testing::RecordingSeams seams_;
  history::testing::RunningOwner history_;
  parlix::testing::PulseSession pulse_;
  // Last, so that it goes first: its tasks use the state and the application.
  runtime::Runtime runtime_{runtime::RuntimeOptions{3, 64, std::chrono::seconds(10)}};
};

}  // namespace parlix::flow::testing
