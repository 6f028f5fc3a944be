/*
 * Checks how scenarios are read from JSON, repaired, validated and written back. Reading tests
 * send a JSON text through parse_scenario, mostly by way of read_ok or read_error, and compare
 * fields or exact error texts. Pipeline tests build values directly with make_step and
 * make_pipeline, so they meet the repairs without the parser having run first. Writing tests
 * compare the compact text or read it back and expect an equal value. Each test builds its own
 * data, so they share no state and can run in any order.
 */
#include "scenarios/scenarios.hpp"

#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace parlix::scenarios {
namespace scenarios_test {

// Uses EXPECT because gtest's fatal ASSERT macros cannot be used in a function that returns a
// value. A failed read is recorded, then a default Scenario goes back so the calling test can
// carry on. The streamed error() is evaluated just when the expectation fails, so it is not
// touched after a successful read.
Scenario read_ok(std::string_view text) {
  auto scenario = parse_scenario(text);
  EXPECT_TRUE(scenario.has_value()) << text << "\n" << scenario.error().message;
  return scenario.value_or(Scenario{});
}

// If the text is unexpectedly accepted, the failure is recorded and an empty string returned, so
// error() is not called on a result that holds a value. The caller's comparison with a non-empty
// message then fails too.
std::string read_error(std::string_view text) {
  auto scenario = parse_scenario(text);
  EXPECT_FALSE(scenario.has_value()) << text;
  return scenario ? std::string() : scenario.error().message;
}

// Writing tests compare this text character by character, so the order of keys and the form of
// numbers matter as much as the values.
std::string compact(const json::OrderedValue& v) { return json::dump_compact(v).value(); }

// Sets three fields and leaves the rest at LlmStep's own defaults. StepDefaultsApplyToMissingKeys
// relies on that: adding an assignment here would change what it compares against.
LlmStep make_step(std::string id, std::string prompt, std::string model = "") {
  LlmStep step;
  step.id = std::move(id);
  step.promptTemplate = std::move(prompt);
  step.model = std::move(model);
  return step;
}

// Does not normalize, so a test can build combinations that reading would repair, such as a Voice
// source with the voice instruction on. The output keeps the type's default.
ScenarioPipeline make_pipeline(PipelineSource source, bool voice_instruction,
                               std::vector<LlmStep> steps = {}) {
  ScenarioPipeline pipeline;
  pipeline.source = source;
  pipeline.voiceInstruction = voice_instruction;
  pipeline.processors = std::move(steps);
  return pipeline;
}

// ---- Reading: the conversion of older and current forms ---------------------------------

TEST(ScenarioReading, BareObjectIsAnEmptySelectionScenario) {
  // These are the three required keys; leaving out one of them is an error. With neither kind nor
  // inputMode the scenario reads as Selection, whereas a default-constructed Scenario is Voice, as
  // EmptyTextsAreWrittenToo shows.
  const Scenario s = read_ok(R"({"id":"s","title":"T","icon":"type"})");
  EXPECT_EQ(s.kind, ScenarioKind::Selection);
  EXPECT_EQ(s.pipeline.source, PipelineSource::SelectedText);
  EXPECT_TRUE(s.pipeline.processors.empty());
  EXPECT_FALSE(s.pipeline.voiceInstruction);
  EXPECT_EQ(s.pipeline.output, PipelineOutput::Insert);
  EXPECT_EQ(s.order, 0u);
  EXPECT_EQ(s.hotkey, "");
  EXPECT_TRUE(s.enabled);
  EXPECT_TRUE(s.preset);
  EXPECT_FALSE(s.system);
  // The flat fields are filled in from the kind and the pipeline even though the text has none of
  // them. With no step to copy from, the prompt stays empty and the temperature is 0.3.
  EXPECT_EQ(s.inputMode, "selection_transform");
  EXPECT_EQ(s.executionMode, "insert");
  EXPECT_EQ(s.promptTemplate, "");
  EXPECT_EQ(s.temperature, 0.3f);
}

TEST(ScenarioReading, FlatDictationPromptBecomesOneVoiceStep) {
  const Scenario s = read_ok(
      R"({"id":"s","title":"T","icon":"mic","inputMode":"dictation_to_llm",
          "promptTemplate":"Ответь: {{input}}"})");
  EXPECT_EQ(s.kind, ScenarioKind::Voice);
  EXPECT_EQ(s.pipeline.source, PipelineSource::Voice);
  // ASSERT stops the test here on a wrong size, so the index below cannot run past the end of the
  // vector.
  ASSERT_EQ(s.pipeline.processors.size(), 1u);
  // The id is built from the scenario id and the step's position counted from 1, giving
  // "s-step-1". The parentheses around the braced value are needed, since the preprocessor would
  // otherwise split the macro's arguments at its commas.
  EXPECT_EQ(s.pipeline.processors[0], (LlmStep{.id = "s-step-1",
                                               .promptTemplate = "Ответь: {{input}}",
                                               .model = "",
                                               .providerId = "",
                                               .maxTokens = 0,
                                               .keepAlive = "",
                                               .disableThinking = false,
                                               .reasoningEffort = "",
                                               .temperature = 0.3f}));
  EXPECT_EQ(s.inputMode, "dictation_to_llm");
  EXPECT_EQ(s.promptTemplate, "Ответь: {{input}}");
}

