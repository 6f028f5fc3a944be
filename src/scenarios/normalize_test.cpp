/*
 * Pins down how a stored scenario list is repaired, how earlier built-in prompts and token caps
 * are upgraded, and how the scenarios of one kind are picked and sorted. Small builders make
 * scenarios whose flat fields already agree with their pipeline, so a whole result can be compared
 * with operator==. A test then changes a property, runs the list function and checks either chosen
 * fields or the complete scenario. The load helper chains repair, prompt upgrade and cap lift, and
 * that order matters because the cap lift recognises a step by its current prompt. Two tests also
 * run their sequence twice to show that a repaired list is left alone.
 */
#include <algorithm>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "scenarios/scenarios.hpp"

namespace parlix::scenarios {
namespace normalize_test {

// Leaves the other fields at their defaults: no model, no token limit, temperature 0.3. With a
// non-empty id and a non-blank prompt, such a step needs no repair.
LlmStep step(std::string id, std::string prompt) {
  LlmStep s;
  s.id = std::move(id);
  s.promptTemplate = std::move(prompt);
  return s;
}

// Not a preset, so the built-in upgrades pass it by. The closing sync also normalises the
// pipeline: a blank prompt passed in comes back as "{{input}}", while step ids stay as given, even
// empty or repeated ones.
Scenario voice(std::string id, std::uint32_t order = 0, std::vector<LlmStep> steps = {}) {
  Scenario s;
  s.id = std::move(id);
  // Reads s.id because the parameter has already been moved from.
  s.title = "Title of " + s.id;
  s.icon = "mic";
  s.kind = ScenarioKind::Voice;
  s.order = order;
  s.pipeline.source = PipelineSource::Voice;
  s.pipeline.processors = std::move(steps);
  s.preset = false;
  s.sync_legacy_projection();
  return s;
}

Scenario selection(std::string id, std::uint32_t order = 0, std::vector<LlmStep> steps = {}) {
  Scenario s = voice(std::move(id), order, std::move(steps));
  s.icon = "type";
  s.kind = ScenarioKind::Selection;
  s.pipeline.source = PipelineSource::SelectedText;
  // A second sync is needed because the flat inputMode depends on the kind: "dictation_to_llm"
  // from voice() becomes "selection_transform".
  s.sync_legacy_projection();
  return s;
}

std::vector<std::string> ids_of(const std::vector<Scenario>& list) {
  std::vector<std::string> ids;
  for (const auto& s : list) ids.push_back(s.id);
  return ids;
}

// Returns a copy, since the list from defaults() lives no longer than the loop. An unknown id
// records a test failure and yields a default scenario without steps; a fatal assertion cannot be
// used in a function that returns a value.
Scenario builtin(std::string_view id) {
  for (auto& s : Scenario::defaults()) {
    if (s.id == id) return s;
  }
  ADD_FAILURE() << id;
  return {};
}

// The settings store's load sequence.
std::vector<Scenario> load(std::vector<Scenario> list) {
  // The prompt upgrade has to come before the cap lift. A step with an earlier prompt and an
  // earlier cap matches the cap lift only once its prompt is the current one; swapped, the cap
  // would survive the first load and vanish on the second.
  list = normalize_scenarios(std::move(list));
  upgrade_builtin_prompts(list);
  lift_legacy_preset_token_caps(list);
  return list;
}

// ---- normalize_scenarios ---------------------------------------------------------------

TEST(NormalizeScenarios, EmptyListGetsTheVoiceAssistant) {
  const auto list = normalize_scenarios({});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], Scenario::voice_assistant());
  EXPECT_EQ(list[0].order, 0u);
}

