/*
 * Tests token refresh, sign-out, status and the stored record against loopback servers and a
 * keyring in memory. The fixture plants tokens in the keyring, a test calls
 * ensure_valid_token_impl or revoke, and then compares the result with what the service received
 * and what the keyring holds. The concurrent cases hold or stall the token endpoint so that a
 * second caller or a sign-out meets a refresh in progress. They wait for an observed sign, such as
 * a counted request or a log message, before taking the next step.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <future>

#include "error.hpp"
#include "platform/keyring/memory_keyring.hpp"
#include "providers/keychain.hpp"
#include "sso/sso.hpp"
#include "sso/testing/fake_account_service.hpp"
#include "sso/testing/sso_fixture.hpp"
#include "sso/testing/stalling_server.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"

namespace parlix::sso {
namespace tokens_test {

using namespace std::chrono_literals;
using testing::FakeAccountService;
using testing::FakeReply;

const std::string kSessionExpired =
    error::err_structured("sso.session_expired", "Сессия истекла. Войдите снова.");
// Has the same code as kSessionExpired but another text, so comparing whole strings tells a
// refused refresh token from having no tokens.
const std::string kNotSignedIn =
    error::err_structured("sso.session_expired", "Не выполнен вход через ChatGPT.");

// sso_ is declared last and so destroyed first, while the account service it talks to still runs.
// The keyring is shared with it, which lets a test inspect or break the store from outside.
class SsoTokensTest : public ::testing::Test {
 protected:
  SsoTokensTest() {
    sso_ = testing::make_sso(testing::loopback_endpoints(account_.origin()), keyring_);
  }

  // Tokens as a sign-in left them, with `left` until they expire.
  SsoTokens stored(std::chrono::milliseconds left, std::string refresh = "rt-old") {
    SsoTokens tokens{"at-old", refresh, now_millis() + left.count(), "acc-9", "plus", "u@x"};
    // Writes to the keyring alone, not to the memory of sso_: a new instance loads these tokens on
    // its first call.
    EXPECT_TRUE(sso_->persist_tokens(tokens).has_value());
    // The fake service has to know the token as issued, or it would refuse the refresh.
    account_.accept_refresh_token(std::move(refresh));
    return tokens;
  }

  // Reads the store directly, past sso_, so a test can tell what was stored from what is merely in
  // memory. Absent and unreadable records both come back empty.
  std::optional<SsoTokens> in_keyring() const {
    const auto config = providers::load_provider_keychain_config(*keyring_);
    if (!config || !config->openai_sso_tokens) return std::nullopt;
    auto tokens = parse_sso_tokens(*config->openai_sso_tokens);
    return tokens ? std::optional(*tokens) : std::nullopt;
  }

  // Gives the refresh tokens in the order of the requests, which shows whether a retired one was
  // sent again.
  std::vector<std::string> refresh_tokens_sent() const {
    std::vector<std::string> sent;
    for (const auto& request : account_.token_requests())
      sent.push_back(request.field("refresh_token"));
    return sent;
  }

  FakeAccountService account_{std::string(testing::kTestClientId)};
  std::shared_ptr<keyring::MemoryKeyring> keyring_ = std::make_shared<keyring::MemoryKeyring>();
  std::shared_ptr<OpenAiSso> sso_;
};

// With 60s left the token is already inside the margin, because the comparison is strict and time
// has passed since it was stored. The 61s case leaves the test about a second to make its call.
TEST_F(SsoTokensTest, ATokenIsRefreshedOnlyWithinTheLastMinute) {
  struct Case {
    std::chrono::milliseconds left;
    bool refreshes;
  };
  for (const auto& c : std::vector<Case>{{61s, false}, {60s, true}, {1s, true}, {-5s, true}}) {
    SCOPED_TRACE(c.left.count());
    // Each case needs a new keyring and instance, since the last one still has its tokens in
    // memory. The account service carries on, hence the count relative to `before`.
    keyring_ = std::make_shared<keyring::MemoryKeyring>();
    sso_ = testing::make_sso(testing::loopback_endpoints(account_.origin()), keyring_);
    const std::size_t before = account_.token_requests().size();
    // Gives each case a refresh token of its own, such as rt-61000 or rt--5000, because the
    // service takes each one once.
    stored(c.left, "rt-" + std::to_string(c.left.count()));
    const auto token = sso_->ensure_valid_token_impl(false);
    ASSERT_TRUE(token.has_value()) << token.error();
    EXPECT_EQ(token->account_id, "acc-9");
    EXPECT_EQ(account_.token_requests().size(), before + (c.refreshes ? 1 : 0));
    // Compares two truth values: the old access token must come back exactly when no refresh was
    // expected.
    EXPECT_EQ(token->access_token == "at-old", !c.refreshes);
  }
}

TEST_F(SsoTokensTest, AForcedRefreshAsksEvenForFreshTokensAndKeepsTheIdentity) {
  stored(1h);
  account_.set_expires_in(std::nullopt);
  // Names another account than the stored one; the refresh must keep acc-9 all the same.
  account_.set_id_token(FakeAccountService::id_token_with(R"({"chatgpt_account_id":"other"})"));
  const std::int64_t before = now_millis();
  const auto token = sso_->ensure_valid_token_impl(true);
  ASSERT_TRUE(token.has_value()) << token.error();
  EXPECT_EQ(token->access_token, "at-1");
  EXPECT_EQ(token->account_id, "acc-9");

  const auto request = account_.token_requests().at(0);
  // Compares a vector of pairs, so the order of the form fields is checked along with their
  // values.
  EXPECT_EQ(request.fields, (std::vector<std::pair<std::string, std::string>>{
                                {"grant_type", "refresh_token"},
                                {"refresh_token", "rt-old"},
                                {"client_id", std::string(testing::kTestClientId)}}));
  const auto kept = in_keyring();
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->access_token, "at-1");
  EXPECT_EQ(kept->refresh_token, "rt-1");
  EXPECT_EQ(kept->plan_type, "plus");
  EXPECT_EQ(kept->email, "u@x");
  // No "expires_in": an hour.
  EXPECT_GE(kept->expires_at, before + 3600000);
  // Together with the line above, this brackets the expiry between one hour after the call began
  // and one hour after now, without relying on an exact clock reading.
  EXPECT_LE(kept->expires_at, now_millis() + 3600000);

  // Concurrent callers now find the fresh tokens in memory.
  const auto again = sso_->ensure_valid_token_impl(false);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->access_token, "at-1");
  EXPECT_EQ(account_.token_requests().size(), 1u);
}

// A refusal of the token itself ends after one request; the other failures use both attempts and
// report the last one.
TEST_F(SsoTokensTest, RefreshFailuresEndAsTheServiceAnswered) {
  struct Case {
    std::string name;
    std::vector<FakeReply> replies;
    std::size_t requests;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"invalidated", {FakeReply{400, R"({"error":"token_invalidated"})"}}, 1, kSessionExpired},
      {"expired", {FakeReply{401, "refresh_token_expired"}}, 1, kSessionExpired},
      {"500 twice",
       {FakeReply{500, "oops"}, FakeReply{500, "oops"}},
       2,
       error::err_structured("sso.refresh_failed", "Не удалось обновить токен подписки.")},
      {"not JSON twice",
       {FakeReply{200, "<html/>", "text/html"}, FakeReply{200, "<html/>", "text/html"}},
       2,
       error::err_structured("sso.refresh_failed",
                             "OAuth token refresh returned an unexpected response (HTTP 200 OK, "
                             "content type text/html)")},
      {"no refresh token twice",
       {FakeReply{200, R"({"access_token":"a"})"}, FakeReply{200, R"({"access_token":"a"})"}},
       2,
       error::err_structured("sso.refresh_failed",
                             "Не удалось разобрать JSON refresh (HTTP 200 OK): missing field "
                             "`refresh_token`")},
  };
  // Stored once for the whole table: with 10s left, each unforced call refreshes. Scripted replies
  // come before the service's normal logic, so rt-old is not used up by the failures.
  const SsoTokens original = stored(10s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = account_.token_requests().size();
    account_.script_token_replies(c.replies);
    const auto token = sso_->ensure_valid_token_impl(false);
    ASSERT_FALSE(token.has_value());
    EXPECT_EQ(token.error(), c.error);
    EXPECT_EQ(account_.token_requests().size(), before + c.requests);
    // No failure removes the stored tokens.
    EXPECT_EQ(in_keyring(), original);
  }
  // One try, then the working refresh.
  account_.script_token_replies({FakeReply{500, "oops"}});
  // The second attempt reaches the normal logic, where rt-old still works because no earlier case
  // consumed it.
  EXPECT_TRUE(sso_->ensure_valid_token_impl(false).has_value());
}

// With a stall limit of 1s and two attempts, the refresh should take roughly two seconds, far
// below the 20s the test allows.
TEST_F(SsoTokensTest, AStalledTokenEndpointEndsRefreshesAndASignOutWithinTheirTimeOuts) {
  testing::StallingServer stalled;
  SsoOptions options;
  options.token_requests.stall = 1s;
  options.token_requests.request = 1500ms;
  sso_ = testing::make_sso(testing::loopback_endpoints(stalled.origin()), keyring_, options);
  stored(1s);
  // Ends requests the time-outs did not, so that a failing case still ends.
  std::stop_source rescue;
  const auto token = [&] { return sso_->ensure_valid_token_impl(false, rescue.get_token()); };
  // The second takes the result of the refresh the first runs.
  auto first = std::async(std::launch::async, token);
  auto second = std::async(std::launch::async, token);
  const bool ended = first.wait_for(20s) == std::future_status::ready &&
                     second.wait_for(20s) == std::future_status::ready;
  // Comes before the assertion: a future from std::async blocks in its destructor until its task
  // ends, so a failing test would otherwise hang on a stuck request.
  rescue.request_stop();
  ASSERT_TRUE(ended);
  for (auto* result : {&first, &second}) {
    const auto refreshed = result->get();
    ASSERT_FALSE(refreshed.has_value());
    const auto error = json::parse(refreshed.error());
    ASSERT_TRUE(error.has_value()) << refreshed.error();
    EXPECT_EQ(error->at("code"), "sso.refresh_failed");
  }
  // Two connections are the two attempts of one refresh; had the second caller asked for itself,
  // there would be more.
  EXPECT_EQ(stalled.accepted(), 2);
  EXPECT_EQ(in_keyring()->access_token, "at-old");

  // The sign-out returns although the server won't answer. The wait that follows checks that the
  // request in the background ends through its time-outs.
  ASSERT_TRUE(sso_->revoke().has_value());
  EXPECT_TRUE(sso_->last_revocation()->wait_for(20s));
}

// ---- Callers behind a refresh --------------------------------------------------------------

// The failure text, or a note that there was none.
std::string failure_of(const std::expected<OpenAiSso::AccessToken, std::string>& result) {
  return result ? std::string("(no failure: ") + result->access_token + ")" : result.error();
}

const std::string kRefreshCancelled =
    error::err_structured("sso.refresh_failed", "Refresh failed: cancelled");

// Adds a way to see that a caller has queued behind a refresh, which leaves no trace at the
// service; the log message is the sign.
class SsoRefreshWaitTest : public SsoTokensTest {
 protected:
  // True once a caller is waiting for the refresh another one runs.
  bool a_caller_waits() const {
    // The message is logged with the token lock held, and the wait then releases it. The
    // refreshing caller needs that lock to finish, so once the message is seen it can't end its
    // run before the other one waits.
    return parlix::testing::eventually([&] {
      const auto messages = log_.messages();
      return std::find(messages.begin(), messages.end(), std::string(kWaiting)) != messages.end();
    });
  }

  // Must match the text logged by ensure_valid_token_impl word for word, or a_caller_waits does
  // not find it.
  static constexpr std::string_view kWaiting =
      "[sso] a token refresh is under way; waiting for its result";
  parlix::testing::LogCapture log_{"parlix_lib::sso"};
};

// While the token endpoint holds the one refresh, a second caller neither sends the refresh
// token again nor, once that refresh failed, repeats its attempts: it takes its result.
TEST_F(SsoRefreshWaitTest, ACallerBehindARefreshTakesItsResultWithoutAskingAgain) {
  stored(10s);
  // One reply for each attempt of the run. A second run would get past the script to the normal
  // logic and succeed, which the failure checks below would catch.
  account_.script_token_replies({FakeReply{500, "oops"}, FakeReply{500, "oops"}});
  account_.hold_token_replies(true);
  auto first = std::async(std::launch::async, [&] { return sso_->ensure_valid_token_impl(false); });
  // Requests are counted on arrival, even while held, so from here on the first caller is known to
  // be the one refreshing.
  ASSERT_TRUE(account_.wait_for_token_requests(1, 20s));
  auto second =
      std::async(std::launch::async, [&] { return sso_->ensure_valid_token_impl(false); });
  EXPECT_TRUE(a_caller_waits());
  account_.hold_token_replies(false);

  const std::string failed =
      error::err_structured("sso.refresh_failed", "Не удалось обновить токен подписки.");
  EXPECT_EQ(failure_of(first.get()), failed);
  EXPECT_EQ(failure_of(second.get()), failed);
  // The two attempts of the one refresh.
  EXPECT_EQ(account_.token_requests().size(), 2u);
}

// A language-model step that is cancelled while its token waits for another caller's refresh
// is free at once, although the account service holds that refresh far longer.
TEST_F(SsoRefreshWaitTest, AStopEndsTheWaitForAnotherCallersRefresh) {
  // Limits far beyond the 20s waits below, so the second caller's return can't be explained by a
  // time-out.
  SsoOptions patient;
  patient.token_requests.stall = 300s;
  patient.token_requests.request = 600s;
  sso_ = testing::make_sso(testing::loopback_endpoints(account_.origin()), keyring_, patient);
  stored(10s);
  account_.hold_token_replies(true);
  auto first = std::async(std::launch::async, [&] { return sso_->ensure_valid_token_impl(false); });
  ASSERT_TRUE(account_.wait_for_token_requests(1, 20s));
  std::stop_source stop;
  auto second = std::async(std::launch::async,
                           [&] { return sso_->ensure_valid_token_impl(false, stop.get_token()); });
  EXPECT_TRUE(a_caller_waits());
  stop.request_stop();

  const bool freed = second.wait_for(20s) == std::future_status::ready;
  // Looked at before the replies are released, since afterwards the first refresh may finish at
  // once. The assertions wait until the release, so that a failure does not leave the first caller
  // blocked in its future's destructor.
  const bool refresh_goes_on = first.wait_for(0s) == std::future_status::timeout;
  account_.hold_token_replies(false);
  ASSERT_TRUE(freed);
  EXPECT_EQ(failure_of(second.get()), kRefreshCancelled);
  EXPECT_TRUE(refresh_goes_on);
  const auto refreshed = first.get();
  ASSERT_TRUE(refreshed.has_value()) << refreshed.error();
  EXPECT_EQ(refreshed->access_token, "at-1");
  EXPECT_EQ(account_.token_requests().size(), 1u);
}

// A refresh its own caller stopped has no result for the others: one of them refreshes itself.
TEST_F(SsoRefreshWaitTest, ARefreshStoppedByItsCallerIsTakenOverByAWaitingOne) {
  testing::StallingServer stalled;
  sso_ = testing::make_sso(testing::loopback_endpoints(stalled.origin()), keyring_);
  stored(10s);
  std::stop_source first_stop;
  std::stop_source second_stop;
  auto first = std::async(std::launch::async, [&] {
    return sso_->ensure_valid_token_impl(false, first_stop.get_token());
  });
  // Makes sure that the first caller owns the refresh before the second one starts.
  ASSERT_TRUE(parlix::testing::eventually([&] { return stalled.accepted() == 1; }));
  auto second = std::async(std::launch::async, [&] {
    return sso_->ensure_valid_token_impl(false, second_stop.get_token());
  });
  EXPECT_TRUE(a_caller_waits());
  first_stop.request_stop();
  EXPECT_EQ(failure_of(first.get()), kRefreshCancelled);

  // A second connection shows that the waiting caller found a run without a result and began its
  // own. The first had been stopped, so it made no further attempt.
  EXPECT_TRUE(parlix::testing::eventually([&] { return stalled.accepted() == 2; }));
  second_stop.request_stop();
  // The second caller now owns a refresh, so this text comes from its stopped request and not from
  // the wait for another caller.
  EXPECT_EQ(failure_of(second.get()), kRefreshCancelled);
}

TEST_F(SsoTokensTest, NothingStoredMeansNotSignedInWithoutARequest) {
  EXPECT_EQ(sso_->ensure_valid_token_impl(false).error(), kNotSignedIn);
  EXPECT_EQ(sso_->ensure_valid_token_impl(true).error(), kNotSignedIn);
  // The earlier calls left nothing in memory, so the next one reads the keyring again and passes
  // its error on unchanged.
  keyring_->fail_get("Keyring: locked");
  EXPECT_EQ(sso_->ensure_valid_token_impl(false).error(), "Keyring: locked");
  EXPECT_TRUE(account_.token_requests().empty());
}

TEST_F(SsoTokensTest, RefreshedTokensTheKeyringRefusesAreKeptAndStoredLater) {
  stored(10s);
  // Reads still work; just the writes fail, so the refresh succeeds while its tokens can't be
  // stored.
  keyring_->fail_set("Keyring: locked");
  const auto first = sso_->ensure_valid_token_impl(true);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->access_token, "at-1");
  EXPECT_EQ(in_keyring()->refresh_token, "rt-old");

  // Starts by trying to store at-1 again, which fails too, and then refreshes with rt-1 from
  // memory, not with the rt-old still in the keyring.
  const auto second = sso_->ensure_valid_token_impl(true);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(second->access_token, "at-2");
  // The retired refresh token (which the service would refuse as reused) never goes again.
  EXPECT_EQ(refresh_tokens_sent(), (std::vector<std::string>{"rt-old", "rt-1"}));

  keyring_->fail_set(std::nullopt);
  // This unforced call needs no request; it merely stores the pending tokens, which is why the
  // count below stays at two.
  ASSERT_TRUE(sso_->ensure_valid_token_impl(false).has_value());
  EXPECT_EQ(in_keyring()->refresh_token, "rt-2");
  EXPECT_EQ(account_.token_requests().size(), 2u);
}

TEST_F(SsoTokensTest, ASignOutDuringARefreshLeavesNoTokens) {
  stored(10s);
  account_.hold_token_replies(true);
  auto refresh =
      std::async(std::launch::async, [&] { return sso_->ensure_valid_token_impl(true); });
  ASSERT_TRUE(account_.wait_for_token_requests(1, 20s));
  // The refreshing caller has released the token lock for its request, so revoke can take it, but
  // it leaves memory alone because a run is registered. The refresh itself notices the new epoch
  // and drops the tokens it receives.
  ASSERT_TRUE(sso_->revoke().has_value());
  account_.hold_token_replies(false);

  const auto result = refresh.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), kNotSignedIn);
  EXPECT_EQ(in_keyring(), std::nullopt);
  EXPECT_EQ(sso_->ensure_valid_token_impl(false).error(), kNotSignedIn);
  EXPECT_FALSE(sso_->status().connected);

  const auto revocation = sso_->last_revocation();
  ASSERT_NE(revocation, nullptr);
  EXPECT_TRUE(revocation->wait_for(20s));
  // The revocation names rt-old, the token in the keyring when the sign-out came.
  ASSERT_EQ(account_.revoke_bodies().size(), 1u);
  EXPECT_EQ(account_.revoke_bodies()[0],
            "token=rt-old&client_id=" + std::string(testing::kTestClientId));
}

TEST_F(SsoTokensTest, ASignOutWithNothingStoredSendsNothing) {
  ASSERT_TRUE(sso_->revoke().has_value());
  // Without a refresh token, revoke returns before it creates a revocation.
  EXPECT_EQ(sso_->last_revocation(), nullptr);
  EXPECT_EQ(in_keyring(), std::nullopt);

  stored(1h);
  // Loads the tokens into memory, so that the call after the failed sign-out shows they were not
  // dropped.
  ASSERT_TRUE(sso_->ensure_valid_token_impl(false).has_value());
  keyring_->fail_set("Keyring: locked");
  EXPECT_EQ(sso_->revoke().error(), "Keyring: locked");
  // A failed sign-out changes nothing.
  EXPECT_TRUE(sso_->ensure_valid_token_impl(false).has_value());
  EXPECT_TRUE(account_.revoke_bodies().empty());
}

TEST_F(SsoTokensTest, StatusComesFromTheKeyringWhateverTheExpiry) {
  EXPECT_EQ(json::dump_compact(write_sso_status(sso_->status())).value(),
            R"({"connected":false,"accountId":null,"planType":null,"defaultModel":null})");
  // An hour past its expiry the record still counts as connected, and asking for the status starts
  // no refresh.
  stored(-1h);
  EXPECT_EQ(json::dump_compact(write_sso_status(sso_->status())).value(),
            R"({"connected":true,"accountId":"acc-9","planType":"plus","defaultModel":"gpt-5.5",)"
            R"("email":"u@x"})");
  keyring_->fail_get("Keyring: locked");
  EXPECT_FALSE(sso_->status().connected);
}

// Unknown keys such as "x" are accepted, while a missing required key, a string in place of a
// number and a repeated key are refused.
TEST(SsoTokenRecord, IsWrittenInFieldOrderAndReadStrictly) {
  const SsoTokens tokens{"a", "r", 1700000000000, "acc", std::nullopt, std::nullopt};
  const std::string text = json::dump_compact(write_sso_tokens(tokens)).value();
  EXPECT_EQ(
      text,
      R"({"access_token":"a","refresh_token":"r","expires_at":1700000000000,"account_id":"acc","plan_type":null,"email":null})");
  EXPECT_EQ(parse_sso_tokens(text), tokens);
  EXPECT_EQ(parse_sso_tokens(
                R"({"access_token":"a","refresh_token":"r","expires_at":1,"account_id":"c","x":1})")
                ->expires_at,
            1);
  for (
      const char* bad :
      {R"({"access_token":"a","refresh_token":"r","expires_at":1})",
       R"({"access_token":"a","refresh_token":"r","expires_at":"1","account_id":"c"})",
       R"({"access_token":"a","access_token":"b","refresh_token":"r","expires_at":1,"account_id":"c"})"}) {
    EXPECT_FALSE(parse_sso_tokens(bad).has_value()) << bad;
  }
}

// kMax / 1000 is 9223372036854775 seconds, which still fits as milliseconds from 0. One second
// more overflows the multiplication; a start of 1000 overflows the addition instead, as
// 9223372036854775000 + 1000 exceeds the maximum. The lifetime of -1 gives 1000 - 1000 = 0.
TEST(SsoTokenRecord, ExpiryArithmeticNeverOverflows) {
  struct Case {
    std::int64_t now;
    std::optional<std::int64_t> expires_in;
    std::optional<std::int64_t> at;
  };
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  for (const auto& c :
       std::vector<Case>{{1000, 60, 61000},
                         {1000, std::nullopt, 3601000},
                         {1000, -1, 0},
                         {0, kMax / 1000, kMax / 1000 * 1000},
                         {0, kMax / 1000 + 1, std::nullopt},
                         {1000, kMax / 1000, std::nullopt},
                         {0, std::numeric_limits<std::int64_t>::min(), std::nullopt}}) {
    EXPECT_EQ(expiry_after(c.now, c.expires_in), c.at) << c.now << " " << c.expires_in.value_or(0);
  }
}

}  // namespace tokens_test
}  // namespace parlix::sso
