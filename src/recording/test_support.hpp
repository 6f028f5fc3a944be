#pragma once

// Fixtures of the recording tests: a data directory and temporary folder of their own, the
// application handle over a fresh state with a runtime, a supervisor on the scripted fake worker
// (or the real one), flow sessions in a chosen phase and the history records the hand-off sends.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app_context/app_context.hpp"
#include "app_state.hpp"
#include "assets/serve.hpp"
#include "capture/session.hpp"
#include "flow/state.hpp"
#include "history/entry_id.hpp"
#include "history/handle.hpp"
#include "history/test_owner.hpp"
#include "models_manifest/resolve.hpp"
#include "parlix_test_paths.hpp"
#include "platform/audio/scripted.hpp"
#include "platform/shell/headless.hpp"
#include "platform/shell/invoke.hpp"
#include "recording/start.hpp"
#include "runtime/runtime.hpp"
#include "settings/settings.hpp"
#include "supervisor/supervisor.hpp"
#include "supervisor/testing/fixture.hpp"
#include "support/temp_dir.hpp"

namespace parlix::recording::testing {

using supervisor::testing::LogRecorder;
using supervisor::testing::ScopedEnv;

// A history owner of its own for the state, holding the dictation's entry: the live
// recognitions it stored are read back from it.
class SentRecognitions {
 public:
  SentRecognitions(AppState& state, history::EntryId entry, const std::filesystem::path& root)
      : state_(state), entry_(std::move(entry)) {
    const history::HistoryPolicy on{
        .enabled = true, .mode = settings::HistoryMode::TextAndVoice, .retention_days = 30};
    owner_.handle.start(root, on.word(), {}, owner_.options());
    state_.history = owner_.handle;
    owner_.handle.send(history::HistoryCommand::Create{
        history::testing::entry_snapshot(entry_, 1'700'000'000'000)});
  }
  ~SentRecognitions() {
    state_.history = history::HistoryHandle();
    owner_.stop();
  }
  SentRecognitions(const SentRecognitions&) = delete;
  SentRecognitions& operator=(const SentRecognitions&) = delete;

  // The entry's recognitions once everything sent so far is stored.
  std::vector<history::Recognition> recognitions() const {
    EXPECT_TRUE(owner_.handle.flush(std::chrono::seconds(30)));
    auto view = owner_.handle.entry(entry_);
    EXPECT_TRUE(view.has_value());
    return view ? view->entry.recognitions : std::vector<history::Recognition>{};
  }

 private:
  AppState& state_;
  history::EntryId entry_;
  history::testing::RunningOwner owner_;
};

// The front end's side of a per-call channel: keeps what was sent, with the time it came;
// after drop() every send fails, as it does once the page is gone.
class FakeChannel : public shell::Channel {
 public:
  using Sent = std::pair<std::chrono::steady_clock::time_point, json::Value>;

  std::uint32_t id() const override { return 5; }
  bool send(const json::Value& message) override {
    std::lock_guard lock(mutex_);
    ++attempts_;
    if (gone_) return false;
    sent_.push_back({std::chrono::steady_clock::now(), message});
    return true;
  }

  void drop() {
    std::lock_guard lock(mutex_);
    gone_ = true;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return sent_.size();
  }
  int attempts() const {
    std::lock_guard lock(mutex_);
    return attempts_;
  }
  std::vector<Sent> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  mutable std::mutex mutex_;
  bool gone_ = false;
  int attempts_ = 0;
  std::vector<Sent> sent_;
};

// Calls back when the capture session lets its duck guard go.
class NotingGuard final : public capture::DuckGuard {
 public:
  explicit NotingGuard(std::function<void()> on_drop) : on_drop_(std::move(on_drop)) {}
  ~NotingGuard() override { on_drop_(); }

 private:
  std::function<void()> on_drop_;
};

// A capture start on the scripted audio system: one microphone, selected with the raw back end,
// the application handle over a fresh state with a runtime. Derived fixtures stop their capture
// and the runtime in their own destructor.
class ScriptedMicrophoneTest : public ::testing::Test {
 protected:
  static constexpr std::string_view kMicrophone = "Desk Microphone";

  ScriptedMicrophoneTest() : app_(context_, state_) {
    ::setenv("XDG_DATA_HOME", data_.path().c_str(), 1);
    audio_->set_devices({platform::audio::scripted_device(1, std::string(kMicrophone), 1, 16000)});
    audio_->set_default("scripted_input.1");
    platform::audio::install_system(audio_);
    state_.runtime = &runtime_;
    (*state_.stt_manifest_cache.lock())->fetched_at = models_manifest::now();
    use_settings([](settings::Settings&) {});
  }
  ~ScriptedMicrophoneTest() override {
    set_duck_guard_starter(nullptr);
    platform::audio::install_system(nullptr);
  }

  // The raw back end on the scripted microphone, changed by `edit`.
  void use_settings(const std::function<void(settings::Settings&)>& edit) {
    settings::Settings settings;
    settings.audio_backend = "raw";
    settings.selected_audio_device = std::string(kMicrophone);
    edit(settings);
    ASSERT_TRUE(state_.settings_cache.write([&](auto& cache) { cache = settings; }));
  }

