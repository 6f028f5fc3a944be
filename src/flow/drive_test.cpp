/*
 * Runs stopped dictations through the drive task and checks what remains afterwards: the session's
 * phase, the capture, the clipboard, the typed keys, the emitted events and the history entry.
 * Most tests put a session into a phase through the fixture, adjust its data, then call
 * `drive_flow` directly with generation 1, so everything can be inspected once the call returns.
 * Others act in the middle of a delivery through hooks on the key and paste doubles, or finish or
 * bypass the session without the task. The fixture's state and doubles carry over between the rows
 * of a table, so the loops clear events and leftover sessions themselves.
 */
#include "flow/drive.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "adapters/testing/doubles.hpp"
#include "app_state.hpp"
#include "flow/capture.hpp"
#include "flow/host.hpp"
#include "flow/output.hpp"
#include "flow/session.hpp"
#include "flow/testing/drive_fixture.hpp"
#include "history/test_entries.hpp"
#include "history/test_owner.hpp"
#include "platform/keyboard/scripted_typing.hpp"
#include "recording/start.hpp"
#include "recording_stats/recording_stats.hpp"
#include "scenario_runner/test_support.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"

// The drive task on a real flow controller and a capture on the scripted microphone, delivering
// into the platform and clipboard doubles through scripted typing keys. No speech model is
// configured, so a recording that reaches the worker fails its transcription.
namespace parlix::flow {
namespace drive_test {

using adapters::testing::FakePlatform;
using adapters::testing::RecordingTextOutput;
using parlix::testing::LogCapture;
using testing::DriveFlow;
using testing::payload;
using testing::voice_scenario;

// Finding no speech counts as success: the task returns a value, the session ends and a notice
// goes out, with no error state to retry from. The capture and the microphone must be released
// here as well, since this path ends before any transcription.
TEST_F(DriveFlow, ARecordingWithNothingToTranscribeEndsWithTheNoSpeechNotice) {
  struct Case {
    std::vector<float> samples;
    std::string reason;
  };
  // The second row is one sample short of the minimum: 2399 samples at 0.3 are refused for length
  // although they are loud. The third has the 2400 samples needed but a level of 0.00009, so it
  // passes the length check and is refused as silent.
  const std::vector<Case> cases = {{{}, "no audio captured"},
                                   {std::vector<float>(2399, 0.3F), "too short"},
                                   {std::vector<float>(2400, 0.00009F), "silent"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    // Each row expects exactly one notice, so the notice of the row before has to go first.
    app_.events().clear();
    LogCapture logs(std::string(LOG_TARGET), logging::Level::Info);
    const std::uint64_t id = record(c.samples);
    ASSERT_TRUE(drive_flow(app_, state_, id, 1));
    EXPECT_TRUE(logs.has("stop_and_transcribe: " + c.reason +
                         " — returning empty transcript (idle) after"));
    EXPECT_TRUE(
        logs.has("transcribe_flow_scenario_recording: empty transcript — returning to idle"));
    EXPECT_FALSE(logs.has("stop_and_transcribe: done"));
    EXPECT_FALSE(session_active());
    EXPECT_FALSE(capture_running());
    EXPECT_EQ(microphone_owner(), std::nullopt);
    const auto notices = app_.events().emitted("flow-notice");
    ASSERT_EQ(notices.size(), 1U);
    // The payload's error is itself a string of JSON, so it is parsed a second time to reach the
    // code.
    EXPECT_EQ(nlohmann::json::parse(payload(notices[0]).at("error").get<std::string>()).at("code"),
              "recording.no_speech");
  }
}

// At 2400 samples the recording is just long enough, so it reaches the worker and fails there. The
// failure must not cost the user the recording: the samples stay in the session and the checkpoint
// is the audio, so a retry needs no new dictation. The capture and the statistics session are over
// all the same.
TEST_F(DriveFlow, ARecordingLongEnoughIsKeptWithItsHistoryEntryAndTranscribed) {
  LogCapture logs(std::string(LOG_TARGET), logging::Level::Info);
  const std::uint64_t id = record(std::vector<float>(2400, 0.3F));
  EXPECT_FALSE(drive_flow(app_, state_, id, 1));
  EXPECT_TRUE(logs.has("stop_and_transcribe: failed stop_to_text_ms="));
  with_session([](ActiveFlowSession& s) {
    ASSERT_EQ(s.phase(), FlowPhase::Error);
    const auto& error = std::get<FlowState::Error>(s.state.value);
    EXPECT_TRUE(std::holds_alternative<FlowCheckpoint::Audio>(error.checkpoint.value));
    ASSERT_TRUE(s.data()->recorded_audio);
    EXPECT_EQ(s.data()->recorded_audio->size(), 2400U);
    EXPECT_TRUE(s.data()->history_entry_id);
  });
  EXPECT_FALSE(capture_running());
  EXPECT_EQ(recording_stats::current_session(), std::nullopt);
}

TEST_F(DriveFlow, WithoutAStatisticsTokenTheCaptureIsStillStoppedAndReleased) {
  // 4000 samples are well above the 2400 minimum, so the length cannot be what fails here. The
  // statistics token is taken out while the capture is still running.
  const std::uint64_t id = record(std::vector<float>(4000, 0.3F));
  (void)std::exchange(**state_.recording_stats_session.lock(), std::nullopt);
  EXPECT_FALSE(drive_flow(app_, state_, id, 1));
  with_session([](ActiveFlowSession& s) {
    ASSERT_EQ(s.phase(), FlowPhase::Error);
    EXPECT_EQ(std::get<FlowState::Error>(s.state.value).error.message,
              "recording stats session is missing");
  });
  EXPECT_FALSE(capture_running());
  // The capture's owner, the microphone's owner, the starting flag and the open stream are
  // separate pieces of state, so each is checked on its own after the early failure.
  EXPECT_EQ(**state_.capture_owner.lock(), std::nullopt);
  EXPECT_EQ(microphone_owner(), std::nullopt);
  EXPECT_FALSE(**state_.capture_starting.lock());
  EXPECT_EQ(live_streams(), 0U);
}

// Audio already kept in the session takes precedence over the live capture. The capture here holds
// 100 samples and the session 3200, so the count in the log tells which of them was used.
TEST_F(DriveFlow, ARetryFromTheKeptRecordingLeavesTheCaptureAlone) {
  LogCapture logs(std::string(LOG_TARGET), logging::Level::Info);
  const std::uint64_t id = record(std::vector<float>(100, 0.3F));
  with_session([](ActiveFlowSession& s) {
    s.data_mut()->recorded_audio = std::make_shared<const std::vector<float>>(3200, 0.2F);
  });
  EXPECT_FALSE(drive_flow(app_, state_, id, 1));
  EXPECT_TRUE(logs.has("transcribe: retry from recorded audio (3200 samples)"));
  EXPECT_FALSE(logs.has("stop_and_transcribe"));
  // The retry did not start this capture, so it neither stops it nor takes its statistics token.
  EXPECT_TRUE(capture_running());
  EXPECT_TRUE((*state_.recording_stats_session.lock())->has_value());
}

// A stored `result_text` sends the task straight to delivery. The pipeline has an LLM step, yet
// the kept text arrives unchanged.
TEST_F(DriveFlow, ARetryFromTheOutputDeliversTheKeptTextWithoutChecksOrSteps) {
  scenarios::Scenario scenario = voice_scenario();
  scenario.pipeline.processors.push_back(scenario_runner::testing::llm_step("{{input}}", "gone"));
  const std::uint64_t id = start(FlowPhase::ScenarioRunning, scenario);
  with_session([](ActiveFlowSession& s) { s.data_mut()->result_text = "готовый текст"; });
  ASSERT_TRUE(drive_flow(app_, state_, id, 1));
  EXPECT_EQ(output_->written(), std::vector<std::string>{"готовый текст"});
  // The order matters: the text is put on the clipboard, pasted, and only then is the former
  // content restored. Restoring before the paste would insert the old content.
  EXPECT_EQ(output_->calls(),
            (std::vector<RecordingTextOutput::Call>{
                RecordingTextOutput::Call::WriteClipboardGuarded, RecordingTextOutput::Call::Paste,
                RecordingTextOutput::Call::RestoreClipboard}));
  EXPECT_FALSE(session_active());
}

// A selection of spaces and a line break counts as no selection. `drive_flow` still returns a
// value here, and the failure is carried by the session's error state, whose checkpoint is the
// input.
TEST_F(DriveFlow, ASelectionScenarioWithoutASelectionFails) {
  const std::uint64_t id = start(
      FlowPhase::ScenarioRunning,
      voice_scenario(scenarios::PipelineOutput::Insert, scenarios::PipelineSource::SelectedText),
      "  \n");
  ASSERT_TRUE(drive_flow(app_, state_, id, 1));
  with_session([](ActiveFlowSession& s) {
    ASSERT_EQ(s.phase(), FlowPhase::Error);
    const auto& error = std::get<FlowState::Error>(s.state.value);
    EXPECT_EQ(error.error.code, "scenario.selection_required");
    EXPECT_TRUE(std::holds_alternative<FlowCheckpoint::Input>(error.checkpoint.value));
  });
}

// Without trust the two ways of inserting part. A paste falls back to leaving the text on the
// clipboard, reports that and ends the session. Typing has no such fallback: it leaves the
// clipboard as it was, sends no notification and keeps the session in its error phase.
TEST_F(DriveFlow, EachWayOfDeliveryEndsWithItsOutcome) {
  struct Case {
    std::string name;
    bool typing = false;
    bool trusted = true;
    scenarios::PipelineOutput output = scenarios::PipelineOutput::Insert;
    // The notification's outcome and error code; none without a notification.
    std::optional<std::string> notified;
    // A notification may come without a code, as for the clipboard output, where it reports a
    // plain outcome. The error field is then left unchecked.
    std::optional<std::string> code;
    // Left on the clipboard; typed through the keys.
    std::string clipboard;
    std::u32string typed;
    // True when the delivery failed and the session stays, holding the text for a retry.
    bool session_left = false;
  };
  const std::vector<Case> cases = {
      {"paste", false, true, scenarios::PipelineOutput::Insert, std::nullopt, std::nullopt,
       "before", U"", false},
      {"paste without trust", false, false, scenarios::PipelineOutput::Insert, "clipboard_fallback",
       "permission.accessibility_missing", "привет", U"", false},
      {"clipboard output", false, true, scenarios::PipelineOutput::Clipboard, "clipboard",
       std::nullopt, "привет", U"", false},
      {"typing", true, true, scenarios::PipelineOutput::Insert, std::nullopt, std::nullopt,
       "before", U"привет", false},
      {"typing without trust", true, false, scenarios::PipelineOutput::Insert, std::nullopt,
       std::nullopt, "before", U"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app_.events().clear();
    seams_.log->clear();
    // The seeded content tells the outcomes apart: "before" at the end means the clipboard was
    // restored or not touched, "привет" means the text was left there.
    output_->set_clipboard("before");
    platform_->set_trusted(c.trusted);
    // Typed text adds up in the keys double, so each row gets a new one. The state must be given
    // the same object, or the row would check keys that nothing types into.
    keys_ = std::make_shared<platform::keyboard::ScriptedTypingKeys>();
    state_.typing_keys = keys_;
    use_settings([&](settings::Settings& s) { s.typing_delivery = c.typing; });
    ASSERT_TRUE(deliver("привет", voice_scenario(c.output)));
    const auto sent = notifications();
    if (c.notified) {
      ASSERT_EQ(sent.size(), 1U);
      EXPECT_EQ(sent[0].at("outcome"), *c.notified);
      if (c.code) {
        EXPECT_EQ(nlohmann::json::parse(sent[0].at("error").get<std::string>()).at("code"),
                  *c.code);
      }
    } else {
      EXPECT_TRUE(sent.empty());
    }
    EXPECT_EQ(output_->clipboard(), c.clipboard);
    EXPECT_EQ(keys_->typed(), c.typed);
    EXPECT_EQ(session_active(), c.session_left);
    if (c.session_left) {
      with_session([](ActiveFlowSession& s) {
        ASSERT_EQ(s.phase(), FlowPhase::Error);
        const auto& error = std::get<FlowState::Error>(s.state.value);
        EXPECT_EQ(error.error.code, "permission.accessibility_missing_typing");
        // The checkpoint carries the finished text itself, so a retry can deliver it without
        // running the steps again.
        EXPECT_EQ(error.checkpoint, FlowCheckpoint{FlowCheckpoint::Output{"привет"}});
        EXPECT_EQ(s.data()->result_text, "привет");
      });
      (void)clear_flow_session(state_, std::nullopt);
    }
    // The last call logged after a completed typing must hide the bar, or it would stay on screen
    // with no session behind it.
    if (c.typing && c.trusted) {
      EXPECT_EQ(seams_.log->calls().back(), "hide");
    }
  }
}

// For the 12 characters typed here the counts published are 0, 5, 10 and 12: the start, each
// multiple of five, and the end even though 12 is not a multiple.
TEST_F(DriveFlow, TypingProgressIsPublishedAtZeroEveryFifthAndTheEnd) {
  use_settings([](settings::Settings& s) { s.typing_delivery = true; });
  ASSERT_TRUE(deliver("abcdefghijkl"));
  std::vector<std::uint64_t> typed;
  for (const auto& e : app_.events().emitted("flow-changed")) {
    const auto view = payload(e);
    // The same event is also emitted for other changes of the session. Views outside typing have
    // no progress object, and a count repeated in successive views is recorded once.
    if (view.at("typingProgress").is_object()) {
      const std::uint64_t n = view.at("typingProgress").at("typed");
      if (typed.empty() || typed.back() != n) typed.push_back(n);
    }
  }
  EXPECT_EQ(typed, (std::vector<std::uint64_t>{0, 5, 10, 12}));
  EXPECT_EQ(keys_->typed(), U"abcdefghijkl");
  // The first progress shows the bar over the typing; the typed end hides it.
  const auto calls = seams_.log->calls();
  const auto shown = std::find(calls.begin(), calls.end(), "show after delivery");
  ASSERT_NE(shown, calls.end());
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "show after delivery"), 1);
  // The search starts at the show call, so a hide logged before the bar appeared does not satisfy
  // it.
  EXPECT_NE(std::find(shown, calls.end(), "hide"), calls.end());
}

// Progress belongs to one output claim. A report under another claim is ignored without an error,
// so a late report from an old delivery cannot change what the current one shows.
TEST_F(DriveFlow, TypingProgressEmitsOnlyWhenItChangesUnderTheCurrentClaim) {
  const std::uint64_t id = start(FlowPhase::ScenarioRunning, voice_scenario());
  auto claim = claim_flow_output(state_, id, "0123456789", 1);
  ASSERT_TRUE(claim) << claim.error();
  ASSERT_TRUE(begin_flow_output_typing(state_, *claim));
  // Same session and generation, but the next claim id: only the claim tells this one from the
  // current claim.
  const OutputClaim stale{claim->session_id, claim->generation, claim->claim_id + 1};
  struct Step {
    OutputClaim claim;
    std::uint64_t typed;
    std::size_t emitted;
  };
  // Cleared once before the loop, so `emitted` in the steps is a running total and not a count per
  // step.
  app_.events().clear();
  // Typed 5 emits the first event, 5 again emits nothing, and 6 brings the total to 2. The stale
  // claim's 7 succeeds but emits nothing, so the last event still says 6.
  for (const Step& step :
       {Step{*claim, 5, 1}, Step{*claim, 5, 1}, Step{*claim, 6, 2}, Step{stale, 7, 2}}) {
    SCOPED_TRACE(step.typed);
    ASSERT_TRUE(set_flow_typing_progress(app_, state_, step.claim, step.typed, 10));
    EXPECT_EQ(app_.events().emitted("flow-changed").size(), step.emitted);
  }
  EXPECT_EQ(payload(app_.events().emitted("flow-changed").back()).at("typingProgress").at("typed"),
            6);
}

// A finish requested in the middle of typing returns at once with success, but the delivery itself
// ends the session. That way the notification can state how many characters really went out.
TEST_F(DriveFlow, FinishingDuringTypingOnlyStopsItAndTheTypingReportsTheCount) {
  use_settings([](settings::Settings& s) { s.typing_delivery = true; });
  std::optional<std::expected<void, std::string>> finished;
  keys_->on_post([&](const std::vector<platform::keyboard::UnicodeKeyEvent>& posted) {
    // Each character is posted as two key events, so six events mean that "012" has been typed.
    // The hook may run again after that, and the check on `finished` keeps the request to a single
    // one.
    if (posted.size() == 6 && !finished) {
      finished = window::finish_flow_session(
          app_, state_, std::nullopt, scenario_usage_stats::ScenarioUsageOutcome::Cancelled, true);
    }
  });
  ASSERT_TRUE(deliver("0123456789"));
  ASSERT_TRUE(finished);
  EXPECT_TRUE(*finished);
  EXPECT_EQ(keys_->typed(), U"012");
  const auto sent = notifications();
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0].at("outcome"), "typing_stopped");
  // The counts are strings in the error's parameters, not numbers: 3 of the 10 characters were
  // typed.
  EXPECT_EQ(nlohmann::json::parse(sent[0].at("error").get<std::string>()).at("params"),
            (nlohmann::json{{"typed", "3"}, {"total", "10"}}));
  EXPECT_FALSE(session_active());
}