// A flat prompt is enough to create a step; no inputMode is needed. The other flat keys go into
// that step and must also show up again in the scenario's own fields, so both places are checked.
TEST(ScenarioReading, FlatKeysFillTheStep) {
  const Scenario s = read_ok(
      R"({"id":"s","title":"T","icon":"mic","promptTemplate":"P {{input}}","model":"m",
          "maxTokens":128,"keepAlive":"5m","disableThinking":true,"temperature":0.7})");
  ASSERT_EQ(s.pipeline.processors.size(), 1u);
  const LlmStep& step = s.pipeline.processors[0];
  EXPECT_EQ(step.model, "m");
  EXPECT_EQ(step.providerId, "");
  EXPECT_EQ(step.maxTokens, 128u);
  EXPECT_EQ(step.keepAlive, "5m");
  EXPECT_TRUE(step.disableThinking);
  EXPECT_EQ(step.reasoningEffort, "");
  EXPECT_EQ(step.temperature, 0.7f);
  EXPECT_EQ(s.model, "m");
  EXPECT_EQ(s.maxTokens, 128u);
  EXPECT_EQ(s.keepAlive, "5m");
  EXPECT_TRUE(s.disableThinking);
  EXPECT_EQ(s.temperature, 0.7f);
}

TEST(ScenarioReading, FlatVoicePlaceholderMeansAVoiceInstructionOnlyForSelection) {
  struct Case {
    std::string_view extra;
    bool voice_instruction;
  };
  // A {{voice}} placeholder switches the instruction on when the scenario is a selection, whether
  // by default or by inputMode. Voice scenarios keep it off, whichever of kind or inputMode made
  // them voice. The match is case-sensitive: {{Voice}} does not count.
  for (auto [extra, voice_instruction] : {
           Case{R"("promptTemplate":"{{voice}}: {{text}}")", true},
           Case{R"("promptTemplate":"{{voice}}: {{text}}","inputMode":"selection_transform")",
                true},
           Case{R"("promptTemplate":"{{voice}}","inputMode":"dictation_to_llm")", false},
           Case{R"("promptTemplate":"{{voice}}","kind":"voice")", false},
           Case{R"("promptTemplate":"{{text}}")", false},
           Case{R"("promptTemplate":"{{Voice}}")", false},
       }) {
    const std::string text =
        std::string(R"({"id":"s","title":"T","icon":"wand",)") + std::string(extra) + "}";
    EXPECT_EQ(read_ok(text).pipeline.voiceInstruction, voice_instruction) << text;
  }
}

TEST(ScenarioReading, FlatExecutionModeChoosesTheOutput) {
  struct Case {
    std::string_view mode;
    PipelineOutput output;
  };
  // Both "preview" and "clipboard" give Clipboard. Unknown text, including "Clipboard" with a
  // capital, falls back to Insert without an error. The pipeline's own output key is stricter:
  // RefusedInputNamesTheKey expects "Insert" to be refused there.
  for (auto [mode, output] : {
           Case{R"("preview")", PipelineOutput::Clipboard},
           Case{R"("clipboard")", PipelineOutput::Clipboard},
           Case{R"("Clipboard")", PipelineOutput::Insert},
           Case{R"("insert")", PipelineOutput::Insert},
           Case{R"("")", PipelineOutput::Insert},
           Case{"null", PipelineOutput::Insert},
       }) {
    // The mode is pasted in as raw JSON, so the string cases carry their own quotes and null can
    // be passed without them.
    const std::string text = std::string(R"({"id":"s","title":"T","icon":"i","executionMode":)") +
                             std::string(mode) + "}";
    const Scenario s = read_ok(text);
    EXPECT_EQ(s.pipeline.output, output) << text;
    // The field is derived from the output and does not keep the text that was read: "preview"
    // comes back as "clipboard".
    EXPECT_EQ(s.executionMode, output == PipelineOutput::Clipboard ? "clipboard" : "insert");
  }
}

