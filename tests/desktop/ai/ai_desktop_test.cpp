// The AI tab in the real GTK shell under Xvfb and openbox, over the application's command table
// with a Secret Service on a private session bus: a provider typed into the page and verified
// against a loopback OpenAI-compatible peer ends up in the keyring with its key, no file of the
// data folder holds the key, and a completion through the stored provider reaches the peer with
// it; the local engine card, with the test server installed only as llama.cpp's `llama-server`
// on PATH, starts it, shows the memory panel, and the engine stops once idle.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "local_engine/local_engine.hpp"
#include "platform/keyring/secret_service.hpp"
#include "providers/keychain.hpp"
#include "settings/settings.hpp"
#include "settings/views.hpp"
#include "settings_store/provider_store.hpp"
#include "settings_store/store.hpp"
#include "support/llm_peer.hpp"
#include "support/secret_service_session.hpp"

// Last: Xlib's macros would break the headers above.
#include "desktop/frontend/settings_on_x.hpp"

namespace parlix::shell {
namespace ai_desktop_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace settings_on_x;
using parlix::testing::LlmPeer;
using parlix::testing::PeerReply;

constexpr std::string_view kKey = "sk-desktop-0a1b2c3d4e5f";

PeerReply json_reply(std::string body) {
  PeerReply r;
  r.body = std::move(body);
  return r;
}

// Every regular file under `root` whose bytes contain `needle`.
std::vector<fs::path> files_holding(const fs::path& root, std::string_view needle) {
  std::vector<fs::path> out;
  if (!fs::exists(root)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.find(needle) != std::string::npos) out.push_back(entry.path());
  }
  return out;
}

class AiTabOnX : public SettingsWindowOnX {
 protected:
  void SetUp() override {
    ASSERT_TRUE(keys_.ok()) << keys_.error();
    // llama.cpp's server on PATH, and nothing named parlix-llama-server anywhere the lookup goes.
    fs::create_directories(bin_);
    fs::create_symlink(PARLIX_LLAMA_SERVER_BIN, bin_ / local_engine::kLlamaCppServerName);
    const char* path = std::getenv("PATH");
    old_path_ = path != nullptr ? path : "";
    ::setenv("PATH", fmt::format("{}:{}", bin_.string(), old_path_).c_str(), 1);
    ::setenv("PARLIX_LLAMA_TEST_REPORT", report_.c_str(), 1);
    SettingsWindowOnX::SetUp();
    if (HasFatalFailure()) return;
    state_.provider_store = std::make_shared<settings_store::ProviderStore>(
        std::make_shared<keyring::SecretServiceKeyring>(), state_);
    state_.local_engine = state_.local_engine_owner;
    state_.local_engine_owner->attach(*shell_);
  }
  void TearDown() override {
    state_.local_engine_owner->shutdown();
    SettingsWindowOnX::TearDown();
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("PARLIX_LLAMA_TEST_REPORT");
  }

  fs::path data_dir() const { return dir_ / "data" / "com.parlix"; }

  void store(const settings::Settings& settings) {
    ASSERT_TRUE(settings_store::save_settings_to_store_uncached(*shell_, settings));
    store::invalidate_settings_cache(*shell_);
  }
  settings::Settings stored_settings() {
    store::invalidate_settings_cache(*shell_);
    return settings_store::load_settings_impl(*shell_);
  }

  std::optional<providers::Provider> saved_named(std::string_view name) {
    for (const auto& p : stored_settings().providers) {
      if (p.name == name) return p;
    }
    return std::nullopt;
  }

