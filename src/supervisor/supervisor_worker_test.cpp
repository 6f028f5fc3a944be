// The supervisor with the real parlix-voice-worker on the packed default model and flite speech.
#include <signal.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "parlix_test_paths.hpp"
#include "platform/shell/emitter.hpp"
#include "supervisor/supervisor.hpp"
#include "supervisor/testing/fixture.hpp"
#include "support/speech_audio.hpp"
#include "support/temp_dir.hpp"

namespace parlix::supervisor {
namespace supervisor_worker_test {

using namespace std::chrono_literals;
using parlix::testing::TempDir;
using ::testing::ElementsAre;
using testing::eventually;
using testing::finish;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::ScopedEnv;

const char* const kWorker = PARLIX_VOICE_WORKER_BIN;
const char* const kModelDir = PARLIX_DEFAULT_STT_MODEL_DIR;
const char* const kVadModel = PARLIX_VAD_MODEL_FILE;

// Joins the parts in the order given with nothing between them, so any pause must be passed as a
// part of its own. An empty part adds no samples.
std::vector<float> concat(std::initializer_list<std::vector<float>> parts) {
  std::vector<float> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Gives each case its own temporary directory, recording emitter and supervisor. A case calls
// start() first, since supervisor_ is null until then, and afterwards compares results, supervisor
// state and the recorded statuses. dir_ must stay declared before home_ and tmpdir_, because
// members are built in declaration order and both read its path.
class RealWorker : public ::testing::Test {
 protected:
  // The worker's environment is cleared but for HOME, TMPDIR and PATH: its model cache goes
  // under this case's own HOME.
  RealWorker() : home_("HOME", dir_.path().string()), tmpdir_("TMPDIR", dir_.path().string()) {}

  // The reply limit is generous: the sanitizer build decodes several times slower.
  VoiceWorkerSupervisor& start(std::vector<std::pair<std::string, std::string>> extra_env = {},
                               std::optional<std::chrono::nanoseconds> budget_cap = std::nullopt,
                               std::chrono::nanoseconds reply_timeout = 60s) {
    SupervisorOptions o;
    o.reply_timeout = reply_timeout;
    o.worker_executable = kWorker;
    o.extra_env = std::move(extra_env);
    o.pass_budget_cap = budget_cap;
    supervisor_ = VoiceWorkerSupervisor::create(std::move(o));
    // The emitter is attached before any request is made, so the recorded statuses include the
    // very first "preloading".
    supervisor_->set_app_handle(AppHandle{emitter_, std::nullopt, std::nullopt});
    // The reference points into supervisor_. Calling start() again replaces that pointer, so a
    // reference from an earlier call must not be used afterwards.
    return *supervisor_;
  }

  static msg::PreloadRequest config() {
    msg::PreloadRequest p;
    p.model_path = kModelDir;
    p.vad_path = kVadModel;
    p.options.threads = 2;
    return p;
  }

  std::vector<std::string> statuses() const { return testing::statuses(*emitter_); }

  TempDir dir_;
  ScopedEnv home_;
  ScopedEnv tmpdir_;
  std::shared_ptr<shell::RecordingEmitter> emitter_ = std::make_shared<shell::RecordingEmitter>();
  std::shared_ptr<VoiceWorkerSupervisor> supervisor_;
};

TEST_F(RealWorker, SupervisorTranscribesAFliteRecordingWithProgress) {
  auto& s = start();
  ASSERT_TRUE(s.preload(config()).has_value());
  EXPECT_TRUE(s.is_loaded());
  const auto audio =
      concat({parlix::testing::silence(0.5), parlix::testing::speech("the weather is nice today"),
              parlix::testing::silence(0.5)});
  auto [progress_tx, progress_rx] = runtime::channel<msg::TranscribeProgress>();
  const auto text = s.transcribe_impl(audio, "pipeline", std::move(progress_tx));
  ASSERT_TRUE(text.has_value()) << text.error().display();
  EXPECT_EQ(text->text, "the weather is nice today");
  EXPECT_FALSE(text->cpu_fallback);
  // The sender was moved into the pass, so this loop drains the queued reports and then ends. A
  // sender still held here would keep the channel open.
  std::vector<msg::TranscribeProgress> seen;
  while (auto p = progress_rx.recv()) seen.push_back(*p);
  ASSERT_THAT(seen, Not(IsEmpty()));
  EXPECT_EQ(seen.back().processed, seen.back().total);
  // The optional must be checked with ASSERT, not EXPECT, because the next lines dereference it.
  ASSERT_TRUE(s.stt_runtime().has_value());
  EXPECT_EQ(s.stt_runtime()->engine, "CrispASR ca-0.8.49.1");
  EXPECT_EQ(s.stt_runtime()->device, msg::SttDevice::Cpu);
  EXPECT_THAT(statuses(), ElementsAre("preloading", "idle", "decoding", "done"));
}

TEST_F(RealWorker, SupervisorSendsALongRecordingInPiecesTheWorkerJoins) {
  auto& s = start();
  ASSERT_TRUE(s.preload(config()).has_value());
  // 2,500,000 samples: the phrase lies across the cut between the first two pieces.
  const auto phrase = parlix::testing::speech("please call me tomorrow morning");
  // At 16,000 samples a second this is 156.25 seconds of silence.
  std::vector<float> audio = parlix::testing::silence(2500000.0 / 16000.0);
  ASSERT_EQ(audio.size(), 2500000u);
  // Centres the phrase on sample 1,000,000 by overwriting silence, so the total length stays the
  // same. A phrase of 40,000 samples would fill 980,000 up to 1,020,000.
  std::copy(phrase.begin(), phrase.end(), audio.begin() + 1000000 - phrase.size() / 2);
  const auto text = s.transcribe_impl(audio, "pipeline");
  ASSERT_TRUE(text.has_value()) << text.error().display();
  // Words lost or doubled where the pieces meet would change this text, so an exact match covers
  // the join.
  EXPECT_EQ(text->text, "please call me tomorrow morning");
}

TEST_F(RealWorker, SupervisorStreamsALiveDictationWithItsSegmentTexts) {
  auto& s = start();
  const char* first = "the weather is nice today";
  const char* second = "please call me tomorrow morning";
  const auto audio = concat({parlix::testing::silence(0.5), parlix::testing::speech(first),
                             parlix::testing::silence(1.5), parlix::testing::speech(second),
                             parlix::testing::silence(1.5)});
  auto [audio_tx, audio_rx] = runtime::channel<std::vector<float>>();
  auto [text_tx, text_rx] = runtime::channel<SegmentText>();
  // The pass runs on its own thread because this one has to feed it audio. The lambda captures by
  // reference and moves audio_rx and text_tx when it runs, so this thread must not use text_tx
  // again, and may read only text_rx.
  std::future<PassResult> pass = std::async(std::launch::async, [&] {
    return s.transcribe_live_stream(config(), std::stop_token{}, std::move(audio_rx),
                                    std::move(text_tx));
  });
  // Sends 1,600 samples at a time, a tenth of a second, without pacing. The last block may be
  // shorter: 50,000 samples give 31 full blocks and one of 400.
  for (std::size_t at = 0; at < audio.size(); at += 1600) {
    const auto end = std::min(audio.size(), at + 1600);
    audio_tx.send(std::vector<float>(audio.begin() + static_cast<std::ptrdiff_t>(at),
                                     audio.begin() + static_cast<std::ptrdiff_t>(end)));
  }
  { const auto closed = std::move(audio_tx); }
  // The block above moved the sender into a local that was destroyed at once, which closes the
  // channel and marks the end of the audio. This has to happen before waiting for the pass.
  const auto text = finish(pass, s, 120s);
  ASSERT_TRUE(text.has_value()) << text.error().display();
  EXPECT_EQ(text->text, std::string(first) + " " + second);
  std::vector<SegmentText> segments;
  while (auto t = text_rx.recv()) segments.push_back(*t);
  // The long pause splits the phrases into two segments, numbered from 0 in spoken order, while
  // the final text joins them with one space.
  EXPECT_THAT(segments, ElementsAre(SegmentText{0, first}, SegmentText{1, second}));
}

TEST_F(RealWorker, SupervisorTimesOutAPreloadThatHangsAndAKillResetsTheWorker) {
  // The short reply limit of 2 seconds makes the hung preload fail quickly instead of after the
  // default 60.
  auto& s = start({{"CRISPASR_SIMULATE_HANG_OPEN", "1"}}, std::nullopt, 2s);
  const auto loaded = s.preload(config());
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error(), WorkerError::timeout());
  // The timeout by itself resets nothing: the status stays at preloading and the process keeps
  // running until kill_process() is called.
  EXPECT_EQ(s.ui_status(), WorkerUiStatus::Preloading);
  EXPECT_EQ(s.state(), WorkerState::Running);
  s.kill_process();
  EXPECT_EQ(s.ui_status(), WorkerUiStatus::Idle);
  EXPECT_EQ(s.generation(), 1u);
  EXPECT_FALSE(s.worker_pid().has_value());
  // A kill requested through the supervisor goes straight to "idle", with no "crashed" in between.
  EXPECT_THAT(statuses(), ElementsAre("preloading", "idle"));
}

TEST_F(RealWorker, SupervisorTimesOutAPassThatHangsAtItsBudget) {
  // The hang affects decoding but not loading, so the preload succeeds under the usual reply limit
  // and the 3 second cap ends the pass.
  auto& s = start({{"CRISPASR_SIMULATE_HANG_CALL", "1"}}, 3s);
  ASSERT_TRUE(s.preload(config()).has_value());
  const auto outcome =
      s.transcribe_impl(parlix::testing::speech("the weather is nice today"), "pipeline");
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), WorkerError::timeout());
  // Unlike a preload that times out, a pass that does so returns to idle without a kill, and the
  // worker stays running.
  EXPECT_EQ(s.ui_status(), WorkerUiStatus::Idle);
  EXPECT_EQ(s.state(), WorkerState::Running);
}

