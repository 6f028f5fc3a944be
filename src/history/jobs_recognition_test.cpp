// Re-recognition of a stored entry on the real speech worker with the packed model: the audio
// of a flite phrase goes through the owner into the store and back, and the job's row is read
// back from the owner.
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "history/handle.hpp"
#include "history/jobs.hpp"
#include "history/test_owner.hpp"
#include "parlix_test_paths.hpp"
#include "recording/start.hpp"
#include "recording/test_support.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/speech_audio.hpp"

namespace parlix::history::jobs {
namespace jobs_recognition_test {

using namespace std::chrono_literals;
using parlix::testing::eventually;
using parlix::testing::LogCapture;
using ::testing::HasSubstr;

constexpr std::int64_t kStartedAt = 1'700'000'000'000;

class RecognitionJob : public recording::testing::RecordingTest {
 protected:
  RecognitionJob() {
    use_real_worker();
    owner_.handle.start(
        tmp_.path() / "history",
        HistoryPolicy{
            .enabled = true, .mode = settings::HistoryMode::TextAndVoice, .retention_days = 30}
            .word(),
        [this](const std::optional<EntryId>&) { note_lease(); },
        owner_.options([] { return kStartedAt + 60'000; }));
    state_.history = owner_.handle;
  }
  ~RecognitionJob() override {
    state_.history = HistoryHandle();
    owner_.stop();
  }

  // An entry whose audio is `samples`, and those samples as the owner gives them back.
  std::vector<float> store(std::vector<float> samples) {
    state_.history.send(HistoryCommand::Create{testing::entry_snapshot(
        entry_id_, kStartedAt, std::make_shared<const std::vector<float>>(std::move(samples)))});
    auto stored = state_.history.samples(entry_id_);
    EXPECT_TRUE(stored.has_value());
    return stored ? std::move(*stored) : std::vector<float>{};
  }

  static recording::RecognizeOverlay overlay() {
    recording::RecognizeOverlay o;
    o.language = "en";
    o.model_path = PARLIX_DEFAULT_STT_MODEL_DIR;
    o.decode_mode = settings::SttDecodeMode::FullBuffer;
    return o;
  }
  static Recognition prepared() {
    Recognition r;
    r.origin = Origin::History;
    r.createdAtMs = kStartedAt + 30'000;
    r.status = RecognitionStatus::Running;
    return r;
  }

  // A phrase said four times between pauses: a pass long enough to be caught decoding.
  static std::vector<float> four_phrases() {
    auto audio = parlix::testing::silence(0.5);
    for (int n = 0; n < 4; ++n) {
      const auto phrase = parlix::testing::speech("the weather is nice today");
      audio.insert(audio.end(), phrase.begin(), phrase.end());
      const auto pause = parlix::testing::silence(0.6);
      audio.insert(audio.end(), pause.begin(), pause.end());
    }
    return audio;
  }

  // Starts the job like the command, with the lease taken first; runs it on its own thread.
  void start(std::vector<float> samples, recording::RecognizeOverlay o = overlay()) {
    auto lease = state_.supervisor->try_lock_background();
    ASSERT_TRUE(lease.has_value());
    auto ticket = state_.history.job_start(entry_id_, prepared());
    ASSERT_TRUE(ticket.has_value());
    ticket_ = *ticket;
    job_ = std::thread([this, lease = std::move(*lease), samples = std::move(samples),
                        o = std::move(o)]() mutable {
      run_recognition(app_, state_, *ticket_, std::move(lease), std::move(samples), std::move(o),
                      prepared());
    });
  }
  // Waits for the job and gives its row as the owner stores it.
  Recognition finish() {
    if (job_.joinable()) job_.join();
    EXPECT_TRUE(state_.history.flush(30s));
    const auto view = state_.history.entry(entry_id_);
    EXPECT_TRUE(view.has_value());
    if (view && ticket_) {
      for (const auto& r : view->entry.recognitions) {
        if (r.id == ticket_->row_id) return r;
      }
    }
    ADD_FAILURE() << "no job row";
    return {};
  }
  // Whether the worker was free for other background work at each change of the entry.
  void note_lease() {
    const bool free = state_.supervisor && state_.supervisor->try_lock_background().has_value();
    std::lock_guard lock(lease_mutex_);
    lease_free_.push_back(free);
  }
  std::vector<bool> lease_free() {
    std::lock_guard lock(lease_mutex_);
    return lease_free_;
  }

  LogCapture log_{"parlix_lib"};
  std::optional<JobTicket> ticket_;
  std::thread job_;
  std::mutex lease_mutex_;
  std::vector<bool> lease_free_;
  // Last: the owner thread ends before what its change callback uses.
  testing::RunningOwner owner_;
};

TEST_F(RecognitionJob, TheNewRowHoldsThePhraseAndTheLeaseIsFreeBeforeItIsSent) {
  auto audio = parlix::testing::silence(0.5);
  const auto phrase = parlix::testing::speech("the weather is nice today");
  audio.insert(audio.end(), phrase.begin(), phrase.end());
  const auto tail = parlix::testing::silence(1.0);
  audio.insert(audio.end(), tail.begin(), tail.end());
  start(store(std::move(audio)));
  const Recognition row = finish();
  EXPECT_EQ(row.id, "r1");
  EXPECT_EQ(row.status, RecognitionStatus::Ok);
  EXPECT_EQ(row.text, "the weather is nice today");
  EXPECT_EQ(row.origin, Origin::History);
  EXPECT_EQ(row.params.language, "en");
  EXPECT_TRUE(log_.has("[history] recognition done job=1 status=Ok stt_ms="));
  // Entry created (lease not yet taken), job started (held), row stored (free again).
  EXPECT_EQ(lease_free(), (std::vector<bool>{true, false, true}));
}

TEST_F(RecognitionJob, ACancelEndsTheLongPassCancelled) {
  start(store(parlix::testing::phrase_recording(30 * 16000)));
  // Once the pass runs, or before: either way the worker's request ends early.
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(state_.history.job_cancel(ticket_->job_id).has_value());
  const Recognition row = finish();
  EXPECT_EQ(row.status, RecognitionStatus::Cancelled);
  EXPECT_TRUE(log_.has("[history] recognition done job=1 status=Cancelled"));
  // The owner had already ended the job: the late row was dropped.
  EXPECT_TRUE(log_.has("[history] drop job update job=1 reason=no_job"));
}

TEST_F(RecognitionJob, ADictationTakingTheWorkerEndsItInterrupted) {
  start(store(parlix::testing::phrase_recording(30 * 16000)));
  ASSERT_TRUE(eventually([&] { return state_.supervisor->preempt_background(); }));
  const Recognition row = finish();
  EXPECT_EQ(row.status, RecognitionStatus::Interrupted);
  EXPECT_TRUE(log_.has("[history] recognition done job=1 status=Interrupted"));
}

// A dictation took the worker over from the job; the job's task has not ended yet when the
// user cancels the job while the dictation's pass decodes. The cancel must not reach it.
TEST_F(RecognitionJob, ACancelledJobLeavesTheDictationsPassThatTookTheWorkerAlone) {
  std::promise<void> pass_over;
  std::promise<void> let_go;
  auto released = let_go.get_future().share();
  detail::set_pass_end_hook([&pass_over, released] {
    pass_over.set_value();
    released.wait();
  });
  start(store(parlix::testing::phrase_recording(30 * 16000)));
  ASSERT_TRUE(eventually([&] { return state_.supervisor->preempt_background(); }));
  ASSERT_EQ(pass_over.get_future().wait_for(120s), std::future_status::ready);

  // The dictation's pass, under the permit as every pass of a dictation runs.
  auto dictation = std::async(std::launch::async, [this] {
    auto permit = state_.supervisor->lease();
    return state_.supervisor->transcribe_impl(four_phrases(), "pipeline");
  });
  ASSERT_TRUE(eventually(
      [&] { return state_.supervisor->ui_status() == supervisor::WorkerUiStatus::Decoding; }));
  ASSERT_TRUE(state_.history.job_cancel(ticket_->job_id).has_value());
  std::this_thread::sleep_for(200ms);
  let_go.set_value();
  const Recognition row = finish();
  detail::set_pass_end_hook({});

  EXPECT_EQ(row.status, RecognitionStatus::Cancelled);
  const auto said = dictation.get();
  ASSERT_TRUE(said.has_value()) << said.error().display();
  EXPECT_THAT(said->text, HasSubstr("the weather is nice today"));
}

// The record bar's cancel (no dictation of its own is decoding) while a history job's pass
// decodes: a Cancel names no session, so one sent for the dictation would end the job's pass.
TEST_F(RecognitionJob, ACancelOfTheRecordingLeavesAJobsPassAlone) {
  start(store(four_phrases()));
  ASSERT_TRUE(eventually(
      [&] { return state_.supervisor->ui_status() == supervisor::WorkerUiStatus::Decoding; }, 60s));
  recording::cancel_active_recording(state_);
  const Recognition row = finish();
  EXPECT_EQ(row.status, RecognitionStatus::Ok);
  EXPECT_THAT(row.text.value_or(""), HasSubstr("the weather is nice today"));
}

TEST_F(RecognitionJob, AnOverlayWithoutAModelFailsAndNeverTakesTheConfiguredOne) {
  auto o = overlay();
  o.model_path.reset();
  start(store(parlix::testing::speech("the weather is nice today")), o);
  const Recognition row = finish();
  EXPECT_EQ(row.status, RecognitionStatus::Failed);
  EXPECT_TRUE(row.errorCode.has_value());
  EXPECT_EQ(row.text, std::nullopt);
  EXPECT_THAT(log_.messages(), ::testing::Contains(HasSubstr("status=Failed")));
}

}  // namespace jobs_recognition_test
}  // namespace parlix::history::jobs