// When kind and pipeline.source disagree, kind wins and the source is rewritten to match. Both
// directions are tried, with the voice instruction on in each.
TEST(ScenarioReading, KindDecidesTheSource) {
  const Scenario voice = read_ok(
      R"({"id":"s","title":"T","icon":"i","kind":"voice",
          "pipeline":{"source":"selectedText","voiceInstruction":true,
                      "processors":[{"id":"a","promptTemplate":"{{input}}","model":""}],
                      "output":"insert"}})");
  EXPECT_EQ(voice.pipeline.source, PipelineSource::Voice);
  // The instruction was true in the text. It is dropped because the source has become Voice, where
  // it is not allowed; the selection case below keeps it.
  EXPECT_FALSE(voice.pipeline.voiceInstruction);
  EXPECT_EQ(voice.inputMode, "dictation_to_llm");

  const Scenario selection = read_ok(
      R"({"id":"s","title":"T","icon":"i","kind":"selection",
          "pipeline":{"source":"voice","voiceInstruction":true,
                      "processors":[{"id":"a","promptTemplate":"{{voice}}","model":""}],
                      "output":"clipboard"}})");
  EXPECT_EQ(selection.pipeline.source, PipelineSource::SelectedText);
  EXPECT_TRUE(selection.pipeline.voiceInstruction);
  EXPECT_EQ(selection.pipeline.output, PipelineOutput::Clipboard);
}

// A pipeline is present here, yet the flat inputMode still supplies the missing kind, and that
// kind then overrides the pipeline's source. So inputMode is not ignored along with the other flat
// keys that a pipeline replaces.
TEST(ScenarioReading, FlatInputModeGivesTheKindWhenKindIsMissing) {
  const Scenario s = read_ok(
      R"({"id":"s","title":"T","icon":"i","inputMode":"dictation_to_llm",
          "pipeline":{"source":"selectedText","output":"insert"}})");
  EXPECT_EQ(s.kind, ScenarioKind::Voice);
  EXPECT_EQ(s.pipeline.source, PipelineSource::Voice);
}

// A pipeline object shuts out the flat prompt, model and execution mode even when its processors
// list is empty. An empty list means no steps; it is not a request to build one from the flat
// prompt.
TEST(ScenarioReading, PresentPipelineWinsOverFlatKeys) {
  const Scenario s = read_ok(
      R"({"id":"s","title":"T","icon":"i","promptTemplate":"flat {{voice}}",
          "executionMode":"clipboard","model":"flat",
          "pipeline":{"source":"selectedText","processors":[],"output":"insert"}})");
  EXPECT_TRUE(s.pipeline.processors.empty());
  EXPECT_FALSE(s.pipeline.voiceInstruction);
  EXPECT_EQ(s.pipeline.output, PipelineOutput::Insert);
  // The flat fields are recomputed from the pipeline, so the "flat" texts are gone after reading
  // and do not linger beside an empty step list.
  EXPECT_EQ(s.promptTemplate, "");
  EXPECT_EQ(s.model, "");
}

// A null pipeline counts as absent, unlike the empty pipeline in the test above, so the flat
// prompt still becomes a step.
TEST(ScenarioReading, NullPipelineFallsBackToFlatKeys) {
  const Scenario s =
      read_ok(R"({"id":"s","title":"T","icon":"i","pipeline":null,"promptTemplate":"flat"})");
  ASSERT_EQ(s.pipeline.processors.size(), 1u);
  EXPECT_EQ(s.pipeline.processors[0].promptTemplate, "flat");
}

// This leniency is for the scenario's optional keys. A null for the required id, or for a key
// inside a pipeline or step such as voiceInstruction or temperature, is refused in
// RefusedInputNamesTheKey.
TEST(ScenarioReading, NullOptionalKeysCountAsMissing) {
  const Scenario s = read_ok(
      R"({"id":"s","title":"T","icon":"i","kind":null,"order":null,"pipeline":null,
          "hotkey":null,"enabled":null,"preset":null,"system":null,"promptTemplate":null,
          "inputMode":null,"model":null,"executionMode":null,"maxTokens":null,
          "keepAlive":null,"disableThinking":null,"temperature":null})");
  EXPECT_EQ(s, read_ok(R"({"id":"s","title":"T","icon":"i"})"));
}

// One unknown key sits in the scenario, one in the pipeline and one in the step, with a nested
// object, a null and a boolean as values. Skipping must consume the whole value so that the keys
// after it are still read.
TEST(ScenarioReading, UnknownKeysAreSkippedAtEveryLevel) {
  const Scenario s = read_ok(
      R"({"id":"s","title":"T","icon":"i","kind":"voice","color":{"a":[1,null]},
          "pipeline":{"source":"voice","extra":null,"output":"insert",
                      "processors":[{"id":"a","promptTemplate":"p","model":"m","x":true}]}})");
  ASSERT_EQ(s.pipeline.processors.size(), 1u);
  EXPECT_EQ(s.pipeline.processors[0].model, "m");
}

