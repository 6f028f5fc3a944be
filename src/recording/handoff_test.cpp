// The hand-off of a finished dictation to the speech worker: the live finish, the batch pass
// with its CPU retry, the error texts and the history record, against the scripted fake worker.
#include "recording/handoff.hpp"

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "parlix_test_paths.hpp"
#include "recording/preload.hpp"
#include "recording/start.hpp"
#include "recording/test_support.hpp"
#include "support/eventually.hpp"
#include "support/speech_audio.hpp"

namespace parlix::recording {
namespace handoff_test {

using namespace std::chrono_literals;
using history::Recognition;
using history::RecognitionStatus;
using parlix::testing::eventually;
using supervisor::Transcribed;
using supervisor::WorkerError;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::LogRecorder;
using ::testing::Not;
using ::testing::StartsWith;

// The tests filter captured log lines by these two targets. The retry decisions are logged under
// the supervisor's target, while the fail-open details and the live fallback come under the
// recording one, so a line moved to the other target fails its test.
constexpr std::string_view kTarget = "parlix_lib::recording";
constexpr std::string_view kSupervisorTarget = "parlix_lib::supervisor";
// The full text a timed-out dictation shows. The record takes its errorCode from the "code" field,
// so a change to this text also reaches the history.
constexpr std::string_view kStructuredTimeout =
    R"({"code":"stt.timeout","fallback":"voice-worker transcription timed out; worker reset"})";

// A repeating ramp of 100 steps rather than a sine: sample 150 is 50 / 1000 = 0.05, and the peak
// is 0.099. The scripted worker's answer comes from its script, so only the sample count matters
// to most tests.
std::vector<float> tone(std::size_t n) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(i % 100) / 1000.0f;
  return out;
}

// Each test picks its supervisor and sets `session_` from start_session() before it calls
// transcribe(). The recognitions handed to the history end up in `sent_`, which lets a test check
// both what was recorded and that nothing was.
class HandoffTest : public testing::RecordingTest {
 protected:
  // The worker runs with the script as it is now; later starts read `next`.
  void start_worker_then_script(const std::string& first, const std::string& next) {
    // The script has to be on disk before the spawn, and must not be replaced until the start has
    // been counted. Otherwise the first process could come up with the script meant for its
    // successor.
    script(first);
    ASSERT_TRUE(state_.supervisor->spawn_worker().has_value());
    ASSERT_TRUE(eventually([&] { return worker_starts() == 1; }));
    script(next);
  }

  // A started session is active at generation 1, so the default matches it. Tests pass 2 to act as
  // a caller whose generation is not the active one.
  std::expected<TranscriptOutcome, std::string> transcribe(const settings::Settings& settings,
                                                           std::uint64_t generation = 1) {
    return transcribe_samples(app_, state_, session_, generation, settings, samples_);
  }

