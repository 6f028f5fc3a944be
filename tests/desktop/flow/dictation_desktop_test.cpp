// A whole dictation on a private desktop: flite speech played into a private PulseAudio pipe
// source is captured from the start of the session, stopped as the advance action stops it,
// recognised by the real parlix-voice-worker with the default speech model, optionally run
// through a one-step scenario on a local chat-completion peer, and typed or pasted into the GTK
// text fixture under Xvfb + openbox, with the user's clipboard kept.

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
#include "settings_store/provider_store.hpp"
#include "settings_store/settings_store.hpp"
#include "settings_store/store.hpp"
#include "supervisor/supervisor.hpp"
#include "support/eventually.hpp"
#include "support/llm_peer.hpp"
#include "support/pulse_session.hpp"
#include "text_delivery/text_delivery_fixture.hpp"

namespace parlix::flow {
namespace dictation_desktop_test {

using namespace std::chrono_literals;
using parlix::testing::eventually;
using scenario_runner::testing::chat_reply;
using scenario_runner::testing::llm_step;
using scenario_runner::testing::peer_provider;

constexpr std::string_view kPhrase = "the weather is nice today";
constexpr std::string_view kAnswer = "The weather is nice today.";
constexpr std::string_view kUsersClipboard = "the user's own text, «до диктовки»";

class DictationOnX : public parlix::testing::text_delivery_desktop::OnX {
 protected:
  DictationOnX() : context_(*app_context::build_app_context(assets_)), app_(context_, state_) {
    ::setenv("XDG_DATA_HOME", tmp_.path().c_str(), 1);
    std::filesystem::create_directories(dir_);
    state_.runtime = &runtime_;
    // A fresh, empty speech catalog: nothing here asks the catalog host.
    (*state_.stt_manifest_cache.lock())->fetched_at = models_manifest::now();
    state_.provider_store = std::make_shared<settings_store::ProviderStore>(keyring_, state_);
    EXPECT_EQ(llm_stats::init(dir_), std::nullopt);
    seams_.install(state_);

    supervisor::SupervisorOptions options;
    // Generous: the sanitizer build decodes several times slower.
    options.reply_timeout = 120s;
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
  ~DictationOnX() override {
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
    const auto text = json::dump_compact(providers::write_provider_configs(configs)).value();
    ASSERT_TRUE(
        keyring_->set_password(providers::kKeychainService, providers::kKeychainAccount, text));
    store::invalidate_settings_cache(app_);
    ASSERT_TRUE(settings_store::init(app_));
    auto settings = settings_store::load_settings_impl(app_);
    settings.stt_model_path = settings::SttModelSelection::Configured(PARLIX_DEFAULT_STT_MODEL_DIR);
    settings.audio_backend = "raw";
    settings.selected_audio_device = "Parlix Test Microphone";
    settings.stt_threads = 2;
    settings.typing_delivery = typing;
    ASSERT_TRUE(settings_store::save_settings_to_store_uncached(app_, settings));
    store::cache_saved_settings(app_, settings);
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
    auto speech = parlix::testing::speech_s16(phrase, 48000, 2);
    ASSERT_TRUE(speech.has_value()) << speech.error();
    std::vector<std::int16_t> frames(48000 * 2 / 2, 0);
    frames.insert(frames.end(), speech->begin(), speech->end());
    frames.insert(frames.end(), 48000 * 2, 0);
    pulse_.feed("parlix_mic", std::move(frames));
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

  bool session_active() { return (*state_.flow_controller.lock())->active.has_value(); }

  // The dictation's history entry once everything sent to the owner is stored.
  std::optional<history::HistoryEntry> history_entry() {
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

TEST_F(DictationOnX, ASpokenPhraseArrivesInTheFrontApplicationTypedOrPasted) {
  ASSERT_TRUE(pulse_.ok()) << pulse_.error();
  struct Case {
    std::string name;
    bool typing;
    bool with_step;
    settings::SttDecodeMode mode;
    history::RunStatus status;
  };
  const std::vector<Case> cases = {
      {"typed", true, false, settings::SttDecodeMode::Segmented, history::RunStatus::Typed},
      {"pasted after a step", false, true, settings::SttDecodeMode::FullBuffer,
       history::RunStatus::Dispatched},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scenario_runner::testing::LlmPeer peer({chat_reply(kAnswer)});
    std::vector<providers::ProviderConfig> providers;
    std::vector<scenarios::LlmStep> steps;
    if (c.with_step) {
      providers.push_back(peer_provider("cloud", peer));
      steps.push_back(llm_step("Fix the punctuation: {{input}}", "cloud"));
    }
    ASSERT_NO_FATAL_FAILURE(configure(c.typing, providers));
    ASSERT_NO_FATAL_FAILURE(start_fixture());
    ASSERT_NO_FATAL_FAILURE(xclip_in("clipboard", std::string(kUsersClipboard)));

    const std::uint64_t id = start_recording(scenario_runner::testing::scenario_of(steps), c.mode);
    ASSERT_NO_FATAL_FAILURE(speak(kPhrase));
    stop(id);

    const std::string expected(c.with_step ? kAnswer : kPhrase);
    EXPECT_TRUE(fixture_.wait_for_text(expected)) << fixture_.text();
    ASSERT_TRUE(eventually([&] { return !session_active(); }));
    EXPECT_EQ(fixture_.pressed("ctrl+v"), !c.typing);
    if (c.with_step) {
      ASSERT_EQ(peer.request_count(), 1U);
      EXPECT_NE(scenario_runner::testing::user_text(peer.requests()[0]).find(kPhrase),
                std::string::npos);
    }
    // Typing leaves the clipboard alone; a paste gives it back after the paste.
    EXPECT_TRUE(eventually([&] { return xclip_out("clipboard") == kUsersClipboard; }))
        << xclip_out("clipboard");
    EXPECT_TRUE(app_.events().emitted("flow-output-notification").empty());

    const auto entry = history_entry();
    ASSERT_TRUE(entry);
    ASSERT_EQ(entry->runs.size(), 1U);
    EXPECT_EQ(entry->runs[0].status, c.status);
    EXPECT_EQ(entry->runs[0].result, expected);
    ASSERT_FALSE(entry->recognitions.empty());
    EXPECT_EQ(entry->recognitions.back().text, kPhrase);

    fixture_.stop();
    ASSERT_TRUE(history_.handle.clear());
    app_.events().clear();
  }
}

}  // namespace dictation_desktop_test
}  // namespace parlix::flow