// Orders are counted per kind: the lone selection scenario drops from 7 to 0, and the added voice
// scenario also gets 0 without a clash.
TEST(NormalizeScenarios, VoiceAssistantIsAppendedAfterASelectionScenario) {
  const auto list = normalize_scenarios({selection("a", 7)});
  EXPECT_EQ(ids_of(list), (std::vector<std::string>{"a", "voice-assistant"}));
  EXPECT_EQ(list[0].order, 0u);
  EXPECT_EQ(list[1].order, 0u);
  EXPECT_TRUE(list[1].system);
}

// When two voice scenarios claim to be the system one, the earlier keeps the role together with
// its custom title. The later loses the flag but keeps its title and steps.
TEST(NormalizeScenarios, FirstVoiceSystemScenarioWins) {
  Scenario first = voice("voice-assistant", 0);
  first.system = true;
  first.title = "Мой ассистент";
  Scenario second = voice("second", 1, {step("x", "P {{input}}")});
  second.system = true;
  const auto list = normalize_scenarios({first, second});
  ASSERT_EQ(ids_of(list), (std::vector<std::string>{"voice-assistant", "second"}));
  EXPECT_TRUE(list[0].system);
  // voice() built it with preset false, so this shows that the repair sets the flag.
  EXPECT_TRUE(list[0].preset);
  EXPECT_EQ(list[0].title, "Мой ассистент");
  EXPECT_FALSE(list[1].system);
  EXPECT_EQ(list[1].title, second.title);
  EXPECT_EQ(list[1].pipeline.processors, second.pipeline.processors);
}

// The selection scenario gives up the flag and nothing else. Its "{{text}}" must survive, since
// that placeholder is replaced in voice prompts only, and its non-empty step id is kept.
TEST(NormalizeScenarios, SelectionScenarioCannotBeTheSystemOne) {
  Scenario sel = selection("sel", 0, {step("sel-step-1", "{{text}}")});
  sel.system = true;
  Scenario sys = voice("voice-assistant", 0);
  sys.system = true;
  const auto list = normalize_scenarios({sel, sys});
  ASSERT_EQ(list.size(), 2u);
  Scenario expected = sel;
  expected.system = false;
  EXPECT_EQ(list[0], expected);
  EXPECT_TRUE(list[1].system);
}

// The system scenario must end up without steps, so one record becomes two. The first is renamed
// to "voice-assistant" and keeps title and output; the second takes the step, the hotkey and the
// enabled state. Source, prompt and id are all deliberately in a form that needs repair:
// "{{text}}" in a voice prompt, an empty step id and a foreign scenario id.
TEST(NormalizeScenarios, SystemScenarioWithAStepIsSplit) {
  Scenario sys = voice("my-assistant", 0, {step("", "Ответь: {{text}}")});
  sys.title = "T";
  sys.hotkey = "Alt+Space";
  sys.system = true;
  sys.enabled = false;
  sys.pipeline.output = PipelineOutput::Clipboard;
  const auto list = normalize_scenarios({sys, voice("after", 1)});
  ASSERT_EQ(ids_of(list),
            (std::vector<std::string>{"voice-assistant", "voice-assistant-llm", "after"}));

  const Scenario& reset = list[0];
  EXPECT_EQ(reset.title, "T");
  EXPECT_EQ(reset.icon, "mic");
  // The hotkey moves to the split-off scenario; left on both, one key would name two actions.
  EXPECT_EQ(reset.hotkey, "");
  EXPECT_TRUE(reset.pipeline.processors.empty());
  EXPECT_EQ(reset.pipeline.output, PipelineOutput::Clipboard);
  // Stored as disabled, yet the system scenario comes back enabled. The disabled state goes to the
  // split-off below.
  EXPECT_TRUE(reset.enabled);
  EXPECT_TRUE(reset.preset);
  EXPECT_TRUE(reset.system);
  EXPECT_EQ(reset.promptTemplate, "");
  EXPECT_EQ(reset.order, 0u);

  const Scenario& llm = list[1];
  EXPECT_EQ(llm.title, "T (LLM)");
  EXPECT_EQ(llm.icon, "mic");
  EXPECT_EQ(llm.kind, ScenarioKind::Voice);
  EXPECT_EQ(llm.hotkey, "Alt+Space");
  EXPECT_FALSE(llm.enabled);
  EXPECT_FALSE(llm.preset);
  EXPECT_FALSE(llm.system);
  EXPECT_EQ(llm.pipeline.output, PipelineOutput::Clipboard);
  ASSERT_EQ(llm.pipeline.processors.size(), 1u);
  // The step keeps the id it got under the original scenario id.
  EXPECT_EQ(llm.pipeline.processors[0].id, "my-assistant-step-1");
  EXPECT_EQ(llm.pipeline.processors[0].promptTemplate, "Ответь: {{input}}");
  EXPECT_EQ(llm.promptTemplate, "Ответь: {{input}}");
  // Before renumbering the orders are 0 for the system scenario, 0 + 1 = 1 for the split-off and 1
  // for "after". The tie goes to the split-off, which stands earlier in the list.
  EXPECT_EQ(llm.order, 1u);
  EXPECT_EQ(list[2].order, 2u);
}

