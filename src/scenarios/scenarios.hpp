#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "json/json.hpp"

// Scenarios: named actions that take the transcript or the selected text through a pipeline of
// language-model steps and deliver the result. Every scenario that crosses a boundary (the
// "scenarios" section, IPC payloads, events, history snapshots) is read and written here, so
// older stored forms are upgraded on every read.
//
// Nothing here locks, logs or emits; callers own every list they are given.
namespace parlix::scenarios {

// In which picker a scenario is listed, and what its input is.
enum class ScenarioKind { Voice, Selection };
// Where the pipeline input comes from: "voice" or "selectedText". Always follows the kind.
enum class PipelineSource { Voice, SelectedText };
// Where the result goes: "insert" or "clipboard".
enum class PipelineOutput { Insert, Clipboard };

// JSON texts: "voice"/"selection", "voice"/"selectedText", "insert"/"clipboard".
std::string_view json_text(ScenarioKind kind);
std::string_view json_text(PipelineSource source);
std::string_view json_text(PipelineOutput output);
// "Voice" / "Selection", as log lines show a kind.
std::string_view log_text(ScenarioKind kind);

// The source that a scenario of this kind reads.
PipelineSource source_for(ScenarioKind kind);

// One language-model call. Fields in JSON order.
struct LlmStep {
  std::string id;
  // May hold "{{input}}", "{{text}}" and "{{voice}}".
  std::string promptTemplate;
  std::string model;
  std::string providerId;
  // 0 means no limit.
  std::uint32_t maxTokens = 0;
  std::string keepAlive;
  bool disableThinking = false;
  std::string reasoningEffort;
  float temperature = 0.3f;

  friend bool operator==(const LlmStep&, const LlmStep&) = default;
};

struct ScenarioPipeline {
  PipelineSource source = PipelineSource::Voice;
  // A selected-text pipeline whose user also speaks an instruction ("{{voice}}").
  bool voiceInstruction = false;
  // Run in order; none means the input is delivered unchanged.
  std::vector<LlmStep> processors;
  PipelineOutput output = PipelineOutput::Insert;

  // Repairs without reporting: no voice instruction on a voice source, temperatures within
  // 0..2, a blank prompt becomes "{{input}}".
  void normalize();
  // Makes step ids unique in order: an empty or already taken id becomes
  // "<scenario id>-step-<n>" (n 1-based), or that followed by "-2", "-3", ... when taken.
  void normalize_step_ids(std::string_view scenario_id);
  // Reports the first inconsistency as an English text; changes nothing.
  std::expected<void, std::string> validate() const;

  friend bool operator==(const ScenarioPipeline&, const ScenarioPipeline&) = default;
};

struct Scenario {
  // The JSON form, in its key order.
  std::string id;
  std::string title;
  std::string icon;
  ScenarioKind kind = ScenarioKind::Voice;
  // Position within its kind.
  std::uint32_t order = 0;
  ScenarioPipeline pipeline;
  // The scenario's own global hotkey in the registry's notation; empty means none.
  std::string hotkey;
  bool enabled = true;
  // Created from a built-in; eligible for the built-in prompt upgrades.
  bool preset = true;
  // The one built-in dictation scenario, "voice-assistant".
  bool system = false;

  // The flat form of older versions, recomputed from the pipeline and the kind by
  // sync_legacy_projection and never written.
  std::string promptTemplate;
  std::string inputMode;
  std::string model;
  std::string executionMode;
  std::uint32_t maxTokens = 0;
  std::string keepAlive;
  bool disableThinking = false;
  float temperature = 0.3f;

  // Normalises the pipeline and recomputes the flat fields from it and the kind.
  void sync_legacy_projection();

  // The system dictation scenario: "voice-assistant", no step.
  static Scenario voice_assistant();
  // A built-in with one step holding `prompt`.
  static Scenario selection_default(std::string_view id, std::string_view title,
                                    std::string_view icon, std::string_view prompt);
  static Scenario voice_default(std::string_view id, std::string_view title, std::string_view icon,
                                std::string_view prompt);
  // The ten built-ins, normalised; built afresh on every call.
  static std::vector<Scenario> defaults();

