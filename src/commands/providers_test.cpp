// The provider checks against scripted OpenAI-compatible servers on 127.0.0.1, the save into a
// real Secret Service and a failing one, and the saved provider's model list.

#include "commands/providers.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_context/app_context.hpp"
#include "app_state.hpp"
#include "assets/serve.hpp"
#include "error.hpp"
#include "platform/keyring/memory_keyring.hpp"
#include "platform/keyring/secret_service.hpp"
#include "platform/shell/headless.hpp"
#include "providers/keychain.hpp"
#include "providers/store.hpp"
#include "runtime/runtime.hpp"
#include "settings_store/provider_store.hpp"
#include "settings_store/settings_store.hpp"
#include "settings_store/store.hpp"
#include "sso/sso.hpp"
#include "sso/testing/fake_account_service.hpp"
#include "sso/testing/sso_fixture.hpp"
#include "sso/testing/stalling_server.hpp"
#include "support/llm_peer.hpp"
#include "support/proxy_env.hpp"
#include "support/secret_service_session.hpp"
#include "support/temp_dir.hpp"
#include "tray/menu.hpp"
#include "tray/tray.hpp"

namespace parlix::commands::llm_providers {
namespace providers_test {

namespace fs = std::filesystem;
using parlix::providers::ApiKind;
using parlix::providers::ProviderAuth;
using parlix::testing::LlmPeer;
using parlix::testing::PeerReply;

// The smallest body the model check accepts as a chat answer: one choice with an assistant
// message. Tests that need a successful verification script it. Status 200 alone is not enough, as
// OnlyARealChatReplyVerifiesAModel shows.
constexpr std::string_view kChatReply =
    R"({"choices":[{"index":0,"message":{"role":"assistant","content":"OK"}}]})";

// Builds the provider as a user would have typed it. Everything but these four fields keeps its
// default, so a default model, key flag or auth state seen later was put there by the code under
// test. The name is derived from the id (id "p" gives "Provider p"), so it is not blank and the
// missing-fields check can fail on the address alone.
Provider compatible(std::string id, std::string base_url) {
  Provider p;
  p.id = std::move(id);
  p.name = "Provider " + p.id;
  p.base_url = std::move(base_url);
  p.api_kind = ApiKind(ApiKind::OpenaiCompatible);
  return p;
}

// The key travels with the input here, unlike KeyMode::Unchanged, which asks for the stored one.
// It is passed on untrimmed so that tests can hand in " sk-test " or blanks.
VerifyProviderInput replace(Provider provider, std::optional<std::string> key) {
  return VerifyProviderInput{std::move(provider), KeyMode::Replace, std::move(key)};
}

// JSON is the default content type because the checks tell an HTML page from an API answer by it.
// Tests about gateways and error pages pass "text/html" themselves.
PeerReply reply(int status, std::string body, std::string type = "application/json") {
  PeerReply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(type);
  return r;
}

// The secret store fails every write after the first `good` ones.
class FailingAfterKeyring final : public keyring::KeyringLike {
 public:
  // `good` counts successful writes, not calls of any kind: reads and deletions go straight to the
  // in-memory store and use nothing up.
  explicit FailingAfterKeyring(int good) : good_(good) {}
  std::expected<std::string, std::string> get_password(std::string_view service,
                                                       std::string_view account) const override {
    return inner_.get_password(service, account);
  }
  std::expected<void, std::string> set_password(std::string_view service, std::string_view account,
                                                std::string_view password) override {
    // The comparison sees the value before the decrement. With good = 1 the first write sees 1 and
    // passes, the second sees 0 and is refused, and later ones see negative numbers and are
    // refused too. A refused write never reaches `inner_`, so the previous item stays.
    if (good_-- <= 0) return std::unexpected(std::string("keyring write refused"));
    return inner_.set_password(service, account, password);
  }
  std::expected<void, std::string> delete_password(std::string_view service,
                                                   std::string_view account) override {
    return inner_.delete_password(service, account);
  }
  std::optional<std::string> stored() const {
    return inner_.stored(parlix::providers::kKeychainService, parlix::providers::kKeychainAccount);
  }

 private:
  int good_;
  keyring::MemoryKeyring inner_;
};

// A data directory of its own, the application handle over a fresh state and a provider store
// over `keys_` (in memory unless a test puts another one in).
class ProviderCommands : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared below, so `assets_` has to stay above
  // `context_`, and both `context_` and `state_` above `app_`. The keyring is installed last, in
  // the body, because the provider store built over it also takes `state_`.
  ProviderCommands() : context_(*app_context::build_app_context(assets_)), app_(context_, state_) {
    ::setenv("XDG_DATA_HOME", tmp_.path().c_str(), 1);
    fs::create_directories(dir_);
    use_keyring(std::make_shared<keyring::MemoryKeyring>());
  }

  // Swaps the keyring and the provider store together, so that `key_of` and `item` look at the
  // same backing store. Settings already written to disk stay: after a swap in mid-test the
  // providers are still listed while the new keyring starts without their keys.
  void use_keyring(std::shared_ptr<keyring::KeyringLike> keys) {
    keys_ = std::move(keys);
    state_.provider_store = std::make_shared<settings_store::ProviderStore>(keys_, state_);
  }

