/*
 * Signs the user in by the OAuth authorization-code flow with PKCE, from the link to open to the
 * stored tokens. start_authorize binds a loopback port, leaves a blocking task behind and returns
 * the link. In that task run_authorize_flow waits for the redirect, exchange_code trades its code
 * for tokens and reads the account from the id_token, and commit_authorize_result stores them and
 * emits the completion event. pending_, guarded by pending_mutex_, holds the handle of the current
 * sign-in; a flow whose handle is no longer there stores and emits nothing.
 */
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <utility>

#include "app_state.hpp"
#include "error.hpp"
#include "llm/client.hpp"
#include "logging.hpp"
#include "platform/shell/app.hpp"
#include "platform/shell/bridge.hpp"
#include "runtime/runtime.hpp"
#include "sso/sso.hpp"

namespace parlix::sso {

namespace {

constexpr std::string_view kAuthorizeLog = "parlix_lib::sso";
// Shared by the two places where a refusal can show up: the redirect's error parameters and the
// body of the token endpoint's reply.
constexpr std::string_view kNoEntitlement =
    "План не включает доступ к Codex. Обновитесь до Pro или используйте API-ключ.";

// Each claim is optional, because the account id may sit in any of three places;
// parse_id_token_claims picks one and fails only when all three lack it.
struct IdTokenClaims {
  std::optional<std::string> chatgpt_account_id;
  struct AuthClaim {
    std::optional<std::string> chatgpt_account_id;
    std::optional<std::string> chatgpt_plan_type;
  };
  std::optional<AuthClaim> auth;
  std::optional<std::vector<providers::OrgClaim>> organizations;
  std::optional<std::string> email;
};

json::Result<IdTokenClaims::AuthClaim> read_auth_claim(const json::Value& v) {
  // A function-local static: built on the first call, which the language makes safe between
  // threads, and only read afterwards.
  static const json::Fields<IdTokenClaims::AuthClaim> fields{
      "struct OpenAiAuthClaim",
      {
          {"chatgpt_account_id", &IdTokenClaims::AuthClaim::chatgpt_account_id},
          {"chatgpt_plan_type", &IdTokenClaims::AuthClaim::chatgpt_plan_type},
      }};
  return fields.read(v);
}

json::Result<IdTokenClaims> read_id_token_claims(const json::Value& v) {
  static const json::Fields<IdTokenClaims> fields{
      "struct IdTokenClaims",
      {
          {"chatgpt_account_id", &IdTokenClaims::chatgpt_account_id},
          {kAuthClaim, &IdTokenClaims::auth, json::optional_of(read_auth_claim)},
          {"organizations", &IdTokenClaims::organizations,
           json::optional_of(providers::read_org_claims)},
          {"email", &IdTokenClaims::email},
      }};
  return fields.read(v);
}

// Both tokens are required. A reply without id_token still parses here, and exchange_code refuses
// it afterwards with a more precise error.
json::Result<TokenResponse> read_token_response(const json::Value& v) {
  static const json::Fields<TokenResponse> fields{
      "struct TokenResponse",
      {
          {json::required("access_token"), &TokenResponse::access_token},
          {json::required("refresh_token"), &TokenResponse::refresh_token},
          {"id_token", &TokenResponse::id_token},
          {"expires_in", &TokenResponse::expires_in},
      }};
  return fields.read(v);
}

std::string no_account_id(std::string_view text) {
  return error::err_structured("sso.no_account_id", text);
}

std::string token_exchange_failed(std::string_view text) {
  return error::err_structured("sso.token_exchange_failed", text);
}

// Spelled out as ASCII ranges, so the result does not depend on the locale as isalnum would.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Leaves success at its default; exchange_code is where it is set to true.
SsoCompletedEvent failure_event(std::string error) {
  SsoCompletedEvent event;
  event.error = std::move(error);
  return event;
}

// The structured code of a flow's error, for the log; the fallback may quote the service.
std::string code_of(std::string_view error_text) {
  // Text that is not a JSON object with a string code gives "unstructured", so the log never
  // quotes the text itself.
  auto value = json::parse(error_text);
  if (value && value->is_object()) {
    const auto code = value->find("code");
    if (code != value->end() && code->is_string()) return code->get<std::string>();
  }
  return "unstructured";
}

}  // namespace

// The count is of random bytes, not characters: base64 turns every 3 bytes into 4 characters, so
// the result is about a third longer. Zero bytes skip the generator.
std::string random_url_safe_string(std::size_t bytes) {
  std::vector<std::uint8_t> buffer(bytes);
  // Only 1 means success. Throwing keeps the zero-filled buffer from being used as a secret;
  // start_authorize turns the exception into sso.callback_failed.
  if (bytes > 0 && RAND_bytes(buffer.data(), static_cast<int>(buffer.size())) != 1) {
    throw std::runtime_error("the secure random generator failed");
  }
  return shell::bridge::base64url_encode(buffer);
}

// Hashes the verifier's text as it is later sent in code_verifier, not the random bytes behind it:
// the server repeats the calculation on that text and compares.
std::string pkce_challenge(std::string_view verifier) {
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(verifier.data(), verifier.size(), digest.data(), &length, EVP_sha256(), nullptr) !=
      1) {
    throw std::runtime_error("SHA-256 failed");
  }
  // The array has room for the largest digest; SHA-256 fills 32 bytes, and only those are encoded.
  return shell::bridge::base64url_encode(std::span<const std::uint8_t>(digest.data(), length));
}