  // 1600 samples are 0.1 s at 16 kHz, which is the length the time-out log line quotes.
  std::vector<float> samples_ = tone(1600);
  testing::SentRecognitions sent_{state_, entry_id_, tmp_.path() / "history"};
  std::uint64_t session_ = 0;
};

// ---- The batch pass ----------------------------------------------------------------------------

TEST_F(HandoffTest, ABatchPassGivesTheTextForwardsProgressAndRecordsTheRecognition) {
  // The fake worker reports "fake" as unsure; it survives because the text holds it.
  script("record=1\ntext=hello fake world\n");
  use_fake_worker();
  session_ = start_session();
  // Taken before the pass, so it is a lower bound for the record's creation time.
  const auto before = stats_file::now_ms();
  const auto outcome = transcribe(settings_for("/models/m"));
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(*outcome, (TranscriptOutcome{"hello fake world", {"fake"}, false}));
  // The complete exchange of one successful pass. ElementsAre also fixes the order and rules out a
  // second preload or an extra segment.
  EXPECT_THAT(worker_requests(), ElementsAre("Preload", "Begin operation=pipeline",
                                             "Segment index=0 samples=1600 high_band=1", "End"));
  // Progress is written to the flow session and not returned with the outcome. After the last
  // update both numbers equal the 1600 samples handed over.
  with_session([](flow::ActiveFlowSession& s) {
    EXPECT_EQ(s.data()->transcribe_progress, (msg::TranscribeProgress{1600, 1600}));
  });

  ASSERT_EQ(sent_.recognitions().size(), 1u);
  const Recognition r = sent_.recognitions()[0];
  EXPECT_EQ(r.id, "r1");
  EXPECT_EQ(r.origin, history::Origin::Live);
  EXPECT_GE(r.createdAtMs, before);
  EXPECT_EQ(r.status, RecognitionStatus::Ok);
  EXPECT_EQ(r.errorCode, std::nullopt);
  EXPECT_EQ(r.rawText, "hello fake world");
  EXPECT_EQ(r.text, "hello fake world");
  EXPECT_THAT(r.lowConfidence, ElementsAre("fake"));
  EXPECT_EQ(r.metrics.doubtful, 1u);
  EXPECT_EQ(r.attempts, 1u);
  // The folder "/models/m" lies outside the application's own model directory, so the id is
  // "custom-" plus the last path component.
  EXPECT_EQ(r.params.modelId, "custom-m");
  EXPECT_EQ(r.params.decode, "beam_search(beam=4)");
  EXPECT_EQ(r.params.decodeMode, settings::SttDecodeMode::Segmented);
  EXPECT_EQ(r.params.provider, "cpu");
  EXPECT_EQ(r.params.engine, "CrispASR ca-0.8.49.1");
  EXPECT_EQ(r.params.fallback, std::nullopt);
}

TEST_F(HandoffTest, AWorkerThatDiesIsRetriedOnceOnTheCpuConfiguration) {
  LogRecorder logs;
  use_fake_worker();
  // The first process crashes when it receives End. The process started for the retry reads the
  // second script and answers, so the text alone shows which attempt produced it.
  start_worker_then_script("on_End=crash\n", "text=second try\n");
  session_ = start_session();
  auto settings = settings_for("/models/m");
  // Metal and enhancement are switched on so that the retry has something to drop. With a plain
  // CPU configuration the record could not show that the fail-open form was used.
  settings.stt_provider = "metal";
  settings.speech_enhancement = "on";
  const auto outcome = transcribe(settings);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(outcome->text, "second try");
  EXPECT_TRUE(outcome->cpu_fallback);
  // One start comes from the helper and one from the retry. The first pass used the process that
  // was already running.
  EXPECT_EQ(worker_starts(), 2);
  EXPECT_THAT(logs.messages(kSupervisorTarget),
              Contains("voice-worker died during STT; retrying the same recording on CPU"));
  EXPECT_THAT(logs.messages(kTarget),
              Contains(StartsWith("voice-worker fail-open retry: "
                                  "dropping optional stages (enhancement=On")));

  // Two attempts still leave one record, and its parameters describe the configuration that gave
  // the text: CPU without enhancement or voice detection, although the settings asked for metal
  // and "on".
  ASSERT_EQ(sent_.recognitions().size(), 1u);
  const auto params = sent_.recognitions()[0].params;
  EXPECT_EQ(params.fallback, history::SttFallback::FailOpenCpu);
  EXPECT_EQ(params.provider, "cpu");
  EXPECT_FALSE(params.enhancement);
  EXPECT_EQ(params.enhancementMode, "off");
  EXPECT_FALSE(params.vad);
}

TEST_F(HandoffTest, ATimedOutPassResetsTheWorkerAndIsRetriedOnTheCpu) {
  LogRecorder logs;
  auto options = fast(PARLIX_FAKE_VOICE_WORKER_BIN);
  // The cap bounds how long a pass may take whatever its audio length, so a worker hanging on End
  // is given up after about 300 ms.
  options.pass_budget_cap = 300ms;
  auto& s = use_supervisor(options);
  start_worker_then_script("on_End=hang\n", "text=after reset\n");
  // Remembered before the pass. A different pid afterwards proves that the hanging process was
  // replaced and not asked again.
  const auto first = s.worker_pid();
  session_ = start_session();
  const auto outcome = transcribe(settings_for("/models/m"));
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(outcome->text, "after reset");
  EXPECT_TRUE(outcome->cpu_fallback);
  EXPECT_NE(s.worker_pid(), first);
  const auto lines = logs.messages(kSupervisorTarget);
  EXPECT_THAT(lines, Contains(AllOf(StartsWith("voice-worker STT timed out: audio 0.1 s, waited "),
                                    HasSubstr(" ms; resetting worker, retrying on CPU"))));
}

TEST_F(HandoffTest, ASecondTimeOutIsFinalResetsTheWorkerAgainAndShowsTheTimeOutError) {
  LogRecorder logs;
  // Written before any worker starts and never changed, so the first process and the one started
  // for the retry both hang on End.
  script("on_End=hang\n");
  auto options = fast(PARLIX_FAKE_VOICE_WORKER_BIN);
  options.pass_budget_cap = 300ms;
  auto& s = use_supervisor(options);
  session_ = start_session();
  const auto outcome = transcribe(settings_for("/models/m"));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), kStructuredTimeout);
  EXPECT_THAT(logs.messages(kSupervisorTarget),
              Contains("voice-worker CPU retry timed out; resetting worker"));
  // The second time-out also resets the worker. With two starts in total there is no third
  // attempt, and the next dictation has to start a fresh process.
  EXPECT_EQ(s.state(), supervisor::WorkerState::Stopped);
  EXPECT_EQ(worker_starts(), 2);
  ASSERT_EQ(sent_.recognitions().size(), 1u);
  EXPECT_EQ(sent_.recognitions()[0].status, RecognitionStatus::Failed);
  EXPECT_EQ(sent_.recognitions()[0].errorCode, "stt.timeout");
}

