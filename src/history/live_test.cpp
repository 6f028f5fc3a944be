// A dictation's own history entry, simulated through the real flow controller (its session,
// generations and pipeline host) and read back from a real history owner.
#include "history/live.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app_context/app_context.hpp"
#include "app_state.hpp"
#include "assets/serve.hpp"
#include "flow/host.hpp"
#include "flow/state.hpp"
#include "history/handle.hpp"
#include "history/test_owner.hpp"
#include "platform/shell/headless.hpp"
#include "stats_file.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace parlix::history::live {
namespace live_test {

using namespace std::chrono_literals;
using parlix::testing::LogCapture;
using ::testing::AllOf;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Builds a scenario with one language-model step. Voice gives the id "rewrite" and the Voice kind;
// another source gives "fix" and the Selection kind.
scenarios::Scenario scenario(scenarios::PipelineSource source) {
  scenarios::Scenario s;
  s.id = source == scenarios::PipelineSource::Voice ? "rewrite" : "fix";
  s.title = "Сценарий";
  s.kind = source == scenarios::PipelineSource::Voice ? scenarios::ScenarioKind::Voice
                                                      : scenarios::ScenarioKind::Selection;
  s.pipeline.source = source;
  s.pipeline.processors.push_back(scenarios::LlmStep{.id = "s1",
                                                     .promptTemplate = "{{input}}",
                                                     .model = "m1",
                                                     .providerId = "cloud",
                                                     .maxTokens = 0,
                                                     .keepAlive = "",
                                                     .disableThinking = false,
                                                     .reasoningEffort = "",
                                                     .temperature = 0.3f});
  return s;
}

// Equal steps give equal values, so a test can build the expected call again instead of keeping
// the one it reported.
LlmCallInfo call(std::uint32_t step) {
  return LlmCallInfo{
      .step = step, .providerId = "cloud", .model = "m1", .durationMs = 40, .tokens = 12};
}

// Joins a headless app, the flow controller and a history owner through state_. A test sets up the
// owner, then calls start and, for an entry, stop. The helpers that read the session dereference
// `active`, so they need start to have run.
class LiveDictation : public ::testing::Test {
 protected:
  LiveDictation() : context_(*app_context::build_app_context(assets_)), app_(context_, state_) {}
  ~LiveDictation() override {
    // This body runs before the members are destroyed, so the owner stops while the state and the
    // temporary folder still exist.
    state_.history = HistoryHandle();
    owner_.stop();
  }

  void start_owner() {
    // Both kinds are kept, so the tests can read back the texts as well as the audio reference.
    const HistoryPolicy on{
        .enabled = true, .mode = settings::HistoryMode::TextAndVoice, .retention_days = 30};
    owner_.handle.start(dir_ / "history", on.word(), {}, owner_.options(stats_file::now_ms));
    state_.history = owner_.handle;
  }

  // A session recording for the scenario, as a confirmed picker leaves it.
  std::uint64_t start(scenarios::PipelineSource source, flow::FlowSelectionSnapshot snapshot = {}) {
    // Held to the end of the function, so the session and its scenario appear together to whoever
    // takes the lock next.
    auto flow = state_.flow_controller.lock();
    const auto s = scenario(source);
    session_ =
        *(*flow)->start_session(std::move(snapshot), flow::FlowPhase::RecordingForScenario, s.kind);
    (*flow)->active->data_mut()->active_scenario = s;
    return session_;
  }
  // The recording stops: the samples go into the session and the entry is opened in the same
  // update, for the current generation only.
  void stop() {
    // generation() takes and releases the lock while the arguments are evaluated, before
    // for_generation takes it. Called inside the callback, it would lock again while the lock is
    // held.
    for_generation(
        app_, state_, session_, generation(), [this](HistoryHandle& h, flow::FlowData& d) {
          d.recorded_audio = samples_;
          begin_entry(h, d, samples_, false, CaptureBackend::Raw,
                      CapturePolicy{.enhancement = true, .inputGain = 1.0f, .stage = "device"});
        });
  }
  std::uint64_t generation() {
    auto flow = state_.flow_controller.lock();
    return (*flow)->active->generation;
  }
  std::optional<EntryId> entry_id() {
    auto flow = state_.flow_controller.lock();
    return (*flow)->active->data()->history_entry_id;
  }
  std::optional<history::Run> session_run() {
    auto flow = state_.flow_controller.lock();
    return (*flow)->active->data()->history_run;
  }
  void update(const Update& u) { for_generation(app_, state_, session_, generation(), u); }
  HistoryEntry stored() {
    // Sends do not wait, so the read could otherwise come before the owner has handled the
    // commands.
    EXPECT_TRUE(state_.history.flush(30s));
    const auto id = entry_id();
    EXPECT_TRUE(id.has_value());
    // The missing id has already failed the test above; the empty entry only lets it go on without
    // dereferencing nothing.
    if (!id) return {};
    auto view = state_.history.entry(*id);
    EXPECT_TRUE(view.has_value());
    return view ? view->entry : HistoryEntry{};
  }
  // The id "r1" is the one new_run puts into the run's recognitionId, so the recognition and the
  // run belong together.
  static Recognition recognition() {
    Recognition r;
    r.id = "r1";
    r.origin = Origin::Live;
    r.status = RecognitionStatus::Ok;
    r.text = "привет";
    r.attempts = 1;
    return r;
  }

