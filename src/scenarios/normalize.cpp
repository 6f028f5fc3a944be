/*
 * Brings a scenario list into the form the rest of the program can rely on, and moves stored
 * built-in scenarios on to current prompts and limits. Normalising leaves one system scenario of
 * the Voice kind without steps, moves whatever language-model work it had into a new scenario, and
 * numbers each kind from 0. The two upgrade functions compare stored scenarios with a fresh
 * Scenario::defaults() and change just those that still hold the old built-in values. After
 * changing a pipeline, the code calls sync_legacy_projection so that the older flat fields follow
 * it.
 */
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "runtime/saturating.hpp"
#include "scenarios/scenarios.hpp"

namespace parlix::scenarios {

namespace {

constexpr std::string_view kSystemId = "voice-assistant";
constexpr std::string_view kSplitOffId = "voice-assistant-llm";

bool has_id(const std::vector<Scenario>& scenarios, std::string_view id) {
  return std::any_of(scenarios.begin(), scenarios.end(),
                     [&](const Scenario& s) { return s.id == id; });
}

// Tries the plain id first and then adds numbers from 2: if voice-assistant-llm is taken, the
// result is voice-assistant-llm-2. The loop ends because a finite list can't hold every number.
std::string free_split_off_id(const std::vector<Scenario>& scenarios) {
  std::string id(kSplitOffId);
  for (std::size_t n = 2; has_id(scenarios, id); ++n) id = fmt::format("{}-{}", kSplitOffId, n);
  return id;
}

// One of the three is enough: reset_system wipes them all, so each would be lost if it weren't
// moved out first.
bool needs_split(const ScenarioPipeline& pipeline) {
  return !pipeline.processors.empty() || pipeline.voiceInstruction ||
         pipeline.source == PipelineSource::SelectedText;
}

// The language-model part of a system scenario, as a scenario of its own.
Scenario split_off(const Scenario& system, std::string id) {
  Scenario llm;
  llm.id = std::move(id);
  llm.title = system.title + " (LLM)";
  llm.icon = system.icon;
  llm.kind = ScenarioKind::Voice;
  // Saturating: a wrapped order would sort the split-off part before everything else.
  llm.order = runtime::saturating_add(system.order, 1u);
  llm.pipeline = system.pipeline;
  // The hotkey goes with the language-model part; normalize_scenarios clears it on the system
  // scenario afterwards, so the two don't share it.
  llm.hotkey = system.hotkey;
  llm.enabled = system.enabled;
  llm.preset = false;
  llm.system = false;
  llm.sync_legacy_projection();
  return llm;
}

// Title, icon, order and output are left alone. Because the steps are dropped here, split_off has
// to copy the pipeline beforehand.
void reset_system(Scenario& system) {
  system.id = kSystemId;
  system.kind = ScenarioKind::Voice;
  system.enabled = true;
  system.preset = true;
  system.system = true;
  system.pipeline.source = PipelineSource::Voice;
  system.pipeline.voiceInstruction = false;
  system.pipeline.processors.clear();
  system.pipeline.normalize_step_ids(system.id);
  system.sync_legacy_projection();
}

// Resumes behind the inserted text, so a replacement that contains the searched text isn't
// replaced again. The searched text must not be empty.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

// Renumbers one kind without moving elements in the list. Orders 5, 2, 5 become 1, 0, 2, as equal
// orders keep their list position.
void assign_orders(std::vector<Scenario>& scenarios, ScenarioKind kind) {
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < scenarios.size(); ++i) {
    if (scenarios[i].kind == kind) positions.push_back(i);
  }
  std::stable_sort(positions.begin(), positions.end(), [&](std::size_t a, std::size_t b) {
    return scenarios[a].order < scenarios[b].order;
  });
  for (std::size_t k = 0; k < positions.size(); ++k) {
    scenarios[positions[k]].order = static_cast<std::uint32_t>(
        std::min<std::size_t>(k, std::numeric_limits<std::uint32_t>::max()));
  }
}

// The earlier token limits of built-in steps.
std::uint32_t earlier_token_cap(std::string_view scenario_id) {
  return scenario_id == "make-shorter" ? 512 : 1024;
}

// The pointer refers into builtins, so that list has to outlive its use. An unknown id gives null.
const Scenario* find_builtin(const std::vector<Scenario>& builtins, std::string_view id) {
  const auto it =
      std::find_if(builtins.begin(), builtins.end(), [&](const Scenario& s) { return s.id == id; });
  return it == builtins.end() ? nullptr : &*it;
}

}  // namespace

