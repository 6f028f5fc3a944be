#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "json/json.hpp"

// The language-model providers a scenario step can run on, in their two forms: `Provider`, the
// settings form the front end edits (no API key, only whether one is stored), and
// `ProviderConfig`, the Keychain form, which is the one persistent copy and holds the key.
//
// A ProviderConfig carries a secret: never log it or write it anywhere but the Keychain item.
namespace parlix::providers {

// The API profile of an endpoint. A text that names no known kind is kept as it is, so a list
// written by a newer version survives a save by this one.
class ApiKind {
 public:
  enum Value : std::uint8_t {
    OpenaiCompatible,
    OllamaLocal,
    LocalEngine,
    // Recognised, not served: building a client for these fails.
    Anthropic,
    AzureOpenai,
    Gemini,
    Ollama,
    // Any other text; text() gives it back.
    Unrecognised,
  };

  // Unrecognised given here carries an empty text.
  ApiKind(Value value = OpenaiCompatible) : value_(value) {}
  // The kind a JSON text names: a known kind, else an unrecognised one carrying the text.
  static ApiKind from_text(std::string_view text);

  Value value() const { return value_; }
  // The JSON text: "openaiCompatible", ..., or the unrecognised text.
  std::string_view text() const;

  friend bool operator==(const ApiKind&, const ApiKind&) = default;

 private:
  Value value_;
  // Only for Unrecognised.
  std::string other_;
};

enum class ProviderAuth : std::uint8_t {
  // An API key is stored.
  KeySet,
  // The provider carries a subscription identity.
  SsoPending,
  // No credential.
  Missing,
};

// "keySet", "ssoPending", "missing".
std::string_view json_text(ProviderAuth auth);

// The subscription account a ChatGPT provider signs in with.
struct ChatGptAuth {
  std::string account_id;
  std::optional<std::string> plan_type;
  std::optional<std::string> email;

  friend bool operator==(const ChatGptAuth&, const ChatGptAuth&) = default;
};

// The settings form. Fields in JSON order.
struct Provider {
  std::string id;
  std::string name;
  // The API root in front of "/models" and "/chat/completions".
  std::string base_url;
  // A non-empty API key is stored for this id.
  bool api_key_set = false;
  // Used when a step names no model; may be empty.
  std::string default_model;
  ApiKind api_kind;
  // Present only for a subscription provider; its client then uses the sign-in tokens
  // whatever the kind.
  std::optional<ChatGptAuth> chatgpt;
  ProviderAuth auth = ProviderAuth::Missing;
  std::uint8_t max_retries = 2;
  std::uint32_t timeout_secs = 60;

  friend bool operator==(const Provider&, const Provider&) = default;
};

// The Keychain form. Fields in JSON order.
struct ProviderConfig {
  std::string id;
  std::string name;
  std::string base_url;
  std::string default_model;
  ApiKind api_kind;
  // Empty when none is stored.
  std::string api_key;
  std::optional<ChatGptAuth> chatgpt;
  std::uint8_t max_retries = 2;
  std::uint32_t timeout_secs = 60;

  // The settings form: `api_key_set` when the key is not empty; `auth` SsoPending with a
  // subscription identity, else KeySet with a key, else Missing.
  Provider to_provider() const;

  friend bool operator==(const ProviderConfig&, const ProviderConfig&) = default;
};

// Whether two base URLs (surrounding white space aside) reach the same server: scheme, host
// (both compared without case) and port (the scheme's default when none is written) agree; user
// information, path, query and fragment do not count. A text that is no absolute URL reaches no
// known server and is the same as nothing, not even an equal text.
bool same_origin(std::string_view a, std::string_view b);

// The Keychain list for a settings list, in the order of `providers`: each keeps the API key of
// the first stored configuration with its id (empty for a new id) while its base URL keeps that
// configuration's origin; a key never follows its provider to another server unasked. Keys are
// never set this way, and stored configurations whose id is gone are dropped with their keys.
std::vector<ProviderConfig> to_provider_configs(std::span<const Provider> providers,
                                                std::span<const ProviderConfig> stored);

// One entry of the "organizations" list in the sign-in's id-token claims.
struct OrgClaim {
  std::string id;

  friend bool operator==(const OrgClaim&, const OrgClaim&) = default;
};

// The reasoning effort levels of one model of the public model catalogue (the value under the
// model's id): the string values of every "reasoning_options" element whose "type" is exactly
// "effort" and whose "values" is a list, in order, repeats kept. Anything else contributes
// nothing, so the result is empty rather than an error.
std::vector<std::string> effort_levels(const json::Value& model);

// ---- JSON ------------------------------------------------------------------------------

// Readers skip unknown keys and refuse a key given twice; one bad record refuses its list.

// A string; an unknown text is an unrecognised kind, a non-string an invalid type.
json::Result<ApiKind> read_api_kind(const json::Value& v);
// "keySet" or the one-key form {"keySet": null}.
json::Result<ProviderAuth> read_provider_auth(const json::Value& v);
json::Result<ChatGptAuth> read_chatgpt_auth(const json::Value& v);
json::Result<Provider> read_provider(const json::Value& v);
json::Result<ProviderConfig> read_provider_config(const json::Value& v);
json::Result<std::vector<Provider>> read_providers(const json::Value& v);
json::Result<std::vector<ProviderConfig>> read_provider_configs(const json::Value& v);
json::Result<OrgClaim> read_org_claim(const json::Value& v);
json::Result<std::vector<OrgClaim>> read_org_claims(const json::Value& v);

// From text: a key given twice is refused, only white space may follow the value.
json::Result<Provider> parse_provider(std::string_view text);
json::Result<ProviderConfig> parse_provider_config(std::string_view text);
json::Result<std::vector<ProviderConfig>> parse_provider_configs(std::string_view text);

// Keys in the field order; "chatgpt" only when present; "planType" and "email" null when
// unknown. The value form of each is json::Value(write_...(...)).
json::OrderedValue write_chatgpt_auth(const ChatGptAuth& auth);
json::OrderedValue write_provider(const Provider& provider);
json::OrderedValue write_provider_config(const ProviderConfig& config);
json::OrderedValue write_providers(std::span<const Provider> providers);
json::OrderedValue write_provider_configs(std::span<const ProviderConfig> configs);

}  // namespace parlix::providers
