/*
 * Runs an in-process HTTP server on a loopback port that plays the account side of an OAuth
 * sign-in. The authorize route hands out a code tied to a PKCE challenge, the token route trades
 * that code or a live refresh token for a numbered token pair, and two more routes log revocations
 * and serve a catalogue. Server threads and the test thread share one State, guarded by its mutex.
 * Its condition variable announces logged token and revoke requests and the release of held token
 * replies, so a test can wait for traffic or freeze a token exchange midway.
 */
#include "sso/testing/fake_account_service.hpp"

#include <openssl/evp.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <httplib.h>

#include "platform/shell/bridge.hpp"
#include "sso/callback_server.hpp"

namespace parlix::sso::testing {

namespace {

std::string url_safe(std::string_view bytes) {
  return shell::bridge::base64url_encode(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Computes the PKCE S256 transform, base64url of the SHA-256 digest. The result must equal,
// character for character, the challenge the client sent to the authorize route.
std::string s256(std::string_view verifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest, &length, EVP_sha256(), nullptr);
  return url_safe(std::string_view(reinterpret_cast<const char*>(digest), length));
}

// Keeps fields in body order, duplicates included, because token() compares the list of names
// exactly. For "a=1&b" it yields a with "1" and b with an empty value.
std::vector<std::pair<std::string, std::string>> form_fields(std::string_view body) {
  std::vector<std::pair<std::string, std::string>> fields;
  std::size_t start = 0;
  // Allowing start to equal the size means a trailing "&" adds a field with an empty piece as its
  // name, so such a body fails the exact name check. An empty body gives no fields.
  while (start <= body.size() && !body.empty()) {
    const std::size_t amp = body.find('&', start);
    // For the last piece amp is npos, so the length is huge and substr clamps it to the end of the
    // body.
    const std::string_view piece = body.substr(start, amp - start);
    const std::size_t eq = piece.find('=');
    fields.emplace_back(percent_decode(piece.substr(0, eq)),
                        eq == std::string_view::npos ? "" : percent_decode(piece.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return fields;
}

std::vector<std::string> names_of(const TokenRequest& request) {
  std::vector<std::string> names;
  for (const auto& [name, value] : request.fields) names.push_back(name);
  return names;
}

}  // namespace

// Returns the first match. A missing field and an empty one look the same to the caller.
std::string TokenRequest::field(std::string_view name) const {
  for (const auto& [key, value] : fields) {
    if (key == name) return value;
  }
  return {};
}

struct FakeAccountService::State {
  std::string client_id;
  httplib::Server server;
  std::thread thread;
  int port = 0;

  mutable std::mutex mutex;
  // Shared by waiters with different conditions, so it is signalled with notify_all. Waking just
  // one could pick a waiter whose condition still fails.
  mutable std::condition_variable changed;
  std::string id_token;
  // When empty, expires_in is left out of the token reply altogether.
  std::optional<long long> expires_in = 3600;
  std::deque<FakeReply> scripted;
  bool hold = false;
  int issued = 0;
  // Maps each unredeemed code to its challenge. An entry goes away on redemption, so a code works
  // once.
  std::map<std::string, std::string> challenges;
  std::set<std::string> live_refresh_tokens;
  std::vector<TokenRequest> token_requests;
  std::vector<std::string> revoke_bodies;
  std::optional<FakeReply> catalogue;
  std::size_t catalogue_requests = 0;

  // Call with the mutex held. The first call gives at-1 and rt-1, the next at-2 and rt-2, and each
  // new refresh token becomes live here. id_token is pasted in unescaped, so it must contain no
  // quote or backslash.
  FakeReply issue_tokens() {
    ++issued;
    const std::string refresh = "rt-" + std::to_string(issued);
    live_refresh_tokens.insert(refresh);
    std::string body = R"({"access_token":"at-)" + std::to_string(issued) +
                       R"(","refresh_token":")" + refresh + R"(","id_token":")" + id_token + '"';
    if (expires_in) body += R"(,"expires_in":)" + std::to_string(*expires_in);
    body += "}";
    return FakeReply{200, body, "application/json"};
  }

  FakeReply token(const TokenRequest& request) {
    // Scripted replies come before any check, so a request answered this way neither spends its
    // refresh token or code nor advances the numbering.
    if (!scripted.empty()) {
      FakeReply reply = std::move(scripted.front());
      scripted.pop_front();
      return reply;
    }
    const auto names = names_of(request);
    const std::string grant = request.field("grant_type");
    if (grant == "authorization_code") {
      // Order counts as well as presence: an extra, missing or reordered field is refused.
      if (names != std::vector<std::string>{"grant_type", "code", "redirect_uri", "client_id",
                                            "code_verifier"} ||
          request.field("client_id") != client_id) {
        return {400, R"({"error":"invalid_request"})", "application/json"};
      }
      const auto challenge = challenges.find(request.field("code"));
      // A wrong verifier leaves the code in place, so a later request with the right one can still
      // redeem it.
      if (challenge == challenges.end() ||
          challenge->second != s256(request.field("code_verifier"))) {
        return {400, R"({"error":"invalid_grant"})", "application/json"};
      }
      challenges.erase(challenge);
      return issue_tokens();
    }
    if (grant == "refresh_token") {
      if (names != std::vector<std::string>{"grant_type", "refresh_token", "client_id"}) {
        return {400, R"({"error":"invalid_request"})", "application/json"};
      }
      // Erasing is both the check and the rotation. Sending rt-1 yields a new pair, and sending
      // rt-1 again finds nothing to erase and gets refresh_token_reused.
      if (live_refresh_tokens.erase(request.field("refresh_token")) == 0) {
        return {400, R"({"error":{"code":"refresh_token_reused"}})", "application/json"};
      }
      return issue_tokens();
    }
    return {400, R"({"error":"unsupported_grant_type"})", "application/json"};
  }
};

FakeAccountService::FakeAccountService(std::string client_id) : state_(std::make_unique<State>()) {
  state_->client_id = std::move(client_id);
  state_->id_token = id_token_with(
      R"({"email":"user@example.test","https://api.openai.com/auth":{"chatgpt_account_id":"acc-1","chatgpt_plan_type":"pro"}})");
  // The handlers keep this raw pointer, which stays valid because the destructor joins the server
  // thread before State is freed.
  State* state = state_.get();
  // A worker gives up an idle connection after one second instead of holding it for the library's
  // longer default.
  state->server.set_keep_alive_timeout(1);
  state->server.Get(
      "/oauth/authorize", [state](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(state->mutex);
        if (req.get_param_value("client_id") != state->client_id ||
            req.get_param_value("code_challenge_method") != "S256" ||
            req.get_param_value("response_type") != "code") {
          res.status = 400;
          return;
        }
        const std::string code = "code-" + std::to_string(state->challenges.size() + 1);
        state->challenges[code] = req.get_param_value("code_challenge");
        res.status = 302;
        // Stands in for the user's consent by redirecting at once. The values are appended as they
        // are, so redirect_uri must have no query of its own and state must need no escaping.
        res.set_header("Location", req.get_param_value("redirect_uri") + "?code=" + code +
                                       "&state=" + req.get_param_value("state"));
      });
  state->server.Post("/oauth/token", [state](const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(state->mutex);
    TokenRequest request{form_fields(req.body)};
    // Logged before the hold, so wait_for_token_requests can return while the reply is still held
    // back.
    state->token_requests.push_back(request);
    state->changed.notify_all();
    // Waiting releases the mutex, which lets the test change settings meanwhile. The reply is
    // chosen afterwards, so it reflects those changes.
    state->changed.wait(lock, [&] { return !state->hold; });
    const FakeReply reply = state->token(request);
    res.status = reply.status;
    res.set_content(reply.body, reply.content_type);
  });
  state->server.Post("/oauth/revoke", [state](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(state->mutex);
    state->revoke_bodies.push_back(req.body);
    state->changed.notify_all();
    res.status = 200;
    res.set_content("{}", "application/json");
  });
  state->server.Get("/api.json", [state](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(state->mutex);
    ++state->catalogue_requests;
    if (!state->catalogue) {
      res.status = 404;
      return;
    }
    res.status = state->catalogue->status;
    res.set_content(state->catalogue->body, state->catalogue->content_type);
  });
  state->port = state->server.bind_to_any_port("127.0.0.1");
  // Thrown before the thread starts, since destroying a State with a joinable thread would
  // terminate the process.
  if (state->port <= 0) throw std::runtime_error("fake account service could not bind");
  state->thread = std::thread([state] { state->server.listen_after_bind(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Waits for the listen loop so that a short-lived fixture does not call stop() before there is a
  // running server to stop.
  while (!state->server.is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

FakeAccountService::~FakeAccountService() {
  // Must come first: a handler still waiting on the hold would never finish, and the join below
  // would hang.
  hold_token_replies(false);
  state_->server.stop();
  if (state_->thread.joinable()) state_->thread.join();
}

std::string FakeAccountService::origin() const {
  return "http://127.0.0.1:" + std::to_string(state_->port);
}

void FakeAccountService::set_id_token(std::string id_token) {
  std::lock_guard lock(state_->mutex);
  state_->id_token = std::move(id_token);
}

void FakeAccountService::set_expires_in(std::optional<long long> seconds) {
  std::lock_guard lock(state_->mutex);
  state_->expires_in = seconds;
}

// Queues behind replies already scripted. Each token request takes one, and normal handling
// resumes when the queue is empty.
void FakeAccountService::script_token_replies(std::vector<FakeReply> replies) {
  std::lock_guard lock(state_->mutex);
  for (auto& reply : replies) state_->scripted.push_back(std::move(reply));
}

void FakeAccountService::hold_token_replies(bool hold) {
  {
    std::lock_guard lock(state_->mutex);
    state_->hold = hold;
  }
  state_->changed.notify_all();
}

// Makes a token the service never issued valid for one refresh. Adding one that is already live
// changes nothing.
void FakeAccountService::accept_refresh_token(std::string token) {
  std::lock_guard lock(state_->mutex);
  state_->live_refresh_tokens.insert(std::move(token));
}

std::vector<TokenRequest> FakeAccountService::token_requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->token_requests;
}

// Counts all requests since construction, not since this call, and counts them on arrival rather
// than when answered. Returns false if the limit passes first.
bool FakeAccountService::wait_for_token_requests(std::size_t count,
                                                 std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit,
                                  [&] { return state_->token_requests.size() >= count; });
}

std::vector<std::string> FakeAccountService::revoke_bodies() const {
  std::lock_guard lock(state_->mutex);
  return state_->revoke_bodies;
}

bool FakeAccountService::wait_for_revocations(std::size_t count,
                                              std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit,
                                  [&] { return state_->revoke_bodies.size() >= count; });
}

// Includes requests answered with 404 because no catalogue was set.
std::size_t FakeAccountService::catalogue_requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->catalogue_requests;
}

void FakeAccountService::serve_catalogue(FakeReply reply) {
  std::lock_guard lock(state_->mutex);
  state_->catalogue = std::move(reply);
}

// Joins header, claims and a fixed third part with dots, giving a token whose claims can be
// decoded but whose signature cannot be verified. The claims are encoded as given, without a JSON
// check.
std::string FakeAccountService::id_token_with(std::string_view claims_json) {
  return url_safe(R"({"alg":"none"})") + "." + url_safe(claims_json) + ".sig";
}

}  // namespace parlix::sso::testing