// Percent-encodes keys and values alike, so a '&' or '=' inside a value cannot split a field. A
// space becomes %20, not '+': {"a", "b c"} gives a=b%20c.
std::string form_body(const std::vector<std::pair<std::string_view, std::string_view>>& fields) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string body;
  const auto append = [&](std::string_view text) {
    for (const char c : text) {
      // Without the cast a byte above 0x7F could be negative, and the shift below would index
      // outside kHex. Byte 0x2F gives "2" and "F".
      const auto byte = static_cast<unsigned char>(c);
      if (unreserved(byte)) {
        body += c;
      } else {
        body += '%';
        body += kHex[byte >> 4];
        body += kHex[byte & 15];
      }
    }
  };
  for (const auto& [key, value] : fields) {
    if (!body.empty()) body += '&';
    append(key);
    body += '=';
    append(value);
  }
  return body;
}

// Searches the raw text instead of parsing it, so a refusal is recognised in a body that is not
// valid JSON as well. An empty body gives the general error with the status.
std::string classify_oauth_error(std::uint16_t status, std::string_view body) {
  if (body.find("access_denied") != std::string_view::npos ||
      body.find("missing_codex_entitlement") != std::string_view::npos) {
    return error::err_structured("sso.no_entitlement", kNoEntitlement);
  }
  return token_exchange_failed("OAuth token endpoint rejected sign-in (HTTP " +
                               llm::status_text(status) + ").");
}

// Reduces the header to the bare lower-case media type, as validate_json_token_response compares
// exactly: "Application/JSON; charset=utf-8" becomes "application/json". An absent, empty or
// unprintable header becomes "missing", which that check refuses.
std::string response_content_type(const llm::HttpReply& reply) {
  const auto header = reply.header("Content-Type");
  if (!header) return "missing";
  for (const char c : *header) {
    const auto byte = static_cast<unsigned char>(c);
    // Keeps control and non-ASCII bytes out of the log line and error text that quote the type.
    if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) return "missing";
  }
  // Without a ';' find returns npos, and substr then takes the whole header.
  std::string_view type = header->substr(0, header->find(';'));
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  if (type.empty()) return "missing";
  std::string lowered(type);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

std::expected<void, std::string> validate_json_token_response(std::string_view label,
                                                              std::uint16_t status,
                                                              std::string_view content_type) {
  // Must get the type from response_content_type: upper case or a trailing parameter would be
  // refused here.
  if (content_type == "application/json") return {};
  PARLIX_LOG_ERROR(kAuthorizeLog,
                   "[sso] OAuth {} returned unexpected response: status={}, content_type={}", label,
                   llm::status_text(status), content_type);
  return std::unexpected(
      fmt::format("OAuth {} returned an unexpected response (HTTP {}, content type {})", label,
                  llm::status_text(status), content_type));
}

json::Result<TokenResponse> parse_token_response(std::string_view body) {
  auto value = json::parse_strict(body);
  if (!value) return std::unexpected(std::move(value.error()));
  return read_token_response(*value);
}

