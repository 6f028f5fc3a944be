// The audio tab's model sub-tab in the real GTK shell with the application's command table: a
// speech model that the catalog offers is downloaded from the loopback object storage when the
// user picks it, the page shows the download's progress, the installed folder the download
// answered becomes the configured model, and the next dictation (flite speech into a private
// PulseAudio source, the real speech worker) is recognised with it.
//
// The shell runs in this process rather than as the program: the catalog and the object
// storage are pointed at the loopback peers in-process, as the download tests do, and the
// program has no way to be pointed there that a user would not have.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "download/catalog_entries.hpp"
#include "download/testing/bytes.hpp"
#include "flow/capture.hpp"
#include "flow/drive.hpp"
#include "flow/session.hpp"
#include "flow/testing/recording_seam.hpp"
#include "history/test_owner.hpp"
#include "llm_stats/llm_stats.hpp"
#include "models_manifest/manifest.hpp"
#include "models_manifest/resolve.hpp"
#include "parlix_test_paths.hpp"
#include "platform/keyring/memory_keyring.hpp"
#include "recording/start.hpp"
#include "scenario_runner/test_support.hpp"
#include "scenario_usage_stats/scenario_usage_stats.hpp"
#include "settings_store/provider_store.hpp"
#include "supervisor/supervisor.hpp"
#include "support/eventually.hpp"
#include "support/object_storage_peer.hpp"
#include "support/pulse_session.hpp"

// Last: it brings in Xlib, whose macros would break the headers above.
#include "frontend/settings_on_x.hpp"

namespace parlix::shell::settings_on_x {
namespace {

using parlix::testing::eventually;

constexpr std::string_view kModelId = "loopback-en";
constexpr std::string_view kPhrase = "the weather is nice today";
constexpr auto kWorkerLimit = 120s;

class AudioModelOnX : public SettingsWindowOnX {
 protected:
  void SetUp() override {
    ::setenv("XDG_CACHE_HOME", (dir_ / "cache").c_str(), 1);
    SettingsWindowOnX::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(pulse_.ok()) << pulse_.error();

    // The packed English model, published as a catalog model on the loopback object storage.
    model_ = parlix::testing::read_file(fs::path(PARLIX_DEFAULT_STT_MODEL_DIR) / "model.gguf");
    ASSERT_FALSE(model_.empty());
    peer_.put("/parlix-models/gguf/loopback-en.gguf", model_);
    models_manifest::set_object_storage({peer_.origin(), peer_.ca_file()});
    download::SttModel entry;
    entry.id = std::string(kModelId);
    entry.name = "Loopback English";
    entry.description = "The packed English model, served from the loopback storage.";
    entry.size_mb = static_cast<double>(model_.size()) / (1024.0 * 1024.0);
    entry.url = peer_.url("/parlix-models/gguf/loopback-en.gguf");
    entry.languages = std::vector<std::string>{"en"};
    entry.quantization = "fp16";
    entry.sha256 = download::testing::sha256_hex(model_);
    // Fresh: used as it is, nothing fetched.
    **state_.stt_manifest_cache.lock() = {{std::move(entry)}, models_manifest::now(), {}};

    supervisor::SupervisorOptions options;
    options.reply_timeout = kWorkerLimit;
    options.shutdown_reply_timeout = 300ms;
    options.shutdown_term_pause = 100ms;
    options.cancel_grace = 300ms;
    options.worker_executable = PARLIX_VOICE_WORKER_BIN;
    state_.supervisor = supervisor::VoiceWorkerSupervisor::create(std::move(options));
    state_.provider_store = std::make_shared<settings_store::ProviderStore>(keyring_, state_);
    EXPECT_EQ(llm_stats::init(data()), std::nullopt);
    EXPECT_EQ(scenario_usage_stats::init(data()), std::nullopt);
    seams_.install(state_);
    const history::HistoryPolicy on{
        .enabled = true, .mode = settings::HistoryMode::TextAndVoice, .retention_days = 30};
    history_.handle.start(data() / "history", on.word(), {}, history_.options());
    state_.history = history_.handle;

    // Recording from the pipe source; the text is pasted, so no key of the phrase reaches a
    // button of the settings window, which is the front window here.
    scenario_runner::testing::configure_program(*shell_, *keyring_, {}, [](settings::Settings& s) {
      s.audio_backend = "raw";
      s.selected_audio_device = "Parlix Test Microphone";
      s.stt_threads = 2;
      s.typing_delivery = false;
    });
  }

  void TearDown() override {
    peer_.release();
    (void)flow::clear_flow_session(state_, std::nullopt);
    recording::cancel_active_recording(state_);
    runtime_.shutdown();
    if (state_.supervisor) state_.supervisor->kill_process();
    state_.history = history::HistoryHandle();
    history_.stop();
    models_manifest::set_object_storage(
        {std::string(app_context::kObjectStorageEndpoint), std::nullopt});
    SettingsWindowOnX::TearDown();
  }

  fs::path data() const { return dir_ / "data" / "com.parlix"; }

  std::string page(const std::string& script) {
    auto value = page_eval("settings", script);
    return value ? *value : std::string("<") + value.error() + ">";
  }

  // The configured model's path as the settings file holds it, '' while none is.
  std::string configured_model() {
    const auto settings = stored();
    if (!settings || !settings->is_object() || !settings->contains("sttModelPath")) return {};
    const auto& path = (*settings)["sttModelPath"];
    if (path.is_string()) return path.get<std::string>();
    if (path.is_object() && path.contains("path") && path["path"].is_string()) {
      return path["path"].get<std::string>();
    }
    return {};
  }

