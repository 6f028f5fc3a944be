/*
 * Pins down the built-in scenarios and their prompts by comparing the results of
 * Scenario::defaults(), builtin_prompt and earlier_builtin_prompt with literal ids, titles, byte
 * lengths and placeholder counts. Small helpers turn scenario lists and prompt texts into values
 * that can be compared directly. Prompts are checked as sequences of paragraphs separated by blank
 * lines, and the list is also sent through normalisation and JSON to see that it comes back equal.
 * The tests share no state, so their order doesn't matter, but a deliberate change to the table or
 * to a prompt's length has to be repeated in the expectations here.
 */
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "scenarios/scenarios.hpp"

namespace parlix::scenarios {
namespace builtin_test {

std::vector<std::string> ids_of(const std::vector<std::reference_wrapper<const Scenario>>& list) {
  std::vector<std::string> ids;
  // Binding to const Scenario& unwraps the reference_wrapper, so the scenarios are read in place
  // and just their ids are copied.
  for (const Scenario& s : list) ids.push_back(s.id);
  return ids;
}

// Cuts the text at blank lines and keeps empty pieces: "a\n\nb" gives a and b, and an empty text
// gives one empty paragraph. The pieces are copies, so they don't depend on the lifetime of the
// text.
std::vector<std::string> split_paragraphs(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t pos = 0;;) {
    const std::size_t next = text.find("\n\n", pos);
    // For the last piece next is npos, and npos - pos is at least as long as the rest of the text,
    // so substr clamps it to the end.
    out.emplace_back(text.substr(pos, next - pos));
    if (next == std::string_view::npos) return out;
    pos = next + 2;
  }
}

// Counts matches that don't overlap, since each search resumes behind the previous match: "\n\n"
// is found once in three newlines. The part must not be empty, or the position would stop
// advancing.
std::size_t count(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t pos = text.find(part); pos != std::string_view::npos;
       pos = text.find(part, pos + part.size())) {
    ++n;
  }
  return n;
}

const Scenario& by_id(const std::vector<Scenario>& list, std::string_view id) {
  const auto it =
      std::find_if(list.begin(), list.end(), [&](const Scenario& s) { return s.id == id; });
  EXPECT_NE(it, list.end()) << id;
  return *it;
}

TEST(BuiltinScenarios, TenInTableOrderWithTheirOrders) {
  struct Row {
    std::string_view id;
    std::string_view title;
    std::string_view icon;
    ScenarioKind kind;
    // Counted separately for each kind, so the voice rows run from 0 to 3 and the selection rows
    // from 0 to 5 although the two are interleaved in the table.
    std::uint32_t order;
  };
  constexpr auto V = ScenarioKind::Voice;
  constexpr auto S = ScenarioKind::Selection;
  const Row rows[] = {
      {"voice-assistant", "Голосовой ассистент", "mic", V, 0},
      {"fix-grammar", "Исправить грамматику", "type", S, 0},
      {"translate-en", "Перевести на английский", "languages", S, 1},
      {"make-shorter", "Сократить", "scissors", S, 2},
      {"it-format-note", "IT: оформить заметку", "code", S, 3},
      {"polite-work-message", "Вежливое рабочее сообщение", "message-square", S, 4},
      {"apply-voice-instruction", "Применить голосовую инструкцию", "wand", S, 5},
      {"dictation-cleanup", "Исправить расшифровку", "mic", V, 1},
      {"it-format-note-voice", "IT: оформить заметку", "code", V, 2},
      {"polite-work-message-voice", "Вежливое рабочее сообщение", "message-square", V, 3},
  };
  const auto list = Scenario::defaults();
  // Stops the test on a length mismatch, because the loop below indexes rows with positions of
  // list.
  ASSERT_EQ(list.size(), std::size(rows));
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Scenario& s = list[i];
    const Row& row = rows[i];
    EXPECT_EQ(s.id, row.id);
    EXPECT_EQ(s.title, row.title) << row.id;
    EXPECT_EQ(s.icon, row.icon) << row.id;
    EXPECT_EQ(s.kind, row.kind) << row.id;
    EXPECT_EQ(s.order, row.order) << row.id;
    EXPECT_EQ(s.pipeline.source, source_for(row.kind)) << row.id;
    // Comparing the flag with an id test checks both directions at once: the named scenario must
    // have it set and the other nine must not.
    EXPECT_EQ(s.system, row.id == "voice-assistant") << row.id;
    EXPECT_EQ(s.pipeline.voiceInstruction, row.id == "apply-voice-instruction") << row.id;
    EXPECT_EQ(s.pipeline.output, PipelineOutput::Insert) << row.id;
    EXPECT_TRUE(s.preset);
    EXPECT_TRUE(s.enabled);
    EXPECT_EQ(s.hotkey, "");
  }
}

