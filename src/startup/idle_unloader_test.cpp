#include "startup/idle_unloader.hpp"

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "app_context/app_context.hpp"
#include "app_state.hpp"
#include "assets/serve.hpp"
#include "flow/capture.hpp"
#include "parlix_test_paths.hpp"
#include "platform/proc/fixed_memory.hpp"
#include "platform/shell/headless.hpp"
#include "runtime/runtime.hpp"
#include "startup/stt_warmup.hpp"
#include "supervisor/supervisor.hpp"
#include "supervisor/testing/fixture.hpp"
#include "support/fresh_home.hpp"
#include "support/log_capture.hpp"
#include "support/speech_audio.hpp"
#include "support/temp_dir.hpp"

namespace parlix::startup {
namespace idle_unloader_test {

using namespace std::chrono_literals;

TEST(IdleUnloader, PollsAtMostEveryFiveSeconds) {
  const std::vector<std::pair<std::uint64_t, std::chrono::seconds>> cases{
      {0, 5s}, {1, 1s}, {3, 3s}, {4, 4s}, {5, 5s}, {600, 5s}};
  for (const auto& [idle, interval] : cases) EXPECT_EQ(stt_idle_poll_interval(idle), interval);
}

class IdlePoll : public ::testing::Test {
 protected:
  IdlePoll() : context_(*app_context::build_app_context(assets_)), app_(context_, state_) {}

  parlix::testing::LogCapture log_{"parlix_lib", logging::Level::Debug};
  assets::EmbeddedAssets assets_;
  app_context::AppContext context_;
  AppState state_;
  shell::HeadlessApp app_;
};

TEST_F(IdlePoll, WithoutAWorkerPollsPassSilently) {
  EXPECT_EQ(stt_idle_poll(app_, 0), IdlePollOutcome::Busy);
  EXPECT_TRUE(log_.messages().empty());
}

TEST_F(IdlePoll, ARecordingOrARunningSessionKeepsTheWorker) {
  {
    auto recording = state_.recording_state->lock();
    (*recording)->active = true;
  }
  EXPECT_EQ(stt_idle_poll(app_, 0), IdlePollOutcome::Busy);
  {
    auto recording = state_.recording_state->lock();
    (*recording)->active = false;
    auto flow = state_.flow_controller.lock();
    ASSERT_TRUE((*flow)->start_session({}, flow::FlowPhase::TranscribingForScenario,
                                       scenarios::ScenarioKind::Voice));
  }
  EXPECT_EQ(stt_idle_poll(app_, 0), IdlePollOutcome::Busy);
  EXPECT_TRUE(log_.messages().empty());
}

// A worker never used is unloaded only when the quiet period is 0.
TEST_F(IdlePoll, AWorkerNeverUsedIsKeptWithAQuietPeriod) {
  EXPECT_EQ(stt_idle_poll(app_, 3), IdlePollOutcome::Busy);
}

// With a worker process behind the supervisor: its environment is cleared but for HOME, TMPDIR
// and PATH, so its model cache and the fake's script go under this case's own folder.
class IdlePollWithAWorker : public IdlePoll {
 protected:
  IdlePollWithAWorker()
      : home_("HOME", dir_.path().string()), tmpdir_("TMPDIR", dir_.path().string()) {}

  supervisor::VoiceWorkerSupervisor& start(const char* executable) {
    supervisor::SupervisorOptions options;
    options.worker_executable = executable;
    // Generous: the sanitizer build decodes several times slower.
    options.reply_timeout = std::chrono::seconds(120);
    state_.supervisor = supervisor::VoiceWorkerSupervisor::create(std::move(options));
    state_.supervisor->set_app_handle(supervisor::AppHandle{nullptr, std::nullopt, std::nullopt});
    return *state_.supervisor;
  }

  static msg::PreloadRequest model() {
    msg::PreloadRequest p;
    p.model_path = PARLIX_DEFAULT_STT_MODEL_DIR;
    p.vad_path = PARLIX_VAD_MODEL_FILE;
    p.options.threads = 2;
    return p;
  }

  // One recognition, the worker started and the model loaded first when needed.
  void recognise(supervisor::VoiceWorkerSupervisor& worker) {
    ASSERT_TRUE(worker.preload(model()).has_value());
    const auto text = worker.transcribe_impl(parlix::testing::speech("good morning"), "pipeline");
    ASSERT_TRUE(text.has_value()) << text.error().display();
    ASSERT_TRUE(worker.worker_pid().has_value());
  }