// Unlike typing, a paste cannot be stopped halfway. The finish called from inside the paste is
// refused, and the delivery carries on to its normal end.
TEST_F(DriveFlow, FinishingDuringAPasteIsRefused) {
  adapters::testing::FakeClipboard clipboard;
  // The system text output replaces the recording double so that the paste goes through the
  // platform double, whose hook calls the finish at that very moment.
  state_.text_output = std::make_shared<adapters::SystemTextOutput>(clipboard, *platform_);
  std::optional<std::expected<void, std::string>> finished;
  platform_->on_paste([&] {
    finished = window::finish_flow_session(
        app_, state_, std::nullopt, scenario_usage_stats::ScenarioUsageOutcome::Cancelled, true);
  });
  ASSERT_TRUE(deliver("привет"));
  ASSERT_TRUE(finished);
  EXPECT_EQ(*finished, std::unexpected(std::string("Rejected(AlreadyDispatching)")));
  EXPECT_FALSE(session_active());
  // One write puts the text on the clipboard and the second restores the former content, so the
  // refused finish did not cut the restoration short.
  EXPECT_EQ(clipboard.writes().size(), 2U);
  // `clipboard` is local to this test while the state belongs to the fixture and lives longer, so
  // the output built on it is taken out before the test returns.
  state_.text_output = output_;
}