  // A check that fails is still a value here, with "state" set to "failed"; only an error of the
  // command itself trips the expectation and yields null. Dumping and parsing turns the ordered
  // answer into plain nlohmann JSON, so comparisons don't depend on the order of the fields.
  nlohmann::json verify(const VerifyProviderInput& input) {
    auto answer = verify_and_save_provider(app_, input);
    EXPECT_TRUE(answer) << answer.error();
    return answer ? nlohmann::json::parse(answer->dump()) : nlohmann::json();
  }
  // Same conversion for the model check, which also takes the model name, passed on as typed.
  nlohmann::json verify_model(const VerifyProviderInput& input, std::string_view model) {
    auto answer = verify_model_and_save(app_, input, model);
    EXPECT_TRUE(answer) << answer.error();
    return answer ? nlohmann::json::parse(answer->dump()) : nlohmann::json();
  }
  // The cache is dropped first, so a change that was made in memory but never persisted cannot
  // satisfy a test.
  settings::Settings stored() {
    store::invalidate_settings_cache(app_);
    return settings_store::load_settings_impl(app_);
  }
  // The pointer leads into `stored_`, which the next call replaces. Use the result before calling
  // `saved` again, or it dangles. A null result means the provider is not in the settings.
  const Provider* saved(std::string_view id) {
    stored_ = stored();
    for (const auto& p : stored_.providers) {
      if (p.id == id) return &p;
    }
    return nullptr;
  }
  // An empty string stands for "no key", which is what the tests on keyless providers compare
  // with.
  std::string key_of(std::string_view id) { return state_.provider_store->get_api_key(id); }
  // The saved provider's list, with a sign-in service on loopback that no test here asks
  // unless it passes its own.
  std::expected<ModelPage, std::string> models(std::string_view id,
                                               std::optional<std::string> cursor = std::nullopt) {
    return get_saved_provider_models(app_, id, cursor, unused_sso_);
  }
  // The raw text of the keychain item, for tests that must show a secret is nowhere in it or that
  // a rollback restored it exactly. A missing item and a failed read both come out as an empty
  // string.
  std::string item() {
    return keys_
        ->get_password(parlix::providers::kKeychainService, parlix::providers::kKeychainAccount)
        .value_or("");
  }

  // Declared first because `dir_` below is computed from its path, and so destroyed last, after
  // the members that may still use the directory.
  parlix::testing::TempDir tmp_;
  const fs::path dir_ = tmp_.path() / "com.parlix";
  assets::EmbeddedAssets assets_;
  app_context::AppContext context_;
  AppState state_;
  shell::HeadlessApp app_;
  std::shared_ptr<keyring::KeyringLike> keys_;
  settings::Settings stored_;
  std::shared_ptr<sso::OpenAiSso> unused_sso_ =
      sso::testing::make_sso(sso::testing::loopback_endpoints("http://127.0.0.1:9"),
                             std::make_shared<keyring::MemoryKeyring>());
};

// ---- The checks against the endpoint ---------------------------------------------------------

TEST_F(ProviderCommands, EachStatusGivesItsAnswerInBothCommands) {
  // One scripted reply has two expected answers, since the commands ask different things: the list
  // check does GET /models, the model check POSTs a chat request. The same status can leave the
  // first undecided and fail the second.
  struct Case {
    PeerReply answer;
    nlohmann::json from_list;
    nlohmann::json from_model;
  };
  const auto failed = [](std::string code, std::string message, nlohmann::json field) {
    return nlohmann::json{{"state", "failed"},
                          {"error", {{"code", code}, {"message", message}, {"field", field}}}};
  };
  // Not a failure: a server may refuse to list its models and still chat. The list check gives
  // this for 403, 405, 501 and a 404 that is not HTML, and the user is then asked to name a model.
  const nlohmann::json needs = {{"state", "needsModelVerification"}};
  const auto auth = failed("authRejected", "The API key was rejected.", "apiKey");
  const auto limited = failed("rateLimited", "The provider rate-limited this request.", nullptr);
  // Only the list check on a 404 with an HTML body expects this in the table. A 403 with HTML
  // still expects `needs`, so the status is weighed before the content type there.
  const auto html =
      failed("profileOrUrlMismatch", "The API root returned an HTML page.", "baseUrl");
  // The caller supplies the status text because the two checks word it differently: the list check
  // includes the reason phrase ("502 Bad Gateway"), the model check gives the bare number ("502").
  const auto status = [&](std::string code, std::string text, nlohmann::json field) {
    return failed(code, "Provider returned HTTP " + text + ".", field);
  };
  // The target is another port on loopback. If the redirect were followed, the expected "302"
  // answers would turn into the outcome of that second address.
  PeerReply redirect = reply(302, "");
  redirect.headers.push_back({"Location", "http://127.0.0.1:1/models"});
  const std::vector<Case> cases = {
      {reply(401, R"({"error":{"message":"bad key"}})"), auth, auth},
      {reply(429, "{}"), limited, limited},
      {reply(403, "<html></html>", "text/html"), needs,
       status("profileOrUrlMismatch", "403", "baseUrl")},
      {reply(405, "{}"), needs, status("profileOrUrlMismatch", "405", "baseUrl")},
      {reply(501, "{}"), needs, status("temporarilyUnavailable", "501", nullptr)},
      {reply(404, R"({"error":"no"})"), needs, status("profileOrUrlMismatch", "404", "baseUrl")},
      {reply(404, "<html></html>", "text/html; charset=utf-8"), html,
       status("profileOrUrlMismatch", "404", "baseUrl")},
      {reply(502, "bad gateway"), status("temporarilyUnavailable", "502 Bad Gateway", nullptr),
       status("temporarilyUnavailable", "502", nullptr)},
      {redirect, status("profileOrUrlMismatch", "302 Found", "baseUrl"),
       status("profileOrUrlMismatch", "302", "baseUrl")},
  };
  for (const auto& c : cases) {
    // A single scripted reply serves both requests below, so the two commands are judged on the
    // same answer. A new peer per case keeps the request count at exactly two.
    LlmPeer peer({c.answer});
    // Trailing slashes change nothing: the paths below are exact.
    const auto input = replace(compatible("p", peer.origin() + "/v1//"), " sk-test ");
    // The key is given as " sk-test " and the header must carry "Bearer sk-test", so trimming
    // happens before sending. The model name " gpt-x " is treated the same way and arrives as
    // "gpt-x".
    EXPECT_EQ(verify(input), c.from_list) << c.answer.status;
    EXPECT_EQ(verify_model(input, " gpt-x "), c.from_model) << c.answer.status;
    const auto requests = peer.requests();
    // Asserted, not just expected, because the lines below index both requests.
    ASSERT_EQ(requests.size(), 2u) << c.answer.status;  // the 3xx not followed
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/v1/models");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-test");
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].path, "/v1/chat/completions");
    EXPECT_EQ(requests[1].header("Authorization"), "Bearer sk-test");
    // The whole body is compared, so an extra parameter in the probe request would show up here.
    // Such a parameter could make a strict endpoint reject a model that works.
    EXPECT_EQ(nlohmann::json::parse(requests[1].body),
              (nlohmann::json{{"model", "gpt-x"},
                              {"messages", {{{"role", "user"}, {"content", "OK"}}}},
                              {"temperature", 1.0}}));
  }
  // No answer in the table may save the provider, and that includes the undecided `needs`: saving
  // waits for a loaded list or a verified model.
  EXPECT_EQ(saved("p"), nullptr);
}

