// What a history job prepares: the providers its steps resolve to, the override of a preview,
// the texts it reads from the entry and the run it starts with.
#include "history/jobs.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "history/test_entries.hpp"
#include "stats_file.hpp"

namespace parlix::history::jobs {
namespace jobs_test {

using providers::ApiKind;
using providers::Provider;
using scenarios::PipelineSource;
using ::testing::ElementsAre;

// Checks the preparation half of a history job as plain function calls, with no owner, server or
// pipeline running. Small builders make providers, steps, scenarios and settings, and tables of
// cases feed them to the functions under test. The provider tests cover how a step finds its
// provider and what a preview's override may change. The input tests start from one stored entry
// and vary the scenario's source, its voice instruction and the recognition named. The last test
// pins the state of a run before its job has done anything.
Provider provider(std::string id, std::string name, ApiKind kind, bool key = false) {
  Provider p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.api_kind = kind;
  p.api_key_set = key;
  return p;
}

// Every step gets the same id, since these tests tell steps apart by provider and model alone.
scenarios::LlmStep step(std::string provider_id, std::string model = "m") {
  scenarios::LlmStep s;
  s.id = "s";
  s.promptTemplate = "{{input}}";
  s.providerId = std::move(provider_id);
  s.model = std::move(model);
  return s;
}

// By default a voice pipeline without a voice instruction, the case that reads only a recognition.
scenarios::Scenario scenario(std::vector<scenarios::LlmStep> steps,
                             PipelineSource source = PipelineSource::Voice,
                             bool voice_instruction = false) {
  scenarios::Scenario s;
  s.id = "rewrite";
  s.title = "Переписать";
  s.pipeline.source = source;
  s.pipeline.voiceInstruction = voice_instruction;
  s.pipeline.processors = std::move(steps);
  return s;
}

// An empty default id stands for no default, which sends an unresolved step to the first provider
// in the list.
settings::Settings with_providers(std::vector<Provider> list, std::string default_id = "") {
  settings::Settings s;
  s.providers = std::move(list);
  s.default_provider_id = std::move(default_id);
  return s;
}

TEST(HistoryJobProviders, LabelAndMissingFollowTheResolvedProviderOfEachStep) {
  // "a" and "c" share the name Alpha, to tell merging by name from merging by id. The default "b"
  // has no key, so a fallback to it shows in the label and in the missing flag alike.
  const auto settings = with_providers({provider("a", "Alpha", ApiKind::OpenaiCompatible, true),
                                        provider("b", "Beta", ApiKind::OpenaiCompatible, false),
                                        provider("local", "Local engine", ApiKind::LocalEngine),
                                        provider("c", "Alpha", ApiKind::OllamaLocal)},
                                       "b");
  struct Case {
    const char* what;
    std::vector<scenarios::LlmStep> steps;
    std::optional<std::string> label;
    bool missing;
  };
  // For example, "zz" matches no id, so the step resolves to "b": the label is Beta, and as "b"
  // has no key the provider counts as missing. "local" and "c" have no key either, yet their kinds
  // do not need one.
  const std::vector<Case> cases = {
      {"no steps", {}, std::nullopt, false},
      {"two steps on one provider", {step("a"), step("a")}, "Alpha", false},
      {"names in step order", {step("local"), step("a")}, "Local engine, Alpha", false},
      {"a name is kept once though two providers share it", {step("a"), step("c")}, "Alpha", false},
      {"an unknown id falls back to the default", {step("zz")}, "Beta", true},
      {"an empty id takes the default", {step("")}, "Beta", true},
      {"one step without credentials", {step("a"), step("b")}, "Alpha, Beta", true},
  };
  for (const auto& c : cases) {
    const auto s = scenario(c.steps);
    EXPECT_EQ(provider_label(settings, s), c.label) << c.what;
    EXPECT_EQ(provider_missing(settings, s), c.missing) << c.what;
  }
  // Without a default the first provider is taken.
  const auto first = with_providers({provider("b", "Beta", ApiKind::OpenaiCompatible, false),
                                     provider("a", "Alpha", ApiKind::OpenaiCompatible, true)});
  // The keyless "b" wins over the keyed "a" behind it: credentials play no part in the choice.
  EXPECT_EQ(provider_label(first, scenario({step("")})), "Beta");
  // With no providers: missing, and no label.
  EXPECT_EQ(provider_label(settings::Settings{}, scenario({step("a")})), std::nullopt);
  EXPECT_TRUE(provider_missing(settings::Settings{}, scenario({step("a")})));
  // Without steps nothing has to be resolved, so even empty settings are not a missing provider.
  EXPECT_FALSE(provider_missing(settings::Settings{}, scenario({})));
  // A subscription sign-in counts as credentials.
  auto signed_in = provider("sso", "ChatGPT", ApiKind::OpenaiCompatible, false);
  // The key flag stays false, so only the sign-in can make this provider count as usable.
  signed_in.chatgpt = providers::ChatGptAuth{};
  EXPECT_FALSE(provider_missing(with_providers({signed_in}), scenario({step("sso")})));
}

TEST(HistoryJobProviders, AnOverrideAcceptsOnlyTheKindsAPreviewCanUse) {
  auto signed_in = provider("sso", "ChatGPT", ApiKind::OpenaiCompatible, false);
  signed_in.chatgpt = providers::ChatGptAuth{};
  // The kinds a preview refuses are given a key here, so their refusal can only come from the
  // kind. "nokey" is the reverse: an accepted kind refused for its credentials.
  const auto settings = with_providers({
      provider("key", "Keyed", ApiKind::OpenaiCompatible, true),
      provider("nokey", "No key", ApiKind::OpenaiCompatible, false),
      signed_in,
      provider("ollama-local", "Ollama", ApiKind::OllamaLocal),
      provider("local", "Local engine", ApiKind::LocalEngine),
      provider("anthropic", "Anthropic", ApiKind::Anthropic, true),
      provider("azure", "Azure", ApiKind::AzureOpenai, true),
      provider("gemini", "Gemini", ApiKind::Gemini, true),
      provider("ollama", "Ollama remote", ApiKind::Ollama, true),
      provider("future", "Future", ApiKind::from_text("someNewKind"), true),
  });
  struct Case {
    const char* id;
    std::optional<std::string_view> model;
    std::optional<std::string> error;
  };
  // The first case carries blanks around its model and the loop expects plain "gpt-x", which
  // covers the trimming. The last has a usable provider, so its blank model is the only reason to
  // refuse.
  const std::vector<Case> cases = {
      {"key", "  gpt-x \t", std::nullopt},
      {"sso", "gpt-x", std::nullopt},
      {"ollama-local", "gpt-x", std::nullopt},
      {"local", "gpt-x", std::nullopt},
      {"nokey", "gpt-x", "history.provider_unavailable"},
      {"anthropic", "gpt-x", "history.provider_unavailable"},
      {"azure", "gpt-x", "history.provider_unavailable"},
      {"gemini", "gpt-x", "history.provider_unavailable"},
      {"ollama", "gpt-x", "history.provider_unavailable"},
      {"future", "gpt-x", "history.provider_unavailable"},
      {"absent", "gpt-x", "history.provider_unavailable"},
      {"key", "   ", "history.model_missing"},
  };
  for (const auto& c : cases) {
    // Two steps with different providers and models, so an override that reached only the first
    // one would show.
    auto s = scenario({step("a", "m1"), step("b", "m2")});
    const auto before = s;
    const auto applied = apply_preview_provider(settings, s, c.id, c.model);
    if (c.error) {
      EXPECT_EQ(applied.error(), *c.error) << c.id;
      // Compares the whole scenario with its copy: a refusal must not leave some steps already
      // changed.
      EXPECT_EQ(s, before) << c.id;
      continue;
    }
    ASSERT_TRUE(applied.has_value()) << c.id;
    for (const auto& st : s.pipeline.processors) {
      EXPECT_EQ(st.providerId, c.id);
      EXPECT_EQ(st.model, "gpt-x");
    }
  }
  // Without a model only the provider changes.
  auto s = scenario({step("a", "m1"), step("b", "m2")});
  // A missing model differs from a blank one: it is accepted and each step keeps its own, here m1
  // and m2.
  ASSERT_TRUE(apply_preview_provider(settings, s, "key", std::nullopt).has_value());
  EXPECT_EQ(s.pipeline.processors[0].model, "m1");
  EXPECT_EQ(s.pipeline.processors[1].model, "m2");
  EXPECT_EQ(s.pipeline.processors[1].providerId, "key");
}

TEST(HistoryJobInputs, TheTextsComeFromTheSelectionOrTheChosenRecognition) {
  HistoryEntry entry = testing::full_entry();
  entry.selection = SelectionInput{.text = "  выделено ", .chars = 10};
  Recognition first = testing::test_recognition();
  first.id = "r1";
  first.text = " привет ";
  first.lowConfidence = {"привет"};
  // Differs from the first recognition only in id and text, so a refusal of "r2" is due to its
  // blank text.
  Recognition blank = first;
  blank.id = "r2";
  blank.text = "  ";
  entry.recognitions = {first, blank};

  // The entry also holds a selection, but a voice pipeline leaves selection_text empty. The
  // recognition's text fills both input and voice text with its blanks kept.
  const auto voice = inputs(scenario({step("a")}), entry, "r1");
  ASSERT_TRUE(voice.has_value());
  EXPECT_EQ(voice->first, (PreviewInputs{.input_text = " привет ",
                                         .selection_text = "",
                                         .voice_text = " привет ",
                                         .low_confidence_words = {"привет"}}));
  EXPECT_EQ(voice->second, "r1");

  // A selection scenario without an instruction uses no recognition, even when one is named.
  const auto selection = inputs(scenario({step("a")}, PipelineSource::SelectedText), entry, "r1");
  ASSERT_TRUE(selection.has_value());
  EXPECT_EQ(selection->first, (PreviewInputs{.input_text = "  выделено ",
                                             .selection_text = "  выделено ",
                                             .voice_text = "",
                                             .low_confidence_words = {}}));
  EXPECT_EQ(selection->second, std::nullopt);

  // With an instruction both sources are used: the selection stays the input, the recognition
  // becomes the voice text, and its id is returned so the run can refer to it.
  const auto instructed =
      inputs(scenario({step("a")}, PipelineSource::SelectedText, true), entry, "r1");
  ASSERT_TRUE(instructed.has_value());
  EXPECT_EQ(instructed->first.input_text, "  выделено ");
  EXPECT_EQ(instructed->first.voice_text, " привет ");
  EXPECT_EQ(instructed->second, "r1");

  struct Refusal {
    const char* what;
    scenarios::Scenario scenario;
    std::optional<std::string_view> recognition;
    bool selection;
    const char* code;
  };
  // "r9" is not in the entry, while "r2" is there with nothing but blanks; both give the same
  // code. The last case names a good recognition, which does not stand in for the missing
  // selection.
  const std::vector<Refusal> refusals = {
      {"voice without an id", scenario({step("a")}), std::nullopt, true, "history.input_missing"},
      {"voice with an unknown id", scenario({step("a")}), "r9", true, "history.input_missing"},
      {"voice with a blank text", scenario({step("a")}), "r2", true, "history.input_missing"},
      {"instruction without an id", scenario({step("a")}, PipelineSource::SelectedText, true),
       std::nullopt, true, "history.input_missing"},
      {"selection not stored", scenario({step("a")}, PipelineSource::SelectedText), "r1", false,
       "history.selection_missing"},
  };
  for (const auto& r : refusals) {
    // Works on a copy, so clearing the selection's text for one case does not reach the next.
    HistoryEntry e = entry;
    if (!r.selection) e.selection->text.reset();
    EXPECT_EQ(inputs(r.scenario, e, r.recognition).error(), r.code) << r.what;
  }
  // Blanks alone count as no selection. This changes the shared entry, so it has to come after the
  // table.
  entry.selection->text = " \n ";
  EXPECT_EQ(
      inputs(scenario({step("a")}, PipelineSource::SelectedText), entry, std::nullopt).error(),
      "history.selection_missing");
}

TEST(HistoryJobInputs, ANewRunStartsRunningWithTheScenarioSnapshot) {
  const auto s = scenario({step("a")});
  // Read before the run is made, so the start time can be checked as not earlier without a fixed
  // clock.
  const auto before = stats_file::now_ms();
  const history::Run run = new_run(s, "r2");
  EXPECT_EQ(run.id, "");
  EXPECT_EQ(run.origin, Origin::History);
  EXPECT_EQ(run.recognitionId, "r2");
  EXPECT_EQ(run.scenario, ScenarioSnapshot::of(s));
  EXPECT_GE(run.startedAtMs, before);
  // No duration, result or error may be set yet; a running row must not look finished.
  EXPECT_EQ(run.durationMs, std::nullopt);
  EXPECT_EQ(run.status, RunStatus::Running);
  EXPECT_EQ(run.warning, std::nullopt);
  EXPECT_EQ(run.errorCode, std::nullopt);
  EXPECT_EQ(run.result, std::nullopt);
  EXPECT_THAT(run.llm, ElementsAre());
  // The count includes the attempt about to run, so it starts at one and not at zero.
  EXPECT_EQ(run.attempts, 1u);
}

}  // namespace jobs_test
}  // namespace parlix::history::jobs