// The raw transcript replaces the steps' result only when the scenario both takes voice and
// inserts. The other two rows each change one of these conditions, and the provider's failure then
// stays as the session's error.
TEST_F(DriveFlow, AProviderErrorInsertsTheRawTranscriptOnlyForAnInsertingVoiceScenario) {
  using scenario_runner::testing::llm_step;
  // The step's provider is not configured: "llm.provider_missing", a failure of the provider.
  state_.provider_store = std::make_shared<settings_store::ProviderStore>(
      std::make_shared<keyring::MemoryKeyring>(), state_);
  struct Case {
    std::string name;
    scenarios::PipelineOutput output;
    scenarios::PipelineSource source;
    bool inserted;
  };
  const std::vector<Case> cases = {
      {"voice insert", scenarios::PipelineOutput::Insert, scenarios::PipelineSource::Voice, true},
      {"voice clipboard", scenarios::PipelineOutput::Clipboard, scenarios::PipelineSource::Voice,
       false},
      {"selection insert", scenarios::PipelineOutput::Insert,
       scenarios::PipelineSource::SelectedText, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app_.events().clear();
    scenarios::Scenario scenario = voice_scenario(c.output, c.source);
    scenario.pipeline.processors.push_back(llm_step("{{input}}"));
    // The selection is not blank, so the row that reads it passes the selection check and fails at
    // the step like the others.
    const std::uint64_t id = start(FlowPhase::ScenarioRunning, scenario, "выделено");
    with_session([](ActiveFlowSession& s) { s.data_mut()->transcript = "сырой текст"; });
    ASSERT_TRUE(drive_flow(app_, state_, id, 1));
    if (c.inserted) {
      EXPECT_FALSE(session_active());
      EXPECT_EQ(output_->written().back(), "сырой текст");
      const auto sent = notifications();
      ASSERT_EQ(sent.size(), 1U);
      EXPECT_EQ(sent[0].at("warning"), "llm_unprocessed");
      // The fallback counts as a delivery with a warning, so the error stays null.
      EXPECT_TRUE(sent[0].at("error").is_null());
    } else {
      with_session([](ActiveFlowSession& s) {
        ASSERT_EQ(s.phase(), FlowPhase::Error);
        EXPECT_EQ(std::get<FlowState::Error>(s.state.value).error.code, "llm.provider_missing");
      });
      (void)clear_flow_session(state_, std::nullopt);
    }
  }
}

// Two warnings apply to this one delivery: the capture was interrupted and the LLM step failed.
// The notification names the interruption, while the history run names the unprocessed text.
TEST_F(DriveFlow, TheHistoryRunAndTheNotificationEachNameTheirOwnFirstWarning) {
  // The step's provider is not configured: the raw transcript goes in instead.
  state_.provider_store = std::make_shared<settings_store::ProviderStore>(
      std::make_shared<keyring::MemoryKeyring>(), state_);
  history::testing::RunningOwner owner;
  const history::HistoryPolicy on{
      .enabled = true, .mode = settings::HistoryMode::TextAndVoice, .retention_days = 30};
  owner.handle.start(data_.path() / "history", on.word(), {}, owner.options());
  state_.history = owner.handle;
  const history::EntryId entry = history::EntryId::generate(1'700'000'000'000);
  // The entry has to exist before the session refers to it, or the run would have no entry to be
  // added to.
  owner.handle.send(
      history::HistoryCommand::Create{history::testing::entry_snapshot(entry, 1'700'000'000'000)});
  scenarios::Scenario scenario = voice_scenario();
  scenario.pipeline.processors.push_back(scenario_runner::testing::llm_step("{{input}}"));
  const std::uint64_t id = start(FlowPhase::ScenarioRunning, scenario);
  with_session([&](ActiveFlowSession& s) {
    s.data_mut()->transcript = "сырой текст";
    s.data_mut()->capture_interrupted = true;
    s.data_mut()->history_entry_id = entry;
  });
  ASSERT_TRUE(drive_flow(app_, state_, id, 1));
  const auto sent = notifications();
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0].at("outcome"), "paste_dispatched");
  EXPECT_EQ(sent[0].at("warning"), "capture_interrupted");
  // Commands are sent to the owner without waiting for them, so the entry is read back only after
  // a flush, which waits for up to 30 seconds.
  ASSERT_TRUE(owner.handle.flush(std::chrono::seconds(30)));
  auto view = owner.handle.entry(entry);
  ASSERT_TRUE(view);
  ASSERT_EQ(view->entry.runs.size(), 1U);
  EXPECT_EQ(view->entry.runs[0].status, history::RunStatus::Dispatched);
  EXPECT_EQ(view->entry.runs[0].warning, history::RunWarning::LlmUnprocessed);
  EXPECT_EQ(view->entry.runs[0].result, "сырой текст");
  // `owner` ends with this test, before the fixture's state does, so the state gives up its handle
  // first.
  state_.history = history::HistoryHandle();
}