  parlix::testing::TempDir dir_;
  supervisor::testing::ScopedEnv home_;
  supervisor::testing::ScopedEnv tmpdir_;
};

// The real worker: a quiet period of 3 s keeps it until 3 s after its last use, 0 s ends it at
// the first poll after a recognition; each end is logged once, and a next recognition starts a
// fresh worker.
TEST_F(IdlePollWithAWorker, TheRealWorkerIsEndedAfterItsQuietPeriod) {
  auto& worker = start(PARLIX_VOICE_WORKER_BIN);
  recognise(worker);
  const auto used = worker.last_used_at();
  ASSERT_TRUE(used);
  // A poll that ends within the quiet period keeps the worker. One that a loaded machine holds
  // up past it may end the worker itself, which is just as right.
  const auto first = stt_idle_poll(app_, 3);
  if (std::chrono::steady_clock::now() < *used + std::chrono::seconds(3)) {
    EXPECT_EQ(first, IdlePollOutcome::Busy);
  }
  if (first == IdlePollOutcome::Busy) {
    std::this_thread::sleep_until(*used + std::chrono::seconds(3));
    EXPECT_EQ(stt_idle_poll(app_, 3), IdlePollOutcome::Unloaded);
  }
  EXPECT_FALSE(worker.worker_pid().has_value());
  EXPECT_EQ(log_.count("voice-worker unloaded after 3 seconds idle"), 1u);

  recognise(worker);
  EXPECT_EQ(stt_idle_poll(app_, 0), IdlePollOutcome::Unloaded);
  EXPECT_FALSE(worker.worker_pid().has_value());
  EXPECT_EQ(log_.count("voice-worker unloaded after 0 seconds idle"), 1u);
  // Nothing left to end: the next poll passes silently.
  const auto lines = log_.messages().size();
  EXPECT_EQ(stt_idle_poll(app_, 0), IdlePollOutcome::Busy);
  EXPECT_EQ(log_.messages().size(), lines);
}

// A recognition that starts while the unload request waits for its reply keeps the worker. The
// fake worker notes each request and holds the unload's reply back, so the recognition surely
// falls in between.
TEST_F(IdlePollWithAWorker, ARecognitionBetweenTheRequestAndItsReplyKeepsTheWorker) {
  std::ofstream(dir_ / "fake-worker.conf") << "record=1\non_Unload=delay:700\ntext=hello\n";
  auto& worker = start(PARLIX_FAKE_VOICE_WORKER_BIN);
  ASSERT_TRUE(worker.preload(model()).has_value());
  auto poll = std::async(std::launch::async, [&] { return stt_idle_poll(app_, 0); });
  ASSERT_TRUE(supervisor::testing::eventually([&] {
    return parlix::testing::read_file(dir_ / "fake-worker.requests").find("Unload") !=
           std::string::npos;
  }));
  auto recognition = std::async(std::launch::async, [&] {
    return worker.transcribe_impl(parlix::testing::silence(0.5), "pipeline");
  });
  EXPECT_EQ(poll.get(), IdlePollOutcome::Aborted);
  EXPECT_TRUE(recognition.get().has_value());
  EXPECT_TRUE(worker.worker_pid().has_value());
  // The kept worker dropped its model on the request: the recognition loaded it again first.
  const std::string requests = parlix::testing::read_file(dir_ / "fake-worker.requests");
  EXPECT_NE(requests.find("Preload", requests.find("Unload")), std::string::npos) << requests;
  EXPECT_EQ(log_.count("voice-worker: idle unload aborted — activity epoch changed"), 1u);
  EXPECT_EQ(log_.count("voice-worker unloaded"), 0u);
}

// A worker that a live session uses, or that a dictation begins recording into while the unload
// request waits for its reply, is never ended, with the quiet period at 0 or past its end.
TEST_F(IdlePollWithAWorker, AWorkerInUseIsNeverEnded) {
  std::ofstream(dir_ / "fake-worker.conf") << "record=1\non_Unload=delay:700\ntext=hello\n";
  auto& worker = start(PARLIX_FAKE_VOICE_WORKER_BIN);
  const auto requests = [&] { return parlix::testing::read_file(dir_ / "fake-worker.requests"); };
  for (const std::uint64_t quiet : {0u, 3u}) {
    SCOPED_TRACE(quiet);
    // A live session streaming the recording.
    auto [audio_tx, audio_rx] = runtime::channel<std::vector<float>>();
    auto [segment_tx, segment_rx] = runtime::channel<supervisor::SegmentText>();
    const auto begins = parlix::testing::occurrences(requests(), "Begin");
    auto live = std::async(
        std::launch::async, [&, rx = std::move(audio_rx), tx = std::move(segment_tx)]() mutable {
          return worker.transcribe_live_stream(model(), {}, std::move(rx), std::move(tx));
        });
    ASSERT_TRUE(supervisor::testing::eventually(
        [&] { return parlix::testing::occurrences(requests(), "Begin") > begins; }));
    const auto pid = worker.worker_pid();
    std::this_thread::sleep_until(*worker.last_used_at() + std::chrono::seconds(quiet));
    EXPECT_EQ(stt_idle_poll(app_, quiet), IdlePollOutcome::Busy);
    EXPECT_EQ(worker.worker_pid(), pid);
    ASSERT_TRUE(audio_tx.send(parlix::testing::silence(0.2)));
    audio_tx = {};
    EXPECT_TRUE(live.get().has_value());

    // A dictation that begins recording after the poll looked and before it ends the worker.
    std::this_thread::sleep_until(*worker.last_used_at() + std::chrono::seconds(quiet));
    const auto unloads = parlix::testing::occurrences(requests(), "Unload");
    auto poll = std::async(std::launch::async, [&] { return stt_idle_poll(app_, quiet); });
    ASSERT_TRUE(supervisor::testing::eventually(
        [&] { return parlix::testing::occurrences(requests(), "Unload") > unloads; }));
    std::uint64_t session = 0;
    {
      auto flow = state_.flow_controller.lock();
      session = *(*flow)->start_session({}, flow::FlowPhase::RecordingForScenario,
                                        scenarios::ScenarioKind::Voice);
    }
    flow::spawn_capture_for_session(app_, session);
    EXPECT_EQ(poll.get(), IdlePollOutcome::Aborted);
    EXPECT_EQ(worker.worker_pid(), pid);
    {
      auto flow = state_.flow_controller.lock();
      (*flow)->active.reset();
    }
  }
  EXPECT_EQ(log_.count("voice-worker unloaded"), 0u);
}

// The start-up's load waits for the first dictation whatever the quiet period; after that
// first use the worker goes as after any recognition.
TEST_F(IdlePollWithAWorker, TheStartUpLoadIsKeptUntilItsFirstUse) {
  auto& worker = start(PARLIX_VOICE_WORKER_BIN);
  runtime::Runtime runtime{runtime::RuntimeOptions{.workers = 2}};
  state_.runtime = &runtime;
  settings::Settings settings;
  settings.stt_model_path = settings::SttModelSelection::Configured(PARLIX_DEFAULT_STT_MODEL_DIR);
  settings.stt_threads = 2;
  // The machine running the case may be busy enough to turn the load down; this case is
  // about what becomes of the load, so it is given room.
  spawn_stt_startup_preload(app_, settings,
                            std::make_shared<proc::FixedMemory>(proc::FixedMemory::roomy()));
  ASSERT_TRUE(supervisor::testing::eventually(
      [&] { return log_.has("voice-worker: start-up preload done in"); }, 120s))
      << ::testing::PrintToString(log_.messages());
  const auto pid = worker.worker_pid();
  ASSERT_TRUE(pid);
  std::this_thread::sleep_until(*worker.last_used_at() + 3s);
  for (const std::uint64_t quiet : {0u, 3u}) {
    EXPECT_EQ(stt_idle_poll(app_, quiet), IdlePollOutcome::Busy) << quiet;
    EXPECT_EQ(worker.worker_pid(), pid) << quiet;
  }
  const auto text = worker.transcribe_impl(parlix::testing::speech("good morning"), "pipeline");
  ASSERT_TRUE(text.has_value()) << text.error().display();
  EXPECT_EQ(worker.worker_pid(), pid);
  EXPECT_EQ(stt_idle_poll(app_, 0), IdlePollOutcome::Unloaded);
  EXPECT_FALSE(worker.worker_pid().has_value());
  runtime.shutdown();
  state_.runtime = nullptr;
}

}  // namespace idle_unloader_test
}  // namespace parlix::startup