// The whole step is compared, so a reader default that differs from the LlmStep member default
// shows up here.
TEST(ScenarioReading, StepDefaultsApplyToMissingKeys) {
  const Scenario s = read_ok(
      R"({"id":"s","title":"T","icon":"i","kind":"voice",
          "pipeline":{"source":"voice","output":"insert",
                      "processors":[{"id":"a","promptTemplate":"p","model":"m"}]}})");
  ASSERT_EQ(s.pipeline.processors.size(), 1u);
  EXPECT_EQ(s.pipeline.processors[0], make_step("a", "p", "m"));
}

// An enumeration may be written as an object whose single key is the variant and whose value is
// null. Another value is refused: {"voice":1} gives "expected unit".
TEST(ScenarioReading, EnumerationsTakeTheSingleKeyObjectForm) {
  const Scenario s = read_ok(
      R"({"id":"s","title":"T","icon":"i","kind":{"voice":null},
          "pipeline":{"source":{"voice":null},"output":{"clipboard":null}}})");
  EXPECT_EQ(s.kind, ScenarioKind::Voice);
  EXPECT_EQ(s.pipeline.output, PipelineOutput::Clipboard);
}

TEST(ScenarioReading, PositionalArraysAtEveryLevel) {
  // Fields are taken by position: 18 for the scenario, 4 for the pipeline, 9 for a step. The
  // trailing nulls read as missing but still count towards the length, so they cannot be left out.
  // The pipeline's "voice" source is overridden by "selection" in the fourth place, just as in the
  // object form.
  const Scenario s = read_ok(
      R"(["s","T","i","selection",4,
          ["voice",true,[["a","{{text}}","m","p",64,"1m",true,"low",1.5]],"clipboard"],
          "Ctrl+1",false,false,null,null,null,null,null,null,null,null,null])");
  EXPECT_EQ(s.kind, ScenarioKind::Selection);
  EXPECT_EQ(s.order, 4u);
  EXPECT_EQ(s.pipeline.source, PipelineSource::SelectedText);
  EXPECT_TRUE(s.pipeline.voiceInstruction);
  EXPECT_EQ(s.pipeline.output, PipelineOutput::Clipboard);
  ASSERT_EQ(s.pipeline.processors.size(), 1u);
  EXPECT_EQ(s.pipeline.processors[0], (LlmStep{.id = "a",
                                               .promptTemplate = "{{text}}",
                                               .model = "m",
                                               .providerId = "p",
                                               .maxTokens = 64,
                                               .keepAlive = "1m",
                                               .disableThinking = true,
                                               .reasoningEffort = "low",
                                               .temperature = 1.5f}));
  EXPECT_EQ(s.hotkey, "Ctrl+1");
  EXPECT_FALSE(s.enabled);
  EXPECT_FALSE(s.preset);
  EXPECT_FALSE(s.system);
}

TEST(ScenarioReading, PositionalFlatForm) {
  // Null in the fourth and sixth places leaves kind and pipeline missing, so the flat values from
  // the eleventh place on apply: prompt, inputMode, model, executionMode, maxTokens, keepAlive,
  // disableThinking, temperature. The order of these positions is part of the format.
  const Scenario s = read_ok(
      R"(["s","T","i",null,null,null,null,null,null,null,
          "P {{input}}","dictation_to_llm","m","preview",32,"",false,0.5])");
  EXPECT_EQ(s.kind, ScenarioKind::Voice);
  EXPECT_EQ(s.pipeline.output, PipelineOutput::Clipboard);
  ASSERT_EQ(s.pipeline.processors.size(), 1u);
  EXPECT_EQ(s.pipeline.processors[0].maxTokens, 32u);
  EXPECT_EQ(s.pipeline.processors[0].temperature, 0.5f);
}