TEST_F(DriveFlow, TheBypassInsertsTheRawTranscriptAndRefusesTheOldSteps) {
  const std::uint64_t id = running_step("сырой текст");
  // This host stands for steps still running under generation 1. It is made before the bypass,
  // which moves the session to a new generation, so its next check must fail and no late result
  // can follow the raw transcript.
  FlowHost old_steps(app_, state_, id, 1);
  auto view = drive_bypass_output(app_, state_, *platform_, *output_, id);
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(output_->written(), std::vector<std::string>{"сырой текст"});
  const auto sent = notifications();
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0].at("outcome"), "paste_dispatched");
  EXPECT_EQ(sent[0].at("warning"), "user_bypassed_processing");
  EXPECT_FALSE(old_steps.ensure_current("step"));
  EXPECT_FALSE(session_active());
}

using parlix::testing::eventually;

// No delivery is under way here, so the finish ends the session at once. A cancelled outcome seals
// the entry and marks it cancelled, while an empty one leaves it unsealed.
TEST_F(DriveFlow, ACancelledFinishSealsTheHistoryEntryAndAnEmptyOneDoesNot) {
  using Usage = scenario_usage_stats::ScenarioUsageOutcome;
  for (const Usage usage : {Usage::Cancelled, Usage::Empty}) {
    SCOPED_TRACE(static_cast<int>(usage));
    const history::EntryId entry = history::EntryId::generate(1'700'000'000'000);
    history::testing::RunningOwner owner;
    const history::HistoryPolicy on{
        .enabled = true, .mode = settings::HistoryMode::TextAndVoice, .retention_days = 30};
    owner.handle.start(data_.path() / "history", on.word(), {}, owner.options());
    state_.history = owner.handle;
    owner.handle.send(history::HistoryCommand::Create{
        history::testing::entry_snapshot(entry, 1'700'000'000'000)});
    const std::uint64_t id = start(FlowPhase::ScenarioRunning, voice_scenario());
    with_session([&](ActiveFlowSession& s) { s.data_mut()->history_entry_id = entry; });
    ASSERT_TRUE(window::finish_flow_session(app_, state_, id, usage, true));
    EXPECT_FALSE(session_active());
    ASSERT_TRUE(owner.handle.flush(std::chrono::seconds(30)));
    auto view = owner.handle.entry(entry);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->entry.live.sealed, usage == Usage::Cancelled);
    if (usage == Usage::Cancelled) {
      EXPECT_EQ(view->entry.live.status, history::EntryStatus::Cancelled);
    }
    // The next pass creates its own owner, so the handle to this one is dropped before it is
    // destroyed.
    state_.history = history::HistoryHandle();
  }
}

}  // namespace drive_test
}  // namespace parlix::flow
