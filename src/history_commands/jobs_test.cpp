// Which scenarios can be re-run on an entry, the worker's replay of a stored clip, and every
// owner request of the history commands against an owner that is gone.
#include "history_commands/jobs.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "history/test_entries.hpp"
#include "history/test_owner.hpp"
#include "history_commands/owner_call.hpp"
#include "parlix_test_paths.hpp"
#include "recording/test_support.hpp"
#include "support/speech_audio.hpp"
#include "support/temp_dir.hpp"

namespace parlix::history_commands {
namespace jobs_test {

using history::HistoryHandle;
using providers::ApiKind;
using scenarios::PipelineSource;
using ::testing::Each;
using ::testing::ElementsAre;

// `key` only sets the flag that a key is stored; no key value is needed for these checks.
providers::Provider provider(std::string id, std::string name, ApiKind kind, bool key) {
  providers::Provider p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.api_kind = kind;
  p.api_key_set = key;
  return p;
}

// All steps share one provider and get the ids s0, s1 and so on. With `steps` 0 the pipeline stays
// empty, which keeps the scenario off the option list even when it is enabled.
scenarios::Scenario scenario(std::string id, PipelineSource source, std::size_t steps,
                             std::string provider_id = "cloud", bool enabled = true) {
  scenarios::Scenario s;
  s.id = std::move(id);
  s.title = "Сценарий " + s.id;
  s.pipeline.source = source;
  s.enabled = enabled;
  for (std::size_t i = 0; i < steps; ++i) {
    scenarios::LlmStep step;
    step.id = "s" + std::to_string(i);
    step.promptTemplate = "{{input}}";
    step.providerId = provider_id;
    step.model = "m";
    s.pipeline.processors.push_back(step);
  }
  return s;
}

// Builds an expected row. A `reason` of nullopt stands for a scenario that can run, a `label` of
// nullopt for a provider that did not resolve.
HistoryScenarioOption option(const scenarios::Scenario& s, std::optional<std::string> label,
                             std::optional<std::string> reason) {
  return HistoryScenarioOption{.scenarioId = s.id,
                               .title = s.title,
                               .providerLabel = std::move(label),
                               .reasonCode = std::move(reason)};
}

// Settings, an entry and a scenario list in which each scenario meets a different rule: no steps,
// runnable, disabled, missing selection, provider without a key. The entry has the text of
// recognition r1 but no selection text, so voice scenarios have their input and the selected-text
// one does not.
class ScenarioOptions : public ::testing::Test {
 protected:
  ScenarioOptions() {
    // "bare" has no key, so it fails the provider check. "gemini" does have one, so its refusal as
    // an override below cannot be blamed on a missing key.
    settings_.providers = {provider("cloud", "Cloud", ApiKind::OpenaiCompatible, true),
                           provider("bare", "Bare", ApiKind::OpenaiCompatible, false),
                           provider("gemini", "Gemini", ApiKind::Gemini, true)};
    settings_.default_provider_id = "cloud";
    entry_ = history::testing::full_entry();
    // The selection itself stays in place and only its text goes; the dereference relies on
    // `full_entry` having a selection.
    entry_.selection->text.reset();  // no stored selection
    // One recognition with a fixed id and text, so the tests do not depend on what else the shared
    // entry contains.
    entry_.recognitions.resize(1);
    entry_.recognitions[0].id = "r1";
    entry_.recognitions[0].text = "текст";
  }

