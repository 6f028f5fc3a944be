#pragma once

// The provider commands of the settings screen: a provider is checked against its endpoint
// first and saved, with its key, only when the check succeeds; the model list of a saved
// provider; the reasoning-level filter and the key deletion task.
//
// A failed check is an answer (`ProviderError`, naming the field to highlight), never a command
// failure: only the save after a successful check can fail a command.
//
// A stored key only ever goes back to the origin (scheme, host, port) it was saved for: reusing
// it against another address needs the key typed again, so neither an edited URL nor a forged
// call can hand it to a host the user never gave it to.
//
// Everything that takes the application handle blocks (the secret store, the network, files):
// call it from a blocking-pool thread.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/json.hpp"
#include "providers/records.hpp"
#include "providers/transport.hpp"
#include "settings/types.hpp"

namespace parlix::shell {
class App;
}  // namespace parlix::shell

namespace parlix::runtime {
class Runtime;
}  // namespace parlix::runtime

namespace parlix::sso {
class OpenAiSso;
}  // namespace parlix::sso

namespace parlix::commands::llm_providers {

using parlix::providers::Provider;

enum class KeyMode {
  // The key stored for this provider id.
  Unchanged,
  // The key the user typed (`apiKey`).
  Replace,
};

struct VerifyProviderInput {
  Provider provider;
  KeyMode key_mode = KeyMode::Replace;
  std::optional<std::string> api_key;
};

// "unchanged" or "replace", bare or as a one-key object with a null value.
json::Result<KeyMode> read_key_mode(const json::Value& v);
// {provider, keyMode, apiKey?} or the three-element array of the same.
json::Result<VerifyProviderInput> read_verify_provider_input(const json::Value& v);

// The failure of a check. Written {code, message, field}.
struct ProviderError {
  std::string code;
  std::string message;
  // "baseUrl" or "apiKey"; none: null.
  std::optional<std::string> field;
  // The transport's own words when the provider could not be reached ("Failed to connect to …"),
  // which the fixed message leaves out; written as "detail" only when there are any.
  std::optional<std::string> detail;

  friend bool operator==(const ProviderError&, const ProviderError&) = default;
};

ProviderError failed_model(std::string_view code, std::string message,
                           std::optional<std::string_view> field = std::nullopt);

// One page of a provider's models. The whole list always comes in the first page.
struct ModelPage {
  std::vector<std::string> items;
  std::optional<std::string> next_cursor;
  bool complete = true;

  friend bool operator==(const ModelPage&, const ModelPage&) = default;
};

// What the model-list check found.
struct ModelsLoaded {
  std::vector<std::string> models;
  friend bool operator==(const ModelsLoaded&, const ModelsLoaded&) = default;
};
// Reachable, but the endpoint lists no models: verify with a model instead.
struct NeedsModelVerification {
  friend bool operator==(const NeedsModelVerification&, const NeedsModelVerification&) = default;
};
using VerifyOutcome = std::variant<ModelsLoaded, NeedsModelVerification, ProviderError>;

// Success of the one-model check.
struct ModelVerified {
  friend bool operator==(const ModelVerified&, const ModelVerified&) = default;
};
using VerifyModelOutcome = std::variant<ModelVerified, ProviderError>;

// {"state":"modelsLoaded","models":ModelPage}, {"state":"needsModelVerification"} or
// {"state":"failed","error":…}.
json::OrderedValue write_verify_result(const VerifyOutcome& outcome);
// {"state":"modelVerified"} or {"state":"failed","error":…}.
json::OrderedValue write_verify_model_result(const VerifyModelOutcome& outcome);
json::OrderedValue write_model_page(const ModelPage& page);

// The key to check with: empty for "ollamaLocal" (nothing looked up), the typed key for
// "replace", else the stored key of the id. Fails with "provider.not_saved" when the id is not
// among the saved providers, and with "provider.origin_changed" when the input's API root is
// not at the origin of the saved record.
std::expected<std::string, std::string> resolve_verification_key(shell::App& app,
                                                                 const VerifyProviderInput& input);

// The rule of `providers::key_allowed_over`, which a scenario step applies as well.
using providers::key_allowed_over;

// GET "/models" under the API root with `key`; no redirect is followed. A non-empty key for a
// root `key_allowed_over` refuses fails with "insecureTransport" before anything is sent.
VerifyOutcome verify_provider_snapshot(const Provider& provider, std::string_view key,
                                       const settings::NetworkTimeouts& timeouts);

// One chat request with `model` (already trimmed). A success must come with a chat reply of
// at least one choice: a 2xx with an error page or an empty object is no working endpoint.
VerifyModelOutcome verify_model_snapshot(const Provider& provider, std::string_view key,
                                         std::string_view model,
                                         const settings::NetworkTimeouts& timeouts);

// Under the configuration-save lock: `provider` (credential flags set from `key`) replaces the
// saved one of its id or is appended, becomes the default when there is none, goes to the
// Keychain item with the trimmed key (for "openaiCompatible"), then the settings are written
// and published. A failed settings write puts the earlier Keychain records back and fails with
// the store's text, or "provider.persistence_incomplete" when that fails too. When the stored
// records cannot be read first, nothing is written and their error is returned. A non-empty key
// for a root that `key_allowed_over` refuses is never stored: "provider.insecure_transport".
std::expected<void, std::string> save_verified_provider(shell::App& app, Provider provider,
                                                        std::string_view key);

// The command bodies.
std::expected<json::OrderedValue, std::string> verify_and_save_provider(
    shell::App& app, const VerifyProviderInput& input);
std::expected<json::OrderedValue, std::string> verify_model_and_save(
    shell::App& app, const VerifyProviderInput& input, std::string_view model);

// The saved provider's models: installed models for the local engine, the subscription models
// of `sso` for a subscription provider, else the endpoint's list. Any `cursor` gives an empty
// complete page at once. `sso` is the process's sign-in service in a shipped build, a test's own
// on loopback.
std::expected<ModelPage, std::string> get_saved_provider_models(
    shell::App& app, std::string_view provider_id, const std::optional<std::string>& cursor,
    const std::shared_ptr<sso::OpenAiSso>& sso);

// Every level but the exact text "none", in order.
std::vector<std::string> filter_reasoning_levels(std::vector<std::string> levels);

// "provider_delete_api_key": the stored key of `id` removed on the blocking pool, then the
// settings cache emptied so the next settings read reports no key. The store's failure is
// "Internal: <text>"; a task that cannot be joined is "Keyring: keyring task failed: <text>".
std::expected<void, std::string> delete_api_key_blocking(shell::App& app, runtime::Runtime& runtime,
                                                         std::string id);

}  // namespace parlix::commands::llm_providers