// Covers ties on both sides. "early" shares order 5 with the system scenario and "late" shares 6
// with the split-off, so list position decides both, and the split-off must be inserted directly
// behind the system scenario rather than at the end.
TEST(NormalizeScenarios, SplitOffOrderComesRightAfterTheSystemScenario) {
  Scenario sys = voice("voice-assistant", 5, {step("a", "{{input}}")});
  sys.system = true;
  const auto list = normalize_scenarios({voice("early", 5), sys, voice("late", 6)});
  EXPECT_EQ(ids_of(list),
            (std::vector<std::string>{"early", "voice-assistant", "voice-assistant-llm", "late"}));
  // Before renumbering: early 5, system 5, split-off 6, late 6.
  EXPECT_EQ(list[0].order, 0u);
  EXPECT_EQ(list[1].order, 1u);
  EXPECT_EQ(list[2].order, 2u);
  EXPECT_EQ(list[3].order, 3u);
}

// Adding one to the largest 32-bit order would wrap to 0 and sort the split-off before the system
// scenario. The expected orders 0 and 1 rule that out.
TEST(NormalizeScenarios, SplitOffOfTheLargestOrderStaysAfterTheSystemScenario) {
  Scenario sys =
      voice("voice-assistant", std::numeric_limits<std::uint32_t>::max(), {step("a", "{{input}}")});
  sys.system = true;
  const auto list = normalize_scenarios({sys});
  ASSERT_EQ(ids_of(list), (std::vector<std::string>{"voice-assistant", "voice-assistant-llm"}));
  EXPECT_EQ(list[0].order, 0u);
  EXPECT_EQ(list[1].order, 1u);
}

// "voice-assistant-llm" and "voice-assistant-llm-2" belong to other scenarios, so the suffix
// counts on to "-3". Numbering starts at 2, as it does for step ids.
TEST(NormalizeScenarios, SplitOffTakesTheFirstFreeId) {
  Scenario sys = voice("voice-assistant", 0, {step("a", "{{input}}")});
  sys.system = true;
  const auto list =
      normalize_scenarios({voice("voice-assistant-llm"), voice("voice-assistant-llm-2"), sys});
  EXPECT_EQ(ids_of(list), (std::vector<std::string>{"voice-assistant-llm", "voice-assistant-llm-2",
                                                    "voice-assistant", "voice-assistant-llm-3"}));
}

