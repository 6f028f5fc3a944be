/*
 * Turns scenarios into JSON and back, and keeps their derived fields consistent. Text is parsed
 * strictly, table-driven readers fill a wire record whose fields are mostly optional, and
 * scenario_from_wire supplies the defaults or builds a pipeline from older flat keys. The flat
 * fields flow one way, from pipeline and kind through sync_legacy_projection, so code that edits a
 * pipeline must sync again before anyone reads or compares them. Writers leave the flat fields
 * out, so an old record takes the current form once it is written back.
 */
#include "scenarios/scenarios.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace parlix::scenarios {

namespace {

// Must equal the temperature initialisers of LlmStep and Scenario; otherwise a synced scenario
// without steps would differ from a default one.
constexpr float kDefaultTemperature = 0.3f;
constexpr std::string_view kInputPlaceholder = "{{input}}";

// Empty text counts as blank. Text that cannot be decoded does not, so a damaged prompt is kept
// rather than replaced.
bool is_blank(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto c = json::next_code_point(text, pos);
    if (!c || !json::is_white_space(*c)) return false;
  }
  return true;
}

// The positional form of a record holds every field: a shorter or longer array is refused.
json::Result<void> check_array_length(const json::Value& v, std::size_t fields,
                                      std::string_view record) {
  // Anything but an array passes here and is left to the field reader to judge.
  if (v.is_array() && v.size() != fields) {
    return std::unexpected(
        json::invalid_length(v.size(), fmt::format("{} with {} elements", record, fields)));
  }
  return {};
}

json::OrderedValue f32_number(float v) {
  const json::Value number = json::f32_value(v);
  // A value JSON cannot hold as a number stays null instead of failing in get<double>().
  if (number.is_null()) return nullptr;
  return number.get<double>();
}

}  // namespace

// The texts of the three json_text overloads must match the variant tables of the readers below,
// or a written scenario would be refused on the next read. A new enumerator needs its own branch,
// since whatever is not the first value gets the second text.
std::string_view json_text(ScenarioKind kind) {
  return kind == ScenarioKind::Voice ? "voice" : "selection";
}

std::string_view json_text(PipelineSource source) {
  return source == PipelineSource::Voice ? "voice" : "selectedText";
}

std::string_view json_text(PipelineOutput output) {
  return output == PipelineOutput::Insert ? "insert" : "clipboard";
}

std::string_view log_text(ScenarioKind kind) {
  return kind == ScenarioKind::Voice ? "Voice" : "Selection";
}

PipelineSource source_for(ScenarioKind kind) {
  return kind == ScenarioKind::Voice ? PipelineSource::Voice : PipelineSource::SelectedText;
}

// ---- Pipeline --------------------------------------------------------------------------

void ScenarioPipeline::normalize() {
  // Depends on the source, so callers set that before normalising.
  if (source == PipelineSource::Voice) voiceInstruction = false;
  for (auto& step : processors) {
    // A NaN would be written as null, and the whole section would then fail to read back.
    if (std::isnan(step.temperature)) step.temperature = kDefaultTemperature;
    // The NaN test has to come first: comparisons with NaN are false, so clamp would hand it back
    // unchanged. Otherwise 9 becomes 2 and -1 becomes 0.
    step.temperature = std::clamp(step.temperature, 0.0f, 2.0f);
    if (is_blank(step.promptTemplate)) step.promptTemplate = kInputPlaceholder;
  }
}

// The earliest holder of an id keeps it. For scenario "s", the ids "s-step-2" and "" give the
// second step the candidate "s-step-2", which is taken, so it becomes "s-step-2-2". A generated id
// can also displace a later one: "" and "s-step-1" become "s-step-1" and "s-step-2".
void ScenarioPipeline::normalize_step_ids(std::string_view scenario_id) {
  std::unordered_set<std::string> taken;
  for (std::size_t i = 0; i < processors.size(); ++i) {
    auto& step = processors[i];
    if (!step.id.empty() && !taken.contains(step.id)) {
      taken.insert(step.id);
      continue;
    }
    const std::string candidate = fmt::format("{}-step-{}", scenario_id, i + 1);
    std::string id = candidate;
    // Only earlier steps hold ids, so this ends within processors.size() tries.
    for (std::size_t n = 2; taken.contains(id); ++n) id = fmt::format("{}-{}", candidate, n);
    taken.insert(id);
    step.id = std::move(id);
  }
}