// Input is checked in stages, and a fault found early must cost no network traffic. The peer would
// answer 200 to anything, so a request slipping out would change the answer as well as the count.
TEST_F(ProviderCommands, InputFaultsAreAnsweredBeforeAnyRequest) {
  LlmPeer peer({reply(200, R"({"data":[]})")});
  parlix::testing::RefusingPort refusing;
  const auto code = [](const nlohmann::json& answer) {
    return answer["error"]["code"].get<std::string>() + " / " +
           answer["error"]["message"].get<std::string>();
  };
  const auto at = [&](std::string url) { return compatible("p", std::move(url)); };

  // An empty root counts as a missing field, not as a malformed URL; the two cases after it have
  // text but no usable http or https scheme.
  EXPECT_EQ(code(verify(replace(at(""), "k"))),
            "missingFields / Provider name and API root are required.");
  EXPECT_EQ(code(verify(replace(at("ftp://127.0.0.1/v1"), "k"))),
            "invalidUrl / Enter a complete HTTP(S) API root.");
  EXPECT_EQ(code(verify(replace(at("127.0.0.1/v1"), "k"))),
            "invalidUrl / Enter a complete HTTP(S) API root.");
  // A key of blanks is trimmed to nothing and treated as absent, although the mode is Replace.
  EXPECT_EQ(code(verify(replace(at(peer.origin()), "   "))),
            "keyRequired / API key is required for OpenAI-compatible providers.");
  Provider gemini = at(peer.origin());
  gemini.api_kind = ApiKind(ApiKind::Gemini);
  EXPECT_EQ(code(verify(replace(gemini, "k"))),
            "unsupportedProfile / This API profile requires a newer version of Parlix.");
  // "unchanged" for an id that was never saved.
  EXPECT_EQ(code(verify(VerifyProviderInput{at(peer.origin()), KeyMode::Unchanged, "x"})),
            "keyRequired / Save a new API key before reusing it.");
  // A blank model is refused before the key is looked up (here it would be refused too).
  EXPECT_EQ(
      code(verify_model(VerifyProviderInput{at(peer.origin()), KeyMode::Unchanged, "x"}, " \t ")),
      "modelRequired / Enter a model identifier.");
  // Counted here, before the part that does use the network. The peer is contacted by none of the
  // cases above.
  EXPECT_EQ(peer.request_count(), 0u);

  // The port refuses connections, so input checks pass and the transfer itself fails. The fixed
  // message names the host alone; the port appears in "detail".
  const auto refused = replace(at("http://127.0.0.1:" + std::to_string(refusing.port())), "k");
  EXPECT_EQ(code(verify(refused)), "networkFailure / Could not reach 127.0.0.1.");
  EXPECT_EQ(code(verify_model(refused, "m")), "networkFailure / Could not reach 127.0.0.1.");
  // The card's details name the cause that the fixed message leaves out.
  const auto written = verify(refused);
  const std::string port = std::to_string(refusing.port());
  ASSERT_TRUE(written["error"].contains("detail")) << written.dump();
  EXPECT_NE(written["error"]["detail"].get<std::string>().find("127.0.0.1 port " + port),
            std::string::npos)
      << written.dump();
  // "detail" belongs to transport failures. A fault found in the input has no underlying cause to
  // report, so the field must be absent, not empty.
  EXPECT_FALSE(
      verify(VerifyProviderInput{at(peer.origin()), KeyMode::Unchanged, "x"})["error"].contains(
          "detail"));
}