TEST(ScenarioReading, RefusedInputNamesTheKey) {
  // An unfinished pipeline object that ends in a comma. Each case using it must append a
  // "processors" list and then close the list, the pipeline and the scenario.
  constexpr std::string_view kStep = R"("pipeline":{"source":"voice","output":"insert",)";
  struct Case {
    std::string text;
    std::string error;
  };
  // Messages are compared in full, so a change of wording, quoting or struct name breaks these
  // cases. The number cases mark the edges of u32: -1 and 4294967296, which is 2^32 and one past
  // the maximum, are invalid values, while 1.5 is an invalid type. Arrays are tried one element
  // short and one too long for the pipeline and the step; the scenario gets 3 and 19 instead of
  // 18.
  const Case cases[] = {
      {R"({"title":"T","icon":"i"})", "missing field `id`"},
      {R"({"id":"s","icon":"i"})", "missing field `title`"},
      {R"({"id":"s","title":"T"})", "missing field `icon`"},
      {R"({"id":"s","title":"T","icon":"i","pipeline":{"output":"insert"}})",
       "missing field `source`"},
      {R"({"id":"s","title":"T","icon":"i","pipeline":{"source":"voice"}})",
       "missing field `output`"},
      {std::string(R"({"id":"s","title":"T","icon":"i",)") + std::string(kStep) +
           R"("processors":[{"promptTemplate":"p","model":"m"}]}})",
       "missing field `id`"},
      {std::string(R"({"id":"s","title":"T","icon":"i",)") + std::string(kStep) +
           R"("processors":[{"id":"a","model":"m"}]}})",
       "missing field `promptTemplate`"},
      {std::string(R"({"id":"s","title":"T","icon":"i",)") + std::string(kStep) +
           R"("processors":[{"id":"a","promptTemplate":"p"}]}})",
       "missing field `model`"},
      {R"({"id":"s","title":"T","icon":"i","order":"1"})",
       R"(invalid type: string "1", expected u32)"},
      {R"({"id":"s","title":"T","icon":"i","order":-1})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"id":"s","title":"T","icon":"i","order":1.5})",
       "invalid type: floating point `1.5`, expected u32"},
      {R"({"id":"s","title":"T","icon":"i","order":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"id":"s","title":"T","icon":"i","maxTokens":-3})",
       "invalid value: integer `-3`, expected u32"},
      {std::string(R"({"id":"s","title":"T","icon":"i",)") + std::string(kStep) +
           R"("processors":[{"id":"a","promptTemplate":"p","model":"m","maxTokens":2.5}]}})",
       "invalid type: floating point `2.5`, expected u32"},
      {std::string(R"({"id":"s","title":"T","icon":"i",)") + std::string(kStep) +
           R"("processors":[{"id":"a","promptTemplate":"p","model":"m","providerId":null}]}})",
       "invalid type: null, expected a string"},
      {std::string(R"({"id":"s","title":"T","icon":"i",)") + std::string(kStep) +
           R"("processors":[{"id":"a","promptTemplate":"p","model":"m","temperature":null}]}})",
       "invalid type: null, expected f32"},
      {R"({"id":"s","title":"T","icon":"i","pipeline":{"source":"voice","output":"insert",
          "voiceInstruction":null}})",
       "invalid type: null, expected a boolean"},
      {R"({"id":"s","title":"T","icon":"i","pipeline":{"source":"voice","output":"insert",
          "processors":null}})",
       "invalid type: null, expected a sequence"},
      {R"({"id":null,"title":"T","icon":"i"})", "invalid type: null, expected a string"},
      {R"({"id":"s","title":"T","icon":"i","enabled":"yes"})",
       R"(invalid type: string "yes", expected a boolean)"},
      {R"("scenario")", R"(invalid type: string "scenario", expected struct ScenarioWire)"},
      {R"({"id":"s","title":"T","icon":"i","pipeline":5})",
       "invalid type: integer `5`, expected struct ScenarioPipeline"},
      {std::string(R"({"id":"s","title":"T","icon":"i",)") + std::string(kStep) +
           R"("processors":[true]}})",
       "invalid type: boolean `true`, expected struct LlmStep"},
      {R"({"id":"s","title":"T","icon":"i","kind":"Voice"})",
       "unknown variant `Voice`, expected `voice` or `selection`"},
      {R"({"id":"s","title":"T","icon":"i","pipeline":{"source":"selected_text","output":"insert"}})",
       "unknown variant `selected_text`, expected `voice` or `selectedText`"},
      {R"({"id":"s","title":"T","icon":"i","pipeline":{"source":"voice","output":"Insert"}})",
       "unknown variant `Insert`, expected `insert` or `clipboard`"},
      {R"({"id":"s","title":"T","icon":"i","kind":{"voice":1}})",
       "invalid type: integer `1`, expected unit"},
      {R"(["s","T","i"])", "invalid length 3, expected struct ScenarioWire with 18 elements"},
      {R"(["s","T","i",null,null,null,null,null,null,null,null,null,null,null,null,null,null,
           null,null])",
       "invalid length 19, expected struct ScenarioWire with 18 elements"},
      {R"({"id":"s","title":"T","icon":"i","pipeline":["voice",false,[]]})",
       "invalid length 3, expected struct ScenarioPipeline with 4 elements"},
      {R"({"id":"s","title":"T","icon":"i","pipeline":["voice",false,[],"insert",1]})",
       "invalid length 5, expected struct ScenarioPipeline with 4 elements"},
      {R"({"id":"s","title":"T","icon":"i","pipeline":["voice",false,
          [["a","p","m","",0,"",false,""]],"insert"]})",
       "invalid length 8, expected struct LlmStep with 9 elements"},
      {R"({"id":"s","title":"T","icon":"i","pipeline":["voice",false,
          [["a","p","m","",0,"",false,"",0.3,null]],"insert"]})",
       "invalid length 10, expected struct LlmStep with 9 elements"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(read_error(text), error) << text;
}