TEST_F(HandoffTest, AnOpenBreakerIsRetriedOnTheCpuOnlyForAnotherConfiguration) {
  // Mode 0644 leaves out the execute permission, so starting this file fails every time without
  // running anything. That gives the repeated spawn failures needed to open the breaker.
  parlix::testing::write_file(tmp_.path() / "not-a-program", "#!/bin/false\n");
  ::chmod((tmp_.path() / "not-a-program").c_str(), 0644);
  // With "cpu" the failed configuration is already the one a retry would use, so the breaker error
  // is final. With "metal" the retry moves to a different configuration.
  for (std::string provider : {"cpu", "metal"}) {
    LogRecorder logs;
    auto& s = use_supervisor(fast(tmp_.path() / "not-a-program"));
    session_ = start_session();
    auto settings = settings_for("/models/m");
    settings.stt_provider = provider;
    const auto request = build_preload_request(app_, settings);
    // Three failed preloads open the breaker of this configuration. The request is built from the
    // same settings as the dictation's, because breakers are kept per configuration and another
    // request would leave this one closed.
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(s.preload(*request).has_value());
    const auto outcome = transcribe(settings);
    ASSERT_FALSE(outcome.has_value());
    const auto gpu_line = "voice-worker breaker open for GPU config; using CPU config";
    if (provider == "cpu") {
      EXPECT_EQ(outcome.error(), "worker breaker open (too many failures)");
      EXPECT_THAT(logs.messages(kSupervisorTarget), Not(Contains(gpu_line)));
    } else {
      // The CPU configuration has a breaker of its own; here it fails to start.
      EXPECT_THAT(outcome.error(), StartsWith("worker spawn failed: "));
      EXPECT_THAT(logs.messages(kSupervisorTarget), Contains(gpu_line));
    }
  }
}

TEST_F(HandoffTest, ASupersededGenerationDropsTheRetryAndKeepsTheFirstError) {
  script("record=1\non_End=crash\n");
  use_fake_worker();
  session_ = start_session();
  // Generation 2 is not the active one. The worker still runs the first pass, but after the crash
  // the check before a retry fails, so the caller gets the crash error and no CPU process is
  // started.
  const auto outcome = transcribe(settings_for("/models/m"), 2);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_THAT(outcome.error(), StartsWith("worker died (generation "));
  EXPECT_EQ(worker_starts(), 1);
  // Preload, Begin, Segment and End of the first pass, and nothing after the crash.
  EXPECT_EQ(worker_requests().size(), 4u);
  EXPECT_THAT(sent_.recognitions(), IsEmpty());
}

TEST_F(HandoffTest, ATextForASupersededGenerationIsDroppedWithoutARecord) {
  use_fake_worker();
  session_ = start_session();
  // Here the pass itself succeeds. The generation is checked again before the text is handed on,
  // so a late result reaches neither the caller nor the history.
  const auto outcome = transcribe(settings_for("/models/m"), 2);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), "Flow generation is no longer active for stop_and_transcribe");
  EXPECT_THAT(sent_.recognitions(), IsEmpty());
}

TEST_F(HandoffTest, AnOnlySpacesTranscriptIsRecordedEmptyAndStillReturned) {
  script("text=   \n");
  use_fake_worker();
  session_ = start_session();
  const auto outcome = transcribe(settings_for("/models/m"));
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  // The spaces come back unchanged and the call counts as a success. Only the record's status says
  // that nothing was heard, so a caller has to check for blank text itself.
  EXPECT_EQ(outcome->text, "   ");
  ASSERT_EQ(sent_.recognitions().size(), 1u);
  EXPECT_EQ(sent_.recognitions()[0].status, RecognitionStatus::Empty);
}