// Steps, a selected-text source or a voice instruction each mark a language-model part. The second
// case shows that a split happens even when there is no step to move.
TEST(NormalizeScenarios, AnyLanguageModelPartIsSplitOff) {
  struct Case {
    std::string_view what;
    PipelineSource source;
    bool voice_instruction;
    bool steps;
    bool split;
  };
  for (const auto& c : {
           Case{"steps", PipelineSource::Voice, false, true, true},
           Case{"selected text", PipelineSource::SelectedText, false, false, true},
           Case{"instruction", PipelineSource::SelectedText, true, false, true},
           Case{"nothing", PipelineSource::Voice, false, false, false},
       }) {
    Scenario sys = voice("voice-assistant");
    sys.system = true;
    sys.pipeline.source = c.source;
    sys.pipeline.voiceInstruction = c.voice_instruction;
    if (c.steps) sys.pipeline.processors = {step("a", "{{input}}")};
    const auto list = normalize_scenarios({sys});
    EXPECT_EQ(list.size(), c.split ? 2u : 1u) << c.what;
    EXPECT_EQ(list[0].pipeline.source, PipelineSource::Voice) << c.what;
    EXPECT_FALSE(list[0].pipeline.voiceInstruction) << c.what;
    if (c.split) {
      // The stored source travels with the split-off, while the system scenario is reset to voice.
      EXPECT_EQ(list[1].pipeline.source, c.source) << c.what;
    }
  }
}

// Covers repeated placeholders and a second step, so neither the first match nor the first step is
// enough. "{{voice}}" stays as it is, and so does "{{text}}" in a selection prompt.
TEST(NormalizeScenarios, TextPlaceholderBecomesInputOnlyInVoicePrompts) {
  const auto list = normalize_scenarios({
      voice("v", 0, {step("a", "{{text}} и ещё {{text}}"), step("b", "{{voice}} {{text}}")}),
      selection("s", 0, {step("c", "{{text}} и {{text}}")}),
  });
  EXPECT_EQ(list[0].pipeline.processors[0].promptTemplate, "{{input}} и ещё {{input}}");
  EXPECT_EQ(list[0].pipeline.processors[1].promptTemplate, "{{voice}} {{input}}");
  // The flat prompt must be recomputed after the replacement, or it would still show "{{text}}".
  EXPECT_EQ(list[0].promptTemplate, "{{input}} и ещё {{input}}");
  EXPECT_EQ(list[1].pipeline.processors[0].promptTemplate, "{{text}} и {{text}}");
}

// Voice orders A 5, B 2, C 2 and the added assistant 0 sort as assistant, B, C, A and become 0, 1,
// 2, 3. Selection orders X 9 and Y 1 become 1 and 0. List positions stay put; only the numbers
// change.
TEST(NormalizeScenarios, OrdersAreRenumberedPerKindWithoutReordering) {
  const auto list = normalize_scenarios(
      {voice("A", 5), selection("X", 9), voice("B", 2), voice("C", 2), selection("Y", 1)});
  EXPECT_EQ(ids_of(list), (std::vector<std::string>{"A", "X", "B", "C", "Y", "voice-assistant"}));
  const std::vector<std::uint32_t> orders = {list[0].order, list[1].order, list[2].order,
                                             list[3].order, list[4].order, list[5].order};
  // voice-assistant arrives with order 0 and sorts first.
  EXPECT_EQ(orders, (std::vector<std::uint32_t>{3, 1, 1, 2, 0, 0}));
}

TEST(NormalizeScenarios, RepairsPipelinesAndStepIds) {
  Scenario s = voice("s", 0, {step("", " "), step("", "x")});
  // Set after the builder has run, since its sync would already have clamped the temperature and
  // cleared the voice instruction.
  s.pipeline.processors[0].temperature = 9.0f;
  s.pipeline.voiceInstruction = true;
  const auto list = normalize_scenarios({s});
  const auto& steps = list[0].pipeline.processors;
  EXPECT_EQ(steps[0].id, "s-step-1");
  EXPECT_EQ(steps[1].id, "s-step-2");
  EXPECT_EQ(steps[0].promptTemplate, "{{input}}");
  EXPECT_EQ(steps[0].temperature, 2.0f);
  EXPECT_FALSE(list[0].pipeline.voiceInstruction);
  // The flat temperature comes from the first step and must show the clamped value, 2 rather than
  // 9.
  EXPECT_EQ(list[0].temperature, 2.0f);
}