  std::optional<AudioCaptureOwner> microphone_owner() {
    return **state_.audio_capture_owner.lock();
  }
  std::size_t live_streams() const {
    std::size_t alive = 0;
    for (const auto& stream : audio_->streams()) alive += stream.alive ? 1 : 0;
    return alive;
  }

  parlix::testing::TempDir data_;
  std::shared_ptr<platform::audio::ScriptedAudioSystem> audio_ =
      std::make_shared<platform::audio::ScriptedAudioSystem>();
  app_context::AppContext context_;
  AppState state_;
  shell::HeadlessApp app_;
  // Last, so that it goes first: its tasks use the state and the application.
  runtime::Runtime runtime_{runtime::RuntimeOptions{2, 64, std::chrono::seconds(10)}};
};

class RecordingTest : public ::testing::Test {
 protected:
  RecordingTest()
      : data_home_("XDG_DATA_HOME", (tmp_.path() / "data").string()),
        home_("HOME", tmp_.path().string()),
        tmpdir_("TMPDIR", tmp_.path().string()),
        context_(*app_context::build_app_context(assets_)),
        app_(context_, state_) {
    state_.runtime = &runtime_;
    // A fresh, empty speech catalog: these tests never ask the catalog host.
    (*state_.stt_manifest_cache.lock())->fetched_at = models_manifest::now();
  }
  ~RecordingTest() override {
    // The worker goes before the runtime and the folders it uses.
    if (state_.supervisor) state_.supervisor->kill_process();
  }

  // Short waits; back-off delays are skipped.
  static supervisor::SupervisorOptions fast(std::filesystem::path worker) {
    supervisor::SupervisorOptions o;
    // Generous: under load a sanitizer build of a worker starts slowly.
    o.reply_timeout = std::chrono::seconds(30);
    o.shutdown_reply_timeout = std::chrono::milliseconds(300);
    o.shutdown_term_pause = std::chrono::milliseconds(100);
    o.cancel_grace = std::chrono::milliseconds(300);
    o.backoff_initial = std::chrono::milliseconds(1);
    o.backoff_cap = std::chrono::milliseconds(8);
    o.backoff_sleep = [](std::chrono::nanoseconds) {};
    o.worker_executable = std::move(worker);
    return o;
  }
  supervisor::VoiceWorkerSupervisor& use_supervisor(supervisor::SupervisorOptions options) {
    state_.supervisor = supervisor::VoiceWorkerSupervisor::create(std::move(options));
    state_.supervisor->set_app_handle(supervisor::AppHandle{nullptr, std::nullopt, std::nullopt});
    return *state_.supervisor;
  }
  // The real worker, with the packed default model configured on two threads; generous waits,
  // since the sanitizer build decodes several times slower.
  supervisor::VoiceWorkerSupervisor& use_real_worker() {
    auto options = fast(PARLIX_VOICE_WORKER_BIN);
    options.reply_timeout = std::chrono::seconds(120);
    auto& supervisor = use_supervisor(options);
    settings::Settings s = settings_for(PARLIX_DEFAULT_STT_MODEL_DIR);
    s.stt_threads = 2;
    EXPECT_TRUE(state_.settings_cache.write([&](auto& cache) { cache = s; }));
    return supervisor;
  }
  supervisor::VoiceWorkerSupervisor& use_fake_worker() {
    return use_supervisor(fast(PARLIX_FAKE_VOICE_WORKER_BIN));
  }

  // The fake worker's script (read at each of its starts).
  void script(const std::string& lines) const {
    std::ofstream(tmp_.path() / "fake-worker.conf") << lines;
  }
  std::vector<std::string> worker_requests() const {
    std::vector<std::string> out;
    std::ifstream in(tmp_.path() / "fake-worker.requests");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  int worker_starts() const {
    int n = 0;
    std::ifstream(tmp_.path() / "fake-worker.starts") >> n;
    return n;
  }

  static settings::Settings settings_for(std::filesystem::path model) {
    settings::Settings s;
    s.stt_model_path = settings::SttModelSelection::Configured(std::move(model));
    return s;
  }

  // A session in `phase` with a history entry; its id.
  std::uint64_t start_session(flow::FlowPhase phase = flow::FlowPhase::TranscribingForScenario) {
    auto flow = state_.flow_controller.lock();
    auto id = (*flow)->start_session({}, phase, std::nullopt);
    (*flow)->active->data_mut()->history_entry_id = entry_id_;
    return *id;
  }
  // Changes the active session; `f(ActiveFlowSession&)`.
  template <class F>
  void with_session(F&& f) {
    auto flow = state_.flow_controller.lock();
    f(*(*flow)->active);
  }

  parlix::testing::TempDir tmp_;
  ScopedEnv data_home_;
  ScopedEnv home_;
  ScopedEnv tmpdir_;
  assets::EmbeddedAssets assets_;
  app_context::AppContext context_;
  AppState state_;
  shell::HeadlessApp app_;
  // Destroyed first: its tasks end before the state they use.
  runtime::Runtime runtime_{runtime::RuntimeOptions{2, 64, std::chrono::seconds(10)}};
  history::EntryId entry_id_ = history::EntryId::compose(1700000000000, 7);
};

}  // namespace parlix::recording::testing
