#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "json/json.hpp"
#include "platform/keyring/keyring_like.hpp"
#include "sso/callback_server.hpp"

namespace parlix::llm {
struct HttpReply;
class HttpsClient;
}  // namespace parlix::llm

namespace parlix::runtime {
class Runtime;
}  // namespace parlix::runtime

namespace parlix::shell {
class App;
class EmitterLike;
}  // namespace parlix::shell

// The ChatGPT subscription sign-in: an OAuth authorization-code flow with PKCE whose redirect
// the loopback callback server catches, the tokens it yields (kept in the provider Keychain
// item and in memory, refreshed before they expire, revoked on sign-out) and the models the
// subscription may use. Log lines carry the tag "[sso]" on `parlix_lib::sso`. Tokens, the PKCE
// verifier, the state and authorization codes are secrets: never logged.
namespace parlix::sso {

// ---- Built-in endpoints and constants ---------------------------------------------------

inline constexpr std::string_view kOpenAiIssuer = "https://auth.openai.com";
inline constexpr std::string_view kChatGptBackendBaseUrl = "https://chatgpt.com/backend-api/codex";
inline constexpr std::string_view kModelCatalogueOrigin = "https://models.dev";
// The OAuth client registered for this application's sign-in.
inline constexpr std::string_view kClientId = "plx_4Hk9Qz2LmN7vR3tW8yB5cD1e";
inline constexpr std::string_view kScope =
    "openid+profile+email+offline_access+api.connectors.read+api.connectors.invoke";
inline constexpr std::string_view kOriginator = "codex_cli_rs";
// The namespaced claim of the ID token that holds the subscription account and plan.
inline constexpr std::string_view kAuthClaim = "https://api.openai.com/auth";
inline constexpr std::string_view kDefaultModel = "gpt-5.5";
inline constexpr std::int64_t kDefaultTokenLifetimeMs = 3600000;
// A token with no more than this left is refreshed before it is handed out.
inline constexpr std::int64_t kRefreshMarginMs = 60000;

inline constexpr std::string_view kCompletedEvent = "sso-completed";

// Where one service instance signs in. The shipped build uses `built_in()`; tests point an
// instance at loopback fakes. No environment variable changes these.
struct SsoEndpoints {
  // The account service's origin, no trailing "/"; its endpoints are "/oauth/...".
  std::string issuer;
  // The backend's origin followed by "/backend-api/codex".
  std::string backend_base_url;
  // The origin of the public model catalogue ("/api.json").
  std::string catalogue_origin;
  std::string client_id;
  // Tried in order for the callback listener.
  std::array<std::uint16_t, 2> callback_ports{1455, 1457};

  static SsoEndpoints built_in();
};

// The account service's token requests: the code exchange, the refresh and the sign-out's
// revocation. A server that stalls once connected must not hang them, least of all a refresh,
// whose result every language-model call of the subscription waits for.
struct TokenRequestTimeouts {
  std::chrono::seconds connect{10};
  // Sending, waiting and reading the whole reply.
  std::chrono::milliseconds request{30000};
  // Once connected, no byte for this long fails the request.
  std::chrono::seconds stall{15};
};

struct SsoOptions {
  CallbackServerOptions callback;
  TokenRequestTimeouts token_requests;
  // The clock of the model cache; null: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> clock;
};

// ---- Records ----------------------------------------------------------------------------

// The stored subscription tokens. Secret.
struct SsoTokens {
  std::string access_token;
  std::string refresh_token;
  // Unix time in milliseconds at which the access token expires.
  std::int64_t expires_at = 0;
  std::string account_id;
  std::optional<std::string> plan_type;
  std::optional<std::string> email;

  friend bool operator==(const SsoTokens&, const SsoTokens&) = default;
};

// Compact, keys in field order, absent plan and e-mail as null.
json::OrderedValue write_sso_tokens(const SsoTokens& tokens);
// The first four keys required, "plan_type" and "email" optional or null, others ignored.
json::Result<SsoTokens> parse_sso_tokens(std::string_view text);

// The sign-in status for the front end.
struct SsoStatus {
  bool connected = false;
  std::optional<std::string> account_id;
  std::optional<std::string> plan_type;
  std::optional<std::string> default_model;
  std::optional<std::string> email;

  friend bool operator==(const SsoStatus&, const SsoStatus&) = default;
};

// {"connected", "accountId", "planType", "defaultModel"} with null for what is unknown, then
// "email" only when known.
json::OrderedValue write_sso_status(const SsoStatus& status);

// The payload of "sso-completed".
struct SsoCompletedEvent {
  bool success = false;
  std::optional<std::string> account_id;
  std::optional<std::string> plan_type;
  std::optional<std::string> default_model;
  std::optional<std::string> email;
  // A structured error text.
  std::optional<std::string> error;

