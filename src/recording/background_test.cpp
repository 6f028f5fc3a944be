// Stored audio recognised again for the history under a background lease, against the scripted
// fake worker.
#include "recording/background.hpp"

#include <future>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "recording/test_support.hpp"
#include "support/eventually.hpp"

namespace parlix::recording {
namespace background_test {

using history::Recognition;
using history::RecognitionStatus;
using parlix::testing::eventually;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;
using ::testing::StartsWith;

// Each test runs the whole background path through recognize() and judges it by the returned
// record and, where needed, by the requests the fake worker received.
class Background : public testing::RecordingTest {
 protected:
  Background() { base_ = base(); }

  // Values that differ from a fresh record, so a field lost on the way through the pass shows up.
  static Recognition base() {
    Recognition r;
    r.id = "r2";
    r.origin = history::Origin::History;
    r.createdAtMs = 5;
    r.attempts = 2;
    return r;
  }
  static RecognizeOverlay overlay() {
    RecognizeOverlay o;
    o.language = "en";
    o.model_path = "/models/m";
    o.decode_mode = settings::SttDecodeMode::FullBuffer;
    o.postprocess = true;
    o.decode_speed = 1;
    return o;
  }

  // The lease is moved into the call and ends with it, so a test can call this several times in a
  // row and take a new lease each time.
  Recognition recognize(const RecognizeOverlay& o, RecognitionJobContext job = {}) {
    auto lease = state_.supervisor->try_lock_background();
    EXPECT_TRUE(lease.has_value());
    return recognize_background(app_, state_, std::move(*lease), samples_, o, base_,
                                std::move(job));
  }