TEST(BuiltinScenarios, StepsHaveTheBuiltinShape) {
  for (const auto& s : Scenario::defaults()) {
    if (s.id == "voice-assistant") {
      // Having no steps, along with the Voice source and no voice instruction, lets
      // normalize_scenarios keep this scenario whole. A step here would be split off into a
      // scenario of its own.
      EXPECT_TRUE(s.pipeline.processors.empty());
      EXPECT_EQ(s.promptTemplate, "");
      continue;
    }
    ASSERT_EQ(s.pipeline.processors.size(), 1u) << s.id;
    const LlmStep& step = s.pipeline.processors[0];
    // The step is compared as one value. For fix-grammar the expected id is fix-grammar-step-1,
    // and maxTokens 0 is the same value that lift_legacy_preset_token_caps writes.
    EXPECT_EQ(step, (LlmStep{.id = s.id + "-step-1",
                             .promptTemplate = std::string(*builtin_prompt(s.id)),
                             .model = "",
                             .providerId = "",
                             .maxTokens = 0,
                             .keepAlive = "",
                             .disableThinking = true,
                             .reasoningEffort = "",
                             .temperature = 0.3f}))
        << s.id;
    // The scenario's own promptTemplate has to mirror the one in its single step, so code that
    // reads either field sees the same text.
    EXPECT_EQ(s.promptTemplate, step.promptTemplate);
    EXPECT_TRUE(s.disableThinking);
  }
}

TEST(BuiltinScenarios, VoiceAssistantIsTheSystemScenario) {
  const Scenario s = Scenario::voice_assistant();
  EXPECT_EQ(s, Scenario::defaults().front());
  EXPECT_EQ(s.inputMode, "dictation_to_llm");
  EXPECT_EQ(s.executionMode, "insert");
  EXPECT_EQ(s.temperature, 0.3f);
}

TEST(BuiltinScenarios, ConstructorsFillTheLegacyProjection) {
  // The constructor is given just id, title, icon and prompt; kind, source and inputMode have to
  // follow from which of the two constructors was called.
  const Scenario selection = Scenario::selection_default("x", "X", "type", "P {{input}}");
  EXPECT_EQ(selection.kind, ScenarioKind::Selection);
  EXPECT_EQ(selection.pipeline.source, PipelineSource::SelectedText);
  EXPECT_EQ(selection.inputMode, "selection_transform");
  EXPECT_EQ(selection.promptTemplate, "P {{input}}");
  EXPECT_TRUE(selection.disableThinking);

  const Scenario voice = Scenario::voice_default("y", "Y", "mic", "P {{input}}");
  EXPECT_EQ(voice.kind, ScenarioKind::Voice);
  EXPECT_EQ(voice.pipeline.source, PipelineSource::Voice);
  EXPECT_EQ(voice.inputMode, "dictation_to_llm");
  // at(0) throws if the step is missing, which fails the test instead of reading past the end.
  EXPECT_EQ(voice.pipeline.processors.at(0).id, "y-step-1");
}

TEST(BuiltinScenarios, DefaultsAreAlreadyNormal) {
  const auto list = Scenario::defaults();
  // Orders already run from 0 without gaps within each kind and the system scenario has nothing to
  // split off, so normalising must leave the list as it is.
  EXPECT_EQ(normalize_scenarios(list), list);
}