  friend bool operator==(const SsoCompletedEvent&, const SsoCompletedEvent&) = default;
};

// "success" always, the others only when present.
json::OrderedValue write_sso_completed_event(const SsoCompletedEvent& event);

// The token endpoint's reply.
struct TokenResponse {
  std::string access_token;
  std::string refresh_token;
  std::optional<std::string> id_token;
  std::optional<std::int64_t> expires_in;
};

json::Result<TokenResponse> parse_token_response(std::string_view body);

// The subscription identity an ID token names.
struct IdTokenIdentity {
  std::string account_id;
  std::optional<std::string> plan_type;
  std::optional<std::string> email;

  friend bool operator==(const IdTokenIdentity&, const IdTokenIdentity&) = default;
};

// The claims of the token's payload (its signature is not checked); a structured
// "sso.no_account_id" error when it is missing, malformed, padded, or names no account.
std::expected<IdTokenIdentity, std::string> parse_id_token_claims(std::string_view id_token);

// ---- Helpers ----------------------------------------------------------------------------

// Unix time in milliseconds; 0 before 1970.
std::int64_t now_millis();
// `now` + `expires_in` seconds (an hour when absent); none when it does not fit 64 bits.
std::optional<std::int64_t> expiry_after(std::int64_t now, std::optional<std::int64_t> expires_in);

// `bytes` bytes of the system's secure random generator as unpadded base64url.
std::string random_url_safe_string(std::size_t bytes);
// The S256 challenge of a PKCE verifier: unpadded base64url of its SHA-256 digest.
std::string pkce_challenge(std::string_view verifier);

// A form body ("application/x-www-form-urlencoded") of the fields in order.
std::string form_body(const std::vector<std::pair<std::string_view, std::string_view>>& fields);

// The HTTPS client of one token request.
llm::HttpsClient token_request_client(const TokenRequestTimeouts& timeouts);

// The error of a token endpoint reply outside 2xx.
std::string classify_oauth_error(std::uint16_t status, std::string_view body);
// The reply's media type, lower-cased, without parameters; "missing" when absent or unreadable.
std::string response_content_type(const llm::HttpReply& reply);
// Only "application/json" passes; otherwise logged and a text naming status and type.
std::expected<void, std::string> validate_json_token_response(std::string_view label,
                                                              std::uint16_t status,
                                                              std::string_view content_type);

// ---- Models -----------------------------------------------------------------------------

// Used when the catalogue cannot be read or offers nothing.
inline constexpr std::array<std::string_view, 6> kFallbackModels = {
    "gpt-5.5", "gpt-5.3-codex-spark", "gpt-5.4", "gpt-5.4-mini", "gpt-6-sol", "gpt-6-luna"};

struct ModelsCatalog {
  std::vector<std::string> models;
  std::map<std::string, std::vector<std::string>> efforts;
};

// The longest run of ASCII digits and "." right after "gpt-"; empty when there is none.
std::string model_version(std::string_view id);
// Whether the subscription offers the catalogue's model `id` with this entry.
bool is_allowed_model(std::string_view id, const json::Value& entry);
// The allowed models of the model catalogue's "openai.models", sorted, with their effort levels;
// the error says why the document is refused.
std::expected<ModelsCatalog, std::string> read_models_catalog(std::string_view body);

// ---- The service ------------------------------------------------------------------------

// Set once to cancel one pending sign-in. Handles are compared by identity.
using CancelHandle = std::shared_ptr<std::atomic<bool>>;

// A sign-out's request to the account service, running in the background.
class Revocation {
 public:
  // True once the request has ended (its outcome is not reported), false when `limit` passed.
  bool wait_for(std::chrono::milliseconds limit) const;

 private:
  friend class OpenAiSso;
  void finish();

  mutable std::mutex mutex_;
  mutable std::condition_variable done_cv_;
  bool done_ = false;
};

// Always held by a std::shared_ptr (std::make_shared): a sign-in's background flow keeps the
// service alive while it runs.
class OpenAiSso : public std::enable_shared_from_this<OpenAiSso> {
 public:
  struct AccessToken {
    std::string access_token;
    std::string account_id;
  };

  OpenAiSso(SsoEndpoints endpoints, std::shared_ptr<keyring::KeyringLike> key_store,
            SsoOptions options = {});
  // Stops revocations still running and waits for them.
  ~OpenAiSso();
  OpenAiSso(const OpenAiSso&) = delete;
  OpenAiSso& operator=(const OpenAiSso&) = delete;

  // The one instance of the process: built-in endpoints, the desktop's Secret Service.
  static std::shared_ptr<OpenAiSso> prod();

  const SsoEndpoints& endpoints() const { return endpoints_; }
  const std::string& issuer() const { return endpoints_.issuer; }
  const std::string& backend_base_url() const { return endpoints_.backend_base_url; }

  // ---- Sign-in ----

  // Cancels a pending sign-in, binds the callback listener (the first free port of the pair;
  // "sso.port_busy" when neither is) and returns the authorize URL for the browser. The rest
  // runs on `runtime`'s blocking pool and ends in "sso-completed" on `events`, unless this
  // sign-in was cancelled or superseded, or the runtime shut down, meanwhile.
  std::expected<std::string, std::string> start_authorize(
      std::shared_ptr<shell::EmitterLike> events, runtime::Runtime& runtime);
  // The same with the application's events and runtime (which must outlive the sign-in).
  std::expected<std::string, std::string> start_authorize(shell::App& app);
  // Ends a pending sign-in silently.
  void cancel_authorize();