// The repair runs on each load, so a second pass over its own output must change nothing. The
// input mixes the cases that could drift: a split whose preferred id is taken, a selection
// scenario marked as system, a repeated step id and uneven orders. For example, the second "dup"
// becomes "sel-step-2", which the next pass finds unique and keeps.
TEST(NormalizeScenarios, IsIdempotent) {
  Scenario sys = voice("old", 3, {step("", "{{text}}")});
  sys.system = true;
  sys.hotkey = "F1";
  Scenario sel = selection("sel", 2, {step("dup", ""), step("dup", "{{voice}}")});
  sel.system = true;
  sel.pipeline.voiceInstruction = true;
  const auto once = normalize_scenarios({voice("voice-assistant-llm", 9), sel, sys, voice("x", 1)});
  EXPECT_EQ(normalize_scenarios(once), once);
}

// ---- upgrade_builtin_prompts -----------------------------------------------------------

Scenario with_earlier_prompt(std::string_view id) {
  Scenario s = builtin(id);
  // The id must be one that has an earlier prompt, since the optional is dereferenced directly.
  s.pipeline.processors[0].promptTemplate = std::string(*earlier_builtin_prompt(id));
  s.sync_legacy_projection();
  return s;
}

// Comparing with the fresh built-in covers the complete scenario, so an upgrade that touched
// anything besides the prompt would fail here.
TEST(UpgradeBuiltinPrompts, EveryEarlierPromptGetsTheCurrentOne) {
  for (std::string_view id : {"translate-en", "make-shorter", "it-format-note",
                              "polite-work-message", "apply-voice-instruction", "dictation-cleanup",
                              "it-format-note-voice", "polite-work-message-voice"}) {
    std::vector<Scenario> list{with_earlier_prompt(id)};
    upgrade_builtin_prompts(list);
    EXPECT_EQ(list[0], builtin(id)) << id;
    EXPECT_EQ(list[0].promptTemplate, *builtin_prompt(id)) << id;
  }
}

// Starts each case from a scenario that would be upgraded and breaks a condition, so a failure
// points at the check that was lost. The prompt must match byte for byte: even one trailing space
// counts as the user's own text.
TEST(UpgradeBuiltinPrompts, OnlyAnUntouchedSingleStepPresetIsUpgraded) {
  struct Case {
    std::string_view what;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*change)(Scenario&);
  };
  const Case cases[] = {
      {"one character changed",
       [](Scenario& s) { s.pipeline.processors[0].promptTemplate.back() = '!'; }},
      {"one byte longer", [](Scenario& s) { s.pipeline.processors[0].promptTemplate += " "; }},
      {"two steps",
       [](Scenario& s) { s.pipeline.processors.push_back(step("second", "{{input}}")); }},
      {"preset false", [](Scenario& s) { s.preset = false; }},
      {"system true", [](Scenario& s) { s.system = true; }},
      {"kind voice",
       [](Scenario& s) {
         // The source changes along with the kind, since the two are meant to agree; the next case
         // changes the source alone.
         s.kind = ScenarioKind::Voice;
         s.pipeline.source = PipelineSource::Voice;
       }},
      {"source differs", [](Scenario& s) { s.pipeline.source = PipelineSource::Voice; }},
      {"voice instruction", [](Scenario& s) { s.pipeline.voiceInstruction = true; }},
      {"another id", [](Scenario& s) { s.id = "translate-de"; }},
  };
  for (const auto& c : cases) {
    Scenario s = with_earlier_prompt("translate-en");
    c.change(s);
    std::vector<Scenario> list{s};
    upgrade_builtin_prompts(list);
    // The cases do not sync after their change, so some flat fields in s are stale. Equality
    // therefore also shows that a skipped scenario is not even re-synced.
    EXPECT_EQ(list[0], s) << c.what;
  }
}