TEST_F(HandoffTest, WithoutAModelTheDictationFailsAsUnavailableAndIsRecorded) {
  use_fake_worker();
  session_ = start_session();
  // Default settings name no model, so no preload request can be built. The failure comes before
  // the worker is started, and the record leaves the fields taken from a request blank.
  const auto outcome = transcribe(settings::Settings{});
  ASSERT_FALSE(outcome.has_value());
  EXPECT_THAT(outcome.error(), StartsWith(R"({"code":"scenario.unavailable")"));
  EXPECT_EQ(worker_starts(), 0);
  ASSERT_EQ(sent_.recognitions().size(), 1u);
  const auto r = sent_.recognitions()[0];
  EXPECT_EQ(r.status, RecognitionStatus::Failed);
  EXPECT_EQ(r.errorCode, "scenario.unavailable");
  EXPECT_EQ(r.params.modelId, "");
  EXPECT_EQ(r.params.decode, "");
  EXPECT_EQ(r.params.enhancementMode, std::nullopt);
  EXPECT_EQ(r.params.provider, "");
}

TEST_F(HandoffTest, AWorkerRefusalWithoutACodeIsRecordedAsSttFailed) {
  script("on_Begin=reject:no room\n");
  use_fake_worker();
  session_ = start_session();
  const auto outcome = transcribe(settings_for("/models/m"));
  ASSERT_FALSE(outcome.has_value());
  ASSERT_EQ(sent_.recognitions().size(), 1u);
  // The refusal text is plain and holds no structured code, so the record falls back to the
  // general one.
  EXPECT_EQ(sent_.recognitions()[0].errorCode, "stt.failed");
}

// ---- A cancel before the pass takes the worker ---------------------------------------------

// Another pass holds the worker, so the dictation's pass waits for it; the record bar's cancel,
// or the end of the session, meanwhile ends that wait: the pass is cancelled without a word to
// the worker, and the worker is free as soon as the other pass lets it go.
TEST_F(HandoffTest, ACancelWhileThePassWaitsForTheWorkerEndsItBeforeItAsksAnything) {
  struct Case {
    std::string_view name;
    std::function<void(AppState&)> cancel;
  };
  const Case cases[] = {
      {"the recording's cancel", [](AppState& state) { cancel_active_recording(state); }},
      {"the session's end",
       [](AppState& state) { (void)(*state.flow_controller.lock())->clear_session(); }},
  };
  use_fake_worker();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session_ = start_session();
    // Holding the lease forces the dictation's pass to queue. The optional lets the test give the
    // lease back at a chosen moment.
    std::optional<supervisor::PermitGuard> other_pass = state_.supervisor->lease();
    auto waiting = std::async(std::launch::async, [&] { return transcribe(settings_for("/m")); });
    // The cancel must meet a pass that is already waiting. Sent earlier, it would test the case of
    // a session that was gone before its pass began.
    ASSERT_TRUE(eventually([&] { return state_.supervisor->background_waiters() == 1; }));
    c.cancel(state_);
    // The result is kept and asserted only after the lease is released. A failed assertion here
    // would leave the loop body, and the future's destructor would then wait for a pass that is
    // itself still waiting for the lease.
    const bool ended = waiting.wait_for(20s) == std::future_status::ready;
    other_pass.reset();
    ASSERT_TRUE(ended);
    const auto outcome = waiting.get();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), "transcription cancelled");
    EXPECT_THAT(worker_requests(), IsEmpty());
    EXPECT_EQ(worker_starts(), 0);
    // The abandoned wait must leave nothing behind: no waiter is counted and the background lock
    // can be taken at once. The lock taken for this check is released at the end of its statement.
    EXPECT_EQ(state_.supervisor->background_waiters(), 0u);
    EXPECT_TRUE(state_.supervisor->try_lock_background().has_value());
  }
}

// The cancel came before the pass was there to be found (it found nothing to stop, then ended
// the session): the pass sees its session gone and starts nothing.
TEST_F(HandoffTest, APassForASessionCancelledBeforeItBeganNeverAsksTheWorker) {
  use_fake_worker();
  session_ = start_session();
  // At this point no pass is registered, so the cancel has nothing to stop. Clearing the session
  // is what the later pass notices.
  cancel_active_recording(state_);
  (void)(*state_.flow_controller.lock())->clear_session();
  const auto outcome = transcribe(settings_for("/m"));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), "transcription cancelled");
  EXPECT_THAT(worker_requests(), IsEmpty());
  EXPECT_EQ(worker_starts(), 0);
  EXPECT_TRUE(state_.supervisor->try_lock_background().has_value());
}

// ---- The live finish ------------------------------------------------------------------------

