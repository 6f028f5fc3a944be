// Re-transcription, job cancel, ephemeral release and the replayed clip through the command
// table, with the real speech worker and the packed model on a flite recording stored by a real
// history owner.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "history_commands/commands.hpp"
#include "history_commands/test_commands.hpp"
#include "mic_preview/mic_preview.hpp"
#include "parlix_test_paths.hpp"
#include "recording/test_support.hpp"
#include "support/eventually.hpp"
#include "support/speech_audio.hpp"

namespace parlix::history_commands {
namespace commands_jobs_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json::Value;
using parlix::testing::eventually;
using testing::fixture_entry;
using testing::kNotFound;
using testing::retranscribe_params;
using ::testing::StartsWith;

// The same answer serves two causes: the background permit is already taken, or a dictation
// session exists.
const std::string kBusy =
    testing::structured("history.stt_busy", "Speech recognition is busy with dictation");

// The packed default model as the user's own model, named the way the front end names it.
std::string custom_model_id() {
  // A path ending in a slash has an empty filename, and its parent is the directory itself:
  // "/models/base/" becomes "/models/base", which gives "custom-base".
  fs::path model = fs::path(PARLIX_DEFAULT_STT_MODEL_DIR);
  if (model.filename().empty()) model = model.parent_path();
  return "custom-" + model.filename().string();
}

// Tests seed entries first and then start the owner. The destructor shuts the inherited runtime
// down while history_ and caller_ still exist, because members of this class are destroyed only
// after its destructor body; a job still running therefore cannot outlive what it uses.
class HistoryJobCommands : public recording::testing::RecordingTest {
 protected:
  HistoryJobCommands() { use_real_worker(); }
  ~HistoryJobCommands() override { runtime_.shutdown(); }

  // An entry whose recording is `samples`, with its own transcript "r1" and a capture policy.
  history::HistoryEntry spoken(std::uint32_t n, const std::vector<float>& samples) {
    // The capture policy is needed for a replay, which is refused for an entry that has none. A
    // gain of 2 with enhancement on also makes the processed clip differ from the stored one.
    auto entry = fixture_entry(n);
    entry.capture.policy =
        history::CapturePolicy{.enhancement = true, .inputGain = 2.0f, .stage = "device"};
    history_.seed(entry, samples);
    return entry;
  }
  static std::vector<float> phrase() {
    auto audio = parlix::testing::silence(0.5);
    const auto words = parlix::testing::speech("the weather is nice today");
    audio.insert(audio.end(), words.begin(), words.end());
    const auto tail = parlix::testing::silence(1.0);
    audio.insert(audio.end(), tail.begin(), tail.end());
    return audio;
  }

  // Gives back the whole answer as text, so that a refusal can be compared with its code and its
  // fallback together.
  std::string retranscribe(const history::EntryId& id, Value p) {
    return caller_.run("history_retranscribe", {{"entryId", id.text()}, {"params", std::move(p)}});
  }
  // The row once it no longer runs.
  history::Recognition finished(const history::EntryId& id, const std::string& row) {
    // Polls the owner until the row has any status but Running. After 300 seconds the expectation
    // fails and an empty row is returned, so the test goes on to failing comparisons and never
    // reads an empty optional.
    std::optional<history::Recognition> found;
    EXPECT_TRUE(eventually(
        [&] {
          const auto view = history_.handle().entry(id);
          if (!view) return false;
          for (const auto& r : view->entry.recognitions) {
            if (r.id == row && r.status != history::RecognitionStatus::Running) found = r;
          }
          return found.has_value();
        },
        300s));
    return found.value_or(history::Recognition{});
  }
  // The permit obtained by asking is a temporary and is given back at the end of the expression,
  // so the question itself does not keep the worker busy.
  bool permit_free() const { return state_.supervisor->try_lock_background().has_value(); }

