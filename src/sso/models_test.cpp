/*
 * Checks model selection with a service that sends its requests to a fake account service on
 * loopback and reads time from a clock the test moves by hand. A test sets the catalogue reply
 * first, then calls the service; the number of catalogue requests tells a cached answer from a new
 * download. The rule for a single model is checked without a service, from a table of names and
 * entries.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/keyring/memory_keyring.hpp"
#include "sso/sso.hpp"
#include "sso/testing/fake_account_service.hpp"
#include "sso/testing/sso_fixture.hpp"

namespace parlix::sso {
namespace models_test {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::FakeAccountService;
using testing::FakeReply;

std::vector<std::string> fallback() { return {kFallbackModels.begin(), kFallbackModels.end()}; }

class SubscriptionModels : public ::testing::Test {
 protected:
  SubscriptionModels() {
    SsoOptions options;
    // The lambda holds its own share of the time point, so `*now_ += 1s` in a test moves the
    // service's clock too.
    options.clock = [now = now_] { return *now; };
    sso_ = testing::make_sso(testing::loopback_endpoints(account_.origin()),
                             std::make_shared<keyring::MemoryKeyring>(), options);
  }

  FakeAccountService account_{std::string(testing::kTestClientId)};
  std::shared_ptr<std::chrono::steady_clock::time_point> now_ =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  std::shared_ptr<OpenAiSso> sso_;
};

// Two models survive: "gpt-5.5" by its listed name despite the family, and "gpt-5.6-mini" by its
// version. "gpt-9" sits under another provider, "o3" lacks the prefix, "gpt-6-pro" has the refused
// suffix and "gpt-5.10" reads as 5.1.
constexpr std::string_view kCatalogue = R"({
  "anthropic": {"models": {"gpt-9": {}}},
  "openai": {"models": {
    "o3": {"reasoning_options": [{"type": "effort", "values": ["low", "high"]}]},
    "gpt-6-pro": {},
    "gpt-5.6-mini": {"family": "gpt", "reasoning_options": [
        {"type": "effort", "values": ["low", "medium"]},
        {"type": "budget", "values": [1, 2]},
        {"type": "effort", "values": []},
        {"type": "effort", "values": ["medium", 3, "high"]}]},
    "gpt-5.5": {"family": "gpt-pro", "reasoning_options": {"type": "effort"}},
    "gpt-5.10": {}
  }}
})";

TEST_F(SubscriptionModels, AReadIsCachedForAnHourWithTheEffortsOfEachModel) {
  account_.serve_catalogue(FakeReply{200, std::string(kCatalogue)});
  EXPECT_THAT(sso_->resolve_models(), ElementsAre("gpt-5.5", "gpt-5.6-mini"));
  // String values of the "effort" options are joined in order and duplicates stay; the "budget"
  // option and the number 3 drop out.
  EXPECT_EQ(sso_->effort_levels_of("gpt-5.6-mini"),
            (std::vector<std::string>{"low", "medium", "medium", "high"}));
  // An empty list, not nullopt: the model is allowed, but its options are an object instead of an
  // array.
  EXPECT_EQ(sso_->effort_levels_of("gpt-5.5"), std::vector<std::string>{});
  EXPECT_EQ(sso_->effort_levels_of("o3"), std::nullopt);

  account_.serve_catalogue(FakeReply{200, R"({"openai":{"models":{"gpt-7":{}}}})"});
  *now_ += 3599s;
  // 3599 s is still under the 3600 s lifetime, so the old list comes back; one second more reaches
  // the limit and triggers the second request.
  EXPECT_THAT(sso_->resolve_models(), ElementsAre("gpt-5.5", "gpt-5.6-mini"));
  EXPECT_EQ(account_.catalogue_requests(), 1u);
  *now_ += 1s;
  EXPECT_THAT(sso_->resolve_models(), ElementsAre("gpt-7"));
  EXPECT_EQ(account_.catalogue_requests(), 2u);
  EXPECT_EQ(sso_->effort_levels_of("gpt-5.6-mini"), std::nullopt);
}

TEST_F(SubscriptionModels, AnUnusableCatalogueGivesTheBuiltInListAndIsAskedAgain) {
  // Each reply fails at another point: the status, the JSON parse, the absent models, models as an
  // array, and a readable catalogue whose names are both refused.
  const std::vector<FakeReply> unusable = {
      FakeReply{404, ""},
      FakeReply{200, "not json"},
      FakeReply{200, R"({"openai":{}})"},
      FakeReply{200, R"({"openai":{"models":[]}})"},
      FakeReply{200, R"({"openai":{"models":{"o4-mini":{},"gpt-5.4-codex":{}}}})"},
  };
  for (std::size_t i = 0; i < unusable.size(); ++i) {
    account_.serve_catalogue(unusable[i]);
    EXPECT_EQ(sso_->resolve_models(), fallback()) << unusable[i].body;
    // The clock stands still here, so the rising count shows that a failure is not cached.
    EXPECT_EQ(account_.catalogue_requests(), i + 1);
  }
  account_.serve_catalogue(FakeReply{200, R"({"openai":{"models":{"gpt-6":{}}}})"});
  EXPECT_THAT(sso_->resolve_models(), ElementsAre("gpt-6"));
}

TEST_F(SubscriptionModels, CatalogueErrorsSayWhatWentWrong) {
  account_.serve_catalogue(FakeReply{200, R"({"openai":{"models":3}})"});
  const auto missing = sso_->fetch_catalog_allowed_models();
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error(), ::testing::EndsWith("missing openai.models"));
  account_.serve_catalogue(FakeReply{503, ""});
  EXPECT_THAT(sso_->fetch_catalog_allowed_models().error(), ::testing::HasSubstr("503"));
}

TEST(SubscriptionModelRule, AllowsWhatTheSubscriptionOffers) {
  struct Case {
    std::string id;
    std::string entry;
    bool allowed;
  };
  // The entry matters in three rows: "gpt-6-sol" passes in spite of the "gpt-pro" family, "gpt-7"
  // is refused because of it, and a family that is not a string is ignored.
  const std::vector<Case> cases = {
      {"gpt-5.5", "{}", true},
      {"gpt-5.3-codex-spark", "{}", true},
      {"gpt-6-sol", R"({"family":"gpt-pro"})", true},
      {"gpt-5.5-codex", "{}", true},
      {"gpt-6", "{}", true},
      {"gpt-5.6-mini", "{}", true},
      {"gpt-5.41", "{}", true},
      {"gpt-5.4-codex", "{}", false},
      {"gpt-5", "{}", false},
      {"gpt-4.1", "{}", false},
      // Read as 5.1.
      {"gpt-5.10", "{}", false},
      {"gpt-5.5.1", "{}", false},
      {"gpt-.", "{}", false},
      {"gpt-", "{}", false},
      {"gpt-x", "{}", false},
      {"gpt-5.6", "{}", false},
      {"gpt-5.5-pro", "{}", false},
      {"gpt-6-pro", "{}", false},
      {"gpt-7", R"({"family":"gpt-pro"})", false},
      {"gpt-7", R"({"family":7})", true},
      {"o3", "{}", false},
      {"o4-mini", "{}", false},
      {"gp", "{}", false},
      {"GPT-6", "{}", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_allowed_model(c.id, json::Value::parse(c.entry)), c.allowed)
        << c.id << " " << c.entry;
  }
  EXPECT_EQ(model_version("gpt-5.5.1-codex"), "5.5.1");
  EXPECT_EQ(model_version("gpt-6-luna"), "6");
  EXPECT_EQ(model_version("o3"), "");
}

}  // namespace models_test
}  // namespace parlix::sso