// After normalize() the first and last checks cannot fail, which leaves a voice instruction
// without any step. To learn about the other problems, call this before normalising.
std::expected<void, std::string> ScenarioPipeline::validate() const {
  if (source == PipelineSource::Voice && voiceInstruction) {
    return std::unexpected("voice_instruction is valid only for selected_text pipelines");
  }
  if (voiceInstruction && processors.empty()) {
    return std::unexpected("voice_instruction requires at least one LLM processor");
  }
  for (const auto& step : processors) {
    if (is_blank(step.promptTemplate)) {
      return std::unexpected("processor prompt must not be blank");
    }
  }
  return {};
}

// ---- Scenario --------------------------------------------------------------------------

void Scenario::sync_legacy_projection() {
  // Comes first so that the values copied below are the repaired ones.
  pipeline.normalize();
  inputMode = kind == ScenarioKind::Selection ? "selection_transform" : "dictation_to_llm";
  executionMode = pipeline.output == PipelineOutput::Clipboard ? "clipboard" : "insert";
  // Resets the step-derived fields to their declared defaults, so a scenario that has lost its
  // steps equals one that never had any.
  if (pipeline.processors.empty()) {
    promptTemplate.clear();
    model.clear();
    maxTokens = 0;
    keepAlive.clear();
    disableThinking = false;
    temperature = kDefaultTemperature;
    return;
  }
  // The flat form has room for one step. Later steps, and the provider and reasoning effort of the
  // first, have no counterpart in it.
  const auto& first = pipeline.processors.front();
  promptTemplate = first.promptTemplate;
  model = first.model;
  maxTokens = first.maxTokens;
  keepAlive = first.keepAlive;
  disableThinking = first.disableThinking;
  temperature = first.temperature;
}

Scenario scenario_from_wire(ScenarioWire wire) {
  // A record with neither kind nor inputMode is a selection scenario, although a default Scenario
  // is a voice one. A stored kind wins over inputMode.
  const std::string input_mode = wire.inputMode.value_or("selection_transform");
  const ScenarioKind kind = wire.kind.value_or(
      input_mode == "dictation_to_llm" ? ScenarioKind::Voice : ScenarioKind::Selection);

  ScenarioPipeline pipeline;
  // With a pipeline present the other flat keys are ignored; inputMode still decides a missing
  // kind.
  if (wire.pipeline) {
    pipeline = std::move(*wire.pipeline);
  } else {
    const std::string execution_mode = wire.executionMode.value_or("");
    // "preview" has no output of its own any more and maps to the clipboard. A missing or unknown
    // mode inserts.
    pipeline.output = execution_mode == "preview" || execution_mode == "clipboard"
                          ? PipelineOutput::Clipboard
                          : PipelineOutput::Insert;
    const std::string prompt = wire.promptTemplate.value_or("");
    // Without a prompt there is no step, and the flat model settings are dropped with it. A prompt
    // of white space alone does create a step, which normalising turns into "{{input}}".
    if (!prompt.empty()) {
      pipeline.processors.push_back(LlmStep{
          .id = wire.id + "-step-1",
          .promptTemplate = prompt,
          .model = wire.model.value_or(""),
          .providerId = {},
          .maxTokens = wire.maxTokens.value_or(0),
          .keepAlive = wire.keepAlive.value_or(""),
          .disableThinking = wire.disableThinking.value_or(false),
          .reasoningEffort = {},
          .temperature = wire.temperature.value_or(kDefaultTemperature),
      });
    }
    // The flat form had no such flag, so the placeholder in the prompt stands in for it.
    pipeline.voiceInstruction =
        kind == ScenarioKind::Selection && prompt.find("{{voice}}") != std::string::npos;
  }
  // Overrides whatever source was stored, and must precede normalize(). A selection record stored
  // with source "voice" would otherwise lose its voice instruction before the source was
  // corrected.
  pipeline.source = source_for(kind);
  pipeline.normalize();
  // Needs wire.id, which is moved out just below.
  pipeline.normalize_step_ids(wire.id);

  Scenario scenario;
  scenario.id = std::move(wire.id);
  scenario.title = std::move(wire.title);
  scenario.icon = std::move(wire.icon);
  scenario.kind = kind;
  scenario.order = wire.order.value_or(0);
  scenario.pipeline = std::move(pipeline);
  scenario.hotkey = wire.hotkey.value_or("");
  scenario.enabled = wire.enabled.value_or(true);
  // A record without the key counts as a preset, which leaves it open to the built-in prompt
  // upgrades.
  scenario.preset = wire.preset.value_or(true);
  scenario.system = wire.system.value_or(false);
  scenario.sync_legacy_projection();
  return scenario;
}

