// Whole dictations driven by the hotkeys on a private X server with openbox: the real
// global-shortcut plugin hears xdotool's presses, the flow controller acts on them, the
// receiving application (parlix-text-fixture) has the focus and gets the result pasted, flite
// speech is played into a private PulseAudio daemon's pipe source and recognised by the real
// parlix-voice-worker, and a selected-text scenario's step is answered by a loopback
// OpenAI-compatible server. Only the record bar is the recording double of a headless shell.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app_context/app_context.hpp"
#include "app_state.hpp"
#include "assets/serve.hpp"
#include "flow/seam.hpp"
#include "flow/session.hpp"
#include "flow/testing/recording_seam.hpp"
#include "hotkey/macos_tap.hpp"
#include "hotkey_registry/host.hpp"
#include "hotkey_registry/registry.hpp"
#include "json/json.hpp"
#include "parlix_test_paths.hpp"
#include "paths.hpp"
#include "platform/global_shortcut/global_shortcut.hpp"
#include "platform/global_shortcut/x11_global_shortcut.hpp"
#include "platform/keyboard/keyboard.hpp"
#include "platform/keyring/memory_keyring.hpp"
#include "platform/shell/headless.hpp"
#include "providers/keychain.hpp"
#include "providers/records.hpp"
#include "recording/start.hpp"
#include "runtime/runtime.hpp"
#include "scenario_runner/test_support.hpp"
#include "scenarios/scenarios.hpp"
#include "settings_store/provider_store.hpp"
#include "settings_store/section.hpp"
#include "settings_store/settings_store.hpp"
#include "settings_store/store.hpp"
#include "supervisor/supervisor.hpp"
#include "support/eventually.hpp"
#include "support/llm_peer.hpp"
#include "support/pulse_session.hpp"
#include "support/temp_dir.hpp"
#include "support/text_fixture.hpp"
#include "support/x_session.hpp"

namespace parlix::flow {
namespace flow_hotkeys_desktop_test {

using namespace std::chrono_literals;
using parlix::testing::eventually;

constexpr std::string_view kRecordingKeys = "ctrl+alt+r";
constexpr std::string_view kPickerKeys = "ctrl+alt+p";

class FlowHotkeysOnX : public ::testing::Test {
 protected:
  FlowHotkeysOnX() : context_(*app_context::build_app_context(assets_)), app_(context_, state_) {
    ::setenv("XDG_DATA_HOME", tmp_.path().c_str(), 1);
    ::setenv("HOME", tmp_.path().c_str(), 1);
  }

  void SetUp() override {
    ASSERT_TRUE(x_.ok()) << x_.error();
    ASSERT_TRUE(pulse_.ok()) << pulse_.error();
    hotkey::macos_tap::reset_state_for_tests();
    platform::keyboard::install_backend(nullptr);
    platform::global_shortcut::install(platform::global_shortcut::make_x11_global_shortcut());
    hotkey_registry::Host host;
    host.runtime = &runtime_;
    hotkey_registry::install_host(std::move(host));

    state_.runtime = &runtime_;
    state_.flow_seam = std::make_shared<FlowControllerSeam>();
    state_.record_bar = bar_;
    state_.provider_store = std::make_shared<settings_store::ProviderStore>(keyring_, state_);
    supervisor::SupervisorOptions worker;
    worker.worker_executable = PARLIX_VOICE_WORKER_BIN;
    // Generous: the sanitizer build decodes several times slower.
    worker.reply_timeout = 120s;
    state_.supervisor = supervisor::VoiceWorkerSupervisor::create(std::move(worker));
    state_.supervisor->set_app_handle(supervisor::AppHandle{nullptr, std::nullopt, std::nullopt});
    app_context::WindowConfig bar;
    bar.label = "main";
    bar.visible = false;
    ASSERT_TRUE(app_.create_window(bar));

    configure();
  }

  void TearDown() override {
    hotkey_registry::unregister_all_hotkeys(app_, state_);
    recording::cancel_active_recording(state_);
    fixture_.stop();
    runtime_.shutdown();
    recording::cancel_active_recording(state_);
    state_.supervisor->kill_process();
    hotkey::macos_tap::shutdown();
    hotkey::macos_tap::reset_state_for_tests();
    hotkey_registry::install_host(hotkey_registry::Host{});
    platform::global_shortcut::install(nullptr);
    platform::keyboard::install_backend(nullptr);
  }

  // The stored configuration: a provider at the peer, the dictation scenario and one
  // selected-text scenario with one step, and the two hotkeys, registered as at start-up.
  void configure() {
    const std::vector<providers::ProviderConfig> configs{
        scenario_runner::testing::peer_provider("cloud", peer_)};
    const auto text = json::dump_compact(providers::write_provider_configs(configs)).value();
    ASSERT_TRUE(
        keyring_->set_password(providers::kKeychainService, providers::kKeychainAccount, text));
    ASSERT_TRUE(settings_store::init(app_));
    settings::Settings settings = settings_store::load_settings_impl(app_);
    settings.recording_hotkey = "Ctrl+Alt+R";
    settings.scenario_picker_hotkey = "Ctrl+Alt+P";
    settings.settings_hotkey.clear();
    settings.prev_scenario_hotkey.clear();
    settings.next_scenario_hotkey.clear();
    settings.voice_prev_scenario_hotkey.clear();
    settings.voice_next_scenario_hotkey.clear();
    settings.stt_model_path = settings::SttModelSelection::Configured(PARLIX_DEFAULT_STT_MODEL_DIR);
    settings.stt_threads = 2;
    settings.stt_decode_mode = settings::SttDecodeMode::FullBuffer;
    settings.audio_backend = "raw";
    settings.selected_audio_device = "Parlix Test Microphone";
    ASSERT_TRUE(settings_store::save_settings_to_store_uncached(app_, settings));
    store::cache_saved_settings(app_, settings);

    auto fix = scenario_runner::testing::scenario_of(
        {scenario_runner::testing::llm_step("{{input}}", "cloud", "m1")},
        scenarios::PipelineSource::SelectedText);
    fix.id = "upper";
    fix.title = "Заглавные";
    const std::vector<scenarios::Scenario> list{scenarios::Scenario::voice_assistant(), fix};
    const auto dir = paths::app_data_dir();
    ASSERT_TRUE(dir);
    ASSERT_TRUE(settings_store::save_section(*dir, settings_store::kScenariosSection, list));

    auto registered = hotkey_registry::register_config_hotkeys(
        app_, state_, settings, settings_store::load_scenarios(app_));
    ASSERT_TRUE(registered) << registered.error();
  }

