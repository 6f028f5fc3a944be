#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/client.hpp"
#include "providers/guard_profile.hpp"
#include "scenarios/scenarios.hpp"
#include "settings/settings.hpp"

// Read-only views derived from a settings copy: which provider and model a scenario step runs
// on, a ready client for it, whether it needs the local model server, its answer-guard
// profile and its request options. They are members of Settings (declared there, defined in
// views.cpp) and hold no lock.
//
// Provider choice, shared by every view: an empty provider id means the default provider
// (`defaultProviderId`, else the first of the list); a non-empty id means exactly the provider
// with that id. An id that matches no provider is never replaced by another provider, so text
// meant for one endpoint cannot reach a different one: the client fails with
// "llm.provider_missing" (param "providerId"), no local engine step is reported, and the guard
// views answer as for an empty provider list.
namespace parlix::settings {

// Each term entry's display, then its heard forms, in stored order, trimmed; empty texts
// dropped, duplicates kept.
std::vector<std::string> term_coverage_forms(const Settings& settings);

// The client a step runs with. The client carries the provider's default model; requests
// name `model`.
struct ResolvedLlmClient {
  llm::LlmClient client;
  // The step's model, else the provider's `defaultModel` (which may be empty).
  std::string model;
  std::string provider_id;
  std::string provider_name;
};

// The per-request options of one step.
struct LlmRequestOptions {
  std::string keep_alive;
  // Trimmed of Unicode white space.
  std::string reasoning_effort;
  // Few-shot turns; the step runner fills them from the answer guard.
  std::vector<llm::Message> shots;
  // 0 means no cap.
  std::uint32_t max_tokens = 0;
  float temperature = 0.3f;
  bool disable_thinking = false;

  static LlmRequestOptions from_step(const scenarios::LlmStep& step);

  friend bool operator==(const LlmRequestOptions&, const LlmRequestOptions&) = default;
};

// The language-model catalog as the guard views read it, through the application handle.
class LlmCatalogLike {
 public:
  virtual ~LlmCatalogLike() = default;
  // The `guardrails` profile of the catalog entry with this model id; none when the catalog
  // has no such entry or the entry has no profile.
  virtual std::optional<providers::LlmGuardProfile> llm_guardrails(
      std::string_view model_id) const = 0;
};

}  // namespace parlix::settings
