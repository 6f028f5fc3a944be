// A real dictation through a provider that the AI tab's verification stored: the verification
// command the page calls, with the typed key, against a loopback OpenAI-compatible peer, puts the
// provider into a Secret Service on a private session bus; then flite speech played into a
// private PulseAudio source is recognised by the real speech worker, its one-step scenario runs
// through that provider with the key read back from the keyring, and the answer is pasted into
// the GTK text fixture under Xvfb.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commands/providers.hpp"
#include "flow/flow_desktop_fixture.hpp"
#include "platform/keyring/secret_service.hpp"
#include "providers/keychain.hpp"
#include "support/secret_service_session.hpp"

namespace parlix::flow {
namespace ai_dictation_desktop_test {

using namespace std::chrono_literals;
using parlix::testing::eventually;
using scenario_runner::testing::chat_reply;
using scenario_runner::testing::llm_step;
using scenario_runner::testing::scenario_of;
using scenario_runner::testing::user_text;
using testing::FlowOnX;

constexpr std::string_view kPhrase = "the weather is nice today";
constexpr std::string_view kAnswer = "The weather is nice today.";
constexpr std::string_view kKey = "sk-dictation-9f8e7d6c";

parlix::testing::PeerReply models_reply(std::string body) {
  parlix::testing::PeerReply r;
  r.body = std::move(body);
  return r;
}

class VerifiedProviderDictation : public FlowOnX {
 protected:
  VerifiedProviderDictation() {
    state_.provider_store = std::make_shared<settings_store::ProviderStore>(
        std::make_shared<keyring::SecretServiceKeyring>(), state_);
  }
  // A private bus and keyring daemon; the store is used only inside the test body.
  parlix::testing::SecretServiceSession keys_;
};

TEST_F(VerifiedProviderDictation, AScenarioStepRunsThroughTheProviderTheVerificationStored) {
  ASSERT_TRUE(pulse_.ok()) << pulse_.error();
  ASSERT_TRUE(keys_.ok()) << keys_.error();
  scenario_runner::testing::LlmPeer peer(
      {models_reply(R"({"object":"list","data":[{"id":"peer-model"}]})"), chat_reply(kAnswer)});
  ASSERT_NO_FATAL_FAILURE(configure(false));

  // What the AI tab sends for a new provider with a typed key.
  providers::Provider provider;
  provider.id = "provider-1797000000000";
  provider.name = "Loopback peer";
  provider.base_url = peer.origin() + "/v1";
  provider.api_kind = providers::ApiKind(providers::ApiKind::OpenaiCompatible);
  const commands::llm_providers::VerifyProviderInput input{
      provider, commands::llm_providers::KeyMode::Replace, std::string(kKey)};
  const auto verified = commands::llm_providers::verify_and_save_provider(app_, input);
  ASSERT_TRUE(verified) << verified.error();
  ASSERT_EQ((*verified)["state"], "modelsLoaded") << verified->dump();
  const keyring::SecretServiceKeyring keyring;
  const auto item = keyring.get_password(providers::kKeychainService, providers::kKeychainAccount);
  ASSERT_TRUE(item) << item.error();
  EXPECT_NE(item->find(kKey), std::string::npos);

  ASSERT_NO_FATAL_FAILURE(start_fixture());
  const std::uint64_t id = start_recording(
      scenario_of({llm_step("Fix the punctuation: {{input}}", provider.id, "peer-model")}),
      settings::SttDecodeMode::Segmented);
  ASSERT_NO_FATAL_FAILURE(speak(kPhrase));
  stop(id);

  ASSERT_TRUE(wait_transcribed()) << "the recording was never transcribed";
  EXPECT_TRUE(fixture_.wait_for_text(kAnswer)) << fixture_.text();
  ASSERT_TRUE(eventually([&] { return !session_active(); }));
  ASSERT_EQ(peer.request_count(), 2U);
  const auto requests = peer.requests();
  const auto& step = requests[1];
  EXPECT_EQ(step.path, "/v1/chat/completions");
  EXPECT_EQ(step.header("Authorization"), fmt::format("Bearer {}", kKey));
  EXPECT_NE(user_text(step).find(kPhrase), std::string::npos) << user_text(step);
}

}  // namespace ai_dictation_desktop_test
}  // namespace parlix::flow