  // ---- Tokens ----

  std::expected<std::optional<SsoTokens>, std::string> load_tokens() const;
  std::expected<void, std::string> persist_tokens(const SsoTokens& tokens) const;
  // A token with more than a minute left (any, with `force_refresh`, gets refreshed first).
  // One refresh runs at a time, without the token lock held across its requests: a caller that
  // finds one under way waits for it and takes its result, a failure included, instead of
  // sending the refresh token again. `stop` ends that wait at once, or this caller's own
  // refresh; a refresh stopped by its caller leaves those behind it to look again.
  std::expected<AccessToken, std::string> ensure_valid_token_impl(bool force_refresh,
                                                                  std::stop_token stop = {});
  // Signs out: the stored tokens go at once, the memory copy as soon as no refresh holds it,
  // and the refresh token is revoked at the account service in the background.
  std::expected<void, std::string> revoke();
  // The last sign-out's background request; null when none was started.
  std::shared_ptr<const Revocation> last_revocation() const;
  // From the Keychain item, not memory; expiry is not considered.
  SsoStatus status() const;

  // ---- Models ----

  // The catalogue's allowed models, cached for an hour after a successful non-empty read;
  // the built-in list when the catalogue fails or offers none. Never fails.
  std::vector<std::string> resolve_models();
  std::expected<ModelsCatalog, std::string> fetch_catalog_allowed_models() const;
  // The effort levels cached for `model` by the last successful read; none when not cached.
  std::optional<std::vector<std::string>> effort_levels_of(std::string_view model) const;

 private:
  struct PreparedAuthorizeResult {
    SsoTokens tokens;
    SsoCompletedEvent event;
  };
  using FlowResult = std::expected<PreparedAuthorizeResult, std::string>;

  struct ModelsCache {
    std::vector<std::string> models;
    std::optional<std::chrono::steady_clock::time_point> fetched_at;
    std::map<std::string, std::vector<std::string>> efforts;
  };

  // `stop` is the runtime's shutdown, `cancelled` this sign-in's cancellation; either ends
  // the wait and a code exchange under way.
  void run_authorize_flow(const std::shared_ptr<shell::EmitterLike>& events,
                          const CancelHandle& handle, LoopbackListener listener,
                          const std::string& verifier, const std::string& state,
                          const std::string& redirect_uri, std::stop_token stop,
                          std::stop_token cancelled);
  FlowResult exchange_code(std::string_view code, std::string_view verifier,
                           std::string_view redirect_uri, std::stop_token stop) const;
  void commit_authorize_result(shell::EmitterLike& events, const CancelHandle& handle,
                               FlowResult result);
  // One refresh attempt; `final_error` tells an error that ends the refresh at once.
  std::expected<TokenResponse, std::string> refresh_once(const std::string& refresh_token,
                                                         bool& final_error,
                                                         std::stop_token stop) const;
  std::chrono::steady_clock::time_point now() const;

  const SsoEndpoints endpoints_;
  const std::shared_ptr<keyring::KeyringLike> key_store_;
  const SsoOptions options_;

  // One refresh of the tokens, whose result the callers behind it take. Guarded by the token
  // lock.
  struct RefreshRun {
    bool done = false;
    // None when its own caller stopped it before an answer.
    std::optional<std::expected<AccessToken, std::string>> result;
  };

  // The token lock: guards the members below up to `tokens_epoch_`. Held for a check or a write
  // of the tokens, never across a request to the account service; a sign-in's commit waits
  // under it until no refresh is under way.
  std::mutex token_mutex_;
  // The refresh under way, if any.
  std::shared_ptr<RefreshRun> refresh_;
  // Told when a refresh ends; waited on under the token lock.
  std::condition_variable_any refresh_done_;
  std::optional<SsoTokens> tokens_;
  // Refreshed tokens the Keychain refused: written again by the next token request.
  bool persist_pending_ = false;
  // The sign-out epoch the tokens in memory belong to; older ones are dropped on sight.
  std::uint64_t tokens_epoch_ = 0;

  // Rises with every sign-out; a refresh that began before one never persists or hands out.
  std::atomic<std::uint64_t> signout_epoch_{0};
  // Orders a sign-out's clearing of the item against a refresh's write of it.
  std::mutex signout_mutex_;

  std::mutex pending_mutex_;
  CancelHandle pending_;
  // Stopped with the pending sign-in's flag, so that a cancel also ends its code exchange.
  std::stop_source pending_stop_;

  mutable std::mutex models_mutex_;
  ModelsCache models_;

  mutable std::mutex revocations_mutex_;
  std::vector<std::pair<std::shared_ptr<Revocation>, std::jthread>> revocation_threads_;
  std::shared_ptr<Revocation> last_revocation_;
};

}  // namespace parlix::sso