// The live side of a session as the flow's live task would leave it.
struct LiveStream {
  LiveStream() {
    // Each channel is split between the two sides. The slot gets the ends the finish uses, sending
    // audio and receiving the result, and the test keeps the opposite ends to play the stream
    // task.
    auto [tx, rx] = runtime::channel<std::vector<float>>();
    auto [result_tx, result_rx] = runtime::oneshot<supervisor::PassResult>();
    slot.audio_tx = std::move(tx);
    slot.result_rx = std::move(result_rx);
    audio = std::move(rx);
    result = std::move(result_tx);
  }
  // Reads the audio until the channel closes, then answers `text`.
  std::jthread answer_after_audio(std::string text) {
    // The loop ends only when the audio sender is gone, so the finish has to close the channel
    // before it waits for the text. `received` belongs to this thread until it is joined, so tests
    // join before reading it.
    return std::jthread([this, text = std::move(text)] {
      while (auto chunk = audio.recv()) received.push_back(chunk->size());
      result.send(Transcribed{text, {}, false});
    });
  }

  flow::LiveStreamSlot slot;
  runtime::ChannelReceiver<std::vector<float>> audio;
  runtime::OneshotSender<supervisor::PassResult> result;
  std::vector<std::size_t> received;
};

TEST(HandoffLiveFinish, AStreamThatSentEverythingOnlyWaitsForItsText) {
  LiveStream live;
  // The count equals the length of the recording, so no rest is left to send and the finish only
  // has to close the channel.
  live.slot.streamed_samples->store(1600);
  live.slot.pump_finished->store(true);
  // Copied before the slot is moved away. The copy still points to the shared flag, so the test
  // can see that the finish asked the pump to stop.
  auto stop_requested = live.slot.pump_stop_requested;
  auto answer = live.answer_after_audio("live text");
  const auto text = finalize_live_stream(std::move(live.slot), tone(1600));
  answer.join();
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(text->text, "live text");
  EXPECT_TRUE(stop_requested->load());
  EXPECT_THAT(live.received, IsEmpty());
}

TEST(HandoffLiveFinish, TheUnsentRestGoesInChunksOfAtMostAMillionSamples) {
  LiveStream live;
  // 2300000 - 100000 = 2200000 samples are unsent, which makes two full chunks of 1000000 and a
  // last one of 200000.
  live.slot.streamed_samples->store(100000);
  live.slot.pump_finished->store(true);
  auto answer = live.answer_after_audio("long");
  const auto text = finalize_live_stream(std::move(live.slot), std::vector<float>(2300000, 0.1f));
  answer.join();
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_THAT(live.received, ElementsAre(1000000u, 1000000u, 200000u));
}

TEST(HandoffLiveFinish, AStreamThatNeverStopsIsGivenUpWithoutSendingMore) {
  LiveStream live;
  // A copied stop source shares its state with the original, so the cancel requested by the finish
  // stays visible after the slot has been moved.
  std::stop_source cancel = live.slot.cancel;
  // The live pass ends once it is cancelled.
  std::stop_callback end_pass(cancel.get_token(), [&] { live.result = {}; });
  LiveFinishLimits limits;
  // The pump's finished flag is never set, so the finish gives up after 3 checks 1 ms apart.
  // Sending the rest while the pump may still be running could repeat or reorder samples, hence
  // the check that the channel stayed empty.
  limits.stop_checks = 3;
  limits.check_interval = 1ms;
  const auto text = finalize_live_stream(std::move(live.slot), tone(1600), limits);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error(), "stream-not-stopped");
  EXPECT_TRUE(cancel.stop_requested());
  EXPECT_FALSE(live.audio.try_recv().has_value());
}

TEST(HandoffLiveFinish, EachFailureHasItsTag) {
  struct Case {
    std::string_view tag;
    std::function<void(LiveStream&)> arrange;
  };
  const Case cases[] = {
      {"cancelled", [](LiveStream& l) { l.slot.cancel.request_stop(); }},
      {"channel-closed", [](LiveStream& l) { l.audio = {}; }},
      {"stream-task-dropped", [](LiveStream& l) { l.result = {}; }},
      {"flush-timeout", [](LiveStream&) {}},
      {"worker-died", [](LiveStream& l) { l.result.send(std::unexpected(WorkerError::died(2))); }},
  };
  for (const auto& c : cases) {
    LiveStream live;
    // Lets the finish get past the wait for the pump. Without it, cases that fail at a later step
    // would end as "stream-not-stopped".
    live.slot.pump_finished->store(true);
    c.arrange(live);
    LiveFinishLimits limits;
    limits.result_wait = 50ms;
    // In the "flush-timeout" case nobody ends the pass after the cancel, so this second wait runs
    // out in full as well. At the default of 5 s it would dominate the test.
    limits.abandon_wait = 50ms;
    const auto text = finalize_live_stream(std::move(live.slot), tone(160), limits);
    ASSERT_FALSE(text.has_value()) << c.tag;
    EXPECT_EQ(text.error(), c.tag);
  }
}