// Pins the rule that decides whether a key may travel to an address: https to any host, plain http
// only to loopback and private ranges, and nothing for text that is not an absolute http or https
// URL.
TEST(KeyTransport, AKeyGoesOverHttpOnlyToThisComputerOrAPrivateNetwork) {
  struct Case {
    std::string_view url;
    bool allowed;
  };
  for (const auto& c : {
           Case{"https://api.example.com/v1", true},
           Case{"HTTPS://8.8.8.8/v1", true},
           Case{"http://localhost:11434/v1", true},
           Case{"http://127.0.0.1:8080/v1", true},
           Case{"http://127.255.1.2/v1", true},
           Case{"http://[::1]:8080/v1", true},
           Case{"http://10.0.0.7/v1", true},
           Case{"http://172.16.0.1/v1", true},
           Case{"http://172.31.255.255/v1", true},
           Case{"http://192.168.1.5:1234/v1", true},
           Case{"http://[fc00::1]/v1", true},
           Case{"http://[fd12:3456::1]/v1", true},
           Case{"http://[::ffff:192.168.0.2]/v1", true},
           Case{"http://172.15.0.1/v1", false},
           Case{"http://172.32.0.1/v1", false},
           Case{"http://192.169.0.1/v1", false},
           Case{"http://11.0.0.1/v1", false},
           Case{"http://8.8.8.8/v1", false},
           Case{"HTTP://api.example.com/v1", false},
           Case{"http://127.0.0.1.nip.io/v1", false},
           Case{"http://printer.local/v1", false},
           Case{"http://[2001:db8::1]/v1", false},
           Case{"http://[fe80::1]/v1", false},
           Case{"http://[::ffff:8.8.8.8]/v1", false},
           Case{"not a url", false},
           Case{"api.example.com/v1", false},
           Case{"127.0.0.1:8080/v1", false},
           Case{"localhost:11434/v1", false},
           Case{"ftp://127.0.0.1/v1", false},
           Case{"file:///v1", false},
           Case{"", false},
       }) {
    EXPECT_EQ(key_allowed_over(c.url), c.allowed) << c.url;
  }
}

// Covers three ways a key could get out: the list check, the model check and the direct save. The
// save has to refuse on its own, since it can be called without a check before it.
TEST_F(ProviderCommands, AKeyIsNeitherSentNorStoredOverHttpToAPublicHost) {
  // A public address: the refusal comes before any request, so nothing leaves the machine.
  const auto input = replace(compatible("p", "http://203.0.113.9/v1"), "sk-secret");
  const auto refused = nlohmann::json{
      {"state", "failed"},
      {"error",
       {{"code", "insecureTransport"},
        {"message",
         "An API key goes over plain HTTP only to this computer or a private network. Use "
         "HTTPS."},
        {"field", "baseUrl"}}}};
  // Both checks answer with a card the form can show at the address field, while the save below
  // returns a structured error string. The refusal is the same, its shape differs.
  EXPECT_EQ(verify(input), refused);
  EXPECT_EQ(verify_model(input, "m"), refused);
  EXPECT_EQ(save_verified_provider(app_, input.provider, " sk-secret "),
            std::unexpected(error::err_structured(
                "provider.insecure_transport",
                "An API key goes over plain HTTP only to this computer or a private network")));
  EXPECT_EQ(saved("p"), nullptr);
  // Searches the raw item, so the key would be found wherever in the record it had been written.
  EXPECT_EQ(item().find("sk-secret"), std::string::npos);

  // Without a key the same root is no risk to a secret, and a keyless local kind never sends one.
  ASSERT_TRUE(save_verified_provider(app_, input.provider, "  "));
  ASSERT_NE(saved("p"), nullptr);
  // The save went through without a key, and the provider is marked as missing one instead of
  // being refused.
  EXPECT_EQ(saved("p")->auth, ProviderAuth::Missing);
  Provider ollama = compatible("o", "http://203.0.113.9/v1");
  ollama.api_kind = ApiKind(ApiKind::OllamaLocal);
  // For a local kind the typed key is discarded, so the address rule has no key to protect and the
  // public http root is accepted. The empty stored key confirms that it was dropped.
  EXPECT_TRUE(save_verified_provider(app_, ollama, "typed anyway"));
  EXPECT_EQ(key_of("o"), "");
}