TEST(ScenarioReading, KeyGivenTwiceIsRefusedWithItsName) {
  // A repeated key is refused even when both values agree, as with "source" here, so neither the
  // first nor the last value quietly wins. The second text checks that nested objects are covered
  // as well.
  for (std::string_view text : {
           R"({"id":"s","title":"T","icon":"i","title":"U"})",
           R"({"id":"s","title":"T","icon":"i","pipeline":{"source":"voice","source":"voice",
               "output":"insert"}})",
       }) {
    const std::string error = read_error(text);
    // Just the start of the message is compared, which leaves room for further text after the
    // field name.
    EXPECT_TRUE(error.starts_with("duplicate field `title`") ||
                error.starts_with("duplicate field `source`"))
        << error;
  }
}

TEST(ScenarioReading, ListIsAllOrNothing) {
  // The middle entry lacks its icon. The good entries on either side are not returned: a single
  // bad entry makes the whole list fail with that entry's message.
  auto list = parse_scenarios(
      R"([{"id":"a","title":"A","icon":"i"},{"id":"b","title":"B"},{"id":"c","title":"C","icon":"i"}])");
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().message, "missing field `icon`");

  // Spaces, newlines and tabs after the closing bracket are accepted; the next case shows that
  // other text there is an error.
  auto ok = parse_scenarios("[{\"id\":\"a\",\"title\":\"A\",\"icon\":\"i\"}] \n\t");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->size(), 1u);

  auto trailing = parse_scenarios(R"([] x)");
  ASSERT_FALSE(trailing.has_value());
  EXPECT_TRUE(trailing.error().message.starts_with("trailing characters"))
      << trailing.error().message;

  // A lone scenario object is not treated as a list of one.
  auto object = parse_scenarios(R"({"id":"a","title":"A","icon":"i"})");
  ASSERT_FALSE(object.has_value());
  EXPECT_EQ(object.error().message, "invalid type: map, expected a sequence");
}

// ---- Pipeline repairs ------------------------------------------------------------------

TEST(ScenarioPipelineNormalize, ClampsTemperatureAndFillsBlankPrompts) {
  struct Case {
    float temperature;
    std::string prompt;
    float want_temperature;
    std::string want_prompt;
  };
  // Temperatures are held to the range 0 to 2, so 3.5 becomes 2, -1 becomes 0 and 1.25 stays. A
  // prompt of nothing but whitespace becomes "{{input}}", with the no-break space U+00A0 and the
  // ideographic space U+3000 counted as whitespace but the zero-width U+200B not. A prompt with
  // real text keeps its outer spaces: " x " is not trimmed.
  for (const auto& c : {
           Case{3.5f, "   ", 2.0f, "{{input}}"},
           Case{-1.0f, "", 0.0f, "{{input}}"},
           Case{1.25f, "\t\n\u00a0\u3000", 1.25f, "{{input}}"},
           Case{2.0f, " x ", 2.0f, " x "},
           Case{0.0f, "\u200b", 0.0f, "\u200b"},
       }) {
    LlmStep step = make_step("a", c.prompt);
    step.temperature = c.temperature;
    // The source is SelectedText with a step present, the combination in which a voice instruction
    // is valid, so the last check can show that normalize leaves it on.
    ScenarioPipeline p = make_pipeline(PipelineSource::SelectedText, true, {step});
    p.normalize();
    EXPECT_EQ(p.processors[0].temperature, c.want_temperature) << c.temperature;
    EXPECT_EQ(p.processors[0].promptTemplate, c.want_prompt);
    EXPECT_TRUE(p.voiceInstruction);
  }
}

TEST(ScenarioPipelineNormalize, VoiceSourceDropsTheVoiceInstruction) {
  ScenarioPipeline p = make_pipeline(PipelineSource::Voice, true);
  p.normalize();
  EXPECT_FALSE(p.voiceInstruction);
}

TEST(ScenarioPipelineNormalize, NanTemperatureBecomesTheDefaultSoTheListStaysReadable) {
  Scenario s = read_ok(R"({"id":"s","title":"T","icon":"i","promptTemplate":"p"})");
  // NaN compares false with both bounds, so an ordinary clamp would let it through. JSON has no
  // NaN: nlohmann writes it as null, and a null step temperature is refused on reading, which
  // would make a saved list fail as a whole.
  s.pipeline.processors[0].temperature = std::numeric_limits<float>::quiet_NaN();
  // No normalize call is made here, so syncing the flat fields has to bring the pipeline repair
  // with it.
  s.sync_legacy_projection();
  EXPECT_EQ(s.pipeline.processors[0].temperature, 0.3f);
  // This equality also depends on the repair, since NaN is not equal even to itself.
  EXPECT_EQ(read_ok(compact(write_scenario(s))), s);
}