TEST(BuiltinPrompts, HaveTheirExactByteLengths) {
  struct Case {
    std::string_view id;
    std::size_t current;
    // 0 means that there is no earlier text, and the loop then expects the lookup to return
    // nothing.
    std::size_t earlier;
  };
  for (auto [id, current, earlier] : {
           Case{"fix-grammar", 1092, 0},
           Case{"translate-en", 2547, 903},
           Case{"make-shorter", 2282, 1389},
           Case{"it-format-note", 3493, 1741},
           Case{"polite-work-message", 3368, 1396},
           Case{"apply-voice-instruction", 1902, 766},
           Case{"dictation-cleanup", 4002, 1289},
           Case{"it-format-note-voice", 4100, 1787},
           Case{"polite-work-message-voice", 3975, 1442},
       }) {
    ASSERT_TRUE(builtin_prompt(id)) << id;
    // size() counts bytes, not characters, so a non-ASCII character in UTF-8 adds two or more. An
    // edit that changes the length of a prompt needs a new number in the table.
    EXPECT_EQ(builtin_prompt(id)->size(), current) << id;
    if (earlier == 0) {
      EXPECT_FALSE(earlier_builtin_prompt(id)) << id;
    } else {
      ASSERT_TRUE(earlier_builtin_prompt(id)) << id;
      EXPECT_EQ(earlier_builtin_prompt(id)->size(), earlier) << id;
    }
  }
  EXPECT_FALSE(builtin_prompt("voice-assistant"));
  EXPECT_FALSE(earlier_builtin_prompt("voice-assistant"));
  // Ids are matched with their case, so a capital letter is enough to miss.
  EXPECT_FALSE(builtin_prompt("Fix-grammar"));
}

TEST(BuiltinPrompts, AreParagraphsAroundOneInputBlock) {
  for (const auto& s : Scenario::defaults()) {
    for (const auto prompt : {builtin_prompt(s.id), earlier_builtin_prompt(s.id)}) {
      if (!prompt) continue;
      EXPECT_FALSE(prompt->ends_with('\n')) << s.id;
      EXPECT_FALSE(prompt->starts_with('\n')) << s.id;
      // Catches what the check for empty paragraphs can't: "a\n\n\nb" splits into "a" and "\nb",
      // neither of which is empty.
      EXPECT_EQ(count(*prompt, "\n\n\n"), 0u) << s.id;
      const auto paragraphs = split_paragraphs(*prompt);
      if (s.id == "apply-voice-instruction") {
        EXPECT_EQ(count(*prompt, "<instruction>\n{{voice}}\n</instruction>"), 1u);
        EXPECT_EQ(count(*prompt, "<source>\n{{text}}\n</source>"), 1u);
        EXPECT_EQ(count(*prompt, "{{input}}"), 0u);
        const auto block = std::find(paragraphs.begin(), paragraphs.end(),
                                     "<instruction>\n{{voice}}\n</instruction>");
        // Both checks are ASSERTs because the next line dereferences block + 1, which is valid
        // only if the block was found and isn't the last paragraph.
        ASSERT_NE(block, paragraphs.end());
        ASSERT_NE(block + 1, paragraphs.end());
        EXPECT_EQ(*(block + 1), "<source>\n{{text}}\n</source>");
      } else {
        EXPECT_EQ(count(*prompt, "<source>\n{{input}}\n</source>"), 1u) << s.id;
        // With the block found once above, a total of one also rules out a second placeholder
        // elsewhere in the prompt.
        EXPECT_EQ(count(*prompt, "{{input}}"), 1u) << s.id;
        EXPECT_EQ(count(*prompt, "{{text}}") + count(*prompt, "{{voice}}"), 0u) << s.id;
        // Requires the block to be a paragraph by itself; the substring count would also accept it
        // with other text attached.
        EXPECT_NE(std::find(paragraphs.begin(), paragraphs.end(), "<source>\n{{input}}\n</source>"),
                  paragraphs.end())
            << s.id;
      }
      for (const auto& paragraph : paragraphs) EXPECT_FALSE(paragraph.empty()) << s.id;
    }
  }
}

TEST(BuiltinPrompts, VoiceTwinsDifferOnlyInTheEditingParagraph) {
  for (auto [selection, voice] : {std::pair{"it-format-note", "it-format-note-voice"},
                                  std::pair{"polite-work-message", "polite-work-message-voice"}}) {
    auto a = split_paragraphs(*builtin_prompt(selection));
    auto b = split_paragraphs(*builtin_prompt(voice));
    // The sizes must be settled before index 1 is read and erased below.
    ASSERT_EQ(a.size(), 9u);
    ASSERT_EQ(b.size(), 9u);
    // The editing paragraph of the voice twin is the one of dictation-cleanup.
    EXPECT_EQ(b[1], split_paragraphs(*builtin_prompt("dictation-cleanup"))[1]);
    EXPECT_NE(a[1], b[1]);
    // With the editing paragraph removed from both, the remaining eight must match byte for byte
    // and in the same order.
    a.erase(a.begin() + 1);
    b.erase(b.begin() + 1);
    EXPECT_EQ(a, b) << selection;
  }
}