TEST_F(ProviderCommands, ALocalServerIsAskedWithoutAuthorization) {
  // Replies are used in order: the list for `verify`, then the chat answer for `verify_model`.
  LlmPeer peer({reply(200, R"({"data":[{"id":"llama"}]})"), reply(200, std::string(kChatReply))});
  Provider local = compatible("ollama", peer.origin());
  local.api_kind = ApiKind(ApiKind::OllamaLocal);
  // Whatever the key mode says, and even for an id never saved.
  const VerifyProviderInput input{local, KeyMode::Unchanged, "ignored"};
  EXPECT_EQ(verify(input)["state"], "modelsLoaded");
  EXPECT_EQ(verify_model(input, "llama")["state"], "modelVerified");
  // An absent header reads as an empty string, so this also holds when no Authorization line was
  // sent at all.
  for (const auto& request : peer.requests()) EXPECT_EQ(request.header("Authorization"), "");
  ASSERT_NE(saved("ollama"), nullptr);
  EXPECT_EQ(key_of("ollama"), "");
}

TEST_F(ProviderCommands, TheModelListComesBackSortedOnceEachAndAnEmptyListStillSaves) {
  // The first list mixes good entries with a bare number, a numeric id, an object without an id
  // and a repeated "b". Entries without a string id are skipped, the rest sorted and made unique:
  // b, a, b becomes a, b.
  LlmPeer peer(
      {reply(200, R"({"data":[{"id":"b"},{"id":"a"},5,{"id":7},{"name":"x"},{"id":"b"}]})"),
       reply(200, R"({"object":"list","data":[]})"), reply(200, R"({"models":[]})")});
  EXPECT_EQ(verify(replace(compatible("p", peer.origin()), "sk")),
            (nlohmann::json{
                {"state", "modelsLoaded"},
                {"models", {{"items", {"a", "b"}}, {"nextCursor", nullptr}, {"complete", true}}}}));
  // An empty "data" array is a valid answer and the provider is saved. A body without "data", as
  // in the third reply, is another API's format: it fails and nothing is saved.
  EXPECT_EQ(verify(replace(compatible("q", peer.origin()), "sk"))["models"]["items"],
            nlohmann::json::array());
  ASSERT_NE(saved("q"), nullptr);
  const auto mismatch = verify(replace(compatible("r", peer.origin()), "sk"));
  EXPECT_EQ(mismatch["error"]["message"], "The models response does not match this API profile.");
  EXPECT_EQ(saved("r"), nullptr);
}

TEST_F(ProviderCommands, OnlyARealChatReplyVerifiesAModel) {
  // Four replies, all with status 200, for the four calls below: an error object, an empty object,
  // an HTML page and a real chat answer. Many gateways report errors with 200, so the body
  // decides.
  LlmPeer peer({reply(200, R"({"error":{"message":"no such model"}})"), reply(200, "{}"),
                reply(200, "<html>gateway</html>", "text/html"),
                reply(200, std::string(kChatReply))});
  const auto input = replace(compatible("p", peer.origin()), "sk");
  EXPECT_EQ(verify_model(input, "m")["error"]["message"], "Provider returned HTTP 200.");
  EXPECT_EQ(verify_model(input, "m")["error"]["code"], "profileOrUrlMismatch");
  EXPECT_EQ(verify_model(input, "m")["error"]["message"], "The API root returned an HTML page.");
  EXPECT_EQ(saved("p"), nullptr);
  // The successful check also saves, and the trimmed model name becomes the provider's default
  // model.
  EXPECT_EQ(verify_model(input, "  gpt-x  "), (nlohmann::json{{"state", "modelVerified"}}));
  const Provider* p = saved("p");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->default_model, "gpt-x");
}

TEST_F(ProviderCommands, AStoredKeyOnlyGoesBackToTheOriginItWasSavedFor) {
  LlmPeer first({reply(200, R"({"data":[{"id":"m"}]})")});
  LlmPeer other({reply(200, R"({"data":[{"id":"m"}]})")});
  ASSERT_EQ(verify(replace(compatible("p", first.origin() + "/v1"), "sk-saved"))["state"],
            "modelsLoaded");

  // No key is supplied, so the command has to fetch the saved one and decide whether this address
  // may have it.
  const auto unchanged = [](std::string url) {
    return VerifyProviderInput{compatible("p", std::move(url)), KeyMode::Unchanged, std::nullopt};
  };
  // The first URL changes just the port, the second just the scheme. Either is enough to require a
  // new key.
  for (const auto& url :
       {other.origin() + "/v1", "https://127.0.0.1:" + std::to_string(first.port()) + "/v1"}) {
    const auto answer = verify(unchanged(url));
    EXPECT_EQ(answer["error"]["code"], "keyRequired") << url;
    EXPECT_EQ(answer["error"]["message"], "Save a new API key before reusing it.") << url;
    EXPECT_EQ(answer["error"]["field"], "apiKey") << url;
    EXPECT_EQ(verify_model(unchanged(url), "m")["error"]["code"], "keyRequired") << url;
  }
  // The refusal has to come before the request: a single contact could already have carried the
  // key.
  EXPECT_EQ(other.request_count(), 0u);

  // Same origin with another path: the stored key is reused. "/other/" plus the list path gives
  // "/other/models", without a doubled slash.
  EXPECT_EQ(verify(unchanged(first.origin() + "/other/"))["state"], "modelsLoaded");
  const auto requests = first.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].path, "/other/models");
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer sk-saved");
}