TEST(ScenarioPipelineNormalize, ReadingAppliesTheRepairs) {
  const Scenario s = read_ok(
      R"({"id":"s","title":"T","icon":"i","kind":"voice","pipeline":{"source":"voice",
          "output":"insert","processors":[
            {"id":"a","promptTemplate":"   ","model":"","temperature":3.5},
            {"id":"b","promptTemplate":"x","model":"","temperature":-1}]}})");
  EXPECT_EQ(s.pipeline.processors[0].promptTemplate, "{{input}}");
  EXPECT_EQ(s.pipeline.processors[0].temperature, 2.0f);
  EXPECT_EQ(s.pipeline.processors[1].temperature, 0.0f);
  // With several steps the flat fields mirror the first one, after its repair: 2.0 from the
  // clamped 3.5, not 0.0 from the second step.
  EXPECT_EQ(s.temperature, 2.0f);
  EXPECT_EQ(s.promptTemplate, "{{input}}");
}

TEST(ScenarioStepIds, EmptyOrTakenIdsGetPositionalOnes) {
  struct Case {
    std::vector<std::string> ids;
    std::vector<std::string> want;
  };
  // Steps are handled in order, and an id stays if it is non-empty and no earlier step has it.
  // Otherwise the step gets "s-step-" plus its position from 1, with "-2" appended if that is
  // taken too. In {"s-step-2", ""} the second step would become "s-step-2", which is in use, so it
  // gets "s-step-2-2". In {"", "s-step-1"} the first step claims "s-step-1" and the later owner
  // moves to "s-step-2". Case matters, so "x" and "X" can coexist.
  for (const auto& c : {
           Case{{"", "a", "a"}, {"s-step-1", "a", "s-step-3"}},
           Case{{"s-step-2", ""}, {"s-step-2", "s-step-2-2"}},
           Case{{"", "s-step-1"}, {"s-step-1", "s-step-2"}},
           Case{{"x", "X"}, {"x", "X"}},
           Case{{"s-step-2", "s-step-2-2", ""}, {"s-step-2", "s-step-2-2", "s-step-3"}},
           Case{{"s-step-2", "s-step-2-2", "", ""},
                {"s-step-2", "s-step-2-2", "s-step-3", "s-step-4"}},
           Case{{"s-step-2", "s-step-2", "s-step-2"}, {"s-step-2", "s-step-2-2", "s-step-3"}},
       }) {
    ScenarioPipeline p;
    for (const auto& id : c.ids) p.processors.push_back(make_step(id, "p"));
    p.normalize_step_ids("s");
    std::vector<std::string> got;
    for (const auto& step : p.processors) got.push_back(step.id);
    EXPECT_EQ(got, c.want);
  }
}

TEST(ScenarioPipelineValidate, ReportsTheFirstFailure) {
  const LlmStep good = make_step("a", "{{input}}");
  const LlmStep blank = make_step("c", " \n");
  constexpr auto kVoice = PipelineSource::Voice;
  constexpr auto kSelected = PipelineSource::SelectedText;
  struct Case {
    ScenarioPipeline pipeline;
    std::string error;
  };
  // The order of checks shows in the second case: a voice pipeline with the instruction on and a
  // blank prompt reports the instruction, not the prompt. The blank step in the fourth case comes
  // last, so every step has to be looked at. An empty error text stands for success.
  const Case cases[] = {
      {make_pipeline(kVoice, true, {good}),
       "voice_instruction is valid only for selected_text pipelines"},
      {make_pipeline(kVoice, true, {blank}),
       "voice_instruction is valid only for selected_text pipelines"},
      {make_pipeline(kSelected, true), "voice_instruction requires at least one LLM processor"},
      {make_pipeline(kSelected, false, {good, good, blank}), "processor prompt must not be blank"},
      {make_pipeline(kSelected, false), ""},
      {make_pipeline(kVoice, false, {good}), ""},
      {make_pipeline(kSelected, true, {good}), ""},
  };
  for (const auto& [pipeline, error] : cases) {
    // Validation reports and does not repair: the blank prompt that normalize would replace must
    // still be blank afterwards.
    const ScenarioPipeline before = pipeline;
    const auto result = pipeline.validate();
    EXPECT_EQ(result ? std::string() : result.error(), error);
    EXPECT_EQ(pipeline, before);
  }
}

