/*
 * Checks an LLM provider against its endpoint, saves it once the check passes, lists the models of
 * a saved provider and deletes stored keys. A command body first resolves the key, then runs a
 * snapshot check that works on its arguments alone and touches no saved state, and then hands the
 * record to `save_verified_provider`. That step holds the configuration-save lock and writes two
 * places, the provider store and the settings, undoing the first when the second fails. Check
 * failures travel as `ProviderError` values and become JSON answers; the error side of a command's
 * result carries the failures of the save.
 */
#include "commands/providers.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "commands/models.hpp"
#include "error.hpp"
#include "llm/client.hpp"
#include "llm/http.hpp"
#include "llm/replies.hpp"
#include "logging.hpp"
#include "platform/shell/app.hpp"
#include "runtime/runtime.hpp"
#include "settings/settings.hpp"
#include "settings/views.hpp"
#include "settings_store/settings_store.hpp"
#include "settings_store/store.hpp"
#include "sso/sso.hpp"

namespace parlix::commands::llm_providers {

namespace {

using parlix::providers::ApiKind;
using parlix::providers::ProviderAuth;

constexpr std::string_view kProviderCommandsLog = "parlix_lib::commands::providers";
// These two codes come out of `resolve_verification_key`. Inside the verify commands they end in
// the log, since `verification_key` replaces them with the `keyRequired` answer.
constexpr std::string_view kNotSaved = "provider.not_saved";
constexpr std::string_view kOriginChanged = "provider.origin_changed";
constexpr std::string_view kFieldBaseUrl = "baseUrl";
constexpr std::string_view kFieldApiKey = "apiKey";

ProviderError missing_fields() {
  return failed_model("missingFields", "Provider name and API root are required.", kFieldBaseUrl);
}
ProviderError unsupported_profile() {
  return failed_model("unsupportedProfile", "This API profile requires a newer version of Parlix.",
                      kFieldBaseUrl);
}
ProviderError invalid_url() {
  return failed_model("invalidUrl", "Enter a complete HTTP(S) API root.", kFieldBaseUrl);
}
ProviderError key_required() {
  return failed_model("keyRequired", "API key is required for OpenAI-compatible providers.",
                      kFieldApiKey);
}
// Shares code and field with `key_required`, so a caller that looks at the code treats both alike;
// the text differs because here a key may well be stored but cannot be reused.
ProviderError key_not_stored() {
  return failed_model("keyRequired", "Save a new API key before reusing it.", kFieldApiKey);
}
ProviderError no_client() {
  return failed_model("temporarilyUnavailable", "Could not create the verification client.");
}
ProviderError html_page() {
  return failed_model("profileOrUrlMismatch", "The API root returned an HTML page.", kFieldBaseUrl);
}
ProviderError auth_rejected() {
  return failed_model("authRejected", "The API key was rejected.", kFieldApiKey);
}
ProviderError rate_limited() {
  return failed_model("rateLimited", "The provider rate-limited this request.");
}
ProviderError insecure_transport() {
  return failed_model("insecureTransport",
                      "An API key goes over plain HTTP only to this computer or a private "
                      "network. Use HTTPS.",
                      kFieldBaseUrl);
}
// Both checks call this after `usable_url` has passed, so the message names the real host; the
// word "provider" stands in only for a URL that is absent or has no host.
ProviderError network_failure(const std::optional<llm::ParsedUrl>& url, std::string cause) {
  const std::string host = url && !url->host.empty() ? url->host : std::string("provider");
  ProviderError error =
      failed_model("networkFailure", fmt::format("Could not reach {}.", host), kFieldBaseUrl);
  // An empty cause leaves `detail` unset, so the JSON has no "detail" member instead of an empty
  // one.
  if (!cause.empty()) error.detail = std::move(cause);
  return error;
}
// `status` is text, not a number, because the callers differ: the model-list check passes the
// number with its reason, the one-model check the bare number.
ProviderError provider_status(std::string_view code, std::string_view status,
                              std::optional<std::string_view> field) {
  return failed_model(code, fmt::format("Provider returned HTTP {}.", status), field);
}

// Compares a lowered prefix, so "Text/HTML; charset=utf-8" counts as HTML as well. A reply without
// the header does not.
bool is_html(const llm::HttpReply& reply) {
  const auto type = reply.header("Content-Type");
  if (!type) return false;
  // A header that is not visible ASCII text counts as no type.
  if (!std::all_of(type->begin(), type->end(), [](char c) {
        return c == '\t' || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
      })) {
    return false;
  }
  std::string lowered(*type);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lowered.starts_with("text/html");
}

// The checks both commands make on the fields, in the order the user meets them.
struct CheckedFields {
  // Empty when the root does not parse. `check_name_and_root` does not treat that as a failure;
  // `usable_url` must be asked before the URL is relied on.
  std::optional<llm::ParsedUrl> url;
  std::string root;
};
// Both texts are trimmed before the test, so a name of two spaces is a missing name. The root goes
// on in its trimmed form, and the checks build their client from that, not from
// `provider.base_url`.
std::expected<CheckedFields, ProviderError> check_name_and_root(const Provider& provider) {
  const std::string_view root = json::trim_white_space(provider.base_url);
  if (json::trim_white_space(provider.name).empty() || root.empty()) {
    return std::unexpected(missing_fields());
  }
  return CheckedFields{llm::parse_absolute_url(root), std::string(root)};
}
// Parsing alone is not enough: an ftp URL, or one with an empty host, parses to a value and is
// still refused here.
bool usable_url(const std::optional<llm::ParsedUrl>& url) {
  return url && (url->scheme == "https" || url->scheme == "http") && !url->host.empty();
}
// The checks rely on this gate: once it has passed, a provider that is not `OpenaiCompatible` must
// be `OllamaLocal`, which is why a single `keyed` flag is enough to decide about the key.
// Admitting another kind here means going through each use of `keyed`, and `auth_for` too.
bool verifiable_kind(const ApiKind& kind) {
  return kind.value() == ApiKind::OpenaiCompatible || kind.value() == ApiKind::OllamaLocal;
}
// Any kind but `OllamaLocal` gets a key, so call this after `verifiable_kind` has passed and the
// key has been found not empty.
llm::LlmAuth auth_for(const ApiKind& kind, std::string_view trimmed_key) {
  if (kind.value() == ApiKind::OllamaLocal) return llm::LlmAuth{llm::LlmAuth::None{}};
  return llm::LlmAuth{llm::LlmAuth::ApiKey{std::string(trimmed_key)}};
}

// Every key failure of the resolution is the one answer the user can act on: type the key.
std::expected<std::string, ProviderError> verification_key(shell::App& app,
                                                           const VerifyProviderInput& input) {
  auto key = resolve_verification_key(app, input);
  if (!key) {
    // The last place that tells the causes apart: an unsaved id, a changed origin and a failure
    // from the store all give the user the same answer.
    PARLIX_LOG_INFO(kProviderCommandsLog, "provider verification: stored key not used: {}",
                    key.error());
    return std::unexpected(key_not_stored());
  }
  return std::move(*key);
}

// Turns the save's result into the command's: when the save failed, the prepared answer is dropped
// and the command itself fails, so the screen is not told of a success that was not stored.
std::expected<json::OrderedValue, std::string> saved_or_error(
    std::expected<void, std::string> saved, json::OrderedValue answer) {
  if (!saved) return std::unexpected(std::move(saved.error()));
  return answer;
}

json::OrderedValue write_provider_error(const ProviderError& error) {
  json::OrderedValue out = json::OrderedValue::object();
  out["code"] = error.code;
  out["message"] = error.message;
  out["field"] = error.field ? json::OrderedValue(*error.field) : json::OrderedValue(nullptr);
  if (error.detail) out["detail"] = *error.detail;
  return out;
}

json::OrderedValue write_failed(const ProviderError& error) {
  json::OrderedValue out = json::OrderedValue::object();
  out["state"] = "failed";
  out["error"] = write_provider_error(error);
  return out;
}

// Leaves `next_cursor` empty and `complete` true, the defaults of `ModelPage`. Two models a and b
// are written as items ["a","b"], nextCursor null, complete true.
ModelPage whole_page(std::vector<std::string> items) {
  ModelPage page;
  page.items = std::move(items);
  return page;
}

json::OrderedValue state_only(std::string_view state) {
  json::OrderedValue out = json::OrderedValue::object();
  out["state"] = state;
  return out;
}

}  // namespace

json::Result<KeyMode> read_key_mode(const json::Value& v) {
  static const json::Variants<KeyMode> variants{
      {"unchanged", KeyMode::Unchanged},
      {"replace", KeyMode::Replace},
  };
  return variants.read(v);
}

// `apiKey` is the one member not marked required. A "replace" input without it is read without
// error; the key then becomes an empty string, and for an OpenAI-compatible provider the check
// answers `keyRequired`.
json::Result<VerifyProviderInput> read_verify_provider_input(const json::Value& v) {
  static const json::Fields<VerifyProviderInput> fields{
      "struct VerifyProviderInput",
      {
          {json::required("provider"), &VerifyProviderInput::provider,
           parlix::providers::read_provider},
          {json::required("keyMode"), &VerifyProviderInput::key_mode, read_key_mode},
          {"apiKey", &VerifyProviderInput::api_key},
      }};
  return fields.read(v);
}

// Leaves `detail` empty; `network_failure` is the one that fills it afterwards.
ProviderError failed_model(std::string_view code, std::string message,
                           std::optional<std::string_view> field) {
  return ProviderError{std::string(code), std::move(message),
                       field ? std::optional<std::string>(std::string(*field)) : std::nullopt,
                       std::nullopt};
}

json::OrderedValue write_model_page(const ModelPage& page) {
  json::OrderedValue out = json::OrderedValue::object();
  out["items"] = page.items;
  out["nextCursor"] =
      page.next_cursor ? json::OrderedValue(*page.next_cursor) : json::OrderedValue(nullptr);
  out["complete"] = page.complete;
  return out;
}

json::OrderedValue write_verify_result(const VerifyOutcome& outcome) {
  if (const auto* loaded = std::get_if<ModelsLoaded>(&outcome)) {
    json::OrderedValue out = state_only("modelsLoaded");
    out["models"] = write_model_page(whole_page(loaded->models));
    return out;
  }
  if (std::holds_alternative<NeedsModelVerification>(outcome)) {
    return state_only("needsModelVerification");
  }
  // The two other alternatives are ruled out above, so this `std::get` cannot throw. A new
  // alternative in `VerifyOutcome` needs its own branch before this line, or it would end in
  // `std::bad_variant_access`.
  return write_failed(std::get<ProviderError>(outcome));
}

json::OrderedValue write_verify_model_result(const VerifyModelOutcome& outcome) {
  if (std::holds_alternative<ModelVerified>(outcome)) return state_only("modelVerified");
  return write_failed(std::get<ProviderError>(outcome));
}

std::expected<std::string, std::string> resolve_verification_key(shell::App& app,
                                                                 const VerifyProviderInput& input) {
  if (input.provider.api_kind.value() == ApiKind::OllamaLocal) return std::string();
  // The typed key is returned as it stands, untrimmed; the checks and the save each trim it
  // themselves.
  if (input.key_mode == KeyMode::Replace) return input.api_key.value_or(std::string());

  const settings::Settings settings = settings_store::load_settings_impl(app);
  const auto saved = std::find_if(settings.providers.begin(), settings.providers.end(),
                                  [&](const Provider& p) { return p.id == input.provider.id; });
  if (saved == settings.providers.end()) return std::unexpected(std::string(kNotSaved));
  const auto saved_origin = llm::url_origin(json::trim_white_space(saved->base_url));
  const auto origin = llm::url_origin(json::trim_white_space(input.provider.base_url));
  // The first test is needed on its own: two roots that both fail to parse give two empty origins,
  // which compare equal and would otherwise release the stored key. A changed path keeps the
  // origin and so the key; a changed scheme, host or port does not.
  if (!saved_origin || saved_origin != origin) {
    return std::unexpected(std::string(kOriginChanged));
  }
  auto* store = app.state().provider_store.get();
  // A missing store yields an empty key, not an error, so an OpenAI-compatible provider then fails
  // in the check with `keyRequired`.
  return store != nullptr ? store->get_api_key(input.provider.id) : std::string();
}

// Everything that can be decided locally comes first, in the order fields, kind, URL, key,
// transport, so a refused input causes no request. After the reply the status is judged before the
// body, and the body is parsed for a 2xx only.
VerifyOutcome verify_provider_snapshot(const Provider& provider, std::string_view key,
                                       const settings::NetworkTimeouts& timeouts) {
  auto fields = check_name_and_root(provider);
  if (!fields) return fields.error();
  if (!verifiable_kind(provider.api_kind)) return unsupported_profile();
  if (!usable_url(fields->url)) return invalid_url();
  const std::string_view trimmed_key = json::trim_white_space(key);
  const bool keyed = provider.api_kind.value() == ApiKind::OpenaiCompatible;
  if (keyed && trimmed_key.empty()) return key_required();
  if (keyed && !key_allowed_over(fields->root)) return insecure_transport();

  // The client of the one-model check: same time-outs, no redirect followed.
  auto client = llm::LlmClient::for_verification(fields->root, llm::LlmAuth{}, "", timeouts);
  if (!client) return no_client();
  llm::HttpRequest request;
  request.url = client->endpoint("/models");
  // The client above was built with a default `LlmAuth`, so the key is put on the request here. A
  // local Ollama provider gets no header, even if a key was passed in.
  if (keyed) request.headers.push_back({"Authorization", "Bearer " + std::string(trimmed_key)});
  auto sent = client->send(request);
  if (!sent) {
    PARLIX_LOG_WARN(kProviderCommandsLog, "provider verification: GET {} failed: {}", request.url,
                    sent.error().message);
    return network_failure(fields->url, sent.error().message);
  }
  const llm::HttpReply& reply = *sent;
  std::string status = llm::status_text(reply.status);
  // When `status_text` gives back just the number, the message says so: a bare 599 reads "Provider
  // returned HTTP 599 <unknown status code>."
  if (status == std::to_string(reply.status)) status += " <unknown status code>";
  switch (reply.status) {
    case 401:
      return auth_rejected();
    case 429:
      return rate_limited();
    case 403:
    case 404:
    case 405:
    case 501:
      // These statuses mean that a server answered but gives no list, which leaves the one-model
      // check to decide. A 404 with a web page is the exception, as it points to a wrong root. 501
      // has to be caught in this switch, because the 5xx range below would report it as a
      // temporary outage.
      if (reply.status == 404 && is_html(reply)) return html_page();
      return NeedsModelVerification{};
    default:
      break;
  }
  // No field is named: a 503, for example, says nothing against the URL or the key.
  if (reply.status >= 500 && reply.status <= 599) {
    return provider_status("temporarilyUnavailable", status, std::nullopt);
  }
  // Also takes the 3xx replies, since redirects are not followed: a 301 is reported as a mismatch
  // of the API root.
  if (reply.status < 200 || reply.status > 299) {
    return provider_status("profileOrUrlMismatch", status, kFieldBaseUrl);
  }
  auto models =
      reply.body_error ? std::nullopt : std::optional(llm::parse_models_response(reply.body));
  // Two layers are tested: the outer optional is empty when the body could not be read, the inner
  // result when it was read but is not a models response.
  if (!models || !*models) {
    return failed_model("profileOrUrlMismatch",
                        "The models response does not match this API profile.", kFieldBaseUrl);
  }
  return ModelsLoaded{(*models)->sorted_ids()};
}

// Unlike the model-list check, this one tests the URL before the kind: an unsupported kind with a
// broken URL gives `invalidUrl` here and `unsupportedProfile` there. The trimmed key goes into the
// client's auth, not into a header set by hand.
VerifyModelOutcome verify_model_snapshot(const Provider& provider, std::string_view key,
                                         std::string_view model,
                                         const settings::NetworkTimeouts& timeouts) {
  auto fields = check_name_and_root(provider);
  if (!fields) return fields.error();
  if (!usable_url(fields->url)) return invalid_url();
  if (!verifiable_kind(provider.api_kind)) return unsupported_profile();
  const std::string_view trimmed_key = json::trim_white_space(key);
  const bool keyed = provider.api_kind.value() == ApiKind::OpenaiCompatible;
  if (keyed && trimmed_key.empty()) return key_required();
  if (keyed && !key_allowed_over(fields->root)) return insecure_transport();
  auto client = llm::LlmClient::for_verification(
      fields->root, auth_for(provider.api_kind, trimmed_key), std::string(model), timeouts);
  if (!client) return no_client();
  auto sent = client->verify_model();
  if (!sent) {
    PARLIX_LOG_WARN(kProviderCommandsLog, "model verification: POST {} failed: {}",
                    client->endpoint("/chat/completions"), sent.error().message);
    return network_failure(fields->url, sent.error().message);
  }
  const llm::HttpReply& reply = *sent;
  const std::string number = std::to_string(reply.status);
  if (reply.status >= 200 && reply.status <= 299) {
    // A gateway or a wrong root can answer 200 with an error or a web page: only a chat
    // reply with a choice proves that the model answers.
    if (is_html(reply)) return html_page();
    const auto chat =
        reply.body_error ? std::nullopt : std::optional(llm::parse_chat_response(reply.body));
    if (!chat || !*chat || (*chat)->choices.empty()) {
      return provider_status("profileOrUrlMismatch", number, kFieldBaseUrl);
    }
    return ModelVerified{};
  }
  if (reply.status == 401) return auth_rejected();
  if (reply.status == 429) return rate_limited();
  // There is no `needsModelVerification` to fall back on here, so 403 and 404 are mismatches like
  // 400 or a redirect. From 500 up the failure counts as temporary and names no field.
  if (reply.status < 500) return provider_status("profileOrUrlMismatch", number, kFieldBaseUrl);
  return provider_status("temporarilyUnavailable", number, std::nullopt);
}

std::expected<void, std::string> save_verified_provider(shell::App& app, Provider provider,
                                                        std::string_view key) {
  auto& state = app.state();
  // Taken before the settings are loaded and held until the function returns. Were the load
  // outside the lock, another save could finish in between and the write below would overwrite its
  // changes.
  auto lock = state.config_save_lock.lock();
  auto* store = state.provider_store.get();
  if (store == nullptr) return std::unexpected(std::string("the provider store is not available"));

  settings::Settings settings = settings_store::load_settings_impl(app);
  // A read that fails must not pass for "nothing stored": a rollback would then erase every
  // provider.
  auto before = store->try_load_configs();
  if (!before) return std::unexpected(std::move(before.error()));

  const std::string_view trimmed_key = json::trim_white_space(key);
  // The checks apply the same rule, but this function can be called without them. It stands before
  // the first write, so a refusal leaves both stores as they were.
  if (provider.api_kind.value() == ApiKind::OpenaiCompatible && !trimmed_key.empty() &&
      !key_allowed_over(json::trim_white_space(provider.base_url))) {
    return std::unexpected(providers::insecure_transport_error());
  }
  const bool local = provider.api_kind.value() == ApiKind::OllamaLocal;
  // A local Ollama provider counts as having its key set although it needs none. For any other
  // kind a key of blanks trims to nothing and gives `Missing`.
  provider.api_key_set = local || !trimmed_key.empty();
  provider.auth = provider.api_key_set ? ProviderAuth::KeySet : ProviderAuth::Missing;

  const auto same = std::find_if(settings.providers.begin(), settings.providers.end(),
                                 [&](const Provider& p) { return p.id == provider.id; });
  // A known provider keeps its place in the list. The record is copied, not moved, because
  // `provider.id` is still read below.
  if (same != settings.providers.end()) {
    *same = provider;
  } else {
    settings.providers.push_back(provider);
  }
  if (settings.default_provider_id.empty()) settings.default_provider_id = provider.id;

  // Holds views into `provider.id` and `key`, so both must stay alive and unchanged until the
  // store call returns. It stays empty for other kinds, and then the store is given no key to
  // write.
  std::optional<std::pair<std::string_view, std::string_view>> pair;
  if (provider.api_kind.value() == ApiKind::OpenaiCompatible) {
    pair.emplace(provider.id, trimmed_key);
  }
  // Written before the settings, because this step can be undone from `before`. If it fails
  // itself, the settings have not been touched and the store's error goes back unchanged.
  if (auto written = store->save_all_with_api_key(settings.providers, pair); !written) {
    return std::unexpected(std::move(written.error()));
  }
  if (auto saved = settings_store::save_settings_to_store_uncached(app, settings); !saved) {
    if (auto restored = store->restore_configs(std::move(*before)); !restored) {
      PARLIX_LOG_ERROR(
          kProviderCommandsLog,
          "save_verified_provider: settings not saved ({}), providers not restored: {}",
          saved.error(), restored.error());
      // Neither write could be brought back in line: the store may hold the new records while the
      // settings are still the old ones. The distinct code tells the caller so; both causes are in
      // the log.
      return std::unexpected(std::string("provider.persistence_incomplete"));
    }
    return std::unexpected(std::move(saved.error()));
  }
  // Comes after both writes have succeeded, so settings that never reached the disk are not
  // published.
  settings_store::publish_saved_settings(app, settings);
  return {};
}

std::expected<json::OrderedValue, std::string> verify_and_save_provider(
    shell::App& app, const VerifyProviderInput& input) {
  // No save lock is held during the check, so a slow endpoint does not block other saves.
  // `save_verified_provider` therefore loads the settings afresh under the lock and does not rely
  // on what was read here.
  auto key = verification_key(app, input);
  if (!key) return write_verify_result(key.error());
  const auto timeouts = settings_store::load_settings_impl(app).network_timeouts;
  VerifyOutcome outcome = verify_provider_snapshot(input.provider, *key, timeouts);
  // `NeedsModelVerification` also returns here, unsaved: reaching the endpoint is not enough, and
  // saving then has to go through `verify_model_and_save`.
  if (!std::holds_alternative<ModelsLoaded>(outcome)) return write_verify_result(outcome);
  return saved_or_error(save_verified_provider(app, input.provider, *key),
                        write_verify_result(outcome));
}

std::expected<json::OrderedValue, std::string> verify_model_and_save(
    shell::App& app, const VerifyProviderInput& input, std::string_view model) {
  const std::string_view trimmed_model = json::trim_white_space(model);
  // Tested before the key is resolved, so a blank model costs no lookup in the secret store and no
  // request.
  if (trimmed_model.empty()) {
    return write_verify_model_result(failed_model("modelRequired", "Enter a model identifier."));
  }
  auto key = verification_key(app, input);
  if (!key) return write_verify_model_result(key.error());
  const auto timeouts = settings_store::load_settings_impl(app).network_timeouts;
  VerifyModelOutcome outcome = verify_model_snapshot(input.provider, *key, trimmed_model, timeouts);
  if (!std::holds_alternative<ModelVerified>(outcome)) return write_verify_model_result(outcome);
  Provider provider = input.provider;
  // The trimmed text is stored, the same one the endpoint has just answered for: " m1 " is checked
  // and saved as "m1".
  provider.default_model = std::string(trimmed_model);
  return saved_or_error(save_verified_provider(app, std::move(provider), *key),
                        write_verify_model_result(outcome));
}

std::expected<ModelPage, std::string> get_saved_provider_models(
    shell::App& app, std::string_view provider_id, const std::optional<std::string>& cursor,
    const std::shared_ptr<sso::OpenAiSso>& sso) {
  if (cursor) return ModelPage{};
  const settings::Settings settings = settings_store::load_settings_impl(app);
  // Matches on id and kind together and comes before the provider store is needed, so installed
  // models can be listed even when that store is missing.
  const auto local =
      std::find_if(settings.providers.begin(), settings.providers.end(), [&](const Provider& p) {
        return p.id == provider_id && p.api_kind.value() == ApiKind::LocalEngine;
      });
  if (local != settings.providers.end()) {
    auto installed = models::downloaded_llm_models(app);
    if (!installed) return std::unexpected(installed.error().display());
    ModelPage page;
    for (const auto& model : *installed) page.items.push_back(model.id);
    return page;
  }

  auto* store = app.state().provider_store.get();
  if (store == nullptr) return std::unexpected(std::string("the provider store is not available"));
  auto resolved = settings.resolve_llm_client(provider_id, "", *store, std::nullopt);
  if (!resolved) return std::unexpected(resolved.error().display());
  llm::LlmClient client = std::move(resolved->client);
  // The resolved credentials decide, not the provider's kind. Subscription models come from the
  // sign-in service, so the transport below is not built for them.
  if (std::holds_alternative<llm::LlmAuth::ChatGpt>(client.auth.value)) {
    return whole_page(sso->resolve_models());
  }
  const auto& timeouts = settings.network_timeouts;
  // Replaces the transport of the resolved client with one bound by the provider-check time-out,
  // held between 5 and 300 seconds: a setting of 2 gives 5, one of 600 gives 300, and 30 stays 30.
  client.transport = llm::runtime_client(
      std::chrono::seconds(std::clamp<std::uint32_t>(timeouts.provider_check_secs, 5, 300)),
      timeouts);
  auto ids = client.list_models();
  if (!ids) return std::unexpected(std::move(ids.error()));
  return whole_page(std::move(*ids));
}

std::vector<std::string> filter_reasoning_levels(std::vector<std::string> levels) {
  // Removes each match, not just the first: none, low, none becomes low. The comparison is
  // case-sensitive, so "None" stays.
  std::erase(levels, "none");
  return levels;
}

std::expected<void, std::string> delete_api_key_blocking(shell::App& app, runtime::Runtime& runtime,
                                                         std::string id) {
  // `id` is moved into the task, while `app` is captured by reference and must outlive it; the
  // join below waits for the task before this function returns.
  auto task =
      runtime.spawn_blocking([&app, id = std::move(id)]() -> std::expected<void, std::string> {
        auto* store = app.state().provider_store.get();
        if (store == nullptr)
          return std::unexpected(std::string("the provider store is not available"));
        return store->delete_api_key(id);
      });
  auto done = task.join();
  // The result has two layers: the outer one fails when the task itself did, the inner one when
  // the store refused the deletion. Either way the function returns before the cache is
  // invalidated.
  if (!done) {
    return std::unexpected(
        AppError::Keyring(fmt::format("keyring task failed: {}", done.error().message)).display());
  }
  if (!*done) return std::unexpected(AppError::Internal(done->error()).display());
  // The cached settings still carry the key flag of the provider.
  store::invalidate_settings_cache(app);
  return {};
}

}  // namespace parlix::commands::llm_providers