// Reads the identity from the middle part of a header.payload.signature token. Each failure, from
// a missing dot to a missing account id, carries the code sso.no_account_id and differs only in
// its text.
std::expected<IdTokenIdentity, std::string> parse_id_token_claims(std::string_view id_token) {
  const auto first = id_token.find('.');
  if (first == std::string_view::npos) {
    return std::unexpected(no_account_id("id_token отсутствует или повреждён"));
  }
  std::string_view payload = id_token.substr(first + 1);
  // Cuts at the second dot; with none, the rest of the token is the payload. "a.b.c" and "a.b"
  // both give "b".
  payload = payload.substr(0, payload.find('.'));
  if (payload.empty()) return std::unexpected(no_account_id("id_token отсутствует или повреждён"));
  const auto bytes = shell::bridge::base64url_decode(payload);
  if (!bytes) {
    return std::unexpected(no_account_id("Не удалось декодировать id_token: " + bytes.error()));
  }
  const std::string text(bytes->begin(), bytes->end());
  auto value = json::parse_strict(text);
  if (!value) {
    return std::unexpected(
        no_account_id("Не удалось разобрать id_token: " + value.error().message));
  }
  auto claims = read_id_token_claims(*value);
  if (!claims) {
    return std::unexpected(
        no_account_id("Не удалось разобрать id_token: " + claims.error().message));
  }
  IdTokenIdentity identity;
  // The first source present wins: the top-level claim, then the nested one, then the first
  // organization. Later sources are not compared with it.
  if (claims->chatgpt_account_id) {
    identity.account_id = *claims->chatgpt_account_id;
  } else if (claims->auth && claims->auth->chatgpt_account_id) {
    identity.account_id = *claims->auth->chatgpt_account_id;
  } else if (claims->organizations && !claims->organizations->empty()) {
    identity.account_id = claims->organizations->front().id;
  } else {
    return std::unexpected(
        no_account_id("id_token не содержит ни одного известного claim'а с account_id"));
  }
  // Plan and email are extras: without them the sign-in still succeeds.
  if (claims->auth) identity.plan_type = claims->auth->chatgpt_plan_type;
  identity.email = claims->email;
  return identity;
}

// Absent values are left out rather than written as null, so a failure carries just success and
// error.
json::OrderedValue write_sso_completed_event(const SsoCompletedEvent& event) {
  json::OrderedValue out = json::OrderedValue::object();
  out["success"] = event.success;
  if (event.account_id) out["accountId"] = *event.account_id;
  if (event.plan_type) out["planType"] = *event.plan_type;
  if (event.default_model) out["defaultModel"] = *event.default_model;
  if (event.email) out["email"] = *event.email;
  if (event.error) out["error"] = *event.error;
  return out;
}

// Signals the flow in two ways, for its two stages: the flag ends the wait for the callback, the
// stop request ends the token exchange. Dropping pending_ under the lock then makes
// commit_authorize_result discard whatever the flow still returns. Without a sign-in in progress
// it does nothing.
void OpenAiSso::cancel_authorize() {
  std::lock_guard lock(pending_mutex_);
  if (!pending_) return;
  pending_->store(true);
  pending_stop_.request_stop();
  pending_.reset();
}

// Lends the shell to the flow: the shared pointer has an empty deleter, so dropping its last copy
// does not destroy the shell.
std::expected<std::string, std::string> OpenAiSso::start_authorize(shell::App& app) {
  runtime::Runtime* runtime = app.state().runtime;
  if (runtime == nullptr) {
    return std::unexpected(error::err_structured("sso.callback_failed", "runtime not started"));
  }
  // The shell outlives the runtime, whose shutdown ends the sign-in first.
  return start_authorize(std::shared_ptr<shell::EmitterLike>(&app, [](shell::EmitterLike*) {}),
                         *runtime);
}