// ---- Reading ---------------------------------------------------------------------------

json::Result<ScenarioKind> read_scenario_kind(const json::Value& v) {
  static const json::Variants<ScenarioKind> variants{
      {"voice", ScenarioKind::Voice},
      {"selection", ScenarioKind::Selection},
  };
  return variants.read(v);
}

json::Result<PipelineSource> read_pipeline_source(const json::Value& v) {
  static const json::Variants<PipelineSource> variants{
      {"voice", PipelineSource::Voice},
      {"selectedText", PipelineSource::SelectedText},
  };
  return variants.read(v);
}

json::Result<PipelineOutput> read_pipeline_output(const json::Value& v) {
  static const json::Variants<PipelineOutput> variants{
      {"insert", PipelineOutput::Insert},
      {"clipboard", PipelineOutput::Clipboard},
  };
  return variants.read(v);
}

json::Result<LlmStep> read_llm_step(const json::Value& v) {
  // The table order is also the order of the positional array form, so moving an entry changes how
  // arrays are read. Adding one means raising the length checked below.
  static const json::Fields<LlmStep> fields{
      "struct LlmStep",
      {
          {json::required("id"), &LlmStep::id},
          {json::required("promptTemplate"), &LlmStep::promptTemplate},
          {json::required("model"), &LlmStep::model},
          {"providerId", &LlmStep::providerId},
          {"maxTokens", &LlmStep::maxTokens},
          {"keepAlive", &LlmStep::keepAlive},
          {"disableThinking", &LlmStep::disableThinking},
          {"reasoningEffort", &LlmStep::reasoningEffort},
          {"temperature", &LlmStep::temperature},
      }};
  if (auto ok = check_array_length(v, 9, "struct LlmStep"); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return fields.read(v);
}

json::Result<ScenarioPipeline> read_pipeline(const json::Value& v) {
  // "source" is required in the JSON even though scenario_from_wire then replaces it by the one
  // that fits the kind.
  static const json::Fields<ScenarioPipeline> fields{
      "struct ScenarioPipeline",
      {
          {json::required("source"), &ScenarioPipeline::source, read_pipeline_source},
          {"voiceInstruction", &ScenarioPipeline::voiceInstruction},
          {"processors", &ScenarioPipeline::processors, json::vector_of(read_llm_step)},
          {json::required("output"), &ScenarioPipeline::output, read_pipeline_output},
      }};
  if (auto ok = check_array_length(v, 4, "struct ScenarioPipeline"); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return fields.read(v);
}

json::Result<ScenarioWire> read_scenario_wire(const json::Value& v) {
  // Apart from id, title and icon nothing is required, which is what lets records with flat keys
  // and no pipeline through. The positional form still needs all 18 places.
  static const json::Fields<ScenarioWire> fields{
      "struct ScenarioWire",
      {
          {json::required("id"), &ScenarioWire::id},
          {json::required("title"), &ScenarioWire::title},
          {json::required("icon"), &ScenarioWire::icon},
          {"kind", &ScenarioWire::kind, json::optional_of(read_scenario_kind)},
          {"order", &ScenarioWire::order},
          {"pipeline", &ScenarioWire::pipeline, json::optional_of(read_pipeline)},
          {"hotkey", &ScenarioWire::hotkey},
          {"enabled", &ScenarioWire::enabled},
          {"preset", &ScenarioWire::preset},
          {"system", &ScenarioWire::system},
          {"promptTemplate", &ScenarioWire::promptTemplate},
          {"inputMode", &ScenarioWire::inputMode},
          {"model", &ScenarioWire::model},
          {"executionMode", &ScenarioWire::executionMode},
          {"maxTokens", &ScenarioWire::maxTokens},
          {"keepAlive", &ScenarioWire::keepAlive},
          {"disableThinking", &ScenarioWire::disableThinking},
          {"temperature", &ScenarioWire::temperature},
      }};
  if (auto ok = check_array_length(v, 18, "struct ScenarioWire"); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return fields.read(v);
}

json::Result<Scenario> read_scenario(const json::Value& v) {
  auto wire = read_scenario_wire(v);
  if (!wire) return std::unexpected(std::move(wire.error()));
  // Conversion repairs instead of refusing, so errors come from the wire reader alone.
  return scenario_from_wire(std::move(*wire));
}

json::Result<std::vector<Scenario>> read_scenarios(const json::Value& v) {
  return json::vector_of(read_scenario)(v);
}

json::Result<Scenario> parse_scenario(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return read_scenario(*value);
}

json::Result<std::vector<Scenario>> parse_scenarios(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return read_scenarios(*value);
}

// ---- Writing ---------------------------------------------------------------------------

json::OrderedValue write_llm_step(const LlmStep& step) {
  // Keys are written in the order they are assigned, so the order of these lines is part of the
  // output.
  json::OrderedValue out = json::OrderedValue::object();
  out["id"] = step.id;
  out["promptTemplate"] = step.promptTemplate;
  out["model"] = step.model;
  out["providerId"] = step.providerId;
  out["maxTokens"] = step.maxTokens;
  out["keepAlive"] = step.keepAlive;
  out["disableThinking"] = step.disableThinking;
  out["reasoningEffort"] = step.reasoningEffort;
  out["temperature"] = f32_number(step.temperature);
  return out;
}

json::OrderedValue write_pipeline(const ScenarioPipeline& pipeline) {
  json::OrderedValue processors = json::OrderedValue::array();
  for (const auto& step : pipeline.processors) processors.push_back(write_llm_step(step));
  json::OrderedValue out = json::OrderedValue::object();
  out["source"] = std::string(json_text(pipeline.source));
  out["voiceInstruction"] = pipeline.voiceInstruction;
  out["processors"] = std::move(processors);
  out["output"] = std::string(json_text(pipeline.output));
  return out;
}

// The flat fields are left out on purpose: reading recomputes them, and a second stored copy could
// disagree with the pipeline.
json::OrderedValue write_scenario(const Scenario& scenario) {
  json::OrderedValue out = json::OrderedValue::object();
  out["id"] = scenario.id;
  out["title"] = scenario.title;
  out["icon"] = scenario.icon;
  out["kind"] = std::string(json_text(scenario.kind));
  out["order"] = scenario.order;
  out["pipeline"] = write_pipeline(scenario.pipeline);
  out["hotkey"] = scenario.hotkey;
  out["enabled"] = scenario.enabled;
  out["preset"] = scenario.preset;
  out["system"] = scenario.system;
  return out;
}

// An empty list gives an empty array, not null, because the value starts out as an array.
json::OrderedValue write_scenarios(std::span<const Scenario> scenarios) {
  json::OrderedValue out = json::OrderedValue::array();
  for (const auto& scenario : scenarios) out.push_back(write_scenario(scenario));
  return out;
}

}  // namespace parlix::scenarios
