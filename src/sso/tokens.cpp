/*
 * Keeps the subscription's access token usable: it loads the token record from the key store,
 * refreshes it at the token endpoint shortly before it expires, and signs out.
 * ensure_valid_token_impl works on the copy in memory under token_mutex_, lets one caller at a
 * time refresh, and hands that outcome to the callers waiting behind it. revoke clears the store,
 * then raises signout_epoch_; a refresh that finds another epoch than it began with drops its
 * tokens. Code that needs both locks takes token_mutex_ before signout_mutex_.
 */
#include <nlohmann/json.hpp>

#include <utility>

#include "error.hpp"
#include "llm/client.hpp"
#include "logging.hpp"
#include "providers/keychain.hpp"
#include "providers/store.hpp"
#include "sso/sso.hpp"

namespace parlix::sso {

namespace {

constexpr std::string_view kTokensLog = "parlix_lib::sso";
// Counts requests in total, not repeats after the first: a 500 followed by a good answer succeeds,
// two 500s end the refresh.
constexpr std::size_t kRefreshAttempts = 2;

std::string not_signed_in() {
  return error::err_structured("sso.session_expired", "Не выполнен вход через ChatGPT.");
}

std::string refresh_failed(std::string_view text) {
  return error::err_structured("sso.refresh_failed", text);
}

// The four keys marked required must be present with the right type; plan_type and email may be
// absent. The table is static, so it is built once, on the first read.
json::Result<SsoTokens> read_sso_tokens(const json::Value& v) {
  static const json::Fields<SsoTokens> fields{
      "struct SsoTokens",
      {
          {json::required("access_token"), &SsoTokens::access_token},
          {json::required("refresh_token"), &SsoTokens::refresh_token},
          {json::required("expires_at"), &SsoTokens::expires_at},
          {json::required("account_id"), &SsoTokens::account_id},
          {"plan_type", &SsoTokens::plan_type},
          {"email", &SsoTokens::email},
      }};
  return fields.read(v);
}

// Writes an absent value as an explicit null, so that its key stays in the object.
template <class T>
json::OrderedValue or_null(const std::optional<T>& value) {
  return value ? json::OrderedValue(*value) : json::OrderedValue(nullptr);
}

}  // namespace

std::int64_t now_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 counts as 0, so callers don't get a negative time.
  if (since.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

// Turns a lifetime in seconds into an absolute time in milliseconds: now 1000 and expires_in 60
// give 1000 + 60 * 1000 = 61000. An absent lifetime takes the default. Empty means that the result
// does not fit 64 bits; a negative lifetime is accepted and gives a time before `now`.
std::optional<std::int64_t> expiry_after(std::int64_t now, std::optional<std::int64_t> expires_in) {
  std::int64_t lifetime = kDefaultTokenLifetimeMs;
  // The builtin stores the product in `lifetime`, replacing the default, and returns true when it
  // overflowed.
  if (expires_in && __builtin_mul_overflow(*expires_in, std::int64_t{1000}, &lifetime)) {
    return std::nullopt;
  }
  std::int64_t at = 0;
  if (__builtin_add_overflow(now, lifetime, &at)) return std::nullopt;
  return at;
}

// The order of the assignments is the order of the keys in the stored text. The keys must match
// those in read_sso_tokens, or stored records stop loading.
json::OrderedValue write_sso_tokens(const SsoTokens& tokens) {
  json::OrderedValue out = json::OrderedValue::object();
  out["access_token"] = tokens.access_token;
  out["refresh_token"] = tokens.refresh_token;
  out["expires_at"] = tokens.expires_at;
  out["account_id"] = tokens.account_id;
  out["plan_type"] = or_null(tokens.plan_type);
  out["email"] = or_null(tokens.email);
  return out;
}

json::Result<SsoTokens> parse_sso_tokens(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return read_sso_tokens(*value);
}

// Absent values appear as null, except the e-mail, whose key is left out altogether.
json::OrderedValue write_sso_status(const SsoStatus& status) {
  json::OrderedValue out = json::OrderedValue::object();
  out["connected"] = status.connected;
  out["accountId"] = or_null(status.account_id);
  out["planType"] = or_null(status.plan_type);
  out["defaultModel"] = or_null(status.default_model);
  if (status.email) out["email"] = *status.email;
  return out;
}

// Refreshes and revocations both get their client here, so the same three limits end either one
// when the service stalls.
llm::HttpsClient token_request_client(const TokenRequestTimeouts& timeouts) {
  llm::HttpsClient::Options options;
  options.connect_timeout = timeouts.connect;
  options.request_timeout = timeouts.request;
  options.read_timeout = timeouts.stall;
  return llm::HttpsClient(std::move(options));
}

// Has three outcomes: an error when the store or the record can't be read, an empty optional when
// nobody is signed in, and the tokens. Callers therefore test both layers, as in `loaded &&
// *loaded`.
std::expected<std::optional<SsoTokens>, std::string> OpenAiSso::load_tokens() const {
  auto config = providers::load_provider_keychain_config(*key_store_);
  if (!config) return std::unexpected(std::move(config.error()));
  if (!config->openai_sso_tokens) return std::optional<SsoTokens>();
  auto tokens = parse_sso_tokens(*config->openai_sso_tokens);
  if (!tokens) return std::unexpected(std::move(tokens.error().message));
  return std::optional<SsoTokens>(std::move(*tokens));
}

// Takes no lock itself. ensure_valid_token_impl calls it with signout_mutex_ held and the epoch
// checked, so that a write can't bring back tokens a sign-out has just cleared.
std::expected<void, std::string> OpenAiSso::persist_tokens(const SsoTokens& tokens) const {
  auto text = json::dump_compact(write_sso_tokens(tokens));
  if (!text) return std::unexpected(std::move(text.error().message));
  return providers::provider_save_openai_sso_tokens(*key_store_, *text);
}

// Sends one refresh request. `final_error` tells the retry loop that the service refused the token
// itself, so that repeating the request is pointless; other failures leave it false.
std::expected<TokenResponse, std::string> OpenAiSso::refresh_once(const std::string& refresh_token,
                                                                  bool& final_error,
                                                                  std::stop_token stop) const {
  final_error = false;
  const llm::HttpsClient client = token_request_client(options_.token_requests);
  llm::HttpRequest request;
  request.method = "POST";
  request.url = endpoints_.issuer + "/oauth/token";
  request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  request.body = form_body({{"grant_type", "refresh_token"},
                            {"refresh_token", refresh_token},
                            {"client_id", endpoints_.client_id}});
  auto sent = client.send(request, std::move(stop));
  if (!sent) return std::unexpected(refresh_failed("Refresh failed: " + sent.error().message));
  const llm::HttpReply& reply = *sent;
  if (reply.status < 200 || reply.status > 299) {
    // A body that broke off counts as empty, so a fragment can't decide that the session is over;
    // the failure stays one that may be retried.
    const std::string body = reply.body_error ? std::string() : llm::reply_text(reply);
    PARLIX_LOG_WARN(kTokensLog, "[sso] token refresh answered {}", llm::status_text(reply.status));
    // Searches the raw text instead of parsing it, so a JSON body such as
    // {"error":"token_invalidated"} and a bare refresh_token_expired are both recognised.
    if (body.find("refresh_token_expired") != std::string::npos ||
        body.find("reused") != std::string::npos || body.find("invalidated") != std::string::npos) {
      final_error = true;
      return std::unexpected(
          error::err_structured("sso.session_expired", "Сессия истекла. Войдите снова."));
    }
    return std::unexpected(refresh_failed("Не удалось обновить токен подписки."));
  }
  if (auto valid =
          validate_json_token_response("token refresh", reply.status, response_content_type(reply));
      !valid) {
    return std::unexpected(refresh_failed(valid.error()));
  }
  const auto unreadable = [&](std::string_view why) {
    return std::unexpected(refresh_failed("Не удалось разобрать JSON refresh (HTTP " +
                                          llm::status_text(reply.status) +
                                          "): " + std::string(why)));
  };
  if (reply.body_error) return unreadable(reply.body_error->message);
  auto token = parse_token_response(reply.body);
  if (!token) return unreadable(token.error().message);
  // Checked here so that a lifetime that overflows is reported as an unreadable reply, before the
  // caller computes the expiry it stores.
  if (!expiry_after(now_millis(), token->expires_in)) return unreadable("expires_in out of range");
  return std::move(*token);
}

// Returns the token in memory while it has more than the margin left, and otherwise refreshes it;
// `force_refresh` skips that expiry check. `stop` ends both a wait for another caller's refresh
// and a request of this caller's own.
std::expected<OpenAiSso::AccessToken, std::string> OpenAiSso::ensure_valid_token_impl(
    bool force_refresh, std::stop_token stop) {
  std::unique_lock lock(token_mutex_);
  // A caller behind a refresh under way takes its result, a failure included: sending the
  // refresh token again would be refused as reused, and a stalled account service would be
  // waited for once per caller.
  while (refresh_) {
    // This copy of the pointer keeps the run alive after its owner has reset refresh_, so its
    // result can still be read.
    const std::shared_ptr<RefreshRun> run = refresh_;
    PARLIX_LOG_INFO(kTokensLog, "[sso] a token refresh is under way; waiting for its result");
    // Waits for this run's own flag, not for refresh_ to be empty: another refresh may have begun
    // before this thread gets the lock back.
    if (!refresh_done_.wait(lock, stop, [&] { return run->done; })) {
      return std::unexpected(refresh_failed("Refresh failed: cancelled"));
    }
    // A finished run without a result was stopped by its own caller. The loop then looks again: it
    // waits for a newer run, or leaves with the lock held and this caller may refresh.
    if (run->result) return *run->result;
  }

  // Read before memory or the store is looked at, so that a sign-out from here on shows as a
  // different epoch.
  const std::uint64_t epoch = signout_epoch_.load();
  // A sign-out that came meanwhile wins: what is in memory is no longer the user's.
  const auto signed_out = [&] {
    if (signout_epoch_.load() == epoch) return false;
    tokens_.reset();
    persist_pending_ = false;
    return true;
  };

  // A sign-out that found the lock held, or a refresh under way, could not empty memory itself.
  if (tokens_ && tokens_epoch_ != epoch) {
    tokens_.reset();
    persist_pending_ = false;
  }
  if (!tokens_) {
    auto loaded = load_tokens();
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    tokens_ = std::move(*loaded);
    // Tagged with the epoch read before loading: if a sign-out came during the load, the next call
    // sees the mismatch and discards these tokens.
    tokens_epoch_ = epoch;
    if (!tokens_) return std::unexpected(not_signed_in());
  } else if (persist_pending_) {
    // revoke clears the store and raises the epoch under this mutex. Held across check and write,
    // it leaves two cases: the sign-out is seen here, or its clearing comes after this write and
    // removes it.
    const std::lock_guard order(signout_mutex_);
    if (signed_out()) return std::unexpected(not_signed_in());
    if (auto stored = persist_tokens(*tokens_); stored) {
      persist_pending_ = false;
    } else {
      // Not an error for the caller, since the tokens in memory still work. The flag stays set and
      // the next call tries again.
      PARLIX_LOG_ERROR(kTokensLog, "[sso] refreshed tokens still not stored: {}", stored.error());
    }
  }

  const SsoTokens current = *tokens_;
  // The comparison is strict: a token with exactly the margin left is refreshed.
  if (!force_refresh && current.expires_at > now_millis() + kRefreshMarginMs) {
    if (signed_out()) return std::unexpected(not_signed_in());
    return AccessToken{current.access_token, current.account_id};
  }

  // This caller refreshes; the token lock is free while the account service is asked.
  const auto run = std::make_shared<RefreshRun>();
  // Published before the lock is released, so that later callers wait for this run instead of
  // starting their own.
  refresh_ = run;
  struct EndRun {
    OpenAiSso& service;
    std::unique_lock<std::mutex>& lock;
    const std::shared_ptr<RefreshRun>& run;
    // Whatever ends the run, the callers behind it wake.
    ~EndRun() {
      // Normal returns arrive with the lock held; an exception during the request arrives without
      // it. `lock` is declared earlier, so it outlives this object and releases the mutex
      // afterwards.
      if (!lock.owns_lock()) lock.lock();
      run->done = true;
      if (service.refresh_ == run) service.refresh_.reset();
      service.refresh_done_.notify_all();
    }
  } end_run{*this, lock, run};
  lock.unlock();

  std::expected<TokenResponse, std::string> refreshed = std::unexpected(std::string());
  for (std::size_t attempt = 0; attempt < kRefreshAttempts; ++attempt) {
    bool final_error = false;
    refreshed = refresh_once(current.refresh_token, final_error, stop);
    if (refreshed || final_error || stop.stop_requested()) break;
  }
  lock.lock();
  // Stopped by its own caller: no answer for the others, who look again.
  if (!refreshed && stop.stop_requested()) {
    if (signed_out()) return std::unexpected(not_signed_in());
    return std::unexpected(std::move(refreshed.error()));
  }

  // Set while the token lock is held and before EndRun marks the run done, so a woken caller finds
  // the result complete.
  run->result = [&]() -> std::expected<AccessToken, std::string> {
    if (!refreshed) {
      if (signed_out()) return std::unexpected(not_signed_in());
      return std::unexpected(std::move(refreshed.error()));
    }
    // Starting from the old record keeps account, plan and e-mail; the reply replaces just the two
    // tokens and the expiry.
    SsoTokens next = current;
    next.access_token = std::move(refreshed->access_token);
    next.refresh_token = std::move(refreshed->refresh_token);
    next.expires_at =
        expiry_after(now_millis(), refreshed->expires_in).value_or(current.expires_at);
    const std::lock_guard order(signout_mutex_);
    if (signed_out()) {
      PARLIX_LOG_INFO(kTokensLog,
                      "[sso] signed out during a token refresh; its tokens are dropped");
      return std::unexpected(not_signed_in());
    }
    // The account service has already retired the old refresh token: the new tokens are the
    // only working ones, stored or not.
    tokens_ = next;
    tokens_epoch_ = epoch;
    if (auto stored = persist_tokens(next); !stored) {
      persist_pending_ = true;
      PARLIX_LOG_ERROR(kTokensLog, "[sso] refreshed tokens not stored, kept in memory: {}",
                       stored.error());
    } else {
      persist_pending_ = false;
    }
    PARLIX_LOG_INFO(kTokensLog, "[sso] access token refreshed");
    return AccessToken{next.access_token, next.account_id};
  }();
  return *run->result;
}

// Signs out locally first and leaves the request to the service to a thread of its own, whose
// failure is merely logged. An error means that the store could not be cleared; the epoch is then
// unchanged and the session goes on.
std::expected<void, std::string> OpenAiSso::revoke() {
  std::optional<std::string> refresh_token;
  {
    const std::lock_guard order(signout_mutex_);
    // Read before clearing, since the token is needed for the revocation. A record that can't be
    // loaded does not stop the sign-out.
    if (auto loaded = load_tokens(); loaded && *loaded) refresh_token = (*loaded)->refresh_token;
    if (auto cleared = providers::provider_clear_openai_sso_tokens(*key_store_); !cleared) {
      return std::unexpected(std::move(cleared.error()));
    }
    signout_epoch_.fetch_add(1);
  }
  // A holder of the token lock, or a refresh under way, sees the new epoch and empties memory
  // itself.
  if (std::unique_lock lock(token_mutex_, std::try_to_lock); lock.owns_lock()) {
    // Refreshed tokens the Keychain refused hold the one refresh token still valid.
    if (persist_pending_ && tokens_) refresh_token = tokens_->refresh_token;
    if (!refresh_) {
      tokens_.reset();
      persist_pending_ = false;
    }
  }
  PARLIX_LOG_INFO(kTokensLog, "[sso] signed out");
  if (!refresh_token) return {};

  auto revocation = std::make_shared<Revocation>();
  std::string url = endpoints_.issuer + "/oauth/revoke";
  std::string body = form_body({{"token", *refresh_token}, {"client_id", endpoints_.client_id}});
  std::lock_guard lock(revocations_mutex_);
  // Joining a finished request's thread is immediate.
  std::erase_if(revocation_threads_, [](const auto& entry) {
    return entry.first->wait_for(std::chrono::milliseconds(0));
  });
  last_revocation_ = revocation;
  // The thread works on its own copies and does not touch this object.
  revocation_threads_.emplace_back(
      revocation, [revocation, timeouts = options_.token_requests, url = std::move(url),
                   body = std::move(body)](std::stop_token stop) {
        const llm::HttpsClient client = token_request_client(timeouts);
        llm::HttpRequest request;
        request.method = "POST";
        request.url = url;
        request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
        request.body = body;
        auto sent = client.send(request, std::move(stop));
        if (!sent) {
          PARLIX_LOG_WARN(kTokensLog, "[sso] token revocation failed: {}", sent.error().message);
        }
        // Reached after a failed request too, so those waiting for the revocation wake either way.
        revocation->finish();
      });
  return {};
}

// Null until a sign-out has had a refresh token to revoke.
std::shared_ptr<const Revocation> OpenAiSso::last_revocation() const {
  std::lock_guard lock(revocations_mutex_);
  return last_revocation_;
}

// Reads the key store, not memory, and ignores the expiry. A store that can't be read looks the
// same as being signed out.
SsoStatus OpenAiSso::status() const {
  SsoStatus status;
  auto loaded = load_tokens();
  if (!loaded || !*loaded) return status;
  const SsoTokens& tokens = **loaded;
  status.connected = true;
  status.account_id = tokens.account_id;
  status.plan_type = tokens.plan_type;
  status.default_model = std::string(kDefaultModel);
  status.email = tokens.email;
  return status;
}

}  // namespace parlix::sso