  // 0.2 s at 16 kHz, short enough to reach the worker as a single segment.
  std::vector<float> samples_ = std::vector<float>(3200, 0.01f);
  Recognition base_;
};

TEST_F(Background, TheOverlayReplacesOnlyTheJobsOwnChoices) {
  settings::Settings s;
  // Two settings the overlay has no say in; they have to come through unchanged.
  s.stt_provider = "metal";
  s.stt_vad_enabled = true;
  auto o = overlay();
  o.hints = true;
  o.enhancement = true;
  const auto applied = o.apply(s);
  // Starting from a copy of the input and comparing whole objects also catches a change to a
  // setting that is not listed here.
  auto expected = s;
  expected.stt_language = "en";
  expected.stt_model_path = settings::SttModelSelection::Configured("/models/m");
  expected.stt_decode_mode = settings::SttDecodeMode::FullBuffer;
  expected.stt_hotwords_biasing_enabled = true;
  expected.speech_enhancement = "on";
  expected.stt_decode_speed = 1;
  EXPECT_EQ(applied, expected);
  o.model_path.reset();
  o.enhancement = false;
  EXPECT_FALSE(o.apply(s).stt_model_path.is_configured());
  EXPECT_EQ(o.apply(s).speech_enhancement, "off");
}

TEST_F(Background, TheDecodeModeNamesThePassAndTheRecognitionKeepsTheJobsFields) {
  script("record=1\ntext=again\n");
  use_fake_worker();
  auto [progress_tx, progress_rx] = runtime::channel<msg::TranscribeProgress>();
  // The sender is moved in, so no copy stays in the test and the receive loop below can end once
  // the pass has dropped its own.
  const auto full = recognize(overlay(), {std::stop_token{}, std::move(progress_tx)});
  EXPECT_EQ(full.status, RecognitionStatus::Ok);
  EXPECT_EQ(full.id, "r2");
  EXPECT_EQ(full.origin, history::Origin::History);
  EXPECT_EQ(full.createdAtMs, 5);
  EXPECT_EQ(full.attempts, 2u);
  EXPECT_EQ(full.rawText, "again");
  EXPECT_EQ(full.text, "again");
  EXPECT_EQ(full.params.decodeMode, settings::SttDecodeMode::FullBuffer);
  EXPECT_EQ(full.params.language, "en");
  // Decode speed 1 from the overlay shows up as a beam of 2.
  EXPECT_EQ(full.params.decode, "beam_search(beam=2)");
  std::vector<msg::TranscribeProgress> seen;
  while (auto p = progress_rx.recv()) seen.push_back(*p);
  EXPECT_THAT(seen, Contains(msg::TranscribeProgress{3200, 3200}));

  auto segmented = overlay();
  segmented.decode_mode = settings::SttDecodeMode::Segmented;
  EXPECT_EQ(recognize(segmented).params.decodeMode, settings::SttDecodeMode::Segmented);
  // The requests of both runs in order. Each run preloads first, and the two differ only in the
  // operation name derived from the decode mode.
  EXPECT_THAT(worker_requests(), ElementsAre("Preload", "Begin operation=pipeline",
                                             "Segment index=0 samples=3200 high_band=1", "End",
                                             "Preload", "Begin operation=segmented_replay",
                                             "Segment index=0 samples=3200 high_band=1", "End"));
}

// Both runs use the same settings. The second one reporting VAD proves the setting is on, so its
// absence in the first comes from the flag alone.
TEST_F(Background, WithoutTheVadFlagNoVadModelIsSentEvenWhenTheSettingIsOn) {
  use_fake_worker();
  auto o = overlay();
  o.vad = false;
  EXPECT_FALSE(recognize(o).params.vad);
  o.vad = true;
  EXPECT_TRUE(recognize(o).params.vad);
}

// The flag alone is not enough: the second run asks for chunking and still goes without it.
TEST_F(Background, ChunkingFollowsTheFlagAndTheModelsCapabilityOnly) {
  use_fake_worker();
  auto o = overlay();
  o.chunking = false;
  EXPECT_FALSE(recognize(o).params.chunking);
  // The model's long-audio chunking is not known to be supported.
  o.chunking = true;
  EXPECT_FALSE(recognize(o).params.chunking);
}

TEST_F(Background, WithoutPostProcessingTheWorkerTextAndWordsStayAsTheyAre) {
  // A number written in words, so a rewrite into digits would be visible in the text.
  script("text=двадцать пять\n");
  use_fake_worker();
  auto o = overlay();
  o.postprocess = false;
  const auto r = recognize(o);
  EXPECT_EQ(r.rawText, "двадцать пять");
  EXPECT_EQ(r.text, "двадцать пять");
  // The script sets only the text; the doubtful word comes from the fake worker and must pass
  // through unfiltered.
  EXPECT_THAT(r.lowConfidence, ElementsAre("fake"));
  EXPECT_FALSE(r.params.itnApplied);
  EXPECT_FALSE(r.params.dictionaryApplied);
}

TEST_F(Background, ADictationThatTakesTheWorkerDuringThePreloadInterruptsTheJob) {
  // The delay holds the preload open long enough for the lease to be taken away in the middle of
  // it.
  script("record=1\non_Preload=delay:500\n");
  auto& s = use_fake_worker();
  auto running = std::async(std::launch::async, [&] { return recognize(overlay()); });
  // A recorded request means the preload has reached the worker, so the preemption below falls
  // inside the delay and not before the job starts.
  ASSERT_TRUE(eventually([&] { return !worker_requests().empty(); }));
  EXPECT_TRUE(s.preempt_background());
  const auto r = running.get();
  EXPECT_EQ(r.status, RecognitionStatus::Interrupted);
  EXPECT_EQ(r.errorCode, std::nullopt);
  // The pass never began.
  EXPECT_THAT(worker_requests(), Not(Contains(StartsWith("Begin"))));
}

TEST_F(Background, AJobCancelledByTheUserEndsCancelledOrKeepsItsFirstError) {
  use_fake_worker();
  std::stop_source cancel;
  // Fired before the job starts: the preload still runs, and the check after it ends the job as
  // cancelled.
  cancel.request_stop();
  EXPECT_EQ(recognize(overlay(), {cancel.get_token(), std::nullopt}).status,
            RecognitionStatus::Cancelled);

  // The first pass failed: the retry is dropped and its error stays.
  state_.supervisor->kill_process();
  // A worker that dies would normally earn a CPU retry, but the fired token forbids it, so the job
  // ends with the crash and not as cancelled.
  script("on_Preload=crash\n");
  const auto r = recognize(overlay(), {cancel.get_token(), std::nullopt});
  EXPECT_EQ(r.status, RecognitionStatus::Failed);
  EXPECT_EQ(r.errorCode, "stt.failed");
  // One start for each recognize() call; a CPU retry would have made a third.
  EXPECT_EQ(worker_starts(), 2);
}

TEST_F(Background, AJobWithoutAModelFailsAsUnavailable) {
  use_fake_worker();
  auto o = overlay();
  o.model_path.reset();
  const auto r = recognize(o);
  EXPECT_EQ(r.status, RecognitionStatus::Failed);
  EXPECT_EQ(r.errorCode, "scenario.unavailable");
  // Building the request already fails, so the worker is never asked for anything.
  EXPECT_EQ(worker_starts(), 0);
}

}  // namespace background_test
}  // namespace parlix::recording