// Returns as soon as the listener is bound and the task is queued; the outcome comes later as the
// completion event. An error returned here means no task was started, so no event follows. The
// object must be owned by a shared_ptr, as the task keeps it alive through shared_from_this.
std::expected<std::string, std::string> OpenAiSso::start_authorize(
    std::shared_ptr<shell::EmitterLike> events, runtime::Runtime& runtime) {
  // One sign-in at a time: the earlier one is cancelled even if this one then fails to start.
  cancel_authorize();

  std::string verifier;
  std::string state;
  std::string challenge;
  try {
    // The verifier stays in this process until the exchange, and only its hash goes into the link.
    // 64 bytes encode to at least 86 characters, within the 43 to 128 that PKCE allows. The state
    // is drawn separately, since it does appear in the link.
    verifier = random_url_safe_string(64);
    challenge = pkce_challenge(verifier);
    state = random_url_safe_string(32);
  } catch (const std::exception& e) {
    return std::unexpected(error::err_structured("sso.callback_failed", e.what()));
  }

  std::optional<LoopbackListener> listener;
  // The order of callback_ports is the order of preference: the first port that binds is used, and
  // sso.port_busy is reported only after all have failed.
  for (const std::uint16_t port : endpoints_.callback_ports) {
    auto bound = LoopbackListener::bind(port);
    if (bound) {
      listener.emplace(std::move(*bound));
      break;
    }
    PARLIX_LOG_WARN(kAuthorizeLog, "[sso] callback port {} unavailable: {}", port, bound.error());
  }
  if (!listener) {
    return std::unexpected(error::err_structured(
        "sso.port_busy",
        "Порты 1455/1457 заняты (возможно, запущен Codex CLI). Закройте его и повторите."));
  }
  if (auto nonblocking = listener->set_nonblocking(); !nonblocking) {
    return std::unexpected(error::err_structured("sso.port_busy", nonblocking.error()));
  }
  // Read now, because the listener is moved into the task below while the link and the log line
  // need the port.
  const std::uint16_t port = listener->port();

  // exchange_code must send this same string again, since OAuth has the server compare the two; it
  // is therefore copied into the task, not rebuilt there.
  const std::string redirect_uri = "http://localhost:" + std::to_string(port) + "/auth/callback";
  std::string encoded;
  for (const char c : redirect_uri) {
    if (c == ':') {
      encoded += "%3A";
    } else if (c == '/') {
      encoded += "%2F";
    } else {
      encoded += c;
    }
  }
  // Built before the task takes the state by move. Apart from redirect_uri the parts go in as they
  // are, so the client id, scope and originator must already be fit for a URL.
  std::string url = endpoints_.issuer +
                    "/oauth/authorize?response_type=code&client_id=" + endpoints_.client_id +
                    "&redirect_uri=" + encoded + "&scope=" + std::string(kScope) +
                    "&code_challenge=" + challenge + "&code_challenge_method=S256&state=" + state +
                    "&originator=" + std::string(kOriginator) +
                    "&id_token_add_organizations=true&codex_cli_simplified_flow=true";

  // The flag is also the sign-in's identity: commit_authorize_result compares the pointer, not the
  // value.
  auto handle = std::make_shared<std::atomic<bool>>(false);
  std::stop_source cancel_stop;
  {
    std::lock_guard lock(pending_mutex_);
    // Registered before the task is spawned; a flow that finished first would otherwise find no
    // handle of its own and drop its result.
    pending_ = handle;
    pending_stop_ = cancel_stop;
  }
  (void)runtime.spawn_blocking([self = shared_from_this(), events = std::move(events), handle,
                                listener = std::move(*listener), verifier = std::move(verifier),
                                state = std::move(state), redirect_uri,
                                cancelled = cancel_stop.get_token()](std::stop_token stop) mutable {
    self->run_authorize_flow(events, handle, std::move(listener), verifier, state, redirect_uri,
                             std::move(stop), std::move(cancelled));
  });
  PARLIX_LOG_INFO(kAuthorizeLog, "[sso] sign-in started; waiting for the callback on port {}",
                  port);
  return url;
}