  // The centre of the first element `selector` matches, in window coordinates.
  void click_selector(const std::string& selector) {
    auto at = page_eval("settings",
                        fmt::format("(() => {{ const e = document.querySelector({});"
                                    " if (!e) return ''; e.scrollIntoView({{block: 'center'}});"
                                    " const r = e.getBoundingClientRect();"
                                    " return Math.round(r.x + r.width / 2) + ' ' +"
                                    " Math.round(r.y + r.height / 2); }})()",
                                    json::Value(selector).dump()));
    ASSERT_TRUE(at && !at->empty()) << selector;
    const auto space = at->find(' ');
    const auto id = shell_->native_window_id("settings");
    ASSERT_TRUE(id);
    click_at(*id, std::stoi(at->substr(0, space)), std::stoi(at->substr(space + 1)));
  }
  void click_id(std::string_view testid) {
    click_selector(fmt::format("[data-testid=\"{}\"]", testid));
  }
  // Clicks a field and types into it with the keyboard, replacing what it held. The web
  // process takes input events in its own time: each step waits until the page shows it.
  void type_into(std::string_view testid, std::string_view text) {
    click_id(testid);
    ASSERT_TRUE(page_until(fmt::format("document.activeElement && document.activeElement.dataset"
                                       ".testid === '{}' ? 'y' : ''",
                                       testid),
                           "y"))
        << testid;
    xdotool({"key", "--clearmodifiers", "ctrl+a"});
    xdotool({"type", "--delay", "15", std::string(text)});
    ASSERT_TRUE(
        page_until(fmt::format("document.querySelector('[data-testid=\"{}\"]').value", testid),
                   std::string(text)))
        << testid << ": " << value_of(testid);
  }
  std::string value_of(std::string_view testid) {
    auto v = page_eval("settings",
                       fmt::format("document.querySelector('[data-testid=\"{}\"]').value", testid));
    return v ? *v : std::string();
  }
  bool shows(const std::string& selector, std::chrono::milliseconds limit = kPatience) {
    return page_until(
        fmt::format("document.querySelector({}) ? 'y' : ''", json::Value(selector).dump()), "y",
        limit);
  }

  void open_ai_tab() {
    open();
    if (HasFatalFailure()) return;
    activate();
    click_id("settings-tab-ai");
    ASSERT_TRUE(shows("[data-testid=\"ai-tab\"]"));
  }

  std::string log_tail() const {
    std::lock_guard lock(records_mutex_);
    std::string out;
    const auto from = records_.size() > 30 ? records_.size() - 30 : 0;
    for (auto i = from; i < records_.size(); ++i) out += records_[i] + "\n";
    return out;
  }

  std::size_t report_count(std::string_view part) const {
    if (!fs::exists(report_)) return 0;
    return count_of(parlix::testing::read_file(report_), part);
  }

  parlix::testing::SecretServiceSession keys_;
  parlix::testing::TempDir tools_;
  const fs::path bin_ = tools_.path() / "bin";
  const fs::path report_ = tools_.path() / "server-report";
  std::string old_path_;
};

TEST_F(AiTabOnX, AProviderVerifiedThroughThePageKeepsItsKeyInTheKeyringOnly) {
  LlmPeer peer(
      {json_reply(R"({"object":"list","data":[{"id":"peer-model"},{"id":"other-model"}]})"),
       json_reply(
           R"({"choices":[{"index":0,"message":{"role":"assistant","content":"Hello from the peer"}}]})")});
  open_ai_tab();
  ASSERT_FALSE(HasFatalFailure());

  click_id("ai-add-provider");
  ASSERT_TRUE(shows("[data-testid=\"ai-add-menu\"]"));
  click_id("ai-preset-api-key");
  ASSERT_TRUE(shows("[data-testid=\"ai-field-name\"]"));
  ASSERT_NO_FATAL_FAILURE(type_into("ai-field-name", "Loopback peer"));
  ASSERT_NO_FATAL_FAILURE(type_into("ai-field-baseUrl", peer.origin() + "/v1"));
  ASSERT_NO_FATAL_FAILURE(type_into("ai-field-apiKey", kKey));
  EXPECT_EQ(value_of("ai-field-name"), "Loopback peer");
  EXPECT_EQ(value_of("ai-field-baseUrl"), peer.origin() + "/v1");
  // Nothing reaches the settings before the verification.
  EXPECT_EQ(saved_named("Loopback peer"), std::nullopt);
  shoot("ai-provider-typed");

  click_id("ai-verify");
  ASSERT_TRUE(shows("[data-testid=\"ai-check-status\"][data-status=\"success\"]")) << log_tail();
  ASSERT_EQ(peer.request_count(), 1u);
  EXPECT_EQ(peer.requests()[0].path, "/v1/models");
  EXPECT_EQ(peer.requests()[0].header("Authorization"), fmt::format("Bearer {}", kKey));

  // The model comes from the verified list.
  click_selector("[data-testid=\"ai-model-picker\"] button[aria-haspopup=\"listbox\"]");
  ASSERT_TRUE(shows(".kt-picker-option[data-key=\"peer-model\"]"));
  click_selector(".kt-picker-option[data-key=\"peer-model\"]");
  // The window's own save follows; the settings are read once it is done, never while the
  // save runs (it waits for this thread, which would wait for its locks).
  ASSERT_TRUE(page_until("document.querySelector('[data-testid=settings-status]').dataset.status",
                         "saved", 20s));
  const auto chosen = saved_named("Loopback peer");
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->default_model, "peer-model");
  shoot("ai-provider-connected");

  const auto settings = stored_settings();
  const auto saved = *chosen;
  EXPECT_TRUE(saved.api_key_set);

  const keyring::SecretServiceKeyring keyring;
  const auto item = keyring.get_password(providers::kKeychainService, providers::kKeychainAccount);
  ASSERT_TRUE(item) << item.error();
  EXPECT_NE(item->find(kKey), std::string::npos);
  EXPECT_EQ(files_holding(dir_ / "data", kKey), std::vector<fs::path>{});

  // The stored provider carries the key into a completion, as a scenario step resolves it.
  auto resolved = settings.resolve_llm_client(saved.id, "", *state_.provider_store, std::nullopt);
  ASSERT_TRUE(resolved) << resolved.error().display();
  EXPECT_EQ(resolved->model, "peer-model");
  auto answer =
      resolved->client.complete_uncancelled("Rewrite.", "hello there", resolved->model, {});
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_EQ(peer.request_count(), 2u);
  EXPECT_EQ(peer.requests()[1].path, "/v1/chat/completions");
  EXPECT_EQ(peer.requests()[1].header("Authorization"), fmt::format("Bearer {}", kKey));
}

