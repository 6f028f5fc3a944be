#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "json/json.hpp"

// How strongly the answer guard acts on one provider and model: few-shot examples of refused
// injections in the request, and what a failed answer check does. Carried by the settings key
// "llmGuardrails" and by the "guardrails" member of a language-model catalog entry.
namespace parlix::providers {

enum class GuardCheckMode : std::uint8_t {
  // The answer is not checked.
  Off,
  // Checked; a violation is logged and the answer kept.
  Warn,
  // Checked; a violation fails the step (a "no_change" verdict is only logged).
  Block,
};

// "off", "warn", "block".
std::string_view json_text(GuardCheckMode mode);
// "Off", "Warn", "Block", as log lines show a mode.
std::string_view log_text(GuardCheckMode mode);

struct LlmGuardProfile {
  bool few_shot = false;
  GuardCheckMode output_check = GuardCheckMode::Off;

  friend bool operator==(const LlmGuardProfile&, const LlmGuardProfile&) = default;
};

// "<provider id>::<model>" to profile, kept in byte order of the key.
using LlmGuardrails = std::map<std::string, LlmGuardProfile>;

// The key of a step's entry in LlmGuardrails.
std::string guardrails_key(std::string_view provider_id, std::string_view model);

// ---- JSON ------------------------------------------------------------------------------

// Any string: exactly "off" and "warn" are recognised, every other text (also "OFF", "") is
// Block, so an unknown mode errs on the strict side. A non-string is an invalid type.
json::Result<GuardCheckMode> read_guard_check_mode(const json::Value& v);
// Both keys required; unknown keys skipped; a key given twice refused.
json::Result<LlmGuardProfile> read_llm_guard_profile(const json::Value& v);
// An object of profiles; one bad profile refuses the map.
json::Result<LlmGuardrails> read_llm_guardrails(const json::Value& v);
// The catalog's "guardrails": null is absent.
json::Result<std::optional<LlmGuardProfile>> read_optional_llm_guard_profile(const json::Value& v);
// From text: a key given twice is refused, only white space may follow the value.
json::Result<LlmGuardProfile> parse_llm_guard_profile(std::string_view text);

// {"fewShot", "outputCheck"} in that order.
json::OrderedValue write_llm_guard_profile(const LlmGuardProfile& profile);
// Keys in byte order.
json::OrderedValue write_llm_guardrails(const LlmGuardrails& guardrails);
// null when absent.
json::OrderedValue write_optional_llm_guard_profile(const std::optional<LlmGuardProfile>& profile);

}  // namespace parlix::providers
