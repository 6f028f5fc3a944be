#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// A loopback stand-in for the account service of the subscription sign-in, plain HTTP on
// 127.0.0.1 (a free port of its own), with the public model catalogue beside it:
//   GET "/oauth/authorize": checks the client and PKCE method, keeps the challenge and
//     redirects (302) to the redirect URI with a fresh code and the state;
//   POST "/oauth/token": checks the field order of each grant; an authorization code must
//     match the S256 challenge recomputed from the verifier; a refresh token works once, as
//     the real service rotates them, and a second use is refused as "reused";
//   POST "/oauth/revoke": records its body;
//   GET "/api.json": the catalogue set with serve_catalogue (404 until then).
// Scripted token replies go before that logic. Stops when it goes away.
namespace parlix::sso::testing {

struct FakeReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

struct TokenRequest {
  // The form fields in the order sent.
  std::vector<std::pair<std::string, std::string>> fields;
  std::string field(std::string_view name) const;
};

class FakeAccountService {
 public:
  explicit FakeAccountService(std::string client_id);
  ~FakeAccountService();
  FakeAccountService(const FakeAccountService&) = delete;
  FakeAccountService& operator=(const FakeAccountService&) = delete;

  // "http://127.0.0.1:<port>"
  std::string origin() const;

  // The ID token of the next code exchanges (default: an account "acc-1", plan "pro", e-mail).
  void set_id_token(std::string id_token);
  // "expires_in" of issued tokens; none leaves the key out.
  void set_expires_in(std::optional<long long> seconds);
  // Answer the next token requests with these, in order, before the normal logic.
  void script_token_replies(std::vector<FakeReply> replies);
  // While held, token requests wait (they are counted when they arrive).
  void hold_token_replies(bool hold);
  // Marks the refresh token as issued, so that a refresh with it works once.
  void accept_refresh_token(std::string token);

  std::vector<TokenRequest> token_requests() const;
  bool wait_for_token_requests(std::size_t count, std::chrono::milliseconds limit) const;
  std::vector<std::string> revoke_bodies() const;
  bool wait_for_revocations(std::size_t count, std::chrono::milliseconds limit) const;
  std::size_t catalogue_requests() const;
  void serve_catalogue(FakeReply reply);

  // A token whose payload is `claims_json`, as base64url without padding.
  static std::string id_token_with(std::string_view claims_json);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace parlix::sso::testing
