/*
 * Checks how an LLM client signed in through an SSO service talks to its backend: header order,
 * token refresh, retries, and the error a caller gets back. For each scripted loopback backend, a
 * test builds a service with stored tokens that points at it, wraps that in a client and makes one
 * blocking call. Assertions then compare the answer with what the backend and the fake account
 * service recorded. The fixture replaces the client's back-off sleep with a recorder, so waits can
 * be counted without spending the time.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <regex>
#include <thread>

#include "error.hpp"
#include "llm/client.hpp"
#include "platform/keyring/memory_keyring.hpp"
#include "settings/views.hpp"
#include "sso/sso.hpp"
#include "sso/testing/fake_account_service.hpp"
#include "sso/testing/sso_fixture.hpp"
#include "support/llm_peer.hpp"

namespace parlix::sso {
namespace subscription_client_test {

using namespace std::chrono_literals;
using parlix::testing::LlmPeer;
using parlix::testing::PeerReply;
using testing::FakeAccountService;

// Builds a complete stream: one text delta event and the [DONE] marker, each closed by a blank
// line. The text goes into the JSON unescaped, so it must hold no quotes, backslashes or control
// characters.
std::string sse_ok(std::string_view text = "OK") {
  return "data: {\"type\":\"response.output_text.delta\",\"delta\":\"" + std::string(text) +
         "\"}\n\ndata: [DONE]\n\n";
}

PeerReply sse_reply(std::string_view text = "OK") {
  return PeerReply{200, sse_ok(text), "text/event-stream", {}};
}
PeerReply status_reply(int status, std::string body = "{}") {
  return PeerReply{status, std::move(body), "application/json", {}};
}

// A backend that keeps the raw header block of every request, to see the order of headers.
// Answers each connection with the next status of its script and closes it.
class RawBackend {
 public:
  // The thread starts in the constructor body, once all members are built, because it uses mutex_
  // and heads_, which are declared after thread_.
  explicit RawBackend(std::vector<int> statuses) : statuses_(std::move(statuses)) {
    auto listener = LoopbackListener::bind(0);
    EXPECT_TRUE(listener.has_value());
    listener_ = std::move(*listener);
    thread_ = std::thread([this] {
      for (const int status : statuses_) {
        const int connection = ::accept(listener_.fd(), nullptr, nullptr);
        // Accept fails once the destructor shuts the listener down, which ends the thread even
        // when part of the script is unused.
        if (connection < 0) return;
        std::string bytes;
        char chunk[4096];
        std::size_t header_end = std::string::npos;
        // Stays 0 for a request without Content-Length, which then counts as complete as soon as
        // its headers are in.
        std::size_t length = 0;
        while (true) {
          const ssize_t n = ::recv(connection, chunk, sizeof chunk, 0);
          if (n <= 0) break;
          bytes.append(chunk, static_cast<std::size_t>(n));
          if (header_end == std::string::npos) {
            header_end = bytes.find("\r\n\r\n");
            if (header_end != std::string::npos) {
              std::smatch match;
              const std::string head = bytes.substr(0, header_end);
              if (std::regex_search(head, match,
                                    std::regex("Content-Length: ([0-9]+)", std::regex::icase))) {
                length = std::stoul(match[1].str());
              }
            }
          }
          // The 4 is the length of the blank-line separator. With headers ending at offset 300 and
          // a body of 50 bytes, reading stops at 354 bytes. Replying and closing sooner could
          // reset the connection while the client is still sending.
          if (header_end != std::string::npos && bytes.size() >= header_end + 4 + length) break;
        }
        {
          // Stored before the reply goes out, so a caller that has its answer finds the matching
          // head in heads(). The separator is cut off, which leaves the last header without a line
          // end.
          std::lock_guard lock(mutex_);
          heads_.push_back(bytes.substr(0, header_end));
        }
        const std::string body = status == 200 ? sse_ok() : "{}";
        const std::string reply = "HTTP/1.1 " + std::to_string(status) +
                                  " X\r\nContent-Type: text/event-stream\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                                  body;
        ::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(connection);
      }
    });
  }
  // The shutdown wakes a blocked accept. Joining without it would hang whenever fewer connections
  // arrived than the script has statuses.
  ~RawBackend() {
    ::shutdown(listener_.fd(), SHUT_RDWR);
    thread_.join();
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(listener_.port()); }
  std::vector<std::string> heads() const {
    std::lock_guard lock(mutex_);
    return heads_;
  }

 private:
  std::vector<int> statuses_;
  LoopbackListener listener_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> heads_;
};

class SubscriptionClient : public ::testing::Test {
 protected:
  std::shared_ptr<OpenAiSso> service_for(const std::string& backend) {
    auto sso = testing::make_sso(
        testing::loopback_endpoints(account_.origin(), backend + "/codex/"), keyring_);
    // The access token has an hour left (3600000 ms), so a refresh in these tests follows from a
    // backend refusal and not from expiry. Registering rt-old below lets the fake account service
    // honour one such refresh.
    SsoTokens tokens{"at-old", "rt-old", now_millis() + 3600000, "acc-9", "plus", std::nullopt};
    EXPECT_TRUE(sso->persist_tokens(tokens).has_value());
    account_.accept_refresh_token("rt-old");
    return sso;
  }
  llm::LlmClient client_for(const std::shared_ptr<OpenAiSso>& sso) {
    llm::LlmClient client = llm::LlmClient::chatgpt(sso);
    // Notes the delay and returns true at once, so sleeps_ gains one entry per wait. This callback
    // and the next capture the fixture, so the client must not outlive the test.
    client.retry_sleep = std::make_shared<const llm::SleepFn>(
        [this](std::chrono::milliseconds delay, std::stop_token) {
          sleeps_.push_back(delay);
          return true;
        });
    client.on_reasoning_refusal =
        std::make_shared<const llm::ReasoningRefusalCallback>([this] { ++refusals_; });
    return client;
  }

  // Lives for the whole test, so its token numbering and request log run on across several
  // service_for calls.
  FakeAccountService account_{std::string(testing::kTestClientId)};
  std::shared_ptr<keyring::MemoryKeyring> keyring_ = std::make_shared<keyring::MemoryKeyring>();
  std::vector<std::chrono::milliseconds> sleeps_;
  int refusals_ = 0;
};

TEST_F(SubscriptionClient, HeadersComeInOrderWithAFreshSessionIdPerAttempt) {
  RawBackend backend({503, 200});
  const auto client = client_for(service_for(backend.origin()));
  const auto answer = client.complete_via_responses("", "hi", "", settings::LlmRequestOptions{});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->text, "OK");
  const auto heads = backend.heads();
  ASSERT_EQ(heads.size(), 2u);
  std::vector<std::string> session_ids;
  for (const auto& head : heads) {
    EXPECT_THAT(head, ::testing::StartsWith("POST /codex/responses HTTP/1.1\r\n"));
    const std::regex order(
        "[^]*\r\nAuthorization: Bearer at-old\r\nChatGPT-Account-Id: acc-9\r\nContent-Type: "
        "application/json\r\noriginator: parlix\r\nsession_id: "
        "([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-"
        "[0-9a-f]{4}-[0-9a-f]{12})\r\nCache-Control: no-cache\r\nPragma: no-cache\r\n[^]*");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(head, match, order)) << head;
    session_ids.push_back(match[1].str());
  }
  EXPECT_NE(session_ids[0], session_ids[1]);
  // The single wait lies between the 503 and the 200, so both heads belong to one call.
  EXPECT_EQ(sleeps_.size(), 1u);
}

TEST_F(SubscriptionClient, ARefusedTokenIsRefreshedOnceAndASecondRefusalReturned) {
  {
    LlmPeer backend({status_reply(401), sse_reply("after refresh")});
    const auto answer = client_for(service_for(backend.origin()))
                            .complete_via_responses("", "hi", "", settings::LlmRequestOptions{});
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(answer->text, "after refresh");
    ASSERT_EQ(backend.request_count(), 2u);
    EXPECT_EQ(backend.requests()[0].header("Authorization"), "Bearer at-old");
    // The refresh spends rt-old and the fake service issues its first pair, at-1 and rt-1, so the
    // second send must carry at-1.
    EXPECT_EQ(backend.requests()[1].header("Authorization"), "Bearer at-1");
  }
  LlmPeer backend({status_reply(403)});
  // Gives the second service empty storage, without the tokens refreshed above. service_for also
  // registers rt-old again, which the first refresh used up.
  keyring_ = std::make_shared<keyring::MemoryKeyring>();
  const auto answer = client_for(service_for(backend.origin()))
                          .complete_via_responses("", "hi", "", settings::LlmRequestOptions{});
  ASSERT_FALSE(answer.has_value());
  const auto error = json::parse(answer.error());
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->at("code"), "llm.http_error");
  EXPECT_EQ(error->at("params").at("status"), "403 Forbidden");
  // The script's one 403 has to answer both sends, the first with at-old and the second after the
  // refresh. A client that kept refreshing would push this count past two.
  EXPECT_EQ(backend.request_count(), 2u);
  // One refresh from each half of the test, since account_ logs across both.
  EXPECT_EQ(account_.token_requests().size(), 2u);
}

TEST_F(SubscriptionClient, ARefusedEffortIsRetriedOnceWithTheNearestSupportedOne) {
  // Of low, medium and high, the last is nearest to the refused xhigh. The same refusal also meets
  // the second send, which shows that the client gives up after one substitution.
  LlmPeer backend({status_reply(400, R"({"error":{"message":"Unsupported value: 'xhigh' is not )"
                                     R"(supported with this model. Supported values are: 'low', )"
                                     R"('medium', and 'high'."}})")});
  settings::LlmRequestOptions options;
  options.reasoning_effort = "xhigh";
  const auto answer =
      client_for(service_for(backend.origin())).complete_via_responses("", "hi", "m", options);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(json::parse(answer.error())->at("code"), "llm.bad_request");
  ASSERT_EQ(backend.request_count(), 2u);
  EXPECT_EQ(json::parse(backend.requests()[0].body)->at("reasoning").at("effort"), "xhigh");
  EXPECT_EQ(json::parse(backend.requests()[1].body)->at("reasoning").at("effort"), "high");
  // The callback fires once although both sends were refused.
  EXPECT_EQ(refusals_, 1);
}

TEST_F(SubscriptionClient, SubscriptionLimitsAreReportedAsSuch) {
  const std::string limited = error::err_structured(
      "sso.rate_limited", "Лимит подписки исчерпан. Подождите или используйте API-ключ.");
  {
    LlmPeer backend({status_reply(429)});
    auto client = client_for(service_for(backend.origin()));
    const auto answer = client.complete_via_responses("", "hi", "", settings::LlmRequestOptions{});
    EXPECT_EQ(answer.error(), limited);
    // 429 is retried with back-off: three sends with two retries.
    EXPECT_EQ(backend.request_count(), 3u);
  }
  // This error type in a 400 gives the same message as a 429, but the call ends after the first
  // send instead of backing off.
  LlmPeer backend({status_reply(400, R"({"error":{"type":"usage_limit_reached"}})")});
  const auto answer = client_for(service_for(backend.origin()))
                          .complete_via_responses("", "hi", "", settings::LlmRequestOptions{});
  EXPECT_EQ(answer.error(), limited);
  EXPECT_EQ(backend.request_count(), 1u);
}

TEST_F(SubscriptionClient, StreamErrorsAndSignInFailuresEndTheCall) {
  {
    // The HTTP status is 200 and the failure arrives inside the stream. Its message reaches the
    // caller unchanged, and nothing is resent.
    LlmPeer backend({PeerReply{
        200, "data: {\"type\":\"error\",\"message\":\"quota\"}\n\n", "text/event-stream", {}}});
    const auto answer = client_for(service_for(backend.origin()))
                            .complete_via_responses("", "hi", "", settings::LlmRequestOptions{});
    EXPECT_EQ(answer.error(), error::err_structured("llm.request_error", "quota"));
    EXPECT_EQ(backend.request_count(), 1u);
  }
  // A working reply is scripted, so the zero count at the end shows that the missing session
  // stopped the call before anything was sent.
  LlmPeer backend({sse_reply()});
  auto sso = service_for(backend.origin());
  ASSERT_TRUE(sso->revoke().has_value());
  const auto answer =
      client_for(sso).complete_via_responses("", "hi", "", settings::LlmRequestOptions{});
  EXPECT_EQ(answer.error(),
            error::err_structured("sso.session_expired", "Не выполнен вход через ChatGPT."));
  EXPECT_EQ(backend.request_count(), 0u);
}

TEST_F(SubscriptionClient, ARequestThatTimesOutIsSentOncePerAttempt) {
  PeerReply stalled = sse_reply();
  stalled.stall = true;
  LlmPeer backend({stalled});
  auto client = client_for(service_for(backend.origin()));
  // Swaps in a transport with short limits, so the stalled reply turns into a timeout quickly.
  client.transport = std::make_shared<llm::HttpsClient>(300ms, std::chrono::seconds(5));
  const auto answer = client.complete_via_responses("", "hi", "", settings::LlmRequestOptions{});
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(json::parse(answer.error())->at("code"), "llm.timeout");
  // Three attempts with two waits between them. A transport that resent a timed-out request on its
  // own would raise this count above the number of attempts.
  EXPECT_EQ(backend.request_count(), 3u);
  EXPECT_EQ(sleeps_.size(), 2u);
}

}  // namespace subscription_client_test
}  // namespace parlix::sso