// Runs on the blocking task and takes two separate stop signals: stop for the application closing,
// cancelled for this sign-in alone. Every outcome of the wait, exceptions included, becomes a
// result for commit_authorize_result, except when the application is closing.
void OpenAiSso::run_authorize_flow(const std::shared_ptr<shell::EmitterLike>& events,
                                   const CancelHandle& handle, LoopbackListener listener,
                                   const std::string& verifier, const std::string& state,
                                   const std::string& redirect_uri, std::stop_token stop,
                                   std::stop_token cancelled) {
  // Only the sign-in's own redirect ends the wait: a request without its state (any local
  // program or web page can send one) gets the page and is otherwise ignored.
  const auto ours = [&state](const QueryParams& params) {
    // A request without a state parameter does not match either.
    const auto it = params.find("state");
    return it != params.end() && it->second == state;
  };
  std::expected<QueryParams, std::string> waited;
  std::optional<std::string> panicked;
  try {
    waited = wait_for_callback(std::move(listener), *handle, ours, options_.callback, stop);
  } catch (const std::exception& e) {
    // Kept instead of rethrown, so the failure still reaches the front end and pending_ is cleared
    // by the commit.
    panicked = e.what();
  } catch (...) {
    panicked = "unknown exception";
  }

  // The application is closing: nobody is left to tell.
  const auto closing = [&] {
    if (!stop.stop_requested()) return false;
    std::lock_guard lock(pending_mutex_);
    // A newer sign-in may have taken the place meanwhile; its handle must stay.
    if (pending_ == handle) pending_.reset();
    return true;
  };
  if (closing()) return;

  FlowResult result;
  // Has to be tested first: after an exception waited is still default-constructed, which for
  // std::expected means a value, and would pass for a callback without parameters.
  if (panicked) {
    result = std::unexpected(
        error::err_structured("sso.callback_failed", "Callback task panicked: " + *panicked));
  } else if (!waited && waited.error() == "cancelled") {
    result = std::unexpected(error::err_structured("sso.cancelled", "Вход отменён."));
  } else if (!waited && waited.error() == "timeout") {
    result = std::unexpected(
        error::err_structured("sso.timeout", "Вход не завершён за 5 минут. Повторите."));
  } else if (!waited) {
    result = std::unexpected(error::err_structured("sso.callback_failed", waited.error()));
  } else {
    const QueryParams& params = *waited;
    // Gives null for an absent parameter, which keeps it apart from an empty one. The pointers
    // lead into waited, which outlives their use.
    const auto param = [&](std::string_view key) -> const std::string* {
      const auto it = params.find(std::string(key));
      return it == params.end() ? nullptr : &it->second;
    };
    const std::string* got_state = param("state");
    const std::string* code = param("code");
    // The server hands over only a callback with our state; compared again so that this
    // never depends on that.
    if (got_state == nullptr || *got_state != state) {
      result = std::unexpected(
          error::err_structured("sso.state_mismatch", "Ошибка безопасности. Повторите вход."));
    } else if (const std::string* error = param("error")) {
      const std::string* description = param("error_description");
      const std::string text = description ? *description : std::string();
      // The refusal may be the error itself or be named only in its description. Any other error
      // is passed on with its text: server_error with the description "try later" gives
      // "server_error: try later".
      if (*error == "access_denied" ||
          text.find("missing_codex_entitlement") != std::string::npos) {
        result = std::unexpected(error::err_structured("sso.no_entitlement", kNoEntitlement));
      } else {
        result = std::unexpected(error::err_structured("sso.oauth_error", *error + ": " + text));
      }
    } else if (code == nullptr) {
      result = std::unexpected(
          error::err_structured("sso.callback_failed", "Отсутствует code в ответе OAuth"));
    } else {
      // The request accepts one token, so both signals are joined in one source. The callbacks are
      // declared after it and so are destroyed first, never calling into a source that is gone. A
      // signal raised earlier fires at once on registration.
      std::stop_source exchange_stop;
      const std::stop_callback on_shutdown(stop, [&] { exchange_stop.request_stop(); });
      const std::stop_callback on_cancel(cancelled, [&] { exchange_stop.request_stop(); });
      result = exchange_code(*code, verifier, redirect_uri, exchange_stop.get_token());
    }
  }
  // Asked again, because the application may have begun to close during the exchange.
  if (closing()) return;
  if (!result) PARLIX_LOG_WARN(kAuthorizeLog, "[sso] sign-in failed: {}", code_of(result.error()));
  commit_authorize_result(*events, handle, std::move(result));
}