// The upgrade replaces the prompt text and leaves the user's model, limits and title alone.
TEST(UpgradeBuiltinPrompts, KeepsTheRestOfTheStep) {
  Scenario s = with_earlier_prompt("dictation-cleanup");
  LlmStep& step = s.pipeline.processors[0];
  step.model = "qwen";
  step.providerId = "local";
  step.maxTokens = 1024;
  step.keepAlive = "10m";
  step.disableThinking = false;
  step.reasoningEffort = "low";
  // Within 0..2, so the sync below does not clamp it.
  step.temperature = 0.9f;
  s.title = "Моя расшифровка";
  s.sync_legacy_projection();
  std::vector<Scenario> list{s};
  upgrade_builtin_prompts(list);
  Scenario expected = s;
  expected.pipeline.processors[0].promptTemplate = *builtin_prompt("dictation-cleanup");
  // The upgrade refreshes the flat prompt too, so the expected scenario needs the same sync to
  // compare equal.
  expected.sync_legacy_projection();
  EXPECT_EQ(list[0], expected);
  EXPECT_EQ(list[0].promptTemplate, *builtin_prompt("dictation-cleanup"));
}

// "fix-grammar" carries the earlier text of another built-in, which shows that the match is made
// per id and not against any known prompt. The voice assistant is included because it has no step
// to look at.
TEST(UpgradeBuiltinPrompts, LeavesPromptsWithoutAnEarlierVersionAlone) {
  Scenario grammar = builtin("fix-grammar");
  grammar.pipeline.processors[0].promptTemplate = *earlier_builtin_prompt("translate-en");
  grammar.sync_legacy_projection();
  std::vector<Scenario> list{grammar, builtin("fix-grammar"), Scenario::voice_assistant()};
  const auto before = list;
  upgrade_builtin_prompts(list);
  EXPECT_EQ(list, before);
}

// ---- lift_legacy_preset_token_caps -----------------------------------------------------

TEST(LiftLegacyTokenCaps, OnlyTheEarlierCapOnAnUnchangedBuiltinStepIsLifted) {
  // Caps differ by built-in: 512 is lifted for "make-shorter", 1024 for the other ids in the
  // table. The same number on the wrong id, or any other number, is taken as the user's choice and
  // stays. A lifted cap becomes 0, which means no limit.
  struct Case {
    std::string_view id;
    std::uint32_t max_tokens;
    bool preset;
    bool change_prompt;
    std::uint32_t want;
  };
  for (const auto& c : {
           Case{"make-shorter", 512, true, false, 0},
           Case{"make-shorter", 1024, true, false, 1024},
           Case{"translate-en", 1024, true, false, 0},
           Case{"translate-en", 512, true, false, 512},
           Case{"fix-grammar", 1024, true, false, 0},
           Case{"dictation-cleanup", 1024, true, false, 0},
           Case{"translate-en", 1024, true, true, 1024},
           Case{"translate-en", 1024, false, false, 1024},
           Case{"translate-en", 2048, true, false, 2048},
       }) {
    Scenario s = builtin(c.id);
    s.preset = c.preset;
    s.pipeline.processors[0].maxTokens = c.max_tokens;
    if (c.change_prompt) s.pipeline.processors[0].promptTemplate += ".";
    s.sync_legacy_projection();
    std::vector<Scenario> list{s};
    lift_legacy_preset_token_caps(list);
    EXPECT_EQ(list[0].pipeline.processors[0].maxTokens, c.want) << c.id << " " << c.max_tokens;
    // The flat limit must follow the step, whether lifted or kept.
    EXPECT_EQ(list[0].maxTokens, c.want) << c.id;
  }
}