  // One dictation as the recording hotkey starts and stops it; the recognised entry's text and
  // model id.
  std::pair<std::string, std::string> dictate() {
    auto snapshot = flow::prepare_recording_snapshot(flow::output_platform(state_));
    EXPECT_TRUE(snapshot) << snapshot.error();
    std::uint64_t id = 0;
    {
      auto flow = state_.flow_controller.lock();
      id = *(*flow)->start_session(snapshot.value_or(flow::FlowSelectionSnapshot{}),
                                   flow::FlowPhase::RecordingForScenario, std::nullopt);
      (*flow)->active->data_mut()->active_scenario = scenario_runner::testing::scenario_of({});
    }
    flow::spawn_capture_for_session(*shell_, id);
    EXPECT_TRUE(until([&] { return flow::current_flow_view(state_)->captureReady; }, 30s));
    auto frames = parlix::testing::spoken_frames(kPhrase);
    EXPECT_TRUE(frames.has_value()) << frames.error();
    if (!frames) return {};
    pulse_.feed("parlix_mic", std::move(*frames));
    EXPECT_TRUE(until([&] { return pulse_.wait_fed(10ms); }, 60s));
    shell_->run_until([] { return false; }, 300ms);
    {
      auto flow = state_.flow_controller.lock();
      EXPECT_TRUE((*flow)->active);
      if (!(*flow)->active) return {};
      (*flow)->active->transition(flow::FlowPhase::TranscribingForScenario);
    }
    flow::spawn_drive_flow(*shell_, id);
    std::pair<std::string, std::string> seen;
    until(
        [&] {
          if (!history_.handle.flush(1s)) return false;
          auto listed = history_.handle.list(history::HistoryQuery{});
          if (!listed || listed->items.empty()) return false;
          auto view = history_.handle.entry(listed->items.front().id);
          if (!view || view->entry.recognitions.empty()) return false;
          const auto& recognition = view->entry.recognitions.back();
          if (recognition.status == history::RecognitionStatus::Running) return false;
          seen = {recognition.text.value_or(""), recognition.params.modelId};
          return true;
        },
        kWorkerLimit);
    return seen;
  }

  parlix::testing::PulseSession pulse_;
  parlix::testing::ObjectStoragePeer peer_;
  std::string model_;
  std::shared_ptr<keyring::MemoryKeyring> keyring_ = std::make_shared<keyring::MemoryKeyring>();
  flow::testing::RecordingSeams seams_;
  history::testing::RunningOwner history_;
};

TEST_F(AudioModelOnX, APickedCatalogModelDownloadsWithProgressThenServesTheNextDictation) {
  // The transfer holds after its first megabyte, so the page's progress can be seen.
  peer_.script({parlix::testing::ObjectFault{}.stalling_after(1024 * 1024)});
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_NO_FATAL_FAILURE(activate());
  ASSERT_NO_FATAL_FAILURE(click("settings-tab-audio"));
  ASSERT_TRUE(
      page_until("document.querySelector('[data-testid=\"audio-model\"]') ? 'y' : ''", "y"));
  ASSERT_NO_FATAL_FAILURE(click("model-picker-button"));
  ASSERT_TRUE(page_until(
      fmt::format("document.querySelector('[data-testid=\"model-row-{}\"]') ? 'y' : ''", kModelId),
      "y"));
  ASSERT_NO_FATAL_FAILURE(click(fmt::format("model-row-{}", kModelId)));

  // Progress in the page while the transfer holds: the closed picker's chip reads a percent.
  const std::string chip =
      "(() => { const c = document.querySelector('[data-testid=\"model-picker-button\"] "
      "[data-testid=\"model-chip\"]'); return c && c.dataset.status === 'status_downloading' && "
      "/\\d+%/.test(c.textContent) ? 'y' : ''; })()";
  ASSERT_TRUE(page_until(chip, "y"))
      << page("document.querySelector('[data-testid=\"model-picker\"]').textContent");
  ASSERT_NO_FATAL_FAILURE(shoot("audio-model-downloading"));
  peer_.release();

  // The folder the download installed, absolute, is what the settings now name.
  ASSERT_TRUE(until([&] { return !configured_model().empty(); }, kWorkerLimit))
      << page("document.body.innerText");
  const fs::path configured = configured_model();
  EXPECT_TRUE(configured.is_absolute()) << configured;
  EXPECT_EQ(configured.filename(), kModelId);
  EXPECT_TRUE(fs::exists(configured / "model.gguf")) << configured;
  EXPECT_EQ(parlix::testing::read_file(configured / "model.gguf"), model_);
  ASSERT_TRUE(page_until(
      fmt::format(
          "(() => {{ const b = document.querySelector('[data-testid=\"model-picker-button\"]'); "
          "return b && b.dataset.row === '{}' && b.querySelector('.audio-model-dot') ? 'y' : ''; "
          "}})()",
          kModelId),
      "y"));
  ASSERT_NO_FATAL_FAILURE(shoot("audio-model-activated"));

  // Nothing of the page has the focus while the text is pasted into the front window.
  page("document.activeElement && document.activeElement.blur(), 'ok'");
  const auto [text, model] = dictate();
  EXPECT_EQ(text, kPhrase);
  EXPECT_EQ(model, kModelId);
}

}  // namespace
}  // namespace parlix::shell::settings_on_x