  LogCapture log_{"parlix_lib"};
  parlix::testing::TempDir dir_;
  // The order of these members matters: they are built from top to bottom, context_ needs assets_,
  // and app_ needs both context_ and state_.
  assets::EmbeddedAssets assets_;
  app_context::AppContext context_;
  AppState state_;
  shell::HeadlessApp app_;
  // 16000 samples are the one second of sound that a stored durationMs of 1000 stands for.
  std::shared_ptr<const std::vector<float>> samples_ =
      std::make_shared<const std::vector<float>>(16000, 0.1f);
  std::uint64_t session_ = 0;
  testing::RunningOwner owner_;
};

// Runs begin_entry twice in one session. The id must not change and the owner must list one item.
TEST_F(LiveDictation, ASecondStopOpensNoSecondEntry) {
  start_owner();
  start(scenarios::PipelineSource::Voice,
        flow::FlowSelectionSnapshot{.text = "не нужен",
                                    .appBundleId = "org.gnome.TextEditor",
                                    .appName = "Text Editor",
                                    .windowTitle = std::nullopt,
                                    .timestamp = 1'765'000'000'000});
  stop();
  const auto first = entry_id();
  stop();
  EXPECT_EQ(entry_id(), first);
  const HistoryEntry entry = stored();
  EXPECT_EQ(state_.history.list({})->items.size(), 1u);
  // Tells the early return in begin_entry from a second create that was sent and then refused.
  EXPECT_FALSE(log_.has("reason=duplicate"));
  // The snapshot's time is above 0, so it is used instead of the clock.
  EXPECT_EQ(entry.startedAtMs, 1'765'000'000'000);
  EXPECT_EQ(entry.app, (SourceApp{.name = "Text Editor", .bundleId = "org.gnome.TextEditor"}));
  EXPECT_EQ(entry.capture.backend, CaptureBackend::Raw);
  EXPECT_EQ(entry.capture.policy->stage, "device");
  EXPECT_EQ(entry.durationMs, 1000u);
  ASSERT_TRUE(entry.audio.has_value());
  // A voice scenario never stores the selection.
  EXPECT_EQ(entry.selection, std::nullopt);
}

// The é takes two bytes in UTF-8, so "héllo" is 6 bytes but 5 code points, and a count of bytes
// would fail here.
TEST_F(LiveDictation, ASelectionScenarioStoresTheTextAndItsLengthInCharacters) {
  start_owner();
  start(scenarios::PipelineSource::SelectedText,
        flow::FlowSelectionSnapshot{.text = "héllo",
                                    .appBundleId = std::nullopt,
                                    .appName = std::nullopt,
                                    .windowTitle = std::nullopt,
                                    .timestamp = 0});
  // Read before the stop, to give the entry's time a lower bound without a fixed clock.
  const auto before = stats_file::now_ms();
  stop();
  const HistoryEntry entry = stored();
  ASSERT_TRUE(entry.selection.has_value());
  EXPECT_EQ(entry.selection->text, "héllo");
  EXPECT_EQ(entry.selection->chars, 5u);
  // Without a snapshot time the entry starts when it stopped.
  EXPECT_EQ(entry.startedAtMs, entry.stoppedAtMs);
  EXPECT_GE(entry.stoppedAtMs, before);
}

TEST_F(LiveDictation, AnUpdateForAStaleGenerationIsSkipped) {
  start_owner();
  start(scenarios::PipelineSource::Voice);
  stop();
  // Remembered before the restart, so that it names a generation the session has left.
  const std::uint64_t old = generation();
  {
    // The block ends the lock before for_generation takes it again.
    auto flow = state_.flow_controller.lock();
    ASSERT_TRUE((*flow)->restart_generation(session_).has_value());
  }
  for_generation(app_, state_, session_, old, [](HistoryHandle& h, flow::FlowData& d) {
    send_recognition(h, d, recognition());
  });
  EXPECT_TRUE(log_.has(fmt::format(
      "[DEBUG][parlix_lib::history::live] [history] live update skipped: Flow generation is no "
      "longer active: expected #{}/{}",
      session_, old)));
  EXPECT_THAT(stored().recognitions, IsEmpty());
  // The same update with the current generation goes through, which shows that only the old number
  // caused the skip.
  update([](HistoryHandle& h, flow::FlowData& d) { send_recognition(h, d, recognition()); });
  ASSERT_EQ(stored().recognitions.size(), 1u);
  EXPECT_EQ(stored().recognitions[0].text, "привет");
}

// Follows one run through a call, an empty result and two restarts, comparing the stored run with
// the session's own.
TEST_F(LiveDictation, CallsJoinTheRunOnlyWhileItExistsAndAnEmptyResultLeavesItRunning) {
  start_owner();
  start(scenarios::PipelineSource::Voice);
  // The host is bound to the generation read here; nothing in this test restarts it, so it stays
  // valid throughout.
  flow::FlowHost host(app_, state_, session_, generation());
  // Before the entry and the run: nothing to join.
  host.on_call(call(1));
  stop();
  // There is an entry now but still no run, and a call does not create one.
  host.on_call(call(1));
  EXPECT_EQ(session_run(), std::nullopt);
  update([](HistoryHandle& h, flow::FlowData& d) { start_run(h, d, false); });
  // The only one of the three reported calls that finds a run, hence the single call in the stored
  // entry.
  host.on_call(call(1));
  update([](HistoryHandle& h, flow::FlowData& d) { send_empty_result(h, d); });

  const HistoryEntry entry = stored();
  ASSERT_EQ(entry.runs.size(), 1u);
  const history::Run& run = entry.runs[0];
  EXPECT_EQ(run.id, "u1");
  EXPECT_EQ(run.recognitionId, "r1");
  EXPECT_EQ(run.origin, Origin::Live);
  EXPECT_EQ(run.status, RunStatus::Empty);
  EXPECT_TRUE(run.durationMs.has_value());
  EXPECT_THAT(run.llm, ElementsAre(call(1)));
  ASSERT_TRUE(session_run().has_value());
  EXPECT_EQ(session_run()->status, RunStatus::Running);

  // A restart keeps the calls only when asked to.
  update([](HistoryHandle& h, flow::FlowData& d) { start_run(h, d, true); });
  // The session's run still held the call, so the restart sends it again under the same id and
  // replaces the empty status.
  EXPECT_THAT(stored().runs[0].llm, ElementsAre(call(1)));
  EXPECT_EQ(stored().runs[0].status, RunStatus::Running);
  update([](HistoryHandle& h, flow::FlowData& d) { start_run(h, d, false); });
  EXPECT_THAT(stored().runs[0].llm, IsEmpty());
  // start_run leaves attempts as it is, so the 2 is counted outside it; it is not 3, although the
  // run was started three times.
  EXPECT_EQ(stored().runs[0].attempts, 2u);
}

TEST_F(LiveDictation, AFailureWithoutACodeKeepsOnlyItsMessage) {
  start_owner();
  start(scenarios::PipelineSource::Voice);
  stop();
  update([](HistoryHandle& h, flow::FlowData& d) { start_run(h, d, false); });
  {
    // fail_run takes no lock itself, so the test holds the flow lock around the direct call.
    auto flow = state_.flow_controller.lock();
    fail_run(state_.history, *(*flow)->active->data_mut(), std::nullopt, "сеть недоступна");
  }
  const history::Run run = stored().runs.at(0);
  EXPECT_EQ(run.status, RunStatus::Failed);
  EXPECT_EQ(run.errorCode, std::nullopt);
  EXPECT_EQ(run.errorMessage, "сеть недоступна");
  EXPECT_TRUE(run.durationMs.has_value());
  // Unlike an empty result, a failure is written back to the session.
  EXPECT_EQ(session_run()->status, RunStatus::Failed);

  {
    auto flow = state_.flow_controller.lock();
    // A run that has already failed can fail again: the new code and message replace the old ones,
    // and the id stays, so there is still one run.
    fail_run(state_.history, *(*flow)->active->data_mut(), "output.failed", "не вставлено");
  }
  EXPECT_EQ(stored().runs.at(0).errorCode, "output.failed");
}

TEST_F(LiveDictation, WithoutAnEntryOrAScenarioNothingIsRecorded) {
  start_owner();
  start(scenarios::PipelineSource::Voice);
  // stop has not run, so there is no entry id. start_run returns before it touches history_run,
  // which is why that is still empty at the end.
  update([](HistoryHandle& h, flow::FlowData& d) {
    start_run(h, d, false);
    fail_run(h, d, "x", "y");
    send_recognition(h, d, recognition());
    EXPECT_EQ(current_run(d), std::nullopt);
    EXPECT_EQ(d.history_run, std::nullopt);
  });
  update([](HistoryHandle&, flow::FlowData& d) {
    d.active_scenario.reset();
    // The opposite case: with an id but no scenario, current_run passes its first check and ends
    // at new_run. The id is made up and belongs to no stored entry.
    d.history_entry_id = EntryId::compose(1'765'000'000'000, 1);
    EXPECT_EQ(new_run(d), std::nullopt);
    EXPECT_EQ(current_run(d), std::nullopt);
  });
  // Without the flush, an empty list could just mean that commands are still waiting.
  EXPECT_TRUE(state_.history.flush(30s));
  EXPECT_THAT(state_.history.list({})->items, IsEmpty());
}

TEST_F(LiveDictation, WithTheOwnerGoneTheDictationGoesOnWithOnlyDebugLines) {
  owner_.start_stopped(dir_ / "history");
  state_.history = owner_.handle;
  // Drops what the setup logged, so that the count below covers the dictation alone.
  log_.clear();
  start(scenarios::PipelineSource::Voice);
  flow::FlowHost host(app_, state_, session_, generation());
  stop();
  // The id is set although the create was dropped; the later senders therefore go on and each log
  // a line of their own.
  EXPECT_TRUE(entry_id().has_value());
  update([](HistoryHandle& h, flow::FlowData& d) { send_recognition(h, d, recognition()); });
  update([](HistoryHandle& h, flow::FlowData& d) { start_run(h, d, false); });
  host.on_call(call(1));
  update([](HistoryHandle& h, flow::FlowData& d) { send_empty_result(h, d); });
  {
    auto flow = state_.flow_controller.lock();
    fail_run(state_.history, *(*flow)->active->data_mut(), "llm.failed", "сбой");
  }
  // fail_run changes a copy that includes the calls and stores it back, so the reported call
  // outlives the failure.
  EXPECT_THAT(session_run()->llm, ElementsAre(call(1)));
  const auto lines = log_.lines();
  // The create, the recognition, the start, the empty result and the failure make five; the
  // reported call only joins the session's run and sends nothing.
  EXPECT_EQ(lines.size(), 5u);
  // Each also holds for an empty list, so the count above is what proves that the lines were
  // written.
  EXPECT_THAT(
      lines, Each(AllOf(HasSubstr("[DEBUG]"), HasSubstr("[history] owner gone, command dropped"))));
}

}  // namespace live_test
}  // namespace parlix::history::live