// A record stored with a key for an address that is no absolute https or http URL (a hand edit,
// an older version, the legacy item): libcurl would guess plain http for it. Neither the
// verification nor the model list of the saved provider lets its key out: the address it
// would reach and the proxy every transfer here goes through hear nothing.
TEST_F(ProviderCommands, AStoredKeyForAnAddressThatIsNoHttpUrlNeverLeavesTheMachine) {
  // Plays two parts: it is the address in two of the cases and the proxy for the rest. A
  // connection made directly or through the proxy therefore adds to the same counter, checked at
  // the end.
  sso::testing::StallingServer listener;
  const parlix::testing::ProxyThrough proxy(listener.origin());
  const std::string port = std::to_string(listener.port());
  struct Case {
    std::string root;
    // The answer of a check that would reuse the stored key.
    std::string reusing;
  };
  // Without a scheme the address has no origin that the stored key could match, so reuse ends in
  // "keyRequired". The ftp address is a complete URL of an unsupported kind and is reported as
  // "invalidUrl".
  const std::vector<Case> cases = {{"api.example.com/v1", "keyRequired"},
                                   {"127.0.0.1:" + port + "/v1", "keyRequired"},
                                   {"ftp://127.0.0.1:" + port + "/v1", "invalidUrl"}};
  // The records are written straight into the keychain item because the regular save refuses such
  // an address together with a key, as the end of the loop shows.
  std::vector<parlix::providers::ProviderConfig> configs;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    parlix::providers::ProviderConfig config;
    config.id = "p" + std::to_string(i);
    config.name = "Provider " + config.id;
    config.base_url = cases[i].root;
    config.default_model = "m";
    config.api_key = "sk-stored";
    configs.push_back(std::move(config));
  }
  ASSERT_TRUE(keys_->set_password(
      parlix::providers::kKeychainService, parlix::providers::kKeychainAccount,
      json::dump_compact(parlix::providers::write_provider_configs(configs)).value()));
  // Makes the next load read the item just written instead of settings cached earlier.
  store::invalidate_settings_cache(app_);

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string id = "p" + std::to_string(i);
    SCOPED_TRACE(cases[i].root);
    const auto listed = models(id);
    ASSERT_FALSE(listed);
    EXPECT_NE(listed.error().find("provider.insecure_transport"), std::string::npos)
        << listed.error();

    const Provider provider = compatible(id, cases[i].root);
    const VerifyProviderInput unchanged{provider, KeyMode::Unchanged, std::nullopt};
    // With a typed key the answer is "invalidUrl" for all three roots, since the address itself is
    // at fault; with the stored key it depends on the row.
    EXPECT_EQ(verify(unchanged)["error"]["code"], cases[i].reusing);
    EXPECT_EQ(verify_model(unchanged, "m")["error"]["code"], cases[i].reusing);
    EXPECT_EQ(verify(replace(provider, "sk-typed"))["error"]["code"], "invalidUrl");
    EXPECT_EQ(verify_model(replace(provider, "sk-typed"), "m")["error"]["code"], "invalidUrl");
    const auto saved = save_verified_provider(app_, provider, "sk-typed");
    // Folds success and failure into one string, so an unexpected save prints "saved" in the
    // failure message.
    EXPECT_EQ(saved ? std::string("saved") : saved.error(),
              parlix::providers::insecure_transport_error());
  }
  // Must stay the last check: it covers the listing, the four verifications and the save of all
  // three records.
  EXPECT_EQ(listener.accepted(), 0);
}

// ---- The save ----------------------------------------------------------------------------------

class SaveOnKeyring : public ProviderCommands {
 protected:
  // The session is checked first, so a machine where it cannot start fails here with its reason
  // and not later with an unclear keyring error. The in-memory keyring from the base constructor
  // is then replaced by the real one.
  void SetUp() override {
    ASSERT_TRUE(session_.ok()) << session_.error();
    use_keyring(std::make_shared<keyring::SecretServiceKeyring>());
  }
  parlix::testing::SecretServiceSession session_;
};

TEST_F(SaveOnKeyring, TheFirstProviderBecomesTheDefaultAndKeysAreStoredTrimmed) {
  // The tray has to exist before the save, or there would be no menu count to compare. Events are
  // cleared afterwards so that the list below holds those of the save alone.
  ASSERT_TRUE(tray::build_tray(app_));
  const auto menus = app_.tray_menu_count(tray::kTrayId);
  app_.events().clear();
  ASSERT_TRUE(save_verified_provider(app_, compatible("p1", "https://a.example/v1"), "  sk-1  "));
  // Exactly one more menu: the save rebuilds the tray once, however many events it emits.
  EXPECT_EQ(app_.tray_menu_count(tray::kTrayId), menus + 1);
  std::vector<std::string> events;
  for (const auto& e : app_.events().emitted()) events.push_back(e.event);
  EXPECT_EQ(events,
            (std::vector<std::string>{"settings-changed", "scenarios-changed", "config-changed"}));

  // A key of blanks is saved as no key, so "p2" ends with `api_key_set` false and auth Missing,
  // though the save succeeds.
  ASSERT_TRUE(save_verified_provider(app_, compatible("p2", "https://b.example/v1"), "   "));
  Provider local = compatible("p3", "http://127.0.0.1:11434");
  local.api_kind = ApiKind(ApiKind::OllamaLocal);
  ASSERT_TRUE(save_verified_provider(app_, local, "sk-ignored"));

  const settings::Settings s = stored();
  // Two further saves followed and the default is still the first provider: it is set when there
  // is none and not moved afterwards.
  EXPECT_EQ(s.default_provider_id, "p1");
  EXPECT_EQ(key_of("p1"), "sk-1");
  const Provider* p2 = saved("p2");
  ASSERT_NE(p2, nullptr);
  EXPECT_FALSE(p2->api_key_set);
  EXPECT_EQ(p2->auth, ProviderAuth::Missing);
  EXPECT_EQ(key_of("p3"), "");
  EXPECT_EQ(item().find("sk-ignored"), std::string::npos);
}