  testing::SeededHistory history_{state_, tmp_.path() / "history"};
  testing::CommandCaller caller_{runtime_, state_, &app_};
};

TEST_F(HistoryJobCommands, ARetranscriptionAddsTheNextRowAndEndsWithTheWorkersText) {
  const auto entry = spoken(1, phrase());
  history_.start();
  // No "decodeMode": recorded as the full buffer.
  EXPECT_EQ(retranscribe(entry.id, retranscribe_params(custom_model_id())),
            R"(ok {"jobId":1,"recognitionId":"r2"})");
  // The permit went with the job: a second call is busy.
  EXPECT_EQ(retranscribe(entry.id, retranscribe_params(custom_model_id())), kBusy);
  // Read before waiting for the row: a job leaves the entry's job list when it ends, and the check
  // of "jobs" below needs it still listed.
  const auto detail = caller_.ok("history_entry", {{"entryId", entry.id.text()}});
  const history::Recognition row = finished(entry.id, "r2");
  EXPECT_EQ(row.status, history::RecognitionStatus::Ok);
  EXPECT_EQ(row.text, "the weather is nice today");
  EXPECT_EQ(row.origin, history::Origin::History);
  EXPECT_EQ(row.params.modelId, custom_model_id());
  EXPECT_EQ(row.params.decodeMode, settings::SttDecodeMode::FullBuffer);
  EXPECT_EQ(row.params.language, "en");
  EXPECT_EQ(detail.at("jobs"), Value::array({{{"jobId", 1}, {"rowId", "r2"}}}));
  // Polled, because the row can be finished a moment before the job lets go of its permit.
  EXPECT_TRUE(eventually([&] { return permit_free(); }));
}

TEST_F(HistoryJobCommands, RefusalsComeBeforeAnythingIsRegisteredAndLeaveThePermitAsItWas) {
  const auto entry = spoken(1, parlix::testing::speech("hello"));
  auto text_only = fixture_entry(2);
  history_.seed(text_only);
  history_.start();
  // Counts the stored recognitions; the fixture entry starts with one, "r1".
  const auto rows = [&] { return history_.handle().entry(entry.id)->entry.recognitions.size(); };

  {
    // Held elsewhere: the missing audio still answers first.
    auto held = state_.supervisor->try_lock_background();
    ASSERT_TRUE(held);
    EXPECT_EQ(retranscribe(text_only.id, retranscribe_params(custom_model_id())),
              testing::structured("history.audio_missing", "History audio not found"));
    EXPECT_EQ(retranscribe(entry.id, retranscribe_params(custom_model_id())), kBusy);
    // A refused call must not release a permit that somebody else holds.
    EXPECT_FALSE(permit_free());
  }
  // A dictation in its picker is about to use the worker.
  {
    // The lock lives in its own block so that it is released before the command runs, which has to
    // look for a session itself.
    auto flow = state_.flow_controller.lock();
    ASSERT_TRUE((*flow)->start_session({}, flow::FlowPhase::ScenarioSelect, std::nullopt));
  }
  EXPECT_EQ(retranscribe(entry.id, retranscribe_params(custom_model_id())), kBusy);
  // The permit is taken before the session is looked for, so this refusal has to hand it back.
  EXPECT_TRUE(permit_free());
  { (*state_.flow_controller.lock())->active.reset(); }

  // A model id that names no installed file is refused, not started with another model.
  EXPECT_EQ(retranscribe(entry.id, retranscribe_params("custom-nowhere.bin")),
            testing::structured("history.model_unavailable", "Model is not installed"));
  // An id without the "custom-" prefix gets the same refusal when its model is not installed.
  EXPECT_EQ(retranscribe(entry.id, retranscribe_params("base-q5")),
            testing::structured("history.model_unavailable", "Model is not installed"));
  EXPECT_TRUE(permit_free());
  // Still just "r1": a row added before the model check would make this 2.
  EXPECT_EQ(rows(), 1u);
  EXPECT_EQ(caller_.ok("history_entry", {{"entryId", entry.id.text()}}).at("jobs"), Value::array());

  // Sixteen hex digits in upper case, and an id that is too short; both are malformed and answer
  // as unknown entries.
  for (const std::string& id : {std::string("ABCDEF0123456789"), std::string("12")}) {
    EXPECT_EQ(caller_.run("history_retranscribe",
                          {{"entryId", id}, {"params", retranscribe_params(custom_model_id())}}),
              kNotFound);
    EXPECT_EQ(caller_.run("history_release_ephemeral", {{"entryId", id}}), kNotFound);
  }
  EXPECT_EQ(caller_.run("history_release_ephemeral", {{"entryId", entry.id.text()}}), "ok null");
  // An incomplete params object fails in its reader, so the body never sees it.
  EXPECT_THAT(caller_.run("history_retranscribe",
                          {{"entryId", entry.id.text()}, {"params", {{"modelId", "m"}}}}),
              StartsWith("error invalid argument `params` of command `history_retranscribe`"));
}

TEST_F(HistoryJobCommands, ACancelledJobEndsCancelledAndAnUnknownJobIsNoError) {
  // 30 * 16000 samples are thirty seconds at 16 kHz, which leaves time for the cancel to arrive
  // while the job is still running.
  const auto entry = spoken(1, parlix::testing::phrase_recording(30 * 16000));
  history_.start();
  EXPECT_EQ(caller_.run("history_cancel_job", {{"jobId", 42}}), "ok null");
  Value p = retranscribe_params(custom_model_id());
  p["decodeMode"] = "segmented";
  // The number is still 1: cancelling the unknown job 42 used up no id.
  ASSERT_EQ(retranscribe(entry.id, p), R"(ok {"jobId":1,"recognitionId":"r2"})");
  EXPECT_EQ(caller_.run("history_cancel_job", {{"jobId", 1}}), "ok null");
  const history::Recognition row = finished(entry.id, "r2");
  EXPECT_EQ(row.status, history::RecognitionStatus::Cancelled);
  EXPECT_EQ(row.params.decodeMode, settings::SttDecodeMode::Segmented);
  // The job still waits for its pass; then the permit is free again.
  EXPECT_TRUE(eventually([&] { return permit_free(); }, 120s));
}

TEST_F(HistoryJobCommands, TheReplayIsTheWorkersProcessedClipAsANewWavFile) {
  const auto clip = parlix::testing::speech("the quick brown fox");
  const auto entry = spoken(1, clip);
  history_.start();
  const auto stored = history_.handle().audio(entry.id).value();
  const auto replayed =
      caller_.bytes("history_audio", {{"entryId", entry.id.text()}, {"variant", "replay"}});
  // Fatal on purpose, since bytes 24 to 27 are read below and a shorter answer would put those
  // reads out of bounds.
  ASSERT_GT(replayed.size(), mic_preview::kWavHeaderBytes);
  EXPECT_NE(replayed, stored);
  const auto samples = mic_preview::decode_wav_i16(replayed);
  ASSERT_TRUE(samples) << samples.error();
  // Processing changes the sample values but keeps their number.
  EXPECT_EQ(samples->size(), clip.size());
  // The sample-rate field of the canonical header.
  const std::uint32_t rate = replayed[24] | (replayed[25] << 8) | (replayed[26] << 16) |
                             (static_cast<std::uint32_t>(replayed[27]) << 24);
  // The field is little-endian: 16000 is 0x3E80, stored as 80 3E 00 00, so the sum is 128 + 62 *
  // 256.
  EXPECT_EQ(rate, 16000u);
}

}  // namespace commands_jobs_test
}  // namespace parlix::history_commands
