/*
 * Converts guard profiles between their typed form and JSON. The readers nest: the map and
 * optional readers wrap read_llm_guard_profile, which uses read_guard_check_mode for one of its
 * fields, and errors are handed up as json::Result. The writers mirror that nesting.
 */
#include "providers/guard_profile.hpp"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace parlix::providers {

std::string_view json_text(GuardCheckMode mode) {
  switch (mode) {
    case GuardCheckMode::Off:
      return "off";
    case GuardCheckMode::Warn:
      return "warn";
    case GuardCheckMode::Block:
      return "block";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast; it gets the
  // strict word.
  return "block";
}

std::string_view log_text(GuardCheckMode mode) {
  switch (mode) {
    case GuardCheckMode::Off:
      return "Off";
    case GuardCheckMode::Warn:
      return "Warn";
    case GuardCheckMode::Block:
      return "Block";
  }
  return "Block";
}

std::string guardrails_key(std::string_view provider_id, std::string_view model) {
  // The parts are joined unchanged, case included: "local-engine" and "qwen" give
  // "local-engine::qwen".
  return fmt::format("{}::{}", provider_id, model);
}

json::Result<GuardCheckMode> read_guard_check_mode(const json::Value& v) {
  auto text = json::read<std::string>(v);
  if (!text) return std::unexpected(std::move(text.error()));
  if (*text == "off") return GuardCheckMode::Off;
  if (*text == "warn") return GuardCheckMode::Warn;
  // "block" itself has no test of its own and ends here with the unknown words.
  return GuardCheckMode::Block;
}

json::Result<LlmGuardProfile> read_llm_guard_profile(const json::Value& v) {
  // Built once, on the first call, and reused. The mode field names its own reader because its
  // text has to be mapped to an enumerator.
  static const json::Fields<LlmGuardProfile> fields{
      "struct LlmGuardProfile",
      {
          {json::required("fewShot"), &LlmGuardProfile::few_shot},
          {json::required("outputCheck"), &LlmGuardProfile::output_check, read_guard_check_mode},
      }};
  return fields.read(v);
}

json::Result<LlmGuardrails> read_llm_guardrails(const json::Value& v) {
  return json::map_of(read_llm_guard_profile)(v);
}

json::Result<std::optional<LlmGuardProfile>> read_optional_llm_guard_profile(const json::Value& v) {
  return json::optional_of(read_llm_guard_profile)(v);
}

json::Result<LlmGuardProfile> parse_llm_guard_profile(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return read_llm_guard_profile(*value);
}

json::OrderedValue write_llm_guard_profile(const LlmGuardProfile& profile) {
  json::OrderedValue out = json::OrderedValue::object();
  out["fewShot"] = profile.few_shot;
  // These are the lower-case words read_guard_check_mode recognises; the capitalised log words
  // would all read back as Block.
  out["outputCheck"] = std::string(json_text(profile.output_check));
  return out;
}

json::OrderedValue write_llm_guardrails(const LlmGuardrails& guardrails) {
  json::OrderedValue out = json::OrderedValue::object();
  // Byte order comes from iterating the std::map; the ordered object keeps the order of insertion.
  for (const auto& [key, profile] : guardrails) out[key] = write_llm_guard_profile(profile);
  return out;
}

json::OrderedValue write_optional_llm_guard_profile(const std::optional<LlmGuardProfile>& profile) {
  if (!profile) return nullptr;
  return write_llm_guard_profile(*profile);
}

}  // namespace parlix::providers
