/*
 * Checks how sessions, generations, operations and output claims replace and refuse one another,
 * by calling the controller synchronously and reading the state left behind. The fixture owns a
 * controller, and its helpers start a session and hand out references into it; tests then edit
 * that data directly to reach states that would otherwise need real recording or typing. The usual
 * path is start, claim, dispatch, completion check, with refusals identified by their exact error
 * text. Copies of an operation and stop tokens are taken before a step that replaces them, so
 * their cancellation can still be observed. The last tests cover segment joining, roster lookup
 * and the JSON forms.
 */
#include "flow/state.hpp"

#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "parlix_test_paths.hpp"
#include "support/golden.hpp"

// The state machine of the one dictation session, driven through the controller's methods as
// the flow tasks drive it while holding its lock. The view golden files are the command-result
// form the front end renders; PARLIX_UPDATE_GOLDEN=1 rewrites them after a deliberate change.
namespace parlix::flow {
namespace state_test {

using scenarios::PipelineOutput;
using scenarios::PipelineSource;
using scenarios::Scenario;
using scenarios::ScenarioKind;

const std::filesystem::path kTestData = PARLIX_FLOW_TESTDATA;

// Builds a voice scenario with exactly that many steps by repeating the default scenario's first
// one. With 3 the ids are polish-step-1 to polish-step-3; the default scenario must come with at
// least one step, since front() on an empty list is undefined.
Scenario voice_scenario_with_steps(std::size_t steps) {
  Scenario scenario = Scenario::voice_default("polish", "Причесать", "sparkles", "{{input}}");
  const scenarios::LlmStep step = scenario.pipeline.processors.front();
  scenario.pipeline.processors.resize(steps, step);
  // The repeated steps all carry the same id after the resize, so every one is renumbered, the
  // first included.
  for (std::size_t i = 0; i < steps; ++i) {
    scenario.pipeline.processors[i].id = "polish-step-" + std::to_string(i + 1);
  }
  return scenario;
}

// The timestamp is a constant because a clock value would make the golden views differ on each
// run. The window title stays absent, so it is written as null.
FlowSelectionSnapshot snapshot_of(std::string text) {
  return FlowSelectionSnapshot{std::move(text), "org.gnome.TextEditor", "Text Editor", std::nullopt,
                               1'765'000'000'000};
}

// Generation 1 matches a session that has just been started. Only the cancel token and the
// presence of the slot matter to these tests, so the channels keep their default values.
LiveStreamSlot live_slot(std::uint64_t session_id) {
  LiveStreamSlot slot;
  slot.session_id = session_id;
  slot.generation = 1;
  return slot;
}

// Public: the case tables change the session through it.
class Controller : public ::testing::Test {
 public:
  // Returns the new session's id. The result is dereferenced unchecked, so Idle must not be passed
  // here; the refusal of Idle is tested by calling start_session directly. Another call replaces
  // the session, so references obtained earlier from session() or data() must not be used
  // afterwards.
  std::uint64_t start(FlowPhase phase, std::optional<ScenarioKind> kind = ScenarioKind::Voice) {
    return *flow_.start_session(snapshot_of(""), phase, kind);
  }
  // Needs an active session: after clear_session, or before the first start, this would
  // dereference an empty optional.
  ActiveFlowSession& session() { return *flow_.active; }
  // Must not be called after a transition to idle, because data_mut() then returns null although
  // the session object still exists.
  FlowData& data() { return *session().data_mut(); }

  // A voice session running the second of its three steps on a transcript.
  std::uint64_t start_running_steps() {
    // The index counts from zero, so 1 of 3 is the second step. The spaces around the transcript
    // are deliberate: they show later that the bypass hands the text on untrimmed.
    const std::uint64_t id = start(FlowPhase::ScenarioRunning);
    data().active_scenario = voice_scenario_with_steps(3);
    data().processor_index = 1;
    data().processor_count = 3;
    data().transcript = "  сырой текст  ";
    return id;
  }