TEST(BuiltinPrompts, SharedParagraphsAreTheSameBytesEverywhere) {
  // The keep-meaning, keep-literals and source-is-data paragraphs of translate-en.
  const auto translate = split_paragraphs(*builtin_prompt("translate-en"));
  // Guards the indexes 1, 3 and 5 used below.
  ASSERT_EQ(translate.size(), 8u);
  for (std::string_view id :
       {"make-shorter", "it-format-note", "polite-work-message", "dictation-cleanup",
        "it-format-note-voice", "polite-work-message-voice"}) {
    const std::string_view prompt = *builtin_prompt(id);
    for (std::size_t i : {1, 3, 5}) {
      // Searches the whole prompt, so a shared paragraph may stand at a different position in each
      // text, but a changed byte in one copy brings the count to 0.
      EXPECT_EQ(count(prompt, translate[i]), 1u) << id << " paragraph " << i;
    }
  }
}

TEST(BuiltinPrompts, EarlierTextsDifferFromTheCurrentOnes) {
  for (const auto& s : Scenario::defaults()) {
    const auto earlier = earlier_builtin_prompt(s.id);
    // fix-grammar has no earlier text, as the length table shows, and neither has voice-assistant.
    if (earlier) {
      EXPECT_NE(*earlier, *builtin_prompt(s.id)) << s.id;
    }
  }
}

TEST(BuiltinScenarios, PlaceholdersSurviveNormalisation) {
  for (const auto& s : Scenario::defaults()) {
    if (s.pipeline.processors.empty()) continue;
    const std::string& prompt = s.pipeline.processors[0].promptTemplate;
    // This scenario reads SelectedText, so the rewrite of {{text}} to {{input}} in
    // normalize_scenarios, which is limited to the Voice source, doesn't apply to it.
    if (s.id == "apply-voice-instruction") {
      EXPECT_EQ(count(prompt, "{{text}}"), 1u);
      EXPECT_EQ(s.pipeline.source, PipelineSource::SelectedText);
    } else {
      EXPECT_EQ(count(prompt, "{{input}}"), 1u) << s.id;
    }
  }
}

TEST(BuiltinScenarios, ReadBackFromJsonUnchanged) {
  const auto list = Scenario::defaults();
  const json::OrderedValue written = write_scenarios(list);
  for (const auto& scenario : written) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : scenario.items()) keys.push_back(key);
    // The comparison covers the order of the keys too. Projected fields such as inputMode and
    // promptTemplate are not among the ten keys, so they are not written at the top level.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "icon", "kind", "order", "pipeline",
                                              "hotkey", "enabled", "preset", "system"}));
  }
  auto back = parse_scenarios(json::dump_pretty(written).value());
  // Must stop the test on a parse error, since back is dereferenced from here on.
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, list);
  EXPECT_EQ(by_id(*back, "it-format-note-voice").title, by_id(*back, "it-format-note").title);
  EXPECT_EQ(by_id(*back, "polite-work-message-voice").title,
            by_id(*back, "polite-work-message").title);
}

TEST(BuiltinScenarios, PickerListsPerKind) {
  const auto list = Scenario::defaults();
  // The result follows the order field within the kind, which puts voice-assistant first with its
  // order 0.
  EXPECT_EQ(ids_of(scenarios_for_kind(list, ScenarioKind::Voice)),
            (std::vector<std::string>{"voice-assistant", "dictation-cleanup",
                                      "it-format-note-voice", "polite-work-message-voice"}));
  EXPECT_EQ(
      ids_of(scenarios_for_kind(list, ScenarioKind::Selection)),
      (std::vector<std::string>{"fix-grammar", "translate-en", "make-shorter", "it-format-note",
                                "polite-work-message", "apply-voice-instruction"}));
}

TEST(BuiltinScenarios, EveryCallBuildsAFreshList) {
  auto first = Scenario::defaults();
  // Index 1 is fix-grammar. If defaults() handed out shared steps, this change would show up in
  // the second call.
  first[1].pipeline.processors[0].promptTemplate = "changed";
  EXPECT_EQ(Scenario::defaults()[1].pipeline.processors[0].promptTemplate,
            *builtin_prompt("fix-grammar"));
}

}  // namespace builtin_test
}  // namespace parlix::scenarios