TEST_F(SaveOnKeyring, AFailedSettingsWriteLeavesTheItemAsItWas) {
  ASSERT_TRUE(save_verified_provider(app_, compatible("p1", "https://a.example/v1"), "sk-1"));
  const std::string before = item();
  // A directory with the temporary file's name stands in the way, so settings cannot be written
  // through it. This makes the settings half of the save fail while the keyring keeps working.
  fs::create_directories(dir_ / "settings.json.tmp");
  auto failed = save_verified_provider(app_, compatible("p1", "https://a.example/v1"), "sk-new");
  ASSERT_FALSE(failed);
  // This code is reserved for a rollback that failed as well. Here the item could be put back, so
  // the original settings error comes through and the old key is still in place.
  EXPECT_NE(failed.error(), "provider.persistence_incomplete");
  EXPECT_EQ(item(), before);
  store::invalidate_settings_cache(app_);
  EXPECT_EQ(key_of("p1"), "sk-1");
}

TEST_F(ProviderCommands, AFailedRestoreIsReportedAsIncomplete) {
  // The first write (the new list) works, the restore after the settings failure does not.
  auto keys = std::make_shared<FailingAfterKeyring>(1);
  use_keyring(keys);
  fs::create_directories(dir_ / "settings.json.tmp");
  auto failed = save_verified_provider(app_, compatible("p1", "https://a.example/v1"), "sk-1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "provider.persistence_incomplete");
}

TEST_F(ProviderCommands, AStoreThatCannotBeReadWritesNothing) {
  auto keys = std::make_shared<keyring::MemoryKeyring>();
  // The item is seeded before reads are made to fail. Writes still work on this keyring, so an
  // unchanged "[]" afterwards means the save held back, not that it was unable to write.
  ASSERT_TRUE(keys->set_password(parlix::providers::kKeychainService,
                                 parlix::providers::kKeychainAccount, "[]"));
  keys->fail_get("locked");
  use_keyring(keys);
  // Compared before and after instead of assumed absent, so the test does not depend on whether
  // the fixture's setup creates the file.
  const auto settings_before = fs::exists(dir_ / "settings.json");
  auto failed = save_verified_provider(app_, compatible("p1", "https://a.example/v1"), "sk-1");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("locked"), std::string::npos) << failed.error();
  // `stored` looks past the injected read failure, which `get_password` would run into.
  EXPECT_EQ(keys->stored(parlix::providers::kKeychainService, parlix::providers::kKeychainAccount),
            "[]");
  EXPECT_EQ(fs::exists(dir_ / "settings.json"), settings_before);
}

// ---- The model list of a saved provider --------------------------------------------------------

TEST_F(ProviderCommands, ACursorAnswersAnEmptyCompletePageWithoutARequest) {
  LlmPeer peer({reply(200, R"({"data":[{"id":"m"}]})")});
  ASSERT_TRUE(save_verified_provider(app_, compatible("p", peer.origin()), "sk"));
  // The list is delivered as one page, so any cursor means "past the end". The default ModelPage
  // is that empty, complete page. The zero count also shows that the save above asks the endpoint
  // nothing.
  const auto page = models("p", "anything");
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(*page, ModelPage{});
  EXPECT_EQ(peer.request_count(), 0u);
}

TEST_F(ProviderCommands, TheLocalEngineListsItsInstalledModelsInListingOrder) {
  fs::create_directories(dir_ / "llm");
  // The names are created out of order, with one file that is no model. The answer drops
  // "notes.txt" and the .gguf extension and lists "alpha" before "zeta".
  for (const auto* name : {"zeta.gguf", "alpha.gguf", "notes.txt"}) {
    parlix::testing::write_file(dir_ / "llm" / name, "x");
  }
  const auto page = models(parlix::providers::kLocalEngineProviderId);
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->items, (std::vector<std::string>{"alpha", "zeta"}));
}

