/*
 * Runs the browser sign-in end to end on loopback and checks the helpers beneath it. The fixture
 * starts a sign-in against a fake account service, small helpers play the browser by requesting
 * the authorize URL and then the callback address, and the outcome is read back from the recorded
 * events and the keyring. The flow goes on in the background after the start call returns, so
 * tests poll for a number of events, and shut the runtime down before they assert that nothing
 * more was emitted. The closing tests call the token, PKCE, event and form helpers directly,
 * without a service.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <future>
#include <regex>

#include "error.hpp"
#include "llm/client.hpp"
#include "platform/keyring/memory_keyring.hpp"
#include "platform/keyring/secret_service.hpp"
#include "platform/shell/emitter.hpp"
#include "providers/keychain.hpp"
#include "runtime/runtime.hpp"
#include "sso/sso.hpp"
#include "sso/testing/fake_account_service.hpp"
#include "sso/testing/sso_fixture.hpp"
#include "sso/testing/stalling_server.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/secret_service_session.hpp"

namespace parlix::sso {
namespace authorize_test {

using namespace std::chrono_literals;
using parlix::testing::eventually;
using testing::FakeAccountService;
using testing::FakeReply;
using ::testing::HasSubstr;

runtime::RuntimeOptions small_runtime() {
  runtime::RuntimeOptions options;
  options.workers = 1;
  return options;
}

// A GET with the project's HTTP client, which follows no redirect by itself.
llm::HttpReply browser_get(const std::string& url) {
  const llm::HttpsClient client(std::chrono::seconds(20), std::chrono::seconds(5));
  llm::HttpRequest request;
  request.url = url;
  auto reply = client.send(request);
  // A non-fatal check, because a fatal one returns void and cannot stand in a function that
  // returns a reply. After a failed send the caller gets an empty reply and its own checks fail
  // too.
  EXPECT_TRUE(reply.has_value()) << (reply ? "" : reply.error().message);
  return reply ? *reply : llm::HttpReply{};
}

// What the browser does with the authorize URL: follows the account service's redirect to
// the callback and returns the page it gets there.
std::string sign_in_in_browser(const std::string& authorize_url) {
  const auto redirect = browser_get(authorize_url);
  EXPECT_EQ(redirect.status, 302);
  const auto location = redirect.header("Location");
  // Without a Location there is nothing to follow; the empty page then fails the caller's check on
  // the page text.
  if (!location) return {};
  return browser_get(std::string(*location)).body;
}

// Returns the value as it stands in the URL, still percent-encoded, up to the next `&`. The `=`
// after the key keeps `code_challenge` from matching `code_challenge_method`. The key goes into
// the pattern unescaped, so it must hold no regex characters. A missing key and an empty value
// both give an empty string.
std::string param_of(const std::string& url, const std::string& key) {
  const std::regex pattern("[?&]" + key + "=([^&]*)");
  std::smatch match;
  return std::regex_search(url, match, pattern) ? match[1].str() : std::string();
}

// The event's `error` is a string that itself holds JSON, so it takes a second parse to reach the
// code. Text that does not parse gives an empty string, which matches none of the expected codes.
std::string code_of(const json::Value& event) {
  const auto error = json::parse(event.at("error").get<std::string>());
  return error ? error->at("code").get<std::string>() : std::string();
}

std::string fallback_of(const json::Value& event) {
  const auto error = json::parse(event.at("error").get<std::string>());
  return error ? error->at("fallback").get<std::string>() : std::string();
}

// Counts in this fixture add up over a whole test: the account service and the recorded events
// outlive each sign-in and each call of make_service(), so later checks must allow for what
// earlier sign-ins left behind.
class SsoSignIn : public ::testing::Test {
 protected:
  // Replaces the service and its endpoints but keeps the account service, the runtime and the
  // recorded events. A test may call it again for another keyring; the keyring given here is also
  // the one that later checks read through keyring_.
  void make_service(std::shared_ptr<keyring::KeyringLike> keyring) {
    keyring_ = std::move(keyring);
    endpoints_ = testing::loopback_endpoints(account_.origin());
    sso_ = testing::make_sso(endpoints_, keyring_);
  }
  void SetUp() override { make_service(std::make_shared<keyring::MemoryKeyring>()); }

  // Returns the authorize URL, or a structured error when the sign-in could not begin. A URL means
  // that the callback port is already bound, so the browser helpers may use it at once.
  std::expected<std::string, std::string> start() {
    return sso_->start_authorize(events_, runtime_);
  }

  // Parses every completed event recorded so far, afresh on each call, so an index stands for the
  // sign-in that emitted it. An event that names a window fails the check, since the outcome is
  // meant for all of them.
  std::vector<json::Value> completed() const {
    std::vector<json::Value> out;
    for (const auto& event : events_->emitted(kCompletedEvent)) {
      EXPECT_FALSE(event.window.has_value());
      out.push_back(*json::parse(event.payload));
    }
    return out;
  }
  // Waits for at least `count` events, counted from the start of the test. A surplus event does
  // not fail here; tests that need an exact number compare the size after a shutdown.
  bool wait_for_completed(std::size_t count) {
    return eventually([&] { return completed().size() >= count; });
  }
  // Builds a callback by hand, for queries the account service would not send. The port comes from
  // the URL because either callback port may be in use: in
  // `http%3A%2F%2Flocalhost%3A1455%2Fauth%2Fcallback` the first `%3A` has no digits after it, so
  // the pattern captures `1455`. The query is appended as it is and must already be encoded.
  std::string callback_url(const std::string& authorize_url, const std::string& query) {
    const std::string redirect = param_of(authorize_url, "redirect_uri");
    const std::string port = std::regex_replace(redirect, std::regex(".*%3A([0-9]+)%2F.*"), "$1");
    return "http://localhost:" + port + "/auth/callback?" + query;
  }

  // Declared first so that it is destroyed last: the service and its flows still talk to it until
  // they are gone.
  FakeAccountService account_{std::string(testing::kTestClientId)};
  SsoEndpoints endpoints_;
  std::shared_ptr<keyring::KeyringLike> keyring_;
  std::shared_ptr<OpenAiSso> sso_;
  std::shared_ptr<shell::RecordingEmitter> events_ = std::make_shared<shell::RecordingEmitter>();
  // Stopped before the service and the fakes go.
  runtime::Runtime runtime_{small_runtime()};
};

// The one sign-in here that stores into a Secret Service keyring instead of the in-memory one. The
// session has to be up before that keyring is made.
TEST_F(SsoSignIn, ABrowserSignInStoresTheTokensInTheKeyringAndTellsEveryWindow) {
  parlix::testing::SecretServiceSession session;
  ASSERT_TRUE(session.ok()) << session.error();
  make_service(std::make_shared<keyring::SecretServiceKeyring>());
  // Taken before the sign-in begins, as the lower bound for the expiry checked below.
  const std::int64_t before = now_millis();

  const auto url = start();
  ASSERT_TRUE(url.has_value()) << url.error();
  const std::string port = std::to_string(endpoints_.callback_ports[0]);
  // The whole URL is matched, so an added, missing or reordered parameter fails. Dots of the
  // origin are put in brackets to match literally. The challenge and the state have 43 characters
  // each, the length of 32 bytes in unpadded base64: 256 bits at 6 a character, rounded up.
  const std::regex shape(
      std::regex_replace(account_.origin(), std::regex("[.]"), "[.]") +
      "/oauth/authorize[?]response_type=code&client_id=" + std::string(testing::kTestClientId) +
      "&redirect_uri=http%3A%2F%2Flocalhost%3A" + port +
      "%2Fauth%2Fcallback&scope=openid[+]profile[+]email[+]offline_access[+]api[.]connectors[.]"
      "read[+]api[.]connectors[.]invoke&code_challenge=[A-Za-z0-9_-]{43}&code_challenge_method="
      "S256&state=[A-Za-z0-9_-]{43}&originator=codex_cli_rs&id_token_add_organizations=true&"
      "codex_cli_simplified_flow=true");
  EXPECT_TRUE(std::regex_match(*url, shape)) << *url;

  // The callback server sends this page before the code is exchanged, so it proves that the
  // callback was taken and no more. Success is known once the event arrives, hence the wait that
  // follows.
  EXPECT_THAT(sign_in_in_browser(*url), HasSubstr("<h3>Вход выполнен</h3>"));
  ASSERT_TRUE(wait_for_completed(1));
  EXPECT_EQ(completed().front(),
            json::Value::parse(R"({"success":true,"accountId":"acc-1","planType":"pro",)"
                               R"("defaultModel":"gpt-5.5","email":"user@example.test"})"));

  // OAuth wants the exchange to repeat the redirect address of the authorize request, so it must
  // name the same port.
  const auto exchange = account_.token_requests().at(0);
  EXPECT_EQ(exchange.field("redirect_uri"), "http://localhost:" + port + "/auth/callback");
  EXPECT_EQ(exchange.field("code_verifier").size(), 86u);

  // Read back through the provider configuration rather than from the service, so that the check
  // covers what was really stored and not what the service holds in memory.
  const auto stored = providers::load_provider_keychain_config(*keyring_);
  ASSERT_TRUE(stored.has_value()) << stored.error();
  ASSERT_TRUE(stored->openai_sso_tokens.has_value());
  const auto tokens = parse_sso_tokens(*stored->openai_sso_tokens);
  ASSERT_TRUE(tokens.has_value());
  EXPECT_EQ(tokens->access_token, "at-1");
  EXPECT_EQ(tokens->refresh_token, "rt-1");
  EXPECT_EQ(tokens->account_id, "acc-1");
  // The lifetime is 3600 seconds, kept as an absolute time in milliseconds. The exact moment of
  // the exchange is unknown, so the expiry is bracketed: with `before` at 1000 and the clock now
  // at 1400, values from 3601000 to 3601400 pass.
  EXPECT_GE(tokens->expires_at, before + 3600000);
  EXPECT_LE(tokens->expires_at, now_millis() + 3600000);
  EXPECT_TRUE(sso_->status().connected);
  // Used from memory from now on.
  const auto token = sso_->ensure_valid_token_impl(false);
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(token->access_token, "at-1");
}

TEST_F(SsoSignIn, TheSecondPortIsUsedWhenTheFirstIsTakenAndNeitherMeansBusy) {
  // Held open until the test ends; a live listener keeps the port even though the sign-in's own
  // sockets set SO_REUSEADDR.
  auto first = LoopbackListener::bind(endpoints_.callback_ports[0]);
  ASSERT_TRUE(first.has_value());
  const auto url = start();
  ASSERT_TRUE(url.has_value());
  EXPECT_THAT(*url,
              HasSubstr("localhost%3A" + std::to_string(endpoints_.callback_ports[1]) + "%2F"));
  // Ends the sign-in so that its port comes free and the test can occupy it as well.
  sso_->cancel_authorize();

  auto second = LoopbackListener::bind(endpoints_.callback_ports[1]);
  // Up to 500 tries 10 ms apart, about five seconds, before the test gives up on the port.
  for (int i = 0; i < 500 && !second; ++i) {
    // The cancelled wait lets go of the port within one idle poll.
    std::this_thread::sleep_for(10ms);
    second = LoopbackListener::bind(endpoints_.callback_ports[1]);
  }
  ASSERT_TRUE(second.has_value());
  // With both ports held the failure comes back from the call itself, not as an event.
  const auto busy = start();
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error(), error::err_structured("sso.port_busy",
                                                "Порты 1455/1457 заняты (возможно, запущен Codex "
                                                "CLI). Закройте его и повторите."));
  // Waits out the cancelled flow first; an event it still emitted would otherwise slip in after
  // the check.
  runtime_.shutdown();
  EXPECT_TRUE(completed().empty());
}

TEST_F(SsoSignIn, AFirstPortWhoseIpv6LoopbackIsTakenGivesWayToTheSecond) {
  // On a machine without ::1 the listener settles for IPv4 alone, so the first port could not be
  // refused for this reason.
  if (!testing::has_ipv6_loopback()) GTEST_SKIP() << testing::kNoIpv6Loopback;
  const testing::Ipv6OnlyListener other(endpoints_.callback_ports[0]);
  ASSERT_TRUE(other.is_open());
  const auto url = start();
  ASSERT_TRUE(url.has_value()) << url.error();
  const std::string second = std::to_string(endpoints_.callback_ports[1]);
  EXPECT_THAT(*url, HasSubstr("localhost%3A" + second + "%2F"));
  // A browser that tries ::1 first reaches the sign-in itself.
  const auto redirect = browser_get(*url);
  const std::string location(redirect.header("Location").value_or(""));
  EXPECT_THAT(location, ::testing::StartsWith("http://localhost:" + second + "/"));
  // Swapping the host for the literal address forces the request onto the IPv6 socket, whatever
  // localhost resolves to here.
  EXPECT_THAT(browser_get(std::regex_replace(location, std::regex("localhost"), "[::1]")).body,
              HasSubstr("Вход выполнен"));
  ASSERT_TRUE(wait_for_completed(1));
  EXPECT_EQ(completed().front().at("success"), true);
}

// The pass left to its time-outs comes first and emits the single event; the cancelled pass adds
// none, which is what the count at the end relies on.
TEST_F(SsoSignIn, AStalledCodeExchangeFailsWithinItsTimeOutsAndACancelEndsIt) {
  testing::StallingServer stalled;
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "left to its time-outs");
    SsoOptions options;
    // A cancel must not wait for a time-out, so they are then longer than the test.
    options.token_requests.stall = cancel ? 600s : 1s;
    options.token_requests.request = cancel ? 600s : 3s;
    endpoints_ = testing::loopback_endpoints(stalled.origin());
    sso_ = testing::make_sso(endpoints_, keyring_, options);
    // The server's counters run on through both passes, so each pass compares with the number it
    // found.
    const int before = stalled.accepted();
    const auto url = start();
    ASSERT_TRUE(url.has_value());
    // The stalled server answers no authorize request with a redirect, so the callback is made by
    // hand with the state taken from the URL.
    EXPECT_THAT(browser_get(callback_url(*url, "code=c&state=" + param_of(*url, "state"))).body,
                HasSubstr("Вход выполнен"));
    // Waits until the exchange has connected; a cancel before that would end some earlier step
    // instead of the exchange under test.
    ASSERT_TRUE(eventually([&] { return stalled.accepted() > before; }));
    if (cancel) {
      sso_->cancel_authorize();
      // Closed connections are held against the accepted ones: if one was accepted before this
      // pass, at most one of those can have closed, so a count of two means that the connection of
      // this pass was dropped.
      EXPECT_TRUE(eventually([&] { return stalled.closed_by_client() > before; }));
    } else {
      ASSERT_TRUE(wait_for_completed(1));
      EXPECT_EQ(completed().front().at("success"), false);
      EXPECT_EQ(code_of(completed().front()), "sso.token_exchange_failed");
    }
  }
  runtime_.shutdown();
  EXPECT_EQ(completed().size(), 1u);
}

// A callback with a wrong or missing state gets a page built from its own parameters, yet does not
// end the wait. The single token request at the end shows that the forged code was not exchanged.
TEST_F(SsoSignIn, RequestsWithoutTheStateGetThePageAndTheRealCallbackStillCompletes) {
  const auto url = start();
  ASSERT_TRUE(url.has_value());
  EXPECT_THAT(browser_get(callback_url(*url, "code=forged&state=wrong")).body,
              HasSubstr("Вход выполнен"));
  EXPECT_THAT(browser_get(callback_url(*url, "error=access_denied")).body,
              HasSubstr("Не удалось войти"));
  EXPECT_THAT(sign_in_in_browser(*url), HasSubstr("Вход выполнен"));
  ASSERT_TRUE(wait_for_completed(1));
  EXPECT_EQ(completed().front().at("success"), true);
  runtime_.shutdown();
  EXPECT_EQ(completed().size(), 1u);
  EXPECT_EQ(account_.token_requests().size(), 1u);
}

// A callback carrying the right state is final even when it brings an error or no code. Each case
// ends its sign-in before any token request is made.
TEST_F(SsoSignIn, CallbackOutcomesWithTheRightStateEndTheSignIn) {
  struct Case {
    std::string query;
    std::string code;
    std::string fallback;
  };
  // `access_denied`, or a description naming the missing entitlement whatever the error, gives the
  // entitlement message. Other errors read `error: description`, and without a description the
  // separator stays at the end. The `+` in `try+later` is decoded to a space. The empty query
  // leaves the state alone, so the code is missing.
  const std::vector<Case> cases = {
      {"error=access_denied", "sso.no_entitlement",
       "План не включает доступ к Codex. Обновитесь до Pro или используйте API-ключ."},
      {"error=x&error_description=missing_codex_entitlement", "sso.no_entitlement",
       "План не включает доступ к Codex. Обновитесь до Pro или используйте API-ключ."},
      {"error=server_error", "sso.oauth_error", "server_error: "},
      {"error=server_error&error_description=try+later", "sso.oauth_error",
       "server_error: try later"},
      {"", "sso.callback_failed", "Отсутствует code в ответе OAuth"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.query);
    const auto url = start();
    ASSERT_TRUE(url.has_value());
    const std::string state = param_of(*url, "state");
    // The `&` is added when there is something before it: the empty case sends `state=...` by
    // itself.
    browser_get(callback_url(*url, c.query + (c.query.empty() ? "" : "&") + "state=" + state));
    // Events of earlier cases stay recorded, so case `i` waits for `i + 1` of them and reads the
    // one at `i`.
    ASSERT_TRUE(wait_for_completed(i + 1));
    const auto event = completed().at(i);
    EXPECT_EQ(event.at("success"), false);
    EXPECT_EQ(code_of(event), c.code);
    EXPECT_EQ(fallback_of(event), c.fallback);
    EXPECT_FALSE(event.contains("accountId"));
  }
  EXPECT_TRUE(account_.token_requests().empty());
  EXPECT_FALSE(sso_->status().connected);
}

// Here the callback itself succeeds and the failure comes from the exchange or from the ID token
// in its reply.
TEST_F(SsoSignIn, TokenEndpointFailuresAreReportedAndStoreNothing) {
  struct Case {
    std::string name;
    std::function<void(FakeAccountService&)> arrange;
    std::string code;
    std::string fallback_start;
  };
  // A refused status, an unexpected content type or an unreadable body is an exchange failure,
  // while a readable reply whose ID token is absent or undecodable is a missing account. The
  // largest 64-bit number of seconds cannot be turned into milliseconds without overflow, so it is
  // refused as an unreadable reply.
  const std::vector<Case> cases = {
      {"400",
       [](FakeAccountService& a) {
         a.script_token_replies({FakeReply{400, "{}"}});
       },
       "sso.token_exchange_failed",
       "OAuth token endpoint rejected sign-in (HTTP 400 Bad Request)."},
      {"403 naming the entitlement",
       [](FakeAccountService& a) {
         a.script_token_replies({FakeReply{403, R"({"error":"missing_codex_entitlement"})"}});
       },
       "sso.no_entitlement", "План не включает"},
      {"HTML reply",
       [](FakeAccountService& a) {
         // The odd case and the charset are there on purpose: the message must show the type
         // lower-cased and without its parameters.
         a.script_token_replies({FakeReply{200, "<html/>", "Text/HTML; charset=utf-8"}});
       },
       "sso.token_exchange_failed",
       "OAuth token exchange returned an unexpected response (HTTP 200 OK, content type "
       "text/html)"},
      {"no refresh token",
       [](FakeAccountService& a) {
         a.script_token_replies({FakeReply{200, R"({"access_token":"a"})"}});
       },
       "sso.token_exchange_failed", "Не удалось разобрать JSON token exchange (HTTP 200 OK): "},
      {"expires_in beyond 64-bit milliseconds",
       [](FakeAccountService& a) { a.set_expires_in(9223372036854775807LL); },
       "sso.token_exchange_failed", "Не удалось разобрать JSON token exchange (HTTP 200 OK): "},
      {"no ID token",
       [](FakeAccountService& a) {
         a.script_token_replies({FakeReply{200, R"({"access_token":"a","refresh_token":"r"})"}});
       },
       "sso.no_account_id", "id_token отсутствует в ответе"},
      {"padded ID token",
       [](FakeAccountService& a) { a.set_id_token("h.eyJjaGF0Z3B0X2FjY291bnRfaWQiOiJhIn0=.s"); },
       "sso.no_account_id", "Не удалось декодировать id_token: "},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // Restores good answers before each case changes one. Otherwise the oversized lifetime would
    // still be set in the padded ID token case, which would then fail in the exchange and not on
    // the token.
    account_.set_expires_in(3600);
    account_.set_id_token(FakeAccountService::id_token_with(R"({"chatgpt_account_id":"acc-1"})"));
    c.arrange(account_);
    const auto url = start();
    ASSERT_TRUE(url.has_value());
    sign_in_in_browser(*url);
    ASSERT_TRUE(wait_for_completed(i + 1));
    const auto event = completed().at(i);
    EXPECT_EQ(event.at("success"), false);
    EXPECT_EQ(code_of(event), c.code);
    // The start is compared because some messages go on with the parser's own detail.
    EXPECT_THAT(fallback_of(event), ::testing::StartsWith(c.fallback_start));
  }
  EXPECT_FALSE(sso_->status().connected);
}

// Covers three ways to lose a sign-in: replaced by a newer one, cancelled during the exchange, and
// cancelled while waiting for the browser. The one event at the end belongs to the second sign-in,
// which completes.
TEST_F(SsoSignIn, ACancelledOrSupersededSignInEmitsNothing) {
  const auto first = start();
  ASSERT_TRUE(first.has_value());
  const auto second = start();
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(param_of(*first, "state"), param_of(*second, "state"));
  EXPECT_THAT(sign_in_in_browser(*second), HasSubstr("Вход выполнен"));
  ASSERT_TRUE(wait_for_completed(1));

  // Cancelled while the code exchange runs: the exchange succeeds, nothing is kept.
  auto keyring = std::make_shared<keyring::MemoryKeyring>();
  // A new service on an empty keyring, so that the last check is not met by the tokens the second
  // sign-in stored.
  make_service(keyring);
  // Keeps the exchange open until the cancel has been made.
  account_.hold_token_replies(true);
  const auto third = start();
  ASSERT_TRUE(third.has_value());
  const auto redirect = browser_get(*third);
  // Fetched on another thread, which leaves this one free to catch the exchange in flight.
  auto page = std::async(std::launch::async, [&] {
    return browser_get(std::string(redirect.header("Location").value_or(""))).body;
  });
  // Two, because the account service already counted the exchange of the second sign-in.
  ASSERT_TRUE(account_.wait_for_token_requests(2, 20s));
  // Cancel first, release after: in the other order the exchange could finish and store its tokens
  // before the cancel came.
  sso_->cancel_authorize();
  account_.hold_token_replies(false);
  EXPECT_THAT(page.get(), HasSubstr("Вход выполнен"));

  // Cancelled while waiting.
  const auto fourth = start();
  ASSERT_TRUE(fourth.has_value());
  sso_->cancel_authorize();
  runtime_.shutdown();
  EXPECT_EQ(completed().size(), 1u);
  EXPECT_FALSE(keyring->stored(providers::kKeychainService, providers::kKeychainAccount));
}

TEST_F(SsoSignIn, AShutdownEndsAPendingSignInQuietly) {
  const auto url = start();
  ASSERT_TRUE(url.has_value());
  // The port is bound again below without a retry, so the shutdown must have ended the flow by the
  // time it returns.
  runtime_.shutdown();
  EXPECT_TRUE(completed().empty());
  // The listener is gone with the flow: the port can be bound again.
  EXPECT_TRUE(LoopbackListener::bind(endpoints_.callback_ports[0]).has_value());
}

TEST_F(SsoSignIn, NoSecretReachesTheLog) {
  // Set up before the sign-in so that its first records are captured too.
  parlix::testing::LogCapture log;
  const auto url = start();
  ASSERT_TRUE(url.has_value());
  sign_in_in_browser(*url);
  ASSERT_TRUE(wait_for_completed(1));
  // Forces a refresh although the token is still fresh, which brings the second pair of tokens
  // into play.
  ASSERT_TRUE(sso_->ensure_valid_token_impl(true).has_value());
  ASSERT_TRUE(sso_->revoke().has_value());
  // The revocation goes on after revoke() returns; waiting for it brings its records into the
  // check.
  ASSERT_TRUE(sso_->last_revocation()->wait_for(20s));

  const auto requests = account_.token_requests();
  // The code exchange and the forced refresh; the revocation is not counted among the token
  // requests.
  ASSERT_EQ(requests.size(), 2u);
  const std::vector<std::string> secrets = {param_of(*url, "state"),
                                            param_of(*url, "code_challenge"),
                                            requests[0].field("code"),
                                            requests[0].field("code_verifier"),
                                            "at-1",
                                            "rt-1",
                                            "at-2",
                                            "rt-2"};
  const auto records = log.records();
  // With no records at all the loop below would pass without checking anything.
  EXPECT_FALSE(records.empty());
  for (const auto& record : records) {
    for (const auto& secret : secrets) {
      EXPECT_EQ(record.line.find(secret), std::string::npos) << record.line;
    }
  }
}

// The account is looked for in order: the top-level claim, then the one in the nested auth object,
// then the first organization. With `top` and `inner` both present, `top` wins while the plan
// still comes from the nested object. Nulls and an empty organization list count as absent, and an
// email alone is not enough.
TEST(SsoIdToken, ClaimsGiveTheAccountPlanAndEmail) {
  struct Case {
    std::string claims;
    std::optional<IdTokenIdentity> identity;
  };
  const std::vector<Case> cases = {
      {R"({"organizations":[{"id":"org-1"},{"id":"org-2"}]})", IdTokenIdentity{"org-1", {}, {}}},
      {R"({"chatgpt_account_id":"top","https://api.openai.com/auth":{"chatgpt_account_id":"inner","chatgpt_plan_type":"plus"},"email":"e@x"})",
       IdTokenIdentity{"top", "plus", "e@x"}},
      {R"({"https://api.openai.com/auth":{"chatgpt_account_id":"inner"},"organizations":[{"id":"o"}]})",
       IdTokenIdentity{"inner", {}, {}}},
      {R"({"organizations":[],"email":"e@x","extra":1})", std::nullopt},
      {R"({"chatgpt_account_id":null,"organizations":null})", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_id_token_claims(FakeAccountService::id_token_with(c.claims));
    if (c.identity) {
      ASSERT_TRUE(parsed.has_value()) << c.claims << ": " << parsed.error();
      EXPECT_EQ(*parsed, *c.identity) << c.claims;
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.claims;
      EXPECT_EQ(
          parsed.error(),
          error::err_structured("sso.no_account_id",
                                "id_token не содержит ни одного известного claim'а с account_id"));
    }
  }
}

TEST(SsoIdToken, MalformedTokensAreRefusedWithTheirReason) {
  struct Case {
    std::string token;
    std::string fallback_start;
  };
  // The first three have no payload between the dots. The next two fail in decoding: one carries
  // `=` padding, the other a `+`, which is outside the URL-safe alphabet. The last two get past
  // decoding and fail when read as claims, so their message differs.
  const std::vector<Case> cases = {
      {"nodots", "id_token отсутствует или повреждён"},
      {"head..sig", "id_token отсутствует или повреждён"},
      {"head.", "id_token отсутствует или повреждён"},
      {"h.eyJhIjoxfQ==.s", "Не удалось декодировать id_token: "},
      {"h.eyJh+joxfQ.s", "Не удалось декодировать id_token: "},
      {"h.bm90IGpzb24.s", "Не удалось разобрать id_token: "},
      {"h.eyJlbWFpbCI6MX0.s", "Не удалось разобрать id_token: "},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_id_token_claims(c.token);
    ASSERT_FALSE(parsed.has_value()) << c.token;
    const auto error = json::parse(parsed.error());
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->at("code"), "sso.no_account_id") << c.token;
    EXPECT_THAT(error->at("fallback").get<std::string>(), ::testing::StartsWith(c.fallback_start))
        << c.token;
  }
  // The payload alone counts: a token without a signature part reads.
  const auto unsigned_token = parse_id_token_claims("h.eyJjaGF0Z3B0X2FjY291bnRfaWQiOiJhIn0");
  ASSERT_TRUE(unsigned_token.has_value());
  EXPECT_EQ(unsigned_token->account_id, "a");
}

TEST(SsoHelpers, ThePkceChallengeIsTheUnpaddedDigestOfTheVerifier) {
  // RFC 7636, appendix B.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // The argument counts random bytes, not characters: 64 bytes are 512 bits, which at 6 bits a
  // character take 86 characters, and 32 bytes take 43.
  const std::string verifier = random_url_safe_string(64);
  EXPECT_EQ(verifier.size(), 86u);
  EXPECT_EQ(random_url_safe_string(32).size(), 43u);
  EXPECT_NE(random_url_safe_string(32), random_url_safe_string(32));
  EXPECT_TRUE(std::regex_match(verifier, std::regex("[A-Za-z0-9_-]{86}")));
}

TEST(SsoHelpers, TheCompletedEventWritesOnlyWhatItHas) {
  SsoCompletedEvent success{true, "a", std::nullopt, "gpt-5.5", std::nullopt, std::nullopt};
  // Compared as text, so an absent field must be left out rather than written as null, and the
  // order of the keys is fixed as well.
  EXPECT_EQ(json::dump_compact(write_sso_completed_event(success)).value(),
            R"({"success":true,"accountId":"a","defaultModel":"gpt-5.5"})");
  // A default event already stands for failure; setting the error is enough.
  SsoCompletedEvent failure;
  failure.error = "e";
  EXPECT_EQ(json::dump_compact(write_sso_completed_event(failure)).value(),
            R"({"success":false,"error":"e"})");
}

TEST(SsoHelpers, ContentTypesAndFormBodies) {
  struct Case {
    std::optional<std::string> header;
    std::string type;
  };
  // The type is cut at the semicolon, trimmed and lower-cased. An absent header, an empty type and
  // one with a control character all read as `missing`.
  for (const auto& c : std::vector<Case>{{"application/json", "application/json"},
                                         {" Application/JSON ; charset=utf-8", "application/json"},
                                         {std::nullopt, "missing"},
                                         {"; charset=utf-8", "missing"},
                                         {"application/json\x01", "missing"},
                                         {"text/html", "text/html"}}) {
    llm::HttpReply reply;
    if (c.header) reply.headers.push_back({"content-type", *c.header});
    EXPECT_EQ(response_content_type(reply), c.type) << c.header.value_or("(none)");
  }
  // A `+` in a token must go out as `%2B`, since a form decoder reads a bare one as a space; the
  // space itself is written `%20`.
  EXPECT_EQ(form_body({{"grant_type", "refresh_token"}, {"refresh_token", "a+b/c=d&e f"}}),
            "grant_type=refresh_token&refresh_token=a%2Bb%2Fc%3Dd%26e%20f");
}

}  // namespace authorize_test
}  // namespace parlix::sso