TEST_F(HandoffTest, AFailedLiveFinishFallsBackToTheBatchPassOverTheWholeRecording) {
  LogRecorder logs;
  script("record=1\ntext=from the batch\n");
  use_fake_worker();
  session_ = start_session();
  LiveStream live;
  // Only 800 of the 1600 samples were streamed and the pump never reports its end, so the default
  // limits give up after about 100 x 5 ms = 0.5 s. The batch pass must then send all 1600 samples
  // and not just the missing half.
  live.slot.streamed_samples->store(800);
  std::stop_source cancel = live.slot.cancel;
  std::stop_callback end_pass(cancel.get_token(), [&] { live.result = {}; });
  with_session([&](flow::ActiveFlowSession& s) { s.live_stream = std::move(live.slot); });

  const auto outcome = transcribe(settings_for("/models/m"));
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(outcome->text, "from the batch");
  EXPECT_THAT(logs.messages(kTarget),
              Contains("[live] финализация не удалась (stream-not-stopped); откат к батчу"));
  EXPECT_THAT(worker_requests(), Contains("Segment index=0 samples=1600 high_band=1"));
  EXPECT_FALSE(live.audio.try_recv().has_value());
  // The slot was taken out of the session for the finish and is not put back after a failure, so
  // the same stream cannot be finished twice.
  with_session([](flow::ActiveFlowSession& s) { EXPECT_FALSE(s.live_stream.has_value()); });
}

TEST_F(HandoffTest, AFinishedLiveStreamGivesTheTranscriptWithoutABatchPass) {
  use_fake_worker();
  session_ = start_session();
  LiveStream live;
  live.slot.streamed_samples->store(1600);
  live.slot.pump_finished->store(true);
  with_session([&](flow::ActiveFlowSession& s) { s.live_stream = std::move(live.slot); });
  auto answer = live.answer_after_audio("spoken live");
  const auto outcome = transcribe(settings_for("/models/m"));
  answer.join();
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(outcome->text, "spoken live");
  // No process was started at all, yet the live text goes through the same post-processing and
  // recording as a batch result.
  EXPECT_EQ(worker_starts(), 0);
  ASSERT_EQ(sent_.recognitions().size(), 1u);
  EXPECT_EQ(sent_.recognitions()[0].rawText, "spoken live");
}

// ---- Texts and records ----------------------------------------------------------------------