TEST_F(RealWorker, SupervisorReportsAWorkerKilledFromOutsideAsDied) {
  auto& s = start({{"CRISPASR_SIMULATE_HANG_CALL", "1"}});
  ASSERT_TRUE(s.preload(config()).has_value());
  std::future<PassResult> pass = std::async(std::launch::async, [&] {
    return s.transcribe_impl(parlix::testing::speech("the weather is nice today"), "pipeline");
  });
  ASSERT_TRUE(eventually([&] { return s.ui_status() == WorkerUiStatus::Decoding; }));
  // The decoding status is the supervisor's own view, so the pause gives the worker time to get
  // into the hung call before it is killed.
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(::kill(*s.worker_pid(), SIGKILL), 0);
  const auto outcome = finish(pass, s);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), WorkerError::died(0));
  EXPECT_EQ(s.generation(), 1u);
  // Death from outside is reported as "crashed" before the return to "idle".
  EXPECT_THAT(statuses(), ElementsAre("preloading", "idle", "decoding", "crashed", "idle"));
}

TEST_F(RealWorker, SupervisorChecksTermsAndShutsTheWorkerDown) {
  auto& s = start();
  ASSERT_TRUE(s.preload(config()).has_value());
  const auto checked = s.check_term_coverage({"weather", "tomorrow"});
  ASSERT_TRUE(checked.has_value()) << checked.error().display();
  EXPECT_EQ(checked->inserted.size(), 2u);
  // The pid is copied while the worker is still running, because the check after shutdown needs
  // it.
  const auto pid = *s.worker_pid();
  s.shutdown();
  EXPECT_EQ(s.state(), WorkerState::Stopped);
  EXPECT_FALSE(s.is_loaded());
  // Signal 0 delivers nothing and only tests whether the process exists. A child that had exited
  // but was not yet reaped would still be found, so failure here shows that shutdown() also waited
  // for it.
  EXPECT_NE(::kill(pid, 0), 0);
}

}  // namespace supervisor_worker_test
}  // namespace parlix::supervisor