  settings::Settings settings_;
  history::HistoryEntry entry_;
  const scenarios::Scenario voice_ = scenario("rewrite", PipelineSource::Voice, 1);
  const scenarios::Scenario selection_ = scenario("fix", PipelineSource::SelectedText, 2);
  const scenarios::Scenario dictation_ = scenario("dictation", PipelineSource::Voice, 0);
  const scenarios::Scenario disabled_ =
      scenario("off", PipelineSource::Voice, 1, "cloud", /*enabled=*/false);
  const scenarios::Scenario keyless_ = scenario("keyless", PipelineSource::Voice, 1, "bare");
  // Declared after the scenarios it copies, since members are initialised in declaration order.
  // The two entries that must be skipped stand among the others, so the expected rows also show
  // that the order survives the skipping.
  const std::vector<scenarios::Scenario> list_ = {dictation_, voice_, disabled_, selection_,
                                                  keyless_};
};

TEST_F(ScenarioOptions, EveryEnabledScenarioWithStepsIsListedWithWhyItCannotRun) {
  // Five scenarios give three rows: "dictation" has no steps and "off" is disabled. With r1 given,
  // the keyless scenario passes the input check and so gets as far as its provider.
  EXPECT_THAT(scenario_options(settings_, list_, entry_, "r1", std::nullopt),
              ElementsAre(option(voice_, "Cloud", std::nullopt),
                          option(selection_, "Cloud", "history.selection_missing"),
                          option(keyless_, "Bare", "llm.provider_missing")));
  // A voice scenario needs the recognition it is given.
  EXPECT_THAT(scenario_options(settings_, list_, entry_, std::nullopt, std::nullopt),
              ElementsAre(option(voice_, "Cloud", "history.input_missing"),
                          option(selection_, "Cloud", "history.selection_missing"),
                          option(keyless_, "Bare", "history.input_missing")));
}

TEST_F(ScenarioOptions, AnOverrideReplacesEveryProviderAndARefusedOneComesAfterTheInputs) {
  // A refused override leaves the labels at the scenarios' own providers, Cloud and Bare. The
  // selected-text scenario still names its missing selection, as the refusal ranks below a missing
  // input.
  EXPECT_THAT(scenario_options(settings_, list_, entry_, "r1", "gemini"),
              ElementsAre(option(voice_, "Cloud", "history.provider_unavailable"),
                          option(selection_, "Cloud", "history.selection_missing"),
                          option(keyless_, "Bare", "history.provider_unavailable")));
  // A usable override makes the keyless scenario available under the override's name.
  EXPECT_THAT(scenario_options(settings_, list_, entry_, "r1", "cloud"),
              ElementsAre(option(voice_, "Cloud", std::nullopt),
                          option(selection_, "Cloud", "history.selection_missing"),
                          option(keyless_, "Cloud", std::nullopt)));
  // Without providers nothing resolves: no label, and the provider is missing.
  settings::Settings none;
  // The input is present here, so the provider check is what decides the reason.
  EXPECT_THAT(scenario_options(none, {voice_}, entry_, "r1", std::nullopt),
              ElementsAre(option(voice_, std::nullopt, "llm.provider_missing")));
}

// ---- Against the owner and the worker ----------------------------------------------------

class HistoryJobAdapters : public recording::testing::RecordingTest {};

// Goes through a worker process built with the tests, so the samples make the full trip there and
// back.
TEST_F(HistoryJobAdapters, TheReplayTaskReturnsTheWorkersProcessedSamples) {
  auto options = fast(PARLIX_VOICE_WORKER_BIN);
  // A generous limit in place of the one set by `fast`, so that a slow machine does not turn into
  // a failed replay.
  options.reply_timeout = std::chrono::seconds(60);
  use_supervisor(options);
  const std::vector<float> clip = parlix::testing::speech("the quick brown fox");
  const auto replayed = replay_clip(state_, clip, 2.0f, false);
  ASSERT_TRUE(replayed.has_value()) << replayed.error();
  // A gain of 2.0 must change the samples but not their number, so the length is compared for
  // equality and the content for difference.
  EXPECT_EQ(replayed->size(), clip.size());
  EXPECT_NE(*replayed, clip);

  // Without a runtime the call fails before it touches the supervisor, even though a working one
  // is still set up.
  state_.runtime = nullptr;
  EXPECT_EQ(replay_clip(state_, clip, std::nullopt, true).error(),
            "history replay join failed: no runtime to run it on");
}

TEST_F(HistoryJobAdapters, AWorkerFailureIsItsDisplayText) {
  // The fake worker is told to crash when it receives the clip, so the request is under way when
  // the worker goes.
  script("on_EnhanceClip=crash\n");
  use_fake_worker();
  const auto replayed = replay_clip(state_, std::vector<float>(160, 0.1f), std::nullopt, true);
  ASSERT_FALSE(replayed.has_value());
  // Only the start is compared, as the rest of the worker's message is not fixed here. The text
  // arrives without the "history replay join failed" prefix, because the task itself completed and
  // merely returned an error.
  EXPECT_THAT(replayed.error(), ::testing::StartsWith("worker died"));
}

// The handle stays usable after its owner has stopped, and each request made through it must come
// back with the same structured error instead of waiting for an answer.
TEST_F(HistoryJobAdapters, WithTheOwnerGoneEveryRequestAnswersUnavailable) {
  history::testing::RunningOwner owner;
  owner.start_stopped(tmp_.path() / "history");
  state_.history = owner.handle;
  const history::EntryId id = history::testing::test_id();
  const std::string unavailable = R"({"code":"history.io","fallback":"History is unavailable"})";
  std::vector<std::string> errors;
  // Generic because the requests return different result types. It reads `error()` without
  // checking first, so it is meant only for requests that are expected to fail.
  const auto add = [&](const auto& result) { errors.push_back(result.error()); };
  add(call(state_, [](const HistoryHandle& h) { return h.list({}); }));
  add(call(state_, [](const HistoryHandle& h) { return h.filters(); }));
  add(call(state_, [](const HistoryHandle& h) { return h.retention_preview(7); }));
  add(call(state_, [](const HistoryHandle& h) { return h.stats(); }));
  add(call(state_, [](const HistoryHandle& h) { return h.status(); }));
  add(call(state_, [&](const HistoryHandle& h) { return h.audio(id); }));
  add(call(state_, [&](const HistoryHandle& h) { return h.samples(id); }));
  // `job_start` is tried twice, here with a recognition and further down with a run, since a job
  // can begin from either kind of row.
  add(call(state_, [&](const HistoryHandle& h) {
    return h.job_start(id, history::testing::test_recognition());
  }));
  add(call(state_, [&](const HistoryHandle& h) { return h.entry(id); }));
  add(call(state_,
           [&](const HistoryHandle& h) { return h.job_start(id, history::testing::test_run()); }));
  add(call(state_, [](const HistoryHandle& h) { return h.clear(); }));
  add(call(state_, [&](const HistoryHandle& h) { return h.delete_entry(id); }));
  add(call(state_,
           [](const HistoryHandle& h) { return h.delete_content(history::ContentKind::Audio); }));
  add(call(state_, [](const HistoryHandle& h) { return h.job_cancel(3); }));
  add(call(state_, [](const HistoryHandle& h) { return h.retry_save(); }));
  EXPECT_THAT(errors, Each(unavailable));
  // A command sent directly has no reply to carry an error, so the refusal shows as a false
  // result.
  EXPECT_FALSE(state_.history.send(history::HistoryCommand::QuiesceJobs{}));
  // `state_` belongs to the fixture and outlives the local `owner`, so it gets an empty handle
  // before that owner is destroyed.
  state_.history = HistoryHandle();
}

}  // namespace jobs_test
}  // namespace parlix::history_commands