  friend bool operator==(const Scenario&, const Scenario&) = default;
};

// The shape a scenario is read in, current and older flat keys alike; never written. A null
// counts as a missing key for every optional field.
struct ScenarioWire {
  std::string id;
  std::string title;
  std::string icon;
  std::optional<ScenarioKind> kind;
  std::optional<std::uint32_t> order;
  std::optional<ScenarioPipeline> pipeline;
  std::optional<std::string> hotkey;
  std::optional<bool> enabled;
  std::optional<bool> preset;
  std::optional<bool> system;
  // Older flat keys: used only when "pipeline" is missing.
  std::optional<std::string> promptTemplate;
  std::optional<std::string> inputMode;
  std::optional<std::string> model;
  std::optional<std::string> executionMode;
  std::optional<std::uint32_t> maxTokens;
  std::optional<std::string> keepAlive;
  std::optional<bool> disableThinking;
  std::optional<float> temperature;
};

// The scenario a wire record stands for: the flat keys turned into a pipeline when there is
// none, the source set from the kind, the pipeline normalised and the flat fields filled.
Scenario scenario_from_wire(ScenarioWire wire);

// ---- JSON ------------------------------------------------------------------------------

// Readers of the object form and of the positional array form (9, 4 and 18 elements; any
// other length is refused). Unknown keys are skipped.
json::Result<ScenarioKind> read_scenario_kind(const json::Value& v);
json::Result<PipelineSource> read_pipeline_source(const json::Value& v);
json::Result<PipelineOutput> read_pipeline_output(const json::Value& v);
json::Result<LlmStep> read_llm_step(const json::Value& v);
json::Result<ScenarioPipeline> read_pipeline(const json::Value& v);
json::Result<ScenarioWire> read_scenario_wire(const json::Value& v);

json::Result<Scenario> read_scenario(const json::Value& v);
// A JSON array of scenarios; the first refused element refuses the list.
json::Result<std::vector<Scenario>> read_scenarios(const json::Value& v);
// From text: a key given twice is refused, only white space may follow the value.
json::Result<Scenario> parse_scenario(std::string_view text);
json::Result<std::vector<Scenario>> parse_scenarios(std::string_view text);

// Every key always present, in declaration order; the flat fields are never written.
json::OrderedValue write_llm_step(const LlmStep& step);
json::OrderedValue write_pipeline(const ScenarioPipeline& pipeline);
json::OrderedValue write_scenario(const Scenario& scenario);
json::OrderedValue write_scenarios(std::span<const Scenario> scenarios);

// ---- Built-in prompts ------------------------------------------------------------------

// The current prompt of the built-in with this id; none for "voice-assistant" and unknown ids.
// A stored step is recognised as unchanged by these exact bytes.
std::optional<std::string_view> builtin_prompt(std::string_view scenario_id);
// The prompt an earlier version shipped for this built-in, if it had a different one.
std::optional<std::string_view> earlier_builtin_prompt(std::string_view scenario_id);

// The name a scenario is shown by in an interface language ("ru", else English): a preset with
// a built-in id goes by the front end's own name for it ("scenarios.<id>.name" of its texts, one
// table for every screen and the tray), whatever title it was stored with; any other scenario
// by its title.
std::string shown_title(const Scenario& scenario, std::string_view locale);

// ---- Lists -----------------------------------------------------------------------------

// Repairs a list: normalised pipelines and step ids, exactly one system scenario
// "voice-assistant" without steps (its language-model part split off into
// "voice-assistant-llm"), "{{text}}" replaced by "{{input}}" in voice prompts, and order
// numbers 0, 1, 2, ... per kind. Never fails.
std::vector<Scenario> normalize_scenarios(std::vector<Scenario> scenarios);
// Order numbers 0, 1, 2, ... of the scenarios of one kind, by their present order (ties keep
// list order); the list itself is not reordered.
void assign_voice_orders(std::vector<Scenario>& scenarios);
void assign_selection_orders(std::vector<Scenario>& scenarios);

// A preset step that still holds an earlier built-in prompt gets the current one.
void upgrade_builtin_prompts(std::vector<Scenario>& scenarios);
// A preset step with the current built-in prompt loses the token limit earlier versions set.
void lift_legacy_preset_token_caps(std::vector<Scenario>& scenarios);

// The enabled scenarios of one kind sorted by order (ties keep list order). The references
// point into `scenarios`, which must outlive the result.
std::vector<std::reference_wrapper<const Scenario>> scenarios_for_kind(
    std::span<const Scenario> scenarios, ScenarioKind kind);

}  // namespace parlix::scenarios