std::vector<Scenario> normalize_scenarios(std::vector<Scenario> scenarios) {
  std::optional<std::size_t> system;
  for (std::size_t i = 0; i < scenarios.size(); ++i) {
    auto& scenario = scenarios[i];
    scenario.pipeline.normalize();
    scenario.pipeline.normalize_step_ids(scenario.id);
    if (!scenario.system) continue;
    // The first system scenario that isn't of the Selection kind wins; the others stay in the list
    // as ordinary scenarios.
    if (system || scenario.kind == ScenarioKind::Selection) {
      scenario.system = false;
    } else {
      system = i;
    }
  }
  if (!system) {
    scenarios.push_back(Scenario::voice_assistant());
    system = scenarios.size() - 1;
  }

  if (needs_split(scenarios[*system].pipeline)) {
    // Copies the part out while the system scenario still has its steps and hotkey.
    Scenario llm = split_off(scenarios[*system], free_split_off_id(scenarios));
    scenarios[*system].hotkey.clear();
    scenarios[*system].sync_legacy_projection();
    // Inserting behind the system scenario keeps its index valid, whereas a reference could dangle
    // after reallocation. It also settles ties: with orders 0 and 1 in the list, the new part gets
    // 1 as well but is sorted ahead of a later entry with 1.
    scenarios.insert(scenarios.begin() + static_cast<std::ptrdiff_t>(*system) + 1, std::move(llm));
  }
  reset_system(scenarios[*system]);

  for (auto& scenario : scenarios) {
    if (scenario.pipeline.source == PipelineSource::Voice) {
      for (auto& step : scenario.pipeline.processors) {
        replace_all(step.promptTemplate, "{{text}}", "{{input}}");
      }
    }
    // Comes after the replacement, so the projected prompt shows the rewritten placeholder.
    scenario.sync_legacy_projection();
  }

  // Numbering has to wait until scenarios have been added and the system kind is fixed.
  assign_voice_orders(scenarios);
  assign_selection_orders(scenarios);
  return scenarios;
}

void assign_voice_orders(std::vector<Scenario>& scenarios) {
  assign_orders(scenarios, ScenarioKind::Voice);
}

void assign_selection_orders(std::vector<Scenario>& scenarios) {
  assign_orders(scenarios, ScenarioKind::Selection);
}

void upgrade_builtin_prompts(std::vector<Scenario>& scenarios) {
  const auto builtins = Scenario::defaults();
  for (auto& scenario : scenarios) {
    if (!scenario.preset || scenario.system) continue;
    const Scenario* builtin = find_builtin(builtins, scenario.id);
    if (!builtin) continue;
    // A preset whose source, kind or number of steps was changed no longer matches the built-in
    // shape, so its prompt is left alone.
    if (builtin->kind != scenario.kind || builtin->pipeline.source != scenario.pipeline.source ||
        builtin->pipeline.voiceInstruction != scenario.pipeline.voiceInstruction ||
        builtin->pipeline.processors.size() != 1 || scenario.pipeline.processors.size() != 1) {
      continue;
    }
    const auto earlier = earlier_builtin_prompt(scenario.id);
    auto& prompt = scenario.pipeline.processors.front().promptTemplate;
    // Demands the exact earlier text, so a prompt edited by even one byte is kept. Comparing sizes
    // first is a cheap way out.
    if (!earlier || prompt.size() != earlier->size() || prompt != *earlier) continue;
    prompt = builtin->pipeline.processors.front().promptTemplate;
    scenario.sync_legacy_projection();
  }
}

void lift_legacy_preset_token_caps(std::vector<Scenario>& scenarios) {
  const auto builtins = Scenario::defaults();
  for (auto& scenario : scenarios) {
    if (!scenario.preset) continue;
    const Scenario* builtin = find_builtin(builtins, scenario.id);
    if (!builtin || builtin->pipeline.processors.empty() ||
        scenario.pipeline.processors.size() != 1) {
      continue;
    }
    auto& step = scenario.pipeline.processors.front();
    // Both must match: fix-grammar with 1024 and the current prompt goes to 0, while 2000 stays. A
    // step still holding the earlier prompt is skipped, so upgrade_builtin_prompts has to run
    // first for its cap to be lifted.
    if (step.maxTokens != earlier_token_cap(scenario.id) ||
        step.promptTemplate != builtin->pipeline.processors.front().promptTemplate) {
      continue;
    }
    step.maxTokens = 0;
    scenario.sync_legacy_projection();
  }
}

// The results refer to the caller's scenarios, which must outlive them and not be reallocated
// meanwhile. Disabled scenarios are left out, and equal orders keep their list position.
std::vector<std::reference_wrapper<const Scenario>> scenarios_for_kind(
    std::span<const Scenario> scenarios, ScenarioKind kind) {
  std::vector<std::reference_wrapper<const Scenario>> out;
  for (const auto& scenario : scenarios) {
    if (scenario.kind == kind && scenario.enabled) out.emplace_back(scenario);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Scenario& a, const Scenario& b) { return a.order < b.order; });
  return out;
}

}  // namespace parlix::scenarios