// Changes no member: tokens and event are only prepared here, and commit_authorize_result decides
// whether they take effect. The checks run from status to content type to body, so an HTML error
// page is reported by its status rather than as broken JSON.
OpenAiSso::FlowResult OpenAiSso::exchange_code(std::string_view code, std::string_view verifier,
                                               std::string_view redirect_uri,
                                               std::stop_token stop) const {
  const llm::HttpsClient client = token_request_client(options_.token_requests);
  llm::HttpRequest request;
  request.method = "POST";
  request.url = endpoints_.issuer + "/oauth/token";
  request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  request.body = form_body({{"grant_type", "authorization_code"},
                            {"code", code},
                            {"redirect_uri", redirect_uri},
                            {"client_id", endpoints_.client_id},
                            {"code_verifier", verifier}});
  auto sent = client.send(request, stop);
  if (!sent)
    return std::unexpected(token_exchange_failed("Token exchange failed: " + sent.error().message));
  const llm::HttpReply& reply = *sent;
  if (reply.status < 200 || reply.status > 299) {
    // A body that could not be read in full counts as empty, leaving the status alone to describe
    // the refusal.
    const std::string body = reply.body_error ? std::string() : llm::reply_text(reply);
    return std::unexpected(classify_oauth_error(reply.status, body));
  }
  if (auto valid = validate_json_token_response("token exchange", reply.status,
                                                response_content_type(reply));
      !valid) {
    return std::unexpected(token_exchange_failed(valid.error()));
  }
  const auto unreadable = [&](std::string_view why) {
    return std::unexpected(token_exchange_failed("Не удалось разобрать JSON token exchange (HTTP " +
                                                 llm::status_text(reply.status) +
                                                 "): " + std::string(why)));
  };
  if (reply.body_error) return unreadable(reply.body_error->message);
  auto token = parse_token_response(reply.body);
  if (!token) return unreadable(token.error().message);
  // Turns the lifetime into a point in time, counted from the arrival of the reply; a lifetime
  // that yields none is an error, not a token without expiry.
  const auto expires_at = expiry_after(now_millis(), token->expires_in);
  if (!expires_at) return unreadable("expires_in out of range");
  // The account id comes from this token alone, so without it the access token cannot be tied to
  // an account.
  if (!token->id_token) return std::unexpected(no_account_id("id_token отсутствует в ответе"));
  auto identity = parse_id_token_claims(*token->id_token);
  if (!identity) return std::unexpected(std::move(identity.error()));

  PreparedAuthorizeResult prepared;
  // The access and refresh tokens are moved out here, so token must not be read for them
  // afterwards; the identity is copied, as the event below needs it too.
  prepared.tokens = SsoTokens{std::move(token->access_token),
                              std::move(token->refresh_token),
                              *expires_at,
                              identity->account_id,
                              identity->plan_type,
                              identity->email};
  prepared.event.success = true;
  prepared.event.account_id = identity->account_id;
  prepared.event.plan_type = identity->plan_type;
  prepared.event.default_model = std::string(kDefaultModel);
  prepared.event.email = identity->email;
  return prepared;
}

// Takes token_mutex_ before pending_mutex_; code that needs both must keep this order or risk a
// deadlock. Holding both to the end makes a cancel fall wholly before the commit, which then does
// nothing, or wholly after it.
void OpenAiSso::commit_authorize_result(shell::EmitterLike& events, const CancelHandle& handle,
                                        FlowResult result) {
  std::unique_lock token_lock(token_mutex_);
  // A refresh under way writes the item when it ends: the sign-in's tokens must come after it.
  refresh_done_.wait(token_lock, [&] { return !refresh_; });
  const std::lock_guard pending_lock(pending_mutex_);
  // A cancelled or superseded sign-in ends without a word.
  if (!pending_ || pending_ != handle) return;
  SsoCompletedEvent event;
  if (!result) {
    event = failure_event(std::move(result.error()));
  } else if (auto stored = persist_tokens(result->tokens); !stored) {
    PARLIX_LOG_ERROR(kAuthorizeLog, "[sso] could not store the sign-in: {}", stored.error());
    event = failure_event(std::move(stored.error()));
  } else {
    tokens_ = std::move(result->tokens);
    // Ties the new tokens to the sign-out count of this moment, read while the token lock is held.
    tokens_epoch_ = signout_epoch_.load();
    persist_pending_ = false;
    event = std::move(result->event);
    PARLIX_LOG_INFO(kAuthorizeLog, "[sso] signed in");
  }
  (void)events.emit_json(kCompletedEvent, json::Value(write_sso_completed_event(event)));
  // Reached on success and failure alike, so a later cancel_authorize finds nothing to stop.
  pending_.reset();
}

}  // namespace parlix::sso