TEST_F(ProviderCommands, AnEndpointsListIsSortedAndItsFailuresCarryTheirHints) {
  // The replies are consumed in order: the first by the successful listing, then 401, 404 and 500
  // by the loop. The cases in the loop must keep that order.
  LlmPeer peer({reply(200, R"({"data":[{"id":"b"},{"id":"a"},{"id":"b"}]})"), reply(401, "{}"),
                reply(404, "{}"), reply(500, "{}")});
  ASSERT_TRUE(save_verified_provider(app_, compatible("p", peer.origin() + "/v1/"), "sk"));
  const auto page = models("p");
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->items, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(peer.requests()[0].path, "/v1/models");
  EXPECT_EQ(peer.requests()[0].header("Authorization"), "Bearer sk");

  struct Case {
    std::string status;
    std::string hint;
  };
  // The hint depends on the status: 401 points to the key, 404 to the address, and 500 has none
  // because no setting of the user would help. Each hint starts with a space as it is appended
  // directly to the sentence.
  for (const auto& c : std::vector<Case>{{"401 Unauthorized", " Проверьте API key в настройках."},
                                         {"404 Not Found", " Проверьте Base URL в настройках."},
                                         {"500 Internal Server Error", ""}}) {
    const auto failed = models("p");
    ASSERT_FALSE(failed);
    // The error string is itself JSON, with a code and parameters for translation and a ready
    // sentence as fallback. For 401 the status parameter reads "401 Unauthorized" and appears in
    // brackets in that sentence.
    const auto error = nlohmann::json::parse(failed.error());
    EXPECT_EQ(error["code"], "llm.http_error");
    EXPECT_EQ(error["params"]["status"], c.status);
    EXPECT_EQ(error["fallback"], "Список моделей недоступен (" + c.status + ")." + c.hint);
  }
}

TEST_F(ProviderCommands, ASubscriptionProviderListsTheCatalogueAndNeverAsksModels) {
  sso::testing::FakeAccountService catalogue{std::string(sso::testing::kTestClientId)};
  catalogue.serve_catalogue(
      sso::testing::FakeReply{200, R"({"openai":{"models":{"gpt-6":{},"o3":{},"gpt-5.5":{}}}})"});
  // The provider's own address and the subscription backend: neither may hear of "/models".
  LlmPeer endpoint({reply(200, R"({"data":[{"id":"from-models"}]})")});
  // The same endpoint is given as the backend here and as the provider's base URL below, so one
  // request counter covers both.
  const auto subscription = sso::testing::make_sso(
      sso::testing::loopback_endpoints(catalogue.origin(), endpoint.origin()),
      std::make_shared<keyring::MemoryKeyring>());
  Provider chatgpt = compatible("chatgpt-1", endpoint.origin());
  chatgpt.chatgpt = parlix::providers::ChatGptAuth{"acc-9", "plus", std::nullopt};
  chatgpt.auth = ProviderAuth::SsoPending;
  // Put directly into the settings cache, with no save and no stored tokens. Invalidating the
  // cache before the listing, as `stored` does, would lose this provider.
  settings::Settings settings;
  settings.providers = {chatgpt};
  settings.default_provider_id = chatgpt.id;
  (void)state_.settings_cache.write([&](auto& cached) { cached = settings; });

  const auto page = get_saved_provider_models(app_, "chatgpt-1", std::nullopt, subscription);
  ASSERT_TRUE(page) << page.error();
  // The catalogue also offers "o3", which is left out of the answer; the two remaining models come
  // back sorted. "from-models" would appear here if the endpoint had been asked.
  EXPECT_EQ(page->items, (std::vector<std::string>{"gpt-5.5", "gpt-6"}));
  EXPECT_EQ(catalogue.catalogue_requests(), 1u);
  EXPECT_EQ(endpoint.request_count(), 0u);
}

TEST_F(ProviderCommands, AnUnknownProviderIsMissing) {
  // Nothing was saved under this id, so the lookup fails before there is an address to ask.
  const auto failed = models("nobody");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("llm.provider_missing"), std::string::npos) << failed.error();
}

// ---- Reasoning levels and key deletion ---------------------------------------------------------

TEST(ReasoningLevelFilter, DropsOnlyTheExactNone) {
  // The comparison is exact and case-sensitive: both "none" entries go, "None" stays, and the
  // others keep their order.
  EXPECT_EQ(filter_reasoning_levels({"none", "low", "None", "high", "none"}),
            (std::vector<std::string>{"low", "None", "high"}));
}

TEST_F(ProviderCommands, AKeyDeletionRunsOnTheBlockingPoolAndAFailureIsInternal) {
  // A small pool of its own, as the deletion is handed to a runtime's blocking threads and waited
  // for here.
  runtime::Runtime runtime{runtime::RuntimeOptions{2, 16, std::chrono::seconds(10)}};
  ASSERT_TRUE(save_verified_provider(app_, compatible("p", "https://a.example/v1"), "sk"));
  ASSERT_TRUE(delete_api_key_blocking(app_, runtime, "p"));
  EXPECT_EQ(key_of("p"), "");

  auto keys = std::make_shared<keyring::MemoryKeyring>();
  // Lets reads work and writes fail, so the error arises inside the pooled task. It must come back
  // to the caller with the "Internal: " prefix and its cause intact.
  keys->fail_set("the keyring is locked");
  use_keyring(keys);
  const auto failed = delete_api_key_blocking(app_, runtime, "p");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Internal: ")) << failed.error();
  EXPECT_NE(failed.error().find("the keyring is locked"), std::string::npos) << failed.error();
}

}  // namespace providers_test
}  // namespace parlix::commands::llm_providers