  // Googletest builds a new fixture for every test, so both counters begin at 0 and the first
  // session and the first claim each get number 1.
  FlowControllerState flow_;
};

// Uses a different phase, kind and selection for the second start, so that a value left over from
// the first session would show.
TEST_F(Controller, SessionsAreNumberedFromOneAndANewSessionCancelsTheOld) {
  EXPECT_EQ(start(FlowPhase::ScenarioSelect), 1U);
  EXPECT_EQ(session().generation, 1U);
  EXPECT_EQ(session().operation.id(), OperationId::flow(1));
  const OperationContext old_operation = session().operation;
  session().live_stream = live_slot(1);
  // The token outlives the slot. Destroying a stop_source does not request a stop, so the later
  // check proves that the slot was cancelled and not merely dropped.
  const std::stop_token old_live = session().live_stream->cancel.get_token();

  EXPECT_EQ(*flow_.start_session(snapshot_of("выделено"), FlowPhase::RecordingForScenario,
                                 ScenarioKind::Selection),
            2U);
  EXPECT_TRUE(old_operation.is_cancelled());
  EXPECT_TRUE(old_live.stop_requested());
  EXPECT_EQ(session().phase(), FlowPhase::RecordingForScenario);
  EXPECT_FALSE(session().operation.is_cancelled());
  EXPECT_EQ(data().snapshot.text, "выделено");
  EXPECT_EQ(data().scenario_kind, ScenarioKind::Selection);
  EXPECT_EQ(data().roster, PickerRoster{});
  EXPECT_EQ(data().processor_count, 0U);
}

// An unsigned counter at its maximum would wrap to 0 on a plain increment. Saturating means that
// two successive sessions share the maximum id, and the claim counter behaves the same way.
TEST_F(Controller, AnIdleStartIsRefusedAndTheCountersSaturate) {
  EXPECT_EQ(flow_.start_session({}, FlowPhase::Idle, std::nullopt).error(),
            "Idle is represented by the absence of an active flow session");
  EXPECT_FALSE(flow_.active);
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  flow_.session_counter = kMax;
  EXPECT_EQ(start(FlowPhase::ScenarioRunning), kMax);
  EXPECT_EQ(start(FlowPhase::ScenarioRunning), kMax);
  flow_.claim_counter = kMax;
  EXPECT_EQ(flow_.claim_output(kMax, "x", std::nullopt)->claim_id, kMax);
}

// The first claim takes id 1 and the refused second one uses up id 2, so the claim of the next
// session gets 3, which is the first id plus 2. The refusal must also leave the text already
// claimed in place.
TEST_F(Controller, ASecondClaimIsRefusedAndStillUsesAClaimId) {
  const std::uint64_t first = start(FlowPhase::ScenarioRunning);
  const auto claim = flow_.claim_output(first, "готово", 1);
  ASSERT_TRUE(claim) << claim.error();
  EXPECT_EQ(*claim, (OutputClaim{first, 1, 1}));
  EXPECT_EQ(session().phase(), FlowPhase::ScenarioRunning);
  EXPECT_EQ(flow_.view().resultText, "готово");

  EXPECT_EQ(flow_.claim_output(first, "ещё", std::nullopt).error(),
            "Rejected(OutputAlreadyClaimed)");
  EXPECT_EQ(flow_.view().resultText, "готово");

  const std::uint64_t second = start(FlowPhase::ScenarioRunning);
  EXPECT_EQ(flow_.claim_output(second, "другой", std::nullopt)->claim_id, claim->claim_id + 2);
}

// Once the output is dispatched the refusal has a different text than for output that is merely
// claimed, which lets a caller tell the two apart.
TEST_F(Controller, AClaimWhileTheOutputIsDeliveredIsRefusedAsDispatching) {
  const std::uint64_t id = start(FlowPhase::ScenarioRunning);
  const OutputClaim claim = *flow_.claim_output(id, "готово", std::nullopt);
  ASSERT_TRUE(flow_.begin_output_dispatch(claim, false));
  EXPECT_EQ(flow_.claim_output(id, "ещё", std::nullopt).error(), "Rejected(AlreadyDispatching)");
}

// Each call fails one check further along than the call before it, so the message shows which
// check came first.
TEST_F(Controller, AClaimIsCheckedInOrderAndARefusalLeavesTheStateAlone) {
  EXPECT_EQ(flow_.claim_output(std::nullopt, "x", std::nullopt).error(),
            "Flow session ID is required for output");
  EXPECT_EQ(flow_.claim_output(4, "x", std::nullopt).error(),
            "Flow session is no longer active for output claim: expected #4, but no active "
            "session remains");
  const std::uint64_t id = start(FlowPhase::TranscribingForScenario);
  EXPECT_EQ(flow_.claim_output(id + 1, "x", std::nullopt).error(),
            "Flow session is no longer active for output claim: expected #2, active #1");
  // Moves the session to generation 2, so the claim for generation 1 is stale. The phase is wrong
  // as well, but the generation is reported because it is checked earlier.
  ASSERT_TRUE(flow_.restart_generation(id));
  EXPECT_EQ(flow_.claim_output(id, "x", 1).error(),
            "Flow generation is no longer active for output claim");
  EXPECT_EQ(flow_.claim_counter, 0U) << "refused before a claim id was taken";

  // The session and generation checks pass here and only the phase is wrong. By then the claim
  // counter has advanced, so it goes from 0 to 1 even though no claim is handed out.
  EXPECT_EQ(flow_.claim_output(id, "x", std::nullopt).error(),
            "Flow output claim requires running scenario");
  EXPECT_EQ(flow_.claim_counter, 1U);
  EXPECT_EQ(session().phase(), FlowPhase::TranscribingForScenario);

  session().transition(FlowPhase::ScenarioRunning);
  // Without a generation the claim skips that check.
  EXPECT_EQ(flow_.claim_output(id, "x", std::nullopt)->generation, 2U);
}

TEST_F(Controller, DispatchIsRefusedOnceItStartedOrTheOperationWasCancelled) {
  const std::uint64_t id = start(FlowPhase::ScenarioRunning);
  const OutputClaim claim = *flow_.claim_output(id, "текст", std::nullopt);

  // The claim id is right and only the generation is wrong; the next call reverses that, so each
  // comparison is shown to work by itself.
  EXPECT_EQ(flow_.begin_output_dispatch(OutputClaim{id, 2, claim.claim_id}, true).error(),
            "Flow generation is no longer active for output dispatch");
  EXPECT_EQ(flow_.begin_output_dispatch(OutputClaim{id, 1, claim.claim_id + 1}, true).error(),
            "Flow output claim is no longer current");
  ASSERT_TRUE(flow_.begin_output_dispatch(claim, true));
  const auto& claimed = std::get<FlowState::OutputClaimed>(session().state.value);
  const auto* typing = std::get_if<OutputStatus::Typing>(&claimed.status.value);
  ASSERT_NE(typing, nullptr);
  EXPECT_FALSE(typing->progress);
  EXPECT_FALSE(typing->stop_requested);
  // A dispatch that has started cannot be started again, yet the claim stays current, because the
  // completion check ignores the status.
  EXPECT_EQ(flow_.begin_output_dispatch(claim, true).error(), "Rejected(AlreadyDispatching)");
  EXPECT_TRUE(flow_.ensure_output_claim_current(claim));

  // This start replaces the session, so the references taken above into its claimed state must not
  // be used from here on.
  const std::uint64_t other = start(FlowPhase::ScenarioRunning);
  const OutputClaim current = *flow_.claim_output(other, "текст", std::nullopt);
  // Cancelling between claim and dispatch has to win: the dispatch is refused and the status
  // remains Claimed, so no delivery is marked as begun.
  session().operation.cancel();
  EXPECT_EQ(flow_.begin_output_dispatch(current, false).error(),
            "operation.cancelled: Output cancelled");
  EXPECT_TRUE(std::holds_alternative<OutputStatus::Claimed>(
      std::get<FlowState::OutputClaimed>(session().state.value).status.value));
}

TEST_F(Controller, TheCompletionCheckFollowsTheCurrentClaim) {
  const std::uint64_t id = start(FlowPhase::ScenarioRunning);
  const OutputClaim claim = *flow_.claim_output(id, "текст", std::nullopt);
  ASSERT_TRUE(flow_.begin_output_dispatch(claim, false));
  EXPECT_TRUE(flow_.ensure_output_claim_current(claim));
  EXPECT_EQ(flow_.ensure_output_claim_current(OutputClaim{id, 1, claim.claim_id + 1}).error(),
            "Flow output claim is no longer current");
  EXPECT_EQ(flow_.ensure_output_claim_current(OutputClaim{id, 5, claim.claim_id}).error(),
            "Flow generation is no longer active for output completion");
  // Leaves the claimed state without changing the session or the generation. The claim itself no
  // longer exists, so the refusal names the claim and not the generation.
  session().transition(FlowPhase::ScenarioRunning);
  EXPECT_EQ(flow_.ensure_output_claim_current(claim).error(),
            "Flow output claim is no longer current");
  flow_.clear_session();
  EXPECT_EQ(flow_.ensure_output_claim_current(claim).error(),
            "Flow session is no longer active for output completion: expected #1, but no active "
            "session remains");
}

TEST_F(Controller, TypingStopActsOnlyWhileTheOutputIsBeingTyped) {
  const std::uint64_t id = start(FlowPhase::ScenarioRunning);
  const OutputClaim claim = *flow_.claim_output(id, "текст", std::nullopt);
  // The output is claimed but not yet being typed, so the request is declined and must not cancel
  // the operation as a side effect.
  EXPECT_FALSE(flow_.request_typing_stop(std::nullopt, true));
  EXPECT_FALSE(session().operation.is_cancelled());

  // The status is written directly because begin_output_dispatch refuses a second start, so one
  // session could not otherwise pass through both Dispatched and Typing.
  auto& claimed = std::get<FlowState::OutputClaimed>(session().state.value);
  claimed.status.value = OutputStatus::Dispatched{claim.claim_id};
  EXPECT_FALSE(flow_.request_typing_stop(std::nullopt, true));
  EXPECT_FALSE(session().operation.is_cancelled());

  claimed.status.value = OutputStatus::Typing{std::nullopt, claim.claim_id, false};
  EXPECT_FALSE(flow_.request_typing_stop(id + 1, true));
  EXPECT_FALSE(session().operation.is_cancelled());
  EXPECT_TRUE(flow_.request_typing_stop(id, true));
  EXPECT_TRUE(session().operation.is_cancelled());
  // A request with false still answers true while typing, but cannot withdraw the earlier stop:
  // the flag is or-ed, and true or false stays true.
  EXPECT_TRUE(flow_.request_typing_stop(std::nullopt, false));
  EXPECT_TRUE(std::get<OutputStatus::Typing>(claimed.status.value).stop_requested);
}

TEST_F(Controller, TheBypassIsAvailableOnlyWhileVoiceStepsRunOnATranscript) {
  struct Case {
    std::string name;
    std::function<void(Controller&)> change;
    bool available;
  };
  // The first row leaves the running session as it is, and each later row spoils one condition of
  // it. An index of 3 with a count of 3 means that no step is still ahead. The blank transcript
  // includes a no-break space, so a check for ASCII spaces alone would not be enough.
  const std::vector<Case> cases = {
      {"running steps", [](Controller&) {}, true},
      {"selection kind", [](Controller& c) { c.data().scenario_kind = ScenarioKind::Selection; },
       false},
      {"selected-text source",
       [](Controller& c) {
         // The source belongs to the scenario's pipeline and is separate from the session's
         // scenario kind, which the row above changes; either one rules out the bypass.
         c.data().active_scenario->pipeline.source = PipelineSource::SelectedText;
       },
       false},
      {"clipboard output",
       [](Controller& c) { c.data().active_scenario->pipeline.output = PipelineOutput::Clipboard; },
       false},
      {"no steps", [](Controller& c) { c.data().active_scenario->pipeline.processors.clear(); },
       false},
      {"no scenario", [](Controller& c) { c.data().active_scenario.reset(); }, false},
      {"no step running", [](Controller& c) { c.data().processor_index.reset(); }, false},
      {"index equal to count", [](Controller& c) { c.data().processor_index = 3; }, false},
      {"blank transcript", [](Controller& c) { c.data().transcript = " \t\u00a0"; }, false},
      {"no transcript", [](Controller& c) { c.data().transcript.reset(); }, false},
      {"cancelled operation", [](Controller& c) { c.session().operation.cancel(); }, false},
      {"output claimed",
       [](Controller& c) { (void)c.flow_.claim_output(c.session().session_id, "x", 1); }, false},
      {"transcribing",
       [](Controller& c) { c.session().transition(FlowPhase::TranscribingForScenario); }, false},
  };
  for (const auto& c : cases) {
    // Every row needs its own session, since both the change and a successful bypass alter it.
    // Each new session is at generation 1, so the claim below is never refused for a stale
    // generation.
    const std::uint64_t id = start_running_steps();
    c.change(*this);
    // The view and the claim have to agree: the front end offers the action from this flag, and
    // the controller decides again when the claim is made.
    EXPECT_EQ(flow_.view().insertUnprocessedAvailable, c.available) << c.name;
    const auto bypass = flow_.try_claim_unprocessed_voice_insert(id, 1);
    if (c.available) {
      EXPECT_TRUE(bypass) << c.name;
    } else {
      EXPECT_EQ(bypass.error(), "Raw voice insert is not available for bypass") << c.name;
    }
  }
}

TEST_F(Controller, AfterTheBypassEveryCheckRefusesTheOldGeneration) {
  const std::uint64_t id = start_running_steps();
  // Both flags start as false in an empty record, so finding them true afterwards shows that the
  // bypass set them.
  data().usage = FlowUsage{};
  const OperationContext steps = session().operation;
  const std::uint64_t claims_before = flow_.claim_counter;
  // Neither this refusal nor the next uses a claim id, which is why the successful bypass gets
  // exactly claims_before + 1.
  EXPECT_EQ(flow_.try_claim_unprocessed_voice_insert(id, 2).error(),
            "Flow generation is no longer active for bypass claim");
  EXPECT_EQ(flow_.try_claim_unprocessed_voice_insert(id + 1, 1).error(),
            "Flow session is no longer active for unprocessed voice insert claim: expected #2, "
            "active #1");

  const auto bypass = flow_.try_claim_unprocessed_voice_insert(id, 1);
  ASSERT_TRUE(bypass) << bypass.error();
  EXPECT_EQ(*bypass, (BypassClaim{"  сырой текст  ", id, 2, claims_before + 1}));
  EXPECT_TRUE(steps.is_cancelled());
  EXPECT_FALSE(session().operation.is_cancelled());
  // The operation is a new one that is not cancelled, but it keeps the same id, because the id
  // derives from the session and not from the generation.
  EXPECT_EQ(session().operation.id(), OperationId::flow(id));
  EXPECT_TRUE(data().usage->started);
  EXPECT_TRUE(data().usage->user_bypassed_processing);

  const FlowView view = flow_.view();
  EXPECT_EQ(view.phase, FlowPhase::ScenarioRunning);
  EXPECT_EQ(view.resultText, "  сырой текст  ");
  EXPECT_FALSE(view.insertUnprocessedAvailable);

  // What the old generation's steps bring back is refused everywhere.
  EXPECT_EQ(flow_.claim_output(id, "обработано", 1).error(),
            "Flow generation is no longer active for output claim");
  // The claim id passed here is the current one, so only the old generation can cause the refusal.
  // The completion check below is called in the same way.
  EXPECT_EQ(flow_.begin_output_dispatch(OutputClaim{id, 1, bypass->claim_id}, false).error(),
            "Flow generation is no longer active for output dispatch");
  EXPECT_EQ(flow_.ensure_output_claim_current(OutputClaim{id, 1, bypass->claim_id}).error(),
            "Flow generation is no longer active for output completion");
  EXPECT_EQ(flow_.try_claim_unprocessed_voice_insert(id, 1).error(),
            "Flow generation is no longer active for bypass claim");
  EXPECT_FALSE(flow_.set_live_segments(id, 1, {"x"}));
  // The bypass's own claim goes on.
  EXPECT_TRUE(flow_.begin_output_dispatch(OutputClaim{id, 2, bypass->claim_id}, false));
}

TEST_F(Controller, ARetryStartsAGenerationWithAFreshOperationAndNoLiveState) {
  EXPECT_EQ(flow_.restart_generation(1).error(),
            "Flow session is no longer active for retry: expected #1, but no active session "
            "remains");
  const std::uint64_t id = start(FlowPhase::TranscribingForScenario);
  session().live_stream = live_slot(id);
  const std::stop_token live = session().live_stream->cancel.get_token();
  data().live_segments = {"раз"};
  data().transcribe_progress = msg::TranscribeProgress{1, 2};
  const OperationContext old = session().operation;

  // The generation goes from 1 to 2 under the same session id. Copies of the old operation see the
  // cancellation, while work started afterwards uses the fresh one.
  EXPECT_EQ(*flow_.restart_generation(id), 2U);
  EXPECT_TRUE(old.is_cancelled());
  EXPECT_FALSE(session().operation.is_cancelled());
  EXPECT_TRUE(live.stop_requested());
  EXPECT_FALSE(session().live_stream);
  EXPECT_TRUE(data().live_segments.empty());
  EXPECT_FALSE(data().transcribe_progress);
  // The restart leaves the phase alone, so a caller that retries has to move the session to the
  // right phase itself.
  EXPECT_EQ(session().phase(), FlowPhase::TranscribingForScenario);
}

TEST_F(Controller, TranscribingKeepsTheLiveStreamAndItsTextEveryOtherPhaseDropsIt) {
  const std::uint64_t id = start(FlowPhase::RecordingForScenario);
  session().live_stream = live_slot(id);
  const std::stop_token live = session().live_stream->cancel.get_token();
  // The first call stores the segments and the second finds them equal, so it answers false and
  // reports no change. The third names generation 2 while the session is at 1 and is ignored.
  EXPECT_TRUE(flow_.set_live_segments(id, 1, {"привет", "мир"}));
  EXPECT_FALSE(flow_.set_live_segments(id, 1, {"привет", "мир"}));
  EXPECT_FALSE(flow_.set_live_segments(id, 2, {"другая"}));
  data().transcribe_progress = msg::TranscribeProgress{1, 2};

  session().transition(FlowPhase::TranscribingForScenario);
  EXPECT_TRUE(session().live_stream);
  EXPECT_FALSE(live.stop_requested());
  // Progress from before the transition is cleared even though the live stream and its text are
  // kept.
  EXPECT_FALSE(data().transcribe_progress);
  EXPECT_EQ(flow_.view().partialTranscription, "привет мир");

  session().transition(FlowPhase::ScenarioRunning);
  EXPECT_FALSE(session().live_stream);
  EXPECT_TRUE(live.stop_requested());
  EXPECT_EQ(flow_.view().partialTranscription, std::nullopt);
  // The generation is still 1, so this late result is refused because of the phase: segments are
  // stored only while recording or transcribing.
  EXPECT_FALSE(flow_.set_live_segments(id, 1, {"поздно"}));
}

TEST_F(Controller, TowardErrorOnlyTheLiveStreamGoesAndTowardIdleTheDataGoes) {
  const std::uint64_t id = start(FlowPhase::RecordingForScenario);
  session().live_stream = live_slot(id);
  // An error state needs a checkpoint and an error, which a bare transition does not have, so the
  // phase stays at recording and only the live stream is dropped.
  session().transition(FlowPhase::Error);
  EXPECT_EQ(session().phase(), FlowPhase::RecordingForScenario);
  EXPECT_FALSE(session().live_stream);
  // The session object remains in the controller, now without data. This is why data() is called
  // on the session here, and not through the fixture's helper, which would dereference null.
  session().transition(FlowPhase::Idle);
  EXPECT_EQ(session().phase(), FlowPhase::Idle);
  EXPECT_EQ(session().data(), nullptr);
}

// A retry needs what was already obtained, so the transcript survives the failure, while the live
// segments are cleared together with the live stream.
TEST_F(Controller, AFailureKeepsTheDataAndTheOperation) {
  const std::uint64_t id = start(FlowPhase::TranscribingForScenario);
  session().live_stream = live_slot(id);
  data().live_segments = {"раз"};
  data().transcript = "текст";
  session().fail(FlowCheckpoint{FlowCheckpoint::Audio{}}, FlowError{"сбой", "stt.failed", true});
  EXPECT_EQ(session().phase(), FlowPhase::Error);
  EXPECT_FALSE(session().live_stream);
  EXPECT_TRUE(data().live_segments.empty());
  EXPECT_EQ(data().transcript, "текст");
  EXPECT_FALSE(session().operation.is_cancelled());
}

TEST(LiveSegments, BlankSegmentsAreLeftOutOfTheJoinedText) {
  struct Case {
    std::vector<std::string> segments;
    std::string joined;
  };
  // Segments are dropped when blank but are not trimmed: the first row joins a word with a leading
  // space and one with a trailing space, and both outer spaces remain. The ideographic space in
  // the second row counts as blank too.
  const std::vector<Case> cases = {
      {{"  ", " раз", "", "два "}, " раз два "},
      {{"", " ", "\t\u3000"}, ""},
      {{}, ""},
      {{"один"}, "один"},
  };
  for (const auto& c : cases) EXPECT_EQ(join_live_segments(c.segments), c.joined);
}

TEST(PickerRosterItems, FindTheFirstItemOfAnId) {
  // The id a occurs at positions 0 and 2, and the lookup must give 0.
  PickerRoster roster{3, {{"a", "A", "i", true}, {"b", "B", "i", false}, {"a", "A2", "i", true}}};
  EXPECT_EQ(roster.position_of("a"), 0U);
  EXPECT_EQ(roster.position_of("b"), 1U);
  EXPECT_EQ(roster.position_of("c"), std::nullopt);
  EXPECT_TRUE(roster.contains("b"));
  EXPECT_FALSE(roster.contains(""));
  const Scenario s = Scenario::voice_default("id", "Заголовок", "mic", "{{input}}");
  EXPECT_EQ(RosterItem::from(s), (RosterItem{"id", "Заголовок", "mic", true}));
}

TEST(SelectionSnapshot, KeepsItsKeyOrderAndWritesAbsentValuesAsNull) {
  // An application name that is present but empty stays an empty string, whereas an absent one
  // becomes null. The selected text keeps its outer spaces.
  EXPECT_EQ(json::dump_compact(
                to_json(FlowSelectionSnapshot{"  выделено ", std::nullopt, "", std::nullopt, 17})),
            R"({"text":"  выделено ","appBundleId":null,"appName":"","windowTitle":null,)"
            R"("timestamp":17})");
}

// ---- Views --------------------------------------------------------------------------------

std::string pretty(const FlowView& view) { return json::dump_pretty(to_json(view)).value() + "\n"; }

// The sessions here are numbered 1 to 4 in the order they are started, and the view carries that
// number. Adding or moving a start therefore changes the golden files that come after it.
TEST_F(Controller, TheViewsKeepTheirWrittenOrder) {
  parlix::testing::expect_golden(kTestData / "view_idle.json", pretty(flow_.view()));

  start(FlowPhase::ScenarioSelect);
  data().roster = PickerRoster{
      4,
      {{"voice-assistant", "Ассистент", "mic", true}, {"polish", "Причесать", "sparkles", false}}};
  data().scenario_id = "polish";
  parlix::testing::expect_golden(kTestData / "view_picker.json", pretty(flow_.view()));

  const std::uint64_t recording = start(FlowPhase::RecordingForScenario);
  data().active_scenario = voice_scenario_with_steps(1);
  data().scenario_id = "polish";
  data().capture_ready = true;
  // The middle segment is blank, so the partial transcription joins just the other two with a
  // single space.
  ASSERT_TRUE(flow_.set_live_segments(recording, 1, {"сегодня", " ", "хорошая погода"}));
  parlix::testing::expect_golden(kTestData / "view_recording.json", pretty(flow_.view()));

  const std::uint64_t typing = start_running_steps();
  // An index equal to the count of 3 stands for steps that have all finished, which is the point
  // at which a result is claimed.
  data().processor_index = 3;
  const OutputClaim claim = *flow_.claim_output(typing, "Сегодня хорошая погода.", 1);
  ASSERT_TRUE(flow_.begin_output_dispatch(claim, true));
  // Progress is absent when typing starts, so it is filled in by hand. The total of 23 is the
  // number of characters in the claimed sentence, not its length in UTF-8 bytes.
  std::get<OutputStatus::Typing>(
      std::get<FlowState::OutputClaimed>(session().state.value).status.value)
      .progress = TypingProgress{5, 23};
  parlix::testing::expect_golden(kTestData / "view_typing.json", pretty(flow_.view()));

  start(FlowPhase::ScenarioSelect, ScenarioKind::Selection);
  data().snapshot = snapshot_of("выделенный текст");
  data().roster = PickerRoster{6, {{"fix-grammar", "Исправить", "check", true}}};
  data().scenario_id = "fix-grammar";
  data().active_scenario =
      Scenario::selection_default("fix-grammar", "Исправить", "check", "{{text}}");
  // The message is itself JSON text, so its quotes have to appear escaped inside the written view,
  // while the code is also carried in a field of its own.
  session().fail(
      FlowCheckpoint{FlowCheckpoint::Input{"выделенный текст"}},
      FlowError{R"({"code":"llm.http_error","fallback":"HTTP 500"})", "llm.http_error", true});
  parlix::testing::expect_golden(kTestData / "view_error.json", pretty(flow_.view()));
}

}  // namespace state_test
}  // namespace parlix::flow
