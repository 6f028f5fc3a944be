/*
 * Checks what the model clients are built with: time-outs, base address, model, credentials, retry
 * count and callbacks. The time-out tests pass values at and beyond each limit through the network
 * settings and read the result back from the transport. The rest pin the subscription client's
 * defaults, the single shared sign-in instance and the written form of a message. The tests look
 * at the built objects rather than at traffic.
 */
#include "llm/client.hpp"

#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/keyring/memory_keyring.hpp"
#include "settings/types.hpp"
#include "sso/sso.hpp"

namespace parlix::llm {
namespace client_test {

// A sign-in service on the given endpoints, its tokens in memory.
std::shared_ptr<OpenAiSso> client_test_sso(std::string issuer, std::string backend) {
  // Only the issuer and the backend are replaced; other endpoint fields keep their built-in
  // values.
  sso::SsoEndpoints endpoints = sso::SsoEndpoints::built_in();
  endpoints.issuer = std::move(issuer);
  endpoints.backend_base_url = std::move(backend);
  return std::make_shared<OpenAiSso>(std::move(endpoints),
                                     std::make_shared<keyring::MemoryKeyring>());
}

using std::chrono::seconds;

TEST(RuntimeClient, ConnectTimeOutIsHeldToOneToTwoHundredTwentySecondsAndRedirectsAreOff) {
  struct Case {
    std::uint32_t llm_connect_secs;
    seconds connect;
  };
  // The table brackets both limits: 0 rises to 1 second, 120 stays and 121 drops to 120. The last
  // value is the largest a std::uint32_t holds, so it would expose a conversion that wraps.
  for (const auto [secs, connect] :
       {Case{0, seconds(1)}, Case{1, seconds(1)}, Case{45, seconds(45)}, Case{120, seconds(120)},
        Case{121, seconds(120)}, Case{4294967295u, seconds(120)}}) {
    settings::NetworkTimeouts timeouts;
    timeouts.llm_connect_secs = secs;
    const auto client = runtime_client(std::chrono::milliseconds(2500), timeouts);
    EXPECT_EQ(client->connect_timeout(), connect) << secs;
    EXPECT_EQ(client->request_timeout(), std::chrono::milliseconds(2500)) << secs;
    EXPECT_FALSE(client->follows_redirects());
  }
}

TEST(LlmClient, VerificationClientHoldsTheCheckTimeOutToFiveToThreeHundredSeconds) {
  struct Case {
    std::uint32_t provider_check_secs;
    seconds request;
  };
  for (const auto [secs, request] :
       {Case{0, seconds(5)}, Case{4, seconds(5)}, Case{15, seconds(15)}, Case{300, seconds(300)},
        Case{301, seconds(300)}}) {
    settings::NetworkTimeouts timeouts;
    timeouts.provider_check_secs = secs;
    // Zero here shows that the one-second floor for connecting applies to this client too, apart
    // from the check's own limits.
    timeouts.llm_connect_secs = 0;
    const auto client =
        LlmClient::for_verification("http://h/v1/", LlmAuth{LlmAuth::ApiKey{"k"}}, "m", timeouts);
    ASSERT_TRUE(client.has_value());
    EXPECT_EQ(client->transport->request_timeout(), request) << secs;
    EXPECT_EQ(client->transport->connect_timeout(), seconds(1));
    EXPECT_EQ(client->base_url, "http://h/v1/");
    EXPECT_EQ(client->model, "m");
    EXPECT_EQ(client->auth, LlmAuth{LlmAuth::ApiKey{"k"}});
    // With no retries and no callbacks, a check reports its first failure as it is.
    EXPECT_EQ(client->max_retries, 0);
    EXPECT_EQ(client->on_retry, nullptr);
    EXPECT_EQ(client->on_reasoning_refusal, nullptr);
  }
}

TEST(LlmClient, SubscriptionClientTalksToTheSignInServiceBackend) {
  const auto sso = client_test_sso("http://127.0.0.1:9", "http://127.0.0.1:9/codex");
  const auto client = LlmClient::chatgpt(sso);
  EXPECT_EQ(client.base_url, "http://127.0.0.1:9/codex");
  EXPECT_EQ(client.model, "gpt-5.5");
  EXPECT_EQ(client.auth, LlmAuth{LlmAuth::ChatGpt{sso}});
  EXPECT_EQ(client.max_retries, 2);
  ASSERT_NE(client.transport, nullptr);
  EXPECT_EQ(client.transport->request_timeout(), seconds(60));
  EXPECT_EQ(client.transport->connect_timeout(), seconds(10));
  EXPECT_EQ(client.on_retry, nullptr);
  EXPECT_EQ(client.on_reasoning_refusal, nullptr);
}

TEST(OpenAiSso, EveryThreadGetsTheOneInstanceOfTheProcess) {
  std::vector<std::future<std::shared_ptr<OpenAiSso>>> calls;
  // std::launch::async puts each call on its own thread; a deferred call would run only inside
  // get(), one after another on this thread.
  for (int i = 0; i < 8; ++i) calls.push_back(std::async(std::launch::async, OpenAiSso::prod));
  const auto first = OpenAiSso::prod();
  // Comparing shared pointers compares addresses, so two instances with equal contents would not
  // pass.
  for (auto& call : calls) EXPECT_EQ(call.get(), first);
  EXPECT_EQ(first->backend_base_url(), sso::kChatGptBackendBaseUrl);
}

TEST(Message, IsWrittenAsRoleThenContent) {
  EXPECT_EQ(json::dump_compact(write_message({"user", "Привет \"мир\""})).value(),
            R"({"role":"user","content":"Привет \"мир\""})");
}

}  // namespace client_test
}  // namespace parlix::llm