// ---- Writing ---------------------------------------------------------------------------

TEST(ScenarioWriting, WritesTheTenKeysAndNeverTheFlatOnes) {
  // The input uses flat keys throughout, so the output shows them moved into the pipeline:
  // "preview" becomes output "clipboard" and the prompt becomes step "s-step-1". The flat names do
  // not return at the top level.
  const Scenario s = read_ok(
      R"({"id":"s","title":"Т","icon":"mic","inputMode":"dictation_to_llm",
          "promptTemplate":"P {{input}}","executionMode":"preview","model":"m","maxTokens":7,
          "keepAlive":"5m","disableThinking":true,"temperature":0.7,"hotkey":"F5",
          "enabled":false})");
  // The temperature must print as 0.7. Widening the float to double before printing would give
  // digits like 0.699999988, so the writer has to keep the short form.
  EXPECT_EQ(compact(write_scenario(s)),
            R"({"id":"s","title":"Т","icon":"mic","kind":"voice","order":0,)"
            R"("pipeline":{"source":"voice","voiceInstruction":false,"processors":[)"
            R"({"id":"s-step-1","promptTemplate":"P {{input}}","model":"m","providerId":"",)"
            R"("maxTokens":7,"keepAlive":"5m","disableThinking":true,"reasoningEffort":"",)"
            R"("temperature":0.7}],"output":"clipboard"},"hotkey":"F5","enabled":false,)"
            R"("preset":true,"system":false})");
}

// Empty strings, an empty step list and default flags are all written out, so the set of keys does
// not depend on the values.
TEST(ScenarioWriting, EmptyTextsAreWrittenToo) {
  Scenario s;
  s.sync_legacy_projection();
  EXPECT_EQ(compact(write_scenario(s)),
            R"({"id":"","title":"","icon":"","kind":"voice","order":0,)"
            R"("pipeline":{"source":"voice","voiceInstruction":false,"processors":[],)"
            R"("output":"insert"},"hotkey":"","enabled":true,"preset":true,"system":false})");
}

TEST(ScenarioWriting, WrittenScenarioReadsBackUnchanged) {
  // The values sit at awkward edges: 4294967295 is the largest u32, 0.1 has no exact float form,
  // 1e-7 is likely to be printed with an exponent, and "-1" must stay a string. The second step
  // leaves out optional keys, so defaults have to survive the trip as well.
  const Scenario s = read_ok(
      R"({"id":"s","title":"T","icon":"i","kind":"selection","order":3,"hotkey":"Ctrl+K",
          "preset":false,"pipeline":{"source":"selectedText","voiceInstruction":true,
          "output":"clipboard","processors":[
            {"id":"a","promptTemplate":"{{voice}} {{text}}","model":"m","providerId":"p",
             "maxTokens":4294967295,"keepAlive":"-1","disableThinking":true,
             "reasoningEffort":"high","temperature":0.1},
            {"id":"b","promptTemplate":"{{input}}","model":"","temperature":1e-7}]}})");
  const std::string text = compact(write_scenario(s));
  EXPECT_EQ(read_ok(text), s);
  // Temperature is the last key of a step, so the closing brace in the search text proves that no
  // further digits follow 0.1.
  EXPECT_NE(text.find(R"("temperature":0.1})"), std::string::npos) << text;
}

TEST(ScenarioWriting, ListIsAnArray) {
  const Scenario a = read_ok(R"({"id":"a","title":"A","icon":"i"})");
  const Scenario b = read_ok(R"({"id":"b","title":"B","icon":"i","kind":"voice"})");
  const std::vector<Scenario> list{a, b};
  auto back = parse_scenarios(compact(write_scenarios(list)));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, list);
  // An empty list is written as an empty array, not as null, which the list reader could not take
  // as a sequence.
  EXPECT_EQ(compact(write_scenarios({})), "[]");
}

// The two texts are not interchangeable: the reader refuses "Voice" as an unknown variant, so
// log_text must not end up in JSON. The camel case of "selectedText" matters too, since
// "selected_text" is refused.
TEST(ScenarioKindText, JsonAndLogTexts) {
  EXPECT_EQ(json_text(ScenarioKind::Voice), "voice");
  EXPECT_EQ(json_text(ScenarioKind::Selection), "selection");
  EXPECT_EQ(log_text(ScenarioKind::Voice), "Voice");
  EXPECT_EQ(log_text(ScenarioKind::Selection), "Selection");
  EXPECT_EQ(json_text(PipelineSource::SelectedText), "selectedText");
  EXPECT_EQ(json_text(PipelineOutput::Clipboard), "clipboard");
}

}  // namespace scenarios_test
}  // namespace parlix::scenarios