TEST_F(AiTabOnX, TheLocalEngineCardRunsLlamaCppsServerFromPathAndItStopsWhenIdle) {
  // A model file the test server accepts, chosen for the engine, unloaded a second after use.
  fs::create_directories(data_dir() / "llm");
  parlix::testing::write_file(data_dir() / "llm" / "tiny.gguf", "GGUF test model");
  settings::Settings settings;
  providers::Provider local;
  local.id = "local-engine";
  local.name = "Local engine";
  local.api_kind = providers::ApiKind(providers::ApiKind::LocalEngine);
  local.default_model = "tiny";
  settings.providers.push_back(local);
  settings.llm_idle_unload_secs = 1;
  store(settings);
  open_ai_tab();
  ASSERT_FALSE(HasFatalFailure());

  click_id("ai-card-head-local-engine");
  ASSERT_TRUE(shows("[data-testid=\"ai-memory-panel\"]"));
  ASSERT_TRUE(shows("[data-testid=\"ai-engine-program\"][data-source=\"llamaCpp\"]"));
  EXPECT_TRUE(
      page_until("document.querySelector('[data-testid=\"ai-engine-program\"]').textContent"
                 ".includes('" +
                     (bin_ / local_engine::kLlamaCppServerName).string() + "') ? 'y' : ''",
                 "y"));
  shoot("ai-local-engine-stopped");

  click_id("ai-verify");
  ASSERT_TRUE(until([&] { return report_count("start pid=") == 1; }, kPatience)) << log_tail();
  // The card follows the running engine through its snapshot.
  ASSERT_TRUE(
      page_until("(() => { const s = document.querySelector('[data-testid=\"ai-check-status\"]');"
                 " return s && s.textContent.includes('tiny') ? 'y' : ''; })()",
                 "y"));
  shoot("ai-local-engine-running");

  ASSERT_TRUE(until([&] { return report_count("sigterm") >= 1; }, 30s)) << log_tail();
  ASSERT_TRUE(until(
      [&] { return state_.local_engine_owner->status() == local_engine::EngineStatus::Stopped; },
      10s));
  EXPECT_EQ(state_.local_engine_owner->running(), std::nullopt);
  // And the card says so at its next snapshot.
  EXPECT_TRUE(
      page_until("(() => { const s = document.querySelector('[data-testid=\"ai-check-status\"]');"
                 " return s && s.dataset.status === 'engine' && !s.textContent.includes('tiny') ? "
                 "'y' : ''; })()",
                 "y", 20s));
  shoot("ai-local-engine-unloaded");
}

}  // namespace ai_desktop_test
}  // namespace parlix::shell