TEST(HandoffErrors, WorkerErrorsBecomeTheTextsTheUserSees) {
  struct Case {
    WorkerError error;
    std::string text;
    std::string_view live_tag;
  };
  // The two `failed` rows show that only certain codes make a structured text: the ONNX code is
  // kept for the interface, while "stt.other" is dropped and the message gets a plain prefix. The
  // live tag is the same for both.
  const Case cases[] = {
      {WorkerError::timeout(), std::string(kStructuredTimeout), "timeout"},
      {WorkerError::failed("model is onnx", "stt.model_onnx_unsupported"),
       R"({"code":"stt.model_onnx_unsupported","fallback":"model is onnx"})", "worker-failed"},
      {WorkerError::failed("bad audio", "stt.other"), "transcription failed: bad audio",
       "worker-failed"},
      {WorkerError::died(4), "worker died (generation 4)", "worker-died"},
      {WorkerError::cancelled(), "transcription cancelled", "cancelled"},
      {WorkerError::killed(), "worker killed", "protocol-or-spawn"},
      {WorkerError::spawn_failed("no program"), "worker spawn failed: no program",
       "protocol-or-spawn"},
      {WorkerError::protocol("junk"), "worker protocol error: junk", "protocol-or-spawn"},
      {WorkerError::breaker_open(), "worker breaker open (too many failures)", "protocol-or-spawn"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(worker_error_message(c.error), c.text);
    EXPECT_EQ(live_failure_kind(c.error), c.live_tag) << c.text;
  }
}

TEST(HandoffRecords, AFailureCarriesTheCodeOfItsTextOrSttFailed) {
  // The last text starts like a structured one but does not parse, and is treated as plain text
  // instead of causing an error.
  for (auto [text, code] : {std::pair{std::string(kStructuredTimeout), "stt.timeout"},
                            std::pair{std::string("worker died (generation 1)"), "stt.failed"},
                            std::pair{std::string("{not json"), "stt.failed"}}) {
    const auto r = failed_recognition(Recognition{}, text);
    EXPECT_EQ(r.status, RecognitionStatus::Failed);
    EXPECT_EQ(r.errorCode, code) << text;
  }
}

TEST(HandoffRecords, ASuccessIsOkOnlyWithSomeNonSpaceText) {
  // The last pair holds a no-break space and an ideographic space. Both count as blank, which a
  // test for ASCII spaces alone would miss.
  for (auto [text, status] :
       {std::pair{"word", RecognitionStatus::Ok}, std::pair{" \t\n", RecognitionStatus::Empty},
        std::pair{"", RecognitionStatus::Empty},
        std::pair{"\u00a0\u3000", RecognitionStatus::Empty}}) {
    // One flag is true and the other false, so the checks below would notice if the two were
    // swapped on the way into the record.
    const PostprocessResult post{text, {"a", "b"}, true, false};
    const auto r = recognized(Recognition{}, "raw", post, std::chrono::steady_clock::now());
    EXPECT_EQ(r.status, status) << text;
    EXPECT_EQ(r.rawText, "raw");
    EXPECT_EQ(r.text, text);
    EXPECT_THAT(r.lowConfidence, ElementsAre("a", "b"));
    EXPECT_EQ(r.metrics.doubtful, 2u);
    EXPECT_TRUE(r.params.itnApplied);
    EXPECT_FALSE(r.params.dictionaryApplied);
  }
}

TEST_F(HandoffTest, ParametersNameADownloadedModelByItsFolderAndCountHintLines) {
  // The folder lies under the application's data directory, which makes it a downloaded model: its
  // id is the bare folder name, without "custom-".
  const auto model_dir = tmp_.path() / "data" / "com.parlix" / "stt" / "parakeet-ru";
  std::filesystem::create_directories(model_dir);
  parlix::testing::write_file(model_dir / "model.gguf", "");
  msg::PreloadRequest request;
  request.model_path = model_dir.string();
  request.options.language = "ru";
  request.options.decode_strategy = msg::SttDecodeStrategy::Greedy{};
  // Four lines, of which one is empty and one holds only spaces. Blank lines are not hints, so the
  // count is 2.
  request.options.hotwords = "Parlix\n\n  \nJSON\n";
  request.options.provider = "auto";
  request.enhancement = msg::EnhancementMode::Auto;
  request.vad_path = "/vad.bin";
  request.chunk_long_audio = true;
  settings::Settings settings;
  settings.stt_decode_speed = 2;
  settings.stt_decode_mode = settings::SttDecodeMode::Segmented;

  // The session's FullBuffer wins over the Segmented set above. Further down no session mode is
  // passed, and the setting applies.
  const auto p =
      stt_params(app_, state_, settings, request, false, settings::SttDecodeMode::FullBuffer);
  EXPECT_EQ(p.modelId, "parakeet-ru");
  EXPECT_EQ(p.modelName, std::nullopt);
  EXPECT_EQ(p.language, "ru");
  EXPECT_EQ(p.decodeSpeed, 2);
  EXPECT_EQ(p.decode, "greedy");
  EXPECT_EQ(p.decodeMode, settings::SttDecodeMode::FullBuffer);
  EXPECT_TRUE(p.hints);
  EXPECT_EQ(p.hintsCount, 2u);
  EXPECT_FALSE(p.enhancement);
  EXPECT_EQ(p.enhancementMode, "auto");
  EXPECT_TRUE(p.vad);
  EXPECT_TRUE(p.chunking);
  // No runtime reported yet: the requested provider.
  EXPECT_EQ(p.provider, "auto");
  EXPECT_EQ(p.engine, std::nullopt);

  // With a trailing separator the last path component is empty, so the name has to be taken from
  // the folder before it.
  request.model_path = (model_dir / "").string();
  EXPECT_EQ(stt_params(app_, state_, settings, request, false, std::nullopt).modelId,
            "parakeet-ru");

  // The same folder name outside the data directory counts as a custom model. With the request's
  // language removed, the one from the settings is recorded.
  request.model_path = "/elsewhere/parakeet-ru";
  request.options.language.reset();
  settings.stt_language = "en";
  const auto custom = stt_params(app_, state_, settings, request, false, std::nullopt);
  EXPECT_EQ(custom.modelId, "custom-parakeet-ru");
  EXPECT_EQ(custom.language, "en");
  EXPECT_EQ(custom.decodeMode, settings::SttDecodeMode::Segmented);
}

// ---- With the real worker ---------------------------------------------------------------------

class HandoffRealWorker : public HandoffTest {
 protected:
  HandoffRealWorker() {
    auto options = fast(PARLIX_VOICE_WORKER_BIN);
    // Generous: the sanitizer build decodes several times slower.
    options.reply_timeout = 120s;
    use_supervisor(options);
    settings_ = settings_for(PARLIX_DEFAULT_STT_MODEL_DIR);
    settings_.stt_threads = 2;
    samples_ = speech_between_silences("the weather is nice today");
  }
  // Half a second of silence, the phrase, then one second of silence, so the words do not touch
  // either edge of the recording.
  static std::vector<float> speech_between_silences(const char* phrase) {
    auto out = parlix::testing::silence(0.5);
    const auto speech = parlix::testing::speech(phrase);
    out.insert(out.end(), speech.begin(), speech.end());
    const auto tail = parlix::testing::silence(1.0);
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  }
  settings::Settings settings_;
};

TEST_F(HandoffRealWorker, TheBuiltRequestLoadsTheModelAndTheBatchPassGivesTheWords) {
  session_ = start_session();
  const auto outcome = transcribe(settings_);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(outcome->text, "the weather is nice today");
  ASSERT_EQ(sent_.recognitions().size(), 1u);
  const auto params = sent_.recognitions()[0].params;
  EXPECT_EQ(params.provider, "cpu");
  EXPECT_TRUE(params.vad);
  EXPECT_EQ(params.decode, "beam_search(beam=4)");
}

// The record bar's cancel while the dictation's batch pass decodes: that pass, and only it,
// ends at once.
TEST_F(HandoffRealWorker, ACancelOfTheRecordingEndsTheDictationsOwnPass) {
  session_ = start_session();
  // 480000 samples, 30 s at 16 kHz, to give the cancel a decode that is still running.
  samples_ = parlix::testing::phrase_recording(30 * 16000);
  auto running = std::async(std::launch::async, [&] { return transcribe(settings_); });
  // The cancel has to arrive during decoding. Before that the model may still be loading, which
  // can take long, hence the 60 s.
  ASSERT_TRUE(eventually(
      [&] { return state_.supervisor->ui_status() == supervisor::WorkerUiStatus::Decoding; },
      std::chrono::seconds(60)));
  cancel_active_recording(state_);
  ASSERT_EQ(running.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(running.get().has_value());
  // This pass already held the worker, so the status changes to Cancelled. A pass cancelled while
  // still waiting for the lease leaves the status alone.
  EXPECT_EQ(state_.supervisor->ui_status(), supervisor::WorkerUiStatus::Cancelled);
}

TEST_F(HandoffRealWorker, TheLiveFinishSendsTheRestAndTakesTheLivePassText) {
  session_ = start_session();
  const auto request = build_preload_request(app_, settings_);
  ASSERT_TRUE(request.has_value()) << request.error();
  // The live task of the flow: the first half was streamed while the user spoke.
  auto [audio_tx, audio_rx] = runtime::channel<std::vector<float>>();
  auto [result_tx, result_rx] = runtime::oneshot<supervisor::PassResult>();
  auto [segments_tx, segments_rx] = runtime::channel<supervisor::SegmentText>();
  flow::LiveStreamSlot slot;
  const std::size_t half = samples_.size() / 2;
  audio_tx.send(std::vector<float>(samples_.begin(), samples_.begin() + half));
  // This must match what was really put into the channel, because the finish sends everything from
  // this position on. A smaller number would repeat audio and a larger one would leave a gap.
  slot.streamed_samples->store(half);
  slot.pump_finished->store(true);
  slot.audio_tx = std::move(audio_tx);
  slot.result_rx = std::move(result_rx);
  // The stop token is taken here, before the slot moves into the session. The thread borrows
  // `request` and the fixture's state, and as it is declared after `request` it is joined before
  // that is destroyed.
  std::jthread live([&, audio = std::move(audio_rx), result = std::move(result_tx),
                     segments = std::move(segments_tx), stop = slot.cancel.get_token()]() mutable {
    result.send(state_.supervisor->transcribe_live_stream(*request, stop, std::move(audio),
                                                          std::move(segments)));
  });
  with_session([&](flow::ActiveFlowSession& s) { s.live_stream = std::move(slot); });

  const auto outcome = transcribe(settings_);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(outcome->text, "the weather is nice today");
}

}  // namespace handoff_test
}  // namespace parlix::recording