// Unlike the prompt upgrade, a system flag does not hold the lift back. A second step does, even
// when the first still matches exactly.
TEST(LiftLegacyTokenCaps, LooksAtPresetButNotAtSystem) {
  Scenario s = builtin("translate-en");
  s.system = true;
  s.pipeline.processors[0].maxTokens = 1024;
  std::vector<Scenario> list{s};
  lift_legacy_preset_token_caps(list);
  EXPECT_EQ(list[0].pipeline.processors[0].maxTokens, 0u);

  Scenario two = builtin("translate-en");
  two.pipeline.processors[0].maxTokens = 1024;
  two.pipeline.processors.push_back(step("b", "{{input}}"));
  list = {two};
  lift_legacy_preset_token_caps(list);
  EXPECT_EQ(list[0].pipeline.processors[0].maxTokens, 1024u);
}

// ---- The load sequence -----------------------------------------------------------------

TEST(ScenarioLoadSequence, EarlierPromptAndCapAreBothUpgradedInOneLoad) {
  Scenario s = with_earlier_prompt("make-shorter");
  s.pipeline.processors[0].maxTokens = 512;
  s.sync_legacy_projection();
  const auto list = load({s});
  // The loaded scenario stays at index 0, as the missing voice assistant is appended behind it.
  const Scenario& loaded = list.at(0);
  EXPECT_EQ(loaded.pipeline.processors[0].promptTemplate, *builtin_prompt("make-shorter"));
  EXPECT_EQ(loaded.pipeline.processors[0].maxTokens, 0u);
}

// Saving a loaded list and loading it again must give the same list. The three presets share order
// 7, so the renumbering has ties to settle, and the system scenario adds a split to the same run.
TEST(ScenarioLoadSequence, RunsOnceAndThenChangesNothing) {
  std::vector<Scenario> stored;
  for (std::string_view id : {"translate-en", "make-shorter", "it-format-note-voice"}) {
    Scenario s = with_earlier_prompt(id);
    // These are the caps the lift recognises for these ids; any other value would stay and fail
    // the final check.
    s.pipeline.processors[0].maxTokens = id == "make-shorter" ? 512 : 1024;
    s.order = 7;
    s.sync_legacy_projection();
    stored.push_back(std::move(s));
  }
  Scenario sys = voice("voice-assistant", 0, {step("", "{{text}}")});
  sys.system = true;
  stored.push_back(sys);

  const auto once = load(stored);
  const auto twice = load(once);
  EXPECT_EQ(twice, once);
  for (const auto& s : once) {
    // Neither id has a built-in prompt to compare with, and the system scenario has no step to
    // index.
    if (s.id == "voice-assistant" || s.id == "voice-assistant-llm") continue;
    EXPECT_EQ(s.pipeline.processors[0].promptTemplate, *builtin_prompt(s.id)) << s.id;
    EXPECT_EQ(s.pipeline.processors[0].maxTokens, 0u) << s.id;
  }
}

// ---- scenarios_for_kind ----------------------------------------------------------------

TEST(ScenariosForKind, EnabledScenariosOfOneKindByOrder) {
  Scenario off = voice("off", 0);
  // Order 0 would put it first, so a missing enabled filter shows up at once.
  off.enabled = false;
  const std::vector<Scenario> list{voice("c", 2), selection("s", 0), off, voice("a", 1),
                                   voice("b", 1)};
  const auto voices = scenarios_for_kind(list, ScenarioKind::Voice);
  std::vector<std::string> ids;
  for (const Scenario& s : voices) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
  // Compares addresses: the result refers to the caller's own element, "a" at index 3, not to a
  // copy.
  EXPECT_EQ(&voices[0].get(), &list[3]);

  const auto selections = scenarios_for_kind(list, ScenarioKind::Selection);
  ASSERT_EQ(selections.size(), 1u);
  EXPECT_EQ(selections[0].get().id, "s");
  EXPECT_TRUE(scenarios_for_kind({}, ScenarioKind::Voice).empty());
}

}  // namespace normalize_test
}  // namespace parlix::scenarios