  static void xdotool_key(std::string_view keys) {
    ASSERT_EQ(parlix::testing::run_program({"xdotool", "key", std::string(keys)}), 0);
  }

  // What the receiving window got, to tell a press it took from one that went nowhere.
  std::string window_log() const {
    std::string text = "the window's log:";
    for (const auto& line : fixture_.log()) text += "\n  " + line;
    return text;
  }

  FlowPhase phase() { return current_flow_view(state_)->phase; }
  bool in_phase(FlowPhase wanted) {
    return eventually([&] { return phase() == wanted; }, 60s);
  }

  // The phrase between stretches of silence, as the pipe source's 48 kHz stereo frames.
  static std::vector<std::int16_t> spoken(const char* phrase) {
    auto frames = parlix::testing::spoken_frames(phrase);
    EXPECT_TRUE(frames.has_value()) << frames.error();
    return frames.value_or(std::vector<std::int16_t>{});
  }

  parlix::testing::TempDir tmp_;
  parlix::testing::XSession x_;
  parlix::testing::PulseSession pulse_;
  parlix::testing::LlmPeer peer_{{scenario_runner::testing::chat_reply("ABC")}};
  parlix::testing::TextFixture fixture_;
  assets::EmbeddedAssets assets_;
  app_context::AppContext context_;
  AppState state_;
  shell::HeadlessApp app_;
  std::shared_ptr<keyring::MemoryKeyring> keyring_ = std::make_shared<keyring::MemoryKeyring>();
  std::shared_ptr<testing::RecordingRecordBar> bar_ =
      std::make_shared<testing::RecordingRecordBar>();
  // Declared last: its tasks end before anything they use goes away.
  runtime::Runtime runtime_{runtime::RuntimeOptions{2, 16, std::chrono::seconds(10)}};
};

TEST_F(FlowHotkeysOnX, TheRecordingHotkeyPicksRecordsAndPastesTheSpokenPhrase) {
  ASSERT_TRUE(fixture_.start({"", 0, 0, "", ""}));

  xdotool_key(kRecordingKeys);
  ASSERT_TRUE(in_phase(FlowPhase::ScenarioSelect)) << window_log();
  EXPECT_EQ(current_flow_view(state_)->scenarioKind, scenarios::ScenarioKind::Voice);
  EXPECT_EQ(current_flow_view(state_)->scenarioId, "voice-assistant");

  xdotool_key(kRecordingKeys);
  ASSERT_TRUE(in_phase(FlowPhase::RecordingForScenario)) << window_log();
  ASSERT_TRUE(eventually([&] { return current_flow_view(state_)->captureReady; }, 60s));

  pulse_.feed("parlix_mic", spoken("the weather is nice today"));
  ASSERT_TRUE(pulse_.wait_fed(30s));
  // What the daemon still buffers reaches the pipeline.
  std::this_thread::sleep_for(300ms);

  xdotool_key(kRecordingKeys);
  EXPECT_TRUE(eventually(
      [&] { return fixture_.text().find("weather is nice today") != std::string::npos; }, 120s))
      << fixture_.text();
  EXPECT_TRUE(eventually([&] { return !current_flow_view(state_)->sessionId; }, 30s));
  EXPECT_TRUE(fixture_.pressed("ctrl+v"));
}

TEST_F(FlowHotkeysOnX, ThePickerHotkeyRunsASelectedTextScenarioOnTheSelection) {
  ASSERT_TRUE(fixture_.start({"xx abc yy", 3, 6, "", ""}));

  xdotool_key(kPickerKeys);
  ASSERT_TRUE(in_phase(FlowPhase::ScenarioSelect)) << window_log();
  const FlowView picker = *current_flow_view(state_);
  EXPECT_EQ(picker.scenarioKind, scenarios::ScenarioKind::Selection);
  EXPECT_EQ(picker.scenarioId, "upper");
  EXPECT_EQ(picker.snapshot->text, "abc");

  // The same selection: the picker advances into the highlighted scenario.
  xdotool_key(kPickerKeys);
  EXPECT_TRUE(fixture_.wait_for_text("xx ABC yy")) << fixture_.text();
  ASSERT_EQ(peer_.request_count(), 1U);
  // The selection is the step's input (the request tag follows it).
  EXPECT_TRUE(scenario_runner::testing::user_text(peer_.requests()[0]).starts_with("abc\n"));
  EXPECT_TRUE(eventually([&] { return !current_flow_view(state_)->sessionId; }, 30s));
}

}  // namespace flow_hotkeys_desktop_test
}  // namespace parlix::flow
